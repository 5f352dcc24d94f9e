#!/usr/bin/env bash
# Runs the ctest suite of a build folder: run-unit.sh <build> [ctest args...]
# (CTEST_TIMEOUT sets each case's limit in seconds, 300 unless set.)
#
# As root it runs in a network namespace of its own (loopback only) in which
# the server's fixed ports, and the first ports virtual servers are given,
# are kept out of the ephemeral range: tests that hold thousands of client
# connections then never take 34347, 34348 or 35001 to 35010 as a local port
# from under the tests that serve on them, and nothing else on the machine
# meets the suite's servers. Elsewhere it runs as it is.
#
# The run's temporary files (TMPDIR, and the runtime folder Qt wants) live in
# a folder of its own that goes when the run ends, and the run fails if the
# machine's shared temporary folders changed mode or owner meanwhile.
set -euo pipefail
build=$(realpath "$1")
shift
jobs=${JOBS:-$(nproc)}
timeout=${CTEST_TIMEOUT:-300}
shared=(/tmp /var/tmp /dev/shm)
before=$(stat -c '%n %a %U' "${shared[@]}" 2>/dev/null || true)

work=$(mktemp -d "${TMPDIR:-/tmp}/tq-suite.XXXXXX")
# Other users may walk into it (some tests act as another uid); what the
# tests make inside stays as closed as they make it.
chmod 0755 "$work"
mkdir -m 0700 "$work/runtime"
export TMPDIR=$work XDG_RUNTIME_DIR=$work/runtime

cd "$build"
run=(ctest --output-on-failure -j "$jobs" --timeout "$timeout" "$@")
if [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  run=(unshare -n bash -c '
    ip link set lo up
    echo 34347-34348,35001-35010 > /proc/sys/net/ipv4/ip_local_reserved_ports
    exec "$@"' bash "${run[@]}")
fi
# In a process group of its own, so that a run stopped by a signal ends its
# tests before their folder is removed.
setsid "${run[@]}" &
child=$!
stop() {
  kill -TERM -- "-$child" 2>/dev/null
  wait "$child" || true
  # Servers the tests started in groups of their own go too: their
  # environment names the run's folder.
  for environ in /proc/[0-9]*/environ; do
    grep -aqF "$work/" "$environ" 2>/dev/null && kill -KILL "${environ//[^0-9]/}" 2>/dev/null
  done
  rm -rf "$work"
  exit 130
}
trap stop INT TERM HUP
trap 'rm -rf "$work"' EXIT
status=0
wait "$child" || status=$?

after=$(stat -c '%n %a %U' "${shared[@]}" 2>/dev/null || true)
if [[ $before != "$after" ]]; then
  echo "run-unit: the suite changed a shared folder:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  status=1
fi
exit "$status"
