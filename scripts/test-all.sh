#!/usr/bin/env bash
# Runs every test: C++ unit and process tests (CTest), page lint, type check and unit tests
# (Vitest), and the end-to-end tests against the real window under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/pavo-mail ] || scripts/build.sh
npm run --silent lint
npm run --silent typecheck
# The check that every test run below leaves its TMPDIR empty and no process of its own running.
scripts/tmpdir-clean.test.sh
# Tests that start the sandbox daemon remove its folder (session token, mail database) again and
# stop it.
scripts/tmpdir-clean.sh npx vitest run --passWithNoTests
# Longer randomized runs of the page's binding message reader and of the debugging port's
# readers (each bounded in time).
scripts/home-untouched.sh env PAVO_FUZZ_SECONDS="${PAVO_FUZZ_SECONDS:-20}" build/window_shell/window_shell_tests \
  --gtest_filter='BindingMessage.Randomized*:ProxyFuzz.*' --gtest_brief=1
# Browser tests need a display: one Xvfb for the whole CTest run, kept as it is when its last
# client leaves (-noreset): a server that resets then drops the browsers that connect meanwhile,
# which end at once ("Missing X server"). No test may write into the runner's own ~/.pavo, and
# none may leave anything in TMPDIR or a process running.
scripts/home-untouched.sh scripts/tmpdir-clean.sh bash -c 'cd build && xvfb-run -a --server-args="-screen 0 1280x800x24 -noreset" ctest --output-on-failure -j"$(nproc)"'
# Each end-to-end file runs with an empty TMPDIR of its own, which it must leave empty: sandbox
# homes with session tokens and mail databases, browser profiles and sockets all go, also after a
# failing test, and so do the app, its browser, the daemons and identity services it started.
# Every file runs; the run fails when one of them failed or left something.
if [ -d e2e ] && ls e2e/*.test.mjs >/dev/null 2>&1; then
  xvfb-run -a --server-args="-screen 0 1280x800x24 -noreset" bash -c '
    status=0
    for file in e2e/*.test.mjs; do
      scripts/tmpdir-clean.sh node --test --test-concurrency=1 "$file" || status=1
    done
    exit "$status"'
fi
