// The hidden window that holds a view the engine made for a page's request
// for a new window: destroying it frees the view and every widget the view
// made for itself, so that a page asking for window after window does not
// grow the browser's process with each request.
//
// The case runs in a child process of its own, where GTK is started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "gtk_platform/platform_child.h"
#include "platform/gtk/gtk_popup_window.h"

namespace vorq::platform {
namespace {

constexpr unsigned kChildLimitSeconds = 60;

int alive = 0;

// Counts `object` until it is finalized (its data goes only then, not when
// it is merely destroyed).
void watch(GObject* object) {
  ++alive;
  g_object_set_data_full(object, "vorq-test-alive", &alive, [](gpointer count) { --*static_cast<int*>(count); });
}

// In the child: a view made as the engine asks for one, in a popup window,
// with the view, the window and every widget the view holds (its internal
// ones too) counted; the window is destroyed, and the child ends with 0 once
// all of them are finalized, 4 when some are still there after two seconds.
[[noreturn]] void destroy_popup_window_in_child() {
  alarm(kChildLimitSeconds);
  if (!gtk_init_check(nullptr, nullptr)) _exit(3);
  auto* opener = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener));
  GtkWidget* window = gtk::new_popup_window(view);
  watch(G_OBJECT(window));
  watch(G_OBJECT(view));
  gtk_container_forall(GTK_CONTAINER(view), [](GtkWidget* child, gpointer) { watch(G_OBJECT(child)); }, nullptr);
  const int watched = alive;
  gtk_widget_destroy(window);
  for (int turns = 0; alive > 0 && turns < 200; ++turns) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10000);
  }
  std::fprintf(stderr, "%d of %d objects left\n", alive, watched);
  _exit(alive == 0 ? 0 : 4);
}

using PopupWindowTest = GtkPlatformTest;

TEST_F(PopupWindowTest, DestroyingTheWindowFreesTheViewAndEveryWidgetTheViewMadeForItself) {
  EXPECT_EXIT(destroy_popup_window_in_child(), ::testing::ExitedWithCode(0), "0 of [0-9]+ objects left");
}

}  // namespace
}  // namespace vorq::platform
