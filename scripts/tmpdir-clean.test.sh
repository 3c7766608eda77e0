#!/usr/bin/env bash
# Checks scripts/tmpdir-clean.sh itself: a command that leaves processes running (one found by its
# TMPDIR, one that changed its TMPDIR but keeps a HOME inside the folder and ignores SIGTERM) and
# a file fails, with both named and ended; a command whose last process ends a moment after it
# passes, and a process of another TMPDIR is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d "${TMPDIR:-/tmp}/pavo-tmpdir-clean-test-XXXXXX")"
# Every process of this test carries this mark, so that the cleanup below ends only its own ones
# (a pid that was ended already may name another process by then).
export PAVO_TMPDIR_CLEAN_TEST="$work"
outsider=
cleanup() {
  local pid
  for pid in $outsider $(cat "$work"/*.pid 2>/dev/null); do
    if grep -qzx "PAVO_TMPDIR_CLEAN_TEST=$work" "/proc/$pid/environ" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: tmpdir-clean.sh self-test: $*" >&2
  exit 1
}

# Whether process $1 runs (a zombie waiting for its parent has ended).
alive() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat:0:1}" != Z ]
}

# Leaves two processes and a folder behind.
status=0
scripts/tmpdir-clean.sh bash -c '
  sleep 300 >/dev/null 2>&1 &
  echo $! >"$1/plain.pid"
  mkdir "$TMPDIR/home"
  HOME="$TMPDIR/home" TMPDIR=/ bash -c "trap \"\" TERM; exec sleep 300" >/dev/null 2>&1 &
  echo $! >"$1/stubborn.pid"
' _ "$work" 2>"$work/left.err" || status=$?
plain="$(cat "$work/plain.pid")"
stubborn="$(cat "$work/stubborn.pid")"
[ "$status" -ne 0 ] || fail "a command that left processes running passed"
grep -q "left these processes running" "$work/left.err" || fail "no process reported: $(cat "$work/left.err")"
grep -qx "$plain sleep 300 " "$work/left.err" || fail "the leftover $plain not named: $(cat "$work/left.err")"
grep -qx "$stubborn sleep 300 " "$work/left.err" || fail "the leftover $stubborn with its HOME in the folder not named: $(cat "$work/left.err")"
grep -qx "home d" "$work/left.err" || fail "the folder left behind not named: $(cat "$work/left.err")"
! alive "$plain" || fail "the leftover $plain still runs"
! alive "$stubborn" || fail "the leftover $stubborn that ignores SIGTERM still runs"

# Leaves nothing for long, beside a process of another TMPDIR.
TMPDIR="$work" sleep 300 >/dev/null 2>&1 &
outsider=$!
disown "$outsider"
status=0
scripts/tmpdir-clean.sh bash -c 'sleep 1 >/dev/null 2>&1 &' 2>"$work/clean.err" || status=$?
[ "$status" -eq 0 ] || fail "a command whose last process ended a moment later failed: $(cat "$work/clean.err")"
[ ! -s "$work/clean.err" ] || fail "unexpected report: $(cat "$work/clean.err")"
alive "$outsider" || fail "a process of another TMPDIR was ended"
echo "tmpdir-clean.sh: leftover processes and files are reported and ended"
