// One running program per settings folder, window or headless: two bridges with one key would fight over the
// service's registration, and over the UI token file.
//
// The holder keeps an exclusive flock on "instance.lock" in the folder for its whole life. The kernel drops the lock
// when its holder dies, however it dies, so a crash never leaves a stale lock behind.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "tolvane/result.hpp"

namespace tolvane {

class InstanceLock {
 public:
  // The lock, or nothing when another program holds it; fails when the lock file cannot be opened.
  static Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& folder);

  // Whether a program holds the lock now, asked without making anything and without keeping the lock: a shared
  // lock for a moment. Fails when the lock file is there but cannot be opened.
  static Result<bool> held(const std::filesystem::path& folder);

  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tolvane
