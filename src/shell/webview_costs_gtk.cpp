#include <EGL/egl.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/webview_costs.hpp"

namespace tolvane::shell {

namespace {

// Sets an environment variable for the length of a scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

void prefer_plain_rendering() {
  // These switches are this process's own: the programs it starts (the user's browser) get the environment taken
  // before main, without them.
  // Without the compositor the web process keeps no layer tree or GL surfaces: about 80 MB less, and half the CPU.
  // The equivalent setting (hardware-acceleration policy "never"), made on a view that exists, leaves it blank.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // This process then draws with cairo alone, yet GTK probes GLX when it opens the display and the engine asks EGL
  // for its extensions; on a machine without a GPU either loads Mesa's software driver and LLVM (20 MB).
  ::setenv("GDK_GL", "disable", 0);
  // The EGL dispatcher reads its vendor list once, at its first call: made here with an empty list, it stays empty
  // in this process, while the web processes, started later with the list restored, still get theirs (they
  // cannot run without EGL).
  ScopedEnv no_vendors("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
}

void make_webview_light(wxWebView& webview) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  // One document from memory: nothing to keep for pages visited before or after it.
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
}

}  // namespace tolvane::shell
