/*
 * Turns a URL path into file bytes and a MIME type, taken from files built into the program or
 * from a folder on disk. Both stores work out the type from the requested path, not from the
 * content. A store does not change after construction, so one instance can answer many requests.
 */
#include "app/assets.hpp"

#include <algorithm>

#include "common/embedded_files.hpp"
#include "common/files.hpp"

namespace tolvane {

namespace {

class EmbeddedStore final : public AssetStore {
 public:
  std::optional<AssetFile> find(std::string_view path) const override {
    const auto files = embedded::files();
    const auto hit = std::find_if(files.begin(), files.end(), [&](const embedded::File& f) { return f.path == path; });
    if (hit == files.end()) return std::nullopt;
    return AssetFile{std::string(mime_type_for(path)), std::string(hit->bytes)};
  }
};

class FolderStore final : public AssetStore {
 public:
  // A root that cannot be resolved is left empty, and find then answers nothing for any path. The
  // canonical form is needed because inside_root compares it with canonical targets.
  explicit FolderStore(std::filesystem::path root) {
    std::error_code ec;
    root_ = std::filesystem::canonical(root, ec);
    if (ec) root_.clear();
  }

  std::optional<AssetFile> find(std::string_view path) const override {
    // The explicit length 2 keeps the NUL character in the search set; without it the set would
    // end after the backslash.
    if (root_.empty() || !path.starts_with('/') || path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
      return std::nullopt;
    // The leading slash is dropped because joining an absolute path to root_ would replace root_
    // instead of extending it.
    const std::filesystem::path relative(path.substr(1));
    // A trailing slash, as in "/img/", yields an empty last part and is refused here.
    for (const auto& part : relative)
      if (part.empty() || part == "." || part == "..") return std::nullopt;
    // Resolving every link first means a link may point elsewhere inside the folder, never out of it.
    std::error_code ec;
    const auto target = std::filesystem::canonical(root_ / relative, ec);
    if (ec || !inside_root(target) || !std::filesystem::is_regular_file(target, ec)) return std::nullopt;
    auto content = read_file(target);
    if (!content) return std::nullopt;
    return AssetFile{std::string(mime_type_for(path)), std::move(*content)};
  }

 private:
  // Compares whole path components: with the root /srv/ui, the target /srv/ui-old/a.js differs at
  // the second name and counts as outside. The root itself is refused too, since target has no
  // component left after it.
  bool inside_root(const std::filesystem::path& target) const {
    const auto [r, t] = std::mismatch(root_.begin(), root_.end(), target.begin(), target.end());
    return r == root_.end() && t != target.end();
  }

  std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<const AssetStore> embedded_assets() {
  static const auto store = std::make_shared<const EmbeddedStore>();
  return store;
}

std::shared_ptr<const AssetStore> folder_assets(std::filesystem::path root) {
  return std::make_shared<const FolderStore>(std::move(root));
}

std::string_view mime_type_for(std::string_view path) {
  struct Type {
    std::string_view extension, mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Only the last segment counts, so "/v1.2/notes" has no extension, while "/img/LOGO.PNG" gives
  // ".png" after lowercasing.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& t : types)
    if (t.extension == extension) return t.mime;
  return "application/octet-stream";
}

}  // namespace tolvane
