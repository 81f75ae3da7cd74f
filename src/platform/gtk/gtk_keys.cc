// A window's keys, caught before its web view sees them.
#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {
namespace {

// The shell's key code of a key as it reads without Shift (and with NumLock
// as it is); 0 for keys the shell has no code for.
std::uint16_t key_code(guint keyval) {
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return static_cast<std::uint16_t>('A' + (keyval - GDK_KEY_a));
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return static_cast<std::uint16_t>('A' + (keyval - GDK_KEY_A));
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return static_cast<std::uint16_t>(keys::kDigit0 + (keyval - GDK_KEY_0));
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9)
    return static_cast<std::uint16_t>(keys::kNumpad0 + (keyval - GDK_KEY_KP_0));
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return static_cast<std::uint16_t>(keys::kF1 + (keyval - GDK_KEY_F1));
  switch (keyval) {
    case GDK_KEY_Left: return keys::kLeft;
    case GDK_KEY_Right: return keys::kRight;
    case GDK_KEY_KP_Add: return keys::kNumpadAdd;
    case GDK_KEY_KP_Subtract: return keys::kNumpadSubtract;
    case GDK_KEY_equal:
    case GDK_KEY_plus: return keys::kEqualsPlus;
    case GDK_KEY_minus:
    case GDK_KEY_underscore: return keys::kMinus;
    default: return 0;
  }
}

guint unshifted_keyval(GdkEventKey* event) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  guint keyval = 0;
  auto state = static_cast<GdkModifierType>(event->state & GDK_MOD2_MASK);  // NumLock only
  if (keymap && gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, state, event->group, &keyval,
                                                    nullptr, nullptr, nullptr))
    return keyval;
  return event->keyval;
}

}  // namespace

void GtkPlatform::watch_keys(GtkWidget* window, const std::string& label) {
  struct Watch {
    GtkPlatform* self;
    std::string label;
  };
  auto* watch = new Watch{this, label};
  auto free_watch = [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); };
  // Connected to the window, these run before GTK hands the key to the
  // focused web view.
  g_signal_connect_data(window, "key-press-event", G_CALLBACK(+[](GtkWidget* win, GdkEventKey* event, gpointer data) {
                          auto* w = static_cast<Watch*>(data);
                          return static_cast<gboolean>(w->self->key_pressed(win, w->label, event));
                        }),
                        watch, free_watch, GConnectFlags(0));
  g_signal_connect_data(window, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) {
                          auto* w = static_cast<Watch*>(data);
                          w->self->keys_down_[w->label].erase(event->hardware_keycode);
                          return FALSE;
                        }),
                        new Watch{this, label}, free_watch, GConnectFlags(0));
  // A key released while another window had the focus never reports its
  // release here; forget every key when the focus leaves.
  g_signal_connect_data(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer data) {
                          auto* w = static_cast<Watch*>(data);
                          w->self->keys_down_.erase(w->label);
                          return FALSE;
                        }),
                        new Watch{this, label}, free_watch, GConnectFlags(0));
}

bool GtkPlatform::key_pressed(GtkWidget* window, const std::string& label, GdkEventKey* event) {
  // GTK 3 key events carry no repeat flag: a press of a key that is already
  // down is the keyboard's auto-repeat.
  bool repeat = !keys_down_[label].insert(event->hardware_keycode).second;
  // The keys of a browser shown in the window pass through the window on
  // their way to it; they are that browser's page's, not the window's
  // shortcuts.
  if (child_has_focus(window)) return false;
  std::uint16_t key = key_code(unshifted_keyval(event));
  if (!key || !hooks_.key_press) return false;
  KeyPress press{label, key, (event->state & GDK_CONTROL_MASK) != 0, (event->state & GDK_SHIFT_MASK) != 0,
                 (event->state & GDK_MOD1_MASK) != 0, repeat};
  return hooks_.key_press(press);
}

}  // namespace vorq::platform::gtk
