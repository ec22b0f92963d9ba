// Lines whose cause is outside the program: a budget per kind and window, and the account of a long outage.
#include <gtest/gtest.h>

#include "app/outage_log.hpp"
#include "app/status_log.hpp"
#include "common/log_limit.hpp"
#include "state/status_texts.hpp"
#include "support/log_capture.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Clock = LogLimit::Clock;

// The limiter keeps its counts from call to call, so the steps below are one story in time order
// and can't be shuffled or run alone. Two kinds are interleaved to show that using up one budget
// leaves the other untouched.
TEST(LogLimit, KeepsABudgetPerKindAndReportsWhatItHeldBackOnce) {
  LogLimit limit({.lines_per_window = 3, .window = 60s});
  // Time is passed in with each call, so minutes of window go by without any sleeping.
  const Clock::time_point t0{};
  struct Step {
    Clock::duration at;
    const char* kind;
    bool write;
    // What the verdict must report as suppressed before this line. It stays 0 on refused lines
    // too: the count comes with the next line that is admitted.
    std::uint64_t held_back;
  };
  // For "bad control", 0 s, 1 s and 2 s use up the budget, 3 s and 59 s are refused, and 60 s is
  // admitted carrying 2. The refusal at 63 s is then carried by the line at 200 s, however late
  // that comes.
  const Step steps[] = {
      {0s, "bad control", true, 0},  {1s, "bad control", true, 0},   {2s, "bad control", true, 0},
      {3s, "bad control", false, 0}, {4s, "relay ports", true, 0},   {59s, "bad control", false, 0},
      // The window opens again a minute after its first line, and the next line carries the count.
      {60s, "bad control", true, 2}, {61s, "bad control", true, 0},  {62s, "bad control", true, 0},
      {63s, "bad control", false, 0}, {64s, "relay ports", true, 0}, {200s, "bad control", true, 1},
      {201s, "bad control", true, 0},
  };
  for (const auto& s : steps) {
    const auto verdict = limit.admit(s.kind, t0 + s.at);
    EXPECT_EQ(verdict.write, s.write) << s.kind << " at " << s.at.count();
    EXPECT_EQ(verdict.held_back, s.held_back) << s.kind << " at " << s.at.count();
  }
  // The count is an argument, not the limiter's own tally, so any number will do; the 3 and the 60
  // s come from the options above.
  EXPECT_EQ(limit.held_back_line("bad control", 9995), "9995 more \"bad control\" lines suppressed (at most 3 every 60 s)");
}

TEST(LogLimit, WhatIsStillHeldBackIsHandedOverOnce) {
  LogLimit limit({.lines_per_window = 1, .window = 60s});
  const Clock::time_point t0{};
  // The line at 0 s is written and those at 1 to 4 s are held back, which makes 4.
  for (int i = 0; i < 5; ++i) limit.admit("bad control", t0 + 1s * i);
  for (int i = 0; i < 2; ++i) limit.admit("relay ports", t0 + 1s * i);
  // Held back as well, but it doesn't extend the window, which still ends at 60 s, counted from
  // the kind's first line.
  limit.admit("relay ports", t0 + 30s);
  using Held = std::vector<std::pair<std::string, std::uint64_t>>;
  // As the window opens again: only the kinds whose window has ended.
  EXPECT_EQ(limit.take_held_back(t0 + 59s), Held{});
  EXPECT_EQ(limit.take_held_back(t0 + 60s), (Held{{"bad control", 4}, {"relay ports", 2}}));
  // Opens a new window and is written; the line a second later is the one left over for the final
  // call, which takes no time and so doesn't wait for the window to end.
  limit.admit("relay ports", t0 + 61s);
  limit.admit("relay ports", t0 + 62s);
  // At the end, whatever is left.
  EXPECT_EQ(limit.take_held_back(), (Held{{"relay ports", 1}}));
  EXPECT_EQ(limit.take_held_back(), Held{});
  // The handover at 60 s must have cleared the count, or this line would report the same 4 again.
  EXPECT_EQ(limit.admit("bad control", t0 + 60s).held_back, 0u) << "reported twice";
}

AppStatus status(BridgePhase phase, std::string_view message, bool running = false) {
  AppStatus s;
  s.phase = phase;
  s.bridge_message = std::string(message);
  s.bridge_running = running;
  return s;
}

// The service away for an hour, retried every 5 s: the first failure, a summary every 10 minutes, the recovery.
TEST(OutageLog, AnHourOfRetriesMakesAFewLines) {
  LogCapture log(log_target::app);
  // The lambda below reads this variable by reference, so adding to it moves the log's clock; it
  // is declared first so that it outlives the log.
  Clock::time_point now{};
  auto state = std::make_shared<SharedState>(AppConfig::defaults());
  StatusLog status_log(state, [&] { return now; });
  status_log(status(BridgePhase::online, texts::bridge_active, true));
  // Taken after the online status, so that its line counts neither in the slice nor in the total
  // below.
  const auto before = log.lines().size();
  const auto written_before = log.count();
  const std::string refused = std::string(texts::error_prefix) + "Connection refused";
  status_log(status(BridgePhase::reconnecting, texts::reconnecting));  // the loss
  // 720 attempts of 5 s make 3600 s. Every hundredth fails for another reason, seven in all, yet
  // the bound below has room for just one line about it.
  for (int attempt = 1; attempt <= 720; ++attempt) {
    now += 5s;
    status_log(status(BridgePhase::reconnecting, texts::connecting_to_server));
    status_log(status(BridgePhase::reconnecting, attempt % 100 == 0 ? "Error: Host not found" : refused));
    status_log(status(BridgePhase::reconnecting, texts::reconnecting));
  }
  // The attempt that succeeds counts too, hence 721 in the closing line after 720 failures.
  status_log(status(BridgePhase::reconnecting, texts::connecting_to_server));
  status_log(status(BridgePhase::online, texts::bridge_active, true));

  const auto all = log.lines();
  const std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
  const std::vector<std::string> expected_start = {
      "bridge not running: Reconnecting in 5s…", "bridge not running: Connecting to server…",
      "bridge not running: Error: Connection refused"};
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected_start);
  // The 6 is one summary for each 10 minutes of the hour. That allows 12 lines for the 2163
  // statuses passed in since the count was taken.
  EXPECT_LE(log.count() - written_before, 3u + 6 + 1 + 2) << "first failure, a new reason, summaries, the end";
  EXPECT_TRUE(log.saw("bridge not running: Error: Host not found")) << "a new reason is a change";
  EXPECT_TRUE(log.saw("still unreachable after 10 min, 120 attempts (Error: Connection refused)"));
  EXPECT_TRUE(log.saw("still unreachable after 1 h, 720 attempts (Error: Connection refused)"));
  EXPECT_EQ(lines.end()[-2], "outage over after 1 h, 721 attempts");
  EXPECT_EQ(lines.back(), "bridge running: Bridge active");
}

// The service's own answers, sent as fast as it can: a few status lines a minute, and then the count.
TEST(StatusLog, ChangesCausedByTheServiceAreLimited) {
  LogCapture log(log_target::app);
  Clock::time_point now{};
  auto state = std::make_shared<SharedState>(AppConfig::defaults());
  StatusLog status_log(state, [&] { return now; });
  // The clock stands still here, so all 20000 statuses fall into one window. The number in the
  // message and the alternating port make each differ from the one before, so dropping repeats
  // alone wouldn't keep the log short.
  for (int i = 0; i < 10000; ++i) {
    status_log(status(BridgePhase::refused, "Error: refused " + std::to_string(i)));
    AppStatus online = status(BridgePhase::online, texts::bridge_active, true);
    online.relay_ports = {{"P", static_cast<std::uint16_t>(40000 + i % 2), 40002}};
    status_log(online);
  }
  EXPECT_LE(log.count(), 3u * 5);
  // Without this step the window would still be closed, and neither the count nor the stop would
  // be sure to appear.
  now += 60s;
  status_log(status(BridgePhase::stopped, texts::stopped));
  EXPECT_TRUE(log.saw_line_with("more \"bridge status\" lines suppressed"));
  EXPECT_TRUE(log.saw("bridge not running: Stopped"));
}

}  // namespace
}  // namespace tolvane
