#!/bin/sh
# mapfile: under a limit of the address space (ulimit -v) results lists take
# smaller rooms; a mapping still succeeds, and one whose results outgrow the
# room stops at the memory bound with the results found so far.
# Usage: mapfile_limit_test.sh MAPFILE GRAMMAR
mapfile=$1
grammar=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 1048576 /dev/zero > "$work/records.bin"
head -c 41943040 /dev/zero > "$work/big.bin"
ulimit -v 4000000 || { echo "no address space limit here"; exit 0; }
"$mapfile" -q "$grammar" "$work/records.bin" > "$work/out" 2>&1
code=$?
if [ $code -ne 0 ] || ! grep -q "mapped, .* 327682 results" "$work/out"; then
    echo "status $code"; cat "$work/out"; exit 1
fi
"$mapfile" -q "$grammar" "$work/big.bin" > "$work/out" 2>&1
code=$?
if [ $code -ne 4 ] || ! grep -q "Mapping stopped because its results would outgrow the memory" "$work/out" ||
    ! grep -q "stopped at the memory bound" "$work/out"; then
    echo "status $code"; cat "$work/out"; exit 1
fi
exit 0
