#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "autostart.hpp"
#include "support/temp_home.hpp"

namespace tolvane {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is(const Result<bool>& answer, bool expected) { return answer && *answer == expected; }

// The session runs the Exec line: a path with spaces, quotes, dollars, backslashes or percent signs still names
// the program and nothing else.
TEST(Autostart, EntriesNameTheProgramWhateverItsPath) {
  struct Case {
    const char* program;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/tolvane-bridge", R"(Exec="/usr/bin/tolvane-bridge" --hidden)"},
      {"/opt/My Apps/tolvane-bridge", R"(Exec="/opt/My Apps/tolvane-bridge" --hidden)"},
      {R"(/x/a%b$c"d\e`f)", R"(Exec="/x/a%%b\\$c\\"d\\\\e\\`f" --hidden)"},
  };
  for (const auto& c : cases) {
    const std::string entry = desktop_entry(c.program);
    EXPECT_NE(entry.find(std::string("\n") + c.exec + "\n"), std::string::npos) << entry;
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  }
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
  ASSERT_TRUE(system_autostart("/usr/bin/tolvane-bridge").set(true));
  EXPECT_TRUE(std::filesystem::exists(home.dir() / "xdg" / "autostart" / "tolvane-bridge.desktop"));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, AFailureIsSaidAndLeavesNoEntry) {
  testing::TempHome home;
  std::filesystem::create_directories(home.dir() / ".config");
  std::ofstream(home.dir() / ".config" / "autostart") << "a file where the folder should be";
  const Autostart autostart = system_autostart("/usr/bin/tolvane-bridge");
  const auto written = autostart.set(true);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("autostart"), std::string::npos) << written.error();
  EXPECT_TRUE(is(autostart.enabled(), false));
}

}  // namespace
}  // namespace tolvane
