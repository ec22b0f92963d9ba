// The one process-wide record every part of the bridge meets through, and its status snapshot.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/stop_signal.hpp"
#include "state/bridge_history.hpp"
#include "state/config.hpp"
#include "state/discovered_printer.hpp"
#include "state/printer_health.hpp"
#include "tolvane/protocol/control_message.hpp"

namespace tolvane {

using protocol::RelayPortMap;

// Where the bridge stands, for code to decide on; `bridge_message` is the text shown beside it.
enum class BridgePhase {
  stopped,       // no bridge loop runs
  connecting,    // a loop runs and has not yet had an answer to its first attempt
  online,        // registered with the service
  reconnecting,  // a loop runs after a loss or a failed attempt, and tries again
  refused,       // connected, and the service answered the registration with an error; the loop waits for it
  waiting,       // started with no printer to share yet: it looks for printers on the LAN and starts when one is found
};
std::string_view phase_word(BridgePhase phase);

struct AppStatus {
  bool scanning = false;
  bool bridge_running = false;
  std::string bridge_message;
  std::vector<RelayPortMap> relay_ports;
  std::size_t selected_count = 0;
  BridgePhase phase = BridgePhase::stopped;
  // Grows with every change to the printer list or its selections: a reader re-reads the list only when it moved.
  std::uint64_t printers_revision = 0;

  bool operator==(const AppStatus&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const AppStatus& status);

// One lock over every field, so that `status` is one consistent read; it is never held across I/O or while the
// observer runs.
class SharedState {
 public:
  explicit SharedState(AppConfig config);
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  AppConfig config() const;
  void set_config(AppConfig config);

  // The bridge's phase and its text; `bridge_running` is true exactly when the phase is online.
  void set_bridge(BridgePhase phase, std::string message);
  // A text for the user about something other than the bridge (a saved key, the start-up scan). Shown only
  // while no bridge runs, so that it never hides the status of a running one.
  void set_notice(std::string message);
  bool bridge_running() const;
  BridgePhase bridge_phase() const;
  BridgeHistory bridge_history() const;
  std::string bridge_message() const;

  void set_scanning(bool scanning);
  // Marks a scan as running; false when one already runs, whoever started it (the page, a second window, the
  // start-up scan): two scans at once would fight over the SSDP ports and each replace the list.
  bool begin_scan();

  void set_printers(std::vector<DiscoveredPrinter> printers);
  void set_printer_selected(std::string_view id, bool selected);
  std::vector<DiscoveredPrinter> printers() const;
  std::vector<PrinterSpec> selected_specs() const;

  void set_relay_ports(std::vector<RelayPortMap> ports);
  std::vector<RelayPortMap> relay_ports() const;

  // The running bridge's stop sender: taken out by a stop, swapped in by a start (the old one is returned
  // so that it is dropped outside the lock).
  std::optional<StopSender> take_bridge_stop();
  std::optional<StopSender> replace_bridge_stop(StopSender sender);

  // The running bridge's record of its printers' links, swapped in by a start and taken out by a stop.
  void set_printer_health(std::shared_ptr<PrinterHealth> health);
  std::shared_ptr<PrinterHealth> printer_health() const;

  AppStatus status() const;

  // Called after every change with the status as it was right after it, outside the lock. Changes made at the
  // same moment on different threads may be reported in either order.
  using Observer = std::function<void(const AppStatus&)>;
  void set_observer(Observer observer);

 private:
  // Applies `change` under the lock and, when it reports a change (or returns nothing), tells the observer.
  template <typename Change>
  void update(Change&& change);
  AppStatus status_locked() const;

  mutable std::mutex mutex_;
  AppConfig config_;
  bool scanning_ = false;
  BridgePhase bridge_phase_ = BridgePhase::stopped;
  BridgeHistory bridge_history_;
  std::string bridge_message_;
  std::vector<DiscoveredPrinter> printers_;
  std::uint64_t printers_revision_ = 0;
  std::vector<RelayPortMap> relay_ports_;
  std::optional<StopSender> bridge_stop_;
  std::shared_ptr<PrinterHealth> printer_health_;
  std::shared_ptr<const Observer> observer_;
};

// Marks printers selected by id or address; "all" selects every printer. Gives the arguments nothing matched.
std::vector<std::string> apply_selection(SharedState& state, const std::vector<std::string>& wanted);

}  // namespace tolvane
