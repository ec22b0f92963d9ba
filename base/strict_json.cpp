#include "tolvane/strict_json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace tolvane {
namespace {

namespace json = boost::json;

// Builds a JsonValue tree from parser events and numbers the events (each value, each key, in document order),
// so that `EventLocator` can find again where a given one happened.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  JsonValue root;
  std::size_t events = 0;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    open(JsonValue::Kind::object);
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    close();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    open(JsonValue::Kind::array);
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    close();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    partial_.append(s.data(), s.size());
    ++events;
    stack_.back()->members.push_back(JsonMember{std::move(partial_), {}});
    partial_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    partial_.append(s.data(), s.size());
    JsonValue& v = scalar(JsonValue::Kind::string);
    v.text = std::move(partial_);
    partial_.clear();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    JsonValue& v = scalar(JsonValue::Kind::integer);
    v.negative = !number_.empty() && number_.front() == '-';
    v.magnitude = v.negative ? 0 : static_cast<std::uint64_t>(i);
    number_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    JsonValue& v = scalar(JsonValue::Kind::integer);
    v.magnitude = u;
    number_.clear();
    return true;
  }
  bool on_double(double, json::string_view, json::error_code&) {
    scalar(JsonValue::Kind::number);
    number_.clear();
    return true;
  }

  bool on_bool(bool b, json::error_code&) {
    scalar(JsonValue::Kind::boolean).boolean = b;
    return true;
  }
  bool on_null(json::error_code&) {
    scalar(JsonValue::Kind::null);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The slot the next value goes into: the root, a new array element, or the value of the last key.
  JsonValue& slot() {
    if (stack_.empty()) return root;
    JsonValue& parent = *stack_.back();
    if (parent.kind == JsonValue::Kind::array) return parent.items.emplace_back();
    return parent.members.back().value;
  }
  JsonValue& scalar(JsonValue::Kind kind) {
    JsonValue& v = slot();
    v.kind = kind;
    v.event = events++;
    return v;
  }
  void open(JsonValue::Kind kind) { stack_.push_back(&scalar(kind)); }
  void close() { stack_.pop_back(); }

  std::vector<JsonValue*> stack_;
  std::string partial_;
  std::string number_;
};

json::parse_options strict_options() {
  json::parse_options opt;
  opt.max_depth = max_json_depth;
  return opt;
}

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// The bytes of `text` that continue a UTF-8 character (10xxxxxx), eight at a time: a fault at the end of a
// mebibyte-long line is placed in a small part of the time it took to read it.
std::size_t continuation_bytes(std::string_view text) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ull, byte_ones = 0x0101010101010101ull;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // Bit 7 set and bit 6 clear in a byte marks one; the multiplication adds up the eight marks.
    count += static_cast<std::size_t>((((word & ~(word << 1) & high_bits) >> 7) * byte_ones) >> 56);
  }
  for (; i < text.size(); ++i) count += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  return count;
}

// Lines counted from 1; columns count characters, from 1.
Position position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  Position p;
  std::size_t line_start = 0;
  auto next_line_end = [&]() -> const void* {
    return before.empty() ? nullptr : std::memchr(before.data() + line_start, '\n', before.size() - line_start);
  };
  for (const void* end; (end = next_line_end());) {
    ++p.line;
    line_start = static_cast<std::size_t>(static_cast<const char*>(end) - before.data()) + 1;
  }
  const std::string_view line = before.substr(line_start);
  p.column += line.size() - continuation_bytes(line);
  return p;
}

std::string with_position(std::string_view cause, Position p) {
  return std::string(cause) + " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

// Numbers the events as TreeBuilder does, builds nothing, and stops the parser at event `stop_at`: a second pass
// over a document that costs less than the first. Where it stops is where a byte-at-a-time reader would have
// seen the event (a string's closing quote, the byte after a number, an object's brace), except for a literal,
// which the parser takes in one step from its first letter: `literal_rest` carries it on to the last.
class EventLocator {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit EventLocator(std::optional<std::size_t> stop_at) : stop_at_(stop_at) {}

  std::size_t literal_rest = 0;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) { return next(ec); }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code& ec) { return next(ec); }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code& ec) { return next(ec); }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code& ec) { return next(ec); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return next(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return next(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return next(ec); }
  bool on_bool(bool b, json::error_code& ec) { return next(ec, b ? 3 : 4); }
  bool on_null(json::error_code& ec) { return next(ec, 3); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool next(json::error_code& ec, std::size_t rest = 0) {
    if (!stop_at_ || events_++ != *stop_at_) return true;
    literal_rest = rest;
    ec = json::error::extra_data;  // any error ends the pass; the place is what this pass is for
    return false;
  }

  std::optional<std::size_t> stop_at_;
  std::size_t events_ = 0;
};

// The one-pass parse may fail a few bytes away from the byte that makes the text invalid, before it (at the
// start of a literal or a UTF-8 sequence it checks whole) or after it (past a \u escape pair it reads whole):
// never further than this.
constexpr std::size_t misplacement = 16;

// The offset of the byte at which a reader fed one byte at a time fails: the byte that makes the text invalid.
// Only the last few bytes before where the one-pass parse failed, at `stopped_at`, are fed one at a time, so
// that a failure costs about what a success does.
std::size_t failing_byte(std::string_view text, std::size_t stopped_at) {
  const std::size_t whole = stopped_at > misplacement ? stopped_at - misplacement : 0;
  json::basic_parser<EventLocator> parser(strict_options(), std::nullopt);
  json::error_code ec;
  const std::size_t before = parser.write_some(true, text.data(), whole, ec);
  if (ec) return before;  // not seen: the place this parse found is then the nearest there is
  const std::size_t last = std::min(text.size(), stopped_at + misplacement);
  for (std::size_t i = whole; i < last; ++i) {
    parser.write_some(true, text.data() + i, 1, ec);
    if (ec) return i;
  }
  return last == text.size() ? last : stopped_at;
}

// The offset of the byte at which event `event` happens; the text's end when there is no such event.
std::size_t event_byte(std::string_view text, std::size_t event) {
  json::basic_parser<EventLocator> parser(strict_options(), event);
  json::error_code ec;
  const std::size_t stopped = parser.write_some(false, text.data(), text.size(), ec);
  return std::min(stopped + parser.handler().literal_rest, text.size());
}

}  // namespace

std::string_view JsonValue::kind_name() const {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "a boolean";
    case Kind::integer: return negative ? "a negative integer" : "an integer";
    case Kind::number: return "a number with a fraction, an exponent or out of range";
    case Kind::string: return "a string";
    case Kind::array: return "an array";
    case Kind::object: return "an object";
  }
  return "a value";
}

Result<JsonValue> read_json(std::string_view text) {
  json::basic_parser<TreeBuilder> parser(strict_options());
  json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) {
    std::string cause = ec == json::error::extra_data ? "trailing characters after the JSON value" : ec.message();
    const std::size_t at = ec == json::error::extra_data ? used : failing_byte(text, used);
    return fail(with_position(cause, position_of(text, at)));
  }
  return std::move(parser.handler().root);
}

std::string describe_at(std::string_view text, std::size_t event, std::string_view cause) {
  return with_position(cause, position_of(text, event_byte(text, event)));
}

Failure StrictReader::fail_at(const JsonValue& at, std::string_view cause) const {
  return fail(describe_at(text_, at.event, cause));
}

Failure StrictReader::wrong_kind(const JsonValue& v, std::string_view expected) const {
  return fail_at(v, "invalid type: " + std::string(v.kind_name()) + ", expected " + std::string(expected));
}

Result<void> StrictReader::read(const JsonValue& v, std::string& out) const {
  if (v.kind != JsonValue::Kind::string) return wrong_kind(v, "a string");
  out = v.text;
  return {};
}

Result<void> StrictReader::read(const JsonValue& v, std::optional<std::string>& out) const {
  if (v.kind == JsonValue::Kind::null) {
    out.reset();
    return {};
  }
  if (v.kind != JsonValue::Kind::string) return wrong_kind(v, "a string or null");
  out = v.text;
  return {};
}

Result<void> StrictReader::read(const JsonValue& v, bool& out) const {
  if (v.kind != JsonValue::Kind::boolean) return wrong_kind(v, "a boolean");
  out = v.boolean;
  return {};
}

namespace {

template <class T>
Result<void> read_unsigned(const StrictReader& reader, const JsonValue& v, T& out) {
  constexpr auto bits = std::numeric_limits<T>::digits;
  const std::string expected = "an unsigned " + std::to_string(bits) + "-bit integer";
  if (v.kind != JsonValue::Kind::integer) return reader.wrong_kind(v, expected);
  if (v.negative) return reader.fail_at(v, "invalid value: a negative integer, expected " + expected);
  if (v.magnitude > std::numeric_limits<T>::max())
    return reader.fail_at(v, "invalid value: " + std::to_string(v.magnitude) + " is out of range for " + expected);
  out = static_cast<T>(v.magnitude);
  return {};
}

}  // namespace

Result<void> StrictReader::read(const JsonValue& v, std::uint16_t& out) const { return read_unsigned(*this, v, out); }
Result<void> StrictReader::read(const JsonValue& v, std::uint32_t& out) const { return read_unsigned(*this, v, out); }
Result<void> StrictReader::read(const JsonValue& v, std::uint64_t& out) const { return read_unsigned(*this, v, out); }

Result<void> StrictReader::read_fields(const JsonValue& object, std::span<const JsonField> fields) const {
  std::vector<bool> seen(fields.size());
  for (const JsonMember& m : object.members) {
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const JsonField& f) { return f.name == m.key; });
    if (field == fields.end()) continue;
    const auto i = static_cast<std::size_t>(field - fields.begin());
    if (seen[i]) return fail_at(m.value, "duplicate field `" + m.key + "`");
    seen[i] = true;
    if (auto taken = field->take(m.value); !taken) return taken;
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return fail_at(object, "missing field `" + std::string(fields[i].name) + "`");
  return {};
}

}  // namespace tolvane
