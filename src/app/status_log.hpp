// The log's account of the shared state: a line for each change of the bridge's status, and the printer list after
// each scan.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/outage_log.hpp"
#include "common/log_limit.hpp"
#include "state/state.hpp"

namespace tolvane {

// The printer list as one log line: the count and the first `printers_logged` printers. Names and addresses come
// from the LAN, so they are escaped, and a crowded LAN must not make a line of megabytes.
inline constexpr std::size_t printers_logged = 5;
std::string describe_printers(const std::vector<DiscoveredPrinter>& printers);

// The state's observer that logs each change of the bridge's status and the printer list after each scan, one
// line each; but the changes the service's answers cause keep to a budget (`LogLimit`), and a long outage is
// summarised (`OutageLog`).
class StatusLog {
 public:
  using Clock = LogLimit::Clock;
  explicit StatusLog(std::shared_ptr<SharedState> state, std::function<Clock::time_point()> now = Clock::now)
      : state_(std::move(state)), now_(std::move(now)) {}

  void operator()(const AppStatus& s);

 private:
  std::shared_ptr<SharedState> state_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  LogLimit service_lines_;
  OutageLog outage_;
  AppStatus last_;
  bool list_due_ = false;
};

}  // namespace tolvane
