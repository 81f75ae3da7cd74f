// Web-view and window control used by the page commands: zoom, history,
// reloads, the protocol calls the platform runs natively, window states.
#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {
namespace {

// The editing commands pages ask for by their protocol names.
const char* editing_command(std::string_view name) {
  if (name == "undo") return WEBKIT_EDITING_COMMAND_UNDO;
  if (name == "redo") return WEBKIT_EDITING_COMMAND_REDO;
  if (name == "cut") return WEBKIT_EDITING_COMMAND_CUT;
  if (name == "copy") return WEBKIT_EDITING_COMMAND_COPY;
  if (name == "paste") return WEBKIT_EDITING_COMMAND_PASTE;
  if (name == "selectAll") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  // Any other name, including one cased differently, has no command; protocol_call turns the null
  // into a failure naming it.
  return nullptr;
}

}  // namespace

Status GtkPlatform::set_zoom(std::string_view webview, double factor) {
  // The factor goes straight to the engine's zoom level, where 1.0 is the page's normal size.
  return with(webview, [factor](NativeWindow& w) { webkit_web_view_set_zoom_level(w.view, factor); });
}

Result<NavigationState> GtkPlatform::navigation_state(std::string_view webview) const {
  auto w = find(webview);
  if (!w) return fail("The window " + std::string(webview) + " does not exist.");
  // Both flags are read from the view's back-forward list at the moment of the call; the engine's
  // gboolean results are narrowed to bool.
  return NavigationState{static_cast<bool>(webkit_web_view_can_go_back(w->view)),
                         static_cast<bool>(webkit_web_view_can_go_forward(w->view))};
}

Status GtkPlatform::go_back(std::string_view webview) {
  return with(webview, [](NativeWindow& w) { webkit_web_view_go_back(w.view); });
}

Status GtkPlatform::go_forward(std::string_view webview) {
  return with(webview, [](NativeWindow& w) { webkit_web_view_go_forward(w.view); });
}

Status GtkPlatform::reload(std::string_view webview) {
  return with(webview, [](NativeWindow& w) { webkit_web_view_reload(w.view); });
}

Status GtkPlatform::protocol_call(std::string_view webview, std::string_view method, const json& params,
                                  std::function<void()> done) {
  auto w = find(webview);
  if (!w) return fail("The window " + std::string(webview) + " does not exist.");
  // Completion is always reported from the loop, never inline, so a chain of
  // calls unwinds between its steps.
  auto complete = [this, done = std::move(done)]() mutable { post(std::move(done)); };

  if (method == "Page.reload") {
    // Only an ignoreCache member equal to true bypasses the cache; params that are not an object
    // mean a plain reload.
    bool bypass = params.is_object() && params.value("ignoreCache", false) == true;
    if (bypass) {
      webkit_web_view_reload_bypass_cache(w->view);
    } else {
      webkit_web_view_reload(w->view);
    }
    complete();
    return {};
  }
  if (method == "Network.clearBrowserCache") {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(web_context_.get());
    // The completion goes to the heap as the async call's user data; the callback takes it back
    // into a unique_ptr, so it runs and is freed exactly once.
    auto* boxed = new std::function<void()>(std::move(complete));
    // Memory and disk caches only; a timespan of 0 clears entries of every age.
    webkit_website_data_manager_clear(
        data, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE), 0,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          // The error is thrown away, so done is posted whether or not the clearing succeeded.
          webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
          std::unique_ptr<std::function<void()>> finish(static_cast<std::function<void()>*>(p));
          (*finish)();
        },
        boxed);
    return {};
  }
  if (method == "Input.dispatchKeyEvent") {
    std::string type = params.is_object() ? params.value("type", "") : "";
    // Other key event types, and a rawKeyDown without a commands array, succeed without doing
    // anything.
    if (type == "rawKeyDown" && params.contains("commands") && params["commands"].is_array()) {
      for (const auto& c : params["commands"]) {
        const char* command = c.is_string() ? editing_command(c.get<std::string>()) : nullptr;
        // Commands before the unavailable one have already run, and done is never posted for the
        // failed call.
        if (!command) return fail("The editing command " + c.dump() + " is not available on this platform.");
        webkit_web_view_execute_editing_command(w->view, command);
      }
    }
    complete();
    return {};
  }
  if (method == "Page.resetNavigationHistory") {
    // A failure is handed back as it is, without posting done.
    if (auto ok = reset_navigation_history(*w); !ok) return ok;
    complete();
    return {};
  }
  // Any method not handled above fails, and done is not posted.
  return fail("The protocol method " + std::string(method) + " is not available on this platform.");
}

Status GtkPlatform::on_history_changed(std::string_view webview, std::function<void()> handler) {
  auto w = find(webview);
  if (!w) return fail("The window " + std::string(webview) + " does not exist.");
  WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(w->view);
  // Each call adds one more handler; the heap std::function belongs to the closure and is deleted
  // by its destroy notify. Unlike protocol_call, the handler runs inside the signal emission, not
  // later from the loop.
  g_signal_connect_data(
      list, "changed",
      G_CALLBACK(+[](WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      new std::function<void()>(std::move(handler)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  return {};
}

Status GtkPlatform::maximize(std::string_view label) {
  return with(label, [](NativeWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window)); });
}

Status GtkPlatform::unmaximize(std::string_view label) {
  return with(label, [](NativeWindow& w) { gtk_window_unmaximize(GTK_WINDOW(w.window)); });
}

Status GtkPlatform::set_fullscreen(std::string_view label, bool on) {
  return with(label, [on](NativeWindow& w) {
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(w.window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(w.window));
    }
  });
}

Status GtkPlatform::set_background(std::string_view label, Rgba color) {
  // Channels of 0 to 255 become 0.0 to 1.0: 255 gives 1.0, 51 gives 0.2; alpha is taken from the
  // color as well.
  GdkRGBA c{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0};
  return with(label, [&c](NativeWindow& w) { webkit_web_view_set_background_color(w.view, &c); });
}

std::string GtkPlatform::webview_version() const {
  // The version of the engine library loaded at run time, as major.minor.micro.
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace vorq::platform::gtk
