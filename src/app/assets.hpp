// The page's files, served by both transports (the window's webview and the loopback HTTP one).
//
// The embedded store holds every file under ui/ as it was at build time, keyed by its path with a leading "/";
// "/build-info.js" carries this build's service host and version. The folder store (the developer option
// --ui-root DIR) reads a folder at each request instead, so the page can be edited without rebuilding; it
// serves regular files inside that folder only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

struct AssetFile {
  std::string mime_type;
  std::string bytes;
};

class AssetStore {
 public:
  virtual ~AssetStore() = default;
  // `path` is an absolute URL path without query ("/index.html"); nothing (a 404) for an unknown path, a
  // directory, or a path that would leave the store.
  virtual std::optional<AssetFile> find(std::string_view path) const = 0;
};

std::shared_ptr<const AssetStore> embedded_assets();
std::shared_ptr<const AssetStore> folder_assets(std::filesystem::path root);

// The type the page's files are served with, by extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace tolvane
