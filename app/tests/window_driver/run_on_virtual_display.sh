#!/usr/bin/env bash
# Runs one Node script that drives the real window (a window test, or the window bench) on a virtual display
# with a private session bus that activates no services, without the accessibility bridge, and with WebKit's
# painting on the processor. Fails when /.flatpak-info is there before or after: once that file exists every
# GTK program on the machine stalls at start. The check sits here rather than in the test command, so that
# every way of running a window (ctest alone, the test command, the bench) stops on it and says why.
# Usage: run_on_virtual_display.sh <script.mjs> <its arguments...> (the script's path as seen from the
# caller's folder, or absolute)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

script=$1
shift
name=${script##*/}
if [[ -e /.flatpak-info ]]; then
    echo "$name: /.flatpak-info exists already; every GTK program will stall until it is removed" >&2
    exit 1
fi
# On the virtual display, GL is Mesa's software rasteriser, and WebKit's painting threads that draw through
# it (SkiaGPUWorker) were seen to crash the web process under load: a general protection fault inside
# swrast_dri.so, in a window test of a 2-core run. So Skia paints on the processor here, where it draws in
# software all the same; the compositor still goes through GL, from its one thread.
status=0
NO_AT_BRIDGE=1 WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
    dbus-run-session --config-file="$here/session-bus.conf" -- \
    node "$script" "$@" || status=$?
if [[ -e /.flatpak-info ]]; then
    echo "$name: /.flatpak-info appeared during the run (a sandboxed start as root?)" >&2
    exit 1
fi
exit "$status"
