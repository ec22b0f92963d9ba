// Fault and load: lost connections, garbage from the service, stalled printers, oversized frames, crashes
// during a save.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>

#include "app/status_log.hpp"
#include "support/bridge_harness.hpp"
#include "support/fake_printer.hpp"
#include "support/log_capture.hpp"
#include "support/sanitizers.hpp"
#include "tolvane/protocol/data_frame.hpp"

namespace tolvane {
namespace {

using namespace testing;
using protocol::ControlMessage;

// AddressSanitizer keeps freed memory in quarantine, ThreadSanitizer a shadow of every allocation: resident size
// says nothing about leaks or bounds under them.
constexpr bool resident_size_is_meaningful = !sanitizer_build;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

class Faults : public ::testing::Test {
 protected:
  void start(std::vector<DiscoveredPrinter> printers) {
    bridge.options.reconnect_delay = std::chrono::milliseconds(50);
    bridge.share(std::move(printers));
    auto started = bridge.start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(service.next_control());  // Register
  }
  void open(std::uint32_t id, std::uint16_t port) {
    service.send(protocol::Open{id, "127.0.0.1", port});
    ASSERT_EQ(service.next_control(), ControlMessage(protocol::OpenOk{id}));
  }

  // Made before the bridge's run-time and gone after it, whose threads log the connection and each printer.
  LogCapture tunnel_log{log_target::tunnel};
  LogCapture printers_log{log_target::printers};
  LogCapture app_log{log_target::app};
  FakeService service;
  BridgeHarness bridge{service.url()};
};

TEST_F(Faults, FiftyDroppedConnectionsLeakNothing) {
  FakePrinter printer(FakePrinter::Mode::echo);
  start({loopback_printer("P", printer.port())});
  int fds_after_warm_up = 0;
  long rss_after_warm_up = 0;
  for (int cycle = 1; cycle <= 50; ++cycle) {
    open(cycle, printer.port());
    ASSERT_TRUE(service.send_data(cycle, "ping " + std::to_string(cycle)));
    ASSERT_FALSE(service.collect(cycle, 6).empty());
    service.drop();
    // Streams of the lost connection end with it; the bridge registers again.
    ASSERT_TRUE(eventually([&] { return printer.open_connections() == 0; })) << "cycle " << cycle;
    ASSERT_TRUE(eventually([&] { return service.connections() == cycle + 1 && bridge.state->bridge_running(); }))
        << "cycle " << cycle;
    ASSERT_TRUE(service.next_control());  // the new Register
    if (cycle == 10) {
      fds_after_warm_up = open_fds();
      rss_after_warm_up = resident_kib();
    }
  }
  // The bridge's look at the printer after each registration holds a socket for a moment.
  EXPECT_TRUE(eventually([&] { return open_fds() <= fds_after_warm_up; }, 2s)) << open_fds() << " > " << fds_after_warm_up;
  if (resident_size_is_meaningful) {
    EXPECT_LT(resident_kib() - rss_after_warm_up, 4096) << "resident memory grew across cycles";
  }
}

TEST_F(Faults, GarbageFromTheServiceIsSkipped) {
  FakePrinter printer(FakePrinter::Mode::sink);
  start({loopback_printer("P", printer.port())});
  open(1, printer.port());
  std::mt19937 random(7);
  auto noise = [&](std::size_t max) {
    std::string bytes(random() % max, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
  };
  const std::vector<std::string> shapes = {R"({"type":"open","stream_id":-1,"lan_ip":"x","port":1})",
                                           R"({"type":"close"})", R"([{"type":"ping"}])", "{\"type\":\"\\ud800\"}",
                                           std::string(200, '['), "null"};
  // Text messages must stay valid UTF-8 (WebSocket ends a connection that breaks that rule): JSON-ish noise.
  const std::string alphabet = "{}[]\":,0123456789-.eEtruefalsn \\typeopnclsig";
  auto json_noise = [&] {
    std::string text(random() % 64, ' ');
    for (auto& c : text) c = alphabet[random() % alphabet.size()];
    return text;
  };
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(service.send_text(i % 3 ? json_noise() : shapes[i % shapes.size()]));
    auto binary = noise(40);
    if (i % 4 == 0 && binary.size() >= 5) binary[0] = 1;  // well-formed frames for streams that do not exist
    ASSERT_TRUE(service.send_binary(std::vector<std::uint8_t>(binary.begin(), binary.end())));
    if (i % 1000 == 0) {
      ASSERT_TRUE(service.send_data(1, "x"));
      service.send(protocol::Ping{});
    }
  }
  service.send(protocol::Ping{});
  for (int pongs = 0; pongs < 11;) {
    auto m = service.next_control(10s);
    ASSERT_TRUE(m);
    if (std::holds_alternative<protocol::Pong>(*m)) ++pongs;
  }
  EXPECT_EQ(printer.received(10), std::string(10, 'x'));
  EXPECT_EQ(service.connections(), 1);
  EXPECT_TRUE(bridge.state->bridge_running());
}

TEST_F(Faults, StalledPrinterHoldsOnlyItsOwnDirection) {
  FakePrinter stalled(FakePrinter::Mode::silent);
  FakePrinter camera(FakePrinter::Mode::source, std::string(2 << 20, 'c'));
  start({loopback_printer("P", stalled.port(), camera.port())});
  open(1, stalled.port());
  std::thread flood([&] {
    const std::string block(256 << 10, 'f');
    for (int i = 0; i < 200; ++i) service.send_data(1, block);
  });
  std::this_thread::sleep_for(500ms);
  // The read loop waits for room in the stalled stream's queue; printer -> service still flows.
  service.send(protocol::Open{2, "127.0.0.1", camera.port()});
  stalled.hang_up();
  flood.join();
  EXPECT_EQ(service.collect(2, 2 << 20).size(), std::size_t(2) << 20);
  EXPECT_TRUE(bridge.state->bridge_running());
}

// A printer that stops reading holds the read loop for the stall limit at most: then its stream is cut off, the
// others go on, and a service that leaves afterwards is noticed.
TEST_F(Faults, APrinterThatStopsReadingIsCutOffAndTheOthersGoOn) {
  FakePrinter stalled(FakePrinter::Mode::silent);
  FakePrinter echo(FakePrinter::Mode::echo);
  bridge.options.stall.queue = 1s;
  start({loopback_printer("P", stalled.port(), echo.port())});
  open(1, stalled.port());
  open(2, echo.port());
  std::atomic<bool> flooding = true;
  std::thread flood([&] {
    const std::string block(256 << 10, 'f');
    while (flooding && service.send_data(1, block)) {
    }
  });
  // The echo keeps answering while the flood fills the stalled stream's queue (slowly, in a sanitizer build): a
  // request waits behind the stalled stream for the stall limit at most.
  const auto cut_off = [&] { return printers_log.saw_line_with("is not reading: stream 1 closed"); };
  std::size_t sent = 0, answered = 0;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       (sent < 30 || !cut_off()) && std::chrono::steady_clock::now() < until; ++sent) {
    const std::string request = "mqtt " + std::to_string(sent) + ";";
    if (!service.send_data(2, request)) break;
    answered += service.collect(2, request.size(), 5s).size() == request.size();
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(answered, sent);
  EXPECT_TRUE(cut_off());
  EXPECT_EQ(bridge.state->printer_health()->view().at(0).link, PrinterLink::not_reading);
  std::optional<ControlMessage> close;
  while ((close = service.next_control(1s)) && *close != ControlMessage(protocol::Close{1})) {
  }
  EXPECT_EQ(close, ControlMessage(protocol::Close{1}));

  service.drop();
  EXPECT_TRUE(eventually([&] { return service.connections() == 2 && bridge.state->bridge_running(); }));
}

// Streams that the service closed or replaced, whose printers do not read, still end with their connection.
TEST_F(Faults, ClosedAndReplacedStreamsDoNotOutliveTheConnection) {
  FakePrinter silent(FakePrinter::Mode::silent);
  start({loopback_printer("P", silent.port())});
  constexpr std::uint32_t streams = 6;
  for (std::uint32_t id = 1; id <= streams; ++id) open(id, silent.port());
  // Enough for each printer's socket buffers, so that every stream sits in a printer write.
  const std::string block((1 << 20) - 64, 'w');
  for (std::uint32_t id = 1; id <= streams; ++id)
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(service.send_data(id, block));
  std::this_thread::sleep_for(500ms);
  for (std::uint32_t id = 1; id <= 3; ++id) service.send(protocol::Close{id});
  // Ids still in use end their streams too; fresh ids open three more.
  for (std::uint32_t id = 4; id <= streams + 3; ++id) service.send(protocol::Open{id, "127.0.0.1", silent.port()});
  // One more: the bridge's look at the printer's MQTT port after the registration.
  ASSERT_TRUE(eventually([&] { return silent.accepted() == int(streams) + 3 + 1; }));
  const int with_streams = open_fds();
  service.drop();
  // A silent printer cannot see the bridge hang up: count the bridge's sockets instead.
  EXPECT_TRUE(eventually([&] { return open_fds() <= with_streams - int(streams) - 3; }, 5s))
      << open_fds() << " descriptors, " << with_streams << " with the streams open";
}

// A flood of opens costs a refusal each, not a task each; a service that stops taking the refusals is cut off.
TEST_F(Faults, AFloodOfOpensStaysBoundedAndAServiceThatTakesNoRefusalIsCutOff) {
  FakePrinter silent(FakePrinter::Mode::silent);
  bridge.options.max_streams = 4;
  start({loopback_printer("P", silent.port())});
  service.set_read_pace(1);
  const long before = resident_kib();
  const std::string open_text = protocol::write_control_message(protocol::Open{7, "127.0.0.1", silent.port()});
  for (int i = 0; i < 300000 && service.send_text(open_text); ++i) {
  }
  EXPECT_TRUE(eventually([&] { return tunnel_log.saw("connection ended: too many streams requested"); }, 10s));
  if (resident_size_is_meaningful) {
    EXPECT_LT(resident_kib() - before, 64 * 1024) << "a task or buffer per open";
  }
}

// An Open names a printer by its address; one whose address is a megabyte is no printer's and costs a short
// refusal, nothing kept, even when the service reads nothing back.
TEST_F(Faults, OpensWithHugeAddressesAreRefusedWithoutKeepingThem) {
  FakePrinter silent(FakePrinter::Mode::silent);
  start({loopback_printer("P", silent.port())});
  service.set_read_pace(1);
  const long before = resident_kib();
  const std::string huge(1000 * 1000, '1');
  for (std::uint32_t id = 0; id < 300; ++id)
    ASSERT_TRUE(service.send(protocol::Open{id, huge, silent.port()})) << id;
  // A last message that only a read loop that got through all of them answers.
  ASSERT_TRUE(service.send(protocol::Open{1000, "127.0.0.1", silent.port()}));
  EXPECT_TRUE(eventually([&] { return silent.accepted() >= 2; }, 20s)) << "the look and the last Open";
  if (resident_size_is_meaningful) {
    EXPECT_LT(resident_kib() - before, 48 * 1024) << "refusals keep what the service sent";
  }
  EXPECT_FALSE(tunnel_log.saw("connection ended")) << "small refusals fit";
}

// A large message leaves a large read buffer behind; a one-byte frame after it must not keep all of it.
TEST_F(Faults, SmallFramesAfterALargeMessageHoldLittle) {
  FakePrinter silent(FakePrinter::Mode::silent);
  bridge.options.stall.queue = 60s;
  start({loopback_printer("P", silent.port())});
  constexpr std::uint32_t streams = 6;
  for (std::uint32_t id = 1; id <= streams; ++id) open(id, silent.port());
  // First the printers' socket buffers fill up, so that what comes next stays queued.
  const std::string large(bridge.options.max_message_size - protocol::data_frame_header_size, 'L');
  for (std::uint32_t id = 1; id <= streams; ++id)
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(service.send_data(id, large));
  std::this_thread::sleep_for(500ms);
  const long before = resident_kib();
  for (int i = 0; i < 60; ++i)
    for (std::uint32_t id = 1; id <= streams; ++id) {
      ASSERT_TRUE(service.send_data(999, large));  // no such stream: dropped after it was read
      ASSERT_TRUE(service.send_data(id, "b"));
    }
  service.send(protocol::Ping{});
  std::optional<ControlMessage> pong;
  while ((pong = service.next_control(10s)) && *pong != ControlMessage(protocol::Pong{})) {
  }
  ASSERT_TRUE(pong);
  if (resident_size_is_meaningful) {
    EXPECT_LT(resident_kib() - before, 64 * 1024) << "each one-byte chunk kept a message buffer";
  }
}

TEST_F(Faults, LargestFramesKeepMemoryBoundedAndLargerOnesEndTheConnection) {
  FakePrinter slow(FakePrinter::Mode::silent);
  start({loopback_printer("P", slow.port())});
  open(1, slow.port());
  const long before = resident_kib();
  const std::string frame(bridge.options.max_message_size - protocol::data_frame_header_size, 'm');
  std::thread flood([&] {
    for (int i = 0; i < 150; ++i) service.send_data(1, frame);
  });
  std::this_thread::sleep_for(1500ms);
  // 64 MiB queued for the connection at most, plus socket and WebSocket buffers, on both sides of this process.
  if (resident_size_is_meaningful) {
    EXPECT_LT(resident_kib() - before, 200 * 1024);
  }
  slow.hang_up();
  flood.join();

  service.send_data(2, std::string(bridge.options.max_message_size + 1, 'x'));
  EXPECT_TRUE(eventually([&] { return service.connections() == 2; }));
}

// A hostile service meets limits: streams per connection, and the length of its texts.
TEST_F(Faults, StreamsBeyondTheLimitAreRefusedUntilOneCloses) {
  FakePrinter silent(FakePrinter::Mode::silent);
  bridge.options.max_streams = 4;
  start({loopback_printer("P", silent.port())});
  for (std::uint32_t id = 1; id <= 4; ++id) open(id, silent.port());
  service.send(protocol::Open{5, "127.0.0.1", silent.port()});
  EXPECT_EQ(service.next_control(), ControlMessage(protocol::OpenErr{5, "too many streams"}));
  // The printer counts a connection when its accept loop gets to it, which may come after the bridge's OpenOk; one
  // more is the bridge's look at its MQTT port after the registration.
  EXPECT_TRUE(eventually([&] { return silent.accepted() == 4 + 1; }));

  service.send(protocol::Close{1});
  EXPECT_EQ(service.next_control(), ControlMessage(protocol::Close{1}));
  open(6, silent.port());
  EXPECT_TRUE(eventually([&] { return silent.accepted() == 5 + 1; }));
}

TEST_F(Faults, ServiceTextsAreCutBeforeTheyReachTheStatusOrTheLog) {
  start({loopback_printer("P", 1883)});
  service.send(protocol::Error{std::string(512 << 10, 'e')});
  EXPECT_TRUE(eventually([&] { return bridge.state->bridge_message().starts_with("Error: eee"); }));
  EXPECT_EQ(bridge.state->bridge_message(), "Error: " + std::string(1024, 'e'));

  service.send(protocol::Registered{{{"line\nbreak" + std::string(4096, 'i'), 40000, 40001}}});
  // The status turns to running before the line is logged: wait for the line itself.
  std::vector<std::string> lines;
  auto ports = lines.end();
  ASSERT_TRUE(eventually([&] {
    lines = tunnel_log.lines();
    ports = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("relay ports: "); });
    return ports != lines.end();
  }));
  EXPECT_EQ(ports->find('\n'), std::string::npos);
  EXPECT_LE(ports->size(), 1100u);
}

// A service that floods the bridge with texts that each make a log line (malformed ones, errors that differ each
// time, registrations alternating two maps): a few lines a minute of each kind, and then how many were held back.
TEST_F(Faults, AFloodOfServiceTextsWritesAFewLogLines) {
  auto status_log = std::make_shared<StatusLog>(bridge.state);
  bridge.state->set_observer([status_log](const AppStatus& s) { (*status_log)(s); });
  start({loopback_printer("P", 1883)});
  const std::size_t lines_before = tunnel_log.count() + app_log.count();
  const std::size_t bytes_before = tunnel_log.bytes() + app_log.bytes();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(service.send_text(R"({"type":"nonsense )" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(service.send(protocol::Error{"refused " + std::to_string(i)}));
    ASSERT_TRUE(service.send(protocol::Registered{{{"P", static_cast<std::uint16_t>(40000 + i % 2), 40002}}}));
  }
  // Answered after every text before it has been handled.
  service.send(protocol::Ping{});
  std::optional<ControlMessage> pong;
  while ((pong = service.next_control(30s)) && *pong != ControlMessage(protocol::Pong{})) {
  }
  ASSERT_TRUE(pong);
  const std::size_t lines = tunnel_log.count() + app_log.count() - lines_before;
  const std::size_t bytes = tunnel_log.bytes() + app_log.bytes() - bytes_before;
  RecordProperty("log_lines", static_cast<int>(lines));
  RecordProperty("log_message_bytes", static_cast<int>(bytes));
  EXPECT_LE(lines, 40u) << bytes << " bytes";
  EXPECT_TRUE(tunnel_log.saw_line_with("bad control: ")) << "the first ones are logged";
  // The loop's end reports what it held back.
  bridge.stop();
  EXPECT_TRUE(eventually([&] { return tunnel_log.saw_line_with(R"(more "bad control" lines suppressed)"); }));
  bridge.state->set_observer(nullptr);
}

TEST(ConfigCrash, KillDuringSaveNeverLeavesABrokenFile) {
  TempHome home;
  AppConfig config = AppConfig::defaults();
  config.bridge_token = "key-that-must-survive";
  ASSERT_TRUE(config.save());
  std::mt19937 random(11);
  for (int i = 0; i < 200; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      AppConfig c = config;
      for (int n = 0;; ++n) {
        c.locale = "l" + std::to_string(n) + std::string(n % 4096, 'x');
        (void)c.save();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 3000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::ifstream in(home.config_file());
    std::stringstream text;
    text << in.rdbuf();
    auto read = read_config_file(text.str());
    ASSERT_TRUE(read) << "round " << i << ": " << read.error();
    ASSERT_EQ(read->bridge_token, "key-that-must-survive");
  }
}

}  // namespace
}  // namespace tolvane
