// Start-up: logging, configuration, shared state, the start-up scan, and the headless runner.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets.hpp"
#include "commands.hpp"
#include "discovery.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "tunnel.hpp"
#include "web_ui.hpp"

namespace tolvane {

// "--printer IP" or "--printer IP:CAMERA_PORT": a printer added by address, shaped like a probe result.
Result<DiscoveredPrinter> manual_printer(std::string_view argument);

struct UiAddress {
  std::string address;  // IPv6 without brackets
  std::uint16_t port = 0;
};

// "IPv4:PORT" or "[IPv6]:PORT", PORT 0-65535 (0: any free port); fails with the reason.
Result<UiAddress> parse_ui_address(std::string_view text);

struct HeadlessOptions {
  bool scan = true;
  bool start = false;
  std::vector<std::string> select;
  std::vector<DiscoveredPrinter> manual_printers;
  std::optional<std::string> ui;  // "ADDR:PORT"
  std::filesystem::path ui_root;  // serve this folder instead of the embedded page (developer option)
  std::filesystem::path ui_cert;  // with ui_key: HTTPS, and addresses beyond loopback
  std::filesystem::path ui_key;
  // Another update manifest address for this run (a test or staging service).
  std::optional<std::string> update_url;
  TunnelOptions tunnel{};  // its service_url: another service for this run (--service), never saved
};

// What both modes run on: the configuration and shared state, the run-time, the command table, the page's
// files and, when asked for, the HTTP transport.
class Session {
 public:
  // Loads the configuration and builds the rest; fails only when the HTTP transport cannot listen.
  static Result<std::unique_ptr<Session>> open(const HeadlessOptions& options);
  ~Session();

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
  explicit Session(const HeadlessOptions& options);
  void remove_token_file() const;

  HeadlessOptions options_;
  std::shared_ptr<SharedState> state_;
  std::unique_ptr<Runtime> runtime_;
  ScanOptions scan_;
  std::shared_ptr<const CommandTable> commands_;
  std::shared_ptr<const AssetStore> assets_;
  std::shared_ptr<WebUi> ui_;
  std::optional<std::filesystem::path> token_file_;  // "ui-token" beside the configuration, while --ui listens
  bool closed_ = false;
};

// Each relayed stream holds a descriptor: the soft limit goes up to `wanted` (or the hard limit, if lower), since
// the common default of 1,024 runs out before the service's stream limit does. Gives the limit now in force.
std::uint64_t raise_descriptor_limit(std::uint64_t wanted = 4096);

// Runs without window or tray until SIGINT or SIGTERM; gives the exit status.
int run_headless(const HeadlessOptions& options);

// Reads one line from `in` and saves it as the bridge key; gives the exit status.
int save_key(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tolvane
