// Strict JSON reading shared by every reader of outside input (control messages, the configuration file,
// the update manifest). Unlike a DOM it keeps what strict rules need: duplicate keys, how each number was
// written, and where each value stood, so that failures can name a line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/result.hpp"

namespace tolvane {

struct JsonMember;

struct JsonValue {
  enum class Kind { null, boolean, integer, number, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  bool negative = false;         // an integer written with a minus sign (including -0)
  std::uint64_t magnitude = 0;   // a non-negative integer's value
  std::string text;              // a string's content
  std::vector<JsonValue> items;  // an array's elements
  std::vector<JsonMember> members;  // an object's members in document order, duplicates kept
  std::size_t event = 0;         // marks the value's place for `describe_at`

  std::string_view kind_name() const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Nesting deeper than this is refused.
inline constexpr std::size_t max_json_depth = 127;

// Reads exactly one JSON value with optional white space around it. Failures name the cause, line and column.
Result<JsonValue> read_json(std::string_view text);

// "<cause> at line L, column C", placing the value marked `event` within `text` (the text it was read from).
std::string describe_at(std::string_view text, std::size_t event, std::string_view cause);

// One member an object may have. `take` reads its value, refusing one of the wrong kind.
struct JsonField {
  std::string_view name;
  bool required = false;
  std::function<Result<void>(const JsonValue&)> take;
};

// Reads the values of one document read by `read_json`: a value of the wrong kind or out of range is refused,
// never converted, and every failure names its cause and the value's place in the document's text.
class StrictReader {
 public:
  explicit StrictReader(std::string_view text) : text_(text) {}

  Failure fail_at(const JsonValue& at, std::string_view cause) const;
  // "invalid type: <what `v` is>, expected <expected>"
  Failure wrong_kind(const JsonValue& v, std::string_view expected) const;

  Result<void> read(const JsonValue& v, std::string& out) const;
  // A string, or null for none.
  Result<void> read(const JsonValue& v, std::optional<std::string>& out) const;
  Result<void> read(const JsonValue& v, bool& out) const;
  Result<void> read(const JsonValue& v, std::uint16_t& out) const;
  Result<void> read(const JsonValue& v, std::uint32_t& out) const;
  Result<void> read(const JsonValue& v, std::uint64_t& out) const;

  // Hands each member of `object` that `fields` names to its field, in document order. A name given twice
  // fails at its second value, before that value is looked at; then the first required field (in table
  // order) that never came fails at the object. Members no field names are passed over: the other side may
  // send more than this side knows.
  Result<void> read_fields(const JsonValue& object, std::span<const JsonField> fields) const;

 private:
  std::string_view text_;
};

}  // namespace tolvane
