/*
 * Finds the running program's path through dyld and places its login entry in the user's
 * LaunchAgents folder.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstdlib>

#include "app/autostart.hpp"

namespace tolvane {

std::filesystem::path this_program() {
  std::uint32_t size = 0;
  // With no buffer to fill, this call only reports the size needed, which the second call then
  // uses.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "tolvane-bridge";
  // Cuts the string at the first NUL, which would otherwise become part of the path.
  path.resize(path.find('\0'));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  return ec ? std::filesystem::path(path) : resolved;
}

Autostart system_autostart(const std::filesystem::path& program) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return no_autostart("no folder for the login item: HOME is not set");
  return file_autostart(std::filesystem::path(home) / "Library" / "LaunchAgents" / "app.tolvane.bridge.plist",
                        launch_agent(program));
}

}  // namespace tolvane
