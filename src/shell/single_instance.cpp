/*
 * Lets one process per folder hold the lock, and has later launches pass it a short message over a
 * Unix socket. acquire returns an object that owns the lock, or else tries to reach the holder's
 * socket. listen opens that socket and starts a thread running serve, which sleeps in poll on two
 * descriptors: the socket and a wake pipe. The destructor writes to the pipe to end the thread
 * before it closes the descriptors.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "common/logging.hpp"

namespace tolvane::shell {

namespace {

constexpr std::string_view show_request = "show\n";

std::shared_ptr<spdlog::logger> log() { return logger(log_target::shell); }

bool fill_address(sockaddr_un& address, const std::filesystem::path& path) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating NUL needs a byte too, so a path that fills sun_path exactly is refused: with
  // Linux's 108 bytes, 107 characters still fit.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool send_show(const std::filesystem::path& path) {
  sockaddr_un address;
  if (!fill_address(address, path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL turns a peer that has already closed into an error return; a SIGPIPE would end
  // this process by default.
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, show_request.data(), show_request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(show_request.size());
  ::close(fd);
  return sent;
}

}  // namespace

Result<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    const std::filesystem::path& folder) {
  const auto socket_path = folder / "instance.sock";
  auto lock = InstanceLock::try_acquire(folder);
  if (!lock) return Failure{lock.error()};
  if (*lock) {
    // The constructor is private, which make_unique could not call.
    std::unique_ptr<SingleInstance> instance(new SingleInstance(std::move(**lock), socket_path));
    return std::pair{Outcome::first, std::move(instance)};
  }
  // The holder may still be starting: give it a moment to open its socket.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Twenty attempts with 100 ms between them give the holder about 2 s.
    if (send_show(socket_path)) return std::pair{Outcome::nudged_other, std::unique_ptr<SingleInstance>()};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log()->warn("another instance holds {} but does not answer on {}", (folder / "instance.lock").string(),
              socket_path.string());
  return std::pair{Outcome::nudged_other, std::unique_ptr<SingleInstance>()};
}

void SingleInstance::listen(std::function<void()> show) {
  sockaddr_un address;
  if (!fill_address(address, socket_path_)) {
    log()->warn("{} is too long for a socket: a second launch cannot show this window", socket_path_.string());
    return;
  }
  ::unlink(socket_path_.c_str());
  // bind refuses a path that already exists, hence the unlink before it. This process holds the
  // lock, so a leftover file comes from an earlier holder.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    log()->warn("cannot listen on {}: {}", socket_path_.string(), std::strerror(errno));
    return;
  }
  ::chmod(socket_path_.c_str(), 0600);
  thread_ = std::thread([this, show = std::move(show)] { serve(show); });
}

void SingleInstance::serve(std::function<void()> show) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // A signal interrupted the wait, which is no failure of the descriptors, so poll again.
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop request wins over a client that is waiting at the same
    // moment.
    if (fds[1].revents) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client that connects and says nothing must not hold up the next one for long.
    pollfd wait{client, POLLIN, 0};
    char buffer[16] = {};
    ssize_t got = 0;
    if (::poll(&wait, 1, 1000) > 0) got = ::recv(client, buffer, sizeof buffer - 1, 0);
    ::close(client);
    // Only the exact five bytes count: "show" without its newline is ignored, and so is a longer
    // message.
    if (got > 0 && std::string_view(buffer, static_cast<std::size_t>(got)) == show_request) show();
  }
}

SingleInstance::~SingleInstance() {
  // No thread exists when listen was not called or gave up early, and joining one that never
  // started would throw.
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    // The join comes before the closes below, or serve could poll a descriptor number that is
    // closed or already reused.
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  // lock_ is destroyed only after this body, so the file goes while the folder is still locked and
  // cannot be a successor's socket.
  if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
}

}  // namespace tolvane::shell
