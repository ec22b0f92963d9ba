#include <webkit2/webkit2.h>

#include "common/opener.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/web_exits.hpp"

namespace tolvane::shell {

namespace {

struct Exits {
  WebKitWebView* view;
  std::function<void(const std::string&)> open_web;
  gulong hook = 0;
};

std::string request_url(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

// A new window is never made: its address, when a web one, goes to the browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  if (const std::string url = request_url(action); is_web_address(url)) static_cast<Exits*>(data)->open_web(url);
  return nullptr;
}

// wx's own handler of "decide-policy" runs first and keeps the engine's facts to itself; an emission hook runs
// before every handler. It decides each request to leave the page; wx's handler then only sees it refused.
gboolean before_decide_policy(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  auto* exits = static_cast<Exits*>(data);
  if (count < 3 || g_value_get_object(&values[0]) != exits->view) return TRUE;
  const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return TRUE;
  auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string url = request_url(action);
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && (!asset_path_of(url).empty() || url == "about:blank")) return TRUE;  // the webview's own
  webkit_policy_decision_ignore(decision);
  // WebKit reports a mouse button only for a trusted click: a script's click(), a timer or a frame's script gives
  // none, even right after a command's answer (which WebKit counts as a user gesture).
  const bool users_click = webkit_navigation_action_get_mouse_button(action) != 0;
  if (is_web_address(url) && (new_window || users_click)) exits->open_web(url);
  return TRUE;
}

}  // namespace

bool web_exits_guarded() { return true; }

void guard_web_exits(wxWebView& webview, std::function<void(const std::string&)> open_web) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  // wx's own "create" handler hands back the same view: it must never run.
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_ID, g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW), 0,
                                       nullptr, nullptr, nullptr);
  auto* exits = new Exits{view, std::move(open_web)};
  g_signal_connect_data(view, "create", G_CALLBACK(on_create), exits, nullptr, GConnectFlags{});
  const gulong hook = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                                before_decide_policy, exits, nullptr);
  // The hook and the state outlive neither the view.
  g_object_weak_ref(
      G_OBJECT(view),
      [](gpointer data, GObject*) {
        auto* state = static_cast<Exits*>(data);
        g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), state->hook);
        delete state;
      },
      exits);
  exits->hook = hook;
}

}  // namespace tolvane::shell
