// wx's own scheme handlers: they give no say over an answer's headers.
#include <wx/filesys.h>
#include <wx/mstream.h>

#include "shell/asset_scheme.hpp"

namespace tolvane::shell {

namespace {

// Answers a request with a fresh stream over a copy of the stored file, or with null when the URL
// is outside the origin or the store has no such path.
class AssetScheme final : public wxWebViewHandler {
 public:
  explicit AssetScheme(std::shared_ptr<const AssetStore> store) : wxWebViewHandler(app_scheme), store_(std::move(store)) {}

  wxFSFile* GetFile(const wxString& uri) override {
    const std::string path = asset_path_of(uri.utf8_string());
    if (path.empty()) return nullptr;
    auto file = store_->find(path);
    if (!file) return nullptr;
    wxMemoryOutputStream copy;
    copy.Write(file->bytes.data(), file->bytes.size());
    // The input stream copies what `copy` holds, so it stays valid after this function returns.
    // The wxFSFile owns the stream and deletes it.
    return new wxFSFile(new wxMemoryInputStream(copy), uri, wxString::FromUTF8(file->mime_type), wxString(),
                        wxDateTime::Now());
  }

 private:
  std::shared_ptr<const AssetStore> store_;
};

}  // namespace

void serve_assets(wxWebView& webview, std::shared_ptr<const AssetStore> store) {
  webview.RegisterHandler(wxSharedPtr<wxWebViewHandler>(new AssetScheme(std::move(store))));
}

}  // namespace tolvane::shell
