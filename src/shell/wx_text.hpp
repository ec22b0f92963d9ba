// UTF-8 text to wxString, the one way into the toolkit.
#pragma once

#include <wx/string.h>

#include <string_view>

namespace tolvane::shell {

inline wxString wx_text(std::string_view utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }

}  // namespace tolvane::shell
