"""The program's open against the interpreter's own, case by case.

Generated cases (entry point x mode x buffering x encoding x file kind x
operation) run on the interpreter's main thread, on a thread and on a
daemon thread, in the program's Python (korvanith_host) and in the plain
interpreter the program embeds (REFERENCE, /usr/bin/python3.11 by default),
started on this file with --reference, and open_as_interpreter's table of
open's arguments. Each case gives what the open gives
(the classes of its layers, their identity with io.FileIO, or the error's
kind and text), what the operation gives (its value or error) and what the
close gives; both must be the same, field by field. A case that does not
answer within CASE_SECONDS is "hung": the plain interpreter answers every
case at once.

Runs inside korvanith_host. Environment: TMPDIR, REFERENCE, OPEN_CASE_SECONDS,
OPEN_DIFFERENTIAL_OUT (a file for the cases that differ).
"""
import _io
import abc
import inspect
import io
import locale
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import threading

# A bound meant to catch a hang, not to measure (OPEN_CASE_SECONDS: shorter,
# to count the hangs of a build that has them).
CASE_SECONDS = float(os.environ.get("OPEN_CASE_SECONDS", "30"))
HERE = os.path.abspath(globals().get("KORVANITH_TEST_FILE", globals().get("__file__", "")))
# The folder of the case's file, made anew for each run.
FOLDER = tempfile.mkdtemp(prefix="open-differential-")
DATA = b"ab\xc3\xa9\ncd"

ENTRIES = {
    "open": lambda target, mode, buffering, encoding: open(target, mode, buffering, encoding),
    "io.open": lambda target, mode, buffering, encoding: io.open(target, mode, buffering, encoding),
    "_io.open": lambda target, mode, buffering, encoding: _io.open(target, mode, buffering, encoding),
    "os.fdopen": lambda target, mode, buffering, encoding: os.fdopen(target, mode, buffering, encoding),
    "io.FileIO": lambda target, mode, buffering, encoding: io.FileIO(target, mode.replace("b", "")),
}
BINARY_MODES = ("rb", "wb", "ab", "r+b", "xb")
TEXT_MODES = ("r", "w", "a+")
KINDS = ("regular", "pipe read end", "pipe write end", "fifo", "devnull", "directory", "missing")
OPERATIONS = {
    "read": lambda f: f.read(),
    "read 2": lambda f: f.read(2),
    "readinto": lambda f: (lambda b: (f.readinto(b), bytes(b)))(bytearray(3)),
    "readline": lambda f: f.readline(),
    "write": lambda f: f.write("\u00e9" if isinstance(f, io.TextIOBase) else b"x"),
    "write flush": lambda f: (f.write("z" if isinstance(f, io.TextIOBase) else b"z"), f.flush()),
    "identity": lambda f: None,
}


class Fixture:
    """The file of one kind, in FOLDER, with the other ends of
    a pipe or FIFO held until the case has opened its own end."""

    made = 0

    def __init__(self, kind, mode, by_number):
        # A file of its own: a case that hung may still hold its file.
        Fixture.made += 1
        self.path = path = os.path.join(FOLDER, "file%d" % Fixture.made)
        self.held = []      # descriptors the fixture closes at the end
        self.writers = []   # write ends closed once the case has opened
        self.kind = kind
        reading = "r" in mode and "+" not in mode
        flags = os.O_RDONLY if reading else os.O_WRONLY if "+" not in mode else os.O_RDWR
        if kind in ("pipe read end", "pipe write end"):
            r, w = os.pipe()
            os.write(w, DATA)
            self.held += [r, w]
            if kind == "pipe read end":
                self.writers.append(w)
                self.target = r
            else:
                self.target = w
            return
        if kind == "regular":
            with _io.open(path, "wb") as f:
                f.write(DATA)
        elif kind == "fifo":
            os.mkfifo(path)
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            writer = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            os.write(writer, DATA)
            self.held += [reader, writer]
            self.writers.append(writer)
        elif kind == "devnull":
            path = os.devnull
        elif kind == "directory":
            os.mkdir(path)
            flags = os.O_RDONLY
        self.target = path
        if by_number:
            try:
                self.target = os.open(path, flags)
                self.held.append(self.target)
            except OSError:
                self.target = 1000

    def opened(self):
        for writer in self.writers:
            self.close(writer)

    def close(self, descriptor):
        if descriptor in self.held:
            self.held.remove(descriptor)
            try:
                os.close(descriptor)
            except OSError:
                pass

    def end(self):
        for descriptor in list(self.held):
            self.close(descriptor)
        # A hung case's thread may end its fixture at the same time.
        try:
            if os.path.isdir(self.path):
                os.rmdir(self.path)
            elif os.path.lexists(self.path):
                os.remove(self.path)
        except OSError:
            pass


def layers(f):
    found = []
    while f is not None:
        found.append((type(f).__module__, type(f).__qualname__, type(type(f)).__name__, type(f) is io.FileIO,
                      type(f) is _io.FileIO, isinstance(f, io.FileIO)))
        f = getattr(f, "buffer", None) or getattr(f, "raw", None)
    return found


def error(raised):
    return ("raised", type(raised).__module__, type(raised).__qualname__, str(raised))


def fixture_of(case):
    entry, kind, mode, buffering, encoding, operation = case
    return Fixture(kind, mode, entry == "os.fdopen" or kind.startswith("pipe"))


def run_case(case, fixture):
    entry, kind, mode, buffering, encoding, operation = case
    by_number = entry == "os.fdopen" or kind.startswith("pipe")
    try:
        try:
            f = ENTRIES[entry](fixture.target, mode, buffering, encoding)
        except Exception as raised:
            return (error(raised),)
        # The file took the number with closefd: it closes it.
        if by_number and isinstance(fixture.target, int) and fixture.target in fixture.held:
            fixture.held.remove(fixture.target)
        fixture.opened()
        made = ("made", layers(f))
        try:
            used = ("gave", OPERATIONS[operation](f))
        except Exception as raised:
            used = error(raised)
        try:
            f.close()
            closed = ("closed",)
        except Exception as raised:
            closed = error(raised)
        return made, used, closed
    finally:
        fixture.end()


def classes():
    """What a script sees of io.FileIO itself."""
    found = {}

    def put(name, value):
        try:
            found[name] = ("gave", value())
        except Exception as raised:
            found[name] = error(raised)

    put("is _io.FileIO", lambda: io.FileIO is _io.FileIO)
    put("name", lambda: (io.FileIO.__module__, io.FileIO.__qualname__, repr(io.FileIO)))
    put("metaclass", lambda: type(io.FileIO).__name__)
    put("signature", lambda: str(inspect.signature(io.FileIO)))
    put("read signature", lambda: str(inspect.signature(io.FileIO.read)))
    put("method reprs", lambda: [repr(getattr(io.FileIO, n)) for n in ("read", "readinto", "readall", "write",
                                                                        "__init__")])
    put("docs", lambda: [getattr(io.FileIO, n).__doc__ for n in ("read", "readinto", "readall", "write",
                                                                   "__init__")])
    put("pickle", lambda: pickle.loads(pickle.dumps(io.FileIO)) is io.FileIO)
    put("abc subclass", lambda: type("X", (io.FileIO, abc.ABC), {}).__mro__[1] is io.FileIO)
    put("abc meta subclass", lambda: type(abc.ABCMeta("Y", (io.FileIO,), {})).__name__)
    put("open type", lambda: type(open(os.devnull, "rb", buffering=0)) is io.FileIO)
    put("wrong self", lambda: io.FileIO.read(5))
    put("wrong init", lambda: io.FileIO(1.5))
    put("open is", lambda: (open is io.open, io.open is _io.open, open.__module__, open.__qualname__))
    put("open signature", lambda: str(inspect.signature(open)))
    return found


def cases():
    for entry in ENTRIES:
        for kind in KINDS:
            if entry == "os.fdopen" and kind == "missing":
                continue
            combos = [(m, b, None) for m in BINARY_MODES for b in (-1, 0)]
            if entry != "io.FileIO":
                combos += [(m, -1, e) for m in TEXT_MODES for e in ("utf-8", "ascii", "no-such-encoding")]
            for mode, buffering, encoding in combos:
                for operation in OPERATIONS:
                    # A read to the end of a FIFO the case also writes never ends.
                    if kind == "fifo" and "+" in mode and operation in ("read", "readline"):
                        continue
                    yield entry, kind, mode, buffering, encoding, operation


def on_thread(function, daemon, fixture=None):
    answer = []
    thread = threading.Thread(target=lambda: answer.append(function()), daemon=daemon)
    thread.start()
    thread.join(CASE_SECONDS)
    if answer:
        return answer[0]
    # The other ends go: a wait for them ends, and the thread with it.
    if fixture:
        fixture.end()
    thread.join(CASE_SECONDS)
    return ("hung",)


def normalise(value, folder_pattern):
    text = repr(value)
    text = folder_pattern.sub("<folder>", text)
    text = re.sub(r"(Errno \d+\] [^:'\"]*: )\d+", r"\1N", text)
    return re.sub(r"(fd=|name=|mode=)\d+", r"\1N", text)


def answers():
    folder_pattern = re.compile(re.escape(tempfile.gettempdir()) + r"/open-(differential|case)-[A-Za-z0-9_]+")
    found = {"classes": normalise(classes(), folder_pattern)}
    # The arguments and uses of open_as_interpreter's table.
    sys.path.insert(0, os.path.dirname(HERE))
    import open_as_interpreter
    for what, make, use in open_as_interpreter.CASES:
        for where in ("main", "thread", "daemon"):
            case = lambda: open_as_interpreter.outcome(make, use, open)
            answer = case() if where == "main" else on_thread(case, where == "daemon")
            found[repr((what, where))] = normalise(answer, folder_pattern)
    for case in cases():
        for where in ("main", "thread", "daemon"):
            fixture = fixture_of(case)
            if where == "main":
                answer = run_case(case, fixture)
            else:
                answer = on_thread(lambda: run_case(case, fixture), where == "daemon", fixture)
            found[repr(case + (where,))] = normalise(answer, folder_pattern)
    shutil.rmtree(FOLDER)
    return found


def main():
    reference = os.environ.get("REFERENCE", "/usr/bin/python3.11")
    # The reference with the program's locale encoding (encoding="locale").
    environment = dict(os.environ)
    if locale.setlocale(locale.LC_CTYPE) in ("C", "POSIX"):
        environment.update(LC_ALL="C", PYTHONCOERCECLOCALE="0")
    done = subprocess.run([reference, "-I", "-X", "utf8=%d" % sys.flags.utf8_mode, HERE, "--reference"],
                          capture_output=True, env=environment)
    if done.returncode != 0:
        print(done.stderr.decode(errors="replace"))
        return False
    expected = eval(done.stdout.decode())
    found = answers()
    failed = [key for key in expected if expected[key] != found.get(key)]
    if os.environ.get("OPEN_DIFFERENTIAL_OUT"):
        with _io.open(os.environ["OPEN_DIFFERENTIAL_OUT"], "w", encoding="utf-8") as out:
            out.write(ascii({key: (expected[key], found.get(key)) for key in failed}))
    for key in failed[:40]:
        print(ascii("%s\n  interpreter: %.800s\n  program:     %.800s" % (key, expected[key], found.get(key)))[1:-1]
              .replace("\\n", "\n"))
    print("open as the interpreter's: %d of %d cases differ" % (len(failed), len(expected)))
    return not failed and len(found) == len(expected)


if __name__ == "__main__" and "--reference" in sys.argv:
    print(ascii(answers()))
else:
    KORVANITH_TEST_PASSED = main()
