// Preloaded into the program by the tray test: the tray library's first request for the session bus is answered
// a second late, as on a machine busy at start-up, so that the watcher's name shows up before the library holds
// the bus.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

struct Held {
  GAsyncReadyCallback callback;
  gpointer user_data;
  GAsyncResult* result = nullptr;
};

gboolean release(gpointer data) {
  auto* held = static_cast<Held*>(data);
  held->callback(nullptr, held->result, held->user_data);
  g_object_unref(held->result);
  delete held;
  return G_SOURCE_REMOVE;
}

void hold(GObject*, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<Held*>(data);
  held->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(1000, release, held);
}

bool from_tray_library(void* return_address) {
  Dl_info caller;
  return dladdr(return_address, &caller) && caller.dli_fname && std::strstr(caller.dli_fname, "appindicator");
}

}  // namespace

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  static bool delayed = false;
  if (!delayed && from_tray_library(__builtin_return_address(0))) {
    delayed = true;
    real(type, cancellable, hold, new Held{callback, user_data});
    return;
  }
  real(type, cancellable, callback, user_data);
}
