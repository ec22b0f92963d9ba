// Printer stand-ins: TCP listeners on 127.0.0.1 that echo, swallow, send, ignore, or hang up.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane::testing {

using namespace std::chrono_literals;

class FakePrinter {
 public:
  enum class Mode {
    echo,    // sends back what it reads
    sink,    // keeps what it reads
    source,  // sends `payload` on every connection, then reads like a sink
    silent,  // never reads (until it hangs up)
    closer,  // hangs up at once
  };

  explicit FakePrinter(Mode mode, std::string payload = {});
  ~FakePrinter();

  std::uint16_t port() const { return port_; }
  int accepted() const;
  int open_connections() const;
  // What a sink has read so far, once at least `size` bytes are there or time ran out.
  std::string received(std::size_t size, std::chrono::milliseconds timeout = 10s) const;
  // The printer hangs up every open connection.
  void hang_up();

 private:
  Mode mode_;
  std::string payload_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;
  int accepted_ = 0;
  std::list<boost::asio::ip::tcp::socket*> open_;
  std::thread thread_;
};

}  // namespace tolvane::testing
