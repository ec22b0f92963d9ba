#include "tunnel/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "common/asio_names.hpp"
#include "common/logging.hpp"
#include "state/status_texts.hpp"

namespace tolvane {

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

asio::awaitable<Result<AppStatus>> start_bridge(std::shared_ptr<SharedState> state, TunnelOptions options) {
  stop_bridge(*state);
  const AppConfig config = state->config();
  if (config.bridge_token.empty()) {
    state->set_bridge(BridgePhase::stopped, std::string(texts::paste_key_then_save));
    co_return fail(std::string(texts::paste_key_from_dashboard));
  }
  auto printers = state->selected_specs();
  if (printers.empty()) co_return fail(std::string(texts::select_a_printer));
  std::string url = normalize_wss_url(options.service_url.value_or(config.wss_url));
  state->set_bridge(BridgePhase::connecting, std::string(texts::connecting));

  const auto ex = co_await asio::this_coro::executor;
  // Named copies, not a structured binding: clang 14 (the fuzz build) cannot capture one.
  auto signal = make_stop_signal(ex);
  StopSender sender = std::move(signal.first);
  StopReceiver receiver = signal.second;
  // An older sender found here belongs to an overlapping start: dropping it ends that loop.
  state->replace_bridge_stop(std::move(sender));
  auto first = std::make_shared<FirstOutcome>(ex);
  auto health = std::make_shared<PrinterHealth>(printers);
  state->set_printer_health(health);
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
                 run_bridge_loop(std::move(url), config.bridge_token, std::move(printers), state, receiver, options,
                                 first, std::move(health)),
                 on_exit);

  const auto outcome = co_await first->wait(options.start_wait);
  if (outcome && (outcome->kind == BridgeOutcome::Kind::failed || outcome->kind == BridgeOutcome::Kind::refused))
    co_return fail(outcome->text);
  co_return state->status();
}

}  // namespace tolvane
