// The application core that both modes run on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/assets.hpp"
#include "app/commands.hpp"
#include "app/launch_options.hpp"
#include "app/web_ui.hpp"
#include "common/runtime.hpp"
#include "lan/discovery.hpp"
#include "state/config_store.hpp"
#include "state/state.hpp"
#include "tunnel/tunnel.hpp"

namespace tolvane {

// How often a running program looks whether another one (`--save-key`) changed the settings file, besides the
// looks when the page reads the configuration and when the bridge starts; seldom, since an idle tray program
// should hardly wake.
inline constexpr std::chrono::seconds settings_check_interval{30};

// The scan after launch: after `delay`, when a key is stored, scans the LAN and stores the list (`store_scan`).
// It never starts the bridge. Its outcome shows only in the status.
boost::asio::awaitable<void> autostart_bridge(std::shared_ptr<SharedState> state, boost::asio::any_io_executor blocking,
                                              ScanOptions options,
                                              std::chrono::milliseconds delay = std::chrono::milliseconds(500));

// What both modes run on: the configuration and shared state, the run-time, the command table, the page's
// files and, when asked for, the HTTP transport.
class App {
 public:
  // Loads the configuration and builds the rest; fails only when the HTTP transport cannot listen or its token file
  // cannot be written (nobody could open the page).
  static Result<std::unique_ptr<App>> open(const LaunchOptions& options);
  ~App();

  const std::shared_ptr<SharedState>& state() const { return state_; }
  const std::shared_ptr<const CommandTable>& commands() const { return commands_; }
  const std::shared_ptr<const AssetStore>& assets() const { return assets_; }
  Runtime& runtime() { return *runtime_; }
  const TunnelOptions& tunnel() const { return options_.tunnel; }

  // The start-up scan (or the listed printers), the selection and --start, as a detached task.
  void start_up();
  // Stops the bridge, the HTTP transport and the run-time; the state stays readable.
  void close();

 private:
  explicit App(const LaunchOptions& options);
  void remove_token_file() const;

  LaunchOptions options_;
  std::shared_ptr<ConfigStore> settings_;
  std::shared_ptr<SharedState> state_;
  std::unique_ptr<Runtime> runtime_;
  ScanOptions scan_;
  std::shared_ptr<const CommandTable> commands_;
  std::shared_ptr<const AssetStore> assets_;
  std::shared_ptr<WebUi> ui_;
  std::optional<std::filesystem::path> token_file_;  // "ui-token" beside the configuration, while --ui listens
  bool closed_ = false;
};

}  // namespace tolvane
