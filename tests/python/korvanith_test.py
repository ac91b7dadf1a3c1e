"""Tests of the scripting API "korvanith".

Runs the same way in two places: inside the embedded interpreter (the host
program installed the API into __main__) and from an outside Python that
imports the module. KORVANITH_TEST_DATA names the test data folder and
KORVANITH_MAPFILE the mapping program whose exports are the reference.
"""
import gc
import inspect
import os
import random
import re
import stat
import subprocess
import sys
import tempfile
import types
import unittest

import __main__
from class_methods import public_methods

if "_korvanith" in sys.modules and hasattr(__main__, "StructureMapper"):
    K = __main__
    EMBEDDED = True
else:
    import korvanith as K
    EMBEDDED = False

DATA = os.environ.get("KORVANITH_TEST_DATA", "")
MAPFILE = os.environ.get("KORVANITH_MAPFILE", "")
SCRIPTS_GRAMMAR = os.path.join(DATA, "grammars", "python-scripts.grammar")
# Head 01, three skipped bytes, Pair 1234, Tail 7F.
SCRIPTS_DATA = b"\x01\x02\xaa\xbb\x12\x34\x7f"


def byte_array(content):
    array = K.ByteArray()
    for position, byte in enumerate(content):
        array.insertByte(position, byte)
    return array


def view_bytes(view):
    return bytes(view.readByte(i) for i in range(view.getLength()))


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)


class ArgumentChecks(unittest.TestCase):
    def test_errors_name_method_argument_and_type(self):
        view = K.ByteView(byte_array(b"\x00"))
        array = K.ByteArray()
        cases = [
            (lambda: K._korvanith.ByteArray_getLength(1), TypeError,
             "in method 'ByteArray_getLength', argument 1 of type 'struct ByteArray *'"),
            (lambda: view.readByte("1"), TypeError, "in method 'ByteView_readByte', argument 2 of type 'long long'"),
            (lambda: array.insertByte(0, 300), OverflowError,
             "in method 'ByteArray_insertByte', argument 3 of type 'unsigned char'"),
            (lambda: array.writeUnsignedInt(-1, 0, 1, K.ENDIAN_BIG), OverflowError,
             "in method 'ByteArray_writeUnsignedInt', argument 2 of type 'unsigned long long'"),
            (lambda: view.readUnsignedInt(0, 1, 2 ** 40), OverflowError,
             "in method 'ByteView_readUnsignedInt', argument 4 of type 'ENDIAN_TYPE'"),
            (lambda: view.readString(0, 1, 5), TypeError,
             "in method 'ByteView_readString', argument 4 of type 'char const *'"),
            (lambda: K.ByteView(K.Value()), TypeError, "in method 'new_ByteView', argument 1 of type 'ByteArray *'"),
            (lambda: view.readByte(-1), RuntimeError,
             "ByteView.readByte: position must not be negative, not -1 (ByteViewAccess: Invalid Parameter)"),
            (lambda: view.readUnsignedInt(0, 9, K.ENDIAN_BIG), RuntimeError,
             "ByteView.readUnsignedInt: length must be 1 to 8, not 9 (ByteViewAccess: Invalid Parameter)"),
            (lambda: view.readUnsignedIntBits(-2, 8, K.ENDIAN_BIG), RuntimeError,
             "ByteView.readUnsignedIntBits: position must not be negative, not -2 (ByteViewAccess: Invalid "
             "Parameter)"),
        ]
        for call, kind, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertEqual(text, str(caught.exception))

    def test_wrong_argument_count_raises_type_error(self):
        with self.assertRaises(TypeError):
            K._korvanith.ByteArray_deleteRange(K.ByteArray(), 0)

    def test_engine_codes_raise_the_mapped_kind_with_the_words_and_the_label(self):
        empty = K.ByteView(K.ByteArray())
        cases = [
            (lambda: K._korvanith.ByteArray_getLength(None), IOError,
             "ByteArray.getLength was called on no byte array (ByteArrayQueryLength: Invalid Parameter)"),
            (lambda: empty.readSignedInt(0, 4, K.ENDIAN_BIG), IndexError,
             "ByteView.readSignedInt: position 0 and length 4 reach past the end of the byte view of 0 bytes "
             "(ByteViewAccess: Out of Range)"),
            (lambda: K.Value().getUnsigned(), IOError,
             "Value.getUnsigned reads an unsigned number; the value holds nothing "
             "(ValueQueryNumberUnsigned: Invalid Context)"),
            (lambda: K.Value().getString(), IOError,
             "Value.getString reads a string; the value holds nothing (ValueQueryString: Invalid Parameter)"),
            (lambda: K.Grammar(None).getStructureByIndex(0), IndexError,
             "Grammar.getStructureByIndex: index 0 is past the end: the grammar has no structures "
             "(GrammarQueryNodeByIndex: Out of Range)"),
            (lambda: K.Element(K.ELEMENT_STRING, "s", True).setNumberDisplayType(1), IOError,
             "Element.setNumberDisplayType applies to number elements; 's' is a string element "
             "(StructureElementNumberSetDisplay: Invalid Context)"),
            (lambda: K.LogDest(self_missing_folder()), IOError,
             "LogDest: the folder of '%s' does not exist (LogDestOpen: File open)" % self_missing_folder()),
        ]
        for call, kind, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertEqual(text, str(caught.exception))

    def test_none_where_an_engine_object_is_expected_reaches_the_engine(self):
        for call in (lambda: K._korvanith.Mask_getName(None), lambda: K._korvanith.Value_getType(None),
                     lambda: K._korvanith.KorString_getEncoding(None), lambda: K._korvanith.Value_getName(None)):
            with self.assertRaises(IOError):
                call()

    def test_dummy_reads_zero_and_writing_changes_nothing(self):
        array = byte_array(b"ab")
        array.dummy = 12345
        self.assertEqual(0, array.dummy)
        self.assertEqual(2, array.getLength())
        K._korvanith.ByteArray_dummy_set(None, 1)
        self.assertEqual(0, K._korvanith.ByteArray_dummy_get(None))


def self_missing_folder():
    return os.path.join(tempfile.gettempdir(), "korvanith-no-such-folder", "log.txt")


class Ownership(unittest.TestCase):
    def test_explicit_delete_releases_once(self):
        array = K.ByteArray()
        K._korvanith.delete_ByteArray(array)
        self.assertFalse(array.thisown)
        del array
        gc.collect()

    def test_disowned_object_is_not_released(self):
        structure = K.Structure(K.Grammar(None))
        element = K.Element(K.ELEMENT_NUMBER, "n", True)
        structure.appendElement(element)
        element.thisown = False
        del element
        gc.collect()
        self.assertEqual("n", structure.getElementByIndex(0).getName())

    def test_appended_element_outlives_its_script_object(self):
        structure = K.Structure(K.Grammar(None))
        structure.appendElement(K.Element(K.ELEMENT_NUMBER, "kept", True))
        gc.collect()
        self.assertEqual("kept", structure.getElementByIndex(0).getName())

    def test_borrowed_objects_keep_their_owner_alive(self):
        array = K.ByteView(byte_array(b"xyz")).getByteArray()
        gc.collect()
        self.assertEqual(3, array.getLength())
        structure = K.Structure(K.Grammar(None))
        structure.appendElement(K.Element(K.ELEMENT_BINARY, "b", True))
        borrowed = structure.getElementByIndex(0)
        del structure
        gc.collect()
        self.assertEqual("b", borrowed.getName())
        root = K.Results().getRootResult()
        gc.collect()
        self.assertEqual(K.RESULT_STRUCTURE_START_TYPE, root.getType())

    def test_iterators_keep_what_they_walk_alive(self):
        grammar = K.Grammar(None)
        structure = K.Structure(grammar)
        structure.setName("S")
        grammar.addStructure(structure)
        del structure
        iterator = grammar.structures()
        del grammar
        gc.collect()
        self.assertEqual(1, len(iterator))
        structure = K.Structure(K.Grammar(None))
        structure.appendElement(K.Element(K.ELEMENT_NUMBER, "e", True))
        elements = structure.elements()
        del structure
        gc.collect()
        self.assertEqual(["e"], [e.getName() for e in elements])

    def test_results_cut_from_their_list_stay_readable(self):
        results = K.Results()
        start = results.addStructureStart(K.Structure(None), 0, 0, "S", True)
        seven = K.Value()
        seven.setUnsigned(7)
        kept = results.addElement(K.Element(K.ELEMENT_NUMBER, "n", True), 2, 0, seven)
        walked = [r for r in start.results()]
        results.cut(kept)
        # The records given back are taken again by these.
        for i in range(8):
            results.addElement(K.Element(K.ELEMENT_NUMBER, "new%d" % i, True), 1, 0, None)
        gc.collect()
        self.assertEqual(("n", 16, "7"), (kept.getName(), kept.getBitLength(), kept.getStringRepresentation()))
        self.assertEqual(7, kept.getValue().getUnsigned())
        self.assertEqual("n", kept.getElement().getName())
        self.assertEqual(["n"], [r.getName() for r in walked])
        results.cut(None)
        self.assertEqual(0, start.getByteLength())
        del results
        gc.collect()
        self.assertEqual(("S", "n"), (start.getName(), kept.getName()))

    def test_elements_deleted_from_their_structure_stay_readable(self):
        grammar = K.Grammar(None)
        structure = K.Structure(grammar)
        structure.setName("S")
        grammar.addStructure(structure)
        structure.appendElement(K.Element(K.ELEMENT_NUMBER, "n", True))
        structure.appendElement(K.Element(K.ELEMENT_STRING, "s", True))
        deleted = structure.getElementByIndex(0)
        walked = [e for e in structure.elements()]
        structure.deleteElementAtIndex(0)
        gc.collect()
        self.assertEqual("n", deleted.getName())
        self.assertIsNone(deleted.getEnclosingStructure())
        deleted.setName("renamed")
        self.assertEqual(["s"], [e.getName() for e in structure.elements()])
        self.assertEqual(["renamed", "s"], [e.getName() for e in walked])
        # An element whose structure is gone (the held elements kept it alive).
        del structure, walked, deleted
        gc.collect()
        last = grammar.getStructureByIndex(0).getElementByIndex(0)
        grammar.deleteStructureAtIndex(0)
        gc.collect()
        self.assertIsNone(last.getEnclosingStructure())
        last.setName("still here")
        self.assertEqual("still here", last.getName())
        # The same for a nested structure deleted from its enclosing one.
        outer = K.Structure(grammar)
        outer.setName("O")
        grammar.addStructure(outer)
        nested, kept = K.Element(K.ELEMENT_STRUCTURE, "N", True), K.Element(K.ELEMENT_NUMBER, "k", True)
        outer.appendElement(nested)
        nested.getStructure().appendElement(kept)
        del nested
        outer.deleteElementAtIndex(outer.getElementCount() - 1)
        gc.collect()
        self.assertIsNone(kept.getEnclosingStructure())

    def test_structures_deleted_from_their_grammar_fail_cleanly(self):
        grammar = K.Grammar(None)
        for name in ("kept", "gone"):
            structure = K.Structure(grammar)
            structure.setName(name)
            grammar.addStructure(structure)
        del structure
        gc.collect()
        gone = grammar.getStructureByIndex(1)
        walked = [s for s in grammar.structures()]
        grammar.deleteStructureAtIndex(1)
        gc.collect()
        for held in (gone, walked[1]):
            uses = {"getName": held.getName, "setName": lambda: held.setName("x"),
                    "getElementCount": held.getElementCount, "addStructure": lambda: grammar.addStructure(held),
                    "ElementIterator": lambda: K.ElementIterator(held)}
            for what, use in uses.items():
                with self.subTest(what), self.assertRaisesRegex(RuntimeError, "the structure has been deleted"):
                    use()
        self.assertEqual(["kept"], [s.getName() for s in grammar.structures()])
        # Letting go of the grammar's structures, deleted or not, leaves the grammar whole.
        del gone, walked, held
        gc.collect()
        for _ in range(3):
            self.assertEqual("kept", grammar.getStructureByIndex(0).getName())
            self.assertEqual(1, grammar.getRootNode().getElementCount())
        gc.collect()
        self.assertEqual("kept", grammar.getStructureByName("kept").getName())
        # A structure the script made itself keeps its own reference and stays whole.
        own = K.Structure(grammar)
        own.setName("own")
        grammar.addStructure(own)
        again = grammar.getStructureByName("own")
        grammar.deleteStructureAtIndex(1)
        gc.collect()
        self.assertEqual("own", again.getName())
        del own
        gc.collect()
        self.assertEqual("own", again.getName(), "the last object of the script holds on to it")
        # The held structure keeps its grammar alive.
        kept = grammar.getStructureByIndex(0)
        del grammar
        gc.collect()
        self.assertEqual("kept", kept.getName())


class Constants(unittest.TestCase):
    NAMES = ("LOG_CLASS_NAME LOGSRC_CLASS_NAME LOGDEST_CLASS_NAME SEVERITY_UNKNOWN SEVERITY_FATAL SEVERITY_ERROR "
             "SEVERITY_WARNING SEVERITY_INFO SEVERITY_VERBOSE SEVERITY_DEBUG BYTE_ARRAY_CLASS_NAME BYTE_VIEW_CLASS_NAME "
             "VALUE_CLASS_NAME VALUE_BINARY_CLASS_NAME VALUE_FLOAT_CLASS_NAME VALUE_UNSIGNED_CLASS_NAME "
             "VALUE_SIGNED_CLASS_NAME VALUE_STRING_CLASS_NAME VALUE_BINARY VALUE_BOOLEAN VALUE_NUMBER_UNSIGNED "
             "VALUE_NUMBER_SIGNED VALUE_NUMBER_FLOAT VALUE_STRING MASK_CLASS_NAME ENDIAN_TYPE_UNDEFINED "
             "ENDIAN_TYPE_UNKNOWN ENDIAN_TYPE_BIG ENDIAN_TYPE_LITTLE ENDIAN_TYPE_DYNAMIC NUMBER_INTEGER NUMBER_FLOAT "
             "STRING_LENGTH_FIXED STRING_LENGTH_ZERO_TERMINATED STRING_LENGTH_PASCAL "
             "STRING_LENGTH_DELIMITER_TERMINATED STRUCTURE_CLASS_NAME ELEMENT_CLASS_NAME "
             "STRUCTURE_ELEMENT_CLASS_NAME LENGTH_BYTE LENGTH_BIT LENGTH_UNSPECIFIED ELEMENT_NONE ELEMENT_BINARY "
             "ELEMENT_CUSTOM ELEMENT_GRAMMAR_REF ELEMENT_NUMBER ELEMENT_STRING ELEMENT_OFFSET ELEMENT_SCRIPT "
             "ELEMENT_STRUCTURE ELEMENT_STRUCTURE_REF LENGTH_UNIT_BYTES LENGTH_UNIT_BITS NUMBER_DISPLAY_DECIMAL "
             "NUMBER_DISPLAY_EXPONENT NUMBER_DISPLAY_HEX NUMBER_DISPLAY_OCTAL NUMBER_DISPLAY_BINARY "
             "GRAMMAR_MANAGER_CLASS_NAME GRAMMAR_CLASS_NAME RESULTS_CLASS_NAME RESULT_CLASS_NAME "
             "RESULT_STRUCTURE_START_TYPE RESULT_STRUCTURE_END_TYPE RESULT_STRUCTURE_ELEMENT_TYPE RESULT_MASK_TYPE "
             "RESULT_MULTI EXPORT_RESULTS_FORMAT_TEXT EXPORT_RESULTS_FORMAT_XML STRUCTURE_MAPPER_CLASS_NAME "
             "ENDIAN_UNDEFINED ENDIAN_UNKNOWN ENDIAN_BIG ENDIAN_LITTLE ENDIAN_DYNAMIC").split()

    def test_all_76_constants_in_the_extension_and_the_module(self):
        self.assertEqual(76, len(self.NAMES))
        for name in self.NAMES:
            with self.subTest(name=name):
                self.assertEqual(getattr(K._korvanith, name), getattr(K, name))
        self.assertEqual(4, K.ELEMENT_NUMBER)
        self.assertEqual(7, K.ELEMENT_STRING)
        self.assertEqual("StructureElement", K.STRUCTURE_ELEMENT_CLASS_NAME)
        self.assertEqual(K.ENDIAN_TYPE_LITTLE, K.ENDIAN_LITTLE)

    def test_module_functions(self):
        self.assertEqual(K.ENDIAN_LITTLE, K.GetCurrentByteOrder())
        self.assertEqual(11, K.QuerySignedIntFromData(None, None, 4, K.ENDIAN_BIG))
        self.assertEqual((0, -2), K.QuerySignedIntFromData(None, b"\xff\xfe", 2, K.ENDIAN_BIG))
        self.assertEqual((0, 0xFEFF), K.QueryUnsignedIntFromData(None, b"\xff\xfe", 2, K.ENDIAN_LITTLE))
        self.assertEqual((0, -1), K.QuerySignedIntFromDataBits(None, b"\x0f", 4, K.ENDIAN_BIG))
        self.assertEqual((0, 1.0), K.QueryDoubleFromData(None, b"\x3f\x80\x00\x00", 4, K.ENDIAN_BIG))
        buffer = bytearray(4)
        self.assertEqual(0, K.QueryDataFromUnsignedInt(buffer, 4, 0x01020304, K.ENDIAN_LITTLE))
        self.assertEqual(b"\x04\x03\x02\x01", bytes(buffer))
        # A size beyond the buffer is refused before the engine reads or writes.
        self.assertEqual(2, K.QueryDataFromSignedInt(bytearray(2), 8, -1, K.ENDIAN_BIG))
        self.assertEqual(2, K.QueryUnsignedIntFromData(None, b"\x01", 8, K.ENDIAN_BIG))

    def test_marker_classes_and_argv(self):
        self.assertTrue(issubclass(K.NumberElement, K.Element))
        self.assertEqual("A fake string value class", K.StringValue.__doc__)
        if EMBEDDED:
            self.assertTrue(isinstance(sys.argv, list) and sys.argv)


class ByteArrays(TempDirTest):
    def test_edits_and_reads(self):
        array = byte_array(b"abcdef")
        view = K.ByteView(array)
        array.replaceByte(0, ord("A"))
        array.deleteRange(1, 2)
        array.fillRange(1, 3, b"xy")
        self.assertEqual(b"Axyx", view_bytes(view))
        self.assertEqual("Ax", view.readString(0, 2, "UTF-8"))
        array.writeUnsignedInt(0x0102, 0, 2, K.ENDIAN_BIG)
        self.assertEqual(0x0102, view.readUnsignedInt(0, 2, K.ENDIAN_BIG))
        array.writeSignedIntBits(-1, 20, 4, K.ENDIAN_BIG)
        self.assertEqual(-1, view.readSignedIntBits(20, 4, K.ENDIAN_BIG))
        self.assertEqual(2 ** 64 - 1, K.ByteView(byte_array(b"\xff" * 8)).readUnsignedInt(0, 8, K.ENDIAN_BIG))
        self.assertEqual(1, view.findByteSequence(0, 4, b"\x02\x7f"))
        self.assertEqual(-1, view.findByteSequence(0, 4, b"zz"))

    def test_find_byte_sequence_takes_the_pattern_with_or_without_its_length(self):
        view = K.ByteView(byte_array(b"A\x02\x7fx"))
        found = [
            ((0, 4, b"\x02\x7f"), 1),
            ((0, 4, b"\x02\x7f", 2), 1),
            ((0, 4, b"\x7fzz", 1), 2),
            ((0, 4, b"zz", 0), -1),
            ((0, 7, None, 0), -1),
            ((0, 4, None), -1),
            ((0, 4, b"\x02\x7f", None), 1),
        ]
        for arguments, position in found:
            with self.subTest(arguments=arguments):
                self.assertEqual(position, view.findByteSequence(*arguments))
        refused = [
            ((0, 4, b"ab", 3), ValueError, "pattern length 3 exceeds the pattern's 2 bytes"),
            ((0, 4, None, 1), ValueError, "pattern length 1 exceeds the pattern's 0 bytes"),
            ((0, 4, b"ab", -1), OverflowError, None),
            ((0, 4, "ab"), TypeError, "in method 'ByteView_findByteSequence', argument 4 of type 'bytes'"),
            ((0, 4, b"ab", "2"), TypeError, "in method 'ByteView_findByteSequence', argument 5 of type 'size_t'"),
        ]
        for arguments, kind, text in refused:
            with self.subTest(arguments=arguments):
                with self.assertRaises(kind) as caught:
                    view.findByteSequence(*arguments)
                if text:
                    self.assertEqual(text, str(caught.exception))

    def test_delete_beyond_the_end_raises_and_keeps_the_bytes(self):
        array = byte_array(b"abc")
        with self.assertRaises(IOError):
            array.deleteRange(2, 5)
        self.assertEqual(b"abc", view_bytes(K.ByteView(array)))

    def test_write_to_the_file_the_array_reads_from_keeps_the_data(self):
        name = self.path("data.bin")
        with open(name, "wb") as file:
            file.write(b"0123456789")
        array = K.ByteArray()
        array.appendFile(name)
        array.insertByte(0, ord(">"))
        array.writeToFile(name)
        with open(name, "rb") as file:
            self.assertEqual(b">0123456789", file.read())
        self.assertEqual(b">0123456789", view_bytes(K.ByteView(array)))

    def test_write_to_file_keeps_mode_owner_and_links(self):
        target, link = self.path("target.bin"), self.path("link.bin")
        with open(target, "wb") as file:
            file.write(b"old")
        os.chmod(target, 0o640)
        owner = (4321, 4322) if os.getuid() == 0 else (os.getuid(), os.getgid())
        os.chown(target, *owner)
        os.symlink("target.bin", link)
        byte_array(b"new").writeToFile(link)
        self.assertTrue(os.path.islink(link))
        with open(target, "rb") as file:
            self.assertEqual(b"new", file.read())
        status = os.stat(target)
        self.assertEqual((0o640, owner), (status.st_mode & 0o7777, (status.st_uid, status.st_gid)))
        self.assertEqual(["link.bin", "target.bin"], sorted(os.listdir(self.folder.name)))

    def test_write_to_file_replaces_only_plain_files(self):
        # Plain files are replaced through a temporary file; a pipe or a device
        # is written in place and stays what it was; what cannot be written
        # fails at once with the system's reason and leaves nothing behind.
        os.mkfifo(self.path("fifo"))
        os.symlink("loop", self.path("loop"))
        os.mkdir(self.path("folder"))
        made = ["fifo", "loop", "folder", "plain"]
        for name, minor in (("null", 3), ("full", 7)):
            if self.device(name, minor):
                made.append(name)
        big = K.ByteArray()
        big.fillRange(0, 1 << 20, b"x")  # beyond every stdio buffer: the write itself fails
        cases = [
            ("plain", byte_array(b"new"), None, stat.S_ISREG),
            ("null", byte_array(b"gone"), None, stat.S_ISCHR),
            ("fifo", byte_array(b"unread"), "could not write '%s' (GioOpenFile: ENXIO: Device not configured)",
             stat.S_ISFIFO),
            ("folder", byte_array(b"x"), ": '%s' is a folder, not a file (GioOpenFile: EISDIR: Is a directory)",
             stat.S_ISDIR),
            ("loop", byte_array(b"x"),
             ": '%s': Too many levels of symbolic links (GioOpenFile: ELOOP: Too many levels of symbolic links)",
             stat.S_ISLNK),
            ("full", byte_array(b"small"), "could not write '%s' (GioDestroy: ENOSPC: No space left on device)",
             stat.S_ISCHR),
            ("full", big, "could not write '%s' (ByteArrayWriteToGio: ENOSPC: No space left on device)",
             stat.S_ISCHR),
        ]
        for name, array, failure, kind in cases:
            if name not in made:
                continue
            with self.subTest(name=name, failure=failure):
                path = self.path(name)
                if failure is None:
                    array.writeToFile(path)
                else:
                    with self.assertRaises(RuntimeError) as caught:
                        array.writeToFile(path)
                    separator = "" if failure.startswith(":") else " "
                    self.assertEqual("ByteArray.writeToFile" + separator + failure % path, str(caught.exception))
                status = os.lstat(path) if name == "loop" else os.stat(path)
                self.assertTrue(kind(status.st_mode), oct(status.st_mode))
        with open(self.path("plain"), "rb") as file:
            self.assertEqual(b"new", file.read())
        self.assertEqual(sorted(made), sorted(os.listdir(self.folder.name)))

    def device(self, name, minor):
        """A character device of the memory driver (3 null, 7 full) at name.
        As the superuser the test makes its own node, so that a writer that
        replaced devices would replace only that; others cannot replace the
        system's node, so a link to it will do. None where neither works."""
        path = self.path(name)
        if os.getuid() != 0:
            os.symlink("/dev/" + name, path)
            return path
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
            os.close(os.open(path, os.O_WRONLY))
            return path
        except OSError:  # no device nodes here (nodev): the case is skipped
            if os.path.lexists(path):
                os.unlink(path)
            return None

    def test_write_to_file_writes_a_read_pipe_in_place(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        byte_array(b"through").writeToFile(fifo)
        self.assertEqual(b"through", os.read(reader, 100))
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_write_to_file_fails_when_the_pipes_reader_goes(self):
        # The reader takes a byte and ends while the array is written into the
        # pipe: the write fails with the system's reason, the host lives on.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        # Read and write: opening never waits, and the reader sees no end of
        # the pipe before the first byte.
        reader = os.open(fifo, os.O_RDWR)
        head = subprocess.Popen(["head", "-c", "1"], stdin=reader, stdout=subprocess.DEVNULL)
        os.close(reader)  # the child holds the only reading end now
        big = K.ByteArray()
        big.fillRange(0, 1 << 20, b"x")  # beyond the pipe's buffer
        with self.assertRaises(RuntimeError) as caught:
            big.writeToFile(fifo)
        self.assertEqual(0, head.wait(60))
        self.assertEqual("ByteArray.writeToFile could not write '%s' (ByteArrayWriteToGio: EPIPE: Broken pipe)" % fifo,
                         str(caught.exception))

    def test_file_errors(self):
        with self.assertRaises(IOError) as caught:
            K.ByteArray().appendFile(self.path("missing.bin"))
        self.assertEqual("ByteArray.appendFile: '%s': No such file or directory (GioOpenFile: File open)"
                         % self.path("missing.bin"), str(caught.exception))
        for call in (K.ByteArray().appendFile, K.ByteArray().writeToFile):
            with self.assertRaises(IOError) as caught:
                call(None)
            self.assertEqual("ByteArray.%s needs a file name; it was given none (GioOpenFile: Invalid Parameter)"
                             % call.__name__, str(caught.exception))
        # The file of a byte array's bytes shrank: a short read is the cause, not the target's folder.
        with open(self.path("shrinks.bin"), "wb") as file:
            file.write(bytes(range(256)) * 400)
        shrunk = K.ByteArray()
        shrunk.appendFile(self.path("shrinks.bin"))
        with open(self.path("shrinks.bin"), "wb") as file:
            file.write(b"x" * 10)
        with self.assertRaises(IOError) as caught:
            shrunk.writeToFile(self.path("out.bin"))
        self.assertIn("ByteArray.writeToFile: a short read:", str(caught.exception))

    def test_a_path_with_a_null_byte_is_refused_as_open_refuses_it(self):
        # The name up to the zero byte is another file: none is read, made or written.
        existing, absent = self.path("r"), self.path("w")
        with open(existing, "wb") as file:
            file.write(b"<rero/>")
        grammar = K.Grammar(None)
        structure = K.Structure(grammar)
        structure.setName("S")
        grammar.addStructure(structure)
        grammar.setStartStructure(structure)
        mapper = K.StructureMapper(grammar, K.ByteArray(), None)
        calls = {
            "ByteArray.appendFile": lambda: K.ByteArray().appendFile(existing + "\0y"),
            "ByteArray.writeToFile": lambda: byte_array(b"x").writeToFile(absent + "\0y"),
            "Grammar.readFromFile": lambda: K.Grammar(None).readFromFile(existing + "\0y"),
            "Grammar.writeToFile": lambda: grammar.writeToFile(absent + "\0y"),
            "LogDest": lambda: K.LogDest(absent + "\0y"),
            "Results.exportToFile": lambda: K.Results().exportToFile(absent + "\0y", K.EXPORT_RESULTS_FORMAT_TEXT),
            "StructureMapper.dump": lambda: mapper.dump(absent + "\0y"),
        }
        for name, call in calls.items():
            with self.subTest(name):
                with self.assertRaises(ValueError) as caught:
                    call()
                self.assertEqual("embedded null byte", str(caught.exception))
                self.assertFalse(os.path.exists(absent))

    def test_values_masks_and_strings(self):
        value = K.Value()
        self.assertEqual(0, value.getType())
        value.setUnsigned(2 ** 64 - 1)
        self.assertEqual(-1, value.getSigned())
        value.setString("12ab")
        self.assertEqual(12, value.getUnsigned())
        # Bytes, the str of Python 2, make a binary value and keep their zero bytes.
        value.setString(b"\x00a\x00")
        self.assertEqual(1, value.getType())
        with self.assertRaises(IOError):
            value.getUnsigned()
        value.setString("text")
        self.assertEqual("text", value.getString())
        with self.assertRaises(IOError):
            value.setString(None)
        self.assertEqual("text", value.getString())
        with self.assertRaises(TypeError):
            value.setString(12)
        value.setName("v")
        value.setName(None)
        self.assertIsNone(value.getName())
        self.assertIsNone(K.Mask().getName())
        self.assertIsNone(K.KorString(None).getEncoding())
        structure = K.Structure(None)
        structure.setDescription(K.KorString(K.StringFactory()))
        structure.setDescription("text")
        self.assertIsNone(structure.setDescription(None))

    def test_a_description_of_blanks_is_none(self):
        # A reading of the file drops it.
        structure = K.Structure(None)
        element = K.Element(K.ELEMENT_NUMBER, "n", True)
        for blanks in ("   ", " \t\r\n"):
            structure.setDescription("text")
            element.setDescription("text")
            structure.setDescription(blanks)
            element.setDescription(blanks)
            self.assertIsNone(structure.getDescription())
            self.assertIsNone(element.getDescription())
        element.setDescription(" text ")
        self.assertEqual(" text ", element.getDescription())

    def test_log_writes_messages_literally(self):
        name = self.path("log.txt")
        log = K.Log()
        source = K.LogSrc()
        log.attachSource(source)
        log.attachDestination(K.LogDest(name))
        source.logMessage("TST", 1, K.SEVERITY_DEBUG, "100%s done")
        source.logMessage("TST", 2, 7, "never")
        source.logMessageForced("TST", 3, 7, "forced")
        with open(name) as file:
            text = file.read()
        self.assertIn("100%s done", text)
        self.assertIn("forced", text)
        self.assertNotIn("never", text)
        with self.assertRaises(IOError):
            K.LogSrc().logMessage("TST", 1, K.SEVERITY_ERROR, "no log")


def numbered_ids(text):
    """The text with identifiers renumbered in order of first appearance."""
    numbers = {}

    def renumber(match):
        number = numbers.setdefault(match.group(2), str(len(numbers) + 1))
        return match.group(1) + number

    return re.sub(r'(id="|id:)(\d+)', renumber, text)


class Grammars(TempDirTest):
    def build(self):
        grammar = K.Grammar(K.GrammarManager())
        grammar.setName("Built")
        grammar.setFileExtension("blt")
        main = K.Structure(grammar)
        main.setName("Main")
        main.setDefaultEndianness(K.ENDIAN_LITTLE)
        count = K.Element(K.ELEMENT_NUMBER, "Count", True)
        count.setLength("2", K.LENGTH_UNIT_BYTES)
        count.setSigned(True)
        main.appendElement(count)
        payload = K.Element(K.ELEMENT_BINARY, "Payload", True)
        payload.setLength("Count", K.LENGTH_UNIT_BYTES)
        main.appendElement(payload)
        grammar.addStructure(main)
        grammar.setStartStructure(main)
        return grammar

    def test_written_grammar_reads_back_equal(self):
        first, second = self.path("a.grammar"), self.path("b.grammar")
        self.build().writeToFile(first)
        again = K.Grammar(None)
        again.readFromFile(first)
        again.writeToFile(second)
        # Reading hands out identifiers anew; references keep pointing alike.
        with open(first) as a, open(second) as b:
            self.assertEqual(numbered_ids(a.read()), numbered_ids(b.read()))
        self.assertEqual("Built", again.getName())
        main = again.getStructureByName("Main")
        self.assertEqual(["Count", "Payload"], [e.getName() for e in main.elements()])
        self.assertEqual("Count", main.getElementByName("Payload").getLength())
        self.assertEqual("2", main.getElementByIndex(0).getLength())
        self.assertTrue(main.getElementByIndex(0).isSigned())
        self.assertIsNone(again.getStructureByName("Nothing"))

    def test_iterators(self):
        grammar = K.Grammar(None)
        self.assertEqual([], list(grammar.structures()))
        names = []
        for name in ("One", "Two"):
            structure = K.Structure(grammar)
            structure.setName(name)
            grammar.addStructure(structure)
            names.append(name)
            # The root node's list holds structures alone: the file has no
            # place for another element there.
            with self.assertRaises(RuntimeError):
                grammar.getRootNode().appendElement(K.Element(K.ELEMENT_NUMBER, "stray", True))
        iterator = grammar.structures()
        self.assertEqual(names, [s.getName() for s in iterator])
        self.assertEqual([], list(iterator))
        self.assertEqual("One", grammar.structures()[0].getName())
        self.assertEqual("Two", grammar.structures()[1].getName())
        with self.assertRaises(RuntimeError) as caught:
            grammar.structures()[4]
        self.assertIs(StopIteration, caught.exception.args[0])
        with self.assertRaises(IOError):
            K.ElementIterator(None)

    def test_element_settings(self):
        element = K.Element(K.ELEMENT_NUMBER, None, True)
        self.assertIsNone(element.getName())
        element.setLength("8", K.LENGTH_UNIT_BYTES)
        self.assertEqual(("8", K.LENGTH_UNIT_BYTES), (element.getLength(), element.getLengthUnit()))
        element.setSigned(False)
        self.assertFalse(element.isSigned())
        element.setColorRgb(1.0, 0.5, 0.0)
        with self.assertRaises(IOError) as caught:
            element.addFixedValue(None)
        self.assertEqual("Element.addFixedValue needs a value; it was given none "
                         "(StructureElementAddFixedValue: Invalid Parameter)", str(caught.exception))
        with self.assertRaises(TypeError) as caught:
            K.Structure(None).setDescription(1)
        self.assertTrue(str(caught.exception).startswith(
            "Wrong number or type of arguments for overloaded function 'Structure_setDescription'."))


# B {a, b (fixed values one=1, two=2), c, N {n1, n2}}, D extends B {b of
# length 2, d}, E extends D {e}; the start is E.
FAMILY_GRAMMAR = """<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17"><grammar name="Family" start="E">
<structure name="B"><number name="a" type="integer" length="1"/>
<number name="b" type="integer" length="1"><fixedvalues><fixedvalue name="one" value="1"/>
<fixedvalue name="two" value="2"/></fixedvalues></number>
<number name="c" type="integer" length="1"/>
<structure name="N"><number name="n1" type="integer" length="1"/><number name="n2" type="integer" length="1"/>
</structure></structure>
<structure name="D" extends="B"><number name="b" type="integer" length="2"/>
<number name="d" type="integer" length="1"/></structure>
<structure name="E" extends="D"><number name="e" type="integer" length="1"/></structure>
</grammar></rero>
"""


# The issue grammar of the refused setters: A {number n (1 to 9), script
# element se, offset o (to A, addition 8), string s (zero-terminated)};
# B {number m}; beside them C (length and repeat counts) {binary b, nested
# N {x}, reference r to B, grammar reference gr} and D extends B {m of
# length 2}.
SETTERS_GRAMMAR = """<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17"><grammar name="G" start="id:1">
<structure name="A" id="1"><number name="n" id="2" type="integer" length="1" minval="1" maxval="9"/>
<scriptelement name="se" id="3"/><offset name="o" id="4" length="1" references="id:1" additional="8"/>
<string name="s" id="5" type="zero-terminated"/></structure>
<structure name="B" id="6"><number name="m" id="7" type="integer" length="1"/></structure>
<structure name="C" id="8" length="4" repeatmin="1" repeatmax="3"><binary name="b" id="9" length="2"/>
<structure name="N" id="10"><number name="x" id="11" type="integer" length="1"/></structure>
<structref name="r" id="12" structure="id:6"/><grammarref name="gr" id="13" filename="x.grammar"/></structure>
<structure name="D" id="14" extends="id:6"><number name="m" id="15" type="integer" length="2"/></structure>
</grammar></rero>
"""


class GrammarEdits(TempDirTest):
    """What the file cannot hold is refused with the grammar window's reason
    and changes nothing; what is done reads back as done."""

    def family(self):
        path = self.path("family.grammar")
        with open(path, "w") as out:
            out.write(FAMILY_GRAMMAR)
        grammar = K.Grammar(None)
        grammar.readFromFile(path)
        return grammar

    def saved(self, grammar, name):
        path = self.path(name)
        grammar.writeToFile(path)
        with open(path) as saved:
            return saved.read()

    def layout(self, grammar):
        def of(structure):
            items = []
            for element in structure.elements():
                if element.getType() == K.ELEMENT_STRUCTURE:
                    items.append((element.getName(), of(element.getStructure())))
                else:
                    items.append((element.getName(), element.getLength()))
            return items
        return [(s.getName(), of(s)) for s in grammar.structures()]

    def outside(self, grammar):
        """A structure of the grammar's that none of its lists holds."""
        structure = K.Structure(grammar)
        structure.setName("New")
        return structure

    def unnamed(self, grammar):
        structure = K.Structure(grammar)
        structure.appendElement(K.Element(K.ELEMENT_NUMBER, "q", True))
        grammar.addStructure(structure)

    def joined_with_a_lost_block(self, grammar):
        """A structure whose building block left the grammar before it joins."""
        block = self.outside(grammar)
        block.setName("M")
        grammar.addStructure(block)
        structure = self.outside(grammar)
        structure.setBuildingBlock(block)
        grammar.deleteStructureAtIndex(grammar.getStructureCount() - 1)
        grammar.addStructure(structure)

    def joined_late(self, grammar):
        """A structure that takes its base before it joins the grammar
        follows the base's edits made meanwhile and after."""
        structure = K.Structure(grammar)
        structure.setName("New")
        structure.setParent(grammar.getStructureByName("B"), True)
        base = grammar.getStructureByName("B")
        base.appendElement(K.Element(K.ELEMENT_NUMBER, "z", True))
        base.getElementByName("a").setName("q")
        grammar.addStructure(structure)
        base.getElementByName("c").setName("r")

    def named_fixed_value(self, kind):
        value = K.Value()
        value.setUnsigned(3)
        value.setName("three")
        K.Element(kind, "se", True).addFixedValue(value)

    def test_refused_edits_raise_the_reason_and_change_nothing(self):
        def nested(grammar, name):
            return grammar.getStructureByName(name).getElementByName("N").getStructure()
        cases = [
            (lambda g: nested(g, "E").deleteElementAtIndex(1),
             "The element 'E.N.n2' can't be deleted: it comes from 'D.N.n2'."),
            (lambda g: g.getStructureByName("D").deleteElementAtIndex(0),
             "The element 'D.a' can't be deleted: it comes from 'B.a'."),
            (lambda g: g.getStructureByName("B").deleteElementAtIndex(3),
             "The structure 'B.N' can't be deleted: it is used by 'D.N' (derived)"),
            (lambda g: g.deleteStructureAtIndex(0),
             "The structure 'B' can't be deleted: it is used by 'D' (extends)"),
            (lambda g: g.deleteStructureAtIndex(2), "The start structure can't be deleted."),
            (lambda g: nested(g, "B").setName("a"),
             "The name 'a' is taken: this structure, or a structure that inherits from it or that it inherits "
             "from, holds an element of that name already. The name stays 'N'."),
            (lambda g: g.getStructureByName("B").getElementByName("c").setName("d"), "The name 'd' is taken:"),
            (lambda g: nested(g, "D").setParent(None, False),
             "The structure 'D.N' can't be without a base: in a derived structure it extends 'B.N'"),
            (lambda g: nested(g, "E").setParent(g.getStructureByName("E"), False),
             "The structure 'E.N' can't extend 'E', which holds it:"),
            (lambda g: nested(g, "E").setEnclosingStructure(None),
             "The structure 'E.N' can't take another enclosing structure: 'E', whose element list holds it"),
            (lambda g: g.getStructureByName("D").setEnclosingStructure(g.getStructureByName("B")),
             "The structure 'D' can't take an enclosing structure: it is a top-level structure"),
            (lambda g: g.getStructureByName("D").setBuildingBlock(self.outside(g)),
             "The structure 'New' can't be the building block of 'D': it is not in the grammar's structures"),
            (lambda g: g.getStructureByName("D").setParent(self.outside(g), True),
             "The structure 'New' can't be the base of 'D': it is not in the grammar's structures"),
            (lambda g: g.getStructureByName("E").appendElement(K.Element(K.ELEMENT_STRUCTURE_REF, "c", True)),
             "The structure reference 'c' can't be added: it refers to no structure"),
            (lambda g: g.getStructureByName("E").appendElement(K.Element(K.ELEMENT_STRUCTURE, None, True)),
             "A nested structure without a name can't be added"),
            (lambda g: self.unnamed(g), "A structure without a name can't be added to the grammar"),
            (lambda g: self.joined_with_a_lost_block(g),
             "The structure 'New' can't be added: its building block, 'M', is not in the grammar's structures"),
            (lambda g: g.getStructureByName("B").getElementByName("a").setColorRgb(1.5, 0, 0),
             "The colour (1.5, 0, 0) can't be set"),
            # Settings the file has no place or word for.
            (lambda g: g.getStructureByName("B").getElementByName("N").setColorRgb(0.5, 0, 0),
             "The element 'N' holds a structure, and its colour is the structure's"),
            (lambda g: g.getStructureByName("B").setElementOrder(0), "The order 0 can't be set on 'B'"),
            (lambda g: g.getStructureByName("B").setElementOrder(3), "The order 3 can't be set on 'B'"),
            (lambda g: g.getStructureByName("B").getElementByName("a").setLength("-1", K.LENGTH_BYTE),
             "The length '-1' can't be set on 'a'"),
            (lambda g: g.getStructureByName("B").setLength("-1", K.LENGTH_BYTE),
             "The length '-1' can't be set on 'B'"),
            # The grammar window's fields refuse these in the same words.
            (lambda g: g.getStructureByName("B").setLength("((", K.LENGTH_BYTE),
             "The length '((' can't be set on 'B': the expression does not parse"),
            (lambda g: g.getStructureByName("B").setRepeatMin("nosuch"),
             "The minimum repeat count 'nosuch' can't be set on 'B': it names 'nosuch', and no structure, element "
             "or mask of the grammar has that name."),
            (lambda g: g.getStructureByName("B").setRepeatMax("1/0"),
             "The maximum repeat count '1/0' can't be set on 'B': working it out fails"),
            (lambda g: g.getStructureByName("B").setAlignment(-1),
             "The alignment -1 can't be set on 'B': an alignment is a count of bytes from 0 (none) to 2147483647."),
            (lambda g: g.getStructureByName("D").setRepeatCountElement(K.Element(K.ELEMENT_NUMBER, "free", True)),
             "The element 'free' can't be the repeat count of 'D': it is not in the grammar's structures"),
            (lambda g: g.getStructureByName("B").setParent(g.getStructureByName("E"), True),
             "The structure 'B' can't extend 'E', which takes its settings from it"),
            (lambda g: g.getStructureByName("B").getElementByName("N").setMustMatch(True),
             "The structure 'N' can't be set to must match"),
            (lambda g: g.setStartStructure(None), "The grammar can't be without a start structure"),
            (lambda g: g.setStartStructure(self.nested_outside(g)),
             "The structure 'Q' can't be the start structure: it is not in the grammar's structures"),
            (lambda g: g.addStructure(g.getRootNode()), "The root node can't be added: it holds the grammar's structures"),
            (lambda g: g.insertStructureAtIndex(g.getRootNode(), 0), "The root node can't be added:"),
            (lambda g: self.outside(g).setRepeatCountElement(g.getStructureByName("B").getElementByName("a")),
             "The structure 'New' that is not in the grammar's structures can't take 'B.a' as its repeat count"),
            # What the file holds: length words as a reading takes them, one
            # fixed value without a name for a script element, nothing of the
            # root node but its structures, no control characters.
            (lambda g: g.getStructureByName("B").getElementByName("a").setLength("remaining", K.LENGTH_BYTE),
             "The length 'remaining' can't be set on 'a': the width of a number or an offset"),
            (lambda g: g.getStructureByName("B").setLength("actual", K.LENGTH_BYTE),
             "The length 'actual' can't be set on 'B': the file reads the word as no length"),
            (lambda g: self.named_fixed_value(K.ELEMENT_SCRIPT),
             "The element 'se' can't take the fixed value 'three': the file holds one fixed value for a script"),
            (lambda g: self.named_fixed_value(K.ELEMENT_OFFSET), "The element 'se' can't take the fixed value 'three'"),
            (lambda g: g.getRootNode().setDefaultEndianness(K.ENDIAN_BIG),
             "The root node's default byte order can't be set"),
            (lambda g: g.getRootNode().setDefaultEncoding("UTF-8"), "The root node's default encoding can't be set"),
            (lambda g: g.getRootNode().setDefaultSigned(2), "The root node's default signedness can't be set"),
            (lambda g: g.getRootNode().setName("R"), "The root node's name can't be set"),
            (lambda g: g.getRootNode().setLength("4", K.LENGTH_BYTE), "The root node's length can't be set"),
            (lambda g: g.getRootNode().setDisabled(True), "The root node's disabled flag can't be set"),
            (lambda g: g.getRootNode().addFloatingStructure(g.getStructureByName("B")),
             "The structure 'B' can't be a floating structure of 'Root node'"),
            (lambda g: g.getRootNode().appendElement(K.Element(K.ELEMENT_NUMBER, "x", True)),
             "The element 'x' can't be added to the root node"),
            (lambda g: g.getStructureByName("B").setBuildingBlock(g.getRootNode()),
             "The root node can't be the building block of 'B'"),
            (lambda g: g.setName("a\x01"), "The grammar's name can't hold the character U+0001"),
            (lambda g: g.setUTI("a\x01"), "The grammar's UTI can't hold the character U+0001"),
            (lambda g: g.setDescription("a\x01"), "The grammar's description can't hold the character U+0001"),
            (lambda g: g.getStructureByName("B").setName("a\x01"), "The name can't hold the character U+0001"),
            (lambda g: g.getStructureByName("B").setDescription("a\x01"),
             "The description can't hold the character U+0001"),
            (lambda g: g.getStructureByName("B").getElementByName("a").setDescription("a\x01"),
             "The description can't hold the character U+0001"),
            (lambda g: g.getStructureByName("B").setDefaultEncoding("\x01"),
             "The encoding name can't hold the character U+0001"),
            # A value the element holds follows the element's rules: B.a reads
            # its fixed values back as unsigned numbers, with their names.
            (lambda g: self.held.setFloat(0.5),
             "The fixed value of 'a' can't hold a floating-point number: the file reads it back as an unsigned "
             "number.", lambda g: self.hold(g)),
            (lambda g: self.held.setSigned(-1), "The fixed value of 'a' can't hold a signed number",
             lambda g: self.hold(g)),
            (lambda g: self.held.setString("x"), "The fixed value of 'a' can't hold a text", lambda g: self.hold(g)),
            (lambda g: self.held.setName("a\x01"),
             "The fixed value of 'a' can't take this name. The name can't hold the character U+0001",
             lambda g: self.hold(g)),
            # With the edit before it carried out first.
            (lambda g: g.getStructureByName("D").setParent(None, True),
             "The base of 'D' can't change: 'D.N', a copy of a base element that the change makes anew, is the "
             "start structure.", lambda g: g.setStartStructure(nested(g, "D"))),
        ]
        for edit, reason, *before_it in cases:
            with self.subTest(reason=reason):
                grammar = self.family()
                for prepare in before_it:
                    prepare(grammar)
                before, layout = self.saved(grammar, "before.grammar"), self.layout(grammar)
                with self.assertRaises(RuntimeError) as caught:
                    edit(grammar)
                # The method, then the engine's reason, then its function and code.
                self.assertRegex(str(caught.exception), r"^[A-Z]\w*\.\w+: " + re.escape(reason) +
                                 r".* \(\w+: Invalid Context\)$")
                self.assertEqual(layout, self.layout(grammar))
                self.assertEqual(before, self.saved(grammar, "after.grammar"))

    def nested_outside(self, grammar):
        """A nested structure of a new structure the grammar does not hold."""
        self.outer = K.Structure(grammar)
        self.outer.setName("Out")
        element = K.Element(K.ELEMENT_STRUCTURE, "Q", True)
        self.outer.appendElement(element)
        return element.getStructure()

    def hold(self, grammar):
        """A free value added as a fixed value of B.a, kept: the element holds it."""
        self.held = K.Value()
        self.held.setUnsigned(5)
        grammar.getStructureByName("B").getElementByName("a").addFixedValue(self.held)

    def test_a_refused_call_leaves_everything_as_it_was(self):
        """Every editing method of the grammar, its root node, its structures,
        an element of each kind and the number's limits, each argument in
        turn made one that fails: a refused call leaves the save and what the
        getters show as they were."""
        bad = {str: ["1/0", "((", "", None, "\x01", "\t", "a\x7f"], int: [-1, 99, 2 ** 31 - 1], float: [-1.0, 2.0]}

        def read():
            path = self.path("setters.grammar")
            with open(path, "w") as out:
                out.write(SETTERS_GRAMMAR)
            grammar = K.Grammar(None)
            grammar.readFromFile(path)
            return grammar

        def element(s, e):
            return lambda g: g.getStructureByName(s).getElementByName(e)

        def limit(getter):
            return lambda g: getattr(g.getStructureByName("A").getElementByName("n"), getter)()

        targets = [(K.Grammar, lambda g: g), (K.Structure, lambda g: g.getRootNode())]
        targets += [(K.Structure, lambda g, s=s: g.getStructureByName(s)) for s in "ABCD"]
        targets += [(K.Element, element(s, e)) for s, e in (("A", "n"), ("A", "se"), ("A", "o"), ("A", "s"),
                                                            ("B", "m"), ("C", "b"), ("C", "N"), ("C", "r"),
                                                            ("C", "gr"), ("D", "m"))]
        targets += [(K.Value, limit("getMinValue")), (K.Value, limit("getMaxValue"))]

        def good(parameter, grammar):
            lower = parameter.lower()
            if lower.startswith("fb") or lower in ("disabled", "signedelement"):
                return True
            if "element" in lower:
                return grammar.getStructureByName("B").getElementByName("m")
            if "structure" in lower:
                return grammar.getStructureByName("B")
            if lower in ("red", "green", "blue"):
                return 0.5
            if "value" in lower:
                value = K.Value()
                value.setUnsigned(3)
                return value
            if "unit" in lower or "index" in lower or lower.startswith(("i", "e")) or "type" in lower:
                return 1
            return 1 if lower == "number" else "2"

        def shown(grammar):
            found = []
            for cls, get in targets:
                target = get(grammar)
                for name, parameters in public_methods(cls, lambda name: name.startswith(("get", "is", "must")) and
                                                       name not in ("getGrammar", "getRootNode")):
                    if parameters:
                        continue
                    try:
                        value = getattr(target, name)()
                    except (RuntimeError, IOError, ValueError, TypeError):
                        value = "raises"
                    if isinstance(value, K.Value):
                        value = ("value", value.getType(), value.getFloat())
                    elif hasattr(value, "this"):
                        value = type(value).__name__
                    found.append((name, value))
            return found

        calls, changed = 0, []
        for cls, get in targets:
            for name, parameters in public_methods(cls, lambda name: name not in ("readFromFile", "writeToFile") and
                                                   name.startswith(("set", "add", "append", "insert", "delete"))):
                samples = [good(parameter, read()) for parameter in parameters]
                for place, sample in enumerate(samples):
                    for value in ([] if isinstance(sample, bool) else bad.get(type(sample), [None])):
                        grammar = read()
                        arguments = [good(parameter, grammar) for parameter in parameters]
                        arguments[place] = value
                        target = get(grammar)
                        before, memory = self.saved(grammar, "before.grammar"), shown(grammar)
                        calls += 1
                        try:
                            getattr(target, name)(*arguments)
                        except (RuntimeError, IOError, ValueError, TypeError, OverflowError, IndexError):
                            if self.saved(grammar, "after.grammar") != before or shown(grammar) != memory:
                                changed.append("%s.%s, argument %d %r" % (cls.__name__, name, place + 1, value))
        self.assertGreater(calls, 500)
        self.assertEqual([], changed)

    def remaining(self):
        element = K.Element(K.ELEMENT_BINARY, "rest", True)
        element.setLength("remaining", K.LENGTH_BYTE)
        return element

    def test_carried_out_edits_read_back_as_done(self):
        # (name, edit, whether the elements change)
        cases = [
            ("B.a and its copies", lambda g: g.getStructureByName("B").deleteElementAtIndex(0), True),
            ("D.d", lambda g: g.getStructureByName("D").deleteElementAtIndex(4), True),
            # Leaving its base, D keeps its elements with the settings in effect.
            ("D leaves B", lambda g: g.getStructureByName("D").setParent(None, False), False),
            ("E takes B", lambda g: g.getStructureByName("E").setParent(g.getStructureByName("B"), True), True),
            ("D consists of B.N", lambda g: g.getStructureByName("D").setBuildingBlock(
                g.getStructureByName("B").getElementByName("N").getStructure()), False),
            ("a new nested structure in B", lambda g: g.getStructureByName("B").appendElement(
                K.Element(K.ELEMENT_STRUCTURE, "z", True)), True),
            ("a structure given its base before it joins", self.joined_late, True),
            ("no enclosing structure for a top-level one",
             lambda g: g.getStructureByName("B").setEnclosingStructure(None), False),
            ("an element's own name", lambda g: g.getStructureByName("D").getElementByName("a").setName("a"), False),
            ("a description of a tab is none", lambda g: g.setDescription("\t"), False),
            ("a binary length of what remains", lambda g: g.getStructureByName("D").appendElement(self.remaining()),
             True),
        ]
        for name, edit, changes in cases:
            with self.subTest(edit=name):
                grammar = self.family()
                layout = self.layout(grammar)
                edit(grammar)
                if changes:
                    self.assertNotEqual(layout, self.layout(grammar))
                first = self.saved(grammar, "first.grammar")
                again = K.Grammar(None)
                again.readFromFile(self.path("first.grammar"))
                self.assertEqual(self.layout(grammar), self.layout(again))
                self.assertEqual(first, self.saved(again, "second.grammar"))


class RefusalWords(TempDirTest):
    """A refused call says in words which method refused what and why,
    keeps the engine's label and code and the error's kind, and changes
    nothing."""

    def test_refusals_name_the_method_the_object_and_why(self):
        path = self.path("setters.grammar")
        with open(path, "w") as out:
            out.write(SETTERS_GRAMMAR)
        missing = self.path("missing.grammar")
        g = K.Grammar(None)
        g.readFromFile(path)
        a, b, d = (g.getStructureByName(name) for name in "ABD")
        n, s, o = a.getElementByName("n"), a.getElementByName("s"), a.getElementByName("o")
        cases = [
            (lambda: a.setEnclosingStructure(a), IOError,
             "Structure.setEnclosingStructure: structure 'A' can't be its own enclosing structure "
             "(StructureSetEnclosingStructure: Invalid Parameter)"),
            (lambda: b.setEnclosingStructure(d), IOError,
             "Structure.setEnclosingStructure: structure 'D' inherits from structure 'B' (through its bases and "
             "enclosing structures), so it can't be the enclosing structure of structure 'B' "
             "(StructureSetEnclosingStructure: Invalid Parameter)"),
            (lambda: a.setBuildingBlock(a), IOError,
             "Structure.setBuildingBlock: structure 'A' can't be its own building block "
             "(StructureChangeBuildingBlock: Invalid Parameter)"),
            (lambda: K.Element(K.ELEMENT_NONE, "x", True), RuntimeError,
             "Element: ELEMENT_NONE (0) is no kind an element can have; the kinds are ELEMENT_BINARY (1) to "
             "ELEMENT_STRUCTURE_REF (9) (StructureElementCreate: Not found)"),
            (lambda: n.setEncoding("UTF-8"), IOError,
             "Element.setEncoding applies to string elements; 'n' is a number element "
             "(StructureElementStringSetEncoding: Invalid Context)"),
            (lambda: a.getElementByIndex(7), IndexError,
             "Structure.getElementByIndex: index 7 is past the 4 elements of structure 'A' "
             "(StructureQueryElementByIndex: Out of Range)"),
            (lambda: a.insertElementAtIndex(K.Element(K.ELEMENT_BINARY, "x", True), 5), IndexError,
             "Structure.insertElementAtIndex: index 5 is past the end of the 4 elements of structure 'A' "
             "(StructureInsertElementAtIndex: Out of Range)"),
            (lambda: s.setEncoding(""), IOError,
             "Element.setEncoding: an empty text names no encoding (StructureElementStringSetEncoding: "
             "Invalid Parameter)"),
            (lambda: n.setName(None), IOError,
             "Element.setName needs a name; it was given none (StructureElementSetName: Invalid Parameter)"),
            (lambda: b.setDefaultEndianness(9), IOError,
             "Structure.setDefaultEndianness can't take ENDIAN_TYPE 9 for structure 'B' "
             "(StructureSetDefaultEndianness: Invalid Parameter)"),
            # Refused as the grammar window's Additional field refuses them.
            (lambda: o.setAdditionalOffset("99999999999999999999"), RuntimeError,
             "Element.setAdditionalOffset: The additional offset '99999999999999999999' can't be set on 'o': its "
             "value lies past the 64-bit range that a mapping counts in (-9223372036854775808 to "
             "9223372036854775807). The additional offset stays as it was. "
             "(StructureElementOffsetSetAdditionalOffset: Invalid Context)"),
            (lambda: o.setAdditionalOffset("(("), RuntimeError,
             "Element.setAdditionalOffset: The additional offset '((' can't be set on 'o': the expression does not "
             "parse (syntax error in expression). The additional offset stays as it was. "
             "(StructureElementOffsetSetAdditionalOffset: Invalid Context)"),
            (lambda: g.readFromFile(missing), RuntimeError,
             "Grammar.readFromFile: '%s': No such file or directory (GrammarReadFromFile: XML read)" % missing),
        ]
        before = self.saved(g)
        for call, kind, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertEqual(text, str(caught.exception))
                self.assertEqual(before, self.saved(g))

    def saved(self, grammar):
        path = self.path("saved.grammar")
        grammar.writeToFile(path)
        with open(path) as saved:
            return saved.read()


# B {number m of 4 bytes, number k with fixed values 1, 2}; D extends B {m of
# 1 byte, k with a minimum of 3}.
DERIVED_NUMBERS_GRAMMAR = """<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17"><grammar name="DN" start="D">
<structure name="B"><number name="m" type="integer" length="4"/>
<number name="k" type="integer" length="1"><fixedvalues><fixedvalue name="one" value="1"/>
<fixedvalue name="two" value="2"/></fixedvalues></number></structure>
<structure name="D" extends="B"><number name="m" length="1"/>
<number name="k" length="1" minval="3"/></structure>
</grammar></rero>
"""


class ReportedReadsBack(TempDirTest):
    """What the classes report of an edited grammar is what they report of
    its save read back: limits in the type the number's values are read in,
    names (none apart from empty), lengths as they are set."""

    def read(self, text):
        path = self.path("edited.grammar")
        with open(path, "w") as out:
            out.write(text)
        grammar = K.Grammar(None)
        grammar.readFromFile(path)
        return grammar

    def reported(self, grammar):
        def answer(target, name):
            try:
                value = getattr(target, name)()
            except (RuntimeError, IOError, ValueError, TypeError):
                return "raises"
            if isinstance(value, K.Value):
                return ("value", value.getType(), value.getFloat() if value.getType() == K.VALUE_NUMBER_FLOAT
                        else value.getUnsigned())
            return type(value).__name__ if hasattr(value, "this") else value

        def getters(cls):
            return [name for name, parameters in public_methods(
                        cls, lambda name: name.startswith(("get", "is", "must")) and
                        name not in ("getGrammar", "getRootNode")) if not parameters]

        found = []
        for structure in grammar.structures():
            found.append([(name, answer(structure, name)) for name in getters(K.Structure)])
            for element in structure.elements():
                found.append([(name, answer(element, name)) for name in getters(K.Element)])
        return found

    @staticmethod
    def limit_shared(grammar):
        # m takes a copy: the limit stays n's alone, and changes alone; the
        # value added to m then follows m's rules, which take a name.
        limit = grammar.getStructureByName("A").getElementByName("n").getMinValue()
        grammar.getStructureByName("B").getElementByName("m").addFixedValue(limit)
        limit.setUnsigned(4)
        free = K.Value()
        free.setUnsigned(7)
        grammar.getStructureByName("B").getElementByName("m").addFixedValue(free)
        free.setName("seven")
        grammar.getStructureByName("B").getElementByName("m").setSigned(True)

    def test_edits_report_what_their_save_reads_back(self):
        cases = [
            ("a number made signed", SETTERS_GRAMMAR,
             lambda g: g.getStructureByName("A").getElementByName("n").setSigned(True),
             lambda g: g.getStructureByName("A").getElementByName("n").getMinValue().getType(), K.VALUE_NUMBER_SIGNED),
            ("a number made a float", SETTERS_GRAMMAR,
             lambda g: g.getStructureByName("A").getElementByName("n").setNumberType(K.NUMBER_FLOAT),
             lambda g: g.getStructureByName("A").getElementByName("n").getMaxValue().getType(), K.VALUE_NUMBER_FLOAT),
            ("a structure made signed", SETTERS_GRAMMAR, lambda g: g.getStructureByName("A").setDefaultSigned(2),
             lambda g: g.getStructureByName("A").getElementByName("n").getMinValue().getType(), K.VALUE_NUMBER_SIGNED),
            ("an element without a name added", SETTERS_GRAMMAR,
             lambda g: g.getStructureByName("B").appendElement(K.Element(K.ELEMENT_NUMBER, None, True)),
             lambda g: g.getStructureByName("B").getElementByIndex(1).getName(), ""),
            ("a base element made a float, a derived copy holding a length of one byte", DERIVED_NUMBERS_GRAMMAR,
             lambda g: g.getStructureByName("B").getElementByName("m").setNumberType(K.NUMBER_FLOAT),
             lambda g: g.getStructureByName("D").getElementByName("m").getLength(), "2"),
            ("an unsigned number's limit set to another unsigned number", SETTERS_GRAMMAR,
             lambda g: g.getStructureByName("A").getElementByName("n").getMinValue().setUnsigned(5),
             lambda g: g.getStructureByName("A").getElementByName("n").getMinValue().getUnsigned(), 5),
            ("a limit added as another number's fixed value, then changed", SETTERS_GRAMMAR,
             lambda g: self.limit_shared(g),
             lambda g: g.getStructureByName("A").getElementByName("n").getMinValue().getUnsigned(), 4),
            ("a base structure made signed, an override holding a limit", DERIVED_NUMBERS_GRAMMAR,
             lambda g: g.getStructureByName("B").setDefaultSigned(2),
             lambda g: g.getStructureByName("D").getElementByName("k").getMinValue().getType(), K.VALUE_NUMBER_SIGNED),
        ]
        for name, text, edit, query, expected in cases:
            with self.subTest(edit=name):
                grammar = self.read(text)
                edit(grammar)
                self.assertEqual(expected, query(grammar))
                path = self.path("saved.grammar")
                grammar.writeToFile(path)
                again = K.Grammar(None)
                again.readFromFile(path)
                self.assertEqual(expected, query(again))
                self.assertEqual(self.reported(grammar), self.reported(again))


DERIVED_COPIES_GRAMMAR = """<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17"><grammar name="DC" start="id:1">
<structure name="A" id="1"><number name="n" id="2" type="integer" length="1"/>
<structure name="N" id="3"><number name="k" id="4" type="integer" length="1"/></structure></structure>
<structure name="B" id="10"><number name="m" id="11" type="integer" length="1"/></structure>
<structure name="C" id="20" extends="id:1"/>
<structure name="D" id="30" extends="id:20"/>
</grammar></rero>
"""


class DerivedCopiesAfterSave(TempDirTest):
    """A structure-changing call on a family of derived structures answers and
    changes the grammar alike in memory and on its save read back, whatever
    a base element holds of its own that a derived copy follows: a colour set
    on it, or the settings a base change gave it (white and black among
    them, which the file leaves out)."""

    @staticmethod
    def nested(grammar, holder):
        return grammar.getStructureByName(holder).getElementByName("N").getStructure()

    def states(self):
        """Edits made before the save: (name, edit)."""
        def colour(g):
            g.getStructureByName("C").getElementByName("n").setColorRgb(0.5, 0, 0.5)

        def described(g):
            self.nested(g, "C").setDescription("own")

        def rebased(g):
            described(g)
            g.getStructureByName("C").setParent(self.nested(g, "A"), True)

        def orphaned(g):
            described(g)
            g.getStructureByName("C").setParent(None, True)

        return [("plain", lambda g: None), ("a base number's colour", colour),
                ("a base nested structure's description", described),
                ("a described nested structure kept through a base change", rebased),
                ("a described nested structure kept through dropping the base", orphaned)]

    @staticmethod
    def calls(grammar):
        """The structure-changing calls on the family: (name, call on a grammar)."""
        found = []
        for holder in ("A", "C", "D"):
            for index in range(grammar.getStructureByName(holder).getElementCount()):
                found.append(("%s.deleteElementAtIndex(%d)" % (holder, index),
                              lambda g, h=holder, i=index: g.getStructureByName(h).deleteElementAtIndex(i)))
        bases = {"None": lambda g: None, "A": lambda g: g.getStructureByName("A"),
                 "B": lambda g: g.getStructureByName("B"),
                 "A.N": lambda g: DerivedCopiesAfterSave.nested(g, "A")}
        for holder in ("C", "D"):
            for base in bases:
                for fill in (True, False):
                    found.append(("%s.setParent(%s, %s)" % (holder, base, fill),
                                  lambda g, h=holder, b=base, f=fill: g.getStructureByName(h).setParent(bases[b](g), f)))
        for holder, name in (("A", "n"), ("C", "n"), ("A", "N")):
            if grammar.getStructureByName(holder).getElementByName(name) is None:
                continue
            found.append(("%s.%s renamed" % (holder, name),
                          lambda g, h=holder, n=name: g.getStructureByName(h).getElementByName(n).setName("z")))
        found.append(("C deleted", lambda g: g.deleteStructureAtIndex(2)))
        return found

    def read(self, path):
        grammar = K.Grammar(None)
        grammar.readFromFile(path)
        return grammar

    def outcome(self, grammar, call, name):
        try:
            call(grammar)
        except RuntimeError as error:
            return "refused", str(error)
        path = self.path(name)
        grammar.writeToFile(path)
        with open(path) as saved:
            return "carried", numbered_ids(saved.read())

    def test_memory_and_its_save_read_back_answer_alike(self):
        source = self.path("family.grammar")
        with open(source, "w") as out:
            out.write(DERIVED_COPIES_GRAMMAR)
        differing, rows = [], 0
        for state, edit in self.states():
            probe = self.read(source)
            edit(probe)
            for call_name, _ in self.calls(probe):
                rows += 1
                memory = self.read(source)
                edit(memory)
                # calls() is drawn again on each grammar: the lambdas find
                # their targets by name in the grammar they are given.
                call = dict(self.calls(memory))[call_name]
                memory.writeToFile(self.path("saved.grammar"))
                twin = self.read(self.path("saved.grammar"))
                held, read = self.outcome(memory, call, "memory.grammar"), self.outcome(twin, call, "twin.grammar")
                if held[0] != read[0] or (held[0] == "carried" and held[1] != read[1]):
                    differing.append("%s, then %s: memory %s, read back %s" % (
                        state, call_name, held[0] if held[0] == "carried" else held[1],
                        read[0] if read[0] == "carried" else read[1]))
        self.assertEqual([], differing, "%d of %d differ" % (len(differing), rows))


class UnnamedStructuresJoining(TempDirTest):
    """A structure without a name of its own takes its base's; the file holds
    the name of every structure it lists, so each way such a structure joins
    the grammar leaves it named as a reading of the save names it: a later
    rename of the base reaches neither."""

    @staticmethod
    def unnamed(grammar):
        structure = K.Structure(grammar)
        structure.setParent(DerivedCopiesAfterSave.nested(grammar, "A"), True)
        return structure

    # A nested structure joins only named: an element without a name is
    # refused, and one whose structure is free can't take a base of the grammar.
    JOINS = [
        ("addStructure", lambda g: g.addStructure(UnnamedStructuresJoining.unnamed(g)), lambda g: g.getStructureByIndex(4)),
        ("insertStructureAtIndex", lambda g: g.insertStructureAtIndex(UnnamedStructuresJoining.unnamed(g), 0),
         lambda g: g.getStructureByIndex(0)),
    ]

    def test_a_joined_structure_keeps_the_name_its_save_gives_it(self):
        source = self.path("family.grammar")
        with open(source, "w") as out:
            out.write(DERIVED_COPIES_GRAMMAR)
        differing = []
        for way, join, joined in self.JOINS:
            memory = K.Grammar(None)
            memory.readFromFile(source)
            try:
                join(memory)
            except RuntimeError as error:
                differing.append("%s: refused (%s)" % (way, error))
                continue
            memory.writeToFile(self.path("saved.grammar"))
            twin = K.Grammar(None)
            twin.readFromFile(self.path("saved.grammar"))
            names = []
            for grammar in (memory, twin):
                DerivedCopiesAfterSave.nested(grammar, "A").setName("Z")
                names.append(joined(grammar).getName())
            if names[0] != names[1]:
                differing.append("%s: memory names it %r, the save read back %r" % (way, names[0], names[1]))
        self.maxDiff = None
        self.assertEqual([], differing)


class Mapping(TempDirTest):
    def map_scripts(self):
        name = self.path("scripts.bin")
        with open(name, "wb") as file:
            file.write(SCRIPTS_DATA)
        grammar = K.Grammar(None)
        grammar.readFromFile(SCRIPTS_GRAMMAR)
        array = K.ByteArray()
        array.appendFile(name)
        self.log = K.Log()
        source = K.LogSrc()
        self.log.attachSource(source)
        mapper = K.StructureMapper(grammar, array, source)
        return name, array, mapper, mapper.process()

    def test_script_and_custom_elements_place_the_results(self):
        _, _, _, results = self.map_scripts()
        found = {r.getName(): (r.getStartBytePos(), r.getStringRepresentation())
                 for r in results.results() if r.getType() == K.RESULT_STRUCTURE_ELEMENT_TYPE}
        self.assertEqual((0, "1"), found["Head"])
        self.assertEqual((4, "4660"), found["Pair"])
        self.assertEqual((6, "127"), found["Tail"])

    def test_result_update_writes_the_bytes(self):
        _, array, _, results = self.map_scripts()
        tail = results.getResultByName("Tail")
        value = K.Value()
        value.setUnsigned(0x55)
        tail.update(value)
        self.assertEqual(0x55, K.ByteView(array).readByte(6))

    def test_custom_fill_script_writes_and_a_failing_one_changes_nothing(self):
        _, array, _, results = self.map_scripts()
        pair = results.getResultByName("Pair")
        value = K.Value()
        value.setUnsigned(0xBEEF)
        pair.update(value)
        self.assertEqual(0xBEEF, K.ByteView(array).readUnsignedInt(4, 2, K.ENDIAN_BIG))
        refused = K.Value()
        refused.setUnsigned(0xDEAD)
        with self.assertRaises(RuntimeError) as caught:
            pair.update(refused)
        self.assertEqual("Result.update can't take a value holding an unsigned number for result 'Pair' "
                         "(ResultUpdateFile: Call Python method)", str(caught.exception))
        self.assertEqual(b"\x01\x02\xaa\xbb\xbe\xef\x7f", view_bytes(K.ByteView(array)))

    def test_exports_equal_the_engines_own(self):
        if not MAPFILE:
            self.skipTest("no mapping program")
        name, _, _, results = self.map_scripts()
        for kind, format_ in (("text", K.EXPORT_RESULTS_FORMAT_TEXT), ("xml", K.EXPORT_RESULTS_FORMAT_XML)):
            with self.subTest(kind=kind):
                ours, theirs = self.path("ours." + kind), self.path("theirs." + kind)
                results.exportToFile(ours, format_)
                # The reference program is not under test: in the sanitizer
                # builds the interpreter's exit records must not fail it.
                environment = dict(os.environ)
                environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                subprocess.run([MAPFILE, "-f", kind, "-o", theirs, SCRIPTS_GRAMMAR, name], check=True,
                               stderr=subprocess.DEVNULL, env=environment)
                with open(ours, "rb") as a, open(theirs, "rb") as b:
                    self.assertEqual(b.read(), a.read())
        with self.assertRaises(IOError):
            results.exportToFile(self.path("bad"), 3)

    def test_process_twice_gives_two_lists_and_a_failed_mapping_raises(self):
        _, array, mapper, first = self.map_scripts()
        second = mapper.process()
        self.assertNotEqual(first.getRootResult().this, second.getRootResult().this)
        del mapper
        gc.collect()
        self.assertGreater(len(first.results()), 3)
        with self.assertRaises(IOError):
            K.StructureMapper(K.Grammar(None), array, None).process()

    def test_process_logs_a_structure_that_does_not_match_and_answers_the_list(self):
        grammar = K.Grammar(None)
        structure = K.Structure(grammar)
        structure.setName("S")
        grammar.addStructure(structure)
        grammar.setStartStructure(structure)
        for name, fixed in (("first", None), ("second", 7)):
            element = K.Element(K.ELEMENT_NUMBER, name, True)
            element.setLength("1", K.LENGTH_UNIT_BYTES)
            if fixed is not None:
                value = K.Value()
                value.setUnsigned(fixed)
                element.addFixedValue(value)
                element.setMustMatch(True)
            structure.appendElement(element)
        array = K.ByteArray()
        array.fillRange(0, 2, b"\x01\x02")
        log, source, destination = K.Log(), K.LogSrc(), K.LogDest(self.path("log.txt"))
        log.attachSource(source)
        log.attachDestination(destination)
        # Logged, not raised: the list is the answer, without the structure.
        results = K.StructureMapper(grammar, array, source).process()
        self.assertEqual([K.RESULT_STRUCTURE_START_TYPE], [r.getType() for r in results.results()])
        with open(self.path("log.txt"), encoding="utf-8") as written:
            self.assertIn("Failed to map structures", written.read())

    # Mappings that fail each in their own way: process() logs the failure
    # and answers the list (with what was mapped); only a grammar without a
    # start structure is refused (test above).
    FAILING_MAPPINGS = (
        ("a structure that does not match",
         '<number name="n" id="2" type="integer" length="1" fixedval="9" mustmatch="yes"/>'),
        ("a custom element whose script is no data-type script",
         '<custom name="c" id="2" length="1" script="id:100"/>'),
        ("a script element whose script raises",
         '<scriptelement name="s" id="2"><script name="s"><source language="Lua">error("boom")</source>'
         '</script></scriptelement>'),
        ("a custom element without a script", '<custom name="c" id="2" length="1"/>'),
    )

    def test_process_logs_a_mapping_that_fails_and_answers_the_list(self):
        for title, element in self.FAILING_MAPPINGS:
            with self.subTest(title):
                grammar_file = self.path("failing.grammar")
                with open(grammar_file, "w", encoding="utf-8") as file:
                    file.write('<?xml version="1.0" encoding="UTF-8"?><rero version="1.17">'
                               '<grammar name="Failing" start="id:1"><scripts><script name="Gen" type="Generic" '
                               'id="100"><source language="Lua">x = 1</source></script></scripts>'
                               '<structure name="S" id="1"><number name="first" id="3" type="integer" '
                               'length="1"/>' + element + '</structure></grammar></rero>')
                grammar = K.Grammar(None)
                grammar.readFromFile(grammar_file)
                array = K.ByteArray()
                array.fillRange(0, 2, b"\x01\x02")
                log_file = self.path("failing.log")
                if os.path.exists(log_file):
                    os.remove(log_file)
                log, source, destination = K.Log(), K.LogSrc(), K.LogDest(log_file)
                log.attachSource(source)
                log.attachDestination(destination)
                results = K.StructureMapper(grammar, array, source).process()
                self.assertIsNotNone(results)
                self.assertEqual(K.RESULT_STRUCTURE_START_TYPE, results.getRootResult().getType())
                del log, source, destination
                gc.collect()
                with open(log_file, encoding="utf-8") as written:
                    self.assertIn("Failed to map structures", written.read())

    def test_a_mask_gives_its_own_name_and_description(self):
        grammar_file = self.path("masks.grammar")
        with open(grammar_file, "w", encoding="utf-8") as file:
            file.write('<?xml version="1.0" encoding="UTF-8"?><rero version="1.17">'
                       '<grammar name="Masks" start="id:1"><structure name="S" id="1">'
                       '<number name="n" id="2" type="integer" length="1"><mask name="Low bit" value="0x1">'
                       '<description>The lowest bit.</description></mask></number></structure></grammar></rero>')
        grammar = K.Grammar(None)
        grammar.readFromFile(grammar_file)
        array = K.ByteArray()
        array.fillRange(0, 1, b"\x03")
        results = K.StructureMapper(grammar, array, None).process()
        # The mask result sits below its number's result.
        number = results.getResultByName("n")
        masks = [r.getMask() for r in number.results() if r.getType() == K.RESULT_MASK_TYPE]
        self.assertEqual(1, len(masks))
        self.assertEqual(("Low bit", "The lowest bit.", 1),
                         (masks[0].getName(), masks[0].getDescription(), masks[0].getValue()))

    def test_results_built_by_hand(self):
        results = K.Results()
        self.assertEqual(results.getRootResult().this, results.getLastResult().this)
        self.assertIsNone(results.getPrevResult(results.getRootResult()))
        structure = K.Structure(None)
        structure.setName("S")
        start = results.addStructureStart(structure, 3, 0, "S", True)
        self.assertEqual((3, 24), (start.getStartBytePos(), start.getStartBitPos()))
        element = K.Element(K.ELEMENT_NUMBER, "n", True)
        nine = results.addElementBits(element, 9, 0, None)
        self.assertEqual((2, 9), (nine.getByteLength(), nine.getBitLength()))
        results.addStructureEnd(5)
        self.assertEqual(K.RESULT_STRUCTURE_END_TYPE, results.getResultByName("S").getType())
        self.assertEqual([K.RESULT_STRUCTURE_START_TYPE], [r.getType() for r in results.getRootResult().results()])
        results.cut(None)
        self.assertEqual(results.getRootResult().this, results.getLastResult().this)


# A grammar whose script element keeps the value of channel.keep (an
# expression in the script's globals) in channel.kept, once: the value
# outlives its mapping. (The channel is a module of the test's: what a
# script puts in builtins goes with its run.)
KEEPER_GRAMMAR = """<?xml version="1.0" encoding="UTF-8"?><rero version="1.17">
<grammar name="Keeper" start="id:1"><structure name="Main" id="1" endian="big">
<number name="Head" id="2" type="integer" length="1" signed="no" minval="1" maxval="200">
<mask name="Low bit" value="0x1"><description>The lowest bit.</description></mask></number>
<scriptelement name="Keeper" id="3"><script name="keep"><source language="Python">
import sys
channel = sys.modules["keeper_channel"]

def head():
    return currentMapper.getCurrentResults().getResultByName("Head")

def mask():
    return [r for r in head().results() if r.getType() == RESULT_MASK_TYPE][0]

if not hasattr(channel, "kept"):
    channel.kept = eval(channel.keep)
</source></script></scriptelement>
<number name="Tail" id="4" type="integer" length="1"/>
</structure></grammar></rero>
"""


class KeptObjects(TempDirTest):
    """An object a grammar's script keeps past its mapping stays what it was
    (counted) or refuses its use with a clear error (weak); it never reaches
    the freed records, which the next mapping may have taken over."""

    MAPPER_GONE = "the mapping has ended (StructureMapperQueryIsTornDown: Invalid Context)"
    STRUCTURE_GONE = "the structure has been deleted (StructureQueryIsTornDown: Invalid Context)"
    # (what the script keeps, its use afterwards, the answer or the error's text)
    CASES = [
        ("currentMapper", lambda o: o.getCurrentOffset(), RuntimeError(MAPPER_GONE)),
        ("currentStructure", lambda o: o.getName(), RuntimeError(STRUCTURE_GONE)),
        ("currentStructure", lambda o: o.setName("Renamed"), RuntimeError(STRUCTURE_GONE)),
        ("currentElement", lambda o: o.getName(), "Keeper"),
        ("currentByteView", lambda o: o.readByte(0), 3),
        ("currentStructure.getGrammar()", lambda o: o.getStructureCount(), 1),
        ("currentStructure.getElementByName('Head').getMinValue()", lambda o: o.getUnsigned(), 1),
        ("currentStructure.getElementByName('Head').getMaxValue()", lambda o: o.getUnsigned(), 200),
        ("currentMapper.getCurrentGrammar()", lambda o: o.getStructureCount(), 1),
        ("currentMapper.getCurrentResults()", lambda o: o.getResultByName("Head").getName(), "Head"),
        ("currentMapper.getCurrentByteArray()", lambda o: o.getLength(), 2),
        ("currentMapper.getCurrentByteView()", lambda o: o.readByte(1), 0x7F),
        ("currentMapper.getCurrentLogSrc()", lambda o: o.logMessage("Keeper", 1, K.SEVERITY_INFO, "late"), None),
        ("head()", lambda o: o.getName(), "Head"),
        ("head().getValue()", lambda o: o.getUnsigned(), 3),
        ("head().getByteView()", lambda o: o.readByte(0), 3),
        ("mask().getMask()", lambda o: o.getName(), "Low bit"),
    ]

    def map_once(self, grammar_file):
        """A mapping as a window makes it; all of it goes on return."""
        grammar = K.Grammar(None)
        grammar.readFromFile(grammar_file)
        array = K.ByteArray()
        array.fillRange(0, 2, b"\x03\x7f")
        log = K.Log()
        source = K.LogSrc()
        log.attachSource(source)
        K.StructureMapper(grammar, array, source).process()

    def test_kept_objects_hold_or_refuse_after_a_remap_and_a_close(self):
        grammar_file = self.path("keeper.grammar")
        with open(grammar_file, "w", encoding="utf-8") as file:
            file.write(KEEPER_GRAMMAR)
        channel = types.ModuleType("keeper_channel")
        sys.modules["keeper_channel"] = channel
        self.addCleanup(sys.modules.pop, "keeper_channel", None)
        for expression, use, expected in self.CASES:
            with self.subTest(expression=expression):
                channel.keep = expression
                try:
                    self.map_once(grammar_file)
                    self.assertTrue(hasattr(channel, "kept"))
                    # The next mapping may take over the first one's records.
                    self.map_once(grammar_file)
                    gc.collect()
                    if isinstance(expected, Exception):
                        with self.assertRaises(type(expected)) as caught:
                            use(channel.kept)
                        # After the method that refused.
                        self.assertTrue(str(caught.exception).endswith(": " + str(expected)), str(caught.exception))
                    else:
                        self.assertEqual(expected, use(channel.kept))
                finally:
                    del channel.keep
                    if hasattr(channel, "kept"):
                        del channel.kept
                    gc.collect()


class Fuzz(TempDirTest):
    """Random argument kinds for every method of every class: errors, never a crash."""

    KINDS = [None, 0, 1, -1, 7, 2 ** 31, 2 ** 63, 2 ** 64, -2 ** 70, 1.5, float("nan"), "", "text", "%s%n",
             b"", b"\x00\xff", bytearray(2), object(), [], K.Value, 300]

    def instances(self):
        grammar = K.Grammar(None)
        structure = K.Structure(grammar)
        structure.setName("S")
        grammar.addStructure(structure)
        element = K.Element(K.ELEMENT_NUMBER, "n", True)
        structure.appendElement(element)
        array = byte_array(b"0123456789")
        results = K.Results()
        objects = [array, K.ByteView(array), K.KorString(None), K.StringFactory(), K.Log(), K.LogSrc(),
                   K.Value(), K.Mask(), K.GrammarManager(), grammar, structure, element, results,
                   results.getRootResult(), K.StructureMapper(grammar, array, None), structure.elements(),
                   grammar.structures(), K.ResultIterator(results.getRootResult()), K.ResultsIterator(results),
                   K.Korvanith()]
        return objects + [o for o in objects if o is not None]

    def test_random_arguments(self):
        randomness = random.Random(23)
        kinds = self.KINDS + self.instances()
        cwd = os.getcwd()
        os.chdir(self.folder.name)
        try:
            for target in self.instances():
                for name, method in inspect.getmembers(target, callable):
                    if name.startswith("_") or name in ("next", "thisown"):
                        continue
                    try:
                        count = len(inspect.signature(method).parameters)
                    except (TypeError, ValueError):
                        continue
                    for _ in range(25):
                        arguments = [randomness.choice(kinds) for _ in range(count)]
                        try:
                            method(*arguments)
                        except (TypeError, OverflowError, RuntimeError, IOError, IndexError, MemoryError,
                                ValueError, NotImplementedError, AttributeError, StopIteration):
                            pass
            # Constructors and module functions.
            functions = ["GetCurrentByteOrder", "QueryDataFromDouble", "QueryDataFromSignedInt",
                         "QueryDataFromUnsignedInt", "QueryDoubleFromData", "QuerySignedIntFromData",
                         "QuerySignedIntFromDataBits", "QueryUnsignedIntFromData"]
            classes = [name for name in dir(K) if isinstance(getattr(K, name), type) and
                       hasattr(getattr(K, name), "thisown")]
            self.assertEqual(31, len(classes))
            for name in functions + classes:
                target = getattr(K, name)
                try:
                    count = len(inspect.signature(target).parameters)
                except (TypeError, ValueError):
                    continue
                for _ in range(25):
                    try:
                        target(*[randomness.choice(kinds) for _ in range(count)])
                    except (TypeError, OverflowError, RuntimeError, IOError, IndexError, MemoryError,
                            ValueError, AttributeError):
                        pass
        finally:
            os.chdir(cwd)


def run():
    result = unittest.main(module=__name__, argv=["korvanith_test"], exit=False, verbosity=1).result
    return result.wasSuccessful()


if __name__ == "__main__":
    if EMBEDDED:
        KORVANITH_TEST_PASSED = run()
    else:
        sys.exit(0 if run() else 1)
