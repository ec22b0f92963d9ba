// Serves the page's asset store to the webview under the application's own scheme.
#pragma once

#include <wx/webview.h>

#include <memory>
#include <string>

#include "app/assets.hpp"

namespace tolvane::shell {

inline constexpr const char* app_scheme = "tolvane";
// The page's origin: every document the window shows comes from here.
inline constexpr const char* app_origin = "tolvane://app";
inline constexpr const char* app_start_url = "tolvane://app/index.html";

// What the page's documents may do, beyond the policy the page states for itself: run scripts and read their own
// origin, submit forms (to their own handlers), and nothing else: no new windows from any frame, whoever asks.
inline constexpr const char* document_sandbox = "sandbox allow-scripts allow-same-origin allow-forms";

// The store path a URL of the application's origin names ("/" is "/index.html"); empty for any other URL.
std::string asset_path_of(const std::string& url);

// Makes `webview` load the application's scheme from `store`, with `document_sandbox` as each answer's
// Content-Security-Policy where the engine lets the program set headers. Before the first load of the scheme.
void serve_assets(wxWebView& webview, std::shared_ptr<const AssetStore> store);

}  // namespace tolvane::shell
