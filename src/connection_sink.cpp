/*
 * Carries outgoing messages from many senders to one writer through a bounded channel. Control
 * messages, frames and pings enter as OutgoingMessage values; the writer draws them with next and
 * returns written buffers through recycle, from where frame_buffer hands them out again. After
 * close, sends report false and next gives nothing.
 */
#include "connection_sink.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {

namespace asio = boost::asio;

ConnectionSink::ConnectionSink(const asio::any_io_executor& ex, std::size_t depth) : channel_(ex, depth) {}

asio::awaitable<bool> ConnectionSink::send(const protocol::ControlMessage& message) {
  const std::string text = protocol::write_control_message(message);
  OutgoingMessage out{{}, OutgoingMessage::Kind::text};
  // A flat_buffer is filled in two steps: prepare reserves room, and only the bytes passed to
  // commit become readable.
  out.bytes.commit(asio::buffer_copy(out.bytes.prepare(text.size()), asio::buffer(text)));
  // Waits while the queue is full; as_tuple delivers a closed channel as an error code instead of
  // an exception.
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(out), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> ConnectionSink::send_binary(FrameBuffer frame) {
  OutgoingMessage out{std::move(frame), OutgoingMessage::Kind::binary};
  // With room in the queue there is nothing to wait for; a failed try leaves `out` untouched.
  if (channel_.try_send(boost::system::error_code{}, std::move(out))) co_return true;
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(out), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

bool ConnectionSink::try_ping() {
  return channel_.try_send(boost::system::error_code{}, OutgoingMessage{{}, OutgoingMessage::Kind::ping});
}

asio::awaitable<std::optional<OutgoingMessage>> ConnectionSink::next() {
  std::optional<OutgoingMessage> ready;
  // The handler runs inside this call when a message is already queued, which saves a suspension.
  // An error leaves `ready` empty, and the receive below then reports the end.
  channel_.try_receive([&](boost::system::error_code ec, OutgoingMessage message) {
    if (!ec) ready = std::move(message);
  });
  if (ready) co_return ready;
  auto [ec, message] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  // A structured binding is not moved implicitly, so without std::move the whole frame would be
  // copied.
  co_return std::move(message);
}

void ConnectionSink::close() { channel_.close(); }

FrameBuffer ConnectionSink::frame_buffer() { return spare_.take(); }

void ConnectionSink::recycle(FrameBuffer bytes) { spare_.give_back(std::move(bytes)); }

}  // namespace tolvane
