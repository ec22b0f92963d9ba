/*
 * Decides, for each status change, whether its line is written and which summary lines precede it.
 * An outage opens at the first change in the reconnecting phase and closes at the first in
 * another; between them attempts, held lines and reasons add up. No lock is taken here: StatusLog
 * calls in under its own mutex.
 */
#include "app/outage_log.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "state/status_texts.hpp"

namespace tolvane {

// Divisions drop the remainder: 119 s is "1 min", 7500 s is "2 h 5 min" and 7200 s just "2 h".
std::string outage_length_text(std::chrono::seconds length) {
  const auto s = length.count();
  if (s < 60) return std::to_string(s) + " s";
  const auto minutes = s / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  return std::to_string(minutes / 60) + " h" + (minutes % 60 ? " " + std::to_string(minutes % 60) + " min" : "");
}

OutageLog::Lines OutageLog::on_change(const AppStatus& s, Clock::time_point now) {
  Lines lines;
  const auto length = [&] { return outage_length_text(std::chrono::duration_cast<std::chrono::seconds>(now - start_)); };
  if (s.phase != BridgePhase::reconnecting) {
    // The end of an outage is always logged; its length only when lines were held back.
    if (in_outage_ && held_ > 0)
      lines.before.push_back("outage over after " + length() + ", " + std::to_string(attempts_) + " attempts");
    in_outage_ = false;
    return lines;
  }
  if (!in_outage_) {
    in_outage_ = true;
    start_ = last_summary_ = now;
    attempts_ = held_ = 0;
    last_error_.clear();
    logged_.clear();
  }
  // Every attempt that failed or was lost ends in the wait before the next.
  if (s.bridge_message == texts::reconnecting) ++attempts_;
  // Noted even when this line is held back, so a summary names the newest error.
  if (s.bridge_message.starts_with(texts::error_prefix)) last_error_ = s.bridge_message;
  const bool logged_before = std::find(logged_.begin(), logged_.end(), s.bridge_message) != logged_.end();
  if (!logged_before && logged_.size() < outage_reasons_logged) {
    logged_.push_back(s.bridge_message);
  } else {
    lines.write_status = false;
    ++held_;
  }
  // No timer runs: with changes at 9 and 11 min the summary comes at 11, and the next is due from
  // 21.
  if (now - last_summary_ >= outage_summary_every) {
    last_summary_ = now;
    lines.before.push_back("still unreachable after " + length() + ", " + std::to_string(attempts_) + " attempts" +
                           (last_error_.empty() ? "" : " (" + escape_for_log(last_error_) + ")"));
  }
  return lines;
}

}  // namespace tolvane
