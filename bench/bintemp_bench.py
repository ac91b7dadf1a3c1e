"""Fields per second of the binary-template interpreter against the
engine's mapper, on the same 16-byte records in the same run.

    /usr/bin/python3 bench/bintemp_bench.py BUILD_FOLDER [MEGABYTES]

The interpreter runs from BUILD_FOLDER/BinTemp.zip; the mapper is
BUILD_FOLDER/mapfile with bench/data/records.grammar (four 4-byte numbers
per record). "bridge" adds the bridge's walk over the fields, appending to
a stand-in of the results list that only counts.
"""

import io
import os
import random
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 10
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(1, os.path.join(build, "BinTemp.zip"))

import pfp.interp  # noqa: E402
import py010parser.c_parser  # noqa: E402

TEMPLATES = {
    "while !FEof()": "LittleEndian();\nstruct RECORD { uint a; uint b; uint c; uint d; };\n"
                     "while (!FEof())\n    RECORD Record;\n",
    "counted array": "LittleEndian();\nstruct RECORD { uint a; uint b; uint c; uint d; };\n"
                     "RECORD Record[FileSize() / 16];\n",
}

records = int(megabytes * 1024 * 1024) // 16
fields = records * 4
rng = random.Random(7)
data = rng.randbytes(records * 16)


def best_of(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def interpret(template):
    interp = pfp.interp.PfpInterp(False, py010parser.c_parser.CParser())
    root = interp.parse(io.BytesIO(data), template)
    assert len(root.children[0].items) == records


class Counter:
    def __init__(self):
        self.count = 0

    def __getattr__(self, name):
        return self.count_call

    def count_call(self, *args):
        self.count += 1
        return self


def bridge(template):
    class Stand:
        def __init__(self, *args):
            self.length, self.unit, self.name = "0", 0, None

        def __getattr__(self, name):
            return lambda *args: None

        def setLength(self, text, unit):
            self.length, self.unit = text, unit

        def getLength(self):
            return self.length

        def getLengthUnit(self):
            return self.unit

        def getType(self):
            return 4

        def getName(self):
            return self.name

        def setName(self, name):
            self.name = name

    class StandElement(Stand):
        pass

    class StandStructure(Stand):
        pass

    counter = Counter()

    class Mapper:
        def getCurrentResults(self):
            return counter

        def getCurrentGrammar(self):
            return None

    namespace = {"Value": Stand, "Element": StandElement, "Structure": StandStructure, "currentMapper": Mapper(),
                 "ELEMENT_STRING": 7, "ELEMENT_BINARY": 1, "ELEMENT_NUMBER": 4, "NUMBER_INTEGER": 1,
                 "NUMBER_FLOAT": 2, "LENGTH_UNIT_BYTES": 0, "LENGTH_UNIT_BITS": 1, "NUMBER_DISPLAY_HEX": 3,
                 "ENDIAN_BIG": 2, "ENDIAN_LITTLE": 3}
    with open(os.path.join(here, "..", "Ostravel-It", "bintemp", "bridge.py")) as handle:
        exec(compile(handle.read(), "bridge", "exec"), namespace)
    namespace["parseBinaryTemplate"](template, io.BytesIO(data))
    assert counter.count == records * 6, counter.count     # start, 4 fields, end


with tempfile.NamedTemporaryFile(suffix=".bin") as handle:
    handle.write(data)
    handle.flush()
    mapfile = os.path.join(build, "mapfile")
    grammar = os.path.join(here, "data", "records.grammar")
    mapper_time = best_of(3, lambda: subprocess.run([mapfile, "-q", grammar, handle.name], check=True,
                                                     capture_output=True))

print("%d records of 16 bytes (%.1f MB), %d number fields" % (records, len(data) / 1048576, fields))
print("%-34s %10s %14s %10s" % ("run", "seconds", "fields/s", "vs mapper"))
rows = [("mapper (mapfile, whole process)", mapper_time)]
for name, template in TEMPLATES.items():
    rows.append(("interpreter, " + name, best_of(2, lambda: interpret(template))))
rows.append(("interpreter + bridge, while !FEof()", best_of(1, lambda: bridge(TEMPLATES["while !FEof()"]))))
for name, seconds in rows:
    print("%-34s %10.3f %14.0f %9.1fx" % (name, seconds, fields / seconds, seconds / mapper_time))
