#!/usr/bin/env bash
# Takes a screenshot of the grammar tree of the PNG fixture beside the
# structure panel under a virtual X server.
#   scripts/grammartree_screenshot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" "$build/src/GrammarDocumentQT/grammartree_screenshot" "$out/grammartree.png"
echo "$out/grammartree.png"
