// A printer found on the LAN (or added by address), as the scan gives it, the state lists it and the page shows it.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <string>

#include "tolvane/protocol/control_message.hpp"

namespace tolvane {

using protocol::PrinterSpec;

struct DiscoveredPrinter {
  std::string id;  // how a printer is found again: selections are matched by it, byte for byte
  std::string name;
  std::string model;
  std::string ip;
  std::string serial;
  std::uint16_t mqtt_port = 0;
  std::uint16_t camera_port = 0;
  std::int32_t signal = 0;
  bool selected = false;

  bool operator==(const DiscoveredPrinter&) const = default;
  // What the service is told of it when the bridge registers.
  PrinterSpec to_spec() const;
};

// The page's form: the fields in declaration order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const DiscoveredPrinter& printer);

}  // namespace tolvane
