/*
 * Switches the connection loop through the shared state. A start ends the previous loop, checks
 * the settings, launches a new loop on its own strand and then watches the state for the outcome.
 */
#include "bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "asio_names.hpp"
#include "status_texts.hpp"
#include "stop_signal.hpp"

namespace tolvane {

void stop_bridge(SharedState& state) {
  if (auto sender = state.take_bridge_stop()) sender->fire();
  state.set_bridge(BridgePhase::stopped, std::string(texts::stopped));
  state.set_relay_ports({});
}

asio::awaitable<Result<AppStatus>> start_bridge(std::shared_ptr<SharedState> state, TunnelOptions options) {
  // This comes before the checks, so a start refused for a missing key or selection still leaves
  // the bridge stopped.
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
  // The loop gets the receiving end, and the state keeps the sender for `stop_bridge` to fire.
  auto [sender, receiver] = make_stop_signal(ex);
  // An older sender found here belongs to an overlapping start: dropping it ends that loop.
  state->replace_bridge_stop(std::move(sender));
  asio::co_spawn(asio::make_strand(ex),
                 run_bridge_loop(std::move(url), config.bridge_token, std::move(printers), state, std::move(receiver),
                                 options),
                 asio::detached);

  asio::steady_timer timer(ex);
  // Success and failure are read from the state; a message counts as failure by its prefix
  // "Error". Running out of polls is no failure: the caller gets the status as it then stands.
  for (int i = 0; i < options.start_polls; ++i) {
    timer.expires_after(options.start_poll_interval);
    co_await timer.async_wait(use_tuple);
    if (state->bridge_running()) co_return state->status();
    if (auto message = state->bridge_message(); message.starts_with("Error")) co_return fail(std::move(message));
  }
  co_return state->status();
}

}  // namespace tolvane
