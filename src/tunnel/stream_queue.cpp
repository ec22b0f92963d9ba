/*
 * Passes chunks from a sender to a reader, bounded by a count per queue and, where a budget is
 * given, by bytes. push stores a chunk and rings the reader, who waits in wait_ready and takes it
 * with try_pop, which frees the place and the bytes and rings the sender. Bells only say "look
 * again"; the truth is the state under the mutex. Where both locks are needed, the queue's is
 * taken before the budget's.
 */
#include "tunnel/stream_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_names.hpp"

namespace tolvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

QueuedBytes::QueuedBytes(const asio::any_io_executor& ex, std::size_t limit) : limit_(limit), bell_(ex, 1) {}

// An empty budget takes a chunk of any size, or one above the limit could never pass. With a limit
// of 100, 150 bytes fit when nothing is held, but 41 do not when 60 are.
bool QueuedBytes::try_take(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (held_ != 0 && held_ + n > limit_) return false;
  held_ += n;
  return true;
}

void QueuedBytes::give_back(std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mutex_);
    held_ -= n;
  }
  ring();
}

asio::awaitable<void> QueuedBytes::changed() { co_await bell_.async_receive(use_tuple); }

// The bell keeps one ring; a further one is dropped harmlessly, as whoever wakes checks the state
// again.
void QueuedBytes::ring() { bell_.try_send(boost::system::error_code{}); }

StreamQueue::StreamQueue(const asio::any_io_executor& ex, std::size_t capacity, std::shared_ptr<QueuedBytes> budget)
    : capacity_(capacity),
      budget_(std::move(budget)),
      last_progress_(Clock::now().time_since_epoch().count()),
      chunk_bell_(ex, 1),
      room_bell_(ex, 1) {}

// On `waiting` or `ended` the chunk has not been moved from, so the caller still has it and can
// push it again. `stall_limit` bounds one wait; a wake that finds no room starts a fresh one.
asio::awaitable<StreamQueue::Push> StreamQueue::push(Chunk& chunk, std::chrono::milliseconds stall_limit) {
  const std::size_t size = held_by(chunk);
  for (;;) {
    bool over_budget = false;
    {
      // The lock must be gone before the co_await below, since the coroutine may resume on another
      // thread.
      std::lock_guard lock(mutex_);
      if (ended_) co_return Push::ended;
      if (chunks_.size() < capacity_) {
        if (!budget_ || budget_->try_take(size)) {
          chunks_.push_back(std::move(chunk));
          bytes_ += size;
          break;
        }
        over_budget = true;
      }
    }
    // A ring lost to the timer costs nothing: the state is looked at again either way.
    asio::steady_timer limit(co_await asio::this_coro::executor, stall_limit);
    const std::size_t woke =
        over_budget ? (co_await (budget_->changed() || limit.async_wait(use_tuple))).index()
                    : (co_await (room_bell_.async_receive(use_tuple) || limit.async_wait(use_tuple))).index();
    if (woke == 1) co_return Push::waiting;
  }
  chunk_bell_.try_send(boost::system::error_code{});
  co_return Push::queued;
}

void StreamQueue::progressed() { last_progress_ = Clock::now().time_since_epoch().count(); }

Clock::time_point StreamQueue::last_progress() const { return Clock::time_point(Clock::duration(last_progress_.load())); }

bool StreamQueue::holds_chunks() {
  std::lock_guard lock(mutex_);
  return !chunks_.empty();
}

void StreamQueue::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  chunk_bell_.try_send(boost::system::error_code{});
  room_bell_.try_send(boost::system::error_code{});
  if (budget_) budget_->ring();  // a sender waiting on the budget sees the end too
}

// `finished` turns true only once the queue has ended and is empty: chunks queued before end()
// still come out first.
std::optional<Chunk> StreamQueue::try_pop(bool& finished) {
  std::optional<Chunk> chunk;
  {
    std::lock_guard lock(mutex_);
    if (!chunks_.empty()) {
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
      bytes_ -= held_by(*chunk);
    }
    finished = !chunk && ended_;
  }
  if (chunk) {
    room_bell_.try_send(boost::system::error_code{});
    if (budget_) budget_->give_back(held_by(*chunk));
  }
  return chunk;
}

// Returning promises no chunk: the queue may have ended or the wait been cancelled, so try_pop has
// to tell.
asio::awaitable<void> StreamQueue::wait_ready() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!chunks_.empty() || ended_) co_return;
    }
    // Cancelled (the printer side won the race): back at once. Awaiting again here would throw, since a
    // cancelled coroutine may not start another wait, and an exception per idle wait is dear.
    if (auto [ec] = co_await chunk_bell_.async_receive(use_tuple); ec) co_return;
  }
}

void StreamQueue::discard() {
  std::size_t released = 0;
  {
    std::lock_guard lock(mutex_);
    chunks_.clear();
    // Chunks already popped have left `bytes_`, so nothing is given back twice: of three 100-byte
    // chunks with one popped, 200 are released.
    released = std::exchange(bytes_, 0);
    ended_ = true;
  }
  chunk_bell_.try_send(boost::system::error_code{});
  room_bell_.try_send(boost::system::error_code{});
  if (budget_) {
    budget_->give_back(released);
    // give_back(0) does not ring, and a push waiting on the budget must still learn of the end.
    budget_->ring();
  }
}

}  // namespace tolvane
