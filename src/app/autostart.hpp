// Starting with the user's session: an entry the session reads at login, which runs this program with --hidden.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tolvane/result.hpp"

namespace tolvane {

struct Autostart {
  std::function<Result<bool>()> enabled;
  std::function<Result<void>(bool enabled)> set;
};

// Says whether an entry found in place has this program run at login; the desktop's own settings may have
// turned off an entry that is there.
using EntryRuns = std::function<bool(std::string_view text)>;

// The entry is a file of its own at `entry`, holding `text` while enabled; nothing else is touched. The folder is
// made owner-only when missing; one that exists (shared with every other program that starts at login) keeps its
// mode. Without `runs`, an entry that is there is on.
Autostart file_autostart(std::filesystem::path entry, std::string text, EntryRuns runs = {});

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

// False for a desktop entry that the desktop's settings turned off: Hidden=true, X-GNOME-Autostart-enabled=false.
bool desktop_entry_runs(std::string_view text);

}  // namespace tolvane
