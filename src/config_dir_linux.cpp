#include <cstdlib>

#include "config.hpp"

namespace tolvane {

std::optional<std::filesystem::path> config_base_dir() {
  // XDG Base Directory: a relative XDG_CONFIG_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

}  // namespace tolvane
