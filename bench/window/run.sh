#!/usr/bin/env bash
# Runs the window bench against a built configuration (the bench build's program accepts --automation):
# window_bench.mjs on a virtual display, through the runner the window tests use too.
# Usage: bench/window/run.sh <build folder> [window_bench.mjs options: --repeat N, --skip-bridge]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift
exec "$here/../../app/tests/window_driver/run_on_virtual_display.sh" "$here/window_bench.mjs" \
    "$build/app/halvaro-agent" "$build/app/page" "$@"
