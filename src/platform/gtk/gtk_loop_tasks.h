// The GTK platform's queue of tasks for the event-loop thread.
#pragma once

#include <functional>

namespace vorq::platform::gtk {

// Queues `task` for the default main context's loop, where it runs in the
// next turn together with every other task queued meanwhile, in order. Any
// thread; never runs `task` inline.
void post_to_loop(std::function<void()> task);

}  // namespace vorq::platform::gtk
