/*
 * Finds out whether printers accept a TCP connection and records the answers in `health`.
 * check_printers starts a look for each printer that is due; a look races its connect against a
 * timer, reports one outcome and closes the socket. Refusals and timeouts travel as values, not
 * exceptions.
 */
#include "tunnel/printer_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_names.hpp"
#include "common/text.hpp"

namespace tolvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// No lookup is wanted either: asio runs the lookups of one io_context one after another on a single thread,
// where a stream would wait behind a slow lookup of the service's host.
asio::awaitable<boost::system::error_code> connect_printer(tcp::socket& socket, const std::string& lan_ip,
                                                           std::uint16_t port) {
  boost::system::error_code ec;
  // Text that is no IPv4 literal, such as "printer.local", ends here with an error, before the
  // socket is touched.
  const auto address = asio::ip::make_address_v4(lan_ip, ec);
  if (ec) co_return ec;
  auto [connect_error] =
      co_await socket.async_connect(tcp::endpoint(address, port), use_tuple);
  co_return connect_error;
}

namespace {

// Takes `printer` by value, since the coroutine outlives the loop turn that made it; `health` must
// live until the look is over.
asio::awaitable<void> look_at(PrinterHealth& health, protocol::PrinterSpec printer, std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, limit);
  auto outcome = co_await (connect_printer(socket, printer.lan_ip, printer.mqtt_port) ||
                           timer.async_wait(use_tuple));
  // Index 1 means the timer won and the connect was cancelled; a refusal within the limit is index
  // 0 with an error code.
  if (outcome.index() == 1) {
    health.connect_failed(printer.lan_ip, "no answer in " + seconds_text(limit));
  } else if (const auto ec = std::get<0>(outcome)) {
    health.connect_failed(printer.lan_ip, ec.message());
  } else {
    health.connected(printer.lan_ip);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> check_printers(PrinterHealth& health, std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<decltype(asio::co_spawn(ex, look_at(health, {}, limit), asio::deferred))> looks;
  for (auto& printer : health.due_for_check())
    looks.push_back(asio::co_spawn(ex, look_at(health, std::move(printer), limit), asio::deferred));
  if (looks.empty()) co_return;
  // The deferred looks start only here, together: with a 3 s limit, ten silent printers take about
  // 3 s, not 30.
  co_await asio::experimental::make_parallel_group(std::move(looks))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace tolvane
