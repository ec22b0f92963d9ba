// The headless mode: the bridge without window or tray, until a signal ends it.
#pragma once

#include "app/launch_options.hpp"

namespace tolvane {

// Runs without window or tray until SIGINT, SIGTERM or SIGHUP; gives the exit status (1 when another program
// already runs on the same settings, or the start fails).
int run_headless(const LaunchOptions& options);

}  // namespace tolvane
