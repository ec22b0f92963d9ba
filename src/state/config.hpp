// The persisted settings: the bridge key, the page's language and the service's two addresses.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/result.hpp"

namespace tolvane {

// Something about the settings file that someone must hear of, as one line. `set_aside` marks a file that could not
// be read and was moved out of the way: the page tells the user so once.
struct ConfigProblem {
  std::string line;
  bool set_aside = false;
};
using ConfigReport = std::function<void(const ConfigProblem&)>;

// The fields one save sets. A save reads the file as it is at that moment and writes only these onto it, so that
// what another program wrote there meanwhile (a key saved with --save-key) stays.
struct ConfigChange {
  std::optional<std::string> bridge_token{};
  std::optional<std::string> locale{};
};

struct AppConfig {
  std::string wss_url;
  std::string bridge_token;
  std::string api_url;
  std::string locale;

  bool operator==(const AppConfig&) const = default;

  static AppConfig defaults();
  // Never fails. A missing file gives the defaults and is written; a file that cannot be read is never replaced:
  // one that cannot be understood is set aside first (`set_aside`), one that cannot be opened stays and nothing is
  // written; `report` hears of either, as of a file that cannot be written.
  static AppConfig load(const ConfigReport& report = {});
  // Writes this record's key and language onto the file (see ConfigChange).
  Result<void> save(const ConfigReport& report = {}) const;
  static Result<void> ensure_saved_defaults();
  AppConfig with_bridge_token(std::string_view token) &&;
};

inline constexpr std::string_view no_config_dir = "no config dir";

std::string default_locale();
std::string built_in_wss_url();
std::string built_in_api_url();

// The file's place; fails with `no_config_dir` when the user's home cannot be determined.
Result<std::filesystem::path> config_path();

// The folder for per-user settings (platform specific), or nothing.
std::optional<std::filesystem::path> config_base_dir();

// Renames `from` to `to` unless something is at `to` already (platform specific): 0, or the errno value (EEXIST
// when `to` is taken).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `change` onto the file as it is now, under a lock that other programs saving the settings take too; an
// unreadable file is set aside first, and when that fails nothing is written; over a file that cannot be opened
// nothing is written either, and the failure says whose it is and how to get it back. Gives the record the file holds
// afterwards, with the built-in addresses.
Result<AppConfig> save_config_change(const ConfigChange& change, const ConfigReport& report = {});

// The text shown in place of a key, and whether a key is present.
std::pair<std::string, bool> masked_token(std::string_view token);

// A key as typed or pasted, trimmed and checked before anything is written: the key to store, or the fixed text
// that says what is wrong with it.
inline constexpr std::size_t min_key_characters = 8;
inline constexpr std::size_t max_key_characters = 512;
Result<std::string> checked_bridge_key(std::string_view typed);

// Members of the file this version does not know, each as its key and its value's JSON text: a rewrite keeps them
// (one of each name).
using ExtraMembers = std::vector<std::pair<std::string, std::string>>;
struct StoredConfig {
  AppConfig config;
  ExtraMembers extra;
};

// The file format, exposed for tests: pretty-printed, the four keys and then the others, no newline at the end.
std::string write_config_file(const AppConfig& config, const ExtraMembers& extra = {});
Result<AppConfig> read_config_file(std::string_view text);
Result<StoredConfig> read_stored_config(std::string_view text);

// Larger files are not read: the settings are four short texts.
inline constexpr std::size_t max_config_file = 1 << 20;

// What is in the file's place. Only a file that was read and is no settings file is `unreadable`, to be set aside;
// one that is there but cannot be opened (its owner or its mode, a folder in its place) is `unopened` and stays as
// it is: it may well hold the user's key.
struct ConfigOnDisk {
  enum class Kind { missing, unopened, unreadable, read };
  Kind kind = Kind::missing;
  StoredConfig stored;  // when read
  std::string problem;  // when unopened or unreadable: why
  std::string remedy;   // when unopened: what the user can do, e.g. "... give it back with: sudo chown USER PATH"
};
ConfigOnDisk read_config_at(const std::filesystem::path& path);

// The one line about an unopened file: where it is, why it cannot be opened, the remedy, then `then`.
std::string unopened_settings_line(const std::filesystem::path& path, const ConfigOnDisk& found,
                                   std::string_view then);

// Moves an unreadable file out of the way, never over another one: to "<name>.invalid", or when that is taken
// "<name>.invalid.1", ".2" and so on. Group and others lose access to it (it may hold a key). Gives the new place.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path);

// Replaces `path` atomically with `bytes`, owner-only: a crash never leaves a partial file.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tolvane
