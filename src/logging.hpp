// Levelled log lines on standard output, filtered by SPDLOG_LEVEL (default info), one named logger per target.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>

#include "tolvane/result.hpp"

namespace tolvane {

inline constexpr std::string_view unable_to_install_logging = "Unable to install global subscriber";

// The longest line any logger writes, without its line end. A longer one is cut at a character boundary and
// ends in "… (656 KiB cut)", giving its full length: text from outside (the service's answers, a device's
// names) can make a message of megabytes, and one of them per change soon fills a disk.
inline constexpr std::size_t max_log_line_bytes = 4096;

// Once per process; a second call fails with `unable_to_install_logging`.
Result<void> install_logging();

// The logger of a target. A target names the library a line comes from and, in the core, the module:
// "tolvane_bridge_lib::tunnel", "tolvane_bridge_lib::discovery"; the window shell's is "tolvane_bridge_shell".
// Lines keep to `max_log_line_bytes` from the first logger on, before `install_logging` as after it.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace tolvane
