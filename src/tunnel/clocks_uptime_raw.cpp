#include <time.h>

#include "tunnel/liveness.hpp"

namespace tolvane {

namespace {

std::chrono::nanoseconds read(clockid_t clock) { return std::chrono::nanoseconds(::clock_gettime_nsec_np(clock)); }

}  // namespace

// CLOCK_UPTIME_RAW stops while the machine sleeps; CLOCK_MONOTONIC_RAW counts the sleep.
ClockReading read_clocks() { return {read(CLOCK_UPTIME_RAW), read(CLOCK_MONOTONIC_RAW)}; }

}  // namespace tolvane
