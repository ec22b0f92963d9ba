/*
 * Runs a TCP listener on its own thread, with one coroutine accepting and a further one per
 * connection acting out the chosen mode. The connection coroutines update the counters, the
 * received bytes and the list of open sockets under mutex_, then notify changed_. Test threads
 * read that state under the same mutex, while socket work such as hanging up is posted to the io
 * thread.
 */
#include "fake_printer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>

namespace tolvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

FakePrinter::FakePrinter(Mode mode, std::string payload)
    : mode_(mode), payload_(std::move(payload)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, accepted] = co_await acceptor_.async_accept(use_tuple);
          if (ec) co_return;
          asio::co_spawn(
              io_,
              [this, socket = std::move(accepted)]() mutable -> asio::awaitable<void> {
                std::list<tcp::socket*>::iterator me;
                {
                  std::lock_guard lock(mutex_);
                  ++accepted_;
                  // The list holds a pointer into this coroutine's own state, so the entry must be
                  // erased before the coroutine ends. List iterators survive other insertions and
                  // removals, which keeps `me` valid until then.
                  me = open_.insert(open_.end(), &socket);
                }
                changed_.notify_all();
                std::vector<char> buffer(65536);
                if (mode_ == Mode::source) co_await asio::async_write(socket, asio::buffer(payload_), use_tuple);
                // The read below then fails at once, so this mode takes the same clean-up path as
                // the others.
                if (mode_ == Mode::closer) socket.close();
                for (;;) {
                  if (mode_ == Mode::silent) {
                    // Waits without taking bytes off the socket; hang_up() ends the wait by
                    // closing it.
                    co_await socket.async_wait(tcp::socket::wait_error, use_tuple);
                    break;
                  }
                  auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
                  if (rec) break;
                  if (mode_ == Mode::echo) {
                    if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_tuple); wec)
                      break;
                  } else {
                    std::lock_guard lock(mutex_);
                    // Bytes of all connections land in one string, in the order they are read.
                    received_.append(buffer.data(), n);
                  }
                  changed_.notify_all();
                }
                {
                  std::lock_guard lock(mutex_);
                  open_.erase(me);
                }
                changed_.notify_all();
              },
              asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakePrinter::~FakePrinter() {
  io_.stop();
  thread_.join();
}

int FakePrinter::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

int FakePrinter::open_connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_.size());
}

std::string FakePrinter::received(std::size_t size, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The result of the wait is ignored: on timeout the caller gets what is there, possibly less
  // than `size`. Nothing is consumed, so a later call returns the same bytes again.
  changed_.wait_for(lock, timeout, [&] { return received_.size() >= size; });
  return received_;
}

void FakePrinter::hang_up() {
  std::promise<void> done;
  // Sockets are closed on the thread that uses them. The handler refers to locals, so this call
  // must wait for it, and calling it from the io thread would deadlock.
  asio::post(io_, [&] {
    std::lock_guard lock(mutex_);
    for (auto* socket : open_) {
      boost::system::error_code ec;
      socket->close(ec);
    }
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tolvane::testing
