// The control messages exchanged with the service as WebSocket text messages, and their JSON form.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvane/result.hpp"

namespace tolvane::protocol {

struct PrinterSpec {
  std::string id;
  std::string name;
  std::string serial;
  std::string lan_ip;
  std::uint16_t mqtt_port = 0;
  std::uint16_t camera_port = 0;
  bool operator==(const PrinterSpec&) const = default;
};

struct RelayPortMap {
  std::string id;
  std::uint16_t relay_mqtt = 0;
  std::uint16_t relay_camera = 0;
  bool operator==(const RelayPortMap&) const = default;
};

struct Register {
  static constexpr std::string_view tag = "register";
  std::string token;
  std::vector<PrinterSpec> printers;
  bool operator==(const Register&) const = default;
};

struct Registered {
  static constexpr std::string_view tag = "registered";
  std::vector<RelayPortMap> printers;
  bool operator==(const Registered&) const = default;
};

struct Error {
  static constexpr std::string_view tag = "error";
  std::string message;
  bool operator==(const Error&) const = default;
};

struct Open {
  static constexpr std::string_view tag = "open";
  std::uint32_t stream_id = 0;
  std::string lan_ip;
  std::uint16_t port = 0;
  bool operator==(const Open&) const = default;
};

struct OpenOk {
  static constexpr std::string_view tag = "open_ok";
  std::uint32_t stream_id = 0;
  bool operator==(const OpenOk&) const = default;
};

struct OpenErr {
  static constexpr std::string_view tag = "open_err";
  std::uint32_t stream_id = 0;
  std::string message;
  bool operator==(const OpenErr&) const = default;
};

struct Close {
  static constexpr std::string_view tag = "close";
  std::uint32_t stream_id = 0;
  bool operator==(const Close&) const = default;
};

struct Ping {
  static constexpr std::string_view tag = "ping";
  bool operator==(const Ping&) const = default;
};

struct Pong {
  static constexpr std::string_view tag = "pong";
  bool operator==(const Pong&) const = default;
};

struct Status {
  static constexpr std::string_view tag = "status";
  bool online = false;
  std::uint64_t printer_count = 0;
  bool operator==(const Status&) const = default;
};

// The alternatives stand in declaration order: the array form and the unknown-tag error rely on it.
using ControlMessage = std::variant<Register, Registered, Error, Open, OpenOk, OpenErr, Close, Ping, Pong, Status>;

// Compact JSON, `type` first, then every field in declaration order. Cannot fail.
std::string write_control_message(const ControlMessage& message);

// The same objects, for embedding in larger JSON documents (boost::json::value_from).
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const PrinterSpec& spec);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const RelayPortMap& map);

// Strict reading of one control message (object or array form); failures name cause, line and column.
Result<ControlMessage> read_control_message(std::string_view text);

}  // namespace tolvane::protocol
