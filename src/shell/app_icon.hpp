// The application's icon (the built-in 32 x 32 picture) for the window and the tray.
#pragma once

#include <string_view>

#include <wx/icon.h>
#include <wx/image.h>

namespace tolvane::shell {

// icons/32x32.png as it is, built into the program.
std::string_view app_icon_png();

wxImage app_icon_image();
wxIcon app_icon();

}  // namespace tolvane::shell
