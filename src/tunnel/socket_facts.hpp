// What the kernel knows about a TCP connection that the bridge's liveness and send order need, behind one small
// set of functions per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tolvane {

// What the peer's TCP has done so far: bytes of ours it acknowledged, and bytes that arrived from it, whether or
// not the bridge has read them yet. Nothing where the platform does not say.
struct TransportCounters {
  std::uint64_t acked = 0;
  std::uint64_t received = 0;
  bool operator==(const TransportCounters&) const = default;
};
std::optional<TransportCounters> transport_counters(int socket);

// True when the peer's side has shut down or failed (its FIN, a reset, or keep-alive probes unanswered), even
// while unread bytes are still in front of it.
bool peer_hung_up(int socket);

// Keep-alive probes after `idle_seconds` of silence, `count` of them `interval_seconds` apart.
void keep_alive(int socket, int idle_seconds, int interval_seconds, int count);

// At most `bytes` of written data wait unsent in the kernel; the rest waits in the bridge's own queue, where a
// ping or a control message can still go ahead of it.
void limit_unsent(int socket, std::size_t bytes);

}  // namespace tolvane
