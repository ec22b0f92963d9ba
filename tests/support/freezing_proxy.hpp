// A TCP forwarder on loopback whose path can go dead: frozen, it passes nothing either way and sends no
// reset, as a server that lost power or a NAT entry that expired; thawed, new connections pass again.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <thread>

namespace tolvane::testing {

class FreezingProxy {
 public:
  explicit FreezingProxy(std::uint16_t target_port) : target_port_(target_port) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FreezingProxy() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // Frozen connections stay frozen for good: their peers have long given up on them.
  void freeze() { ++generation_; frozen_ = true; }
  void thaw() { frozen_ = false; }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io_, forward_connection(std::make_shared<Socket>(std::move(client))),
                            boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> forward_connection(std::shared_ptr<Socket> client) {
    const int generation = generation_;
    while (frozen_) co_await pause();  // accepted, then silence: a black hole
    if (generation != generation_) co_return hold(client);
    auto server = std::make_shared<Socket>(io_);
    auto [ec] = co_await server->async_connect({boost::asio::ip::address_v4::loopback(), target_port_},
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    boost::asio::co_spawn(io_, pipe(client, server, generation_), boost::asio::detached);
    boost::asio::co_spawn(io_, pipe(server, client, generation_), boost::asio::detached);
  }

  boost::asio::awaitable<void> pipe(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to, int generation) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buffer),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
      if (generation != generation_) co_return hold(from, to);
      if (ec) break;
      auto [write_error, written] = co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n),
                                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
      if (write_error) break;
    }
    boost::system::error_code ignored;
    to->shutdown(Socket::shutdown_send, ignored);
  }

  // Keeps the sockets of a frozen connection open without touching them, until the proxy goes.
  void hold(std::shared_ptr<Socket> a, std::shared_ptr<Socket> b = nullptr) {
    held_.push_back(std::move(a));
    if (b) held_.push_back(std::move(b));
  }

  boost::asio::awaitable<void> pause() {
    boost::asio::steady_timer timer(io_, std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  const std::uint16_t target_port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<int> generation_{0};
  std::vector<std::shared_ptr<Socket>> held_;  // touched only on the proxy's thread
  std::thread thread_;
};

}  // namespace tolvane::testing
