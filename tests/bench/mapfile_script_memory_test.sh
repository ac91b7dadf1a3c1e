#!/bin/sh
# mapfile: a script element that allocates without end stops at the memory
# bound with its language's memory error in the log; mapfile ends as usual,
# its peak below the bound plus what the program needs besides.
# Usage: mapfile_script_memory_test.sh MAPFILE
mapfile=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 16 /dev/zero > "$work/data.bin"
grammar() {  # LANGUAGE SOURCE
    cat > "$work/$1.grammar" <<END
<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Greedy" start="id:1">
        <structure name="Main" id="1">
            <scriptelement name="Greedy" id="2">
                <script name="greedy">
                    <source language="$1">
$2
</source>
                </script>
            </scriptelement>
            <number name="Tail" id="3" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
END
}
grammar Lua 'local t={} local s=string.rep("x",1024*1024) for i=1,100000 do t[i]=s..i end'
grammar Python 't = []
while True:
    t.append(bytearray(2 ** 20))'
bound=64
# A mapfile that ignored the bound stops here, not at the machine's memory.
ulimit -v 1500000 || { echo "no address space limit here"; exit 0; }
failed=0
for language in Lua Python; do
    case $language in
    Lua) error="not enough memory" ;;
    Python) error="MemoryError" ;;
    esac
    # The child's status and its peak resident memory in KiB.
    result=$(MAPFILE_MEMORY_BOUND_MIB=$bound python3 -c '
import resource, subprocess, sys
code = subprocess.call(sys.argv[1:], stdout=open(sys.argv[-1] + ".out", "w"), stderr=subprocess.STDOUT)
print(code if code >= 0 else 128 - code, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
' "$mapfile" -q "$work/$language.grammar" "$work/data.bin")
    mv "$work/data.bin.out" "$work/out"
    code=${result% *}
    peak=${result#* }
    # The interpreters, the program and the engine's libraries take about 60 MiB besides.
    if [ -z "$code" ] || [ $code -ge 128 ] || [ -z "$peak" ] || [ "$peak" -gt $(((bound + 128) * 1024)) ] ||
        ! grep -q "$error" "$work/out"; then
        echo "$language: status $code, peak ${peak:-unknown} KiB"; tail -c 3000 "$work/out"; failed=1
    fi
done
exit $failed
