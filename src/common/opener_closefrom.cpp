#include <unistd.h>

#include "common/opener_platform.hpp"

namespace tolvane {

void keep_only_standard_streams(posix_spawn_file_actions_t& actions, short&, int output) {
  if (output != -1) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  // Asio opens its sockets without close-on-exec, and so do other libraries: close whatever is open, not only what
  // is marked.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

}  // namespace tolvane
