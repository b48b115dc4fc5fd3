#pragma once

// GLib ownership for the GTK backend: owned references and strings, and closures posted
// to the UI thread's main loop. Only the backend's own .cpp files include this header.
#include <glib-object.h>

#include <functional>
#include <utility>

#include "support/handle.h"

namespace shell::detail {

// An owned reference to a GObject (a GtkWidget that is not floating, a WebKit object):
// one g_object_unref when the handle lets go.
template <typename T>
using GRef = support::Handle<T*, g_object_unref>;

// An owned GBytes reference.
using GBytesRef = support::Handle<GBytes*, g_bytes_unref>;

// A string GLib hands over to its caller, freed with g_free.
using GText = support::Handle<gchar*, g_free>;

// The main loop the backend runs.
using MainLoop = support::Handle<GMainLoop*, g_main_loop_unref>;

// Runs `fn` on the UI thread's main loop; may be called from any thread. The closure is
// owned by the idle source and freed by its destroy notify whether or not it ever runs.
inline void post_to_ui(std::function<void()> fn) {
    auto* closure = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        closure, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shell::detail
