// The one platform difference in starting a program: how the child is left only its standard streams.
#pragma once

#include <spawn.h>

namespace tolvane {

// Adds to `actions` and `flags` what leaves a spawned child only descriptors 0–2, its standard output replaced by
// `output` when that is not -1.
void keep_only_standard_streams(posix_spawn_file_actions_t& actions, short& flags, int output);

}  // namespace tolvane
