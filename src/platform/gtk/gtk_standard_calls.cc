// The standard page calls, served by the platform itself once the access
// check admitted them. Every window call acts on the calling window.
//
// Served here:
//   event:  listen, unlisten (the page keeps its handlers; events reach a
//           window's main frame through emit), emit (to every window),
//           emit-to (to the window named by `target`)
//   window: close, minimize, toggle-maximize, internal-toggle-maximize,
//           set-decorations {value}, start-dragging, get-all-windows,
//           inner-position, outer-position, inner-size, outer-size,
//           scale-factor, title, theme, is-always-on-top, is-closable,
//           is-decorated, is-enabled, is-focused, is-fullscreen,
//           is-maximizable, is-maximized, is-minimizable, is-minimized,
//           is-resizable, is-visible, current-monitor, primary-monitor,
//           available-monitors, monitor-from-point {x, y}, cursor-position
//   app:    name, version, identifier, runtime-version
//   webview: get-all-webviews
// Every other admitted call (menus, tray, images, paths, resources, the app
// listener and package calls, web-view geometry, the two identifiers only
// other systems fill) has no counterpart on this platform and answers an
// error saying so.
#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {
namespace {

json point(int x, int y) { return {{"x", x}, {"y", y}}; }
json size(int w, int h) { return {{"height", h}, {"width", w}}; }

json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, work;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json(model) : json(nullptr)},
          {"position", point(g.x * scale, g.y * scale)},
          {"scaleFactor", scale},
          {"size", size(g.width * scale, g.height * scale)},
          {"workArea", {{"position", point(work.x * scale, work.y * scale)},
                        {"size", size(work.width * scale, work.height * scale)}}}};
}

GdkDevice* pointer_device() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

bool prefers_dark() {
  gboolean dark = FALSE;
  if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

}  // namespace

Result<json> GtkPlatform::standard_call(const Caller& caller, std::string_view name, const json& args) {
  const std::string& label = caller.window;
  auto done = [](const Status& s) -> Result<json> {
    if (!s) return fail(s.error());
    return json(nullptr);
  };

  // ---- Events ----------------------------------------------------------------
  if (name == "event.listen" || name == "event.unlisten") {
    if (!args.contains("event") || !args["event"].is_string()) return fail("invalid args `event` for command " + std::string(name));
    return json(nullptr);
  }
  if (name == "event.emit" || name == "event.emit-to") {
    if (!args.contains("event") || !args["event"].is_string()) return fail("invalid args `event` for command " + std::string(name));
    json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    std::string event = args["event"];
    if (name == "event.emit") {
      for (const auto& l : window_labels()) (void)emit(l, event, payload);
      return json(nullptr);
    }
    if (!args.contains("target") || !args["target"].is_string()) return fail("invalid args `target` for command event.emit-to");
    return done(emit(args["target"].get<std::string>(), event, payload));
  }

  // ---- Application and web views -------------------------------------------
  if (name == "app.name") return json(context_->config.product_name);
  if (name == "app.version") return json(context_->config.version);
  if (name == "app.identifier") return json(context_->config.identifier);
  if (name == "app.runtime-version") return json(webview_version());
  if (name == "webview.get-all-webviews") return json(window_labels());

  // ---- Windows -------------------------------------------------------------
  if (!name.starts_with("window.")) return fail("The page call " + std::string(name) + " is not available on this platform.");
  std::string_view call = name.substr(7);
  if (call == "get-all-windows") return json(window_labels());
  if (call == "cursor-position") {
    GdkDevice* pointer = pointer_device();
    if (!pointer) return fail("The pointer position cannot be read.");
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    int scale = screen ? gdk_monitor_get_scale_factor(gdk_display_get_monitor_at_point(gdk_display_get_default(), x, y)) : 1;
    return point(x * scale, y * scale);
  }
  if (call == "primary-monitor") return monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default()));
  if (call == "available-monitors") {
    GdkDisplay* d = gdk_display_get_default();
    json out = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return out;
  }
  if (call == "monitor-from-point") {
    if (!args.contains("x") || !args["x"].is_number() || !args.contains("y") || !args["y"].is_number())
      return fail("invalid args `x`, `y` for command window.monitor-from-point");
    GdkDisplay* d = gdk_display_get_default();
    // Compared as the page gave them: a point far outside any screen must
    // not be squeezed into an int first.
    double x = args["x"].get<double>(), y = args["y"].get<double>();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      double s = gdk_monitor_get_scale_factor(m);
      if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s) return monitor_json(m);
    }
    return json(nullptr);
  }
  if (call == "activity-name" || call == "scene-identifier")
    return fail("The page call " + std::string(name) + " is not available on this platform.");

  auto w = find(label);
  if (!w) return fail("The window " + label + " does not exist.");
  GtkWindow* gw = GTK_WINDOW(w->window);

  if (call == "close") return done(close(label));
  if (call == "minimize") return done(minimize(label));
  if (call == "toggle-maximize" || call == "internal-toggle-maximize") {
    auto info = window_info(label);
    // A double click on a drag region of a fixed-size window (the splash)
    // leaves it as it is.
    if (call == "internal-toggle-maximize" && info && !info->resizable) return json(nullptr);
    return done(info && info->maximized ? unmaximize(label) : maximize(label));
  }
  if (call == "set-decorations") {
    if (!args.contains("value") || !args["value"].is_boolean()) return fail("invalid args `value` for command window.set-decorations");
    gtk_window_set_decorated(gw, args["value"].get<bool>());
    return json(nullptr);
  }
  if (call == "start-dragging") {
    GdkDevice* pointer = pointer_device();
    if (!pointer) return fail("The window cannot be dragged without a pointer.");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    return json(nullptr);
  }
  if (call == "current-monitor") {
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    return gdk ? monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk)) : json(nullptr);
  }
  if (call == "theme") return json(prefers_dark() ? "dark" : "light");
  if (call == "is-closable") return json(static_cast<bool>(gtk_window_get_deletable(gw)));
  if (call == "is-enabled") return json(static_cast<bool>(gtk_widget_get_sensitive(w->window)));
  if (call == "is-minimizable") return json(true);

  auto info = window_info(label);
  if (!info) return fail(info.error());
  if (call == "inner-position") return point(info->inner.x, info->inner.y);
  if (call == "outer-position") return point(info->outer.x, info->outer.y);
  if (call == "inner-size") return size(info->inner.width, info->inner.height);
  if (call == "outer-size") return size(info->outer.width, info->outer.height);
  if (call == "scale-factor") return json(info->scale);
  if (call == "title") return json(info->title);
  if (call == "is-always-on-top") return json(info->always_on_top);
  if (call == "is-decorated") return json(info->decorated);
  if (call == "is-focused") return json(info->focused);
  if (call == "is-fullscreen") return json(info->fullscreen);
  if (call == "is-maximizable" || call == "is-resizable") return json(info->resizable);
  if (call == "is-maximized") return json(info->maximized);
  if (call == "is-minimized") return json(info->minimized);
  if (call == "is-visible") return json(info->visible);
  return fail("The page call " + std::string(name) + " is not available on this platform.");
}

}  // namespace vorq::platform::gtk
