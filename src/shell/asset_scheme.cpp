#include "shell/asset_scheme.hpp"

#include <wx/filesys.h>
#include <wx/mstream.h>

namespace tolvane::shell {

std::string asset_path_of(const std::string& url) {
  const std::string origin = app_origin;
  if (!url.starts_with(origin)) return {};
  std::string rest = url.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return {};  // tolvane://appx
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return "/index.html";
  return rest;
}

AssetScheme::AssetScheme(std::shared_ptr<const AssetStore> store) : wxWebViewHandler(app_scheme), store_(std::move(store)) {}

wxFSFile* AssetScheme::GetFile(const wxString& uri) {
  const std::string path = asset_path_of(uri.utf8_string());
  if (path.empty()) return nullptr;
  auto file = store_->find(path);
  if (!file) return nullptr;
  wxMemoryOutputStream copy;
  copy.Write(file->bytes.data(), file->bytes.size());
  return new wxFSFile(new wxMemoryInputStream(copy), uri, wxString::FromUTF8(file->mime_type), wxString(),
                      wxDateTime::Now());
}

}  // namespace tolvane::shell
