#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

#include "support/bridge_harness.hpp"
#include "support/fake_service.hpp"
#include "support/http_client.hpp"
#include "support/silent_resolver.hpp"
#include "support/temp_home.hpp"

extern char** environ;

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
  std::vector<char*> argv{const_cast<char*>(TOLVANE_BRIDGE_BINARY)};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  posix_spawn(&pid, TOLVANE_BRIDGE_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

  ::kill(bridge, SIGTERM);
  EXPECT_EQ(exit_status(bridge), 0);
  const std::string output = read_file(log);
  EXPECT_NE(output.find("bridge not running: Stopped"), std::string::npos);
  EXPECT_NE(output.find("relay ports: manual-127.0.0.1 (MQTT 40000, camera 40001)"), std::string::npos) << output;
  EXPECT_EQ(output.find(key), std::string::npos) << "the key must never be logged";
  const std::string token_file = read_file(home.config_file().parent_path() / "ui-token");
  EXPECT_TRUE(token_file.starts_with("http://127.0.0.1:")) << token_file;
  EXPECT_EQ(output.find(token_file.substr(token_file.find("#token=") + 7, 10)), std::string::npos);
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
}

}  // namespace
}  // namespace tolvane
