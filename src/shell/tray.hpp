// The tray icon with its menu: "Show Tolvane Bridge", "Start bridge", "Stop bridge", "Quit".
//
// On Linux the tray is a StatusNotifierItem (libayatana-appindicator) when a StatusNotifierWatcher is on the
// session bus (KDE Plasma, GNOME with the AppIndicator extension, Wayland sessions), wxTaskBarIcon when an X11
// tray is there, and none otherwise. macOS (the menu bar) and Windows (the notification area) use wxTaskBarIcon.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "tolvane/result.hpp"

namespace tolvane::shell {

struct TrayHandlers {
  std::function<void(std::string_view id)> menu;  // "show", "start", "stop", "quit"
  std::function<void()> left_click;               // a left click on the icon, on release
};

enum class TrayKind {
  status_notifier,  // Linux: an item for the StatusNotifierWatcher on the session bus
  x11,              // Linux: the old X11 tray protocol, through wxTaskBarIcon
  system_tray,      // macOS's menu bar, Windows' notification area, through wxTaskBarIcon
  none
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// The tray this desktop shows (platform file).
TrayKind available_tray();

// The kind's name in the log.
constexpr std::string_view tray_kind_name(TrayKind kind) {
  switch (kind) {
    case TrayKind::status_notifier: return "StatusNotifierItem";
    case TrayKind::x11: return "X11 tray";
    case TrayKind::system_tray: return "system tray";
    case TrayKind::none: break;
  }
  return "none";
}

// Builds the icon and its menu; none for TrayKind::none. Fails when an item, the menu or the icon cannot be built.
Result<std::unique_ptr<Tray>> make_tray(TrayKind kind, TrayHandlers handlers);

// The portable tray, wxTaskBarIcon (taskbar_tray.cpp): macOS, Windows and the X11 tray.
Result<std::unique_ptr<Tray>> make_taskbar_tray(TrayHandlers handlers);

}  // namespace tolvane::shell
