"""Benchmarks of the Python scripting API, with plain-Python baselines from the same run.

    PYTHONPATH=build/python /usr/bin/python3.11 bench/korvanith_bench.py

1. Iterating N results of a mapping (N = 250 k, 500 k, 1 M) against a loop
   over a list of N tuples.
2. ByteView.readUnsignedInt called from a data-type script during a mapping
   against struct.unpack_from over a bytes object in the same script.
"""
import builtins
import os
import tempfile
import time

import korvanith as K

GRAMMAR = """<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Bench" start="id:1">
        <scripts>
            <script name="Reads" type="DataType" id="100">
                <source language="Python">
import builtins
import struct
import time

def parseBitRange(element, byteView, start, length, results):
    calls = 200000
    begin = time.perf_counter()
    for _ in range(calls):
        byteView.readUnsignedInt(0, 4, ENDIAN_BIG)
    api = time.perf_counter() - begin
    data = bytes(16)
    begin = time.perf_counter()
    for _ in range(calls):
        struct.unpack_from(">I", data, 0)
    plain = time.perf_counter() - begin
    builtins.korvanithBenchReads = (calls, api, plain)
    return length
</source>
            </script>
        </scripts>
        <structure name="Main" id="1" endian="big">
            <custom name="Reads" id="2" length="4" script="id:100"/>
            <number name="B" id="3" type="integer" length="1" repeatmax="unlimited"/>
        </structure>
    </grammar>
</rero>
"""


def mapped(folder, count):
    data = os.path.join(folder, "bench-%d.bin" % count)
    with open(data, "wb") as file:
        file.write(bytes(4 + count))
    grammar = K.Grammar(None)
    grammar.readFromFile(os.path.join(folder, "bench.grammar"))
    array = K.ByteArray()
    array.appendFile(data)
    mapper = K.StructureMapper(grammar, array, None)
    return mapper, mapper.process()


def main():
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "bench.grammar"), "w") as file:
            file.write(GRAMMAR)
        for count in (250000, 500000, 1000000):
            mapper, results = mapped(folder, count)
            total = len(results.results())
            begin = time.perf_counter()
            seen = 0
            for _ in results.results():
                seen += 1
            api = time.perf_counter() - begin
            begin = time.perf_counter()
            starts = 0
            for result in results.results():
                starts += result.getStartBytePos()
            touched = time.perf_counter() - begin
            tuples = [(i, i, i) for i in range(total)]
            begin = time.perf_counter()
            plain = 0
            for _ in tuples:
                plain += 1
            baseline = time.perf_counter() - begin
            print("iterate %8d results: %10.0f results/s (%.3f s); with getStartBytePos %10.0f/s; "
                  "list of tuples %12.0f/s" % (total, total / api, api, total / touched, total / baseline))
            del mapper, results, tuples
        calls, api, plain = builtins.korvanithBenchReads
        print("readUnsignedInt from a data-type script: %10.0f calls/s; struct.unpack_from %10.0f calls/s"
              % (calls / api, calls / plain))


if __name__ == "__main__":
    main()
