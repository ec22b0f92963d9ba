// A printer's side of SSDP in the lan namespace of LanNamespaces: answers every search with the replies given.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"

namespace tolvane::testing {

// An SSDP answer of a printer, with `lines` as its headers after the status line and the search target.
inline std::string reply(const std::string& lines) { return "HTTP/1.1 200 OK\r\nST: urn:bambulab-com:device:3dprinter:1\r\n" + lines; }

inline std::string printer_reply(const std::string& ip, const std::string& serial, const std::string& name) {
  return reply("Location: http://" + ip + ":80/\r\nUSN: <" + serial + ">\r\nDevName.bambu.com: " + name +
               "\r\nDevModel.bambu.com: X1C\r\n");
}

// Answers every M-SEARCH on port 1900 of the lan namespace with its replies, in order, then `flood` more made
// by `flood_reply`. `from`: the lan address the answers come from (by default the lan side's own choice, .1).
class SsdpResponder {
 public:
  SsdpResponder(const LanNamespaces& lan, std::vector<std::string> replies, std::string from = "",
                std::size_t flood = 0, std::function<std::string(std::size_t)> flood_reply = {})
      : replies_(std::move(replies)), from_(std::move(from)), flood_(flood), flood_reply_(std::move(flood_reply)) {
    thread_ = lan.in_lan([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }
  ~SsdpResponder() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> searches() {
    std::lock_guard lock(mutex_);
    return searches_;
  }

 private:
  void serve() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreq group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    timeval timeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int sender = fd;
    if (!from_.empty()) {
      sender = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from_.c_str(), &source.sin_addr);
      if (::bind(sender, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) std::abort();
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    char buffer[2048];
    while (!stop_) {
      sockaddr_in to{};
      socklen_t size = sizeof to;
      const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&to), &size);
      if (n <= 0) continue;
      {
        std::lock_guard lock(mutex_);
        searches_.emplace_back(buffer, n);
      }
      auto send = [&](const std::string& r) { ::sendto(sender, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to), size); };
      for (const auto& r : replies_) send(r);
      for (std::size_t i = 0; i < flood_ && !stop_; ++i) send(flood_reply_(i));
    }
    if (sender != fd) ::close(sender);
    ::close(fd);
  }

  std::vector<std::string> replies_;
  std::string from_;
  std::size_t flood_;
  std::function<std::string(std::size_t)> flood_reply_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::string> searches_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tolvane::testing
