// The doctor: checks that say why the service cannot reach the printers, and what to do about it. The judgements
// here are functions of what was measured; diagnostics_probe.cpp does the measuring.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/discovery.hpp"
#include "state/state.hpp"

namespace tolvane {

enum class CheckLevel { ok, warn, fail };
std::string_view level_word(CheckLevel level);  // "ok", "warn", "FAIL"

// One line of the report. `id` and `remedy` are fixed words the page translates; `subject` says which address or
// printer a check of several is about; `detail` is the measured figure or the error as it came.
struct Check {
  std::string id;
  std::string subject;
  CheckLevel level = CheckLevel::ok;
  std::string detail;
  std::string remedy{};

  // The texts of the command line.
  std::string english_name() const;
  std::string english_remedy() const;
};

struct DiagnosticsReport {
  std::vector<Check> checks;
  bool failed() const;
};

// ---- judgements (pure)

// A text from outside (a certificate's names, the service's answer) as a check shows it: cut to
// `max_outside_text` bytes on a whole character, control characters and invalid bytes escaped.
inline constexpr std::size_t max_outside_text = 200;
std::string outside_text(std::string_view text);

// The settings file as found: `mode` holds the permission bits when the file is there.
struct SettingsFacts {
  std::filesystem::path path;
  bool exists = false;
  std::optional<std::string> unreadable;  // why it could not be read or understood
  unsigned mode = 0;
  std::string key;  // only judged, never shown
};
std::vector<Check> judge_settings(const SettingsFacts& facts);
// What a key looks like without showing it: "set, 36 characters: letters, digits, '-'".
std::string key_shape(std::string_view key);

// The service's Date header against the local clock at the moment the answer came.
inline constexpr std::chrono::minutes max_clock_offset{5};
Check judge_clock(std::optional<std::string_view> date_header, std::chrono::system_clock::time_point local);
// An HTTP date (RFC 9110's preferred form, "Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// One TCP connect's outcome: an error text or the time it took.
struct ConnectFacts {
  std::string target;  // "192.0.2.7:443"
  std::optional<std::string> error;
  std::chrono::milliseconds took{0};
};
// The service's addresses: a failed address is a FAIL only when none connects (Happy Eyeballs gets by with one).
std::vector<Check> judge_service_connects(const std::vector<ConnectFacts>& connects);

// The TLS handshake: verification's result code (OpenSSL's X509_V_*), or the error of a handshake that failed
// before, and on success the certificate's issuer and days left.
struct TlsFacts {
  bool used = true;
  std::optional<std::string> error;
  long verify_result = 0;
  std::string issuer;
  int days_left = 0;
};
Check judge_tls(const TlsFacts& facts);

struct PrinterPortFacts {
  std::string printer;  // its name; empty when the name says no more than the address
  std::string what;     // "MQTT" or "camera"
  ConnectFacts connect;
};
std::vector<Check> judge_printers(const std::vector<PrinterPortFacts>& ports, bool in_running_program);

// What the running program knows of its bridge.
struct BridgeFacts {
  BridgePhase phase = BridgePhase::stopped;
  std::string message;
  std::size_t reconnects_last_hour = 0;
  std::optional<std::chrono::seconds> since_registration;
};
std::vector<Check> judge_bridge(const BridgeFacts& facts);

struct NetworkFacts {
  LocalNet net;
  std::optional<std::string> interface;
  std::optional<std::string> multicast_error;  // nothing: a datagram left
};
std::vector<Check> judge_network(const NetworkFacts& facts);

// ---- output

// One line per check, and for a check that is not ok one more, indented, with what to do.
std::string report_text(const DiagnosticsReport& report);
boost::json::value report_json(const DiagnosticsReport& report, std::string_view version, std::string_view platform);
// "Linux 6.1.0 x86_64"
std::string platform_text();

// ---- the run

// What the checks look at; every reach into the machine can be replaced (tests put the network on loopback and
// move the clock).
struct DiagnosticsInputs {
  SettingsFacts settings;
  std::string service_url;
  std::vector<DiscoveredPrinter> printers;  // the selected ones
  std::optional<BridgeFacts> bridge;        // only in the running program
  std::function<NetworkFacts()> network;
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // The limit of each step; the steps follow one another, so the whole run stays under 30 s.
  std::chrono::milliseconds step_limit{4000};
};

// The settings file as it is at `path`, with the key it holds.
SettingsFacts look_at_settings(const std::filesystem::path& path);
// The network the scan uses (`net`, as the scan learns it): the interface holding its address, and whether a
// multicast datagram (an SSDP search) can leave through it.
NetworkFacts look_at_network(const LocalNet& net);

// The inputs as this machine gives them: the settings file at its place, the scan's network.
DiagnosticsInputs machine_inputs(std::string service_url, std::vector<DiscoveredPrinter> printers,
                                 std::function<LocalNet()> local_net = learn_local_net);

boost::asio::awaitable<DiagnosticsReport> run_diagnostics(DiagnosticsInputs inputs);

// The command line's doctor: runs the checks on a run-time of its own, prints them (or the JSON), gives the exit
// status: 0 when nothing failed.
int diagnose(DiagnosticsInputs inputs, bool as_json, std::ostream& out);

}  // namespace tolvane
