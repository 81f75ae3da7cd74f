// Posted tasks run from one event source of the default main context. Its
// ready time is the wakeup: a post that finds the queue empty sets it, which
// GLib allows from any thread, and a turn that leaves tasks queued sets it
// again.
#include "platform/gtk/gtk_platform_impl.h"

namespace vorq::platform::gtk {
namespace {

gboolean dispatch_loop_tasks(GSource*, GSourceFunc callback, gpointer data) { return callback(data); }

GSourceFuncs loop_task_funcs = {nullptr, nullptr, dispatch_loop_tasks, nullptr, nullptr, nullptr};

}  // namespace

void GtkPlatform::attach_loop_tasks() {
  GSource* source = g_source_new(&loop_task_funcs, sizeof(GSource));
  g_source_set_name(source, "vorq posted tasks");
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // A task may run a modal dialog's loop; tasks posted meanwhile run there.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        auto* platform = static_cast<GtkPlatform*>(self);
        GSource* own = platform->loop_source_.load();
        if (!own) return G_SOURCE_REMOVE;
        g_source_set_ready_time(own, -1);
        if (run_loop_tasks(platform->loop_tasks_)) g_source_set_ready_time(own, 0);
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(source, nullptr);
  loop_source_.store(source);
}

void GtkPlatform::detach_loop_tasks() {
  if (GSource* source = loop_source_.exchange(nullptr)) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  drop_loop_tasks(loop_tasks_);
}

}  // namespace vorq::platform::gtk
