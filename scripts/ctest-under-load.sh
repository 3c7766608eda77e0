#!/usr/bin/env bash
# Runs the C++ suite N times in a row (6 unless given) as the test command runs it, while eight
# busy loops load the machine; stops at the first failing run. A check for tests that fail at
# random on a loaded machine; not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-6}"
[ -x build/pavo-mail ] || scripts/build.sh
loops=()
for _ in $(seq 8); do (exec timeout 7200 sh -c 'while :; do :; done') & loops+=($!); done
trap 'kill "${loops[@]}" 2>/dev/null || true' EXIT
for run in $(seq "$runs"); do
  start=$(date +%s)
  log="$(mktemp)"
  if scripts/home-untouched.sh scripts/tmpdir-clean.sh bash -c \
    'cd build && xvfb-run -a --server-args="-screen 0 1280x800x24 -noreset" ctest --output-on-failure -j8' >"$log" 2>&1; then
    echo "run $run: passed in $(($(date +%s) - start)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
    rm -f "$log"
  else
    echo "run $run: FAILED in $(($(date +%s) - start)) s (log: $log)"
    grep -A20 "The following tests FAILED" "$log" || tail -20 "$log"
    exit 1
  fi
done
