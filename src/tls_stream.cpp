/*
 * Runs the client side of TLS with OpenSSL reading straight from the socket but writing into
 * memory. `handshake` and `read` return `Want::read` when the socket has run dry; the caller waits
 * until it is readable and calls again. Encrypted output gathers in `outgoing_` until
 * `take_outgoing` hands it over for one socket write. A handshake step can leave output there too,
 * so it has to be sent before waiting for the peer's answer.
 */
#include "tls_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

namespace tolvane {

namespace {

namespace asio = boost::asio;

// One record carries at most this much plaintext.
constexpr std::size_t max_record = 16384;
// Room for several records per socket read.
constexpr std::size_t read_ahead_bytes = 80 * 1024;

// A write-only BIO that appends to a vector: what OpenSSL encrypts collects there until one socket write.
int append(BIO* bio, const char* data, int size) {
  // Takes every byte at once, so OpenSSL never has to wait for room and the session handles only
  // `SSL_ERROR_WANT_READ`.
  auto* out = static_cast<std::vector<std::uint8_t>*>(BIO_get_data(bio));
  out->insert(out->end(), data, data + size);
  return size;
}

// OpenSSL flushes during the handshake and takes 0 as a failure; the bytes are already in the
// vector, so there is nothing to do but say 1.
long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to write to a BIO that is not marked as initialised.
int create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, on first use, and shared by all sessions for the life of the process.
const BIO_METHOD* appending_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvane outgoing");
    BIO_meth_set_write(m, append);
    BIO_meth_set_ctrl(m, control);
    BIO_meth_set_create(m, create);
    return m;
  }();
  return method;
}

}  // namespace

TlsSession::TlsSession(SSL_CTX* context, int socket) : ssl_(SSL_new(context)) {
  // `BIO_NOCLOSE` leaves the descriptor to the stream's socket object, which closes it.
  BIO* in = BIO_new_socket(socket, BIO_NOCLOSE);
  BIO* out = BIO_new(appending_method());
  // The BIO keeps this address, so the session must not move while `ssl_` lives.
  BIO_set_data(out, &outgoing_);
  // The set0 calls pass ownership of both BIOs to `ssl_`; `SSL_free` frees them.
  SSL_set0_rbio(ssl_, in);
  SSL_set0_wbio(ssl_, out);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, read_ahead_bytes);
  SSL_set_connect_state(ssl_);
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

// New output gathers in the other buffer while this one is being sent. The next call reuses the
// returned buffer, so the write must have finished by then.
std::vector<std::uint8_t>& TlsSession::take_outgoing() {
  in_flight_.swap(outgoing_);
  outgoing_.clear();
  return in_flight_;
}

void TlsSession::fail(int result, boost::system::error_code& ec) {
  // Must come before `ERR_get_error`, which removes the entry that `SSL_get_error` looks at.
  const int error = SSL_get_error(ssl_, result);
  const unsigned long reason = ERR_get_error();
  if (error == SSL_ERROR_ZERO_RETURN)
    ec = asio::error::eof;
  else if (error == SSL_ERROR_SSL && ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    ec = asio::ssl::error::stream_truncated;
  else if (reason != 0)
    ec = boost::system::error_code(static_cast<int>(reason), asio::error::get_ssl_category());
  else if (error == SSL_ERROR_SYSCALL && errno != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  else
    ec = asio::ssl::error::stream_truncated;
}

TlsSession::Want TlsSession::handshake(boost::system::error_code& ec) {
  // The error queue belongs to the thread, not the session: an entry left by another call would
  // make `SSL_get_error` misjudge this one.
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return Want::nothing;
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return Want::read;
  fail(result, ec);
  return Want::nothing;
}

// `n` counts valid bytes whatever the outcome: if only part of a further record is buffered,
// `Want::read` can come with `n` above zero, and so can an error.
TlsSession::Want TlsSession::read(std::span<std::uint8_t> out, std::size_t& n, boost::system::error_code& ec) {
  n = 0;
  // Once some bytes are in, stop where the socket would be asked again: that read would most likely come back
  // empty, and the caller comes back for more anyway.
  while (n < out.size() && (n == 0 || SSL_has_pending(ssl_))) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, out.data() + n, out.size() - n, &got);
    if (result == 1) {
      n += got;
      continue;
    }
    if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return Want::read;
    fail(result, ec);
    return Want::nothing;
  }
  return Want::nothing;
}

void TlsSession::write_record(const std::uint8_t* data, std::size_t size, boost::system::error_code& ec) {
  ERR_clear_error();
  errno = 0;
  std::size_t written = 0;
  if (const int result = SSL_write_ex(ssl_, data, size, &written); result != 1) fail(result, ec);
}

void TlsSession::write(std::span<const std::span<const std::uint8_t>> data, boost::system::error_code& ec) {
  std::size_t total = 0;
  for (const auto& piece : data) total += piece.size();
  // Rounds up: 40000 bytes give 3 records of 13334, 13333 and 13333. No data gives no records, and
  // otherwise each holds at least one byte.
  const std::size_t records = (total + max_record - 1) / max_record;
  std::size_t piece = 0, offset = 0;
  for (std::size_t r = 0; r < records && !ec; ++r) {
    // Even records: the first (total % records) carry one byte more.
    const std::size_t size = total / records + (r < total % records ? 1 : 0);
    // Passes used-up and empty pieces. It cannot run off the end, as this record's bytes are still
    // to come.
    while (data[piece].size() == offset) {
      ++piece;
      offset = 0;
    }
    // A record that lies within one piece is encrypted from there without a copy.
    if (data[piece].size() - offset >= size) {
      write_record(data[piece].data() + offset, size, ec);
      offset += size;
      continue;
    }
    // The record spans pieces and is joined first. Pieces of 10 and 20000 bytes make two records
    // of 10005: the first joins 10 + 9995, the second goes out uncopied.
    staging_.clear();
    while (staging_.size() < size) {
      if (data[piece].size() == offset) {
        ++piece;
        offset = 0;
        continue;
      }
      const std::size_t take = std::min(size - staging_.size(), data[piece].size() - offset);
      staging_.insert(staging_.end(), data[piece].data() + offset, data[piece].data() + offset + take);
      offset += take;
    }
    write_record(staging_.data(), size, ec);
  }
}

// The session takes its descriptor from `socket_`, which must therefore be declared before
// `session_`.
TlsStream::TlsStream(socket_type socket, asio::ssl::context& context)
    : socket_(std::move(socket)), session_(context.native_handle(), socket_.native_handle()) {
  boost::system::error_code ignored;
  // OpenSSL reads the descriptor itself; in blocking mode an empty socket would hold the thread
  // instead of giving `Want::read`.
  socket_.non_blocking(true, ignored);
}

// Beast calls this overload to end the connection under a WebSocket. No TLS close_notify is sent,
// and `ec` ends up with the result of `close`.
void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
  stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.next_layer().close(ec);
}

}  // namespace tolvane
