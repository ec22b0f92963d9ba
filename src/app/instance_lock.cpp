#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <utility>

#include "common/files.hpp"

namespace tolvane {

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& folder) {
  // Often the first to make the settings folder, which holds the key: the user's alone, like every maker makes it.
  (void)make_private_folder(folder);
  const auto path = folder / "instance.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + path.string() + ": " + std::strerror(errno));
  // Another program may hold the lock for a moment only, to look (`held`): it is asked again before giving up.
  int error = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<InstanceLock>(InstanceLock(fd));
    error = errno;
    if (error != EWOULDBLOCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  if (error == EWOULDBLOCK) return std::optional<InstanceLock>();
  return fail("cannot lock " + path.string() + ": " + std::strerror(error));
}

Result<bool> InstanceLock::held(const std::filesystem::path& folder) {
  const auto path = folder / "instance.lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return fail("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  const int error = errno;
  ::close(fd);  // and with it the shared lock
  if (free) return false;
  if (error == EWOULDBLOCK) return true;
  return fail("cannot lock " + path.string() + ": " + std::strerror(error));
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tolvane
