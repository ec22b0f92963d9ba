#include "tunnel/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include "common/asio_names.hpp"
#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "state/status_texts.hpp"

namespace tolvane {

using namespace asio::experimental::awaitable_operators;

namespace {

std::optional<StopSender> stop_running(SharedState& state, StopReason reason) {
  auto sender = state.take_bridge_stop();
  if (sender) sender->fire(reason);
  state.set_bridge(BridgePhase::stopped, std::string(texts::stopped));
  state.set_relay_ports({});
  state.set_printer_health(nullptr);
  return sender;
}

}  // namespace

void stop_bridge(SharedState& state, StopReason reason) { (void)stop_running(state, reason); }

void stop_bridge_and_wait(SharedState& state, std::chrono::milliseconds limit) {
  if (auto sender = stop_running(state, StopReason::going_away)) (void)sender->wait_ended(limit);
}

std::vector<PrinterSpec> registration_changes(const std::vector<PrinterSpec>& registered,
                                              const std::vector<PrinterSpec>& selected) {
  std::vector<PrinterSpec> moved, added;
  for (const auto& now : selected) {
    const auto was = std::find_if(registered.begin(), registered.end(), [&](const auto& r) { return r.id == now.id; });
    if (was == registered.end()) added.push_back(now);
    else if (!(*was == now)) moved.push_back(now);
  }
  moved.insert(moved.end(), added.begin(), added.end());
  return moved;
}

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(log_target::tunnel); }

// Sleeps until `interval` has passed, the network changed or the bridge is stopped; true unless stopped.
asio::awaitable<bool> pause_for_scan(const PrinterSearch& search, StopReceiver stop) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto due = std::chrono::steady_clock::now() + search.interval;
  const std::string network = search.network ? search.network() : std::string();
  for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(search.network_check, due - now));
    co_await (timer.async_wait(use_tuple) || stop.changed());
    if (stop.should_end()) co_return false;
    if (search.network && search.network() != network) {
      log()->info("the network changed: looking for printers at once");
      break;
    }
  }
  co_return true;
}

// No printer is selected yet: rescans until one is, or the bridge is stopped (then nothing).
asio::awaitable<std::vector<PrinterSpec>> wait_for_printers(SharedState& state, StopReceiver stop,
                                                            const PrinterSearch& search) {
  log()->info("no printer to share yet: waiting for printers on the LAN (a scan every {} and when the network changes)",
              seconds_text(search.interval));
  for (;;) {
    if (stop.should_end()) co_return std::vector<PrinterSpec>{};
    state.set_bridge(BridgePhase::waiting, std::string(texts::waiting_for_printers));
    if (!co_await pause_for_scan(search, stop)) co_return std::vector<PrinterSpec>{};
    auto selected = co_await search.rescan();
    if (stop.should_end()) co_return std::vector<PrinterSpec>{};
    if (!selected.empty()) {
      log()->info("{} printer(s) to share: starting the bridge", selected.size());
      co_return selected;
    }
  }
}

bool any_unreachable(const PrinterHealth& health) {
  const auto views = health.view();
  return std::any_of(views.begin(), views.end(), [](const auto& v) { return v.link == PrinterLink::unreachable; });
}

// While the bridge runs: when a registered printer stops answering or the network changes, rescans, and when a
// printer moved (a new address from DHCP) or a newly selected one appeared, starts the bridge again with them.
asio::awaitable<void> follow_printers(std::shared_ptr<SharedState> state, StopReceiver stop,
                                      std::vector<PrinterSpec> registered, std::shared_ptr<PrinterHealth> health,
                                      TunnelOptions options, std::shared_ptr<const PrinterSearch> search) {
  std::string network = search->network ? search->network() : std::string();
  while (co_await pause_for_scan(*search, stop)) {
    const std::string now = search->network ? search->network() : std::string();
    if (!any_unreachable(*health) && now == network) continue;
    network = now;
    auto selected = co_await search->rescan();
    if (stop.should_end()) co_return;
    const auto changes = registration_changes(registered, selected);
    if (changes.empty()) continue;
    for (const auto& p : changes)
      log()->info("printer {} is at {}: registering the printers again", escape_for_log(p.id), p.lan_ip);
    // A start stops this bridge first, and with it this task.
    auto restarted = co_await start_bridge(state, options, search);
    if (!restarted) log()->error("start: {}", escape_for_log(restarted.error()));
    co_return;
  }
}

// The bridge's task: waits for printers when there are none yet, then runs the loop (and follows the printers).
asio::awaitable<void> run_bridge(std::string url, std::string token, std::vector<PrinterSpec> printers,
                                 std::shared_ptr<SharedState> state, StopReceiver stop, TunnelOptions options,
                                 std::shared_ptr<FirstOutcome> first, std::shared_ptr<const PrinterSearch> search) {
  if (printers.empty()) {
    printers = co_await wait_for_printers(*state, stop, *search);
    if (printers.empty()) {
      stop.ended();
      co_return;
    }
  }
  auto health = std::make_shared<PrinterHealth>(printers);
  if (stop.should_end()) {
    stop.ended();
    co_return;
  }
  state->set_printer_health(health);
  if (search)
    asio::co_spawn(co_await asio::this_coro::executor,
                   follow_printers(state, stop, printers, health, options, search), log_escape("printer watch"));
  co_await run_bridge_loop(std::move(url), std::move(token), std::move(printers), state, stop, options, std::move(first),
                           std::move(health));
}

}  // namespace

asio::awaitable<Result<AppStatus>> start_bridge(std::shared_ptr<SharedState> state, TunnelOptions options,
                                                std::shared_ptr<const PrinterSearch> search) {
  stop_bridge(*state);
  const AppConfig config = state->config();
  if (config.bridge_token.empty()) {
    state->set_bridge(BridgePhase::stopped, std::string(texts::paste_key_then_save));
    co_return fail(std::string(texts::paste_key_from_dashboard));
  }
  auto printers = state->selected_specs();
  if (printers.empty() && !search) co_return fail(std::string(texts::select_a_printer));
  std::string url = normalize_wss_url(options.service_url.value_or(config.wss_url));
  const bool waiting = printers.empty();
  state->set_bridge(waiting ? BridgePhase::waiting : BridgePhase::connecting,
                    std::string(waiting ? texts::waiting_for_printers : texts::connecting));

  const auto ex = co_await asio::this_coro::executor;
  // Named copies, not a structured binding: clang 14 (the fuzz build) cannot capture one.
  auto signal = make_stop_signal(ex);
  StopSender sender = std::move(signal.first);
  StopReceiver receiver = signal.second;
  // An older sender found here belongs to an overlapping start: dropping it ends that loop.
  state->replace_bridge_stop(std::move(sender));
  auto first = std::make_shared<FirstOutcome>(ex);
  // What escapes the loop ends it: the status says so, unless a stop or a newer start has taken over.
  auto on_exit = [state, receiver](std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logger(log_target::tunnel)->error("bridge loop: {}", e.what());
      if (!receiver.should_end()) state->set_bridge(BridgePhase::stopped, std::string(texts::error_prefix) + e.what());
    }
  };
  asio::co_spawn(asio::make_strand(ex),
                 run_bridge(std::move(url), config.bridge_token, std::move(printers), state, receiver, options, first,
                            std::move(search)),
                 on_exit);
  // Waiting for printers is the outcome for now: the status says so.
  if (waiting) co_return state->status();

  const auto outcome = co_await first->wait(options.start_wait);
  if (outcome && (outcome->kind == BridgeOutcome::Kind::failed || outcome->kind == BridgeOutcome::Kind::refused))
    co_return fail(outcome->text);
  co_return state->status();
}

}  // namespace tolvane
