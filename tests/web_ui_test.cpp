#include <gtest/gtest.h>

#include <fstream>

#include "build_info.hpp"
#include "runtime.hpp"
#include "support/http_client.hpp"
#include "support/temp_home.hpp"
#include "web_ui.hpp"

namespace tolvane {
namespace {

namespace http = boost::beast::http;
using testing::http_request;

class WebUiTest : public ::testing::Test {
 protected:
  WebUiTest() {
    state = std::make_shared<SharedState>(AppConfig::defaults());
    commands = std::make_shared<const CommandTable>(CommandContext{state, runtime.executor(), runtime.blocking_executor()});
    std::filesystem::create_directories(home.dir() / "ui");
    std::ofstream(home.dir() / "ui" / "index.html") << "<!doctype html><title>Tolvane</title>";
    std::ofstream(home.dir() / "secret.txt") << "outside";
    WebUiOptions options;
    options.assets = folder_assets(home.dir() / "ui");
    options.token = "t0ken";
    ui = *WebUi::start(runtime.executor(), commands, options);
  }

  testing::HttpAnswer invoke(const std::string& command, const std::string& body,
                             std::map<std::string, std::string> headers = {{"Authorization", "Bearer t0ken"},
                                                                           {"Content-Type", "application/json"}}) {
    return http_request(ui->port(), http::verb::post, "/invoke/" + command, body, headers);
  }

  testing::TempHome home;
  Runtime runtime;
  std::shared_ptr<SharedState> state;
  std::shared_ptr<const CommandTable> commands;
  std::shared_ptr<WebUi> ui;
};

TEST_F(WebUiTest, CommandsOverHttp) {
  auto status = invoke("get_status", "");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body, R"({"scanning":false,"bridge_running":false,"bridge_message":"","relay_ports":[],"selected_count":0})");
  auto refused = invoke("set_locale", R"({"locale":" "})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"("locale required")");
  EXPECT_EQ(invoke("set_locale", R"({"locale":"DE"})").body, "null");
  EXPECT_EQ(state->config().locale, "de");
  auto task = invoke("start_bridge", "{}");
  EXPECT_EQ(task.status, 400u);
  EXPECT_EQ(task.body, R"x("Paste your bridge key from the Tolvane dashboard (sidebar → Bridge key)")x");
  EXPECT_EQ(invoke("nope", "{}").status, 404u);
  EXPECT_EQ(invoke("get_status", "{\"a\":").status, 400u);
}

TEST_F(WebUiTest, TokenIsRequired) {
  EXPECT_EQ(invoke("get_status", "{}", {{"Content-Type", "application/json"}}).status, 401u);
  EXPECT_EQ(invoke("get_status", "{}", {{"Authorization", "Bearer wrong"}, {"Content-Type", "application/json"}}).status, 401u);
  EXPECT_EQ(invoke("get_status", "{}", {{"Cookie", "a=b; tolvane_ui_token=t0ken"}, {"Content-Type", "application/json"}}).status,
            200u);
  // A form post from another site has no JSON content type.
  EXPECT_EQ(invoke("get_status", "{}", {{"Cookie", "tolvane_ui_token=t0ken"}, {"Content-Type", "text/plain"}}).status, 415u);
}

TEST_F(WebUiTest, RoutingRules) {
  using Request = http::request<http::string_body>;
  struct Case {
    http::verb verb;
    const char* target;
    const char* host;
    unsigned refused;  // 0: allowed
  };
  const std::string port = std::to_string(ui->port());
  const Case cases[] = {
      {http::verb::get, "/", "127.0.0.1", 0},           {http::verb::get, "/main.js?v=1", "localhost", 0},
      {http::verb::get, "/", "evil.example", 403},      {http::verb::get, "/", "127.0.0.1.nip.io", 403},
      {http::verb::get, "/../secret.txt", "127.0.0.1", 404}, {http::verb::get, "/a/../../x", "127.0.0.1", 404},
      {http::verb::get, "/%2e%2e/secret.txt", "127.0.0.1", 404}, {http::verb::get, "//etc/passwd", "127.0.0.1", 404},
      {http::verb::post, "/", "127.0.0.1", 405},         {http::verb::get, "/invoke/get_status", "127.0.0.1", 405},
  };
  for (const auto& c : cases) {
    Request r{c.verb, c.target, 11};
    r.set(http::field::host, std::string(c.host) + ":" + port);
    const Route route = route_ui_request(r, "t0ken", ui->port(), *commands);
    const auto* refusal = std::get_if<Refusal>(&route);
    EXPECT_EQ(refusal ? refusal->status : 0u, c.refused) << c.target << " " << c.host;
  }
  Request wrong_port{http::verb::get, "/", 11};
  wrong_port.set(http::field::host, "127.0.0.1:1");
  EXPECT_TRUE(std::holds_alternative<Refusal>(route_ui_request(wrong_port, "t0ken", ui->port(), *commands)));
}

TEST_F(WebUiTest, ServesThePage) {
  auto page = http_request(ui->port(), http::verb::get, "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(http_request(ui->port(), http::verb::get, "/../secret.txt").status, 404u);
  EXPECT_EQ(http_request(ui->port(), http::verb::get, "/missing.js").status, 404u);
}

TEST(WebUiEmbedded, ServesTheBuiltInPageByDefault) {
  Runtime runtime;
  auto state = std::make_shared<SharedState>(AppConfig::defaults());
  auto commands = std::make_shared<const CommandTable>(CommandContext{state, runtime.executor(), runtime.blocking_executor()});
  auto ui = *WebUi::start(runtime.executor(), commands, WebUiOptions{});
  auto info = http_request(ui->port(), http::verb::get, "/build-info.js");
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(info.content_type, "text/javascript; charset=utf-8");
  EXPECT_NE(info.body.find(std::string(service_host)), std::string::npos) << info.body;
  EXPECT_EQ(http_request(ui->port(), http::verb::get, "/assets/tolvane-icon.png").content_type, "image/png");
  EXPECT_EQ(http_request(ui->port(), http::verb::get, "/assets/nope.png").status, 404u);
}

}  // namespace
}  // namespace tolvane
