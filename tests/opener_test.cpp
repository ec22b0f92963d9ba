#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/opener.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Stands in for the system opener: writes to the path it is handed the descriptors it found open and the
// environment it was started with, then renames the record into place so that it is never read half-written.
constexpr std::string_view recording_opener = R"(#!/usr/bin/python3
import os, sys

def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False

# The listing's own descriptor is closed again by the time each entry is checked.
fds = sorted(fd for fd in map(int, os.listdir("/proc/self/fd")) if is_open(fd))
with open("/proc/self/environ", "rb") as f:
    environment = f.read()
with open(sys.argv[1] + ".part", "wb") as out:
    out.write(" ".join(map(str, fds)).encode() + b"\n" + environment)
os.rename(sys.argv[1] + ".part", sys.argv[1])
)";

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> sorted_entries(const std::string& nul_separated) {
  std::vector<std::string> entries;
  std::stringstream in(nul_separated);
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  std::sort(entries.begin(), entries.end());
  return entries;
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvane-opener-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directory(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "xdg-open") << recording_opener;
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// A browser started for the page outlives this program: it must hold none of its sockets (a listening port that
// a restart cannot bind, a service connection the service takes for a live bridge) and must not run with the
// variables the program set for its own webview.
TEST_F(OpenerTest, TheChildGetsOnlyTheStandardStreamsAndTheEnvironmentTheProgramStartedWith) {
  // Descriptors without close-on-exec, as Asio opens its sockets.
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);

  // Set after start, as the window shell sets its webview's switches; the lookup finds the fake opener first.
  const ScopedVariable compositing("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  const ScopedVariable gl("GDK_GL", "disable");
  const ScopedVariable path("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));

  const auto record = dir_ / "record";
  ASSERT_TRUE(system_opener()(record.string()));
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string text = read_file(record);
  ::close(listening);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_FALSE(text.empty()) << "the opener left no record";

  const auto line_end = text.find('\n');
  EXPECT_EQ(text.substr(0, line_end), "0 1 2");
  // The kernel keeps the environment a process was executed with: the user's, whatever was set since.
  const auto child = sorted_entries(text.substr(line_end + 1));
  const auto user = sorted_entries(read_file("/proc/self/environ"));
  std::vector<std::string> differences;
  std::set_symmetric_difference(child.begin(), child.end(), user.begin(), user.end(), std::back_inserter(differences));
  EXPECT_EQ(differences, std::vector<std::string>{});
}

TEST_F(OpenerTest, AMissingOpenerIsSaid) {
  const ScopedVariable path("PATH", (dir_ / "nothing-here").string());
  const auto opened = system_opener()("https://example.com/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "cannot run xdg-open: No such file or directory");
}

}  // namespace
}  // namespace tolvane
