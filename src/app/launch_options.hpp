// What the program is asked to do on its command line (the headless mode's options, which the window honours
// too), and the readers of the option texts that need more than a type check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/host_address.hpp"
#include "state/state.hpp"
#include "tolvane/result.hpp"
#include "tunnel/tunnel.hpp"

namespace tolvane {

struct LaunchOptions {
  bool scan = true;
  bool start = false;
  std::vector<std::string> select;
  std::vector<DiscoveredPrinter> manual_printers;
  // With --start and the scan: how often a bridge with no printer yet scans again, and looks whether a registered
  // printer that stopped answering moved.
  std::chrono::milliseconds rescan_interval{60000};
  std::optional<std::string> ui;  // "ADDR:PORT"
  std::filesystem::path ui_root;  // serve this folder instead of the embedded page (developer option)
  std::filesystem::path ui_cert;  // with ui_key: HTTPS, and addresses beyond loopback
  std::filesystem::path ui_key;
  // Another update manifest address for this run (a test or staging service).
  std::optional<std::string> update_url;
  TunnelOptions tunnel{};  // its service_url: another service for this run (--service), never saved
};

// What --printer holds an address against. A printer is another host on the LAN: the service's opens must never
// reach this machine's own listeners, nor no host or many hosts at once. Only the project's own tests and
// benchmarks, whose stand-in printers listen on this machine, let this machine's addresses through.
struct PrinterAddressRule {
  std::vector<OwnAddress> own;
  bool allow_this_machine = false;
};

// Set to 1, lets --printer name this machine (loopback or its own addresses): for tests and benchmarks only.
inline constexpr char allow_local_printers_variable[] = "TOLVANE_ALLOW_LOCAL_PRINTERS";

// This machine's addresses now, and whether the environment lets them through.
PrinterAddressRule printer_address_rule();

// "--printer IP" or "--printer IP:CAMERA_PORT": a printer added by address, shaped like a probe result; an address
// that `rule` holds to be no other host on the LAN is refused with the reason.
Result<DiscoveredPrinter> manual_printer(std::string_view argument, const PrinterAddressRule& rule = {});

struct UiAddress {
  std::string address;  // IPv6 without brackets
  std::uint16_t port = 0;
};

// "IPv4:PORT" or "[IPv6]:PORT", PORT 0-65535 (0: any free port); fails with the reason.
Result<UiAddress> parse_ui_address(std::string_view text);

// Whether the page may listen at `address`: on one address, never every interface, and beyond loopback only over
// HTTPS (it carries the key). Checked with the options, so that the reason is the program's first and only line.
Result<void> check_ui_exposure(std::string_view address, bool https);

}  // namespace tolvane
