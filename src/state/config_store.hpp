// The settings as one program shares them with the others of the same user: every save meets the file as it is at
// that moment, and a light check picks up what another program (`--save-key`) wrote there.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "state/config.hpp"
#include "state/state.hpp"

namespace tolvane {

// Enough of a file's identity to notice that it changed: a save by rename makes a new file.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// What a look at the file changed in the record in use.
struct ConfigRefresh {
  bool bridge_token = false;
  bool locale = false;
  explicit operator bool() const { return bridge_token || locale; }
};

class ConfigStore {
 public:
  // `report` hears of every problem with the file, one line each.
  explicit ConfigStore(ConfigReport report);

  // The record to start with (AppConfig::load).
  AppConfig load();
  // Writes `change` onto the file as it is now, then puts what the file holds afterwards into `state`; fails with
  // the save's error, and then `state` stays as it was.
  Result<void> apply(SharedState& state, const ConfigChange& change);
  // Reads the file again when it changed since the last look and puts what it holds into `state`. A file that is
  // gone or cannot be read leaves the record in use as it is.
  ConfigRefresh refresh(SharedState& state);
  // The page's notice that a file was set aside, handed out once.
  std::optional<std::string> take_notice();

 private:
  void heard(const ConfigProblem& problem);

  // One save or look at a time within this program, so that an older reading never replaces a newer save.
  std::mutex mutex_;
  ConfigReport report_;
  std::optional<FileStamp> seen_;
  std::mutex notice_mutex_;
  bool notice_due_ = false;
};

}  // namespace tolvane
