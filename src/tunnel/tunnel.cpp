#include "tunnel/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "common/asio_names.hpp"
#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/secrets.hpp"
#include "common/text.hpp"
#include "state/status_texts.hpp"
#include "tunnel/connect_race.hpp"
#include "tunnel/endpoint.hpp"
#include "tunnel/liveness.hpp"
#include "tunnel/socket_facts.hpp"
#include "tunnel/tls_stream.hpp"

namespace tolvane {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

// Texts from the service (its errors, relay port ids, what could not be read) are cut to this many bytes before
// they reach the log or the status: a hostile service could send a megabyte.
constexpr std::size_t max_service_text = 1024;

// A receive buffer of fixed size: Linux would let it grow to megabytes, and while the read loop waits for room
// in one stream's queue, every byte the service has pushed ahead sits there in front of the other streams' data.
// The window still covers a fast link's bandwidth-delay product (the kernel doubles the value for its own
// bookkeeping). Set before connecting, so that the window scale fits it.
constexpr int service_receive_buffer = 256 * 1024;

// What may wait unsent in the kernel: on a slow uplink, megabytes there would hold every ping, pong and MQTT
// message back by seconds; above it, the bridge's own queue decides what goes first.
constexpr std::size_t service_unsent_limit = 32 * 1024;

std::shared_ptr<spdlog::logger> log() { return logger(log_target::tunnel); }

// A text of the service as the bridge keeps it: cut, and without the key, which a service may quote back in an
// error; hidden here, it reaches neither the status nor a log line nor a report.
std::string service_text(std::string_view text, std::string_view key) {
  const auto kept = utf8_prefix(text, max_service_text);
  return hide_secrets(kept, {std::string(key)}, kept.size() < text.size());
}

// Writes a line that a text of the service caused, `text()` only when it fits the loop's budget for `kind`.
template <class Text>
void log_service_line(LogLimit& limit, spdlog::level::level_enum level, std::string_view kind, Text text) {
  const auto verdict = limit.admit(kind, LogLimit::Clock::now());
  if (verdict.held_back > 0) log()->log(level, "{}", limit.held_back_line(kind, verdict.held_back));
  if (verdict.write) log()->log(level, "{}", text());
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  return "connection timed out (no answer from the service in " + seconds_text(limit) + ")";
}

// How one attempt ended.
struct Attempt {
  enum class Kind { stopped, lost, failed } kind = Kind::lost;
  std::string text;  // why it failed
};

Attempt failed(std::string text) { return {Attempt::Kind::failed, std::move(text)}; }

// The printers a loop registers, its record of their links, and its budget of lines the service's texts cause
// (one budget for all its connections: a service does not earn a new one by reconnecting).
struct LoopPrinters {
  PrinterList list;
  std::shared_ptr<PrinterHealth> health;
  std::shared_ptr<LogLimit> service_lines;
};

// What the read loop, the writer and the watchers of one connection share; touched only on the loop's strand.
struct Connection {
  Connection(const asio::any_io_executor& ex, const TunnelOptions& options, tcp::socket& lowest)
      : sink(std::make_shared<ConnectionSink>(ex)),
        table(std::make_shared<StreamTable>(ex, options.max_streams, options.max_queued_bytes)),
        liveness(options.liveness, read_clocks()),
        tick(ex),
        registered(ex, asio::steady_timer::time_point::max()),
        ended(ex, 1),
        socket(lowest) {}

  // Gives the connection up, whoever notices first: reads and writes end, and every stream closes now, even
  // one whose printer stopped reading.
  void end() {
    if (over) return;
    over = true;
    ended.close();
    sink->close();
    table->close_all();
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  std::shared_ptr<ConnectionSink> sink;
  std::shared_ptr<StreamTable> table;
  Liveness liveness;
  asio::steady_timer tick;  // the liveness watch's next look
  asio::steady_timer registered;  // never expires: cancelled when the service accepts the registration
  // Nothing is ever sent here: a wait on it returns when the connection ends, also one begun after that.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
  tcp::socket& socket;
  bool over = false;
};

// Reads messages until the connection is lost or stopped; every message is handled before the next is read.
template <class WebSocket>
asio::awaitable<void> read_messages(WebSocket& ws, SharedState& state, const StopReceiver& stop, Connection& c,
                                    const LoopPrinters& printers, std::string_view key, FirstOutcome& first,
                                    const TunnelOptions& options) {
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
      const auto effect =
          co_await handle_control_text(std::string_view(static_cast<const char*>(data.data()), data.size()), state,
                                       c.sink, c.table, printers.list, printers.health, key,
                                       *printers.service_lines, options.stall);
      if (effect == ControlEffect::registered) {
        first.report({BridgeOutcome::Kind::registered, {}});
        c.registered.cancel();
      }
      if (effect == ControlEffect::refused) first.report({BridgeOutcome::Kind::refused, state.bridge_message()});
      if (effect == ControlEffect::abusive) {
        log()->warn("connection ended: too many streams requested");
        break;
      }
    } else {
      c.liveness.hold(true, read_clocks());
      co_await route_data_frame(buffer, *c.table, options.stall.queue);
      c.liveness.hold(false, read_clocks());
    }
    buffer.clear();
  }
  c.end();
}

// Writes what the sink holds until it closes or a write fails. After a stop only the goodbye goes out.
template <class WebSocket>
asio::awaitable<void> write_messages(WebSocket& ws, Connection& c, const StopReceiver& stop,
                                     const TunnelOptions& options) {
  ConnectionSink& sink = *c.sink;
  while (auto message = co_await sink.next()) {
    boost::system::error_code ec;
    switch (message->kind) {
      case OutgoingMessage::Kind::close: {
        asio::steady_timer limit(co_await asio::this_coro::executor, options.close_timeout);
        co_await (ws.async_close(websocket::close_code(message->close_code), use_tuple) ||
                  limit.async_wait(use_tuple));
        c.end();
        co_return;
      }
      case OutgoingMessage::Kind::ping:
        if (!stop.should_end()) std::tie(ec) = co_await ws.async_ping({}, use_tuple);
        break;
      case OutgoingMessage::Kind::text:
      case OutgoingMessage::Kind::binary:
        if (!stop.should_end()) {
          ws.text(message->kind == OutgoingMessage::Kind::text);
          std::tie(ec, std::ignore) = co_await ws.async_write(message->bytes.cdata(), use_tuple);
        }
        if (message->kind == OutgoingMessage::Kind::binary) sink.recycle(std::move(message->bytes));
        break;
    }
    if (ec) break;
  }
  c.end();
}

// Asks a quiet service whether it is still there, and gives the connection up when it does not answer. Wakes
// when something falls due, and at least every Liveness::sleep_check, so that a wake from sleep is noticed.
asio::awaitable<void> watch_liveness(Connection& c) {
  const int fd = c.socket.native_handle();
  while (!c.over) {
    const auto now = read_clocks();
    if (auto counters = transport_counters(fd)) c.liveness.transport(*counters, now);
    if (peer_hung_up(fd)) {
      log()->warn("websocket closed");
      c.end();
      break;
    }
    switch (c.liveness.check(now)) {
      case Liveness::Step::wait: break;
      case Liveness::Step::ping: c.sink->try_ping(); break;
      case Liveness::Step::dead:
        log()->warn("connection given up: {}", c.liveness.reason());
        c.end();
        co_return;
    }
    c.tick.expires_after(c.liveness.next_check(now));
    co_await (c.tick.async_wait(use_tuple) || c.ended.async_receive(use_tuple));
  }
}

// On a stop, says goodbye: streams end, a WebSocket close with the stop's code goes out ahead of anything
// queued, and the socket closes when the service has answered it or the close timeout has passed.
asio::awaitable<void> watch_stop(Connection& c, StopReceiver stop, const TunnelOptions& options) {
  co_await (stop.changed() || c.ended.async_receive(use_tuple));
  if (c.over) co_return;
  c.table->close_all();
  c.sink->close_with(static_cast<std::uint16_t>(stop.reason()));
  asio::steady_timer limit(co_await asio::this_coro::executor, options.close_timeout);
  co_await (limit.async_wait(use_tuple) || c.ended.async_receive(use_tuple));
  c.end();
}

// Looks at the printers right after the registration and then every check period, while the connection lasts.
asio::awaitable<void> watch_printers(Connection& c, PrinterHealth& health, const PrinterCheckOptions& options) {
  co_await (c.registered.async_wait(use_tuple) || c.ended.async_receive(use_tuple));
  asio::steady_timer next(co_await asio::this_coro::executor);
  while (!c.over) {
    co_await (check_printers(health, options.limit) || c.ended.async_receive(use_tuple));
    next.expires_after(options.period);
    co_await (next.async_wait(use_tuple) || c.ended.async_receive(use_tuple));
  }
}

// Registers and serves one connected WebSocket until it is lost or the loop is stopped.
template <class WebSocket>
asio::awaitable<Attempt> serve(WebSocket& ws, const std::string& token, const LoopPrinters& printers,
                               SharedState& state, const StopReceiver& stop, FirstOutcome& first,
                               const TunnelOptions& options) {
  if (stop.should_end()) co_return Attempt{Attempt::Kind::stopped, {}};
  const std::string registration = protocol::write_control_message(protocol::Register{token, *printers.list});
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(registration), use_tuple); ec) {
    log()->error("bridge loop: {}", ec.message());
    co_return failed(ec.message());
  }
  Connection c(co_await asio::this_coro::executor, options, beast::get_lowest_layer(ws));
  // Pings and pongs arrive inside reads and are answered there; they are life all the same.
  ws.control_callback([&c](websocket::frame_type, beast::string_view) { c.liveness.heard(read_clocks()); });
  try {
    co_await (read_messages(ws, state, stop, c, printers, token, first, options) && write_messages(ws, c, stop, options) &&
              watch_liveness(c) && watch_stop(c, stop, options) &&
              watch_printers(c, *printers.health, options.printer_check));
  } catch (...) {
    c.end();  // however serving ends, the streams end with it
    ws.control_callback();
    throw;
  }
  ws.control_callback();
  co_return Attempt{stop.should_end() ? Attempt::Kind::stopped : Attempt::Kind::lost, {}};
}

template <class WebSocket>
void configure(WebSocket& ws, const TunnelOptions& options) {
  ws.read_message_max(options.max_message_size);
  ws.auto_fragment(false);
  // A client masks what it sends in this buffer: room for a whole frame means one socket write per frame.
  ws.write_buffer_bytes(stream_read_buffer_size + 1024);
}

// The TLS handshake where there is TLS, then the WebSocket upgrade.
template <class WebSocket>
asio::awaitable<boost::system::error_code> open_websocket(WebSocket& ws, const Endpoint& endpoint) {
  if constexpr (std::is_same_v<typename WebSocket::next_layer_type, TlsStream>) {
    if (auto [ec] = co_await ws.next_layer().async_handshake(use_tuple); ec) co_return ec;
  }
  auto [ec] = co_await ws.async_handshake(endpoint.host_header, endpoint.target, use_tuple);
  co_return ec;
}

// Every step of the connect is raced against the deadline and the stop; whatever loses is cancelled.
struct ConnectRace {
  asio::steady_timer& deadline;
  StopReceiver stop;
  std::chrono::milliseconds limit;

  template <class T>
  asio::awaitable<std::variant<Attempt, T>> step(asio::awaitable<T> work) {
    auto outcome = co_await (std::move(work) || deadline.async_wait(use_tuple) || stop.changed());
    if (outcome.index() == 1) co_return failed(timed_out_text(limit));
    if (outcome.index() == 2) co_return Attempt{Attempt::Kind::stopped, {}};
    co_return std::get<0>(std::move(outcome));
  }
};

template <class WebSocket>
asio::awaitable<Attempt> upgrade_and_serve(WebSocket& ws, const Endpoint& endpoint, ConnectRace& race,
                                           const std::string& url, const std::string& token,
                                           const LoopPrinters& printers, SharedState& state, FirstOutcome& first,
                                           const TunnelOptions& options) {
  configure(ws, options);
  auto opened = co_await race.step(open_websocket(ws, endpoint));
  if (auto* attempt = std::get_if<Attempt>(&opened)) co_return std::move(*attempt);
  if (auto ec = std::get<1>(opened)) co_return failed(ec.message());
  race.deadline.cancel();
  log()->info("connected to {}", url);
  co_return co_await serve(ws, token, printers, state, race.stop, first, options);
}

// The connect, from name lookup to WebSocket handshake, against one deadline and the stop; then, when it
// succeeded, the connection's whole life.
asio::awaitable<Attempt> run_connection(const std::string& url, const std::string& token, const LoopPrinters& printers,
                                        SharedState& state, const StopReceiver& stop, FirstOutcome& first,
                                        const TunnelOptions& options) {
  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return failed(endpoint.error());
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, options.connect_timeout);
  ConnectRace race{deadline, stop, options.connect_timeout};

  HostLookup lookup(ex);
  auto looked_up = co_await race.step(lookup.resolve(endpoint->host, endpoint->port));
  if (auto* attempt = std::get_if<Attempt>(&looked_up)) co_return std::move(*attempt);
  auto [resolve_error, results] = std::get<1>(std::move(looked_up));
  if (resolve_error) co_return failed(resolve_error.message());

  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint());
  RaceOptions race_options{options.connect_stagger, [](tcp::socket& socket) {
                             boost::system::error_code ignored;
                             socket.set_option(asio::socket_base::receive_buffer_size(service_receive_buffer), ignored);
                           }};
  auto raced = co_await race.step(race_connect(std::move(addresses), race_options));
  if (auto* attempt = std::get_if<Attempt>(&raced)) co_return std::move(*attempt);
  auto [connect_error, socket] = std::get<1>(std::move(raced));
  if (connect_error) co_return failed(connect_error.message());
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Keep-alive probes as a second line behind the pings: they find a vanished peer even while the bridge holds
  // back reading.
  keep_alive(socket.native_handle(), 15, 5, 3);
  limit_unsent(socket.native_handle(), service_unsent_limit);

  if (!endpoint->tls) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    co_return co_await upgrade_and_serve(ws, *endpoint, race, url, token, printers, state, first, options);
  }
  auto tls = make_tls_client_context();
  websocket::stream<TlsStream> ws(std::move(socket), tls);
  if (!prepare_tls_peer(ws.next_layer().native_handle(), endpoint->host))
    co_return failed("cannot set up TLS for " + endpoint->host);
  co_return co_await upgrade_and_serve(ws, *endpoint, race, url, token, printers, state, first, options);
}

bool is_loopback_host(const std::string& host) {
  if (ascii_lower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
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

Result<std::string> check_service_url(std::string_view address) {
  // Another scheme would otherwise read as a host name: "ftp://host" as the host "ftp".
  const auto scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string scheme(trim(address.substr(0, scheme_end)));
    const bool plain_scheme = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (plain_scheme && scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https")
      return fail("unsupported URL scheme \"" + scheme + "\": the service's address begins with wss:// (or https://)");
  }
  std::string url = normalize_wss_url(address);
  auto endpoint = parse_endpoint(url);
  if (!endpoint) return Failure{endpoint.error()};
  if (!endpoint->tls && !is_loopback_host(endpoint->host))
    return fail("ws:// would send the bridge key unencrypted to " + endpoint->host +
                "; use wss:// (ws:// is only for this machine)");
  return url;
}

void FirstOutcome::report(BridgeOutcome outcome) {
  channel_.try_send(boost::system::error_code{}, std::move(outcome));
}

asio::awaitable<std::optional<BridgeOutcome>> FirstOutcome::wait(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (channel_.async_receive(use_tuple) || timer.async_wait(use_tuple));
  if (outcome.index() == 1) co_return std::nullopt;
  auto [ec, reported] = std::get<0>(std::move(outcome));
  if (ec) co_return std::nullopt;
  co_return std::move(reported);
}

asio::awaitable<ControlEffect> handle_control_text(std::string_view text, SharedState& state,
                                                   const std::shared_ptr<ConnectionSink>& sink,
                                                   const std::shared_ptr<StreamTable>& table,
                                                   const PrinterList& printers,
                                                   const std::shared_ptr<PrinterHealth>& health, std::string_view key,
                                                   LogLimit& service_lines, StallLimits limits) {
  auto message = protocol::read_control_message(text);
  if (!message) {
    log_service_line(service_lines, spdlog::level::warn, "bad control",
                     [&] { return "bad control: " + escape_for_log(service_text(message.error(), key)); });
    co_return ControlEffect::none;
  }
  if (auto* registered = std::get_if<protocol::Registered>(&*message)) {
    // Only printers this bridge registered, each once: a service could name a million.
    std::vector<RelayPortMap> ports_of_ours;
    for (const auto& p : registered->printers) {
      const bool ours = std::any_of(printers->begin(), printers->end(), [&](const auto& r) { return r.id == p.id; });
      const bool again = std::any_of(ports_of_ours.begin(), ports_of_ours.end(), [&](const auto& q) { return q.id == p.id; });
      if (ours && !again) ports_of_ours.push_back(p);
    }
    state.set_bridge(BridgePhase::online, std::string(texts::bridge_active));
    state.set_relay_ports(ports_of_ours);
    log_service_line(service_lines, spdlog::level::info, "relay ports", [&] {
      const auto ports = boost::json::serialize(boost::json::value_from(ports_of_ours));
      return "relay ports: " + escape_for_log(utf8_prefix(ports, max_service_text));
    });
    co_return ControlEffect::registered;
  }
  if (auto* error = std::get_if<protocol::Error>(&*message)) {
    state.set_bridge(BridgePhase::refused, std::string(texts::error_prefix) + service_text(error->message, key));
    co_return ControlEffect::refused;
  }
  if (auto* open = std::get_if<protocol::Open>(&*message)) {
    // Checked before anything is kept: a flood of opens costs a short refusal each, not a task or a copy each.
    std::string_view refusal_reason;
    if (!is_registered_target(*printers, open->lan_ip, open->port)) {
      refusal_reason = not_a_printer_port;
    } else {
      switch (table->admit(open->stream_id)) {
        case StreamTable::Admission::admitted: break;
        case StreamTable::Admission::too_many: refusal_reason = too_many_streams; break;
        // The service lost track of its ids: the stream that has the id ends too (with its own Close), so that no
        // end is ever announced for an id that still carries data.
        case StreamTable::Admission::id_in_use:
          table->remove(open->stream_id);
          refusal_reason = stream_id_in_use;
          break;
      }
    }
    if (!refusal_reason.empty()) {
      const protocol::ControlMessage refusal = protocol::OpenErr{open->stream_id, std::string(refusal_reason)};
      // Refusals that cannot even be queued: the service asks on and reads nothing.
      co_return sink->try_send(refusal) || sink->over() ? ControlEffect::none : ControlEffect::abusive;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(ex),
                   run_stream(open->stream_id, open->lan_ip, open->port, sink, table, health, limits),
                   log_escape("stream " + std::to_string(open->stream_id)));
  } else if (auto* close = std::get_if<protocol::Close>(&*message)) {
    table->remove(close->stream_id);
  } else if (std::holds_alternative<protocol::Ping>(*message)) {
    // A service that reads nothing cannot take a pong either; it is not waited for.
    (void)sink->try_send(protocol::ControlMessage(protocol::Pong{}));
  }
  co_return ControlEffect::none;
}

asio::awaitable<void> run_bridge_loop(std::string url, std::string token, std::vector<protocol::PrinterSpec> printers,
                                      std::shared_ptr<SharedState> state, StopReceiver stop, TunnelOptions options,
                                      std::shared_ptr<FirstOutcome> first, std::shared_ptr<PrinterHealth> health) {
  const auto ex = co_await asio::this_coro::executor;
  if (!first) first = std::make_shared<FirstOutcome>(ex);
  // Whoever waits for the loop (a quitting program) learns that it has said its goodbye, however it ends.
  struct Ended {
    StopReceiver& stop;
    ~Ended() { stop.ended(); }
  } ended{stop};
  if (!health) health = std::make_shared<PrinterHealth>(printers);
  const LoopPrinters loop_printers{std::make_shared<const std::vector<protocol::PrinterSpec>>(std::move(printers)),
                                   std::move(health), std::make_shared<LogLimit>()};

  // The stop path has already written "Stopped"; a stopped loop writes nothing more, so that it can never
  // overwrite the status of a newer loop.
  for (auto phase = BridgePhase::connecting; !stop.should_end(); phase = BridgePhase::reconnecting) {
    state->set_bridge(phase, std::string(texts::connecting_to_server));
    Attempt attempt;
    try {
      attempt = co_await run_connection(url, token, loop_printers, *state, stop, *first, options);
    } catch (const std::exception& e) {
      // A thread that could not be created, a TLS context that could not be made: this attempt failed.
      attempt = failed(e.what());
    }
    if (stop.should_end()) break;
    if (attempt.kind == Attempt::Kind::failed) {
      const std::string text = std::string(texts::error_prefix) + attempt.text;
      state->set_bridge(BridgePhase::reconnecting, text);
      first->report({BridgeOutcome::Kind::failed, text});
    }
    state->set_bridge(BridgePhase::reconnecting, std::string(texts::reconnecting));
    asio::steady_timer pause(ex, options.reconnect_delay);
    co_await (pause.async_wait(use_tuple) || stop.changed());
  }
  for (const auto& [kind, count] : loop_printers.service_lines->take_held_back())
    log()->info("{}", loop_printers.service_lines->held_back_line(kind, count));
  first->report({BridgeOutcome::Kind::stopped, {}});
}

}  // namespace tolvane
