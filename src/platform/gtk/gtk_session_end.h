// How the program learns that it must end from outside: signals, and the
// loss of its display.
#pragma once

#include <functional>

namespace vorq::platform::gtk {

// SIGTERM, SIGHUP and SIGINT are taken through the GLib main loop, so
// `on_signal` runs on the event-loop thread, like any other event, and may
// quit the loop in order. Call once, after GTK is initialised.
void take_quit_signals(std::function<void(int signal)> on_signal);

// A display connection that breaks (the X server went away) ends the program
// with one clear line on the error output and exit code 1. The process cannot
// carry on without it, and Xlib allows no return from its I/O error. Call
// once, after GTK is initialised.
void watch_display_loss();

}  // namespace vorq::platform::gtk
