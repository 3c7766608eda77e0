#!/usr/bin/env bash
# Configures and builds build/pavo-mail (the web build runs inside the CMake build).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build build -j"$(nproc)"
