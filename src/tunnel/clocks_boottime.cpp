#include <time.h>

#include "tunnel/liveness.hpp"

namespace tolvane {

namespace {

std::chrono::nanoseconds read(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

// CLOCK_MONOTONIC stops during a suspend; CLOCK_BOOTTIME counts it.
ClockReading read_clocks() { return {read(CLOCK_MONOTONIC), read(CLOCK_BOOTTIME)}; }

}  // namespace tolvane
