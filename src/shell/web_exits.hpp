// Where the page may lead the user out of the application: addresses for the system browser, never a second view.
//
// wx 3.2 on GTK answers WebKit's new-window request with the same view, and WebKit aborts the process when a
// page's window.open is granted that way. wx also reports every navigation alike, with no word of who started it:
// a script's click right after a command's answer counts as a user gesture to WebKit. Each platform file takes
// the engine's own requests where it can.
#pragma once

#include <wx/webview.h>

#include <functional>
#include <string>

namespace tolvane::shell {

// `open_web` receives the http(s) addresses to hand to the browser: those of navigations that a user's pointer
// click started, and those of new windows the engine asks for (none is ever made). Every other request to leave
// the page is refused; the page's own scheme and about:blank are left to the webview.
void guard_web_exits(wxWebView& webview, std::function<void(const std::string&)> open_web);

// Whether guard_web_exits decides on this platform: the window's own wx handlers then only refuse.
bool web_exits_guarded();

}  // namespace tolvane::shell
