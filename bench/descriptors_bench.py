"""What the record of a script's bare descriptors costs, against the
interpreter's own functions (posix's, which the record leaves as they are),
in the program's Python:

    build/korvanith_host bench/descriptors_bench.py

Makes a pipe and closes its two ends DESCRIPTORS_CALLS times (100,000), the
minimum of 7 runs of each, the two taking turns: the microseconds a round.
"""
import os
import posix
import time

CALLS = int(os.environ.get("DESCRIPTORS_CALLS", "100000"))


def rounds(pipe, close):
    begun = time.perf_counter()
    for _ in range(CALLS):
        r, w = pipe()
        close(r)
        close(w)
    return (time.perf_counter() - begun) / CALLS * 1e6


best = {"interpreter's": float("inf"), "program's": float("inf")}
for _ in range(7):
    best["interpreter's"] = min(best["interpreter's"], rounds(posix.pipe, posix.close))
    best["program's"] = min(best["program's"], rounds(os.pipe, os.close))
for name, value in best.items():
    print("%s os.pipe and two os.close: %.2f us" % (name, value))
