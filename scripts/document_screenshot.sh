#!/usr/bin/env bash
# Takes a screenshot of a test document window whose messages pane shows a
# few messages, under a virtual X server: the window's own picture and the
# whole screen.
#   scripts/document_screenshot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    DOCUMENT_KEEP_OPEN=1 "$0" "$1/document-window.png" &
    viewer=$!
    sleep 2
    import -window root "$1/document-screen.png"
    kill $viewer' "$build/src/ByteloupeDocument/document_screenshot" "$out"
echo "$out/document-window.png $out/document-screen.png"
