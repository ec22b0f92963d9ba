// Starting with the user's session: an entry the session reads at login, which runs this program with --hidden.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "tolvane/result.hpp"

namespace tolvane {

struct Autostart {
  std::function<Result<bool>()> enabled;
  std::function<Result<void>(bool enabled)> set;
};

// The entry is a file of its own at `entry`, holding `text` while enabled; nothing else is touched.
Autostart file_autostart(std::filesystem::path entry, std::string text);

// Where there is no place for an entry: both calls fail with `why`.
Autostart no_autostart(std::string why);

// On Linux an XDG autostart entry ($XDG_CONFIG_HOME/autostart/tolvane-bridge.desktop), on macOS a LaunchAgent;
// both run `program` with --hidden.
Autostart system_autostart(const std::filesystem::path& program);

// The running program's own path, for the entry to run.
std::filesystem::path this_program();

// The entries' texts, exposed for tests.
std::string desktop_entry(const std::filesystem::path& program);
std::string launch_agent(const std::filesystem::path& program);

}  // namespace tolvane
