/*
 * Raises the soft descriptor limit but doesn't lower it; 0 means the limit could not be read.
 */
#include "app/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace tolvane {

std::uint64_t raise_descriptor_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const auto target = std::min<rlim_t>(wanted, limit.rlim_max);
  if (limit.rlim_cur < target) {
    limit.rlim_cur = target;
    // After a refused change `limit` holds the wished value, so the real one is read back.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace tolvane
