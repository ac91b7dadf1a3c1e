"""The bridge over the interpreter: the grammar objects and results it
appends, checked through a stand-in of the scripting API, and the same
results as the grammar fixtures for real files."""

import contextlib
import io
import os
import re
import struct
import subprocess
import tempfile
import unittest
import wave
import xml.etree.ElementTree as ET
import xml.sax.saxutils
import zipfile
import zlib

import support
from support import run_bridge, run_bridge_logged


def starts(node):
    return [child for child in node["children"] if child["kind"] == "structure"]


def elements(node):
    return [child for child in node["children"] if child["kind"] == "element"]


def placed(node):
    """The results under node in the order of the tree: ("S", name, start
    byte, end byte) for a structure, (name, start bit, bits, value) for an
    element; a binary value as hex."""
    found = []
    for child in node["children"]:
        if child["kind"] == "structure":
            found.append(("S", child["name"], child["start"], child["end"]))
            found.extend(placed(child))
        else:
            value = child["value"].value if child["value"] is not None else None
            found.append((child["name"], child["position"], child["bits"],
                          value.hex().upper() if isinstance(value, bytes) else value))
    return found


class Bridge(unittest.TestCase):
    def test_two_top_level_fields_are_both_appended(self):
        length, results = run_bridge("uint a;\nushort b;", b"\x01\x00\x00\x00\x02\x00")
        self.assertEqual(48, length)
        appended = results.root["children"]
        self.assertEqual([("a", 32, 0, 1), ("b", 16, 0, 2)],
                         [(e["name"], e["bits"], e["iteration"], e["value"].value) for e in appended])

    def test_one_top_level_structure_gives_its_fields(self):
        length, results = run_bridge("struct { uchar x; uchar y; } only;", b"\x07\x08")
        self.assertEqual(16, length)
        self.assertEqual(["x", "y"], [e["name"] for e in results.root["children"]])

    def test_a_template_without_fields_says_so(self):
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            length, results = run_bridge("local int i = 0;", b"\x00")
        self.assertEqual(0, length)
        self.assertEqual([], results.root["children"])
        self.assertIn("No parsing results returned by PFP", output.getvalue())

    def test_an_array_of_structures_shares_one_structure(self):
        template = "uchar count;\nstruct REC { uchar kind; uchar size; uchar body[size]; } rec[count];"
        length, results = run_bridge(template, b"\x03\x01\x01A\x02\x00\x03\x02BC")
        records = starts(results.root)
        self.assertEqual([0, 1, 2], [r["iteration"] for r in records])
        self.assertEqual(1, len({id(r["structure"]) for r in records}))
        self.assertEqual("rec", records[0]["structure"].getName())
        self.assertEqual([(1, 4), (4, 6), (6, 10)], [(r["start"], r["end"]) for r in records])
        bodies = [elements(r)[2]["element"] for r in records]
        self.assertEqual(1, len({id(body) for body in bodies}))
        self.assertEqual(80, length)

    def test_bit_fields_become_elements_of_their_bits(self):
        length, results = run_bridge("uchar low : 4;\nuchar high : 4;\nushort word;", b"\x5A\x01\x00")
        low = results.root["children"][1]
        self.assertEqual(("low", "4", support.LENGTH_UNIT_BITS, "BITS"),
                         (low["name"], low["element"].getLength(), low["element"].getLengthUnit(),
                          low["element"].description))
        self.assertEqual(24, length)

    def test_every_result_sits_on_the_bits_its_value_was_read_from(self):
        """(name, start bit, bits, value) of each element result and (name,
        start byte, end byte) of each structure, in the order of the tree;
        the bits a template skips are results of its own element,
        "Template", without value."""
        gap = "Template"
        cases = [
            ("little-endian bitfields from the lowest bit", "LittleEndian(); ubyte lo : 4, hi : 4;", "F0", None,
             [("hi", 0, 4, 15), ("lo", 4, 4, 0)], 8),
            ("big-endian bitfields from the top bit", "BigEndian(); ubyte hi : 4, lo : 4;", "F0", None,
             [("hi", 0, 4, 15), ("lo", 4, 4, 0)], 8),
            ("big-endian unit of two bytes", "BigEndian(); ushort a : 4, b : 12;", "A5C3", None,
             [("a", 0, 4, 0xA), ("b", 4, 12, 0x5C3)], 16),
            ("last bitfield of a unit", "ushort a : 4, b : 4;\nuchar c;", "210007", None,
             [("b", 0, 4, 2), ("a", 4, 4, 1), (gap, 8, 8, None), ("c", 16, 8, 7)], 24),
            ("last bitfield of a wide unit", "uint x : 3;\nuint y : 2;", "0D000000", None,
             [(gap, 0, 3, None), ("y", 3, 2, 1), ("x", 5, 3, 5), (gap, 8, 24, None)], 32),
            ("little-endian bits across a byte", "ushort day : 5, month : 4, year : 7;", "CD58", None,
             [("S", "month", 0, 0), ("month", 0, 16, 6), (gap, 0, 3, None), ("day", 3, 5, 13),
              ("year", 8, 7, 44), (gap, 15, 1, None)], 16),
            ("FSeek forward", "uchar a;\nFSeek(4);\nuchar b;", "0102030405", None,
             [("a", 0, 8, 1), (gap, 8, 24, None), ("b", 32, 8, 5)], 40),
            ("FSeek back", "uchar a;\nFSeek(3);\nuchar b;\nFSeek(1);\nuchar c;", "0A0B0C0D", None,
             [("a", 0, 8, 10), ("c", 8, 8, 11), (gap, 16, 8, None), ("b", 24, 8, 13)], 32),
            ("FSeek back over a field", "uint magic;\nFSeek(0);\nuchar first;", "01020304", None,
             [("magic", 0, 32, 0x04030201), ("S", "first", 0, 0), ("first", 0, 8, 1)], 32),
            ("FSkip", "uchar a;\nFSkip(2);\nushort b;", "0100000200", None,
             [("a", 0, 8, 1), (gap, 8, 16, None), ("b", 24, 16, 2)], 40),
            ("a union and the field after it", "union { uchar x; ushort y; } u;\nuchar after;", "010203", None,
             [(gap, 0, 16, None), ("after", 16, 8, 3)], 24),
            ("structures span what their fields read",
             "struct E { uchar n; FSkip(n); } e[2];\nuchar last;", "02AABB01CC09", None,
             [("S", "e", 0, 1), ("n", 0, 8, 2), (gap, 8, 16, None), ("S", "e", 3, 4), ("n", 24, 8, 1),
              (gap, 32, 8, None), ("last", 40, 8, 9)], 48),
            ("a template after another element reads from its position", "uchar a;\nuchar b;", "9911334455", 8,
             [("a", 8, 8, 0x11), ("b", 16, 8, 0x33)], 16),
            ("its offsets count from there", "FSeek(2);\nuchar c;\nlocal int at = FTell();\nuchar d[at - 2];",
             "9911334455", 8, [(gap, 8, 16, None), ("c", 24, 8, 0x44), ("d", 32, 8, "55")], 32),
        ]
        for title, template, data, start, expected, bits in cases:
            with self.subTest(title):
                length, results = run_bridge(template, bytes.fromhex(data), start)
                self.assertEqual(expected, placed(results.root))
                self.assertEqual(bits, length)

    def test_a_template_reads_only_the_room_of_its_element(self):
        length, results, messages = run_bridge_logged("uchar a;\nuchar b;", b"\x01\x02\x03", 8, 8)
        self.assertTrue(any("the fields before it are kept" in message for message in messages), messages)
        self.assertEqual([("a", 8, 8, 2)], placed(results.root))
        self.assertEqual(8, length)
        # Templates read whole bytes: one standing inside a byte is refused.
        with self.assertRaisesRegex(ValueError, "starts at bit 4 of byte 0"):
            run_bridge("uchar a;", b"\x01\x02", 4)

    def test_a_refused_result_ends_the_appending_with_every_structure_closed(self):
        """Past the memory bound the list refuses starts and elements (MemoryError)."""
        namespace = support.load_bridge()
        results = namespace["results"]
        append = results._append

        def refuse_after_five(entry):
            if len(results.stack) > 1 and len(results.stack[-1]["children"]) >= 2:
                raise MemoryError("ResultsAddStructureElement: Out of memory")
            append(entry)
        results._append = refuse_after_five
        for template in ("struct { struct { uchar a; uchar b; uchar c; } inner[2]; } outer;",
                         "struct { struct { uchar a; uchar b; uchar c; } inner[1][2]; } outer;"):
            with self.subTest(template=template):
                del results.root["children"][:]
                length = namespace["parseBinaryTemplate"](template, io.BytesIO(bytes(6)))
                self.assertEqual(0, length)
                self.assertEqual([results.root], results.stack)
                self.assertEqual([0], [r["end"] for r in starts(results.root)])

    def test_an_array_of_structures_that_fails_keeps_its_completed_items(self):
        length, results, logged = support.run_bridge_logged("uchar n;\nstruct REC { uchar k; ushort v; } rec[n];",
                                                            bytes([3, 1, 2, 0, 3, 4, 0, 5]))
        self.assertIn("the fields before it are kept", logged[0])
        records = starts(results.root)
        self.assertEqual([(0, 1, 4), (1, 4, 7), (2, 7, 8)], [(r["iteration"], r["start"], r["end"]) for r in records])
        self.assertEqual([[1, 2], [3, 4], [5]], [[e["value"].value for e in elements(r)] for r in records])
        # In an array of arrays the items go on numbering across the rows, the part-way row too.
        with contextlib.redirect_stderr(io.StringIO()):
            length, results = run_bridge("struct REC { uchar k; ushort v; } grid[2][2];",
                                         bytes([1, 2, 0, 3, 4, 0, 5]))
        records = starts(results.root)
        self.assertEqual([(0, 0, 3), (1, 3, 6), (2, 6, 7)], [(r["iteration"], r["start"], r["end"]) for r in records])
        self.assertEqual([[1, 2], [3, 4], [5]], [[e["value"].value for e in elements(r)] for r in records])
        self.assertEqual(56, length)

    def test_number_elements_follow_the_fields(self):
        template = """
            LittleEndian(); uint ule <format=hex>; int sle; float f;
            BigEndian(); ushort ube; short sbe; double d;
            enum <uchar> KIND { ONE = 1, TWO } kind;
            char text[3]; uchar raw[2]; string z;
        """
        data = struct.pack("<Iif", 0xABCD, -5, 0.5) + struct.pack(">Hhd", 513, -2, 2.5) + b"\x02abcXYok\x00"
        length, results = run_bridge(template, data)
        made = {e["name"]: e for e in results.root["children"]}
        expected = {
            # name: (element kind, signed setting, endianness, number type, display, value kind, value)
            "ule": (support.ELEMENT_NUMBER, False, support.ENDIAN_LITTLE, support.NUMBER_INTEGER, support.NUMBER_DISPLAY_HEX, "unsigned", 0xABCD),
            "sle": (support.ELEMENT_NUMBER, True, support.ENDIAN_LITTLE, support.NUMBER_INTEGER, None, "signed", -5),
            "f": (support.ELEMENT_NUMBER, True, support.ENDIAN_LITTLE, support.NUMBER_FLOAT, None, "float", 0.5),
            "ube": (support.ELEMENT_NUMBER, None, support.ENDIAN_BIG, support.NUMBER_INTEGER, None, "unsigned", 513),
            "sbe": (support.ELEMENT_NUMBER, True, support.ENDIAN_BIG, support.NUMBER_INTEGER, None, "signed", -2),
            "d": (support.ELEMENT_NUMBER, True, support.ENDIAN_BIG, support.NUMBER_FLOAT, None, "float", 2.5),
            "kind": (support.ELEMENT_NUMBER, None, support.ENDIAN_BIG, support.NUMBER_INTEGER, None, "unsigned", 2),
            "text": (support.ELEMENT_STRING, None, None, None, None, "string", "abc"),
            "raw": (support.ELEMENT_BINARY, None, None, None, None, "binary", b"XY"),
            "z": (support.ELEMENT_STRING, None, None, None, None, "string", "ok"),
        }
        for name, want in expected.items():
            with self.subTest(name=name):
                element, value = made[name]["element"], made[name]["value"]
                self.assertEqual(want, (element.kind, element.signed, element.endian, element.number_type,
                                        element.display, value.kind, value.value))
        fixed = made["kind"]["element"].fixed
        self.assertEqual([("ONE", "signed", 1), ("TWO", "signed", 2)], [(v.name, v.kind, v.value) for v in fixed])
        self.assertEqual(("3", 24), (made["z"]["element"].getLength(), made["z"]["bits"]))
        self.assertEqual(8 * len(data), length)

    def test_bad_templates_raise_with_the_line_and_keep_nothing_half_done(self):
        cases = [
            ("uint a;\nFOO b;", "template line 2: unknown type 'FOO'"),
            ("uint a;\nwhile (1) {\n  goto end;\n}", "template line 3: 'goto' statements are not supported"),
        ]
        for template, text in cases:
            with self.subTest(template=template):
                with self.assertRaisesRegex(Exception, re.escape(text)):
                    run_bridge(template, bytes(8))

    def test_printf_is_the_scripts_output_and_warning_a_warning(self):
        namespace = support.load_bridge()
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            namespace["parseBinaryTemplate"]("uchar a;\nWarning(\"odd count %d\", a);\nPrintf(\"count %d\\n\", a);",
                                             io.BytesIO(b"\x03"))
        self.assertEqual("count 3\n", output.getvalue())
        self.assertEqual([(1, "PYT", 3000, support.SEVERITY_WARNING, "Binary template, line 2: odd count 3")],
                         namespace["currentMapper"].log.messages)

    def test_arrays_of_arrays_number_their_items_across_the_rows(self):
        template = "ushort words[2][2] <format=hex>;\nchar names[2][3];\nstruct P { uchar v; } grid[2][2];"
        data = struct.pack("<4H", 1, 2, 3, 4) + b"ab\0cd\0" + b"\x05\x06\x07\x08"
        length, results = run_bridge(template, data)
        made = results.root["children"]
        words = [e for e in made if e.get("name") == "words"]
        self.assertEqual([(0, 1, 16), (1, 2, 16), (2, 3, 16), (3, 4, 16)],
                         [(e["iteration"], e["value"].value, e["bits"]) for e in words])
        self.assertEqual(support.NUMBER_DISPLAY_HEX, words[0]["element"].display)
        self.assertEqual([(0, "ab"), (1, "cd")],
                         [(e["iteration"], e["value"].value) for e in made if e.get("name") == "names"])
        grid = starts(results.root)
        self.assertEqual([0, 1, 2, 3], [g["iteration"] for g in grid])
        self.assertEqual([5, 6, 7, 8], [elements(g)[0]["value"].value for g in grid])
        self.assertEqual(1, len({id(g["structure"]) for g in grid}))
        self.assertEqual(8 * len(data), length)

    def test_a_read_past_the_end_keeps_the_fields_before_it(self):
        length, results, logged = support.run_bridge_logged("ushort a;\nushort b;\nuint c;", b"\x01\x00\x02\x00\x03")
        self.assertEqual(["a", "b"], [e["name"] for e in results.root["children"]])
        self.assertEqual(32, length)
        self.assertEqual(["%d 2000 Binary template, line 3: reading 4 bytes at offset 4 goes past the end of the data "
                          "(5 bytes); the fields before it are kept" % support.SEVERITY_ERROR], logged)


# ---------------------------------------------------------------- real files

def png_file():
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\x00" + bytes([x * 40, y * 60, 90]) * 4 for x, y in zip(range(3), range(3)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 3, 8, 2, 0, 0, 0))
            + chunk(b"tEXt", b"Comment\x00made by the test") + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def bmp_file():
    pixels = b"".join(bytes([10 * x, 20 * y, 30]) * 1 for y in range(2) for x in range(4))
    info = struct.pack("<IiiHHIIiiII", 40, 4, 2, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = b"BM" + struct.pack("<IHHI", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return header + info + pixels


def zip_file():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(zipfile.ZipInfo("stored.txt", (2020, 5, 17, 12, 30, 0)), b"plain text, stored")
        deflated = zipfile.ZipInfo("dir/deflated.bin", (2021, 1, 2, 3, 4, 6))
        deflated.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(deflated, bytes(range(256)) * 8)
    return buffer.getvalue()


def name_key(name):
    return re.sub(r"\W", "_", name or "")


def binary_text(data):
    shown = " ".join("%02X" % b for b in data[:12])
    return shown + (" ..." if len(data) > 12 else " ")


def grammar_results(grammar, data):
    """(kind, name, start or value, fixed value name) in document order, from the mapping program."""
    mapfile = os.environ.get("MAPFILE") or os.path.join(support.TOP, "build", "mapfile")
    with tempfile.NamedTemporaryFile(suffix=".bin") as handle:
        handle.write(data)
        handle.flush()
        xml = subprocess.run([mapfile, "-f", "xml", grammar, handle.name], check=True,
                             capture_output=True).stdout
    flat = []

    def walk(node):
        for child in node:
            if child.tag == "structure":
                flat.append(("structure", name_key(child.get("name")), int(child.get("startpos"))))
                walk(child)
            else:
                flat.append(("element", name_key(child.get("name")), child.get("value"), child.get("fixedval")))
    # One top-level structure is the document element; several come in a "results" wrapper.
    root = ET.fromstring(xml)
    walk(root[0] if root.tag == "results" else root)
    return flat


def bridge_results(template, data):
    length, results = run_bridge(template, data)
    flat = []

    def walk(node):
        for child in node["children"]:
            if child["kind"] == "structure":
                flat.append(("structure", name_key(child["name"]), child["start"]))
                walk(child)
                continue
            element, value = child["element"], child["value"]
            if child["bits"] == 0:
                continue        # the mapper makes no result of an empty element
            if element.kind == support.ELEMENT_SCRIPT:
                continue        # bytes the template skipped
            if element.kind == support.ELEMENT_BINARY:
                text = binary_text(value.value)
            elif element.kind == support.ELEMENT_NUMBER and element.display == support.NUMBER_DISPLAY_HEX:
                text = "0x%X" % value.value
            else:
                text = str(value.value)
            fixed = [v.name for v in element.fixed if v.value == value.value]
            flat.append(("element", name_key(child["name"]), text, fixed[0] if fixed else None))
    walk(results.root)
    return flat


class Formats(unittest.TestCase):
    """Each template maps a file into the names, positions and values that
    the grammar fixture of its format gives (the grammars name a few fixed
    values that the templates leave out)."""

    def compare(self, format_name, data, select=None):
        grammar = os.path.join(support.TEST_DATA, "grammars", format_name + ".grammar")
        with open(os.path.join(support.TEST_DATA, "templates", format_name + ".bt")) as handle:
            template = handle.read()
        expected = grammar_results(grammar, data)
        if select:
            expected = select(expected)
        got = bridge_results(template, data)
        template_fixed = {entry[1] for entry in got if entry[0] == "element" and entry[3]}
        expected = [entry if entry[0] == "structure" or entry[1] in template_fixed else entry[:3] + (None,)
                    for entry in expected]
        self.assertEqual(expected, got)
        return got

    def test_png(self):
        got = self.compare("png", png_file())
        self.assertEqual(["IHDR", "Chunk", "Chunk", "Chunk"], [e[1] for e in got if e[0] == "structure"])

    def test_bmp(self):
        got = self.compare("bmp", bmp_file())
        self.assertIn(("structure", "Pixel_data", 54), got)

    def test_zip_local_headers(self):
        def local_files(flat):
            # The local headers come first; the central directory starts
            # with the first structure of another name.
            kept, inside = [], False
            for entry in flat:
                if entry[0] == "structure":
                    inside = entry[1] == "Local_file"
                if inside:
                    kept.append(entry)
            return kept
        got = self.compare("zip", zip_file(), local_files)
        self.assertEqual(2, sum(1 for e in got if e[0] == "structure"))
        self.assertIn(("element", "Compression", "8", "deflated"), got)


# ---------------------------------------------------------------- through the mapping program

def map_template(template, data, environment=None):
    """Maps bytes with a grammar whose one structure holds the template as a
    script element: (exit status, XML root or None, standard error)."""
    mapfile = os.environ.get("MAPFILE") or os.path.join(support.TOP, "build", "mapfile")
    grammar = ('<?xml version="1.0" encoding="UTF-8"?>\n<rero version="1.17"><grammar name="T" start="id:1">'
               '<structure name="Main" id="1"><scriptelement name="Template" id="2"><script name="t">'
               '<source language="BinaryTemplate">%s</source></script></scriptelement></structure>'
               '</grammar></rero>\n' % xml.sax.saxutils.escape(template))
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, name) for name in ("t.grammar", "data.bin")]
        for path, content in zip(paths, (grammar.encode(), data)):
            with open(path, "wb") as handle:
                handle.write(content)
        done = subprocess.run([mapfile, "-f", "xml"] + paths, capture_output=True,
                              env=dict(os.environ, **(environment or {})))
    root = ET.fromstring(done.stdout) if done.stdout.strip() else None
    return done.returncode, root, done.stderr.decode(errors="replace")


def log_lines(errors):
    """The lines of the log in what the mapping program wrote to standard
    error: not its trace or its own lines, nor a sanitizer's closing report."""
    lines = []
    for line in errors.splitlines():
        if line.startswith(("-----", "=====")):
            break
        if not line.startswith(("trace:", "mapfile:")):
            lines.append(line)
    return lines


def mapped_values(root):
    """(name, value) of every element result in document order; the bytes a
    template skipped (results of its script element) left out."""
    return [(node.get("name"), node.get("value")) for node in root.iter()
            if node.tag not in ("structure", "script") and node.get("value") is not None]


class Mapping(unittest.TestCase):
    """The bridge in the mapping program, with the scripting API's own classes."""

    def test_raw_data_reaches_the_value_as_bytes(self):
        status, root, errors = map_template("uchar Reserved[4];\nuchar Id[3];\nuint after;",
                                            bytes(4) + b"a\x00b" + struct.pack("<I", 7))
        self.assertEqual(0, status, errors)
        self.assertEqual([("Reserved", "00 00 00 00 "), ("Id", "61 00 62 "), ("after", "7")], mapped_values(root))

    def test_results_of_a_template_stop_at_the_memory_bound(self):
        status, root, errors = map_template("while (!FEof()) uchar b;", bytes(200000),
                                            {"MAPFILE_MEMORY_BOUND_MIB": "5"})
        self.assertEqual(4, status, errors)
        self.assertIn("Mapping stopped because its results would outgrow the memory", errors)
        kept = int(re.search(r"(\d+) results, peak memory", errors).group(1))
        self.assertLess(kept, 200000)
        self.assertNotIn("Error calling Python method", errors)

    def test_template_errors_reach_the_log_as_their_line_and_message(self):
        cases = [
            # template, data, exit status, values kept, the one message logged
            ("uchar a;\nuint b\nuchar c;", bytes(8), 1, None,
             "error PYT 2000: Binary template, line 3: expected ';' after the declaration, found 'uchar' in \"uchar c;\""),
            ("uchar a;\nlocal int n = Explode(a);\nuchar b;", b"\x01\x02", 0, [("a", "1")],
             "error PYT 2000: Binary template, line 2: unknown function 'Explode'; the fields before it are kept"),
            ("uchar a;\nlocal string s = ReadString(1);\nlocal int c = s[4];", b"\x01abc\x00", 0, [("a", "1")],
             "error PYT 2000: Binary template, line 3: index 4 outside 0 to 3; the fields before it are kept"),
            ("uchar a;\nif (a > 0)\n    Exit(-1);\nuchar b;", b"\x01\x02", 0, [("a", "1")],
             "warning PYT 3000: Binary template, line 3: the template ended with Exit(-1); the fields before it "
             "are kept"),
        ]
        for template, data, expected_status, kept, message in cases:
            with self.subTest(template=template):
                status, root, errors = map_template(template, data)
                logged = log_lines(errors)
                self.assertEqual([message], logged)
                self.assertEqual(expected_status, status)
                if kept is not None:
                    self.assertEqual(kept, mapped_values(root))



# Five templates as a user writes them, and the values struct gives for the
# same bytes: (name, value text) in the order the template reads them.
BMP_TEMPLATE = """
typedef struct {
    char   bfType[2];
    uint   bfSize;
    ushort bfReserved1;
    ushort bfReserved2;
    uint   bfOffBits;
} BITMAPFILEHEADER;
typedef struct {
    uint   biSize;
    int    biWidth;
    int    biHeight;
    ushort biPlanes;
    ushort biBitCount;
    uint   biCompression;
    uint   biSizeImage;
    int    biXPelsPerMeter;
    int    biYPelsPerMeter;
    uint   biClrUsed;
    uint   biClrImportant;
} BITMAPINFOHEADER;
LittleEndian();
BITMAPFILEHEADER bmfh;
BITMAPINFOHEADER bmih;
uchar pixels[bmih.biSizeImage];
"""

WAV_TEMPLATE = """
LittleEndian();
struct { char id[4]; uint size; char format[4]; } riff;
while (!FEof()) {
    struct CHUNK {
        char id[4];
        uint size;
        if (id == "fmt ") {
            ushort audioFormat;
            ushort channels;
            uint   sampleRate;
            uint   byteRate;
            ushort blockAlign;
            ushort bitsPerSample;
        } else {
            uchar  samples[size];
        }
    } chunk;
}
"""

ZIP_TEMPLATE = """
LittleEndian();
while (ReadUInt(FTell()) == 0x04034b50) {
    struct LOCALFILE {
        uint   signature;
        ushort version;
        ushort flags;
        ushort compression;
        ushort modTime;
        ushort modDate;
        uint   crc <format=hex>;
        uint   compressedSize;
        uint   uncompressedSize;
        ushort nameLength;
        ushort extraLength;
        char   name[nameLength];
        if (extraLength > 0)
            uchar extra[extraLength];
        uchar  data[compressedSize];
    } file;
}
"""

ELF_TEMPLATE = """
LittleEndian();
struct {
    uchar magic[4];
    uchar fileClass;
    uchar dataEncoding;
    uchar fileVersion;
    uchar osAbi;
    uchar abiVersion;
    uchar pad[7];
} e_ident;
ushort e_type;
ushort e_machine;
uint   e_version;
uint64 e_entry;
uint64 e_phoff;
uint64 e_shoff;
uint   e_flags;
ushort e_ehsize;
ushort e_phentsize;
ushort e_phnum;
ushort e_shentsize;
ushort e_shnum;
ushort e_shstrndx;
FSeek(e_phoff);
struct PHDR {
    uint   p_type;
    uint   p_flags;
    uint64 p_offset;
    uint64 p_vaddr;
    uint64 p_paddr;
    uint64 p_filesz;
    uint64 p_memsz;
    uint64 p_align;
} phdr[e_phnum];
"""

BITS_TEMPLATE = """
LittleEndian();
struct HEADER {
    char   magic[4];
    ushort version;
    uint   flags : 3;
    uint   level : 5;
    uint   reserved : 24;
    uchar  kind : 2;
    uchar  mode : 6;
    BigEndian();
    ushort major : 4;
    ushort minor : 12;
    LittleEndian();
    ushort count;
} header;
struct RECORD {
    ushort id;
    uchar  priority : 3;
    uchar  urgent : 1;
    uchar  len;
    char   text[len];
} record[header.count];
"""


def bmp_values(data):
    head = struct.unpack_from("<2sIHHI", data)
    info = struct.unpack_from("<IiiHHIIiiII", data, 14)
    names = ("bfType bfSize bfReserved1 bfReserved2 bfOffBits biSize biWidth biHeight biPlanes biBitCount "
             "biCompression biSizeImage biXPelsPerMeter biYPelsPerMeter biClrUsed biClrImportant").split()
    values = [head[0].decode()] + [str(v) for v in head[1:] + info]
    return list(zip(names, values)) + [("pixels", binary_text(data[54:54 + info[6]]))]


def wav_file():
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as sound:
        sound.setnchannels(1)
        sound.setsampwidth(2)
        sound.setframerate(8000)
        sound.writeframes(struct.pack("<5h", 0, 1000, -1000, 32767, -32768))
    return buffer.getvalue()


def wav_values(data):
    riff_id, size, form = struct.unpack_from("<4sI4s", data)
    values = [("id", riff_id.decode()), ("size", str(size)), ("format", form.decode())]
    offset = 12
    while offset < len(data):
        chunk_id, chunk_size = struct.unpack_from("<4sI", data, offset)
        values += [("id", chunk_id.decode()), ("size", str(chunk_size))]
        if chunk_id == b"fmt ":
            names = ("audioFormat", "channels", "sampleRate", "byteRate", "blockAlign", "bitsPerSample")
            values += [(n, str(v)) for n, v in zip(names, struct.unpack_from("<HHIIHH", data, offset + 8))]
        else:
            values.append(("samples", binary_text(data[offset + 8:offset + 8 + chunk_size])))
        offset += 8 + chunk_size
    return values


def zip_values(data):
    values, offset = [], 0
    names = ("signature version flags compression modTime modDate crc compressedSize uncompressedSize "
             "nameLength extraLength").split()
    while struct.unpack_from("<I", data, offset)[0] == 0x04034B50:
        fields = struct.unpack_from("<IHHHHHIIIHH", data, offset)
        values += [(n, "0x%X" % v if n == "crc" else str(v)) for n, v in zip(names, fields)]
        offset += 30
        values.append(("name", data[offset:offset + fields[9]].decode()))
        offset += fields[9]
        if fields[10]:
            values.append(("extra", binary_text(data[offset:offset + fields[10]])))
            offset += fields[10]
        values.append(("data", binary_text(data[offset:offset + fields[7]])))
        offset += fields[7]
    return values


def elf_values(data):
    values = [("magic", binary_text(data[:4]))]
    values += [(n, str(v)) for n, v in zip(("fileClass", "dataEncoding", "fileVersion", "osAbi", "abiVersion"),
                                           data[4:9])]
    values.append(("pad", binary_text(data[9:16])))
    names = "e_type e_machine e_version e_entry e_phoff e_shoff e_flags e_ehsize e_phentsize e_phnum " \
            "e_shentsize e_shnum e_shstrndx".split()
    header = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
    values += [(n, str(v)) for n, v in zip(names, header)]
    program = "p_type p_flags p_offset p_vaddr p_paddr p_filesz p_memsz p_align".split()
    for index in range(header[9]):
        fields = struct.unpack_from("<IIQQQQQQ", data, header[4] + index * header[8])
        values += [(n, str(v)) for n, v in zip(program, fields)]
    return values


def bits_file():
    records = [(7, 5, 1, b"first"), (300, 2, 0, b"b")]
    data = b"MYFT" + struct.pack("<H", 3)
    data += struct.pack("<I", 5 | 19 << 3 | 0x123456 << 8) + bytes([2 | 45 << 2])
    data += struct.pack(">H", 0xA << 12 | 0x5C3) + struct.pack("<H", len(records))
    for number, priority, urgent, text in records:
        data += struct.pack("<HBB", number, priority | urgent << 3, len(text)) + text
    return data


def bits_values(data):
    version, = struct.unpack_from("<H", data, 4)
    unit, = struct.unpack_from("<I", data, 6)
    byte = data[10]
    big, = struct.unpack_from(">H", data, 11)
    count, = struct.unpack_from("<H", data, 13)
    # In the order of the bits in the file: a little-endian unit's fields
    # lie from the low bits of its first byte on, the first in the lowest.
    values = [("magic", data[:4].decode()), ("version", str(version)), ("level", str(unit >> 3 & 31)),
              ("flags", str(unit & 7)), ("reserved", str(unit >> 8)), ("mode", str(byte >> 2)),
              ("kind", str(byte & 3)), ("major", str(big >> 12)), ("minor", str(big & 0xFFF)), ("count", str(count))]
    offset = 15
    for _ in range(count):
        number, flags, length = struct.unpack_from("<HBB", data, offset)
        values += [("id", str(number)), ("urgent", str(flags >> 3 & 1)), ("priority", str(flags & 7)),
                   ("len", str(length)), ("text", data[offset + 4:offset + 4 + length].decode())]
        offset += 4 + length
    return values


class UserTemplates(unittest.TestCase):
    def test_templates_as_users_write_them_give_the_values_struct_gives(self):
        with open("/bin/true", "rb") as handle:
            elf = handle.read()
        cases = [
            ("BMP", BMP_TEMPLATE, bmp_file(), bmp_values),
            ("WAV", WAV_TEMPLATE, wav_file(), wav_values),
            ("ZIP local headers", ZIP_TEMPLATE, zip_file(), zip_values),
            ("ELF64 /bin/true", ELF_TEMPLATE, elf, elf_values),
            ("bitfields", BITS_TEMPLATE, bits_file(), bits_values),
        ]
        for name, template, data, expected in cases:
            with self.subTest(format=name):
                status, root, errors = map_template(template, data)
                self.assertEqual(0, status, errors)
                self.assertEqual(expected(data), mapped_values(root))


if __name__ == "__main__":
    unittest.main()
