#include <unistd.h>

#include "common/opener_platform.hpp"

namespace tolvane {

void keep_only_standard_streams(posix_spawn_file_actions_t& actions, short& flags, int output) {
  // Every descriptor closes at exec but those the actions name.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  posix_spawn_file_actions_addinherit_np(&actions, STDIN_FILENO);
  if (output != -1)
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addinherit_np(&actions, STDOUT_FILENO);
  posix_spawn_file_actions_addinherit_np(&actions, STDERR_FILENO);
}

}  // namespace tolvane
