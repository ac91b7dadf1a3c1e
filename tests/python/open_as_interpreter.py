"""Scripts' open (builtins.open, io.open, os.fdopen through it) and io.FileIO
are the interpreter's own (_io.open, _io.FileIO), whose reads and writes a
stop ends off the main thread: what they give there is the interpreter's,
for files, pipes, FIFOs and terminals. The cases of CASES run through the
plain interpreter too, in open_differential.py.

Runs inside korvanith_host (the program's Python). Environment: TMPDIR.
"""
import _io
import builtins
import io
import os
import pty
import shutil
import sys
import tempfile
import threading
import time
import unittest
import warnings

EMBEDDED = "_korvanith" in sys.modules or "korvanith" in sys.modules

DATA = bytes(range(256)) * 64
# A regular file that is there: this one.
HERE = os.path.abspath(globals().get("KORVANITH_TEST_FILE", __file__))
TEXT = "first\r\nsecond\nthird \u00e9\rlast"

# What a file object shows, layer by layer: (text, buffer, raw).
ATTRIBUTES = ("name", "mode", "closefd", "encoding", "errors", "newlines", "line_buffering", "write_through",
              "closed", "_blksize")
QUESTIONS = ("readable", "writable", "seekable", "isatty")


def shown(value):
    return "fd" if isinstance(value, int) and not isinstance(value, bool) else value


def layers(f):
    found = []
    while f is not None:
        layer = {"type": "%s.%s" % (type(f).__module__, type(f).__name__),
                 "repr": repr(f) if not isinstance(getattr(f, "name", None), int) else type(f).__name__}
        for name in ATTRIBUTES:
            try:
                layer[name] = shown(getattr(f, name))
            except Exception as raised:
                layer[name] = type(raised).__name__
        for name in QUESTIONS:
            try:
                layer[name] = getattr(f, name)()
            except Exception as raised:
                layer[name] = type(raised).__name__
        found.append(layer)
        f = getattr(f, "buffer", None) or getattr(f, "raw", None)
    return found


def outcome(make, use, opener):
    """What opening with opener and using the file gives, in a fresh folder
    (its files after it included)."""
    folder = tempfile.mkdtemp(prefix="open-case-")
    cwd = os.getcwd()
    try:
        os.chdir(folder)
        with _io.open("data.bin", "wb") as f:
            f.write(DATA)
        with _io.open("text.txt", "w", encoding="utf-8", newline="") as f:
            f.write(TEXT)
        os.mkdir("folder")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                f = make(opener)
            except Exception as raised:
                result = ("raised", type(raised).__name__, str(raised))
            else:
                try:
                    result = ("made", layers(f), use(f) if use else None)
                except Exception as raised:
                    result = ("use raised", layers(f), type(raised).__name__, str(raised))
                finally:
                    f.close()
        warned = [(w.category.__name__, str(w.message), os.path.basename(w.filename), w.lineno) for w in caught]
        files = {}
        for name in sorted(os.listdir(".")):
            if os.path.isfile(name):
                with _io.open(name, "rb") as f:
                    files[name] = f.read()
        return result, warned, files
    finally:
        os.chdir(cwd)
        shutil.rmtree(folder)


def descriptor_opener(path, flags):
    return os.open(path, flags, 0o600)


# (what, how to open with open, what to do with the file); the names are
# the fixture's: data.bin, text.txt, folder.
CASES = [
    ("text read", lambda o: o("text.txt", encoding="utf-8"), lambda f: f.read()),
    ("text lines", lambda o: o("text.txt", "rt", encoding="utf-8"), lambda f: f.readlines()),
    ("text newline ''", lambda o: o("text.txt", encoding="utf-8", newline=""), lambda f: f.readlines()),
    ("text newline cr", lambda o: o("text.txt", encoding="utf-8", newline="\r"), lambda f: f.readlines()),
    ("text latin-1 replace", lambda o: o("text.txt", encoding="ascii", errors="replace"), lambda f: f.read()),
    ("text strict error", lambda o: o("text.txt", encoding="ascii"), lambda f: f.read()),
    ("text locale", lambda o: o("text.txt", encoding="locale", errors="ignore"), lambda f: f.read()),
    ("text write", lambda o: o("new.txt", "w", encoding="utf-8", newline="\r\n"), lambda f: f.write("a\nb\n")),
    ("text append", lambda o: o("text.txt", "a", encoding="utf-8"), lambda f: f.write("more")),
    ("text update", lambda o: o("text.txt", "r+", encoding="utf-8"), lambda f: (f.read(5), f.write("X"))),
    ("text line buffered", lambda o: o("new.txt", "w", 1, "utf-8"), lambda f: f.write("x\n")),
    ("text buffer 7", lambda o: o("text.txt", buffering=7, encoding="utf-8"), lambda f: f.read()),
    ("text buffer -2", lambda o: o("text.txt", "r", -2, encoding="utf-8"), lambda f: f.read(3)),
    ("binary read", lambda o: o("data.bin", "rb"), lambda f: (f.read(10), f.peek(1)[:1], f.read())),
    ("binary readinto", lambda o: o("data.bin", "rb"), lambda f: (f.readinto(bytearray(300)), f.tell())),
    ("binary unbuffered", lambda o: o("data.bin", "rb", 0), lambda f: (f.read(5), f.read(0), len(f.readall()))),
    ("binary unbuffered read all", lambda o: o("data.bin", "rb", buffering=0), lambda f: f.read() == DATA),
    ("binary line buffering", lambda o: o("data.bin", "rb", 1), lambda f: len(f.read())),
    ("binary buffer 16", lambda o: o("data.bin", "br", 16), lambda f: f.read(40)),
    ("binary write", lambda o: o("new.bin", "wb"), lambda f: f.write(b"abc")),
    ("binary create", lambda o: o("new.bin", "xb"), lambda f: f.write(b"abc")),
    ("binary create existing", lambda o: o("data.bin", "xb"), None),
    ("binary append", lambda o: o("data.bin", "ab"), lambda f: (f.write(b"end"), f.tell())),
    ("binary update", lambda o: o("data.bin", "r+b"), lambda f: (f.seek(3), f.write(b"Z"), f.read(2))),
    ("binary truncate update", lambda o: o("data.bin", "w+b"), lambda f: (f.write(b"q"), f.seek(0), f.read())),
    ("binary write unbuffered", lambda o: o("new.bin", "wb", 0), lambda f: (f.write(b"xy"), f.write(b""))),
    ("bytes name", lambda o: o(b"data.bin", "rb"), lambda f: f.read(2)),
    ("path-like name", lambda o: o(__import__("pathlib").Path("text.txt"), encoding="utf-8"), lambda f: f.readline()),
    ("descriptor", lambda o: o(os.open("data.bin", os.O_RDONLY), "rb"), lambda f: f.read(3)),
    ("descriptor kept", lambda o: o(os.open("data.bin", os.O_RDONLY), "rb", closefd=False),
     lambda f: (f.read(3), os.close(f.fileno()))),
    ("closefd with name", lambda o: o("data.bin", "rb", closefd=False), None),
    ("opener", lambda o: o("new.txt", "w", encoding="utf-8", opener=descriptor_opener), lambda f: f.write("o")),
    ("opener not callable", lambda o: o("data.bin", "rb", opener=5), None),
    ("keywords", lambda o: o(file="data.bin", mode="rb", buffering=-1, encoding=None, errors=None, newline=None,
                             closefd=True, opener=None), lambda f: f.read(1)),
    ("missing", lambda o: o("nothing.txt"), None),
    ("missing folder", lambda o: o("nothing/x.bin", "wb"), None),
    ("a folder", lambda o: o("folder"), None),
    ("a folder for writing", lambda o: o("folder", "w"), None),
    ("empty name", lambda o: o(""), None),
    ("mode b", lambda o: o("data.bin", "b"), None),
    ("mode rw", lambda o: o("data.bin", "rw"), None),
    ("mode rr", lambda o: o("data.bin", "rr"), None),
    ("mode U", lambda o: o("data.bin", "rU"), None),
    ("mode q", lambda o: o("data.bin", "q"), None),
    ("mode rbt", lambda o: o("data.bin", "rbt"), None),
    ("mode ++", lambda o: o("data.bin", "r++"), None),
    ("mode empty", lambda o: o("data.bin", ""), None),
    ("mode null", lambda o: o("data.bin", "r\0"), None),
    ("mode number", lambda o: o("data.bin", 5), None),
    ("binary encoding", lambda o: o("data.bin", "rb", encoding="utf-8"), None),
    ("binary errors", lambda o: o("data.bin", "rb", errors="strict"), None),
    ("binary newline", lambda o: o("data.bin", "rb", newline=""), None),
    ("unbuffered text", lambda o: o("text.txt", "r", 0), None),
    ("bad newline", lambda o: o("text.txt", newline="x"), None),
    ("bad encoding", lambda o: o("text.txt", encoding="no-such-encoding"), None),
    ("encoding number", lambda o: o("text.txt", encoding=5), None),
    ("errors number", lambda o: o("text.txt", errors=5), None),
    ("newline bytes", lambda o: o("text.txt", newline=b"\n"), None),
    ("buffering text", lambda o: o("text.txt", "r", "1"), None),
    ("buffering float", lambda o: o("text.txt", "r", 1.5), None),
    ("buffering huge", lambda o: o("text.txt", "r", 2 ** 40), None),
    ("closefd text", lambda o: o("text.txt", closefd="x"), None),
    ("file float", lambda o: o(1.5), None),
    ("file None", lambda o: o(None), None),
    ("file negative", lambda o: o(-1, "rb"), None),
    ("file closed descriptor", lambda o: o(1000, "rb"), None),
    ("no file", lambda o: o(), None),
    ("nine arguments", lambda o: o("data.bin", "rb", -1, None, None, None, True, None, 1), None),
    ("unknown keyword", lambda o: o("data.bin", wrong=1), None),
    ("name and position", lambda o: o("data.bin", "rb", mode="rb"), None),
    ("read closed", lambda o: o("data.bin", "rb", 0), lambda f: (f.close(), f.read(1))),
    ("readall closed", lambda o: o("data.bin", "rb", 0), lambda f: (f.close(), f.readall())),
    ("write to reader", lambda o: o("data.bin", "rb", 0), lambda f: f.write(b"x")),
    ("read bad size", lambda o: o("data.bin", "rb", 0), lambda f: f.read("3")),
    ("read float size", lambda o: o("data.bin", "rb", 0), lambda f: f.read(2.0)),
    ("read two sizes", lambda o: o("data.bin", "rb", 0), lambda f: f.read(1, 2)),
    ("readinto no buffer", lambda o: o("data.bin", "rb", 0), lambda f: f.readinto(5)),
    ("readinto read-only", lambda o: o("data.bin", "rb", 0), lambda f: f.readinto(b"abc")),
    ("write no buffer", lambda o: o("new.bin", "wb", 0), lambda f: f.write("text")),
]


def in_thread_result(function):
    """What function gives on a thread other than the interpreter's main one."""
    result = []
    in_thread(lambda: result.append(function()))
    return result[0]


def in_thread(function):
    """Runs function on a thread other than the interpreter's main one; its
    exception comes back."""
    raised = []

    def body():
        try:
            function()
        except BaseException as error:
            raised.append(error)

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if raised:
        raise raised[0]


class TheInterpretersOpen(unittest.TestCase):
    def test_is_the_one_scripts_reach(self):
        self.assertIs(open, _io.open)
        self.assertIs(io.open, _io.open)
        self.assertIs(io.FileIO, _io.FileIO)
        r, w = os.pipe()
        with os.fdopen(r, "rb") as reader, os.fdopen(w, "w", encoding="utf-8") as writer:
            self.assertIs(type(reader.raw), io.FileIO)
            self.assertIs(type(writer.buffer.raw), io.FileIO)

    def test_a_scripts_subclass_reads_and_waits_as_its_class(self):
        class Mine(io.FileIO):
            pass
        with Mine(HERE) as mine:
            self.assertEqual(mine.read(3), b'"""')
        r, w = os.pipe()
        with Mine(r) as reader, Mine(w, "w") as writer:
            threading.Timer(0.05, lambda: (writer.write(b"late"), writer.close())).start()
            self.assertEqual(in_thread_result(reader.readall), b"late")

    def test_keeps_no_reference_of_its_files(self):
        before = sys.getrefcount(io.FileIO)
        for i in range(200):
            io.FileIO(HERE).close()
            open(HERE, "rb").close()
        self.assertEqual(before, sys.getrefcount(io.FileIO))

    def test_line_buffers_a_terminal(self):
        for opener in (_io.open, open):
            main, secondary = pty.openpty()
            try:
                with opener(secondary, "w", encoding="utf-8", closefd=False) as terminal:
                    self.assertTrue(terminal.line_buffering)
                    terminal.write("seen\n")
                    self.assertEqual(os.read(main, 100), b"seen\r\n")
            finally:
                os.close(main)
                os.close(secondary)


class PipesAndFifos(unittest.TestCase):
    """Off the main thread, where the reads and writes first wait: what
    they give is the interpreter's."""

    def test_reads_and_writes_give_what_the_interpreters_do(self):
        def body():
            for opener in (_io.open, open):
                r, w = os.pipe()
                with opener(r, "rb", 0) as reader, opener(w, "wb", 0) as writer:
                    self.assertEqual(reader.read(0), b"")
                    self.assertEqual(reader.readinto(bytearray()), 0)
                    self.assertEqual(writer.write(b""), 0)
                    os.set_blocking(r, False)
                    self.assertIsNone(reader.read(1))
                    self.assertIsNone(reader.readall())
                    self.assertIsNone(reader.readinto(bytearray(1)))
                    os.set_blocking(r, True)
                    big = os.urandom(300000)
                    feeder = threading.Thread(target=lambda: (writer.write(big), writer.close()))
                    feeder.start()
                    self.assertEqual(reader.read(1), big[:1])
                    self.assertEqual(reader.readall(), big[1:])
                    self.assertEqual(reader.read(), b"")
                    feeder.join()

            for opener in (_io.open, open):
                r, w = os.pipe()
                with opener(r, encoding="utf-8") as reader, opener(w, "w", encoding="utf-8") as writer:
                    threading.Timer(0.05, lambda: (writer.write("one\ntwo"), writer.close())).start()
                    self.assertEqual(reader.readline(), "one\n")
                    self.assertEqual(reader.read(), "two")
        in_thread(body)

    def test_a_fifo_opens_when_its_other_end_comes(self):
        folder = tempfile.mkdtemp(prefix="open-fifo-")
        try:
            path = os.path.join(folder, "fifo")
            os.mkfifo(path)

            def body():
                for opener in (_io.open, open):
                    writer = threading.Timer(0.2, lambda: os.close(os.open(path, os.O_WRONLY)))
                    begun = time.monotonic()
                    writer.start()
                    with opener(path, "rb") as reader:
                        self.assertGreaterEqual(time.monotonic() - begun, 0.15)
                        self.assertEqual(reader.name, path)
                        self.assertEqual(reader.read(), b"")
                    writer.join()
                    got = []

                    def read_once():
                        descriptor = os.open(path, os.O_RDONLY)
                        try:
                            got.append(os.read(descriptor, 10))
                        finally:
                            os.close(descriptor)
                    reader = threading.Timer(0.1, read_once)
                    reader.start()
                    with opener(path, "w", encoding="utf-8") as writer:
                        writer.write("hello")
                    reader.join()
                    self.assertEqual(got, [b"hello"])
                    with opener(path, "r+b", 0) as both:
                        self.assertEqual(both.write(b"ab"), 2)
                        self.assertEqual(both.read(2), b"ab")
                    with self.assertRaises(FileExistsError):
                        opener(path, "xb")
            in_thread(body)
        finally:
            shutil.rmtree(folder)


def run():
    result = unittest.main(module=__name__, argv=["open_as_interpreter"], exit=False, verbosity=1).result
    return result.wasSuccessful()


if __name__ == "__main__":
    KORVANITH_TEST_PASSED = run()
