// The command bridge between the page and the command table.
//
// The page sees one global, defined before any of its scripts run, on the application's own origin only:
//
//   window.tolvaneBridge.invoke(name, args) -> Promise
//     name  a command name ("get_status", "save_config", ...)
//     args  the command's argument object with camelCase keys ({bridgeToken: "..."}); omitted means {}
//     resolves with the command's JSON result (null for a command without one);
//     rejects with the command's error text, a plain string (not an Error object).
//
// window.open(url) and links with a target open http(s) addresses in the system's browser (the window itself
// never leaves the application's origin) and return null; nothing opens a second window.
//
// When window.tolvaneBridge is missing (the page opened in a browser), the page uses the HTTP transport
// instead (POST /invoke/<name>, see web_ui.hpp).
//
// Underneath, the page posts {"id": n, "name": ..., "args": {...}} as a JSON text to the webview's script
// message handler; the answer comes back through a call of the bridge's settle function whose arguments are
// data only: the id, a flag, and one JavaScript string literal holding the result's JSON text or the error
// text, with every character that could end the literal or the script escaped.
#pragma once

#include <wx/webview.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands.hpp"

namespace tolvane::shell {

inline constexpr const char* bridge_handler_name = "tolvaneBridgeHost";

// The script injected at document start that defines window.tolvaneBridge.
std::string bridge_script();

// `text` as a JavaScript string literal in double quotes, ASCII only: quotes, backslashes, "<", ">", "&",
// control characters, U+2028, U+2029 and every other non-ASCII character written as \u escapes.
std::string js_string_literal(std::string_view text);

// The call that settles invocation `id`: with the result's JSON text, or with the error text.
std::string settle_script(std::uint64_t id, bool ok, std::string_view payload);

class CommandBridge : public std::enable_shared_from_this<CommandBridge> {
 public:
  CommandBridge(wxWebView* webview, std::shared_ptr<const CommandTable> commands);

  // Installs the script and the message handler; call before the page loads.
  bool attach();
  // Stops answering (the window is going away); answers still on their way are dropped.
  void detach();
  // `answered` hears the name of each command once its answer has gone to the page.
  void on_answer(std::function<void(std::string_view name)> answered) { answered_ = std::move(answered); }

 private:
  void on_message(wxWebViewEvent& event);
  void answer(std::uint64_t id, std::string_view name, const CommandResult& result);

  wxWebView* webview_;
  std::shared_ptr<const CommandTable> commands_;
  std::function<void(std::string_view)> answered_;
};

}  // namespace tolvane::shell
