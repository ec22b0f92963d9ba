#include <fstream>
#include <sstream>

#include "discovery.hpp"

namespace tolvane {

std::optional<std::string> default_gateway() {
  // thread-self: the routes of this thread's network namespace (tests scan from inside one).
  std::ifstream routes("/proc/thread-self/net/route");
  if (!routes) return std::nullopt;
  std::stringstream text;
  text << routes.rdbuf();
  return parse_proc_net_route(text.str());
}

}  // namespace tolvane
