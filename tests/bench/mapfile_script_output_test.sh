#!/bin/sh
# mapfile: what a grammar's Python and Lua scripts print during the mapping
# reaches standard error as the program's log shows it, and under a UTF-8
# locale a Python script's default encoding is UTF-8, as under python3.
# Usage: mapfile_script_output_test.sh MAPFILE
mapfile=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 4 /dev/zero > "$work/data.bin"
. "$(dirname "$0")/script_grammar.sh"
script_grammar "$work/talking.grammar" Talking Python Python "import locale
open('$work/written', 'w').write('\u00e9')
print('python prints', locale.getpreferredencoding(False))" Lua Lua "print('lua prints', 7)"
failed=0
env -u LC_ALL -u LC_CTYPE LANG=C.UTF-8 "$mapfile" -q "$work/talking.grammar" "$work/data.bin" > "$work/out" 2>&1
for expected in "info PYT 4000: Python: 'python prints UTF-8'" "info LUA 4000: Lua: 'lua prints	7'"; do
    grep -qF "$expected" "$work/out" || { echo "no line \"$expected\""; failed=1; }
done
[ "$(od -An -tx1 "$work/written" 2>/dev/null | tr -d ' ')" = "c3a9" ] ||
    { echo "the script's file holds: $(od -An -tx1 "$work/written" 2>/dev/null)"; failed=1; }
[ $failed = 0 ] || cat "$work/out"
exit $failed
