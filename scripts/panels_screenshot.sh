#!/usr/bin/env bash
# Pictures of the data panel, the histogram and the checksum panel over one
# file under a virtual X server.
#   scripts/panels_screenshot.sh BUILD_DIR OUTPUT_DIR [FILE]
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
file=${3:-}
if [ -z "$file" ]; then
    file="$out/sample.bin"
    # Text, a colour, a float and random bytes, so that every panel shows something.
    { printf 'Byteloupe panels'; printf '\x3f\xf0\x00\x00\x00\x00\x00\x00\x40\x80\xc0\x20'
      printf 'The quick brown fox jumps over the lazy dog. %.0s' 1 2 3 4 5 6 7 8
      head -c 4096 /dev/urandom; } > "$file"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" "$build/src/panels_screenshot" "$file" "$out"
echo "$out/datapanel.png $out/histogram.png $out/checksums.png"
