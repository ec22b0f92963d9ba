/*
 * Runs the desktop program from launch to exit status. run_window claims the single instance,
 * opens the core App and then drives wxWidgets step by step: OnInit builds the window and tray,
 * OnRun turns the event loop, and OnExit, the core's close and wxEntryCleanup follow in that
 * order. Tray clicks and a later launch's request go through on_menu; signals, and a close request
 * that cannot become a hide, go to quit. Starting and stopping from the menu are handed to the
 * core's executor, while quitting waits for the bridge on the calling thread.
 */
#include <wx/app.h>
#include <wx/init.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "app/app.hpp"
#include "build_info.hpp"
#include "common/logging.hpp"
#include "shell/main_window.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/texts.hpp"
#include "shell/tray.hpp"
#include "shell/webview_costs.hpp"
#include "shell/wx_text.hpp"
#include "state/config.hpp"
#include "tunnel/bridge.hpp"

namespace tolvane::shell {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(log_target::shell); }

class ShellApp final : public wxApp {
 public:
  ShellApp(App& app, SingleInstance& instance, WindowOptions options)
      : app_(app), instance_(instance), options_(options) {}

  bool OnInit() override {
    SetAppName("tolvane-bridge");
    SetAppDisplayName(wx_text(product_name));
    // wx calls these handlers from its event loop, not inside the signal itself, so on_signal may
    // log and run the whole of quit().
    SetSignalHandler(SIGINT, &ShellApp::on_signal);
    SetSignalHandler(SIGTERM, &ShellApp::on_signal);
    // A closed terminal must not end the program without its clean-up (the bridge's close, the UI token file).
    SetSignalHandler(SIGHUP, &ShellApp::on_signal);

    window_ = new MainWindow(app_.assets(), app_.commands(), system_opener(),
                             [this](wxCloseEvent& event) { on_close(event); }, options_.unload_after);

    // The set-up step: menu and tray, the window (visible and focused unless asked to wait in the tray), then the
    // start-up scan.
    const TrayKind kind = available_tray();
    auto tray = make_tray(kind, TrayHandlers{[this](std::string_view id) { on_menu(id); }, [this] { on_menu(menu_id_show); }});
    // An empty tray pointer is a success: TrayKind::none gives one, and the program goes on
    // without a tray. An error here means that a tray was expected but could not be built.
    if (!tray) return failed(tray.error());
    tray_ = std::move(*tray);
    const bool hidden = options_.hidden && tray_;
    if (options_.hidden && !tray_) log()->info("--hidden ignored: there is no tray to bring the window back from");
    // A window that starts in the tray loads its page when it is first shown.
    if (auto loaded = window_->load_page(hidden ? MainWindow::Load::at_first_show : MainWindow::Load::now); !loaded)
      return failed(loaded.error());
    if (hidden) {
      log()->info("window hidden; tray: {}", tray_kind_name(kind));
    } else {
      window_->bring_back();
      log()->info("window shown; tray: {}", tray_kind_name(kind));
    }
    app_.start_up();
    // The callback runs on the instance's listening thread, so CallAfter queues the request for
    // the main thread, where wx windows have to be used.
    instance_.listen([] {
      if (wxTheApp) wxTheApp->CallAfter([] { static_cast<ShellApp*>(wxTheApp)->on_menu(menu_id_show); });
    });
    return true;
  }

  int OnExit() override {
    // After quit() the tray is already gone. This covers a start that failed once the tray was up,
    // as run_window calls OnExit in that case too.
    tray_.reset();
    return wxApp::OnExit();
  }

  bool failed_to_start() const { return failed_; }

  void on_menu(std::string_view id) {
    if (id == menu_id_show) {
      if (window_) window_->bring_back();
    } else if (id == menu_id_start) {
      // The start runs as a coroutine on the core's executor, so the menu handler does not wait
      // for it. The result of start_bridge is dropped.
      asio::co_spawn(app_.runtime().executor(),
                     [state = app_.state(), tunnel = app_.tunnel()]() -> asio::awaitable<void> {
                       (void)co_await start_bridge(state, tunnel);
                     },
                     log_escape("start from the tray"));
    } else if (id == menu_id_stop) {
      asio::post(app_.runtime().executor(), [state = app_.state()] { stop_bridge(*state); });
    } else if (id == menu_id_quit) {
      quit();
    }
  }

 private:
  static void on_signal(int signal) {
    log()->info("stopping ({})", signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM");
    static_cast<ShellApp*>(wxTheApp)->quit();
  }

  void on_close(wxCloseEvent& event) {
    // CanVeto() is false for a close that may not be refused, such as Close(true); the program
    // then quits even with a tray.
    if (tray_ && event.CanVeto()) {
      event.Veto();
      window_->hide_to_tray();
      return;
    }
    // With no tray a hidden window could not be reached again.
    quit();
  }

  // Stops the bridge first, so the service sees a clean close, then ends the event loop.
  void quit() {
    // Quit can be asked for twice, say by SIGTERM and then SIGHUP; only the first call tears
    // anything down.
    if (quitting_) return;
    quitting_ = true;
    // Tray and window disappear before the blocking wait, so the user is not left with an
    // interface that does not respond. The wait gets the tunnel's close timeout plus a margin: a
    // timeout of 2 s gives 2.5 s.
    tray_.reset();
    if (window_) window_->Hide();
    stop_bridge_and_wait(*app_.state(), app_.tunnel().close_timeout + std::chrono::milliseconds(500));
    if (window_) window_->Destroy();
    // Destroy() may delete the frame later, from the event loop; clearing the pointer keeps
    // on_menu from showing it in the meantime.
    window_ = nullptr;
    ExitMainLoop();
  }

  // Returns false so that OnInit can end with `return failed(...)`; CallOnInit then gives false
  // and run_window's exit status is 1.
  bool failed(const std::string& why) {
    std::cerr << texts::error_running << ": " << why << "\n";
    failed_ = true;
    return false;
  }

  App& app_;
  SingleInstance& instance_;
  WindowOptions options_;
  MainWindow* window_ = nullptr;
  // Empty when the desktop has no tray, which makes on_close quit instead of hiding.
  std::unique_ptr<Tray> tray_;
  bool quitting_ = false;
  bool failed_ = false;
};

}  // namespace

bool display_available() {
  // A variable that is set but empty counts as absent.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

int run_window(const LaunchOptions& options, const WindowOptions& window) {
  const auto config_file = config_path();
  if (!config_file) {
    std::cerr << texts::error_running << ": " << config_file.error() << "\n";
    return 1;
  }
  auto instance = SingleInstance::acquire(config_file->parent_path());
  if (!instance) {
    std::cerr << texts::error_running << ": " << instance.error() << "\n";
    return 1;
  }
  if (instance->first == SingleInstance::Outcome::nudged_other) {
    log()->info("Tolvane Bridge is already running: asked it to show its window");
    return 0;
  }

  auto app = App::open(options);
  if (!app) {
    std::cerr << texts::error_running << ": " << app.error() << "\n";
    return 1;
  }
  // wx parses its own options; ours are already taken.
  int argc = 1;
  char name[] = "tolvane-bridge";
  char* argv[] = {name, nullptr};
  // wx deletes the registered app object in wxEntryCleanup, so nothing here does. `app` and
  // `instance` must outlive it, because ShellApp keeps references into both.
  auto* shell_app = new ShellApp(**app, *instance->second, window);
  wxApp::SetInstance(shell_app);
  prefer_plain_rendering();
  if (!wxEntryStart(argc, argv)) {
    std::cerr << texts::error_running << ": cannot open the display\n";
    (*app)->close();
    return 1;
  }
  int status = 0;
  if (shell_app->CallOnInit()) {
    shell_app->OnRun();
  } else {
    status = 1;
  }
  shell_app->OnExit();
  (*app)->close();
  wxEntryCleanup();
  return status;
}

}  // namespace tolvane::shell
