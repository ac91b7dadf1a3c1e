#!/usr/bin/env bash
# Installs what is missing, builds and starts the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -x build/src/byteloupe ]; then
    exec build/src/byteloupe "$@"
fi
echo "The engine and its tests are built; the program itself does not exist yet."
