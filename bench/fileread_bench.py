"""What reads through open cost a script in the program's Python, against
the plain interpreter the program embeds (REFERENCE, /usr/bin/python3.11 by
default), which runs this file with --reference:

    build/korvanith_host bench/fileread_bench.py

Reads a file of FILEREAD_MIB MiB (default 100, made in TMPDIR and removed
after) to its end in reads of 4 KiB, buffered (open(path, 'rb')) and
unbuffered (buffering=0), on the interpreter's main thread and on another
thread; reads a pipe to its end on a thread (read() of open(r, 'rb') and of
open(r, 'rb', buffering=0)) while another thread writes PIPE_MIB MiB
(default 200) into it in parts of 64 KiB; then opens, reads and closes a
file of 100 bytes OPENS times (20,000). The minimum of FILEREAD_RUNS runs
(default 15) of each, in the process's processor time (both threads'), which
a busy machine changes less than the time on the clock.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

MIB = int(os.environ.get("FILEREAD_MIB", "100"))
PIPE_MIB = int(os.environ.get("PIPE_MIB", "200"))
RUNS = int(os.environ.get("FILEREAD_RUNS", "15"))
PART = 4096
PIPE_PART = 65536
OPENS = 20000
HERE = os.path.abspath(globals().get("KORVANITH_TEST_FILE", globals().get("__file__", "")))


def read_all(path, buffering):
    begun = time.process_time()
    with open(path, "rb", buffering) as f:
        while f.read(PART):
            pass
    return time.process_time() - begun


def read_pipe(buffering):
    r, w = os.pipe()
    part = b"x" * PIPE_PART

    def write():
        with open(w, "wb", 0) as writer:
            for _ in range(PIPE_MIB * (1 << 20) // PIPE_PART):
                writer.write(part)
    writer = threading.Thread(target=write)
    begun = time.process_time()
    writer.start()
    with open(r, "rb", buffering) as reader:
        size = len(reader.read())
    spent = time.process_time() - begun
    writer.join()
    assert size == PIPE_MIB << 20
    return spent


def open_many(path):
    begun = time.process_time()
    for _ in range(OPENS):
        with open(path, "rb") as f:
            f.read()
    return time.process_time() - begun


def on_thread(function, *args):
    result = []
    thread = threading.Thread(target=lambda: result.append(function(*args)))
    thread.start()
    thread.join()
    return result[0]


def measure():
    """{case: milliseconds}, the minimum of RUNS runs each."""
    found = {}
    descriptor, path = tempfile.mkstemp(prefix="fileread-bench-")
    try:
        with os.fdopen(descriptor, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(MIB):
                f.write(chunk)
        for where in ("main thread", "another thread"):
            for buffering, kind in ((-1, "buffered"), (0, "unbuffered")):
                best = min(read_all(path, buffering) if where == "main thread" else
                           on_thread(read_all, path, buffering) for _ in range(RUNS))
                found["file of %d MiB, %s, %s" % (MIB, kind, where)] = best * 1e3
        for buffering, kind in ((-1, "buffered"), (0, "unbuffered")):
            best = min(on_thread(read_pipe, buffering) for _ in range(RUNS))
            found["pipe of %d MiB to its end, %s, another thread" % (PIPE_MIB, kind)] = best * 1e3
        with open(path, "r+b") as f:
            f.truncate(100)
        best = min(open_many(path) for _ in range(RUNS))
        found["open, read and close 100 bytes (us each)"] = best / OPENS * 1e6 * 1e3
    finally:
        os.remove(path)
    return found


def main():
    reference = os.environ.get("REFERENCE", "/usr/bin/python3.11")
    done = subprocess.run([reference, "-I", HERE, "--reference"], capture_output=True, check=True)
    interpreter = eval(done.stdout.decode())
    program = measure()
    print("Processor time, the minimum of %d runs (ms):" % RUNS)
    print("| case | interpreter | program |")
    print("|---|---|---|")
    for case, spent in program.items():
        scale = 1e-3 if case.startswith("open,") else 1
        print("| %s | %.2f | %.2f (%+.1f%%) |" % (case, interpreter[case] * scale, spent * scale,
                                               (spent / interpreter[case] - 1) * 100))


if "--reference" in sys.argv:
    print(repr(measure()))
else:
    main()
    KORVANITH_TEST_PASSED = True
