// Whether a quiet service connection is still alive: when to ask it (a WebSocket ping) and when to give it up.
// Pure decisions on clock readings, so that tests can feed it any timeline, a suspend included.
#pragma once

#include <chrono>
#include <optional>
#include <string>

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

  // Anything arrived from the service.
  void heard(ClockReading now);
  // While the bridge holds back reading (a printer's queue is full), silence proves nothing.
  void hold(bool holding, ClockReading now);
  // Called every tick: what to do now. `ping` is answered by sending one; `dead` names why in `reason()`.
  Step check(ClockReading now);
  const std::string& reason() const { return reason_; }

  // A larger jump of boot time over monotonic time between two checks is a sleep of the machine.
  static constexpr std::chrono::seconds sleep_threshold{2};

 private:
  LivenessOptions options_;
  ClockReading last_check_;
  std::chrono::nanoseconds last_heard_;
  std::optional<std::chrono::nanoseconds> ping_sent_;
  bool holding_ = false;
  bool woke_ = false;
  std::string reason_;
};

}  // namespace tolvane
