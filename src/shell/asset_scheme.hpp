// Serves the page's asset store to the webview under the application's own scheme.
#pragma once

#include <wx/webview.h>

#include <memory>
#include <string>

#include "assets.hpp"

namespace tolvane::shell {

inline constexpr const char* app_scheme = "tolvane";
// The page's origin: every document the window shows comes from here.
inline constexpr const char* app_origin = "tolvane://app";
inline constexpr const char* app_start_url = "tolvane://app/index.html";

// The store path a URL of the application's origin names ("/" is "/index.html"); empty for any other URL.
std::string asset_path_of(const std::string& url);

class AssetScheme final : public wxWebViewHandler {
 public:
  explicit AssetScheme(std::shared_ptr<const AssetStore> store);
  wxFSFile* GetFile(const wxString& uri) override;

 private:
  std::shared_ptr<const AssetStore> store_;
};

}  // namespace tolvane::shell
