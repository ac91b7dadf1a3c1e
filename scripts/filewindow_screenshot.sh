#!/usr/bin/env bash
# Takes a screenshot of a file window showing a 1 MiB file under a virtual X
# server: the window's own picture and the whole screen.
#   scripts/filewindow_screenshot.sh BUILD_DIR OUTPUT_DIR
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
    DOCUMENT_KEEP_OPEN=1 "$0" "$1" "$2/filewindow-window.png" &
    viewer=$!
    sleep 3
    import -window root "$2/filewindow-screen.png"
    kill $viewer' "$build/src/ReferenceDocumentQT/filewindow_screenshot" "$home/sample.bin" "$out"
echo "$out/filewindow-window.png $out/filewindow-screen.png"
