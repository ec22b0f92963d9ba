/*
 * Moves bytes between printers and one service connection. run_stream connects to the printer,
 * enters a queue in the StreamTable, sends OpenOk and lets Relay shuttle between socket and queue
 * until either side ends, then sends Close. route_data_frame feeds that queue from the service's
 * side, finding it by stream id. A claim from admit must exist before run_stream starts, since
 * insert turns down an id without one; the claim outlives the queue's entry, so an id stays taken
 * until the last message is sent.
 */
#include "tunnel/stream_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/steady_timer.hpp>

#include <random>

#include "common/asio_names.hpp"
#include "tolvane/protocol/data_frame.hpp"
#include "tunnel/printer_check.hpp"

namespace tolvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

StreamTable::Admission StreamTable::admit(std::uint32_t id) {
  std::lock_guard lock(mutex_);

  // A closed table answers too_many as well. The count is of claims, so a stream that has left
  // entries_ but not yet called leave still fills a place: with a limit of 1024, the next stream
  // waits for a leave, not for a Close.
  if (closed_ || claims_.size() >= max_streams_) return Admission::too_many;
  if (claims_.contains(id)) return Admission::id_in_use;
  claims_.emplace(id, Claim{std::make_shared<Bell>(executor_)});
  return Admission::admitted;
}

void StreamTable::leave(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  claims_.erase(id);
}

asio::awaitable<void> StreamTable::abandoned(std::uint32_t id) {
  // The copied pointer keeps the bell alive after the lock is released, even if the claim is
  // erased during the wait. A bell closed before the wait begins ends it at once, so an early
  // Close is not missed.
  std::shared_ptr<Bell> given_up;
  {
    std::lock_guard lock(mutex_);
    if (auto found = claims_.find(id); found != claims_.end()) given_up = found->second.given_up;
  }
  if (!given_up) co_return;
  (void)co_await given_up->async_receive(use_tuple);  // nothing is ever sent: it returns when closed
}

bool StreamTable::insert(std::uint32_t id, std::shared_ptr<StreamQueue> queue, std::function<void()> cut_off) {
  std::lock_guard lock(mutex_);
  auto claim = claims_.find(id);
  // The abandoned flag settles the race in which the connect succeeds and a Close arrives before
  // the stream gets here: the Close wins.
  if (closed_ || claim == claims_.end() || claim->second.abandoned) return false;
  claim->second.open = true;
  // Keyed by queue, not id, because the task must stay reachable after remove has taken the id's
  // entry. The queue is copied here before the next line moves it away.
  running_[queue.get()] = Task{queue, std::move(cut_off)};
  entries_[id] = std::move(queue);
  return true;
}

std::shared_ptr<StreamQueue> StreamTable::find(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second;
}

// An open stream loses its entry but stays in running_, so close_all and cut_stalled still reach
// it while it drains. A pending one is marked and its bell closed. A second Close for an open
// stream matches neither branch and does nothing.
void StreamTable::remove(std::uint32_t id) {
  std::shared_ptr<StreamQueue> removed;
  std::shared_ptr<Bell> pending;
  {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(id); found != entries_.end()) {
      removed = std::move(found->second);
      entries_.erase(found);
    } else if (auto claim = claims_.find(id); claim != claims_.end() && !claim->second.open) {
      claim->second.abandoned = true;
      pending = claim->second.given_up;
    }
  }
  if (removed) removed->end();
  if (pending) pending->close();
}

void StreamTable::finish(std::uint32_t id, const std::shared_ptr<StreamQueue>& queue) {
  std::lock_guard lock(mutex_);
  running_.erase(queue.get());
  if (auto found = entries_.find(id); found != entries_.end() && found->second == queue) entries_.erase(found);
}

// Both conditions count: with `since` five seconds ago, a printer that last took bytes six seconds
// ago is cut if chunks wait for it, but an idle one with an empty queue is spared. Tasks are
// copied under the lock and cut after it is released.
std::size_t StreamTable::cut_stalled(std::chrono::steady_clock::time_point since) {
  std::vector<Task> stalled;
  {
    std::lock_guard lock(mutex_);
    for (auto& [queue, task] : running_)
      if (task.queue->last_progress() < since && task.queue->holds_chunks()) stalled.push_back(task);
  }
  for (auto& task : stalled) {
    // Marked before the discard, because the discard can wake the relay, and run_stream then reads
    // the mark. The cut_off is needed too: a relay waiting for room in the socket does not look at
    // its queue.
    task.queue->mark_stalled();
    task.queue->discard();
    task.cut_off();
  }
  return stalled.size();
}

void StreamTable::close_all() {
  std::unordered_map<const StreamQueue*, Task> running;
  std::vector<std::shared_ptr<Bell>> pending;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties the maps, so no admit or insert can slip a stream in
    // behind the sweep. Claims stay until their own tasks leave.
    closed_ = true;
    entries_.clear();
    running.swap(running_);
    for (auto& [id, claim] : claims_) {
      claim.abandoned = true;
      pending.push_back(claim.given_up);
    }
  }
  for (auto& bell : pending) bell->close();
  for (auto& [queue, task] : running) {
    task.queue->discard();
    task.cut_off();
  }
}

std::size_t StreamTable::size() {
  std::lock_guard lock(mutex_);
  return running_.size();
}

bool is_registered_target(const std::vector<protocol::PrinterSpec>& printers, std::string_view lan_ip,
                          std::uint16_t port) {
  return std::any_of(printers.begin(), printers.end(), [&](const auto& p) {
    return p.lan_ip == lan_ip && (p.mqtt_port == port || p.camera_port == port);
  });
}

namespace {

// Copies bytes both ways until the printer closes, an I/O step fails, or the queue ends. One thing at a time:
// when both sides are ready, a coin decides which goes first, so neither direction can starve the other.
class Relay {
 public:
  Relay(std::uint32_t stream_id, tcp::socket& printer, StreamQueue& queue, ConnectionSink& sink,
        std::shared_ptr<ConnectionSink::Lane> lane, BufferPool& chunks, PrinterTraffic& traffic,
        std::chrono::milliseconds write_limit)
      : stream_id_(stream_id),
        printer_(printer),
        queue_(queue),
        sink_(sink),
        lane_(std::move(lane)),
        chunks_(chunks),
        traffic_(traffic),
        write_limit_(write_limit) {}

  asio::awaitable<void> run() {
    boost::system::error_code ec;
    // The relay polls both sides in turn, which needs reads and writes that report would_block
    // instead of holding up the thread.
    printer_.non_blocking(true, ec);
    if (ec) co_return;
    // Fairness needs no strong randomness; a device read per stream would cost more than it gives.
    std::minstd_rand coin(stream_id_ ^ static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (;;) {
      const bool queue_first = coin() & 1;
      Step step = queue_first ? co_await from_queue() : co_await from_printer();
      // The other side gets its try only when the first had nothing. The relay sleeps only when
      // both are idle, and the wait takes no data, so the side that loses the race loses no bytes.
      if (step == Step::idle) step = queue_first ? co_await from_printer() : co_await from_queue();
      if (step == Step::leave) co_return;
      if (step == Step::idle)
        co_await (queue_.wait_ready() ||
                  printer_.async_wait(tcp::socket::wait_read, use_tuple));
    }
  }

 private:
  enum class Step { idle, next, leave };

  // The printer's bytes land straight behind the frame header, in a buffer the sink hands round: an idle
  // stream holds no read buffer, and the payload is never copied on its way into the frame.
  asio::awaitable<Step> from_printer() {
    constexpr std::size_t header = protocol::data_frame_header_size;
    auto frame = sink_.frame_buffer();
    const auto room = frame.prepare(header + stream_read_buffer_size);
    boost::system::error_code ec;
    // Reads behind the space left for the header, so a read of 1000 bytes becomes a frame of
    // header + 1000 without moving the payload.
    const std::size_t n = printer_.read_some(room + header, ec);
    if (ec == asio::error::would_block) {
      sink_.recycle(std::move(frame));
      co_return Step::idle;
    }
    if (ec || n == 0) co_return Step::leave;
    traffic_.from_printer += n;
    protocol::write_data_frame_header(std::span<std::uint8_t, header>(static_cast<std::uint8_t*>(room.data()), header),
                                      stream_id_);
    frame.commit(header + n);
    // The relay reads no more from the printer until this returns, so a slow service slows the
    // printer down.
    const bool sent = co_await sink_.send_binary(lane_, std::move(frame));
    co_return sent ? Step::next : Step::leave;
  }

  asio::awaitable<Step> from_queue() {
    bool finished = false;
    auto chunk = queue_.try_pop(finished);
    if (finished) co_return Step::leave;
    if (!chunk) co_return Step::idle;
    const bool written = co_await write_all(chunk->cdata());
    chunks_.give_back(std::move(*chunk));
    co_return written ? Step::next : Step::leave;
  }

  // Most writes fit into the socket buffer at once; otherwise wait for room, but not for ever: a printer that
  // takes no byte for the write limit has hung.
  asio::awaitable<bool> write_all(asio::const_buffer rest) {
    while (rest.size() > 0) {
      boost::system::error_code ec;
      // A partial write counts as progress: of 10000 bytes the socket may take 6000, and the loop
      // goes on with 4000. Each such step also renews the time that cut_stalled compares.
      if (const std::size_t n = printer_.write_some(rest, ec); n > 0) {
        queue_.progressed();
        traffic_.to_printer += n;
        rest += n;
        continue;
      }
      if (ec != asio::error::would_block) co_return false;
      // A new timer for each wait, so the limit runs from the last progress and not from the start
      // of the chunk.
      asio::steady_timer limit(co_await asio::this_coro::executor, write_limit_);
      auto ready = co_await (printer_.async_wait(tcp::socket::wait_write, use_tuple) ||
                             limit.async_wait(use_tuple));
      // Index 1 means the timer won. Otherwise the inner value is the socket wait's error, which
      // is also how a close by cut_off ends this write.
      if (ready.index() == 1 || std::get<0>(std::get<0>(ready))) co_return false;
    }
    co_return true;
  }

  const std::uint32_t stream_id_;
  tcp::socket& printer_;
  StreamQueue& queue_;
  ConnectionSink& sink_;
  std::shared_ptr<ConnectionSink::Lane> lane_;
  BufferPool& chunks_;
  PrinterTraffic& traffic_;
  const std::chrono::milliseconds write_limit_;
};

}  // namespace

asio::awaitable<void> run_stream(std::uint32_t stream_id, std::string lan_ip, std::uint16_t port,
                                 std::shared_ptr<ConnectionSink> sink, std::shared_ptr<StreamTable> table,
                                 std::shared_ptr<PrinterHealth> health, StallLimits limits) {
  // Gives the claim back on every way out. Declared first, it is destroyed after the other locals,
  // when the last message has been sent and the id may be used again.
  struct Leave {
    StreamTable& table;
    std::uint32_t id;
    ~Leave() { table.leave(id); }
  } leave{*table, stream_id};

  const auto ex = co_await asio::this_coro::executor;
  auto printer = std::make_shared<tcp::socket>(ex);
  // A Close from the service while the printer has not answered yet gives the connect up: no OpenOk follows, no
  // connection is kept.
  auto connected = co_await (connect_printer(*printer, lan_ip, port) || table->abandoned(stream_id));
  // Messages are named before they are sent: GCC 12 destroys temporaries of a co_await expression twice.
  if (connected.index() == 1) {
    const protocol::ControlMessage refusal = protocol::OpenErr{stream_id, std::string(stream_given_up)};
    co_await sink->send(refusal);
    co_return;
  }
  if (auto ec = std::get<0>(connected)) {
    health->stream_failed(lan_ip, port, ec.message());
    const protocol::ControlMessage refusal =
        protocol::OpenErr{stream_id, "connect " + lan_ip + ":" + std::to_string(port) + ": " + ec.message()};
    co_await sink->send(refusal);
    co_return;
  }
  health->stream_connected(lan_ip, port);
  boost::system::error_code ignored;
  printer->set_option(tcp::no_delay(true), ignored);

  auto queue = std::make_shared<StreamQueue>(ex, StreamQueue::default_capacity, table->queued_bytes());
  // The table keeps this callback, so it holds the socket weakly and does not prolong its life.
  // The close is posted to the socket's executor because a socket must not be used from two
  // threads at once; the posted handler holds it strongly until then.
  auto cut_off = [weak = std::weak_ptr(printer)] {
    if (auto socket = weak.lock())
      asio::post(socket->get_executor(), [socket] {
        boost::system::error_code ec;
        socket->close(ec);
      });
  };
  // Entered before OpenOk goes out, so that data the service sends on receiving it finds a queue.
  if (table->insert(stream_id, queue, cut_off)) {
    const protocol::ControlMessage open_ok = protocol::OpenOk{stream_id};
    co_await sink->send(open_ok);
    auto lane = sink->open_lane();
    const auto traffic = health->traffic(lan_ip);
    ++traffic->streams;
    Relay relay(stream_id, *printer, *queue, *sink, lane, table->chunks(), *traffic, limits.write);
    co_await relay.run();
    --traffic->streams;
    table->finish(stream_id, queue);
    if (queue->stalled()) health->not_reading(lan_ip, "stream " + std::to_string(stream_id) + " closed");
    // Close waits for the lane to drain, since it must be the last word on this id.
    co_await sink->drain(lane);
    const protocol::ControlMessage close = protocol::Close{stream_id};
    co_await sink->send(close);
  } else {
    const protocol::ControlMessage refusal = protocol::OpenErr{stream_id, std::string(stream_given_up)};
    co_await sink->send(refusal);
  }
  // Ends the queue for the sender too: a route_data_frame still waiting in push gets `ended` and
  // moves on.
  queue->discard();
  printer->close(ignored);
}

namespace {

// A chunk holds what its buffer holds: a small payload in a buffer that grew for a large message is copied out,
// so that the byte budget counts what is really kept.
Chunk take_payload(Chunk& message, BufferPool& pool) {
  // The caller has decoded the frame, so the message holds at least a header and the subtraction
  // cannot wrap. For a payload of 1000 bytes the bound is 6096: a buffer of 6000 is moved out
  // whole, one of 65536 is kept for the next read and its payload copied.
  const std::size_t payload = message.size() - protocol::data_frame_header_size;
  if (message.capacity() <= 2 * payload + 4096) {
    Chunk chunk = std::exchange(message, pool.take());
    chunk.consume(protocol::data_frame_header_size);
    return chunk;
  }
  Chunk chunk;
  chunk.reserve(payload);
  message.consume(protocol::data_frame_header_size);
  chunk.commit(asio::buffer_copy(chunk.prepare(payload), message.cdata()));
  message.clear();
  return chunk;
}

}  // namespace

asio::awaitable<void> route_data_frame(Chunk& message, StreamTable& table, std::chrono::milliseconds stall_limit) {
  const auto bytes = message.cdata();
  auto frame = protocol::decode_data_frame(std::span(static_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!frame) co_return;
  // The shared pointer keeps the queue alive through the push, even if its stream finishes
  // meanwhile.
  auto queue = table.find(frame->stream_id);
  if (!queue) co_return;
  Chunk chunk = take_payload(message, table.chunks());
  for (;;) {
    switch (co_await queue->push(chunk, stall_limit)) {
      case StreamQueue::Push::queued: co_return;
      case StreamQueue::Push::ended: table.chunks().give_back(std::move(chunk)); co_return;
      // The chunk is still here, so the loop pushes it again. If its own stream was cut, that push
      // returns `ended`; if another's cut freed budget, it can be queued; if none had stalled, the
      // wait starts over.
      case StreamQueue::Push::waiting: table.cut_stalled(std::chrono::steady_clock::now() - stall_limit); break;
    }
  }
}

}  // namespace tolvane
