#include "lan/discovery.hpp"
#include "common/files.hpp"

namespace tolvane {

std::optional<std::string> default_gateway() {
  // thread-self: the routes of this thread's network namespace (tests scan from inside one).
  const auto routes = read_file("/proc/thread-self/net/route");
  if (!routes) return std::nullopt;
  return parse_proc_net_route(*routes);
}

}  // namespace tolvane
