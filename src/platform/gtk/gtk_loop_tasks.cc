#include "platform/gtk/gtk_loop_tasks.h"

#include <glib.h>

#include "platform/loop_tasks.h"

namespace vorq::platform::gtk {
namespace {

struct TaskSource {
  GSource base;
  LoopTasks* tasks;
};

gboolean dispatch_tasks(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<TaskSource*>(source)->tasks->run();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kTaskSourceFuncs = {nullptr, nullptr, dispatch_tasks, nullptr, nullptr, nullptr};

// One source for the life of the process, ready exactly while tasks wait:
// the default main context is never freed, so neither are this source and its
// queue; tasks still queued when the program ends go with the process.
LoopTasks& loop_tasks() {
  static LoopTasks* tasks = [] {
    GSource* source = g_source_new(&kTaskSourceFuncs, sizeof(TaskSource));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_name(source, "vorq posted tasks");
    // A task may run a nested loop (a modal dialog); the tasks after it run
    // in that loop, as they would from sources of their own.
    g_source_set_can_recurse(source, TRUE);
    g_source_set_ready_time(source, -1);
    auto* queue = new LoopTasks([source](bool ready) { g_source_set_ready_time(source, ready ? 0 : -1); });
    reinterpret_cast<TaskSource*>(source)->tasks = queue;
    g_source_attach(source, nullptr);
    return queue;
  }();
  return *tasks;
}

}  // namespace

void post_to_loop(std::function<void()> task) { loop_tasks().push(std::move(task)); }

}  // namespace vorq::platform::gtk
