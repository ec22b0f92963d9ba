/*
 * Queues what one connection has to send and hands it out through next(): control messages first,
 * then one binary frame at a time from the waiting lanes. The queues, the lanes' frames and over_
 * are guarded by mutex_; the channels carry only wake-ups, so a woken coroutine looks at that
 * state again before it acts. send() and send_binary() wait for room, which next() signals as it
 * takes a message. end() refuses new messages, drops the queued ones and leaves at most one last
 * message for next() to return before it reports the end.
 */
#include "tunnel/connection_sink.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "common/asio_names.hpp"

namespace tolvane {

namespace asio = boost::asio;

namespace {


OutgoingMessage text_message(const protocol::ControlMessage& message) {
  const std::string text = protocol::write_control_message(message);
  OutgoingMessage out{{}, OutgoingMessage::Kind::text};
  out.bytes.commit(asio::buffer_copy(out.bytes.prepare(text.size()), asio::buffer(text)));
  return out;
}

}  // namespace

ConnectionSink::ConnectionSink(const asio::any_io_executor& ex, std::size_t control_depth, std::size_t control_bytes)
    : control_depth_(control_depth), control_bytes_(control_bytes), work_(ex, 1), control_room_(ex, 1) {}

// Call with mutex_ held. An empty queue takes a message of any size; otherwise one larger than
// control_bytes_ would keep send() waiting forever. With a limit of 100 and 80 bytes queued, 20
// more fit and 21 do not.
bool ConnectionSink::control_room_for(const OutgoingMessage& message) const {
  if (control_.empty()) return true;
  return control_.size() < control_depth_ && control_bytes_queued_ + message.bytes.size() <= control_bytes_;
}

bool ConnectionSink::push_control(OutgoingMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (over_ || !control_room_for(message)) return false;
    control_bytes_queued_ += message.bytes.size();
    control_.push_back(std::move(message));
  }
  work_.try_send(boost::system::error_code{});
  return true;
}

asio::awaitable<bool> ConnectionSink::send(const protocol::ControlMessage& message) {
  OutgoingMessage out = text_message(message);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (over_) co_return false;
      if (control_room_for(out)) {
        control_bytes_queued_ += out.bytes.size();
        control_.push_back(std::move(out));
        break;
      }
    }
    // A wake-up reserves nothing: another sender may have taken the room first, so the loop checks
    // again.
    if (auto [ec] = co_await control_room_.async_receive(use_tuple); ec) co_return false;
  }
  work_.try_send(boost::system::error_code{});
  co_return true;
}

bool ConnectionSink::try_send(const protocol::ControlMessage& message) { return push_control(text_message(message)); }

bool ConnectionSink::over() {
  std::lock_guard lock(mutex_);
  return over_;
}

bool ConnectionSink::try_ping() { return push_control(OutgoingMessage{{}, OutgoingMessage::Kind::ping}); }

std::shared_ptr<ConnectionSink::Lane> ConnectionSink::open_lane() {
  return std::make_shared<Lane>(work_.get_executor());
}

asio::awaitable<bool> ConnectionSink::send_binary(const std::shared_ptr<Lane>& lane, FrameBuffer frame) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (over_) co_return false;
      if (!lane->frame_) {
        lane->frame_ = std::move(frame);
        // A lane stands in turns_ only while it holds a frame, so it is never queued twice.
        turns_.push_back(lane);
        break;
      }
    }
    if (auto [ec] = co_await lane->room_.async_receive(use_tuple); ec) co_return false;
  }
  work_.try_send(boost::system::error_code{});
  co_return true;
}

// Returns once next() has taken the lane's frame, which can be before it is written.
asio::awaitable<void> ConnectionSink::drain(const std::shared_ptr<Lane>& lane) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (over_ || !lane->frame_) co_return;
    }
    if (auto [ec] = co_await lane->room_.async_receive(use_tuple); ec) co_return;
  }
}

asio::awaitable<std::optional<OutgoingMessage>> ConnectionSink::next() {
  for (;;) {
    std::shared_ptr<Lane> served;
    std::optional<OutgoingMessage> message;
    bool control = false;
    {
      std::lock_guard lock(mutex_);
      if (!control_.empty()) {
        message = std::move(control_.front());
        control_.pop_front();
        control_bytes_queued_ -= message->bytes.size();
        control = true;
      } else if (!turns_.empty()) {
        // A stream refills its lane as soon as its frame is taken: by the order of arrival, a busy one would
        // be in line before a quiet one that came a moment later.
        const auto next = std::min_element(turns_.begin(), turns_.end(),
                                           [](const auto& a, const auto& b) { return a->served_ < b->served_; });
        served = std::move(*next);
        turns_.erase(next);
        // With lanes last served at 7 and 3 and frames_taken_ at 7, the second is chosen and its
        // mark becomes 8, behind the first.
        served->served_ = ++frames_taken_;
        message = OutgoingMessage{std::move(*served->frame_), OutgoingMessage::Kind::binary};
        served->frame_.reset();
      } else if (over_) {
        co_return std::nullopt;
      }
    }
    if (control) control_room_.try_send(boost::system::error_code{});
    if (served) served->room_.try_send(boost::system::error_code{});
    // With nothing to return, the wait follows; work_ holds one wake-up, so a message queued since
    // the check above is not missed.
    if (message) co_return message;
    (void)co_await work_.async_receive(use_tuple);
  }
}

void ConnectionSink::end(std::optional<OutgoingMessage> last) {
  std::deque<std::shared_ptr<Lane>> waiting;
  {
    std::lock_guard lock(mutex_);
    // The first call wins: a later one cannot replace the last message or its close code.
    if (over_) return;
    over_ = true;
    control_.clear();
    control_bytes_queued_ = 0;
    if (last) control_.push_back(std::move(*last));
    waiting.swap(turns_);
  }
  for (auto& lane : waiting) {
    std::lock_guard lock(mutex_);
    lane->frame_.reset();
  }
  // Closing these channels makes pending waits fail, so blocked senders return false; work_ stays
  // open for next().
  for (auto& lane : waiting) lane->room_.close();
  control_room_.close();
  work_.try_send(boost::system::error_code{});
}

void ConnectionSink::close_with(std::uint16_t code) {
  end(OutgoingMessage{{}, OutgoingMessage::Kind::close, code});
}

void ConnectionSink::close() { end(std::nullopt); }

FrameBuffer ConnectionSink::frame_buffer() { return spare_.take(); }

void ConnectionSink::recycle(FrameBuffer bytes) { spare_.give_back(std::move(bytes)); }

}  // namespace tolvane
