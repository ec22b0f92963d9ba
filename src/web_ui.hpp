// The loopback HTTP transport of the commands and the page, for the headless mode: the same page and the same
// commands as the window, in any browser.
//
//   POST /invoke/<command>  JSON argument object -> 200 JSON result | 400 JSON error text | 404 unknown command
//   GET  /<file>            the page's files (public content, like the app bundle's)
//
// Every request must name the listening port and an IP address or "localhost" in Host (DNS rebinding);
// /invoke also needs the session token (Authorization: Bearer, or the page's cookie) and a JSON content type,
// so no other site can call it (no CORS answers either).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "assets.hpp"
#include "commands.hpp"
#include "tolvane/result.hpp"

namespace tolvane {

inline constexpr std::string_view ui_token_cookie = "tolvane_ui_token";

struct WebUiOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::shared_ptr<const AssetStore> assets = embedded_assets();  // the page's files
  std::string token;           // made at random when empty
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
using Route = std::variant<Refusal, InvokeCommand, ServeFile>;

Route route_ui_request(const boost::beast::http::request<boost::beast::http::string_body>& request,
                       const std::string& token, std::uint16_t port, const CommandTable& commands);

std::string random_token();

class WebUi {
 public:
  // Listens at once; fails with the system's text when the address cannot be bound.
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
