#include "environment_workarounds.hpp"

#include "gobject_ptr.hpp"

#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <glib.h>
#include <string>
#include <unistd.h>

namespace halvaro::app::environment_workarounds {

namespace {

bool session_bus_answers() {
    // Without an address GLib would try to start a bus over X11, which stalls the start by seconds.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        return false;
    }
    GError* raw_error = nullptr;
    gobject_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    const gerror_ptr error(raw_error);
    return bus != nullptr;
}

bool bubblewrap_works() {
    const char* argv[] = {"bwrap",         "--ro-bind",         "/",         "/",    "--dev", "/dev",
                          "--unshare-all", "--die-with-parent", "/bin/true", nullptr};
    gint status = 0;
    GError* raw_error = nullptr;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): GLib's argv is not const-correct.
    const gboolean ran =
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, nullptr, &status, &raw_error);
    const gerror_ptr error(raw_error);
    return ran != FALSE && g_spawn_check_wait_status(status, nullptr) != FALSE;
}

} // namespace

// WebKit's process sandbox. Trigger: as root, WebKit's sandboxed start leaves an empty /.flatpak-info in
// the machine's root, after which every GLib program believes it runs in Flatpak and stalls on portal
// calls; without a session bus, or where bwrap cannot make its namespaces, the first page load aborts.
// So the sandbox is on only when none of these holds, and otherwise off through WebKit's documented switch,
// which must be set before the first web process starts. Remove when WebKit falls back by itself.
//
// The accessibility bridge. Trigger: without a session bus, GTK's bridge waits about 25 s for the
// accessibility bus. NO_AT_BRIDGE turns the bridge off; remove when the bridge gives up at once.
Decision apply() {
    const bool bus = session_bus_answers();
    if (!bus) {
        g_setenv("NO_AT_BRIDGE", "1", FALSE);
    }
    std::string why;
    if (geteuid() == 0) {
        why = "it runs as root";
    } else if (!bus) {
        why = "no session bus answers";
    } else if (!bubblewrap_works()) {
        why = "bwrap cannot create its namespaces";
    }
    if (why.empty()) {
        return Decision{.sandbox = true};
    }
    g_setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", TRUE);
    std::fprintf(stderr, "halvaro-agent: the web view runs without its process sandbox because %s\n",
                 why.c_str());
    return Decision{.sandbox = false};
}

} // namespace halvaro::app::environment_workarounds
