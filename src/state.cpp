/*
 * Keeps the program's shared state in groups, each behind its own mutex, and turns printers and
 * status into JSON. A setter that notifies changes its group under the lock, releases it, then
 * calls changed(), which hands a fresh status() snapshot to the observer on the same thread. The
 * release has to come first, since status() takes five of these locks itself. Where locks nest,
 * the order is scanning, bridge running, bridge message, relay ports, printers. Getters return
 * copies, so a caller holds no lock afterwards.
 */
#include "state.hpp"

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <unordered_map>

namespace tolvane {

namespace json = boost::json;

PrinterSpec DiscoveredPrinter::to_spec() const { return PrinterSpec{id, name, serial, ip, mqtt_port, camera_port}; }

void tag_invoke(json::value_from_tag, json::value& out, const DiscoveredPrinter& p) {
  out = json::object{};
  auto& o = out.as_object();
  o.emplace("id", p.id);
  o.emplace("name", p.name);
  o.emplace("model", p.model);
  o.emplace("ip", p.ip);
  o.emplace("serial", p.serial);
  o.emplace("mqtt_port", p.mqtt_port);
  o.emplace("camera_port", p.camera_port);
  o.emplace("signal", p.signal);
  o.emplace("selected", p.selected);
}

void tag_invoke(json::value_from_tag, json::value& out, const AppStatus& s) {
  out = json::object{};
  auto& o = out.as_object();
  o.emplace("scanning", s.scanning);
  o.emplace("bridge_running", s.bridge_running);
  o.emplace("bridge_message", s.bridge_message);
  o.emplace("relay_ports", json::value_from(s.relay_ports));
  o.emplace("selected_count", s.selected_count);
  o.emplace("phase", phase_word(s.phase));
  o.emplace("printers_revision", s.printers_revision);
}

std::string_view phase_word(BridgePhase phase) {
  switch (phase) {
    case BridgePhase::connecting: return "connecting";
    case BridgePhase::online: return "online";
    case BridgePhase::reconnecting: return "reconnecting";
    case BridgePhase::refused: return "refused";
    // Falls to the final return, so a value outside the enum also reads as "stopped".
    case BridgePhase::stopped: break;
  }
  return "stopped";
}

SharedState::SharedState(AppConfig config) : config_(std::move(config)) {}

AppConfig SharedState::config() const {
  std::shared_lock lock(config_mutex_);
  return config_;
}

void SharedState::set_config(AppConfig config) {
  {
    std::unique_lock lock(config_mutex_);
    config_ = std::move(config);
  }
  changed();
}

void SharedState::set_bridge(BridgePhase phase, std::string message) {
  {
    std::lock_guard running(bridge_running_mutex_);
    std::lock_guard text(bridge_message_mutex_);
    // Must run before bridge_phase_ is overwritten, because the history needs the phase being
    // left: online to reconnecting counts as a loss, reconnecting to reconnecting does not.
    bridge_history_.changed(bridge_phase_, phase, BridgeHistory::Clock::now());
    bridge_phase_ = phase;
    bridge_running_ = phase == BridgePhase::online;
    bridge_message_ = std::move(message);
  }
  changed();
}

BridgeHistory SharedState::bridge_history() const {
  std::lock_guard running(bridge_running_mutex_);
  return bridge_history_;
}

void SharedState::set_notice(std::string message) {
  {
    std::lock_guard running(bridge_running_mutex_);
    // bridge_running_mutex_ guards the phase as well. It stays held until the message is stored,
    // so set_bridge() cannot start a new phase in between and have its text replaced by the
    // notice.
    if (bridge_phase_ != BridgePhase::stopped) return;
    std::lock_guard text(bridge_message_mutex_);
    bridge_message_ = std::move(message);
  }
  changed();
}

bool SharedState::bridge_running() const {
  std::lock_guard lock(bridge_running_mutex_);
  return bridge_running_;
}

BridgePhase SharedState::bridge_phase() const {
  std::lock_guard lock(bridge_running_mutex_);
  return bridge_phase_;
}

std::string SharedState::bridge_message() const {
  std::lock_guard lock(bridge_message_mutex_);
  return bridge_message_;
}

void SharedState::set_scanning(bool scanning) {
  {
    std::lock_guard lock(scanning_mutex_);
    scanning_ = scanning;
  }
  changed();
}

bool SharedState::begin_scan() {
  {
    std::lock_guard lock(scanning_mutex_);
    // Test and set share one lock, so of two simultaneous callers one gets true and the other
    // leaves without notifying.
    if (scanning_) return false;
    scanning_ = true;
  }
  changed();
  return true;
}

void SharedState::set_printers(std::vector<DiscoveredPrinter> printers) {
  std::unordered_map<std::string, bool> selections;
  {
    std::shared_lock lock(printers_mutex_);
    for (const auto& p : printers_) selections[p.id] = p.selected;
  }
  for (auto& p : printers) {
    auto found = selections.find(p.id);
    // The incoming flag is ignored: a known id keeps its earlier choice and a new one starts
    // unselected. With A selected before, a new list of A and C gives A selected, C not.
    p.selected = found != selections.end() && found->second;
  }
  {
    std::unique_lock lock(printers_mutex_);
    printers_ = std::move(printers);
    // Rises on every call, even when the new list equals the old one.
    ++printers_revision_;
  }
  changed();
}

void SharedState::set_printer_selected(std::string_view id, bool selected) {
  {
    std::unique_lock lock(printers_mutex_);
    auto found = std::find_if(printers_.begin(), printers_.end(), [&](const auto& p) { return p.id == id; });
    // An unknown id or an unchanged flag leaves the revision alone and notifies nobody.
    if (found == printers_.end() || found->selected == selected) return;
    found->selected = selected;
    ++printers_revision_;
  }
  changed();
}

std::vector<DiscoveredPrinter> SharedState::printers() const {
  std::shared_lock lock(printers_mutex_);
  return printers_;
}

std::vector<PrinterSpec> SharedState::selected_specs() const {
  std::vector<PrinterSpec> specs;
  std::shared_lock lock(printers_mutex_);
  for (const auto& p : printers_)
    if (p.selected) specs.push_back(p.to_spec());
  return specs;
}

void SharedState::set_relay_ports(std::vector<RelayPortMap> ports) {
  {
    std::unique_lock lock(relay_ports_mutex_);
    relay_ports_ = std::move(ports);
  }
  changed();
}

std::vector<RelayPortMap> SharedState::relay_ports() const {
  std::shared_lock lock(relay_ports_mutex_);
  return relay_ports_;
}

std::optional<StopSender> SharedState::take_bridge_stop() {
  std::lock_guard lock(bridge_stop_mutex_);
  // Empties the slot, so a stored sender goes to one caller and the next gets nullopt.
  return std::exchange(bridge_stop_, std::nullopt);
}

std::optional<StopSender> SharedState::replace_bridge_stop(StopSender sender) {
  std::lock_guard lock(bridge_stop_mutex_);
  return std::exchange(bridge_stop_, std::move(sender));
}

void SharedState::set_printer_health(std::shared_ptr<PrinterHealth> health) {
  std::lock_guard lock(printer_health_mutex_);
  // The parameter now holds the old object and outlives the local lock, so if this was the last
  // reference, its destructor runs with the mutex free.
  printer_health_.swap(health);
}

std::shared_ptr<PrinterHealth> SharedState::printer_health() const {
  std::lock_guard lock(printer_health_mutex_);
  return printer_health_;
}

AppStatus SharedState::status() const {
  // All five locks are held together so the fields describe one moment: the message cannot belong
  // to a different phase than the one reported.
  std::lock_guard scanning(scanning_mutex_);
  std::lock_guard running(bridge_running_mutex_);
  std::lock_guard message(bridge_message_mutex_);
  std::shared_lock ports(relay_ports_mutex_);
  std::shared_lock printers(printers_mutex_);
  return AppStatus{scanning_, bridge_running_, bridge_message_, relay_ports_,
                   static_cast<std::size_t>(std::count_if(printers_.begin(), printers_.end(),
                                                          [](const auto& p) { return p.selected; })),
                   bridge_phase_, printers_revision_};
}

void SharedState::set_observer(Observer observer) {
  std::lock_guard lock(observer_mutex_);
  // An empty function becomes a null pointer, the one case changed() has to test.
  observer_ = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
}

void SharedState::changed() {
  std::shared_ptr<const Observer> observer;
  {
    std::lock_guard lock(observer_mutex_);
    // The copy keeps the observer alive if set_observer() replaces it during the call, and calling
    // it unlocked lets it use set_observer() itself. A replaced observer may therefore still
    // receive a last status.
    observer = observer_;
  }
  if (observer) (*observer)(status());
}

// Only adds to the selection. With printers A and B, the words "all" and "x" select both and
// return "x"; with no printers, even "all" comes back unmatched.
std::vector<std::string> apply_selection(SharedState& state, const std::vector<std::string>& wanted) {
  std::vector<std::string> unmatched;
  const auto printers = state.printers();
  for (const auto& w : wanted) {
    bool matched = false;
    for (const auto& p : printers) {
      if (w == "all" || p.id == w || p.ip == w) {
        state.set_printer_selected(p.id, true);
        matched = true;
      }
    }
    if (!matched) unmatched.push_back(w);
  }
  return unmatched;
}

}  // namespace tolvane
