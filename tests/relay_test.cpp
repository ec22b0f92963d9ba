#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/updater.hpp"
#include "support/bridge_harness.hpp"
#include "support/fake_printer.hpp"
#include "support/silent_resolver.hpp"
#include "support/test_certificates.hpp"

namespace tolvane {
namespace {

using namespace testing;
using protocol::Close;
using protocol::ControlMessage;
using protocol::Open;
using protocol::OpenErr;
using protocol::OpenOk;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return bytes;
}

class Relay : public ::testing::Test {
 protected:
  // Shares `printer` (MQTT port) and `camera` (camera port) as one registered printer at 127.0.0.1.
  void share(const FakePrinter& printer, std::uint16_t camera_port = 1) {
    bridge.share({loopback_printer("P", printer.port(), camera_port)});
    auto started = bridge.start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(service.next_control());  // Register
  }

  void open(std::uint32_t id, std::uint16_t port) {
    service.send(Open{id, "127.0.0.1", port});
    ASSERT_EQ(service.next_control(), ControlMessage(OpenOk{id}));
  }

  FakeService service;
  BridgeHarness bridge{service.url()};
};

TEST_F(Relay, UnregisteredTargetIsRefusedWithoutConnecting) {
  FakePrinter printer(FakePrinter::Mode::echo);
  FakePrinter other(FakePrinter::Mode::echo);
  share(printer);
  service.send(Open{1, "127.0.0.1", other.port()});
  service.send(Open{2, "127.0.0.2", printer.port()});
  for (std::uint32_t id : {1u, 2u}) {
    auto refused = service.next_control();
    ASSERT_TRUE(refused && std::holds_alternative<OpenErr>(*refused));
    EXPECT_EQ(std::get<OpenErr>(*refused).stream_id, id);
    // Nothing the service sent comes back: a refusal must not echo a megabyte.
    EXPECT_EQ(std::get<OpenErr>(*refused).message.find("127.0.0"), std::string::npos);
  }
  EXPECT_FALSE(service.next(300ms));  // no Close follows
  // The one connection the printer saw is the bridge's look at its MQTT port after the registration.
  EXPECT_EQ(other.accepted(), 0);
  EXPECT_EQ(printer.accepted(), 1);
}

TEST_F(Relay, ConnectFailureNamesTheTarget) {
  FakePrinter printer(FakePrinter::Mode::echo);
  std::uint16_t nobody;
  {
    FakePrinter gone(FakePrinter::Mode::echo);
    nobody = gone.port();
  }
  share(printer, nobody);
  service.send(Open{3, "127.0.0.1", nobody});
  auto refused = service.next_control();
  ASSERT_TRUE(refused && std::holds_alternative<OpenErr>(*refused));
  EXPECT_EQ(std::get<OpenErr>(*refused).message, "connect 127.0.0.1:" + std::to_string(nobody) + ": Connection refused");
  EXPECT_FALSE(service.next(300ms));
}

TEST_F(Relay, BytesFlowBothWaysInOrder) {
  FakePrinter printer(FakePrinter::Mode::echo);
  share(printer);
  open(7, printer.port());
  const std::string sent = pattern(3 << 20);
  for (std::size_t at = 0; at < sent.size(); at += 40000) ASSERT_TRUE(service.send_data(7, std::string_view(sent).substr(at, 40000)));
  const std::string back = service.collect(7, sent.size());
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent);
  // Counted for the printer, with its open stream; gone with the connection.
  const auto printer_health = [&] { return bridge.state->printer_health()->view().at(0); };
  EXPECT_EQ(printer_health().link, PrinterLink::reachable);
  EXPECT_EQ(printer_health().streams, 1u);
  EXPECT_EQ(printer_health().bytes_to_printer, sent.size());
  EXPECT_EQ(printer_health().bytes_from_printer, sent.size());
  service.drop();
  EXPECT_TRUE(eventually([&] { return printer_health().streams == 0; }));
}

TEST_F(Relay, PrinterBytesComeAfterOpenOkInFramesOfAtMost32KiB) {
  const std::string greeting = pattern(100000);
  FakePrinter printer(FakePrinter::Mode::source, greeting);
  share(printer);
  service.send(Open{9, "127.0.0.1", printer.port()});
  ASSERT_EQ(service.next_control(), ControlMessage(OpenOk{9}));
  std::string got;
  while (got.size() < greeting.size()) {
    auto m = service.next();
    ASSERT_TRUE(m && !m->text);
    ASSERT_LE(m->bytes.size(), 5u + 32768u);
    got += m->bytes.substr(5);
  }
  EXPECT_TRUE(got == greeting);
}

TEST_F(Relay, ServiceCloseDrainsQueuedChunksThenCloses) {
  FakePrinter printer(FakePrinter::Mode::sink);
  share(printer);
  open(4, printer.port());
  service.send_data(4, "one,");
  service.send_data(4, "");
  service.send_data(4, "two,");
  service.send_data(4, "three");
  service.send(Close{4});
  EXPECT_EQ(service.next_control(), ControlMessage(Close{4}));
  EXPECT_EQ(printer.received(13), "one,two,three");
  EXPECT_TRUE(eventually([&] { return printer.open_connections() == 0; }));
  service.send_data(4, "late");  // for a stream that is gone: dropped silently
  service.send(protocol::Ping{});
  EXPECT_EQ(service.next_control(), ControlMessage(protocol::Pong{}));
}

TEST_F(Relay, PrinterHangUpEndsTheStreamWithClose) {
  FakePrinter printer(FakePrinter::Mode::sink);
  share(printer);
  open(5, printer.port());
  ASSERT_TRUE(eventually([&] { return printer.open_connections() == 1; }));
  printer.hang_up();
  EXPECT_EQ(service.next_control(), ControlMessage(Close{5}));
}

// The older stream ends; it must not take the newer one's entry with it.
// A service that opens an id still in use has lost track of it: both streams end, and after the end of the id
// nothing more comes for it, so that no live stream is ever announced as closed.
TEST_F(Relay, ReusedIdEndsBothStreamsAndNothingFollows) {
  FakePrinter printer(FakePrinter::Mode::echo);
  share(printer);
  open(6, printer.port());
  ASSERT_TRUE(service.send_data(6, "older"));
  EXPECT_EQ(service.collect(6, 5), "older");
  service.send(Open{6, "127.0.0.1", printer.port()});
  std::vector<ControlMessage> got;
  for (int i = 0; i < 2; ++i)
    if (auto m = service.next_control()) got.push_back(*m);
  EXPECT_EQ(std::count(got.begin(), got.end(), ControlMessage(Close{6})), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), ControlMessage(OpenErr{6, std::string(stream_id_in_use)})), 1);
  service.send_data(6, "after the end");
  EXPECT_FALSE(service.next(500ms)) << "a message for an id that has ended";
  EXPECT_TRUE(eventually([&] { return printer.open_connections() == 0; }));
  open(6, printer.port());  // the id is free again
}

// A printer port whose SYNs go unanswered: its accept queue is full and nobody accepts.
class DeafListener {
 public:
  DeafListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    // Linux queues one more than the backlog; the fillers take those places.
    for (int i = 0; i < 2; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(filler);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~DeafListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Accepts whatever the queue holds now and later, for `time`; gives how many connections came.
  int accept_for(std::chrono::milliseconds time) {
    int accepted = 0;
    const auto end = std::chrono::steady_clock::now() + time;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end) {
      if (const int c = ::accept(fd_, nullptr, nullptr); c >= 0) {
        ++accepted;
        ::close(c);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return accepted;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(Relay, CloseWhileThePrinterHasNotAnsweredGivesTheConnectUp) {
  FakePrinter printer(FakePrinter::Mode::echo);
  DeafListener camera;
  share(printer, camera.port());
  service.send(Open{3, "127.0.0.1", camera.port()});
  std::this_thread::sleep_for(300ms);  // the connect is under way
  service.send(protocol::Close{3});
  EXPECT_EQ(service.next_control(2s), ControlMessage(OpenErr{3, std::string(stream_given_up)}));
  // The queue empties: a connect still under way would now be answered (the kernel resends the SYN) and kept.
  EXPECT_EQ(camera.accept_for(4s), 2) << "only the fillers: the bridge kept trying";
  EXPECT_FALSE(service.next(200ms)) << "no OpenOk, no Close after the refusal";
}

// A camera that is off refuses its port; the printer still answers on MQTT and is reachable.
TEST_F(Relay, ARefusedCameraPortIsNamedAndLeavesThePrinterReachable) {
  FakePrinter printer(FakePrinter::Mode::echo);
  const std::uint16_t closed_port = FakePrinter(FakePrinter::Mode::echo).port();  // gone again: refuses
  share(printer, closed_port);
  ASSERT_TRUE(eventually([&] { return bridge.state->printer_health()->view().at(0).link == PrinterLink::reachable; }));
  service.send(Open{4, "127.0.0.1", closed_port});
  auto refused = service.next_control();
  ASSERT_TRUE(refused && std::holds_alternative<OpenErr>(*refused));
  const auto view = bridge.state->printer_health()->view().at(0);
  EXPECT_EQ(view.link, PrinterLink::reachable);
  EXPECT_EQ(view.camera_port, closed_port);
  EXPECT_EQ(view.camera, "Connection refused");
  open(5, printer.port());  // the MQTT port answers: the note about the camera stays until a camera stream works
  EXPECT_EQ(bridge.state->printer_health()->view().at(0).camera, "Connection refused");
}

TEST_F(Relay, FullQueueOfAStalledPrinterDoesNotDeadlockWhenItHangsUp) {
  FakePrinter stalled(FakePrinter::Mode::silent);
  FakePrinter echo(FakePrinter::Mode::echo);
  share(stalled, echo.port());
  open(1, stalled.port());
  open(2, echo.port());
  const std::string block = pattern(512 << 10);
  std::thread flood([&] {
    for (int i = 0; i < 100; ++i) service.send_data(1, block);
  });
  std::this_thread::sleep_for(1s);  // the queue and socket buffers fill; the read loop now waits for room
  stalled.hang_up();
  flood.join();
  service.send_data(2, "still alive");
  EXPECT_EQ(service.collect(2, 11), "still alive");
}

TEST_F(Relay, StopCutsEveryStreamOff) {
  FakePrinter printer(FakePrinter::Mode::echo);
  share(printer);
  open(1, printer.port());
  open(2, printer.port());
  ASSERT_TRUE(eventually([&] { return printer.open_connections() == 2; }));
  bridge.stop();
  EXPECT_TRUE(eventually([&] { return printer.open_connections() == 0; }));
}

TEST_F(Relay, DataBeforeOpenOkIsDropped) {
  FakePrinter printer(FakePrinter::Mode::sink);
  share(printer);
  service.send_data(8, "early");
  open(8, printer.port());
  service.send_data(8, "late");
  EXPECT_EQ(printer.received(4), "late");
}

// What waits for the service is bounded in bytes too: a thousand large texts are not a thousand small ones.
TEST(ConnectionSinkBounds, ControlMessagesAreBoundedInBytesAsWellAsCount) {
  boost::asio::io_context io;
  ConnectionSink sink(io.get_executor(), 1024, 64 * 1024);
  const ControlMessage large = OpenErr{1, std::string(20 * 1024, 'x')};
  int queued = 0;
  while (queued < 100 && sink.try_send(large)) ++queued;
  EXPECT_EQ(queued, 3);
  EXPECT_TRUE(sink.try_send(OpenErr{2, "short"})) << "the bytes that are left still serve";

  ConnectionSink tiny(io.get_executor(), 1024, 16);
  EXPECT_TRUE(tiny.try_send(large)) << "one message always fits an empty queue";
  EXPECT_FALSE(tiny.try_send(OpenErr{2, "short"}));
}

// One io_context's name lookups queue behind each other on a single thread, and a lookup cannot be called back
// once it has begun; the printer's address is a literal and must not join that queue.
TEST(RelayBesideLookups, OpenIsAnsweredWhileAnUpdateCheckWaitsForItsResolver) {
  SilentResolver dns(3);
  ASSERT_EQ(dns.error(), "");
  const bool entered = dns.run([] {
    FakeService service;
    FakePrinter printer(FakePrinter::Mode::echo);
    BridgeHarness bridge{service.url()};
    bridge.share({loopback_printer("P", printer.port())});
    ASSERT_TRUE(bridge.start());
    ASSERT_TRUE(service.next_control());  // Register
    boost::asio::co_spawn(bridge.runtime.executor(), check_update(update_manifest_url()), boost::asio::detached);
    std::this_thread::sleep_for(200ms);  // its lookup of the service's host has begun and hangs
    service.send(Open{1, "127.0.0.1", printer.port()});
    EXPECT_EQ(service.next_control(1s), ControlMessage(OpenOk{1}));
  });
  EXPECT_TRUE(entered) << dns.error();
}

// Over TLS the bridge cuts every message into records of its own: messages of every size around the record and
// frame limits must still arrive whole and in order, both ways.
TEST(RelayOverWss, MessagesOfEverySizeFlowBothWaysInOrder) {
  trust_test_ca();
  FakeService service(FakeService::Tls::trusted);
  BridgeHarness bridge(service.url());
  FakePrinter printer(FakePrinter::Mode::echo);
  bridge.share({loopback_printer("P", printer.port())});
  auto started = bridge.start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(service.next_control());  // Register
  service.send(Open{1, "127.0.0.1", printer.port()});
  ASSERT_EQ(service.next_control(), ControlMessage(OpenOk{1}));

  const std::string bytes = pattern(4 << 20);
  std::size_t at = 0;
  for (int round = 0; round < 8; ++round)
    for (std::size_t size : {1, 16371, 16372, 16384, 16385, 32759, 32768, 40000, 100000, 5})
      if (at + size <= bytes.size()) {
        ASSERT_TRUE(service.send_data(1, std::string_view(bytes).substr(at, size)));
        at += size;
      }
  const std::string back = service.collect(1, at);
  EXPECT_EQ(back.size(), at);
  EXPECT_TRUE(back == bytes.substr(0, at));
}

}  // namespace
}  // namespace tolvane
