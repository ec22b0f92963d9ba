// The asynchronous run-time: one io_context on as many threads as asked (the program asks for one), and a pool of
// two for blocking work (the LAN scan).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/logging.hpp"
#include "tolvane/result.hpp"

namespace tolvane {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 2) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { stop(); }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    blocking_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_{2};
  std::vector<std::thread> threads_;
};

// The completion of a detached task: what escapes it is logged under the task's name, never lost in silence.
inline auto log_escape(std::string task) {
  return [task = std::move(task)](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logger(log_target::app)->error("{} ended: {}", task, e.what());
    } catch (...) {
      logger(log_target::app)->error("{} ended by an unknown exception", task);
    }
  };
}

// Runs blocking work returning a Result on `pool`, resuming the caller when it is done; work that ends
// abnormally (throws) gives a failure.
template <class F>
auto run_blocking(boost::asio::any_io_executor pool, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::optional<R> outcome;
  co_await boost::asio::co_spawn(
      pool,
      [&]() -> boost::asio::awaitable<void> {
        try {
          outcome.emplace(work());
        } catch (const std::exception& e) {
          outcome.emplace(fail(e.what()));
        }
        co_return;
      },
      boost::asio::use_awaitable);
  co_return std::move(*outcome);
}

}  // namespace tolvane
