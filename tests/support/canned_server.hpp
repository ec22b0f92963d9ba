// A loopback server that answers each connection with the same bytes once the head of its request has arrived, and
// keeps the heads it was sent: a stand-in for a service or a page that answers oddly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testing {

// One thread accepts and answers connections one after another, so a slow client delays the next.
// Of what changes after construction, the test thread shares the stop flag, which is atomic, and
// the recorded heads, which the mutex guards.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one; getsockname then reads back which it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listener at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // The thread must be joined before the listener is closed, as it may still be polling it.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      // The 50 ms timeout lets an idle server notice the stop flag.
      if (::poll(&ready, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      // Searches the whole head, since the blank line may be split between two reads. After two
      // silent seconds, an end or an error, what has arrived is recorded and still answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, 2000) != 1) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a client that has its answer finds its request
        // in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      for (std::size_t done = 0; done < answer_.size();) {
        // May take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished client
        // into an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, answer_.data() + done, answer_.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tolvane::testing
