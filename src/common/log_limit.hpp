// A budget of log lines per kind and time window, for lines whose cause is outside the program (the service's
// texts): a peer that sends thousands of messages a second must not write thousands of lines a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::size_t lines_per_window = 5;
    Clock::duration window = std::chrono::minutes(1);
  };

  struct Verdict {
    bool write = true;
    // Lines of this kind held back in the windows before: to be reported in one line, before this one.
    std::uint64_t held_back = 0;
  };

  LogLimit() : LogLimit(Options{}) {}
  explicit LogLimit(Options options) : options_(options) {}

  // Whether a line of `kind` may be written at `now`. The kind names a fixed line of the program, never a text from
  // outside, so the kinds stay few.
  Verdict admit(std::string_view kind, Clock::time_point now);

  // The lines held back of each kind whose window has ended by `now`, for a caller that reports them as the window
  // opens again rather than with the next line of that kind. Each held line is reported once, by `admit` or here.
  std::vector<std::pair<std::string, std::uint64_t>> take_held_back(Clock::time_point now);
  // Every kind's lines held back and not yet reported, for a caller that writes no more lines (a loop that ends).
  std::vector<std::pair<std::string, std::uint64_t>> take_held_back() { return take_held_back(Clock::time_point::max()); }

  // The one line that reports held-back lines of `kind`.
  std::string held_back_line(std::string_view kind, std::uint64_t count) const;

 private:
  struct Window {
    Clock::time_point start;
    std::size_t written = 0;
    std::uint64_t held = 0;
  };
  Options options_;
  std::map<std::string, Window, std::less<>> kinds_;
};

}  // namespace tolvane
