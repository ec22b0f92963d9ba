/*
 * Finds the default gateway by running `route -n get default` with its standard output on a pipe
 * and passing the text to parse_route_get_default.
 */
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "discovery.hpp"

extern char** environ;

namespace tolvane {

std::optional<std::string> default_gateway() {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>("route"), const_cast<char*>("-n"), const_cast<char*>("get"),
                  const_cast<char*>("default"), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "route", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  // Reading ends at end-of-file, which comes only because the parent has closed its own write end.
  // The output is drained before waitpid, so that the child cannot block on a full pipe.
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return parse_route_get_default(output);
}

}  // namespace tolvane
