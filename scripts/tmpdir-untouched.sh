#!/usr/bin/env bash
# Runs the given command with a TMPDIR of its own, empty at the start, and fails when anything
# is left in it afterwards: every test removes what it made, also when it fails.
set -euo pipefail
tmp="$(mktemp -d "${TMPDIR:-/tmp}/pavo-tmpdir-check-XXXXXX")"
chmod 1777 "$tmp"  # shared like the system's own: tests run clients as another uid
status=0
TMPDIR="$tmp" "$@" || status=$?
# A test process's folders go a moment after the process itself (their remover waits for it).
for _ in $(seq 100); do
  [ -z "$(ls -A "$tmp")" ] && break
  sleep 0.1
done
if [ -n "$(ls -A "$tmp")" ]; then
  echo "FAILED: the tests left this in TMPDIR:" >&2
  ls -lA "$tmp" >&2
  [ "$status" -ne 0 ] || status=1
fi
rm -rf "$tmp"
exit "$status"
