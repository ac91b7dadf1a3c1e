#!/bin/sh
# mapfile: what a grammar's Python and Lua scripts print during the mapping
# reaches standard error as the program's log shows it, and under a UTF-8
# locale a Python script's default encoding is UTF-8, as under python3.
# Usage: mapfile_script_output_test.sh MAPFILE
mapfile=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 4 /dev/zero > "$work/data.bin"
cat > "$work/talking.grammar" <<END
<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Talking" start="id:1">
        <structure name="Main" id="1">
            <scriptelement name="Python" id="2">
                <script name="python">
                    <source language="Python">
import locale
open('$work/written', 'w').write('\u00e9')
print('python prints', locale.getpreferredencoding(False))
</source>
                </script>
            </scriptelement>
            <scriptelement name="Lua" id="3">
                <script name="lua">
                    <source language="Lua">print('lua prints', 7)</source>
                </script>
            </scriptelement>
            <number name="Tail" id="4" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
END
failed=0
env -u LC_ALL -u LC_CTYPE LANG=C.UTF-8 "$mapfile" -q "$work/talking.grammar" "$work/data.bin" > "$work/out" 2>&1
for expected in "info PYT 4000: Python: 'python prints UTF-8'" "info LUA 4000: Lua: 'lua prints	7'"; do
    grep -qF "$expected" "$work/out" || { echo "no line \"$expected\""; failed=1; }
done
[ "$(od -An -tx1 "$work/written" 2>/dev/null | tr -d ' ')" = "c3a9" ] ||
    { echo "the script's file holds: $(od -An -tx1 "$work/written" 2>/dev/null)"; failed=1; }
[ $failed = 0 ] || cat "$work/out"
exit $failed
