#!/usr/bin/env bash
# Takes a screenshot of the find dialog after a text search under a virtual
# X server: the window's own picture and the whole screen.
#   scripts/finddialog_screenshot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    FINDDIALOG_KEEP_OPEN=1 "$0" "$1/finddialog.png" &
    viewer=$!
    sleep 3
    import -window root "$1/finddialog_screen.png"
    kill $viewer' "$build/src/FindDialog/finddialog_screenshot" "$out"
echo "$out/finddialog.png $out/finddialog_screen.png"
