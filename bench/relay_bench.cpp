// Measures the bridge as users feel it, beside a reference relay (socat) carrying the same bytes on loopback.
//
// The bridge runs as the real headless binary in its own process (so its memory and CPU are its own), against
// a WebSocket service and printer stand-ins in this process. Prints a Markdown table.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <netinet/tcp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lan/discovery.hpp"
#include "support/netns.hpp"
#include "support/spawn.hpp"
#include "support/test_certificates.hpp"
#include "tolvane/protocol/control_message.hpp"
#include "tolvane/protocol/data_frame.hpp"
#include "tunnel/tunnel.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace protocol = tolvane::protocol;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t mqtt_port = 8883;
constexpr std::uint16_t camera_port = 6000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- printers: blocking servers on 0.0.0.0 (every 127.x address reaches them)

class Printer {
 public:
  enum class Mode { echo, source, sink, silent };  // silent: accepts and never reads
  Printer(std::uint16_t port, Mode mode, std::size_t source_bytes = 0) : mode_(mode), source_bytes_(source_bytes) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::address_v4::any(), port});
    acceptor_.listen(1024);
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        s.set_option(tcp::no_delay(true));
        if (mode_ == Mode::silent) {
          silent_.push_back(std::move(s));
          continue;
        }
        std::size_t slot = 0;
        {
          std::lock_guard lock(mutex_);
          slot = sockets_.size();
          sockets_.push_back(s.native_handle());
        }
        workers_.emplace_back([this, slot, s = std::move(s)]() mutable {
          serve(s);
          std::lock_guard lock(mutex_);
          sockets_[slot] = -1;  // closed under the lock, so the destructor never shuts down a reused number
          boost::system::error_code ignored;
          s.close(ignored);
        });
      }
    });
  }
  ~Printer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    // The workers' sockets belong to io_: they must be gone before it is.
    {
      std::lock_guard lock(mutex_);
      for (int fd : sockets_)
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
  }
  std::size_t received() const { return received_; }

 private:
  void serve(tcp::socket& s) {
    std::vector<char> buffer(256 * 1024);
    boost::system::error_code ec;
    if (mode_ == Mode::source) {
      for (std::size_t sent = 0; sent < source_bytes_ && !ec;)
        sent += asio::write(s, asio::buffer(buffer.data(), std::min(buffer.size(), source_bytes_ - sent)), ec);
      return;
    }
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buffer), ec);
      if (ec) return;
      if (mode_ == Mode::sink)
        received_ += n;
      else
        asio::write(s, asio::buffer(buffer.data(), n), ec);
    }
  }
  Mode mode_;
  std::size_t source_bytes_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> workers_;
  std::vector<tcp::socket> silent_;  // only the accepting thread touches it
};

// ---- the service side of one bridge connection (blocking)

using TlsSocket = beast::ssl_stream<tcp::socket>;
using TlsWebSocket = websocket::stream<TlsSocket>;

class ServiceConnection {
 public:
  virtual ~ServiceConnection() = default;
  virtual void send(bool text, const void* data, std::size_t size) = 0;
  virtual bool read(std::string& out) = 0;  // true for a text message
  // Reads one message without keeping it: its size, and whether it was text.
  virtual std::pair<bool, std::size_t> skip() = 0;

  void send_control(const protocol::ControlMessage& m) {
    const auto text = protocol::write_control_message(m);
    send(true, text.data(), text.size());
  }
  protocol::ControlMessage next_control() {
    std::string m;
    while (!read(m)) {}
    return *protocol::read_control_message(m);
  }
  void send_frame(std::uint32_t id, std::string_view payload) {
    auto frame = protocol::encode_data_frame(id, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    send(false, frame.data(), frame.size());
  }
};

template <class WebSocket>
class Connection : public ServiceConnection {
 public:
  explicit Connection(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)) { ws_->auto_fragment(false); }
  WebSocket& ws() { return *ws_; }
  void send(bool text, const void* data, std::size_t size) override {
    ws_->text(text);
    ws_->write(asio::buffer(data, size));
  }
  bool read(std::string& out) override {
    buffer_.clear();
    ws_->read(buffer_);
    out = beast::buffers_to_string(buffer_.cdata());
    return ws_->got_text();
  }
  std::pair<bool, std::size_t> skip() override {
    buffer_.clear();
    const std::size_t n = ws_->read(buffer_);
    return {ws_->got_text(), n};
  }

 private:
  std::unique_ptr<WebSocket> ws_;
  beast::flat_buffer buffer_;
};

class Service {
 public:
  explicit Service(bool tls) : tls_(tls) {
    if (tls) {
      const auto& c = tolvane::testing::test_certificates();
      ssl_.use_certificate_chain_file(c.server_cert.string());
      ssl_.use_private_key_file(c.server_key.string(), asio::ssl::context::pem);
    }
  }
  std::string url() const {
    return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) + "/bridge";
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& io() { return io_; }
  // The TLS version and cipher suite of the last connection accepted.
  const std::string& cipher() const { return cipher_; }

  // Accepts a TLS client that carries raw bytes (the reference relay), handshake done.
  std::unique_ptr<TlsSocket> accept_tls_bytes() {
    tcp::socket s(io_);
    acceptor_.accept(s);
    s.set_option(tcp::no_delay(true));
    auto tls = std::make_unique<TlsSocket>(std::move(s), ssl_);
    tls->handshake(asio::ssl::stream_base::server);
    note_cipher(tls->native_handle());
    return tls;
  }
  // Accepts the bridge, answers its registration.
  std::unique_ptr<ServiceConnection> accept() {
    tcp::socket s(io_);
    acceptor_.accept(s);
    s.set_option(tcp::no_delay(true));
    std::unique_ptr<ServiceConnection> c;
    if (tls_) {
      auto ws = std::make_unique<TlsWebSocket>(std::move(s), ssl_);
      ws->next_layer().handshake(asio::ssl::stream_base::server);
      note_cipher(ws->next_layer().native_handle());
      ws->read_message_max(64 << 20);
      ws->accept();
      c = std::make_unique<Connection<TlsWebSocket>>(std::move(ws));
    } else {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(s));
      ws->read_message_max(64 << 20);
      ws->accept();
      c = std::make_unique<Connection<websocket::stream<tcp::socket>>>(std::move(ws));
    }
    auto registration = std::get<protocol::Register>(c->next_control());
    protocol::Registered answer;
    for (const auto& p : registration.printers) answer.printers.push_back({p.id, 1, 2});
    c->send_control(answer);
    return c;
  }

 private:
  void note_cipher(SSL* ssl) { cipher_ = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl); }

  bool tls_;
  std::string cipher_;
  asio::io_context io_;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
};

// ---- the bridge process

using tolvane::testing::spawn_process;

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

struct ProcessUse {
  double cpu_seconds;
  long rss_kib, peak_rss_kib;
};

ProcessUse use_of(pid_t pid) {
  ProcessUse u{0, 0, 0};
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  u.cpu_seconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      u.rss_kib = std::stol(line.substr(6));
    else if (line.starts_with("VmHWM:"))
      u.peak_rss_kib = std::stol(line.substr(6));
  return u;
}

long open_descriptors(pid_t pid) {
  const auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return std::distance(begin(fds), end(fds));
}

class Bridge {
 public:
  Bridge(const std::string& binary, const std::filesystem::path& home, const std::string& service_url,
         const std::vector<std::string>& printer_ips) {
    std::vector<std::string> args{binary, "--headless", "--no-scan", "--select", "all", "--start", "--service", service_url};
    for (const auto& ip : printer_ips) {
      args.push_back("--printer");
      args.push_back(ip);
    }
    pid_ = spawn_process(args, (home / "bridge.log").string());
  }
  ~Bridge() { stop(pid_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// ---- measurements

// A relay's rate and its own CPU time per GB carried.
struct Rate {
  double mb_s = 0, cpu_s_per_gb = 0;
};

// socat's read sizes: one frame's worth, as the bridge reads a printer (a frame carries at most 32768 bytes),
// and eight times that, which the relay protocol does not allow the bridge.
constexpr std::size_t frame_reads = 32768, large_reads = 262144;

struct Throughput {
  Rate bridge, reference, reference_large;  // the references: socat with frame_reads, with large_reads
};

double mb_per_s(std::size_t bytes, double seconds) { return double(bytes) / 1e6 / seconds; }
double cpu_s_per_gb(double cpu_seconds, std::size_t bytes) { return cpu_seconds / (double(bytes) / 1e9); }

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Ends a reference relay and gives the CPU seconds it used over its whole life.
double stop_with_cpu(pid_t pid) {
  ::kill(pid, SIGTERM);
  struct rusage use {};
  // socat may sit in a blocking TLS read that a signal does not end.
  for (int i = 0; i < 100 && ::wait4(pid, nullptr, WNOHANG, &use) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (::kill(pid, SIGKILL) == 0) ::wait4(pid, nullptr, 0, &use);
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// socat relaying 127.0.0.1:<listen> to 127.0.0.1:<target>, both plain TCP.
pid_t start_socat(std::uint16_t listen, std::uint16_t target, std::size_t read_size) {
  const std::vector<std::string> args{"socat", "-b" + std::to_string(read_size),
                                      "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr",
                                      "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay"};
  const pid_t pid = spawn_process(args);
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    std::this_thread::sleep_for(10ms);
    s.connect({asio::ip::make_address("127.0.0.1"), listen}, ec);
    if (!ec) {
      s.close();
      ::waitpid(pid, nullptr, 0);  // socat serves one connection; start a fresh one for the measurement
      return spawn_process(args);
    }
  }
  return pid;
}

// socat doing what the bridge does on the wire, without WebSocket framing: it connects to the printer over TCP
// and to the service over TLS (verifying it against the test CA) and copies bytes between the two.
pid_t start_socat_tls(std::uint16_t printer_port, std::uint16_t service_port, std::size_t read_size = frame_reads) {
  return spawn_process({"socat", "-b" + std::to_string(read_size),
                        "TCP:127.0.0.1:" + std::to_string(printer_port) + ",nodelay",
                        "OPENSSL:localhost:" + std::to_string(service_port) +
                            ",cafile=" + tolvane::testing::test_certificates().ca.string() + ",nodelay"});
}

tcp::socket connect_when_ready(asio::io_context& io, std::uint16_t port) {
  for (;;) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      return s;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Reads `bytes` from a byte stream (plain or TLS socket).
template <class Stream>
void drain(Stream& s, std::size_t bytes) {
  std::vector<char> buffer(256 * 1024);
  boost::system::error_code ec;
  for (std::size_t got = 0; got < bytes && !ec;) got += s.read_some(asio::buffer(buffer), ec);
}

// socat carrying `bytes` from the printer stand-in to a byte-stream service, plain or TLS.
Rate socat_printer_to_service(bool tls, std::size_t bytes, std::size_t read_size, std::string& cipher) {
  Printer camera(camera_port, Printer::Mode::source, bytes);
  if (tls) {
    Service service(true);
    const pid_t socat = start_socat_tls(camera_port, service.port(), read_size);
    auto s = service.accept_tls_bytes();
    const auto start = Clock::now();
    drain(*s, bytes);
    const double seconds = seconds_since(start);
    if (service.cipher() != cipher && cipher.find("socat") == std::string::npos) cipher += " (socat: " + service.cipher() + ")";
    return {mb_per_s(bytes, seconds), cpu_s_per_gb(stop_with_cpu(socat), bytes)};
  }
  const std::uint16_t relay = free_port();
  const pid_t socat = start_socat(relay, camera_port, read_size);
  asio::io_context io;
  auto s = connect_when_ready(io, relay);
  const auto start = Clock::now();
  drain(s, bytes);
  const double seconds = seconds_since(start);
  s.close();
  return {mb_per_s(bytes, seconds), cpu_s_per_gb(stop_with_cpu(socat), bytes)};
}

Throughput printer_to_service(const std::string& binary, const std::filesystem::path& home, bool tls, std::size_t bytes,
                              std::string& cipher) {
  Throughput t{};
  {
    Printer camera(camera_port, Printer::Mode::source, bytes);
    Service service(tls);
    Bridge bridge(binary, home, service.url(), {"127.0.0.1"});
    auto c = service.accept();
    cipher = service.cipher();
    const auto before = use_of(bridge.pid());
    c->send_control(protocol::Open{1, "127.0.0.1", camera_port});
    const auto start = Clock::now();
    std::size_t got = 0;
    while (got < bytes)
      if (auto [text, n] = c->skip(); !text) got += n - protocol::data_frame_header_size;
    t.bridge = {mb_per_s(bytes, seconds_since(start)), cpu_s_per_gb(use_of(bridge.pid()).cpu_seconds - before.cpu_seconds, bytes)};
  }
  t.reference = socat_printer_to_service(tls, bytes, frame_reads, cipher);
  t.reference_large = socat_printer_to_service(tls, bytes, large_reads, cipher);
  return t;
}

// socat carrying `bytes` in 32 KiB writes from a byte-stream service, plain or TLS, to the printer stand-in.
Rate socat_service_to_printer(bool tls, std::size_t bytes, std::size_t read_size) {
  const std::string chunk(32768, 'd');
  Printer sink(mqtt_port, Printer::Mode::sink);
  auto finish = [&](auto start, pid_t socat) {
    while (sink.received() < bytes) std::this_thread::sleep_for(100us);
    const double seconds = seconds_since(start);
    return Rate{mb_per_s(bytes, seconds), cpu_s_per_gb(stop_with_cpu(socat), bytes)};
  };
  if (tls) {
    Service service(true);
    const pid_t socat = start_socat_tls(mqtt_port, service.port(), read_size);
    auto s = service.accept_tls_bytes();
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) asio::write(*s, asio::buffer(chunk));
    return finish(start, socat);
  }
  const std::uint16_t relay = free_port();
  const pid_t socat = start_socat(relay, mqtt_port, read_size);
  asio::io_context io;
  auto s = connect_when_ready(io, relay);
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  return finish(start, socat);
}

Throughput service_to_printer(const std::string& binary, const std::filesystem::path& home, bool tls, std::size_t bytes) {
  const std::string chunk(32768, 'd');
  Throughput t{};
  {
    Printer mqtt(mqtt_port, Printer::Mode::sink);
    Service service(tls);
    Bridge bridge(binary, home, service.url(), {"127.0.0.1"});
    auto c = service.accept();
    c->send_control(protocol::Open{1, "127.0.0.1", mqtt_port});
    (void)c->next_control();  // OpenOk
    const auto before = use_of(bridge.pid());
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) c->send_frame(1, chunk);
    while (mqtt.received() < bytes) std::this_thread::sleep_for(100us);
    t.bridge = {mb_per_s(bytes, seconds_since(start)), cpu_s_per_gb(use_of(bridge.pid()).cpu_seconds - before.cpu_seconds, bytes)};
  }
  t.reference = socat_service_to_printer(tls, bytes, frame_reads);
  t.reference_large = socat_service_to_printer(tls, bytes, large_reads);
  return t;
}

struct Latency {
  double p50_us, p99_us;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

Latency latency_of(const std::vector<double>& samples) { return {percentile(samples, 0.5), percentile(samples, 0.99)}; }

// Round trips of 64 bytes through the bridge to an echoing printer, with the service over ws or wss.
Latency bridge_round_trips(const std::string& binary, const std::filesystem::path& home, bool tls, int rounds) {
  Printer echo(mqtt_port, Printer::Mode::echo);
  const std::string message(64, 'r');
  std::vector<double> samples;
  Service service(tls);
  Bridge bridge(binary, home, service.url(), {"127.0.0.1"});
  auto c = service.accept();
  c->send_control(protocol::Open{1, "127.0.0.1", mqtt_port});
  (void)c->next_control();
  std::string m;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    c->send_frame(1, message);
    std::size_t got = 0;
    while (got < message.size())
      if (!c->read(m)) got += m.size() - protocol::data_frame_header_size;
    samples.push_back(seconds_since(start) * 1e6);
  }
  return latency_of(samples);
}

template <class Stream>
Latency stream_round_trips(Stream& s, int rounds) {
  const std::string message(64, 'r');
  std::vector<char> buffer(message.size());
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    asio::write(s, asio::buffer(message));
    asio::read(s, asio::buffer(buffer));
    samples.push_back(seconds_since(start) * 1e6);
  }
  return latency_of(samples);
}

Latency direct_round_trips(int rounds) {
  Printer echo(mqtt_port, Printer::Mode::echo);
  asio::io_context io;
  auto s = connect_when_ready(io, mqtt_port);
  return stream_round_trips(s, rounds);
}

// The same round trips from a TLS endpoint through socat, which relays TLS to the echoing printer over TCP.
Latency socat_tls_round_trips(int rounds) {
  Printer echo(mqtt_port, Printer::Mode::echo);
  Service service(true);
  const pid_t socat = start_socat_tls(mqtt_port, service.port());
  auto s = service.accept_tls_bytes();
  const auto latency = stream_round_trips(*s, rounds);
  stop_with_cpu(socat);
  return latency;
}

// ---- many streams: camera-like streams at a steady rate, echoed by the printer, beside one bulk stream

struct ManyStreamsLoad {
  double aggregate_mb_s = 0;       // payload back at the service, all streams
  double camera_slowest_mb_s = 0;  // per camera stream, echoed bytes over the measured window
  double camera_fastest_mb_s = 0;
  double bulk_mb_s = 0;
  double camera_p50_ms = 0, camera_p99_ms = 0, camera_max_ms = 0;
  double cpu_s_per_gb = 0;         // bridge CPU per GB carried in each direction
  double bench_cpu_percent = 0;    // this process (service and printers) over the window, of one core
};

struct CameraPlan {
  int streams = 64;
  std::size_t chunk = 32768;
  double rate = 2e6;  // bytes per second per stream
  std::chrono::duration<double> warm_up = 1s, measured = 8s;
};

// One task sends (camera chunks when they fall due, bulk frames in between), another reads the echoes; both on
// the service's own thread. A chunk's delay runs from the moment it fell due until its last byte is back.
class ManyStreamsRun {
 public:
  ManyStreamsRun(TlsWebSocket& ws, const CameraPlan& plan) : ws_(ws), plan_(plan), streams_(plan.streams + 1) {}

  ManyStreamsLoad run(asio::io_context& io, pid_t bridge) {
    start_ = Clock::now();
    measure_from_ = start_ + std::chrono::duration_cast<Clock::duration>(plan_.warm_up);
    measure_to_ = measure_from_ + std::chrono::duration_cast<Clock::duration>(plan_.measured);
    asio::co_spawn(io, write_loop(), asio::detached);
    asio::co_spawn(io, read_loop(), asio::detached);
    double cpu_from = 0, cpu_to = 0, own_from = 0, own_to = 0;
    std::thread cpu_meter([&] {
      std::this_thread::sleep_until(measure_from_);
      cpu_from = use_of(bridge).cpu_seconds;
      own_from = use_of(::getpid()).cpu_seconds;
      std::this_thread::sleep_until(measure_to_);
      cpu_to = use_of(bridge).cpu_seconds;
      own_to = use_of(::getpid()).cpu_seconds;
    });
    io.restart();
    io.run();
    cpu_meter.join();

    ManyStreamsLoad load;
    const double seconds = plan_.measured.count();
    std::vector<double> camera_rates;
    std::size_t total = 0;
    for (int s = 0; s < plan_.streams; ++s) {
      camera_rates.push_back(double(streams_[s].echoed_in_window) / 1e6 / seconds);
      total += streams_[s].echoed_in_window;
    }
    total += streams_[plan_.streams].echoed_in_window;
    load.aggregate_mb_s = double(total) / 1e6 / seconds;
    load.camera_slowest_mb_s = *std::min_element(camera_rates.begin(), camera_rates.end());
    load.camera_fastest_mb_s = *std::max_element(camera_rates.begin(), camera_rates.end());
    load.bulk_mb_s = double(streams_[plan_.streams].echoed_in_window) / 1e6 / seconds;
    load.camera_p50_ms = percentile(delays_ms_, 0.5);
    load.camera_p99_ms = percentile(delays_ms_, 0.99);
    load.camera_max_ms = delays_ms_.empty() ? 0 : *std::max_element(delays_ms_.begin(), delays_ms_.end());
    load.cpu_s_per_gb = (cpu_to - cpu_from) / (double(total) / 1e9);
    load.bench_cpu_percent = (own_to - own_from) / seconds * 100.0;
    return load;
  }

 private:
  struct Stream {
    std::uint64_t sent = 0, echoed = 0, echoed_in_window = 0;
    std::deque<std::pair<std::uint64_t, Clock::time_point>> pending;  // end offset of a chunk, when it fell due
  };

  std::uint32_t id_of(int stream) const { return std::uint32_t(stream + 1); }

  asio::awaitable<void> send(int stream, std::size_t size) {
    frame_.resize(protocol::data_frame_header_size + size);
    protocol::encode_data_frame_into(frame_, id_of(stream), std::span(payload_.data(), size));
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(frame_), asio::use_awaitable);
    streams_[stream].sent += size;
  }

  asio::awaitable<void> write_loop() {
    payload_.assign(32768, 'c');
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(plan_.chunk) / plan_.rate));
    std::vector<Clock::time_point> due(plan_.streams);
    for (int s = 0; s < plan_.streams; ++s) due[s] = start_ + period * s / plan_.streams;
    asio::steady_timer timer(ws_.get_executor());
    const int bulk = plan_.streams;
    for (int next = 0;;) {
      const auto now = Clock::now();
      if (now >= measure_to_) break;
      if (due[next] <= now) {
        streams_[next].pending.emplace_back(streams_[next].sent + plan_.chunk, due[next]);
        co_await send(next, plan_.chunk);
        due[next] += period;
        next = (next + 1) % plan_.streams;
      } else if (with_bulk_) {
        co_await send(bulk, 32768);
      } else {
        timer.expires_at(due[next]);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    // Echoes still on their way come in for a moment; then the connection ends, and with it the reader.
    timer.expires_after(500ms);
    co_await timer.async_wait(asio::use_awaitable);
    beast::get_lowest_layer(ws_).close();
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      const auto now = Clock::now();
      const auto data = buffer.cdata();
      auto frame = protocol::decode_data_frame(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
      if (!ws_.got_text() && frame && frame->stream_id >= 1 && frame->stream_id <= streams_.size()) {
        auto& stream = streams_[frame->stream_id - 1];
        stream.echoed += frame->payload.size();
        if (now >= measure_from_ && now < measure_to_) stream.echoed_in_window += frame->payload.size();
        while (!stream.pending.empty() && stream.pending.front().first <= stream.echoed) {
          const auto fell_due = stream.pending.front().second;
          if (fell_due >= measure_from_ && fell_due < measure_to_)
            delays_ms_.push_back(std::chrono::duration<double, std::milli>(now - fell_due).count());
          stream.pending.pop_front();
        }
      }
      buffer.consume(buffer.size());
    }
  }

  TlsWebSocket& ws_;
  CameraPlan plan_;
  bool with_bulk_ = true;
  std::vector<Stream> streams_;  // the cameras, then the bulk stream
  std::vector<std::uint8_t> payload_, frame_;
  std::vector<double> delays_ms_;
  Clock::time_point start_, measure_from_, measure_to_;
};

ManyStreamsLoad camera_streams(const std::string& binary, const std::filesystem::path& home, const CameraPlan& plan) {
  Printer echo(mqtt_port, Printer::Mode::echo);
  Service service(true);
  Bridge bridge(binary, home, service.url(), {"127.0.0.1"});
  auto c = service.accept();
  for (int s = 1; s <= plan.streams + 1; ++s) c->send_control(protocol::Open{std::uint32_t(s), "127.0.0.1", mqtt_port});
  for (int opened = 0; opened < plan.streams + 1;) opened += std::holds_alternative<protocol::OpenOk>(c->next_control()) ? 1 : 0;
  auto& ws = dynamic_cast<Connection<TlsWebSocket>&>(*c).ws();
  // A service that interleaves camera frames with bulk keeps its unsent bytes few, or Linux lets it queue
  // megabytes ahead of every camera chunk, which nothing on the bridge's side can make up for.
  const int unsent_limit = 128 * 1024;
  ::setsockopt(beast::get_lowest_layer(ws).native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_limit,
               sizeof unsent_limit);
  ManyStreamsRun run(ws, plan);
  return run.run(service.io(), bridge.pid());
}

struct OpenStreams {
  double rss_per_stream_kib, idle_cpu_percent;
};

OpenStreams open_streams(const std::string& binary, const std::filesystem::path& home, int printers, double idle_seconds) {
  Printer mqtt(mqtt_port, Printer::Mode::echo), camera(camera_port, Printer::Mode::echo);
  std::vector<std::string> ips;
  for (int i = 0; i < printers; ++i) ips.push_back("127.0." + std::to_string(1 + (i + 2) / 250) + "." + std::to_string(1 + (i + 2) % 250));
  Service service(false);
  Bridge bridge(binary, home, service.url(), ips);
  auto c = service.accept();
  std::this_thread::sleep_for(500ms);

  const auto idle_before = use_of(bridge.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
  const double idle_cpu = (use_of(bridge.pid()).cpu_seconds - idle_before.cpu_seconds) / idle_seconds * 100.0;

  const long rss_before = use_of(bridge.pid()).rss_kib;
  std::uint32_t id = 0;
  for (const auto& ip : ips)
    for (std::uint16_t port : {mqtt_port, camera_port}) c->send_control(protocol::Open{++id, ip, port});
  for (std::uint32_t i = 0; i < id;) i += std::holds_alternative<protocol::OpenOk>(c->next_control()) ? 1 : 0;
  // A trickle on every stream, as MQTT reports and camera keep-alives would be.
  std::string m;
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t s = 1; s <= id; ++s) c->send_frame(s, "report");
    for (std::uint32_t got = 0; got < id;) got += c->read(m) ? 0 : 1;
  }
  const long rss_after = use_of(bridge.pid()).rss_kib;
  return {double(rss_after - rss_before) / double(id), idle_cpu};
}

// ---- a hostile service: more opens than a connection may hold, and the largest frames for printers that never read

struct HostileLoad {
  int opened = 0, refused = 0, too_many = 0;  // refused: every open_err; too_many: those for the stream limit
  long descriptors = 0, idle_rss_kib = 0, peak_rss_kib = 0;
  std::size_t taken_mib = 0;  // what the service got written in the flood, before the bridge stopped reading
};

// A bridge connected to a plain service, sharing one printer that accepts and never reads.
struct HostileSetting {
  Printer silent{mqtt_port, Printer::Mode::silent};
  Service service{false};
  Bridge bridge;
  std::unique_ptr<ServiceConnection> c;

  HostileSetting(const std::string& binary, const std::filesystem::path& home)
      : bridge(binary, home, service.url(), {"127.0.0.1"}), c(service.accept()) {}
};

HostileLoad many_opens(const std::string& binary, const std::filesystem::path& home, std::uint32_t opens) {
  HostileSetting setting(binary, home);
  auto& [silent, service, bridge, c] = setting;
  HostileLoad load;
  load.idle_rss_kib = use_of(bridge.pid()).rss_kib;
  for (std::uint32_t id = 1; id <= opens; ++id) c->send_control(protocol::Open{id, "127.0.0.1", mqtt_port});
  while (std::uint32_t(load.opened + load.refused) < opens) {
    const auto m = c->next_control();
    if (std::holds_alternative<protocol::OpenOk>(m)) ++load.opened;
    if (const auto* err = std::get_if<protocol::OpenErr>(&m)) {
      ++load.refused;
      if (err->message == "too many streams") ++load.too_many;
    }
  }
  // No stream ends while its printer is silent: this is the peak.
  load.descriptors = open_descriptors(bridge.pid());
  load.peak_rss_kib = use_of(bridge.pid()).peak_rss_kib;
  return load;
}

// Opens streams 1..count to the silent printer and waits until each is open.
void open_streams_to_silent(ServiceConnection& c, std::uint32_t count) {
  for (std::uint32_t s = 1; s <= count; ++s) c.send_control(protocol::Open{s, "127.0.0.1", mqtt_port});
  for (std::uint32_t opened = 0; opened < count;) opened += std::holds_alternative<protocol::OpenOk>(c.next_control()) ? 1 : 0;
}

// 600,000 opens to distinct ids, as fast as the service can write them; it reads the answers after every thousand,
// or reads nothing at all.
HostileLoad open_flood(const std::string& binary, const std::filesystem::path& home, std::uint32_t opens,
                       bool read_answers) {
  HostileSetting setting(binary, home);
  auto& [silent, service, bridge, c] = setting;
  HostileLoad load;
  load.idle_rss_kib = use_of(bridge.pid()).rss_kib;
  std::uint32_t sent = 0;
  try {
    while (sent < opens) {
      for (std::uint32_t batch = 0; batch < 1000 && sent < opens; ++batch) c->send_control(protocol::Open{++sent, "127.0.0.1", mqtt_port});
      for (std::uint32_t answered = 0; read_answers && answered < 1000;) {
        const auto m = c->next_control();
        if (std::holds_alternative<protocol::OpenOk>(m)) ++load.opened, ++answered;
        if (std::holds_alternative<protocol::OpenErr>(m)) ++load.refused, ++answered;
      }
    }
  } catch (const boost::system::system_error&) {
    // the bridge ended the connection
  }
  std::this_thread::sleep_for(1s);
  load.peak_rss_kib = use_of(bridge.pid()).peak_rss_kib;
  load.taken_mib = sent;
  return load;
}

// A 1 MiB message for a stream that does not exist, then a one-byte frame for a real stream whose printer never
// reads, round six streams: each small chunk would keep the large read buffer it came in.
HostileLoad small_after_large(const std::string& binary, const std::filesystem::path& home, std::uint32_t streams,
                              int rounds) {
  HostileSetting setting(binary, home);
  auto& [silent, service, bridge, c] = setting;
  HostileLoad load;
  load.idle_rss_kib = use_of(bridge.pid()).rss_kib;
  open_streams_to_silent(*c, streams);
  const std::string large(tolvane::TunnelOptions{}.max_message_size - protocol::data_frame_header_size, 'L');
  // First the printers' socket buffers fill up, so that what comes next stays queued.
  for (std::uint32_t s = 1; s <= streams; ++s)
    for (int i = 0; i < 8; ++i) c->send_frame(s, large);
  std::this_thread::sleep_for(500ms);
  load.idle_rss_kib = use_of(bridge.pid()).rss_kib;
  for (int r = 0; r < rounds; ++r)
    for (std::uint32_t s = 1; s <= streams; ++s) {
      c->send_frame(streams + 1000, large);
      c->send_frame(s, "b");
    }
  c->send_control(protocol::Ping{});
  while (!std::holds_alternative<protocol::Pong>(c->next_control())) {
  }
  load.peak_rss_kib = use_of(bridge.pid()).peak_rss_kib;
  return load;
}

HostileLoad largest_frames(const std::string& binary, const std::filesystem::path& home, std::uint32_t streams,
                           std::chrono::seconds flood_time) {
  HostileSetting setting(binary, home);
  auto& [silent, service, bridge, c] = setting;
  HostileLoad load;
  load.idle_rss_kib = use_of(bridge.pid()).rss_kib;
  open_streams_to_silent(*c, streams);
  const std::string payload(tolvane::TunnelOptions{}.max_message_size - protocol::data_frame_header_size, 'h');
  std::atomic<std::size_t> taken{0};
  std::thread flood([&] {
    try {
      for (std::uint32_t s = 0;; s = (s + 1) % streams, taken += payload.size()) c->send_frame(s + 1, payload);
    } catch (const boost::system::system_error&) {
      // the socket was shut down below
    }
  });
  std::this_thread::sleep_for(flood_time);
  load.descriptors = open_descriptors(bridge.pid());
  load.peak_rss_kib = use_of(bridge.pid()).peak_rss_kib;
  load.taken_mib = taken >> 20;
  // The flood sits in a blocking write once the bridge holds back reading: this ends it.
  ::shutdown(dynamic_cast<Connection<websocket::stream<tcp::socket>>&>(*c).ws().next_layer().native_handle(), SHUT_RDWR);
  flood.join();
  return load;
}

struct Options {
  std::string binary = "build/release/app/tolvane-bridge";
  double idle_seconds = 60.0;
  std::size_t bytes = 512u << 20;
  std::string only;  // comma-separated sections: ws, wss, rtt, many, memory, hostile, scan; empty for all
  bool wants(const std::string& section) const {
    return only.empty() || ("," + only + ",").find("," + section + ",") != std::string::npos;
  }
};

Options parse(int argc, char** argv) {
  Options o;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--only="))
      o.only = a.substr(7);
    else if (a.starts_with("--mib="))
      o.bytes = std::size_t(std::stoul(a.substr(6))) << 20;
    else if (positional++ == 0)
      o.binary = a;
    else
      o.idle_seconds = std::stod(a);
  }
  return o;
}

std::string ratio_range(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f×", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::string& binary = options.binary;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);

  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  const std::filesystem::path home = ::mkdtemp(pattern.data());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("SPDLOG_LEVEL", "warn", 1);
  // The stand-in printers listen on this machine (its loopback, or an address of the bridge's own namespace).
  ::setenv("TOLVANE_ALLOW_LOCAL_PRINTERS", "1", 1);
  tolvane::testing::trust_test_ca();
  {
    std::ofstream(home / "key") << "bench-key\n";
    ::waitpid(spawn_process({binary, "--save-key"}, "/dev/null", home / "key"), nullptr, 0);
  }

  std::printf("| measure | bridge | reference | ratio / added | goal |\n|---|---|---|---|---|\n");
  std::string cipher;
  for (bool tls : {true, false}) {
    const char* scheme = tls ? "wss" : "ws";
    if (!options.wants(scheme)) continue;
    const char* reference = tls ? "socat TCP→TLS" : "socat TCP→TCP";
    const char* goal = tls ? "≥ 1.0×, CPU/GB ≤ socat's (32 KiB reads)" : "≥ 0.5× (lower bound of framing cost)";
    auto row = [&](const char* direction, const Throughput& t) {
      std::printf("| %s, 1 stream, %s | %.0f MB/s, %.2f CPU-s/GB | %s, 32 KiB reads: %.0f MB/s, %.2f CPU-s/GB; "
                  "256 KiB reads: %.0f MB/s, %.2f CPU-s/GB | %s (%s) | %s |\n",
                  direction, scheme, t.bridge.mb_s, t.bridge.cpu_s_per_gb, reference, t.reference.mb_s,
                  t.reference.cpu_s_per_gb, t.reference_large.mb_s, t.reference_large.cpu_s_per_gb,
                  ratio_range(t.bridge.mb_s / t.reference.mb_s).c_str(),
                  ratio_range(t.bridge.mb_s / t.reference_large.mb_s).c_str(), goal);
    };
    row("printer → service", printer_to_service(binary, home, tls, options.bytes, cipher));
    row("service → printer", service_to_printer(binary, home, tls, options.bytes));
  }
  if (options.wants("rtt")) {
    constexpr int rounds = 5000;
    const auto direct = direct_round_trips(rounds);
    const auto wss = bridge_round_trips(binary, home, true, rounds);
    const auto socat = socat_tls_round_trips(rounds);
    const auto ws = bridge_round_trips(binary, home, false, rounds);
    std::printf("| round trip of 64 bytes, wss, p50 | %.0f µs | socat TLS→TCP: %.0f µs (direct TCP %.0f µs) | %+.0f µs | ≤ +30 µs |\n",
                wss.p50_us, socat.p50_us, direct.p50_us, wss.p50_us - socat.p50_us);
    std::printf("| round trip of 64 bytes, wss, p99 | %.0f µs | socat TLS→TCP: %.0f µs (direct TCP %.0f µs) | %+.0f µs | ≤ +250 µs |\n",
                wss.p99_us, socat.p99_us, direct.p99_us, wss.p99_us - socat.p99_us);
    std::printf("| round trip of 64 bytes, ws, p50 / p99 | %.0f / %.0f µs | direct TCP: %.0f / %.0f µs | %+.0f / %+.0f µs | p99 added < 1000 µs |\n",
                ws.p50_us, ws.p99_us, direct.p50_us, direct.p99_us, ws.p50_us - direct.p50_us, ws.p99_us - direct.p99_us);
  }
  if (options.wants("many")) {
    const CameraPlan plan;
    const auto load = camera_streams(binary, home, plan);
    std::printf("| %d camera streams at %.0f MB/s each + 1 bulk, wss, echoed: aggregate | %.0f MB/s (bulk %.0f MB/s), %.2f CPU-s/GB | benchmark's service and printers: %.0f %% of a core | | hold |\n",
                plan.streams, plan.rate / 1e6, load.aggregate_mb_s, load.bulk_mb_s, load.cpu_s_per_gb, load.bench_cpu_percent);
    std::printf("| … camera streams, slowest / fastest | %.2f / %.2f MB/s | | %.2f | ≥ 0.5 |\n", load.camera_slowest_mb_s,
                load.camera_fastest_mb_s, load.camera_slowest_mb_s / load.camera_fastest_mb_s);
    std::printf("| … camera chunk delay, p50 / p99 (max) | %.2f / %.2f ms (%.1f ms) | | | p99 ≤ 50 ms |\n", load.camera_p50_ms,
                load.camera_p99_ms, load.camera_max_ms);
  }
  if (options.wants("memory")) {
    const auto many = open_streams(binary, home, 250, options.idle_seconds);
    // A stream holds no read buffer while its printer is quiet: frames are taken from the connection's pool.
    std::printf("| resident memory per open stream (500 streams) | %.1f KiB | | | ≤ 43 KiB (with a read buffer per stream) |\n",
                many.rss_per_stream_kib);
    std::printf("| idle CPU, bridge active, %.0f s | %.3f %% | | | < 0.1 %% |\n", options.idle_seconds, many.idle_cpu_percent);
  }
  if (options.wants("hostile")) {
    // The bound under test is the bridge's own, not the shell's descriptor limit (the bridge inherits this one).
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const auto opens = many_opens(binary, home, 2000);
    std::printf("| hostile service: 2000 opens to a printer that never reads | %d open, %d open_err (%d \"too many streams\"); "
                "%ld descriptors, peak %.1f MiB resident (%.1f MiB idle) | | | ≤ 1024 streams |\n",
                opens.opened, opens.refused, opens.too_many, opens.descriptors, opens.peak_rss_kib / 1024.0,
                opens.idle_rss_kib / 1024.0);
    const auto frames = largest_frames(binary, home, 16, 5s);
    std::printf("| hostile service: 1 MiB frames for 16 streams whose printers never read, 5 s | peak %.1f MiB resident "
                "(%.1f MiB idle), %ld descriptors; %zu MiB taken from the service | | | queues ≤ 64 MiB |\n",
                frames.peak_rss_kib / 1024.0, frames.idle_rss_kib / 1024.0, frames.descriptors, frames.taken_mib);
    for (const bool read_refusals : {true, false}) {
      const auto flood = open_flood(binary, home, 600000, read_refusals);
      std::printf("| hostile service: 600,000 opens (about 50 MB), %s | %zu sent, %d open, %d refused; peak %.1f MiB "
                  "resident (%.1f MiB idle) | | | bounded, under 256 MiB |\n",
                  read_refusals ? "every answer read" : "no answer read", flood.taken_mib, flood.opened, flood.refused,
                  flood.peak_rss_kib / 1024.0, flood.idle_rss_kib / 1024.0);
    }
    const auto small = small_after_large(binary, home, 6, 60);
    std::printf("| hostile service: a 1 MiB message for no stream, then 1 byte for one of 6 streams whose printers never "
                "read, 360 times, their sockets full | peak %.1f MiB resident (%.1f MiB before the 360) | | | held ≈ counted |\n",
                small.peak_rss_kib / 1024.0, small.idle_rss_kib / 1024.0);
  }
  if (options.wants("scan")) {
    tolvane::testing::LanNamespaces lan({});
    if (lan.error().empty()) {
      double scan_seconds = 0;
      lan.in_host([&] {
        const auto start = Clock::now();
        (void)tolvane::scan_lan();
        scan_seconds = seconds_since(start);
      }).join();
      std::printf("| LAN scan, no printers (namespace, /24 probed) | %.2f s | | | 4.0–4.5 s + ≤ 8 × 80 ms |\n", scan_seconds);
    } else {
      std::printf("| LAN scan | skipped: %s | | | |\n", lan.error().c_str());
    }
  }
  if (!cipher.empty()) std::printf("\nTLS as negotiated with the bridge and with socat: %s\n", cipher.c_str());
  std::filesystem::remove_all(home);
  return 0;
}
