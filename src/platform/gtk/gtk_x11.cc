/*
 * Queries and pokes the X server through the Xlib connection GDK already holds: each function gets
 * it from x_display and does nothing when GDK runs another backend. x11_windows_titled reads the
 * window manager's _NET_CLIENT_LIST, takes each window's title through text_property (the UTF-8
 * _NET_WM_NAME first, then WM_NAME) and keeps the matches that is_visible accepts. Requests that
 * touch other clients' windows run inside a GDK error trap, so an error from a window that
 * vanished meanwhile is dropped rather than reaching the process's error handler.
 */
#include "platform/gtk/gtk_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <optional>
#include <string>

namespace vorq::platform::gtk {
namespace {

// The X11 display GDK uses, or none under another backend.
Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  // The Xlib Display behind a GDK X11 display is the connection GDK itself reads events from.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

// The length is in 32-bit units, so at most 4096 bytes are read and a longer title is cut. A
// failed request, a missing property or one of another type or format all give no text.
std::optional<std::string> text_property(Display* dpy, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) != Success)
    return std::nullopt;
  std::optional<std::string> text;
  // For 8-bit data the item count is the byte count.
  if (data && actual == type && format == 8) text = std::string(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return text;
}

// Shown or minimized, as opposed to withdrawn: the ICCCM WM_STATE of a
// managed window, else its map state.
bool is_visible(Display* dpy, Window w) {
  Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Only WM_STATE's first element, the state, is needed, hence a length of 2.
  if (XGetWindowProperty(dpy, w, wm_state, 0, 2, False, wm_state, &actual, &format, &count, &after, &data) ==
          Success &&
      data && actual == wm_state && format == 32 && count >= 1) {
    // Xlib hands format-32 data back as an array of C long, whatever the width of long.
    long state = reinterpret_cast<long*>(data)[0];
    XFree(data);
    // WithdrawnState, or any other value, counts as not visible.
    return state == NormalState || state == IconicState;
  }
  if (data) XFree(data);
  XWindowAttributes attrs;
  // A window without WM_STATE is visible only when it and all its ancestors are mapped.
  return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

}  // namespace

// Errors of windows that vanish meanwhile are trapped and ignored.
std::vector<std::uint64_t> x11_windows_titled(std::string_view prefix) {
  std::vector<std::uint64_t> found;
  Display* dpy = x_display();
  if (!dpy) return found;
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
  // Up to 65536 window ids; as format-32 data they arrive as longs, the same width as Window.
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, 65536, False, XA_WINDOW, &actual, &format, &count,
                         &after, &data) == Success &&
      data && actual == XA_WINDOW && format == 32) {
    auto* windows = reinterpret_cast<Window*>(data);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    for (unsigned long i = 0; i < count; ++i) {
      auto title = text_property(dpy, windows[i], "_NET_WM_NAME", utf8);
      if (!title) title = text_property(dpy, windows[i], "WM_NAME", XA_STRING);
      // The title test comes first, so the WM_STATE round trip is paid only for matching windows.
      if (title && title->starts_with(prefix) && is_visible(dpy, windows[i])) found.push_back(windows[i]);
    }
  }
  if (data) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return found;
}

void x11_ask_to_close(std::uint64_t id) {
  Display* dpy = x_display();
  if (!dpy) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(id);
  // EWMH close request: sent to the root with the substructure masks so the window manager, not
  // the window, receives it.
  event.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // asked by a tool, not by the window itself
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
  XFlush(dpy);
  gdk_x11_display_error_trap_pop_ignored(gdk);
}

bool x11_has_system_tray() {
  Display* dpy = x_display();
  if (!dpy) return false;
  // For screen 0 the selection is _NET_SYSTEM_TRAY_S0; a tray is present when some client owns it.
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  return XGetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False)) != None;
}

std::uint64_t xid_of(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  // An unrealized widget, or one on another backend, has no X id and gives 0.
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return gdk_x11_window_get_xid(gdk);
}

}  // namespace vorq::platform::gtk
