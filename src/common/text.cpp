/*
 * Checks, trims, lower-cases, cuts and escapes UTF-8 text. decode_utf8 is the base: the functions
 * that must know whole characters walk the text with it, stepping by the length it reports. Bytes
 * it refuses end a trim and fail the validity check, while lower-casing copies them as they are
 * and escaping writes them as hex, one byte at a time.
 */
#include "common/text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cwctype>
#include <locale>
#include <optional>

namespace tolvane {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C || c == 0xFEFF;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// at must be below text.size(), as the first byte is read unchecked. On failure length is left as
// it was, so a caller that goes on must set its own step.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t at, std::size_t& length) {
  const auto c0 = static_cast<unsigned char>(text[at]);
  if (c0 < 0x80) {
    length = 1;
    return c0;
  }
  std::size_t n = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
  if (n == 0 || c0 > 0xF4 || at + n > text.size()) return std::nullopt;
  // Keeps the payload bits of the lead byte. For E2 80 A6, n is 3 and the mask 0x0F, so cp goes
  // 0x2, 0x80, 0x2026.
  char32_t cp = c0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    if (!is_continuation(c)) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point that needs n bytes; C0 AF decodes to 0x2F, below 0x80, and is refused
  // as overlong.
  static constexpr char32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_length[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  length = n;
  return cp;
}

std::string escape_for_log(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    const auto cp = decode_utf8(text, i, n);
    if (!cp) {
      const auto byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
      n = 1;
    } else if (*cp == '\\') {
      out += "\\\\";
    } else if (*cp == '\n') {
      out += "\\n";
    } else if (*cp == '\r') {
      out += "\\r";
    } else if (*cp == '\t') {
      out += "\\t";
    } else if (*cp < 0x80 && needs_escape(*cp)) {
      out += "\\x";
      out += hex[*cp >> 4];
      out += hex[*cp & 15];
    } else if (needs_escape(*cp)) {
      char code[16];
      std::snprintf(code, sizeof code, "\\u{%04x}", static_cast<unsigned>(*cp));
      out += code;
    } else {
      out.append(text.substr(i, n));
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = 0;
    auto cp = decode_utf8(text, begin, n);
    if (!cp || !is_white_space(*cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t n = 0;
    auto cp = decode_utf8(text, start, n);
    // A stray continuation byte after a space makes start + n fall short of end, so the invalid
    // tail stays.
    if (!cp || start + n != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0, n = 0; i < text.size(); i += n)
    if (!decode_utf8(text, i, n)) return false;
  return true;
}

std::string to_lower(std::string_view text) {
  static const std::locale utf8("C.UTF-8");
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(utf8);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    auto cp = decode_utf8(text, i, n);
    if (!cp) {
      n = 1;
      out += text[i];
    } else if (*cp == 0x130) {
      // The ctype facet maps one character to one, but U+0130 becomes two: i and U+0307, whose
      // bytes are CC 87.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(*cp))));
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; if it continues a character, the cut moves back to that
  // character's start. The four bytes 61 E2 80 A6 with a limit of 3 give just 61.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string seconds_text(std::chrono::nanoseconds duration) {
  // Three significant digits without trailing zeros: 1500 ms gives 1.5 s.
  return fmt::format("{:.3g} s", std::chrono::duration<double>(duration).count());
}

}  // namespace tolvane
