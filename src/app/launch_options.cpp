/*
 * Turns option texts into checked values, or refuses them with a reason. A printer's address is
 * judged against a rule built from this machine's own addresses and one environment variable; the
 * web UI's address is split and parsed in one step and checked for its exposure in another.
 */
#include "app/launch_options.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>

#include "lan/discovery.hpp"
#include "tunnel/endpoint.hpp"

namespace tolvane {

namespace asio = boost::asio;

// Only the exact value "1" counts; unset, empty or "true" leaves this machine's addresses refused.
PrinterAddressRule printer_address_rule() {
  const char* allow = std::getenv(allow_local_printers_variable);
  return {own_addresses(), allow && std::string_view(allow) == "1"};
}

Result<DiscoveredPrinter> manual_printer(std::string_view argument, const PrinterAddressRule& rule) {
  // An IPv4 argument has at most one colon, the one before the port. Testing this first gives
  // "::1" the IPv6 reason; the split below would call it a bad camera port.
  if (argument.starts_with('[') || std::count(argument.begin(), argument.end(), ':') > 1)
    return fail("--printer needs an IPv4 address (IPv6 is not supported): " + std::string(argument));
  std::string ip(argument);
  std::uint16_t camera = camera_port_jpeg;
  if (const auto colon = argument.find(':'); colon != std::string_view::npos) {
    ip = argument.substr(0, colon);
    const std::string port(argument.substr(colon + 1));
    unsigned long value = 0;
    std::size_t used = 0;
    try {
      value = std::stoul(port, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoul stops at the first character it cannot use, so "6000x" leaves `used` at 4 of 5 and is
    // refused. An empty port throws, and `used` then equals its size, both 0; the test for value 0
    // is what catches it.
    if (used != port.size() || value == 0 || value > 65535) return fail("bad camera port in --printer " + std::string(argument));
    camera = static_cast<std::uint16_t>(value);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(ip, ec);
  if (ec) return fail("--printer needs an IPv4 address: " + std::string(argument));
  const AddressKind kind = address_kind(address, rule.own);
  const bool this_machine = kind == AddressKind::loopback || kind == AddressKind::this_machine;
  if (kind != AddressKind::other_host && !(this_machine && rule.allow_this_machine))
    return fail("--printer " + std::string(argument) + ": not a printer's address on the LAN (" + ip + " is " +
                std::string(address_kind_text(kind)) + ")");
  return printer_at(ip, camera);
}

Result<UiAddress> parse_ui_address(std::string_view text) {
  // The last colon, since an IPv6 host has its own: "[::1]:8765" gives "[::1]" and "8765".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("--ui needs ADDRESS:PORT, e.g. 127.0.0.1:8765 or [::1]:8765");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535)
    return fail("--ui port must be a number from 1 to 65535 (or 0 for any free port): " + std::string(port));
  const auto address = parse_authority_address(host);
  if (!address)
    return fail("--ui address must be an IPv4 address or an IPv6 address in brackets: " + std::string(text));
  return UiAddress{address->to_string(), static_cast<std::uint16_t>(value)};
}

Result<void> check_ui_exposure(std::string_view address, bool https) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return fail("invalid UI address \"" + std::string(address) + "\": " + ec.message());
  if (parsed.is_unspecified())
    return fail("the web UI listens on one address, not on every interface (" + std::string(address) +
                "): name this machine's address on the network it serves");
  if (!parsed.is_loopback() && !https)
    return fail("the web UI serves " + std::string(address) +
                " only over HTTPS: give --ui-cert FILE and --ui-key FILE, or keep it on 127.0.0.1 and reach it with "
                "ssh -L");
  return {};
}

}  // namespace tolvane
