/*
 * Places the user's settings in the home folder's Library and renames files in one system call
 * that itself refuses a taken target, leaving no gap between look and move.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "state/config.hpp"

namespace tolvane {

std::optional<std::filesystem::path> config_base_dir() {
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / "Library" / "Application Support";
  return std::nullopt;
}

int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0 ? 0 : errno;
}

}  // namespace tolvane
