// Windows and their web views: creating them from their settings, the
// operations on them by label, and what happens when one goes or its page
// loads or its page process ends.
#include "platform/gtk/gtk_close_requests.h"
#include "platform/gtk/gtk_platform_impl.h"
#include "platform/gtk/gtk_view_internals.h"

namespace vorq::platform::gtk {

namespace {

// A top-level window as its settings describe it, not shown yet.
GtkWidget* new_window(const WindowConfig& c) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, c.title.c_str());
  gtk_window_set_decorated(w, c.decorations);
  gtk_window_set_resizable(w, c.resizable);
  gtk_window_set_keep_above(w, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
  gtk_window_set_accept_focus(w, c.focus);
  // A window that never takes the focus must not take it when shown either,
  // and one kept off the taskbar stays off the pager too.
  if (!c.focus) gtk_window_set_focus_on_map(w, FALSE);
  if (c.skip_taskbar) gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_default_size(w, static_cast<int>(c.width), static_cast<int>(c.height));
  if (c.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (c.min_width || c.min_height) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(c.min_width.value_or(0));
    g.min_height = static_cast<int>(c.min_height.value_or(0));
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  return win;
}

WebKitSettings* new_engine_settings(const WindowSettings& s) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, s.window.inspector.value_or(true));
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (!s.composited) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!s.user_agent.empty()) webkit_settings_set_user_agent(settings, s.user_agent.c_str());
  return settings;
}

WebKitUserContentManager* new_content_manager(const std::string& start_script) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!start_script.empty()) {
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
  }
  return content;
}

// A window's web view, in the web process of `related` when there is one.
// A related view takes its web context from that view too; naming the
// context as well is an error the engine reports.
WebKitWebView* new_web_view(const WindowSettings& s, WebKitWebView* related, WebKitWebContext* context) {
  g_autoptr(WebKitSettings) settings = new_engine_settings(s);
  g_autoptr(WebKitUserContentManager) content = new_content_manager(s.start_script);
  if (related)
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                        "user-content-manager", content, nullptr));
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                      "user-content-manager", content, nullptr));
}

void paint_background(GtkWidget* win, WebKitWebView* view, const WindowConfig& c) {
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    } else {
      webkit_web_view_set_background_color(view, &kOpaqueFallback);
    }
  } else if (c.background) {
    GdkRGBA bg{c.background->r / 255.0, c.background->g / 255.0, c.background->b / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &bg);
  }
}

// An overlay, so that the window's child web views can go over its web view.
GtkWidget* hold_in_overlay(GtkWidget* win, WebKitWebView* view) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(win), overlay);
  gtk_widget_show(overlay);
  return overlay;
}

}  // namespace

Status GtkPlatform::create_window(const WindowSettings& s) {
  expect_loop_thread();
  const WindowConfig& c = s.window;
  if (windows_.contains(c.label)) return fail("a window labelled " + c.label + " already exists");
  GtkWidget* win = new_window(c);
  // A related view shares its web process: the warm-up's, when it was
  // started for this window.
  WebKitWebView* warm = warm_label_ == c.label ? warm_view_.get() : nullptr;
  WebKitWebView* view = new_web_view(s, warm, web_context_.get());
  if (warm) end_web_process_warm_up();
  if (s.composited && s.first_frame_direct) paint_first_frame_directly(view);
  if (!c.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(c.width), static_cast<int>(c.height));
  paint_background(win, view, c);

  connect_page_calls(view);
  GtkWidget* overlay = hold_in_overlay(win, view);
  free_view_internals_with(win, view);
  windows_[c.label] = NativeWindow{win, view, overlay, std::make_shared<WebViewHandlers>(s.handlers)};
  labels_[view] = c.label;
  watch_window(win, view, c.label);

  gtk_widget_show(GTK_WIDGET(view));
  if (c.visible) gtk_widget_show(win);
  if (!c.url.empty()) {
    const std::string first_page = resolve_url(c.url);
    if (allow_own_load(view, first_page)) webkit_web_view_load_uri(view, first_page.c_str());
  }
  return {};
}

void GtkPlatform::watch_window(GtkWidget* win, WebKitWebView* view, const std::string& label) {
  connect_main_window_handlers(win, view);
  guard_navigations(view);
  watch_scale(win);

  g_object_set_data_full(G_OBJECT(win), "vorq-label", g_strdup(label.c_str()), g_free);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                     static_cast<GtkPlatform*>(self)->forget(static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vorq-label")));
                   }),
                   this);
  watch_keys(win, label);
  watch_page_process(view);
  keep_inspector_detached(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                     static_cast<GtkPlatform*>(self)->load_changed(v, e);
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<GtkPlatform*>(self)->page_process_ended(v, reason);
                   }),
                   this);
}

bool GtkPlatform::window_exists(std::string_view label) const {
  expect_loop_thread();
  return windows_.contains(std::string(label));
}

std::vector<std::string> GtkPlatform::window_labels() const {
  expect_loop_thread();
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Result<WindowInfo> GtkPlatform::window_info(std::string_view label) const {
  auto w = find(label);
  if (!w) return fail("The window " + std::string(label) + " does not exist.");
  WindowInfo i;
  GtkWindow* gw = GTK_WINDOW(w->window);
  i.title = gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "";
  i.visible = gtk_widget_get_visible(w->window);
  i.decorated = gtk_window_get_decorated(gw);
  i.resizable = gtk_window_get_resizable(gw);
  i.focused = gtk_window_is_active(gw);
  i.scale = gtk_widget_get_scale_factor(w->window);
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
    GdkWindowState st = gdk_window_get_state(gdk);
    i.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
    i.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    i.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
    i.always_on_top = st & GDK_WINDOW_STATE_ABOVE;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    int sc = gdk_window_get_scale_factor(gdk);
    i.outer = {frame.x * sc, frame.y * sc, frame.width * sc, frame.height * sc};
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    i.inner = {x * sc, y * sc, gdk_window_get_width(gdk) * sc, gdk_window_get_height(gdk) * sc};
  }
  return i;
}

Status GtkPlatform::show(std::string_view label) {
  return with(label, [](NativeWindow& w) { gtk_widget_show(w.window); });
}

Status GtkPlatform::hide(std::string_view label) {
  return with(label, [](NativeWindow& w) { gtk_widget_hide(w.window); });
}

Status GtkPlatform::close(std::string_view label) {
  return with(label, [](NativeWindow& w) { request_window_close(GTK_WINDOW(w.window)); });
}

Status GtkPlatform::focus(std::string_view label) {
  return with(label, [](NativeWindow& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

Status GtkPlatform::minimize(std::string_view label) {
  return with(label, [](NativeWindow& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}

Status GtkPlatform::unminimize(std::string_view label) {
  return with(label, [](NativeWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

Status GtkPlatform::set_always_on_top(std::string_view label, bool on) {
  return with(label, [on](NativeWindow& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
}

Status GtkPlatform::set_title(std::string_view label, std::string_view title) {
  std::string t(title);
  return with(label, [&t](NativeWindow& w) { gtk_window_set_title(GTK_WINDOW(w.window), t.c_str()); });
}

Result<std::string> GtkPlatform::webview_url(std::string_view webview) const {
  auto w = find(webview);
  if (!w) return fail("The window " + std::string(webview) + " does not exist.");
  const char* uri = webkit_web_view_get_uri(w->view);
  return std::string(uri ? uri : "");
}

Status GtkPlatform::navigate(std::string_view webview, std::string_view url) {
  std::string u = resolve_url(url);
  return with(webview, [this, &u](NativeWindow& w) {
    if (allow_own_load(w.view, u)) webkit_web_view_load_uri(w.view, u.c_str());
  });
}

Status GtkPlatform::load_html(std::string_view webview, std::string_view html) {
  std::string text(html);
  return with(webview, [this, &text](NativeWindow& w) {
    // The guard judges this load by its address, about:blank, which a
    // window kept to one origin refuses: the shell's own plain page counts
    // as allowed.
    shown_allowed_[w.view] = "about:blank";
    webkit_web_view_load_html(w.view, text.c_str(), nullptr);
  });
}

void GtkPlatform::forget(const char* label) {
  if (!label) return;
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The window's web view goes after this, with the toplevel's children.
  end_page_processes_later(it->second.view, it->first);
  labels_.erase(it->second.view);
  shown_allowed_.erase(it->second.view);
  retried_address_.erase(it->second.view);
  auto handlers = it->second.handlers;
  windows_.erase(it);
  if (handlers->window_event) handlers->window_event(WindowEvent::destroyed);
  // The program ends when its last window has closed.
  if (windows_.empty() && gtk_main_level() > 0) gtk_main_quit();
}

void GtkPlatform::load_changed(WebKitWebView* view, WebKitLoadEvent event) {
  auto it = labels_.find(view);
  if (it == labels_.end()) return;
  // Load events are the main frame's only: where a window's navigation
  // guard can tell its navigations from those of its iframes.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED || event == WEBKIT_LOAD_COMMITTED) {
    auto w = find(it->second);
    if (w && !guard_main_frame_load(view, event, *w)) return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoad load{it->second, uri ? uri : "", event == WEBKIT_LOAD_FINISHED};
  if (auto w = find(it->second); w && w->handlers->page_load) w->handlers->page_load(load);
  if (hooks_.page_load) hooks_.page_load(load);
}

void GtkPlatform::page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
  // The shell ending a process itself is no fault of the page.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto it = labels_.find(view);
  if (it == labels_.end()) return;
  // The process that takes over has heard nothing the old one was told: a
  // refused address may be allowed and loaded once more.
  retried_address_.erase(view);
  PageProcessEnded ended{it->second, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageProcessEnd::memory_limit
                                                                                        : PageProcessEnd::crashed};
  if (hooks_.page_process_ended) hooks_.page_process_ended(ended);
}

}  // namespace vorq::platform::gtk
