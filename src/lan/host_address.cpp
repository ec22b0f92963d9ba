/*
 * Lists this machine's IPv4 addresses and sorts a given address into a kind by its bits and by
 * that list. address_kind takes the list as an argument and asks the system nothing itself, so its
 * result depends only on what it is given.
 */
#include "lan/host_address.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace tolvane {

namespace asio = boost::asio;

namespace {

// A socket address holds network byte order, while address_v4 takes host order.
asio::ip::address_v4 ipv4_of(const sockaddr* address) {
  return asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
}

}  // namespace

std::vector<OwnAddress> own_addresses() {
  std::vector<OwnAddress> own;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, the same result as no interface being up.
  if (::getifaddrs(&list) != 0) return own;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const auto address = ipv4_of(i->ifa_addr);
    auto broadcast = address;
    if (i->ifa_netmask) {
      const auto mask = ipv4_of(i->ifa_netmask).to_uint();
      // A /31 or /32 has no broadcast address of its own.
      if (mask < 0xFFFFFFFEu) broadcast = asio::ip::address_v4(address.to_uint() | ~mask);
    }
    own.push_back({address, broadcast});
  }
  ::freeifaddrs(list);
  return own;
}

AddressKind address_kind(const asio::ip::address_v4& address, const std::vector<OwnAddress>& own) {
  const auto value = address.to_uint();
  if (address.is_loopback()) return AddressKind::loopback;
  if ((value >> 24) == 0) return AddressKind::unspecified;  // 0.0.0.0/8: this host on this network
  // The fixed ranges come before the list, so one of this machine's own 169.254 addresses counts
  // as link_local, not this_machine.
  if ((value >> 16) == 0xA9FE) return AddressKind::link_local;  // 169.254.0.0/16
  if (address.is_multicast()) return AddressKind::multicast;
  if (value == 0xFFFFFFFFu) return AddressKind::broadcast;
  // Must come before the broadcast test: on a /31 or /32 both fields hold the same address, which
  // would otherwise count as a broadcast.
  if (std::any_of(own.begin(), own.end(), [&](const OwnAddress& o) { return o.address == address; }))
    return AddressKind::this_machine;
  if (std::any_of(own.begin(), own.end(), [&](const OwnAddress& o) { return o.broadcast == address; }))
    return AddressKind::broadcast;
  return AddressKind::other_host;
}

std::string_view address_kind_text(AddressKind kind) {
  switch (kind) {
    case AddressKind::other_host: return "another host";
    case AddressKind::loopback: return "a loopback address of this machine";
    case AddressKind::this_machine: return "an address of this machine";
    case AddressKind::unspecified: return "an unspecified address, which reaches this machine";
    case AddressKind::link_local: return "a link-local address";
    case AddressKind::multicast: return "a multicast address";
    case AddressKind::broadcast: return "a broadcast address";
  }
  return "";
}

}  // namespace tolvane
