// The doctor's measurements: the settings file, the way to the service step by step, the scan's network and the
// printers' ports, each step under its own short limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>

#include "app/diagnostics.hpp"
#include "build_info.hpp"
#include "common/asio_names.hpp"
#include "common/text.hpp"
#include "state/config.hpp"
#include "tunnel/connect_race.hpp"
#include "tunnel/endpoint.hpp"
#include "tunnel/tls_stream.hpp"

namespace tolvane {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono;

namespace {

std::string endpoint_text(const tcp::endpoint& e) {
  return bracketed(e.address().to_string()) + ":" + std::to_string(e.port());
}

std::string limit_text(milliseconds limit) { return "no answer in " + seconds_text(limit); }

// `work`, or nothing when `limit` passes first (then `work` is cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, milliseconds limit) {
  // The time starts here, just before `work` does. Operator || cancels the loser and waits for it
  // to end, so `work` must react to cancellation or the limit does not hold. Index 0 is the work's
  // result and 1 the timer's. Work that throws does not win the race: the timer then runs out and
  // the caller sees a timeout.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(work) || timer.async_wait(use_tuple));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// The socket serves only to measure and is closed when the coroutine ends. The target is taken by
// value, since the coroutine is spawned and runs on its own.
asio::awaitable<ConnectFacts> timed_connect(tcp::endpoint target, milliseconds limit) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const auto start = steady_clock::now();
  // Two layers come back: an empty optional means that the limit passed, and the tuple inside
  // holds the connect's own error code.
  auto connected = co_await within(socket.async_connect(target, use_tuple), limit);
  ConnectFacts facts{endpoint_text(target), std::nullopt, duration_cast<milliseconds>(steady_clock::now() - start)};
  if (!connected)
    facts.error = limit_text(limit);
  else if (auto [ec] = *connected; ec)
    facts.error = ec.message();
  co_return facts;
}

// Every target at once, so that the whole takes one limit however many there are.
asio::awaitable<std::vector<ConnectFacts>> connect_each(const std::vector<tcp::endpoint>& targets, milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  // There is room for one result per target, so try_send in the handlers below finds a free place.
  // A dropped result would leave the receiving loop waiting for good. The minimum of 1 covers an
  // empty list.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, ConnectFacts)> done(
      ex, std::max<std::size_t>(targets.size(), 1));
  // The connects end in any order, so each handler sends its index along and the results return to
  // the order of `targets`, which probe_printers relies on. The handlers hold `done` by reference:
  // this function must not return before each of them has reported.
  for (std::size_t i = 0; i < targets.size(); ++i)
    asio::co_spawn(ex, timed_connect(targets[i], limit),
                   [&done, i, target = endpoint_text(targets[i])](std::exception_ptr e, ConnectFacts facts) {
                     // After an exception `facts` is only a default value, so the address is
                     // captured beforehand and put back with an error. Without the error text the
                     // target would count as connected.
                     if (e) facts = ConnectFacts{target, "the check failed", {}};
                     done.try_send(boost::system::error_code{}, i, std::move(facts));
                   });
  std::vector<ConnectFacts> out(targets.size());
  // Receives exactly as many results as were spawned; with no targets it does not wait at all.
  for (std::size_t n = 0; n < targets.size(); ++n) {
    auto [ec, i, facts] = co_await done.async_receive(use_tuple);
    if (!ec) out[i] = std::move(facts);
  }
  co_return out;
}

// OpenSSL returns -1 when the name has no such entry, which becomes an empty string. A longer
// entry is cut to 255 bytes, as the buffer also holds the closing zero.
std::string name_entry(X509_NAME* name, int nid) {
  char text[256] = {};
  const int n = X509_NAME_get_text_by_NID(name, nid, text, sizeof text);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The certificate's issuer and days left, seen from `now`.
void read_certificate(SSL* ssl, system_clock::time_point now, TlsFacts& facts) {
  // get1 hands over a reference of our own, released at the end. The issuer's name belongs to the
  // certificate and must not be used after that. Without a certificate `facts` keeps its defaults.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return;
  X509_NAME* issuer = X509_get_issuer_name(cert);
  std::string organisation = name_entry(issuer, NID_organizationName), common = name_entry(issuer, NID_commonName);
  // The organisation is put before the common name, unless it is absent or the same text. Both
  // come from the other side, so they pass through outside_text.
  facts.issuer = outside_text(organisation.empty() || organisation == common ? common : organisation + ", " + common);
  // The days are counted from the doctor's clock, not the system's, to agree with the time set for
  // the verification. Only whole days count: 36 hours left give 1. ASN1_TIME_free accepts the null
  // of a failed ASN1_TIME_set.
  ASN1_TIME* from = ASN1_TIME_set(nullptr, system_clock::to_time_t(now));
  int days = 0, secs = 0;
  if (from && ASN1_TIME_diff(&days, &secs, from, X509_get0_notAfter(cert)) == 1) facts.days_left = days;
  ASN1_TIME_free(from);
  X509_free(cert);
}

// What the way to the service yielded, as far as it got. Without an answer `date` stays empty, and
// judge_clock then returns before it looks at `answered_at`.
struct ServiceOutcome {
  std::vector<Check> checks;
  std::optional<std::string> date;  // the Date of the service's answer
  system_clock::time_point answered_at;
};

// A template because the same steps run over a plain socket and over TLS. The checks go into `out`
// as they are made, so those of the earlier steps stay when this one stops.
template <class WebSocket>
asio::awaitable<void> upgrade_and_close(WebSocket& ws, const Endpoint& endpoint, const DiagnosticsInputs& in,
                                        ServiceOutcome& out) {
  websocket::response_type answer;
  const auto start = steady_clock::now();
  auto upgraded = co_await within(ws.async_handshake(answer, endpoint.host_header, endpoint.target, use_tuple), in.step_limit);
  const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
  // The clock is read as soon as the handshake ends. Read later, it would include the close and
  // the printers' checks, and the local clock would seem seconds ahead.
  out.answered_at = in.clock();
  if (!upgraded) {
    out.checks.push_back({"websocket", {}, CheckLevel::fail, limit_text(in.step_limit), "websocket"});
    co_return;
  }
  const auto [ec] = *upgraded;
  // Beast puts a 500 of its own into `answer` before it reads, and the service's answer in only when it read one
  // whole: then the handshake succeeded or the WebSocket's own checks turned the answer down. Any other failure
  // (an answer that cannot be parsed, a connection that ended) leaves no status to show, only the error.
  if (ec && ec.category() != websocket::make_error_code(websocket::error::closed).category()) {
    out.checks.push_back({"websocket", {}, CheckLevel::fail, "no answer that can be read: " + ec.message(), "websocket"});
    co_return;
  }
  // Taken before `ec` is examined, so that a service that turns the upgrade down, with a 403 for
  // instance, still gives a date to compare the clock with.
  if (auto date = answer.find(http::field::date); date != answer.end()) out.date = std::string(date->value());
  const std::string status = std::to_string(answer.result_int()) + " " + outside_text(answer.reason());
  if (ec) {
    out.checks.push_back({"websocket", {}, CheckLevel::fail, "answered " + status, "websocket"});
    co_return;
  }
  out.checks.push_back({"websocket", {}, CheckLevel::ok, status + " in " + std::to_string(took.count()) + " ms"});
  // Only an accepted upgrade gets here. The connection has proved itself by now, so a close that
  // fails or takes too long is a warning, not a failure.
  auto closed = co_await within(ws.async_close(websocket::close_code::normal, use_tuple), in.step_limit);
  if (!closed || std::get<0>(*closed))
    out.checks.push_back({"close", {}, CheckLevel::warn, closed ? std::get<0>(*closed).message() : limit_text(in.step_limit),
                          "close"});
  else
    out.checks.push_back({"close", {}, CheckLevel::ok, "closed cleanly"});
}

// Goes step by step from the name to the WebSocket, and returns at the first step that makes the
// next impossible; the later checks are then absent from the report, not marked as failed. `in` is
// a reference, so the caller must keep it alive until this coroutine ends.
asio::awaitable<ServiceOutcome> probe_service(const DiagnosticsInputs& in) {
  ServiceOutcome out;
  const auto endpoint = parse_endpoint(in.service_url);
  if (!endpoint) {
    // An address that cannot be parsed appears under the lookup, the first step it prevents, but
    // with the "websocket" remedy, since that is the one that mentions a wrong address.
    out.checks.push_back({"name_lookup", {}, CheckLevel::fail, endpoint.error(), "websocket"});
    co_return out;
  }
  const auto ex = co_await asio::this_coro::executor;
  HostLookup lookup(ex);
  auto looked_up = co_await within(lookup.resolve(endpoint->host, endpoint->port), in.step_limit);
  // An empty optional is a timeout, and `first` is the resolver's error; only when both tests pass
  // may the results in `second` be used.
  if (!looked_up || looked_up->first) {
    const std::string why = looked_up ? looked_up->first.message() : limit_text(in.step_limit);
    out.checks.push_back({"name_lookup", {}, CheckLevel::fail, endpoint->host + ": " + why, "dns"});
    co_return out;
  }
  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : looked_up->second) addresses.push_back(entry.endpoint());
  addresses = interleave_families(std::move(addresses));
  // Only IPv6 is counted and the rest is taken as IPv4: three addresses with one of them IPv6 read
  // "2 IPv4, 1 IPv6".
  const auto v6 = static_cast<std::size_t>(
      std::count_if(addresses.begin(), addresses.end(), [](const auto& a) { return a.address().is_v6(); }));
  std::string listed;
  for (const auto& a : addresses) listed += (listed.empty() ? "" : ", ") + a.address().to_string();
  out.checks.push_back({"name_lookup", {}, CheckLevel::ok,
                        endpoint->host + ": " + std::to_string(addresses.size() - v6) + " IPv4, " + std::to_string(v6) +
                            " IPv6 (" + listed + ")"});

  auto connects = co_await connect_each(addresses, in.step_limit);
  // The judging makes new checks and leaves `connects` as it was, so the next line can still test
  // it.
  for (auto& c : judge_service_connects(connects)) out.checks.push_back(std::move(c));
  // With no address reached, the failures are already in the report, and another attempt would
  // only cost one more limit.
  if (std::none_of(connects.begin(), connects.end(), [](const ConnectFacts& c) { return !c.error; })) co_return out;

  // The sockets of the measurement are gone, so a new connection is made for the steps that
  // follow. It can fail even though an address connected a moment ago, and then adds a tcp_connect
  // line of its own, without a subject.
  auto raced = co_await within(race_connect(addresses), in.step_limit);
  if (!raced || raced->first) {
    out.checks.push_back({"tcp_connect", {}, CheckLevel::fail, raced ? raced->first.message() : limit_text(in.step_limit), "tcp"});
    co_return out;
  }
  if (!endpoint->tls) {
    TlsFacts none;
    none.used = false;
    out.checks.push_back(judge_tls(none));
    websocket::stream<tcp::socket> ws(std::move(raced->second));
    co_await upgrade_and_close(ws, *endpoint, in, out);
    co_return out;
  }
  auto context = make_tls_client_context();
  websocket::stream<TlsStream> ws(std::move(raced->second), context);
  TlsFacts tls;
  // The certificate is judged at the doctor's clock, which is the system's unless a test moves it.
  X509_VERIFY_PARAM_set_time(SSL_get0_param(ws.next_layer().native_handle()), system_clock::to_time_t(in.clock()));
  // Must come before the handshake, which works with what is set on the SSL object here. If it
  // fails, `verify_result` stays 0, so judge_tls goes on to the error text.
  if (!prepare_tls_peer(ws.next_layer().native_handle(), endpoint->host)) {
    tls.error = "cannot set up TLS for " + endpoint->host;
  } else {
    auto shaken = co_await within(ws.next_layer().async_handshake(use_tuple), in.step_limit);
    if (!shaken)
      tls.error = limit_text(in.step_limit);
    else if (auto [ec] = *shaken; ec)
      tls.error = ec.message();
    // Read after a failed handshake too: this is how judge_tls learns why a certificate was
    // refused and who issued it. If no certificate came, OpenSSL reports X509_V_OK, and the error
    // set above decides.
    tls.verify_result = SSL_get_verify_result(ws.next_layer().native_handle());
    read_certificate(ws.next_layer().native_handle(), in.clock(), tls);
  }
  out.checks.push_back(judge_tls(tls));
  if (tls.error) co_return out;
  co_await upgrade_and_close(ws, *endpoint, in, out);
  co_return out;
}

// Builds two lists: `ports` has two rows for each printer, MQTT and camera, and `targets` only the
// ones that can be tried. The results are then fitted back into the rows in the same order.
asio::awaitable<std::vector<Check>> probe_printers(const DiagnosticsInputs& in) {
  std::vector<PrinterPortFacts> ports;
  std::vector<tcp::endpoint> targets;
  for (const auto& p : in.printers) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(p.ip, ec);
    // A printer known only by its address is named after it ("Printer at …"): the address is said once.
    const std::string who = p.name.find(p.ip) != std::string::npos ? "" : escape_for_log(p.name);
    // A port of 0 means that none was given, so the camera's falls back on the model and MQTT's on
    // the common default.
    const std::uint16_t camera = p.camera_port ? p.camera_port : camera_port_for(p.model);
    for (const auto& [what, port] : {std::pair{"MQTT", p.mqtt_port ? p.mqtt_port : printer_mqtt_port},
                                     std::pair{"camera", camera}}) {
      // `ip` must be a literal address, as make_address does not look up names. A bad one keeps
      // its two rows with an error, so that it shows in the report instead of vanishing.
      if (ec) {
        ports.push_back({who, what, {p.ip, "not an IP address", {}}});
        continue;
      }
      ports.push_back({who, what, {}});
      targets.emplace_back(address, port);
    }
  }
  auto connects = co_await connect_each(targets, in.step_limit);
  // `next` moves only on rows without an error, since the others have no target. With three
  // printers and a bad address in the second, rows 0 and 1 take results 0 and 1, rows 2 and 3 are
  // skipped, and rows 4 and 5 take results 2 and 3. The rows and the targets must therefore be
  // added in the same order.
  std::size_t next = 0;
  for (auto& port : ports)
    if (!port.connect.error) port.connect = connects[next++];
  // The presence of bridge facts is what marks the running program.
  co_return judge_printers(ports, in.bridge.has_value());
}

}  // namespace

// If stat fails, for whatever reason, the file counts as not there and nothing else is filled in.
// The key is set only when the file was read, so an unreadable file also leads to a key judged as
// not set.
SettingsFacts look_at_settings(const std::filesystem::path& path) {
  SettingsFacts facts;
  facts.path = path;
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return facts;
  facts.exists = true;
  facts.mode = info.st_mode;
  const ConfigOnDisk disk = read_config_at(path);
  if (disk.kind == ConfigOnDisk::Kind::unreadable)
    facts.unreadable = disk.problem;
  else if (disk.kind == ConfigOnDisk::Kind::unopened)
    facts.unreadable = disk.problem + ": " + disk.remedy;
  else if (disk.kind == ConfigOnDisk::Kind::read)
    facts.key = disk.stored.config.bridge_token;
  return facts;
}

NetworkFacts look_at_network(const LocalNet& net) {
  NetworkFacts facts{net, std::nullopt, std::nullopt};
  // Without an address there is nothing to bind the search to, so the reason goes into
  // `multicast_error` and no socket is opened.
  if (!facts.net.local_ip) {
    facts.multicast_error = "no IPv4 address to send from";
    return facts;
  }
  // The interface's name is only an addition to the report: if the list cannot be had, it stays
  // empty and judge_network leaves it out.
  if (ifaddrs* list = nullptr; ::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface may have no address at all, and the cast below is valid only for AF_INET, so
      // both are tested first.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (asio::ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string() == *facts.net.local_ip) facts.interface = i->ifa_name;
    }
    ::freeifaddrs(list);
  }
  // The scan's own search, sent the way the scan sends it: from the scan's address, one hop.
  asio::io_context io;
  // The calls on this socket are synchronous, so `io` needs no run().
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  // One `ec` goes through all the steps, each taken only if the one before succeeded; the first
  // error is thus the one reported.
  if (!ec) socket.set_option(asio::ip::multicast::hops(1), ec);
  if (!ec) socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(*facts.net.local_ip)), ec);
  if (!ec) {
    const std::string search = ssdp_search_message(1900);
    socket.send_to(asio::buffer(search), {asio::ip::make_address_v4("239.255.255.250"), 1900}, 0, ec);
  }
  if (ec) facts.multicast_error = ec.message();
  return facts;
}

// The settings file is looked at now, but the network only when the checks call `in.network`, so
// its figures belong to the moment of the run.
DiagnosticsInputs machine_inputs(std::string service_url, std::vector<DiscoveredPrinter> printers,
                                 std::function<LocalNet()> local_net) {
  DiagnosticsInputs in;
  if (auto path = config_path())
    in.settings = look_at_settings(*path);
  else
    in.settings.unreadable = path.error();
  in.service_url = std::move(service_url);
  in.printers = std::move(printers);
  in.network = [local_net = std::move(local_net)] { return look_at_network(local_net()); };
  return in;
}

// The inputs are taken by value: the coroutine's frame owns them while the probes hold references
// to them. The order of the calls is the order of the report, and the service must come before the
// clock, which is judged by the date of its answer.
asio::awaitable<DiagnosticsReport> run_diagnostics(DiagnosticsInputs in) {
  DiagnosticsReport report;
  auto add = [&report](std::vector<Check> checks) {
    for (auto& c : checks) report.checks.push_back(std::move(c));
  };
  add(judge_settings(in.settings));
  auto service = co_await probe_service(in);
  add(std::move(service.checks));
  // The view points into `service`, which lives until the end of the run; only its checks have
  // been moved away.
  report.checks.push_back(judge_clock(service.date ? std::optional<std::string_view>(*service.date) : std::nullopt,
                                      service.answered_at));
  // Both `network` and `bridge` are optional, and without them their lines are left out.
  if (in.network) add(judge_network(in.network()));
  add(co_await probe_printers(in));
  if (in.bridge) add(judge_bridge(*in.bridge));
  co_return report;
}

int diagnose(DiagnosticsInputs inputs, bool as_json, std::ostream& out) {
  asio::io_context io;
  DiagnosticsReport report;
  // The handler writes to the local `report`, which run() below keeps valid by returning only when
  // the work is done. After an exception `r` is empty, so the "run" failure is the report's only
  // line and makes the exit status 1. It must be added after the assignment, which would overwrite
  // it.
  asio::co_spawn(io, run_diagnostics(std::move(inputs)), [&report](std::exception_ptr e, DiagnosticsReport r) {
    report = std::move(r);
    if (e) report.checks.push_back({"run", {}, CheckLevel::fail, "the checks stopped early", {}});
  });
  io.run();
  if (as_json)
    out << boost::json::serialize(report_json(report, app_version, platform_text())) << "\n";
  else
    out << report_text(report);
  return report.failed() ? 1 : 0;
}

}  // namespace tolvane
