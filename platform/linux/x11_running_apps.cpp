// Running applications on X11: the window manager's _NET_CLIENT_LIST, each window's WM_CLASS
// class, and the desktop entry (GIO) that names it, whose icon the GTK icon theme draws.
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_grabs.h"
#include "platform/running_apps.h"
// Xlib defines Status as a macro; ours must be seen first and the macro dropped after.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <memory>
#include <mutex>

namespace vorsaline::platform {
namespace {

template <typename T>
struct GObjectRef {
  T* p = nullptr;
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
};

// A 32-bit-format list property of atoms or windows.
std::vector<unsigned long> list_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual_type, &actual_format, &items, &after,
                         &data) == Success &&
      data && actual_type == type && actual_format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + items);
  }
  if (data) XFree(data);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The desktop entry of a WM_CLASS class: the one whose StartupWMClass is the class (exactly, then
// in any letter case), else the one whose file is named after it. The caller unrefs it.
GDesktopAppInfo* desktop_entry_for(std::string_view wm_class) {
  GList* all = g_app_info_get_all();
  GDesktopAppInfo* exact = nullptr;
  GDesktopAppInfo* folded = nullptr;
  GDesktopAppInfo* by_file = nullptr;
  const std::string wanted = lower(wm_class);
  for (GList* l = all; l; l = l->next) {
    if (!G_IS_DESKTOP_APP_INFO(l->data)) continue;
    auto* info = G_DESKTOP_APP_INFO(l->data);
    if (const char* startup = g_desktop_app_info_get_startup_wm_class(info)) {
      if (!exact && wm_class == startup) exact = info;
      if (!folded && wanted == lower(startup)) folded = info;
    }
    if (const char* id = g_app_info_get_id(G_APP_INFO(info)); id && !by_file) {
      std::string_view name(id);
      if (name.ends_with(".desktop")) name.remove_suffix(8);
      if (lower(name) == wanted) by_file = info;
    }
  }
  GDesktopAppInfo* found = exact ? exact : folded ? folded : by_file;
  if (found) g_object_ref(found);
  g_list_free_full(all, g_object_unref);
  return found;
}

// The pixbuf fitted into a size by size square with a transparent margin, aspect kept.
GdkPixbuf* square(GdkPixbuf* icon, int size) {
  const int w = gdk_pixbuf_get_width(icon);
  const int h = gdk_pixbuf_get_height(icon);
  if (w == size && h == size) return GDK_PIXBUF(g_object_ref(icon));
  const double scale = static_cast<double>(size) / std::max(w, h);
  const int sw = std::max(1, static_cast<int>(w * scale + 0.5));
  const int sh = std::max(1, static_cast<int>(h * scale + 0.5));
  GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  if (!canvas) return nullptr;
  gdk_pixbuf_fill(canvas, 0);
  gdk_pixbuf_composite(icon, canvas, (size - sw) / 2, (size - sh) / 2, sw, sh, (size - sw) / 2.0, (size - sh) / 2.0,
                       scale, scale, GDK_INTERP_HYPER, 255);
  return canvas;
}

class X11RunningApps final : public RunningApps {
 public:
  std::vector<RunningApp> running_apps() override {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) return {};
    // A window that goes away while it is read answers with an error, which must not end the process.
    x11::begin_error_trap(display.get());
    auto apps = read(display.get());
    (void)x11::end_error_trap(display.get());
    return apps;
  }

  std::optional<std::string> app_name(std::string_view bundle_id) override {
    GObjectRef<GDesktopAppInfo> entry{desktop_entry_for(bundle_id)};
    if (!entry.p) return std::nullopt;
    const char* name = g_app_info_get_name(G_APP_INFO(entry.p));
    if (!name || !*name) return std::nullopt;
    return std::string(name);
  }

  std::optional<std::string> icon_png(std::string_view bundle_id, int size) override {
    GObjectRef<GDesktopAppInfo> entry{desktop_entry_for(bundle_id)};
    if (!entry.p) return std::nullopt;
    GIcon* icon = g_app_info_get_icon(G_APP_INFO(entry.p));  // owned by the entry
    if (!icon) return std::nullopt;
    GObjectRef<GdkPixbuf> loaded{load(icon, size)};
    if (!loaded.p) return std::nullopt;
    GObjectRef<GdkPixbuf> fitted{square(loaded.p, size)};
    if (!fitted.p) return std::nullopt;
    gchar* buffer = nullptr;
    gsize length = 0;
    if (!gdk_pixbuf_save_to_buffer(fitted.p, &buffer, &length, "png", nullptr, nullptr)) return std::nullopt;
    std::string png(buffer, length);
    g_free(buffer);
    return png;
  }

 private:
  std::vector<RunningApp> read(Display* display) {
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom window_type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom skip_taskbar = XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False);
    const Atom left_out[] = {
        XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False),
        XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False),
        XInternAtom(display, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False),
        XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False),
        XInternAtom(display, "_NET_WM_WINDOW_TYPE_SPLASH", False),
    };
    std::vector<RunningApp> apps;
    for (unsigned long w : list_property(display, DefaultRootWindow(display), client_list, XA_WINDOW)) {
      const Window window = static_cast<Window>(w);
      bool keep = true;
      for (unsigned long t : list_property(display, window, window_type, XA_ATOM))
        for (Atom out : left_out) keep = keep && t != out;
      for (unsigned long s : list_property(display, window, state, XA_ATOM)) keep = keep && s != skip_taskbar;
      if (!keep) continue;
      XClassHint hint{};
      if (!XGetClassHint(display, window, &hint)) continue;
      std::string wm_class = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (wm_class.empty()) continue;
      apps.push_back({wm_class, app_name(wm_class)});
    }
    return apps;
  }

  // An entry's icon by path is read by the image loader itself (which tells the format from the
  // bytes); a named one comes from the icon theme.
  GdkPixbuf* load(GIcon* icon, int size) {
    if (G_IS_FILE_ICON(icon)) {
      gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
      if (!path) return nullptr;
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(path, size, size, nullptr);
      g_free(path);
      return pixbuf;
    }
    // GTK is not for many threads: one private theme, used by one caller at a time.
    std::lock_guard lock(theme_mutex_);
    if (!theme_) theme_ = gtk_icon_theme_new();
    GObjectRef<GtkIconInfo> info{gtk_icon_theme_lookup_by_gicon(theme_, icon, size, GTK_ICON_LOOKUP_FORCE_SIZE)};
    if (!info.p) return nullptr;
    return gtk_icon_info_load_icon(info.p, nullptr);
  }

  std::mutex theme_mutex_;
  GtkIconTheme* theme_ = nullptr;  // kept for the life of the process, like the icons it drew
};

}  // namespace

std::shared_ptr<RunningApps> make_x11_running_apps() { return std::make_shared<X11RunningApps>(); }

}  // namespace vorsaline::platform
