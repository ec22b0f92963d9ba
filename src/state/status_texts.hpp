// The fixed English texts the bridge shows or answers with. The page translates them by exact match,
// so each is defined once, byte for byte.
#pragma once

#include <string_view>

namespace tolvane::texts {

// The ellipses, dashes and arrows in these texts are single non-ASCII characters; typing "..." or
// "->" instead would break the exact match.
inline constexpr std::string_view connecting = "Connecting…";
inline constexpr std::string_view connecting_to_server = "Connecting to server…";
inline constexpr std::string_view bridge_active = "Bridge active";
// The 5s is plain text, while the loop pauses for `reconnect_delay` from its options: a change to
// one needs a change to the other.
inline constexpr std::string_view reconnecting = "Reconnecting in 5s…";
inline constexpr std::string_view stopped = "Stopped";
inline constexpr std::string_view waiting_for_printers = "Waiting for printers on the LAN";
// The tunnel appends a variable message, as in "Error: " plus a connect failure, so only this
// prefix, with its trailing space, is fixed.
inline constexpr std::string_view error_prefix = "Error: ";
inline constexpr std::string_view paste_key_then_save = "Paste bridge key from dashboard → Save key";
inline constexpr std::string_view paste_key_from_dashboard =
    "Paste your bridge key from the Tolvane dashboard (sidebar → Bridge key)";
inline constexpr std::string_view select_a_printer = "Select at least one printer";
inline constexpr std::string_view paste_key = "Paste bridge key from dashboard";
inline constexpr std::string_view key_saved = "Key saved — select printer → Start bridge";
inline constexpr std::string_view locale_required = "locale required";
inline constexpr std::string_view lan_scan_failed = "LAN scan failed";
inline constexpr std::string_view no_printers_on_lan = "No printers on LAN — click Scan LAN";
inline constexpr std::string_view settings_set_aside = "Settings file could not be read — kept aside, defaults in use";
inline constexpr std::string_view key_length = "Bridge key must be 8 to 512 characters long";
inline constexpr std::string_view key_not_printable = "Bridge key may contain only printable characters, no spaces";

}  // namespace tolvane::texts
