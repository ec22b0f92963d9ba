// The window "main": the page in a webview on the application's own scheme, nothing else.
#pragma once

#include <wx/frame.h>
#include <wx/webview.h>

#include <functional>
#include <memory>

#include "assets.hpp"
#include "commands.hpp"
#include "opener.hpp"
#include "shell/command_bridge.hpp"

namespace tolvane::shell {

inline constexpr int window_width = 440, window_height = 640;
inline constexpr int window_min_width = 400, window_min_height = 520;

class MainWindow final : public wxFrame {
 public:
  // `on_close` decides what a close request does (hide, or quit when there is no tray).
  MainWindow(std::shared_ptr<const AssetStore> assets, std::shared_ptr<const CommandTable> commands, Opener opener,
             std::function<void(wxCloseEvent&)> on_close);
  ~MainWindow() override;

  Result<void> load_page();
  // Show, un-minimise, focus: the tray's "show".
  void bring_back();

 private:
  void on_navigating(wxWebViewEvent& event);
  void on_new_window(wxWebViewEvent& event);
  void open_in_browser(const std::string& url);

  Opener opener_;
  std::function<void(wxCloseEvent&)> on_close_;
  wxWebView* webview_ = nullptr;
  std::shared_ptr<CommandBridge> bridge_;
};

}  // namespace tolvane::shell
