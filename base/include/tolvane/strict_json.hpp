// Strict JSON reading shared by every reader of outside input (control messages, the configuration file,
// the update manifest). Unlike a DOM it keeps what strict rules need: duplicate keys, how each number was
// written, and where each value stood, so that failures can name a line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/result.hpp"

namespace tolvane::protocol {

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

}  // namespace tolvane::protocol
