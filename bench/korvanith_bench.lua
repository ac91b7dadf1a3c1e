-- Benchmarks of the Lua scripting API, with plain-Lua baselines from the same run.
--
--     cd build/testtmp && ../korvanith_lua_host ../../bench/korvanith_bench.lua
--
-- 1. ByteView.readUnsignedInt called from a data-type script during a mapping
--    against string.byte arithmetic over a string in the same script.
-- 2. Walking N results of a mapping (N = 250 k, 500 k, 1 M) with
--    getPrevResult against a loop over a table of N small tables.
local K = korvanith
local folder = os.getenv("KORVANITH_TEST_OUT") or "."
local timings = folder .. "/korvanith_bench_reads.txt"

local GRAMMAR = [[<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Bench" start="id:1">
        <scripts>
            <script name="Reads" type="DataType" id="100">
                <source language="Lua">
function parseBitRange(element, byteView, start, length, results)
    local calls = 1000000
    local begin = os.clock()
    for _ = 1, calls do
        byteView:readUnsignedInt(0, 4, korvanith.ENDIAN_BIG)
    end
    local api = os.clock() - begin
    local data = string.rep("\0", 16)
    begin = os.clock()
    for _ = 1, calls do
        local a, b, c, d = data:byte(1, 4)
        local _ = ((a * 256 + b) * 256 + c) * 256 + d
    end
    local plain = os.clock() - begin
    local file = io.open("TIMINGS", "w")
    file:write(calls, " ", api, " ", plain, "\n")
    file:close()
    return length
end
</source>
            </script>
        </scripts>
        <structure name="Main" id="1" endian="big">
            <custom name="Reads" id="2" length="4" script="id:100"/>
            <number name="B" id="3" type="integer" length="1" repeatmax="unlimited"/>
        </structure>
    </grammar>
</rero>
]]

local function write(name, text)
    local file = assert(io.open(name, "wb"))
    file:write(text)
    file:close()
end

local grammarName = folder .. "/korvanith_bench.grammar"
write(grammarName, (GRAMMAR:gsub("TIMINGS", timings)))

local function mapped(count)
    local data = folder .. "/korvanith_bench.bin"
    write(data, string.rep("\0", 4 + count))
    local grammar = K.Grammar(nil)
    grammar:readFromFile(grammarName)
    local array = K.ByteArray()
    array:appendFile(data)
    local mapper = K.StructureMapper(grammar, array, nil)
    local begin = os.clock()
    local results = assert(mapper:process())
    return results, os.clock() - begin, grammar, array, mapper
end

local function rate(count, seconds)
    return string.format("%.2f M/s", count / seconds / 1e6)
end

local _, mapping = mapped(0)
local calls, api, plain = io.open(timings):read("*n", "*n", "*n")
print(string.format("readUnsignedInt from a data-type script: %s (%d calls, %.3f s); string.byte arithmetic: %s\n",
                    rate(calls, api), calls, api, rate(calls, plain)))

for _, count in ipairs({250000, 500000, 1000000}) do
    local results, mappingTime = mapped(count)
    local begin = os.clock()
    local walked = 0
    local result = results:getLastResult()
    while result do
        walked = walked + 1
        result = results:getPrevResult(result)
    end
    local walk = os.clock() - begin
    begin = os.clock()
    result = results:getLastResult()
    local sum = 0
    while result do
        sum = sum + result:getStartBytePos()
        result = results:getPrevResult(result)
    end
    local withStart = os.clock() - begin
    local list = {}
    for i = 1, walked do list[i] = {i, 8} end
    begin = os.clock()
    local baseline = 0
    for i = 1, #list do baseline = baseline + list[i][1] end
    local plainWalk = os.clock() - begin
    print(string.format("%d results (mapped in %.2f s): walk %s (%.3f s), with getStartBytePos %s; table loop %s\n",
                        walked, mappingTime, rate(walked, walk), walk, rate(walked, withStart),
                        rate(walked, plainWalk)))
    results, list = nil, nil
    collectgarbage()
end
