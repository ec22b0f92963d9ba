// The engine's process behind the page: asked about the page, and ended while nobody can see the page.
//
// WebKitGTK runs each page in a web process of its own, which keeps the page's heap, its timers and the engine's
// graphics stack (about 110 MB here) for as long as the page is loaded. A hidden window needs none of it: the page
// only shows the core's state, so a fresh load shows the same. On the other platforms the page stays loaded
// (page_process_wx.cpp).
#pragma once

#include <wx/webview.h>

#include <functional>
#include <optional>
#include <string>

namespace tolvane::shell {

// Whether end_page_process can end the page's process on this platform.
bool page_process_can_end();

// Ends the process that runs the page; the next load starts a new one.
void end_page_process(wxWebView& webview);

// Runs `script` in the page, outside its content-security policy, and calls `answer` on the main thread with the
// script's value when that is a boolean (nothing when the script fails or gives anything else).
void ask_page(wxWebView& webview, const std::string& script, std::function<void(std::optional<bool>)> answer);

}  // namespace tolvane::shell
