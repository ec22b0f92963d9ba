// Whether a quiet service connection is still alive: when to ask it (a WebSocket ping) and when to give it up.
// Pure decisions on clock readings, so that tests can feed it any timeline, a suspend included.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tunnel/socket_facts.hpp"

namespace tolvane {

struct LivenessOptions {
  std::chrono::milliseconds ping_interval{15000};  // silence before the bridge asks
  std::chrono::milliseconds ping_timeout{15000};   // further silence before the connection counts as dead
};

// Two clocks read at one moment: the monotonic one stands still while the machine sleeps, the boot-time one
// does not, so a growing difference means the machine has slept in between.
struct ClockReading {
  std::chrono::nanoseconds monotonic{0};
  std::chrono::nanoseconds boottime{0};
};
ClockReading read_clocks();

class Liveness {
 public:
  enum class Step { wait, ping, dead };

  Liveness(LivenessOptions options, ClockReading now);

  // Anything arrived from the service, or it acknowledged bytes the bridge sent: it is there.
  void heard(ClockReading now);
  // While the read loop waits for room for a printer's data (at most the stall limit without that printer
  // taking a byte), nothing can arrive: silence proves nothing then.
  void hold(bool holding, ClockReading now);
  // What the peer's TCP did since the last look. Bytes arriving are life; so are bytes of ours acknowledged, but
  // only more than a ping's worth, since a hung service's kernel acknowledges a ping all the same.
  void transport(TransportCounters counters, ClockReading now);
  // What to do now. `ping` is answered by sending one; `dead` names why in `reason()`.
  Step check(ClockReading now);
  // How long until `check` may have something to do: the ping falls due, the ping's answer is overdue, or the
  // look for a sleep of the machine.
  std::chrono::nanoseconds next_check(ClockReading now) const;
  const std::string& reason() const { return reason_; }

  // A larger jump of boot time over monotonic time between two checks is a sleep of the machine.
  static constexpr std::chrono::seconds sleep_threshold{2};
  // The longest wait between two checks, so that a wake from sleep is noticed within it (the monotonic clock, on
  // which timers run, stands still while the machine sleeps).
  static constexpr std::chrono::seconds sleep_check{15};
  // Acknowledged bytes between two looks that count as life.
  static constexpr std::uint64_t acked_life = 4096;

 private:
  LivenessOptions options_;
  ClockReading last_check_;
  std::chrono::nanoseconds last_heard_;
  std::optional<std::chrono::nanoseconds> ping_sent_;
  bool woke_ = false;
  std::string reason_;
  std::optional<TransportCounters> counters_;
  bool holding_ = false;
};

}  // namespace tolvane
