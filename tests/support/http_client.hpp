// A plain blocking HTTP/1.1 client for loopback tests.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <string>

namespace tolvane::testing {

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

// Opens a new connection for each call and blocks until the full response is read. Connect, write
// and read errors are thrown as exceptions, and no time limit is set.
inline HttpAnswer http_request(unsigned short port, boost::beast::http::verb verb, const std::string& target,
                               const std::string& body = {}, const std::map<std::string, std::string>& headers = {}) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // These are applied after Host, so an entry of that name replaces the default.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Derives Content-Length from the body, so the body must be set first.
  request.prepare_payload();
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  // A response without a Content-Type gives an empty string here.
  return {response.result_int(), response.body(), std::string(response[http::field::content_type])};
}

}  // namespace tolvane::testing
