// The shell's fixed texts; the tray menu's labels do not follow the page's language.
#pragma once

#include <string_view>

namespace tolvane::shell::texts {

inline constexpr std::string_view window_title = "Tolvane Bridge";
inline constexpr std::string_view tray_tooltip = "Tolvane Bridge";
inline constexpr std::string_view menu_show = "Show Tolvane Bridge";
inline constexpr std::string_view menu_start = "Start bridge";
inline constexpr std::string_view menu_stop = "Stop bridge";
inline constexpr std::string_view menu_quit = "Quit";
inline constexpr std::string_view error_running = "error running Tolvane Bridge";

}  // namespace tolvane::shell::texts

namespace tolvane::shell {

// The ids the tray menu's items report.
inline constexpr std::string_view menu_id_show = "show";
inline constexpr std::string_view menu_id_start = "start";
inline constexpr std::string_view menu_id_stop = "stop";
inline constexpr std::string_view menu_id_quit = "quit";

}  // namespace tolvane::shell
