// One running instance per configuration folder, that is per user (two bridges with one key would fight over
// the service's registration).
//
// The first instance holds an exclusive flock on "instance.lock" in the configuration folder for its whole life
// and listens on the Unix socket "instance.sock" beside it. A later launch finds the lock taken, connects, writes
// "show\n" and exits. The kernel drops the lock when its holder dies, however it dies, so a crash never leaves a
// stale lock behind; the socket is only the messenger and is replaced by the next first instance.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "tolvane/result.hpp"

namespace tolvane::shell {

class SingleInstance {
 public:
  enum class Outcome { first, nudged_other };

  // Takes the lock in `folder`, or asks the instance that holds it to show its window.
  static Result<std::pair<Outcome, std::unique_ptr<SingleInstance>>> acquire(const std::filesystem::path& folder);
  ~SingleInstance();

  // Calls `show` (from a thread of its own) each time a later launch asks for the window.
  void listen(std::function<void()> show);

 private:
  SingleInstance(int lock_fd, std::filesystem::path socket_path) : lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}
  void serve(std::function<void()> show);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::thread thread_;
};

}  // namespace tolvane::shell
