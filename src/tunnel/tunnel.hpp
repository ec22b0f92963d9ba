// One WebSocket connection to the service at a time: connect, register, serve, and reconnect after every loss.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_limit.hpp"
#include "state/state.hpp"
#include "tolvane/result.hpp"
#include "tunnel/liveness.hpp"
#include "tunnel/printer_check.hpp"
#include "tunnel/stream_relay.hpp"

namespace tolvane {

struct TunnelOptions {
  std::chrono::milliseconds reconnect_delay{5000};
  // How long a start waits for the first attempt's outcome before it answers with the status as it stands.
  std::chrono::milliseconds start_wait{6000};
  // The whole connect: name lookup, TCP connects, TLS and WebSocket handshakes. Expiry is a failed attempt.
  std::chrono::milliseconds connect_timeout{20000};
  // The head start of each address over the next in the connect race.
  std::chrono::milliseconds connect_stagger{250};
  // How long a stop or a quit waits for the service to answer the WebSocket close before the socket is closed.
  std::chrono::milliseconds close_timeout{1000};
  // When a quiet connection is pinged, and when an unanswered one is given up.
  LivenessOptions liveness;
  // The largest message accepted from the service; a larger one ends the connection (and a reconnect follows).
  std::size_t max_message_size = 1 << 20;
  // What one connection may hold: streams at once, and bytes waiting in all their queues together.
  std::size_t max_streams = StreamTable::default_max_streams;
  std::size_t max_queued_bytes = QueuedBytes::default_limit;
  // When a printer that takes no bytes is cut off.
  StallLimits stall;
  // The light look at the printers while the bridge is registered.
  PrinterCheckOptions printer_check;
  // Another service address for this run (a staging or test service), used in place of the configuration's
  // wss_url. It is never stored: the configuration file keeps the built-in addresses.
  std::optional<std::string> service_url;
};

std::string normalize_wss_url(std::string_view address);

// A service address the bridge may use: ws:// or wss:// with a host and a port in range, after normalising;
// ws:// only to this machine, since the bridge key would otherwise cross the network unencrypted.
Result<std::string> check_service_url(std::string_view address);

// What a bridge loop's first attempt came to, handed to whoever started the loop.
struct BridgeOutcome {
  enum class Kind { registered, refused, failed, stopped };
  Kind kind = Kind::stopped;
  std::string text;  // the status text of a refusal or a failure
};

// A one-shot hand-over of that outcome: the loop reports every outcome, the first one counts.
class FirstOutcome {
 public:
  explicit FirstOutcome(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}
  void report(BridgeOutcome outcome);
  // The outcome, or nothing when `limit` passed first.
  boost::asio::awaitable<std::optional<BridgeOutcome>> wait(std::chrono::milliseconds limit);

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, BridgeOutcome)> channel_;
};

// The bridge task: connect, register, serve, and after every loss wait and reconnect, until stopped. What it
// learns of its printers' links goes into `health` (a record of its own when none is given).
boost::asio::awaitable<void> run_bridge_loop(std::string url, std::string token,
                                             std::vector<protocol::PrinterSpec> printers,
                                             std::shared_ptr<SharedState> state, StopReceiver stop,
                                             TunnelOptions options = {},
                                             std::shared_ptr<FirstOutcome> first = nullptr,
                                             std::shared_ptr<PrinterHealth> health = nullptr);

// What one text message of the service did to the connection.
enum class ControlEffect {
  none,
  registered,  // the service accepted the registration
  refused,     // the service answered with an error
  abusive,     // the service asks for more streams than it lets the bridge refuse: the connection must end
};

// Acts on one text message of a connection that registered with `key`: a text of the service kept in the status
// or the log never holds the key.
boost::asio::awaitable<ControlEffect> handle_control_text(std::string_view text, SharedState& state,
                                                          const std::shared_ptr<ConnectionSink>& sink,
                                                          const std::shared_ptr<StreamTable>& table,
                                                          const PrinterList& printers,
                                                          const std::shared_ptr<PrinterHealth>& health,
                                                          std::string_view key, LogLimit& service_lines,
                                                          StallLimits limits = {});

}  // namespace tolvane
