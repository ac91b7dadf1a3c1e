#!/usr/bin/env bash
# Takes a screenshot of the grammar window over the PNG fixture under a
# virtual X server, and one of the screen with each of its refusal boxes up
# (a save whose grammar would read back otherwise, a negative length).
#   scripts/grammardocument_screenshot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home" XDG_DATA_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
shot="$build/src/GrammarDocumentQT/grammardocument_screenshot"
xvfb-run -a -s "-screen 0 1280x800x24" "$shot" "$out/grammardocument.png"
echo "$out/grammardocument.png"
for box in saverefusal length; do
    xvfb-run -a -s "-screen 0 1280x800x24" "$shot" "$out/grammardocument-$box.png" "$box"
    echo "$out/grammardocument-$box.png"
done
