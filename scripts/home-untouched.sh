#!/usr/bin/env bash
# Runs the given command and fails when it created, changed or removed anything in the runner's own
# ~/.pavo folder (both $HOME's and the home folder the user database names, when they differ). Tests
# work in temporary home folders; the real session and client files of whoever runs them stay alone.
set -euo pipefail
homes=()
[ -n "${HOME:-}" ] && homes+=("$HOME")
account_home="$(getent passwd "$(id -u)" | cut -d: -f6 || true)"
[ -n "$account_home" ] && [ "$account_home" != "${HOME:-}" ] && homes+=("$account_home")

snapshot() {
  local home
  for home in "${homes[@]}"; do
    if [ -e "$home/.pavo" ]; then
      find "$home/.pavo" -printf '%p %y %m %s %T@\n'
    else
      echo "$home/.pavo absent"
    fi
  done | LC_ALL=C sort
}

before="$(snapshot)"
status=0
"$@" || status=$?
after="$(snapshot)"
if [ "$before" != "$after" ]; then
  echo "FAILED: the tests changed the runner's own ~/.pavo:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
