// A small X client for the companion's end-to-end tests, in one of two roles:
//   x_client grab          grabs Ctrl+Alt+Z on the root window first, as
//                          another program would, says {"grabbed":true}
//   x_client clicks X Y W H  a plain window at that place that reports each
//                          mouse press on it as {"press":[x,y]} (root
//                          coordinates) once it says {"mapped":true}
// Each answers one JSON line per event and stays until its standard input
// closes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Runs until standard input closes, handing X events to `on_event`.
template <class Fn>
void run(Display* dpy, Fn on_event) {
  pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
  while (true) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      on_event(e);
    }
    if (poll(fds, 2, -1) < 0) return;
    if (fds[0].revents) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) return;
    }
  }
}

int grab(Display* dpy) {
  KeyCode z = XKeysymToKeycode(dpy, XK_z);
  XGrabKey(dpy, z, ControlMask | Mod1Mask, DefaultRootWindow(dpy), True, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  say("{\"grabbed\":true}");
  run(dpy, [](XEvent&) {});
  return 0;
}

int clicks(Display* dpy, int x, int y, int w, int h) {
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, 0, 0x336699);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(dpy, win, &hints);
  XStoreName(dpy, win, "vorq-test-underneath");
  XSelectInput(dpy, win, ButtonPressMask | StructureNotifyMask);
  XMapWindow(dpy, win);
  run(dpy, [](XEvent& e) {
    if (e.type == MapNotify) say("{\"mapped\":true}");
    if (e.type == ButtonPress) {
      std::printf("{\"press\":[%d,%d]}\n", e.xbutton.x_root, e.xbutton.y_root);
      std::fflush(stdout);
    }
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    say("{\"error\":\"no display\"}");
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "grab") == 0) return grab(dpy);
  if (argc == 6 && std::strcmp(argv[1], "clicks") == 0)
    return clicks(dpy, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  say("{\"error\":\"usage: x_client grab | clicks X Y W H\"}");
  return 2;
}
