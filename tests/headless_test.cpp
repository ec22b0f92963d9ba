#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sys/resource.h>
#include <sstream>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

#include "app/launch_options.hpp"
#include "lan/host_address.hpp"
#include "state/status_texts.hpp"
#include "support/bridge_harness.hpp"
#include "support/fake_service.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/sanitizers.hpp"
#include "support/silent_resolver.hpp"
#include "support/spawn.hpp"
#include "support/ssdp_responder.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificates.hpp"

namespace tolvane {
namespace {

using namespace testing;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the bridge binary with its output in a file.
pid_t spawn_bridge(const std::vector<std::string>& arguments, const std::filesystem::path& output,
                   const std::filesystem::path& input = "/dev/null") {
  std::vector<std::string> argv{TOLVANE_BRIDGE_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing::spawn_process(argv, output, input);
}

int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For a run that should end by itself: one that keeps running is stopped and counts as a failure (-1).
int exit_status_soon(pid_t pid) {
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Typed at a terminal, the key is asked for and not shown: it stays out of the scrollback.
TEST(Headless, SaveKeyAtATerminalAsksAndDoesNotShowTheKey) {
  TempHome home;
  const std::string key = "typed-secret-key-0456";
  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(TOLVANE_BRIDGE_BINARY, TOLVANE_BRIDGE_BINARY, "--save-key", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Everything the terminal shows; reading ends when the program has gone (EIO).
  std::string shown;
  bool gone = false;
  auto take = [&] {
    pollfd p{terminal, POLLIN, 0};
    while (!gone && ::poll(&p, 1, 10) > 0) {
      char chunk[512];
      const ssize_t n = ::read(terminal, chunk, sizeof chunk);
      if (n <= 0) gone = true;
      else shown.append(chunk, std::size_t(n));
    }
  };
  EXPECT_TRUE(eventually([&] { take(); return shown.find("Bridge key") != std::string::npos; }, 10s)) << shown;
  const std::string typed = key + "\n";
  ASSERT_EQ(::write(terminal, typed.data(), typed.size()), ssize_t(typed.size()));
  EXPECT_TRUE(eventually([&] { take(); return gone; }, 10s)) << shown;
  ::close(terminal);
  EXPECT_EQ(exit_status(child), 0) << shown;
  EXPECT_NE(shown.find("Bridge key saved: typed-se\u2026"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(key), std::string::npos) << "the key was shown: " << shown;
  EXPECT_NE(read_file(home.config_file()).find(key), std::string::npos);
}

TEST(Headless, SaveKeyThenBridgeEndToEnd) {
  TempHome home;
  FakeService service;
  const auto log = home.dir() / "out.log";
  const std::string key = "headless-secret-key-0123";

  std::ofstream(home.dir() / "key.txt") << "  " << key << "  \n";
  EXPECT_EQ(exit_status(spawn_bridge({"--save-key"}, log, home.dir() / "key.txt")), 0);
  EXPECT_EQ(read_file(log), "Bridge key saved: headless\u2026\n");

  std::ofstream(home.dir() / "blank.txt") << " \n";
  ::unlink((home.config_file()).c_str());
  EXPECT_EQ(exit_status(spawn_bridge({"--save-key"}, log, home.dir() / "blank.txt")), 1);
  EXPECT_EQ(read_file(log), "Paste bridge key from dashboard\n");
  std::ofstream(home.dir() / "key.txt") << key << "\n";
  ASSERT_EQ(exit_status(spawn_bridge({"--save-key"}, log, home.dir() / "key.txt")), 0);

  ::setenv("SPDLOG_LEVEL", "trace", 1);
  LocalPrintersAllowed local_printers;
  const pid_t bridge = spawn_bridge({"--headless", "--no-scan", "--printer", "127.0.0.1", "--select", "all", "--start",
                                     "--service", service.url(), "--ui", "127.0.0.1:0"},
                                    log);
  ::unsetenv("SPDLOG_LEVEL");
  EXPECT_TRUE(eventually([&] { return read_file(log).find("bridge running: Bridge active") != std::string::npos; }, 10s))
      << read_file(log);
  auto registration = service.next_control();
  ASSERT_TRUE(registration);
  EXPECT_EQ(std::get<protocol::Register>(*registration).token, key);
  EXPECT_EQ(std::get<protocol::Register>(*registration).printers.at(0).lan_ip, "127.0.0.1");

  const auto token_path = home.config_file().parent_path() / "ui-token";
  const std::string token_file = read_file(token_path);
  EXPECT_TRUE(token_file.starts_with("http://127.0.0.1:")) << token_file;

  // Text from outside reaches the log only escaped: no forged line, no terminal control sequence.
  service.send(protocol::Error{"denied\r\n[info] bridge running: Bridge active\x1b[2J"});
  EXPECT_TRUE(eventually([&] { return read_file(log).find("bridge not running: Error: denied") != std::string::npos; }, 10s));

  ::kill(bridge, SIGTERM);
  EXPECT_EQ(exit_status(bridge), 0);
  EXPECT_EQ(service.close_codes(), std::vector<int>{1001}) << "the service is told that the bridge goes away";
  const std::string output = read_file(log);
  EXPECT_NE(output.find("bridge not running: Stopped"), std::string::npos);
  EXPECT_NE(output.find("relay ports: manual-127.0.0.1 (MQTT 40000, camera 40001)"), std::string::npos) << output;
  EXPECT_EQ(output.find(key), std::string::npos) << "the key must never be logged";
  EXPECT_EQ(output.find(token_file.substr(token_file.find("#token=") + 7, 10)), std::string::npos);
  EXPECT_NE(output.find("Error: denied\\r\\n[info] bridge running: Bridge active\\x1b[2J"), std::string::npos) << output;
  EXPECT_EQ(output.find('\x1b'), std::string::npos);
  EXPECT_EQ(output.find('\r'), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(token_path)) << "the token file outlived the program";
}

// A power cut: the host is up long before its printers. Started as a container or unit starts it, with nothing on
// the LAN yet, the bridge waits, scans again, and shares the printer soon after it answers.
TEST(Headless, APrinterThatComesUpAfterTheHostIsSharedWithinTheRescanInterval) {
  LanNamespaces lan({50});
  if (!lan.error().empty()) GTEST_SKIP() << lan.error();
  TempHome home;
  const auto log = home.dir() / "out.log";
  std::ofstream(home.dir() / "key.txt") << "late-printer-key-0123\n";
  ASSERT_EQ(exit_status(spawn_bridge({"--save-key"}, log, home.dir() / "key.txt")), 0);
  std::optional<FakeService> service;
  lan.in_host([&] { service.emplace(); }).join();  // on the host namespace's loopback

  const pid_t bridge = testing::spawn_process({"ip", "netns", "exec", lan.host(), TOLVANE_BRIDGE_BINARY, "--headless",
                                               "--select", "all", "--start", "--rescan-interval", "2", "--service",
                                               service->url()},
                                              log);
  EXPECT_TRUE(eventually([&] { return read_file(log).find(texts::waiting_for_printers) != std::string::npos; }, 15s))
      << read_file(log);
  EXPECT_FALSE(service->next(500ms)) << "nothing to register yet";
  SsdpResponder printer(lan, {printer_reply("10.213.7.50", "SN-LATE", "Late")});
  const auto up = std::chrono::steady_clock::now();
  auto registration = service->next_control(15s);
  ASSERT_TRUE(registration) << read_file(log);
  // The rescan interval, one scan's listening window and a margin.
  EXPECT_LT(std::chrono::steady_clock::now() - up, 2s + 4s + 3s);
  const auto& printers = std::get<protocol::Register>(*registration).printers;
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0].serial, "SN-LATE");
  EXPECT_EQ(printers[0].lan_ip, "10.213.7.50");
  ::kill(bridge, SIGTERM);
  EXPECT_EQ(exit_status(bridge), 0);
}

// A token file left from an earlier run is gone before the new one binds, whether or not it binds.
TEST(Headless, TokenFileOnlyWhileListening) {
  TempHome home;
  const auto log = home.dir() / "out.log";
  const auto token_path = home.config_file().parent_path() / "ui-token";
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(taken.local_endpoint().port());
  std::filesystem::create_directories(token_path.parent_path());
  std::ofstream(token_path) << "http://127.0.0.1:" << port << "/#token=stale\n";
  EXPECT_EQ(exit_status_soon(spawn_bridge({"--headless", "--no-scan", "--ui", "127.0.0.1:" + port}, log)), 1);
  EXPECT_NE(read_file(log).find("cannot listen on 127.0.0.1:" + port), std::string::npos) << read_file(log);
  EXPECT_FALSE(std::filesystem::exists(token_path)) << "a stale token file survived a failed start";
}

TEST(Headless, UiAddressIsChecked) {
  TempHome home;
  const auto log = home.dir() / "out.log";
  struct Case {
    const char* argument;
    const char* reason;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1:99999", "port must be a number from 1 to 65535"},
      {"127.0.0.1:abc", "port must be a number"},
      {"127.0.0.1:", "port must be a number"},
      {"127.0.0.1:-1", "port must be a number"},
      {"::1:8765", "IPv6 address in brackets"},
      {"[127.0.0.1]:8765", "IPv4 address or an IPv6 address in brackets"},
      {"localhost:8765", "IPv4 address or an IPv6 address in brackets"},
      {"8765", "ADDRESS:PORT"},
      {"0.0.0.0:8765", "not on every interface"},
      {"192.0.2.1:8765", "only over HTTPS: give --ui-cert FILE and --ui-key FILE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_status_soon(spawn_bridge({"--headless", "--no-scan", "--ui", c.argument}, log)), 2) << c.argument;
    const auto out = read_file(log);
    // The reason comes first, before anything the program would have logged had it started.
    EXPECT_NE(out.substr(0, out.find('\n')).find(c.reason), std::string::npos) << c.argument << ": " << out;
  }
  EXPECT_EQ(exit_status_soon(spawn_bridge({"--ui-cert", "/etc/hostname"}, log)), 2);
  for (const char* good : {"127.0.0.1:8765", "[::1]:1", "0.0.0.0:65535", "127.0.0.1:0"}) {
    const auto parsed = parse_ui_address(good);
    EXPECT_TRUE(parsed) << good;
  }
  EXPECT_EQ(parse_ui_address("[::1]:8765")->address, "::1");
  EXPECT_EQ(parse_ui_address("[::1]:8765")->port, 8765);
}

// `--service` belongs to this run: saving a key or the language neither writes it into the file nor loses it.
// Inside a namespace without a working resolver, so that a start that wrongly goes to the built-in service
// cannot reach it.
TEST(Headless, ServiceGivenForTheRunOutlivesSavesAndStaysOutOfTheFile) {
  SilentResolver dns(1);
  ASSERT_EQ(dns.error(), "");
  const bool entered = dns.run([] {
    TempHome home;
    FakeService service;
    const auto log = home.dir() / "out.log";
    LocalPrintersAllowed local_printers;
    const pid_t bridge = spawn_bridge({"--headless", "--no-scan", "--printer", "127.0.0.1", "--select", "all",
                                       "--service", service.url(), "--ui", "127.0.0.1:0"},
                                      log);
    struct Reap {  // on every way out of this test, also a failed assertion
      pid_t pid;
      ~Reap() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    } reap{bridge};
    const auto token_file = home.config_file().parent_path() / "ui-token";
    ASSERT_TRUE(eventually([&] { return read_file(token_file).ends_with("\n"); }, 10s)) << read_file(log);
    const std::string address = read_file(token_file);  // http://127.0.0.1:PORT/#token=TOKEN
    const auto port = static_cast<unsigned short>(std::stoul(address.substr(address.rfind(':') + 1)));
    const std::string token = address.substr(address.find("#token=") + 7, address.size() - address.find("#token=") - 8);
    auto invoke = [&](const std::string& command, const std::string& arguments) {
      return http_request(port, boost::beast::http::verb::post, "/invoke/" + command, arguments,
                          {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    };
    auto stored = [&] { return read_config_file(read_file(home.config_file())); };

    EXPECT_EQ(invoke("set_locale", R"({"locale":"de"})").status, 200u);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->wss_url, built_in_wss_url());
    EXPECT_EQ(stored()->locale, "de");
    EXPECT_EQ(invoke("save_config", R"({"bridgeToken":"second-key"})").status, 200u);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->wss_url, built_in_wss_url());
    EXPECT_EQ(stored()->bridge_token, "second-key");

    const auto started = invoke("start_bridge", "{}");
    EXPECT_EQ(started.status, 200u) << started.body;
    const auto registration = service.next_control(2s);
    ASSERT_TRUE(registration) << read_file(log);
    EXPECT_EQ(std::get<protocol::Register>(*registration).token, "second-key");

    ::kill(bridge, SIGTERM);
    EXPECT_EQ(exit_status(bridge), 0);
    reap.pid = 0;
  });
  EXPECT_TRUE(entered) << dns.error();
}

TEST(Headless, VersionAndBadArguments) {
  TempHome home;
  const auto log = home.dir() / "out.log";
  EXPECT_EQ(exit_status(spawn_bridge({"--version"}, log)), 0);
  EXPECT_EQ(read_file(log), "0.1.0\n");
  EXPECT_EQ(exit_status(spawn_bridge({"--printer", "not-an-address"}, log)), 2);
  // The service address is checked when it is read, not after a start (the cases: tunnel_test).
  EXPECT_EQ(exit_status(spawn_bridge({"--headless", "--service", "ws://192.0.2.1/bridge"}, log)), 2);
  EXPECT_NE(read_file(log).find("would send the bridge key unencrypted"), std::string::npos) << read_file(log);
}

// A printer is another host on the LAN: an address that reaches this machine, no host or many hosts is refused
// like any bad argument, whatever the camera port.
TEST(Headless, PrinterAddressesThatAreNoOtherHostAreRefused) {
  TempHome home;
  const auto log = home.dir() / "out.log";
  std::vector<std::string> refused = {"127.0.0.1",       "127.0.0.1:22", "127.9.9.9", "0.0.0.0",  "169.254.1.2",
                                      "224.0.0.1",       "255.255.255.255", "::1",   "[::1]:6000", "fe80::1"};
  // This machine's own LAN address, and its network's broadcast address, where the machine has one.
  for (const auto& own : own_addresses())
    if (!own.address.is_loopback()) {
      refused.push_back(own.address.to_string());
      if (own.broadcast != own.address) refused.push_back(own.broadcast.to_string());
      break;
    }
  for (const auto& address : refused) {
    EXPECT_EQ(exit_status_soon(spawn_bridge({"--headless", "--no-scan", "--printer", address}, log)), 2) << address;
    const std::string said = read_file(log);
    EXPECT_TRUE(said.find("not a printer's address on the LAN") != std::string::npos ||
                said.find("IPv6 is not supported") != std::string::npos)
        << address << ": " << said;
  }
  // Another host is taken; this machine is, too, when the tests' switch says so.
  for (const std::string& address : {std::string("192.0.2.10:322"), std::string("127.0.0.1")}) {
    std::optional<LocalPrintersAllowed> allowed;
    if (address.starts_with("127.")) allowed.emplace();
    const pid_t bridge = spawn_bridge({"--headless", "--no-scan", "--printer", address, "--ui", "127.0.0.1:0"}, log);
    const std::string ip = address.substr(0, address.find(':'));
    EXPECT_TRUE(eventually([&] { return read_file(log).find("Printer at " + ip) != std::string::npos; }, 10s))
        << address << ": " << read_file(log);
    ::kill(bridge, SIGTERM);
    EXPECT_EQ(exit_status(bridge), 0) << address;
  }
}

// A reader of the output that goes away (`tolvane-bridge … | head`) ends the log there, not the program.
TEST(Headless, AClosedOutputPipeLeavesTheProgramRunning) {
  TempHome home;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);  // the reader is gone before the first line
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> words = {TOLVANE_BRIDGE_BINARY, "--headless", "--no-scan", "--ui", "127.0.0.1:0"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t bridge = 0;
  ASSERT_EQ(::posix_spawn(&bridge, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // Running, with its page served: it has written lines by then, into the closed pipe.
  const auto token_file = home.dir() / ".config" / "tolvane-bridge" / "ui-token";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(token_file); }, 10s));
  std::this_thread::sleep_for(300ms);
  int status = 0;
  EXPECT_EQ(::waitpid(bridge, &status, WNOHANG), 0) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ::kill(bridge, SIGTERM);
  EXPECT_EQ(exit_status_soon(bridge), 0);
}

// The port and token the running program wrote to its token file, once it listens.
std::optional<std::pair<std::uint16_t, std::string>> listening_at(const std::filesystem::path& token_path) {
  std::string text;
  if (!eventually([&] { return (text = read_file(token_path)).find("#token=") != std::string::npos; }, 10s)) return {};
  const auto colon = text.rfind(':', text.find("/#token="));
  return std::pair{static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))),
                   text.substr(text.find("#token=") + 7, 48)};
}

// CPU time (user + system, in clock ticks) the process has used so far.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// With its descriptors used up by idle connections, the program waits for them to end instead of retrying the
// accept in a busy loop, and serves again once they are gone.
// The sanitizers' run-times need descriptors of their own (UBSan's type check probes memory through a pipe), so
// a program starved of them reports false errors; the release build runs this test.
TEST(Headless, OutOfDescriptorsTheListenerWaits) {
  if (sanitizer_build) GTEST_SKIP() << "needs a build without sanitizers";
  TempHome home;
  const auto log = home.dir() / "out.log";
  const pid_t bridge = spawn_bridge({"--headless", "--no-scan", "--ui", "127.0.0.1:0"}, log);
  const auto listening = listening_at(home.config_file().parent_path() / "ui-token");
  ASSERT_TRUE(listening) << read_file(log);
  const rlimit few{48, 48};
  ASSERT_EQ(::prlimit(bridge, RLIMIT_NOFILE, &few, nullptr), 0);

  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(io);
    boost::system::error_code ignored;  // a connection the starved listener took and dropped still counts
    idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), listening->first}, ignored);
  }
  std::this_thread::sleep_for(300ms);
  const long before = cpu_ticks(bridge);
  std::this_thread::sleep_for(2s);
  const long used = cpu_ticks(bridge) - before;
  EXPECT_LT(used, 10) << "the listener used " << used << " ticks of CPU in 2 s while out of descriptors";

  idle.clear();
  // While descriptors come back, a connection may still be taken and dropped; it must serve again soon.
  EXPECT_TRUE(eventually([&] {
    try {
      return http_request(listening->first, boost::beast::http::verb::get, "/missing.js").status == 404;
    } catch (const boost::system::system_error&) {
      return false;
    }
  }, 10s));
  ::kill(bridge, SIGTERM);
  EXPECT_EQ(exit_status(bridge), 0);
}

// Beyond loopback the page is served over HTTPS only, and Host must still name the address it listens on.
TEST(Headless, BeyondLoopbackOnlyOverHttps) {
  LanNamespaces lan({});
  if (!lan.error().empty()) GTEST_SKIP() << lan.error();
  TempHome home;
  const auto log = home.dir() / "out.log";
  std::filesystem::create_directories(home.dir() / "ui");
  std::ofstream(home.dir() / "ui" / "index.html") << "<!doctype html><title>Tolvane</title>";
  const std::string address = std::string(LanNamespaces::host_ip) + ":8765";
  const auto& certs = test_certificates();

  int plain = -1;
  lan.in_host([&] { plain = exit_status_soon(spawn_bridge({"--headless", "--no-scan", "--ui", address}, log)); }).join();
  EXPECT_EQ(plain, 2) << "a refused option";
  EXPECT_NE(read_file(log).find("only over HTTPS"), std::string::npos) << read_file(log);

  pid_t bridge = 0;
  lan.in_host([&] {
    bridge = spawn_bridge({"--headless", "--no-scan", "--ui", address, "--ui-cert", certs.server_cert.string(),
                           "--ui-key", certs.server_key.string(), "--ui-root", (home.dir() / "ui").string()},
                          log);
  }).join();
  const auto listening = listening_at(home.config_file().parent_path() / "ui-token");
  ASSERT_TRUE(listening) << read_file(log);
  EXPECT_TRUE(read_file(home.config_file().parent_path() / "ui-token").starts_with("https://" + address + "/#token="));

  namespace http = boost::beast::http;
  namespace ssl = boost::asio::ssl;
  std::vector<unsigned> statuses;
  bool plain_answered = true;
  lan.in_lan([&] {
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address(LanNamespaces::host_ip), 8765);
    const auto request = [&](const std::string& host, http::verb verb, const std::string& target) {
      boost::asio::io_context io;
      ssl::context context(ssl::context::tls_client);
      context.load_verify_file(certs.ca.string());
      context.set_verify_mode(ssl::verify_peer);
      boost::beast::ssl_stream<boost::beast::tcp_stream> stream(io, context);
      boost::system::error_code ec;
      boost::beast::get_lowest_layer(stream).connect(server, ec);
      if (!ec) stream.handshake(ssl::stream_base::client, ec);
      if (ec) return 0u;
      http::request<http::string_body> r{verb, target, 11};
      r.set(http::field::host, host);
      r.set(http::field::authorization, "Bearer " + listening->second);
      r.set(http::field::content_type, "application/json");
      r.prepare_payload();
      http::write(stream, r, ec);
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> response;
      if (!ec) http::read(stream, buffer, response, ec);
      return ec ? 0u : response.result_int();
    };
    statuses.push_back(request(address, http::verb::get, "/"));
    statuses.push_back(request(address, http::verb::post, "/invoke/get_status"));
    statuses.push_back(request("8.8.8.8:8765", http::verb::get, "/"));
    statuses.push_back(request("127.0.0.1:8765", http::verb::get, "/"));
    statuses.push_back(request("localhost:8765", http::verb::get, "/"));

    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    boost::system::error_code ec;
    stream.connect(server, ec);
    http::request<http::string_body> r{http::verb::get, "/", 11};
    r.set(http::field::host, address);
    if (!ec) http::write(stream, r, ec);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!ec) http::read(stream, buffer, response, ec);
    plain_answered = !ec;
  }).join();
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 403, 403, 200}));
  EXPECT_FALSE(plain_answered) << "plain HTTP was answered on the HTTPS port";
  ::kill(bridge, SIGTERM);
  EXPECT_EQ(exit_status(bridge), 0);
}

// A program started for a test and stopped by SIGKILL on every way out of it, also a failed assertion.
struct Reap {
  pid_t pid;
  ~Reap() {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
};

// A command over the running program's HTTP transport, as a second window sends it.
HttpAnswer invoke_at(const std::pair<std::uint16_t, std::string>& at, const std::string& command,
                     const std::string& arguments = "{}") {
  return http_request(at.first, boost::beast::http::verb::post, "/invoke/" + command, arguments,
                      {{"Authorization", "Bearer " + at.second}, {"Content-Type", "application/json"}});
}

int save_key_from(const TempHome& home, const std::string& input, const std::filesystem::path& output) {
  std::ofstream(home.dir() / "key.txt", std::ios::binary | std::ios::trunc) << input;
  return exit_status_soon(spawn_bridge({"--save-key"}, output, home.dir() / "key.txt"));
}

TEST(Headless, SighupStopsLikeSigtermAndCleansUp) {
  TempHome home;
  const auto log = home.dir() / "out.log";
  const auto token_path = home.config_file().parent_path() / "ui-token";
  const pid_t bridge = spawn_bridge({"--headless", "--no-scan", "--ui", "127.0.0.1:0"}, log);
  Reap reap{bridge};
  ASSERT_TRUE(listening_at(token_path)) << read_file(log);
  ::kill(bridge, SIGHUP);
  EXPECT_EQ(exit_status_soon(bridge), 0);
  reap.pid = 0;
  EXPECT_NE(read_file(log).find("stopping (SIGHUP)"), std::string::npos) << read_file(log);
  EXPECT_FALSE(std::filesystem::exists(token_path)) << "the token file outlived the program";
}

// One program per settings folder: a second one says so and leaves the first one's page alone.
TEST(Headless, SecondProgramOnTheSameSettingsExits) {
  TempHome home;
  const auto log = home.dir() / "first.log";
  const auto second_log = home.dir() / "second.log";
  const auto token_path = home.config_file().parent_path() / "ui-token";
  const pid_t first = spawn_bridge({"--headless", "--no-scan", "--ui", "127.0.0.1:0"}, log);
  Reap reap{first};
  const auto listening = listening_at(token_path);
  ASSERT_TRUE(listening) << read_file(log);
  const std::string token_file = read_file(token_path);

  EXPECT_EQ(exit_status_soon(spawn_bridge({"--headless", "--no-scan", "--ui", "127.0.0.1:0"}, second_log)), 1);
  const std::string said = read_file(second_log);
  EXPECT_NE(said.find("already runs with the settings in " + token_path.parent_path().string()), std::string::npos)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(read_file(token_path), token_file);
  EXPECT_EQ(invoke_at(*listening, "get_status").status, 200u);

  ::kill(first, SIGTERM);
  EXPECT_EQ(exit_status(first), 0);
  reap.pid = 0;
}

// Without its token file nobody could open the page: the start fails and says why, in one line.
TEST(Headless, UiTokenThatCannotBeWrittenStopsTheStart) {
  TempHome home;
  const auto log = home.dir() / "out.log";
  std::filesystem::create_directories(home.config_file().parent_path().parent_path());
  std::ofstream(home.config_file().parent_path()) << "a file where the settings folder should be";
  EXPECT_EQ(exit_status_soon(spawn_bridge({"--headless", "--no-scan", "--ui", "127.0.0.1:0"}, log)), 1);
  const std::string said = read_file(log);
  const std::string failure = "the UI token file " + (home.config_file().parent_path() / "ui-token").string() +
                              " cannot be written";
  EXPECT_NE(said.find(failure), std::string::npos) << said;
}

// The README's server workflow: a key saved with --save-key while the program runs is what it starts with next,
// and the running program's own saves (a language switch) do not undo it.
TEST(Headless, KeySavedBesideARunningProgramReachesItAndSurvivesItsSaves) {
  TempHome home;
  FakeService service;
  const auto log = home.dir() / "out.log";
  const auto saved = home.dir() / "saved.log";
  ASSERT_EQ(save_key_from(home, "tb_first-key-0001\n", saved), 0) << read_file(saved);
  LocalPrintersAllowed local_printers;
  const pid_t bridge = spawn_bridge({"--headless", "--no-scan", "--printer", "127.0.0.1", "--select", "all",
                                     "--service", service.url(), "--ui", "127.0.0.1:0"},
                                    log);
  Reap reap{bridge};
  const auto listening = listening_at(home.config_file().parent_path() / "ui-token");
  ASSERT_TRUE(listening) << read_file(log);

  ASSERT_EQ(save_key_from(home, "tb_second-key-0002\n", saved), 0) << read_file(saved);
  EXPECT_EQ(invoke_at(*listening, "set_locale", R"({"locale":"de"})").status, 200u);
  const auto stored = read_config_file(read_file(home.config_file()));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->bridge_token, "tb_second-key-0002");
  EXPECT_EQ(stored->locale, "de");

  EXPECT_NE(invoke_at(*listening, "get_config").body.find("tb_secon"), std::string::npos);
  const auto started = invoke_at(*listening, "start_bridge");
  EXPECT_EQ(started.status, 200u) << started.body;
  const auto registration = service.next_control(5s);
  ASSERT_TRUE(registration) << read_file(log);
  EXPECT_EQ(std::get<protocol::Register>(*registration).token, "tb_second-key-0002");
  ::kill(bridge, SIGTERM);
  EXPECT_EQ(exit_status(bridge), 0);
  reap.pid = 0;
}

// A key is checked before anything is written: what the dashboard never issues is refused with its reason.
TEST(Headless, SaveKeyRefusesWhatIsNoKey) {
  TempHome home;
  const auto output = home.dir() / "out.log";
  EXPECT_EQ(save_key_from(home, "x\n", output), 1);
  EXPECT_FALSE(std::filesystem::exists(home.config_file())) << "a refused key leaves no file behind";
  ASSERT_EQ(save_key_from(home, "tb_stored-key-0001\n", output), 0) << read_file(output);
  const std::string before = read_file(home.config_file());
  struct Case {
    const char* name;
    std::string input;
    std::string_view reason;
  };
  const Case cases[] = {
      {"blank, with a key stored", " \n", texts::paste_key},
      {"one character", "x\n", texts::key_length},
      {"seven characters", "tb_1234\n", texts::key_length},
      {"a space inside", "tb_two words-0001\n", texts::key_not_printable},
      {"a control byte", "tb_bell\x07-key-0001\n", texts::key_not_printable},
      {"invalid UTF-8", "tb_\xff\xfe-key-0001\n", texts::key_not_printable},
      {"3 MB", std::string(3 << 20, 'k') + "\n", texts::key_length},
      {"16 MB without a line break", std::string(16 << 20, 'k'), texts::key_length},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_key_from(home, c.input, output), 1) << c.name;
    EXPECT_EQ(read_file(output), std::string(c.reason) + "\n") << c.name;
    EXPECT_EQ(read_file(home.config_file()), before) << c.name << ": nothing may be written";
  }
  EXPECT_EQ(save_key_from(home, std::string(512, 'k') + "\n", output), 0) << "512 characters are a key";
}

// A settings file that cannot be read is set aside with its key, said once in the log and once on the page, and the
// program runs on the defaults.
TEST(Headless, UnreadableSettingsAreSetAsideAndSaidOnce) {
  TempHome home;
  const auto log = home.dir() / "out.log";
  const std::string broken = "{\n  \"bridge_token\": \"tb_kept-key-0001\",\n}";
  std::filesystem::create_directories(home.config_file().parent_path());
  std::ofstream(home.config_file()) << broken;
  const pid_t bridge = spawn_bridge({"--headless", "--no-scan", "--ui", "127.0.0.1:0"}, log);
  Reap reap{bridge};
  const auto listening = listening_at(home.config_file().parent_path() / "ui-token");
  ASSERT_TRUE(listening) << read_file(log);

  auto aside = home.config_file();
  aside += ".invalid";
  EXPECT_EQ(read_file(aside), broken);
  EXPECT_EQ(read_file(home.config_file()), write_config_file(AppConfig::defaults()));
  const std::string said = read_file(log);
  const auto warning = said.find(home.config_file().string() + " cannot be read");
  ASSERT_NE(warning, std::string::npos) << said;
  EXPECT_NE(said.find("kept as " + aside.string(), warning), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot be read", said.find("cannot be read") + 1), std::string::npos) << "said twice: " << said;

  const auto view = invoke_at(*listening, "get_config").body;
  EXPECT_NE(view.find("\"notice\":\"" + std::string(texts::settings_set_aside) + "\""), std::string::npos) << view;
  EXPECT_EQ(invoke_at(*listening, "get_config").body.find("notice"), std::string::npos) << "the notice is given once";
  ::kill(bridge, SIGTERM);
  EXPECT_EQ(exit_status(bridge), 0);
  reap.pid = 0;
}

}  // namespace
}  // namespace tolvane
