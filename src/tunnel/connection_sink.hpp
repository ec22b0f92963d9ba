// The write half of one service connection, shared by the read loop and every stream task.
//
// Senders queue whole messages; one writer task on the connection's strand takes them and writes each as one
// WebSocket message, so messages never interleave and the socket is only touched from its strand. The writer
// takes control messages (texts, pings, the close) before data frames, and data frames from the streams in
// turn: each stream has a lane that holds one frame at a time, and the lane served longest ago goes first, so a
// camera that fills a slow uplink delays a printer's MQTT message by at most the frame being written, and a
// stream waiting for its turn simply reads no more from its printer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tolvane/protocol/control_message.hpp"
#include "tunnel/buffer_pool.hpp"

namespace tolvane {

// The bytes of one outgoing message. A flat buffer hands out room without filling it first, so a stream reads
// from its printer straight into the frame it sends.
using FrameBuffer = boost::beast::flat_buffer;

struct OutgoingMessage {
  enum class Kind { binary, text, ping, close };
  FrameBuffer bytes;
  Kind kind = Kind::binary;
  std::uint16_t close_code = 0;  // for `close`
};

class ConnectionSink {
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // Control messages waiting at most (a refusal for every stream the limit allows), and their bytes together;
  // beyond either `send` waits and `try_send` fails. The bytes matter as much as the count: a control message
  // can carry up to a whole message's worth of text.
  static constexpr std::size_t default_control_depth = 1024;
  static constexpr std::size_t default_control_bytes = 256 * 1024;

  // One stream's place in the writer's turn.
  class Lane {
   public:
    explicit Lane(const boost::asio::any_io_executor& ex) : room_(ex, 1) {}

   private:
    friend class ConnectionSink;
    std::optional<FrameBuffer> frame_;  // under the sink's mutex
    std::uint64_t served_ = 0;          // under the sink's mutex: when the writer last took a frame from here
    Bell room_;                         // rung when the writer has taken the frame
  };

  explicit ConnectionSink(const boost::asio::any_io_executor& ex, std::size_t control_depth = default_control_depth,
                          std::size_t control_bytes = default_control_bytes);

  // False once the connection is over.
  boost::asio::awaitable<bool> send(const protocol::ControlMessage& message);
  // Without waiting: false when the control queue is full or the connection over.
  bool try_send(const protocol::ControlMessage& message);
  // True once the connection's sending has ended (a close, a goodbye).
  bool over();
  // A WebSocket ping, without waiting (a service that reads nothing answers no ping either).
  bool try_ping();

  std::shared_ptr<Lane> open_lane();
  // Waits while the lane still holds a frame; false once the connection is over.
  boost::asio::awaitable<bool> send_binary(const std::shared_ptr<Lane>& lane, FrameBuffer frame);
  // Returns once the writer has taken the lane's frame, so that what the stream sends next (its Close) cannot
  // overtake its data.
  boost::asio::awaitable<void> drain(const std::shared_ptr<Lane>& lane);

  // A buffer for the next frame: one the writer has finished with when there is one, so that a busy stream
  // does not allocate per frame.
  FrameBuffer frame_buffer();

  // For the writer task: the next message, or nothing once closed; `recycle` takes back a written frame.
  boost::asio::awaitable<std::optional<OutgoingMessage>> next();
  void recycle(FrameBuffer bytes);

  // Says goodbye: a WebSocket close with `code` goes out next, nothing after it; what is queued is dropped and
  // later sends fail.
  void close_with(std::uint16_t code);
  // Ends the connection's sending at once: queued messages are dropped, waiting and later sends fail.
  void close();

 private:
  bool push_control(OutgoingMessage message);
  // Under mutex_: whether the control queue has room for `message`. One message always fits an empty queue.
  bool control_room_for(const OutgoingMessage& message) const;
  void end(std::optional<OutgoingMessage> last);

  std::mutex mutex_;
  std::deque<OutgoingMessage> control_;
  std::deque<std::shared_ptr<Lane>> turns_;  // lanes holding a frame
  std::uint64_t frames_taken_ = 0;
  std::size_t control_bytes_queued_ = 0;
  const std::size_t control_depth_;
  const std::size_t control_bytes_;
  bool over_ = false;
  Bell work_;          // rung when there is something for the writer
  Bell control_room_;  // rung when the writer took a control message
  BufferPool spare_;
};

}  // namespace tolvane
