// The bounded queue of chunks from the service to one printer connection.
//
// Unlike an Asio channel, ending it keeps what is queued (the receiver drains it, then sees the end), and the
// receiver can wait for readiness without taking a chunk, so that waiting can be raced against the printer
// socket without losing data.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvane {

// Bytes for one printer write: the WebSocket message they came in, with the frame header consumed, so that
// they are rarely copied between the connection and the printer.
using Chunk = boost::beast::flat_buffer;

// The memory a queued chunk keeps: its buffer's capacity, not the bytes it carries.
inline std::size_t held_by(const Chunk& chunk) { return chunk.capacity(); }

// The bytes that every stream queue of one connection holds together, against one limit: each queue is bounded
// in chunks, but a hostile service could open many streams whose printers read nothing.
class QueuedBytes {
 public:
  static constexpr std::size_t default_limit = 64 << 20;

  QueuedBytes(const boost::asio::any_io_executor& ex, std::size_t limit = default_limit);
  // Counts `n` more bytes when they fit (or when nothing is held, so that no chunk can block for good).
  bool try_take(std::size_t n);
  void give_back(std::size_t n);
  // Returns after bytes were given back, or a queue ended, since the last wait.
  boost::asio::awaitable<void> changed();
  void ring();

 private:
  std::mutex mutex_;
  std::size_t held_ = 0;
  const std::size_t limit_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

class StreamQueue {
 public:
  static constexpr std::size_t default_capacity = 64;

  enum class Push {
    queued,
    ended,    // the queue has ended or was discarded: the chunk is dropped
    waiting,  // no room came within the stall limit: the chunk is still the caller's
  };

  // `budget`: the connection's byte limit that this queue's chunks count against, if any.
  explicit StreamQueue(const boost::asio::any_io_executor& ex, std::size_t capacity = default_capacity,
                       std::shared_ptr<QueuedBytes> budget = nullptr);

  // Sender: waits while the queue is full or the connection's budget spent, at most `stall_limit` without any
  // room given back anywhere; then says so and leaves `chunk` with the caller, who decides whom to cut off.
  boost::asio::awaitable<Push> push(Chunk& chunk, std::chrono::milliseconds stall_limit = std::chrono::hours(24));
  // Sender gone: chunks already queued still come out, then the end.
  void end();

  // Receiver: a chunk, or nothing when none is queued; `finished` becomes true at the end of the queue.
  std::optional<Chunk> try_pop(bool& finished);
  // Returns once a chunk or the end is there.
  boost::asio::awaitable<void> wait_ready();
  // Drops everything queued and ends the queue for both sides.
  void discard();

  // The printer took bytes: the stream is moving. When it last did, and whether anything waits for it.
  void progressed();
  std::chrono::steady_clock::time_point last_progress() const;
  bool holds_chunks();
  // Cut off because its printer stopped taking bytes.
  void mark_stalled() { stalled_ = true; }
  bool stalled() const { return stalled_; }

 private:
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex mutex_;
  std::deque<Chunk> chunks_;
  std::size_t bytes_ = 0;
  const std::size_t capacity_;
  const std::shared_ptr<QueuedBytes> budget_;
  bool ended_ = false;
  std::atomic<std::chrono::steady_clock::rep> last_progress_;
  std::atomic<bool> stalled_{false};
  // A rung bell means "look again"; a bell rung twice holds one ring, and a stale ring only costs a look.
  Bell chunk_bell_;
  Bell room_bell_;
};

}  // namespace tolvane
