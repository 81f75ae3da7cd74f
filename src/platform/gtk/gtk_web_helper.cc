// The in-app browser's own process. The web engine's remote inspector can
// only be switched on for a whole process (an environment variable it reads
// once), so the browser's web view lives here, started by the shell with the
// inspector address in its environment: the port then reaches this process's
// pages and never the shell's own windows. Its web view sits in an X11
// embedded child (GtkPlug) that the shell shows inside the main window, and it
// is driven over a socket pair; every decision (navigation, pop-up, download)
// is the shell's, but for the bound on pop-ups (platform/popup_gate.h), which
// must be answered while the page waits, and the refusal of new windows
// without a size, which the pages aim at their top instead
// (gtk_web_new_windows.h), but for a click on the top document's own link
// that its scripts cannot reach (top_document_link).
#include "platform/gtk/g_ptr.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_popup_window.h"
#include "platform/gtk/gtk_web_new_windows.h"
#include "platform/gtk/gtk_web_wire.h"
#include "platform/popup_gate.h"

#include <gtk/gtkx.h>
#include <poll.h>
#include <sys/prctl.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <vector>

namespace vorq::platform::gtk {
namespace {

using nlohmann::json;

struct Helper {
  int fd = wire::kHelperFd;
  wire::Reader reader;
  GPtr<WebKitWebContext> context;
  // Borrowed widgets, never referenced: GTK holds the plug, a toplevel, and
  // the plug holds the view. Nothing clears them: the plug's "destroy" ends
  // the loop, and the process with it.
  WebKitWebView* view = nullptr;
  GtkWidget* plug = nullptr;
  long long next_id = 1;
  std::map<long long, GPtr<WebKitPolicyDecision>> policies;
  std::map<long long, GPtr<WebKitDownload>> downloads;
  // Pop-up windows waiting for the shell's answer, borrowed from GTK, which
  // holds toplevels: a window leaves here when it is answered or, by its
  // "destroy" handler, when it goes first.
  std::map<long long, GtkWidget*> popups;
  PopupGate popup_gate;
  // The last address the browser showed: the engine forgets it when the
  // page's process ends.
  std::string shown;
  // The link under the pointer in the browser's view, as the engine's hit
  // test finds it (in any shadow root), and that link again once the top
  // document has told that the user's click in it met no link its scripts
  // could see (gtk_web_new_windows.h). A press clears it: it stands for one
  // click of the top document's own.
  std::string hovered_link;
  std::string top_link;
};

Helper* helper = nullptr;

void tell(const json& message) {
  if (!wire::send(helper->fd, message) && gtk_main_level() > 0) gtk_main_quit();
}

std::string uri_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

void tell_state() {
  tell({{"ev", "state"},
        {"url", uri_of(helper->view)},
        {"back", static_cast<bool>(webkit_web_view_can_go_back(helper->view))},
        {"forward", static_cast<bool>(webkit_web_view_can_go_forward(helper->view))}});
}

// A window a page asked for, from the engine's request until its view goes.
struct Popup {
  GtkWidget* window = nullptr;  // borrowed (GTK holds toplevels); null once the window went
  std::string requested;
  bool user_gesture = false;
  // The engine hands the page's own size for the window to the view's
  // properties right after it has the view, before anything else of the
  // request is handled: a change of size until then is the page's.
  bool asking = true;
  bool sized = false;
  bool waiting = true;  // not shown yet
  bool open = false;    // counted by the gate as an open window
  // Navigations of a window not shown yet: asked of the shell once it is
  // shown, refused if it never is.
  std::vector<GPtr<WebKitPolicyDecision>> held;
};

Popup* popup_of(WebKitWebView* view) { return static_cast<Popup*>(g_object_get_data(G_OBJECT(view), "vorq-popup")); }

void ask_shell(GPtr<WebKitPolicyDecision> decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision.get()));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  long long id = helper->next_id++;
  std::string url = uri ? uri : "";
  helper->policies[id] = std::move(decision);
  tell({{"ev", "policy"}, {"id", id}, {"url", url}});
}

// Every navigation, of the browser and of its pop-ups, waits for the shell;
// one of a window the shell has not let open never leaves.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  if (Popup* popup = popup_of(view); popup && popup->waiting) {
    if (popup->window) {
      popup->held.push_back(add_ref(decision));
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  ask_shell(add_ref(decision));
  return TRUE;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer);

// Presses reach the view before the engine hands them to the page, so the
// page's handler of this action finds the gate armed for it.
gboolean on_view_event(GtkWidget* view, GdkEvent* event, gpointer) {
  GdkEventType type = event->type;
  if (type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS || type == GDK_TOUCH_BEGIN) {
    helper->popup_gate.user_input();
    helper->top_link.clear();
    // A pop-up's top document shares the scripts: its word on a click must
    // not find a link of the browser's view.
    if (view != GTK_WIDGET(helper->view)) helper->hovered_link.clear();
  }
  return FALSE;
}

// The engine reports the hit test of each pointer move before the page sees
// the click that follows it, so the top document's word on a click finds the
// link under that click here.
void on_mouse_target(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer) {
  const char* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
  helper->hovered_link = uri ? uri : "";
}

// A request without a size of the browser's own view that a user's click on
// a link of the top document made, for that link's web address: the top
// document may load it itself, so it loads in the browser.
bool top_document_link(WebKitWebView* view, WebKitNavigationAction* action, const char* uri) {
  if (view != helper->view || helper->top_link.empty() || !uri || helper->top_link != uri) return false;
  if (!webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    return false;
  const char* scheme = g_uri_peek_scheme(uri);
  return scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
}

void watch_view(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "event", G_CALLBACK(on_view_event), nullptr);
}

// A page asked for a new window. The engine needs a view for it now, but
// says what size the page asked for only once it has one: the view is made
// at once, out of sight, and the gate judges the request when the engine is
// ready to show it. A refused one goes without a word; the others are the
// shell's to answer. Beyond the few that may wait, a request gets nothing
// (its window.open answers null).
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (top_document_link(view, action, uri)) {
    helper->top_link.clear();
    // A navigation like any other: the shell judges it.
    webkit_web_view_load_uri(helper->view, uri);
    return nullptr;
  }
  if (!helper->popup_gate.request()) return nullptr;
  auto* popup = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
  GtkWidget* window = new_popup_window(popup);
  auto* state = new Popup{window, uri ? uri : "", static_cast<bool>(webkit_navigation_action_is_user_gesture(action))};
  g_object_set_data_full(G_OBJECT(popup), "vorq-popup", state, [](gpointer p) {
    auto* gone = static_cast<Popup*>(p);
    for (auto& decision : gone->held) webkit_policy_decision_ignore(decision.get());
    delete gone;
  });
  watch_view(popup);
  g_signal_connect(webkit_web_view_get_window_properties(popup), "notify::geometry",
                   G_CALLBACK(+[](WebKitWindowProperties* properties, GParamSpec*, gpointer v) {
                     Popup* p = popup_of(WEBKIT_WEB_VIEW(v));
                     if (!p->asking) return;
                     GdkRectangle geometry{};
                     webkit_window_properties_get_geometry(properties, &geometry);
                     p->sized = geometry.width > 0 || geometry.height > 0;
                   }),
                   popup);
  // The engine learns of the view when this returns, and only then asks for
  // anything more of it, on this loop at its own (lower) priority.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer v) -> gboolean {
        popup_of(WEBKIT_WEB_VIEW(v))->asking = false;
        return G_SOURCE_REMOVE;
      },
      g_object_ref(popup), g_object_unref);
  // The window may be destroyed (refused) while the engine still holds the
  // view: these go with the window.
  g_signal_connect_object(popup, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer w) {
                            Popup* p = popup_of(v);
                            p->asking = false;
                            if (helper->popup_gate.decide(p->sized, p->user_gesture) == PopupVerdict::refused) {
                              gtk_widget_destroy(GTK_WIDGET(w));
                              return;
                            }
                            // Only a request the page sized gets this far.
                            p->open = true;
                            GdkRectangle geometry{};
                            webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(v), &geometry);
                            gtk_window_set_default_size(GTK_WINDOW(w), geometry.width, geometry.height);
                            long long id = helper->next_id++;
                            helper->popups[id] = GTK_WIDGET(w);
                            tell({{"ev", "popup"}, {"id", id}, {"url", p->requested}, {"sized", true}});
                          }),
                          window, GConnectFlags(0));
  g_signal_connect_object(popup, "notify::title", G_CALLBACK(+[](GObject* v, GParamSpec*, gpointer w) {
                            const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(v));
                            gtk_window_set_title(GTK_WINDOW(w), title ? title : "");
                          }),
                          window, GConnectFlags(0));
  // The page closed it (window.close()).
  g_signal_connect_object(popup, "close",
                          G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), window,
                          GConnectFlags(0));
  g_signal_connect_object(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer v) {
                            Popup* p = popup_of(WEBKIT_WEB_VIEW(v));
                            if (p->waiting) helper->popup_gate.answered();
                            if (p->open) helper->popup_gate.closed();
                            p->window = nullptr;
                            p->open = false;
                            for (auto& decision : p->held) webkit_policy_decision_ignore(decision.get());
                            p->held.clear();
                            for (auto it = helper->popups.begin(); it != helper->popups.end(); ++it) {
                              if (it->second == w) {
                                helper->popups.erase(it);
                                break;
                              }
                            }
                          }),
                          popup, GConnectFlags(0));
  return GTK_WIDGET(popup);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                     long long id = helper->next_id++;
                     helper->downloads[id] = add_ref(d);
                     const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(d));
                     tell({{"ev", "download"}, {"id", id}, {"url", uri ? uri : ""}, {"proposed", suggested ? suggested : ""}});
                     return TRUE;
                   }),
                   nullptr);
}

void handle(const json& m) {
  std::string op = wire::get<std::string>(m, "op", "");
  long long id = wire::get<long long>(m, "id", 0);
  if (op == "navigate") {
    webkit_web_view_load_uri(helper->view, wire::get<std::string>(m, "url", "about:blank").c_str());
  } else if (op == "reload") {
    webkit_web_view_reload(helper->view);
  } else if (op == "eval") {
    std::string script = wire::get<std::string>(m, "script", "");
    webkit_web_view_evaluate_javascript(helper->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  } else if (op == "policy") {
    auto it = helper->policies.find(id);
    if (it == helper->policies.end()) return;
    GPtr<WebKitPolicyDecision> decision = std::move(it->second);
    helper->policies.erase(it);
    if (wire::get<bool>(m, "allow", false)) {
      webkit_policy_decision_use(decision.get());
    } else {
      webkit_policy_decision_ignore(decision.get());
    }
  } else if (op == "popup") {
    auto it = helper->popups.find(id);
    if (it == helper->popups.end()) return;
    GtkWidget* window = it->second;
    helper->popups.erase(it);
    if (!wire::get<bool>(m, "allow", false)) {
      gtk_widget_destroy(window);
      return;
    }
    gtk_widget_show_all(window);
    Popup* p = popup_of(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))));
    if (!p || !p->waiting) return;
    p->waiting = false;
    helper->popup_gate.answered();
    auto held = std::move(p->held);
    p->held.clear();
    for (auto& decision : held) ask_shell(std::move(decision));
  } else if (op == "download") {
    auto it = helper->downloads.find(id);
    if (it == helper->downloads.end()) return;
    GPtr<WebKitDownload> d = std::move(it->second);
    helper->downloads.erase(it);
    // The file goes where the shell says, or nowhere: a place of the
    // engine's own choosing could be the home folder.
    std::string destination = wire::get<std::string>(m, "destination", "");
    if (wire::get<bool>(m, "allow", false) && g_path_is_absolute(destination.c_str())) {
      webkit_download_set_destination(d.get(), destination.c_str());
    } else {
      webkit_download_cancel(d.get());
    }
  } else if (op == "visible") {
    if (wire::get<bool>(m, "on", true)) {
      gtk_widget_show(GTK_WIDGET(helper->view));
    } else {
      gtk_widget_hide(GTK_WIDGET(helper->view));
    }
  } else if (op == "quit") {
    gtk_main_quit();
  }
}

gboolean on_control(GIOChannel*, GIOCondition condition, gpointer) {
  if (!(condition & G_IO_IN) || !helper->reader.read_some(helper->fd)) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  try {
    while (auto m = helper->reader.next()) handle(*m);
  } catch (const std::exception& e) {
    // Nothing may unwind into GTK.
    std::fprintf(stderr, "in-app browser helper: %s\n", e.what());
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The first message says where to embed and what to open; waits up to 30 s.
std::optional<json> read_start() {
  pollfd p{helper->fd, POLLIN, 0};
  for (int waited = 0; waited < 30000; waited += 100) {
    if (auto m = helper->reader.next()) return m;
    if (poll(&p, 1, 100) > 0 && !helper->reader.read_some(helper->fd)) return std::nullopt;
  }
  return std::nullopt;
}

WebKitWebContext* make_context(const std::string& data_dir, const std::string& cache_dir) {
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
  g_autofree gchar* cookie_file = g_build_filename(data_dir.c_str(), "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return context;
}

}  // namespace

bool is_in_app_browser_helper(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == wire::kHelperFlag;
}

int run_in_app_browser_helper() {
  // Never outlive the shell that drives this process.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  Helper h;
  helper = &h;
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  auto start = read_start();
  if (!start) return 1;
  auto socket_id = wire::get<unsigned long>(*start, "plug", 0);
  std::string url = wire::get<std::string>(*start, "url", "about:blank");
  std::string data_dir = wire::get<std::string>(*start, "data", "");
  std::string cache_dir = wire::get<std::string>(*start, "cache", "");
  if (!socket_id || data_dir.empty() || cache_dir.empty()) return 1;
  g_mkdir_with_parents(data_dir.c_str(), 0700);
  g_mkdir_with_parents(cache_dir.c_str(), 0700);

  h.context = adopt_ref(make_context(data_dir, cache_dir));
  g_signal_connect(h.context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  // The remote inspector only lists pages that allow developer tools.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // The engine's own pop-up blocker would drop a script's request before the
  // shell hears of it; the shell's bound (PopupGate) holds windows to a
  // user's press.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Pop-ups made with the view as their related view share its scripts.
  g_autoptr(WebKitUserContentManager) scripts = new_window_scripts();
  h.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", h.context.get(), "settings", settings,
                                        "user-content-manager", scripts, nullptr));
  watch_view(h.view);
  g_signal_connect(h.view, "mouse-target-changed", G_CALLBACK(on_mouse_target), nullptr);
  g_signal_connect(scripts, (std::string("script-message-received::") + kTopClickMessage).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     helper->top_link = helper->hovered_link;
                   }),
                   nullptr);
  g_signal_connect(h.view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_STARTED && e != WEBKIT_LOAD_FINISHED) return;
                     tell_state();
                     tell({{"ev", "load"}, {"url", uri_of(v)}, {"finished", e == WEBKIT_LOAD_FINISHED}});
                   }),
                   nullptr);
  g_signal_connect(h.view, "notify::title", G_CALLBACK(+[](GObject* v, GParamSpec*, gpointer) {
                     const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(v));
                     tell({{"ev", "title"}, {"title", title ? title : ""}});
                   }),
                   nullptr);
  g_signal_connect(h.view, "notify::uri", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { tell_state(); }), nullptr);
  g_signal_connect(webkit_web_view_get_back_forward_list(h.view), "changed",
                   G_CALLBACK(+[](WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer) { tell_state(); }),
                   nullptr);

  // The page's process ended on its own: the shell decides when to load the
  // page again.
  g_signal_connect(h.view, "notify::uri", G_CALLBACK(+[](GObject* v, GParamSpec*, gpointer) {
                     if (std::string uri = uri_of(WEBKIT_WEB_VIEW(v)); !uri.empty()) helper->shown = uri;
                   }),
                   nullptr);
  g_signal_connect(h.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) tell({{"ev", "ended"}, {"url", helper->shown}});
                   }),
                   nullptr);

  h.plug = gtk_plug_new(static_cast<Window>(socket_id));
  gtk_container_add(GTK_CONTAINER(h.plug), GTK_WIDGET(h.view));
  // The shell's window went away with its socket.
  g_signal_connect(h.plug, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_widget_show_all(h.plug);

  g_autoptr(GIOChannel) channel = g_io_channel_unix_new(h.fd);
  g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_control, nullptr);
  webkit_web_view_load_uri(h.view, url.c_str());
  gtk_main();
  // The engine lets the navigation of a decision dropped unanswered go
  // ahead: those the shell never answered are refused on the way out.
  for (auto& [id, decision] : h.policies) webkit_policy_decision_ignore(decision.get());
  h.policies.clear();
  helper = nullptr;
  return 0;
}

}  // namespace vorq::platform::gtk
