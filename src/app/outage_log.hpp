// The log's account of a bridge that cannot reach the service. Retried every few seconds for hours, each attempt
// would write its three status lines; instead the first failure and each new reason are logged, the repeats are
// summarised every `outage_summary_every`, and the end of the outage is logged with its length.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "state/state.hpp"

namespace tolvane {

inline constexpr std::chrono::minutes outage_summary_every{10};
// Reasons an outage logs at most: the reasons are the system's connect errors, but a few suffice to follow one.
inline constexpr std::size_t outage_reasons_logged = 8;

class OutageLog {
 public:
  using Clock = std::chrono::steady_clock;

  struct Lines {
    std::vector<std::string> before;  // lines to write before the status line
    bool write_status = true;
  };

  // What to log for a change of the bridge's status at `now`.
  Lines on_change(const AppStatus& s, Clock::time_point now);

 private:
  bool in_outage_ = false;
  Clock::time_point start_, last_summary_;
  std::uint64_t attempts_ = 0;
  std::uint64_t held_ = 0;
  std::string last_error_;
  std::vector<std::string> logged_;
};

// "45 s", "10 min", "2 h 5 min".
std::string outage_length_text(std::chrono::seconds length);

}  // namespace tolvane
