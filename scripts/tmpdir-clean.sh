#!/usr/bin/env bash
# Runs the given command with a fresh, empty TMPDIR of its own and fails when the command left
# anything in it (sandbox homes with session tokens and mail databases, browser profiles,
# sockets), or left a process of its own running (a sandbox daemon, a browser, an identity
# service, pavo-mail). Such processes are found by their environment: each names the folder, as
# its TMPDIR or as a HOME, TMPDIR or other path inside it that a test gave it. They are listed,
# ended, and the run fails. The folder itself is removed afterwards either way.
set -euo pipefail
base="${TMPDIR:-/tmp}"
fresh="$(mktemp -d "$base/pavo-tmpdir-check-XXXXXX")"
chmod 1777 "$fresh"  # shared like the system's own: C++ tests run clients as another uid

# Whether process $1 has an environment variable whose value is the folder or a path inside it.
# Processes of other users are read too when this runs as root (tests run clients as another uid).
names_folder() {
  local entry
  [ "$1" != "$$" ] || return 1
  while IFS= read -r -d '' entry; do
    case "${entry#*=}" in
      "$fresh" | "$fresh"/*) return 0 ;;
    esac
  done 2>/dev/null <"/proc/$1/environ"
  return 1
}

# Sets `running` to the processes the command left: read in this shell itself, so that none of
# this script's own helpers is among them (nor any process of another run with its own folder).
find_running() {
  local dir
  running=()
  for dir in /proc/[0-9]*; do
    if names_folder "${dir#/proc/}"; then running+=("${dir#/proc/}"); fi
  done
}

# Waits up to $1 seconds for the processes left to end; `running` holds those still there.
settle() {
  local until=$((${EPOCHREALTIME//[!0-9]/} + $1 * 1000000))
  for (( ; ; )); do
    find_running
    if [ "${#running[@]}" -eq 0 ] || [ "${EPOCHREALTIME//[!0-9]/}" -ge "$until" ]; then return 0; fi
    sleep 0.1
  done
}

# Sends $1 to every process left; those that ended meanwhile (or whose pid now names someone
# else's process) are left alone.
signal_running() {
  local pid
  for pid in "${running[@]}"; do
    if names_folder "$pid"; then kill "-$1" "$pid" 2>/dev/null || true; fi
  done
}

status=0
TMPDIR="$fresh" "$@" || status=$?
# A C++ test process's folder goes a moment after the process (its remover waits for the end).
for _ in $(seq 100); do
  [ -z "$(ls -A "$fresh")" ] && break
  sleep 0.1
done
left="$(find "$fresh" -mindepth 1 -maxdepth 2 -printf '%P %y\n' 2>/dev/null | LC_ALL=C sort || true)"

# A process may still be on its way out (a browser asked to close, a folder's remover): give
# them a moment.
settle 3
if [ "${#running[@]}" -gt 0 ]; then
  echo "FAILED: '$*' left these processes running (ended now):" >&2
  for pid in "${running[@]}"; do
    printf '%s %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)" >&2
  done
  # Ended so that nothing is left on the machine: asked first, then killed; a process that
  # started another meanwhile (a shell restarting its daemon) is looked at again.
  for signal in TERM KILL KILL KILL; do
    signal_running "$signal"
    settle 2
    [ "${#running[@]}" -eq 0 ] && break
  done
  if [ "${#running[@]}" -gt 0 ]; then
    echo "FAILED: these could not be ended: ${running[*]}" >&2
  fi
  [ "$status" -ne 0 ] || status=1
fi

if [ -n "$left" ]; then
  echo "FAILED: '$*' left this in its TMPDIR:" >&2
  printf '%s\n' "$left" | head -50 >&2
  [ "$status" -ne 0 ] || status=1
fi
rm -rf "$fresh"
exit "$status"
