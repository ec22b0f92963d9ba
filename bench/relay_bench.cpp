// Measures the bridge as users feel it, beside a reference relay (socat) carrying the same bytes on loopback.
//
// The bridge runs as the real headless binary in its own process (so its memory and CPU are its own), against
// a WebSocket service and printer stand-ins in this process. Prints a Markdown table.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "discovery.hpp"
#include "support/netns.hpp"
#include "support/test_certificates.hpp"
#include "tolvane/protocol/control_message.hpp"
#include "tolvane/protocol/data_frame.hpp"

extern char** environ;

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
  enum class Mode { echo, source, sink };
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
        workers_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
      }
    });
  }
  ~Printer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& w : workers_) w.detach();
  }
  std::size_t received() const { return received_; }

 private:
  void serve(tcp::socket s) {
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
  std::vector<std::thread> workers_;
};

// ---- the service side of one bridge connection (blocking)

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
    return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(acceptor_.local_endpoint().port()) + "/bridge";
  }
  // Accepts the bridge, answers its registration.
  std::unique_ptr<ServiceConnection> accept() {
    tcp::socket s(io_);
    acceptor_.accept(s);
    s.set_option(tcp::no_delay(true));
    std::unique_ptr<ServiceConnection> c;
    if (tls_) {
      auto ws = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(std::move(s), ssl_);
      ws->next_layer().handshake(asio::ssl::stream_base::server);
      ws->read_message_max(64 << 20);
      ws->accept();
      c = std::make_unique<Connection<websocket::stream<beast::ssl_stream<tcp::socket>>>>(std::move(ws));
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
  bool tls_;
  asio::io_context io_;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
};

// ---- the bridge process

pid_t spawn(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

struct ProcessUse {
  double cpu_seconds;
  long rss_kib;
};

ProcessUse use_of(pid_t pid) {
  ProcessUse u{0, 0};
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
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stol(line.substr(6));
  return u;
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
    pid_ = spawn(args, (home / "bridge.log").string());
  }
  ~Bridge() { stop(pid_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// ---- measurements

struct Throughput {
  double bridge_mb_s, reference_mb_s, cpu_s_per_gb;
};

double mb_per_s(std::size_t bytes, double seconds) { return double(bytes) / 1e6 / seconds; }

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// socat relaying 127.0.0.1:<listen> to 127.0.0.1:<target>.
pid_t start_socat(std::uint16_t listen, std::uint16_t target) {
  const pid_t pid = spawn({"socat", "-b262144", "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr",
                           "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay"});
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    std::this_thread::sleep_for(10ms);
    s.connect({asio::ip::make_address("127.0.0.1"), listen}, ec);
    if (!ec) {
      s.close();
      ::waitpid(pid, nullptr, 0);  // socat serves one connection; start a fresh one for the measurement
      return spawn({"socat", "-b262144", "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr",
                    "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay"});
    }
  }
  return pid;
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

Throughput printer_to_service(const std::string& binary, const std::filesystem::path& home, bool tls, std::size_t bytes) {
  Printer camera(camera_port, Printer::Mode::source, bytes);
  Throughput t{};
  {
    Service service(tls);
    Bridge bridge(binary, home, service.url(), {"127.0.0.1"});
    auto c = service.accept();
    const auto before = use_of(bridge.pid());
    c->send_control(protocol::Open{1, "127.0.0.1", camera_port});
    const auto start = Clock::now();
    std::size_t got = 0;
    while (got < bytes)
      if (auto [text, n] = c->skip(); !text) got += n - protocol::data_frame_header_size;
    t.bridge_mb_s = mb_per_s(bytes, seconds_since(start));
    t.cpu_s_per_gb = (use_of(bridge.pid()).cpu_seconds - before.cpu_seconds) / (double(bytes) / 1e9);
  }
  const std::uint16_t relay = free_port();
  const pid_t socat = start_socat(relay, camera_port);
  asio::io_context io;
  auto s = connect_when_ready(io, relay);
  const auto start = Clock::now();
  std::vector<char> buffer(256 * 1024);
  boost::system::error_code ec;
  for (std::size_t got = 0; got < bytes && !ec;) got += s.read_some(asio::buffer(buffer), ec);
  t.reference_mb_s = mb_per_s(bytes, seconds_since(start));
  s.close();
  stop(socat);
  return t;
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
    t.bridge_mb_s = mb_per_s(bytes, seconds_since(start));
    t.cpu_s_per_gb = (use_of(bridge.pid()).cpu_seconds - before.cpu_seconds) / (double(bytes) / 1e9);
  }
  Printer sink(mqtt_port, Printer::Mode::sink);
  const std::uint16_t relay = free_port();
  const pid_t socat = start_socat(relay, mqtt_port);
  asio::io_context io;
  auto s = connect_when_ready(io, relay);
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  while (sink.received() < bytes) std::this_thread::sleep_for(100us);
  t.reference_mb_s = mb_per_s(bytes, seconds_since(start));
  s.close();
  stop(socat);
  return t;
}

struct Latency {
  double p50_us, p99_us, direct_p50_us, direct_p99_us;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

Latency round_trips(const std::string& binary, const std::filesystem::path& home, int rounds) {
  Printer echo(mqtt_port, Printer::Mode::echo);
  const std::string message(64, 'r');
  std::vector<double> bridged, direct;
  {
    Service service(false);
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
      bridged.push_back(seconds_since(start) * 1e6);
    }
  }
  asio::io_context io;
  auto s = connect_when_ready(io, mqtt_port);
  std::vector<char> buffer(message.size());
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    asio::write(s, asio::buffer(message));
    asio::read(s, asio::buffer(buffer));
    direct.push_back(seconds_since(start) * 1e6);
  }
  return {percentile(bridged, 0.5), percentile(bridged, 0.99), percentile(direct, 0.5), percentile(direct, 0.99)};
}

struct ManyStreams {
  double rss_per_stream_kib, idle_cpu_percent;
};

ManyStreams many_streams(const std::string& binary, const std::filesystem::path& home, int printers, double idle_seconds) {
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

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : "build/release/app/tolvane-bridge";
  const double idle_seconds = argc > 2 ? std::stod(argv[2]) : 60.0;
  const std::size_t bytes = 512u << 20;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  const std::filesystem::path home = ::mkdtemp(pattern.data());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("SPDLOG_LEVEL", "warn", 1);
  tolvane::testing::trust_test_ca();
  {
    std::ofstream(home / "key") << "bench-key\n";
    std::vector<char*> argv_key{const_cast<char*>(binary.c_str()), const_cast<char*>("--save-key"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (home / "key").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv_key.data(), environ);
    ::waitpid(pid, nullptr, 0);
  }

  std::printf("| measure | bridge | reference (socat or direct) | ratio / added | goal |\n|---|---|---|---|---|\n");
  for (bool tls : {false, true}) {
    const char* scheme = tls ? "wss" : "ws";
    const auto up = printer_to_service(binary, home, tls, bytes);
    std::printf("| printer → service, 1 stream, %s | %.0f MB/s (%.2f CPU-s/GB) | %.0f MB/s | %.2f× | ≥ 0.5× over ws |\n", scheme,
                up.bridge_mb_s, up.cpu_s_per_gb, up.reference_mb_s, up.bridge_mb_s / up.reference_mb_s);
    const auto down = service_to_printer(binary, home, tls, bytes);
    std::printf("| service → printer, 1 stream, %s | %.0f MB/s (%.2f CPU-s/GB) | %.0f MB/s | %.2f× | ≥ 0.5× over ws |\n", scheme,
                down.bridge_mb_s, down.cpu_s_per_gb, down.reference_mb_s, down.bridge_mb_s / down.reference_mb_s);
    std::fflush(stdout);
  }
  const auto latency = round_trips(binary, home, 5000);
  std::printf("| round trip of 64 bytes, p50 | %.0f µs | %.0f µs direct | +%.0f µs | |\n", latency.p50_us,
              latency.direct_p50_us, latency.p50_us - latency.direct_p50_us);
  std::printf("| round trip of 64 bytes, p99 | %.0f µs | %.0f µs direct | +%.0f µs | added < 1000 µs |\n", latency.p99_us,
              latency.direct_p99_us, latency.p99_us - latency.direct_p99_us);
  std::fflush(stdout);
  const auto many = many_streams(binary, home, 250, idle_seconds);
  std::printf("| resident memory per open stream (500 streams) | %.1f KiB | | %.1f KiB beyond the 32 KiB buffer | < 64 KiB beyond |\n",
              many.rss_per_stream_kib, many.rss_per_stream_kib - 32.0);
  std::printf("| idle CPU, bridge active, %.0f s | %.3f %% | | | < 0.1 %% |\n", idle_seconds, many.idle_cpu_percent);
  std::fflush(stdout);

  tolvane::testing::LanNamespaces lan({});
  if (lan.error().empty()) {
    double scan_seconds = 0;
    std::size_t found = 0;
    lan.in_host([&] {
      const auto start = Clock::now();
      found = tolvane::scan_lan().has_value() ? 0 : 1;
      scan_seconds = seconds_since(start);
    }).join();
    std::printf("| LAN scan, no printers (namespace, /24 probed) | %.2f s | | | 4.0–4.5 s + ≤ 8 × 80 ms |\n", scan_seconds);
  } else {
    std::printf("| LAN scan | skipped: %s | | | |\n", lan.error().c_str());
  }
  std::filesystem::remove_all(home);
  return 0;
}
