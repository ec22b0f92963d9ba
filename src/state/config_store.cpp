/*
 * Keeps the settings file and the record in SharedState in step. A save writes the file first and
 * publishes what it then holds; a refresh rereads the file only when its stamp differs from the
 * last one seen. Both hold mutex_ throughout and report problems through heard, which therefore
 * needs a mutex of its own.
 */
#include "state/config_store.hpp"

#include <sys/stat.h>

#include "common/text.hpp"
#include "state/status_texts.hpp"

namespace tolvane {

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
#ifdef __APPLE__
  return FileStamp{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtimespec), ns(info.st_ctimespec)};
#else
  return FileStamp{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
#endif
}

ConfigStore::ConfigStore(ConfigReport report) : report_(std::move(report)) {}

void ConfigStore::heard(const ConfigProblem& problem) {
  if (problem.set_aside) {
    std::lock_guard lock(notice_mutex_);
    notice_due_ = true;
  }
  if (report_) report_(problem);
}

AppConfig ConfigStore::load() {
  std::lock_guard lock(mutex_);
  return AppConfig::load([this](const ConfigProblem& p) { heard(p); });
}

// Leaves seen_ alone, so the next refresh reads the saved file once more and, finding the same key
// and language, reports no change.
Result<void> ConfigStore::apply(SharedState& state, const ConfigChange& change) {
  std::lock_guard lock(mutex_);
  auto saved = save_config_change(change, [this](const ConfigProblem& p) { heard(p); });
  if (!saved) return Failure{saved.error()};
  state.set_config(std::move(*saved));
  return {};
}

ConfigRefresh ConfigStore::refresh(SharedState& state) {
  auto path = config_path();
  if (!path) return {};
  std::lock_guard lock(mutex_);
  const auto stamp = stamp_of(*path);
  if (stamp == seen_) return {};
  // Remembered before the read: a write that lands in between gives another stamp at the next
  // look, and a broken file is reported once for each stamp, not at every look.
  seen_ = stamp;
  if (!stamp) return {};
  const ConfigOnDisk found = read_config_at(*path);
  if (found.kind == ConfigOnDisk::Kind::unopened) {
    heard({unopened_settings_line(*path, found, "the settings in use stay as they are")});
    return {};
  }
  if (found.kind != ConfigOnDisk::Kind::read) {
    heard({"settings file " + path->string() + " cannot be read (" + escape_for_log(found.problem) +
           "): the settings in use stay until the next save sets it aside"});
    return {};
  }
  const AppConfig before = state.config();
  AppConfig now = found.stored.config;
  now.wss_url = built_in_wss_url();
  now.api_url = built_in_api_url();
  const ConfigRefresh changed{now.bridge_token != before.bridge_token, now.locale != before.locale};
  if (changed) state.set_config(std::move(now));
  return changed;
}

std::optional<std::string> ConfigStore::take_notice() {
  std::lock_guard lock(notice_mutex_);
  // Read and cleared under one lock, so two callers cannot both get the notice.
  if (!std::exchange(notice_due_, false)) return std::nullopt;
  return std::string(texts::settings_set_aside);
}

}  // namespace tolvane
