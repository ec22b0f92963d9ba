/*
 * Serves the page's files and runs its commands over HTTP or HTTPS on one listening address.
 * WebUi::start checks the options, opens the port and starts accept_loop, which gives each
 * connection a strand of its own and a serve coroutine. There exchange reads a header, answer
 * routes it with route_ui_header before any argument is read, and send writes the response.
 * Commands are POSTs to /invoke/ that carry the token; other paths name files. The coroutines
 * share one Impl and keep it alive, and the connection count and the acceptor are touched only on
 * the acceptor's strand once it listens.
 */
#include "app/web_ui.hpp"

#include "app/launch_options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/parse.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "common/asio_names.hpp"
#include "tolvane/strict_json.hpp"
#include "tunnel/endpoint.hpp"

namespace tolvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. The sizes are compared first because it reads a.size() bytes from
// both.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "localhost" or the listening address, with the port: a rebound DNS name or another address never passes.
bool authority_is_ours(std::string_view authority, const UiOrigin& origin) {
  // For port 8080 the suffix is ":8080": "localhost:8080" leaves "localhost" to be checked, and a
  // name without the port is refused.
  const std::string suffix = ":" + std::to_string(origin.port);
  if (!authority.ends_with(suffix)) return false;
  const std::string_view name = authority.substr(0, authority.size() - suffix.size());
  if (beast::iequals(name, "localhost")) return true;
  // Compared as addresses, not as text, so another spelling of the same address also matches. A
  // name that is not an address gives no value and is refused.
  const auto address = parse_authority_address(name);
  boost::system::error_code ec;
  return address && *address == asio::ip::make_address(origin.address, ec);
}

// Browsers say where a request comes from; a client that says nothing (curl) is not a browser page.
bool sent_by_our_page(const http::request_header<>& header, const UiOrigin& origin) {
  // Browsers send "none" when the user started the request, for example by typing the address.
  if (const auto site = header.find(http::field::sec_fetch_site); site != header.end())
    if (site->value() != "same-origin" && site->value() != "none") return false;
  if (const auto sender = header.find(http::field::origin); sender != header.end()) {
    // The Origin must have our scheme, and its remainder passes the same test as the Host header.
    // An Origin of "null" has no scheme and is refused.
    const std::string_view scheme = origin.tls ? "https://" : "http://";
    const std::string_view value = sender->value();
    if (!value.starts_with(scheme) || !authority_is_ours(value.substr(scheme.size()), origin)) return false;
  }
  return true;
}

// A missing header reads as an empty string and fails the prefix test. The 7 is the length of
// "Bearer " with its space.
bool authorized(const http::request_header<>& header, const std::string& token) {
  const std::string_view auth = header[http::field::authorization];
  return auth.starts_with("Bearer ") && same_secret(auth.substr(7), token);
}

// The text as a quoted and escaped JSON string, so that error bodies are valid JSON whatever they
// contain.
std::string json_text(std::string_view text) { return json::serialize(json::string(text)); }

// Builds each answer, refusals included. It copies the HTTP version and the keep-alive wish from
// the request; exchange may still turn keep-alive off. prepare_payload sets the Content-Length, so
// it must run after the body is in place and before a HEAD answer drops it.
Response respond(const Request& request, unsigned status, std::string body, std::string_view type) {
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  // HEAD: the header a GET would get, its Content-Length included, and no body.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

// Resumes the caller with a command's result, wherever the table calls back from.
asio::awaitable<CommandResult> invoke(const CommandTable& commands, const std::string& name, const json::value& args) {
  // `name` and `args` are references; the caller's frame, suspended until the result arrives,
  // keeps them alive.
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<CommandResult>)>(
      [&](auto handler) {
        // The handler can only be moved; behind a shared_ptr the callback that holds it can be
        // copied. It is moved from when called, so a command must answer exactly once.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        commands.invoke(name, args, [shared](CommandResult answer) {
          auto ex = asio::get_associated_executor(*shared);
          // Posting brings the result back to the caller's executor, here the connection's strand,
          // even if the command answers from another thread. It also keeps the coroutine from
          // resuming inside commands.invoke.
          asio::post(ex, [shared, answer = std::move(answer)]() mutable { std::move(*shared)(std::move(answer)); });
        });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace

// Decides from the header alone what to do: refuse, read the arguments of a command, or serve a
// file. Host and origin are tested first and hold for files as well; only commands need the token.
HeaderRoute route_ui_header(const http::request_header<>& header, const std::string& token, const UiOrigin& origin,
                            const CommandTable& commands) {
  if (!authority_is_ours(header[http::field::host], origin)) return Refusal{403, "Host not allowed"};
  if (!sent_by_our_page(header, origin)) return Refusal{403, "cross-origin request"};
  const std::string_view target = header.target();
  if (!target.starts_with('/')) return Refusal{400, "the target must be a path"};
  // Without a '?', find gives npos and the whole target is the path; "/app.js?v=2" gives
  // "/app.js".
  const std::string_view path = target.substr(0, target.find('?'));

  if (path.starts_with("/invoke/")) {
    if (header.method() != http::verb::post) return Refusal{405, "use POST"};
    // Tested before the command's name is looked up, so a caller without the token cannot learn
    // which commands exist.
    if (!authorized(header, token)) return Refusal{401, "missing or wrong token"};
    // An HTML form cannot send this type, and a script on another origin needs a preflight for it.
    // The prefix test lets a charset parameter follow.
    if (!header[http::field::content_type].starts_with("application/json"))
      return Refusal{415, "send the arguments as application/json"};
    std::string name(path.substr(8));
    if (!commands.contains(name)) return Refusal{404, "unknown command \"" + name + "\""};
    return ReadArguments{std::move(name)};
  }

  if (header.method() != http::verb::get && header.method() != http::verb::head) return Refusal{405, "use GET"};
  // "/" stands for index.html, and "/js/app.js" becomes "js/app.js". The loop then looks at each
  // component; a trailing slash yields an empty last one, so "/js/" is refused.
  std::filesystem::path relative = path == "/" ? "index.html" : std::string(path.substr(1));
  for (const auto& part : relative)
    if (part == ".." || part == "." || part.empty()) return Refusal{404, "not found"};
  // Percent escapes are not decoded, so a path with one is refused rather than looked up, and
  // "%2e%2e" cannot stand in for "..". The NUL needs its own search because it would end the
  // string literal.
  if (path.find_first_of("\\%") != std::string_view::npos || path.find('\0') != std::string_view::npos ||
      relative.is_absolute())
    return Refusal{404, "not found"};
  return ServeFile{relative};
}

// The second half of routing, once the body is there. An empty body means no arguments and becomes
// {}. Any valid JSON value is passed on, not only an object; judging it is left to the command.
Route route_ui_arguments(ReadArguments call, std::string_view body) {
  if (body.empty()) return InvokeCommand{std::move(call.name), json::object{}};
  json::parse_options options;
  // Bounds the nesting, so a body of nothing but opening brackets fails in the parser instead of
  // going ever deeper.
  options.max_depth = max_json_depth;
  boost::system::error_code ec;
  json::value arguments = json::parse(body, ec, {}, options);
  if (ec) return Refusal{400, "bad arguments: " + ec.message()};
  return InvokeCommand{std::move(call.name), std::move(arguments)};
}

// Routes a request whose body is already in memory, through the same two halves that answer uses
// on a live connection. A body of exactly max_ui_body bytes still passes.
Route route_ui_request(const Request& request, const std::string& token, const UiOrigin& origin,
                       const CommandTable& commands) {
  HeaderRoute route = route_ui_header(request, token, origin, commands);
  if (auto* call = std::get_if<ReadArguments>(&route)) {
    if (request.body().size() > max_ui_body) return Refusal{413, "the arguments are too large"};
    return route_ui_arguments(std::move(*call), request.body());
  }
  if (auto* refusal = std::get_if<Refusal>(&route)) return std::move(*refusal);
  return std::get<ServeFile>(std::move(route));
}

// Turns 24 random bytes into 48 hex digits, high half first: the byte 0xAF gives "af". Throws if
// OpenSSL has no randomness, since a predictable token would protect nothing; WebUi::start lets
// that exception through.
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

// Held through shared_ptr by the WebUi, the accept loop and each connection, so it lives until the
// last of them ends, even after the WebUi is gone.
struct WebUi::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<const CommandTable> table, WebUiOptions opts)
      : io(ex), acceptor(asio::make_strand(ex)), slot_freed(acceptor.get_executor()), backoff(acceptor.get_executor()),
        commands(std::move(table)), options(std::move(opts)) {}

  // Runs on the acceptor's strand, which also keeps the connection count.
  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      // `slot_freed` serves as a condition variable: its expiry never comes, and cancelling it
      // wakes the loop. The count is tested again after each wake-up because stop cancels it too.
      // Test and wait run on the strand without a gap, so no freed slot is missed.
      while (connections >= options.limits.max_connections && acceptor.is_open()) {
        slot_freed.expires_at(asio::steady_timer::time_point::max());
        co_await slot_freed.async_wait(use_tuple);
      }
      // Each connection on a strand of its own: its stream's timeout fires on the stream's executor.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_tuple);
      // After stop the acceptor is closed, and the loop ends here whichever wait it was woken
      // from.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors (EMFILE, ENFILE) or memory, the pending connection stays queued and the next accept
        // fails at once: wait for connections to end instead of spinning.
        backoff.expires_after(options.limits.accept_backoff);
        co_await backoff.async_wait(use_tuple);
        continue;
      }
      // Counted before the connection starts, so the next round of the loop already sees it.
      ++connections;
      // Taken before the call below moves the socket away; the order in which arguments are
      // evaluated is not fixed.
      auto ex = socket.get_executor();
      // The completion handler runs even if serve ends with an exception, so the slot is given
      // back in that case too. It runs on the connection's strand, hence the post to the
      // acceptor's, where the count belongs.
      asio::co_spawn(ex, serve(self, std::move(socket)), [self](std::exception_ptr) {
        asio::post(self->acceptor.get_executor(), [self] {
          --self->connections;
          self->slot_freed.cancel();
        });
      });
    }
  }

  // `self` keeps the transport alive while the connection is served.
  asio::awaitable<void> serve([[maybe_unused]] std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (!tls) {
      co_await exchange(stream);
      co_await linger(stream);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
    // Without this limit, a client that connects and never starts the handshake would hold its
    // slot for good.
    beast::get_lowest_layer(secure).expires_after(options.limits.header_timeout);
    auto [handshake] = co_await secure.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (handshake) co_return;
    co_await exchange(secure);
    // A fresh limit for the closing exchange of TLS, as the peer may never answer it. The result
    // is ignored because the connection ends either way.
    beast::get_lowest_layer(secure).expires_after(options.limits.header_timeout);
    co_await secure.async_shutdown(use_tuple);
  }

  // Ends our side, then reads and drops what the peer still sends (an unread body) for a moment: closing with
  // unread bytes would reset the connection, and the reset can destroy our last answer before the peer reads it.
  asio::awaitable<void> linger(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    // Set once, outside the loop: the second covers all the reads together, so a peer that
    // trickles bytes cannot prolong it. The byte bound in the loop stops a fast sender.
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 16 * 1024> scratch;
    for (std::size_t dropped = 0; dropped < 4 * max_ui_body;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (rec) break;
      dropped += n;
    }
  }

  // Requests and answers on one connection, until either side ends it.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    // Bounded, so that no line the parser waits for (a header, a chunk's size and extensions) can grow without end.
    beast::flat_buffer buffer(max_ui_header + 8 * 1024);
    // A parser handles one message, so each round makes a new one. The buffer stays, since it may
    // already hold the start of the next request.
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(max_ui_header);
      parser.body_limit(boost::none);  // nothing of the body is read before the header has passed
      // Between requests this is also the time an idle kept-alive connection may stay open.
      beast::get_lowest_layer(stream).expires_after(options.limits.header_timeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
      if (ec) {
        // A malformed or oversized header gets its answer; a closed or silent connection just ends.
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
          const bool too_large = ec == http::error::header_limit || ec == http::error::buffer_overflow;
          // No usable request exists after a parse error, so an empty HTTP/1.1 one without
          // keep-alive stands in for refusal_response.
          Request bad{http::verb::unknown, "", 11};
          bad.keep_alive(false);
          Response refused = refusal_response(bad, Refusal{too_large ? 431u : 400u, "bad request"});
          co_await send(stream, refused);
        }
        co_return;
      }
      const Request& request = parser.get();
      Response response = co_await answer(stream, buffer, parser, request);
      // An unread body would be taken for the next request.
      if (!parser.is_done()) response.keep_alive(false);
      const bool more = co_await send(stream, response);
      if (!more) co_return;
    }
  }

  // Turns one parsed header into a response and reads the body only for a command that passed the
  // header's tests. A refusal before that leaves the body unread, and exchange then closes the
  // connection after the answer.
  template <class Stream>
  asio::awaitable<Response> answer(Stream& stream, beast::flat_buffer& buffer,
                                   http::request_parser<http::string_body>& parser, const Request& header) {
    HeaderRoute route = route_ui_header(header, options.token, origin, *commands);
    if (auto* refusal = std::get_if<Refusal>(&route)) co_return refusal_response(header, *refusal);
    if (auto* file = std::get_if<ServeFile>(&route)) co_return serve_file(header, file->relative);

    // A declared length is refused before anything is read. A chunked body declares none, so the
    // parser's limit set below catches it while it arrives.
    if (parser.content_length() && *parser.content_length() > max_ui_body)
      co_return refusal_response(header, Refusal{413, "the arguments are too large"});
    parser.body_limit(max_ui_body);
    beast::get_lowest_layer(stream).expires_after(options.limits.body_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec == http::error::body_limit) co_return refusal_response(header, Refusal{413, "the arguments are too large"});
    if (ec) co_return refusal_response(header, Refusal{400, "bad request"});
    // A command may run longer than any network limit; send sets a new one before the answer is
    // written.
    beast::get_lowest_layer(stream).expires_never();

    const Route call = route_ui_arguments(std::get<ReadArguments>(std::move(route)), parser.get().body());
    if (const auto* refusal = std::get_if<Refusal>(&call)) co_return refusal_response(header, *refusal);
    const auto& command = std::get<InvokeCommand>(call);
    const CommandResult result = co_await invoke(*commands, command.name, command.arguments);
    // A command that fails is a 400 with its message as a JSON string; a 200 carries its result.
    if (!result) co_return respond(header, 400, json_text(result.error()), "application/json");
    co_return respond(header, 200, json::serialize(*result), "application/json");
  }

  // The assets are looked up by names with a leading slash; generic_string gives forward slashes
  // on Windows too.
  Response serve_file(const Request& header, const std::filesystem::path& file) const {
    auto found = options.assets->find("/" + file.generic_string());
    if (!found) return respond(header, 404, json_text("not found"), "application/json");
    return respond(header, 200, std::move(found->bytes), found->mime_type);
  }

  static Response refusal_response(const Request& request, const Refusal& refusal) {
    return respond(request, refusal.status, json_text(refusal.text), "application/json");
  }

  // Returns whether the connection may carry another request: the write succeeded and the response
  // kept it alive.
  template <class Stream>
  asio::awaitable<bool> send(Stream& stream, Response& response) {
    const bool keep = response.keep_alive();
    beast::get_lowest_layer(stream).expires_after(options.limits.body_timeout);
    auto [ec, n] = co_await http::async_write(stream, response, use_tuple);
    co_return !ec && keep;
  }

  asio::any_io_executor io;
  // Declared before the two timers because their initialisers take its executor, and members are
  // initialised in the order of declaration.
  tcp::acceptor acceptor;
  asio::steady_timer slot_freed;
  asio::steady_timer backoff;
  // Connections accepted and not yet ended. Used only on the acceptor's strand, so it needs no
  // lock.
  std::size_t connections = 0;
  std::shared_ptr<const CommandTable> commands;
  WebUiOptions options;
  // Like `tls` and `port`, set by WebUi::start before the accept loop is spawned and only read
  // afterwards, so the connections' strands can share it without a lock.
  UiOrigin origin;
  std::shared_ptr<asio::ssl::context> tls;
  std::uint16_t port = 0;
};

namespace {

// With neither file named the result is a null pointer, which means plain HTTP. One without the
// other is an error, so a half-finished setup does not quietly fall back to HTTP.
Result<std::shared_ptr<asio::ssl::context>> load_tls(const WebUiOptions& options) {
  if (options.tls_cert.empty() && options.tls_key.empty()) return std::shared_ptr<asio::ssl::context>();
  if (options.tls_cert.empty() || options.tls_key.empty()) return fail("HTTPS needs both a certificate and its key");
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // Leaves TLS 1.2 and newer.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  context->use_certificate_chain_file(options.tls_cert.string(), ec);
  if (ec) return fail("cannot load the certificate " + options.tls_cert.string() + ": " + ec.message());
  // Loaded after the certificate, so OpenSSL can compare the two and a key that does not belong to
  // it fails here, not at the first handshake.
  context->use_private_key_file(options.tls_key.string(), asio::ssl::context::pem, ec);
  if (ec) return fail("cannot load the key " + options.tls_key.string() + ": " + ec.message());
  return context;
}

}  // namespace

Result<std::shared_ptr<WebUi>> WebUi::start(asio::any_io_executor ex, std::shared_ptr<const CommandTable> commands,
                                            WebUiOptions options) {
  if (options.token.empty()) options.token = random_token();
  const bool https = !options.tls_cert.empty() && !options.tls_key.empty();
  // Asked before a socket is opened, so a refused combination of address and plain HTTP never
  // listens.
  if (auto allowed = check_ui_exposure(options.address, https); !allowed) return fail(allowed.error());
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  auto tls = load_tls(options);
  if (!tls) return fail(tls.error());
  auto impl = std::make_shared<Impl>(ex, std::move(commands), std::move(options));
  impl->tls = std::move(*tls);
  const tcp::endpoint endpoint(address, impl->options.port);
  // Each step runs only if the ones before it succeeded, so `ec` still holds the first failure
  // when the message is made.
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + bracketed(impl->options.address) + ":" + std::to_string(endpoint.port()) + ": " + ec.message());
  // Read back from the socket because a configured port of 0 lets the system choose one; the Host
  // test needs the real number.
  impl->port = impl->acceptor.local_endpoint().port();
  impl->origin = UiOrigin{address.to_string(), impl->port, impl->tls != nullptr};
  // Last, because the loop and its connections read `tls`, `port` and `origin`.
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(impl), asio::detached);
  return std::shared_ptr<WebUi>(new WebUi(impl));
}

// Does not wait: the posted closing and the coroutines hold the Impl themselves.
WebUi::~WebUi() { stop(); }

std::uint16_t WebUi::port() const { return impl_->port; }
const std::string& WebUi::token() const { return impl_->options.token; }

std::string WebUi::address() const {
  return (impl_->tls ? "https://" : "http://") + bracketed(impl_->origin.address) + ":" + std::to_string(impl_->port) + "/";
}

// Posted, since the accept loop uses the acceptor and timers on that strand, so it can be called
// from any thread and returns before the port is closed. Cancelling both timers wakes the loop
// from either wait. Connections already being served are not cut off, and a second call finds
// nothing left to do.
void WebUi::stop() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->slot_freed.cancel();
    impl->backoff.cancel();
  });
}

}  // namespace tolvane
