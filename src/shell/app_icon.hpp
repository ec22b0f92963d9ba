// The application's icon (the built-in 32 x 32 picture) for the window and the tray.
#pragma once

#include <wx/icon.h>
#include <wx/image.h>

namespace tolvane::shell {

wxImage app_icon_image();
wxIcon app_icon();

}  // namespace tolvane::shell
