// The companion window's platform side on GTK and X11: native handle, focus,
// click-through by input shape, the window manager's move, monitors with
// their work areas, and the probe and hot key of gtk_x11_companion.cc.
#include "platform/gtk/gtk_platform_impl.h"
#include "platform/gtk/gtk_x11.h"
#include "platform/gtk/gtk_x11_companion.h"

namespace vorq::platform::gtk {

// Records the X11 display name and installs the X error handler only when that name is not empty,
// so non-X11 sessions get no handler. The name is read after the display has been opened by build,
// and the probe and hot key below use it.
void GtkPlatform::start_companion_support() {
  x11_display_ = x11_display_name();
  if (!x11_display_.empty()) x11_install_error_handler();
}

void GtkPlatform::watch_scale(GtkWidget* window) {
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(+[](GtkWidget* w, GParamSpec*, gpointer self_ptr) {
                     auto* self = static_cast<GtkPlatform*>(self_ptr);
                     // The scale goes into `window_scale_`, which open_desktop_probe also hands to
                     // the probe, so the probe sees each change as it happens.
                     self->window_scale_->store(gtk_widget_get_scale_factor(w));
                     auto found = self->find_by_widget(w);
                     if (!found || !found->handlers->window_event) return;
                     // The handlers are copied out of the found entry before the call, so the
                     // event is delivered through the copy rather than through the entry.
                     auto handlers = found->handlers;
                     handlers->window_event(WindowEvent::scale_changed);
                   }),
                   this);
}

Result<std::uint64_t> GtkPlatform::native_handle(std::string_view label) {
  auto w = find(label);
  if (!w) return fail("The window " + std::string(label) + " does not exist.");
  // Realizing creates the native window, so xid_of has something to read even for a window not yet
  // shown. The scale is stored here too, because a caller may use the handle before any scale
  // change is signalled.
  gtk_widget_realize(w->window);
  window_scale_->store(gtk_widget_get_scale_factor(w->window));
  std::uint64_t id = xid_of(w->window);
  // An id of 0 means no X window backs the widget.
  if (!id) return fail("This desktop gives the window no native handle.");
  return id;
}

Status GtkPlatform::set_focusable(std::string_view label, bool on) {
  return with(label, [on](NativeWindow& w) {
    // Both are set so the window neither takes focus when clicked nor when it is mapped.
    gtk_window_set_accept_focus(GTK_WINDOW(w.window), on);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), on);
  });
}

Status GtkPlatform::set_click_through(std::string_view label, bool on) {
  return with(label, [on](NativeWindow& w) {
    // An empty input shape lets every click fall to the window below; no
    // shape at all gives the whole window its input back.
    if (on) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(w.window, nullptr);
    }
  });
}

Status GtkPlatform::begin_move_drag(std::string_view label) {
  auto w = find(label);
  if (!w) return fail("The window " + std::string(label) + " does not exist.");
  // A hidden window has nothing for the window manager to move, so this fails early.
  if (!gtk_widget_get_visible(w->window)) return fail("The window " + std::string(label) + " is not shown.");
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("There is no pointer to drag the window with.");
  int x = 0, y = 0;
  // The position is in root-window coordinates, which is what the move drag expects along with
  // button 1.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The window manager takes the pointer over (_NET_WM_MOVERESIZE) and moves
  // the window until the button is released.
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Status GtkPlatform::set_outer_position(std::string_view label, int x, int y) {
  return with(label, [x, y](NativeWindow& w) {
    // Callers give device pixels and GTK moves in logical units. With x = 1001 and scale 2 the
    // window goes to 500, because integer division truncates. The max keeps a scale of 0 from
    // dividing by zero.
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
  });
}

Result<std::vector<Monitor>> GtkPlatform::monitors() {
  expect_loop_thread();
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("There is no display.");
  std::vector<Monitor> out;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle bounds, work;
    gdk_monitor_get_geometry(m, &bounds);
    gdk_monitor_get_workarea(m, &work);
    // Each rectangle is turned from logical units into device pixels. On a scale-2 monitor, a
    // 1920x1080 geometry at 1920,0 becomes 3840x2160 at 3840,0.
    out.push_back({{bounds.x * scale, bounds.y * scale, bounds.width * scale, bounds.height * scale},
                   {work.x * scale, work.y * scale, work.width * scale, work.height * scale},
                   gdk_monitor_is_primary(m) != FALSE});
  }
  return out;
}

Result<std::unique_ptr<DesktopProbe>> GtkPlatform::open_desktop_probe() {
  // The probe gets the same shared scale that watch_scale and native_handle keep current.
  return x11_open_probe(x11_display_, window_scale_);
}

Status GtkPlatform::run_hot_key(const HotKey& key, std::function<void()> pressed) {
  // `x11_display_` is empty when start_companion_support found no X11 display.
  return x11_run_hot_key(x11_display_, key, pressed);
}

}  // namespace vorq::platform::gtk
