#pragma once

// What the process does to its environment before GTK and WebKit start, because of how the machine it runs
// on is set up. Each item names its trigger and when it can go (environment_workarounds.cpp).

namespace halvaro::app::environment_workarounds {

struct Decision {
    bool sandbox = false; // whether WebKit's process sandbox may be turned on
};

// Sets what GTK and WebKit read from the environment and decides the sandbox; says on standard error when
// the sandbox stays off. Thread: main, before GTK starts and before any other thread touches GLib (it
// changes the environment).
Decision apply();

} // namespace halvaro::app::environment_workarounds
