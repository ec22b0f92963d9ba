// Switching the bridge on and off: the commands' and the tray's way to the connection loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "common/stop_signal.hpp"
#include "state/state.hpp"
#include "tolvane/result.hpp"
#include "tunnel/tunnel.hpp"

namespace tolvane {

// Stops any running bridge, checks the key and the selection, starts a new bridge loop and waits up to
// options.start_wait for its first outcome: registered (the status), refused or failed (the status text as the
// error), stopped, or none yet (the status as it stands). The loop goes on whatever this returns.
boost::asio::awaitable<Result<AppStatus>> start_bridge(std::shared_ptr<SharedState> state, TunnelOptions options = {});

// Fires the running bridge's stop signal; returns at once. The loop says goodbye to the service on its own.
void stop_bridge(SharedState& state, StopReason reason = StopReason::stopped);

// For a program that quits: stops the bridge as going away and waits, blocking, until its loop has said goodbye
// to the service or `limit` has passed. Not on a run-time thread.
void stop_bridge_and_wait(SharedState& state, std::chrono::milliseconds limit);

}  // namespace tolvane
