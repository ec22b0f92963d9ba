// The tray through wxTaskBarIcon: the system tray on macOS and Windows, the old X11 tray on Linux.
#include <wx/menu.h>
#include <wx/taskbar.h>

#include "shell/app_icon.hpp"
#include "shell/texts.hpp"
#include "shell/tray.hpp"
#include "shell/wx_text.hpp"

namespace tolvane::shell {

namespace {

enum MenuIds { id_show = wxID_HIGHEST + 1, id_start, id_stop };

class TaskbarTray final : public Tray, public wxTaskBarIcon {
 public:
  explicit TaskbarTray(TrayHandlers handlers) : handlers_(std::move(handlers)) {
    Bind(wxEVT_TASKBAR_LEFT_UP, [this](wxTaskBarIconEvent&) { handlers_.left_click(); });
    Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
      switch (event.GetId()) {
        case id_show: handlers_.menu(menu_id_show); break;
        case id_start: handlers_.menu(menu_id_start); break;
        case id_stop: handlers_.menu(menu_id_stop); break;
        case wxID_EXIT: handlers_.menu(menu_id_quit); break;
        default: break;
      }
    });
  }
  ~TaskbarTray() override { RemoveIcon(); }

 protected:
  wxMenu* CreatePopupMenu() override {
    auto* menu = new wxMenu;
    menu->Append(id_show, wx_text(texts::menu_show));
    menu->Append(id_start, wx_text(texts::menu_start));
    menu->Append(id_stop, wx_text(texts::menu_stop));
    // The platform's own quit item, reported as "quit" so that quitting stops the bridge first.
    menu->Append(wxID_EXIT, wx_text(texts::menu_quit));
    return menu;
  }

 private:
  TrayHandlers handlers_;
};

}  // namespace

Result<std::unique_ptr<Tray>> make_taskbar_tray(TrayHandlers handlers) {
  auto tray = std::make_unique<TaskbarTray>(std::move(handlers));
  if (!tray->SetIcon(app_icon(), wx_text(texts::tray_tooltip))) return fail("cannot show the tray icon");
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace tolvane::shell
