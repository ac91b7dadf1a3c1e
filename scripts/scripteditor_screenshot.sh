#!/usr/bin/env bash
# Pictures of the script editor under a virtual X server: the whole window
# with a few global scripts made from the sample scripts, and the class
# documentation column.
#   scripts/scripteditor_screenshot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
out=$(cd "$out" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# A scripts folder of its own, never the user's.
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" "$build/src/ScriptEditor/scripteditor_screenshot" "$out"
echo "$out/scripteditor.png $out/classbrowser.png"
