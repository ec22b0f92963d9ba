#include "app/status_log.hpp"

#include "common/logging.hpp"
#include "common/text.hpp"

namespace tolvane {

namespace {

// The program's own target, under which these lines have always appeared.
std::shared_ptr<spdlog::logger> log() { return logger(log_target::app); }

std::string describe_relay_ports(const std::vector<RelayPortMap>& ports) {
  if (ports.empty()) return "none";
  std::string text;
  for (const auto& p : ports)
    text += (text.empty() ? "" : ", ") + escape_for_log(p.id) + " (MQTT " + std::to_string(p.relay_mqtt) + ", camera " +
            std::to_string(p.relay_camera) + ")";
  return text;
}

// The kinds of status lines whose cause is the service's answer, not the bridge's own doing.
constexpr std::string_view status_kind = "bridge status";
constexpr std::string_view relay_ports_kind = "relay ports";

bool answered_by_service(BridgePhase phase) { return phase == BridgePhase::online || phase == BridgePhase::refused; }

}  // namespace

std::string describe_printers(const std::vector<DiscoveredPrinter>& printers) {
  if (printers.empty()) return "none";
  std::string text = std::to_string(printers.size()) + ": ";
  for (std::size_t i = 0; i < printers.size() && i < printers_logged; ++i) {
    const auto& p = printers[i];
    text += (i == 0 ? "" : "; ") + escape_for_log(p.name) + " [" + escape_for_log(p.id) + "] " + escape_for_log(p.ip) +
            " " + escape_for_log(p.model) + (p.selected ? " (selected)" : "");
  }
  if (printers.size() > printers_logged) text += "; and " + std::to_string(printers.size() - printers_logged) + " more";
  return text;
}

void StatusLog::operator()(const AppStatus& s) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  for (const auto& [kind, count] : service_lines_.take_held_back(now))
    log()->info("{}", service_lines_.held_back_line(kind, count));
  // Whether a line of `kind` fits the budget; what was held back before it is reported first.
  const auto admitted = [&](std::string_view kind) {
    const auto verdict = service_lines_.admit(kind, now);
    if (verdict.held_back > 0) log()->info("{}", service_lines_.held_back_line(kind, verdict.held_back));
    return verdict.write;
  };
  if (s.bridge_running != last_.bridge_running || s.bridge_message != last_.bridge_message) {
    const auto outage = outage_.on_change(s, now);
    for (const auto& line : outage.before) log()->info("{}", line);
    if (outage.write_status && (!answered_by_service(s.phase) || admitted(status_kind)))
      log()->info("bridge {}: {}", s.bridge_running ? "running" : "not running", escape_for_log(s.bridge_message));
  }
  if (s.relay_ports != last_.relay_ports && admitted(relay_ports_kind))
    log()->info("relay ports: {}", describe_relay_ports(s.relay_ports));
  // A scan clears its flag first and stores what it found right after, with a change of its own: the list is
  // logged from that next change.
  if (list_due_ && !s.scanning) {
    log()->info("printers: {}", describe_printers(state_->printers()));
    list_due_ = false;
  }
  if (last_.scanning && !s.scanning) list_due_ = true;
  last_ = s;
}

}  // namespace tolvane
