#include "tolvane/strict_json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <limits>
#include <optional>

namespace tolvane::protocol {
namespace {

namespace json = boost::json;

// Builds a JsonValue tree from parser events and numbers every value-starting event, so that a second,
// byte-by-byte pass can find where a given event happened.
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

Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

std::string with_position(std::string_view cause, Position p) {
  return std::string(cause) + " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

// Feeds the text one byte at a time until the parser fails or has reported `stop_after_event`; gives the
// offset just past the byte that did it. Used on failure paths only.
std::size_t replay(std::string_view text, std::optional<std::size_t> stop_after_event) {
  json::basic_parser<TreeBuilder> parser(strict_options());
  for (std::size_t i = 0; i < text.size(); ++i) {
    json::error_code ec;
    parser.write_some(true, text.data() + i, 1, ec);
    if (ec) return i;
    if (stop_after_event && parser.handler().events > *stop_after_event) return i;
  }
  return text.size();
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
    return fail(with_position(cause, position_of(text, ec == json::error::extra_data ? used : replay(text, {}))));
  }
  return std::move(parser.handler().root);
}

std::string describe_at(std::string_view text, std::size_t event, std::string_view cause) {
  return with_position(cause, position_of(text, replay(text, event)));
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

}  // namespace tolvane::protocol
