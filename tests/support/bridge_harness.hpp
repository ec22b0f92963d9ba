// A bridge under test: a run-time, a shared state configured for a fake service, and helpers to drive
// start/stop and watch the status.
#pragma once


#include <dirent.h>
#include <functional>
#include <thread>

#include "await.hpp"
#include "common/runtime.hpp"
#include "fake_service.hpp"
#include "state/state.hpp"
#include "temp_home.hpp"
#include "tunnel/bridge.hpp"

namespace tolvane::testing {

inline int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Polls `condition` until it holds or `timeout` passes; gives its last value.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline DiscoveredPrinter loopback_printer(std::string id, std::uint16_t mqtt_port, std::uint16_t camera_port = 1) {
  return DiscoveredPrinter{id, "Printer " + id, "X1C", "127.0.0.1", "SN-" + id, mqtt_port, camera_port, 0, false};
}

inline TunnelOptions quick_reconnects() {
  TunnelOptions options;
  options.reconnect_delay = 300ms;
  return options;
}

class BridgeHarness {
  // First, so that they outlive the run-time threads that report into them.
  std::mutex mutex_;
  std::vector<std::string> messages_;

 public:
  explicit BridgeHarness(const std::string& url, std::string key = "key-\"\u00e9\"-123") {
    AppConfig config = AppConfig::defaults();
    config.wss_url = url;
    config.bridge_token = std::move(key);
    state = std::make_shared<SharedState>(config);
    state->set_observer([this](const AppStatus& s) {
      std::lock_guard lock(mutex_);
      if (messages_.empty() || messages_.back() != s.bridge_message) messages_.push_back(s.bridge_message);
    });
  }
  ~BridgeHarness() { stop_bridge(*state); }

  void share(std::vector<DiscoveredPrinter> printers) {
    state->set_printers(printers);
    for (const auto& p : printers) state->set_printer_selected(p.id, true);
  }

  Result<AppStatus> start() { return wait_for(runtime.executor(), start_bridge(state, options)); }

  void stop() { stop_bridge(*state); }

  // Every bridge_message written since the harness was made, in order.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool saw_message(const std::function<bool(const std::string&)>& match) {
    auto all = messages();
    return std::any_of(all.begin(), all.end(), match);
  }

  TempHome home;
  TunnelOptions options = quick_reconnects();
  std::shared_ptr<SharedState> state;
  Runtime runtime;
};

}  // namespace tolvane::testing
