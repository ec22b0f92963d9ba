// The stand-ins of the slow-link benchmark: a printer beside the bridge (an MQTT port that echoes, a camera that
// pushes at a steady rate) and a WebSocket service that answers registrations, opens both streams and asks over
// MQTT, noting what it saw. Each runs its own io_context on its own thread; their sockets are made inside the
// namespace of their side.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/shaped_link.hpp"
#include "tolvane/protocol/control_message.hpp"
#include "tolvane/protocol/data_frame.hpp"

namespace tolvane::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using tolvane::testing::ShapedLink;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The printer sits on the bridge's side on an address of its own; MQTT is on the port a printer given by address
// gets by default.
inline constexpr const char* printer_ip = "10.213.10.50";
inline constexpr std::uint16_t mqtt_port = 8883;
inline constexpr std::uint16_t camera_port = 6000;
inline constexpr std::uint16_t service_port = 8080;
inline constexpr const char* uplink = "tbf rate 2mbit burst 32kbit latency 400ms";

// The camera pushes 4 Mbit/s in frames of a twentieth of a second.
inline constexpr auto camera_period = 50ms;
inline constexpr std::size_t camera_frame = 4'000'000 / 8 / 20;
inline constexpr std::size_t request_size = 100;
inline constexpr std::uint32_t mqtt_stream = 1, camera_stream = 2;

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Runs `work` inside a namespace and waits for it; what it throws comes out here.
inline void run_inside(const std::string& name, const std::function<void()>& work) {
  std::exception_ptr failure;
  ShapedLink::inside(name, [&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

inline tcp::acceptor listen_on(asio::io_context& io, const char* ip, std::uint16_t port) {
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address(ip), port);
  acceptor.open(at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen();
  return acceptor;
}

// ---- the printer: one coroutine per connection, on one thread of its own

class Printer {
 public:
  explicit Printer(const ShapedLink& link) {
    run_inside(link.bridge(), [&] {
      mqtt_.emplace(listen_on(io_, printer_ip, mqtt_port));
      camera_.emplace(listen_on(io_, printer_ip, camera_port));
    });
    asio::co_spawn(io_, accept(*mqtt_, &Printer::echo), asio::detached);
    asio::co_spawn(io_, accept(*camera_, &Printer::push), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Printer() {
    io_.stop();
    thread_.join();
  }

 private:
  using Serve = asio::awaitable<void> (*)(tcp::socket);

  static asio::awaitable<void> accept(tcp::acceptor& acceptor, Serve serve) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> echo(tcp::socket socket) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) co_return;
      std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_tuple);
      if (ec) co_return;
    }
  }

  static asio::awaitable<void> push(tcp::socket socket) {
    const std::vector<char> frame(camera_frame, 'v');
    asio::steady_timer timer(socket.get_executor());
    auto due = Clock::now();
    for (;;) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), use_tuple);
      if (ec) co_return;
      // A camera that could not send in time does not make up for it in a burst: the next frame is simply late.
      due = std::max(due + camera_period, Clock::now());
      timer.expires_at(due);
      co_await timer.async_wait(use_tuple);
    }
  }

  asio::io_context io_;
  std::optional<tcp::acceptor> mqtt_, camera_;
  std::thread thread_;
};

// ---- the service stand-in: answers every registration; under load opens both streams and asks over MQTT

struct Request {
  Clock::time_point sent;
  double round_trip_ms = -1;  // until answered
  bool lost = false;          // its connection ended first
};

// What the service saw. Requests and camera bytes count only inside the measured window.
struct Seen {
  Clock::time_point first_handshake, measure_from, measure_to;
  std::vector<Request> requests;
  std::uint64_t camera_bytes = 0;
  std::vector<double> handshakes;                      // seconds after the first
  std::vector<std::pair<double, std::string>> ended;  // seconds after the first, why
  std::vector<std::string> refusals;                  // open_err texts
};

struct Plan {
  bool load = false;
  std::string congestion_control = "reno";
  // How often the service asks over MQTT; zero for a service that sends nothing once the streams are open.
  std::chrono::milliseconds request_period{200};
  std::chrono::duration<double> warm_up{5}, measured{30}, grace{30};
};

class Service {
 public:
  Service(const ShapedLink& link, Plan plan) : plan_(plan) {
    run_inside(link.service(), [&] { acceptor_.emplace(listen_on(io_, ShapedLink::service_ip, service_port)); });
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Service() { stop(); }

  static std::string url() {
    return "ws://" + std::string(ShapedLink::service_ip) + ":" + std::to_string(service_port) + "/bridge";
  }
  bool registered() const { return registered_; }
  bool done() const { return done_; }
  // Ends the service; what it saw stays readable.
  const Seen& stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  struct Pending {
    std::uint64_t end;  // the echo's byte count once this request is back
    Clock::time_point sent;
    std::optional<std::size_t> counted;  // its place in seen_.requests
  };
  struct Session {
    explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<tcp::socket> ws;
    int number = 0;
    bool mqtt_open = false, over = false;
    std::uint64_t sent = 0, echoed = 0;
    std::deque<Pending> pending;
  };

  double since_first(Clock::time_point t) const { return seconds_between(seen_.first_handshake, t); }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io_, serve(std::make_shared<Session>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<bool> send_text(Session& s, const protocol::ControlMessage& m) {
    const auto text = protocol::write_control_message(m);
    s.ws.text(true);
    auto [ec, n] = co_await s.ws.async_write(asio::buffer(text), use_tuple);
    co_return !ec;
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    s->ws.read_message_max(64 << 20);
    if (auto [ec] = co_await s->ws.async_accept(use_tuple); ec) co_return;
    const auto now = Clock::now();
    if (sessions_ == 0) {
      seen_.first_handshake = now;
      seen_.measure_from = now + std::chrono::duration_cast<Clock::duration>(plan_.warm_up);
      seen_.measure_to = seen_.measure_from + std::chrono::duration_cast<Clock::duration>(plan_.measured);
      if (plan_.load) asio::co_spawn(io_, finish(), asio::detached);
    }
    s->number = ++sessions_;
    seen_.handshakes.push_back(since_first(now));

    beast::flat_buffer buffer;
    auto [ec, n] = co_await s->ws.async_read(buffer, use_tuple);
    auto registration = protocol::read_control_message(beast::buffers_to_string(buffer.cdata()));
    if (ec || !registration || !std::holds_alternative<protocol::Register>(*registration)) co_return;
    // Messages are named before they are sent: GCC 12 destroys temporaries of a co_await expression twice.
    protocol::Registered registered;
    for (const auto& p : std::get<protocol::Register>(*registration).printers) registered.printers.push_back({p.id, 1, 2});
    const protocol::ControlMessage answer = registered;
    if (!co_await send_text(*s, answer)) co_return;
    registered_ = true;
    if (plan_.load) {
      const protocol::ControlMessage mqtt = protocol::Open{mqtt_stream, printer_ip, mqtt_port};
      const protocol::ControlMessage camera = protocol::Open{camera_stream, printer_ip, camera_port};
      if (!co_await send_text(*s, mqtt) || !co_await send_text(*s, camera)) co_return;
      if (plan_.request_period.count() > 0) asio::co_spawn(io_, ask(s), asio::detached);
    }
    co_await read(*s);
  }

  // Reads everything the bridge sends, as fast as it comes.
  asio::awaitable<void> read(Session& s) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await s.ws.async_read(buffer, use_tuple);
      const auto now = Clock::now();
      if (ec) {
        seen_.ended.emplace_back(since_first(now), ec.message());
        break;
      }
      const auto data = buffer.cdata();
      if (s.ws.got_text()) {
        const auto m = protocol::read_control_message(beast::buffers_to_string(data));
        if (m && std::holds_alternative<protocol::OpenOk>(*m) && std::get<protocol::OpenOk>(*m).stream_id == mqtt_stream)
          s.mqtt_open = true;
        if (m && std::holds_alternative<protocol::OpenErr>(*m)) seen_.refusals.push_back(std::get<protocol::OpenErr>(*m).message);
        continue;
      }
      const auto frame = protocol::decode_data_frame(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
      if (!frame) continue;
      if (frame->stream_id == camera_stream && now >= seen_.measure_from && now < seen_.measure_to)
        seen_.camera_bytes += frame->payload.size();
      if (frame->stream_id != mqtt_stream) continue;
      s.echoed += frame->payload.size();
      for (; !s.pending.empty() && s.pending.front().end <= s.echoed; s.pending.pop_front())
        if (const auto i = s.pending.front().counted)
          seen_.requests[*i].round_trip_ms = std::chrono::duration<double, std::milli>(now - s.pending.front().sent).count();
    }
    s.over = true;
    for (const auto& p : s.pending)
      if (p.counted) seen_.requests[*p.counted].lost = true;
    s.pending.clear();
  }

  // One MQTT-sized request per period on the newest connection, once its MQTT stream is open.
  asio::awaitable<void> ask(std::shared_ptr<Session> s) {
    const std::string payload(request_size, 'm');
    std::vector<std::uint8_t> frame;
    asio::steady_timer timer(io_);
    for (auto due = Clock::now() + plan_.request_period;; due += plan_.request_period) {
      timer.expires_at(due);
      co_await timer.async_wait(use_tuple);
      const auto now = Clock::now();
      if (s->over || now >= seen_.measure_to) co_return;
      if (s->number != sessions_ || !s->mqtt_open) continue;
      std::optional<std::size_t> counted;
      if (now >= seen_.measure_from) {
        counted = seen_.requests.size();
        seen_.requests.push_back({now});
      }
      s->sent += payload.size();
      s->pending.push_back({s->sent, now, counted});
      protocol::encode_data_frame_into(frame, mqtt_stream,
                                       std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
      s->ws.binary(true);
      if (auto [ec, n] = co_await s->ws.async_write(asio::buffer(frame), use_tuple); ec) co_return;
    }
  }

  // After the window, waits for the answers still on their way (up to the grace time), then ends the run.
  asio::awaitable<void> finish() {
    asio::steady_timer timer(io_, seen_.measure_to);
    co_await timer.async_wait(use_tuple);
    const auto give_up = Clock::now() + std::chrono::duration_cast<Clock::duration>(plan_.grace);
    auto open = [this] {
      return std::any_of(seen_.requests.begin(), seen_.requests.end(),
                         [](const Request& r) { return r.round_trip_ms < 0 && !r.lost; });
    };
    while (open() && Clock::now() < give_up) {
      timer.expires_after(100ms);
      co_await timer.async_wait(use_tuple);
    }
    done_ = true;
  }

  Plan plan_;
  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  int sessions_ = 0;
  Seen seen_;
  std::atomic<bool> registered_{false}, done_{false};
  std::thread thread_;
};

}  // namespace tolvane::bench
