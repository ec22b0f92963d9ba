#include "app/autostart.hpp"

#include "common/files.hpp"
#include "state/config.hpp"

namespace tolvane {

namespace {

// More than any entry needs: the switches come early in a real one.
constexpr std::size_t max_entry_bytes = 64 * 1024;

}  // namespace

Autostart file_autostart(std::filesystem::path entry, std::string text, EntryRuns runs) {
  return Autostart{
      [entry, runs]() -> Result<bool> {
        std::error_code ec;
        const bool present = std::filesystem::exists(entry, ec);
        if (ec) return fail("cannot read " + entry.string() + ": " + ec.message());
        if (!present || !runs) return present;
        auto found = read_file(entry, max_entry_bytes);
        if (!found) return Failure{found.error()};
        return runs(*found);
      },
      [entry, text](bool enabled) -> Result<void> {
        if (enabled) return write_file_atomically(entry, text);
        std::error_code ec;
        std::filesystem::remove(entry, ec);
        if (ec) return fail("cannot remove " + entry.string() + ": " + ec.message());
        return {};
      }};
}

Autostart no_autostart(std::string why) {
  return Autostart{[why]() -> Result<bool> { return fail(why); }, [why](bool) -> Result<void> { return fail(why); }};
}

namespace {

// An Exec argument, always quoted: inside the quotes ", `, $ and \ take a backslash and a percent sign (a field
// code) is doubled; the key file's own escaping then doubles every backslash once more.
std::string exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else value += c;
  }
  return value;
}

// GLib loads an entry only when the first word of Exec, before its field codes are expanded, names a program
// that exists: a path with a percent sign, written %%, never would. The shell runs such a path instead, taking it
// as an argument, where the doubled sign is expanded like any other.
std::string exec_line(const std::filesystem::path& program) {
  const std::string path = program.string();
  if (path.find('%') == std::string::npos) return exec_argument(path) + " --hidden";
  return "/bin/sh -c " + exec_argument("exec \"$0\" --hidden") + " " + exec_argument(path);
}

std::string_view trim_blanks(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

std::string xml_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktop_entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tolvane Bridge\n"
         "Comment=Lets the Tolvane service reach the 3D printers on this LAN\n"
         "Exec=" + exec_line(program) + "\n"
         "Icon=tolvane-bridge\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string launch_agent(const std::filesystem::path& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>app.tolvane.bridge</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" + xml_text(program.string()) + "</string>\n"
         "    <string>--hidden</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>ProcessType</key>\n"
         "  <string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

bool desktop_entry_runs(std::string_view text) {
  bool hidden = false;
  bool enabled = true;
  bool in_main_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim_blanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || line.starts_with('#') || equals == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, equals));
    const std::string_view value = trim_blanks(line.substr(equals + 1));
    // GLib reads 1 and 0 as booleans too; a later line wins, as it does there.
    if (key == "Hidden") hidden = value == "true" || value == "1";
    if (key == "X-GNOME-Autostart-enabled") enabled = !(value == "false" || value == "0");
  }
  return !hidden && enabled;
}

}  // namespace tolvane
