// Not built here. WKWebView's evaluateJavaScript and WebView2's ExecuteScript are not subject to the page's
// policy either; until this file calls them, wx's RunScriptAsync needs 'unsafe-eval' in the page's script-src.
#include "shell/page_script.hpp"

namespace tolvane::shell {

void run_page_script(wxWebView& webview, const std::string& script) { webview.RunScriptAsync(wxString::FromUTF8(script)); }

}  // namespace tolvane::shell
