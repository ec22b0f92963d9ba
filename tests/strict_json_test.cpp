#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/strict_json.hpp"

namespace tolvane {
namespace {

struct Record {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
};

// Two required fields and an optional one, read the way every strict reader of the program reads an object.
Result<Record> read_record(std::string_view text) {
  auto document = read_json(text);
  if (!document) return Failure{document.error()};
  const StrictReader reader(text);
  Record r;
  auto into = [&reader](auto& out) { return [&reader, &out](const JsonValue& v) { return reader.read(v, out); }; };
  const JsonField fields[] = {
      {"name", true, into(r.name)}, {"port", true, into(r.port)}, {"note", false, into(r.note)}};
  if (auto read = reader.read_fields(*document, fields); !read) return Failure{read.error()};
  return r;
}

TEST(FieldTable, TakesNamedMembersAndPassesOverOthers) {
  auto r = read_record(R"({"extra":{"name":1},"note":null,"port":65535,"name":"a","more":[1]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_EQ(read_record(R"({"name":"a","port":1,"note":"n"})")->note, "n");
}

TEST(FieldTable, RefusalsInDocumentOrderWithTheirPlace) {
  struct Case {
    std::string text;
    std::string failure;
  };
  const std::vector<Case> cases = {
      // A name given twice fails at its second value, whatever that value is.
      {R"({"name":"a","name":"b","port":1})", "duplicate field `name` at line 1, column 22"},
      {R"({"name":"a","name":7,"port":1})", "duplicate field `name` at line 1, column 21"},
      // The first wrong value fails, before a later duplicate is seen.
      {R"({"name":7,"name":"a","port":1})", "invalid type: an integer, expected a string at line 1, column 10"},
      {R"({"name":"a","port":"1"})",
        "invalid type: a string, expected an unsigned 16-bit integer at line 1, column 22"},
      {R"({"name":"a","port":-1})",
        "invalid value: a negative integer, expected an unsigned 16-bit integer at line 1, column 22"},
      {R"({"name":"a","port":65536})",
        "invalid value: 65536 is out of range for an unsigned 16-bit integer at line 1, column 25"},
      {R"({"name":"a","port":1,"note":3})", "invalid type: an integer, expected a string or null at line 1, column 30"},
      // Absent required fields fail at the object, the first in table order.
      {R"({})", "missing field `name` at line 1, column 1"},
      {R"({"name":"a"})", "missing field `port` at line 1, column 1"},
      {"{\n  \"port\": 1,\n  \"name\": \"a\",\n  \"port\": 2\n}", "duplicate field `port` at line 4, column 12"},
  };
  for (const auto& c : cases) {
    auto r = read_record(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.failure) << c.text;
  }
}

// A failure names the byte that makes the text invalid, whatever the parser reads in one step around it: a
// literal, a UTF-8 sequence, an escape pair.
TEST(ReadJson, SyntaxFailuresNameTheOffendingByte) {
  struct Case {
    std::string text;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"{\"type\":\n  tru}", "syntax error at line 2, column 6"},
      {"[1,\n fals]", "syntax error at line 2, column 6"},
      {"[nul]", "syntax error at line 1, column 5"},
      {"\"caf\xc3\x28\"", "syntax error at line 1, column 6"},
      {"\"a\x01\"", "syntax error at line 1, column 3"},
      {R"(["\ude00"])", "illegal trailing surrogate at line 1, column 8"},
      {R"(["\ud83d\u0041"])", "illegal trailing surrogate at line 1, column 14"},
      {"[01]", "syntax error at line 1, column 3"},
      {"{\"a\":1", "incomplete JSON at line 1, column 7"},
      {"{} x", "trailing characters after the JSON value at line 1, column 4"},
      {std::string(128, '[') + std::string(128, ']'), "too deep at line 1, column 128"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.failure) << c.text;
  }
}

// Each value is placed where reading it ends: a literal's last letter, a string's closing quote, the byte after
// a number, an array's or object's opening bracket; keys count as places too.
TEST(ReadJson, EveryValueOfEveryKindIsPlaced) {
  const std::string text = "{\"t\": true, \"f\":false,\n \"n\" : null, \"i\": -12 , \"d\":2.5e3,\n"
                           " \"s\": \"a\\\"\\u00e9\xc3\xa9\", \"a\": [ [] ], \"o\":{}}";
  const std::vector<std::string> places = {
      "1, column 1",  "1, column 4",  "1, column 10", "1, column 15", "1, column 21", "2, column 4",
      "2, column 11", "2, column 16", "2, column 22", "2, column 27", "2, column 34", "3, column 4",
      "3, column 18", "3, column 23", "3, column 26", "3, column 28", "3, column 36", "3, column 38",
  };
  ASSERT_TRUE(read_json(text));
  for (std::size_t event = 0; event < places.size(); ++event)
    EXPECT_EQ(describe_at(text, event, "here"), "here at line " + places[event]) << "event " << event;
}

// The place of a fault a mebibyte in, where a reader that went back over the text slowly once spent most of its
// time.
TEST(ReadJson, AFaultAtTheEndOfALargeTextIsPlacedExactly) {
  std::string items;
  while (items.size() < (1u << 20)) items += "\"\\u00e9\xc3\xa9\",\n";
  const std::string start = "[" + items;
  const std::size_t lines = static_cast<std::size_t>(std::count(start.begin(), start.end(), '\n'));

  auto syntax = read_json(start + "tru]");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error(), "syntax error at line " + std::to_string(lines + 1) + ", column 4");

  const std::string valid = start + "true]";
  auto document = read_json(valid);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(StrictReader(valid).wrong_kind(document->items.back(), "a string").text,
            "invalid type: a boolean, expected a string at line " + std::to_string(lines + 1) + ", column 4");
}

}  // namespace
}  // namespace tolvane
