/*
 * Sets up and runs the bridge without a window, along with the argument parsing and process
 * helpers this needs. run_headless opens a Session, queues the scan, selection and bridge start on
 * the session's runtime, and then blocks on an io_context of its own until a signal arrives. The
 * session's parts meet in one SharedState, which the command table, the status log and the
 * start-up task all use. Closing stops the bridge first and the runtime last.
 */
#include "app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <istream>
#include <mutex>
#include <ostream>

#include "logging.hpp"
#include "status_log.hpp"
#include "text.hpp"

namespace tolvane {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger("tolvane_bridge_lib::app"); }

}  // namespace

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
    // `used` counts the characters stoul consumed, so "80x" fails with 2 against 3, and a port
    // that made it throw fails with 0. An empty port has size 0 as well, so there it is the test
    // for value 0 that rejects.
    if (used != port.size() || value == 0 || value > 65535) return fail("bad camera port in --printer " + std::string(argument));
    camera = static_cast<std::uint16_t>(value);
  }
  boost::system::error_code ec;
  // Called only to validate: the result is dropped and the text itself goes to printer_at.
  asio::ip::make_address_v4(ip, ec);
  if (ec) return fail("--printer needs an IPv4 address: " + std::string(argument));
  return printer_at(ip, camera);
}

Result<UiAddress> parse_ui_address(std::string_view text) {
  // The last colon, because IPv6 addresses contain colons themselves: "[::1]:8765" splits into
  // "[::1]" and "8765".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("--ui needs ADDRESS:PORT, e.g. 127.0.0.1:8765 or [::1]:8765");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit without reporting an error, so the
  // end pointer has to be compared too.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535)
    return fail("--ui port must be a number from 1 to 65535 (or 0 for any free port): " + std::string(port));
  const bool in_brackets = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (in_brackets) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  // Brackets and IPv6 must go together. This turns down "::1:8765", where the port could not be
  // told from the address, as well as an IPv4 address in brackets.
  if (ec || address.is_v6() != in_brackets)
    return fail("--ui address must be an IPv4 address or an IPv6 address in brackets: " + std::string(text));
  return UiAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

int save_key(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  std::getline(in, line);
  // A state made just for this call, so the key can be saved without a Session or its runtime.
  SharedState state(AppConfig::load());
  if (auto saved = save_bridge_key(state, line); !saved) {
    err << saved.error() << "\n";
    return 1;
  }
  out << "Bridge key saved: " << masked_token(state.config().bridge_token).first << "\n";
  return 0;
}

Session::Session(const HeadlessOptions& options) : options_(options) {
  AppConfig config = AppConfig::load();
  (void)AppConfig::ensure_saved_defaults();
  state_ = std::make_shared<SharedState>(std::move(config));
  auto status_log = std::make_shared<StatusLog>(state_);
  // The lambda's copy of the pointer keeps the StatusLog alive after the constructor returns;
  // close() releases it by clearing the observer.
  state_->set_observer([status_log](const AppStatus& s) { (*status_log)(s); });

  runtime_ = std::make_unique<Runtime>(1);  // one I/O thread: measured twice the relay throughput of two on a 2-core machine
  // Has to be set before scan_ is handed to the command context on the next line.
  scan_.manual_printers = options.manual_printers;
  CommandContext context{state_, runtime_->executor(), runtime_->blocking_executor(), system_opener(), options.tunnel, scan_};
  if (options.update_url) context.manifest_url = *options.update_url;
  commands_ = std::make_shared<const CommandTable>(std::move(context));
  assets_ = options.ui_root.empty() ? embedded_assets() : folder_assets(options.ui_root);
  if (!options.ui_root.empty()) log()->info("serving the page from {}", options.ui_root.string());
}

Session::~Session() { close(); }

Result<std::unique_ptr<Session>> Session::open(const HeadlessOptions& options) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Session> session(new Session(options));
  if (!options.ui) return session;

  // The token file names where the page is; a stale one would point a browser at whoever holds that port next.
  if (const auto config_file = config_path()) session->token_file_ = config_file->parent_path() / "ui-token";
  // Done before anything below can fail, so that a failed start does not leave the old file behind
  // either.
  session->remove_token_file();
  auto where = parse_ui_address(*options.ui);
  // Returning early destroys the session, and its destructor runs close(), which stops the runtime
  // already created.
  if (!where) return Failure{where.error()};
  WebUiOptions ui_options;
  ui_options.address = where->address;
  ui_options.port = where->port;
  ui_options.assets = session->assets_;
  ui_options.tls_cert = options.ui_cert;
  ui_options.tls_key = options.ui_key;
  auto started = WebUi::start(session->runtime_->executor(), session->commands_, ui_options);
  if (!started) return Failure{started.error()};
  session->ui_ = *started;
  if (const auto& path = session->token_file_) {
    const auto& ui = *session->ui_;
    if (auto written = write_file_atomically(*path, ui.address() + "#token=" + ui.token() + "\n"); written)
      log()->info("web UI at {} (open the address with its token from {})", ui.address(), path->string());
    else
      log()->error("{}", written.error());
  }
  return session;
}

void Session::remove_token_file() const {
  std::error_code ignored;
  // The overload with an error code does not throw on a file system error, which matters because
  // the destructor gets here through close().
  if (token_file_) std::filesystem::remove(*token_file_, ignored);
}

void Session::start_up() {
  // The task gets copies of the options and shared pointers instead of `this`, so it does not
  // depend on the Session's members while it runs detached.
  asio::co_spawn(
      runtime_->executor(),
      [options = options_, scan = scan_, state = state_, blocking = runtime_->blocking_executor()]() -> asio::awaitable<void> {
        // With a scan, the manual printers already travel inside scan_; without one they become
        // the whole list.
        if (options.scan) {
          co_await startup_scan(state, blocking, scan);
        } else if (!options.manual_printers.empty()) {
          state->set_printers(options.manual_printers);
          log()->info("printers: {}", describe_printers(state->printers()));
        }
        // Comes after the printer list is filled, because the selection is matched against it, and
        // before the bridge is started.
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
}

void Session::close() {
  // Both run_headless and the destructor call this, so the second call must do nothing.
  if (closed_) return;
  closed_ = true;
  stop_bridge(*state_);
  // Only a session whose transport came up deletes the token file here.
  if (ui_) {
    ui_->stop();
    remove_token_file();
  }
  state_->set_observer(nullptr);
  runtime_->stop();
}

std::uint64_t raise_descriptor_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Never above the hard limit: 4096 wanted under a hard limit of 2048 gives 2048. A soft limit
  // already higher than the target is left as it is.
  const auto target = std::min<rlim_t>(wanted, limit.rlim_max);
  if (limit.rlim_cur < target) {
    limit.rlim_cur = target;
    // After a refused change the struct still holds the value asked for, so it is read again to
    // return the real limit.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

int run_headless(const HeadlessOptions& options) {
  // A handler rather than a blocked mask and sigwait: a thread that some library started before the mask was
  // set would otherwise take the signal's default action and kill the process without stopping the bridge.
  asio::io_context waiter;
  asio::signal_set signals(waiter, SIGINT, SIGTERM);
  int received = 0;
  // Registered before the session opens, so a signal during start-up is not lost: its handler
  // waits in the queue until waiter.run() and then ends the run at once.
  signals.async_wait([&](const boost::system::error_code&, int signal) { received = signal; });

  auto session = Session::open(options);
  if (!session) {
    log()->error("{}", session.error());
    return 1;
  }
  (*session)->start_up();
  log()->info("running headless until SIGINT or SIGTERM");

  // Returns after that one handler, since the io_context has no other work. The handler runs on
  // this thread, so `received` needs no lock.
  waiter.run();
  log()->info("stopping ({})", received == SIGINT ? "SIGINT" : "SIGTERM");
  (*session)->close();
  return 0;
}

}  // namespace tolvane
