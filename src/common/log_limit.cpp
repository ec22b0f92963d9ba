/*
 * Counts lines per kind in windows that open with a line of that kind, not on a fixed clock.
 */
#include "common/log_limit.hpp"

#include "common/text.hpp"

namespace tolvane {

LogLimit::Verdict LogLimit::admit(std::string_view kind, Clock::time_point now) {
  auto at = kinds_.find(kind);
  if (at == kinds_.end()) at = kinds_.emplace(std::string(kind), Window{now}).first;
  Window& w = at->second;
  Verdict verdict;
  // With the defaults, eight lines in one minute give five written and three held; the first line
  // after that minute is written and carries `held_back` 3.
  if (now - w.start >= options_.window) {
    verdict.held_back = w.held;
    w = Window{now};
  }
  if (w.written < options_.lines_per_window) {
    ++w.written;
  } else {
    ++w.held;
    verdict.write = false;
  }
  return verdict;
}

std::vector<std::pair<std::string, std::uint64_t>> LogLimit::take_held_back(Clock::time_point now) {
  std::vector<std::pair<std::string, std::uint64_t>> held;
  for (auto& [kind, w] : kinds_)
    if (w.held > 0 && (now == Clock::time_point::max() || now - w.start >= options_.window))
      held.emplace_back(kind, std::exchange(w.held, 0));
  return held;
}

std::string LogLimit::held_back_line(std::string_view kind, std::uint64_t count) const {
  return std::to_string(count) + " more \"" + std::string(kind) + "\" line" + (count == 1 ? "" : "s") +
         " suppressed (at most " + std::to_string(options_.lines_per_window) + " every " +
         seconds_text(options_.window) + ")";
}

}  // namespace tolvane
