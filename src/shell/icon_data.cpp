/*
 * Gives a view of the first embedded icon file's bytes.
 */
#include "embedded_files.hpp"
#include "shell/texts.hpp"

namespace tolvane::shell {

namespace icon {
std::span<const embedded::File> files();
}

std::string_view app_icon_rgba() { return icon::files().front().bytes; }

}  // namespace tolvane::shell
