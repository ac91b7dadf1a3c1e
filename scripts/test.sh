#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in the
# normal build, once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh

jobs=$(nproc)
# Each test's bound: far beyond the longest test under the sanitizers on a
# busy machine (minutes), so it ends only a test that hangs.
timeout=1200
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"

echo "== Build (RelWithDebInfo)"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== Tests"
(cd build && ctest --output-on-failure -j"$jobs" --timeout "$timeout")

echo "== Build (AddressSanitizer, UndefinedBehaviorSanitizer)"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DBYTELOUPE_SANITIZE=ON -DBYTELOUPE_ENGINE_ONLY=OFF
echo "== Tests under the sanitizers"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout "$timeout")
