// macOS and Windows: the system tray through wxTaskBarIcon.
#include <wx/taskbar.h>

#include "shell/tray.hpp"

namespace tolvane::shell {

TrayKind available_tray() { return wxTaskBarIcon::IsAvailable() ? TrayKind::system_tray : TrayKind::none; }

Result<std::unique_ptr<Tray>> make_tray(TrayKind kind, TrayHandlers handlers) {
  if (kind == TrayKind::none) return std::unique_ptr<Tray>();
  return make_taskbar_tray(std::move(handlers));
}

}  // namespace tolvane::shell
