#pragma once

// Owners of the GLib values the shell takes references to: every reference it holds is released by one of
// these, so no early return or exception leaks one. GLib only; WebKit's and GTK's objects are GObjects too.

#include <glib-object.h>
#include <glib.h>
#include <memory>

namespace halvaro::app {

template <class T>
struct GObjectUnref {
    void operator()(T* object) const noexcept {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
// One full reference to a GObject (not a floating one: a constructor that returns a floating reference is
// sunk by whoever takes it, such as the container a widget is added to).
template <class T>
using gobject_ptr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFree {
    void operator()(void* memory) const noexcept { g_free(memory); }
};
using gchar_ptr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
    void operator()(GError* error) const noexcept {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};
using gerror_ptr = std::unique_ptr<GError, GErrorFree>;

} // namespace halvaro::app
