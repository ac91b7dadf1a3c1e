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
# A custom element's script and a number's own script print too, in either
# language; the mapping succeeds.
cat > "$work/others.grammar" <<'END'
<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Others" start="id:1">
        <scripts>
            <script name="LuaPair" type="DataType" id="100">
                <source language="Lua">function parseByteRange(element, byteView, bytePos, byteLength, results)
    print('lua custom')
    return 1
end</source>
            </script>
            <script name="PyPair" type="DataType" id="101">
                <source language="Python">def parseByteRange(element, byteView, bytePos, byteLength, results):
    print('python custom')
    return 1</source>
            </script>
        </scripts>
        <structure name="Main" id="1">
            <custom name="LuaCustom" id="2" length="1" script="id:100"/>
            <custom name="PyCustom" id="3" length="1" script="id:101"/>
            <number name="LuaNumber" id="4" type="integer" length="1">
                <script name="luanumber" type="Element">
                    <source language="Lua">print('lua number')</source>
                </script>
            </number>
            <number name="PyNumber" id="5" type="integer" length="1">
                <script name="pynumber" type="Element">
                    <source language="Python">print('python number')</source>
                </script>
            </number>
        </structure>
    </grammar>
</rero>
END
"$mapfile" -q "$work/others.grammar" "$work/data.bin" > "$work/others" 2>&1
for expected in "info LUA 4000: Lua: 'lua custom'" "info PYT 4000: Python: 'python custom'" \
    "info LUA 4000: Lua: 'lua number'" "info PYT 4000: Python: 'python number'"; do
    grep -qF "$expected" "$work/others" || { echo "no line \"$expected\""; cat "$work/others"; failed=1; }
done
[ "$(od -An -tx1 "$work/written" 2>/dev/null | tr -d ' ')" = "c3a9" ] ||
    { echo "the script's file holds: $(od -An -tx1 "$work/written" 2>/dev/null)"; failed=1; }
[ $failed = 0 ] || cat "$work/out"
exit $failed
