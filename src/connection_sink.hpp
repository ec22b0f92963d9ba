// The write half of one service connection, shared by the read loop and every stream task.
//
// Senders queue whole messages (bounded, so a slow service holds them back); one writer task on the
// connection's strand takes them in order and writes each as one WebSocket message, so messages never
// interleave and the socket is only touched from its strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "buffer_pool.hpp"
#include "tolvane/protocol/control_message.hpp"

namespace tolvane {

// The bytes of one outgoing message. A flat buffer hands out room without filling it first, so a stream reads
// from its printer straight into the frame it sends.
using FrameBuffer = boost::beast::flat_buffer;

struct OutgoingMessage {
  enum class Kind { binary, text, ping };
  FrameBuffer bytes;
  Kind kind = Kind::binary;
};

class ConnectionSink {
 public:
  static constexpr std::size_t default_depth = 16;

  explicit ConnectionSink(const boost::asio::any_io_executor& ex, std::size_t depth = default_depth);

  // False once the connection is over.
  boost::asio::awaitable<bool> send(const protocol::ControlMessage& message);
  boost::asio::awaitable<bool> send_binary(FrameBuffer frame);
  // Queues a WebSocket ping without waiting: false when the queue is full or closed (a service that reads
  // nothing answers no ping either).
  bool try_ping();

  // A buffer for the next frame: one the writer has finished with when there is one, so that a busy stream
  // does not allocate per frame.
  FrameBuffer frame_buffer();

  // For the writer task: the next message, or nothing once closed; `recycle` takes back a written frame.
  boost::asio::awaitable<std::optional<OutgoingMessage>> next();
  void recycle(FrameBuffer bytes);
  // Ends the connection's sending: queued messages are dropped, waiting and later sends fail.
  void close();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OutgoingMessage)> channel_;
  BufferPool spare_;
};

}  // namespace tolvane
