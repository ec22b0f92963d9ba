/*
 * Turns a URL of the page's origin into a store path, without query or fragment.
 */
#include "shell/asset_scheme.hpp"

namespace tolvane::shell {

std::string asset_path_of(const std::string& url) {
  const std::string origin = app_origin;
  if (!url.starts_with(origin)) return {};
  std::string rest = url.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return {};  // tolvane://appx
  // "/a.js?v=2" becomes "/a.js"; with neither mark, npos keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return "/index.html";
  return rest;
}

}  // namespace tolvane::shell
