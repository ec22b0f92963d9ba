// The relay of TCP streams between the service and the registered printers, inside one connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/printer_health.hpp"
#include "tolvane/protocol/control_message.hpp"
#include "tunnel/buffer_pool.hpp"
#include "tunnel/connection_sink.hpp"
#include "tunnel/stream_queue.hpp"

namespace tolvane {

using PrinterList = std::shared_ptr<const std::vector<protocol::PrinterSpec>>;

inline constexpr std::size_t stream_read_buffer_size = 32768;

// The bridge's reasons in an OpenErr. None repeats what the service sent: a refusal must not echo a megabyte back.
inline constexpr std::string_view not_a_printer_port = "not a registered printer's MQTT or camera port";
inline constexpr std::string_view stream_id_in_use = "stream id in use: both streams end";
inline constexpr std::string_view too_many_streams = "too many streams";
inline constexpr std::string_view stream_given_up = "closed before the printer answered";

// The streams of one connection: stream id -> the sending side of its queue, the ids in use, and every stream task
// still running, also those whose entry the service's Close has taken out of the table, so that all of them end
// with the connection.
//
// An id is in use from the service's Open until the bridge's last word on that stream (its OpenErr or Close), so
// that the service is never told of an end for an id that still carries data.
//
// The lock guards the maps only and is never held while waiting, so a full queue cannot hold up a stream
// that is ending.
class StreamTable {
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // The most streams one connection may have, from Open to Close; more are refused with "too many streams".
  static constexpr std::size_t default_max_streams = 1024;

  explicit StreamTable(const boost::asio::any_io_executor& ex, std::size_t max_streams = default_max_streams,
                       std::size_t max_queued_bytes = QueuedBytes::default_limit)
      : executor_(ex), max_streams_(max_streams), queued_bytes_(std::make_shared<QueuedBytes>(ex, max_queued_bytes)) {}

  enum class Admission { admitted, too_many, id_in_use };
  // Takes `id` and a place for one more stream task before the task starts; `leave` gives both back when the task
  // has said its last word.
  Admission admit(std::uint32_t id);
  void leave(std::uint32_t id);
  // Returns when the stream under `id` is given up before its printer connection is up: the service closed it, or
  // the connection is over.
  boost::asio::awaitable<void> abandoned(std::uint32_t id);
  // Adds a stream whose printer connection is up. False once the connection is over (or the stream was closed
  // meanwhile): the caller must end its stream at once.
  bool insert(std::uint32_t id, std::shared_ptr<StreamQueue> queue, std::function<void()> cut_off);
  std::shared_ptr<StreamQueue> find(std::uint32_t id);
  // The service's Close: ends the queue under `id` (queued chunks still reach the printer), or gives up the
  // stream's printer connect while it is still pending.
  void remove(std::uint32_t id);
  // A stream task ends: its entry goes.
  void finish(std::uint32_t id, const std::shared_ptr<StreamQueue>& queue);
  // Ends every stream whose printer has chunks waiting and took no byte since `since`; gives how many.
  std::size_t cut_stalled(std::chrono::steady_clock::time_point since);
  // The connection is over: every stream task ends now, its printer connection closed and its queue dropped.
  void close_all();
  std::size_t size();
  // The connection's message buffers, shared by its read loop and its streams.
  BufferPool& chunks() { return chunks_; }
  // What all queues of the connection hold together.
  const std::shared_ptr<QueuedBytes>& queued_bytes() { return queued_bytes_; }

 private:
  struct Task {
    std::shared_ptr<StreamQueue> queue;
    std::function<void()> cut_off;
  };
  struct Claim {
    std::shared_ptr<Bell> given_up;  // closed when the stream is given up before it is open
    bool open = false;               // inserted: a Close now ends its queue instead
    bool abandoned = false;
  };
  std::mutex mutex_;
  boost::asio::any_io_executor executor_;
  std::unordered_map<std::uint32_t, Claim> claims_;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamQueue>> entries_;
  std::unordered_map<const StreamQueue*, Task> running_;
  bool closed_ = false;
  const std::size_t max_streams_;
  BufferPool chunks_;
  std::shared_ptr<QueuedBytes> queued_bytes_;
};

// How long the read loop waits for room for one printer's data while that printer takes no byte, before the
// stream is cut off; and how long a printer write may make no progress.
struct StallLimits {
  std::chrono::milliseconds queue{5000};
  std::chrono::milliseconds write{30000};
};

// True when some registered printer has this address and the port is its MQTT or camera port.
bool is_registered_target(const std::vector<protocol::PrinterSpec>& printers, std::string_view lan_ip,
                          std::uint16_t port);

// One stream, from the service's Open to the bridge's Close. The caller has checked the target
// (`is_registered_target`) and taken its place with `admit`. The connect's outcome, the bytes and a cut for not
// reading go into `health`.
boost::asio::awaitable<void> run_stream(std::uint32_t stream_id, std::string lan_ip, std::uint16_t port,
                                        std::shared_ptr<ConnectionSink> sink,
                                        std::shared_ptr<StreamTable> table, std::shared_ptr<PrinterHealth> health,
                                        StallLimits limits = {});

// Hands one binary message from the service to its stream; anything else is dropped silently. A data frame for
// an open stream moves, buffer and all, into the stream's queue (`message` is then a fresh buffer for the next
// read), or is copied into a buffer of its own size when it fills little of a large one. Waiting for room, it
// cuts off the streams whose printers stopped taking bytes for `stall_limit`.
boost::asio::awaitable<void> route_data_frame(Chunk& message, StreamTable& table,
                                              std::chrono::milliseconds stall_limit = StallLimits{}.queue);

}  // namespace tolvane
