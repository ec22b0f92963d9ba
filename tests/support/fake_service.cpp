/*
 * Serves WebSocket connections on a single io thread and connects them to test threads through two
 * queues. Each connection has a reading coroutine, which stores messages in received_ and wakes
 * waiting tests, and a writing one, which drains the session's outgoing channel. A completed
 * handshake makes its session the current one, and sends and drops go to that session. mutex_
 * guards the received messages, the current session, the connection count and the close codes; the
 * sockets themselves are touched only on the io thread.
 */
#include "fake_service.hpp"

#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_certificates.hpp"
#include "tolvane/protocol/data_frame.hpp"

namespace tolvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The part of a connection that test threads can reach. The channel is the concurrent kind because
// tests send into it while the io thread receives; it holds up to 256 messages.
struct FakeService::Session {
  explicit Session(asio::any_io_executor ex) : outgoing(ex, 256) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Message)> outgoing;
  std::function<void(bool)> drop;  // true: with a reset, as a crashed or restarted server answers
};

namespace {

// The one place that writes messages, since a Beast stream allows a single outstanding write at a
// time. It ends when the channel reports an error, as it does once closed and empty, or when a
// write fails.
template <class WebSocket, class Channel>
asio::awaitable<void> write_loop(WebSocket& ws, Channel& outgoing) {
  for (;;) {
    auto [ec, m] = co_await outgoing.async_receive(use_tuple);
    if (ec) co_return;
    ws.text(m.text);
    if (auto [wec, n] = co_await ws.async_write(asio::buffer(m.bytes), use_tuple); wec) co_return;
  }
}

}  // namespace

FakeService::FakeService(Tls tls) : tls_(tls) {
  if (tls_ != Tls::off) {
    const auto& c = test_certificates();
    ssl_.use_certificate_chain_file(tls_ == Tls::trusted ? c.server_cert.string() : c.rogue_cert.string());
    ssl_.use_private_key_file(tls_ == Tls::trusted ? c.server_key.string() : c.rogue_key.string(),
                              asio::ssl::context::pem);
  }
  // The accept coroutine shares ownership of the acceptor, so it lives as long as that coroutine.
  // It already listens here, which makes port_ final before the thread starts.
  auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor->local_endpoint().port();

  asio::co_spawn(
      io_,
      [this, acceptor]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
          if (ec) co_return;
          asio::co_spawn(
              io_,
              [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                auto session = std::make_shared<Session>(io_.get_executor());
                // Generic so that plain and TLS streams share the same code. Capturing by
                // reference works because the enclosing coroutine awaits it to the end.
                auto serve = [&](auto& ws) -> asio::awaitable<void> {
                  // 64 << 20 is 67,108,864 bytes; a larger message fails the read and ends the
                  // connection.
                  ws.read_message_max(64 << 20);
                  // A Date, as a real service's answers carry one: the doctor compares the clock with it.
                  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& answer) {
                    const std::time_t now = std::time(nullptr);
                    std::tm utc{};
                    ::gmtime_r(&now, &utc);
                    char date[40];
                    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
                    answer.set(beast::http::field::date, date);
                  }));
                  if (auto [hec] = co_await ws.async_accept(use_tuple); hec) co_return;
                  session->drop = [&ws](bool reset) {
                    auto& lowest = beast::get_lowest_layer(ws);
                    boost::system::error_code ignored;
                    // Lingering for zero seconds makes close() discard unsent data and send a
                    // reset instead of a FIN.
                    if (reset) lowest.set_option(asio::socket_base::linger(true, 0), ignored);
                    lowest.close(ignored);
                  };
                  {
                    std::lock_guard lock(mutex_);
                    session_ = session;
                    ++connections_;
                  }
                  asio::co_spawn(io_, write_loop(ws, session->outgoing), asio::detached);
                  beast::flat_buffer buffer;
                  for (;;) {
                    auto [rec, n] = co_await ws.async_read(buffer, use_tuple);
                    // After a close, a TLS teardown may report its own error rather than `closed`.
                    if (rec && ws.reason().code != websocket::close_code::none) {
                      std::lock_guard lock(mutex_);
                      close_codes_.push_back(ws.reason().code);
                    }
                    if (rec) break;
                    // The pace is loaded once, so the zero check and the division see the same
                    // value. At 1,000 bytes a second, a message of 500 bytes gives a wait of
                    // 500,000 microseconds.
                    if (const std::size_t pace = read_pace_) {
                      asio::steady_timer wait(io_, std::chrono::microseconds(n * 1'000'000 / pace));
                      co_await wait.async_wait(use_tuple);
                    }
                    Message m{ws.got_text(), beast::buffers_to_string(buffer.cdata())};
                    // Reads append to the buffer, so without this the next message would start
                    // with the bytes of this one.
                    buffer.consume(buffer.size());
                    if (m.text && auto_register_) {
                      if (auto parsed = protocol::read_control_message(m.bytes);
                          parsed && std::holds_alternative<protocol::Register>(*parsed)) {
                        protocol::Registered answer;
                        // Numbering starts again with each Register: three printers get
                        // 40000/40001, 40002/40003 and 40004/40005.
                        std::uint16_t port = 40000;
                        for (const auto& p : std::get<protocol::Register>(*parsed).printers) {
                          answer.printers.push_back({p.id, port, static_cast<std::uint16_t>(port + 1)});
                          port += 2;
                        }
                        const std::string text = protocol::write_control_message(answer);
                        session->outgoing.try_send(boost::system::error_code{}, Message{true, text});
                      }
                    }
                    // A Register that was answered automatically is recorded too, so tests still
                    // receive it from next().
                    record(std::move(m));
                  }
                  // Closing the channel makes push() report failure. session_ may still point to
                  // this session, so `drop` is replaced before the stream it refers to goes away.
                  session->outgoing.close();
                  session->drop = [](bool) {};
                };
                if (tls_ == Tls::off) {
                  websocket::stream<tcp::socket> ws(std::move(socket));
                  co_await serve(ws);
                } else {
                  websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), ssl_);
                  // TLS has to be up before the WebSocket handshake can run over it. A client that
                  // refuses the certificate ends here and is not counted as a connection.
                  if (auto [tec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
                      tec)
                    co_return;
                  co_await serve(ws);
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeService::~FakeService() {
  io_.stop();
  thread_.join();
}

std::string FakeService::url() const {
  return (tls_ == Tls::off ? "ws://127.0.0.1:" : "wss://localhost:") + std::to_string(port_) + "/bridge";
}

void FakeService::record(Message message) {
  {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(message));
  }
  arrived_.notify_all();
}

std::optional<FakeService::Message> FakeService::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
  Message m = std::move(received_.front());
  received_.pop_front();
  return m;
}

// The message is taken off the queue even when it is binary or does not parse, so a later call
// cannot find it.
std::optional<protocol::ControlMessage> FakeService::next_control(std::chrono::milliseconds timeout) {
  auto m = next(timeout);
  if (!m || !m->text) return std::nullopt;
  auto parsed = protocol::read_control_message(m->bytes);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// One deadline covers the whole call, however many frames arrive. Whole frames are taken, so the
// result can exceed `size`: asking for 10 bytes when two frames carry 8 each returns 16. On
// timeout it returns what it has gathered.
std::string FakeService::collect(std::uint32_t stream_id, std::size_t size, std::chrono::milliseconds timeout) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (bytes.size() < size) {
    auto frame = std::find_if(received_.begin(), received_.end(), [&](const Message& m) {
      if (m.text) return false;
      auto d = protocol::decode_data_frame(std::span(reinterpret_cast<const std::uint8_t*>(m.bytes.data()), m.bytes.size()));
      return d && d->stream_id == stream_id;
    });
    if (frame == received_.end()) {
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) break;
      continue;
    }
    bytes += frame->bytes.substr(protocol::data_frame_header_size);
    received_.erase(frame);
  }
  return bytes;
}

// Returns a shared copy, so the session outlives the lock even if a new connection replaces it.
std::shared_ptr<FakeService::Session> FakeService::current() const {
  std::lock_guard lock(mutex_);
  return session_;
}

// True means queued, not yet written. With a full queue it tries 10,000 times, sleeping at least 1
// ms after each, so it gives up after ten seconds or more.
bool FakeService::push(Message message) {
  auto s = current();
  if (!s) return false;
  // Waits for room like a real sender would, so tests can send more than the queue holds.
  for (int i = 0; i < 10000; ++i) {
    if (s->outgoing.try_send(boost::system::error_code{}, message)) return true;
    if (!s->outgoing.is_open()) return false;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

bool FakeService::send_text(std::string text) { return push(Message{true, std::move(text)}); }

bool FakeService::send_binary(std::vector<std::uint8_t> bytes) {
  return push(Message{false, std::string(bytes.begin(), bytes.end())});
}

bool FakeService::send_data(std::uint32_t stream_id, std::string_view bytes) {
  return send_binary(protocol::encode_data_frame(stream_id, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

void FakeService::drop(bool reset) {
  // Posted because the socket belongs to the io thread; the call returns before the connection is
  // closed. Without a session it does nothing.
  if (auto s = current()) asio::post(io_, [s, reset] { s->drop(reset); });
}

std::vector<int> FakeService::close_codes() const {
  std::lock_guard lock(mutex_);
  return close_codes_;
}

int FakeService::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

}  // namespace tolvane::testing
