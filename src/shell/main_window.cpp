#include "shell/main_window.hpp"

#include <wx/sizer.h>

#include "logging.hpp"
#include "text.hpp"
#include "shell/app_icon.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/web_exits.hpp"
#include "shell/webview_costs.hpp"
#include "shell/texts.hpp"
#include "shell/window_size.hpp"
#include "shell/wx_text.hpp"

namespace tolvane::shell {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger("tolvane_bridge_shell"); }

}  // namespace

MainWindow::MainWindow(std::shared_ptr<const AssetStore> assets, std::shared_ptr<const CommandTable> commands,
                       Opener opener, std::function<void(wxCloseEvent&)> on_close)
    : wxFrame(nullptr, wxID_ANY, wx_text(texts::window_title), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, "main"),
      opener_(std::move(opener)),
      on_close_(std::move(on_close)) {
  SetIcon(app_icon());
  webview_ = wxWebView::New(this, wxID_ANY, wxWebViewDefaultURLStr);
  serve_assets(*webview_, std::move(assets));
  make_webview_light(*webview_);
#ifdef NDEBUG
  webview_->EnableContextMenu(false);
  webview_->EnableAccessToDevTools(false);
#endif
  bridge_ = std::make_shared<CommandBridge>(webview_, std::move(commands));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(webview_, 1, wxEXPAND);
  SetSizer(sizer);

  webview_->Bind(wxEVT_WEBVIEW_NAVIGATING, &MainWindow::on_navigating, this);
  webview_->Bind(wxEVT_WEBVIEW_NEWWINDOW, &MainWindow::on_new_window, this);
  guard_web_exits(*webview_, [this](const std::string& url) { open_in_browser(url); });
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) { on_close_(event); });

  SetClientSize(FromDIP(wxSize(window_width, window_height)));
  set_min_inner_size(*this, window_min_width, window_min_height);
  Centre();
  // The toolkit recomputes the size hints from its guess of the frame when the window manager reports the real
  // one (the window then changes size); setting the minimum again afterwards keeps it exact.
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    CallAfter([this] { set_min_inner_size(*this, window_min_width, window_min_height); });
  });
}

MainWindow::~MainWindow() { bridge_->detach(); }

Result<void> MainWindow::load_page() {
  if (!bridge_->attach()) return fail("the webview has no script message handler");
  webview_->LoadURL(app_start_url);
  return {};
}

void MainWindow::bring_back() {
  Show();
  Iconize(false);
  Raise();
  webview_->SetFocus();
}

void MainWindow::on_navigating(wxWebViewEvent& event) {
  const std::string url = event.GetURL().utf8_string();
  if (!asset_path_of(url).empty() || url == "about:blank") return;
  event.Veto();
  if (web_exits_guarded()) return;
  // Links to the web open in the user's browser; every other scheme stays closed.
  if (url.starts_with("http://") || url.starts_with("https://"))
    open_in_browser(url);
  else
    log()->warn("navigation to {} refused", url.substr(0, url.find(':')) + ":…");
}

void MainWindow::on_new_window(wxWebViewEvent& event) {
  const std::string url = event.GetURL().utf8_string();
  if (!web_exits_guarded() && (url.starts_with("http://") || url.starts_with("https://"))) open_in_browser(url);
}

void MainWindow::open_in_browser(const std::string& url) {
  if (auto opened = open_web_address(opener_, url); !opened) log()->warn("{}", escape_for_log(opened.error()));
}

}  // namespace tolvane::shell
