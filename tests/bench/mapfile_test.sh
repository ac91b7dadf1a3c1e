#!/bin/sh
# mapfile: a full disk under -o ends with the engine's error and status 1,
# in both formats, never with an abort or a success.
# Usage: mapfile_test.sh MAPFILE TESTDATA
mapfile=$1
data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'GIF89a\001\000\001\000\000\000\000;' > "$work/small.gif"
status=0
for format in text xml; do
    MAPFILE_NO_SCRIPTS=1 "$mapfile" -f $format -o /dev/full "$data/grammars/gif.grammar" "$work/small.gif" \
        2> "$work/err"
    code=$?
    if [ $code -ne 1 ] || ! grep -q "failed" "$work/err"; then
        echo "$format: status $code"; cat "$work/err"; status=1
    fi
done
exit $status
