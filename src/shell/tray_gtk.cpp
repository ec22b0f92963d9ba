// The tray under GTK (Linux): a StatusNotifierItem through libayatana-appindicator when a watcher is on the session
// bus, else the X11 tray through wxTaskBarIcon. The indicator shares GTK's main loop with wx, so its menu handlers
// run on the main thread like every other event.
//
// A StatusNotifierItem made by the indicator library cannot report a left click to the application (hosts
// open the menu instead), so there the menu's first item, and a middle click, show the window. The library
// has no ToolTip property either: hosts show the item's Title, which carries the tooltip text.
//
// The library asks for the session bus and watches the watcher's name at the same time; when the name's answer
// arrives first (a loaded machine), it never registers its item and stays unseen. So a few seconds after each
// item is made, an item that is still not connected while a watcher is there is replaced by a new one.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <wx/taskbar.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "shell/app_icon.hpp"
#include "shell/texts.hpp"
#include "shell/tray.hpp"

namespace tolvane::shell {

namespace {

bool session_bus_configured() {
  // Never let GIO autolaunch a bus of its own just to look for a tray.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

bool watcher_on_session_bus() {
  if (!session_bus_configured()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply) {
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    owned = value;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned;
}

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TrayHandlers handlers) : handlers_(std::move(handlers)) {}

  ~IndicatorTray() override {
    if (check_source_) g_source_remove(check_source_);
    // Answers to the tray host's calls (the menu click that quits, among them) wait on the bus's own thread: they
    // go out before the item leaves the bus, or the host sees its call unanswered.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    drop_indicator();
    if (menu_) gtk_widget_destroy(menu_);
    std::error_code ec;
    if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ec);
  }

  Result<void> build() {
    if (auto written = write_icon(); !written) return written;
    menu_ = gtk_menu_new();
    if (!menu_) return fail("cannot build the tray menu");
    g_object_ref_sink(menu_);
    const std::pair<std::string_view, std::string_view> items[] = {
        {menu_id_show, texts::menu_show}, {menu_id_start, texts::menu_start},
        {menu_id_stop, texts::menu_stop}, {menu_id_quit, texts::menu_quit}};
    GtkWidget* show_item = nullptr;
    for (const auto& [id, label] : items) {
      GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
      if (!item) return fail("cannot build the tray menu item \"" + std::string(label) + "\"");
      ids_.push_back({this, id});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      if (!show_item) show_item = item;
    }
    // The id records stay put from here on: their addresses go to GTK.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    std::size_t index = 0;
    for (GList* child = children; child; child = child->next, ++index)
      g_signal_connect(child->data, "activate", G_CALLBACK(&IndicatorTray::activated), &ids_[index]);
    g_list_free(children);
    gtk_widget_show_all(menu_);
    show_item_ = show_item;
    return make_indicator();
  }

 private:
  struct ItemId {
    IndicatorTray* tray;
    std::string_view id;
  };

  static constexpr unsigned connect_check_seconds = 3;
  static constexpr int max_items = 3;

  Result<void> make_indicator() {
    // An item left behind by a failed attempt keeps its object path on the bus, so each attempt has an id of its
    // own.
    const std::string id = items_made_ == 0 ? "tolvane-bridge" : "tolvane-bridge-" + std::to_string(items_made_ + 1);
    ++items_made_;
    indicator_ = app_indicator_new_with_path(id.c_str(), "tolvane-bridge", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir_.c_str());
    if (!indicator_) return fail("cannot build the tray icon");
    app_indicator_set_title(indicator_, std::string(texts::tray_tooltip).c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_secondary_activate_target(indicator_, show_item_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    check_source_ = g_timeout_add_seconds(connect_check_seconds, &IndicatorTray::check_connected, this);
    return {};
  }

  void drop_indicator() {
    if (!indicator_) return;
    // Passive, an item that the library still registers late stays out of the host's sight.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

  static gboolean check_connected(gpointer data) {
    auto* tray = static_cast<IndicatorTray*>(data);
    tray->check_source_ = 0;
    gboolean connected = FALSE;
    g_object_get(tray->indicator_, "connected", &connected, nullptr);
    if (connected || !watcher_on_session_bus()) return G_SOURCE_REMOVE;
    auto log = logger(log_target::shell);
    if (tray->items_made_ >= max_items) {
      log->warn("the tray item is still not registered with the StatusNotifierWatcher after {} attempts",
                tray->items_made_);
      return G_SOURCE_REMOVE;
    }
    log->warn("the tray item missed the StatusNotifierWatcher; registering a new one");
    tray->drop_indicator();
    if (auto made = tray->make_indicator(); !made) log->warn("{}", made.error());
    return G_SOURCE_REMOVE;
  }

  static void activated(GtkMenuItem*, gpointer data) {
    const auto* item = static_cast<const ItemId*>(data);
    item->tray->handlers_.menu(item->id);
  }

  // The indicator names its icon by theme name and folder, so the built-in picture goes into a private folder.
  Result<void> write_icon() {
    std::string pattern = (std::filesystem::path(g_get_user_runtime_dir()) / "tolvane-bridge-icon-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("cannot make a folder for the tray icon");
    icon_dir_ = pattern;
    const std::string_view png = app_icon_png();
    GError* error = nullptr;
    if (!g_file_set_contents((icon_dir_ / "tolvane-bridge.png").c_str(), png.data(), static_cast<gssize>(png.size()),
                             &error)) {
      std::string text = error ? error->message : "unknown error";
      g_clear_error(&error);
      return fail("cannot write the tray icon: " + text);
    }
    return {};
  }

  TrayHandlers handlers_;
  std::vector<ItemId> ids_;
  std::filesystem::path icon_dir_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* show_item_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  int items_made_ = 0;
  guint check_source_ = 0;
};

}  // namespace

TrayKind available_tray() {
  if (watcher_on_session_bus()) return TrayKind::status_notifier;
  if (wxTaskBarIcon::IsAvailable()) return TrayKind::x11;
  return TrayKind::none;
}

Result<std::unique_ptr<Tray>> make_tray(TrayKind kind, TrayHandlers handlers) {
  if (kind == TrayKind::none) return std::unique_ptr<Tray>();
  if (kind != TrayKind::status_notifier) return make_taskbar_tray(std::move(handlers));
  auto tray = std::make_unique<IndicatorTray>(std::move(handlers));
  if (auto built = tray->build(); !built) return Failure{built.error()};
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace tolvane::shell
