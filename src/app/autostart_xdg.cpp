/*
 * Finds the running program through /proc and places its login entry in the autostart folder under
 * the configuration base.
 */
#include "app/autostart.hpp"
#include "state/config.hpp"

namespace tolvane {

std::filesystem::path this_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("tolvane-bridge") : path;
}

Autostart system_autostart(const std::filesystem::path& program) {
  const auto base = config_base_dir();
  if (!base) return no_autostart("no folder for autostart entries: neither XDG_CONFIG_HOME nor HOME is set");
  // Passing desktop_entry_runs makes an entry that is present but switched off count as not
  // enabled.
  return file_autostart(*base / "autostart" / "tolvane-bridge.desktop", desktop_entry(program), desktop_entry_runs);
}

}  // namespace tolvane
