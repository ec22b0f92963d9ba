#include "tunnel/connect_race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <limits>
#include <memory>

#include "common/asio_names.hpp"

namespace tolvane {

std::vector<tcp::endpoint> interleave_families(std::vector<tcp::endpoint> endpoints) {
  std::vector<tcp::endpoint> v6, v4, out;
  for (auto& e : endpoints) (e.address().is_v6() ? v6 : v4).push_back(std::move(e));
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

namespace {

constexpr std::size_t stagger_over = std::numeric_limits<std::size_t>::max();

// What the attempts and the stagger timer report into; one receive at a time takes their news, so that nothing
// reported can be lost to a cancelled wait. Touched only on the racing strand.
struct Race {
  Race(const asio::any_io_executor& ex, std::size_t attempts) : news(ex, attempts + 1), stagger(ex) {}
  // (wait error, attempt index or stagger_over, the attempt's outcome)
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, boost::system::error_code)> news;
  asio::steady_timer stagger;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
};

asio::awaitable<void> attempt(std::shared_ptr<Race> race, std::size_t index, tcp::endpoint to) {
  auto [ec] = co_await race->sockets[index]->async_connect(to, use_tuple);
  race->news.try_send(boost::system::error_code{}, index, ec);
}

}  // namespace

asio::awaitable<RaceResult> race_connect(std::vector<tcp::endpoint> endpoints, RaceOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  endpoints = interleave_families(std::move(endpoints));
  auto race = std::make_shared<Race>(ex, endpoints.size());
  RaceResult result{asio::error::host_not_found, tcp::socket(ex)};
  std::size_t next = 0, running = 0;
  bool start_next = true;
  for (;;) {
    while (start_next && next < endpoints.size()) {
      auto socket = std::make_unique<tcp::socket>(ex);
      const std::size_t index = next++;
      socket->open(endpoints[index].protocol(), result.first);
      if (result.first) {
        race->sockets.push_back(nullptr);
        continue;  // this family is not there at all: on to the next address at once
      }
      if (options.before_connect) options.before_connect(*socket);
      race->sockets.push_back(std::move(socket));
      asio::co_spawn(ex, attempt(race, index, endpoints[index]), asio::detached);
      ++running;
      start_next = false;
      if (next < endpoints.size()) {
        race->stagger.expires_after(options.stagger);
        race->stagger.async_wait([race](boost::system::error_code ec) {
          if (!ec) race->news.try_send(boost::system::error_code{}, stagger_over, boost::system::error_code{});
        });
      }
    }
    if (running == 0) break;

    auto [wait_error, index, ec] = co_await race->news.async_receive(use_tuple);
    if (wait_error) {
      result.first = asio::error::operation_aborted;
      break;
    }
    if (index == stagger_over) {
      start_next = true;
      continue;
    }
    --running;
    if (!ec) {
      result = RaceResult{ec, std::move(*race->sockets[index])};
      race->sockets[index].reset();
      break;
    }
    result.first = ec;
    start_next = true;  // a failed attempt lets the next one start without waiting out the stagger
  }
  // The attempts still running end, and no stagger is left to fire. (Not in a destructor: that would also run
  // when the run-time tears the coroutine down, after its services are gone.)
  race->stagger.cancel();
  for (auto& socket : race->sockets) {
    boost::system::error_code ignored;
    if (socket) socket->close(ignored);
  }
  co_return std::move(result);
}

}  // namespace tolvane
