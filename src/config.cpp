/*
 * Keeps the settings in a JSON file under the user's configuration folder. load reads the file,
 * falls back to defaults when it cannot, and puts the built-in service addresses over the stored
 * ones, so a hand-edited address does not last; with_bridge_token does the same when it takes a
 * new token. Saving builds the text from the same table of keys that reading uses, and
 * write_file_atomically swaps the file in whole.
 */
#include "config.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "build_info.hpp"
#include "text.hpp"
#include "tolvane/strict_json.hpp"

namespace tolvane {
namespace {

using Member = std::string AppConfig::*;
// Both the writer and the reader walk this table, so a key added here is saved and loaded alike;
// its order is the order in the file.
constexpr std::array<std::pair<std::string_view, Member>, 4> config_keys{{
    {"wss_url", &AppConfig::wss_url},
    {"bridge_token", &AppConfig::bridge_token},
    {"api_url", &AppConfig::api_url},
    {"locale", &AppConfig::locale},
}};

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

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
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

std::string write_config_file(const AppConfig& config) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < config_keys.size(); ++i) {
    const auto& [key, member] = config_keys[i];
    out += "  \"" + std::string(key) + "\": " + boost::json::serialize(boost::json::string(config.*member));
    out += i + 1 < config_keys.size() ? ",\n" : "\n";
  }
  return out + "}";
}

Result<AppConfig> read_config_file(std::string_view text) {
  auto document = protocol::read_json(text);
  if (!document) return Failure{document.error()};
  if (document->kind != protocol::JsonValue::Kind::object) return fail("the configuration is not a JSON object");
  const protocol::StrictReader reader(text);
  AppConfig config = AppConfig::defaults();
  std::array<protocol::JsonField, config_keys.size()> fields;
  for (std::size_t i = 0; i < config_keys.size(); ++i) {
    // Named copies, not a structured binding: clang before 16 cannot capture one in a lambda.
    const std::string_view key = config_keys[i].first;
    const Member member = config_keys[i].second;
    // reader and config outlive fields and are held by reference; key and member end with each
    // turn of the loop, so they are copied.
    fields[i] = {key, false, [&reader, &config, key, member](const protocol::JsonValue& v) -> Result<void> {
                   if (v.kind != protocol::JsonValue::Kind::string)
                     return reader.fail_at(v, "`" + std::string(key) + "` is not a string");
                   config.*member = v.text;
                   return {};
                 }};
  }
  if (auto r = reader.read_fields(*document, fields); !r) return Failure{r.error()};
  return config;
}

AppConfig AppConfig::load() {
  std::optional<AppConfig> stored;
  if (auto path = config_path())
    if (auto text = read_whole_file(*path))
      if (auto parsed = read_config_file(*text)) stored = std::move(*parsed);
  // A copy: stored must keep the file's own addresses for the comparison below.
  AppConfig working = stored.value_or(defaults());
  working.wss_url = built_in_wss_url();
  working.api_url = built_in_api_url();
  // Without a usable file, working holds the defaults, so a file that does not parse is replaced
  // by them.
  const bool rewrite = !stored || trim(stored->bridge_token).empty() || stored->wss_url != working.wss_url ||
                       stored->api_url != working.api_url;
  // A failed save is ignored, as the settings in memory can be used without it.
  if (rewrite) (void)working.save();
  return working;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    // A folder made here is owner-only; one that exists (the session's autostart folder) keeps its mode.
    const bool created = std::filesystem::create_directories(folder, ec);
    if (ec) return system_failure("cannot create", folder, ec.value());
    if (created) ::chmod(folder.c_str(), 0700);
  }
  // Beside the target, so that the rename stays within one file system. mkstemp needs the six X at
  // the end and overwrites them with the real name, which unlink and rename then use.
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor file{::mkstemp(temporary.data())};
  if (file.fd < 0) return system_failure("cannot write", folder, errno);
  // error is taken by value before unlink can change errno.
  auto give_up = [&](int error) {
    ::unlink(temporary.c_str());
    return system_failure("cannot write", path, error);
  };
  // rename carries this mode over to path, whatever mode the replaced file had.
  if (::fchmod(file.fd, 0600) != 0) return give_up(errno);
  // One write may take only part: of 100 bytes with 60 taken, done is 60 and the next turn sends
  // 40.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    done += static_cast<std::size_t>(n);
  }
  // The bytes must be on disk before the rename, or a crash could leave path naming an incomplete
  // file.
  if (::fsync(file.fd) != 0) return give_up(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(errno);
  // Make the rename itself durable.
  if (FileDescriptor dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY)}; dir.fd >= 0)
    ::fsync(dir.fd);
  return {};
}

Result<void> AppConfig::save() const {
  auto path = config_path();
  if (!path) return Failure{path.error()};
  return write_file_atomically(*path, write_config_file(*this));
}

Result<void> AppConfig::ensure_saved_defaults() {
  auto path = config_path();
  if (!path) return Failure{path.error()};
  std::error_code ec;
  // When it cannot be told whether the file exists, it is left alone.
  if (std::filesystem::exists(*path, ec) || ec) return {};
  return defaults().save();
}

// Consumes the object it is called on; its locale is kept.
AppConfig AppConfig::with_bridge_token(std::string_view token) && {
  bridge_token = std::string(trim(token));
  wss_url = built_in_wss_url();
  api_url = built_in_api_url();
  return std::move(*this);
}

std::pair<std::string, bool> masked_token(std::string_view token) {
  const auto trimmed = trim(token);
  if (trimmed.empty()) return {"", false};
  // The limit counts bytes and does not split a character: abcdefghijkl gives abcdefgh and the
  // ellipsis.
  return {std::string(utf8_prefix(trimmed, 8)) + "\u2026", true};
}

}  // namespace tolvane
