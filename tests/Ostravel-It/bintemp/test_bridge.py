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
import xml.etree.ElementTree as ET
import zipfile
import zlib

import support
from support import run_bridge


def starts(node):
    return [child for child in node["children"] if child["kind"] == "structure"]


def elements(node):
    return [child for child in node["children"] if child["kind"] == "element"]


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

    def test_bit_fields(self):
        length, results = run_bridge("uchar low : 4;\nuchar high : 4;\nushort word;", b"\x5A\x01\x00")
        low = results.root["children"][0]
        self.assertEqual(("4", support.LENGTH_UNIT_BITS, "BITS"),
                         (low["element"].getLength(), low["element"].getLengthUnit(), low["element"].description))
        self.assertEqual([(0, 4, 5), (4, 4, 10), (8, 16, 1)],
                         [(e["position"], e["bits"], e["value"].value) for e in results.root["children"]])
        self.assertEqual(24, length)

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
            "raw": (support.ELEMENT_BINARY, None, None, None, None, "string", "XY"),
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
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors):
            length, results = run_bridge("ushort a;\nushort b;\nuint c;", b"\x01\x00\x02\x00\x03")
        self.assertEqual(["a", "b"], [e["name"] for e in results.root["children"]])
        self.assertEqual(32, length)
        self.assertIn("template line 3: reading 4 bytes at offset 4 goes past the end of the data (5 bytes)",
                      errors.getvalue())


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
            if element.kind == support.ELEMENT_BINARY:
                text = binary_text(value.value.encode("latin-1"))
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


if __name__ == "__main__":
    unittest.main()
