#!/usr/bin/env bash
# Runs one window test script of this folder on a virtual display with a private session bus that activates no
# services, and without the accessibility bridge. Fails when /.flatpak-info is there before or after: once
# that file exists every GTK program on the machine stalls at start.
# Usage: run_window_test.sh <script.mjs> <its arguments...>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ -e /.flatpak-info ]]; then
    echo "window test: /.flatpak-info exists already; every GTK program will stall until it is removed" >&2
    exit 1
fi
script=$1
shift
status=0
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
    dbus-run-session --config-file="$here/session-bus.conf" -- \
    node "$here/$script" "$@" || status=$?
if [[ -e /.flatpak-info ]]; then
    echo "window test: /.flatpak-info appeared during the test (a sandboxed start as root?)" >&2
    exit 1
fi
exit "$status"
