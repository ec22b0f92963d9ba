// The bridge behind a slow uplink: MQTT round trips beside a camera stream that fills the link; then what the
// bridge costs while it is connected and nothing flows.
//
// The real headless binary runs in a "bridge" network namespace beside the printer stand-ins (an MQTT port that
// echoes, a camera that pushes twice what the link carries); the WebSocket service stand-in listens in a "service"
// namespace across a veth pair whose bridge-side egress is shaped with tbf. Prints figures, judges nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_use.hpp"
#include "slow_link_stand_ins.hpp"
#include "support/shaped_link.hpp"
#include "support/spawn.hpp"

namespace {

using namespace tolvane::bench;

// Set by SIGINT or SIGTERM: the run ends early through the usual clean-up, so that no bridge is left running in a
// namespace nobody can name any more.
volatile std::sig_atomic_t interrupted = 0;

// Sleeps, in steps short enough to notice an interrupt; false when one came.
bool pause_for(std::chrono::duration<double> time) {
  for (const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(time); Clock::now() < until;) {
    if (interrupted) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
  }
  return !interrupted;
}

// ---- the bridge process, inside its namespace

class Bridge {
 public:
  Bridge(const std::string& binary, const ShapedLink& link, const std::filesystem::path& log)
      : etc_(std::filesystem::path("/etc/netns") / link.bridge()) {
    // The bridge takes ws:// only to this machine, which the stand-in service is not: inside the bridge's
    // namespace "localhost" names it (`ip netns exec` binds /etc/netns/NAME/hosts over /etc/hosts).
    std::filesystem::create_directories(etc_);
    std::ofstream(etc_ / "hosts") << ShapedLink::service_ip << " localhost\n";
    auto args = ShapedLink::exec_in(link.bridge());
    // `ip netns exec` enters the namespace and execs the program itself: the process id stays the bridge's.
    args.insert(args.end(), {binary, "--headless", "--no-scan", "--printer",
                             std::string(printer_ip) + ":" + std::to_string(camera_port), "--select", "all", "--start",
                             "--service", "ws://localhost:" + std::to_string(service_port) + "/bridge"});
    pid_ = tolvane::testing::spawn_process(args, log);
  }
  ~Bridge() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(etc_, ignored);
  }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path etc_;
  pid_t pid_;
};

// The bridge's socket toward the service: bytes written and not yet acknowledged (Send-Q).
std::optional<long> queued_toward_service(const ShapedLink& link) {
  const std::string command = "ip netns exec " + link.bridge() + " ss -tnH state established dst " +
                              ShapedLink::service_ip + " 2>/dev/null";
  std::optional<long> queued;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    long receive = 0, send = 0;
    if (std::fscanf(out, "%ld %ld", &receive, &send) == 2) queued = send;
    ::pclose(out);
  }
  return queued;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// The lines of the bridge's log at warning level and above: why it gave a connection up.
std::vector<std::string> warnings_in(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("warn") != std::string::npos || line.find("error") != std::string::npos) lines.push_back(line);
  return lines;
}

// Sets up the namespaces for one part: an empty answer when all went well, else what failed.
std::string set_up(const ShapedLink& link, const Plan& plan) {
  if (!link.error().empty()) return link.error();
  if (auto e = link.add_bridge_address(std::string(printer_ip) + "/32"); !e.empty()) return e;
  if (!plan.load) return "";
  if (auto e = link.shape_uplink(uplink); !e.empty()) return e;
  // How much the kernel queues ahead of the link may depend on the congestion control, which a namespace takes from
  // the machine: the bench names its own. Reno, loss-based like the usual default cubic, is the one every namespace
  // may choose; cubic only where the machine allows it.
  return link.set_on_bridge_side("net.ipv4.tcp_congestion_control=" + plan.congestion_control);
}

void print_slow_link(const Plan& plan, const Seen& seen, const std::vector<double>& queued_kib,
                     const std::vector<std::string>& bridge_warnings) {
  std::vector<double> round_trips;
  std::size_t lost = 0;
  for (const auto& r : seen.requests) {
    if (r.round_trip_ms >= 0) round_trips.push_back(r.round_trip_ms);
    lost += r.lost ? 1 : 0;
  }
  const double window = plan.measured.count();
  const double from = seconds_between(seen.first_handshake, seen.measure_from), to = from + window;
  const auto drops = std::count_if(seen.handshakes.begin(), seen.handshakes.end(), [&](double t) { return t >= from && t < to; });
  auto largest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };

  const std::string asking = plan.request_period.count() > 0
                                 ? "a " + std::to_string(request_size) + "-byte MQTT request every " +
                                       std::to_string(plan.request_period.count()) + " ms"
                                 : "no MQTT request (the service sends nothing once the streams are open)";
  std::printf("## Slow uplink: %s on the bridge's side, %s congestion control; the camera offers 4 Mbit/s; %s; "
              "%.0f s measured after %.0f s of warm-up\n\n| measure | value |\n|---|---|\n",
              uplink, plan.congestion_control.c_str(), asking.c_str(), window, plan.warm_up.count());
  if (plan.request_period.count() > 0) {
    std::printf("| MQTT round trip p50 / p90 / p99 / max | %.0f / %.0f / %.0f / %.0f ms |\n", percentile(round_trips, 0.5),
                percentile(round_trips, 0.9), percentile(round_trips, 0.99), largest(round_trips));
    std::printf("| MQTT requests answered / sent | %zu / %zu (%zu lost with their connection, %zu unanswered %.0f s later) |\n",
                round_trips.size(), seen.requests.size(), lost, seen.requests.size() - round_trips.size() - lost,
                plan.grace.count());
  }
  std::printf("| camera goodput at the service | %.2f Mbit/s |\n", double(seen.camera_bytes) * 8 / 1e6 / window);
  std::printf("| connection drops (WebSocket handshakes during the run) | %ld |\n", long(drops));
  std::printf("| bridge's unacknowledged bytes toward the service (Send-Q, each second), median / max | %.0f / %.0f KiB |\n",
              percentile(queued_kib, 0.5), largest(queued_kib));

  std::vector<std::pair<double, std::string>> events;
  for (double t : seen.handshakes) events.emplace_back(t, "handshake");
  for (const auto& [t, why] : seen.ended) events.emplace_back(t, "ended (" + why + ")");
  std::sort(events.begin(), events.end());
  std::printf("\nAt the service, seconds after the first handshake (the run is %.1f–%.1f):", from, to);
  for (const auto& [t, what] : events) std::printf(" %.1f %s;", t, what.c_str());
  std::printf("\n");
  for (const auto& r : seen.refusals) std::printf("open_err: %s\n", r.c_str());
  for (const auto& line : bridge_warnings) std::printf("bridge: %s\n", line.c_str());
}

int slow_link(const std::string& binary, const std::filesystem::path& home, const Plan& plan) {
  ShapedLink link;
  if (auto e = set_up(link, plan); !e.empty()) return std::fprintf(stderr, "%s\n", e.c_str()), 1;
  Printer printer(link);
  Service service(link, plan);
  const auto log = home / "slow-link-bridge.log";
  std::vector<std::pair<Clock::time_point, double>> queue_samples;  // when, KiB
  const Seen* seen = nullptr;
  {
    Bridge bridge(binary, link, log);
    for (const auto started = Clock::now(); !service.done();) {
      if (!pause_for(1s)) return std::fprintf(stderr, "interrupted\n"), 130;
      if (!service.registered() && Clock::now() - started > 30s)
        return std::fprintf(stderr, "the bridge did not register within 30 s (its log: %s)\n", log.c_str()), 1;
      if (auto q = queued_toward_service(link)) queue_samples.emplace_back(Clock::now(), double(*q) / 1024.0);
    }
    seen = &service.stop();  // before the bridge goes, so that its last connection does not count as a drop
  }
  std::vector<double> queued_kib;
  for (const auto& [when, kib] : queue_samples)
    if (when >= seen->measure_from && when < seen->measure_to) queued_kib.push_back(kib);
  print_slow_link(plan, *seen, queued_kib, warnings_in(log));
  return 0;
}

int idle(const std::string& binary, const std::filesystem::path& home, double seconds) {
  ShapedLink link;
  if (auto e = set_up(link, Plan{}); !e.empty()) return std::fprintf(stderr, "%s\n", e.c_str()), 1;
  Printer printer(link);
  Service service(link, Plan{});
  Bridge bridge(binary, link, home / "idle-bridge.log");
  for (int i = 0; i < 300 && !service.registered() && pause_for(100ms); ++i) {}
  if (!service.registered() && !interrupted) return std::fprintf(stderr, "the bridge did not register within 30 s\n"), 1;
  const auto before = pause_for(2s) ? use_of(bridge.pid()) : ProcessUse{};  // after the start-up work has settled
  if (!pause_for(std::chrono::duration<double>(seconds))) return std::fprintf(stderr, "interrupted\n"), 130;
  const auto after = use_of(bridge.pid());
  const auto threads = threads_between(before, after);
  const double per_minute = 60.0 / seconds;
  std::printf("\n## Idle: connected and registered, no stream, no shaping, %.0f s\n\n| measure | value |\n|---|---|\n", seconds);
  std::printf("| bridge CPU | %.1f ms per minute (scheduler's count: %.2f ms per minute) |\n",
              double(after.cpu_ticks - before.cpu_ticks) * 1000.0 / double(::sysconf(_SC_CLK_TCK)) * per_minute,
              double(threads.run_ns) / 1e6 * per_minute);
  std::printf("| bridge wake-ups (context switches of its %zu threads) | %.2f per second |\n", after.threads.size(),
              double(threads.switches) / seconds);
  return 0;
}

struct Options {
  std::string binary = "build/release/app/tolvane-bridge";
  Plan plan{.load = true};
  double idle_seconds = 60;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool valued = i + 1 < argc;
    if (a == "--seconds" && valued)
      o.plan.measured = std::chrono::duration<double>(std::stod(argv[++i]));
    else if (a == "--warm-up" && valued)
      o.plan.warm_up = std::chrono::duration<double>(std::stod(argv[++i]));
    else if (a == "--request-ms" && valued)
      o.plan.request_period = std::chrono::milliseconds(std::stol(argv[++i]));
    else if (a == "--congestion" && valued)
      o.plan.congestion_control = argv[++i];
    else if (a == "--idle" && valued)
      o.idle_seconds = std::stod(argv[++i]);
    else if (!a.starts_with("--"))
      o.binary = a;
    else
      return std::nullopt;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [BRIDGE_BINARY] [--seconds N] [--warm-up N] [--request-ms N] [--congestion reno|bbr|…] [--idle N]  (0 skips a part; as root)\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  for (int signal : {SIGINT, SIGTERM}) std::signal(signal, [](int) { interrupted = 1; });
  const std::string binary = std::filesystem::absolute(options->binary).string();

  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-slow-link-XXXXXX").string();
  const std::filesystem::path home = ::mkdtemp(pattern.data());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("SPDLOG_LEVEL", "info", 1);
  // The stand-in printers listen on this machine (its loopback, or an address of the bridge's own namespace).
  ::setenv("TOLVANE_ALLOW_LOCAL_PRINTERS", "1", 1);
  std::ofstream(home / "key") << "bench-key\n";
  int status = 0;
  ::waitpid(tolvane::testing::spawn_process({binary, "--save-key"}, "/dev/null", home / "key"), &status, 0);
  int result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : (std::fprintf(stderr, "--save-key failed\n"), 1);

  try {
    if (result == 0 && options->plan.measured.count() > 0) result = slow_link(binary, home, options->plan);
    if (result == 0 && options->idle_seconds > 0) result = idle(binary, home, options->idle_seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    result = 1;
  }
  std::filesystem::remove_all(home);
  return result;
}
