/*
 * Checks how per-printer link state is derived, reported and logged, first on PrinterHealth alone
 * and then through a running bridge. The unit tests feed it connect results, failures and traffic
 * counts by address, then compare view(), due_for_check() and the captured log. The LAN test puts
 * a listener in a network namespace and reads the state back through the command table, so the
 * bridge's periodic check drives every change. In both logging tests the capture is created before
 * the events, since its exact lines are compared at the end.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands.hpp"
#include "state/printer_health.hpp"
#include "support/bridge_harness.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"

namespace tolvane {
namespace {

using namespace testing;

// The id feeds three fields and is therefore copied, while the address is used once and moved. The
// derived name explains the doubled word in expected log lines: spec("A", ...) is named "Printer
// A" and logs as "printer Printer A".
protocol::PrinterSpec spec(std::string id, std::string ip) {
  return protocol::PrinterSpec{id, "Printer " + id, "SN-" + id, std::move(ip), 8883, 6000};
}

// Each event moves one printer's state; a line is logged and `since` restamped only when the state changes, never
// when the same state is reported again (every check reports).
TEST(PrinterHealth, StatesFollowEventsAndEachChangeIsLoggedOnce) {
  LogCapture log{log_target::printers};
  std::int64_t now = 1000;
  PrinterHealth health({spec("A", "10.0.0.5"), spec("B", "10.0.0.6")}, [&] { return now; });
  // Before any event a printer must look exactly like what unknown_health gives for the same spec.
  EXPECT_EQ(health.view()[0], unknown_health({spec("A", "10.0.0.5")})[0]);

  // What the first printer must look like after the event; `lines` is the running total of the
  // log, not the count added by this step.
  struct Step {
    std::function<void()> event;
    PrinterLink link;
    std::string detail;
    std::int64_t since;
    std::size_t lines;
  };
  // The clock advances by 10 after each step, so step i runs at 1000 + 10 * i. Step 3 runs at 1030
  // with a new failure reason: the detail is replaced, but `since` stays 1020 and no line is added
  // because the link is still unreachable. Step 5 names an address that matches no printer and
  // must change nothing.
  const std::vector<Step> steps = {
      {[&] { health.connected("10.0.0.5"); }, PrinterLink::reachable, "", 1000, 1},
      {[&] { health.connected("10.0.0.5"); }, PrinterLink::reachable, "", 1000, 1},
      {[&] { health.connect_failed("10.0.0.5", "Connection refused"); }, PrinterLink::unreachable,
       "Connection refused", 1020, 2},
      {[&] { health.connect_failed("10.0.0.5", "No route to host"); }, PrinterLink::unreachable, "No route to host",
       1020, 2},
      {[&] { health.not_reading("10.0.0.5", "stream 4 closed"); }, PrinterLink::not_reading, "stream 4 closed", 1040,
       3},
      {[&] { health.connect_failed("10.0.0.9", "an address no printer has"); }, PrinterLink::not_reading,
       "stream 4 closed", 1040, 3},
      {[&] { health.connected("10.0.0.5"); }, PrinterLink::reachable, "", 1060, 4},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].event();
    const auto a = health.view()[0];
    EXPECT_EQ(a.link, steps[i].link) << "step " << i;
    EXPECT_EQ(a.detail, steps[i].detail) << "step " << i;
    EXPECT_EQ(a.since, steps[i].since) << "step " << i;
    EXPECT_EQ(log.lines().size(), steps[i].lines) << "step " << i;
    now += 10;
  }
  // No event named B's address, so it must still be unknown: events touch only the printer they
  // match.
  EXPECT_EQ(health.view()[1].link, PrinterLink::unknown);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "printer Printer A (10.0.0.5) is reachable",
                             "printer Printer A (10.0.0.5) is not reachable: Connection refused",
                             "printer Printer A (10.0.0.5) is not reading: stream 4 closed",
                             "printer Printer A (10.0.0.5) is reachable",
                         }));
}

TEST(PrinterHealth, PrintersWithMovingStreamsAreReachableWithoutALook) {
  PrinterHealth health({spec("A", "10.0.0.5"), spec("B", "10.0.0.6"), spec("C", "10.0.0.7")});
  // A and C start out unreachable, so a later reachable state for A can only come from its
  // traffic.
  health.connect_failed("10.0.0.5", "Connection refused");
  health.connect_failed("10.0.0.7", "Connection refused");
  auto a = health.traffic("10.0.0.5");
  auto c = health.traffic("10.0.0.7");
  a->streams = 1;
  a->from_printer += 100;
  c->streams = 1;  // open, but nothing moved
  const auto ips = [](const std::vector<protocol::PrinterSpec>& printers) {
    std::vector<std::string> out;
    for (const auto& p : printers) out.push_back(p.lan_ip);
    return out;
  };
  // A is left out because its byte count grew; B has no traffic and C has an open stream without
  // bytes, so both still need a look. The call also remembers the counts, which is why the same
  // question asked again below lists A.
  EXPECT_EQ(ips(health.due_for_check()), (std::vector<std::string>{"10.0.0.6", "10.0.0.7"}));
  EXPECT_EQ(health.view()[0].link, PrinterLink::reachable);
  EXPECT_EQ(health.view()[2].link, PrinterLink::unreachable);
  // Nothing moved since: A is due again.
  EXPECT_EQ(ips(health.due_for_check()), (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7"}));
}

// A printer in a namespace of its own answers, then refuses, then its link goes down: the bridge's looks follow
// within a check period, with the system's reason, and the log has a line per change only.
TEST(PrinterHealthOnALan, LooksFollowAPrinterThatRefusesThenVanishes) {
  LanNamespaces lan({50});
  if (!lan.error().empty()) GTEST_SKIP() << lan.error();
  const std::string printer_ip = std::string(LanNamespaces::prefix) + ".50";
  namespace asio = boost::asio;
  // This context is never run and nothing accepts: the kernel completes connections from the
  // listen backlog, which is enough for a connect to succeed.
  asio::io_context printer_io;
  std::unique_ptr<asio::ip::tcp::acceptor> printer;
  // A socket stays in the namespace of the thread that created it, so the acceptor can be closed
  // later from another thread. The join makes sure it listens before the bridge starts looking.
  lan.in_lan([&] {
    printer = std::make_unique<asio::ip::tcp::acceptor>(
        printer_io, asio::ip::tcp::endpoint(asio::ip::make_address(printer_ip), 8883));
  }).join();

  LogCapture log{log_target::printers};
  lan.in_host([&] {
    FakeService service;
    BridgeHarness bridge{service.url()};
    // One look a second, each given up after half a second; the 3s waits below leave room for
    // about three looks.
    bridge.options.printer_check = {.period = 1s, .limit = 500ms};
    bridge.share({DiscoveredPrinter{"P", "Lab printer", "X1C", printer_ip, "SN-P", 8883, 6000, 0, false}});
    ASSERT_TRUE(bridge.start());
    CommandContext context;
    context.state = bridge.state;
    CommandTable commands(context);
    // The answer is read as soon as invoke returns, so the callback must have run by then. A
    // failed command leaves the object empty.
    const auto printer_view = [&] {
      boost::json::object view;
      commands.invoke("get_printer_health", boost::json::object{}, [&](CommandResult answer) {
        if (answer) view = answer->as_array().at(0).as_object();
      });
      return view;
    };
    // A missing or non-string field reads as an empty string, so polling simply goes on instead of
    // throwing.
    const auto field = [&](std::string_view name) {
      const auto view = printer_view();
      const auto* value = view.if_contains(name);
      return value && value->is_string() ? std::string(value->as_string()) : std::string();
    };
    const auto link_is = [&](std::string_view link) {
      return eventually([&] { return field("link") == link; }, 3s);
    };

    EXPECT_TRUE(link_is("reachable")) << boost::json::serialize(printer_view());

    // The address is still up but the port has no listener, so the kernel refuses at once and the
    // reason is exact.
    printer->close();
    EXPECT_TRUE(link_is("unreachable")) << boost::json::serialize(printer_view());
    EXPECT_EQ(field("detail"), "Connection refused");
    EXPECT_GT(printer_view().at("since").as_int64(), 1'700'000'000);

    ASSERT_EQ(run_set_up({"ip -n tblan" + std::to_string(::getpid()) + " link set tbl" + std::to_string(::getpid()) +
                          " down"},
                         "a dead link"),
              "");
    // The new reason depends on the system, so only the disappearance of the old one is awaited;
    // the link itself must stay unreachable.
    EXPECT_TRUE(eventually([&] { return field("detail") != "Connection refused"; }, 3s));
    EXPECT_EQ(field("link"), "unreachable") << boost::json::serialize(printer_view());
    std::this_thread::sleep_for(2s);  // more looks, no more lines

    bridge.stop();
    // Stopping resets the state to unknown, and the log compared below shows that this reset
    // writes no line.
    EXPECT_EQ(field("link"), "unknown");
  }).join();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "printer Lab printer (" + printer_ip + ") is reachable",
                             "printer Lab printer (" + printer_ip + ") is not reachable: Connection refused",
                         }));
}

}  // namespace
}  // namespace tolvane
