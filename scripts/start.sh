#!/usr/bin/env bash
# Starts PAVO Mail. Without a real e-mail daemon (EMAIL_BIN unset and no `email` on PATH) it
# uses the sandbox daemon; when the build signs in at the sandbox identity service, that
# service is started here too (and stopped again when the window closes).
#
# SIGTERM, SIGINT and SIGHUP sent to this script are passed on to the app, which closes its window
# as it does when it gets them itself; once it has ended, the identity service and a sandbox
# daemon that the app started in this run are stopped too, and the status is the app's. (A window
# closed by the user leaves that daemon running, as the app always does.)
#
# With either sandbox service the app runs in a sandbox folder (PAVO_DEMO_DIR, default
# build/demo): its HOME and XDG folders point there, so the session, the registered client,
# the browser agent and office files, the mail database, the owner and token files, the
# Chromium profile and downloads all stay inside it, and the user's real ~/.pavo, ~/.mail-mcp
# and ~/.cache are never read or written. Only the opener (the system browser for the sign-in,
# or PAVO_OPENER) runs with the real HOME.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
[ -x build/pavo-mail ] || scripts/build.sh

sandbox_daemon=0
if [ -z "${EMAIL_BIN:-}" ] && ! command -v email >/dev/null 2>&1; then
  export EMAIL_BIN="$ROOT/tools/sandbox/email"
  sandbox_daemon=1
  echo "start.sh: no e-mail daemon configured; using the sandbox daemon ($EMAIL_BIN)" >&2
fi

# The issuer the app will use: a dev build honours PAVO_SANDBOX_ISSUER_URL.
issuer="${PAVO_SANDBOX_ISSUER_URL:-}"
if [ -z "$issuer" ]; then
  issuer="$(sed -n 's/.*ISSUER_URL = "\(.*\)";/\1/p' build/generated/pavo_issuer.hpp 2>/dev/null || true)"
fi
sandbox_identity=0
if [[ "$issuer" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
  sandbox_identity=1
  identity_port="${BASH_REMATCH[1]}"
fi

if ((sandbox_daemon || sandbox_identity)); then
  demo="${PAVO_DEMO_DIR:-$ROOT/build/demo}"
  mkdir -p "$demo"
  demo="$(cd "$demo" && pwd)"
  chmod 700 "$demo"
  mkdir -p "$demo/home/.config" "$demo/home/.cache" "$demo/home/.local/share" "$demo/home/.local/state" "$demo/home/Downloads" "$demo/bin"

  # The opener leaves the sandbox: the user's own browser, with the user's own HOME and settings.
  opener="${PAVO_OPENER:-xdg-open}"
  {
    echo '#!/bin/sh'
    echo '# Written by scripts/start.sh: runs the opener with the real HOME and XDG folders.'
    printf 'HOME=%q; export HOME\n' "$HOME"
    for var in XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_DOWNLOAD_DIR; do
      if [ -n "${!var+set}" ]; then printf '%s=%q; export %s\n' "$var" "${!var}" "$var"; else echo "unset $var"; fi
    done
    printf 'exec %q "$@"\n' "$opener"
  } >"$demo/bin/open-outside"
  chmod 755 "$demo/bin/open-outside"
  export PAVO_OPENER="$demo/bin/open-outside"

  # X clients find their cookie through HOME unless told otherwise.
  if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then export XAUTHORITY="$HOME/.Xauthority"; fi

  export HOME="$demo/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
  export XDG_STATE_HOME="$HOME/.local/state" XDG_DOWNLOAD_DIR="$HOME/Downloads"
  # Paths that could point outside the sandbox take their defaults under the sandbox HOME.
  unset PAVO_SESSION_PATH PAVO_BRIDGE_STATE_DIR PAVO_OFFICE_ACCOUNT_PATH MAIL_MCP_DB_PATH MAIL_MCP_GUI_SESSION_PATH MAIL_SANDBOX_DOWNLOAD_DIR
  # Its own GUI port, so a real daemon on the default port is never asked.
  export MAIL_MCP_GUI_HTTP_ADDR="${MAIL_MCP_GUI_HTTP_ADDR:-127.0.0.1:19854}"
  echo "start.sh: sandbox mode: every file the app and the sandbox services write is kept in $demo" >&2
  echo "PAVO Mail sandbox folder: $demo"
fi

# The uid of the program listening on 127.0.0.1 (or on every address) at port $1, from the
# kernel's socket tables; nothing when none is found.
listener_uid() {
  local port
  port="$(printf '%04X' "$1")"
  awk -v port="$port" '$4 == "0A" {
    split($2, local_end, ":")
    address = local_end[1]
    if (local_end[2] == port && (address == "0100007F" || address ~ /^0+$/ || address == "0000000000000000FFFF00000100007F")) { print $8; exit }
  }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Waits for the child $1 to end, also when a signal caught meanwhile (below) interrupts the
# wait; returns its status.
trapped=0
wait_for() {
  local status
  for (( ; ; )); do
    trapped=0
    wait "$1" && status=0 || status=$?
    ((trapped)) || return "$status"
  done
}

identity_pid=""
cleanup() {
  # Wait until the service has let go of its port: a start right after this one must find the
  # port free and start its own service, not take a service that is about to end for a live one.
  if [ -n "$identity_pid" ]; then
    kill "$identity_pid" 2>/dev/null || true
    wait_for "$identity_pid" || true
  fi
}
trap cleanup EXIT
if ((sandbox_identity)) && [ -f tools/sandbox/identity/server.mjs ]; then
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$identity_port") 2>/dev/null; then
    echo "start.sh: starting the sandbox identity service on $issuer" >&2
    # Its registered clients and tokens are kept in the sandbox folder, as a real service keeps
    # them: the client the app saved at the first sign-in still signs in at the next start.
    node tools/sandbox/identity/server.mjs --port "$identity_port" --data-dir "$demo/identity" >/dev/null &
    identity_pid=$!
    for _ in $(seq 1 50); do
      (exec 3<>"/dev/tcp/127.0.0.1/$identity_port") 2>/dev/null && break
      sleep 0.1
    done
  else
    # Something listens there already. Signing in hands the identity service the sign-in code
    # and the tokens: only a service of this user is taken (the port is the same for everybody).
    owner="$(listener_uid "$identity_port")"
    if [ "$owner" != "$(id -u)" ]; then
      echo "start.sh: 127.0.0.1:$identity_port, the sandbox identity service's port, is held by a program of another user (uid ${owner:-unknown}); PAVO Mail was not started. Stop that program, or set PAVO_SANDBOX_ISSUER_URL to http://127.0.0.1:<a free port>" >&2
      exit 1
    fi
  fi
fi

# The sandbox daemons of this sandbox folder: processes of this user running "$EMAIL_BIN daemon"
# with this HOME and GUI address. One per line.
sandbox_daemons() {
  local dir i found
  local -a args environ
  for dir in /proc/[0-9]*; do
    [ -O "$dir" ] || continue
    mapfile -d '' -t args 2>/dev/null <"$dir/cmdline" || continue
    found=0
    for ((i = 0; i + 1 < ${#args[@]}; i++)); do
      if [ "${args[i]}" = "$EMAIL_BIN" ] && [ "${args[i + 1]}" = daemon ]; then found=1; fi
    done
    ((found)) || continue
    mapfile -d '' -t environ 2>/dev/null <"$dir/environ" || continue
    found=0
    for i in "${environ[@]}"; do
      case "$i" in "HOME=$HOME" | "MAIL_MCP_GUI_HTTP_ADDR=$MAIL_MCP_GUI_HTTP_ADDR") found=$((found + 1)) ;; esac
    done
    if ((found == 2)); then echo "${dir#/proc/}"; fi
  done
  return 0
}

# Whether process $1 still runs (one that has ended but was not yet collected by its parent has not).
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat="${stat##*) }"
  [ "${stat:0:1}" != Z ]
}

# Stops the sandbox daemons that were not running before the app started (those of $daemons_before):
# asked to end (they write their pending changes first), killed when still there after 10 s.
stop_new_sandbox_daemons() {
  local pid old new=()
  for pid in $(sandbox_daemons); do
    for old in "${daemons_before[@]}"; do [ "$pid" != "$old" ] || continue 2; done
    new+=("$pid")
  done
  ((${#new[@]})) || return 0
  kill -TERM "${new[@]}" 2>/dev/null || true
  local left=("${new[@]}")
  for _ in $(seq 1 100); do
    new=("${left[@]}")
    left=()
    for pid in "${new[@]}"; do
      if running "$pid"; then left+=("$pid"); fi
    done
    ((${#left[@]})) || return 0
    sleep 0.1
  done
  kill -KILL "${left[@]}" 2>/dev/null || true
}

daemons_before=()
if ((sandbox_daemon)); then mapfile -t daemons_before < <(sandbox_daemons); fi

# SIGTERM, SIGINT and SIGHUP go to the app, each time one comes (a second one ends its browser at
# once). The app runs in a session of its own, so that a signal sent to this script's whole process
# group (a terminal's Ctrl+C, `timeout`) reaches it once, through here. Bash runs a trap only
# between commands, so the app runs in the background and is waited for.
app_pid=""
held=()
signalled=""
on_signal() {
  trapped=1
  signalled="$1"
  if [ -n "$app_pid" ]; then
    kill -s "$1" "$app_pid" 2>/dev/null || true
  else
    held+=("$1")
  fi
}
trap 'on_signal TERM' TERM
trap 'on_signal INT' INT
trap 'on_signal HUP' HUP
# A terminal's Ctrl+\ no longer reaches the app itself either: it is passed on too.
trap 'on_signal QUIT' QUIT
# A job started in the background would have SIGINT and SIGQUIT ignored, and /dev/null as its
# input: it keeps this script's input (when there is one) and the signals' usual effect.
launch() {
  trap - INT QUIT
  exec setsid --wait build/pavo-mail "$@"
}
if { : <&0; } 2>/dev/null; then launch "$@" <&0 & else launch "$@" & fi
app_pid=$!
for signal in "${held[@]}"; do kill -s "$signal" "$app_pid" 2>/dev/null || true; done
status=0
wait_for "$app_pid" || status=$?
app_pid=""
if [ -n "$signalled" ] && ((sandbox_daemon)); then stop_new_sandbox_daemons; fi
exit "$status"
