#include <webkit2/webkit2.h>

#include <cstdlib>

#include "shell/webview_costs.hpp"

namespace tolvane::shell {

// Without the compositor the web process keeps no layer tree or GL surfaces: about 80 MB less, and half the CPU.
// The equivalent setting (hardware-acceleration policy "never"), made on a view that exists, leaves it blank.
void prefer_plain_rendering() { ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0); }

void make_webview_light(wxWebView& webview) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  // One document from memory: nothing to keep for pages visited before or after it.
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
}

}  // namespace tolvane::shell
