#!/usr/bin/env bash
# Starts the program with one file under a virtual X server, as a user would,
# and takes a picture of the whole screen.
#   scripts/program_screenshot.sh BUILD_DIR OUTPUT_PNG
set -euo pipefail
build=${1:?build folder}
out=${2:?output picture}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/runtime" && chmod 700 "$home/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime"
export TMPDIR="$home"
unset QT_QPA_PLATFORM
# A small PNG-like file: signature, a header chunk, then counting bytes.
python3 -c '
import sys
head = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x01\x00\x00\x00\x00\xc0\x08\x06\x00\x00\x00"
body = bytes(i % 256 for i in range(8192))
open(sys.argv[1], "wb").write(head + body)' "$home/picture.png"
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    "$0" "$1" &
    program=$!
    sleep 5
    import -window root "$2"
    kill $program' "$build/byteloupe" "$home/picture.png" "$out"
echo "$out"
