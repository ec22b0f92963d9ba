// Switching the bridge on and off: the commands' and the tray's way to the connection loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/stop_signal.hpp"
#include "state/state.hpp"
#include "tolvane/result.hpp"
#include "tunnel/tunnel.hpp"

namespace tolvane {

// How a bridge that runs with nobody watching finds its printers: a rescan that stores what the LAN holds and
// gives the selection after it, and a cheap look at the network (its address and gateway) that tells when it
// changed. A bridge given one does not give up for want of a printer: it waits and rescans until one is
// selected, and while it runs, it rescans when a registered printer stops answering, to follow one that moved.
struct PrinterSearch {
  std::function<boost::asio::awaitable<std::vector<PrinterSpec>>()> rescan;
  std::function<std::string()> network;
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds network_check{5000};
};

// Stops any running bridge, checks the key and the selection, starts a new bridge loop and waits up to
// options.start_wait for its first outcome: registered (the status), refused or failed (the status text as the
// error), stopped, or none yet (the status as it stands). The loop goes on whatever this returns. With a
// `search`, no selected printer means waiting for one (the status says so) instead of a failure.
boost::asio::awaitable<Result<AppStatus>> start_bridge(std::shared_ptr<SharedState> state, TunnelOptions options = {},
                                                       std::shared_ptr<const PrinterSearch> search = nullptr);

// What a rescan changed for the printers a bridge registered: each registered printer found again by its id
// with another address or other ports, then each selected printer that was not registered. Printers the scan
// missed are not changes: one scan can miss an answer. Empty when the registration still holds.
std::vector<PrinterSpec> registration_changes(const std::vector<PrinterSpec>& registered,
                                              const std::vector<PrinterSpec>& selected);

// Fires the running bridge's stop signal; returns at once. The loop says goodbye to the service on its own.
void stop_bridge(SharedState& state, StopReason reason = StopReason::stopped);

// For a program that quits: stops the bridge as going away and waits, blocking, until its loop has said goodbye
// to the service or `limit` has passed. Not on a run-time thread.
void stop_bridge_and_wait(SharedState& state, std::chrono::milliseconds limit);

}  // namespace tolvane
