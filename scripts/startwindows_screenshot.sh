#!/usr/bin/env bash
# Pictures of the preferences dialog, the start windows and the about panel
# under a virtual X server: each window's own picture, and the whole screen
# with the welcome window and the about panel.
#   scripts/startwindows_screenshot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    set -e
    build=$0 out=$1
    for page in 0 1 2 3; do
        "$build/src/Preferences/preferences_screenshot" "$out/preferences-$page.png" $page
    done
    for which in welcome firstrun about licenses; do
        "$build/src/Application/startwindows_screenshot" $which "$out/$which.png"
    done
    SCREENSHOT_KEEP_OPEN=1 "$build/src/Application/startwindows_screenshot" welcome "$out/welcome.png" &
    welcome=$!
    SCREENSHOT_KEEP_OPEN=1 "$build/src/Application/startwindows_screenshot" about "$out/about.png" &
    about=$!
    sleep 2
    import -window root "$out/screen.png"
    kill $welcome $about' "$build" "$out"
ls "$out"
