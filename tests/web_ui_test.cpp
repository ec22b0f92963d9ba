/*
 * Tests the local web server of the page over real loopback connections, and its routing rules
 * also by direct calls. Well-formed requests go through http_request; unfinished, oversized or
 * malformed ones go as raw bytes through RawClient, which tells an answer from a closed connection
 * and from silence. The shared fixture starts a server on a temporary page folder with a known
 * token and small limits, and the timing tests depend on those limits. The last tests start
 * servers of their own, with default or refused options.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <optional>

#include "app/web_ui.hpp"
#include "build_info.hpp"
#include "common/runtime.hpp"
#include "support/http_client.hpp"
#include "support/temp_home.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::http_request;

// What came back for raw bytes: an answer, the connection closed without one, or nothing before the wait ended.
struct RawAnswer {
  enum class Kind { answered, closed, silent } kind = Kind::silent;
  unsigned status = 0;
  std::string body;
};

// Holds one connection for its whole life, so successive exchanges share it: a later call can
// collect the answer to a request sent by an earlier one.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  // Sends `bytes` (the rest of a request may never come) and waits for an answer.
  RawAnswer exchange(const std::string& bytes, std::chrono::milliseconds wait = 5s) {
    bool writing = true;
    // Writing and reading start together, because the server may refuse a request before it has
    // taken all of it. Waiting for the write to finish first could hang on a large body that
    // nobody reads.
    asio::async_write(socket_, asio::buffer(bytes), [&](boost::system::error_code, std::size_t) { writing = false; });
    RawAnswer answer;
    http::response<http::string_body> response;
    bool done = false;
    http::async_read(socket_, buffer_, response, [&](boost::system::error_code ec, std::size_t) {
      done = true;
      // Any read error counts as closed, including a reset or an answer that is not valid HTTP.
      if (ec) {
        answer.kind = RawAnswer::Kind::closed;
        return;
      }
      answer = {RawAnswer::Kind::answered, response.result_int(), response.body()};
    });
    // A context that has run out of work stays stopped; without the restart, a second exchange on
    // this client would return at once.
    io_.restart();
    io_.run_for(wait);
    // Saved before the cancellation below, which also completes the read handler and sets done.
    const bool finished = done;
    // Both handlers refer to locals of this function, and the write to the caller's bytes. What is
    // still pending is therefore cancelled and run to its end before returning.
    if (!done || writing) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
    }
    // After a cancelled read, answer says closed, although the server did nothing; a fresh
    // RawAnswer reports silence instead.
    return finished ? answer : RawAnswer{};
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  // Bytes received beyond one answer stay here for the next exchange.
  boost::beast::flat_buffer buffer_;
};

class WebUiTest : public ::testing::Test {
 protected:
  WebUiTest() {
    state = std::make_shared<SharedState>(AppConfig::defaults());
    commands = std::make_shared<const CommandTable>(CommandContext{state, runtime.executor(), runtime.blocking_executor()});
    std::filesystem::create_directories(home.dir() / "ui");
    std::ofstream(home.dir() / "ui" / "index.html") << "<!doctype html><title>Tolvane</title>";
    // Lies beside the served folder, not in it, as the target that the "/../secret.txt" requests
    // try to reach.
    std::ofstream(home.dir() / "secret.txt") << "outside";
    WebUiOptions options;
    options.assets = folder_assets(home.dir() / "ui");
    options.token = "t0ken";
    // The cap and the timeout are part of ConnectionsAreCappedAndTimedOut, which opens four
    // connections and waits for them to expire; change them together.
    options.limits.max_connections = 4;
    options.limits.header_timeout = 1s;
    ui = *WebUi::start(runtime.executor(), commands, options);
    // No port is set in the options, so the real one is read back from the running server. The
    // Host header must carry it, or requests are refused.
    host = "127.0.0.1:" + std::to_string(ui->port());
  }

  // Headers passed by a caller replace the defaults entirely, so a test that leaves out
  // Authorization really sends none.
  testing::HttpAnswer invoke(const std::string& command, const std::string& body,
                             std::map<std::string, std::string> headers = {{"Authorization", "Bearer t0ken"},
                                                                           {"Content-Type", "application/json"}}) {
    return http_request(ui->port(), http::verb::post, "/invoke/" + command, body, headers);
  }

  // The head of an authorized POST /invoke/get_status, up to the blank line.
  std::string invoke_head(const std::string& extra) const {
    // Each line in extra must bring its own line end; the last one added here forms the blank line
    // that closes the head.
    return "POST /invoke/get_status HTTP/1.1\r\nHost: " + host +
           "\r\nAuthorization: Bearer t0ken\r\nContent-Type: application/json\r\n" + extra + "\r\n";
  }

  // Opens a new connection for each call and closes it on return, so a request left unfinished
  // cannot affect the next.
  RawAnswer raw(const std::string& bytes, std::chrono::milliseconds wait = 5s) {
    return RawClient(ui->port()).exchange(bytes, wait);
  }

  testing::TempHome home;
  // Members are destroyed in reverse order, so the fixture lets go of the server, the commands and
  // the state before the runtime whose executors they were given.
  Runtime runtime;
  std::shared_ptr<SharedState> state;
  std::shared_ptr<const CommandTable> commands;
  std::shared_ptr<WebUi> ui;
  std::string host;
};

// The object counts as one level and the arrays as the rest: nested(3) gives {"a":[[]]}. The depth
// must be at least 2, since at 1 the value would be missing.
std::string nested(int depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }

TEST_F(WebUiTest, CommandsOverHttp) {
  // An empty body is accepted as a call without arguments.
  auto status = invoke("get_status", "");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body, R"({"scanning":false,"bridge_running":false,"bridge_message":"","relay_ports":[],"selected_count":0,)"
                         R"("phase":"stopped","printers_revision":0})");
  // A command's own failure is a 400 whose body is the message as a JSON string, quotes included.
  auto refused = invoke("set_locale", R"({"locale":" "})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"("locale required")");
  // A command with nothing to return answers null. The locale is stored in lower case, which the
  // next line checks in the shared state.
  EXPECT_EQ(invoke("set_locale", R"({"locale":"DE"})").body, "null");
  EXPECT_EQ(state->config().locale, "de");
  auto task = invoke("start_bridge", "{}");
  EXPECT_EQ(task.status, 400u);
  // The message itself contains a parenthesis followed by the closing quote, which would end a
  // plain raw string early; hence the x delimiter.
  EXPECT_EQ(task.body, R"x("Paste your bridge key from the Tolvane dashboard (sidebar → Bridge key)")x");
  // An unknown command is a 404, while broken JSON for a known one is a 400.
  EXPECT_EQ(invoke("nope", "{}").status, 404u);
  EXPECT_EQ(invoke("get_status", "{\"a\":").status, 400u);
}

// Arguments are parsed once, with one depth limit: deep but allowed nesting is read, deeper is a 400, and
// neither drops the connection.
TEST_F(WebUiTest, ArgumentDepthHasOneLimit) {
  EXPECT_EQ(raw(invoke_head("Content-Length: " + std::to_string(nested(40).size()) + "\r\n") + nested(40)).status, 200u);
  // 127 levels are one object and 126 arrays. A dropped connection would leave the status at 0, so
  // comparing the status also proves that an answer came.
  EXPECT_EQ(raw(invoke_head("Content-Length: " + std::to_string(nested(127).size()) + "\r\n") + nested(127)).status, 200u);
  const auto deep = raw(invoke_head("Content-Length: " + std::to_string(nested(129).size()) + "\r\n") + nested(129));
  EXPECT_EQ(deep.status, 400u);
  EXPECT_TRUE(deep.body.starts_with("\"bad arguments: ")) << deep.body;
}

TEST_F(WebUiTest, TokenOnlyAsBearer) {
  EXPECT_EQ(invoke("get_status", "{}", {{"Content-Type", "application/json"}}).status, 401u);
  EXPECT_EQ(invoke("get_status", "{}", {{"Authorization", "Bearer wrong"}, {"Content-Type", "application/json"}}).status, 401u);
  // The right token with one character added: a comparison that stopped at the token's length
  // would let it in.
  EXPECT_EQ(invoke("get_status", "{}", {{"Authorization", "Bearer t0ken0"}, {"Content-Type", "application/json"}}).status, 401u);
  // The scheme name is matched exactly, lower case included.
  EXPECT_EQ(invoke("get_status", "{}", {{"Authorization", "bearer t0ken"}, {"Content-Type", "application/json"}}).status, 401u);
  // Every port of this host shares the cookies, so a cookie proves nothing about who sends it.
  EXPECT_EQ(invoke("get_status", "{}", {{"Cookie", "a=b; tolvane_ui_token=t0ken"}, {"Content-Type", "application/json"}}).status,
            401u);
  // A form post from another site has no JSON content type.
  EXPECT_EQ(invoke("get_status", "{}", {{"Authorization", "Bearer t0ken"}, {"Content-Type", "text/plain"}}).status, 415u);
}

// Host, Origin, token and content type are checked on the header alone: a body that never ends is never read.
TEST_F(WebUiTest, RefusesBeforeReadingTheBody) {
  // A chunk size line whose extension runs for 200 KiB without a line end, so the server never
  // reaches the chunk's data.
  const std::string endless_extension = "1;" + std::string(200 * 1024, 'x');
  const auto anonymous = raw("POST /invoke/get_status HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + endless_extension);
  EXPECT_EQ(anonymous.status, 401u);
  // There is no token either, yet the answer is 403 and not 401: the host is checked first. Of the
  // 100 MB announced, a single byte is sent, so an answer cannot have waited for the body.
  const auto wrong_host = raw("POST /invoke/get_status HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 100000000\r\n\r\n{");
  EXPECT_EQ(wrong_host.status, 403u);

  // With the token, the body is read within its limits.
  const auto authorized_endless = raw(invoke_head("Transfer-Encoding: chunked\r\n") + endless_extension);
  // Either an answer or a closed connection will do; only waiting on forever is wrong.
  EXPECT_NE(authorized_endless.kind, RawAnswer::Kind::silent) << "an endless chunk extension must end the connection";
  // The announced length alone is over the limit, so the refusal must come although one byte
  // arrives.
  EXPECT_EQ(raw(invoke_head("Content-Length: 70000\r\n") + "{").status, 413u);
  std::string chunks;
  // 400 is hexadecimal for 1024, so 70 chunks carry 71680 bytes. No total is announced, and the
  // limit has to be applied to what is actually read.
  for (int i = 0; i < 70; ++i) chunks += "400\r\n" + std::string(1024, ' ') + "\r\n";
  EXPECT_EQ(raw(invoke_head("Transfer-Encoding: chunked\r\n") + chunks + "0\r\n\r\n").status, 413u);
  // Two braces and max_ui_body - 2 spaces make exactly max_ui_body bytes: the limit itself is
  // still allowed.
  const std::string padded = "{" + std::string(max_ui_body - 2, ' ') + "}";
  EXPECT_EQ(raw(invoke_head("Content-Length: " + std::to_string(padded.size()) + "\r\n") + padded).status, 200u);
  // The padding alone is as long as the header limit, so with the request line and the other
  // fields the header is over it.
  EXPECT_EQ(raw("GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(max_ui_header, 'p') + "\r\n\r\n").status,
            431u);
}

TEST_F(WebUiTest, OnlyOurOwnOrigin) {
  struct Case {
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  const std::string port = std::to_string(ui->port());
  const Case cases[] = {
      {{}, 200},  // curl and other non-browser clients send neither
      {{{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "http://localhost:" + port}}, 200},
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},  // another local port
      {{{"Origin", "https://127.0.0.1:" + port}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},  // a page on another port of this host
  };
  // Taken by copy, because the token and content type are added to each case's headers and the
  // table is const.
  for (auto c : cases) {
    c.headers["Authorization"] = "Bearer t0ken";
    c.headers["Content-Type"] = "application/json";
    EXPECT_EQ(invoke("get_status", "{}", c.headers).status, c.status) << ::testing::PrintToString(c.headers);
  }
  // The page itself follows the same rule as the commands. Browsers send "none" when the user
  // opens an address directly, so that must stay allowed.
  EXPECT_EQ(http_request(ui->port(), http::verb::get, "/", "", {{"Sec-Fetch-Site", "cross-site"}}).status, 403u);
  EXPECT_EQ(http_request(ui->port(), http::verb::get, "/", "", {{"Sec-Fetch-Site", "none"}}).status, 200u);
}

TEST_F(WebUiTest, RoutingRules) {
  using Request = http::request<http::string_body>;
  struct Case {
    http::verb verb;
    const char* target;
    const char* host;
    unsigned refused;  // 0: allowed
  };
  const Case cases[] = {
      {http::verb::get, "/", "127.0.0.1", 0},           {http::verb::get, "/main.js?v=1", "localhost", 0},
      {http::verb::get, "/", "LocalHost", 0},
      {http::verb::get, "/", "evil.example", 403},      {http::verb::get, "/", "127.0.0.1.nip.io", 403},
      {http::verb::get, "/", "8.8.8.8", 403},           {http::verb::get, "/", "127.0.0.2", 403},
      {http::verb::get, "/", "[::1]", 403},             {http::verb::get, "/", "[127.0.0.1]", 403},
      {http::verb::get, "/../secret.txt", "127.0.0.1", 404}, {http::verb::get, "/a/../../x", "127.0.0.1", 404},
      {http::verb::get, "/%2e%2e/secret.txt", "127.0.0.1", 404}, {http::verb::get, "//etc/passwd", "127.0.0.1", 404},
      {http::verb::get, "*", "127.0.0.1", 400},         {http::verb::get, "a", "127.0.0.1", 400},
      {http::verb::get, "?x", "127.0.0.1", 400},        {http::verb::get, "", "127.0.0.1", 400},
      {http::verb::get, "http://127.0.0.1/", "127.0.0.1", 400},
      {http::verb::post, "/", "127.0.0.1", 405},         {http::verb::get, "/invoke/get_status", "127.0.0.1", 405},
  };
  const UiOrigin origin{"127.0.0.1", ui->port(), false};
  for (const auto& c : cases) {
    Request r{c.verb, c.target, 11};
    r.set(http::field::host, std::string(c.host) + ":" + std::to_string(ui->port()));
    // Routing is called without a socket and without the assets, so /main.js is allowed although
    // the fixture's folder has no such file.
    const Route route = route_ui_request(r, "t0ken", origin, *commands);
    const auto* refusal = std::get_if<Refusal>(&route);
    // A route that is not a refusal counts as 0, which the table uses for allowed.
    EXPECT_EQ(refusal ? refusal->status : 0u, c.refused) << c.target << " " << c.host;
  }
  Request wrong_port{http::verb::get, "/", 11};
  wrong_port.set(http::field::host, "127.0.0.1:1");
  EXPECT_TRUE(std::holds_alternative<Refusal>(route_ui_request(wrong_port, "t0ken", origin, *commands)));

  // In a Host header an IPv6 address needs brackets; without them its colons cannot be told from
  // the one before the port, and the request is refused.
  const UiOrigin v6{"::1", 8765, false};
  Request bracketed{http::verb::get, "/", 11};
  bracketed.set(http::field::host, "[::1]:8765");
  EXPECT_FALSE(std::holds_alternative<Refusal>(route_ui_request(bracketed, "t0ken", v6, *commands)));
  bracketed.set(http::field::host, "::1:8765");
  EXPECT_TRUE(std::holds_alternative<Refusal>(route_ui_request(bracketed, "t0ken", v6, *commands)));

  // Through the listener: a target that is not a path is answered, not dropped.
  for (const char* target : {"*", "a", "?x"}) {
    const auto answer = raw("GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(answer.status, 400u) << target;
  }
}

TEST_F(WebUiTest, ServesThePage) {
  auto page = http_request(ui->port(), http::verb::get, "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // The file does exist on disk at that place, so the 404 shows that the server does not leave its
  // folder.
  EXPECT_EQ(http_request(ui->port(), http::verb::get, "/../secret.txt").status, 404u);
  EXPECT_EQ(http_request(ui->port(), http::verb::get, "/missing.js").status, 404u);
}

// HEAD gets the header of a GET, its Content-Length included, and not one byte of body: the connection's bytes
// end with the header's blank line.
TEST_F(WebUiTest, HeadAnswersWithTheHeaderAlone) {
  for (const char* target : {"/", "/missing.js"}) {
    const auto get = http_request(ui->port(), http::verb::get, target);
    // A plain socket is used because an HTTP reader would take the Content-Length at its word and
    // wait for a body.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ui->port()));
    // Asking for the connection to be closed is what lets the read below finish; on a kept
    // connection it would wait for the idle timeout.
    asio::write(socket, asio::buffer("HEAD " + std::string(target) + " HTTP/1.1\r\nHost: " + host +
                                     "\r\nConnection: close\r\n\r\n"));
    std::string bytes;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(bytes), ec);  // to the end: the server closes
    const auto blank = bytes.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos) << bytes;
    // The blank line's search string is four bytes long, so a size of blank + 4 means that nothing
    // follows the header.
    EXPECT_EQ(bytes.size(), blank + 4) << target << ": " << bytes.size() - blank - 4 << " bytes of body";
    // "HTTP/1.1 " takes nine characters, so the three digits of the status start at offset 9. HEAD
    // must give the same status as GET, for the missing file too.
    EXPECT_EQ(bytes.substr(9, 3), std::to_string(get.status)) << bytes;
    EXPECT_NE(bytes.find("Content-Length: " + std::to_string(get.body.size()) + "\r\n"), std::string::npos) << bytes;
  }
}

TEST(WebUiEmbedded, ServesTheBuiltInPageByDefault) {
  Runtime runtime;
  auto state = std::make_shared<SharedState>(AppConfig::defaults());
  auto commands = std::make_shared<const CommandTable>(CommandContext{state, runtime.executor(), runtime.blocking_executor()});
  // With neither assets nor a token set, the page compiled into the program is served.
  auto ui = *WebUi::start(runtime.executor(), commands, WebUiOptions{});
  auto info = http_request(ui->port(), http::verb::get, "/build-info.js");
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(info.content_type, "text/javascript; charset=utf-8");
  EXPECT_NE(info.body.find(std::string(service_host)), std::string::npos) << info.body;
  EXPECT_EQ(http_request(ui->port(), http::verb::get, "/assets/tolvane-icon.png").content_type, "image/png");
  EXPECT_EQ(http_request(ui->port(), http::verb::get, "/assets/nope.png").status, 404u);
}

// Idle connections are closed after the header timeout, and beyond the connection cap a connection waits
// in the queue until another ends.
TEST_F(WebUiTest, ConnectionsAreCappedAndTimedOut) {
  // The blank line is missing, so the header never completes. The 1 s header timeout must close
  // the connection well within the 3 s wait.
  EXPECT_EQ(RawClient(ui->port()).exchange("GET / HTTP/1.1\r\nHost: " + host, 3s).kind, RawAnswer::Kind::closed);

  // Held by pointer because a RawClient cannot be moved: its io_context is neither copyable nor
  // movable.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(ui->port()));
    EXPECT_EQ(idle.back()->exchange("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n").status, 200u);  // now idle
  }
  // Connecting succeeds even at the cap, since the operating system completes the connection and
  // queues it until the server accepts it.
  RawClient waiting(ui->port());
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // 200 ms is well below the 1 s timeout, so the four idle connections should still hold their
  // places. The request has already gone out; the next exchange sends nothing and only waits for
  // its answer.
  EXPECT_EQ(waiting.exchange(request, 200ms).kind, RawAnswer::Kind::silent) << "a fifth connection was served";
  // The idle connections time out; the waiting connection is then served.
  EXPECT_EQ(waiting.exchange("", 5s).status, 200u);
}

TEST(WebUiStart, RefusesPlainHttpBeyondLoopback) {
  Runtime runtime(1);
  auto state = std::make_shared<SharedState>(AppConfig::defaults());
  auto commands = std::make_shared<const CommandTable>(CommandContext{state, runtime.executor(), runtime.blocking_executor()});
  for (const char* address : {"192.0.2.1", "0.0.0.0", "::"}) {
    WebUiOptions options;
    options.address = address;
    auto started = WebUi::start(runtime.executor(), commands, options);
    ASSERT_FALSE(started) << address;
    // The error must name the address, so that the user can see which setting was refused.
    EXPECT_NE(started.error().find(address), std::string::npos) << started.error();
  }
  // A certificate without its key is refused, even on the default address; it must not fall back
  // to plain HTTP.
  WebUiOptions half;
  half.tls_cert = "/nonexistent.pem";
  EXPECT_FALSE(WebUi::start(runtime.executor(), commands, half));
}

}  // namespace
}  // namespace tolvane
