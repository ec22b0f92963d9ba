/*
 * Converts the logical size to the window's pixels and sets the minimum client size.
 */
#include "shell/window_size.hpp"

namespace tolvane::shell {

void set_min_inner_size(wxTopLevelWindow& window, int width, int height) {
  window.SetMinClientSize(window.FromDIP(wxSize(width, height)));
}

}  // namespace tolvane::shell
