#include "tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>

#include <poll.h>

#include <algorithm>
#include <functional>

#include "asio_names.hpp"
#include "endpoint.hpp"
#include "liveness.hpp"
#include "logging.hpp"
#include "status_texts.hpp"
#include "text.hpp"
#include "tls_stream.hpp"

namespace tolvane {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

// Texts from the service (its errors, relay port ids, what could not be read) are cut to this many bytes before
// they reach the log or the status: a hostile service could send a megabyte.
constexpr std::size_t max_service_text = 1024;

std::shared_ptr<spdlog::logger> log() { return logger("tolvane_bridge_lib::tunnel"); }

// What the stop watcher does when the signal comes: end whatever the loop is waiting on right now.
// Touched only on the loop's strand.
struct Interrupt {
  std::function<void()> now;
};

// Waits for the loop's stop signal (fired, or abandoned by a newer start) and interrupts the loop.
asio::awaitable<void> watch_stop(StopReceiver stop, std::shared_ptr<Interrupt> interrupt) {
  co_await stop.changed();
  if (interrupt->now) interrupt->now();
}

struct ConnectFailed {
  std::string text;
};

// What the read loop, the writer and the liveness watch of one connection share; touched only on the loop's
// strand.
struct Connection {
  Connection(const asio::any_io_executor& ex, const TunnelOptions& options, std::function<void()> close)
      : sink(std::make_shared<ConnectionSink>(ex)),
        table(std::make_shared<StreamTable>(ex, options.max_streams, options.max_queued_bytes)),
        liveness(options.liveness, read_clocks()),
        tick(ex),
        close_socket(std::move(close)) {}

  // Gives the connection up, whoever notices first: reads and writes end, and every stream closes now, even
  // one whose printer stopped reading (the read loop may be waiting for room in its queue).
  void end() {
    if (over) return;
    over = true;
    tick.cancel();
    sink->close();
    table->close_all();
    close_socket();
  }

  std::shared_ptr<ConnectionSink> sink;
  std::shared_ptr<StreamTable> table;
  Liveness liveness;
  asio::steady_timer tick;
  std::function<void()> close_socket;
  bool over = false;
};

// Reads messages until the connection is lost or stopped; every message is handled before the next is read.
template <class WebSocket>
asio::awaitable<void> read_messages(WebSocket& ws, SharedState& state, const StopReceiver& stop, Connection& c,
                                    PrinterList printers) {
  Chunk buffer = c.table->chunks().take();
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (stop.should_end() || c.over) break;
    // A peer that drops TCP without a TLS close_notify has ended the stream all the same.
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      log()->warn("websocket closed");
      break;
    }
    if (ec) {
      log()->warn("ws error: {}", ec.message());
      break;
    }
    c.liveness.heard(read_clocks());
    if (ws.got_text()) {
      const auto data = buffer.cdata();
      co_await handle_control_text(std::string_view(static_cast<const char*>(data.data()), data.size()), state,
                                   c.sink, c.table, printers);
    } else {
      c.liveness.hold(true, read_clocks());
      co_await route_data_frame(buffer, *c.table);
      c.liveness.hold(false, read_clocks());
    }
    buffer.clear();
  }
  c.end();
}

// Writes what the sink holds, in order, until the sink closes or a write fails.
template <class WebSocket>
asio::awaitable<void> write_messages(WebSocket& ws, Connection& c) {
  ConnectionSink& sink = *c.sink;
  while (auto message = co_await sink.next()) {
    boost::system::error_code ec;
    if (message->kind == OutgoingMessage::Kind::ping) {
      std::tie(ec) = co_await ws.async_ping({}, use_tuple);
    } else {
      ws.text(message->kind == OutgoingMessage::Kind::text);
      std::tie(ec, std::ignore) = co_await ws.async_write(message->bytes.cdata(), use_tuple);
      if (message->kind == OutgoingMessage::Kind::binary) sink.recycle(std::move(message->bytes));
    }
    if (ec) break;
  }
  c.end();
}

// True when the service's side of the socket has shut down or failed (its FIN, a reset, or keep-alive probes
// unanswered), whether or not unread bytes are still in front of it.
bool socket_gone(tcp::socket& socket) {
  pollfd p{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Asks a quiet service whether it is still there, and gives the connection up when it does not answer. Ticks
// at least once a second, so that a wake from sleep is noticed within a second.
asio::awaitable<void> watch_liveness(Connection& c, tcp::socket& socket, const LivenessOptions& options) {
  const auto tick = std::min({std::chrono::milliseconds(1000), options.ping_interval / 3, options.ping_timeout / 3});
  while (!c.over) {
    c.tick.expires_after(tick);
    co_await c.tick.async_wait(use_tuple);
    if (c.over) break;
    if (socket_gone(socket)) {
      log()->warn("websocket closed");
      c.end();
      break;
    }
    switch (c.liveness.check(read_clocks())) {
      case Liveness::Step::wait: break;
      case Liveness::Step::ping: c.sink->try_ping(); break;
      case Liveness::Step::dead:
        log()->warn("connection given up: {}", c.liveness.reason());
        c.end();
        break;
    }
  }
}

// Registers and serves one connected WebSocket until it is lost or the loop is stopped.
template <class WebSocket>
asio::awaitable<void> serve(WebSocket& ws, const std::string& token, const PrinterList& printers,
                            std::shared_ptr<SharedState> state, const StopReceiver& stop, Interrupt& interrupt,
                            const TunnelOptions& options) {
  const std::string registration = protocol::write_control_message(protocol::Register{token, *printers});
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(registration), use_tuple); ec) {
    log()->error("bridge loop: {}", ec.message());
    co_return;
  }
  auto& socket = beast::get_lowest_layer(ws);
  Connection c(co_await asio::this_coro::executor, options, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  interrupt.now = [&c] { c.end(); };
  // Pings and pongs arrive inside reads and are answered there; they are life all the same.
  ws.control_callback([&c](websocket::frame_type, beast::string_view) { c.liveness.heard(read_clocks()); });
  co_await (read_messages(ws, *state, stop, c, printers) && write_messages(ws, c) &&
            watch_liveness(c, socket, options.liveness));
  ws.control_callback();
  interrupt.now = nullptr;
}

// A receive buffer of fixed size: Linux would let it grow to megabytes, and while the read loop waits for room
// in one stream's queue, every byte the service has pushed ahead sits there in front of the other streams' data.
// The window still covers a fast link's bandwidth-delay product (the kernel doubles the value for its own
// bookkeeping). Set before connecting, so that the window scale fits it.
constexpr int service_receive_buffer = 256 * 1024;

// Keep-alive probes as a second line behind the pings: they find a vanished peer even while the bridge holds
// back reading, when no ping could be answered.
void keep_alive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef TCP_KEEPIDLE
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(15), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(5), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(3), ignored);
#endif
}

// Tries each address in turn, with the socket options in place before the connect.
asio::awaitable<boost::system::error_code> connect_service_socket(tcp::socket& socket,
                                                                 const tcp::resolver::results_type& endpoints) {
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    socket.close(ec);
    socket.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(service_receive_buffer), ignored);
    std::tie(ec) = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ignored);
      keep_alive(socket);
      co_return ec;
    }
  }
  co_return ec;
}

template <class WebSocket>
void configure(WebSocket& ws, const TunnelOptions& options) {
  ws.read_message_max(options.max_message_size);
  ws.auto_fragment(false);
  // A client masks what it sends in this buffer: room for a whole frame means one socket write per frame.
  ws.write_buffer_bytes(stream_read_buffer_size + 1024);
}

// The connect, from name lookup to WebSocket handshake, against one deadline; then, when it succeeded, the
// connection's whole life. Gives the failure text of a failed attempt.
asio::awaitable<std::optional<ConnectFailed>> run_connection(const std::string& url, const std::string& token,
                                                             const PrinterList& printers,
                                                             std::shared_ptr<SharedState> state,
                                                             const StopReceiver& stop,
                                                             const std::shared_ptr<Interrupt>& interrupt,
                                                             const TunnelOptions& options) {
  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return ConnectFailed{endpoint.error()};
  const auto ex = co_await asio::this_coro::executor;

  HostLookup lookup(ex);
  tcp::socket socket(ex);
  interrupt->now = [&] {
    lookup.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  // Whatever step the connect is at when the deadline passes, the interrupt ends it. The timer's handler may
  // already be queued when the connect ends, so it finds out through `armed` whether it still counts.
  struct Deadline {
    bool armed = true;
    bool expired = false;
  };
  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(ex, options.connect_timeout);
  timer.async_wait([deadline, interrupt](boost::system::error_code ec) {
    if (ec || !deadline->armed) return;
    deadline->expired = true;
    if (interrupt->now) interrupt->now();
  });
  // Disarm the deadline and clear the interrupt before the objects it names go away, on every path out.
  struct Clear {
    Deadline& d;
    Interrupt& i;
    ~Clear() {
      d.armed = false;
      i.now = nullptr;
    }
  } clear{*deadline, *interrupt};
  auto failed = [&](const boost::system::error_code& ec) {
    return ConnectFailed{deadline->expired ? "connection timed out (no answer from the service in " +
                                                 seconds_text(options.connect_timeout) + ")"
                                           : ec.message()};
  };

  auto [resolve_error, endpoints] = co_await lookup.resolve(endpoint->host, endpoint->port);
  if (resolve_error) co_return failed(resolve_error);
  if (auto ec = co_await connect_service_socket(socket, endpoints)) co_return failed(ec);
  auto close_socket = [](tcp::socket& s) {
    boost::system::error_code ignored;
    s.close(ignored);
  };

  // The WebSocket handshake over the connected stream, then the connection's life.
  auto open_and_serve = [&](auto& ws) -> asio::awaitable<std::optional<ConnectFailed>> {
    if (auto [ec] = co_await ws.async_handshake(endpoint->host_header, endpoint->target, use_tuple);
        ec || deadline->expired)
      co_return failed(ec);
    deadline->armed = false;
    log()->info("connected to {}", url);
    co_await serve(ws, token, printers, state, stop, *interrupt, options);
    co_return std::nullopt;
  };

  if (!endpoint->tls) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    interrupt->now = [&] { close_socket(beast::get_lowest_layer(ws)); };
    configure(ws, options);
    co_return co_await open_and_serve(ws);
  }

  auto tls = make_tls_client_context();
  websocket::stream<TlsStream> ws(std::move(socket), tls);
  interrupt->now = [&] { close_socket(beast::get_lowest_layer(ws)); };
  configure(ws, options);
  if (!prepare_tls_peer(ws.next_layer().native_handle(), endpoint->host))
    co_return ConnectFailed{"cannot set up TLS for " + endpoint->host};
  if (auto [ec] = co_await ws.next_layer().async_handshake(use_tuple); ec || deadline->expired) co_return failed(ec);
  co_return co_await open_and_serve(ws);
}

// Sleeps, unless the stop signal interrupts first.
asio::awaitable<void> pause(std::chrono::milliseconds delay, Interrupt& interrupt) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  interrupt.now = [&] { timer.cancel(); };
  co_await timer.async_wait(use_tuple);
  interrupt.now = nullptr;
}

}  // namespace

std::string normalize_wss_url(std::string_view address) {
  const std::string trimmed(trim(address));
  auto replace_prefix = [&](std::string_view from, std::string_view to) {
    return std::string(to) + trimmed.substr(from.size());
  };
  if (trimmed.starts_with("ws://") || trimmed.starts_with("wss://")) return trimmed;
  if (trimmed.starts_with("http://")) return replace_prefix("http://", "ws://");
  if (trimmed.starts_with("https://")) return replace_prefix("https://", "wss://");
  return "wss://" + trimmed;
}

asio::awaitable<void> handle_control_text(std::string_view text, SharedState& state,
                                          const std::shared_ptr<ConnectionSink>& sink,
                                          const std::shared_ptr<StreamTable>& table, const PrinterList& printers) {
  auto message = protocol::read_control_message(text);
  if (!message) {
    log()->warn("bad control: {}", escape_for_log(utf8_prefix(message.error(), max_service_text)));
    co_return;
  }
  if (auto* registered = std::get_if<protocol::Registered>(&*message)) {
    state.set_bridge(BridgePhase::online, std::string(texts::bridge_active));
    state.set_relay_ports(registered->printers);
    const auto ports = boost::json::serialize(boost::json::value_from(registered->printers));
    log()->info("relay ports: {}", escape_for_log(utf8_prefix(ports, max_service_text)));
  } else if (auto* error = std::get_if<protocol::Error>(&*message)) {
    state.set_bridge(BridgePhase::reconnecting,
                     std::string(texts::error_prefix) + std::string(utf8_prefix(error->message, max_service_text)));
  } else if (auto* open = std::get_if<protocol::Open>(&*message)) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(ex), run_stream(open->stream_id, open->lan_ip, open->port, printers, sink, table),
                   asio::detached);
  } else if (auto* close = std::get_if<protocol::Close>(&*message)) {
    table->remove(close->stream_id);
  } else if (std::holds_alternative<protocol::Ping>(*message)) {
    const protocol::ControlMessage pong = protocol::Pong{};
    co_await sink->send(pong);
  }
}

asio::awaitable<void> run_bridge_loop(std::string url, std::string token, std::vector<protocol::PrinterSpec> printers,
                                      std::shared_ptr<SharedState> state, StopReceiver stop, TunnelOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  auto interrupt = std::make_shared<Interrupt>();
  asio::co_spawn(ex, watch_stop(stop, interrupt), asio::detached);
  const PrinterList shared_printers = std::make_shared<const std::vector<protocol::PrinterSpec>>(std::move(printers));

  // The stop path has already written "Stopped"; a stopped loop writes nothing more, so that it can never
  // overwrite the status of a newer loop.
  for (auto phase = BridgePhase::connecting; !stop.should_end(); phase = BridgePhase::reconnecting) {
    state->set_bridge(phase, std::string(texts::connecting_to_server));
    auto failed = co_await run_connection(url, token, shared_printers, state, stop, interrupt, options);
    if (stop.should_end()) break;
    if (failed) state->set_bridge(BridgePhase::reconnecting, std::string(texts::error_prefix) + failed->text);
    state->set_bridge(BridgePhase::reconnecting, std::string(texts::reconnecting));
    co_await pause(options.reconnect_delay, *interrupt);
  }
}

}  // namespace tolvane
