/*
 * Runs the client side of TLS with OpenSSL, keeping encryption apart from socket writes. Incoming
 * bytes are received in bulk by a BIO of its own and handed to OpenSSL piece by piece; outgoing
 * records pile up in a vector that the caller fetches with take_outgoing and sends itself. So
 * after handshake or write the caller must send what has collected, and before waiting to read as
 * well, or the peer may never answer. Teardown adds a closing alert when no write is under way.
 */
#include "tunnel/tls_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tolvane {

namespace {

namespace asio = boost::asio;

// One record carries at most this much plaintext.
constexpr std::size_t max_record = 16384;
// Room for several records per socket read.
constexpr std::size_t incoming_bytes = 64 * 1024;

// A write-only BIO that appends to a vector: what OpenSSL encrypts collects there until one socket write.
int append(BIO* bio, const char* data, int size) {
  // Takes everything offered, so OpenSSL never has to wait for room to write; that is why
  // handshake and read look for WANT_READ alone.
  auto* out = static_cast<std::vector<std::uint8_t>*>(BIO_get_data(bio));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return size;
}

// Flush must report success: OpenSSL flushes during the handshake and treats any other answer as a
// failure.
long append_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write through a BIO that is not marked initialised.
int create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* appending_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvane outgoing");
    BIO_meth_set_write(m, append);
    BIO_meth_set_ctrl(m, append_control);
    BIO_meth_set_create(m, create);
    return m;
  }();
  return method;
}

// A read-only BIO over the socket with a buffer of its own: one socket read brings in several records, and
// OpenSSL takes each record from here. (OpenSSL's own read-ahead moves everything buffered behind a record to
// the front of its buffer for every record it starts, which costs more than this copy.)
struct Incoming {
  // Borrowed: destroying the BIO frees this struct but does not close the socket.
  int socket;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(incoming_bytes);
  std::size_t begin = 0, end = 0;
};

int pull(BIO* bio, char* out, int size) {
  auto* in = static_cast<Incoming*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // Receives only when the buffer is used up. If 40000 bytes arrive and OpenSSL asks for 5, begin
  // moves to 5 and the other 39995 are served without a system call.
  if (in->begin == in->end) {
    in->begin = in->end = 0;
    const ssize_t got = ::recv(in->socket, in->bytes.data(), in->bytes.size(), 0);
    if (got == 0) return 0;
    if (got < 0) {
      // The retry flag turns -1 into WANT_READ; without it, -1 is an error and errno tells fail
      // which one.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
      return -1;
    }
    in->end = static_cast<std::size_t>(got);
  }
  const std::size_t take = std::min(static_cast<std::size_t>(size), in->end - in->begin);
  std::memcpy(out, in->bytes.data() + in->begin, take);
  in->begin += take;
  return static_cast<int>(take);
}

long pull_control(BIO* bio, int command, long, void*) {
  auto* in = static_cast<Incoming*>(BIO_get_data(bio));
  // TlsSession::read relies on this count to tell whether more can be decrypted without asking the
  // socket.
  if (command == BIO_CTRL_PENDING) return static_cast<long>(in->end - in->begin);
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int destroy_incoming(BIO* bio) {
  delete static_cast<Incoming*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* pulling_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvane incoming");
    BIO_meth_set_read(m, pull);
    BIO_meth_set_ctrl(m, pull_control);
    BIO_meth_set_create(m, create);
    // The outgoing BIO has no such hook, because its vector is a member of the session, while each
    // Incoming is allocated for its BIO.
    BIO_meth_set_destroy(m, destroy_incoming);
    return m;
  }();
  return method;
}

}  // namespace

TlsSession::TlsSession(SSL_CTX* context, int socket) : ssl_(SSL_new(context)) {
  BIO* in = BIO_new(pulling_method());
  BIO_set_data(in, new Incoming{socket});
  BIO* out = BIO_new(appending_method());
  // The BIO keeps this address, so outgoing_ must stay in place while ssl_ lives. take_outgoing
  // swaps contents, which leaves the address valid.
  BIO_set_data(out, &outgoing_);
  // The session takes over both BIOs, and SSL_free releases them with it.
  SSL_set0_rbio(ssl_, in);
  SSL_set0_wbio(ssl_, out);
  SSL_set_connect_state(ssl_);
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

std::vector<std::uint8_t>& TlsSession::take_outgoing() {
  // The two vectors trade places so that their memory is reused. The returned bytes must be sent
  // before the next call, which clears them.
  in_flight_.swap(outgoing_);
  outgoing_.clear();
  return in_flight_;
}

void TlsSession::fail(int result, boost::system::error_code& ec) {
  // Asked before ERR_get_error, which removes the entry that SSL_get_error looks at.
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
  // Errors left on this thread by another session would otherwise be taken for this call's result;
  // errno is reset for the same reason.
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return Want::nothing;
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return Want::read;
  fail(result, ec);
  // Success and failure both return `nothing`; ec tells them apart.
  return Want::nothing;
}

TlsSession::Want TlsSession::read(std::span<std::uint8_t> out, std::size_t& n, boost::system::error_code& ec) {
  n = 0;
  // Once some bytes are in, stop where the socket would be asked again: that read would most likely come back
  // empty, and the caller comes back for more anyway.
  while (n < out.size() && (n == 0 || SSL_has_pending(ssl_) || BIO_ctrl_pending(SSL_get_rbio(ssl_)) > 0)) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, out.data() + n, out.size() - n, &got);
    if (result == 1) {
      n += got;
      continue;
    }
    // n may already be above zero here, when a record has arrived only in part: the caller has
    // bytes to use as well as a reason to wait.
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
  // Rounds up, then spreads the bytes: 40000 gives 3 records of 13334, 13333 and 13333 instead of
  // two full ones and a small rest. An empty write gives no records and touches no piece.
  const std::size_t records = (total + max_record - 1) / max_record;
  std::size_t piece = 0, offset = 0;
  for (std::size_t r = 0; r < records && !ec; ++r) {
    // Even records: the first (total % records) carry one byte more.
    const std::size_t size = total / records + (r < total % records ? 1 : 0);
    // Steps over used-up and empty pieces. It cannot run past the last one, since this record
    // still has bytes to come.
    while (data[piece].size() == offset) {
      ++piece;
      offset = 0;
    }
    if (data[piece].size() - offset >= size) {
      write_record(data[piece].data() + offset, size, ec);
      offset += size;
      continue;
    }
    // A record that spans pieces is gathered here first, because each SSL_write_ex call starts a
    // record of its own.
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

std::vector<std::uint8_t> TlsSession::close_notify() {
  // Part of an earlier record may already be on the wire, and an alert sent into the middle of it
  // would garble the stream.
  if (!in_flight_.empty()) return {};
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  return std::exchange(outgoing_, {});
}

TlsStream::TlsStream(socket_type socket, asio::ssl::context& context)
    : socket_(std::move(socket)), session_(context.native_handle(), socket_.native_handle()) {
  boost::system::error_code ignored;
  // pull calls recv without flags, so the socket itself must be non-blocking.
  socket_.non_blocking(true, ignored);
}

void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
  // One attempt, result ignored, as the connection ends either way. MSG_NOSIGNAL keeps a peer that
  // has already gone from raising SIGPIPE.
  if (const auto alert = stream.session().close_notify(); !alert.empty())
    (void)::send(stream.next_layer().native_handle(), alert.data(), alert.size(), MSG_NOSIGNAL);
  stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.next_layer().close(ec);
}

}  // namespace tolvane
