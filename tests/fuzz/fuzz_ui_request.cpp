// Any bytes on the UI port, taken the way a connection takes them: the header alone first, routed before any body
// byte is read, then the body within its limit. Routing refuses or routes, never throws, and nothing is invoked
// without the token.
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>

#include "app/web_ui.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace tolvane;
  namespace http = boost::beast::http;
  static boost::asio::io_context io;
  static const CommandTable commands(
      CommandContext{std::make_shared<SharedState>(AppConfig::defaults()), io.get_executor(), io.get_executor()});
  static const std::string token = "0123456789abcdef";
  static const UiOrigin origin{"127.0.0.1", 8765, false};

  http::request_parser<http::string_body> parser;
  parser.header_limit(max_ui_header);
  parser.body_limit(boost::none);
  boost::asio::const_buffer input(data, size);
  boost::system::error_code ec;
  while (!ec && !parser.is_header_done() && input.size() > 0) input += parser.put(input, ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& request = parser.get();

  HeaderRoute route = route_ui_header(request, token, origin, commands);
  if (std::holds_alternative<ReadArguments>(route) && request[http::field::authorization] != "Bearer " + token)
    std::abort();
  if (const auto* file = std::get_if<ServeFile>(&route))
    for (const auto& part : file->relative)
      if (part == ".." || part.is_absolute()) std::abort();
  auto* call = std::get_if<ReadArguments>(&route);
  if (!call) return 0;

  if (parser.content_length() && *parser.content_length() > max_ui_body) return 0;
  parser.body_limit(max_ui_body);
  parser.eager(true);
  while (!ec && !parser.is_done() && input.size() > 0) input += parser.put(input, ec);
  if (!parser.is_done() && !ec) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  if (parser.get().body().size() > max_ui_body) std::abort();
  const Route arguments = route_ui_arguments(std::move(*call), parser.get().body());
  if (const auto* refusal = std::get_if<Refusal>(&arguments); refusal && refusal->status != 400) std::abort();
  return 0;
}
