#include "platform/gtk/gtk_x11_companion.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cctype>

// Xlib's macro of that name would hide the platform's type.
#undef Status

namespace vorq::platform::gtk {
namespace {

// Xlib has one error handler for the whole process. Errors on a thread's own
// connection are reported on that thread (it is the one reading the reply),
// so a thread-local slot tells the thread what went wrong without a lock.
thread_local Display* t_own_display = nullptr;
thread_local int t_last_error = 0;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* dpy, XErrorEvent* event) {
  if (dpy == t_own_display) {
    t_last_error = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(dpy, event) : 0;
}

// A connection of the calling thread, closed with it.
class OwnDisplay {
 public:
  explicit OwnDisplay(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
    if (dpy_) t_own_display = dpy_;
  }
  ~OwnDisplay() {
    if (!dpy_) return;
    if (t_own_display == dpy_) t_own_display = nullptr;
    XCloseDisplay(dpy_);
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;
  Display* get() const { return dpy_; }

 private:
  Display* dpy_;
};

class X11Probe final : public DesktopProbe {
 public:
  X11Probe(std::unique_ptr<OwnDisplay> display, std::shared_ptr<std::atomic<int>> scale)
      : display_(std::move(display)), scale_(std::move(scale)), root_(DefaultRootWindow(display_->get())) {}

  std::optional<PointerState> pointer() override {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_->get(), root_, &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return PointerState{rx, ry, (mask & Button1Mask) != 0};
  }

  NativeWindowState window_state(std::uint64_t handle) override {
    if (!handle) return NativeWindowState::gone;
    t_last_error = 0;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display_->get(), static_cast<Window>(handle), &attrs) || t_last_error)
      return NativeWindowState::gone;
    return attrs.map_state == IsViewable ? NativeWindowState::shown : NativeWindowState::hidden;
  }

  // The window manager's frame is the ancestor that is a child of the root;
  // its geometry is the window's outer rectangle in root coordinates.
  std::optional<Rect> window_rect(std::uint64_t handle) override {
    if (!handle) return std::nullopt;
    Display* dpy = display_->get();
    t_last_error = 0;
    Window w = static_cast<Window>(handle);
    for (int depth = 0; depth < 16; ++depth) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(dpy, w, &root, &parent, &children, &count) || t_last_error) return std::nullopt;
      if (children) XFree(children);
      if (parent == 0 || parent == root) break;
      w = parent;
    }
    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, bits = 0;
    if (!XGetGeometry(dpy, w, &root, &x, &y, &width, &height, &border, &bits) || t_last_error) return std::nullopt;
    return Rect{x, y, static_cast<int>(width + 2 * border), static_cast<int>(height + 2 * border)};
  }

  double window_scale(std::uint64_t) override { return std::max(1, scale_->load()); }

 private:
  std::unique_ptr<OwnDisplay> display_;
  std::shared_ptr<std::atomic<int>> scale_;
  Window root_;
};

// The modifier bit Num Lock sets on this server (usually Mod2); 0 when none.
unsigned int num_lock_mask(Display* dpy) {
  KeyCode num_lock = XKeysymToKeycode(dpy, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return 0;
  unsigned int mask = 0;
  for (int mod = 0; mod < 8 && num_lock; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

void x11_install_error_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_previous_handler = XSetErrorHandler(on_x_error);
}

std::string x11_display_name() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return {};
  const char* name = DisplayString(GDK_DISPLAY_XDISPLAY(display));
  return name ? name : "";
}

Result<std::unique_ptr<DesktopProbe>> x11_open_probe(const std::string& display,
                                                     std::shared_ptr<std::atomic<int>> scale) {
  if (display.empty()) return fail("This desktop cannot be probed: it is not an X11 session.");
  auto own = std::make_unique<OwnDisplay>(display);
  if (!own->get()) return fail("The X display " + display + " could not be opened.");
  return std::unique_ptr<DesktopProbe>(new X11Probe(std::move(own), std::move(scale)));
}

Status x11_run_hot_key(const std::string& display, const HotKey& key, const std::function<void()>& pressed) {
  if (display.empty()) return fail("global hot keys need an X11 session");
  OwnDisplay own(display);
  Display* dpy = own.get();
  if (!dpy) return fail("the X display " + display + " could not be opened");
  // Held keys then repeat as presses alone, without releases in between.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(dpy, True, &detectable);

  char lower[2] = {static_cast<char>(std::tolower(static_cast<unsigned char>(key.key))), 0};
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(lower));
  if (!code) return fail(std::string("no key on this keyboard types ") + lower);
  unsigned int mods = (key.ctrl ? ControlMask : 0) | (key.alt ? Mod1Mask : 0);
  unsigned int num = num_lock_mask(dpy);
  Window root = DefaultRootWindow(dpy);
  t_last_error = 0;
  // Caps Lock and Num Lock are modifiers too: without these variants either
  // one being on would defeat the grab.
  for (unsigned int extra : {0u, unsigned(LockMask), num, num | LockMask}) {
    XGrabKey(dpy, code, mods | extra, root, True, GrabModeAsync, GrabModeAsync);
  }
  XSync(dpy, False);
  if (t_last_error) {
    char text[256] = {};
    XGetErrorText(dpy, t_last_error, text, sizeof text);
    return fail(text);
  }

  bool down = false;
  while (true) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == KeyPress && event.xkey.keycode == code) {
      if (!down) pressed();
      down = true;
    } else if (event.type == KeyRelease && event.xkey.keycode == code) {
      // Without detectable auto-repeat a held key sends a release and a press
      // with the same time stamp; that pair is not a new press.
      if (!detectable && XEventsQueued(dpy, QueuedAfterReading)) {
        XEvent next;
        XPeekEvent(dpy, &next);
        if (next.type == KeyPress && next.xkey.keycode == code && next.xkey.time == event.xkey.time) {
          XNextEvent(dpy, &next);
          continue;
        }
      }
      down = false;
    }
  }
}

}  // namespace vorq::platform::gtk
