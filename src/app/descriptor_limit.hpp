// The process's limit on open descriptors.
#pragma once

#include <cstdint>

namespace tolvane {

// Each relayed stream holds a descriptor: the soft limit goes up to `wanted` (or the hard limit, if lower), since
// the common default of 1,024 runs out before the service's stream limit does. Gives the limit now in force.
std::uint64_t raise_descriptor_limit(std::uint64_t wanted = 4096);

}  // namespace tolvane
