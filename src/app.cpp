#include "app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <csignal>
#include <istream>
#include <mutex>
#include <ostream>
#include <pthread.h>

#include "commands.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "status_texts.hpp"
#include "text.hpp"
#include "web_ui.hpp"

namespace tolvane {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger("tolvane_bridge_lib::app"); }

std::string describe_relay_ports(const std::vector<RelayPortMap>& ports) {
  if (ports.empty()) return "none";
  std::string text;
  for (const auto& p : ports)
    text += (text.empty() ? "" : ", ") + escape_for_log(p.id) + " (MQTT " + std::to_string(p.relay_mqtt) + ", camera " +
            std::to_string(p.relay_camera) + ")";
  return text;
}

}  // namespace

std::string describe_printers(const std::vector<DiscoveredPrinter>& printers) {
  if (printers.empty()) return "none";
  std::string text;
  for (const auto& p : printers)
    text += (text.empty() ? "" : "; ") + escape_for_log(p.name) + " [" + escape_for_log(p.id) + "] " +
            escape_for_log(p.ip) + " " + escape_for_log(p.model) +
            (p.selected ? " (selected)" : "");
  return text;
}

namespace {

// Logs each change of the bridge's status and the printer list after each scan, one line each.
class StatusLog {
 public:
  explicit StatusLog(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}

  void operator()(const AppStatus& s) {
    std::lock_guard lock(mutex_);
    if (s.bridge_running != last_.bridge_running || s.bridge_message != last_.bridge_message)
      log()->info("bridge {}: {}", s.bridge_running ? "running" : "not running", escape_for_log(s.bridge_message));
    if (s.relay_ports != last_.relay_ports) log()->info("relay ports: {}", describe_relay_ports(s.relay_ports));
    if (last_.scanning && !s.scanning) log()->info("printers: {}", describe_printers(state_->printers()));
    last_ = s;
  }

 private:
  std::shared_ptr<SharedState> state_;
  std::mutex mutex_;
  AppStatus last_;
};

}  // namespace

asio::awaitable<void> startup_scan(std::shared_ptr<SharedState> state, asio::any_io_executor blocking,
                                   ScanOptions options, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (trim(state->config().bridge_token).empty()) {
    state->set_bridge(false, std::string(texts::paste_key_then_save));
    co_return;
  }
  state->set_scanning(true);
  auto found = co_await run_blocking(blocking, [&] { return scan_lan(options); });
  state->set_scanning(false);
  if (!found) {
    log()->warn("start-up scan failed: {}", escape_for_log(found.error()));
    state->set_bridge(false, std::string(texts::lan_scan_failed));
    co_return;
  }
  if (found->empty()) {
    state->set_bridge(false, std::string(texts::no_printers_on_lan));
    co_return;
  }
  const std::optional<std::string> sole = found->size() == 1 ? std::optional(found->front().id) : std::nullopt;
  state->set_printers(std::move(*found));
  if (sole) state->set_printer_selected(*sole, true);
}

void autostart_bridge(asio::any_io_executor ex, asio::any_io_executor blocking, std::shared_ptr<SharedState> state,
                      ScanOptions options) {
  asio::co_spawn(ex, startup_scan(std::move(state), std::move(blocking), std::move(options)), asio::detached);
}

Result<DiscoveredPrinter> manual_printer(std::string_view argument) {
  std::string ip(argument);
  std::uint16_t camera = camera_port_jpeg;
  if (const auto colon = argument.find(':'); colon != std::string_view::npos) {
    ip = argument.substr(0, colon);
    const std::string port(argument.substr(colon + 1));
    unsigned long value = 0;
    std::size_t used = 0;
    try {
      value = std::stoul(port, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != port.size() || value == 0 || value > 65535) return fail("bad camera port in --printer " + std::string(argument));
    camera = static_cast<std::uint16_t>(value);
  }
  boost::system::error_code ec;
  asio::ip::make_address_v4(ip, ec);
  if (ec) return fail("--printer needs an IPv4 address: " + std::string(argument));
  return DiscoveredPrinter{"manual-" + ip, "Printer at " + ip, "Unknown", ip, "", printer_mqtt_port, camera, 0, false};
}

std::vector<std::string> apply_selection(SharedState& state, const std::vector<std::string>& wanted) {
  std::vector<std::string> unmatched;
  const auto printers = state.printers();
  for (const auto& w : wanted) {
    bool matched = false;
    for (const auto& p : printers) {
      if (w == "all" || p.id == w || p.ip == w) {
        state.set_printer_selected(p.id, true);
        matched = true;
      }
    }
    if (!matched) unmatched.push_back(w);
  }
  return unmatched;
}

Result<UiAddress> parse_ui_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("--ui needs ADDRESS:PORT, e.g. 127.0.0.1:8765 or [::1]:8765");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535)
    return fail("--ui port must be a number from 1 to 65535 (or 0 for any free port): " + std::string(port));
  const bool in_brackets = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (in_brackets) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || address.is_v6() != in_brackets)
    return fail("--ui address must be an IPv4 address or an IPv6 address in brackets: " + std::string(text));
  return UiAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

int save_key(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  std::getline(in, line);
  SharedState state(AppConfig::load());
  if (auto saved = save_bridge_key(state, line); !saved) {
    err << saved.error() << "\n";
    return 1;
  }
  out << "Bridge key saved: " << masked_token(state.config().bridge_token).first << "\n";
  return 0;
}

int run_headless(const HeadlessOptions& options) {
  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  AppConfig config = AppConfig::load();
  (void)AppConfig::ensure_saved_defaults();
  if (options.service_url) config.wss_url = *options.service_url;
  auto state = std::make_shared<SharedState>(std::move(config));
  auto status_log = std::make_shared<StatusLog>(state);
  state->set_observer([status_log](const AppStatus& s) { (*status_log)(s); });

  Runtime runtime(1);  // one I/O thread: measured twice the relay throughput of two on a 2-core machine
  ScanOptions scan;
  scan.manual_printers = options.manual_printers;
  auto commands = std::make_shared<const CommandTable>(
      CommandContext{state, runtime.executor(), runtime.blocking_executor(), system_opener(), options.tunnel, scan});

  // The token file names where the page is; a stale one would point a browser at whoever holds that port next.
  std::optional<std::filesystem::path> token_file;
  if (const auto config_file = config_path()) token_file = config_file->parent_path() / "ui-token";
  const auto remove_token_file = [&] {
    std::error_code ignored;
    if (token_file) std::filesystem::remove(*token_file, ignored);
  };
  std::shared_ptr<WebUi> ui;
  if (options.ui) {
    remove_token_file();
    auto where = parse_ui_address(*options.ui);
    if (!where) {
      log()->error("{}", where.error());
      return 2;
    }
    WebUiOptions ui_options;
    ui_options.address = where->address;
    ui_options.port = where->port;
    ui_options.root = options.ui_root;
    ui_options.tls_cert = options.ui_cert;
    ui_options.tls_key = options.ui_key;
    auto started = WebUi::start(runtime.executor(), commands, ui_options);
    if (!started) {
      log()->error("{}", started.error());
      return 1;
    }
    ui = *started;
    if (token_file) {
      if (auto written = write_file_atomically(*token_file, ui->address() + "#token=" + ui->token() + "\n"); written)
        log()->info("web UI at {} (open the address with its token from {})", ui->address(), token_file->string());
      else
        log()->error("{}", written.error());
    }
  }

  asio::co_spawn(
      runtime.executor(),
      [&, state]() -> asio::awaitable<void> {
        if (options.scan) {
          co_await startup_scan(state, runtime.blocking_executor(), scan);
        } else if (!options.manual_printers.empty()) {
          state->set_printers(options.manual_printers);
          log()->info("printers: {}", describe_printers(state->printers()));
        }
        if (!options.select.empty()) {
          for (const auto& unmatched : apply_selection(*state, options.select))
            log()->warn("no printer matches --select {}", escape_for_log(unmatched));
          log()->info("printers: {}", describe_printers(state->printers()));
        }
        if (options.start) {
          auto started = co_await start_bridge(state, options.tunnel);
          if (!started) log()->error("start: {}", escape_for_log(started.error()));
        }
      },
      asio::detached);

  int received = 0;
  sigwait(&signals, &received);
  log()->info("stopping ({})", received == SIGINT ? "SIGINT" : "SIGTERM");
  stop_bridge(*state);
  if (ui) {
    ui->stop();
    remove_token_file();
  }
  state->set_observer(nullptr);
  runtime.stop();
  return 0;
}

}  // namespace tolvane
