#include "platform/gtk/gtk_x11_companion.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cctype>
#include <vector>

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

// Answers what the watcher asks on every tick. The pointer is read from the
// server each time; the window's state and outer rectangle are kept from the
// structure events of the window and of its ancestors below the root (the
// window manager's frame), so that a tick costs one round trip rather than
// one per question, and a window nothing happens to costs the server nothing.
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
    refresh(static_cast<Window>(handle));
    if (gone_) return NativeWindowState::gone;
    // Not known: an ancestor vanished while it was being read; the next
    // call reads it again.
    if (!known_) return NativeWindowState::hidden;
    // Viewable, as the server has it: the window and every ancestor mapped.
    for (const auto& link : chain_)
      if (!link.mapped) return NativeWindowState::hidden;
    return NativeWindowState::shown;
  }

  std::optional<Rect> window_rect(std::uint64_t handle) override {
    if (!handle) return std::nullopt;
    refresh(static_cast<Window>(handle));
    if (gone_ || !known_) return std::nullopt;
    return rect_;
  }

  double window_scale(std::uint64_t) override { return std::max(1, scale_->load()); }

 private:
  struct Link {
    Window window = 0;
    bool mapped = false;
  };

  void refresh(Window handle) {
    if (handle != handle_) {
      handle_ = handle;
      gone_ = known_ = false;
      chain_.clear();
    }
    drain();
    if (!gone_ && !known_) learn();
  }

  // Applies the events already received, without waiting for more.
  void drain() {
    Display* dpy = display_->get();
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      apply(event);
    }
  }

  Link* link_of(Window w) {
    for (auto& link : chain_)
      if (link.window == w) return &link;
    return nullptr;
  }

  void apply(const XEvent& event) {
    // Events another client sent say what it claims, not what the server did.
    if (event.xany.send_event) return;
    switch (event.type) {
      case DestroyNotify:
        if (event.xdestroywindow.window == handle_) {
          gone_ = true;
          known_ = false;
        } else if (link_of(event.xdestroywindow.window)) {
          known_ = false;
        }
        break;
      case ReparentNotify:
        if (link_of(event.xreparent.window)) known_ = false;
        break;
      case MapNotify:
        if (Link* link = link_of(event.xmap.window)) link->mapped = true;
        break;
      case UnmapNotify:
        if (Link* link = link_of(event.xunmap.window)) link->mapped = false;
        break;
      case ConfigureNotify:
        // The topmost ancestor's parent is the root: its place is already in
        // the root's coordinates.
        if (!chain_.empty() && event.xconfigure.window == chain_.back().window) {
          const XConfigureEvent& c = event.xconfigure;
          rect_ = Rect{c.x, c.y, c.width + 2 * c.border_width, c.height + 2 * c.border_width};
        }
        break;
      default:
        break;
    }
  }

  // Reads the window and its ancestors afresh. Each is watched before it is
  // read, so a change after the read arrives as an event and none is lost.
  void learn() {
    Display* dpy = display_->get();
    chain_.clear();
    t_last_error = 0;
    Window w = handle_;
    for (int depth = 0; depth < 16; ++depth) {
      XSelectInput(dpy, w, StructureNotifyMask);
      XWindowAttributes attrs;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      bool read = XGetWindowAttributes(dpy, w, &attrs) && !t_last_error;
      read = read && XQueryTree(dpy, w, &root, &parent, &children, &count) && !t_last_error;
      if (children) XFree(children);
      if (!read) {
        if (w == handle_) gone_ = true;
        chain_.clear();
        return;
      }
      chain_.push_back({w, attrs.map_state != IsUnmapped});
      rect_ = Rect{attrs.x, attrs.y, attrs.width + 2 * attrs.border_width, attrs.height + 2 * attrs.border_width};
      if (parent == 0 || parent == root) break;
      w = parent;
    }
    known_ = true;
  }

  std::unique_ptr<OwnDisplay> display_;
  std::shared_ptr<std::atomic<int>> scale_;
  Window root_;
  Window handle_ = 0;
  bool gone_ = false;   // handle_ was destroyed
  bool known_ = false;  // chain_ and rect_ are what the server has
  std::vector<Link> chain_;  // handle_ first, then its ancestors up to the root's child
  Rect rect_;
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
