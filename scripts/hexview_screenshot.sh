#!/usr/bin/env bash
# Takes a screenshot of a hex view showing a file with a selection under a
# virtual X server: the window's own picture and the whole screen.
#   scripts/hexview_screenshot.sh BUILD_DIR OUTPUT_DIR [FILE]
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
file=${3:-}
if [ -z "$file" ]; then
    file="$out/sample.bin"
    # Text and binary bytes mixed, so both columns show something.
    { printf 'Byteloupe hex view sample: the quick brown fox jumps over the lazy dog. '
      head -c 512 /dev/urandom; printf 'END OF SAMPLE\n'; } > "$file"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    HEXVIEW_KEEP_OPEN=1 "$0" "$1" "$2/window.png" 40 150 &
    viewer=$!
    sleep 2
    import -window root "$2/screen.png"
    kill $viewer' "$build/src/HexEditor/hexview_screenshot" "$file" "$out"
echo "$out/window.png $out/screen.png"
