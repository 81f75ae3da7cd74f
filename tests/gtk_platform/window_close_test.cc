// The real GTK platform, on a display, when windows are asked to close and
// when the program is asked to end: a window asked twice before the loop
// turns is closed once and never touched after it is freed, a closed window
// frees every widget its web view made for itself, and a quit ends the loop
// while a dialog runs a loop of its own.
//
// Each case's child builds the platform, runs its loop and ends with a code
// saying what it saw; an alarm turns a loop that never ends into a failure
// rather than a hang.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtk_platform/platform_child.h"

namespace vorq::platform {
namespace {

constexpr unsigned kChildLimitSeconds = 60;

int object_warnings = 0;

void count_object_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  ++object_warnings;
  std::fprintf(stderr, "GLib-GObject: %s\n", message);
}

class WindowCloseTest : public GtkPlatformTest {
 protected:
  // Runs in the child: builds the platform with the shown windows `labels`,
  // runs `before_loop`, then the loop until it ends, and ends the child with
  // what `verdict` gives for the loop's exit code (0: as expected).
  [[noreturn]] static void in_child(const std::vector<std::string>& labels,
                                    const std::function<void(Platform&)>& before_loop,
                                    const std::function<int(Platform&, int code)>& verdict) {
    alarm(kChildLimitSeconds);
    g_log_set_handler("GLib-GObject", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                      &count_object_warning, nullptr);
    auto platform = make_platform_in_child(labels, true);
    before_loop(*platform);
    const int code = platform->run();
    _exit(verdict(*platform, code));
  }
};

TEST_F(WindowCloseTest, AWindowAskedTwiceBeforeTheLoopTurnsClosesOnceAndIsNotTouchedOnceFreed) {
  // As at a quit that closes every window while another part of the program
  // closes one of them too.
  static const struct {
    const char* name;
    int requests;
  } kCases[] = {{"asked once", 1}, {"asked twice", 2}, {"asked three times", 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int requests = c.requests;
    EXPECT_EXIT(in_child(
                    {"first", "second"},
                    [requests](Platform& p) {
                      for (int i = 0; i < requests; ++i) (void)p.close("first");
                      // After every close request the loop has waiting: the
                      // remaining window then ends the loop.
                      p.post([&p] {
                        g_idle_add_full(
                            G_PRIORITY_LOW,
                            [](gpointer platform) {
                              (void)static_cast<Platform*>(platform)->close("second");
                              return G_SOURCE_REMOVE;
                            },
                            &p, nullptr);
                      });
                    },
                    [](Platform& p, int) {
                      if (p.window_exists("first") || p.window_exists("second")) return 4;
                      return object_warnings == 0 ? 0 : 5;
                    }),
                ::testing::ExitedWithCode(0), "");
  }
}

int alive = 0;

// The first web view at or below `widget`.
WebKitWebView* web_view_in(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = web_view_in(GTK_WIDGET(c->data));
  return found;
}

// The shell's own windows (the log viewer, the restart's window, the
// companion) are opened and closed for as long as the program runs: what
// the engine made for a closed window's view must go with it.
TEST_F(WindowCloseTest, AClosedWindowFreesEveryWidgetItsWebViewMadeForItself) {
  EXPECT_EXIT(in_child(
                  {"viewer"},
                  [](Platform& p) {
                    g_autoptr(GList) toplevels = gtk_window_list_toplevels();
                    WebKitWebView* view = nullptr;
                    for (GList* t = toplevels; t && !view; t = t->next) view = web_view_in(GTK_WIDGET(t->data));
                    if (!view) _exit(6);
                    // Counted until finalized: their data goes only then.
                    gtk_container_forall(
                        GTK_CONTAINER(view),
                        [](GtkWidget* child, gpointer) {
                          ++alive;
                          g_object_set_data_full(G_OBJECT(child), "vorq-test-alive", &alive,
                                                 [](gpointer count) { --*static_cast<int*>(count); });
                        },
                        nullptr);
                    if (alive == 0) _exit(7);
                    (void)p.close("viewer");
                  },
                  [](Platform&, int) {
                    for (int turns = 0; alive > 0 && turns < 200; ++turns) {
                      while (g_main_context_iteration(nullptr, FALSE)) {
                      }
                      g_usleep(10000);
                    }
                    std::fprintf(stderr, "%d of the view's own widgets left\n", alive);
                    return alive == 0 ? 0 : 4;
                  }),
              ::testing::ExitedWithCode(0), "0 of the view's own widgets left");
}

TEST_F(WindowCloseTest, AQuitEndsTheLoopWhileASaveAsDialogIsOpenAndTheDialogCountsAsCancelled) {
  EXPECT_EXIT(in_child(
                  {"main"},
                  [](Platform& p) {
                    p.post([&p] {
                      // Runs inside the dialog's own loop, as a signal does.
                      p.post([&p] { p.quit(7); });
                      SaveDialog dialog;
                      dialog.title = "Save As";
                      dialog.file_name = "report.txt";
                      auto chosen = p.run_save_dialog("main", dialog);
                      if (!chosen) _exit(6);
                      if (*chosen) _exit(8);
                      std::fprintf(stderr, "the dialog was answered as cancelled\n");
                    });
                  },
                  [](Platform&, int code) { return code == 7 ? 0 : 9; }),
              ::testing::ExitedWithCode(0), "the dialog was answered as cancelled");
}

}  // namespace
}  // namespace vorq::platform
