// One running instance per configuration folder, that is per user, with the window: the first instance holds the
// core's InstanceLock (which the headless mode takes too) and listens on the Unix socket "instance.sock" beside it.
// A later launch finds the lock taken, connects, writes "show\n" and exits. The socket is only the messenger and is
// replaced by the next first instance.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app/instance_lock.hpp"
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
  SingleInstance(InstanceLock lock, std::filesystem::path socket_path)
      : lock_(std::move(lock)), socket_path_(std::move(socket_path)) {}
  void serve(std::function<void()> show);

  InstanceLock lock_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::thread thread_;
};

}  // namespace tolvane::shell
