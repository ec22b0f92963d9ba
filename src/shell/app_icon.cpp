#include "shell/app_icon.hpp"

#include <span>

#include <wx/bitmap.h>
#include <wx/imagpng.h>
#include <wx/mstream.h>

#include "common/embedded_files.hpp"

namespace tolvane::shell {

namespace icon {
std::span<const embedded::File> files();  // generated from icons/32x32.png
}

std::string_view app_icon_png() { return icon::files().front().bytes; }

wxImage app_icon_image() {
  // wx itself registers no handler but BMP's.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  const std::string_view png = app_icon_png();
  wxMemoryInputStream stream(png.data(), png.size());
  return wxImage(stream, wxBITMAP_TYPE_PNG);
}

wxIcon app_icon() {
  wxIcon icon;
  // An empty icon rather than wx's assertion dialog, should the picture ever not decode.
  if (const wxImage image = app_icon_image(); image.IsOk()) icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}

}  // namespace tolvane::shell
