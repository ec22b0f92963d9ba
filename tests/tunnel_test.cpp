/*
 * Drives the bridge's tunnel against a fake service in the same process and checks both ends: the
 * messages the service receives, and the status and message texts the bridge keeps in its shared
 * state. The parameterised tests run over plain and TLS WebSockets; others cover waiting for
 * printers, failed connects, racing IPv6 against IPv4, and service URLs. Work goes on in the
 * background, so tests poll with `eventually` for what must happen, and wait a fixed time to show
 * that something does not.
 */
#include <gtest/gtest.h>

#include "state/status_texts.hpp"
#include "support/bridge_harness.hpp"
#include "support/dead_ipv6.hpp"
#include "support/fake_printer.hpp"
#include "support/log_capture.hpp"
#include "support/test_certificates.hpp"
#include "tunnel/connect_race.hpp"
#include "tunnel/endpoint.hpp"

namespace tolvane {
namespace {

using namespace testing;
using Tls = FakeService::Tls;
using boost::asio::ip::tcp;

// Members are built in order and destroyed in reverse: the bridge needs the service's URL, and it
// goes away before the service and the log capture do. SetUp runs after they are built but before
// the test body, so the CA is trusted before the first start.
class Tunnel : public ::testing::TestWithParam<Tls> {
 protected:
  void SetUp() override { trust_test_ca(); }
  LogCapture tunnel_log{log_target::tunnel};
  FakeService service{GetParam()};
  BridgeHarness bridge{service.url()};
};

// The generator gives each instance a readable suffix, ws or wss, in place of an index.
INSTANTIATE_TEST_SUITE_P(OverWsAndWss, Tunnel, ::testing::Values(Tls::off, Tls::trusted),
                         [](const auto& info) { return info.param == Tls::off ? "ws" : "wss"; });

TEST_P(Tunnel, RegistersKeyAndSelectionThenRuns) {
  bridge.share({loopback_printer("A", 1883, 6000), loopback_printer("B", 1884, 322)});
  bridge.state->set_printers(bridge.state->printers());  // selections survive, nothing else changes

  auto status = bridge.start();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->bridge_running);
  EXPECT_EQ(status->bridge_message, texts::bridge_active);
  // Each printer takes two consecutive relay ports in registration order, so A has 40000 and 40001
  // and B begins at 40002.
  EXPECT_EQ(status->relay_ports, (std::vector<RelayPortMap>{{"A", 40000, 40001}, {"B", 40002, 40003}}));

  auto registration = service.next_control();
  ASSERT_TRUE(registration);
  // The key contains quotes and a non-ASCII letter, so equality also shows that it survives the
  // JSON encoding.
  EXPECT_EQ(*registration, protocol::ControlMessage(protocol::Register{"key-\"\u00e9\"-123", bridge.state->selected_specs()}));
}

TEST_P(Tunnel, ServiceErrorFailsTheStartButKeepsTheConnection) {
  service.set_auto_register(false);
  bridge.share({loopback_printer("A", 1883)});
  // start() blocks until the service has answered, so the answer has to come from another thread.
  // It is joined before the first ASSERT, because returning with a joinable std::thread would end
  // the process.
  std::thread answer([&] {
    if (service.next_control()) service.send(protocol::Error{"unknown bridge key"});
  });
  auto status = bridge.start();
  answer.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Error: unknown bridge key");
  // Refused, not reconnecting: the connection stands and nothing is being tried.
  EXPECT_EQ(bridge.state->status().phase, BridgePhase::refused);
  EXPECT_EQ(bridge.state->bridge_message(), "Error: unknown bridge key");

  // A late acceptance on the same connection turns the refusal into a running bridge; the count of
  // one connection shows that no reconnect was involved.
  service.send(protocol::Registered{{{"A", 1, 2}}});
  EXPECT_TRUE(eventually([&] { return bridge.state->bridge_running(); }));
  EXPECT_EQ(service.connections(), 1);
}

TEST_P(Tunnel, AnswersPingsAndSkipsWhatItCannotRead) {
  bridge.share({loopback_printer("A", 1883)});
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(service.next_control());  // Register

  // Broken JSON, an unknown type, a known type without its fields, and a status message: none may
  // end the connection.
  for (const char* junk : {"{bad json", R"({"type":"nope"})", R"({"type":"open"})", R"({"type":"status","online":true,"printer_count":3})"})
    service.send_text(junk);
  service.send_binary({0x02, 0, 0, 0, 1});
  // Sent last on purpose. One connection keeps its messages in order, so a Pong as the next
  // control message shows that the junk before it was passed over without a control reply.
  service.send(protocol::Ping{});
  auto pong = service.next_control();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(std::holds_alternative<protocol::Pong>(*pong));
  EXPECT_TRUE(bridge.state->bridge_running());
  EXPECT_EQ(service.connections(), 1);

  // A second Registered while running replaces the relay ports instead of being ignored.
  service.send(protocol::Registered{{{"A", 7, 8}}});
  EXPECT_TRUE(eventually([&] { return bridge.state->relay_ports() == std::vector<RelayPortMap>{{"A", 7, 8}}; }));
}

TEST_P(Tunnel, StopEndsTheConnectionAndNothingLeaks) {
  bridge.share({loopback_printer("A", 1883)});
  ASSERT_TRUE(bridge.start());
  // The fake service shares this process, so both socket ends are in the count: with 20
  // descriptors open here, the check below waits for 18 or fewer.
  const int connected_fds = open_fds();
  bridge.stop();
  auto status = bridge.state->status();
  EXPECT_FALSE(status.bridge_running);
  EXPECT_EQ(status.bridge_message, texts::stopped);
  EXPECT_TRUE(status.relay_ports.empty());
  // The bridge's socket and the service's side of it both close.
  EXPECT_TRUE(eventually([&] { return open_fds() <= connected_fds - 2; }));
  // Time for a loop that survived the stop to show itself, through a changed message or a second
  // connection.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bridge.state->bridge_message(), texts::stopped);
  EXPECT_EQ(service.connections(), 1);
}

TEST_P(Tunnel, StopAndQuitSayGoodbyeWithAWebSocketClose) {
  bridge.share({loopback_printer("A", 1883)});
  ASSERT_TRUE(bridge.start());
  bridge.stop();
  // 1000 is the WebSocket code for a normal closure. Codes accumulate over connections, so the
  // later check expects this one followed by 1001, "going away", for the quit.
  EXPECT_TRUE(eventually([&] { return service.close_codes() == std::vector<int>{1000}; }));

  ASSERT_TRUE(bridge.start());
  stop_bridge_and_wait(*bridge.state, 2s);
  EXPECT_TRUE(eventually([&] { return service.close_codes() == std::vector<int>{1000, 1001}; }));
  EXPECT_EQ(service.connections(), 2);
}

TEST_P(Tunnel, RestartReplacesTheLoop) {
  bridge.share({loopback_printer("A", 1883)});
  ASSERT_TRUE(bridge.start());
  // The selection changes under a running loop, and start() is then called without a stop. The new
  // start has to end the old connection and register C alone.
  bridge.state->set_printer_selected("A", false);
  bridge.state->set_printers({loopback_printer("C", 1999)});
  bridge.state->set_printer_selected("C", true);
  auto second = bridge.start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->relay_ports, (std::vector<RelayPortMap>{{"C", 40000, 40001}}));
  EXPECT_EQ(service.connections(), 2);
  // A late message from the replaced loop would overwrite the active text within this pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bridge.state->bridge_message(), texts::bridge_active);
}

TEST_P(Tunnel, LostConnectionIsLoggedAsClosedAndRetriedWithTheSameRegistration) {
  bridge.share({loopback_printer("A", 1883)});
  ASSERT_TRUE(bridge.start());
  // Taken off the queue now so that the registration sent after the reconnect can be compared with
  // it as a whole.
  auto first = service.next_control();
  service.drop();  // no closing handshake, and over TLS no close_notify either
  EXPECT_TRUE(eventually([&] { return tunnel_log.saw("websocket closed"); }));
  // A peer that vanishes without a goodbye counts as an ordinary close, not as an error, over TLS
  // as well.
  for (const auto& line : tunnel_log.lines()) EXPECT_FALSE(line.starts_with("ws error")) << line;
  EXPECT_TRUE(eventually([&] { return service.connections() == 2 && bridge.state->bridge_running(); }));
  bridge.state->set_printer_selected("A", false);  // a new selection waits for the next start
  EXPECT_EQ(service.next_control(), first);
  EXPECT_TRUE(bridge.saw_message([](const auto& m) { return m == texts::reconnecting; }));
}

TEST(TunnelStart, RefusesWithoutKeyOrSelection) {
  BridgeHarness no_key("ws://127.0.0.1:9/bridge", "");
  no_key.share({loopback_printer("A", 1883)});
  auto refused = no_key.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), texts::paste_key_from_dashboard);
  // The returned error and the text left in the state differ when the key is missing; with no
  // selection, the state just stays at stopped.
  EXPECT_EQ(no_key.state->bridge_message(), texts::paste_key_then_save);

  BridgeHarness no_selection("ws://127.0.0.1:9/bridge", " ");
  auto none = no_selection.start();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), texts::select_a_printer);
  EXPECT_EQ(no_selection.state->bridge_message(), texts::stopped);
}

// The LAN as a bridge that waits for printers sees it: each rescan stores the printers there at that moment, all
// selected, as --select all would; the network's fingerprint says when it changed.
class ScriptedLan {
 public:
  explicit ScriptedLan(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}
  void put(std::vector<DiscoveredPrinter> printers) {
    std::lock_guard lock(mutex_);
    printers_ = std::move(printers);
  }
  void change_network() {
    std::lock_guard lock(mutex_);
    // Only a difference matters, not the content: each call adds one more mark, so no two
    // fingerprints repeat.
    network_ += "'";
  }
  int scans() const { return scans_; }

  std::shared_ptr<const PrinterSearch> search(std::chrono::milliseconds interval) {
    auto search = std::make_shared<PrinterSearch>();
    search->interval = interval;
    // Fixed whatever `interval` is, so a test with a rescan interval of 60 s can still see a
    // network change quickly.
    search->network_check = 50ms;
    search->rescan = [this]() -> boost::asio::awaitable<std::vector<protocol::PrinterSpec>> {
      ++scans_;
      // Held while `printers_` is stored and walked, since the test thread may call put()
      // meanwhile. A unique_lock allows the release before the selection is read back.
      std::unique_lock lock(mutex_);
      state_->set_printers(printers_);
      for (const auto& p : printers_) state_->set_printer_selected(p.id, true);
      lock.unlock();
      co_return state_->selected_specs();
    };
    search->network = [this] {
      std::lock_guard lock(mutex_);
      return network_;
    };
    return search;
  }

 private:
  std::shared_ptr<SharedState> state_;
  std::mutex mutex_;
  std::vector<DiscoveredPrinter> printers_;
  // Atomic because the test thread reads it without the mutex while rescans count it up.
  std::atomic<int> scans_{0};
  std::string network_ = "10.0.0.37 via 10.0.0.1";
};

// Starts the bridge with a ScriptedLan as its source of printers, so a test decides what each scan
// finds. `start` blocks the test thread until the start_bridge coroutine has finished on the
// bridge's executor; the waiting itself goes on afterwards.
class TunnelWaiting : public ::testing::Test {
 protected:
  Result<AppStatus> start(std::chrono::milliseconds interval) {
    return wait_for(bridge.runtime.executor(), start_bridge(bridge.state, bridge.options, lan.search(interval)));
  }
  // The id is the same every time, so two calls with different ports describe one printer that has
  // moved.
  static DiscoveredPrinter printer(std::uint16_t mqtt_port) { return loopback_printer("A", mqtt_port); }
  static std::vector<protocol::PrinterSpec> specs(const DiscoveredPrinter& p) { return {p.to_spec()}; }

  FakeService service;
  BridgeHarness bridge{service.url()};
  ScriptedLan lan{bridge.state};
};

TEST_F(TunnelWaiting, NoPrinterYetIsAStateOfItsOwnAndTheBridgeStartsWhenOneAppears) {
  auto started = start(200ms);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->phase, BridgePhase::waiting);
  EXPECT_EQ(started->bridge_message, texts::waiting_for_printers);
  // Three scans cannot come from the start alone, so the 200 ms rescans must be repeating.
  EXPECT_TRUE(eventually([&] { return lan.scans() >= 3; })) << "it scans again and again";
  EXPECT_FALSE(service.next(100ms)) << "nothing to register yet";
  lan.put({printer(1883)});
  auto registration = service.next_control(3s);
  ASSERT_TRUE(registration);
  EXPECT_EQ(std::get<protocol::Register>(*registration).printers, specs(printer(1883)));
  EXPECT_TRUE(eventually([&] { return bridge.state->bridge_running(); }));
}

TEST_F(TunnelWaiting, StopEndsTheWait) {
  ASSERT_TRUE(start(100ms));
  bridge.stop();
  EXPECT_EQ(bridge.state->status().phase, BridgePhase::stopped);
  std::this_thread::sleep_for(300ms);  // a scan under way may still end
  // Counted after the pause, so that a scan already running at the stop is included. The 600 ms
  // below would hold about six more at this interval.
  const int scans = lan.scans();
  // Gives a surviving loop something to register, so that silence from the service means that the
  // wait has ended.
  lan.put({printer(1883)});
  EXPECT_FALSE(service.next(600ms));
  EXPECT_EQ(lan.scans(), scans);
  EXPECT_EQ(bridge.state->status().phase, BridgePhase::stopped);
}

TEST_F(TunnelWaiting, ANetworkChangeScansAtOnce) {
  ASSERT_TRUE(start(60s));
  lan.put({printer(1883)});
  // Putting a printer on the LAN is not noticed by itself: the next timed scan is a minute off and
  // the fingerprint is unchanged.
  EXPECT_FALSE(service.next(300ms));
  lan.change_network();
  EXPECT_TRUE(service.next_control(2s)) << "registered long before the minute was over";
}

// A printer that gets a new address stops answering at the old one; a rescan finds it again under its serial and
// the service is told where it is now.
TEST_F(TunnelWaiting, AMovedPrinterIsRegisteredAgainAtItsNewAddress) {
  bridge.options.printer_check.period = 100ms;
  // Held by pointer so that the test can destroy it midway, which makes the old address stop
  // answering.
  auto before = std::make_unique<FakePrinter>(FakePrinter::Mode::echo);
  lan.put({printer(before->port())});
  bridge.share({printer(before->port())});
  ASSERT_TRUE(start(200ms));
  ASSERT_TRUE(service.next_control());  // Register
  // Created while the first printer still holds its port, so the two ports must differ.
  FakePrinter after(FakePrinter::Mode::echo);
  lan.put({printer(after.port())});
  // Several 100 ms checks fit into this time. The LAN already lists the new port, yet nothing is
  // sent while the old one still answers.
  EXPECT_FALSE(service.next(800ms)) << "no registration again while every printer answers";
  before.reset();
  auto again = service.next_control(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<protocol::Register>(*again).printers, specs(printer(after.port())));
}

// Only moved and new printers count as changes. One absent from the scan is not a change, so a
// missed answer never causes a new registration. Moved ones come first whatever the scan order: C
// new and A moved gives A, then C.
TEST(Registration, ChangesAfterARescan) {
  // Everything but the address follows from the id, so two specs with the same id differ only by
  // having moved.
  const auto spec = [](std::string id, std::string ip) {
    return protocol::PrinterSpec{id, "P " + id, "SN" + id, ip, 8883, 6000};
  };
  const std::vector registered{spec("A", "10.0.0.5"), spec("B", "10.0.0.6")};
  struct Case {
    const char* name;
    std::vector<protocol::PrinterSpec> selected, changes;
  } cases[] = {
      {"the same printers", registered, {}},
      {"one missed by the scan", {spec("A", "10.0.0.5")}, {}},
      {"none found", {}, {}},
      {"one moved", {spec("A", "10.0.0.5"), spec("B", "10.0.0.9")}, {spec("B", "10.0.0.9")}},
      {"one new", {spec("C", "10.0.0.7"), spec("A", "10.0.0.5")}, {spec("C", "10.0.0.7")}},
      {"moved before new", {spec("C", "10.0.0.7"), spec("A", "10.0.0.8")}, {spec("A", "10.0.0.8"), spec("C", "10.0.0.7")}},
  };
  for (const auto& c : cases) EXPECT_EQ(registration_changes(registered, c.selected), c.changes) << c.name;
}

// Binding to port 0 lets the system choose a free port, and the acceptor closes on return. Nothing
// listens there afterwards, so a connect is refused at once instead of timing out.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(TunnelConnect, FailureIsReportedThenRetried) {
  BridgeHarness bridge("ws://127.0.0.1:" + std::to_string(closed_port()) + "/bridge");
  bridge.share({loopback_printer("A", 1883)});
  auto status = bridge.start();
  // Each attempt writes its error and at once the reconnect notice; a poll may fall between the two.
  if (!status) {
    EXPECT_EQ(status.error(), "Error: Connection refused");
  }
  EXPECT_TRUE(eventually([&] {
    auto m = bridge.messages();
    // Three errors mean at least two retries. They also guarantee that the two entries read after
    // the first error below exist.
    return std::count(m.begin(), m.end(), "Error: Connection refused") >= 3;
  }));
  auto m = bridge.messages();
  auto error = std::find(m.begin(), m.end(), "Error: Connection refused");
  ASSERT_NE(error, m.end());
  EXPECT_EQ(*std::next(error), texts::reconnecting);
  EXPECT_EQ(*std::next(error, 2), texts::connecting_to_server);
}

TEST(TunnelConnect, RealFiveSecondPauseAndStopDuringIt) {
  BridgeHarness bridge("ws://127.0.0.1:" + std::to_string(closed_port()) + "/bridge");
  // Puts the default options back in place of the harness's own, so the real pause is measured;
  // only the wait inside start() is shortened.
  bridge.options = TunnelOptions{};
  bridge.options.start_wait = 200ms;
  bridge.share({loopback_printer("A", 1883)});
  const auto started = std::chrono::steady_clock::now();
  (void)bridge.start();
  EXPECT_TRUE(eventually([&] { return bridge.state->bridge_message() == texts::reconnecting; }));
  EXPECT_TRUE(eventually(
      [&] {
        auto m = bridge.messages();
        return std::count(m.begin(), m.end(), std::string(texts::connecting_to_server)) >= 2;
      },
      7s));
  // The second attempt must come after the five-second pause, with 100 ms allowed for timing; the
  // 7 s limit above bounds it from the other side.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);

  // Waits for the second pause to begin, so that the stop falls inside it and not during an
  // attempt.
  EXPECT_TRUE(eventually([&] { return bridge.state->bridge_message() == texts::reconnecting; }));
  const auto attempts = bridge.messages().size();
  bridge.stop();
  // Longer than the whole pause, so a retry timer that outlived the stop would have fired and
  // added messages.
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(bridge.messages().size(), attempts + 1);  // only "Stopped"
  EXPECT_EQ(bridge.state->bridge_message(), texts::stopped);
}

TEST(TunnelTls, UntrustedCertificateIsRefusedAndRetried) {
  trust_test_ca();
  // Its certificate names the right host but is self-signed, so verification fails on trust alone.
  FakeService rogue(Tls::rogue);
  BridgeHarness bridge(rogue.url());
  bridge.share({loopback_printer("A", 1883)});
  (void)bridge.start();
  EXPECT_TRUE(eventually([&] {
    return bridge.saw_message([](const auto& m) { return m.find("certificate verify failed") != std::string::npos; });
  }));
  // The TLS handshake fails before any WebSocket exists, so the service counts no connection.
  EXPECT_EQ(rogue.connections(), 0);
}

// --- a service name with a dead IPv6 address ---------------------------------------------------------------------

TEST(ConnectRace, AddressesTakeTurnsIpv6First) {
  // Also builds the IPv6 endpoints, since make_address reads both families.
  auto v4 = [](const char* a) { return tcp::endpoint(boost::asio::ip::make_address(a), 443); };
  const auto a4 = v4("192.0.2.1"), b4 = v4("192.0.2.2"), a6 = v4("2001:db8::1"), b6 = v4("2001:db8::2"),
             c6 = v4("2001:db8::3");
  const struct {
    std::vector<tcp::endpoint> in, out;
  } cases[] = {
      {{a4, b4, a6, b6}, {a6, a4, b6, b4}},
      {{a6, b6, c6, a4}, {a6, a4, b6, c6}},
      {{a4, b4}, {a4, b4}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(interleave_families(c.in), c.out);
}

TEST(ConnectRace, ADeadIpv6AddressCostsAMomentNotTheConnect) {
  trust_test_ca();
  DeadIpv6Host host;
  ASSERT_EQ(host.error(), "");
  // An ASSERT inside the lambda leaves only the lambda, so whether the work ran at all is checked
  // separately through `entered`.
  const bool entered = host.run([] {
    FakeService service(Tls::trusted);  // wss://localhost:PORT, and localhost leads to the dead address first
    BridgeHarness bridge(service.url());
    // Far longer than a stagger between addresses, so the fallback to IPv4 has to come from the
    // race and not from a timeout.
    bridge.options.connect_timeout = 20s;
    bridge.share({loopback_printer("A", 1883)});
    auto started = bridge.start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->bridge_running) << started->bridge_message;
    EXPECT_EQ(service.connections(), 1);
  });
  EXPECT_TRUE(entered) << host.error();
}

TEST(ConnectRace, AStopWhileTheFirstAddressIsTriedSendsNothing) {
  DeadIpv6Host host;
  ASSERT_EQ(host.error(), "");
  const bool entered = host.run([] {
    FakeService service;
    BridgeHarness bridge("ws://localhost:" + std::to_string(service.port()) + "/bridge");
    // start() gives up waiting after 200 ms, about 800 ms before the next address gets its turn,
    // so the stop arrives while only the dead one is being tried.
    bridge.options.connect_stagger = 1s;
    bridge.options.start_wait = 200ms;
    bridge.share({loopback_printer("A", 1883)});
    (void)bridge.start();  // the dead address holds the race for its stagger
    bridge.stop();
    // Two seconds outlast the one-second stagger, so a race still alive after the stop would have
    // reached the service by now.
    EXPECT_FALSE(service.next(2s)) << "a stopped bridge sent its registration";
    EXPECT_EQ(service.connections(), 0);
    EXPECT_EQ(bridge.state->bridge_message(), texts::stopped);
  });
  EXPECT_TRUE(entered) << host.error();
}

TEST(TunnelUrl, ServiceAddressesAreCheckedWhenRead) {
  // `out_or_reason` is the full resulting URL for an accepted address, and a fragment of the error
  // for a refused one. Unencrypted addresses pass only for this machine itself: loopback addresses
  // and localhost.
  const struct {
    const char* in;
    const char* out_or_reason;
    bool accepted;
  } cases[] = {
      {"wss://bridge.example/ws", "wss://bridge.example/ws", true},
      {"https://bridge.example", "wss://bridge.example", true},
      {"ws://127.0.0.1:8080/bridge", "ws://127.0.0.1:8080/bridge", true},
      {"ws://localhost/bridge", "ws://localhost/bridge", true},
      {"ws://[::1]:9/bridge", "ws://[::1]:9/bridge", true},
      {"ws://bridge.example/ws", "would send the bridge key unencrypted", false},
      {"http://192.168.1.5/ws", "would send the bridge key unencrypted", false},
      {"http://", "no host", false},
      {"not a url", "invalid URL", false},
      {"wss://bridge.example:99999/ws", "port 99999 is out of range", false},
      {"wss://bridge.example:0/ws", "out of range", false},
      // Another scheme is not read as a host name; a name that begins like an address is a name, with its port.
      {"ftp://bridge.example/ws", "unsupported URL scheme \"ftp\"", false},
      {"ws://127.0.0.1.nip.io:35443/", "would send the bridge key unencrypted to 127.0.0.1.nip.io", false},
      {"wss://127.0.0.1.nip.io:35443/ws", "wss://127.0.0.1.nip.io:35443/ws", true},
  };
  for (const auto& c : cases) {
    const auto checked = check_service_url(c.in);
    // Must be an ASSERT: the lines below read the value or the error according to it.
    ASSERT_EQ(bool(checked), c.accepted) << c.in << ": " << (checked ? *checked : checked.error());
    if (checked)
      EXPECT_EQ(*checked, c.out_or_reason);
    else
      EXPECT_NE(checked.error().find(c.out_or_reason), std::string::npos) << c.in << ": " << checked.error();
  }
}

TEST(TunnelUrl, ANameThatBeginsLikeAnAddressKeepsItsPortAndPath) {
  const auto e = parse_endpoint("wss://127.0.0.1.nip.io:35443/ws?x=1");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->host, "127.0.0.1.nip.io");
  EXPECT_EQ(e->port, "35443");
  EXPECT_EQ(e->target, "/ws?x=1");
  // The Host header carries the port here because 35443 is not the default for wss.
  EXPECT_EQ(e->host_header, "127.0.0.1.nip.io:35443");
  EXPECT_FALSE(parse_endpoint("wss://user@127.0.0.1.nip.io/"));
}

TEST(TunnelUrl, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  wss://h/bridge \n", "wss://h/bridge"}, {"ws://h:80/x", "ws://h:80/x"},
      {"https://h/bridge", "wss://h/bridge"},    {"http://h/https://x", "ws://h/https://x"},
      {"h/bridge", "wss://h/bridge"},            {"HTTPS://h", "wss://HTTPS://h"},
      {"\u00a0", "wss://"},                       {"", "wss://"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_wss_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvane
