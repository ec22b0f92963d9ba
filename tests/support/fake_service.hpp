// A real Tolvane service stand-in: a Beast WebSocket server on loopback (plain or TLS) that records what the
// bridge sends and sends whatever a test asks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvane/protocol/control_message.hpp"

namespace tolvane::testing {

using namespace std::chrono_literals;

class FakeService {
 public:
  enum class Tls { off, trusted, rogue };

  struct Message {
    bool text = false;
    std::string bytes;
  };

  explicit FakeService(Tls tls = Tls::off);
  ~FakeService();

  std::string url() const;
  std::uint16_t port() const { return port_; }

  // Answer every Register with Registered (relay ports 40000 + 2i, 40001 + 2i); on by default.
  void set_auto_register(bool on) { auto_register_ = on; }

  // What the bridge sent, in order, across connections.
  std::optional<Message> next(std::chrono::milliseconds timeout = 5s);
  // The next message, which must be a control message; nothing on timeout or when it is not one.
  std::optional<protocol::ControlMessage> next_control(std::chrono::milliseconds timeout = 5s);
  // Collects data frames of `stream_id` until `size` payload bytes came or time ran out; other messages are kept.
  std::string collect(std::uint32_t stream_id, std::size_t size, std::chrono::milliseconds timeout = 10s);

  // Sends on the current connection, waiting for room; false when there is none.
  bool send_text(std::string text);
  bool send(const protocol::ControlMessage& message) { return send_text(protocol::write_control_message(message)); }
  bool send_binary(std::vector<std::uint8_t> bytes);
  bool send_data(std::uint32_t stream_id, std::string_view bytes);
  // Ends the current connection without a closing handshake: with a FIN, which reaches the bridge only after
  // everything sent before it, or with a reset, which reaches it at once.
  void drop(bool reset = false);
  // Completed WebSocket handshakes so far.
  int connections() const;
  // The codes of the WebSocket closes the bridge sent, in order.
  std::vector<int> close_codes() const;
  // Reads at most this many bytes a second from then on (0: as fast as they come), as a service behind a slow
  // link would; pings are still answered when their turn comes.
  void set_read_pace(std::size_t bytes_per_second) { read_pace_ = bytes_per_second; }

 private:
  struct Session;
  void accept_loop();
  void record(Message message);
  bool push(Message message);
  std::shared_ptr<Session> current() const;

  Tls tls_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  std::uint16_t port_ = 0;
  std::atomic<bool> auto_register_ = true;
  std::atomic<std::size_t> read_pace_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Message> received_;
  std::shared_ptr<Session> session_;
  int connections_ = 0;
  std::vector<int> close_codes_;

  std::thread thread_;
};

}  // namespace tolvane::testing
