/*
 * Drives the start-up scan through a fixture that swaps the local network and the host probe for
 * fixed answers, then reads the outcome from the shared state. The other tests cover what
 * surrounds the scan: parsing and selecting manually given printers, the log line that lists
 * printers, and the process's descriptor limit. Options must be changed before run(), which blocks
 * until the scan's coroutine has finished.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/descriptor_limit.hpp"
#include "app/launch_options.hpp"
#include "app/status_log.hpp"
#include "common/runtime.hpp"
#include "lan/discovery.hpp"
#include "state/status_texts.hpp"
#include "support/await.hpp"

namespace tolvane {
namespace {

// The start-up scan with the network replaced: only probing, against a list of "open" hosts.
struct Startup {
  explicit Startup(std::string key, std::vector<std::string> open_hosts, bool broken = false) {
    AppConfig config = AppConfig::defaults();
    config.bridge_token = std::move(key);
    state = std::make_shared<SharedState>(config);
    // Latches the flag: scanning may be over again by the time run() returns, so a later status
    // must not clear what was seen.
    state->set_observer([this](const AppStatus& s) { scanning_seen = scanning_seen || s.scanning; });
    options.listen_ports = {};
    options.local_net = [] { return LocalNet{"10.4.4", "10.4.4.4", std::nullopt}; };
    // Answers with one flag per host asked, in the order asked, so a position in the result stands
    // for the host at that position. With broken set, the probe throws instead.
    options.probe = [open_hosts, broken](const std::vector<std::string>& hosts) {
      if (broken) throw std::runtime_error("no threads");
      std::vector<bool> open;
      for (const auto& h : hosts) open.push_back(std::find(open_hosts.begin(), open_hosts.end(), h) != open_hosts.end());
      return open;
    };
  }
  void run() { testing::wait_for(runtime.executor(), autostart_bridge(state, runtime.blocking_executor(), options, std::chrono::milliseconds(10))); }

  Runtime runtime;
  std::shared_ptr<SharedState> state;
  ScanOptions options;
  std::atomic<bool> scanning_seen{false};
};

TEST(StartupScan, Outcomes) {
  {
    // A key of one blank counts as no key: the scan never starts, although a host would have
    // answered.
    Startup s(" ", {"10.4.4.9"});
    s.run();
    EXPECT_EQ(s.state->bridge_message(), texts::paste_key_then_save);
    EXPECT_FALSE(s.scanning_seen);
    EXPECT_TRUE(s.state->printers().empty());
  }
  {
    // A single printer found is selected without asking, and the message ends up empty. With two,
    // as in the next case, none is selected.
    Startup s("key", {"10.4.4.9"});
    s.run();
    EXPECT_TRUE(s.scanning_seen);
    EXPECT_EQ(s.state->status().selected_count, 1u);
    EXPECT_EQ(s.state->bridge_message(), "");
    EXPECT_FALSE(s.state->bridge_running());
  }
  {
    Startup s("key", {"10.4.4.9", "10.4.4.10"});
    s.run();
    EXPECT_EQ(s.state->printers().size(), 2u);
    EXPECT_EQ(s.state->status().selected_count, 0u);
  }
  {
    Startup s("key", {});
    s.run();
    EXPECT_EQ(s.state->bridge_message(), texts::no_printers_on_lan);
  }
  {
    // An exception from the probe must end as a message in the state, with the scanning flag
    // cleared again, and must not escape from run().
    Startup s("key", {"10.4.4.9"}, true);
    s.run();
    EXPECT_EQ(s.state->bridge_message(), texts::lan_scan_failed);
    EXPECT_FALSE(s.state->status().scanning);
  }
}

TEST(StartupScan, ManualPrintersStayListed) {
  Startup s("key", {"10.4.4.9"});
  // The port after the colon becomes the camera port, 322, while the MQTT port stays 8883. The
  // manual entry is listed after the one the scan found.
  s.options.manual_printers = {*manual_printer("192.168.9.9:322")};
  s.run();
  const auto printers = s.state->printers();
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[1], (DiscoveredPrinter{"manual-192.168.9.9", "Printer at 192.168.9.9", "Unknown", "192.168.9.9", "",
                                            8883, 322, 0, false}));
  // The result holds the arguments that matched no printer; an unmatched one does not stop the
  // others from being selected.
  EXPECT_EQ(apply_selection(*s.state, {"192.168.9.9", "nothing"}), std::vector<std::string>{"nothing"});
  EXPECT_EQ(s.state->status().selected_count, 1u);
  EXPECT_TRUE(apply_selection(*s.state, {"all"}).empty());
  EXPECT_EQ(s.state->status().selected_count, 2u);
  for (const char* bad : {"printer.local", "1.2.3.4:0", "1.2.3.4:99999", "1.2.3.4:x", ""})
    EXPECT_FALSE(manual_printer(bad)) << bad;
}

// What --printer holds an address to: another host, unless the tests' switch lets this machine through.
TEST(StartupScan, ManualPrintersAreOtherHostsOnTheLan) {
  const std::vector<OwnAddress> own = {{boost::asio::ip::make_address_v4("10.1.2.3"),
                                        boost::asio::ip::make_address_v4("10.1.2.255")}};
  struct Case {
    const char* argument;
    bool taken, taken_with_switch;
  };
  // The switch changes the answer just for loopback and this machine's own address. Unspecified,
  // link-local, multicast, broadcast and IPv6 addresses are refused either way.
  const Case cases[] = {
      {"10.1.2.4:322", true, true},      {"192.168.9.9", true, true},      {"127.0.0.1", false, true},
      {"127.0.0.1:22", false, true},     {"10.1.2.3", false, true},        {"0.0.0.0", false, false},
      {"0.1.2.3", false, false},         {"169.254.1.2", false, false},    {"224.0.0.1", false, false},
      {"239.255.255.250", false, false}, {"255.255.255.255", false, false}, {"10.1.2.255", false, false},
      {"::1", false, false},             {"[::1]:6000", false, false},
  };
  for (const auto& c : cases) {
    const auto plain = manual_printer(c.argument, {own, false});
    EXPECT_EQ(bool(plain), c.taken) << c.argument;
    EXPECT_EQ(bool(manual_printer(c.argument, {own, true})), c.taken_with_switch) << c.argument;
    if (!plain) {
      EXPECT_TRUE(plain.error().starts_with("--printer ")) << plain.error();
    }
  }
  EXPECT_EQ(manual_printer("127.0.0.1:22", {own, false}).error(),
            "--printer 127.0.0.1:22: not a printer's address on the LAN (127.0.0.1 is a loopback address of this machine)");
}

// Names and models come from SSDP answers on the LAN: a device must not forge or garble a log line.
TEST(StartupScan, LoggedPrinterListIsEscaped) {
  const std::vector<DiscoveredPrinter> printers = {
      {"01P\x1b[31m", "X1\r\n[info] bridge running: Bridge active", "BL-P001\x07", "10.0.0.5", "", 8883, 6000, 0, true}};
  EXPECT_EQ(describe_printers(printers),
            "1: X1\\r\\n[info] bridge running: Bridge active [01P\\x1b[31m] 10.0.0.5 BL-P001\\x07 (selected)");
}

// A crowded LAN makes one short line: the count and the first few.
TEST(StartupScan, LoggedPrinterListIsCutShort) {
  // Default entries have empty ids, hence the empty brackets. Five are shown, P0 to P4, so the
  // tail counts 254 - 5 = 249.
  std::vector<DiscoveredPrinter> printers(254);
  for (std::size_t i = 0; i < printers.size(); ++i) printers[i].name = "P" + std::to_string(i);
  const std::string line = describe_printers(printers);
  EXPECT_TRUE(line.starts_with("254: P0 [] ")) << line;
  EXPECT_NE(line.find("P4 []"), std::string::npos) << line;
  EXPECT_EQ(line.find("P5 []"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("; and 249 more")) << line;
  // Exactly as many printers as are shown leaves nothing to count, so the tail must be absent.
  printers.resize(printers_logged);
  EXPECT_EQ(describe_printers(printers).find("more"), std::string::npos);
}

// A desktop session's usual soft limit (1,024) would run out before the service's stream limit.
TEST(DescriptorLimit, RaisedToWhatIsWantedWithinTheHardLimit) {
  // The limit belongs to the whole process, so it is saved here and put back at the end. Once it
  // is lowered the checks are EXPECT, not ASSERT, so that a failure still reaches the restoring
  // call.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(saved.rlim_max, rlim_t{2048}) << "this machine's hard limit is too low for the test";
  rlimit low = saved;
  // Lowers just the soft limit; an unprivileged process could not raise a lowered hard limit
  // again.
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  EXPECT_EQ(raise_descriptor_limit(2048), 2048u);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, rlim_t{2048});
  EXPECT_EQ(raise_descriptor_limit(1024), 2048u);  // never lowered
  // RLIM_INFINITY is the largest rlim_t, so adding 1 to it would wrap to 0 and ask for nothing.
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(raise_descriptor_limit(saved.rlim_max + 1), saved.rlim_max);
  }

  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace tolvane
