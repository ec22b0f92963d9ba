// Runs one coroutine on a run-time and blocks the test thread until it gives its value.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>

namespace tolvane::testing {

template <class T>
T wait_for(boost::asio::any_io_executor ex, boost::asio::awaitable<T> work) {
  std::promise<T> done;
  boost::asio::co_spawn(
      ex,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(work);
          done.set_value();
        } else {
          done.set_value(co_await std::move(work));
        }
      },
      boost::asio::detached);
  return done.get_future().get();
}

}  // namespace tolvane::testing
