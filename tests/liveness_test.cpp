// A bridge that stays reachable: a deadline for the connect, pings for a quiet connection, a wake from sleep
// noticed at once, and a connection's streams ending with it.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "app/updater.hpp"
#include "state/status_texts.hpp"
#include "support/bridge_harness.hpp"
#include "support/fake_printer.hpp"
#include "support/freezing_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/silent_resolver.hpp"
#include "support/test_certificates.hpp"
#include "tunnel/liveness.hpp"

namespace tolvane {
namespace {

using namespace testing;
using Step = Liveness::Step;

// --- the decisions, on made-up timelines --------------------------------------------------------------------

struct Moment {
  double at;           // seconds on the monotonic clock
  double slept = 0;    // seconds the machine slept before this moment (boot time runs on, monotonic does not)
  char what = 'c';     // c: check, h: heard from the service, H: hold back reading, R: read again
  Step expect = Step::wait;
};

TEST(Liveness, DecidesOnTheClocksAlone) {
  const struct {
    const char* name;
    std::vector<Moment> timeline;
    const char* reason;
  } cases[] = {
      {"a quiet connection is asked, then given up",
       {{14.9}, {15, 0, 'c', Step::ping}, {29.9}, {30, 0, 'c', Step::dead}},
       "no answer from the service in 30 s"},
      {"an answer in time starts the count again",
       {{15, 0, 'c', Step::ping}, {20, 0, 'h'}, {34.9}, {35, 0, 'c', Step::ping}},
       ""},
      {"silence proves nothing while the bridge holds back reading",
       {{1, 0, 'H'}, {40}, {40, 0, 'R'}, {54.9}, {55, 0, 'c', Step::ping}},
       ""},
      {"a wake from sleep asks at once",
       {{5}, {6, 600, 'c', Step::ping}, {20.9}, {21, 0, 'c', Step::dead}},
       "no answer from the service in 15 s after the machine woke up"},
      {"a small drift between the clocks is no sleep",
       {{5}, {6, 1.5}, {14.9}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = [](double mono, double boot) {
      return ClockReading{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(mono)),
                          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(boot))};
    };
    Liveness liveness(LivenessOptions{15s, 15s}, at(0, 0));
    double slept = 0;
    for (const auto& m : c.timeline) {
      slept += m.slept;
      const auto now = at(m.at, m.at + slept);
      switch (m.what) {
        case 'h': liveness.heard(now); break;
        case 'H': liveness.hold(true, now); break;
        case 'R': liveness.hold(false, now); break;
        default: EXPECT_EQ(liveness.check(now), m.expect) << "at " << m.at << " s";
      }
    }
    if (*c.reason) {
      EXPECT_EQ(liveness.reason(), c.reason);
    }
  }
}

TEST(Liveness, TheTransportIsLifeWhenItShowsThePeerAtWork) {
  auto at = [](double mono) {
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(mono));
    return ClockReading{t, t};
  };
  const struct {
    const char* name;
    TransportCounters second;
    Step at_16s;
  } cases[] = {
      {"nothing moved", {1000, 500}, Step::ping},
      {"bytes arrived, unread", {1000, 501}, Step::wait},
      {"a ping's worth acknowledged", {1100, 500}, Step::ping},
      {"camera data acknowledged", {1000 + 64 * 1024, 500}, Step::wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Liveness liveness(LivenessOptions{15s, 15s}, at(0));
    liveness.transport({1000, 500}, at(0));
    liveness.transport(c.second, at(10));
    EXPECT_EQ(liveness.check(at(16)), c.at_16s);
  }
}

// --- the connect's deadline ------------------------------------------------------------------------------------

// Accepts connections and then says nothing, or only the first bytes of an answer; keeps them open.
class MuteListener {
 public:
  explicit MuteListener(std::string first_words = {}) : first_words_(std::move(first_words)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MuteListener() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      auto& kept = open_.emplace_back(std::move(socket));
      // The peer's first bytes (a TLS hello), then half an answer.
      if (!first_words_.empty())
        kept.async_read_some(boost::asio::buffer(scratch_), [this, &kept](boost::system::error_code, std::size_t) {
          boost::system::error_code ignored;
          boost::asio::write(kept, boost::asio::buffer(first_words_), ignored);
        });
      accept();
    });
  }

  std::string first_words_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::list<boost::asio::ip::tcp::socket> open_;
  std::array<char, 4096> scratch_{};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(ConnectDeadline, AServiceThatNeverFinishesTheHandshakeIsAFailureAndRetried) {
  trust_test_ca();
  const struct {
    const char* name;
    const char* scheme;
    std::string first_words;
  } cases[] = {
      {"TCP accepted, TLS never answered", "wss://localhost:", ""},
      {"TLS answer stops after its record header", "wss://localhost:", std::string("\x16\x03\x03\x00\x40", 5)},
      {"WebSocket upgrade never answered", "ws://127.0.0.1:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuteListener service(c.first_words);
    BridgeHarness bridge(c.scheme + std::to_string(service.port()) + "/bridge");
    bridge.options.connect_timeout = 400ms;
    bridge.options.start_wait = 200ms;
    bridge.share({loopback_printer("A", 1883)});
    (void)bridge.start();
    const std::string timed_out = "Error: connection timed out (no answer from the service in 0.4 s)";
    EXPECT_TRUE(eventually([&] { return bridge.saw_message([&](const auto& m) { return m == timed_out; }); }));
    EXPECT_TRUE(eventually([&] { return service.accepted() >= 2; }));
    const auto m = bridge.messages();
    const auto error = std::find(m.begin(), m.end(), timed_out);
    ASSERT_NE(std::next(error), m.end());
    EXPECT_EQ(*std::next(error), texts::reconnecting);
    EXPECT_EQ(bridge.state->bridge_phase(), BridgePhase::reconnecting);
  }
}

// Asio runs one io_context's lookups one after another on a single thread, and a lookup cannot be called back:
// the service's host must not wait behind an update check's lookup that hangs on a silent name server.
TEST(ConnectDeadline, TheServiceIsLookedUpWhileAnUpdateCheckWaitsForItsResolver) {
  SilentResolver dns(3);
  ASSERT_EQ(dns.error(), "");
  const bool entered = dns.run([] {
    FakeService service;
    BridgeHarness bridge("ws://localhost:" + std::to_string(service.port()) + "/bridge");
    bridge.options.start_wait = 1s;
    bridge.share({loopback_printer("P", 1883)});
    boost::asio::co_spawn(bridge.runtime.executor(), check_update(update_manifest_url()), boost::asio::detached);
    std::this_thread::sleep_for(200ms);  // its lookup has begun and hangs
    auto started = bridge.start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->bridge_running) << started->bridge_message;
  });
  EXPECT_TRUE(entered) << dns.error();
}

// --- a connection that goes quiet ------------------------------------------------------------------------------

TunnelOptions short_liveness() {
  TunnelOptions options = quick_reconnects();
  options.connect_timeout = 1s;
  options.liveness = {300ms, 300ms};
  return options;
}

TEST(QuietService, ASilentPathIsGivenUpWithItsStreamsAndTheBridgeRegistersAgainWhenItIsBack) {
  LogCapture tunnel_log{log_target::tunnel};
  FakeService service;
  FreezingProxy path(service.port());
  FakePrinter printer(FakePrinter::Mode::echo);
  BridgeHarness bridge("ws://127.0.0.1:" + std::to_string(path.port()) + "/bridge");
  bridge.options = short_liveness();
  bridge.share({loopback_printer("P", printer.port())});
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(service.next_control());  // Register
  service.send(protocol::Open{1, "127.0.0.1", printer.port()});
  ASSERT_EQ(service.next_control(), protocol::ControlMessage(protocol::OpenOk{1}));
  ASSERT_TRUE(eventually([&] { return printer.open_connections() == 1; }));

  path.freeze();
  EXPECT_TRUE(eventually([&] { return !bridge.state->bridge_running(); }, 3s));
  EXPECT_TRUE(eventually([&] { return printer.open_connections() == 0; }, 1s));
  EXPECT_TRUE(bridge.saw_message([](const auto& m) { return m == texts::reconnecting; }));
  const auto lines = tunnel_log.lines();
  const auto given_up = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.starts_with("connection given up: no answer from the service in ");
  });
  EXPECT_EQ(given_up, 1);

  path.thaw();
  EXPECT_TRUE(eventually([&] { return bridge.state->bridge_running() && service.connections() >= 2; }, 5s));
  EXPECT_EQ(bridge.state->bridge_phase(), BridgePhase::online);
}

TEST(QuietService, AHealthyServiceThatOnlyAnswersPingsKeepsItsConnection) {
  FakeService service;
  BridgeHarness bridge(service.url());
  bridge.options = short_liveness();
  bridge.share({loopback_printer("P", 1883)});
  ASSERT_TRUE(bridge.start());
  std::this_thread::sleep_for(2s);  // several ping intervals without a message
  EXPECT_EQ(service.connections(), 1);
  EXPECT_TRUE(bridge.state->bridge_running());
  EXPECT_FALSE(bridge.saw_message([](const auto& m) { return m == texts::reconnecting; }));
}

// A service behind a slow link takes a printer's stream at its own pace, and its answer to a ping waits behind
// that data; what it acknowledges shows that it is there.
TEST(QuietService, AServiceThatReadsSlowlyKeepsItsConnectionWhileAPrinterStreams) {
  FakeService service;
  FakePrinter camera(FakePrinter::Mode::source, std::string(32 << 20, 'c'));
  BridgeHarness bridge(service.url());
  bridge.options = short_liveness();
  bridge.share({loopback_printer("P", 1883, camera.port())});
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(service.next_control());  // Register
  service.set_read_pace(200 << 10);
  service.send(protocol::Open{1, "127.0.0.1", camera.port()});
  std::this_thread::sleep_for(3s);  // ten ping intervals and more
  EXPECT_EQ(service.connections(), 1);
  EXPECT_TRUE(bridge.state->bridge_running());
}

// A printer that stopped reading fills its queue, and the read loop waits for room there: neither the loop nor
// the stream would notice the connection's end on their own.
TEST(QuietService, AConnectionsEndClosesEveryStreamEvenWhileAPrinterHoldsBackTheReadLoop) {
  const struct {
    const char* name;
    std::function<void(FakeService&, BridgeHarness&)> end;
    bool reconnects;
  } cases[] = {
      {"the service resets the connection", [](FakeService& s, BridgeHarness&) { s.drop(true); }, true},
      {"the user stops the bridge", [](FakeService&, BridgeHarness& b) { b.stop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    FakePrinter stalled(FakePrinter::Mode::silent);
    BridgeHarness bridge(service.url());
    bridge.options = short_liveness();
    bridge.share({loopback_printer("P", stalled.port())});
    ASSERT_TRUE(bridge.start());
    ASSERT_TRUE(service.next_control());  // Register
    constexpr int streams = 20;
    for (int id = 1; id <= streams; ++id) service.send(protocol::Open{std::uint32_t(id), "127.0.0.1", stalled.port()});
    // One more: the bridge's look at the printer's MQTT port after the registration, which a silent printer never
    // sees closed.
    ASSERT_TRUE(eventually([&] { return stalled.open_connections() == streams + 1; }));
    const std::string block(256 << 10, 'f');
    for (int i = 0; i < 120; ++i) service.send_data(1, block);
    std::this_thread::sleep_for(500ms);

    // A silent printer does not read, so it cannot see the bridge hang up: count the bridge's sockets instead.
    const int with_streams = open_fds();
    c.end(service, bridge);
    EXPECT_TRUE(eventually([&] { return open_fds() <= with_streams - streams; }, 3s))
        << open_fds() << " descriptors, " << with_streams << " with the streams open";
    if (c.reconnects) {
      EXPECT_TRUE(eventually([&] { return service.connections() == 2 && bridge.state->bridge_running(); }));
    }
  }
}

}  // namespace
}  // namespace tolvane
