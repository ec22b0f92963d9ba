/*
 * Serves the page and runs commands over HTTP from a listening socket. WebUi::start fixes the
 * token and the bound port, then spawns accept_loop, which gives each connection its own serve
 * coroutine. For each request, serve calls answer, which lets route_ui_request decide without I/O
 * and then sends a refusal, runs the command through invoke, or looks the file up in the assets.
 * The handle and the coroutines share one Impl, whose token and port must be final before the
 * first accept, because sessions read them without a lock.
 */
#include "web_ui.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/parse.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>


#include "tolvane/protocol/strict_json.hpp"

namespace tolvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// Errors come back as values next to the result, so a dropped connection is an ordinary branch in
// the loops below and not an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A longer body makes the read in serve fail, which ends the connection without a response.
constexpr std::size_t max_body = 64 * 1024;

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the bytes differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Host must be an IP literal or "localhost" with our port: a rebound DNS name never passes.
bool host_is_ours(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  std::string name(host.substr(0, host.size() - suffix.size()));
  if (name == "localhost") return true;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// Returns the value of the first cookie with exactly this name, or an empty string. For "a=1; b=2"
// and "b", the first round skips "a=1", the second strips the space and returns "2".
std::string cookie_value(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    const auto end = cookies.find(';');
    std::string_view pair = cookies.substr(0, end);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    // The '=' must follow the name directly, so a cookie whose name merely begins with `name` does
    // not match.
    if (pair.starts_with(name) && pair.substr(name.size()).starts_with('=')) return std::string(pair.substr(name.size() + 1));
    // Leave before the remove_prefix below: npos + 1 wraps to 0, which would remove nothing and
    // loop forever.
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return {};
}

bool authorized(const Request& request, const std::string& token) {
  const auto auth = request[http::field::authorization];
  if (auth.starts_with("Bearer ") && same_secret(auth.substr(7), token)) return true;
  return same_secret(cookie_value(request[http::field::cookie], ui_token_cookie), token);
}

std::string json_text(std::string_view text) { return json::serialize(json::string(text)); }

Response respond(const Request& request, unsigned status, std::string body, std::string_view type) {
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  response.prepare_payload();
  return response;
}

// Resumes the caller with a command's result, wherever the table calls back from.
asio::awaitable<CommandResult> invoke(const CommandTable& commands, const std::string& name, const json::value& args) {
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<CommandResult>)>(
      [&](auto handler) {
        // The handler can only be moved, while the callback given to the table may need to be
        // copyable; the shared pointer bridges the two. The callback must run exactly once, since
        // the handler is moved out when called.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        commands.invoke(name, args, [shared](CommandResult result) {
          // Posting to the handler's executor resumes the session on its own strand, even if the
          // command finished on another thread.
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, [shared, result = std::move(result)]() mutable { std::move(*shared)(std::move(result)); });
        });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace

// The order of the checks decides which refusal is seen: Host comes first for pages and commands
// alike, and the token is checked before the command name, so an unauthorized caller gets 401
// whether or not the command exists.
Route route_ui_request(const Request& request, const std::string& token, std::uint16_t port,
                       const CommandTable& commands) {
  if (!host_is_ours(request[http::field::host], port)) return Refusal{403, "Host not allowed"};
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));

  if (path.starts_with("/invoke/")) {
    if (request.method() != http::verb::post) return Refusal{405, "use POST"};
    if (!authorized(request, token)) return Refusal{401, "missing or wrong token"};
    if (!request[http::field::content_type].starts_with("application/json"))
      return Refusal{415, "send the arguments as application/json"};
    std::string name(path.substr(8));
    if (!commands.contains(name)) return Refusal{404, "unknown command \"" + name + "\""};
    if (request.body().empty()) return InvokeCommand{std::move(name), json::object{}};
    // json::parse throws on malformed text, so this check runs first and turns the error into a
    // 400.
    if (auto checked = protocol::read_json(request.body()); !checked)
      return Refusal{400, "bad arguments: " + checked.error()};
    return InvokeCommand{std::move(name), json::parse(request.body())};
  }

  if (request.method() != http::verb::get && request.method() != http::verb::head) return Refusal{405, "use GET"};
  // The leading slash is dropped to make the path relative: "/i18n/index.js" becomes
  // "i18n/index.js". "//x" still leaves "/x", which the is_absolute test below refuses.
  std::filesystem::path relative = path == "/" ? "index.html" : std::string(path.substr(1));
  // A trailing slash shows up as an empty last part, so folder paths are refused along with dot
  // segments.
  for (const auto& part : relative)
    if (part == ".." || part == "." || part.empty()) return Refusal{404, "not found"};
  // Percent escapes are never decoded here; a path holding one is refused, so no later step can
  // read it differently.
  if (path.find_first_of("\\%") != std::string_view::npos || path.find('\0') != std::string_view::npos ||
      relative.is_absolute())
    return Refusal{404, "not found"};
  return ServeFile{relative};
}

// 24 random bytes become 48 hex digits, high half first: 0xA7 gives "a7". Throws when OpenSSL has
// no randomness, so no weaker token is ever used.
std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no randomness for the UI token");
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

struct WebUi::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<const CommandTable> table, WebUiOptions opts)
      : acceptor(ex), commands(std::move(table)), options(std::move(opts)) {}

  // `self` keeps the Impl alive while the loop runs. The loop ends once stop closes the acceptor;
  // other accept errors just lead to the next accept.
  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      // Each session on a strand of its own: its stream's timeout fires on the stream's executor.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(socket.get_executor(), serve(self, std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may already take in bytes of the next request on the
    // same connection. The parser is made anew, as it handles a single message.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(max_body);
      stream.expires_after(std::chrono::seconds(60));
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      // Covers the peer closing, the 60-second limit and an oversized body alike; the socket
      // closes as the stream is destroyed.
      if (ec) co_return;
      const Request& request = parser.get();
      Response response = co_await answer(request);
      const bool keep = response.keep_alive();
      if (auto [wec, w] = co_await http::async_write(stream, response, use_tuple); wec || !keep) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // `request` belongs to the parser in serve, which outlives this call, so the reference holds
  // across the wait for a command. `route` likewise keeps the name and arguments alive for invoke.
  asio::awaitable<Response> answer(const Request& request) {
    const Route route = route_ui_request(request, options.token, port, *commands);
    if (const auto* refusal = std::get_if<Refusal>(&route))
      co_return respond(request, refusal->status, json_text(refusal->text), "application/json");
    if (const auto* call = std::get_if<InvokeCommand>(&route)) {
      const CommandResult result = co_await invoke(*commands, call->name, call->arguments);
      if (!result) co_return respond(request, 400, json_text(result.error()), "application/json");
      co_return respond(request, 200, json::serialize(*result), "application/json");
    }
    auto file = options.assets->find("/" + std::get<ServeFile>(route).relative.generic_string());
    if (!file) co_return respond(request, 404, json_text("not found"), "application/json");
    co_return respond(request, 200, std::move(file->bytes), file->mime_type);
  }

  tcp::acceptor acceptor;
  std::shared_ptr<const CommandTable> commands;
  WebUiOptions options;
  std::uint16_t port = 0;
};

Result<std::shared_ptr<WebUi>> WebUi::start(asio::any_io_executor ex, std::shared_ptr<const CommandTable> commands,
                                            WebUiOptions options) {
  // Must happen before `options` is moved into the Impl, where sessions read the token.
  if (options.token.empty()) options.token = random_token();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return fail("invalid UI address \"" + options.address + "\": " + ec.message());
  auto impl = std::make_shared<Impl>(ex, std::move(commands), std::move(options));
  const tcp::endpoint endpoint(address, impl->options.port);
  // Each step runs only if the one before succeeded, so `ec` keeps the first error for the message
  // below.
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + impl->options.address + ":" + std::to_string(endpoint.port()) + ": " + ec.message());
  // With option port 0 the system picks the port, so it is read back here. This must precede the
  // accept loop, because the Host check compares against it.
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(ex, impl->accept_loop(impl), asio::detached);
  return std::shared_ptr<WebUi>(new WebUi(impl));
}

WebUi::~WebUi() { stop(); }

std::uint16_t WebUi::port() const { return impl_->port; }
const std::string& WebUi::token() const { return impl_->options.token; }

std::string WebUi::address() const {
  const std::string host = impl_->options.address.find(':') != std::string::npos ? "[" + impl_->options.address + "]"
                                                                                 : impl_->options.address;
  return "http://" + host + ":" + std::to_string(impl_->port) + "/";
}

// The close is posted to the acceptor's executor, and the lambda holds the Impl, so it still works
// after the WebUi is gone. Calling it again does no harm. Connections already accepted run on
// until they end by themselves.
void WebUi::stop() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace tolvane
