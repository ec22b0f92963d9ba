/*
 * Records registrations and losses from phase changes, dropping expired losses from the front,
 * which relies on calls arriving in time order.
 */
#include "state/bridge_history.hpp"

#include <algorithm>

#include "state/state.hpp"

namespace tolvane {

void BridgeHistory::changed(BridgePhase from, BridgePhase to, Clock::time_point now) {
  if (to == BridgePhase::online && from != BridgePhase::online) registered_ = now;
  if (to == BridgePhase::reconnecting && (from == BridgePhase::online || from == BridgePhase::connecting))
    losses_.push_back(now);
  while (!losses_.empty() && now - losses_.front() > window) losses_.pop_front();
}

// Checks ages again because pruning happens only on a phase change; a loss exactly one hour old
// still counts.
std::size_t BridgeHistory::reconnects(Clock::time_point now) const {
  return static_cast<std::size_t>(
      std::count_if(losses_.begin(), losses_.end(), [&](Clock::time_point t) { return now - t <= window; }));
}

}  // namespace tolvane
