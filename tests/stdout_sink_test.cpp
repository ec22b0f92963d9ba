#include <gtest/gtest.h>

#include <unistd.h>

#include <spdlog/logger.h>

#include "common/stdout_sink.hpp"

namespace tolvane {
namespace {

// A reader that went away (`… | head`): the first line finds the pipe broken, and nothing more is tried there.
TEST(StdoutSink, GoesQuietWhenTheReaderIsGone) {
  ignore_broken_pipes();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::FILE* out = ::fdopen(ends[1], "w");
  ASSERT_NE(out, nullptr);
  auto sink = std::make_shared<StdoutSink>(out);
  spdlog::logger lines("stdout_sink_test", sink);
  lines.info("read");
  EXPECT_FALSE(sink->closed());
  char line[256];
  EXPECT_GT(::read(ends[0], line, sizeof line), 0);
  ::close(ends[0]);
  lines.info("nobody reads this");
  EXPECT_TRUE(sink->closed());
  lines.info("nor this");
  std::fclose(out);
}

}  // namespace
}  // namespace tolvane
