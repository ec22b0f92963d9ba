#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <fstream>
#include <future>

#include "commands.hpp"
#include "runtime.hpp"
#include "status_texts.hpp"
#include "support/temp_home.hpp"

namespace tolvane {
namespace {

namespace json = boost::json;

class Commands : public ::testing::Test {
 protected:
  Commands() {
    AppConfig config = AppConfig::defaults();
    config.bridge_token = "stored-key-123";
    state = std::make_shared<SharedState>(config);
    CommandContext context{state, runtime.executor(), runtime.blocking_executor()};
    context.opener = [this](const std::string& address) -> Result<void> {
      opened.push_back(address);
      if (address.find("fail") != std::string::npos) return fail("no browser");
      return {};
    };
    table = std::make_unique<CommandTable>(std::move(context));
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
  std::unique_ptr<CommandTable> table;
};

TEST_F(Commands, KeySummaryNeverShowsTheKey) {
  EXPECT_EQ(text(call("get_config")), R"({"bridge_token_display":"stored-k…","has_bridge_token":true})");
  state->set_config(AppConfig::defaults());
  EXPECT_EQ(text(call("get_config")), R"({"bridge_token_display":"","has_bridge_token":false})");
}

TEST_F(Commands, SaveConfig) {
  EXPECT_EQ(text(call("save_config", R"({"bridgeToken":"  new-key\n"})")), "null");
  EXPECT_EQ(state->config().bridge_token, "new-key");
  EXPECT_EQ(AppConfig::load().bridge_token, "new-key");
  EXPECT_EQ(state->bridge_message(), texts::key_saved);

  // Blank with a stored key: kept, saved again.
  std::filesystem::remove(home.config_file());
  EXPECT_EQ(text(call("save_config", R"({"bridgeToken":" "})")), "null");
  EXPECT_EQ(AppConfig::load().bridge_token, "new-key");

  // Blank without one: refused, status untouched.
  state->set_config(AppConfig::defaults());
  state->set_bridge(BridgePhase::stopped, "before");
  EXPECT_EQ(text(call("save_config", R"({"bridgeToken":"\u00a0"})")), "error: Paste bridge key from dashboard");
  EXPECT_EQ(state->bridge_message(), "before");
}

TEST_F(Commands, SaveErrorsArePassedOnAndNothingChanges) {
  std::filesystem::remove_all(home.config_file().parent_path());
  std::filesystem::create_directories(home.config_file().parent_path().parent_path());
  std::ofstream(home.config_file().parent_path()) << "a file in the folder's place";
  auto saved = call("save_config", R"({"bridgeToken":"other"})");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Not a directory"), std::string::npos) << saved.error();
  EXPECT_EQ(state->config().bridge_token, "stored-key-123");
  EXPECT_FALSE(call("set_locale", R"({"locale":"de"})"));
  EXPECT_EQ(state->config().locale, "en");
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

TEST_F(Commands, OpenersTakeOnlyWebAddresses) {
  EXPECT_EQ(text(call("open_dashboard")), "null");
  EXPECT_EQ(text(call("open_update_url", R"({"url":"https://example.com/download?x=1"})")), "null");
  EXPECT_EQ(opened, (std::vector<std::string>{state->config().api_url + "/dashboard", "https://example.com/download?x=1"}));
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "x-app://open", "https://",
                              "--help", ""}) {
    auto r = call("open_update_url", json::serialize(json::object{{"url", refused}}));
    ASSERT_FALSE(r) << refused;
    EXPECT_NE(r.error().find("only http:// and https://"), std::string::npos);
  }
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(text(call("open_update_url", R"({"url":"http://fail.example/"})")), "error: no browser");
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
