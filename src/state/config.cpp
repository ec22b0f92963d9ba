#include "state/config.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build_info.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "state/status_texts.hpp"
#include "tolvane/strict_json.hpp"

namespace tolvane {
namespace {

using Member = std::string AppConfig::*;
constexpr std::array<std::pair<std::string_view, Member>, 4> config_keys{{
    {"wss_url", &AppConfig::wss_url},
    {"bridge_token", &AppConfig::bridge_token},
    {"api_url", &AppConfig::api_url},
    {"locale", &AppConfig::locale},
}};

bool is_config_key(std::string_view key) {
  for (const auto& known : config_keys)
    if (known.first == key) return true;
  return false;
}

Failure system_failure(std::string_view what, const std::filesystem::path& path, int error) {
  return fail(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

// Closes a descriptor on every path out.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Holds an exclusive lock on the settings folder while one program reads, changes and writes the file, so that two
// programs saving at once (--save-key beside a running one) cannot both start from the same old file. Without a
// folder to lock the save goes on and its write reports why.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder) {
    (void)make_private_folder(folder);
    dir_.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_.fd >= 0)
      while (::flock(dir_.fd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }

 private:
  FileDescriptor dir_;
};

// The key and the language of `config`, the rest built in.
AppConfig with_built_in_addresses(AppConfig config) {
  config.wss_url = built_in_wss_url();
  config.api_url = built_in_api_url();
  return config;
}

// Allowed in a key: what shows as one visible mark. Controls, spaces of every kind and the invisible format
// characters a copy from a web page or a document brings along (soft hyphen, zero-width spaces and joiners,
// direction marks, the byte-order mark) are not.
bool allowed_in_key(char32_t c) {
  if (c < 0x21 || (c >= 0x7F && c <= 0xA0) || is_white_space(c)) return false;
  const bool invisible = c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
                         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
                         (c >= 0xFFF9 && c <= 0xFFFB);
  return !invisible;
}

// The file's bytes, or why they cannot be had; `too_large` tells a file that is no settings file from one that could
// not be read.
Result<std::string> read_bounded(const std::filesystem::path& path, bool& too_large) {
  too_large = false;
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(std::strerror(errno));
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_config_file) {
      too_large = true;
      return fail("larger than " + std::to_string(max_config_file >> 20) + " MiB");
    }
  }
}

// A path as one word of a shell command.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("/._-+,:@%", c) != nullptr);
  });
  if (plain) return text;
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string user_name(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid); entry && entry->pw_name) return entry->pw_name;
  return std::to_string(uid);
}

// What the user can do about a file that is there but cannot be opened: usually one left owned by root by a
// `sudo ... --save-key`, or one whose mode shuts its owner out.
std::string remedy_for(const std::filesystem::path& path) {
  const std::string me = user_name(::geteuid());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const auto folder = path.parent_path();
    if (::stat(folder.c_str(), &info) == 0 && info.st_uid != ::geteuid())
      return "its folder belongs to " + user_name(info.st_uid) + "; give it back with: sudo chown -R " + me + " " +
             shell_word(folder.string());
    return "check the folder's permissions: " + shell_word(folder.string());
  }
  if (!S_ISREG(info.st_mode)) return "it is not a file; move it away";
  if (info.st_uid != ::geteuid())
    return "it belongs to " + user_name(info.st_uid) + "; give it back with: sudo chown " + me + " " +
           shell_word(path.string());
  return "give yourself access with: chmod u+rw " + shell_word(path.string());
}

// Sets an unreadable file aside and says so; fails when it must stay where it is.
Result<void> move_unreadable(const std::filesystem::path& path, const std::string& problem,
                             const ConfigReport& report) {
  auto moved = set_aside(path);
  if (!moved) {
    const std::string line = "settings file " + path.string() + " cannot be read (" + escape_for_log(problem) +
                             ") nor set aside (" + moved.error() + "): it is left as it is and nothing is saved";
    if (report) report({line, false});
    return fail(line);
  }
  if (report)
    report({"settings file " + path.string() + " cannot be read (" + escape_for_log(problem) + "): kept as " +
                moved->string() + "; running on the defaults",
            true});
  return {};
}

}  // namespace

std::string default_locale() { return "en"; }
std::string built_in_wss_url() { return "wss://" + std::string(service_host) + "/bridge"; }
std::string built_in_api_url() { return "https://" + std::string(service_host); }

AppConfig AppConfig::defaults() { return AppConfig{built_in_wss_url(), "", built_in_api_url(), default_locale()}; }

Result<std::filesystem::path> config_path() {
  auto base = config_base_dir();
  if (!base) return fail(std::string(no_config_dir));
  return *base / "tolvane-bridge" / "config.json";
}

std::string write_config_file(const AppConfig& config, const ExtraMembers& extra) {
  const auto quoted = [](std::string_view text) { return boost::json::serialize(boost::json::string(text)); };
  std::vector<std::string> lines;
  for (const auto& [key, member] : config_keys) lines.push_back(quoted(key) + ": " + quoted(config.*member));
  for (const auto& [key, value] : extra) lines.push_back(quoted(key) + ": " + value);
  std::string out = "{\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += "  " + lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  return out + "}";
}

Result<AppConfig> read_config_file(std::string_view text) {
  auto document = read_json(text);
  if (!document) return Failure{document.error()};
  if (document->kind != JsonValue::Kind::object) return fail("the configuration is not a JSON object");
  const StrictReader reader(text);
  AppConfig config = AppConfig::defaults();
  std::array<JsonField, config_keys.size()> fields;
  for (std::size_t i = 0; i < config_keys.size(); ++i) {
    // Named copies, not a structured binding: clang before 16 cannot capture one in a lambda.
    const std::string_view key = config_keys[i].first;
    const Member member = config_keys[i].second;
    fields[i] = {key, false, [&reader, &config, key, member](const JsonValue& v) -> Result<void> {
                   if (v.kind != JsonValue::Kind::string)
                     return reader.fail_at(v, "`" + std::string(key) + "` is not a string");
                   config.*member = v.text;
                   return {};
                 }};
  }
  if (auto r = reader.read_fields(*document, fields); !r) return Failure{r.error()};
  return config;
}

Result<StoredConfig> read_stored_config(std::string_view text) {
  auto config = read_config_file(text);
  if (!config) return Failure{config.error()};
  StoredConfig stored{std::move(*config), {}};
  // The strict reader has accepted the text; this second reading only keeps what it passed over.
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = max_json_depth;
  const auto document = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec || !document.is_object()) return stored;
  for (const auto& member : document.as_object())
    if (!is_config_key(member.key()))
      stored.extra.emplace_back(std::string(member.key()), boost::json::serialize(member.value()));
  return stored;
}

ConfigOnDisk read_config_at(const std::filesystem::path& path) {
  ConfigOnDisk found;
  const auto unopened = [&](std::string problem) {
    found.kind = ConfigOnDisk::Kind::unopened;
    found.problem = std::move(problem);
    found.remedy = remedy_for(path);
    return found;
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return found;
    return unopened(std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return unopened("not a regular file");
  bool too_large = false;
  auto bytes = read_bounded(path, too_large);
  if (!bytes && !too_large) return unopened(bytes.error());
  found.kind = ConfigOnDisk::Kind::unreadable;
  if (!bytes) {
    found.problem = bytes.error();
    return found;
  }
  auto stored = read_stored_config(*bytes);
  if (!stored) {
    found.problem = stored.error();
    return found;
  }
  found.kind = ConfigOnDisk::Kind::read;
  found.stored = std::move(*stored);
  return found;
}

std::string unopened_settings_line(const std::filesystem::path& path, const ConfigOnDisk& found,
                                   std::string_view then) {
  return "settings file " + path.string() + " cannot be opened (" + escape_for_log(found.problem) + "): " +
         found.remedy + "; " + std::string(then);
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  struct stat info {};
  const bool had_mode = ::lstat(path.c_str(), &info) == 0;
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path to = path;
    to += n == 0 ? ".invalid" : ".invalid." + std::to_string(n);
    const int error = rename_without_replacing(path, to);
    if (error == EEXIST) continue;
    if (error != 0) return system_failure("cannot move " + path.string() + " to", to, error);
    if (had_mode && S_ISREG(info.st_mode)) ::chmod(to.c_str(), info.st_mode & 0600);
    return to;
  }
  return fail("cannot set " + path.string() + " aside: a thousand files are in the way");
}

AppConfig AppConfig::load(const ConfigReport& report) {
  auto path = config_path();
  if (!path) {
    if (report)
      report({"the settings cannot be read or saved: " + path.error() + "; running on the defaults", false});
    return defaults();
  }
  FolderLock lock(path->parent_path());
  ConfigOnDisk found = read_config_at(*path);
  // A file the user cannot open is theirs all the same, with their key: it stays, and nothing is written over it.
  if (found.kind == ConfigOnDisk::Kind::unopened) {
    if (report) report({unopened_settings_line(*path, found, "running on the defaults, and nothing is saved over it"), false});
    return defaults();
  }
  // A file that could be neither read nor moved aside is left alone: writing the defaults would lose its key.
  if (found.kind == ConfigOnDisk::Kind::unreadable && !move_unreadable(*path, found.problem, report))
    return defaults();
  const bool stored = found.kind == ConfigOnDisk::Kind::read;
  const AppConfig working = with_built_in_addresses(stored ? found.stored.config : defaults());
  const AppConfig& before = found.stored.config;
  const bool rewrite = !stored || trim(before.bridge_token).empty() || before.wss_url != working.wss_url ||
                       before.api_url != working.api_url;
  if (rewrite) {
    auto written = write_file_atomically(*path, write_config_file(working, found.stored.extra));
    if (!written && report) report({"cannot save the settings: " + written.error(), false});
  }
  return working;
}

Result<AppConfig> save_config_change(const ConfigChange& change, const ConfigReport& report) {
  auto path = config_path();
  if (!path) return Failure{path.error()};
  FolderLock lock(path->parent_path());
  ConfigOnDisk found = read_config_at(*path);
  if (found.kind == ConfigOnDisk::Kind::unopened) {
    const std::string line = unopened_settings_line(*path, found, "nothing is saved until it can be");
    if (report) report({line, false});
    return fail(line);
  }
  if (found.kind == ConfigOnDisk::Kind::unreadable)
    if (auto moved = move_unreadable(*path, found.problem, report); !moved) return Failure{moved.error()};
  StoredConfig next =
      found.kind == ConfigOnDisk::Kind::read ? std::move(found.stored) : StoredConfig{AppConfig::defaults(), {}};
  if (change.bridge_token) next.config.bridge_token = *change.bridge_token;
  if (change.locale) next.config.locale = *change.locale;
  next.config = with_built_in_addresses(std::move(next.config));
  if (auto written = write_file_atomically(*path, write_config_file(next.config, next.extra)); !written)
    return Failure{written.error()};
  return next.config;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const auto folder = path.parent_path();
  // A folder made here is owner-only; one that exists (the session's autostart folder) keeps its mode.
  if (!folder.empty())
    if (auto made = make_private_folder(folder); !made) return made;
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor file{::mkstemp(temporary.data())};
  if (file.fd < 0) return system_failure("cannot write", folder, errno);
  auto give_up = [&](int error) {
    ::unlink(temporary.c_str());
    return system_failure("cannot write", path, error);
  };
  if (::fchmod(file.fd, 0600) != 0) return give_up(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0) return give_up(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(errno);
  // Make the rename itself durable.
  if (FileDescriptor dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY)}; dir.fd >= 0)
    ::fsync(dir.fd);
  return {};
}

Result<void> AppConfig::save(const ConfigReport& report) const {
  auto saved = save_config_change(ConfigChange{bridge_token, locale}, report);
  if (!saved) return Failure{saved.error()};
  return {};
}

Result<void> AppConfig::ensure_saved_defaults() {
  auto path = config_path();
  if (!path) return Failure{path.error()};
  std::error_code ec;
  if (std::filesystem::exists(*path, ec) || ec) return {};
  return defaults().save();
}

AppConfig AppConfig::with_bridge_token(std::string_view token) && {
  bridge_token = std::string(trim(token));
  wss_url = built_in_wss_url();
  api_url = built_in_api_url();
  return std::move(*this);
}

std::pair<std::string, bool> masked_token(std::string_view token) {
  const auto trimmed = trim(token);
  if (trimmed.empty()) return {"", false};
  return {std::string(utf8_prefix(trimmed, 8)) + "\u2026", true};
}

Result<std::string> checked_bridge_key(std::string_view typed) {
  const auto key = trim(typed);
  if (key.empty()) return fail(std::string(texts::paste_key));
  std::size_t characters = 0;
  for (std::size_t i = 0, n = 0; i < key.size(); i += n) {
    const auto c = decode_utf8(key, i, n);
    if (!c || !allowed_in_key(*c)) return fail(std::string(texts::key_not_printable));
    if (++characters > max_key_characters) return fail(std::string(texts::key_length));
  }
  if (characters < min_key_characters) return fail(std::string(texts::key_length));
  return std::string(key);
}

}  // namespace tolvane
