#include "tunnel/liveness.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tolvane {

Liveness::Liveness(LivenessOptions options, ClockReading now)
    : options_(options), last_check_(now), last_heard_(now.monotonic) {}

void Liveness::heard(ClockReading now) {
  last_heard_ = now.monotonic;
  ping_sent_.reset();
  woke_ = false;
}

void Liveness::hold(bool holding, ClockReading now) {
  holding_ = holding;
  heard(now);
}

void Liveness::transport(TransportCounters counters, ClockReading now) {
  const bool life =
      counters_ && (counters.received > counters_->received || counters.acked > counters_->acked + acked_life);
  if (life) heard(now);
  // Small acknowledgements stay in the count, so that a run of them still adds up to life.
  if (!counters_ || life) counters_ = counters;
}

Liveness::Step Liveness::check(ClockReading now) {
  const auto slept = (now.boottime - last_check_.boottime) - (now.monotonic - last_check_.monotonic);
  last_check_ = now;
  if (slept > sleep_threshold) woke_ = true;
  if (holding_) return Step::wait;
  if (ping_sent_) {
    if (now.monotonic - *ping_sent_ < options_.ping_timeout) return Step::wait;
    reason_ = woke_ ? "no answer from the service in " + seconds_text(options_.ping_timeout) + " after the machine woke up"
                    : "no answer from the service in " + seconds_text(now.monotonic - last_heard_);
    return Step::dead;
  }
  // After a sleep the connection has most likely died unseen: ask at once instead of waiting out the interval.
  if (woke_ || now.monotonic - last_heard_ >= options_.ping_interval) {
    ping_sent_ = now.monotonic;
    return Step::ping;
  }
  return Step::wait;
}

std::chrono::nanoseconds Liveness::next_check(ClockReading now) const {
  const auto due = ping_sent_ ? *ping_sent_ + options_.ping_timeout : last_heard_ + options_.ping_interval;
  return std::clamp<std::chrono::nanoseconds>(due - now.monotonic, std::chrono::milliseconds(1), sleep_check);
}

}  // namespace tolvane
