/*
 * Keeps the process-wide state behind one mutex and turns it into status snapshots and JSON.
 * Changes to the config, bridge, scan, printers and relay ports go through `update`, which applies
 * them and takes the snapshot under the lock, then calls the observer once the lock is released.
 * The stop sender, the printer health and the observer itself are replaced without a report.
 * Getters copy out under the same lock; for the printer health that copy is a shared pointer, not
 * the record.
 */
#include "state/state.hpp"

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <type_traits>
#include <unordered_map>

namespace tolvane {

namespace json = boost::json;

// `out` has to become an object first: `as_object` throws for a value of another kind.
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

// With no default case a compiler can warn about an enumerator left out; a value outside the enum
// still reads "stopped".
std::string_view phase_word(BridgePhase phase) {
  switch (phase) {
    case BridgePhase::connecting: return "connecting";
    case BridgePhase::online: return "online";
    case BridgePhase::reconnecting: return "reconnecting";
    case BridgePhase::refused: return "refused";
    case BridgePhase::waiting: return "waiting";
    case BridgePhase::stopped: break;
  }
  return "stopped";
}

SharedState::SharedState(AppConfig config) : config_(std::move(config)) {}

// `change` runs with `mutex_` held, and that mutex is not recursive, so it must not call the
// locking methods. The observer runs after the release and may call them.
template <typename Change>
void SharedState::update(Change&& change) {
  std::shared_ptr<const Observer> observer;
  AppStatus now;
  {
    std::lock_guard lock(mutex_);
    // A change that returns false ends here: nothing is reported and the snapshot is not built.
    if constexpr (std::is_same_v<std::invoke_result_t<Change>, bool>) {
      if (!change()) return;
    } else {
      change();
    }
    // This copy of the pointer keeps the observer alive through the call below even if
    // `set_observer` replaces it meanwhile.
    observer = observer_;
    if (observer) now = status_locked();
  }
  if (observer) (*observer)(now);
}

AppConfig SharedState::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void SharedState::set_config(AppConfig config) {
  update([&] { config_ = std::move(config); });
}

void SharedState::set_bridge(BridgePhase phase, std::string message) {
  update([&] {
    // The history takes both the old and the new phase, so this must come before `bridge_phase_`
    // is overwritten.
    bridge_history_.changed(bridge_phase_, phase, BridgeHistory::Clock::now());
    bridge_phase_ = phase;
    bridge_message_ = std::move(message);
  });
}

BridgeHistory SharedState::bridge_history() const {
  std::lock_guard lock(mutex_);
  return bridge_history_;
}

void SharedState::set_notice(std::string message) {
  update([&] {
    // Checked under the same lock as the write, so a bridge that starts in between cannot lose its
    // text to a notice.
    if (bridge_phase_ != BridgePhase::stopped) return false;
    bridge_message_ = std::move(message);
    return true;
  });
}

bool SharedState::bridge_running() const { return bridge_phase() == BridgePhase::online; }

BridgePhase SharedState::bridge_phase() const {
  std::lock_guard lock(mutex_);
  return bridge_phase_;
}

std::string SharedState::bridge_message() const {
  std::lock_guard lock(mutex_);
  return bridge_message_;
}

void SharedState::set_scanning(bool scanning) {
  update([&] { scanning_ = scanning; });
}

bool SharedState::begin_scan() {
  bool begun = false;
  // `exchange` sets the flag and gives its old value: false makes `begun` true and is reported,
  // true makes it false and the observer hears nothing.
  update([&] { return begun = !std::exchange(scanning_, true); });
  return begun;
}

void SharedState::set_printers(std::vector<DiscoveredPrinter> printers) {
  update([&] {
    // Carries selections over by id; a new id starts unselected, whatever the incoming entry says.
    // The keys are views of ids in `printers_`, so that list may be replaced only after the
    // lookups.
    std::unordered_map<std::string_view, bool> selections;
    for (const auto& p : printers_) selections[p.id] = p.selected;
    for (auto& p : printers) {
      auto found = selections.find(p.id);
      p.selected = found != selections.end() && found->second;
    }
    printers_ = std::move(printers);
    ++printers_revision_;
  });
}

void SharedState::set_printer_selected(std::string_view id, bool selected) {
  update([&] {
    auto found = std::find_if(printers_.begin(), printers_.end(), [&](const auto& p) { return p.id == id; });
    // An unknown id or an unchanged selection moves neither the revision nor the observer.
    if (found == printers_.end() || found->selected == selected) return false;
    found->selected = selected;
    ++printers_revision_;
    return true;
  });
}

std::vector<DiscoveredPrinter> SharedState::printers() const {
  std::lock_guard lock(mutex_);
  return printers_;
}

std::vector<PrinterSpec> SharedState::selected_specs() const {
  std::vector<PrinterSpec> specs;
  std::lock_guard lock(mutex_);
  for (const auto& p : printers_)
    if (p.selected) specs.push_back(p.to_spec());
  return specs;
}

void SharedState::set_relay_ports(std::vector<RelayPortMap> ports) {
  update([&] { relay_ports_ = std::move(ports); });
}

std::vector<RelayPortMap> SharedState::relay_ports() const {
  std::lock_guard lock(mutex_);
  return relay_ports_;
}

std::optional<StopSender> SharedState::take_bridge_stop() {
  std::lock_guard lock(mutex_);
  // Leaves the slot empty, so of two stops only the first gets the sender.
  return std::exchange(bridge_stop_, std::nullopt);
}

std::optional<StopSender> SharedState::replace_bridge_stop(StopSender sender) {
  std::lock_guard lock(mutex_);
  return std::exchange(bridge_stop_, std::move(sender));
}

void SharedState::set_printer_health(std::shared_ptr<PrinterHealth> health) {
  std::lock_guard lock(mutex_);
  // The old record moves into the parameter, which outlives the lock, so a last reference is
  // dropped outside it.
  printer_health_.swap(health);
}

std::shared_ptr<PrinterHealth> SharedState::printer_health() const {
  std::lock_guard lock(mutex_);
  return printer_health_;
}

AppStatus SharedState::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

// The caller must hold `mutex_`. The values are matched to the fields of `AppStatus` by position,
// so both orders must change together.
AppStatus SharedState::status_locked() const {
  return AppStatus{scanning_, bridge_phase_ == BridgePhase::online, bridge_message_, relay_ports_,
                   static_cast<std::size_t>(std::count_if(printers_.begin(), printers_.end(),
                                                          [](const auto& p) { return p.selected; })),
                   bridge_phase_, printers_revision_};
}

void SharedState::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, which `update` takes as nobody listening.
  observer_ = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
}

// Only adds selections and never clears one. Each printer that really changes is reported on its
// own. With an empty list even "all" matches nothing and is returned.
std::vector<std::string> apply_selection(SharedState& state, const std::vector<std::string>& wanted) {
  std::vector<std::string> unmatched;
  // A copy, because `set_printer_selected` takes the lock itself.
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
