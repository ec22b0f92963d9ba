/*
 * Carries commands from the page to the command table and their results back. The injected script
 * numbers each call and posts it as JSON; on_message checks the sender and the shape and invokes
 * the command. The result is queued to the main thread, where answer runs a script that settles
 * the promise with that number. attach must succeed before a page can call, and detach ends both
 * directions while late results may still be on their way.
 */
#include "shell/command_bridge.hpp"

#include <wx/app.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/page_script.hpp"
#include "tolvane/strict_json.hpp"

namespace tolvane::shell {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(log_target::shell); }

}  // namespace

std::string js_string_literal(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Writes exactly four hex digits, highest first, so `unit` must fit in 16 bits; larger code
  // points are split by the caller.
  auto escape = [&](std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
  };
  // Writes non-ASCII as UTF-16 escapes; a byte that starts no valid UTF-8 character becomes U+FFFD.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const auto code = decode_utf8(text, i, length);
    i += length;
    if (!code) {
      escape(0xfffd);
    } else if (*code < 0x80) {
      const bool plain = *code >= 0x20 && *code != '"' && *code != '\\' && *code != '<' && *code != '>' &&
                         *code != '&' && *code != '\'' && *code != 0x7f;
      if (plain) out += static_cast<char>(*code); else escape(*code);
    } else if (*code >= 0x10000) {
      // Above U+FFFF JavaScript needs a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
      // upper bits give d83d and whose low ten bits give de00.
      escape(0xd800 + ((*code - 0x10000) >> 10));
      escape(0xdc00 + ((*code - 0x10000) & 0x3ff));
    } else {
      escape(*code);
    }
  }
  return out + "\"";
}

// For id 7 and the payload null this gives window.__tolvaneBridgeSettle(7,true,"null"); and the
// page parses the string as JSON. An error's text is passed on unparsed.
std::string settle_script(std::uint64_t id, bool ok, std::string_view payload) {
  return "window.__tolvaneBridgeSettle(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
         js_string_literal(payload) + ");";
}

// Ids count up from 1 in each document, and `pending` maps them to their promises. Settling
// removes the entry first, so a second answer for an id, or one for an unknown id, does nothing.
std::string bridge_script() {
  return std::string(R"JS((() => {
  if (location.protocol !== ")JS") + app_scheme + R"JS(:" || location.host !== "app" || window.tolvaneBridge) return;
  const pending = new Map();
  let next = 0;
  const host = () => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return (handlers && handlers[")JS" + bridge_handler_name + R"JS("]) || window[")JS" + bridge_handler_name + R"JS("];
  };
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, { resolve, reject });
    try {
      host().postMessage(JSON.stringify({ id, name: String(name), args: args === undefined ? {} : args }));
    } catch (e) {
      pending.delete(id);
      reject(String((e && e.message) || e));
    }
  });
  const settle = (id, ok, text) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) { call.reject(text); return; }
    let value;
    try { value = JSON.parse(text); } catch (e) { call.reject("bad answer from the application"); return; }
    call.resolve(value);
  };
  // A new window would make WebKitGTK's web process abort (wx declines to create it); web addresses meant for
  // one go through a navigation instead, which the window refuses and hands to the system's browser.
  const leave = (url) => {
    try {
      const target = new URL(String(url), location.href);
      if (target.protocol === "http:" || target.protocol === "https:") location.assign(target.href);
    } catch (e) { /* not an address */ }
  };
  window.open = (url) => { leave(url); return null; };
  document.addEventListener("click", (event) => {
    const link = event.target instanceof Element && event.target.closest("a[target]");
    if (!link || link.target === "_self" || !link.href) return;
    event.preventDefault();
    leave(link.href);
  }, true);
  Object.defineProperty(window, "__tolvaneBridgeSettle", { value: settle });
  Object.defineProperty(window, "tolvaneBridge", { value: Object.freeze({ invoke }), enumerable: true });
})();)JS";
}

CommandBridge::CommandBridge(wxWebView* webview, std::shared_ptr<const CommandTable> commands)
    : webview_(webview), commands_(std::move(commands)) {}

// The event is bound last, so when either earlier step fails no messages are received.
bool CommandBridge::attach() {
  if (!webview_->AddScriptMessageHandler(bridge_handler_name)) return false;
  if (!webview_->AddUserScript(wxString::FromUTF8(bridge_script()), wxWEBVIEW_INJECT_AT_DOCUMENT_START)) return false;
  webview_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, &CommandBridge::on_message, this);
  return true;
}

// The null pointer is what makes later answers stop in answer(), and it makes a second detach
// harmless.
void CommandBridge::detach() {
  if (webview_) webview_->Unbind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, &CommandBridge::on_message, this);
  webview_ = nullptr;
}

// A message without a usable id is dropped silently, since there is no promise to settle; once the
// id is known, errors go back to the page.
void CommandBridge::on_message(wxWebViewEvent& event) {
  // wx 3.2 on GTK leaves the event's handler name empty; this is the only handler there is.
  // Navigation never leaves the application's origin, so this holds unless something slipped past it.
  if (asset_path_of(webview_->GetCurrentURL().utf8_string()).empty()) {
    log()->warn("command from a page outside the application refused");
    return;
  }
  const std::string message = event.GetString().utf8_string();
  if (!read_json(message)) return;
  const json::value parsed = json::parse(message);
  const auto* call = parsed.if_object();
  const auto* id = call ? call->if_contains("id") : nullptr;
  if (!id || !id->is_number()) return;
  std::uint64_t number = 0;
  // Only a positive whole number counts: 0, -1 and 1.5 all leave `number` at 0 and the message is
  // dropped.
  if (const auto* i = id->if_int64(); i && *i > 0) number = static_cast<std::uint64_t>(*i);
  if (number == 0) return;
  const auto* name = call->if_contains("name");
  const auto* args = call->if_contains("args");
  if (!name || !name->is_string() || !args) {
    answer(number, "", fail("bad call"));
    return;
  }
  // Task commands answer from a run-time thread; the page is only ever touched from the main thread.
  std::weak_ptr<CommandBridge> self = weak_from_this();
  // Copied because the result may arrive after `parsed` is gone. The weak pointer lets the bridge
  // die meanwhile, and it works only if the bridge is owned by a shared_ptr.
  std::string command(name->as_string());
  commands_->invoke(command, *args, [self, number, command](CommandResult result) {
    wxTheApp->CallAfter([self, number, command, result = std::move(result)] {
      if (auto bridge = self.lock()) bridge->answer(number, command, result);
    });
  });
}

// Must run on the main thread. After detach it does nothing, and `answered_` does not hear of the
// command either.
void CommandBridge::answer(std::uint64_t id, std::string_view name, const CommandResult& result) {
  if (!webview_) return;
  run_page_script(*webview_, result ? settle_script(id, true, json::serialize(*result)) : settle_script(id, false, result.error()));
  if (answered_) answered_(name);
}

}  // namespace tolvane::shell
