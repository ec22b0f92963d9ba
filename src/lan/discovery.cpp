/*
 * Finds printers on the host's /24 and puts them into the shared state. scan_lan does the blocking
 * work in order: it learns the local network, gathers announcements in a PrinterMap, probes the
 * subnet over TCP if that map is still empty, then lays the user's own printers over the result
 * and sorts it. scan_printers runs this off the coroutine's thread, between begin_scan and
 * set_scanning(false), and hands the list to store_scan. Which addresses and datagrams count is
 * decided by the rule functions, not here.
 */
#include "lan/discovery.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"

namespace tolvane {

namespace asio = boost::asio;

namespace {

constexpr const char* ssdp_group = "239.255.255.250";
constexpr std::uint16_t ssdp_port = 1900;
constexpr std::size_t datagram_buffer_size = 4096;

std::shared_ptr<spdlog::logger> log() { return logger(log_target::discovery); }

// Owns one descriptor and closes it on destruction, so the early returns below need no clean-up.
// It can be moved but not copied, since two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  // Leaving -1 behind makes the source's destructor skip close; a growing vector of sockets
  // depends on this.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

sockaddr_in ipv4_endpoint(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

std::string address_text(const in_addr& a) {
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buffer, sizeof buffer);
  return buffer;
}

// A bound, configured listening socket, or nothing when the port cannot be had.
std::optional<Socket> open_listener(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return std::nullopt;
  const sockaddr_in any = ipv4_endpoint("0.0.0.0", port);
  // Fails when another program holds the port exclusively; listen_for_printers then goes on to the
  // next port.
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  const int on = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return std::nullopt;
  ip_mreq group{};
  ::inet_pton(AF_INET, ssdp_group, &group.imr_multiaddr);
  // Leaves the choice of interface for the group membership to the system.
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(s.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) return std::nullopt;
  return s;
}

// Asks by multicast first and then by broadcast. A failed multicast skips the broadcast, and
// neither failure is reported, as the caller listens in either case.
void send_search(const Socket& s, std::uint16_t listen_port) {
  const std::string search = ssdp_search_message(listen_port);
  const sockaddr_in multicast = ipv4_endpoint(ssdp_group, ssdp_port);
  if (::sendto(s.fd(), search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&multicast), sizeof multicast) < 0)
    return;
  const sockaddr_in broadcast = ipv4_endpoint("255.255.255.255", listen_port);
  ::sendto(s.fd(), search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast);
}

// What a scan has found: at most one printer per address (so at most 254 from the host's /24) and one per id; a
// later answer for either replaces the earlier one.
class PrinterMap {
 public:
  void put(DiscoveredPrinter printer) {
    // The printer has moved: if its id was known at .20 and now answers from .30, the .20 entry
    // goes, or it would be listed twice.
    if (auto same_id = address_of_id_.find(printer.id); same_id != address_of_id_.end() && same_id->second != printer.ip)
      by_address_.erase(same_id->second);
    // Another id may have held this address. Its index entry must go too, or a later answer from
    // that id elsewhere would erase the newcomer stored here.
    if (auto same_address = by_address_.find(printer.ip); same_address != by_address_.end())
      address_of_id_.erase(same_address->second.id);
    // Both keys are read before the next line moves the printer away.
    address_of_id_[printer.id] = printer.ip;
    by_address_[printer.ip] = std::move(printer);
  }
  bool empty() const { return by_address_.empty(); }
  std::vector<DiscoveredPrinter> take() {
    std::vector<DiscoveredPrinter> printers;
    printers.reserve(by_address_.size());
    for (auto& [ip, printer] : by_address_) printers.push_back(std::move(printer));
    return printers;
  }

 private:
  std::map<std::string, DiscoveredPrinter> by_address_;
  std::map<std::string, std::string> address_of_id_;
};

// SSDP: one listening window shared by the ports in turn. Fails only when a receive timeout is refused.
Result<void> listen_for_printers(const ScanOptions& options, const LocalNet& net, PrinterMap& found) {
  const auto deadline = std::chrono::steady_clock::now() + options.window;
  for (std::uint16_t port : options.listen_ports) {
    auto listener = open_listener(port);
    if (!listener) continue;
    send_search(*listener, port);
    std::vector<char> buffer(datagram_buffer_size);
    while (std::chrono::steady_clock::now() < deadline) {
      // Splits milliseconds into seconds and microseconds: 400 becomes 0 s and 400000 us, 1500
      // becomes 1 s and 500000 us. A total of zero would mean waiting without limit.
      timeval timeout{};
      timeout.tv_sec = options.receive_timeout.count() / 1000;
      timeout.tv_usec = (options.receive_timeout.count() % 1000) * 1000;
      if (::setsockopt(listener->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return fail(std::strerror(errno));
      sockaddr_in source{};
      socklen_t source_size = sizeof source;
      const ssize_t n = ::recvfrom(listener->fd(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&source), &source_size);
      // An expired timeout also arrives here as an error. Going back to the deadline check lets
      // the loop overrun the window by about one receive timeout at most.
      if (n < 0) continue;
      if (auto printer = parse_ssdp_datagram(std::string_view(buffer.data(), static_cast<std::size_t>(n)), address_text(source.sin_addr), net))
        found.put(std::move(*printer));
    }
  }
  return {};
}

// The probe, when SSDP found nothing: every unblocked host of the /24, in groups, on the MQTT port.
void probe_subnet(const ScanOptions& options, const LocalNet& net, PrinterMap& found) {
  std::vector<std::string> hosts;
  for (int n = 1; n <= 254; ++n)
    if (auto host = *net.subnet_prefix + "." + std::to_string(n); !is_blocked_ip(host, net)) hosts.push_back(host);
  // With .1, .254 and the host's own address left out, 251 hosts remain: seven groups of 32 and
  // one of 27. The group size must not be zero, or `at` would never advance.
  for (std::size_t at = 0; at < hosts.size(); at += options.probe_group_size) {
    const auto first = hosts.begin() + static_cast<std::ptrdiff_t>(at);
    const std::vector<std::string> group(
        first, first + static_cast<std::ptrdiff_t>(std::min(hosts.size() - at, options.probe_group_size)));
    const auto answered = options.probe(group);
    // The probe can be replaced through the options, so an answer list shorter than the group is
    // tolerated.
    for (std::size_t i = 0; i < group.size() && i < answered.size(); ++i) {
      if (answered[i]) found.put(printer_at(group[i]));
    }
  }
}

}  // namespace

LocalNet learn_local_net() {
  LocalNet net;
  if (Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); s) {
    const sockaddr_in any = ipv4_endpoint("0.0.0.0", 0);
    const sockaddr_in probe_target = ipv4_endpoint("8.8.8.8", 80);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // Connecting a UDP socket only makes the system pick a route; getsockname then tells which
    // local address that route uses. If a step fails, address and prefix stay unset and the subnet
    // probe is skipped.
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&probe_target), sizeof probe_target) == 0 &&
        ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.sin_family == AF_INET) {
      net.local_ip = address_text(local.sin_addr);
      // Cuts the last octet, so the network is taken as a /24 whatever the interface's real mask
      // is.
      net.subnet_prefix = net.local_ip->substr(0, net.local_ip->rfind('.'));
    }
  }
  net.gateway = default_gateway();
  return net;
}

// Starts a non-blocking connect per address, then polls them all against one deadline. Addresses
// that cannot be parsed, are refused or stay silent keep or get false, and the result has one
// entry per address in the same order.
std::vector<bool> probe_hosts(const std::vector<std::string>& addresses, std::uint16_t port,
                              std::chrono::milliseconds timeout) {
  std::vector<bool> connected(addresses.size(), false);
  std::vector<Socket> sockets;
  std::vector<pollfd> pending;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) continue;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, addresses[i].c_str(), &target.sin_addr) != 1) continue;
    const int r = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (r == 0) {
      connected[i] = true;
    } else if (errno == EINPROGRESS) {
      pending.push_back(pollfd{s.fd(), POLLOUT, 0});
      // Skipped addresses make the positions in `pending` differ from those in `addresses`: if
      // address 0 is unusable and address 1 is connecting, owner[0] is 1.
      owner.push_back(i);
    }
    // Keeps the socket open until the function returns, since `pending` holds only descriptor
    // numbers.
    sockets.push_back(std::move(s));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t open = pending.size();
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The time left is recomputed each round, so early answers do not extend the total wait. A
    // timeout or an error ends it, and hosts still pending count as not connected.
    if (::poll(pending.data(), pending.size(), static_cast<int>(left.count())) <= 0) break;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (pending[k].fd < 0 || pending[k].revents == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(pending[k].fd, SOL_SOCKET, SO_ERROR, &error, &size);
      // A finished attempt wakes poll whether it succeeded or not; SO_ERROR is zero only for an
      // established connection.
      connected[owner[k]] = error == 0 && (pending[k].revents & POLLOUT);
      pending[k].fd = -1;  // poll skips negative descriptors
      --open;
    }
  }
  return connected;
}

Result<std::vector<DiscoveredPrinter>> scan_lan(const ScanOptions& options) {
  const LocalNet net = options.local_net();
  PrinterMap found;
  if (auto listened = listen_for_printers(options, net, found); !listened) return Failure{listened.error()};
  // Without a known prefix there is nothing to probe, and probe_subnet dereferences it unchecked.
  if (found.empty() && net.subnet_prefix) probe_subnet(options, net, found);
  std::vector<DiscoveredPrinter> printers = found.take();
  // The user's own printers keep the address and camera port given, wherever they are, also when the probe found
  // the same address (and so the same id) with the default camera port.
  for (const auto& manual : options.manual_printers) {
    auto same = std::find_if(printers.begin(), printers.end(), [&](const auto& p) { return p.id == manual.id; });
    if (same == printers.end())
      printers.push_back(manual);
    else
      *same = manual;
  }
  std::stable_sort(printers.begin(), printers.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  log()->info("scan found {} printer(s)", printers.size());
  return printers;
}

void store_scan(SharedState& state, std::vector<DiscoveredPrinter> found) {
  // Taken before `found` is moved into the state on the next line.
  const std::optional<std::string> sole = found.size() == 1 ? std::optional(found.front().id) : std::nullopt;
  state.set_printers(std::move(found));
  if (sole) state.set_printer_selected(*sole, true);
}

std::vector<DiscoveredPrinter> keep_missed_selected(std::vector<DiscoveredPrinter> found,
                                                    const std::vector<DiscoveredPrinter>& listed) {
  for (const auto& p : listed) {
    const bool seen = std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.id == p.id; });
    if (p.selected && !seen) found.push_back(p);
  }
  return found;
}

boost::asio::awaitable<Result<std::vector<DiscoveredPrinter>>> scan_printers(std::shared_ptr<SharedState> state,
                                                                             boost::asio::any_io_executor blocking,
                                                                             ScanOptions options) {
  // A scan that is already running answers for both: the page re-reads the list when it ends.
  if (!state->begin_scan()) co_return state->printers();
  // The lambda refers to `options` in this coroutine's frame, which stays alive while the
  // coroutine waits.
  auto scanned = co_await run_blocking(blocking, [&] { return scan_lan(options); });
  // Comes before the error check, so that a failed scan also clears the flag and a new one can
  // begin.
  state->set_scanning(false);
  if (!scanned) co_return Failure{scanned.error()};
  store_scan(*state, std::move(*scanned));
  co_return state->printers();
}

}  // namespace tolvane
