// WebKitGTK's own scheme handler, which unlike wx's lets each answer carry headers.
#include <webkit2/webkit2.h>

#include "shell/asset_scheme.hpp"

namespace tolvane::shell {

namespace {

using Store = std::shared_ptr<const AssetStore>;

// WebKit calls this for each request of the scheme, with the Store given at registration as
// `data`. A URL outside the origin and a path the store lacks end in the same not-found error.
void answer(WebKitURISchemeRequest* request, gpointer data) {
  const Store& store = *static_cast<Store*>(data);
  const std::string path = asset_path_of(webkit_uri_scheme_request_get_uri(request));
  const auto file = path.empty() ? std::nullopt : store->find(path);
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not among the application's files");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the content, so the answer does not depend on how long `file` lives.
  GBytes* bytes = g_bytes_new(file->bytes.data(), file->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, file->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", document_sandbox);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the references made here; the request, the response and the stream hold their
  // own for as long as they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_assets(wxWebView& webview, std::shared_ptr<const AssetStore> store) {
  auto* view = static_cast<WebKitWebView*>(webview.GetNativeBackend());
  // A scheme is registered once per engine context, which outlives every window.
  static WebKitWebContext* served = nullptr;
  WebKitWebContext* context = webkit_web_view_get_context(view);
  // A further window on the same context keeps the handler and store of the first call; the store
  // passed now is dropped.
  if (context == served) return;
  served = context;
  // The handler outlives this call, so it gets a shared_ptr of its own on the heap, which the
  // lambda deletes when WebKit lets go of the handler.
  webkit_web_context_register_uri_scheme(context, app_scheme, answer, new Store(std::move(store)),
                                         [](gpointer data) { delete static_cast<Store*>(data); });
}

}  // namespace tolvane::shell
