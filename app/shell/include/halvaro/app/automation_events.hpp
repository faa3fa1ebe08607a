#pragma once

#include <halvaro/app/shell.hpp>
#include <halvaro/async/executor.hpp>

namespace halvaro::app {

// A command for test automation only: `automation_emit_events` with {"count": N, "threads": T} emits N
// events "automation:event" carrying {"seq": 0..N-1} from T threads at once, each emission numbered under
// one lock so that the numbers give the emission order, then one last event whose payload holds text that
// must cross unchanged; it resolves with the count emitted. A "tag" given is copied into the N payloads, so
// that a page can tell whose emission an event belongs to. Any other command is left to `next`.
[[nodiscard]] InvokeHandler with_automation_events(InvokeHandler next, Shell& shell,
                                                   async::BlockingExecutor blocking);

} // namespace halvaro::app
