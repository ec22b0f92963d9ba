// The LAN scan: SSDP discovery of the printers, with a TCP probe of the local /24 as fallback.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/state.hpp"
#include "tolvane/result.hpp"

namespace tolvane {

struct LocalNet {
  std::optional<std::string> subnet_prefix;  // "192.168.1" of 192.168.1.37
  std::optional<std::string> local_ip;
  std::optional<std::string> gateway;
};

inline constexpr std::uint16_t printer_mqtt_port = 8883;
inline constexpr std::uint16_t camera_port_rtsp = 322;
inline constexpr std::uint16_t camera_port_jpeg = 6000;
// Name, model and serial of a printer heard on the LAN are cut to this many bytes (at a character boundary).
inline constexpr std::size_t max_printer_text_bytes = 128;

// ---- rules (pure)

bool is_blocked_ip(std::string_view address, const LocalNet& net);
// Whether `address` is a dotted IPv4 host (.1 to .254) of the scanning host's /24.
bool is_on_local_net(std::string_view address, const LocalNet& net);
std::uint16_t camera_port_for(std::string_view model);
// A printer known only by its address: one that answered the probe, or one the user added (--printer).
DiscoveredPrinter printer_at(const std::string& ip, std::uint16_t camera_port = camera_port_jpeg);
// The printer a datagram announces, or nothing when it is no printer's, comes from outside the host's /24 or its
// address is blocked. The address is the Location's host only when that is another host of the /24: a device
// on the LAN must not be able to point the bridge at an address elsewhere.
std::optional<DiscoveredPrinter> parse_ssdp_datagram(std::string_view bytes, std::string_view source_ip,
                                                     const LocalNet& net);
// The search datagram sent while listening on `listen_port`.
std::string ssdp_search_message(std::uint16_t listen_port);
// "gateway: a.b.c.d" in the output of `route -n get default`.
std::optional<std::string> parse_route_get_default(std::string_view output);
// The default IPv4 route's gateway in the text of /proc/net/route.
std::optional<std::string> parse_proc_net_route(std::string_view text);

// ---- platform

// The default IPv4 gateway of the calling thread's network, or nothing.
std::optional<std::string> default_gateway();
// The outgoing IPv4 address (a UDP socket connected towards 8.8.8.8:80; nothing is sent) and the gateway.
LocalNet learn_local_net();
// For each address, whether a TCP connection to it on `port` is established within `timeout`.
// All attempts run at once (non-blocking connects).
std::vector<bool> probe_hosts(const std::vector<std::string>& addresses, std::uint16_t port,
                              std::chrono::milliseconds timeout);

// ---- the scan

struct ScanOptions {
  std::function<LocalNet()> local_net = learn_local_net;
  // Probes one group of hosts on the MQTT port.
  std::function<std::vector<bool>(const std::vector<std::string>&)> probe = [](const auto& hosts) {
    return probe_hosts(hosts, printer_mqtt_port, std::chrono::milliseconds(80));
  };
  std::vector<std::uint16_t> listen_ports{1900, 1990, 2021};
  std::chrono::milliseconds window{4000};
  std::chrono::milliseconds receive_timeout{400};
  std::size_t probe_group_size = 32;
  // Printers the user added by address: listed after every scan whatever it finds, never blocked.
  std::vector<DiscoveredPrinter> manual_printers;
};

// Blocking: learns the local network, listens for SSDP answers, probes the /24 when none came.
// The list is sorted by name (bytes, stable).
Result<std::vector<DiscoveredPrinter>> scan_lan(const ScanOptions& options = {});

// Stores a scan's list (carrying selections over) and selects the only printer found, since sharing it is the one
// thing the user can mean.
void store_scan(SharedState& state, std::vector<DiscoveredPrinter> found);

// A scan's list with the selected printers of `listed` that it missed added back: one lost answer must not end
// the sharing of a printer. A printer found again under its id (at a new address too) is the scan's.
std::vector<DiscoveredPrinter> keep_missed_selected(std::vector<DiscoveredPrinter> found,
                                                    const std::vector<DiscoveredPrinter>& listed);

// The page's scan: runs scan_lan on the blocking pool, keeps `scanning` true meanwhile, stores the list
// (`store_scan`) and gives it as stored.
boost::asio::awaitable<Result<std::vector<DiscoveredPrinter>>> scan_printers(std::shared_ptr<SharedState> state,
                                                                             boost::asio::any_io_executor blocking,
                                                                             ScanOptions options = {});

}  // namespace tolvane
