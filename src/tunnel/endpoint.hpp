// Where a ws://, wss://, http:// or https:// URL leads, and TLS client set-up with the platform's trust store.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/result.hpp"

namespace tolvane {

struct Endpoint {
  bool tls = false;
  std::string host;         // name or address, IPv6 without brackets
  std::string port;         // the URL's, or 80/443
  std::string target;       // path and query, at least "/"
  std::string host_header;  // host[:port] as written in the URL
};

Result<Endpoint> parse_endpoint(std::string_view url);

// An address as a URL's authority writes it: an IPv6 address in brackets, an IPv4 address without. Nothing for a
// name, an IPv6 address without brackets or an IPv4 address within them.
std::optional<boost::asio::ip::address> parse_authority_address(std::string_view host);
// The address text as a URL's authority writes it: in brackets when it is an IPv6 address.
std::string bracketed(std::string_view address);

using Lookup = std::pair<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>;

// A name lookup on a thread of its own. Asio runs every lookup of an io_context one after another on a single
// thread, and a lookup cannot be called back once begun: there, the service's host would wait behind another
// module's slow lookup that was abandoned long ago. `cancel` (from the waiter's strand, or a cancelled
// co_await) ends the wait with operation_aborted; the lookup itself runs out on its thread, unheard.
class HostLookup {
 public:
  explicit HostLookup(const boost::asio::any_io_executor& ex);
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  boost::asio::awaitable<Lookup> resolve(const std::string& host, const std::string& port);
  void cancel();

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(
      boost::system::error_code, boost::system::error_code, boost::asio::ip::tcp::resolver::results_type)>;
  // What the lookup's thread may reach: the channel while this object lives, nothing after (the channel and
  // its io_context may be gone by the time a slow lookup ends).
  struct Reply {
    std::mutex mutex;
    Channel* channel = nullptr;
  };
  Channel channel_;
  std::shared_ptr<Reply> reply_;
};

// Verifies peers against the default paths (honours SSL_CERT_FILE and SSL_CERT_DIR).
boost::asio::ssl::context make_tls_client_context();

// SNI for names, and verification of the certificate against the host name or IP address.
// False when OpenSSL refuses the settings.
bool prepare_tls_peer(SSL* ssl, const std::string& host);

}  // namespace tolvane
