/*
 * Starts a child with posix_spawnp from an argument list, wiring its streams through file actions
 * that the child carries out in order before the program runs.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <spawn.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tolvane::testing {

pid_t spawn_process(const std::vector<std::string>& argv, const std::filesystem::path& output,
                    const std::optional<std::filesystem::path>& input) {
  std::vector<char*> words;
  // The pointers borrow from `argv`, which outlives the call; the const_cast only satisfies the C
  // signature.
  for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) posix_spawn_file_actions_addopen(&actions, 0, input->c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of descriptor 1, so that errors join the output in that file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(error));
  return pid;
}

}  // namespace tolvane::testing
