// Not built here. WKWebView (macOS) has no public call that ends the process behind a page; WebView2 (Windows)
// offers a hidden view's TrySuspend and a low memory-usage target instead, which this file does not call yet.
// There the page stays loaded.
#include "shell/page_process.hpp"

namespace tolvane::shell {

bool page_process_can_end() { return false; }

void end_page_process(wxWebView&) {}

void ask_page(wxWebView&, const std::string&, std::function<void(std::optional<bool>)> answer) { answer(std::nullopt); }

}  // namespace tolvane::shell
