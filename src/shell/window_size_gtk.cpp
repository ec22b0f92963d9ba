// wx 3.2 on GTK turns a minimum client size into the window manager's size hints by way of a guessed frame
// size, and keeps the guess when the manager reports the real frame: under openbox the minimum came out as
// 398 x 495 instead of 400 x 520. GTK's own hints are in inner size already, so they are set directly.
#include <gtk/gtk.h>

#include "shell/window_size.hpp"

namespace tolvane::shell {

void set_min_inner_size(wxTopLevelWindow& window, int width, int height) {
  window.SetMinClientSize(window.FromDIP(wxSize(width, height)));
  GdkGeometry geometry{};
  geometry.min_width = width;
  geometry.min_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window.GetHandle()), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

}  // namespace tolvane::shell
