/*
 * Checks starting the program at login: the text of the entries, switching them on and off, and
 * how the desktop's own settings are read back. The text tests compare strings, while the others
 * let system_autostart write under a temporary home and inspect the files and folder modes. One
 * test has GLib launch real entries through python3, so it needs that interpreter with the Gio
 * bindings.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/autostart.hpp"
#include "support/spawn.hpp"
#include "support/temp_home.hpp"

namespace tolvane {
namespace {

// A missing file reads as an empty string, which lets the GLib test poll for a file that does not
// exist yet.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A failed result matches neither true nor false, so an error cannot pass for "off".
bool is(const Result<bool>& answer, bool expected) { return answer && *answer == expected; }

// The session runs the Exec line: a path with spaces, quotes, dollars, backslashes or percent signs still names
// the program and nothing else.
TEST(Autostart, EntriesNameTheProgramWhateverItsPath) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // Two layers of escaping are at work. A dollar becomes \\$ in the file: reading the value as a
  // string leaves \$, and unquoting the Exec argument leaves $. A backslash therefore needs four.
  // A literal percent sign is doubled, since single ones start field codes.
  const Case cases[] = {
      {"/usr/bin/tolvane-bridge", R"(Exec="/usr/bin/tolvane-bridge" --hidden)"},
      {"/opt/My Apps/tolvane-bridge", R"(Exec="/opt/My Apps/tolvane-bridge" --hidden)"},
      {R"(/x/a$c"d\e`f)", R"(Exec="/x/a\\$c\\"d\\\\e\\`f" --hidden)"},
      // GLib would look for a program named with the doubled sign: the shell runs the path instead.
      {"/x/100%/tolvane-bridge", R"(Exec=/bin/sh -c "exec \\"\\$0\\" --hidden" "/x/100%%/tolvane-bridge")"},
  };
  for (const auto& c : cases) {
    const std::string entry = desktop_entry(c.program);
    // The newlines on both sides make this match a whole line, so nothing may precede or trail the
    // Exec value.
    EXPECT_NE(entry.find(std::string("\n") + c.exec + "\n"), std::string::npos) << entry;
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  }
  // The launch agent is XML, so the ampersand and angle brackets in the path must appear as
  // entities.
  EXPECT_NE(launch_agent("/Apps/A&B <1>/tolvane-bridge").find("<string>/Apps/A&amp;B &lt;1&gt;/tolvane-bridge</string>"),
            std::string::npos);
}

TEST(Autostart, TheXdgEntryComesAndGoes) {
  testing::TempHome home;
  const auto entry = home.dir() / ".config" / "autostart" / "tolvane-bridge.desktop";
  const Autostart autostart = system_autostart("/usr/bin/tolvane-bridge");
  EXPECT_TRUE(is(autostart.enabled(), false));

  ASSERT_TRUE(autostart.set(true));
  EXPECT_EQ(read(entry), desktop_entry("/usr/bin/tolvane-bridge"));
  EXPECT_TRUE(is(autostart.enabled(), true));
  ASSERT_TRUE(autostart.set(true));  // again: the same entry

  ASSERT_TRUE(autostart.set(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(is(autostart.enabled(), false));
  EXPECT_TRUE(autostart.set(false));  // nothing to remove is no failure

  ::setenv("XDG_CONFIG_HOME", (home.dir() / "xdg").c_str(), 1);
  // XDG_CONFIG_HOME takes the place of ~/.config, with the same autostart folder below it.
  ASSERT_TRUE(system_autostart("/usr/bin/tolvane-bridge").set(true));
  EXPECT_TRUE(std::filesystem::exists(home.dir() / "xdg" / "autostart" / "tolvane-bridge.desktop"));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, AFailureIsSaidAndLeavesNoEntry) {
  testing::TempHome home;
  std::filesystem::create_directories(home.dir() / ".config");
  // A plain file where the folder belongs makes creating the entry fail. The error must name the
  // path's "autostart" part, and enabled must still answer false and not an error.
  std::ofstream(home.dir() / ".config" / "autostart") << "a file where the folder should be";
  const Autostart autostart = system_autostart("/usr/bin/tolvane-bridge");
  const auto written = autostart.set(true);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("autostart"), std::string::npos) << written.error();
  EXPECT_TRUE(is(autostart.enabled(), false));
}

// Launched the way the session launches it, by GLib: whatever the path holds, the entry runs that program with
// --hidden.
TEST(Autostart, GLibLaunchesTheEntryWhateverThePath) {
  testing::TempHome home;
  // Exit status 2 means GLib did not accept the entry, 3 that the launch failed, and 0 that it was
  // launched.
  const auto launch = R"(
import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
sys.exit(2 if info is None else 0 if info.launch([], None) else 3)
)";
  const auto record = home.dir() / "ran";
  // "a%%b%u" looks like an escaped percent sign and a field code but is a literal name, and the
  // last one puts a newline in the path.
  const char* folders[] = {"plain", "with space", "100%", "a%%b%u", R"(q"u$o`t\e's)", "new\nline%"};
  for (const char* folder : folders) {
    const auto program = home.dir() / folder / "tolvane-bridge";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" > '" << record.string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto entry = home.dir() / "entry.desktop";
    std::ofstream(entry) << desktop_entry(program);
    // The record is shared by all rounds; one left from the previous folder would pass for this
    // round's run.
    std::filesystem::remove(record);

    const pid_t python = testing::spawn_process({"/usr/bin/python3", "-c", launch, entry.string()});
    int status = 0;
    ::waitpid(python, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << folder << ": GLib did not launch " << read(entry);
    // GLib returns without waiting for the program, so the record is polled every 10 ms, up to 500
    // times or about five seconds.
    for (int i = 0; i < 500 && read(record).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly one argument: a path split at a space or a leftover field code would show up here.
    EXPECT_EQ(read(record), "--hidden\n") << folder << ": " << read(entry);
  }
}

// An entry the desktop's own settings turned off is there and yet off.
TEST(Autostart, TheDesktopsOwnSwitchesTurnAnEntryOff) {
  struct Case {
    const char* lines;
    bool runs;
  };
  // Each text is appended to a complete entry and so belongs to its [Desktop Entry] group until
  // another header appears. "1" counts as true and "0" as false, spaces and a CR are ignored, and
  // a key with a language tag is a different key. The last case reopens the main group, whose keys
  // count again.
  const Case cases[] = {
      {"", true},
      {"Hidden=true\n", false},
      {"Hidden = true\r\n", false},
      {"Hidden=1\n", false},
      {"Hidden=false\n", true},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=0\n", false},
      {"X-GNOME-Autostart-enabled=true\n", true},
      {"Hidden=true\nHidden=false\n", true},  // the later line wins
      {"#Hidden=true\n", true},
      {"Hidden[de]=true\n", true},
      {"[Desktop Action quit]\nHidden=true\n", true},  // another group's key
      {"[Desktop Action quit]\n[Desktop Entry]\nHidden=true\n", false},
  };
  for (const auto& c : cases) {
    const std::string entry = desktop_entry("/usr/bin/tolvane-bridge") + c.lines;
    EXPECT_EQ(desktop_entry_runs(entry), c.runs) << c.lines;
  }

  testing::TempHome home;
  const auto entry = home.dir() / ".config" / "autostart" / "tolvane-bridge.desktop";
  const Autostart autostart = system_autostart("/usr/bin/tolvane-bridge");
  ASSERT_TRUE(autostart.set(true));
  std::ofstream(entry, std::ios::app) << "X-GNOME-Autostart-enabled=false\n";
  EXPECT_TRUE(is(autostart.enabled(), false));
  // Switching on again must override the desktop's switch, not merely notice that the file exists.
  ASSERT_TRUE(autostart.set(true));
  EXPECT_TRUE(is(autostart.enabled(), true));
}

// The autostart folder belongs to every program that starts at login: an entry never changes its mode, and a
// folder made for the entry is the user's alone.
TEST(Autostart, TheFolderKeepsItsMode) {
  struct Case {
    std::optional<mode_t> existing;
    mode_t after;
  };
  // No existing mode means the folder is absent, and the first set(true) has to create it.
  const Case cases[] = {{std::nullopt, 0700}, {0755, 0755}, {0750, 0750}, {0700, 0700}};
  for (const auto& c : cases) {
    testing::TempHome home;
    const auto folder = home.dir() / ".config" / "autostart";
    if (c.existing) {
      // The umask affects the mode of newly made folders, so chmod sets the exact one afterwards.
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), *c.existing);
    }
    const Autostart autostart = system_autostart("/usr/bin/tolvane-bridge");
    // Writing, removing and writing again are each checked; the stat after "off" also requires
    // that the folder stays when its entry goes.
    for (const bool on : {true, false, true}) {
      ASSERT_TRUE(autostart.set(on));
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0);
      // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
      // sticky bits.
      EXPECT_EQ(info.st_mode & 07777, c.after) << (c.existing ? *c.existing : 0) << (on ? " on" : " off");
    }
  }
}

}  // namespace
}  // namespace tolvane
