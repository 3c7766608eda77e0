#!/usr/bin/env bash
# Starts PAVO Mail. Without a real e-mail daemon (EMAIL_BIN unset and no `email` on PATH) it
# uses the sandbox daemon; when the build signs in at the sandbox identity service, that
# service is started here too (and stopped again when the window closes).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
[ -x build/pavo-mail ] || scripts/build.sh

if [ -z "${EMAIL_BIN:-}" ] && ! command -v email >/dev/null 2>&1; then
  export EMAIL_BIN="$ROOT/tools/sandbox/email"
  echo "start.sh: no e-mail daemon configured; using the sandbox daemon ($EMAIL_BIN)" >&2
fi

issuer="$(sed -n 's/.*ISSUER_URL = "\(.*\)";/\1/p' build/generated/pavo_issuer.hpp 2>/dev/null || true)"
identity_pid=""
cleanup() {
  if [ -n "$identity_pid" ]; then kill "$identity_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
if [[ "$issuer" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] && [ -f tools/sandbox/identity/server.mjs ]; then
  port="${BASH_REMATCH[1]}"
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "start.sh: starting the sandbox identity service on $issuer" >&2
    node tools/sandbox/identity/server.mjs --port "$port" >/dev/null &
    identity_pid=$!
    for _ in $(seq 1 50); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      sleep 0.1
    done
  fi
fi

status=0
build/pavo-mail "$@" || status=$?
exit "$status"
