// The companion's X11 pieces that run off the event loop: the desktop probe
// and the global hot key, each over an Xlib connection of its own (Xlib
// connections are not shared between threads). Kept apart from the GTK side
// because Xlib's macros (Status, KeyPress) would clobber the platform's names.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace vorq::platform::gtk {

// Routes X errors of the threads' own connections to those threads, passing
// every other error on to the handler in place before. Event-loop thread,
// once, after GDK opened its display and outside any GDK error trap.
void x11_install_error_handler();

// The name of the X display GDK uses; empty under another backend.
// Event-loop thread.
std::string x11_display_name();

// A probe over a new connection to `display`, for the calling thread only.
// `scale`: the GDK window scale, kept current by the event-loop thread.
Result<std::unique_ptr<DesktopProbe>> x11_open_probe(const std::string& display,
                                                     std::shared_ptr<std::atomic<int>> scale);

// Grabs `key` on the root window with the Caps Lock and Num Lock variants and
// calls `pressed` once per press until the connection ends. A grab another
// client holds is the failure, with the X error's text.
Status x11_run_hot_key(const std::string& display, const HotKey& key, const std::function<void()>& pressed);

}  // namespace vorq::platform::gtk
