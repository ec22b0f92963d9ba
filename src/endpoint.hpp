// Where a ws://, wss://, http:// or https:// URL leads, and TLS client set-up with the platform's trust store.
#pragma once

#include <boost/asio/ssl/context.hpp>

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

// Verifies peers against the default paths (honours SSL_CERT_FILE and SSL_CERT_DIR).
boost::asio::ssl::context make_tls_client_context();

// SNI for names, and verification of the certificate against the host name or IP address.
// False when OpenSSL refuses the settings.
bool prepare_tls_peer(SSL* ssl, const std::string& host);

}  // namespace tolvane
