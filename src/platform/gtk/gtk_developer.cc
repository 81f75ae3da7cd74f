// Cookies for an address, the web inspector and the developer-tools windows.
#include "platform/gtk/gtk_close_requests.h"
#include "platform/gtk/gtk_platform_impl.h"
#include "platform/gtk/gtk_x11.h"

namespace vorq::platform::gtk {
namespace {

// The window holding an inspector of its own, when it is shown.
GtkWidget* inspector_window(WebKitWebView* view) {
  // This returns null while the inspector is docked in the page, when it has no web view yet, or
  // when its top level is not a visible window.
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  if (webkit_web_inspector_is_attached(inspector)) return nullptr;
  WebKitWebViewBase* inspector_view = webkit_web_inspector_get_web_view(inspector);
  if (!inspector_view) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(inspector_view));
  if (!GTK_IS_WINDOW(top) || !gtk_widget_get_visible(top)) return nullptr;
  return top;
}

}  // namespace

void GtkPlatform::cookies_for(std::string_view webview, std::string_view url,
                              std::function<void(Result<std::vector<NamedCookie>>)> done) {
  auto w = find(webview);
  if (!w) {
    auto text = "The window " + std::string(webview) + " does not exist.";
    // A missing window is reported through post, so `done` always runs on a later turn and never
    // inside this call, as in the success path.
    post([done = std::move(done), text] { done(fail(text)); });
    return;
  }
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(w->view);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
  using Done = std::function<void(Result<std::vector<NamedCookie>>)>;
  // `done` is boxed on the heap and passed as user data; the callback takes it back into a
  // unique_ptr, so it is freed on every path, error or success.
  webkit_cookie_manager_get_cookies(
      cookies, std::string(url).c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer boxed) {
        std::unique_ptr<Done> done(static_cast<Done*>(boxed));
        g_autoptr(GError) error = nullptr;
        // g_autolist frees the list and each cookie in it when the callback returns.
        g_autolist(SoupCookie) list =
            webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        if (error) {
          (*done)(fail(error->message));
          return;
        }
        std::vector<NamedCookie> out;
        for (GList* i = list; i; i = i->next) {
          auto* cookie = static_cast<SoupCookie*>(i->data);
          const char* name = soup_cookie_get_name(cookie);
          const char* value = soup_cookie_get_value(cookie);
          // A missing name or value becomes an empty string, so each cookie still yields one
          // entry.
          out.emplace_back(name ? name : "", value ? value : "");
        }
        (*done)(std::move(out));
      },
      new Done(std::move(done)));
}

void GtkPlatform::keep_inspector_detached(WebKitWebView* view) {
  // The engine docks the inspector inside the page by default and offers no
  // way to open it in a window straight away; undocking it right after it
  // docked gives the separate window developers expect.
  g_signal_connect(webkit_web_view_get_inspector(view), "attach",
                   G_CALLBACK(+[](WebKitWebInspector* inspector, gpointer) -> gboolean {
                     // The idle source holds its own reference, so the inspector is still alive
                     // when the detach runs. Detaching is deferred because this runs inside the
                     // attach signal itself.
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT,
                         [](gpointer i) -> gboolean {
                           webkit_web_inspector_detach(WEBKIT_WEB_INSPECTOR(i));
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(inspector), g_object_unref);
                     // Returning FALSE lets the engine finish docking; the idle then undocks it on
                     // the next turn.
                     return FALSE;
                   }),
                   nullptr);
}

Status GtkPlatform::show_inspector(std::string_view webview) {
  return with(webview, [](NativeWindow& w) { webkit_web_inspector_show(webkit_web_view_get_inspector(w.view)); });
}

Status GtkPlatform::close_inspector(std::string_view webview) {
  return with(webview, [](NativeWindow& w) { webkit_web_inspector_close(webkit_web_view_get_inspector(w.view)); });
}

std::vector<std::uint64_t> GtkPlatform::devtools_windows(std::string_view webview, std::string_view title_prefix) {
  // X windows whose titles start with the prefix come first. The inspector's own window is added
  // only if its id is non-zero and not already in the list, so no window appears twice.
  std::vector<std::uint64_t> found = x11_windows_titled(title_prefix);
  if (auto w = find(webview)) {
    if (GtkWidget* window = inspector_window(w->view)) {
      std::uint64_t id = xid_of(window);
      if (id && std::find(found.begin(), found.end(), id) == found.end()) found.push_back(id);
    }
  }
  return found;
}

void GtkPlatform::close_native_window(std::uint64_t id) {
  expect_loop_thread();
  // One of this program's own windows closes through GTK, as its close
  // button would.
  g_autoptr(GList) tops = gtk_window_list_toplevels();
  // The id is matched against this program's top levels by X id. A match closes through GTK's
  // delete path, and any other id goes to the X11 close request.
  bool own = false;
  for (GList* i = tops; i; i = i->next) {
    if (xid_of(GTK_WIDGET(i->data)) == id) {
      request_window_close(GTK_WINDOW(i->data));
      own = true;
      break;
    }
  }
  if (!own) x11_ask_to_close(id);
}

}  // namespace vorq::platform::gtk
