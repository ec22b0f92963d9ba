#include "app/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

#include "app/status_log.hpp"
#include "common/logging.hpp"
#include "common/opener.hpp"
#include "common/text.hpp"
#include "state/status_texts.hpp"
#include "tunnel/bridge.hpp"

namespace tolvane {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(log_target::app); }

// Puts what another program wrote into the settings file into use, a look every `every`.
asio::awaitable<void> watch_settings(std::shared_ptr<ConfigStore> settings, std::shared_ptr<SharedState> state,
                                     std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
    const ConfigRefresh changed = settings->refresh(*state);
    if (changed.bridge_token)
      log()->info("a new bridge key was saved in the settings file: in use from the next start of the bridge");
    if (changed.locale)
      log()->info("the language in the settings file changed: {}", escape_for_log(state->config().locale));
  }
}

// The bridge's own rescans, when --start may wait for printers: the list stored as a scan stores it, with the
// selected printers it missed kept, and --select applied again (quietly: it is applied every time).
std::shared_ptr<const PrinterSearch> printer_search(std::shared_ptr<SharedState> state, asio::any_io_executor blocking,
                                                    ScanOptions scan, std::vector<std::string> select,
                                                    std::chrono::milliseconds interval) {
  auto search = std::make_shared<PrinterSearch>();
  search->interval = interval;
  search->rescan = [=]() -> asio::awaitable<std::vector<PrinterSpec>> {
    if (!state->begin_scan()) co_return state->selected_specs();  // a scan of the page's is under way
    auto found = co_await run_blocking(blocking, [&] { return scan_lan(scan); });
    state->set_scanning(false);
    if (!found) {
      log()->warn("scan failed: {}", escape_for_log(found.error()));
      co_return state->selected_specs();
    }
    store_scan(*state, keep_missed_selected(std::move(*found), state->printers()));
    if (!select.empty()) (void)apply_selection(*state, select);
    co_return state->selected_specs();
  };
  search->network = [local_net = scan.local_net] {
    const LocalNet net = local_net();
    return net.local_ip.value_or("-") + " via " + net.gateway.value_or("-");
  };
  return search;
}

}  // namespace

asio::awaitable<void> autostart_bridge(std::shared_ptr<SharedState> state, asio::any_io_executor blocking,
                                       ScanOptions options, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (trim(state->config().bridge_token).empty()) {
    state->set_notice(std::string(texts::paste_key_then_save));
    co_return;
  }
  if (!state->begin_scan()) co_return;  // the user's own scan got there first
  auto found = co_await run_blocking(blocking, [&] { return scan_lan(options); });
  state->set_scanning(false);
  if (!found) {
    log()->warn("start-up scan failed: {}", escape_for_log(found.error()));
    state->set_notice(std::string(texts::lan_scan_failed));
    co_return;
  }
  if (found->empty()) {
    state->set_notice(std::string(texts::no_printers_on_lan));
    co_return;
  }
  store_scan(*state, std::move(*found));
}

App::App(const LaunchOptions& options) : options_(options) {
  settings_ = std::make_shared<ConfigStore>([](const ConfigProblem& p) {
    logger(log_target::config)->warn("{}", p.line);
  });
  // Writes the file when there is none, so that the user finds one.
  AppConfig config = settings_->load();
  state_ = std::make_shared<SharedState>(std::move(config));
  auto status_log = std::make_shared<StatusLog>(state_);
  state_->set_observer([status_log](const AppStatus& s) { (*status_log)(s); });

  runtime_ = std::make_unique<Runtime>(1);  // one I/O thread: measured twice the relay throughput of two on a 2-core machine
  scan_.manual_printers = options.manual_printers;
  CommandContext context{state_, runtime_->executor(), runtime_->blocking_executor(), system_opener(), options.tunnel, scan_};
  if (options.update_url) context.manifest_url = *options.update_url;
  context.settings = settings_;
  commands_ = std::make_shared<const CommandTable>(std::move(context));
  assets_ = options.ui_root.empty() ? embedded_assets() : folder_assets(options.ui_root);
  if (!options.ui_root.empty()) log()->info("serving the page from {}", options.ui_root.string());
  asio::co_spawn(runtime_->executor(), watch_settings(settings_, state_, settings_check_interval), asio::detached);
}

App::~App() { close(); }

Result<std::unique_ptr<App>> App::open(const LaunchOptions& options) {
  std::unique_ptr<App> app(new App(options));
  if (!options.ui) {
    // One left by a program that was killed would name a page that no longer is.
    if (const auto config_file = config_path()) {
      app->token_file_ = config_file->parent_path() / "ui-token";
      app->remove_token_file();
      app->token_file_.reset();
    }
    return app;
  }

  // The token file names where the page is; a stale one would point a browser at whoever holds that port next.
  const auto config_file = config_path();
  if (!config_file) return fail("--ui needs the settings folder for its token file: " + config_file.error());
  app->token_file_ = config_file->parent_path() / "ui-token";
  app->remove_token_file();
  auto where = parse_ui_address(*options.ui);
  if (!where) return Failure{where.error()};
  WebUiOptions ui_options;
  ui_options.address = where->address;
  ui_options.port = where->port;
  ui_options.assets = app->assets_;
  ui_options.tls_cert = options.ui_cert;
  ui_options.tls_key = options.ui_key;
  auto started = WebUi::start(app->runtime_->executor(), app->commands_, ui_options);
  if (!started) return Failure{started.error()};
  app->ui_ = *started;
  recent_log().hide((*started)->token());
  // Without the file nobody could open the page: better no start than a page served to no one.
  const auto& ui = *app->ui_;
  if (auto written = write_file_atomically(*app->token_file_, ui.address() + "#token=" + ui.token() + "\n"); !written)
    return fail("the UI token file " + app->token_file_->string() + " cannot be written (" + written.error() +
                "): without it nobody could open the page");
  log()->info("web UI at {} (open the address with its token from {})", ui.address(), app->token_file_->string());
  return app;
}

void App::remove_token_file() const {
  std::error_code ignored;
  if (token_file_) std::filesystem::remove(*token_file_, ignored);
}

void App::start_up() {
  // A bridge started here runs with nobody watching: it waits for printers that come up after the host, and
  // follows one that moves.
  std::shared_ptr<const PrinterSearch> search;
  if (options_.start && options_.scan)
    search = printer_search(state_, runtime_->blocking_executor(), scan_, options_.select, options_.rescan_interval);
  asio::co_spawn(
      runtime_->executor(),
      [options = options_, scan = scan_, state = state_, blocking = runtime_->blocking_executor(),
       search]() -> asio::awaitable<void> {
        if (options.scan) {
          co_await autostart_bridge(state, blocking, scan);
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
          auto started = co_await start_bridge(state, options.tunnel, search);
          if (!started) log()->error("start: {}", escape_for_log(started.error()));
        }
      },
      log_escape("start-up"));
}

void App::close() {
  if (closed_) return;
  closed_ = true;
  // The service is told that this bridge is going away, not left to find a dead connection.
  stop_bridge_and_wait(*state_, options_.tunnel.close_timeout + std::chrono::milliseconds(500));
  if (ui_) {
    ui_->stop();
    remove_token_file();
  }
  state_->set_observer(nullptr);
  runtime_->stop();
}

}  // namespace tolvane
