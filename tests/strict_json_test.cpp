#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tolvane/strict_json.hpp"

namespace tolvane::protocol {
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

}  // namespace
}  // namespace tolvane::protocol
