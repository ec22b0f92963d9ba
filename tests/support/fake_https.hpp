// An HTTPS server on 127.0.0.1 that answers every request with one canned response, or never answers.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "test_certificates.hpp"

namespace tolvane::testing {

// One coroutine on thread_ accepts, handshakes, reads a request head and answers, so connections
// are served strictly one after another. The constructor loads the certificate and key first,
// queues the coroutine on io_ and starts the thread last. From then on last_request_ is the only
// changing state that callers share with that thread, and mutex_ guards it.
class FakeHttps {
 public:
  // `response`: the raw bytes to send after the request head; nothing: keep the connection silent.
  // `hold_open`: after the response, keep the connection open and silent instead of closing it.
  explicit FakeHttps(std::optional<std::string> response, bool hold_open = false)
      : response_(std::move(response)), hold_open_(hold_open) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    const auto& c = test_certificates();
    tls_.use_certificate_chain_file(c.server_cert.string());
    tls_.use_private_key_file(c.server_key.string(), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
          for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
            if (ec) co_return;
            asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
            // A failed handshake, such as a client refusing the certificate, ends only this
            // connection; the loop goes back to accepting.
            if (auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple); hec) continue;
            std::string head;
            char c = 0;
            // Reading one byte at a time stops exactly at the blank line, so a request body stays
            // unread. A read error also leaves the loop, and whatever had arrived is stored as the
            // head.
            while (head.find("\r\n\r\n") == std::string::npos) {
              auto [rec, n] = co_await stream.async_read_some(asio::buffer(&c, 1), use_tuple);
              if (rec) break;
              head += c;
            }
            {
              std::lock_guard lock(mutex_);
              last_request_ = head;
            }
            if (response_) co_await asio::async_write(stream, asio::buffer(*response_), use_tuple);
            if (!response_ || hold_open_) {
              // No other connection is accepted during this wait; afterwards the stream is
              // destroyed, which closes the socket without a TLS shutdown.
              asio::steady_timer wait(io_, std::chrono::seconds(30));
              co_await wait.async_wait(use_tuple);
              continue;
            }
            co_await stream.async_shutdown(use_tuple);
          }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeHttps() {
    // The accept loop keeps run() supplied with work, so join() would never return without the
    // stop.
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& path = "/api/bridge/update") const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

  std::uint16_t port() const { return port_; }

  // The head of the last request read (request line and headers), as sent.
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

  // Content-Length counts the bytes of the body, so ok("{}") announces 2.
  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  std::optional<std::string> response_;
  bool hold_open_ = false;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  // Port 0 lets the system pick a free port. This constructor also binds and listens, so clients
  // can connect before thread_ runs.
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace tolvane::testing
