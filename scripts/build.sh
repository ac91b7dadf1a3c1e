#!/usr/bin/env bash
# Configures and builds one build folder: build.sh FOLDER [cmake options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
shift
# Paths relative to the checkout let repeated runs from fresh clones hit the cache.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/byteloupe-ccache}"
cmake -S "$top" -B "$top/$folder" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@" > "$top/$folder.configure.log" 2>&1 ||
    { cat "$top/$folder.configure.log"; exit 1; }
cmake --build "$top/$folder"
