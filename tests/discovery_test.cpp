/*
 * Checks how printers are found on the LAN, from single parsers up to whole scans. The first tests
 * feed fixed text to the SSDP, address and gateway parsers and compare the results with tables.
 * The Scan tests replace the network facts and the port probe with lambdas, and follow a result
 * through scan_lan and scan_printers into SharedState. The last group runs scan_lan on real
 * sockets inside network namespaces, where a responder or a listening socket plays the printers.
 * Those scans run through scan_in_host, which must join its thread before the outcome is read.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <mutex>

#include "common/runtime.hpp"
#include "lan/discovery.hpp"
#include "support/await.hpp"
#include "support/netns.hpp"
#include "support/ssdp_responder.hpp"

namespace tolvane {
namespace {

using testing::printer_reply;
using testing::reply;

// The gateway is .2 and not .1, so a refusal of .2 can only come from the gateway rule, not from
// the fixed refusal of .1 and .254.
const LocalNet home_net{"192.168.1", "192.168.1.37", "192.168.1.2"};


// Each row gives a datagram, the address it came from and the printer expected, or nullopt where
// the datagram must be dropped. The last three addresses of home_net (.1, the gateway .2 and the
// host .37) each have their own row.
TEST(SsdpDatagram, Parsing) {
  struct Case {
    const char* name;
    std::string text;
    std::string source;
    std::optional<DiscoveredPrinter> expected;
  };
  // Fills in what no datagram changes: the MQTT port 8883 and an unselected printer.
  auto printer = [](std::string id, std::string name, std::string model, std::string ip, std::string serial,
                    std::uint16_t camera, std::int32_t signal) {
    return DiscoveredPrinter{id, name, model, ip, serial, 8883, camera, signal, false};
  };
  // The rows fix the fallbacks. Without a USN the id is "bambu-" plus the address and the serial
  // stays empty. Without a DevName the name is "Bambu " plus the model, which leaves a trailing
  // space when the model is missing too, while the model itself becomes "Bambu". A model
  // containing BL-P001 or X1 gives camera port 322, others 6000. A name ends at its next colon, so
  // "Lab: left" becomes "Lab", and a signal that is no number counts as 0.
  const Case cases[] = {
      {"location url", reply("Location: http://192.168.1.50:8080/desc.xml\r\nUSN: <01S00C>\r\nDevName.bambu.com: Shop\r\n"
                             "DevModel.bambu.com: C11\r\nDevSignal.bambu.com: -45\r\n"),
       "192.168.1.99", printer("01S00C", "Shop", "C11", "192.168.1.50", "01S00C", 6000, -45)},
      {"bare location", reply("Location: 192.168.1.50\r\nUSN: S1\r\n"), "192.168.1.99",
       printer("S1", "Bambu ", "Bambu", "192.168.1.50", "S1", 6000, 0)},
      {"location in capitals ignored", reply("LOCATION: 192.168.1.50\r\n"), "192.168.1.60",
       printer("bambu-192.168.1.60", "Bambu ", "Bambu", "192.168.1.60", "", 6000, 0)},
      {"https and repeated prefixes", reply("Location:Location: https://192.168.1.51/x\r\n"), "192.168.1.99",
       printer("bambu-192.168.1.51", "Bambu ", "Bambu", "192.168.1.51", "", 6000, 0)},
      {"model names the camera port", reply("DevModel.bambu.com: BL-P001\r\n"), "192.168.1.60",
       printer("bambu-192.168.1.60", "Bambu BL-P001", "BL-P001", "192.168.1.60", "", 322, 0)},
      {"x1 in any case", reply("DevModel.bambu.com: 3DPrinter-X1-Carbon\r\n"), "192.168.1.60",
       printer("bambu-192.168.1.60", "Bambu 3DPrinter-X1-Carbon", "3DPrinter-X1-Carbon", "192.168.1.60", "", 322, 0)},
      {"name with a colon, junk signal", reply("DevName.bambu.com: Lab: left\r\nDevSignal.bambu.com: strong\r\n"),
       "192.168.1.61", printer("bambu-192.168.1.61", "Lab", "Bambu", "192.168.1.61", "", 6000, 0)},
      {"plus sign and later lines win", reply("DevSignal.bambu.com: +12\r\nUSN: A\r\nUSN: <<B>>\r\n"), "192.168.1.62",
       printer("B", "Bambu ", "Bambu", "192.168.1.62", "B", 6000, 12)},
      {"maker name only with a capital", "NOTIFY\r\nServer: Bambu\r\n", "192.168.1.63", std::nullopt},
      {"unrelated device", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n", "192.168.1.64", std::nullopt},
      {"multicast echo", reply("Location: 239.255.255.250\r\n"), "192.168.1.65", std::nullopt},
      {"not UTF-8", reply("DevName.bambu.com: \xff\xfe\r\n"), "192.168.1.66", std::nullopt},
      {"gateway", reply(""), "192.168.1.2", std::nullopt},
      {"the host itself", reply(""), "192.168.1.37", std::nullopt},
      {".1 of the host's net", reply("Location: 192.168.1.1\r\n"), "192.168.1.99", std::nullopt},
      // A Location is believed only for another host of the /24; otherwise the sender is the printer.
      {"location on another net", reply("Location: http://10.0.0.254/\r\n"), "192.168.1.99",
       printer("bambu-192.168.1.99", "Bambu ", "Bambu", "192.168.1.99", "", 6000, 0)},
      {"link-local location", reply("Location: http://169.254.169.254/latest\r\n"), "192.168.1.99",
       printer("bambu-192.168.1.99", "Bambu ", "Bambu", "192.168.1.99", "", 6000, 0)},
      {"broadcast location", reply("Location: 192.168.1.255\r\n"), "192.168.1.99",
       printer("bambu-192.168.1.99", "Bambu ", "Bambu", "192.168.1.99", "", 6000, 0)},
      {"location by name", reply("Location: http://printer.local/\r\n"), "192.168.1.99",
       printer("bambu-192.168.1.99", "Bambu ", "Bambu", "192.168.1.99", "", 6000, 0)},
      {"answer from another net", reply("Location: 192.168.1.50\r\n"), "10.0.0.1", std::nullopt},
      // 127 bytes, then a two-byte character across the limit: cut before it.
      {"long texts", reply("USN: " + std::string(127, 's') + "\u00e9s\r\nDevName.bambu.com: " + std::string(128, 'n') +
                           "x\r\nDevModel.bambu.com: X1" + std::string(126, 'm') + "\u00e9\r\n"),
       "192.168.1.60",
       printer(std::string(127, 's'), std::string(128, 'n'), "X1" + std::string(126, 'm'), "192.168.1.60",
               std::string(127, 's'), 322, 0)},
      {"long model in the default name", reply("DevModel.bambu.com: " + std::string(130, 'm') + "\r\n"), "192.168.1.60",
       printer("bambu-192.168.1.60", "Bambu " + std::string(122, 'm'), std::string(128, 'm'), "192.168.1.60", "", 6000, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ssdp_datagram(c.text, c.source, home_net), c.expected) << c.name;
}

// The byte count covers the empty line that ends the headers: 119 bytes of header lines and 2 for
// the last CR LF. The port passed in appears only in HOST, so the text differs between ports 1900
// and 1990.
TEST(SsdpDatagram, SearchMessageIsExact) {
  const std::string m = ssdp_search_message(1990);
  EXPECT_EQ(m.size(), 121u);
  EXPECT_EQ(m, "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
               "ST: urn:bambulab-com:device:3dprinter:1\r\n\r\n");
}

TEST(Discovery, BlockedAddresses) {
  struct Case {
    const char* ip;
    bool blocked;
  };
  const Case cases[] = {
      {"192.168.1.50", false}, {"192.168.1.1", true},    {"192.168.1.254", true}, {"192.168.1.2", true},
      {"192.168.1.37", true},  {"127.0.0.9", true},      {"0.0.0.0", true},       {"255.255.255.255", true},
      {"224.0.0.1", true},     {"10.0.0.1", false},      {"printer.local", true}, {"192.168.1", true},
      {"192.168.01.5", true},  {"192.168.1.50 ", true},  {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blocked_ip(c.ip, home_net), c.blocked) << c.ip;
  // Without a known prefix there is no own .1 to refuse, so the same address that was blocked
  // above is let through.
  EXPECT_FALSE(is_blocked_ip("192.168.1.1", LocalNet{}));

  // The range runs from .1 to .254, so the router addresses belong to the net even though
  // is_blocked_ip refuses them as printers.
  for (const char* on : {"192.168.1.1", "192.168.1.50", "192.168.1.254"}) EXPECT_TRUE(is_on_local_net(on, home_net)) << on;
  for (const char* off : {"192.168.1.0", "192.168.1.255", "192.168.10.5", "192.168.2.50", "10.0.0.5", "192.168.1",
                          "192.168.1.050", ""})
    EXPECT_FALSE(is_on_local_net(off, home_net)) << off;
  EXPECT_FALSE(is_on_local_net("192.168.1.50", LocalNet{}));  // no /24 known: nothing is on it
}

TEST(Discovery, GatewayParsers) {
  // The IPv6 gateway on the earlier line is passed over, and the spaces and carriage return around
  // the IPv4 one are trimmed.
  EXPECT_EQ(parse_route_get_default("   route to: default\ndestination: default\n  gateway: fe80::1\r\n"
                                    "  gateway: 192.168.1.1  \r\n  interface: en0\n"),
            "192.168.1.1");
  EXPECT_EQ(parse_route_get_default("route: writing to routing socket: not in table\n"), std::nullopt);
  // The key is matched in lower case only.
  EXPECT_EQ(parse_route_get_default("Gateway: 10.0.0.1\n"), std::nullopt);

  // Addresses in this table are hex in little-endian byte order: 0101A8C0 read backwards by bytes
  // is C0 A8 01 01, or 192.168.1.1. The first row is the route to the subnet itself and must be
  // skipped, since its destination is not zero. The default route also needs the gateway bit in
  // its flags, set in 0003 but not in 0001.
  const std::string proc =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_EQ(parse_proc_net_route(proc), "192.168.1.1");
  EXPECT_EQ(parse_proc_net_route("Iface\tDestination\tGateway\n"), std::nullopt);
  EXPECT_EQ(parse_proc_net_route("h\neth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\n"), std::nullopt);  // not via a gateway
}

// Phase 3 alone, with the network facts and the probe replaced: nothing leaves the machine.
ScanOptions probe_only(std::function<std::vector<bool>(const std::vector<std::string>&)> probe) {
  // The probe must return one bool for each host it is given, in the same order, because the scan
  // matches answers to hosts by position.
  ScanOptions options;
  options.listen_ports = {};
  // The gateway .9 and the host .37 differ from .1 and .254, so four separate addresses are left
  // out of the probing.
  options.local_net = [] { return LocalNet{"10.1.2", "10.1.2.37", "10.1.2.9"}; };
  options.probe = std::move(probe);
  return options;
}

TEST(Scan, ProbesTheSubnetInGroupsAndSortsByName) {
  // Both vectors are filled without a lock, so the test relies on the groups being probed one
  // after another.
  std::vector<std::size_t> groups;
  std::vector<std::string> asked;
  auto options = probe_only([&](const std::vector<std::string>& hosts) {
    groups.push_back(hosts.size());
    asked.insert(asked.end(), hosts.begin(), hosts.end());
    std::vector<bool> open;
    // These three are chosen so that order by text differs from order by number: as names, .100
    // comes before .20 and .20 before .5.
    for (const auto& h : hosts) open.push_back(h == "10.1.2.20" || h == "10.1.2.100" || h == "10.1.2.5");
    return open;
  });
  auto found = scan_lan(options);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  // A host known only by its open port has no SSDP texts: its id is "manual-" plus the address,
  // its model is "Unknown", its serial is empty and its camera port is 6000.
  EXPECT_EQ((*found)[0], (DiscoveredPrinter{"manual-10.1.2.100", "Printer at 10.1.2.100", "Unknown", "10.1.2.100", "",
                                            8883, 6000, 0, false}));
  EXPECT_EQ((*found)[1].ip, "10.1.2.20");
  EXPECT_EQ((*found)[2].ip, "10.1.2.5");
  EXPECT_EQ(asked.size(), 250u);  // 254 less .1, .254, the gateway and the host itself
  for (const char* skipped : {"10.1.2.1", "10.1.2.254", "10.1.2.9", "10.1.2.37"})
    EXPECT_EQ(std::count(asked.begin(), asked.end(), skipped), 0) << skipped;
  // Seven full groups make 224 hosts, and the last one holds the remaining 26 of the 250.
  EXPECT_EQ(groups, (std::vector<std::size_t>{32, 32, 32, 32, 32, 32, 32, 26}));
}

TEST(Scan, NoLocalAddressMeansNoProbing) {
  // This probe calls every host open, so an empty result shows that no host was offered to it.
  auto options = probe_only([](const auto& hosts) { return std::vector<bool>(hosts.size(), true); });
  options.local_net = [] { return LocalNet{}; };
  auto found = scan_lan(options);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

// Four scans share one state: one printer, two, a changed pair, then none. Each result replaces
// the stored list, while the selection of a printer found again carries over by its id.
TEST(Scan, ScanPrintersStoresTheListSelectsASoleOneAndKeepsSelections) {
  Runtime runtime;
  auto state = std::make_shared<SharedState>(AppConfig::defaults());
  // Atomic because the observer may run on one of the runtime's threads while the test reads the
  // flag.
  std::atomic<bool> scanning_seen{false};
  // Once true the flag stays true, so a scanning phase that is over by the time the scan returns
  // is still seen.
  state->set_observer([&](const AppStatus& s) { scanning_seen = scanning_seen || s.scanning; });
  std::vector<std::string> open_hosts = {"10.1.2.20"};
  // Captures open_hosts by reference, so assigning to that vector between scans changes which
  // hosts the next scan finds.
  auto options = probe_only([&](const std::vector<std::string>& hosts) {
    std::vector<bool> open;
    for (const auto& h : hosts) open.push_back(std::count(open_hosts.begin(), open_hosts.end(), h) > 0);
    return open;
  });
  auto scan = [&] { return testing::wait_for(runtime.executor(), scan_printers(state, runtime.blocking_executor(), options)); };
  auto sole = scan();
  ASSERT_TRUE(sole);
  ASSERT_EQ(sole->size(), 1u);
  EXPECT_TRUE(sole->front().selected) << "the only printer found is selected";
  EXPECT_TRUE(scanning_seen);

  open_hosts = {"10.1.2.20", "10.1.2.21"};
  ASSERT_TRUE(scan());
  // Both selections are set explicitly, so the next check does not depend on what the first two
  // scans chose.
  state->set_printer_selected("manual-10.1.2.20", false);
  state->set_printer_selected("manual-10.1.2.21", true);
  // Now .20 is gone, .21 is known and selected, and .22 is new. Only .21 may come back selected:
  // with two printers found, the rule for a sole one does not apply.
  open_hosts = {"10.1.2.21", "10.1.2.22"};
  auto again = scan();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_TRUE((*again)[0].selected);
  EXPECT_FALSE((*again)[1].selected);
  EXPECT_EQ(*again, state->printers());
  EXPECT_FALSE(state->status().scanning);

  // A scan that succeeds but finds nothing empties the stored list, unlike the failed scan in the
  // next test, which leaves it alone.
  open_hosts.clear();
  auto none = scan();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(state->printers().empty());
}

// An exception from the probe must come back as an error carrying its message. The scanning flag
// must be cleared on this path too, or the status would show a scan that has already ended.
TEST(Scan, AbnormalEndIsAFailureAndClearsScanning) {
  Runtime runtime;
  auto state = std::make_shared<SharedState>(AppConfig::defaults());
  // Put in beforehand to show that a failed scan does not overwrite the printers found earlier.
  DiscoveredPrinter kept;
  kept.id = "kept";
  state->set_printers({kept});
  auto options = probe_only([](const auto&) -> std::vector<bool> { throw std::runtime_error("cannot start probe"); });
  auto outcome = testing::wait_for(runtime.executor(), scan_printers(state, runtime.blocking_executor(), options));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "cannot start probe");
  EXPECT_FALSE(state->status().scanning);
  EXPECT_EQ(state->printers().size(), 1u);
}

// ---- real sockets, inside network namespaces made by the test

using testing::LanNamespaces;
using testing::SsdpResponder;



// Runs scan_lan on a thread inside the host's namespace and hands back its result. With
// hold_port_1900 another socket occupies UDP port 1900 for the whole scan.
Result<std::vector<DiscoveredPrinter>> scan_in_host(const LanNamespaces& lan, ScanOptions options,
                                                    bool hold_port_1900 = false) {
  // Optional because the result exists only after the thread has run; the join below makes it
  // filled and visible before it is moved out.
  std::optional<Result<std::vector<DiscoveredPrinter>>> outcome;
  lan.in_host([&] {
    int holder = -1;
    if (hold_port_1900) {
      // Bound without SO_REUSEADDR, so the scan cannot share the port with it.
      holder = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(1900);
      ::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    outcome.emplace(scan_lan(options));
    // Closed only after the scan has returned, as closing it earlier would free port 1900 again.
    if (holder >= 0) ::close(holder);
  }).join();
  return std::move(*outcome);
}

// Sets only the window; the network facts and the probe stay the real ones, unlike in probe_only.
ScanOptions short_window() {
  ScanOptions options;
  options.window = std::chrono::milliseconds(1500);
  return options;
}

TEST(ScanInNamespaces, FindsSsdpPrintersAndDropsBlockedOnes) {
  LanNamespaces lan({});
  ASSERT_EQ(lan.error(), "");
  // Five answers, of which three name addresses that can be no printer: the gateway .1, .254 and
  // the host's own .37. The later "Attic" is listed before "Workshop" because the list is sorted
  // by name.
  SsdpResponder responder(lan, {
      printer_reply("10.213.7.50", "SN-B", "Workshop"),
      printer_reply("10.213.7.60", "SN-A", "Attic"),
      printer_reply("10.213.7.1", "SN-GW", "Gateway"),
      printer_reply("10.213.7.254", "SN-254", "Top"),
      printer_reply("10.213.7.37", "SN-SELF", "Self"),
  });
  auto found = scan_in_host(lan, short_window());
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (DiscoveredPrinter{"SN-A", "Attic", "X1C", "10.213.7.60", "SN-A", 8883, 322, 0, false}));
  EXPECT_EQ((*found)[1].name, "Workshop");
  ASSERT_FALSE(responder.searches().empty());
  // The search names port 1900 in its HOST line when that port was free to listen on.
  EXPECT_EQ(responder.searches().front(), ssdp_search_message(1900));
}

// A printer is listed where its answer came from unless its Location names another host of the scanning
// host's own /24; nothing outside that /24 is ever listed, whatever the answer claims.
TEST(ScanInNamespaces, LocationOnlyWithinTheLocalNetwork) {
  LanNamespaces lan({2});
  ASSERT_EQ(lan.error(), "");
  const auto located = [](const std::string& location, const std::string& serial) {
    return reply("Location: " + location + "\r\nUSN: " + serial + "\r\nDevName.bambu.com: " + serial + "\r\n");
  };
  // All six answers come from 10.213.7.2. Only .60 and .70 are usable Locations; .70 is named
  // twice, so the later answer has to replace the earlier one.
  SsdpResponder responder(lan,
                          {
                              located("http://192.0.2.10/", "off-lan"),
                              located("http://169.254.169.254/latest", "metadata"),
                              located("http://10.213.7.60:8080/desc.xml", "neighbour"),
                              located("http://10.213.7.255/", "broadcast"),
                              located("10.213.7.70", "first-at-70"),
                              located("10.213.7.70", "second-at-70"),
                          },
                          "10.213.7.2");
  auto found = scan_in_host(lan, short_window());
  ASSERT_TRUE(found) << found.error();
  std::map<std::string, std::string> by_ip;
  // Names at the same address are joined with a comma, so a duplicate would show as
  // "first-at-70,second-at-70" and not vanish in the map.
  for (const auto& p : *found) by_ip[p.ip] += (by_ip[p.ip].empty() ? "" : ",") + p.name;
  // The three answers that name no usable host of the /24 all stand for the sender: the last of them stays.
  EXPECT_EQ(by_ip, (std::map<std::string, std::string>{
                       {"10.213.7.2", "broadcast"}, {"10.213.7.60", "neighbour"}, {"10.213.7.70", "second-at-70"}}));
}

// Answers from outside the /24 are no printers of this LAN.
TEST(ScanInNamespaces, AnswersFromOutsideTheLocalNetworkAreIgnored) {
  LanNamespaces lan({});
  ASSERT_EQ(lan.error(), "");
  // Gives the LAN side a second address outside the scanned /24, from which the responder below
  // sends.
  ASSERT_EQ(lan.add_lan_address("192.0.2.7/24"), "");
  SsdpResponder responder(lan, {printer_reply("10.213.7.50", "SN-OUT", "Outsider"), reply("USN: bare\r\n")}, "192.0.2.7");
  auto found = scan_in_host(lan, short_window());
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty()) << found->front().ip;
}

// Peak resident memory of this process in kB, or -1 where /proc has no such line. The peak never
// falls, so a difference between two readings shows only growth beyond the earlier peak.
long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// One host floods the scan with distinct answers (new serials, names longer than the limit, Locations on and
// off the LAN): the list keeps at most one printer per address of the /24, with its texts cut.
TEST(ScanInNamespaces, FloodOfDistinctAnswersKeepsOnePrinterPerAddress) {
  LanNamespaces lan({2});
  ASSERT_EQ(lan.error(), "");
  // 127 bytes, then a two-byte character across the 128-byte limit.
  const std::string long_text = std::string(127, 'n') + "\u00e9" + std::string(200, 'n');
  auto flood_reply = [&](std::size_t i) {
    const std::string location = i % 3 == 0   ? "http://192.0.2." + std::to_string(i % 250) + "/"
                                 : i % 3 == 1 ? "http://10.213.7." + std::to_string(i % 256) + "/"
                                              : "";
    return reply((location.empty() ? "" : "Location: " + location + "\r\n") + "USN: SN-" + std::to_string(i) + long_text +
                 "\r\nDevName.bambu.com: " + long_text + "\r\nDevModel.bambu.com: " + long_text + "\r\n");
  };
  SsdpResponder responder(lan, {}, "10.213.7.2", 300000, flood_reply);
  const long before = peak_memory_kib();
  auto found = scan_in_host(lan, short_window());
  const long after = peak_memory_kib();
  std::cout << "flood: peak memory " << before << " kB before the scan, " << after << " kB after; "
            << (found ? found->size() : 0) << " printers kept\n";
  ASSERT_TRUE(found) << found.error();
  // A /24 has 254 host addresses, which bounds the list however many answers arrive.
  EXPECT_LE(found->size(), 254u);
  // More than one entry shows that the Locations within the LAN were used, and not just the
  // sender's own address.
  EXPECT_GT(found->size(), 1u);
  std::set<std::string> addresses;
  for (const auto& p : *found) {
    EXPECT_TRUE(p.ip.starts_with("10.213.7.")) << p.ip;
    EXPECT_FALSE(is_blocked_ip(p.ip, LocalNet{"10.213.7", "10.213.7.37", "10.213.7.1"})) << p.ip;
    EXPECT_TRUE(addresses.insert(p.ip).second) << p.ip;
    // Cutting at 128 bytes would split the two-byte character, so the text ends before it, at 127.
    EXPECT_EQ(p.name, std::string(127, 'n'));
    EXPECT_EQ(p.model, std::string(127, 'n'));
    // The serial starts with "SN-" and a number, which moves the two-byte character past the
    // limit; the cut then falls among the plain letters and may use all 128 bytes.
    EXPECT_LE(p.serial.size(), 128u);
    if (found->size() > 300) break;  // the old code's list: one failure is enough
  }
}

// With 1900 held by another socket, the scan has to fall back to 1990, name that port in its
// search and still receive the answer.
TEST(ScanInNamespaces, ListensOn1990WhenPort1900IsTaken) {
  LanNamespaces lan({});
  ASSERT_EQ(lan.error(), "");
  SsdpResponder responder(lan, {printer_reply("10.213.7.50", "SN-B", "Workshop")});
  auto found = scan_in_host(lan, short_window(), true);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  ASSERT_FALSE(responder.searches().empty());
  EXPECT_EQ(responder.searches().front(), ssdp_search_message(1990));
}

TEST(ScanInNamespaces, ProbesForMqttWhenNoSsdpAnswer) {
  LanNamespaces lan({20, 100, 150});
  ASSERT_EQ(lan.error(), "");
  // Shared between the test and the listener's thread: one reports that the port is open, the
  // other ends the thread.
  std::atomic<bool> listening{false}, stop{false};
  auto printers = lan.in_lan([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Bound to any address, so one socket answers for all the LAN side's addresses.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(8883);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(fd, 64);
    // Set only after listen, because a scan started earlier could find port 8883 still closed.
    listening = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::close(fd);
  });
  while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The user named .100 with the other camera port: the probe finds it too, and the user's port stays.
  ScanOptions options = short_window();
  // The same address is given by the user and found by the probe. It must appear once, with the
  // user's port 322 and not the probe's default 6000.
  options.manual_printers = {printer_at("10.213.7.100", camera_port_rtsp)};
  auto found = scan_in_host(lan, options);
  // The listener is stopped and joined before the first fatal assertion: an early return would
  // leave its thread using flags that no longer exist.
  stop = true;
  printers.join();
  ASSERT_TRUE(found) << found.error();
  std::vector<std::pair<std::string, std::uint16_t>> names;
  for (const auto& p : *found) names.emplace_back(p.name, p.camera_port);
  // The gateway (.1) listens too, but is never listed.
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::uint16_t>>{
                       {"Printer at 10.213.7.100", 322}, {"Printer at 10.213.7.150", 6000}, {"Printer at 10.213.7.20", 6000}}));
}

TEST(ScanInNamespaces, LearnsTheLocalNetwork) {
  LanNamespaces lan({});
  ASSERT_EQ(lan.error(), "");
  LocalNet net;
  // The join comes before net is read, since the lambda fills it on another thread.
  lan.in_host([&] { net = learn_local_net(); }).join();
  EXPECT_EQ(net.local_ip, "10.213.7.37");
  EXPECT_EQ(net.subnet_prefix, "10.213.7");
  EXPECT_EQ(net.gateway, "10.213.7.1");
}

// A run killed before its clean-up leaves its namespaces behind: the next set-up removes those, and only those.
TEST(ScanInNamespaces, SetUpSweepsWhatKilledRunsLeft) {
  // A child that ends at once, then is reaped by waitpid, supplies a process id that no longer
  // belongs to a running process. _exit keeps the child from running the test program's exit
  // handlers.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  // One name of each kind with the dead process id at its end, which is how the sweep can tell
  // that their owner is gone.
  const std::vector<std::string> left = {"tbhost" + dead, "tbwlan" + dead, "tbdns" + dead};
  // Carries this test's own process id, so its owner is alive and the sweep has to leave it.
  const std::string running = "tbwhost" + std::to_string(::getpid());
  for (const auto& name : left) ASSERT_EQ(std::system(("ip netns add " + name).c_str()), 0) << name;
  ASSERT_EQ(std::system(("ip netns add " + running).c_str()), 0);
  // The name server file lies outside the namespace itself, so it has to be removed separately.
  std::ofstream(testing::resolv_conf_of(left[2])) << "nameserver 10.213.9.53\n";

  { LanNamespaces lan({}); }

  for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists("/var/run/netns/" + name)) << name;
  EXPECT_FALSE(std::filesystem::exists(testing::resolv_conf_of(left[2])));
  EXPECT_TRUE(std::filesystem::exists("/var/run/netns/" + running));
  // Deletes the names again in case the sweep missed some, so that a failed run leaves nothing for
  // later ones.
  for (const auto& name : left) testing::delete_namespace(name);
  testing::delete_namespace(running);
}

}  // namespace
}  // namespace tolvane
