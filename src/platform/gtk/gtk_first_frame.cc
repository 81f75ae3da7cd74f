// The first frame of a window that has to show its page the moment it opens.
//
// The engine's compositor is slow to start where GL is done in software (no
// GPU, as under a virtual X server): on a busy machine its first frame comes
// seconds after the page has loaded, and the window shows only its background
// until then. Painting straight into the window has the loaded page on screen
// at once. Once a frame of the loaded page has been drawn, the view goes back
// to the compositor, which keeps the drawn frame up until its own first frame
// is ready; from then on the page looks as in any other window (3D transforms
// and large blurs are drawn right by the compositor alone).
#include <memory>
#include <utility>

#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {
namespace {

constexpr const char* kKey = "vorq-first-frame";

struct FirstFrame {
  WebKitHardwareAccelerationPolicy policy;
  gulong loaded = 0;
  gulong drawn = 0;
};

FirstFrame* state_of(WebKitWebView* view) {
  return static_cast<FirstFrame*>(g_object_get_data(G_OBJECT(view), kKey));
}

// Not from within the draw itself: changing the policy makes the view switch
// its drawing, which the engine does not expect in the middle of a draw.
gboolean hand_back_to_compositor(gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  if (FirstFrame* state = state_of(view)) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view), state->policy);
    g_object_set_data(G_OBJECT(view), kKey, nullptr);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_drawn(GtkWidget* widget, cairo_t*, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (FirstFrame* state = state_of(view); state && state->drawn) {
    g_signal_handler_disconnect(view, std::exchange(state->drawn, 0));
    g_idle_add_full(G_PRIORITY_DEFAULT, &hand_back_to_compositor, g_object_ref(view), g_object_unref);
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  FirstFrame* state = state_of(view);
  if (event != WEBKIT_LOAD_FINISHED || !state || !state->loaded) return;
  g_signal_handler_disconnect(view, std::exchange(state->loaded, 0));
  // The draw that follows the load is the first to show the loaded page. A
  // hidden window draws when it is shown.
  state->drawn = g_signal_connect_after(view, "draw", G_CALLBACK(&on_drawn), nullptr);
}

}  // namespace

void GtkPlatform::paint_first_frame_directly(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitHardwareAccelerationPolicy policy = webkit_settings_get_hardware_acceleration_policy(settings);
  if (policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) return;
  auto state = std::make_unique<FirstFrame>(FirstFrame{policy});
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  state->loaded = g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
  g_object_set_data_full(G_OBJECT(view), kKey, state.release(), [](gpointer p) { delete static_cast<FirstFrame*>(p); });
}

}  // namespace vorq::platform::gtk
