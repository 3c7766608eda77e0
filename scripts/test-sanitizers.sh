#!/usr/bin/env bash
# Builds the C++ code with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan and
# runs the CTest suite there, under Xvfb like scripts/test-all.sh. Undefined behaviour stops the
# test that hits it; leaks fail it at exit.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -DPAVO_SANITIZE=ON -DPAVO_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j"$(nproc)"
# asio's recycling coroutine-frame allocator frees with free() what g++ 12 allocated with the
# global operator new: harmless, but AddressSanitizer would stop on it.
export ASAN_OPTIONS=alloc_dealloc_mismatch=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
scripts/home-untouched.sh scripts/tmpdir-clean.sh bash -c 'cd build-asan && xvfb-run -a --server-args="-screen 0 1280x800x24 -noreset" ctest --output-on-failure -j"$(nproc)"'
