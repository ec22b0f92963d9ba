/*
 * Keeps a link state and a camera note for each printer of one loop and gives them out as views.
 * Connect outcomes arrive by address, and set and set_camera write them to the entries with that
 * address; due_for_check uses the byte counters to spare printers whose streams are moving. One
 * mutex guards the entries, while the counters are atomic and change without it. Log lines are
 * built under the lock but written after it, so slow logging does not block other callers.
 */
#include "state/printer_health.hpp"

#include <chrono>

#include "common/logging.hpp"
#include "common/text.hpp"

namespace tolvane {

namespace json = boost::json;

std::string_view link_word(PrinterLink link) {
  // Without a default case a compiler can warn when a new enumerator has no word; a value outside
  // the enum ends up as unknown.
  switch (link) {
    case PrinterLink::reachable: return "reachable";
    case PrinterLink::unreachable: return "unreachable";
    case PrinterLink::not_reading: return "not_reading";
    case PrinterLink::unknown: break;
  }
  return "unknown";
}

void tag_invoke(json::value_from_tag, json::value& out, const PrinterHealthView& v) {
  out = json::object{{"id", v.id},
                     {"ip", v.ip},
                     {"link", link_word(v.link)},
                     {"detail", v.detail},
                     {"since", v.since},
                     {"camera", v.camera},
                     {"camera_port", v.camera_port},
                     {"streams", v.streams},
                     {"bytes_to_printer", v.bytes_to_printer},
                     {"bytes_from_printer", v.bytes_from_printer}};
}

namespace {

// A reason from the system or the relay is short; a cap keeps a surprise from filling the log and the page.
constexpr std::size_t max_detail = 200;

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string change_line(const protocol::PrinterSpec& printer, PrinterLink link, std::string_view detail) {
  std::string line = "printer " + escape_for_log(utf8_prefix(printer.name, 128)) + " (" + printer.lan_ip + ") is ";
  switch (link) {
    case PrinterLink::reachable: line += "reachable"; break;
    case PrinterLink::unreachable: line += "not reachable"; break;
    case PrinterLink::not_reading: line += "not reading"; break;
    case PrinterLink::unknown: line += "unknown"; break;
  }
  if (!detail.empty()) line += ": " + escape_for_log(detail);
  return line;
}

}  // namespace

// Entries are added only here, so views keep the order of the given list; an empty clock falls
// back to system time.
PrinterHealth::PrinterHealth(std::vector<protocol::PrinterSpec> printers, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(system_seconds)) {
  for (auto& p : printers) {
    Entry entry;
    entry.printer = std::move(p);
    entries_.push_back(std::move(entry));
  }
}

void PrinterHealth::connected(std::string_view ip) { set(ip, PrinterLink::reachable, {}); }

void PrinterHealth::connect_failed(std::string_view ip, std::string_view reason) {
  set(ip, PrinterLink::unreachable, reason);
}

void PrinterHealth::stream_connected(std::string_view ip, std::uint16_t port) {
  set_camera(ip, port, {});
  connected(ip);
}

// The port decides whom a failure concerns: for a printer with mqtt_port 8883, a failure on 8883
// sets the link and one on 8884 only the camera note. The lock ends before either call, because
// both take it again.
void PrinterHealth::stream_failed(std::string_view ip, std::uint16_t port, std::string_view reason) {
  bool mqtt = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e.printer.lan_ip == ip && e.printer.mqtt_port == port) mqtt = true;
  }
  if (mqtt) connect_failed(ip, reason);
  else set_camera(ip, port, reason);
}

void PrinterHealth::set_camera(std::string_view ip, std::uint16_t port, std::string_view reason) {
  const std::string_view kept = utf8_prefix(reason, max_detail);
  std::string line;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      // Skipping the MQTT port lets stream_connected call this for either port; skipping an equal
      // reason keeps repeated failures from logging again.
      if (e.printer.lan_ip != ip || e.printer.mqtt_port == port || e.camera == kept) continue;
      e.camera = std::string(kept);
      e.camera_port = kept.empty() ? 0 : port;
      line = "printer " + escape_for_log(utf8_prefix(e.printer.name, 128)) + " (" + e.printer.lan_ip + "): camera port " +
             std::to_string(port) + (kept.empty() ? " answers again" : ": " + escape_for_log(kept));
    }
  }
  if (line.empty()) return;
  const auto log = logger(log_target::printers);
  if (kept.empty()) log->info("{}", line);
  else log->warn("{}", line);
}

void PrinterHealth::not_reading(std::string_view ip, std::string_view detail) {
  set(ip, PrinterLink::not_reading, detail);
}

void PrinterHealth::set(std::string_view ip, PrinterLink link, std::string_view detail) {
  // Cut before the comparison, since the stored detail is cut too: the same overlong reason would
  // otherwise look new at every report.
  const std::string_view kept = utf8_prefix(detail, max_detail);
  std::string line;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      if (e.printer.lan_ip != ip || (e.link == link && e.detail == kept)) continue;
      // Another reason within the same state replaces the detail but keeps the time and logs
      // nothing: unreachable since 100, with a new reason at 160, stays since 100.
      const bool new_state = e.link != link;
      e.link = link;
      e.detail = std::string(kept);
      if (new_state) {
        e.since = clock_();
        line = change_line(e.printer, link, kept);
      }
    }
  }
  if (line.empty()) return;
  const auto log = logger(log_target::printers);
  if (link == PrinterLink::reachable) log->info("{}", line);
  else log->warn("{}", line);
}

std::shared_ptr<PrinterTraffic> PrinterHealth::traffic(std::string_view ip) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_)
    if (e.printer.lan_ip == ip) return e.traffic;
  // Lets the caller count without a null check; these numbers appear in no view.
  return std::make_shared<PrinterTraffic>();
}

std::vector<protocol::PrinterSpec> PrinterHealth::due_for_check() {
  std::vector<protocol::PrinterSpec> due;
  std::vector<std::string> moving;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      // With 100 bytes at the last check, 160 now and a stream open, the printer is spared; with
      // no stream open, or still at 100, it is due.
      const auto moved = e.traffic->to_printer.load() + e.traffic->from_printer.load();
      const bool moving_now = e.traffic->streams.load() > 0 && moved != e.moved_at_last_check;
      e.moved_at_last_check = moved;
      if (moving_now) moving.push_back(e.printer.lan_ip);
      else due.push_back(e.printer);
    }
  }
  // Called only after the lock is released, because connected ends in set, which locks the same
  // mutex.
  for (const auto& ip : moving) connected(ip);
  return due;
}

std::vector<PrinterHealthView> PrinterHealth::view() const {
  std::vector<PrinterHealthView> views;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    views.push_back({e.printer.id, e.printer.lan_ip, e.link, e.detail, e.since, e.camera, e.camera_port, e.traffic->streams.load(),
                     e.traffic->to_printer.load(), e.traffic->from_printer.load()});
  return views;
}

std::vector<PrinterHealthView> unknown_health(const std::vector<protocol::PrinterSpec>& printers) {
  std::vector<PrinterHealthView> views;
  for (const auto& p : printers) {
    PrinterHealthView unknown;
    unknown.id = p.id;
    unknown.ip = p.lan_ip;
    views.push_back(std::move(unknown));
  }
  return views;
}

}  // namespace tolvane
