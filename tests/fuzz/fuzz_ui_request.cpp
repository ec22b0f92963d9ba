// Any bytes on the UI port: the HTTP parser and the router refuse or route; nothing is invoked without the token.
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>

#include "web_ui.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace tolvane;
  namespace http = boost::beast::http;
  static boost::asio::io_context io;
  static const CommandTable commands(
      CommandContext{std::make_shared<SharedState>(AppConfig::defaults()), io.get_executor(), io.get_executor()});
  static const std::string token = "0123456789abcdef";

  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(64 * 1024);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;
  const auto& request = parser.get();
  const Route route = route_ui_request(request, token, 8765, commands);
  if (std::holds_alternative<InvokeCommand>(route) &&
      request[http::field::authorization] != "Bearer " + token &&
      request[http::field::cookie].find(token) == boost::beast::string_view::npos)
    std::abort();
  if (const auto* file = std::get_if<ServeFile>(&route))
    for (const auto& part : file->relative)
      if (part == "..") std::abort();
  return 0;
}
