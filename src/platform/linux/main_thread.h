// The one way from other threads onto the GTK main loop.
#pragma once

#include <functional>

namespace qv::gtk {

// Marks the calling thread as the one that runs the GTK loop.
void remember_main_thread();
[[nodiscard]] bool on_main_thread();

// Queues `task` on the default main context; it runs on a later pass of the
// loop, never inside this call, whichever thread calls. Tasks queued after
// the loop has ended for good never run.
void post_to_main_loop(std::function<void()> task);

}  // namespace qv::gtk
