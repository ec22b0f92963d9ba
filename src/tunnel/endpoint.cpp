#include "tunnel/endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <string>
#include <system_error>
#include <thread>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/asio_names.hpp"

namespace tolvane {

HostLookup::HostLookup(const boost::asio::any_io_executor& ex)
    : channel_(ex, 1), reply_(std::make_shared<Reply>()) {
  reply_->channel = &channel_;
}

HostLookup::~HostLookup() {
  std::lock_guard lock(reply_->mutex);
  reply_->channel = nullptr;
}

boost::asio::awaitable<Lookup> HostLookup::resolve(const std::string& host, const std::string& port) {
  try {
    std::thread([reply = reply_, host, port] {
      boost::asio::io_context own;  // the resolver needs one; the lookup runs right here, in this thread
      boost::asio::ip::tcp::resolver resolver(own);
      boost::system::error_code ec;
      auto results = resolver.resolve(host, port, ec);
      std::lock_guard lock(reply->mutex);
      if (reply->channel) reply->channel->try_send(boost::system::error_code{}, ec, std::move(results));
    }).detach();
  } catch (const std::system_error& e) {
    // Under a task limit the thread may not be had: a failed lookup, said as such.
    co_return Lookup{boost::system::error_code(e.code().value(), boost::system::system_category()), {}};
  }
  auto [wait_error, ec, results] = co_await channel_.async_receive(use_tuple);
  if (wait_error) co_return Lookup{boost::asio::error::operation_aborted, {}};
  co_return Lookup{ec, std::move(results)};
}

void HostLookup::cancel() { channel_.cancel(); }

std::optional<asio::ip::address> parse_authority_address(std::string_view host) {
  const bool in_brackets = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (in_brackets) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || address.is_v6() != in_brackets) return std::nullopt;
  return address;
}

std::string bracketed(std::string_view address) {
  return address.find(':') != std::string_view::npos ? "[" + std::string(address) + "]" : std::string(address);
}

Result<Endpoint> parse_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("invalid URL \"" + std::string(url) + "\": " + parsed.error().message());
  // Boost.URL 1.81 reads the start of a name such as 127.0.0.1.nip.io as an IPv4 address and the rest as the path,
  // which after a host can only begin with "/". With a letter in front the name reads as a name; the letter comes
  // off again below.
  const auto misread = [](const boost::urls::url_view& u) {
    return u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/');
  };
  std::string lettered;
  if (misread(*parsed)) {
    const auto host_at = url.find("//") + 2;
    lettered = std::string(url.substr(0, host_at)) + "x" + std::string(url.substr(host_at));
    parsed = boost::urls::parse_uri(lettered);
    if (!parsed || misread(*parsed) || parsed->has_userinfo())
      return fail("invalid URL \"" + std::string(url) + "\": the host name cannot be read");
  }
  const std::size_t letter = lettered.empty() ? 0 : 1;
  const auto& u = *parsed;
  Endpoint e;
  const std::string scheme(u.scheme());
  if (scheme == "ws" || scheme == "http")
    e.tls = false;
  else if (scheme == "wss" || scheme == "https")
    e.tls = true;
  else
    return fail("unsupported URL scheme \"" + scheme + "\"");
  e.host = std::string(u.host_address()).substr(letter);
  if (e.host.empty()) return fail("invalid URL \"" + std::string(url) + "\": no host");
  e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : e.tls ? "443" : "80";
  // The parser takes any digits; a port beyond 65535 would wrap round to another one.
  if (e.port.size() > 5 || std::stoul(e.port) == 0 || std::stoul(e.port) > 65535)
    return fail("invalid URL \"" + std::string(url) + "\": port " + e.port + " is out of range");
  e.target = u.encoded_target().empty() ? "/" : std::string(u.encoded_target());
  e.host_header = std::string(u.encoded_host_and_port()).substr(letter);
  return e;
}

boost::asio::ssl::context make_tls_client_context() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

bool prepare_tls_peer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

}  // namespace tolvane
