// The relay of TCP streams between the service and the registered printers, inside one connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "buffer_pool.hpp"
#include "connection_sink.hpp"
#include "stream_queue.hpp"
#include "tolvane/protocol/control_message.hpp"

namespace tolvane {

using PrinterList = std::shared_ptr<const std::vector<protocol::PrinterSpec>>;

inline constexpr std::size_t stream_read_buffer_size = 32768;

// The open streams of one connection: stream id -> the sending side of its queue.
//
// The lock guards the map only and is never held while waiting, so a full queue cannot hold up a stream
// that is ending.
class StreamTable {
 public:
  // The most streams one connection may have, from Open to Close; more are refused with "too many streams".
  static constexpr std::size_t default_max_streams = 1024;

  explicit StreamTable(const boost::asio::any_io_executor& ex, std::size_t max_streams = default_max_streams,
                       std::size_t max_queued_bytes = QueuedBytes::default_limit)
      : max_streams_(max_streams), queued_bytes_(std::make_shared<QueuedBytes>(ex, max_queued_bytes)) {}

  // A place for one more stream task, or false at the limit; `leave` gives it back when the task ends.
  bool admit();
  void leave();
  // Adds a stream; an entry under the same id is replaced and its queue ended. False once the connection is
  // over: the caller must end its stream at once.
  bool insert(std::uint32_t id, std::shared_ptr<StreamQueue> queue, std::function<void()> cut_off);
  std::shared_ptr<StreamQueue> find(std::uint32_t id);
  // Removes whatever entry stands under `id` and ends its queue (queued chunks still reach the printer).
  void remove(std::uint32_t id);
  // The connection is over: every stream ends now, its printer connection closed and its queue dropped.
  void close_all();
  std::size_t size();
  // The connection's message buffers, shared by its read loop and its streams.
  BufferPool& chunks() { return chunks_; }
  // What all queues of the connection hold together.
  const std::shared_ptr<QueuedBytes>& queued_bytes() { return queued_bytes_; }

 private:
  struct Entry {
    std::shared_ptr<StreamQueue> queue;
    std::function<void()> cut_off;
  };
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  bool closed_ = false;
  const std::size_t max_streams_;
  std::size_t tasks_ = 0;  // under mutex_
  BufferPool chunks_;
  std::shared_ptr<QueuedBytes> queued_bytes_;
};

// True when some registered printer has this address and the port is its MQTT or camera port.
bool is_registered_target(const std::vector<protocol::PrinterSpec>& printers, std::string_view lan_ip,
                          std::uint16_t port);

// One stream, from the service's Open to the bridge's Close.
boost::asio::awaitable<void> run_stream(std::uint32_t stream_id, std::string lan_ip, std::uint16_t port,
                                        PrinterList printers, std::shared_ptr<ConnectionSink> sink,
                                        std::shared_ptr<StreamTable> table);

// Hands one binary message from the service to its stream; anything else is dropped silently. A data frame for
// an open stream moves, buffer and all, into the stream's queue; `message` is then a fresh buffer for the next
// read. Otherwise `message` is left as it was.
boost::asio::awaitable<void> route_data_frame(Chunk& message, StreamTable& table);

}  // namespace tolvane
