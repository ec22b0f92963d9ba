#include "shell/main_window.hpp"

#include <wx/sizer.h>
#include <wx/weakref.h>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "shell/app_icon.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/page_process.hpp"
#include "shell/texts.hpp"
#include "shell/web_exits.hpp"
#include "shell/webview_costs.hpp"
#include "shell/window_size.hpp"
#include "shell/wx_text.hpp"

namespace tolvane::shell {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(log_target::shell); }

}  // namespace

MainWindow::MainWindow(std::shared_ptr<const AssetStore> assets, std::shared_ptr<const CommandTable> commands,
                       Opener opener, std::function<void(wxCloseEvent&)> on_close,
                       std::chrono::milliseconds unload_after)
    : wxFrame(nullptr, wxID_ANY, wx_text(texts::window_title), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, "main"),
      opener_(std::move(opener)),
      on_close_(std::move(on_close)),
      unload_after_(unload_after) {
  SetIcon(app_icon());
  webview_ = wxWebView::New(this, wxID_ANY, wxWebViewDefaultURLStr);
  serve_assets(*webview_, std::move(assets));
  make_webview_light(*webview_);
#ifdef NDEBUG
  webview_->EnableContextMenu(false);
  webview_->EnableAccessToDevTools(false);
#endif
  bridge_ = std::make_shared<CommandBridge>(webview_, std::move(commands));
  // The page asks for the status once its language and handlers are in place: from then on it shows what the
  // core has, and a reloaded page may appear.
  bridge_->on_answer([this](std::string_view name) {
    if (appearing_ && name == "get_status") appear();
  });
  unload_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { unload_page(); });
  reload_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    if (appearing_) appear();
  });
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

Result<void> MainWindow::load_page(Load when) {
  if (!bridge_->attach()) return fail("the webview has no script message handler");
  if (when == Load::now) {
    webview_->LoadURL(app_start_url);
    page_loaded_ = true;
  } else if (page_process_can_end()) {
    // wx loads about:blank into a new view, which starts a web process of its own.
    end_page_process(*webview_);
  }
  return {};
}

void MainWindow::bring_back() {
  unload_timer_.Stop();
  if (!page_loaded_) {
    // Loaded while still hidden, so that the window never shows an empty view or a status that is out of date.
    webview_->LoadURL(app_start_url);
    page_loaded_ = true;
    appearing_ = true;
    reload_timer_.StartOnce(static_cast<int>(reload_wait_limit.count()));
    return;
  }
  if (!appearing_) appear();
}

void MainWindow::appear() {
  appearing_ = false;
  reload_timer_.Stop();
  Show();
  Iconize(false);
  Raise();
  webview_->SetFocus();
}

void MainWindow::hide_to_tray() {
  Hide();
  ++hides_;
  if (page_loaded_ && page_process_can_end()) unload_timer_.StartOnce(static_cast<int>(unload_after_.count()));
}

void MainWindow::unload_page() {
  if (IsShown() || !page_loaded_) return;
  // A key typed but not saved lives only in the page: a reload would lose it, so such a page stays loaded until
  // the window is shown and hidden again.
  auto answered = [this, window = wxWeakRef<MainWindow>(this), hide = hides_](std::optional<bool> unsaved) {
    if (!window || hide != hides_ || IsShown() || !page_loaded_) return;
    if (unsaved == true) {
      log()->info("page kept while hidden: the key field holds a key not saved yet");
      return;
    }
    end_page_process(*webview_);
    page_loaded_ = false;
    log()->info("page unloaded while the window is hidden");
  };
  ask_page(*webview_, unsaved_key_script, std::move(answered));
}

void MainWindow::on_navigating(wxWebViewEvent& event) {
  const std::string url = event.GetURL().utf8_string();
  if (!asset_path_of(url).empty() || url == "about:blank") return;
  event.Veto();
  if (web_exits_guarded()) return;
  // Links to the web open in the user's browser; every other scheme stays closed.
  if (is_web_address(url))
    open_in_browser(url);
  else
    log()->warn("navigation to {} refused", url.substr(0, url.find(':')) + ":…");
}

void MainWindow::on_new_window(wxWebViewEvent& event) {
  const std::string url = event.GetURL().utf8_string();
  if (!web_exits_guarded() && is_web_address(url)) open_in_browser(url);
}

void MainWindow::open_in_browser(const std::string& url) {
  if (auto opened = open_web_address(opener_, url); !opened) log()->warn("{}", escape_for_log(opened.error()));
}

}  // namespace tolvane::shell
