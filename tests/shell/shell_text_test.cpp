/*
 * Checks the text that crosses between the program and its page: bytes turned into a JavaScript
 * string literal, an answer wrapped in a script call, and a URL reduced to an asset path. Expected
 * results are exact strings, and the script test relies on the same escaping as the literal test.
 */
#include <gtest/gtest.h>

#include "shell/asset_scheme.hpp"
#include "shell/command_bridge.hpp"

namespace tolvane::shell {
namespace {

TEST(JsStringLiteral, EscapesEverythingThatCouldEndTheLiteralOrTheScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b'c\\d", R"("a\u0022b\u0027c\u005cd")"},
      {"</script><!--", R"("\u003c/script\u003e\u003c!--")"},
      {"line\nbreak\r\t", R"("line\u000abreak\u000d\u0009")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa6 \xe2\x86\x92 \xe2\x80\x94", R"("\u2026 \u2192 \u2014")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"bad \xff byte \xc0\x80", R"("bad \ufffd byte \ufffd\ufffd")"},
      {"cut \xe2\x80", R"("cut \ufffd\ufffd")"},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(js_string_literal(text), literal) << text;
}

TEST(SettleScript, CarriesTheAnswerAsOneLiteral) {
  EXPECT_EQ(settle_script(7, true, R"({"a":"</script>"})"),
            R"(window.__tolvaneBridgeSettle(7,true,"{\u0022a\u0022:\u0022\u003c/script\u003e\u0022}");)");
  EXPECT_EQ(settle_script(8, false, "locale required"), R"(window.__tolvaneBridgeSettle(8,false,"locale required");)");
}

TEST(AssetPathOf, OnlyTheApplicationsOrigin) {
  // An empty path means refusal. The host must match whole, so appx fails, while query and
  // fragment are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"tolvane://app/index.html", "/index.html"}, {"tolvane://app/", "/index.html"}, {"tolvane://app", "/index.html"},
      {"tolvane://app/i18n/index.js?v=2#x", "/i18n/index.js"}, {"tolvane://appx/index.html", ""},
      {"tolvane://other/index.html", ""}, {"https://app/index.html", ""}, {"about:blank", ""},
      {"file:///etc/passwd", ""},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(asset_path_of(url), path) << url;
}

}  // namespace
}  // namespace tolvane::shell
