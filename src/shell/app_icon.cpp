#include "shell/app_icon.hpp"

#include <cstring>

#include <wx/bitmap.h>

#include "shell/texts.hpp"

namespace tolvane::shell {

wxImage app_icon_image() {
  const std::string_view rgba = app_icon_rgba();
  constexpr std::size_t pixels = std::size_t{app_icon_size} * app_icon_size;
  wxImage image(app_icon_size, app_icon_size, false);
  image.InitAlpha();
  unsigned char* rgb = image.GetData();
  unsigned char* alpha = image.GetAlpha();
  for (std::size_t i = 0; i < pixels && i * 4 + 3 < rgba.size(); ++i) {
    std::memcpy(rgb + i * 3, rgba.data() + i * 4, 3);
    alpha[i] = static_cast<unsigned char>(rgba[i * 4 + 3]);
  }
  return image;
}

wxIcon app_icon() {
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(app_icon_image()));
  return icon;
}

}  // namespace tolvane::shell
