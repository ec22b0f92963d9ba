/*
 * Evaluates scripts in the page through WebKitGTK's own asynchronous call, hands a boolean result
 * back to the caller, and terminates the page's web process on request.
 */
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/page_process.hpp"

namespace tolvane::shell {

namespace {

using Answer = std::function<void(std::optional<bool>)>;

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the callback that ask_page allocated with new, so it is freed on return whether or
  // not the evaluation succeeded.
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::optional<bool> got;
  if (value) {
    // A script that yields 0 or a string leaves `got` empty instead of being coerced to false or
    // true.
    if (jsc_value_is_boolean(value)) got = jsc_value_to_boolean(value) != FALSE;
    g_object_unref(value);
  }
  g_clear_error(&error);
  (*answer)(got);
}

}  // namespace

bool page_process_can_end() { return true; }

void end_page_process(wxWebView& webview) {
  webkit_web_view_terminate_web_process(static_cast<WebKitWebView*>(webview.GetNativeBackend()));
}

void ask_page(wxWebView& webview, const std::string& script, Answer answer) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      &on_evaluated, new Answer(std::move(answer)));
}

}  // namespace tolvane::shell
