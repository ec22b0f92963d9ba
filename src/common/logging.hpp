// Levelled log lines on standard output, filtered by SPDLOG_LEVEL (default info), one named logger per target.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/secrets.hpp"
#include "tolvane/result.hpp"

namespace tolvane {

inline constexpr std::string_view unable_to_install_logging = "Unable to install global subscriber";

// The longest line any logger writes, without its line end. A longer one is cut at a character boundary and
// ends in "… (656 KiB cut)", giving its full length: text from outside (the service's answers, a device's
// names) can make a message of megabytes, and one of them per change soon fills a disk.
inline constexpr std::size_t max_log_line_bytes = 4096;

// Once per process; a second call fails with `unable_to_install_logging`.
Result<void> install_logging();

// The targets of the loggers: the library a line comes from and, in the core, the part of it. SPDLOG_LEVEL and the
// README's troubleshooting name them, so they are spelled here once.
namespace log_target {
inline constexpr char app[] = "tolvane_bridge_lib::app";
inline constexpr char config[] = "tolvane_bridge_lib::config";
inline constexpr char discovery[] = "tolvane_bridge_lib::discovery";
inline constexpr char printers[] = "tolvane_bridge_lib::printers";
inline constexpr char tunnel[] = "tolvane_bridge_lib::tunnel";
inline constexpr char shell[] = "tolvane_bridge_shell";
}  // namespace log_target

// The logger of a target (one of `log_target`'s). Lines keep to `max_log_line_bytes` from the first logger on,
// before `install_logging` as after it.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// The last lines written, kept in memory for a report the user can hand on: a bounded ring, since a program that
// runs for months must not grow with its log.
inline constexpr std::size_t recent_log_capacity = 200;
inline constexpr std::size_t recent_log_line_bytes = 1024;

class LineRing {
 public:
  explicit LineRing(std::size_t capacity = recent_log_capacity, std::size_t line_bytes = recent_log_line_bytes)
      : capacity_(capacity), line_bytes_(line_bytes) {}
  // Keeps `line` (without its line end), cut at a character boundary; the oldest line goes when the ring is full.
  void push(std::string_view line);
  // A secret that no line handed out may show, whenever it was written.
  void hide(std::string secret);
  // The lines, oldest first, the hidden texts and `also_hidden` in them replaced by `hidden_mark` (hide_secrets).
  std::vector<std::string> lines(const std::vector<std::string>& also_hidden = {}) const;

 private:
  std::size_t capacity_, line_bytes_;
  mutable std::mutex mutex_;
  struct Line {
    std::string text;
    bool cut = false;  // its end may hold the start of a secret
  };
  std::deque<Line> lines_;
  std::vector<std::string> hidden_;
};

// The ring every logger writes into besides standard output.
LineRing& recent_log();

}  // namespace tolvane
