/*
 * Fetches a version manifest over HTTP or HTTPS, compares its version with this build's and
 * returns a status the page can show. check_update drives a check: fetch_manifest connects and
 * calls get, read_update_manifest turns the body into fields, and evaluate makes the status from
 * them. One deadline, fixed before the name lookup, covers the network steps. Failures travel as
 * Result messages and end up in the status's notes. DownloadAddress is the state shared between
 * threads: a check that read a manifest replaces its list, and approve later lets through only an
 * address on that list.
 */
#include "app/updater.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/value_from.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <memory>
#include <optional>

#include "build_info.hpp"
#include "common/asio_names.hpp"
#include "common/text.hpp"
#include "tolvane/strict_json.hpp"
#include "tunnel/connect_race.hpp"
#include "tunnel/endpoint.hpp"

namespace tolvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// 1,048,576 bytes, given to the parser as its body limit, so that an endless answer ends in an
// error instead of filling memory.
constexpr std::size_t max_manifest_size = 1 << 20;

constexpr std::string_view no_download_address = "no download address: check for updates first";
constexpr std::string_view not_the_download_address = "not the download address of the last update check";
// Also the answer for an address that does not parse or that names no host.
constexpr std::string_view download_address_not_https = "the download address is not an https:// address";
constexpr std::string_view download_address_with_user = "the download address carries a user name or password";

// Splits at the dots and keeps the pieces that are plain decimal numbers, with one leading plus
// sign allowed. A piece that is empty, holds another character or overflows 32 bits is left out,
// not counted as 0: "1.4.2" gives {1, 4, 2}, "1.4.0-rc1" gives {1, 4}.
std::vector<std::uint32_t> version_numbers(std::string_view version) {
  std::vector<std::uint32_t> numbers;
  for (;;) {
    const auto dot = version.find('.');
    std::string_view piece = version.substr(0, dot);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t value = 0;
    // from_chars alone would stop at the first other character and still succeed, reading "7b" as
    // 7, so the whole piece is checked first.
    const bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits && std::from_chars(piece.data(), piece.data() + piece.size(), value).ec == std::errc{})
      numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return numbers;
}

// Compares number by number, not as text: 1.10 is newer than 1.9 because 10 > 9. The shorter list
// counts as padded with zeros, so 1.4 and 1.4.0 are equal and neither is newer.
bool is_newer(std::string_view latest, std::string_view current) {
  const auto a = version_numbers(latest), b = version_numbers(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// Sends one GET over a stream that is already connected and, for TLS, past its handshake. The
// answer is read in two steps, header and then body, so that the status can end it early.
template <class Stream>
asio::awaitable<Result<UpdateManifest>> get(Stream& stream, const Endpoint& endpoint,
                                            std::chrono::steady_clock::time_point deadline) {
  http::request<http::empty_body> request{http::verb::get, endpoint.target, 11};
  request.set(http::field::host, endpoint.host_header);
  // An absolute time, set again before each step: the steps share what is left of the caller's
  // limit instead of each getting a fresh one.
  beast::get_lowest_layer(stream).expires_at(deadline);
  if (auto [ec, n] = co_await http::async_write(stream, request, use_tuple); ec)
    co_return fail("update check failed: " + ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_manifest_size);
  beast::get_lowest_layer(stream).expires_at(deadline);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec)
    co_return fail("update check failed: " + ec.message());
  // The status decides first: the body of a refusal is not read at all.
  const auto& response = parser.get();
  // Redirects are not followed, so they fail here too: a 302 gives "update server returned 302
  // Found".
  if (response.result_int() < 200 || response.result_int() > 299) {
    // A server may leave the reason phrase out; the standard text for the number then stands in.
    const std::string reason = response.reason().empty() ? std::string(http::obsolete_reason(response.result()))
                                                         : std::string(response.reason());
    co_return fail("update server returned " + std::to_string(response.result_int()) + " " + reason);
  }
  beast::get_lowest_layer(stream).expires_at(deadline);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple); ec) {
    // Running out of time is the request's failure wherever it happens; a body that breaks off is the manifest's.
    if (ec == beast::error::timeout) co_return fail("update check failed: " + ec.message());
    co_return fail("bad update manifest: " + ec.message());
  }
  // `response` refers into the parser, so it now shows the body that async_read has added.
  auto manifest = read_update_manifest(response.body());
  if (!manifest) co_return fail("bad update manifest: " + manifest.error());
  co_return std::move(*manifest);
}

}  // namespace

// Writes the same eight keys each time, with null for an absent value, so a reader need not test
// whether a key exists.
void tag_invoke(json::value_from_tag, json::value& out, const UpdateStatus& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); };
  out = json::object{};
  auto& o = out.as_object();
  o.emplace("current_version", s.current_version);
  o.emplace("update_available", s.update_available);
  o.emplace("latest_version", text(s.latest_version));
  o.emplace("download_url", text(s.download_url));
  o.emplace("notes", text(s.notes));
  o.emplace("branch", text(s.branch));
  o.emplace("mac_url", text(s.mac_url));
  o.emplace("win_url", text(s.win_url));
}

std::string update_manifest_url() { return "https://" + std::string(service_host) + "/api/bridge/update"; }

// Parses the text first and then fills the fields from a table. Only `version` is required; the
// other four stay empty when missing. On failure the half-filled manifest is dropped and only the
// message returned.
Result<UpdateManifest> read_update_manifest(std::string_view text) {
  auto document = read_json(text);
  if (!document) return Failure{document.error()};
  if (document->kind != JsonValue::Kind::object) return fail("the manifest is not a JSON object");
  const StrictReader reader(text);
  UpdateManifest m;
  // The inner function keeps references to `reader` and to one member of `m`, so the table may be
  // used only while both are alive.
  auto into = [&reader](auto& out) {
    return [&reader, &out](const JsonValue& v) { return reader.read(v, out); };
  };
  const JsonField fields[] = {
      {"version", true, into(m.version)},  {"branch", false, into(m.branch)}, {"mac_url", false, into(m.mac_url)},
      {"win_url", false, into(m.win_url)}, {"notes", false, into(m.notes)},
  };
  if (auto r = reader.read_fields(*document, fields); !r) return Failure{r.error()};
  return m;
}

// Fills in the version, addresses and notes only when the manifest's version is newer. Otherwise
// they stay empty, and DownloadAddress::remember then clears its list.
UpdateStatus evaluate(const UpdateManifest& manifest) {
  UpdateStatus s;
  s.current_version = app_version;
  s.update_available = is_newer(manifest.version, app_version);
  if (s.update_available) {
    s.latest_version = manifest.version;
    s.download_url = manifest.mac_url;
    s.notes = manifest.notes;
    s.mac_url = manifest.mac_url;
    s.win_url = manifest.win_url;
  }
  // Outside the condition: the branch is reported even when there is no update.
  s.branch = manifest.branch;
  return s;
}

// With a limit of 12 s and a lookup that takes 5 s, 7 s remain for connecting, the TLS handshake
// and the exchange together.
asio::awaitable<Result<UpdateManifest>> fetch_manifest(std::string url, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return fail("update check failed: " + endpoint.error());
  const auto ex = co_await asio::this_coro::executor;

  HostLookup lookup(ex);
  asio::steady_timer timer(ex, deadline);
  // The first to finish wins and the other is cancelled: index 0 is the lookup, index 1 the timer.
  // The timer's expiry is absolute, so the wait beside race_connect continues the same countdown.
  auto found = co_await (lookup.resolve(endpoint->host, endpoint->port) || timer.async_wait(use_tuple));
  if (found.index() == 1) co_return fail("update check failed: " + beast::error_code(beast::error::timeout).message());
  auto [resolve_error, endpoints] = std::get<0>(std::move(found));
  // A failed lookup also arrives at index 0, with its error as a value, so winning the race is not
  // yet success.
  if (resolve_error) co_return fail("update check failed: " + resolve_error.message());
  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : endpoints) addresses.push_back(entry.endpoint());
  auto raced = co_await (race_connect(std::move(addresses)) || timer.async_wait(use_tuple));
  if (raced.index() == 1) co_return fail("update check failed: " + beast::error_code(beast::error::timeout).message());
  auto [connect_error, socket] = std::get<0>(std::move(raced));
  if (connect_error) co_return fail("update check failed: " + connect_error.message());
  // From here on the stream's own expiry enforces the deadline in place of the timer.
  beast::tcp_stream tcp_stream(std::move(socket));
  if (!endpoint->tls) co_return co_await get(tcp_stream, *endpoint, deadline);

  // The optional lets the context be built inside the try block and, declared before the stream,
  // outlive it.
  std::optional<asio::ssl::context> tls;
  try {
    tls.emplace(make_tls_client_context());
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
  // Has to come before the handshake, because it prepares this session for the host name.
  if (!prepare_tls_peer(stream.native_handle(), endpoint->host))
    co_return fail("update check failed: cannot set up TLS for " + endpoint->host);
  beast::get_lowest_layer(stream).expires_at(deadline);
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple); ec)
    co_return fail("update check failed: " + ec.message());
  co_return co_await get(stream, *endpoint, deadline);
}

// Replaces the list as a whole, so addresses of an earlier check are no longer approved. The new
// list is built before the lock is taken, which leaves only a move under the mutex.
void DownloadAddress::remember(const UpdateStatus& offered) {
  std::vector<std::string> addresses;
  for (const auto* address : {&offered.mac_url, &offered.win_url})
    if (*address) addresses.push_back(**address);
  std::lock_guard lock(mutex_);
  addresses_ = std::move(addresses);
}

// Looks for an exact match under the lock and copies it, so that the address is parsed with the
// mutex released. Even a trailing slash makes it a different address.
Result<std::string> DownloadAddress::approve(std::string_view asked) const {
  std::optional<std::string> known;
  {
    std::lock_guard lock(mutex_);
    if (addresses_.empty()) return fail(std::string(no_download_address));
    for (const auto& address : addresses_)
      if (address == asked) known = address;
  }
  if (!known) return fail(std::string(not_the_download_address));
  // The manifest comes from the network: an address such as https://<the service>@elsewhere/ must not reach the
  // browser, nor one that the connection to it would not protect.
  const auto url = boost::urls::parse_absolute_uri(*known);
  if (!url || ascii_lower(url->scheme()) != "https" || url->encoded_host().empty())
    return fail(std::string(download_address_not_https));
  if (url->has_userinfo()) return fail(std::string(download_address_with_user));
  return *known;
}

asio::awaitable<UpdateStatus> check_update(std::string url, std::chrono::milliseconds limit,
                                           std::shared_ptr<DownloadAddress> last) {
  // Beast's stream timeouts fire on the stream's executor: the whole check runs on a strand of its own.
  auto check = [last](std::string address, std::chrono::milliseconds time_limit) -> asio::awaitable<UpdateStatus> {
    auto manifest = co_await fetch_manifest(std::move(address), time_limit);
    if (manifest) {
      UpdateStatus status = evaluate(*manifest);
      if (last) last->remember(status);
      co_return status;
    }
    // `last` is left alone here: after a failed check, the addresses of the last one that read a
    // manifest can still be approved.
    UpdateStatus failed;
    failed.current_version = app_version;
    failed.notes = manifest.error();
    co_return failed;
  };
  // `check` is a coroutine that reads its captured `last` through the closure, so the closure must
  // outlive it. Awaiting it here keeps this frame, and the closure in it, alive until the check
  // ends.
  co_return co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), check(std::move(url), limit),
                                    asio::use_awaitable);
}

}  // namespace tolvane
