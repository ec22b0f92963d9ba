// --health: the ui-token file's address, the status's phase, and the check against a running program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "app/app.hpp"
#include "app/health_check.hpp"
#include "app/instance_lock.hpp"
#include "support/bridge_harness.hpp"
#include "support/canned_server.hpp"
#include "support/fake_service.hpp"
#include "support/spawn.hpp"
#include "support/temp_home.hpp"

namespace tolvane {
namespace {

using namespace testing;

TEST(HealthCheck, TokenFileAddress) {
  struct Case {
    std::string text;
    bool ok;
    std::string address;
    std::uint16_t port;
    std::string host_header;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8765/#token=abc\n", true, "127.0.0.1", 8765, "127.0.0.1:8765"},
      {"http://[::1]:9000/#token=abc", true, "::1", 9000, "[::1]:9000"},
      {"https://192.168.1.5:8765/#token=abc\n", false, "", 0, ""},
      {"http://127.0.0.1:8765/\n", false, "", 0, ""},
      {"http://127.0.0.1:8765/#token=\n", false, "", 0, ""},
      {"http://127.0.0.1:99999/#token=abc", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto &c : cases) {
    auto target = parse_token_address(c.text);
    ASSERT_EQ(target.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(target->address, c.address) << c.text;
    EXPECT_EQ(target->port, c.port) << c.text;
    EXPECT_EQ(target->host_header, c.host_header) << c.text;
    EXPECT_EQ(target->token, "abc") << c.text;
  }
}

TEST(HealthCheck, PhaseOfTheStatus) {
  EXPECT_EQ(*phase_of(R"({"phase":"online","bridge_running":true})"), "online");
  EXPECT_EQ(*phase_of(R"({"phase":"reconnecting"})"), "reconnecting");
  for (const auto *answer : {"", "[]", R"({"phase":1})", R"({"bridge_running":true})", "{\"phase\""})
    EXPECT_FALSE(phase_of(answer)) << answer;
}

std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program with ARGUMENTS to its end (10 s at most); its exit status, and its output in OUTPUT.
int run(const std::vector<std::string> &arguments, const std::filesystem::path &output,
        const std::filesystem::path &input = "/dev/null") {
  std::vector<std::string> argv{TOLVANE_BRIDGE_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const pid_t pid = spawn_process(argv, output, input);
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program that was killed leaves its token file behind, and another program may answer on its port since: only
// while a program holds the instance lock is the port asked, and the token sent.
TEST(HealthCheck, AStaleTokenFileIsNotFollowed) {
  TempHome home;
  const auto folder = home.config_file().parent_path();
  CannedServer other("HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\n{\"phase\":\"online\"}");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ui-token") << "http://127.0.0.1:" << other.port() << "/#token=stale-page-token-0815\n";
  ASSERT_TRUE(InstanceLock::try_acquire(folder));  // the lock file stays, free, as a killed program leaves it
  struct Case {
    bool running;
    int exit_status;
    std::string said;
  };
  for (const auto& c : {Case{false, 1, "not online: no program runs on the settings in " + folder.string() + "\n"},
                        Case{true, 0, "online\n"}}) {
    auto lock = c.running ? InstanceLock::try_acquire(folder) : Result<std::optional<InstanceLock>>(std::nullopt);
    ASSERT_TRUE(lock && (!c.running || *lock));
    std::ostringstream out;
    EXPECT_EQ(check_health(out), c.exit_status) << out.str();
    EXPECT_EQ(out.str(), c.said);
    const auto asked = other.requests();
    EXPECT_EQ(asked.size(), c.running ? 1u : 0u);
    for (const auto& request : asked) EXPECT_NE(request.find("Bearer stale-page-token-0815"), std::string::npos);
  }
  // A program that runs without --ui takes the stale file away: no page of its own, no address of another's.
  ASSERT_TRUE(App::open(LaunchOptions{}));
  EXPECT_FALSE(std::filesystem::exists(folder / "ui-token"));
}

TEST(HealthCheck, FollowsTheBridgeOfTheProgramOnTheSameSettings) {
  TempHome home;
  FakeService service;
  const auto log = home.dir() / "bridge.log", said = home.dir() / "health.out";
  EXPECT_EQ(run({"--health"}, said), 1) << "no program runs";
  EXPECT_NE(read_file(said).find("not online: no program runs on the settings in "), std::string::npos)
      << read_file(said);

  std::ofstream(home.dir() / "key.txt") << "health-check-key-0123\n";
  ASSERT_EQ(run({"--save-key"}, log, home.dir() / "key.txt"), 0);
  service.set_auto_register(false);
  LocalPrintersAllowed local_printers;
  pid_t bridge = spawn_process({TOLVANE_BRIDGE_BINARY, "--headless", "--no-scan", "--printer", "127.0.0.1", "--select",
                                "all", "--start", "--service", service.url(), "--ui", "127.0.0.1:0"},
                               log);
  // A failed assertion returns early: the program must not outlive the test.
  const std::unique_ptr<pid_t, void (*)(pid_t *)> stopper(&bridge, [](pid_t *pid) {
    if (*pid <= 0) return;
    ::kill(*pid, SIGTERM);
    ::waitpid(*pid, nullptr, 0);
  });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.config_file().parent_path() / "ui-token"); }, 10s))
      << read_file(log);
  ASSERT_TRUE(service.next_control()) << read_file(log);
  EXPECT_EQ(run({"--health"}, said), 1) << "registration not answered yet";
  EXPECT_EQ(read_file(said), "not online: the bridge is connecting\n");

  service.send(protocol::Registered{});
  EXPECT_TRUE(eventually([&] { return run({"--health"}, said) == 0; }, 10s)) << read_file(said);
  EXPECT_EQ(read_file(said), "online\n");

  service.send(protocol::Error{"denied"});
  EXPECT_TRUE(eventually([&] { return run({"--health"}, said) == 1; }, 10s));
  EXPECT_EQ(read_file(said), "not online: the bridge is refused\n");

  ::kill(bridge, SIGTERM);
  ::waitpid(std::exchange(bridge, 0), nullptr, 0);
  EXPECT_EQ(run({"--health"}, said), 1) << "the program has ended";
}

}  // namespace
}  // namespace tolvane
