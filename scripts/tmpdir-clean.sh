#!/usr/bin/env bash
# Runs the given command with a fresh, empty TMPDIR of its own and fails when the command left
# anything in it (sandbox homes with session tokens and mail databases, browser profiles,
# sockets). The folder itself is removed afterwards either way.
set -euo pipefail
base="${TMPDIR:-/tmp}"
fresh="$(mktemp -d "$base/pavo-tmpdir-check-XXXXXX")"
chmod 1777 "$fresh"  # shared like the system's own: C++ tests run clients as another uid
status=0
TMPDIR="$fresh" "$@" || status=$?
# A C++ test process's folder goes a moment after the process (its remover waits for the end).
for _ in $(seq 100); do
  [ -z "$(ls -A "$fresh")" ] && break
  sleep 0.1
done
left="$(find "$fresh" -mindepth 1 -maxdepth 2 -printf '%P %y\n' 2>/dev/null | LC_ALL=C sort || true)"
if [ -n "$left" ]; then
  echo "FAILED: '$*' left this in its TMPDIR:" >&2
  printf '%s\n' "$left" | head -50 >&2
  [ "$status" -ne 0 ] || status=1
fi
rm -rf "$fresh"
exit "$status"
