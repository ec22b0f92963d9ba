#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <fstream>
#include <future>

#include "app/commands.hpp"
#include "common/runtime.hpp"
#include "state/status_texts.hpp"
#include "support/fake_https.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificates.hpp"

namespace tolvane {
namespace {

namespace json = boost::json;

class Commands : public ::testing::Test {
 protected:
  Commands() {
    AppConfig config = AppConfig::defaults();
    config.bridge_token = "stored-key-123";
    state = std::make_shared<SharedState>(config);
    make_table(update_manifest_url());
  }

  // A table whose update check asks `manifest_url`; every table shares what the last check offered.
  void make_table(const std::string& manifest_url) {
    CommandContext context{state, runtime.executor(), runtime.blocking_executor()};
    context.opener = [this](const std::string& address) -> Result<void> {
      opened.push_back(address);
      if (address.find("fail") != std::string::npos) return fail("no browser");
      return {};
    };
    context.manifest_url = manifest_url;
    context.download = download;
    table = std::make_unique<CommandTable>(std::move(context));
  }

  // Runs check_update against a manifest served for this call alone.
  CommandResult check_with_manifest(const std::optional<std::string>& body) {
    testing::FakeHttps server(body ? std::optional(testing::FakeHttps::ok(*body)) : std::nullopt);
    make_table(body ? server.url() : "https://127.0.0.1:1/api/bridge/update");
    return call("check_update");
  }

  CommandResult call(std::string_view name, std::string_view arguments = "{}") {
    std::promise<CommandResult> done;
    table->invoke(name, json::parse(arguments), [&](CommandResult r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }
  static std::string text(const CommandResult& r) { return r ? json::serialize(*r) : "error: " + r.error(); }

  testing::TempHome home;
  Runtime runtime;
  std::shared_ptr<SharedState> state;
  std::vector<std::string> opened;
  std::shared_ptr<DownloadAddress> download = std::make_shared<DownloadAddress>();
  std::unique_ptr<CommandTable> table;
};

TEST_F(Commands, KeySummaryNeverShowsTheKey) {
  EXPECT_EQ(text(call("get_config")), R"({"bridge_token_display":"stored-k…","has_bridge_token":true})");
  state->set_config(AppConfig::defaults());
  EXPECT_EQ(text(call("get_config")), R"({"bridge_token_display":"","has_bridge_token":false})");
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Commands, SaveConfig) {
  EXPECT_EQ(text(call("save_config", R"({"bridgeToken":"  new-key-0001\n"})")), "null");
  EXPECT_EQ(state->config().bridge_token, "new-key-0001");
  EXPECT_EQ(AppConfig::load().bridge_token, "new-key-0001");
  EXPECT_EQ(state->bridge_message(), texts::key_saved);

  // What is no key is refused with its reason, blank too: nothing is written, nothing changes.
  const std::string file = file_text(home.config_file());
  state->set_bridge(BridgePhase::stopped, "before");
  const std::pair<const char*, std::string_view> refused[] = {
      {R"({"bridgeToken":" "})", texts::paste_key},
      {R"({"bridgeToken":"\u00a0"})", texts::paste_key},
      {R"({"bridgeToken":"x"})", texts::key_length},
      {R"({"bridgeToken":"tb_two words-0001"})", texts::key_not_printable},
      {R"({"bridgeToken":"tb_\u0007bell-0001"})", texts::key_not_printable},
  };
  for (const auto& [arguments, reason] : refused) {
    EXPECT_EQ(text(call("save_config", arguments)), "error: " + std::string(reason)) << arguments;
    EXPECT_EQ(file_text(home.config_file()), file) << arguments;
    EXPECT_EQ(state->config().bridge_token, "new-key-0001") << arguments;
    EXPECT_EQ(state->bridge_message(), "before") << arguments;
  }
}

// The page hears once that the settings file could not be read and was set aside.
TEST_F(Commands, NoticeOfASetAsideFileIsGivenOnce) {
  std::filesystem::create_directories(home.config_file().parent_path());
  std::ofstream(home.config_file()) << "{\"bridge_token\": \"tb_kept-key-0001\",}";
  auto settings = std::make_shared<ConfigStore>(nullptr);
  state = std::make_shared<SharedState>(settings->load());
  CommandContext context{state, runtime.executor(), runtime.blocking_executor()};
  context.settings = settings;
  table = std::make_unique<CommandTable>(std::move(context));
  EXPECT_EQ(text(call("get_config")), R"({"bridge_token_display":"","has_bridge_token":false,"notice":")" +
                                          std::string(texts::settings_set_aside) + "\"}");
  EXPECT_EQ(text(call("get_config")), R"({"bridge_token_display":"","has_bridge_token":false})");
}

TEST_F(Commands, Locale) {
  EXPECT_EQ(text(call("set_locale", R"({"locale":"  PT-BR "})")), "null");
  EXPECT_EQ(text(call("get_preferences")), R"({"locale":"pt-br"})");
  EXPECT_EQ(text(call("set_locale", R"({"locale":"   "})")), "error: locale required");
}

TEST_F(Commands, PrintersAndStatus) {
  const auto printer = [](std::string id, std::string name) {
    DiscoveredPrinter p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
  };
  state->set_printers({printer("a", "A"), printer("b", "B")});
  EXPECT_EQ(text(call("toggle_printer", R"({"id":"b","selected":true})")), "null");
  EXPECT_EQ(text(call("toggle_printer", R"({"id":"nobody","selected":true})")), "null");
  EXPECT_EQ(json::parse(text(call("get_status"))).at("selected_count"), 1);
  EXPECT_EQ(json::parse(text(call("get_printers"))).as_array().at(1).at("selected"), true);
}

TEST_F(Commands, ArgumentsAreCheckedBeforeTheHandlerRuns) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* error;
  };
  const Case cases[] = {
      {"no_such_command", "{}", "unknown command \"no_such_command\""},
      {"save_config", "{}", "save_config: missing argument `bridgeToken`"},
      {"save_config", R"({"bridge_token":"k"})", "save_config: missing argument `bridgeToken`"},
      {"toggle_printer", R"({"id":"a","selected":"yes"})", "toggle_printer: argument `selected` must be a boolean"},
      {"set_locale", R"({"locale":5})", "set_locale: argument `locale` must be a string"},
      {"get_status", "[]", "the arguments of get_status must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(call(c.name, c.arguments)), std::string("error: ") + c.error) << c.name;
  EXPECT_EQ(state->config().bridge_token, "stored-key-123");
}

// The page's switch: the entry in the user's session follows it, and a wrong argument changes nothing.
TEST_F(Commands, AutostartFollowsTheSwitch) {
  const auto entry = home.dir() / ".config" / "autostart" / "tolvane-bridge.desktop";
  EXPECT_EQ(text(call("get_autostart")), "false");
  EXPECT_EQ(text(call("set_autostart", R"({"enabled":"yes"})")),
            "error: set_autostart: argument `enabled` must be a boolean");
  EXPECT_EQ(text(call("set_autostart", "{}")), "error: set_autostart: missing argument `enabled`");
  EXPECT_FALSE(std::filesystem::exists(entry));

  EXPECT_EQ(text(call("set_autostart", R"({"enabled":true})")), "null");
  EXPECT_EQ(text(call("get_autostart")), "true");
  std::ifstream written(entry);
  const std::string lines((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_NE(lines.find("\nExec=\"" + this_program().string() + "\" --hidden\n"), std::string::npos) << lines;
  EXPECT_EQ(text(call("set_autostart", R"({"enabled":false})")), "null");
  EXPECT_EQ(text(call("get_autostart")), "false");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(Commands, DashboardOpensInTheBrowser) {
  EXPECT_EQ(text(call("open_dashboard")), "null");
  EXPECT_EQ(opened, (std::vector<std::string>{state->config().api_url + "/dashboard"}));
}

std::string manifest_offering(const std::string& address) {
  return json::serialize(json::object{{"version", "9.0.0"}, {"mac_url", address}});
}

// The page cannot choose what the browser opens: only the address of the last update check that read a manifest,
// and only when that is https without a user name or password.
TEST_F(Commands, UpdateUrlIsOnlyWhatTheLastCheckOffered) {
  testing::trust_test_ca();
  const auto open = [&](const std::string& url) {
    return text(call("open_update_url", json::serialize(json::object{{"url", url}})));
  };
  EXPECT_EQ(open("https://example.com/download"), "error: no download address: check for updates first");

  const std::string offered = "https://dl.example.com/tolvane-9.dmg?x=1";
  ASSERT_TRUE(check_with_manifest(manifest_offering(offered)));
  for (const std::string& other : std::vector<std::string>{"https://evil.example/", offered + " ",
                                                            "HTTPS://dl.example.com/tolvane-9.dmg?x=1", ""})
    EXPECT_EQ(open(other), "error: not the download address of the last update check") << other;
  EXPECT_EQ(opened, std::vector<std::string>{});
  EXPECT_EQ(open(offered), "null");
  EXPECT_EQ(opened, std::vector<std::string>{offered});

  // A failed check leaves the last offer; a manifest without an update withdraws it.
  ASSERT_TRUE(check_with_manifest(std::nullopt));
  EXPECT_EQ(open(offered), "null");
  ASSERT_TRUE(check_with_manifest(R"({"version":"0.1.0","mac_url":"https://dl.example.com/old.dmg"})"));
  EXPECT_EQ(open(offered), "error: no download address: check for updates first");
  EXPECT_EQ(open("https://dl.example.com/old.dmg"), "error: no download address: check for updates first");

  struct Case {
    const char* address;
    const char* error;
  };
  const Case refused[] = {
      {"https://user:pass@evil.example/", "the download address carries a user name or password"},
      {"https://dl.example.com@evil.example/tolvane.dmg", "the download address carries a user name or password"},
      {"https://@evil.example/", "the download address carries a user name or password"},
      {"http://dl.example.com/tolvane.dmg", "the download address is not an https:// address"},
      {"file:///etc/passwd", "the download address is not an https:// address"},
      {"javascript:alert(1)", "the download address is not an https:// address"},
      {"https:///no-host", "the download address is not an https:// address"},
      {"--help", "the download address is not an https:// address"},
  };
  for (const auto& c : refused) {
    ASSERT_TRUE(check_with_manifest(manifest_offering(c.address)));
    EXPECT_EQ(open(c.address), std::string("error: ") + c.error) << c.address;
  }
  EXPECT_EQ(opened, (std::vector<std::string>{offered, offered}));

  // A page that runs for Windows (a browser elsewhere, or the window there) is offered the Windows address.
  const std::string windows = "https://dl.example.com/tolvane-9.msi";
  ASSERT_TRUE(check_with_manifest(
      json::serialize(json::object{{"version", "9.0.0"}, {"mac_url", offered}, {"win_url", windows}})));
  EXPECT_EQ(open(windows), "null");
  EXPECT_EQ(open(offered), "null");
  ASSERT_TRUE(check_with_manifest(json::serialize(json::object{{"version", "9.0.0"}, {"win_url", windows}})));
  EXPECT_EQ(open(offered), "error: not the download address of the last update check");
  EXPECT_EQ(opened, (std::vector<std::string>{offered, offered, windows, offered}));

  ASSERT_TRUE(check_with_manifest(manifest_offering("https://fail.example/")));
  EXPECT_EQ(open("https://fail.example/"), "error: no browser");
}

TEST_F(Commands, TaskCommandsAnswerLater) {
  EXPECT_EQ(text(call("stop_bridge_cmd")), "null");
  EXPECT_EQ(state->bridge_message(), texts::stopped);
  EXPECT_EQ(text(call("start_bridge")), "error: Select at least one printer");
}

// A second scan_printers while one runs (a second window, a key pressed twice) answers at once with the list as
// it stands; only one scan touches the network. The first scan is held inside its start until the second answer.
TEST_F(Commands, OneScanAtATime) {
  std::atomic<int> scans = 0;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  CommandContext context{state, runtime.executor(), runtime.blocking_executor()};
  context.scan.listen_ports = {};
  context.scan.window = std::chrono::milliseconds(1);
  context.scan.manual_printers = {DiscoveredPrinter{.id = "manual-10.9.9.9", .name = "Held", .model = "Unknown",
                                                    .ip = "10.9.9.9", .serial = "", .mqtt_port = 8883, .camera_port = 6000}};
  context.scan.local_net = [&] {
    if (scans++ == 0) {
      entered.set_value();
      released.wait();
    }
    return LocalNet{};
  };
  CommandTable gated(std::move(context));
  const auto scan = [&gated] {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    gated.invoke("scan_printers", json::value(nullptr), [answer](CommandResult r) { answer->set_value(std::move(r)); });
    return answer->get_future();
  };

  auto first = scan();
  entered.get_future().wait();
  EXPECT_EQ(text(scan().get()), "[]");
  release.set_value();
  const std::string expected = text(first.get());
  EXPECT_NE(expected.find("manual-10.9.9.9"), std::string::npos) << expected;
  EXPECT_EQ(scans, 1);

  EXPECT_EQ(text(scan().get()), expected) << "a scan after the last one ended runs again";
  EXPECT_EQ(scans, 2);
  EXPECT_FALSE(state->status().scanning);
}

}  // namespace
}  // namespace tolvane
