// The persisted settings: the bridge key, the page's language and the service's two addresses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tolvane/result.hpp"

namespace tolvane {

struct AppConfig {
  std::string wss_url;
  std::string bridge_token;
  std::string api_url;
  std::string locale;

  bool operator==(const AppConfig&) const = default;

  static AppConfig defaults();
  // Never fails: a missing, unreadable or invalid file gives the defaults and is rewritten.
  static AppConfig load();
  Result<void> save() const;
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

// The text shown in place of a key, and whether a key is present.
std::pair<std::string, bool> masked_token(std::string_view token);

// The file format, exposed for tests: pretty-printed, four keys, no newline at the end.
std::string write_config_file(const AppConfig& config);
Result<AppConfig> read_config_file(std::string_view text);

// Replaces `path` atomically with `bytes`, owner-only: a crash never leaves a partial file.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tolvane
