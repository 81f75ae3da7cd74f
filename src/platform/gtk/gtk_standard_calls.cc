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

// One page call. `window` is the calling window's, set once it is known to
// exist.
struct Call {
  GtkPlatform& platform;
  std::string_view name;
  const json& args;
  const std::string& label;  // the calling window
  GtkWidget* window = nullptr;
};

struct CallRow {
  std::string_view name;
  Result<json> (*serve)(const Call&);
};

// A call answered from the calling window's state alone.
struct StateRow {
  std::string_view name;
  json (*read)(const WindowInfo&);
};

template <class Row, std::size_t N>
const Row* find_row(const Row (&table)[N], std::string_view name) {
  for (const Row& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

Result<json> done(const Status& s) {
  if (!s) return fail(s.error());
  return json(nullptr);
}

Result<json> not_available(const Call& c) {
  return fail("The page call " + std::string(c.name) + " is not available on this platform.");
}

bool has_event(const json& args) { return args.contains("event") && args["event"].is_string(); }

// ---- Events ------------------------------------------------------------------
Result<json> accept_listener(const Call& c) {
  if (!has_event(c.args)) return fail("invalid args `event` for command " + std::string(c.name));
  return json(nullptr);
}

Result<json> emit_event(const Call& c) {
  const json& args = c.args;
  if (!has_event(args)) return fail("invalid args `event` for command " + std::string(c.name));
  json payload = args.contains("payload") ? args["payload"] : json(nullptr);
  std::string event = args["event"];
  if (c.name == "event.emit") {
    for (const auto& l : c.platform.window_labels()) (void)c.platform.emit(l, event, payload);
    return json(nullptr);
  }
  if (!args.contains("target") || !args["target"].is_string())
    return fail("invalid args `target` for command event.emit-to");
  return done(c.platform.emit(args["target"].get<std::string>(), event, payload));
}

// ---- The screen --------------------------------------------------------------
Result<json> cursor_position(const Call&) {
  GdkDevice* pointer = pointer_device();
  if (!pointer) return fail("The pointer position cannot be read.");
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  GdkDisplay* d = gdk_display_get_default();
  int scale = screen ? gdk_monitor_get_scale_factor(gdk_display_get_monitor_at_point(d, x, y)) : 1;
  return point(x * scale, y * scale);
}

Result<json> primary_monitor(const Call&) {
  return monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default()));
}

Result<json> available_monitors(const Call&) {
  GdkDisplay* d = gdk_display_get_default();
  json out = json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
  return out;
}

Result<json> monitor_from_point(const Call& c) {
  const json& args = c.args;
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

// ---- The calling window --------------------------------------------------------
Result<json> toggle_maximize(const Call& c) {
  auto info = c.platform.window_info(c.label);
  // A double click on a drag region of a fixed-size window (the splash)
  // leaves it as it is.
  if (c.name == "window.internal-toggle-maximize" && info && !info->resizable) return json(nullptr);
  return done(info && info->maximized ? c.platform.unmaximize(c.label) : c.platform.maximize(c.label));
}

Result<json> set_decorations(const Call& c) {
  if (!c.args.contains("value") || !c.args["value"].is_boolean())
    return fail("invalid args `value` for command window.set-decorations");
  gtk_window_set_decorated(GTK_WINDOW(c.window), c.args["value"].get<bool>());
  return json(nullptr);
}

Result<json> start_dragging(const Call& c) {
  GdkDevice* pointer = pointer_device();
  if (!pointer) return fail("The window cannot be dragged without a pointer.");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(c.window), 1, x, y, GDK_CURRENT_TIME);
  return json(nullptr);
}

Result<json> current_monitor(const Call& c) {
  GdkWindow* gdk = gtk_widget_get_window(c.window);
  return gdk ? monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk)) : json(nullptr);
}

// Served without the calling window: these answer even after it has gone.
constexpr CallRow kCallsOfAnyWindow[] = {
    {"event.listen", accept_listener},
    {"event.unlisten", accept_listener},
    {"event.emit", emit_event},
    {"event.emit-to", emit_event},
    {"app.name", [](const Call& c) -> Result<json> { return json(c.platform.context().config.product_name); }},
    {"app.version", [](const Call& c) -> Result<json> { return json(c.platform.context().config.version); }},
    {"app.identifier", [](const Call& c) -> Result<json> { return json(c.platform.context().config.identifier); }},
    {"app.runtime-version", [](const Call& c) -> Result<json> { return json(c.platform.webview_version()); }},
    {"webview.get-all-webviews", [](const Call& c) -> Result<json> { return json(c.platform.window_labels()); }},
    {"window.get-all-windows", [](const Call& c) -> Result<json> { return json(c.platform.window_labels()); }},
    {"window.cursor-position", cursor_position},
    {"window.primary-monitor", primary_monitor},
    {"window.available-monitors", available_monitors},
    {"window.monitor-from-point", monitor_from_point},
    {"window.activity-name", not_available},
    {"window.scene-identifier", not_available},
};

// Acting on the calling window, which must exist.
constexpr CallRow kCallsOnTheWindow[] = {
    {"window.close", [](const Call& c) { return done(c.platform.close(c.label)); }},
    {"window.minimize", [](const Call& c) { return done(c.platform.minimize(c.label)); }},
    {"window.toggle-maximize", toggle_maximize},
    {"window.internal-toggle-maximize", toggle_maximize},
    {"window.set-decorations", set_decorations},
    {"window.start-dragging", start_dragging},
    {"window.current-monitor", current_monitor},
    {"window.theme", [](const Call&) -> Result<json> { return json(prefers_dark() ? "dark" : "light"); }},
    {"window.is-closable",
     [](const Call& c) -> Result<json> {
       return json(static_cast<bool>(gtk_window_get_deletable(GTK_WINDOW(c.window))));
     }},
    {"window.is-enabled",
     [](const Call& c) -> Result<json> { return json(static_cast<bool>(gtk_widget_get_sensitive(c.window))); }},
    {"window.is-minimizable", [](const Call&) -> Result<json> { return json(true); }},
};

constexpr StateRow kWindowState[] = {
    {"window.inner-position", [](const WindowInfo& i) { return point(i.inner.x, i.inner.y); }},
    {"window.outer-position", [](const WindowInfo& i) { return point(i.outer.x, i.outer.y); }},
    {"window.inner-size", [](const WindowInfo& i) { return size(i.inner.width, i.inner.height); }},
    {"window.outer-size", [](const WindowInfo& i) { return size(i.outer.width, i.outer.height); }},
    {"window.scale-factor", [](const WindowInfo& i) { return json(i.scale); }},
    {"window.title", [](const WindowInfo& i) { return json(i.title); }},
    {"window.is-always-on-top", [](const WindowInfo& i) { return json(i.always_on_top); }},
    {"window.is-decorated", [](const WindowInfo& i) { return json(i.decorated); }},
    {"window.is-focused", [](const WindowInfo& i) { return json(i.focused); }},
    {"window.is-fullscreen", [](const WindowInfo& i) { return json(i.fullscreen); }},
    {"window.is-maximizable", [](const WindowInfo& i) { return json(i.resizable); }},
    {"window.is-resizable", [](const WindowInfo& i) { return json(i.resizable); }},
    {"window.is-maximized", [](const WindowInfo& i) { return json(i.maximized); }},
    {"window.is-minimized", [](const WindowInfo& i) { return json(i.minimized); }},
    {"window.is-visible", [](const WindowInfo& i) { return json(i.visible); }},
};

}  // namespace

Result<json> GtkPlatform::standard_call(const Caller& caller, std::string_view name, const json& args) {
  Call call{*this, name, args, caller.window};
  if (const CallRow* row = find_row(kCallsOfAnyWindow, name)) return row->serve(call);
  if (!name.starts_with("window.")) return not_available(call);
  auto w = find(caller.window);
  if (!w) return fail("The window " + caller.window + " does not exist.");
  call.window = w->window;
  if (const CallRow* row = find_row(kCallsOnTheWindow, name)) return row->serve(call);
  auto info = window_info(caller.window);
  if (!info) return fail(info.error());
  if (const StateRow* row = find_row(kWindowState, name)) return row->read(*info);
  return not_available(call);
}

}  // namespace vorq::platform::gtk
