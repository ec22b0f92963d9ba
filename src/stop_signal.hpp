// A one-shot stop request from the shared state to one bridge loop: fired, or closed when its sender is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <utility>

namespace tolvane {

namespace detail {
struct StopCore {
  explicit StopCore(const boost::asio::any_io_executor& ex) : bell(ex, 1) {}
  std::atomic<bool> fired{false};
  std::atomic<bool> sender_gone{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};
}  // namespace detail

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopCore> core) : core_(std::move(core)) {}
  StopSender(StopSender&& other) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~StopSender() { drop(); }

  void fire() {
    core_->fired = true;
    core_->bell.try_send(boost::system::error_code{});
  }

 private:
  void drop() {
    if (!core_) return;
    core_->sender_gone = true;
    core_->bell.close();
    core_.reset();
  }
  std::shared_ptr<detail::StopCore> core_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopCore> core) : core_(std::move(core)) {}

  bool fired() const { return core_->fired; }
  // Fired, or abandoned by its sender (a newer start replaced it): either way this loop is done.
  bool should_end() const { return core_->fired || core_->sender_gone; }

  // Returns when the signal was fired or its sender dropped (at once if that already happened).
  boost::asio::awaitable<void> changed() {
    if (should_end()) co_return;
    co_await core_->bell.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  std::shared_ptr<detail::StopCore> core_;
};

inline std::pair<StopSender, StopReceiver> make_stop_signal(const boost::asio::any_io_executor& ex) {
  auto core = std::make_shared<detail::StopCore>(ex);
  return {StopSender(core), StopReceiver(core)};
}

}  // namespace tolvane
