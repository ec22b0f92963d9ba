/*
 * Hands a script to WebKitGTK's own evaluation call with no completion callback, so neither its
 * value nor an error reaches the caller.
 */
#include <webkit2/webkit2.h>

#include "shell/page_script.hpp"

namespace tolvane::shell {

void run_page_script(wxWebView& webview, const std::string& script) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace tolvane::shell
