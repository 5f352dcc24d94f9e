#!/usr/bin/env bash
# Runs TQWL in the foreground in its own process, with its state (registry,
# pipes, storage folder) under state/ in the checkout, or $TQ_STATE_ROOT. The
# registry is seeded with what is missing and nothing there is changed. Where
# TQWL is installed as a service, TQWL says so and names the command that
# starts it. Ctrl+C stops the server cleanly.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build}")
# Absolute: the server runs in the state root, where a relative one would
# point elsewhere.
TQ_STATE_ROOT=$(realpath -ms "${TQ_STATE_ROOT:-$top/state}")
export TQ_STATE_ROOT
mkdir -p "$TQ_STATE_ROOT"
"$build/bin/tqwlsetup" seed "$TQ_STATE_ROOT/storage"
echo "TQWL: state root $TQ_STATE_ROOT, default virtual server on port 34347; Ctrl+C stops it."
cd "$TQ_STATE_ROOT"
exec "$build/bin/TQWL" "$@"
