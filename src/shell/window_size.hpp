// The window's minimum inner size, exactly, on every platform.
#pragma once

#include <wx/toplevel.h>

namespace tolvane::shell {

// Minimum inner (client) size in logical pixels.
void set_min_inner_size(wxTopLevelWindow& window, int width, int height);

}  // namespace tolvane::shell
