/*
 * Pins down the text helpers with tables of input and expected output, centred on where bytes,
 * code points and Unicode properties disagree.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tolvane {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  key \n", "key"},
      {"\t\r\v\f key", "key"},
      {"\u00a0\u2028key\u2029\u3000\u202f\u205f\u1680\u0085", "key"},
      {"\u2000\u200akey", "key"},
      {"\u200bkey\u200b", "\u200bkey\u200b"},  // zero-width space has no White_Space property
      {"\ufeffkey", "\ufeffkey"},
      {"a b", "a b"},
      {" \u00a0 ", ""},
      {"", ""},
      {"\xff ", "\xff"},  // invalid bytes stay, white space around them goes
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, LowerCaseAndPrefix) {
  EXPECT_EQ(to_lower("DE"), "de");
  EXPECT_EQ(to_lower("\u00c9S-\u00d1"), "\u00e9s-\u00f1");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(ascii_lower("BL-P\u00c9"), "bl-p\u00c9");
  // The two-byte letter fills bytes 8 and 9, so a limit of 8 falls inside it and the prefix stops
  // at 7 bytes.
  EXPECT_EQ(utf8_prefix("abcdefg\u00e9x", 8), "abcdefg");
  EXPECT_EQ(utf8_prefix("abcdefgh", 8), "abcdefgh");
  // An overlong encoding of a slash, which UTF-8 forbids although its bit pattern decodes.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
  EXPECT_TRUE(is_valid_utf8("\u2026"));
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(Text, EscapeForLog) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"X1 Carbon \u00e9\u2026", "X1 Carbon \u00e9\u2026"},
      {"a\r\n[info] forged", "a\\r\\n[info] forged"},
      {"\x1b[2Jx\x07\t", "\\x1b[2Jx\\x07\\t"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"back\\slash", "back\\\\slash"},
      {"\xff\xc0\xaf", "\\xff\\xc0\\xaf"},
      {"\u0085 \u2028 \u202e evil \u2066", "\\u{0085} \\u{2028} \\u{202e} evil \\u{2066}"},
      {"\x7f", "\\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvane
