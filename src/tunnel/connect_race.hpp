// Connecting to a host's addresses the way browsers do (Happy Eyeballs, RFC 8305): both families, IPv6 first and
// the families taking turns, each attempt started a short while after the one before unless that one failed
// already; the first TCP handshake to complete wins and every other attempt is cancelled. A host name with a
// dead IPv6 address (an ISP, router or VPN that announces IPv6 and does not route it) then costs 250 ms, not
// the whole connect.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace tolvane {

struct RaceOptions {
  // How long an attempt has before the next one starts beside it.
  std::chrono::milliseconds stagger{250};
  // Socket options that must be in place before the connect (a receive buffer, say).
  std::function<void(boost::asio::ip::tcp::socket&)> before_connect;
};

// IPv6 first, then the families alternate; the resolver's order is kept within each family.
std::vector<boost::asio::ip::tcp::endpoint> interleave_families(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

using RaceResult = std::pair<boost::system::error_code, boost::asio::ip::tcp::socket>;

// The first socket to connect, or the error of the last attempt to fail (host_not_found when there was no address).
// Run on a strand; a cancelled co_await (raced with a deadline or a stop) cancels every attempt.
boost::asio::awaitable<RaceResult> race_connect(std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                                                RaceOptions options = {});

}  // namespace tolvane
