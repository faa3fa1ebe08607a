#pragma once

// Work handed to the main context as a GLib source whose closure is a C++ callable: the source owns it and
// destroys it when the source goes, whether it ran or not. GLib only.

#include <glib-unix.h>
#include <glib.h>
#include <utility>

namespace halvaro::app {

namespace main_context_detail {

template <class Callable>
void destroy_closure(gpointer data) {
    delete static_cast<Callable*>(data);
}

// Takes over `source` (a new reference) with `dispatch` called with the closure, and attaches it to the
// default main context. Thread: any (attaching to a context is safe from any thread).
template <class Callable>
void attach_with_closure(GSource* source, GSourceFunc dispatch, Callable callable) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, dispatch, new Callable(std::move(callable)), &destroy_closure<Callable>);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

} // namespace main_context_detail

// Runs `job` once on the main thread, from the main loop at the default priority (beside input and timers,
// not after them). Thread: any.
template <class Job>
void run_once_when_idle(Job job) {
    main_context_detail::attach_with_closure(
        g_idle_source_new(),
        [](gpointer data) -> gboolean {
            (*static_cast<Job*>(data))();
            return G_SOURCE_REMOVE;
        },
        std::move(job));
}

// Runs `on_readable` on the main thread, at the default priority, each time `fd` is readable, for the rest of
// the process. Thread: any.
template <class OnReadable>
void run_whenever_readable(int fd, OnReadable on_readable) {
    // A file-descriptor source calls its callback with the descriptor and its condition first, so it is set
    // through the cast GLib documents for that.
    const GUnixFDSourceFunc dispatch = [](gint, GIOCondition, gpointer data) -> gboolean {
        (*static_cast<OnReadable*>(data))();
        return G_SOURCE_CONTINUE;
    };
    main_context_detail::attach_with_closure(g_unix_fd_source_new(fd, G_IO_IN), G_SOURCE_FUNC(dispatch),
                                             std::move(on_readable));
}

} // namespace halvaro::app
