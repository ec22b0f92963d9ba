/*
 * Sets spdlog's global pattern and levels once, and hands out loggers from spdlog's registry by
 * name.
 */
#include "logging.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <mutex>

namespace tolvane {
namespace {

std::mutex creation;
std::atomic<bool> installed{false};

}  // namespace

Result<void> install_logging() {
  if (installed.exchange(true)) return fail(std::string(unable_to_install_logging));
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc);
  spdlog::set_level(spdlog::level::info);
  // Comes after set_level, so that SPDLOG_LEVEL can override the default.
  spdlog::cfg::load_env_levels();
  return {};
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  std::lock_guard lock(creation);
  // Another thread may have registered the name before the lock was taken, and spdlog throws on a
  // duplicate name.
  if (auto existing = spdlog::get(target)) return existing;
  return spdlog::stdout_logger_mt(target);
}

}  // namespace tolvane
