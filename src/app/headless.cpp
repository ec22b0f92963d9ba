#include "app/headless.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "app/app.hpp"
#include "app/instance_lock.hpp"
#include "common/logging.hpp"
#include "state/config.hpp"

namespace tolvane {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(log_target::app); }

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
  }
}

}  // namespace

int run_headless(const LaunchOptions& options) {
  // A handler rather than a blocked mask and sigwait: a thread that some library started before the mask was
  // set would otherwise take the signal's default action and kill the process without stopping the bridge.
  // SIGHUP too: a closed terminal or ssh session must not leave the token file behind.
  asio::io_context waiter;
  asio::signal_set signals(waiter, SIGINT, SIGTERM, SIGHUP);
  int received = 0;
  signals.async_wait([&](const boost::system::error_code&, int signal) { received = signal; });

  // The same lock as the window's: one program per settings folder, whichever mode each runs in.
  std::optional<InstanceLock> instance;
  if (const auto config_file = config_path()) {
    const auto folder = config_file->parent_path();
    auto lock = InstanceLock::try_acquire(folder);
    if (!lock) {
      log()->warn("{}: running without the check for another program on these settings", lock.error());
    } else if (!*lock) {
      log()->error("Tolvane Bridge already runs with the settings in {}: this one exits", folder.string());
      return 1;
    } else {
      instance = std::move(*lock);
    }
  }

  auto app = App::open(options);
  if (!app) {
    log()->error("{}", app.error());
    return 1;
  }
  (*app)->start_up();
  log()->info("running headless until SIGINT, SIGTERM or SIGHUP");

  waiter.run();
  log()->info("stopping ({})", signal_name(received));
  (*app)->close();
  return 0;
}

}  // namespace tolvane
