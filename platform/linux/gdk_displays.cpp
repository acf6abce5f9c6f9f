// The displays as GDK knows its monitors. GDK gives geometry and work areas in application pixels;
// the record wants the screen's pixels, so both are multiplied by the monitor's scale.
#include <gtk/gtk.h>

#include "platform/linux/linux_platform.h"
#include "platform/placement.h"

namespace vorsaline::platform {
namespace {

DisplayInfo describe(GdkMonitor* monitor) {
  GdkRectangle frame{}, work{};
  gdk_monitor_get_geometry(monitor, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  const int s = std::max(gdk_monitor_get_scale_factor(monitor), 1);
  auto size = [s](int v) { return static_cast<unsigned>(std::max(v, 0) * s); };
  return {frame.x * s, frame.y * s, size(frame.width), size(frame.height),
          work.x * s,  work.y * s,  size(work.width),  size(work.height), static_cast<double>(s)};
}

class GdkDisplays final : public Displays {
 public:
  std::vector<DisplayInfo> list() override {
    std::vector<DisplayInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(describe(monitor));
    return out;
  }
  std::optional<DisplayInfo> main_display() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return describe(monitor);
  }
};

}  // namespace

std::unique_ptr<Displays> make_gdk_displays() { return std::make_unique<GdkDisplays>(); }

}  // namespace vorsaline::platform
