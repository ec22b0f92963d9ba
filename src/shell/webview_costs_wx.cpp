/*
 * Leaves rendering and the webview's settings untouched: both functions do nothing.
 */
#include "shell/webview_costs.hpp"

namespace tolvane::shell {

void prefer_plain_rendering() {}
void make_webview_light(wxWebView&) {}

}  // namespace tolvane::shell
