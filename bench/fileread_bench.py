"""What the program's open costs a script that reads a regular file, against
the interpreter's own open, in the program's Python:

    build/korvanith_host bench/fileread_bench.py

Reads a file of FILEREAD_MIB MiB (default 100, made in TMPDIR and removed
after) to its end in reads of 4 KiB, buffered (open(path, 'rb')) and
unbuffered (buffering=0), on the interpreter's main thread and on another
thread (where the reads of a pipe first wait); then opens, reads and closes
a file of 100 bytes OPENS times (20,000), where the program's open looks
first what the file is. The minimum of FILEREAD_RUNS runs (default 15) of
each, the two opens taking turns.
"""
import _io
import os
import tempfile
import threading
import time

MIB = int(os.environ.get("FILEREAD_MIB", "100"))
RUNS = int(os.environ.get("FILEREAD_RUNS", "15"))
PART = 4096
OPENS = 20000


def read_all(opener, path, buffering):
    begun = time.perf_counter()
    with opener(path, "rb", buffering) as f:
        while f.read(PART):
            pass
    return time.perf_counter() - begun


def open_many(opener, path):
    begun = time.perf_counter()
    for _ in range(OPENS):
        with opener(path, "rb") as f:
            f.read()
    return time.perf_counter() - begun


def on_thread(function, *args):
    result = []
    thread = threading.Thread(target=lambda: result.append(function(*args)))
    thread.start()
    thread.join()
    return result[0]


def main():
    descriptor, path = tempfile.mkstemp(prefix="fileread-bench-")
    try:
        with os.fdopen(descriptor, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(MIB):
                f.write(chunk)
        print("%d MiB in reads of %d bytes, the minimum of %d runs (ms):" % (MIB, PART, RUNS))
        print("| case | interpreter's open | program's open |")
        print("|---|---|---|")
        for where in ("main thread", "another thread"):
            for buffering, kind in ((-1, "buffered"), (0, "unbuffered")):
                best = {_io.open: float("inf"), open: float("inf")}
                for _ in range(RUNS):
                    for opener in (_io.open, open):
                        if where == "main thread":
                            spent = read_all(opener, path, buffering)
                        else:
                            spent = on_thread(read_all, opener, path, buffering)
                        best[opener] = min(best[opener], spent)
                print("| %s, %s | %.1f | %.1f (%+.1f%%) |" % (
                    kind, where, best[_io.open] * 1e3, best[open] * 1e3,
                    (best[open] / best[_io.open] - 1) * 100))
        with open(path, "r+b") as f:
            f.truncate(100)
        best = {_io.open: float("inf"), open: float("inf")}
        for _ in range(RUNS):
            for opener in (_io.open, open):
                best[opener] = min(best[opener], open_many(opener, path))
        print("| open, read and close 100 bytes (us each) | %.2f | %.2f (%+.1f%%) |" % (
            best[_io.open] / OPENS * 1e6, best[open] / OPENS * 1e6, (best[open] / best[_io.open] - 1) * 100))
    finally:
        os.remove(path)


main()
KORVANITH_TEST_PASSED = True
