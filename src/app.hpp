// Start-up: logging, configuration, shared state, the start-up scan, and the headless runner.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery.hpp"
#include "state.hpp"
#include "tunnel.hpp"

namespace tolvane {

// The scan after launch: after `delay`, when a key is stored, scans the LAN, stores the list and selects a
// sole printer. It never starts the bridge. Its outcome shows only in the status.
boost::asio::awaitable<void> startup_scan(std::shared_ptr<SharedState> state, boost::asio::any_io_executor blocking,
                                          ScanOptions options,
                                          std::chrono::milliseconds delay = std::chrono::milliseconds(500));

// Starts `startup_scan` as a detached task and returns at once.
void autostart_bridge(boost::asio::any_io_executor ex, boost::asio::any_io_executor blocking,
                      std::shared_ptr<SharedState> state, ScanOptions options);

// "--printer IP" or "--printer IP:CAMERA_PORT": a printer added by address, shaped like a probe result.
Result<DiscoveredPrinter> manual_printer(std::string_view argument);

// Marks printers selected by id or address; "all" selects every printer. Gives the arguments nothing matched.
std::vector<std::string> apply_selection(SharedState& state, const std::vector<std::string>& wanted);

// The printer list as one log line; names and addresses come from the LAN, so they are escaped.
std::string describe_printers(const std::vector<DiscoveredPrinter>& printers);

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
  std::filesystem::path ui_root;
  std::filesystem::path ui_cert;  // with ui_key: HTTPS, and addresses beyond loopback
  std::filesystem::path ui_key;
  // Another service address for this run (a test or staging service); the file keeps the built-in one.
  std::optional<std::string> service_url;
  TunnelOptions tunnel{};
};

// Runs without window or tray until SIGINT or SIGTERM; gives the exit status.
int run_headless(const HeadlessOptions& options);

// Reads one line from `in` and saves it as the bridge key; gives the exit status.
int save_key(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tolvane
