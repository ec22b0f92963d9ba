/*
 * Gives the per-user settings folder below HOME, or nothing when HOME is unset or empty.
 */
#include <cstdlib>

#include "config.hpp"

namespace tolvane {

std::optional<std::filesystem::path> config_base_dir() {
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / "Library" / "Application Support";
  return std::nullopt;
}

}  // namespace tolvane
