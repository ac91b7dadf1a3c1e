#!/usr/bin/env bash
# Takes a screenshot of a file window with the find window and the data panel
# open beside it under a virtual X server: the window and the whole screen.
#   scripts/filewindow_tools_screenshot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
# 1 MiB: a text header, then counting bytes.
python3 -c '
import sys
head = b"Byteloupe sample file\x00\x01\x02\x03" * 4
body = bytes(i % 256 for i in range(1048576 - len(head)))
open(sys.argv[1], "wb").write(head + body)' "$home/sample.bin"
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    DOCUMENT_KEEP_OPEN=1 "$0" "$1" "$2/filewindow-tools-window.png" tools &
    viewer=$!
    sleep 6
    import -window root "$2/filewindow-tools-screen.png"
    kill $viewer' "$build/src/ReferenceDocumentQT/filewindow_screenshot" "$home/sample.bin" "$out"
echo "$out/filewindow-tools-window.png $out/filewindow-tools-screen.png"
