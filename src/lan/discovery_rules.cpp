/*
 * Decides which addresses may be printers and reads the texts that name printers and gateways,
 * without any network access. parse_ssdp_datagram splits a datagram into trimmed lines, collects
 * its fields, picks an address by way of is_on_local_net and is_special_host, and passes the
 * choice through is_blocked_ip last. The two route parsers share the same line splitting and give
 * the first usable gateway.
 */
#include <arpa/inet.h>

#include <charconv>

#include "common/text.hpp"
#include "lan/discovery.hpp"

namespace tolvane {
namespace {

std::optional<in_addr_t> parse_ipv4(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not guarantee.
  const std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Lines end at a line feed; a carriage return before it is dropped; each line is trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A last line without a line feed still
  // counts, while a final line feed adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(trim(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Removes every repetition of the prefix, not just one. The prefix must not be empty, or the loop
// would not end.
std::string_view strip_all_leading(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view before(std::string_view s, char c) { return s.substr(0, s.find(c)); }

// The text between the line's first and second colon (or to its end), trimmed.
std::string_view second_field(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return trim(before(line.substr(colon + 1), ':'));
}

// Loopback, link-local, multicast or a broadcast address: never a printer's, even when the host's own /24 is
// such a network.
bool is_special_host(std::string_view address) {
  const auto ip = parse_ipv4(address);
  if (!ip) return true;
  const auto first = *ip >> 24;
  return first == 127 || (*ip >> 16) == 0xA9FE || first >= 224 || (*ip & 0xFF) == 255;
}

// Reads a whole decimal number with an optional sign and gives 0 for anything else: "-45" is -45
// and "+7" is 7, but "--5", "+-5", "12dBm" and a value beyond 32 bits are 0.
std::int32_t parse_signal(std::string_view text) {
  // from_chars does not accept a leading plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  else if (text.starts_with('-') && text.size() > 1 && text[1] != '+' && text[1] != '-') {
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc{} && end == text.data() + text.size() ? v : 0;
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() ? v : 0;
}

}  // namespace

bool is_blocked_ip(std::string_view address, const LocalNet& net) {
  const auto ip = parse_ipv4(address);
  if (!ip) return true;
  const auto first = *ip >> 24;
  if (first == 127) return true;
  if (*ip == 0 || *ip == 0xFFFFFFFF || first >= 224) return true;
  // `ip` holds a value here, so a local address or gateway that cannot be parsed compares unequal
  // and blocks nothing.
  if (net.local_ip && parse_ipv4(*net.local_ip) == ip) return true;
  if (net.gateway && parse_ipv4(*net.gateway) == ip) return true;
  // Blocks the first and last host of the /24 even when the gateway is unknown.
  if (net.subnet_prefix && (address == *net.subnet_prefix + ".1" || address == *net.subnet_prefix + ".254")) return true;
  return false;
}

bool is_on_local_net(std::string_view address, const LocalNet& net) {
  const auto ip = parse_ipv4(address);
  if (!ip || !net.subnet_prefix) return false;
  const auto host = *ip & 0xFF;
  // The parse above has established four octets, so cutting at the last dot leaves exactly the
  // three that form the prefix.
  return address.substr(0, address.rfind('.')) == *net.subnet_prefix && host != 0 && host != 255;
}

// Looks for a marker anywhere in the lowercased model: "X1 Carbon" gives 322, while "P1S" or an
// empty model gives 6000.
std::uint16_t camera_port_for(std::string_view model) {
  const std::string lower = ascii_lower(model);
  for (std::string_view marker : {"x1", "p2", "h2", "bl-p"})
    if (lower.find(marker) != std::string::npos) return camera_port_rtsp;
  return camera_port_jpeg;
}

DiscoveredPrinter printer_at(const std::string& ip, std::uint16_t camera_port) {
  // The id depends only on the address, so a probed host and a user's printer at that address
  // share it; scan_lan relies on this to merge them.
  return DiscoveredPrinter{"manual-" + ip, "Printer at " + ip, "Unknown", ip, "", printer_mqtt_port, camera_port, 0, false};
}

std::string ssdp_search_message(std::uint16_t listen_port) {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:" + std::to_string(listen_port) + "\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: urn:bambulab-com:device:3dprinter:1\r\n"
         "\r\n";
}

std::optional<DiscoveredPrinter> parse_ssdp_datagram(std::string_view bytes, std::string_view source_ip,
                                                     const LocalNet& net) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  if (bytes.find("bambu") == std::string_view::npos && bytes.find("3dprinter") == std::string_view::npos)
    return std::nullopt;

  std::string serial, model, name, location_host;
  bool has_location = false;
  std::int32_t signal = 0;
  for (std::string_view line : trimmed_lines(bytes)) {
    if (line.starts_with("Location:")) {
      std::string_view rest = trim(strip_all_leading(line, "Location:"));
      rest = strip_all_leading(strip_all_leading(rest, "http://"), "https://");
      location_host = before(before(rest, '/'), ':');
      has_location = true;
    }
    if (line.starts_with("USN:")) {
      std::string_view rest = strip_all_leading(trim(strip_all_leading(line, "USN:")), "<");
      while (rest.ends_with('>')) rest.remove_suffix(1);
      serial = rest;
    }
    // The key may stand anywhere in the line, and the value runs from the first to the second
    // colon. If a key is repeated, the last line wins.
    if (line.find("DevName.bambu.com:") != std::string_view::npos) name = second_field(line);
    if (line.find("DevModel.bambu.com:") != std::string_view::npos) model = second_field(line);
    if (line.find("DevSignal.bambu.com:") != std::string_view::npos) signal = parse_signal(second_field(line));
  }

  const bool located = has_location && !location_host.empty();
  if (located && location_host.starts_with("239.")) return std::nullopt;  // a multicast echo, not a printer
  // The sender itself must be in the /24, whatever Location says.
  if (!is_on_local_net(source_ip, net)) return std::nullopt;
  const bool location_usable = located && is_on_local_net(location_host, net) && !is_special_host(location_host);
  const std::string ip = location_usable ? location_host : std::string(source_ip);

  const auto cut = [](std::string_view text) { return std::string(utf8_prefix(text, max_printer_text_bytes)); };
  // Shortened before the id is built from it, so both keep the same bounded text.
  serial = cut(serial);
  DiscoveredPrinter p;
  p.id = serial.empty() ? "bambu-" + ip : serial;
  p.name = cut(name.empty() ? "Bambu " + model : name);
  p.model = cut(model.empty() ? "Bambu" : model);
  p.ip = ip;
  p.serial = serial;
  p.mqtt_port = printer_mqtt_port;
  p.camera_port = camera_port_for(model);
  p.signal = signal;
  // Applies to whichever address was chosen. The host's own search, if it comes back, contains
  // "3dprinter" and gets this far, but is dropped here because its source is the local address.
  if (is_blocked_ip(p.ip, net)) return std::nullopt;
  return p;
}

std::optional<std::string> parse_route_get_default(std::string_view output) {
  for (std::string_view line : trimmed_lines(output)) {
    if (!line.starts_with("gateway:")) continue;
    const std::string_view rest = trim(line.substr(8));
    // A gateway that is not IPv4 text, such as a link name, is passed over and the search goes on.
    if (parse_ipv4(rest)) return std::string(rest);
  }
  return std::nullopt;
}

std::optional<std::string> parse_proc_net_route(std::string_view text) {
  constexpr unsigned route_up = 0x1, route_gateway = 0x2;
  auto lines = trimmed_lines(text);
  // Starts at 1 because the table's first line holds the column titles.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> fields;
    for (std::string_view rest = lines[i]; !rest.empty();) {
      const auto gap = rest.find_first_of(" \t");
      fields.push_back(rest.substr(0, gap));
      if (gap == std::string_view::npos) break;
      // Skips the whole run of blanks, so padded columns yield no empty fields.
      rest = rest.substr(rest.find_first_not_of(" \t", gap) == std::string_view::npos ? rest.size()
                                                                                      : rest.find_first_not_of(" \t", gap));
    }
    // Fields 1 and 7 are destination and mask; both are zero for the default route. The size check
    // comes first so that field 7 exists.
    if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
    std::uint32_t gateway = 0, flags = 0;
    if (std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), gateway, 16).ec != std::errc{}) continue;
    if (std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), flags, 16).ec != std::errc{}) continue;
    // The route must be up and lead through a gateway: flags 0003 pass, 0001 do not.
    if ((flags & (route_up | route_gateway)) != (route_up | route_gateway) || gateway == 0) continue;
    // The kernel writes the address in its own (little-endian here) byte order.
    in_addr a{};
    // Stored without conversion: "0101A8C0" is read as 0x0101A8C0, which lies in little-endian
    // memory as C0 A8 01 01, that is 192.168.1.1.
    a.s_addr = gateway;
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buffer, sizeof buffer);
    return std::string(buffer);
  }
  return std::nullopt;
}

}  // namespace tolvane
