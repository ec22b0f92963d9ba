// The headless mode: the bridge without window or tray, until a signal ends it.
#pragma once

#include "headless_options.hpp"

namespace tolvane {

// Runs without window or tray until SIGINT or SIGTERM; gives the exit status.
int run_headless(const HeadlessOptions& options);

}  // namespace tolvane
