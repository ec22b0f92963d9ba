// The doctor's judgements and its two outputs, free of I/O.
#include "app/diagnostics.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <openssl/x509_vfy.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fmt/format.h>

#include "common/text.hpp"
#include "state/config.hpp"

namespace tolvane {

namespace json = boost::json;
using namespace std::chrono;

namespace {

// One row of the two tables below, which are searched from the top by `id`. An id used anywhere in
// the checks needs a row here, or the bare id shows up in the English text.
struct Text {
  std::string_view id, english;
};

// The checks' names and the remedies, in English; the page has its own texts for the same words.
constexpr std::array check_names{
    Text{"settings_file", "settings file"},
    Text{"settings_mode", "settings file mode"},
    Text{"bridge_key", "bridge key"},
    Text{"name_lookup", "service name lookup"},
    Text{"tcp_connect", "service TCP connect"},
    Text{"tls", "service TLS"},
    Text{"websocket", "service WebSocket"},
    Text{"close", "service close"},
    Text{"clock", "clock"},
    Text{"network", "network"},
    Text{"gateway", "default gateway"},
    Text{"multicast", "multicast"},
    Text{"printer_port", "printer"},
    Text{"printers", "printers"},
    Text{"bridge_phase", "bridge"},
    Text{"bridge_reconnects", "reconnects in the last hour"},
    Text{"bridge_registration", "last registration"},
    Text{"run", "checks"},
};

// Keyed by `Check::remedy`, not by the check's id. The two sets of words overlap ("clock", "tls")
// but are looked up separately, and one check can choose among several remedies: bridge_phase uses
// four of these rows.
constexpr std::array remedies{
    Text{"settings_missing", "Start the program once or save the key with --save-key; either writes the file."},
    Text{"settings_unreadable", "Fix the file or move it away; the program then writes a fresh one and the key must be saved again."},
    Text{"settings_mode", "Make the file private to you: chmod 600 on it."},
    Text{"key_missing", "Copy the bridge key from the Tolvane dashboard and save it in the page or with --save-key."},
    Text{"key_implausible", "The saved key does not look like a bridge key: copy it again from the dashboard and save it."},
    Text{"dns", "Check the DNS settings of this machine or of the router: the service's name must resolve."},
    Text{"tcp", "Something blocks the connection: check the firewall, a proxy or the router, and that outgoing port 443 is open."},
    Text{"tls_clock", "The certificate looks expired or not yet valid, most likely because this machine's clock is wrong: turn on time synchronisation (NTP)."},
    Text{"tls_issuer", "The certificate is not from a trusted authority: a proxy or security software that inspects HTTPS may be in the way."},
    Text{"tls", "Check that nothing between this machine and the service intercepts the connection."},
    Text{"websocket", "The service did not accept the WebSocket connection: a proxy may block WebSocket upgrades, or the address is wrong."},
    Text{"close", "If this happens again, something on the way may be cutting connections."},
    Text{"clock", "Turn on time synchronisation (NTP, e.g. timedatectl set-ntp true) and check the time zone."},
    Text{"clock_unchecked", "The clock could not be compared: reach the service first (see the lines above)."},
    Text{"no_network", "Connect this machine to the printers' network (cable or Wi-Fi)."},
    Text{"no_gateway", "Without a default gateway the service cannot be reached: check the network settings."},
    Text{"multicast", "The scan cannot find printers this way: add them by address, or allow multicast on this interface."},
    Text{"printer_port", "Check that the printer is on, in this network, with LAN mode on; a firewall or Wi-Fi client isolation can block it too."},
    Text{"no_printers", "Scan for printers and select the ones to share."},
    Text{"bridge_stopped", "Start the bridge."},
    Text{"bridge_trying", "The bridge keeps trying: the service checks above say what stands in the way."},
    Text{"bridge_waiting",
         "No printer to share has answered yet: check that the printers are on and on this network. The bridge "
         "starts as soon as one answers."},
    Text{"bridge_refused", "The service refused the key: copy it again from the dashboard and save it."},
    Text{"reconnects", "The connection keeps dropping: check this network's stability and the service checks above."},
};

// For an unknown id the result is a view of the caller's own string, so it is valid only as long
// as that string; both callers copy it into a std::string at once.
std::string_view english(const auto& table, std::string_view id) {
  for (const auto& t : table)
    if (t.id == id) return t.english;
  return id;
}

// The parameters are not in the order of Check's fields: here the subject comes last, as few
// checks have one, while a braced Check{...} takes it second.
Check make(std::string id, CheckLevel level, std::string detail, std::string remedy = {}, std::string subject = {}) {
  return Check{std::move(id), std::move(subject), level, std::move(detail), std::move(remedy)};
}

std::string ms_text(milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// A unit is kept until two of the next one are reached, so little is lost when the rest is cut
// off: 119 s stays "119 s", 120 s gives "2 min", 7199 s gives "119 min" and 50 h gives "2 days". A
// negative value would fall into the first branch, so judge_clock passes the absolute difference.
std::string duration_text(seconds s) {
  if (s < minutes(2)) return std::to_string(s.count()) + " s";
  if (s < hours(2)) return std::to_string(duration_cast<minutes>(s).count()) + " min";
  if (s < hours(48)) return std::to_string(duration_cast<hours>(s).count()) + " h";
  return std::to_string(duration_cast<hours>(s).count() / 24) + " days";
}

}  // namespace

std::string_view level_word(CheckLevel level) {
  switch (level) {
    case CheckLevel::ok: return "ok";
    case CheckLevel::warn: return "warn";
    case CheckLevel::fail: return "FAIL";
  }
  // Reached only by a value outside the enum; it then counts as the worst level in the text.
  return "FAIL";
}

std::string Check::english_name() const {
  std::string n(english(check_names, id));
  return subject.empty() ? n : n + " " + subject;
}

std::string Check::english_remedy() const { return remedy.empty() ? std::string() : std::string(english(remedies, remedy)); }

// Warnings do not count, and a report without checks has not failed. Both the JSON's "ok" and the
// command's exit status come from here.
bool DiagnosticsReport::failed() const {
  return std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.level == CheckLevel::fail; });
}

// Gives the length in bytes and the kinds of characters, with letters and digits reduced to one
// word each and other characters shown as themselves. "ab-12_-" becomes "set, 7 characters:
// letters, digits, '-', '_'".
std::string key_shape(std::string_view key) {
  bool letters = false, digits = false;
  std::string others;
  for (const char c : key) {
    // The casts matter: the <cctype> functions are undefined for the negative values a plain char
    // can hold. Of the other characters, only printable ASCII is kept, once each and at most
    // eight, so pasted control characters or UTF-8 bytes count in the length but do not reach the
    // output.
    if (std::isalpha(static_cast<unsigned char>(c)))
      letters = true;
    else if (std::isdigit(static_cast<unsigned char>(c)))
      digits = true;
    else if (others.find(c) == std::string::npos && others.size() < 8 && static_cast<unsigned char>(c) < 0x80 &&
             std::isprint(static_cast<unsigned char>(c)))
      others += c;
  }
  std::string shape = "set, " + std::to_string(key.size()) + " characters";
  std::vector<std::string> kinds;
  if (letters) kinds.push_back("letters");
  if (digits) kinds.push_back("digits");
  for (const char c : others) kinds.push_back(std::string("'") + c + "'");
  // The first kind follows a colon and the rest a comma; with no kinds at all the text ends after
  // the length.
  for (std::size_t i = 0; i < kinds.size(); ++i) shape += (i == 0 ? ": " : ", ") + kinds[i];
  return shape;
}

// Gives the file's state, then its mode if the file exists, then the key. The key is judged in
// every case, so a missing file yields two lines: a warning for the file and a failure for the
// key, which is then empty.
std::vector<Check> judge_settings(const SettingsFacts& f) {
  std::vector<Check> out;
  const std::string path = f.path.string();
  if (!f.exists) {
    out.push_back(make("settings_file", CheckLevel::warn, path + ": not there yet", "settings_missing"));
  } else if (f.unreadable) {
    out.push_back(make("settings_file", CheckLevel::fail, path + ": " + *f.unreadable, "settings_unreadable"));
  } else {
    out.push_back(make("settings_file", CheckLevel::ok, path));
  }
  if (f.exists) {
    // `mode` comes from stat with the file type in its upper bits, so it is masked first. For
    // 0100644 that leaves 0644, and 0644 & 0077 = 0044 is not zero: a warning. 0600 leaves nothing
    // for group and others and is ok.
    const unsigned bits = f.mode & 0777;
    const std::string mode = fmt::format("{:04o}", bits);
    out.push_back(bits & 0077 ? make("settings_mode", CheckLevel::warn, mode + " (others may read the key)", "settings_mode")
                              : make("settings_mode", CheckLevel::ok, mode));
  }
  if (f.key.empty())
    out.push_back(make("bridge_key", CheckLevel::fail, "not set", "key_missing"));
  else if (!checked_bridge_key(f.key))
    out.push_back(make("bridge_key", CheckLevel::fail, key_shape(f.key) + " (not a key's shape)", "key_implausible"));
  else
    out.push_back(make("bridge_key", CheckLevel::ok, key_shape(f.key)));
  return out;
}

// Works by fixed columns: day at 5, month at 8, year at 12, hour at 17, minute at 20, second at
// 23. The length test comes first, and every later index relies on it. The weekday's name is not
// compared with the date.
std::optional<system_clock::time_point> parse_http_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  // Takes exactly `n` digits, so a sign or a padding space gives nothing instead of a wrong
  // number. The caller must keep `at + n` within the text.
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto month = std::find(months.begin(), months.end(), text.substr(8, 3));
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  if (month == months.end() || !day || !year || !hour || !minute || !second || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':')
    return std::nullopt;
  // The position in `months` counts from 0 and the calendar's month from 1: "Nov" is found at 10
  // and becomes month 11.
  const year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(month - months.begin()) + 1),
                            std::chrono::day(unsigned(*day))};
  // year_month_day can hold impossible dates such as 31 February, so ok() must pass before the
  // conversion to days. Second 60 is let through for a leap second; the sum below then carries it
  // into the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
}

// The cut is made before the escaping, so the limit applies to the raw bytes and the escaped
// result can be longer than `max_outside_text`. The figure in the brackets is the size of the
// whole text, not of what was left out.
std::string outside_text(std::string_view text) {
  const auto kept = utf8_prefix(text, max_outside_text);
  return escape_for_log(kept) + (kept.size() < text.size() ? "\u2026 (" + std::to_string(text.size()) + " bytes)" : "");
}

// The offset is local time minus the service's, so a positive one means this machine is ahead.
// With the service at 12:00:00 and the local clock at 12:06:10 it is 370 s: "6 min ahead of the
// service", a failure. Without a usable date the result is a warning, since nothing is known
// against the clock.
Check judge_clock(std::optional<std::string_view> date_header, system_clock::time_point local) {
  if (!date_header) return make("clock", CheckLevel::warn, "not compared: no answer with a date from the service", "clock_unchecked");
  const auto service = parse_http_date(*date_header);
  if (!service)
    return make("clock", CheckLevel::warn, "not compared: the service's date \"" + outside_text(*date_header) + "\" is unreadable",
                "clock_unchecked");
  // The cast drops the fraction towards zero. An HTTP date has whole seconds only, so a difference
  // of 0.7 s says nothing and ends as 0, shown as "within 1 s".
  const auto offset = duration_cast<seconds>(local - *service);
  const auto apart = offset < seconds(0) ? -offset : offset;
  const std::string direction = offset < seconds(0) ? " behind" : " ahead";
  const std::string detail = apart < seconds(1) ? "within 1 s of the service" : duration_text(apart) + direction + " of the service";
  // Exactly five minutes still passes: 300 s is ok and 301 s fails, though the detail reads "5
  // min" for both.
  if (apart > max_clock_offset) return make("clock", CheckLevel::fail, detail, "clock");
  return make("clock", CheckLevel::ok, detail);
}

std::vector<Check> judge_service_connects(const std::vector<ConnectFacts>& connects) {
  // Needs a pass of its own before the loop, because the level of the first failed address depends
  // on whether a later one connects. With IPv6 refused and IPv4 reached, the report has a warning
  // and an ok, and does not fail.
  const bool any = std::any_of(connects.begin(), connects.end(), [](const ConnectFacts& c) { return !c.error; });
  std::vector<Check> out;
  for (const auto& c : connects) {
    if (!c.error)
      out.push_back(make("tcp_connect", CheckLevel::ok, ms_text(c.took), {}, c.target));
    else
      out.push_back(make("tcp_connect", any ? CheckLevel::warn : CheckLevel::fail, *c.error, "tcp", c.target));
  }
  return out;
}

// The order of the tests decides which remedy is shown. A refused certificate also ends the
// handshake with an error, so the verification result is looked at before `error`, which would
// only give the less exact text. A handshake that broke off earlier leaves the result at X509_V_OK
// and gets as far as `error`.
Check judge_tls(const TlsFacts& f) {
  if (!f.used) return make("tls", CheckLevel::ok, "not used (ws:// to this machine)");
  if (f.verify_result == X509_V_ERR_CERT_NOT_YET_VALID || f.verify_result == X509_V_ERR_CERT_HAS_EXPIRED)
    return make("tls", CheckLevel::fail, std::string(X509_verify_cert_error_string(f.verify_result)), "tls_clock");
  if (f.verify_result != X509_V_OK) {
    // These codes mean that no chain to a known authority could be built, which is what an
    // inspecting proxy with its own root causes. Other codes, such as a host name mismatch, get
    // the general "tls" remedy.
    const bool issuer = f.verify_result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                        f.verify_result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                        f.verify_result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                        f.verify_result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                        f.verify_result == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
    std::string detail = X509_verify_cert_error_string(f.verify_result);
    // The issuer is empty when no certificate could be read, and is then left out.
    if (!f.issuer.empty()) detail += " (issuer " + f.issuer + ")";
    return make("tls", CheckLevel::fail, detail, issuer ? "tls_issuer" : "tls");
  }
  if (f.error) return make("tls", CheckLevel::fail, *f.error, "tls");
  // A certificate near its end is the service's to renew, not the user's: shown, not judged.
  return make("tls", CheckLevel::ok, "issuer " + f.issuer + ", expires in " + std::to_string(f.days_left) + " days");
}

// An empty list means different things to the two callers: in the running program nothing has been
// selected, which the user should change, while on the command line giving no printer is a normal
// call and stays ok.
std::vector<Check> judge_printers(const std::vector<PrinterPortFacts>& ports, bool in_running_program) {
  std::vector<Check> out;
  if (ports.empty()) {
    if (in_running_program) return {make("printers", CheckLevel::warn, "none selected", "no_printers")};
    return {make("printers", CheckLevel::ok, "none given (--printer IP checks one)")};
  }
  for (const auto& p : ports) {
    // The subject tells apart lines that share one id: the printer's name if it has one, then the
    // port's role, then the address.
    const std::string subject = (p.printer.empty() ? "" : p.printer + " ") + p.what + " " + p.connect.target;
    if (p.connect.error)
      out.push_back(make("printer_port", CheckLevel::fail, *p.connect.error, "printer_port", subject));
    else
      out.push_back(make("printer_port", CheckLevel::ok, ms_text(p.connect.took), {}, subject));
  }
  return out;
}

// Gives three lines, for the phase, the reconnects and the last registration. The switch has no
// default, so a new BridgePhase needs its own case or the phase's line is missing from the report.
std::vector<Check> judge_bridge(const BridgeFacts& f) {
  std::vector<Check> out;
  const std::string word(phase_word(f.phase));
  const std::string detail = f.message.empty() ? word : word + ": " + f.message;
  switch (f.phase) {
    case BridgePhase::online: out.push_back(make("bridge_phase", CheckLevel::ok, detail)); break;
    case BridgePhase::stopped: out.push_back(make("bridge_phase", CheckLevel::warn, detail, "bridge_stopped")); break;
    case BridgePhase::refused: out.push_back(make("bridge_phase", CheckLevel::fail, detail, "bridge_refused")); break;
    case BridgePhase::connecting:
    case BridgePhase::reconnecting: out.push_back(make("bridge_phase", CheckLevel::warn, detail, "bridge_trying")); break;
    case BridgePhase::waiting: out.push_back(make("bridge_phase", CheckLevel::warn, detail, "bridge_waiting")); break;
  }
  const std::string count = std::to_string(f.reconnects_last_hour);
  // Up to three reconnects in an hour are ok; the fourth makes it a warning. It does not become a
  // failure, however high the count.
  out.push_back(f.reconnects_last_hour > 3 ? make("bridge_reconnects", CheckLevel::warn, count, "reconnects")
                                           : make("bridge_reconnects", CheckLevel::ok, count));
  // For information only: the level stays ok even when there has been no registration, since the
  // phase's line already judges the connection.
  out.push_back(make("bridge_registration", CheckLevel::ok,
                     f.since_registration ? duration_text(*f.since_registration) + " ago" : "none since the program started"));
  return out;
}

std::vector<Check> judge_network(const NetworkFacts& f) {
  std::vector<Check> out;
  // Both values are needed: the address to send from and the prefix to scan. `subnet_prefix` is
  // the first three parts of an address without a final dot, as ".0/24" is appended to it.
  if (!f.net.local_ip || !f.net.subnet_prefix) {
    out.push_back(make("network", CheckLevel::fail, "no IPv4 network", "no_network"));
  } else {
    const std::string where = f.interface ? *f.interface + " " : "";
    out.push_back(make("network", CheckLevel::ok, where + *f.net.local_ip + ", scans " + *f.net.subnet_prefix + ".0/24"));
  }
  // A missing gateway or a failed multicast is only a warning, so neither makes the whole report
  // fail by itself.
  out.push_back(f.net.gateway ? make("gateway", CheckLevel::ok, *f.net.gateway)
                              : make("gateway", CheckLevel::warn, "none", "no_gateway"));
  // Ok means that the datagram was sent, not that a printer answered it.
  out.push_back(f.multicast_error ? make("multicast", CheckLevel::warn, *f.multicast_error, "multicast")
                                  : make("multicast", CheckLevel::ok, "an SSDP search left"));
  return out;
}

std::string report_text(const DiagnosticsReport& report) {
  std::string out;
  for (const auto& c : report.checks) {
    // The level is padded to four characters, the width of "warn" and "FAIL", so that the names
    // line up; with the two spaces after it that makes six, the indent of the remedy's line.
    out += fmt::format("{:<4}  {}: {}\n", level_word(c.level), c.english_name(), c.detail);
    if (c.level != CheckLevel::ok) out += "      -> " + c.english_remedy() + "\n";
  }
  return out;
}

// `id` and `remedy` carry the fixed words for translation, `name` and `remedy_text` the English
// for a reader without one. The subject and the remedy are left out when empty, so a reader of the
// JSON must not expect them in every check.
json::value report_json(const DiagnosticsReport& report, std::string_view version, std::string_view platform) {
  json::array checks;
  for (const auto& c : report.checks) {
    json::object o{{"id", c.id}, {"name", c.english_name()}, {"level", level_word(c.level)}, {"detail", c.detail}};
    if (!c.subject.empty()) o.emplace("subject", c.subject);
    if (!c.remedy.empty()) {
      o.emplace("remedy", c.remedy);
      o.emplace("remedy_text", c.english_remedy());
    }
    checks.push_back(std::move(o));
  }
  // "ok" is true for a report that has warnings but no failure.
  return json::object{{"ok", !report.failed()}, {"version", version}, {"platform", platform}, {"checks", std::move(checks)}};
}

// A failed uname gives "unknown" instead of an error, as the platform is only shown beside the
// checks.
std::string platform_text() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace tolvane
