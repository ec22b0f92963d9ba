// What the webview may spend: the page is one static document that polls, with nothing for a GPU to do.
#pragma once

#include <wx/webview.h>

namespace tolvane::shell {

// Before the toolkit starts: the engine draws the page without its compositor (a user's own choice stands).
void prefer_plain_rendering();

// Before the webview's first load.
void make_webview_light(wxWebView& webview);

}  // namespace tolvane::shell
