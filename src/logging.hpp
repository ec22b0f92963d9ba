// Levelled log lines on standard output, filtered by SPDLOG_LEVEL (default info), one named logger per target.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "tolvane/result.hpp"

namespace tolvane {

inline constexpr std::string_view unable_to_install_logging = "Unable to install global subscriber";

// Once per process; a second call fails with `unable_to_install_logging`.
Result<void> install_logging();

// The logger of a target. A target names the library a line comes from and, in the core, the module:
// "tolvane_bridge_lib::tunnel", "tolvane_bridge_lib::discovery"; the window shell's is "tolvane_bridge_shell".
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace tolvane
