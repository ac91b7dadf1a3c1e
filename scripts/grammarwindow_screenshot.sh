#!/usr/bin/env bash
# Takes a screenshot of a file window with a grammar applied under a virtual X
# server (results tree beside the coloured bytes): the window's own picture
# and the whole screen.
#   scripts/grammarwindow_screenshot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    DOCUMENT_KEEP_OPEN=1 "$0" "$1" "$2/grammarwindow-window.png" &
    viewer=$!
    sleep 6
    import -window root "$2/grammarwindow-screen.png"
    kill $viewer' "$build/src/ReferenceDocumentQT/grammarwindow_screenshot" "$home" "$out"
echo "$out/grammarwindow-window.png $out/grammarwindow-screen.png"
