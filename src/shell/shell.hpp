// The desktop shell: one window showing the page, the tray, the command bridge. The only code that includes
// wxWidgets (and GTK, for the Linux tray).
#pragma once

#include <chrono>

#include "app/launch_options.hpp"

namespace tolvane::shell {

// A display to open a window on: DISPLAY or WAYLAND_DISPLAY is set.
bool display_available();

struct WindowOptions {
  // The window waits in the tray until the user asks for it; ignored when no tray can be shown, as nothing could
  // bring the window back.
  bool hidden = false;
  // How long the window stays hidden in the tray before its page is unloaded (the engine's process for it ended);
  // it loads again when the window is shown.
  std::chrono::milliseconds unload_after = std::chrono::seconds(60);
};

// Runs the window and tray until Quit, SIGINT or SIGTERM; gives the exit status. A second launch by the same
// user asks the running one to show its window and returns 0 at once.
int run_window(const LaunchOptions& options, const WindowOptions& window = {});

}  // namespace tolvane::shell
