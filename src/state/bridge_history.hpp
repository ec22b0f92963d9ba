// What the bridge went through lately, for the doctor: when it last registered and how often it lost the service.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace tolvane {

enum class BridgePhase;

// Fed each phase change with the time it happened; keeps the losses of the last hour only.
class BridgeHistory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::hours window{1};

  void changed(BridgePhase from, BridgePhase to, Clock::time_point now);
  // Times the bridge fell back to reconnecting (from online or from its first attempt) within the hour before `now`.
  std::size_t reconnects(Clock::time_point now) const;
  std::optional<Clock::time_point> last_registration() const { return registered_; }

 private:
  std::deque<Clock::time_point> losses_;
  std::optional<Clock::time_point> registered_;
};

}  // namespace tolvane
