/*
 * Asks the program running on these settings whether its bridge is online, and turns the answer
 * into one line of output and an exit status. check_health goes from the instance lock to the
 * token file, parse_token_address splits that file's text into an address and a token, ask_status
 * posts one request with them, and phase_of reads the reply. The first stage that fails ends the
 * check and supplies the reason printed.
 */
#include "app/health_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <chrono>

#include "app/instance_lock.hpp"
#include "app/launch_options.hpp"
#include "common/asio_names.hpp"
#include "common/files.hpp"
#include "state/config.hpp"

namespace tolvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

Result<HealthTarget> parse_token_address(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  constexpr std::string_view scheme = "http://", marker = "/#token=";
  if (!text.starts_with(scheme)) return fail("the page is not served over plain HTTP on loopback");
  text.remove_prefix(scheme.size());
  const auto at = text.find(marker);
  // An empty token is refused as well: the marker then ends exactly where the text does.
  if (at == std::string_view::npos || at + marker.size() == text.size()) return fail("no token in the page's address");
  HealthTarget target;
  target.host_header = std::string(text.substr(0, at));
  target.token = std::string(text.substr(at + marker.size()));
  auto parsed = parse_ui_address(target.host_header);
  if (!parsed) return fail(parsed.error());
  target.address = parsed->address;
  target.port = parsed->port;
  return target;
}

// The error-code overload keeps bad JSON from throwing. Bad JSON, a reply that is no object and a
// missing phase all end as a null pointer, so one test covers them.
Result<std::string> phase_of(std::string_view status_json) {
  boost::system::error_code ec;
  const auto value = json::parse(status_json, ec);
  const auto* status = ec ? nullptr : value.if_object();
  const auto* phase = status ? status->if_contains("phase") : nullptr;
  if (!phase || !phase->is_string()) return fail("the program's status has no phase");
  return std::string(phase->as_string());
}

namespace {

// The program's get_status answer into `answer`, or why there is none. Every step shares the one 5 s bound.
asio::awaitable<void> ask_status(HealthTarget target, Result<std::string>& answer) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(std::chrono::seconds(5));
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(target.address, ec), target.port);
  const auto silent = [&](const boost::system::error_code& error) {
    answer = fail("the page does not answer at " + target.host_header + " (" + error.message() + ")");
  };
  if (auto [error] = co_await stream.async_connect(endpoint, use_tuple); error) co_return silent(error);
  http::request<http::string_body> request{http::verb::post, "/invoke/get_status", 11};
  request.set(http::field::host, target.host_header);
  request.set(http::field::authorization, "Bearer " + target.token);
  request.set(http::field::content_type, "application/json");
  request.body() = "{}";
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  request.prepare_payload();
  if (auto [error, n] = co_await http::async_write(stream, request, use_tuple); error) co_return silent(error);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (auto [error, n] = co_await http::async_read(stream, buffer, response, use_tuple); error) co_return silent(error);
  if (response.result() != http::status::ok)
    answer = fail("the page answered " + std::to_string(response.result_int()));
  else
    answer = std::move(response.body());
}

}  // namespace

int check_health(std::ostream& out) {
  auto settings = config_path();
  if (!settings) {
    out << "not online: " << settings.error() << "\n";
    return 1;
  }
  // A program that was killed left its token file behind, and whoever holds its port now would be sent the token:
  // only while a program holds the instance lock does the file say where its page is.
  const auto folder = settings->parent_path();
  const auto running = InstanceLock::held(folder);
  // Failing to find out counts as not online too, and the token file is then not even read.
  if (!running || !*running) {
    out << "not online: " << (running ? "no program runs on the settings in " + folder.string() : running.error())
        << "\n";
    return 1;
  }
  // The running program writes this file once its page listens and removes it at exit.
  const auto token_file = folder / "ui-token";
  const auto text = read_file(token_file);
  if (!text) {
    out << "not online: no " << token_file.string() << " (the program does not run, or runs without --ui)\n";
    return 1;
  }
  auto target = parse_token_address(*text);
  if (!target) {
    out << "not online: " << target.error() << "\n";
    return 1;
  }
  asio::io_context io;
  // This text stands if the coroutine ends by an exception, which `detached` drops, before it has
  // written an answer.
  Result<std::string> status = fail("the page does not answer");
  // The coroutine holds its own copy of the target but writes to `status` by reference; io.run()
  // returns only once the coroutine has finished, so `status` is final when it is read below.
  asio::co_spawn(io, ask_status(*target, status), asio::detached);
  io.run();
  auto phase = status ? phase_of(*status) : Result<std::string>(fail(status.error()));
  if (!phase) {
    out << "not online: " << phase.error() << "\n";
    return 1;
  }
  out << (*phase == "online" ? "online" : "not online: the bridge is " + *phase) << "\n";
  return *phase == "online" ? 0 : 1;
}

}  // namespace tolvane
