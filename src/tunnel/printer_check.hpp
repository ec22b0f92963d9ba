// Reaching a printer: the relay's connect, and the light look the bridge takes at printers without moving streams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "state/printer_health.hpp"

namespace tolvane {

struct PrinterCheckOptions {
  // How often a connected bridge looks at its printers; never more often than this.
  std::chrono::milliseconds period{60000};
  // How long one look may take before the printer counts as unreachable.
  std::chrono::milliseconds limit{3000};
};

// Connects to a printer's address, an IPv4 literal already held to a registered printer's: no name lookup.
boost::asio::awaitable<boost::system::error_code> connect_printer(boost::asio::ip::tcp::socket& socket,
                                                                  const std::string& lan_ip, std::uint16_t port);

// One look at every printer due for it: a TCP connect to its MQTT port, closed at once without a byte, all
// printers at the same time; each outcome goes into `health`.
boost::asio::awaitable<void> check_printers(PrinterHealth& health, std::chrono::milliseconds limit);

}  // namespace tolvane
