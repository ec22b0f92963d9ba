/*
 * Makes the pair of closures behind an autostart switch, and the two texts a login entry can hold.
 * The state is the file itself: enabled means that it exists, so nothing is remembered between
 * calls and an entry deleted by hand reads as off. The program path is the one variable part of
 * either text, and it passes through that format's escaping before it is joined in.
 */
#include "autostart.hpp"

#include "config.hpp"

namespace tolvane {

Autostart file_autostart(std::filesystem::path entry, std::string text) {
  return Autostart{
      [entry]() -> Result<bool> {
        std::error_code ec;
        const bool present = std::filesystem::exists(entry, ec);
        // A missing file sets no error and reads as false; `ec` reports a path that could not be
        // examined.
        if (ec) return fail("cannot read " + entry.string() + ": " + ec.message());
        return present;
      },
      [entry, text](bool enabled) -> Result<void> {
        if (enabled) return write_file_atomically(entry, text);
        std::error_code ec;
        // Removing a file that is not there is no error, so switching off twice succeeds.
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
  // First pass, for the Exec quoting: `a$b%` becomes `"a\$b%%"`.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Second pass, for the key file: the same text becomes `"a\\$b%%"`. It must run last, as it also
  // has to double the backslashes the first pass added.
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else value += c;
  }
  return value;
}

// Quotes may stay as they are, because the result is placed between tags and not in an attribute.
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
         "Exec=" + exec_argument(program.string()) + " --hidden\n"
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

}  // namespace tolvane
