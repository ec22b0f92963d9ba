// A one-shot stop request from the shared state to one bridge loop: fired, or closed when its sender is gone; and
// the loop's word back that it has ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "common/asio_names.hpp"

namespace tolvane {

// Why the bridge stops, as the WebSocket close code the service is sent.
enum class StopReason : std::uint16_t {
  stopped = 1000,      // the user stopped the bridge, or started it anew
  going_away = 1001,   // the program is quitting
};

namespace detail {
struct StopCore {
  explicit StopCore(const boost::asio::any_io_executor& ex) : bell(ex, 1) {}
  std::atomic<bool> fired{false};
  std::atomic<bool> sender_gone{false};
  std::atomic<StopReason> reason{StopReason::stopped};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;

  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;  // under mutex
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

  void fire(StopReason reason = StopReason::stopped) {
    core_->reason = reason;
    core_->fired = true;
    core_->bell.try_send(boost::system::error_code{});
  }

  // Waits, blocking, until the loop has ended or `limit` has passed; true when it ended.
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(core_->mutex);
    return core_->ended_changed.wait_for(lock, limit, [&] { return core_->ended; });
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
  StopReason reason() const { return core_->reason; }
  // Fired, or abandoned by its sender (a newer start replaced it): either way this loop is done.
  bool should_end() const { return core_->fired || core_->sender_gone; }

  // Returns when the signal was fired or its sender dropped (at once if that already happened).
  boost::asio::awaitable<void> changed() {
    if (should_end()) co_return;
    co_await core_->bell.async_receive(use_tuple);
  }

  // The loop has ended: nothing more will be sent on its behalf.
  void ended() {
    {
      std::lock_guard lock(core_->mutex);
      core_->ended = true;
    }
    core_->ended_changed.notify_all();
  }

 private:
  std::shared_ptr<detail::StopCore> core_;
};

inline std::pair<StopSender, StopReceiver> make_stop_signal(const boost::asio::any_io_executor& ex) {
  auto core = std::make_shared<detail::StopCore>(ex);
  return {StopSender(core), StopReceiver(core)};
}

}  // namespace tolvane
