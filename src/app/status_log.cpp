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
  if (s.bridge_running != last_.bridge_running || s.bridge_message != last_.bridge_message)
    log()->info("bridge {}: {}", s.bridge_running ? "running" : "not running", escape_for_log(s.bridge_message));
  if (s.relay_ports != last_.relay_ports) log()->info("relay ports: {}", describe_relay_ports(s.relay_ports));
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
