// The TLS layer of the service connection: a client stream over a TCP socket, for Beast's WebSocket.
//
// Asio's ssl::stream moves every record through a 17 KiB BIO pair: one socket call, one copy and one handler
// per record, and a 13-byte record at the end of every data frame. Here one socket read brings in several
// records for OpenSSL to take in turn, and a whole write is encrypted into one buffer, cut into records of even
// size, which then leaves in one socket call. All operations run on the connection's strand; at most one read
// and one write are in flight, as Beast guarantees.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace tolvane {

// The OpenSSL side of one connection, free of Asio: what the stream's operations call between socket waits.
class TlsSession {
 public:
  enum class Want { nothing, read };

  TlsSession(SSL_CTX* context, int socket);
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  SSL* native_handle() { return ssl_; }

  Want handshake(boost::system::error_code& ec);
  // Fills `out` with the plaintext OpenSSL has or can read without blocking; `n` says how much.
  Want read(std::span<std::uint8_t> out, std::size_t& n, boost::system::error_code& ec);
  // Encrypts `data` as one piece, in records of even size (no short record at the end).
  void write(std::span<const std::span<const std::uint8_t>> data, boost::system::error_code& ec);

  // The bytes of TLS's close_notify alert for the peer; none while a write is on its way.
  std::vector<std::uint8_t> close_notify();

  // Ciphertext to send now; OpenSSL may add more (a reply to the peer's key update, say) while it is on its
  // way, which then leaves with the next batch.
  std::vector<std::uint8_t>& take_outgoing();
  void sent() { in_flight_.clear(); }

 private:
  void write_record(const std::uint8_t* data, std::size_t size, boost::system::error_code& ec);
  void fail(int result, boost::system::error_code& ec);

  SSL* ssl_ = nullptr;
  std::vector<std::uint8_t> outgoing_, in_flight_;
  std::vector<std::uint8_t> staging_;  // a record that spans two of the caller's buffers
};

class TlsStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  TlsStream(socket_type socket, boost::asio::ssl::context& context);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  SSL* native_handle() { return session_.native_handle(); }
  TlsSession& session() { return session_; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        [this, step = Step::start, suspended = false, failure = boost::system::error_code{}](
            auto& self, boost::system::error_code ec = {}, std::size_t = 0) mutable {
          if (step == Step::sending) {
            session_.sent();
            step = ec ? Step::done : step_after_send_;
            if (failure) ec = failure;  // the alert that tells the peer why has gone out
          }
          if (step == Step::start && !ec) {
            step_after_send_ = session_.handshake(ec) == TlsSession::Want::read && !ec ? Step::waiting : Step::done;
            failure = ec;
            if (auto& out = session_.take_outgoing(); !out.empty()) {
              step = Step::sending;
              suspended = true;
              boost::asio::async_write(socket_, boost::asio::buffer(out), std::move(self));
              return;
            }
            step = step_after_send_;
          }
          if (step == Step::waiting && !ec) {
            step = Step::start;
            suspended = true;
            socket_.async_wait(socket_type::wait_read, std::move(self));
            return;
          }
          finish(self, suspended, ec);
        },
        token, socket_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, suspended = false](auto& self, boost::system::error_code ec = {}, std::size_t = 0) mutable {
          std::size_t n = 0;
          for (auto b = boost::asio::buffer_sequence_begin(buffers); !ec && b != boost::asio::buffer_sequence_end(buffers); ++b) {
            const boost::asio::mutable_buffer buffer = *b;
            std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
            if (out.empty()) continue;
            std::size_t got = 0;
            const auto want = session_.read(out, got, ec);
            n += got;
            if (n == 0 && !ec && want == TlsSession::Want::read) {
              suspended = true;
              socket_.async_wait(socket_type::wait_read, std::move(self));
              return;
            }
            if (got < out.size()) break;
          }
          // Bytes first; an error after them comes again with the next read.
          if (n > 0) ec = {};
          finish(self, suspended, ec, n);
        },
        token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, size = std::size_t(0)](auto& self, boost::system::error_code ec = {}, std::size_t = 0) mutable {
          if (size > 0) {  // the ciphertext has left
            session_.sent();
            return self.complete(ec, ec ? 0 : size);
          }
          pieces_.clear();
          for (auto b = boost::asio::buffer_sequence_begin(buffers); b != boost::asio::buffer_sequence_end(buffers); ++b)
            if (const boost::asio::const_buffer buffer = *b; buffer.size() > 0)
              pieces_.emplace_back(static_cast<const std::uint8_t*>(buffer.data()), buffer.size());
          for (const auto& p : pieces_) size += p.size();
          if (size > 0) session_.write(pieces_, ec);
          if (size == 0 || ec) return finish(self, false, ec, std::size_t(0));
          boost::asio::async_write(socket_, boost::asio::buffer(session_.take_outgoing()), std::move(self));
        },
        token, socket_);
  }

 private:
  enum class Step { start, sending, waiting, done };

  // Completes an operation; one that never waited completes as if posted, never inside its initiating call.
  template <class Self, class... Results>
  void finish(Self& self, bool suspended, boost::system::error_code ec, Results... results) {
    if (suspended) return self.complete(ec, results...);
    boost::asio::post(socket_.get_executor(),
                      [self = std::move(self), ec, results...]() mutable { self.complete(ec, results...); });
  }

  socket_type socket_;
  TlsSession session_;
  Step step_after_send_ = Step::done;  // the handshake's next step once its bytes are out
  std::vector<std::span<const std::uint8_t>> pieces_;
};

// Beast's WebSocket ends a connection through these, after the WebSocket close: TLS says goodbye with its
// close_notify when the socket takes it at once (it is a few bytes), then the socket closes.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  teardown(role, stream, ec);
  boost::asio::post(stream.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
}

}  // namespace tolvane
