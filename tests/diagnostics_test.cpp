// The doctor against stand-ins on loopback: what each fault makes of the checks, the exit status, and a report
// that never shows the key or the page's token.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <future>
#include <sstream>

#include "app/commands.hpp"
#include "app/diagnostics.hpp"
#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "support/canned_server.hpp"
#include "support/fake_service.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificates.hpp"

namespace tolvane {
namespace {

namespace json = boost::json;
using testing::FakeService;
using namespace std::chrono_literals;

constexpr std::string_view planted_key = "planted-key-4711-not-for-eyes";

// Loopback as the scan's network: the multicast check's datagram stays on this machine.
LocalNet loopback_net() { return LocalNet{"127.0.0", "127.0.0.1", "127.0.0.1"}; }

// A port that takes connections, and one that refuses them (bound, never listening).
struct Ports {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor open{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  boost::asio::ip::tcp::socket closed{io};
  Ports() {
    closed.open(boost::asio::ip::tcp::v4());
    closed.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t open_port() const { return open.local_endpoint().port(); }
  std::uint16_t closed_port() const { return closed.local_endpoint().port(); }
};

void write_settings(const std::filesystem::path& file, std::string_view key) {
  std::filesystem::create_directories(file.parent_path());
  AppConfig config = AppConfig::defaults();
  config.bridge_token = key;
  ASSERT_TRUE(write_file_atomically(file, write_config_file(config)));
}

struct Outcome {
  int exit_status = -1;
  json::object report;
  std::string text;
  const json::object* check(std::string_view id, std::string_view level) const {
    for (const auto& c : report.at("checks").as_array())
      if (c.at("id").as_string() == id && c.at("level").as_string() == level) return &c.as_object();
    return nullptr;
  }
};

Outcome run(DiagnosticsInputs inputs) {
  Outcome o;
  std::ostringstream as_json, as_text;
  o.exit_status = diagnose(inputs, true, as_json);
  o.report = json::parse(as_json.str()).as_object();
  EXPECT_EQ(diagnose(inputs, false, as_text), o.exit_status);
  o.text = as_text.str();
  return o;
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override { testing::trust_test_ca(); }

  DiagnosticsInputs healthy(const FakeService& service) {
    write_settings(home.config_file(), planted_key);
    auto in = machine_inputs(service.url(), {printer(ports.open_port(), ports.open_port())}, loopback_net);
    in.step_limit = 2s;
    return in;
  }
  static DiscoveredPrinter printer(std::uint16_t mqtt, std::uint16_t camera) {
    DiscoveredPrinter p = printer_at("127.0.0.1", camera);
    p.name = "Bench";
    p.mqtt_port = mqtt;
    p.selected = true;
    return p;
  }

  testing::TempHome home;
  Ports ports;
};

TEST_F(Diagnostics, EachFaultFailsItsCheckWithARemedy) {
  FakeService trusted(FakeService::Tls::trusted), rogue(FakeService::Tls::rogue);
  struct Case {
    std::string name;
    std::function<void(DiagnosticsInputs&)> fault;
    std::string id;       // the check that must not be ok; empty: every check ok or warn
    std::string level;
    std::string remedy;
  };
  const Case cases[] = {
      {"healthy", [](DiagnosticsInputs&) {}, "", "", ""},
      {"service port closed",
       [&](DiagnosticsInputs& in) { in.service_url = "wss://127.0.0.1:" + std::to_string(ports.closed_port()) + "/bridge"; },
       "tcp_connect", "FAIL", "tcp"},
      {"unknown issuer", [&](DiagnosticsInputs& in) { in.service_url = rogue.url(); }, "tls", "FAIL", "tls_issuer"},
      {"clock a day ahead",
       [](DiagnosticsInputs& in) { in.clock = [] { return std::chrono::system_clock::now() + 24h; }; },
       "clock", "FAIL", "clock"},
      // The test certificates begin at their making: a day earlier they are not yet valid.
      {"clock a day behind",
       [](DiagnosticsInputs& in) { in.clock = [] { return std::chrono::system_clock::now() - 24h; }; },
       "tls", "FAIL", "tls_clock"},
      {"printer's camera port closed",
       [&](DiagnosticsInputs& in) { in.printers = {printer(ports.open_port(), ports.closed_port())}; },
       "printer_port", "FAIL", "printer_port"},
      // An address this host does not have: the kernel refuses it as the way out, so nothing is sent.
      {"multicast cannot leave",
       [](DiagnosticsInputs& in) {
         in.network = [] { return look_at_network(LocalNet{"198.51.100", "198.51.100.99", std::nullopt}); };
       },
       "multicast", "warn", "multicast"},
      {"no key", [](DiagnosticsInputs& in) { in.settings.key.clear(); }, "bridge_key", "FAIL", "key_missing"},
      {"settings readable by others", [](DiagnosticsInputs& in) { in.settings.mode = 0644; }, "settings_mode", "warn",
       "settings_mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = healthy(trusted);
    c.fault(in);
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = run(std::move(in));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(o.text.find(planted_key), std::string::npos) << o.text;
    if (c.id.empty()) {
      EXPECT_EQ(o.exit_status, 0) << o.text;
      for (const auto* id : {"settings_file", "settings_mode", "bridge_key", "name_lookup", "tls", "websocket", "close",
                             "clock", "network", "multicast", "printer_port"})
        EXPECT_NE(o.check(id, "ok"), nullptr) << id << "\n" << o.text;
      EXPECT_NE(o.text.find("ok    bridge key: set, 29 characters: letters, digits, '-'\n"), std::string::npos) << o.text;
      continue;
    }
    EXPECT_EQ(o.exit_status, c.level == "FAIL" ? 1 : 0) << o.text;
    const auto* check = o.check(c.id, c.level);
    if (!check) {
      ADD_FAILURE() << "no " << c.level << " on " << c.id << "\n" << o.text;
      continue;
    }
    EXPECT_EQ(check->at("remedy").as_string(), c.remedy) << o.text;
    // The text has the remedy on the line after the check.
    const std::string line = fmt::format("{:<4}  ", c.level) + std::string(check->at("name").as_string());
    const auto at = o.text.find(line);
    EXPECT_NE(at, std::string::npos) << o.text;
    const auto next = o.text.find('\n', at);
    EXPECT_EQ(o.text.substr(next + 1, 9), "      -> ") << o.text;
  }
}

// A service that answers oddly: the doctor shows the status it really sent, or why its answer could not be read
// (never the 500 the WebSocket library fills in before reading), and of the service's own text only a bounded,
// escaped part.
TEST_F(Diagnostics, OddAnswersAreShownForWhatTheyAre) {
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string long_date = "Mon, 18 Dec 2026 10:00:00 GMT" + std::string(7000, 'x');
  struct Case {
    std::string name, answer, websocket, clock;  // the details expected to begin so
  };
  const Case cases[] = {
      {"2 MB of headers", upgrade + "X-Filler: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "no answer that can be read: header limit exceeded", "not compared: no answer with a date"},
      {"a Date with control bytes", upgrade + "Date: Mon,\x01\x1b[2J 18 Dec\r\n\r\n", "no answer that can be read: ",
       "not compared: no answer with a date"},
      {"a refusal with a 7,000-byte Date", "HTTP/1.1 403 Forbidden\r\nDate: " + long_date + "\r\nContent-Length: 0\r\n\r\n",
       "answered 403 Forbidden", "not compared: the service's date \"Mon, 18 Dec 2026 10:00:00 GMTxxx"},
      {"a 101 without the key's accept", upgrade + "Date: \x80\xff\r\n\r\n", "answered 101 Switching Protocols",
       "not compared: the service's date \"\\x80\\xff\" is unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CannedServer service(c.answer);
    auto in = machine_inputs("ws://127.0.0.1:" + std::to_string(service.port()) + "/bridge", {}, loopback_net);
    in.step_limit = 2s;
    const Outcome o = run(std::move(in));
    const auto* websocket = o.check("websocket", "FAIL");
    ASSERT_NE(websocket, nullptr) << o.text;
    EXPECT_TRUE(websocket->at("detail").as_string().starts_with(c.websocket)) << websocket->at("detail");
    const auto* clock = o.check("clock", "warn");
    ASSERT_NE(clock, nullptr) << o.text;
    const std::string_view detail = clock->at("detail").as_string();
    EXPECT_TRUE(detail.starts_with(c.clock)) << detail;
    EXPECT_LT(detail.size(), 300u);
    EXPECT_EQ(o.text.find("answered 500"), std::string::npos) << o.text;
    EXPECT_LT(o.text.size(), 4000u) << o.text;
  }
}

// The page's report: the recent log lines come along, without the key (the one in use and the one in the file)
// or the page's token, also where a cut line ends in the first part of one.
TEST_F(Diagnostics, TheCommandsReportHidesTheKeyAndTheToken) {
  FakeService service(FakeService::Tls::trusted);
  write_settings(home.config_file(), planted_key);
  AppConfig config = AppConfig::defaults();
  config.bridge_token = "another-key-in-use-0815";
  auto state = std::make_shared<SharedState>(config);
  Runtime runtime;
  CommandContext context{state, runtime.executor(), runtime.blocking_executor()};
  context.tunnel.service_url = service.url();
  context.scan.local_net = loopback_net;
  const CommandTable table(std::move(context));

  const std::string token = "page-token-0123456789abcdef";
  recent_log().hide(token);
  const auto log = logger("tolvane_bridge_lib::diagnostics_test");
  log->info("key {} token {} in use {}", planted_key, token, config.bridge_token);
  log->info("x");
  const std::size_t prefix = recent_log().lines().back().size() - 1;
  const std::string filler(recent_log_line_bytes - prefix - 14, 'x');
  log->info("{}{}", filler, planted_key);  // cut 14 characters into the key

  std::promise<CommandResult> done;
  table.invoke("run_diagnostics", nullptr, [&](CommandResult r) { done.set_value(std::move(r)); });
  const auto answer = done.get_future().get();
  ASSERT_TRUE(answer) << answer.error();
  const std::string text = json::serialize(*answer);
  for (std::string_view secret : {planted_key, std::string_view(token), std::string_view(config.bridge_token),
                                  planted_key.substr(0, 12)})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_NE(text.find("key [hidden] token [hidden] in use [hidden]"), std::string::npos) << text;
  EXPECT_NE(answer->at("checks").as_array().size(), 0u);
  EXPECT_NE(text.find(R"("id":"bridge_phase","name":"bridge","level":"warn","detail":"stopped")"), std::string::npos) << text;
}

// Every text in a command's answer, however deep.
void texts_of(const json::value& v, std::vector<std::string>& out) {
  if (v.is_string()) out.emplace_back(v.as_string());
  if (v.is_array())
    for (const auto& e : v.as_array()) texts_of(e, out);
  if (v.is_object())
    for (const auto& [k, e] : v.as_object()) texts_of(e, out);
}

// A service that quotes the key back, in its error and in a message it sends with the key for its type: the status,
// the start's error, the doctor's report and every log line show "[hidden]" where the key stood, however the key is
// made. A one-letter key (only a hand-edited file has one) is hidden where it stands alone, and the lines around it
// stay as they were.
TEST_F(Diagnostics, AKeyTheServiceQuotesBackNeverLeaves) {
  struct Case {
    std::string key;
    bool garbles;  // whether its letters occur in every line, for hiding anywhere to garble them
  };
  for (const Case& c : {Case{R"(tb_back\slash\n"key"-0815)", false}, Case{"e", true}}) {
    SCOPED_TRACE(c.key);
    FakeService service(FakeService::Tls::trusted);
    service.set_auto_register(false);
    // Made before the state and so ended after it: the state holds the bridge's stop signal, which lives on it.
    Runtime runtime;
    AppConfig config = AppConfig::defaults();
    config.bridge_token = c.key;
    auto state = std::make_shared<SharedState>(config);
    const auto shared = printer(ports.open_port(), ports.open_port());
    state->set_printers({shared});
    state->set_printer_selected(shared.id, true);
    CommandContext context{state, runtime.executor(), runtime.blocking_executor()};
    context.tunnel.service_url = service.url();
    context.scan.local_net = loopback_net;
    const CommandTable table(std::move(context));
    const auto call = [&](const char* name) {
      std::promise<CommandResult> done;
      table.invoke(name, nullptr, [&](CommandResult r) { done.set_value(std::move(r)); });
      return done.get_future().get();
    };

    std::thread service_side([&] {
      if (!service.next_control()) return;
      service.send_text(json::serialize(json::object{{"type", c.key}}));
      service.send(protocol::Error{"unknown bridge key \"" + c.key + "\""});
    });
    const auto started = call("start_bridge");
    service_side.join();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Error: unknown bridge key \"[hidden]\"");
    const auto status = call("get_status");
    const auto report = call("run_diagnostics");
    ASSERT_TRUE(status && report);
    EXPECT_NE(json::serialize(*report).find(R"("detail":"refused: Error: unknown bridge key \"[hidden]\"")"),
              std::string::npos)
        << *report;

    std::vector<std::string> texts{started.error()};
    texts_of(*status, texts);
    texts_of(*report, texts);
    const auto written = recent_log().lines();  // as they went to standard output
    texts.insert(texts.end(), written.begin(), written.end());
    EXPECT_TRUE(std::any_of(written.begin(), written.end(), [](const std::string& line) {
      return line.find("bad control: unknown variant `[hidden]`") != std::string::npos;
    }));
    for (const auto& text : texts) {
      for (const std::string& quoted : {c.key, escape_for_log(c.key)})
        for (const char* around : {"\"", "`"})
          EXPECT_EQ(text.find(around + quoted + around), std::string::npos) << text;
      if (!c.garbles) {
        EXPECT_EQ(text.find(c.key.substr(0, 12)), std::string::npos) << text;
      }
      EXPECT_EQ(text.find("[hidd["), std::string::npos) << text;
    }
    for (const auto& line : report->at("log").as_array())
      EXPECT_NE(line.as_string().find("tolvane_bridge_lib::"), std::string::npos) << line;
  }
}

// Reconnects count the falls back from online or from the first attempt within the last hour; a failed attempt
// while reconnecting already is not another one.
TEST(BridgeHistoryTest, CountsTheLossesOfTheLastHour) {
  BridgeHistory h;
  const auto t0 = BridgeHistory::Clock::now();
  using P = BridgePhase;
  const std::tuple<P, P, std::chrono::minutes> steps[] = {
      {P::stopped, P::connecting, 0min},     {P::connecting, P::reconnecting, 1min},  // the first attempt failed
      {P::reconnecting, P::reconnecting, 2min}, {P::reconnecting, P::online, 3min},
      {P::online, P::reconnecting, 50min},   {P::reconnecting, P::online, 51min},
  };
  for (const auto& [from, to, at] : steps) h.changed(from, to, t0 + at);
  EXPECT_EQ(h.reconnects(t0 + 55min), 2u);
  EXPECT_EQ(h.reconnects(t0 + 70min), 1u);
  EXPECT_EQ(h.last_registration(), t0 + 51min);
  const auto checks = judge_bridge({P::online, "", h.reconnects(t0 + 70min), 19min});
  EXPECT_EQ(report_text({checks}),
            "ok    bridge: online\nok    reconnects in the last hour: 1\nok    last registration: 19 min ago\n");
}

}  // namespace
}  // namespace tolvane
