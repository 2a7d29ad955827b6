#include "platform/linux/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace qv::gtk {

namespace {

std::atomic<std::thread::id> s_main_thread;

gboolean run_posted_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void remember_main_thread() { s_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return s_main_thread.load() == std::this_thread::get_id(); }

void post_to_main_loop(std::function<void()> task) {
    // g_idle_add_full is safe from any thread and always defers, unlike
    // g_main_context_invoke, which runs at once on the owning thread.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_task, new std::function<void()>(std::move(task)),
                    free_posted_task);
}

}  // namespace qv::gtk
