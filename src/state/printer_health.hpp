// What one bridge loop knows of each registered printer's link: reachable, unreachable or not reading.
#pragma once

#include <boost/json/value_from.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/protocol/control_message.hpp"

namespace tolvane {

enum class PrinterLink {
  unknown,      // not looked at yet, or no bridge runs
  reachable,    // the last connect to it succeeded, or a stream to it moves bytes
  unreachable,  // the last connect failed; the detail is the system's reason
  not_reading,  // a stream was ended because the printer stopped taking bytes
};
std::string_view link_word(PrinterLink link);

// One printer as `get_printer_health` answers it.
struct PrinterHealthView {
  std::string id;
  std::string ip;
  PrinterLink link = PrinterLink::unknown;
  std::string detail;
  std::int64_t since = 0;  // seconds since the epoch when this state began; 0 while unknown
  // Why the last stream to the camera port failed (the system's reason, "Connection refused") and that port;
  // empty and 0 once one connects. A camera that is off says nothing about the printer's link.
  std::string camera;
  std::uint16_t camera_port = 0;
  std::uint32_t streams = 0;
  std::uint64_t bytes_to_printer = 0;
  std::uint64_t bytes_from_printer = 0;

  bool operator==(const PrinterHealthView&) const = default;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const PrinterHealthView& view);

// Counted by the printer's stream tasks without a lock: a relay adds bytes at every write.
struct PrinterTraffic {
  std::atomic<std::uint32_t> streams{0};
  std::atomic<std::uint64_t> to_printer{0};
  std::atomic<std::uint64_t> from_printer{0};
};

// The link state of the printers one bridge loop registered, from the outcome of every stream's connect, the
// streams cut for not reading, and the loop's light checks. A newer loop has a record of its own, so that the
// streams of an older one, still ending, cannot write into it. Every change of a state is logged once.
class PrinterHealth {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch
  explicit PrinterHealth(std::vector<protocol::PrinterSpec> printers, Clock clock = {});

  // The outcome of a connect to the printer's MQTT port: the printer's link.
  void connected(std::string_view ip);
  void connect_failed(std::string_view ip, std::string_view reason);
  // The outcome of a stream's connect to either port: the MQTT port's is the link's, the camera port's is the
  // camera's alone (an answer from it still shows that the printer is there).
  void stream_connected(std::string_view ip, std::uint16_t port);
  void stream_failed(std::string_view ip, std::uint16_t port, std::string_view reason);
  void not_reading(std::string_view ip, std::string_view detail);
  // The counters of the printer at `ip` (a spare set for an address no printer has).
  std::shared_ptr<PrinterTraffic> traffic(std::string_view ip);

  // The printers to look at now: those whose streams moved no byte since the last call are returned; those
  // whose streams did are reachable by that alone.
  std::vector<protocol::PrinterSpec> due_for_check();

  std::vector<PrinterHealthView> view() const;

 private:
  struct Entry {
    protocol::PrinterSpec printer;
    PrinterLink link = PrinterLink::unknown;
    std::string detail;
    std::int64_t since = 0;
    std::string camera;
    std::uint16_t camera_port = 0;
    std::shared_ptr<PrinterTraffic> traffic = std::make_shared<PrinterTraffic>();
    std::uint64_t moved_at_last_check = 0;
  };
  void set(std::string_view ip, PrinterLink link, std::string_view detail);
  void set_camera(std::string_view ip, std::uint16_t port, std::string_view reason);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Clock clock_;
};

// The answer to `get_printer_health` for printers no loop watches: each selected printer, its state unknown.
std::vector<PrinterHealthView> unknown_health(const std::vector<protocol::PrinterSpec>& printers);

}  // namespace tolvane
