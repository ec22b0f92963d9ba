// The desktop shell: one window showing the page, the tray, the command bridge. The only code that includes
// wxWidgets (and GTK, for the Linux tray).
#pragma once

#include "headless_options.hpp"

namespace tolvane::shell {

// A display to open a window on: DISPLAY or WAYLAND_DISPLAY is set.
bool display_available();

// Runs the window and tray until Quit, SIGINT or SIGTERM; gives the exit status. A second launch by the same
// user asks the running one to show its window and returns 0 at once. `hidden`: the window waits in the tray
// until the user asks for it; ignored when no tray can be shown, as nothing could bring the window back.
int run_window(const HeadlessOptions& options, bool hidden = false);

}  // namespace tolvane::shell
