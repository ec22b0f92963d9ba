// Switching the bridge on and off: the commands' and the tray's way to the connection loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "state.hpp"
#include "tolvane/result.hpp"
#include "tunnel.hpp"

namespace tolvane {

// Stops any running bridge, checks the key and the selection, starts a new bridge loop and waits up to
// start_polls × start_poll_interval for it to register. The loop goes on whatever this returns.
boost::asio::awaitable<Result<AppStatus>> start_bridge(std::shared_ptr<SharedState> state, TunnelOptions options = {});

// Fires the running bridge's stop signal; returns at once.
void stop_bridge(SharedState& state);

}  // namespace tolvane
