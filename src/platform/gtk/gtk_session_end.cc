#include "platform/gtk/gtk_session_end.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorq::platform::gtk {
namespace {

constexpr const char* kDisplayLost = "VorqAgent: the connection to the display was lost; the program ends.\n";

std::function<void(int)>& signal_handler() {
  static auto* handler = new std::function<void(int)>;  // lives as long as the sources
  return *handler;
}

gboolean on_signal(gpointer data) {
  const int signo = GPOINTER_TO_INT(data);
  try {
    if (signal_handler()) signal_handler()(signo);
  } catch (...) {
    // Nothing may unwind into GLib; the loop still has to end.
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void end_for_lost_display() {
  // The main connection and the hot key's own connection both see the loss,
  // each on its own thread: only the first says so; the other waits for the
  // first's _exit to end the process.
  static std::atomic_flag said = ATOMIC_FLAG_INIT;
  if (said.test_and_set()) {
    for (;;) ::pause();
  }
  // Only async-signal-safe calls: Xlib may be in any state here.
  (void)!::write(STDERR_FILENO, kDisplayLost, std::strlen(kDisplayLost));
  ::_exit(1);
}

int on_x_io_error(Display*) { end_for_lost_display(); }

void on_display_closed(GdkDisplay*, gboolean is_error, gpointer) {
  if (is_error) end_for_lost_display();
}

}  // namespace

void take_quit_signals(std::function<void(int signal)> on_signal_handler) {
  signal_handler() = std::move(on_signal_handler);
  for (int signo : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(signo, &on_signal, GINT_TO_POINTER(signo));
}

void watch_display_loss() {
  // Xlib's own handler, or GDK's, ends the process with a message that may
  // go nowhere; this one always says why.
  XSetIOErrorHandler(&on_x_io_error);
  if (GdkDisplay* display = gdk_display_get_default())
    g_signal_connect(display, "closed", G_CALLBACK(&on_display_closed), nullptr);
}

}  // namespace vorq::platform::gtk
