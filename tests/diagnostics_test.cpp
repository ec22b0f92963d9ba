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
