/*
 * Converts control messages to JSON text and back, both directed by one compile-time list of
 * fields per record. Writing visits the variant and builds a JSON object recursively from that
 * list. Reading parses the text into a JsonValue tree, finds the message tag, looks it up in a
 * table generated from the variant's alternatives, and lets the matching entry fill a new message
 * by field name or by position.
 */
#include "tolvane/protocol/control_message.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <tuple>
#include <type_traits>

#include "tolvane/strict_json.hpp"

namespace tolvane::protocol {
namespace {

namespace json = boost::json;

// Pairs a JSON key with a pointer to the member it stands for. M differs from field to field,
// which is why the lists below are tuples and not arrays.
template <class S, class M>
struct Field {
  std::string_view name;
  M S::*member;
};
template <class S, class M>
Field(std::string_view, M S::*) -> Field<S, M>;

// Every record's fields in declaration order: the one description both the writer and the reader follow.
template <class S>
constexpr auto fields_of() {
  // A type without a branch gets the empty tuple. That suits Ping and Pong, but a new message
  // whose branch is forgotten still compiles and is written with its `type` alone.
  if constexpr (std::is_same_v<S, PrinterSpec>)
    return std::tuple{Field{"id", &S::id}, Field{"name", &S::name}, Field{"serial", &S::serial},
                      Field{"lan_ip", &S::lan_ip}, Field{"mqtt_port", &S::mqtt_port},
                      Field{"camera_port", &S::camera_port}};
  else if constexpr (std::is_same_v<S, RelayPortMap>)
    return std::tuple{Field{"id", &S::id}, Field{"relay_mqtt", &S::relay_mqtt}, Field{"relay_camera", &S::relay_camera}};
  else if constexpr (std::is_same_v<S, Register>)
    return std::tuple{Field{"token", &S::token}, Field{"printers", &S::printers}};
  else if constexpr (std::is_same_v<S, Registered>)
    return std::tuple{Field{"printers", &S::printers}};
  else if constexpr (std::is_same_v<S, Error>)
    return std::tuple{Field{"message", &S::message}};
  else if constexpr (std::is_same_v<S, Open>)
    return std::tuple{Field{"stream_id", &S::stream_id}, Field{"lan_ip", &S::lan_ip}, Field{"port", &S::port}};
  else if constexpr (std::is_same_v<S, OpenOk> || std::is_same_v<S, Close>)
    return std::tuple{Field{"stream_id", &S::stream_id}};
  else if constexpr (std::is_same_v<S, OpenErr>)
    return std::tuple{Field{"stream_id", &S::stream_id}, Field{"message", &S::message}};
  else if constexpr (std::is_same_v<S, Status>)
    return std::tuple{Field{"online", &S::online}, Field{"printer_count", &S::printer_count}};
  else
    return std::tuple{};
}

template <class S>
constexpr std::size_t field_count = std::tuple_size_v<decltype(fields_of<S>())>;

template <class S, class Fn>
void for_each_field(Fn&& fn) {
  // The comma fold runs left to right, so i follows the list: for Open, stream_id gets 0, lan_ip 1
  // and port 2.
  std::size_t i = 0;
  std::apply([&](const auto&... f) { (fn(f, i++), ...); }, fields_of<S>());
}

// ---- writing

template <class S>
json::object to_object(const S& record);

// Picks the JSON type at compile time. Whatever is not a string, bool or unsigned number is taken
// for a vector of records, each written through to_object.
template <class T>
json::value to_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json::string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the unsigned case because std::is_unsigned_v<bool> is true: in the other order
    // `online` would come out as 1 instead of true.
    return v;
  } else if constexpr (std::is_unsigned_v<T>) {
    return static_cast<std::uint64_t>(v);
  } else {
    json::array items;
    items.reserve(v.size());
    for (const auto& item : v) items.emplace_back(to_object(item));
    return items;
  }
}

template <class S>
json::object to_object(const S& record) {
  json::object o;
  // PrinterSpec and RelayPortMap have no tag, so nested records carry no `type`. Boost.JSON
  // objects keep insertion order, so emplacing the tag here puts it first.
  if constexpr (requires { S::tag; }) o.emplace("type", S::tag);
  std::apply([&](const auto&... f) { (o.emplace(f.name, to_value(record.*(f.member))), ...); }, fields_of<S>());
  return o;
}

// ---- reading

// Strict reading plus the shapes only control messages have: arrays of records, and the array form.
class Reader : public StrictReader {
 public:
  using StrictReader::StrictReader;
  using StrictReader::read;

  // Calls read_object for each item, which calls read again for each field, so nesting follows the
  // record types. An empty array is accepted; on failure `out` keeps the items read so far.
  template <class S>
  Result<void> read(const JsonValue& v, std::vector<S>& out) const {
    if (v.kind != JsonValue::Kind::array) return wrong_kind(v, "an array of objects");
    out.clear();
    out.reserve(v.items.size());
    for (const JsonValue& item : v.items) {
      if (item.kind != JsonValue::Kind::object) return wrong_kind(item, "an object");
      if (auto r = read_object(item, out.emplace_back()); !r) return r;
    }
    return {};
  }

  // Fields by name, every one required.
  template <class S>
  Result<void> read_object(const JsonValue& object, S& out) const {
    std::array<JsonField, field_count<S>> fields;
    for_each_field<S>([&](const auto& f, std::size_t i) {
      // `member` is captured by value because f refers into a temporary tuple that is gone once
      // for_each_field returns, while these callbacks run later, in read_fields.
      fields[i] = {f.name, true,
                   [this, &out, member = f.member](const JsonValue& v) { return read(v, out.*member); }};
    });
    return read_fields(object, fields);
  }

  // Fields by position after the tag at items[0].
  template <class S>
  Result<void> read_array(const JsonValue& array, S& out) const {
    // The extra element is the tag: Open has three fields and needs four elements, Ping has none
    // and needs one.
    constexpr std::size_t expected = field_count<S> + 1;
    if (array.items.size() != expected)
      return fail_at(array, "invalid length " + std::to_string(array.items.size()) + ", expected " +
                                std::to_string(expected) + " elements");
    Result<void> outcome;
    for_each_field<S>([&](const auto& f, std::size_t i) {
      // A fold cannot be left early, so the first failure is kept and the remaining fields are
      // skipped. In ["open_err", 7, "refused"], stream_id comes from items[1] and message from
      // items[2].
      if (outcome) outcome = read(array.items[i + 1], out.*(f.member));
    });
    return outcome;
  }
};

using KindReader = Result<ControlMessage> (*)(const Reader&, const JsonValue&, bool array_form);

// Each instantiation has the same signature whatever M is, so all fit into one table of function
// pointers. The message enters the variant only after every field was read.
template <class M>
Result<ControlMessage> read_kind(const Reader& reader, const JsonValue& v, bool array_form) {
  M message;
  auto r = array_form ? reader.read_array(v, message) : reader.read_object(v, message);
  if (!r) return Failure{r.error()};
  return ControlMessage{std::move(message)};
}

struct Kind {
  std::string_view tag;
  KindReader read;
};

template <std::size_t... I>
constexpr auto make_kinds(std::index_sequence<I...>) {
  return std::array<Kind, sizeof...(I)>{
      Kind{std::variant_alternative_t<I, ControlMessage>::tag, &read_kind<std::variant_alternative_t<I, ControlMessage>>}...};
}

// Derived from the variant at compile time, so a new alternative becomes readable, and is listed
// in the tag errors, without a change here.
constexpr auto kinds = make_kinds(std::make_index_sequence<std::variant_size_v<ControlMessage>>{});

std::string expected_tags() {
  std::string list = "expected one of ";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i) list += ", ";
    list += "`" + std::string(kinds[i].tag) + "`";
  }
  return list;
}

// The match is exact and case-sensitive. The pointer returned stays valid because `kinds` has
// static storage.
Result<const Kind*> find_kind(const Reader& reader, const JsonValue& tag) {
  if (tag.kind != JsonValue::Kind::string) return reader.wrong_kind(tag, "a message tag; " + expected_tags());
  for (const Kind& kind : kinds)
    if (kind.tag == tag.text) return &kind;
  return reader.fail_at(tag, "unknown variant `" + tag.text + "`, " + expected_tags());
}

}  // namespace

std::string write_control_message(const ControlMessage& message) {
  return std::visit([](const auto& m) { return json::serialize(to_object(m)); }, message);
}

// Found by argument-dependent lookup from boost::json::value_from, so it has to stay in the
// namespace of PrinterSpec.
void tag_invoke(json::value_from_tag, json::value& out, const PrinterSpec& spec) { out = to_object(spec); }

void tag_invoke(json::value_from_tag, json::value& out, const RelayPortMap& map) { out = to_object(map); }

Result<ControlMessage> read_control_message(std::string_view text) {
  auto document = read_json(text);
  if (!document) return Failure{document.error()};
  const JsonValue& root = *document;
  const Reader reader(text);

  if (root.kind == JsonValue::Kind::array) {
    // Checked first because front() on an empty vector is undefined.
    if (root.items.empty()) return reader.fail_at(root, "missing field `type`");
    auto kind = find_kind(reader, root.items.front());
    if (!kind) return Failure{kind.error()};
    return (*kind)->read(reader, root, true);
  }
  if (root.kind != JsonValue::Kind::object) return reader.wrong_kind(root, "a control message object or array");

  // The tag first: it decides which fields the rest of the object has.
  const JsonValue* tag = nullptr;
  // Keeps the address of a node inside `document`, which lives until this function returns. The
  // field is marked required, and that is what allows *tag to be dereferenced after a success.
  const JsonField type_field[] = {{"type", true, [&tag](const JsonValue& v) -> Result<void> {
                                     tag = &v;
                                     return {};
                                   }}};
  if (auto r = reader.read_fields(root, type_field); !r) return Failure{r.error()};
  auto kind = find_kind(reader, *tag);
  if (!kind) return Failure{kind.error()};
  // A second pass over the same object, now with the message's own fields. Neither pass lists
  // every key, so both rely on read_fields accepting keys outside its list.
  return (*kind)->read(reader, root, false);
}

}  // namespace tolvane::protocol
