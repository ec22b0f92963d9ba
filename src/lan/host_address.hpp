// What an IPv4 address is from this machine's point of view: another host on the LAN, or not a host a printer
// could be (this machine itself, no host, or many hosts at once).
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <string_view>
#include <vector>

namespace tolvane {

// One IPv4 address of this machine and its network's broadcast address (the address itself on a /31 or /32).
struct OwnAddress {
  boost::asio::ip::address_v4 address;
  boost::asio::ip::address_v4 broadcast;
};

// This machine's IPv4 addresses, of every interface that is up (getifaddrs, on Linux and macOS alike).
std::vector<OwnAddress> own_addresses();

enum class AddressKind { other_host, loopback, this_machine, unspecified, link_local, multicast, broadcast };

AddressKind address_kind(const boost::asio::ip::address_v4& address, const std::vector<OwnAddress>& own);

// "a loopback address of this machine", …: what `kind` is, for a line that refuses it.
std::string_view address_kind_text(AddressKind kind);

}  // namespace tolvane
