/*
 * Converts a printer for the service and for the page; the service's form leaves out the model,
 * signal and selection.
 */
#include "state/discovered_printer.hpp"

namespace tolvane {

namespace json = boost::json;

PrinterSpec DiscoveredPrinter::to_spec() const { return PrinterSpec{id, name, serial, ip, mqtt_port, camera_port}; }

void tag_invoke(json::value_from_tag, json::value& out, const DiscoveredPrinter& p) {
  // Made an object first, because as_object throws on any other kind of value.
  out = json::object{};
  auto& o = out.as_object();
  o.emplace("id", p.id);
  o.emplace("name", p.name);
  o.emplace("model", p.model);
  o.emplace("ip", p.ip);
  o.emplace("serial", p.serial);
  o.emplace("mqtt_port", p.mqtt_port);
  o.emplace("camera_port", p.camera_port);
  o.emplace("signal", p.signal);
  o.emplace("selected", p.selected);
}

}  // namespace tolvane
