#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/text.hpp"

namespace tolvane {
namespace {

// What the loggers write to standard output while `log` runs, as lines without their line ends.
std::vector<std::string> written_lines(const std::function<void()>& log) {
  char path[] = "/tmp/tolvane-log-XXXXXX";
  const int file = ::mkstemp(path);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  log();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ::unlink(path);
  return lines;
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

// Whatever a message carries, its line keeps to the limit, ends on a whole character and says how long it was.
TEST(Logging, NoLineIsLongerThanTheLimit) {
  const auto target = logger("tolvane_bridge_lib::logging_test");
  const auto probe = written_lines([&] { target->info("x"); });
  ASSERT_EQ(probe.size(), 1u);
  const std::size_t prefix = probe[0].size() - 1;  // the time, level and target before the message
  EXPECT_TRUE(probe[0].ends_with(" tolvane_bridge_lib::logging_test: x")) << probe[0];

  struct Case {
    std::string message;
    std::string ending;  // empty: the line is the whole message
  };
  const std::size_t fits = max_log_line_bytes - prefix;
  const Case cases[] = {
      {std::string(fits, 'a'), ""},
      {std::string(fits + 1, 'a'), "\u2026 (4097 bytes cut)"},
      {std::string(1 << 20, 'a'), "\u2026 (1024 KiB cut)"},
      {repeated("\u00e9", 1 << 20), "\u2026 (1024 KiB cut)"},
      {repeated("\u20ac", 300000), "\u2026 (293 KiB cut)"},
      {repeated("a\U0001F600", 9000), "\u2026 (9068 bytes cut)"},
  };
  for (const auto& c : cases) {
    const auto lines = written_lines([&] { target->info("{}", c.message); });
    ASSERT_EQ(lines.size(), 1u) << c.message.size();
    const std::string& line = lines[0];
    EXPECT_LE(line.size(), max_log_line_bytes) << c.message.size();
    EXPECT_TRUE(is_valid_utf8(line)) << c.message.size();
    if (c.ending.empty()) {
      EXPECT_TRUE(line.ends_with(c.message)) << c.message.size();
    } else {
      EXPECT_TRUE(line.ends_with(c.ending)) << line.substr(line.size() - 40);
      EXPECT_GE(line.size(), max_log_line_bytes - 3) << "cut further than a character needs";
      EXPECT_NE(line.find(" tolvane_bridge_lib::logging_test: " + c.message.substr(0, 64)), std::string::npos);
    }
  }
}

// The limit belongs to every logger, the library's default one included, not to one module's.
TEST(Logging, EveryLoggerKeepsToTheLimit) {
  const std::string huge(1 << 20, 'z');
  const auto lines = written_lines([&] {
    logger(log_target::shell)->error("{}", huge);
    logger("tolvane_bridge_lib::another")->info("{}", huge);
    spdlog::default_logger()->info("{}", huge);
  });
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), max_log_line_bytes);
    EXPECT_TRUE(line.ends_with("\u2026 (1024 KiB cut)")) << line.substr(0, 80);
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The lines kept for a report: the newest 200, each cut at 1 KiB on a whole character.
TEST(RecentLog, KeepsTheNewestLinesEachCut) {
  LineRing ring;
  for (int i = 0; i < 250; ++i) ring.push("line " + std::to_string(i));
  ring.push(std::string(1023, 'a') + "\u00e9" + std::string(3000, 'b'));
  const auto lines = ring.lines();
  ASSERT_EQ(lines.size(), recent_log_capacity);
  EXPECT_EQ(lines.front(), "line 51");
  EXPECT_EQ(lines.back(), std::string(1023, 'a'));
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// What a report shows of a line that holds a secret: one pass, so that a mark is never hidden again; the form the
// log writes (backslashes doubled) as well as the secret itself; a short secret only where it stands alone.
TEST(RecentLog, HidesSecretsInOnePass) {
  struct Case {
    std::string secret, line, shown;
  };
  const Case cases[] = {
      {"tb_secret-key-0815", "key tb_secret-key-0815, again tb_secret-key-0815x", "key [hidden], again [hidden]x"},
      {R"(tb_back\slash-0815)", R"(refused: tb_back\\slash-0815 "tb_back\slash-0815")", R"(refused: [hidden] "[hidden]")"},
      {"e", "INFO tolvane_bridge_lib::tunnel: unknown key `e` (e)", "INFO tolvane_bridge_lib::tunnel: unknown key `[hidden]` ([hidden])"},
      {"d", "d [hidden] d", "[hidden] [hidden] [hidden]"},
      {"n\\", R"(a n\\ b n\)", "a [hidden] b [hidden]"},
  };
  for (const auto& c : cases) {
    LineRing ring;
    ring.push(c.line);
    EXPECT_EQ(ring.lines({c.secret}), std::vector<std::string>{c.shown}) << c.secret;
  }
  // A cut line that ends in the start of a secret.
  LineRing ring(4, 24);
  ring.push("the key is tb_secret-key-0815");
  EXPECT_EQ(ring.lines({"tb_secret-key-0815"}), std::vector<std::string>{"the key is [hidden]"});
}

}  // namespace
}  // namespace tolvane
