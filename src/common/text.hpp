// Text helpers for user input: Unicode white-space trimming, UTF-8 checks and lower-casing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Removes leading and trailing characters with the Unicode White_Space property, nothing else.
std::string_view trim(std::string_view text);
bool is_white_space(char32_t c);

bool is_valid_utf8(std::string_view text);

// The character that starts at byte `at`, with its length in bytes; nothing when the bytes there are not valid
// UTF-8 (a stray continuation byte, a truncated or overlong sequence, a surrogate, beyond U+10FFFF).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t at, std::size_t& length);

// Unicode lower-casing (the C library's case tables, plus the one-to-many mapping of U+0130).
std::string to_lower(std::string_view text);

// ASCII letters only, for protocol text.
std::string ascii_lower(std::string_view text);

// `text` made safe for one log line: control characters, invalid UTF-8, line and paragraph separators and
// the bidirectional overrides become visible escapes (\n, \x1b, \u{202e}), so that text from outside (a
// device on the LAN, the service) can neither start a forged line nor reorder one. Backslashes are doubled.
std::string escape_for_log(std::string_view text);

// At most `max_bytes` leading bytes of valid UTF-8 `text`, never splitting a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// A duration for people: "20 s", "0.3 s".
std::string seconds_text(std::chrono::nanoseconds duration);

}  // namespace tolvane
