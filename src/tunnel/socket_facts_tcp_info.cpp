/*
 * Answers questions about a TCP connection from Linux socket options and poll, without reading a
 * byte or waiting.
 */
#include <netinet/in.h>
#include <linux/tcp.h>  // the kernel's tcp_info, which has the byte counts glibc's lacks
#include <poll.h>
#include <sys/socket.h>

#include "tunnel/socket_facts.hpp"

namespace tolvane {

std::optional<TransportCounters> transport_counters(int socket) {
  // Zeroed because a kernel with a shorter tcp_info fills only its own part; counts it lacks then
  // read 0.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return TransportCounters{info.tcpi_bytes_acked, info.tcpi_bytes_received};
}

bool peer_hung_up(int socket) {
  // POLLRDHUP reports a FIN even behind unread bytes; the other three flags come unasked.
  pollfd p{socket, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// With 30, 10 and 3, a vanished peer is given up after about 30 + 3 * 10 = 60 seconds.
void keep_alive(int socket, int idle_seconds, int interval_seconds, int count) {
  const int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void limit_unsent(int socket, std::size_t bytes) {
  const int value = static_cast<int>(bytes);
  ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
}

}  // namespace tolvane
