// One WebSocket connection to the service at a time: connect, register, serve, and reconnect after every loss.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "liveness.hpp"
#include "state.hpp"
#include "stream_relay.hpp"
#include "tolvane/result.hpp"

namespace tolvane {

struct TunnelOptions {
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds start_poll_interval{200};
  int start_polls = 30;
  // The whole connect: name lookup, TCP connect, TLS and WebSocket handshakes. Expiry is a failed attempt.
  std::chrono::milliseconds connect_timeout{20000};
  // When a quiet connection is pinged, and when an unanswered one is given up.
  LivenessOptions liveness;
  // The largest message accepted from the service; a larger one ends the connection (and a reconnect follows).
  std::size_t max_message_size = 1 << 20;
  // What one connection may hold: streams at once, and bytes waiting in all their queues together.
  std::size_t max_streams = StreamTable::default_max_streams;
  std::size_t max_queued_bytes = QueuedBytes::default_limit;
  // Another service address for this run (a staging or test service), used in place of the configuration's
  // wss_url. It is never stored: the configuration file keeps the built-in addresses.
  std::optional<std::string> service_url;
};

std::string normalize_wss_url(std::string_view address);

// The bridge task: connect, register, serve, and after every loss wait and reconnect, until stopped.
boost::asio::awaitable<void> run_bridge_loop(std::string url, std::string token,
                                             std::vector<protocol::PrinterSpec> printers,
                                             std::shared_ptr<SharedState> state, StopReceiver stop,
                                             TunnelOptions options = {});

// Acts on one text message of a connection.
boost::asio::awaitable<void> handle_control_text(std::string_view text, SharedState& state,
                                                 const std::shared_ptr<ConnectionSink>& sink,
                                                 const std::shared_ptr<StreamTable>& table, const PrinterList& printers);

}  // namespace tolvane
