// The window "main": the page in a webview on the application's own scheme, nothing else.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/assets.hpp"
#include "app/commands.hpp"
#include "common/opener.hpp"
#include "shell/command_bridge.hpp"

namespace tolvane::shell {

inline constexpr int window_width = 440, window_height = 640;
inline constexpr int window_min_width = 400, window_min_height = 520;

// Longest a show request waits for the reloaded page to show the core's status before the window appears anyway
// (a page that never asks for it, an engine in trouble). A new web process and the page's first commands took 1-3 s
// on a busy two-core machine without a GPU; until the page's first paint the window would show an empty white view.
inline constexpr std::chrono::milliseconds reload_wait_limit = std::chrono::seconds(5);

// The script that tells whether the key field holds text the user typed and has not saved: the one thing the
// page knows that the core does not. The field is read-only while it shows the saved key's masked form.
inline constexpr const char* unsaved_key_script =
    "(() => { const f = document.getElementById(\"cfg-token\");"
    " return !!f && !f.readOnly && f.value.trim() !== \"\"; })()";

class MainWindow final : public wxFrame {
 public:
  // `on_close` decides what a close request does (hide, or quit when there is no tray). `unload_after`: how long the
  // window stays hidden before its page is unloaded and the engine's process for it ended.
  MainWindow(std::shared_ptr<const AssetStore> assets, std::shared_ptr<const CommandTable> commands, Opener opener,
             std::function<void(wxCloseEvent&)> on_close, std::chrono::milliseconds unload_after);
  ~MainWindow() override;

  enum class Load { now, at_first_show };
  // Installs the command bridge; loads the page now, or when the window is first shown (a start in the tray).
  Result<void> load_page(Load when = Load::now);
  // Show, un-minimise, focus: the tray's "show". An unloaded page loads first, and the window appears once the
  // page shows the core's status (reload_wait_limit at most).
  void bring_back();
  // Hides the window into the tray; its page is unloaded once it has stayed hidden for `unload_after`.
  void hide_to_tray();

 private:
  void on_navigating(wxWebViewEvent& event);
  void on_new_window(wxWebViewEvent& event);
  void open_in_browser(const std::string& url);
  void unload_page();
  void appear();

  Opener opener_;
  std::function<void(wxCloseEvent&)> on_close_;
  std::chrono::milliseconds unload_after_;
  wxWebView* webview_ = nullptr;
  std::shared_ptr<CommandBridge> bridge_;
  wxTimer unload_timer_;
  wxTimer reload_timer_;
  bool page_loaded_ = false;
  bool appearing_ = false;  // a show request waits for the reloaded page
  // Counts hides, so that an answer from the page that arrives after the window came back is not acted on.
  std::uint64_t hides_ = 0;
};

}  // namespace tolvane::shell
