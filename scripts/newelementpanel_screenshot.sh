#!/usr/bin/env bash
# A picture of the new element panel under a virtual X server.
#   scripts/newelementpanel_screenshot.sh BUILD_DIR OUTPUT.png
set -euo pipefail
build=${1:?build folder}
out=${2:?output picture}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" "$build/src/ReferenceDocumentQT/newelementpanel_screenshot" "$out"
echo "$out"
