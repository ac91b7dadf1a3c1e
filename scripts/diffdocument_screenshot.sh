#!/usr/bin/env bash
# Takes a screenshot of a comparison window over two files that differ by a
# changed, an inserted and a deleted stretch, under a virtual X server: the
# window's own picture and the whole screen.
#   scripts/diffdocument_screenshot.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
python3 - "$out/reference.bin" "$out/candidate.bin" <<'PY'
import sys
text = b"Byteloupe comparison sample: the quick brown fox jumps over the lazy dog. " * 3
reference = bytearray(text + bytes(range(256)) + b"END OF SAMPLE\n")
candidate = bytearray(reference)
candidate[10:16] = b"COMPAR"           # changed bytes
candidate[120:120] = b"<inserted bytes>"  # inserted bytes
del candidate[300:340]                   # deleted bytes
open(sys.argv[1], "wb").write(reference)
open(sys.argv[2], "wb").write(candidate)
PY
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    DIFF_KEEP_OPEN=1 "$0" "$1" "$2" "$3/window.png" &
    viewer=$!
    sleep 4
    import -window root "$3/screen.png"
    kill $viewer' "$build/src/DiffDocumentQT/diffdocument_screenshot" "$out/reference.bin" "$out/candidate.bin" "$out"
echo "$out/window.png $out/screen.png"
