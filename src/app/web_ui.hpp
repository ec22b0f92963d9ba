// The HTTP transport of the commands and the page, for the headless mode: the same page and the same commands as
// the window, in any browser.
//
//   POST /invoke/<command>  JSON argument object -> 200 JSON result | 400 JSON error text | 404 unknown command
//   GET  /<file>            the page's files (public content, like the app bundle's)
//
// A request is decided from its header before any byte of its body is read:
//  - Host must name the listening address or "localhost", with the port (no DNS rebinding);
//  - an Origin or Sec-Fetch-Site header, when sent, must say the request comes from the page itself (no
//    cross-site calls, not even from another port of this machine);
//  - /invoke needs the UI token as `Authorization: Bearer` (never a cookie: cookies are shared by every
//    port of a host) and a JSON content type; only then is the body read, at most `max_ui_body` bytes.
// It listens on loopback, or beyond it only over TLS.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "app/assets.hpp"
#include "app/commands.hpp"
#include "tolvane/result.hpp"

namespace tolvane {

inline constexpr std::size_t max_ui_header = 8 * 1024;
inline constexpr std::size_t max_ui_body = 64 * 1024;

struct WebUiLimits {
  std::size_t max_connections = 64;
  std::chrono::milliseconds header_timeout{10'000};  // for each request's header, and while a connection idles
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds accept_backoff{250};  // after the process ran out of descriptors
};

struct WebUiOptions {
  std::string address = "127.0.0.1";  // an IP literal, IPv6 without brackets
  std::uint16_t port = 0;  // 0: any free port
  std::shared_ptr<const AssetStore> assets = embedded_assets();  // the page's files
  std::string token;           // made at random when empty
  // PEM files; with both, the transport speaks HTTPS only, and may listen beyond loopback.
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
  WebUiLimits limits{};
};

// Where the requests must say they are going.
struct UiOrigin {
  std::string address;  // the listening address, IPv6 without brackets
  std::uint16_t port = 0;
  bool tls = false;
};

// What a request asks for, decided without I/O.
struct Refusal {
  unsigned status;
  std::string text;
};
struct InvokeCommand {
  std::string name;
  boost::json::value arguments;
};
struct ServeFile {
  std::filesystem::path relative;
};
// An /invoke request whose header passed every check: its body may be read now.
struct ReadArguments {
  std::string name;
};
using HeaderRoute = std::variant<Refusal, ReadArguments, ServeFile>;
using Route = std::variant<Refusal, InvokeCommand, ServeFile>;

HeaderRoute route_ui_header(const boost::beast::http::request_header<>& header, const std::string& token,
                            const UiOrigin& origin, const CommandTable& commands);
// The arguments of an accepted /invoke request: one JSON parse, nested at most `max_json_depth` deep.
Route route_ui_arguments(ReadArguments call, std::string_view body);
// Both steps on a request already read whole.
Route route_ui_request(const boost::beast::http::request<boost::beast::http::string_body>& request,
                       const std::string& token, const UiOrigin& origin, const CommandTable& commands);

std::string random_token();

class WebUi {
 public:
  // Listens at once; fails with the reason when the address is refused or cannot be bound, or the TLS files
  // cannot be loaded.
  static Result<std::shared_ptr<WebUi>> start(boost::asio::any_io_executor ex, std::shared_ptr<const CommandTable> commands,
                                              WebUiOptions options);
  ~WebUi();

  std::uint16_t port() const;
  const std::string& token() const;
  // The page's address without its token; the token travels after `#token=`.
  std::string address() const;
  void stop();

  struct Impl;

 private:
  explicit WebUi(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane
