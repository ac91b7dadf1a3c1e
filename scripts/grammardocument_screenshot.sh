#!/usr/bin/env bash
# Takes a screenshot of the grammar window over the PNG fixture under a
# virtual X server.
#   scripts/grammardocument_screenshot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home" XDG_DATA_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" "$build/src/GrammarDocumentQT/grammardocument_screenshot" "$out/grammardocument.png"
echo "$out/grammardocument.png"
