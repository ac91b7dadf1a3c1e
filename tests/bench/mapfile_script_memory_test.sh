#!/bin/sh
# mapfile: a script element that makes the process take memory without end,
# in any way a script can, stops at the memory bound with a message in the
# log: its language's memory error where the allocation is refused, or the
# memory watch's stop. mapfile ends as usual; its peak, less the peak of a
# script that takes nothing, stays below the bound plus a margin.
# Usage: mapfile_script_memory_test.sh MAPFILE
mapfile=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 16 /dev/zero > "$work/data.bin"
. "$(dirname "$0")/script_grammar.sh"
bound=256
watched="memory passed the bound"
# NAME LANGUAGE EXPECTED-LOG-PATTERN SOURCE: each way a script can take memory.
rows() {
    row lua-nothing Lua '' 'local x = 1'
    row lua-strings Lua 'not enough memory' \
        'local t={} local s=string.rep("x",1024*1024) for i=1,100000 do t[i]=s..i end'
    row lua-small-tables Lua 'not enough memory' 'local t={} for i=1,1e9 do t[i]={i} end'
    row lua-bytearray-fill Lua "not enough memory\|$watched" \
        'local a = korvanith.ByteArray() a:fillRange(0, 1024*1024*1024, "x", 1)'
    row lua-bytearray-fills Lua "not enough memory\|$watched" \
        'local t = {} for i = 1, 64 do local a = korvanith.ByteArray() a:fillRange(0, 16*1024*1024, "x", 1) t[i] = a end'
    row python-nothing Python '' 'x = 1'
    row python-bytearrays Python 'MemoryError' 't = []
while True:
    t.append(bytearray(2 ** 20))'
    row python-small-objects Python 'MemoryError' 't = []
while True:
    t.append((len(t), str(len(t))))'
    row python-mmap Python "MemoryError\|$watched" 'import mmap
m = mmap.mmap(-1, 2 ** 30)
for i in range(0, 2 ** 30, 4096):
    m[i] = 1'
    row python-bytearray-fill Python "MemoryError\|$watched" 'a = ByteArray()
a.fillRange(0, 2 ** 30, b"x")'
    row python-bytearray-fills Python "MemoryError\|$watched" 't = []
for i in range(64):
    a = ByteArray()
    a.fillRange(0, 2 ** 24, b"x")
    t.append(a)'
    row python-sqlite Python "MemoryError\|$watched" 'import sqlite3
db = sqlite3.connect(":memory:")
db.execute("create table t (b blob)")
for i in range(1024):
    db.execute("insert into t values (?)", (bytes(2 ** 20),))'
    row python-recursion Python 'MemoryError\|RecursionError' 'import sys
sys.setrecursionlimit(10 ** 7)
def f(n):
    return f(n + 1)
f(0)'
}
# A mapfile that ignored the bound stops here, not at the machine's memory.
ulimit -v 2500000 || { echo "no address space limit here"; exit 0; }
failed=0
row() {  # NAME LANGUAGE PATTERN SOURCE
    # MEMORY_ROWS: a pattern of the rows to run (the empty scripts always run).
    case $1 in *-nothing) ;; *) echo "$1" | grep -q "${MEMORY_ROWS:-.}" || return ;; esac
    script_grammar "$work/$1.grammar" Greedy Greedy "$2" "$4"
    # The child's status and its peak resident memory in KiB.
    result=$(MAPFILE_MEMORY_BOUND_MIB=$bound python3 -c '
import resource, subprocess, sys
code = subprocess.call(sys.argv[1:], stdout=open(sys.argv[-1] + ".out", "w"), stderr=subprocess.STDOUT)
print(code if code >= 0 else 128 - code, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
' "$mapfile" -q "$work/$1.grammar" "$work/data.bin")
    mv "$work/data.bin.out" "$work/$1.out"
    code=${result% *}
    peak=${result#* }
    case $1 in *-nothing) eval "base_$2=$peak"; return ;; esac
    eval "base=\$base_$2"
    # The bound, the watch's tolerance (a sixteenth) and what it may see late.
    if [ -z "$code" ] || [ "$code" -ge 128 ] || [ -z "$peak" ] ||
        [ $((peak - base)) -gt $(((bound + 48) * 1024)) ] || ! grep -q "$3" "$work/$1.out" ||
        grep -q "SystemError" "$work/$1.out"; then
        echo "FAILED $1: status $code, peak $((peak - base)) KiB above an empty script's"
        tail -c 1500 "$work/$1.out"
        failed=$((failed + 1))
    else
        echo "ok $1: status $code, peak $((peak - base)) KiB above an empty script's"
    fi
}
rows
echo "$failed rows failed"
[ $failed -eq 0 ]
