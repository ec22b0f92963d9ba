#include "shell/web_exits.hpp"

namespace tolvane::shell {

// The wx handlers of the window (its navigating and new-window events) decide alone on these platforms.
void guard_web_exits(wxWebView&, std::function<void(const std::string&)>) {}

bool web_exits_guarded() { return false; }

}  // namespace tolvane::shell
