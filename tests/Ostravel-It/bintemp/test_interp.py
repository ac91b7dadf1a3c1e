"""The template interpreter over bytes: what it reads, and how it refuses
what it cannot do, always naming the template line."""

import contextlib
import ctypes
import io
import struct
import threading
import time
import unittest

from support import run_template

import pfp.interp
import py010parser.c_parser
from pfp import fields as F
from pfp.errors import TemplateError
from py010parser.errors import TemplateSyntaxError


def values(struct_field):
    return {child.name: F.PYVAL(child) for child in struct_field.children}


class Reading(unittest.TestCase):
    def test_number_types_in_both_byte_orders(self):
        data = struct.pack("<bBhHiIqQfd", -1, 255, -2, 65535, -3, 4000000000, -4, 1 << 63, 1.5, -2.25)
        names = ("a", "b", "c", "d", "e", "f", "g", "h", "i", "j")
        types = ("char", "uchar", "short", "ushort", "int", "uint", "int64", "uint64", "float", "double")
        template = "".join("%s %s;\n" % pair for pair in zip(types, names))
        expected = dict(zip(names, (-1, 255, -2, 65535, -3, 4000000000, -4, 1 << 63, 1.5, -2.25)))
        self.assertEqual(expected, values(run_template(template, data)))
        big = run_template("BigEndian();\n" + template, struct.pack(">bBhHiIqQfd", *expected.values()))
        self.assertEqual(expected, values(big))
        self.assertEqual((F.Char, F.UInt64, F.Double), tuple(type(big.by_name[n]) for n in "ahj"))

    def test_byte_order_switches_between_fields(self):
        root = run_template("ushort a; BigEndian(); ushort b; LittleEndian(); ushort c; local int big = IsBigEndian();",
                            b"\x01\x02\x01\x02\x01\x02")
        self.assertEqual({"a": 0x0201, "b": 0x0102, "c": 0x0201}, values(root))
        self.assertEqual([F.LITTLE, F.BIG, F.LITTLE], [child.endian for child in root.children])

    def test_offsets_widths_and_nested_structures(self):
        root = run_template("struct H { ushort n; struct { uchar x; uchar y; } pair; } head; uint tail;",
                            bytes(range(8)))
        head = root.by_name["head"]
        self.assertEqual((0, 4), (head.offset, head.width))
        self.assertEqual((2, 2), (head.by_name["pair"].offset, head.by_name["pair"].width))
        self.assertEqual((4, 4), (root.by_name["tail"].offset, root.by_name["tail"].width))

    # template, data, {name: (value, offset)}; the values are those the
    # unit's integer gives when unpacked with struct and cut into bits.
    BITFIELDS = [
        # A little-endian unit fills from its least significant bit.
        ("uint flags : 3; uint level : 5; uint reserved : 24;", struct.pack("<I", 5 | 19 << 3 | 0x123456 << 8),
         {"flags": (5, 0), "level": (19, 0), "reserved": (0x123456, 0)}),
        # A bitfield takes up its type: the next field starts after the unit.
        ("uint a : 3; ushort b;", bytes.fromhex("05000000EFBE"),
         {"a": (5, 0), "b": (struct.unpack("<H", b"\xEF\xBE")[0], 4)}),
        ("uchar flag : 1; uchar next;", b"\x01\x07", {"flag": (1, 0), "next": (7, 1)}),
        # A big-endian unit fills from its most significant bit.
        ("BigEndian(); ushort hi : 4; ushort mid : 8; ushort lo : 4; uchar after;", struct.pack(">HB", 0xA5C3, 9),
         {"hi": (0xA, 0), "mid": (0x5C, 0), "lo": (3, 0), "after": (9, 2)}),
        # Another type, or a bitfield that does not fit, starts a new unit.
        ("uchar a : 4; ushort b : 4; ushort c : 12;", struct.pack("<BH", 0xF7, 0xABC5),
         {"a": (7, 0), "b": (5, 1), "c": (0xABC, 1)}),
        ("uchar a : 5; uchar b : 5;", bytes([0x1F, 0x0A]), {"a": (31, 0), "b": (10, 1)}),
        # Signed types extend the sign of their bits; enums use their base type.
        ("int s : 3; int t : 29;", struct.pack("<I", 0b111 | (-5 & (1 << 29) - 1) << 3), {"s": (-1, 0), "t": (-5, 0)}),
        ("enum <ushort> E { A = 2, B = 5 }; E e : 3; ushort x : 13;", struct.pack("<H", 5 | 100 << 3),
         {"e": (5, 0), "x": (100, 0)}),
        # A local between bitfields keeps the unit; a structure ends it.
        ("uchar a : 2; local int i = 1; uchar b : 2; struct { uchar c : 2; } s;", bytes([0b1110, 3]),
         {"a": (2, 0), "b": (3, 0), "s": (None, 1)}),
        ("struct { uchar a : 3; } s; uchar b : 5;", bytes([7, 2]), {"s": (None, 0), "b": (2, 1)}),
        # Bitfields a function or a switch declares are fields of the same
        # structure, so they go on filling its unit.
        ("void more() { uchar b : 3; }\nuchar a : 3; more(); switch (a) { case 7: uchar c : 2; }",
         bytes([7 | 5 << 3 | 2 << 6]), {"a": (7, 0), "b": (5, 0), "c": (2, 0)}),
    ]

    def test_bitfields_share_a_unit_of_their_type(self):
        for template, data, expected in self.BITFIELDS:
            with self.subTest(template=template):
                root = run_template(template, data)
                got = {child.name: (getattr(child, "value", None), child.offset) for child in root.children}
                self.assertEqual(expected, got)
        root = run_template("uchar a : 2; uchar b : 3;", b"\xff")
        self.assertEqual([2, 3], [child.bitsize for child in root.children])

    def test_arrays_with_counts_from_earlier_fields(self):
        root = run_template("uchar n; ushort v[n]; char text[3]; uchar raw[2]; string z; uchar after;",
                            b"\x02\x01\x00\x02\x00abcXYhi\x00\x09")
        self.assertEqual([1, 2], F.PYVAL(root.by_name["v"]))
        self.assertEqual("abc", F.PYSTR(root.by_name["text"]))
        self.assertIsNone(root.by_name["text"].raw_data)
        self.assertEqual(b"XY", root.by_name["raw"].raw_data)
        self.assertEqual(("hi", 3), (root.by_name["z"].value, root.by_name["z"].width))
        self.assertEqual(9, root.by_name["after"].value)

    def test_repeated_names_form_an_array_of_records(self):
        root = run_template("typedef struct { uchar len; uchar data[len]; } REC;\nwhile (!FEof()) REC rec;",
                            b"\x01A\x02BC\x00")
        records = root.by_name["rec"]
        self.assertIsInstance(records, F.Array)
        self.assertEqual([(0, 2), (2, 3), (5, 1)], [(item.offset, item.width) for item in records.items])
        self.assertEqual(["A", "BC", ""], [item.by_name["data"].raw_data.decode() for item in records.items])
        self.assertEqual(6, records.width)

    def test_structure_parameters_enums_and_locals(self):
        template = """
            enum <ushort> KIND { NONE, TEXT = 5, DATA };
            struct ITEM (int extra) { KIND kind; uchar body[extra + 1]; };
            local int i, total = 0;
            for (i = 0; i < 2; i++) { ITEM item(i); total += item[i].kind; }
            local uchar wrapped = 300;
            if (total == 11 && wrapped == 44) uchar ok; else uchar bad;
        """
        root = run_template(template, b"\x05\x00A\x06\x00BC\x01")
        items = root.by_name["item"].items
        self.assertEqual([5, 6], [item.by_name["kind"].value for item in items])
        self.assertEqual("DATA", F.PYSTR(items[1].by_name["kind"]))
        self.assertEqual(F.UShort, items[0].by_name["kind"].enum_cls)
        self.assertIn("ok", root.by_name)

    def test_unions_read_every_member_at_the_same_offset(self):
        root = run_template("union { uint whole; ushort half; } u; uchar next;", b"\x01\x02\x03\x04\x05")
        union = root.by_name["u"]
        self.assertEqual((0x04030201, 0x0201), (union.by_name["whole"].value, union.by_name["half"].value))
        self.assertEqual((4, 5), (union.width, root.by_name["next"].value))

    def test_positions_and_lookahead(self):
        template = """
            local int64 size = FileSize();
            FSeek(size - 2);
            ushort last;
            FSeek(0);
            if (ReadUShort(FTell()) == 0x0201 && ReadUByte(3) == 4) { FSkip(1); uchar second; }
            while (!FEof()) uchar rest;
        """
        root = run_template(template, b"\x01\x02\x03\x04")
        self.assertEqual(0x0403, root.by_name["last"].value)
        self.assertEqual((1, 2), (root.by_name["second"].offset, root.by_name["second"].value))
        self.assertEqual([3, 4], F.PYVAL(root.by_name["rest"]))

    # type, initial value, statement, the value C gives (ctypes)
    WRAPPING = [
        ("uchar", 255, "v++", ctypes.c_ubyte(256).value),
        ("uchar", 255, "v += 1", ctypes.c_ubyte(256).value),
        ("uint", 0, "v--", ctypes.c_uint(-1).value),
        ("uint", 0, "v = v - 1", ctypes.c_uint(-1).value),
        ("char", 127, "++v", ctypes.c_byte(128).value),
        ("short", -32768, "v -= 1", ctypes.c_short(-32769).value),
        ("ushort", 1, "v *= 70000", ctypes.c_ushort(70000).value),
        ("int", 2147483647, "v++", ctypes.c_int(2147483648).value),
        ("uint64", 0, "v--", ctypes.c_uint64(-1).value),
        ("int64", 9223372036854775807, "v++", ctypes.c_int64(1 << 63).value),
        ("uchar", 0, "v = 300", ctypes.c_ubyte(300).value),
    ]

    def test_typed_locals_wrap_as_in_c(self):
        for type_, initial, statement, expected in self.WRAPPING:
            with self.subTest(type=type_, statement=statement):
                template = "local %s v = %d;\n%s;\nif (v == %d) uchar ok; else uchar wrong;" % (
                    type_, initial, statement, expected)
                self.assertEqual(["ok"], [child.name for child in run_template(template, b"\x00").children])
        template = """
            local uchar a[2]; a[1] = 300;
            local uint u = 0; local int r = --u > 0;
            struct S (uchar n) { n++; if (n == 0) uchar ok; };
            if (a[1] == 44 && r == 1) S s(255);
        """
        self.assertIn("ok", run_template(template, b"\x00").by_name["s"].by_name)

    # (template, data, printed): assignments wrap wherever a typed local
    # is reached from.
    WRAPPING_PRINTED = [
        ("local uchar m[2][2]; m[1][1] = 300; m[0][1] = -1;\nPrintf(\"%d %d\", m[1][1], m[0][1]);", b"", "44 255"),
        ("void f(uchar b) { b += 200; Printf(\"%d\", b); }\nf(100);", b"", "44"),
        ("void f() { local char c = 127; c++; Printf(\"%d\", c); }\nf();", b"", "-128"),
        ("void f(uchar &b) { b += 200; Printf(\"%d \", b); }\nlocal uchar v = 100; f(v); Printf(\"%d\", v);",
         b"", "44 44"),
        ("void f(uchar a[]) { a[1] = 300; }\nlocal uchar buf[2]; f(buf); Printf(\"%d\", buf[1]);", b"", "44"),
        ("local char buf[2]; local char rows[2][1];\nReadBytes(buf, 0, 2); ReadBytes(rows[1], 0, 1);\n"
         "Printf(\"%d %d %d\", buf[0], buf[1], rows[1][0]);", b"\xff\x01", "-1 1 -1"),
    ]

    def test_typed_locals_wrap_in_rows_functions_and_read_bytes(self):
        import contextlib
        import io
        for template, data, printed in self.WRAPPING_PRINTED:
            with self.subTest(template=template):
                output = io.StringIO()
                with contextlib.redirect_stdout(output):
                    run_template(template, data)
                self.assertEqual(printed, output.getvalue())

    def test_expressions_follow_c(self):
        template = """
            local int a = -7 / 2, b = -7 % 2, c = 1 << 4 | 3, d = (5 > 3) ? 10 : 20, e = !0 + ~0;
            local string s = "ab" + "c";
            local uint t = (uchar)0x1FF;
            if (a == -3 && b == -1 && c == 19 && d == 10 && e == 0 && s == "abc" && t == 255) uchar ok;
        """
        self.assertIn("ok", run_template(template, b"\x00").by_name)

    def test_metadata_of_attributes(self):
        field = run_template('uint crc <format=hex, comment="checksum">;', bytes(4)).by_name["crc"]
        self.assertEqual([{"type": "format", "format": "hex"}, {"type": "comment", "comment": "checksum"}],
                         field.metadata_processor())


class Notation(unittest.TestCase):
    """What templates print with Printf, one construct of the notation per
    row: (template, data, printed text)."""
    CASES = [
        # switch: fall-through into the next case, break, default wherever it stands
        ("local int i;\nfor (i = 0; i < FileSize(); i++) {\n switch (ReadUByte(i)) {\n  case 1: Printf(\"one \");\n"
         "  case 2: Printf(\"two \"); break;\n  default: Printf(\"other \");\n  case 3: Printf(\"three \");\n }\n"
         " Printf(\"| \");\n}", b"\x01\x02\x03\x09", "one two | two | three | other three | "),
        ("switch (4) { case 1: Printf(\"x\"); }", b"", ""),
        ("char tag[4];\nswitch (tag) { case \"RIFF\": Printf(\"riff\"); break; default: Printf(\"?\"); }", b"RIFF",
         "riff"),
        ("local int i;\nfor (i = 0; i < 4; i++) { switch (i) { case 1: continue; case 2: break; } Printf(\"%d\", i); }",
         b"", "023"),
        ("uchar kind;\nswitch (kind) { case 1: ushort a; break; case 2: uint b; break; }\nPrintf(\"%x\", b);",
         b"\x02\x04\x03\x02\x01", "1020304"),
        # functions: parameters by value as their type holds them, return values, recursion
        ("int fact(int n) { if (n <= 1) return 1; return n * fact(n - 1); }\nPrintf(\"%d\", fact(10));",
         b"", "3628800"),
        ("int low(uchar b) { return b; }\nuchar wrap() { return 300; }\nPrintf(\"%d %d\", low(0x1FF), wrap());",
         b"", "255 44"),
        # a prototype lets a call come first; parameters by reference are written back
        ("void bump(int &x, int by);\nlocal int v = 1;\nbump(v, 4);\nbump(v, 4);\nPrintf(\"%d\", v);\n"
         "void bump(int &x, int by) { x += by; }", b"", "9"),
        ("uchar n;\nlocal int scale = 3;\nint scaled() { return n * scale; }\nPrintf(\"%d\", scaled());",
         b"\x05", "15"),
        ("struct P { uchar x; uchar y; } p;\nint sum(P &q) { return q.x + q.y; }\n"
         "int total(uchar a[], int n) { local int i, s = 0; for (i = 0; i < n; i++) s += a[i]; return s; }\n"
         "uchar bytes[3];\nPrintf(\"%d %d\", sum(p), total(bytes, 3));", b"\x03\x04\x01\x02\x03", "7 6"),
        ("string name(int k) { switch (k) { case 1: return \"one\"; default: return \"many\"; } }\n"
         "Printf(\"%s %s\", name(1), name(7));", b"", "one many"),
        ("uchar a;\nif (a == 1)\n  return;\nPrintf(\"not reached\");", b"\x01", ""),
        ("struct S { uchar a; if (a) return; uchar b; } s;\nuchar after;\nPrintf(\"%d %d %d\", exists(s.a), exists(s.b), after);",
         b"\x01\x02", "1 0 2"),
        # #define: constants and expressions, lines joined by a backslash, strings
        ("#define COUNT 2\n#define SIZE (COUNT * \\\n  2)\n#define NAME \"ab\" \"cd\"\nuchar v[SIZE];\n"
         "Printf(\"%d %d %s %d\", COUNT, sizeof(v), NAME, FTell());", b"\x00" * 4, "2 4 abcd 4"),
        ("#define WIDE\n#ifdef WIDE\nushort v;\n#else\nuchar v;\n#endif\n#undef WIDE\n#ifndef WIDE\n"
         "Printf(\"%x\", v);\n#else\n#if never read\n#endif\n#endif", b"\x01\x02", "201"),
        # arrays of arrays: fields, typedefs, structures and locals
        ("uchar grid[2][3];\nPrintf(\"%d %d %d\", grid[1][2], grid[0][1], sizeof(grid));", bytes(range(1, 7)),
         "6 2 6"),
        ("typedef ushort ROW[2];\nROW rows[2];\nPrintf(\"%x\", rows[1][0]);", b"\x01\x00\x02\x00\x03\x00\x04\x00",
         "3"),
        ("struct P { uchar a; } ps[2][2];\nPrintf(\"%d\", ps[1][0].a);", b"\x01\x02\x03\x04", "3"),
        ("local int m[2][3];\nm[1][2] = 7;\nm[0][0] = m[1][2] * 2;\nPrintf(\"%d %d %d\", m[0][0], m[1][2], m[1][0]);",
         b"", "14 7 0"),
        # reading without fields
        ("local uchar buf[4];\nReadBytes(buf, 1, 3);\nPrintf(\"%d %d %d %d %d\", buf[0], buf[1], buf[2], buf[3], FTell());",
         b"\x01\x02\x03\x04", "2 3 4 0 0"),
        ("Printf(\"[%s][%s][%s]%d\", ReadString(0), ReadString(3, 2), ReadString(6), FTell());", b"ab\x00cdef",
         "[ab][cd][f]0"),
        ("char a[3];\nPrintf(\"%d %d %d\", Strcmp(a, \"abc\"), Strcmp(\"abb\", \"abc\"), Strcmp(\"b\", \"abc\"));", b"abc",
         "0 -1 1"),
        ("uchar a;\nstruct { uchar b; } s;\nlocal int i;\n"
         "Printf(\"%d%d%d%d%d%d\", exists(a), exists(s.b), exists(i), exists(s.c), exists(nope), exists(a[1]));",
         b"\x01\x02", "111000"),
    ]

    def test_templates_print_what_the_notation_computes(self):
        import contextlib
        import io
        for template, data, printed in self.CASES:
            with self.subTest(template=template):
                output = io.StringIO()
                with contextlib.redirect_stdout(output):
                    run_template(template, data)
                self.assertEqual(printed, output.getvalue())

    def test_arrays_of_arrays_hold_rows(self):
        root = run_template("uchar raw[2][2];\nushort words[2][2];", bytes(range(12)))
        raw, words = root.by_name["raw"], root.by_name["words"]
        self.assertEqual((F.Array, 0, 4), (raw.field_cls, raw.offset, raw.width))
        self.assertEqual([b"\x00\x01", b"\x02\x03"], [row.raw_data for row in raw.items])
        self.assertEqual([(4, [0x0504, 0x0706]), (8, [0x0908, 0x0B0A])],
                         [(row.offset, F.PYVAL(row)) for row in words.items])

    def test_warnings_go_to_the_handler_and_printf_may_be_quiet(self):
        import contextlib
        import io
        import pfp.interp
        import py010parser.c_parser
        interp = pfp.interp.PfpInterp(False, py010parser.c_parser.CParser())
        warned = []
        interp.warning_handler = lambda line, text: warned.append((line, text))
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            interp.parse(io.BytesIO(b"\x07"), "uchar a;\nWarning(\"odd %d\", a);\nPrintf(\"a=%d\", a);",
                         False, "name", True)
        self.assertEqual([(2, "odd 7")], warned)
        self.assertEqual("", output.getvalue())


class AuthorsConstructs(unittest.TestCase):
    """Functions and operators that templates written by users rely on, one
    per row: (template, data, printed text)."""
    CASES = [
        # Strlen counts up to the first zero, of texts and character arrays
        ("char name[8];\nlocal string s = ReadString(0);\nPrintf(\"%d %d %d\", Strlen(name), Strlen(s), Strlen(\"\"));",
         b"abc\0\0\0\0\0", "3 3 0"),
        ("local uchar buf[4];\nReadBytes(buf, 0, 4);\nPrintf(\"%d\", Strlen(buf));", b"ab\0c", "2"),
        # SPrintf writes the text into its first argument and returns it
        ("local string s;\nlocal string r = SPrintf(s, \"%s-%03d-%X\", \"id\", 7, 255);\nPrintf(\"%s|%s\", s, r);", b"",
         "id-007-FF|id-007-FF"),
        ("string Name(uchar n) { local string s; SPrintf(s, \"item %d\", n); return s; }\nuchar n;\n"
         "void Fill(string &out) { SPrintf(out, \"%s!\", Name(n)); }\nlocal string t;\nFill(t);\nPrintf(\"%s\", t);",
         b"\x05", "item 5!"),
        # a string read with ReadString can be indexed up to its zero
        ("local string s = ReadString(0);\nlocal int i = 0;\nwhile (s[i] != 0) i++;\nPrintf(\"%d %d %c\", i, s[6], s[5]);",
         b"abcdef\0gh", "6 0 f"),
        ("string name;\nPrintf(\"%d %d\", name[2], name[1]);", b"ab\0", "0 98"),
        # sizeof of fixed-size structures; the whole structure is also what reading it takes
        ("typedef struct { uint magic; ushort version; uchar id[4]; } HEADER;\nPrintf(\"%d\", sizeof(HEADER));", b"",
         "10"),
        ("#define N 3\nenum <ushort> KIND { A, B };\nstruct ENTRY { KIND k; uchar pad[N * 2]; };\n"
         "typedef ENTRY TABLE[N];\nPrintf(\"%d %d\", sizeof(struct ENTRY), sizeof(TABLE));", b"", "8 24"),
        ("struct P (int n) { uchar x; local int twice = n * 2; };\nPrintf(\"%d\", sizeof(P));", b"", "1"),
        # sizeof of a text counts its zero, as a string field's size does; a
        # character array is its declared size, also as a parameter
        ("void Show(string s, char a[]) { Printf(\"%d %d \", sizeof(s), sizeof(a)); }\nchar tag[6];\n"
         "Show(\"abc\", tag);\nstring z;\nPrintf(\"%d %d\", sizeof(ReadString(0)), sizeof(z));", b"ab\0\0\0\0xy\0",
         "4 6 3 3"),
    ]

    def test_templates_print_what_these_constructs_compute(self):
        import contextlib
        import io
        for template, data, printed in self.CASES:
            with self.subTest(template=template):
                output = io.StringIO()
                with contextlib.redirect_stdout(output):
                    run_template(template, data)
                self.assertEqual(printed, output.getvalue())

    # Structures whose size is known before reading: sizeof of the type is
    # the width that reading one gives.
    FIXED = [
        "struct S { uint a; ushort b; double c; char name[5]; };",
        "struct S { uchar flags : 3; uchar kind : 5; ushort x : 4; ushort y : 12; uint z : 1; uchar after; };",
        "struct S { uchar a : 5; uchar b : 5; local int i = 2; ushort c : 9, d : 7; };",
        "struct IN { ushort v[2]; }; struct S { IN one; struct { uchar x; IN two[3]; } more[2]; };",
        "union U { uint a; uchar b[6]; ushort c : 3; }; struct S { uchar tag; U u; union { uchar p; ushort q; } v; };",
        "enum <uchar> E { X = 1 }; struct S { E e; E bits : 2; E f[3]; enum <uint64> { Y } g; };",
        "local int count = 3; const int width = 2; struct S { ushort v[count][width]; uchar w[sizeof(uint) + count]; };",
        "struct S { };",
        "struct S { struct IN { uchar a; } x; IN y; typedef ushort PAIR[2]; PAIR p; enum <uchar> K { KA = 2 } k;\n"
        "           uchar z[KA]; };",
    ]

    def test_sizeof_of_a_fixed_structure_is_what_reading_it_takes(self):
        for definition in self.FIXED:
            with self.subTest(definition=definition):
                interp_root = run_template(definition + "\nlocal int size = sizeof(S);\nS s;", bytes(200))
                self.assertEqual(interp_root.by_name["s"].width, self.printed_size(definition))

    @staticmethod
    def printed_size(definition):
        import contextlib
        import io
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            run_template(definition + "\nPrintf(\"%d\", sizeof(S));", b"")
        return int(output.getvalue())

    def test_exit_ends_the_template_and_keeps_what_was_read(self):
        import pfp.interp
        import py010parser.c_parser
        cases = [
            # template, data, exit code, warnings, names of the top-level fields, fields of s
            ("uchar a;\nif (a == 1)\n    Exit(-1);\nuchar b;", b"\x01\x02", -1,
             [(3, "the template ended with Exit(-1); the fields before it are kept")], ["a"], None),
            ("uchar a;\nExit(0);\nuchar b;", b"\x01\x02", 0, [], ["a"], None),
            ("void Stop(int code) { Exit(code); }\nstruct { uchar x; Stop(2); uchar y; } s;\nuchar after;",
             b"\x01\x02\x03", 2, [(1, "the template ended with Exit(2); the fields before it are kept")], ["s"], ["x"]),
            ("local int i;\nfor (i = 0; i < 5; i++) {\n    uchar v;\n    if (v[i] == 3) Exit(0);\n}", b"\x01\x02\x03\x04", 0, [],
             ["v"], None),
            ("uchar a;", b"\x01", None, [], ["a"], None),
        ]
        for template, data, code, warnings, names, inner in cases:
            with self.subTest(template=template):
                import io
                interp = pfp.interp.PfpInterp(False, py010parser.c_parser.CParser())
                warned = []
                interp.warning_handler = lambda line, text: warned.append((line, text))
                root = interp.parse(io.BytesIO(data), template, False)
                self.assertEqual(code, interp.exit_code)
                self.assertEqual(warnings, warned)
                self.assertEqual(names, [child.name for child in root.children])
                if inner is not None:
                    self.assertEqual(inner, [child.name for child in root.by_name["s"].children])


class WaveTemplate(unittest.TestCase):
    """A template for WAV files as authors write them, with an include
    guard, constants, a function, a switch over chunk names and the samples
    as an array of frames, against the values Python's wave module wrote."""
    TEMPLATE = """
#ifndef WAV_BT
#define WAV_BT
#define FMT_PCM 1
typedef struct { char id[4]; uint size; } CHUNKHDR;
string ChunkName(CHUNKHDR &h) { return h.id; }
struct FMT { ushort format; ushort channels; uint rate; uint byteRate; ushort align; ushort bits; };
struct CHUNK {
    CHUNKHDR hdr;
    switch (ChunkName(hdr)) {
        case "fmt ": FMT fmt; break;
        case "data": short frames[hdr.size / 4][2]; break;
        default: uchar raw[hdr.size]; break;
    }
    if (hdr.size & 1)
        uchar pad;
};
char riff[4];
uint riffSize;
char wave[4];
if (Strcmp(riff, "RIFF") != 0 || Strcmp(wave, "WAVE") != 0) {
    Warning("not a WAV file");
    return -1;
}
while (!FEof())
    CHUNK chunk;
if (chunk[0].fmt.format != FMT_PCM)
    Warning("not PCM");
#endif
"""

    def test_chunks_format_and_frames(self):
        import io
        import wave
        samples = [(i * 1000 - 3000, -i * 7) for i in range(6)]
        buffer = io.BytesIO()
        with wave.open(buffer, "wb") as out:
            out.setnchannels(2)
            out.setsampwidth(2)
            out.setframerate(22050)
            out.writeframes(b"".join(struct.pack("<hh", *frame) for frame in samples))
        data = buffer.getvalue() + b"LIST" + struct.pack("<I", 3) + b"abc\x00"
        root = run_template(self.TEMPLATE, data)
        chunks = root.by_name["chunk"].items
        self.assertEqual(["fmt ", "data", "LIST"], [F.PYSTR(c.by_name["hdr"].by_name["id"]) for c in chunks])
        self.assertEqual({"format": 1, "channels": 2, "rate": 22050, "byteRate": 88200, "align": 4, "bits": 16},
                         values(chunks[0].by_name["fmt"]))
        frames = chunks[1].by_name["frames"]
        self.assertEqual(samples, [tuple(F.PYVAL(row)) for row in frames.items])
        self.assertEqual((b"abc", 1), (chunks[2].by_name["raw"].raw_data, chunks[2].by_name["pad"].width))
        self.assertEqual(len(data), root.width)


class BadTemplates(unittest.TestCase):
    SYNTAX = [
        ("uint a\nuint b;", 2, "expected ';'"),
        ("FOO x;", 1, "unknown type 'FOO'"),
        ("\n\nstruct { int a; ", 3, "not closed"),
        ("int a;\nswitch (a) { a = 1; }", 2, "expected 'case' or 'default' at the start of the switch, found 'a'"),
        ("switch (1) {\ndefault: ;\ndefault: ;\n}", 3, "a second 'default' in the switch of line 1"),
        ("\ncase 1: ;", 2, "'case' outside a switch"),
        ("#include \"x.bt\"", 1, "preprocessor lines ('#include') are not supported"),
        ("#if 0\n#endif", 1, "preprocessor lines ('#if') are not supported"),
        ("#define MAX(a, b) a", 1, "macros with parameters ('MAX') are not supported"),
        ("#ifdef A\nuchar a;", 1, "'#ifdef' is not closed by '#endif'"),
        ("uchar a;\n#else", 2, "'#else' without '#ifdef' or '#ifndef'"),
        ("".join("#define M%d M%d M%d\n" % (i, i + 1, i + 1) for i in range(20)) + "local int x = M0;", 21,
         "the macros expand to more than 262144 tokens"),
        ("local int x =\n" + "(" * 3000 + "1" + ")" * 3000 + ";", 2, "expressions or blocks nested too deeply"),
        ("int *p;", 1, "pointers are not supported"),
        ("local string s = \"open;", 1, "string not closed"),
        ("int a = 0x;", 1, "number without digits"),
        ("uint x;\n x = ;", 2, "expected an expression, found ';'"),
    ]
    RUNTIME = [
        ("uint a;\nuint b;", b"\x00" * 6, 2, "reading 4 bytes at offset 4 goes past the end of the data (6 bytes)"),
        ("uchar n;\n\nuchar data[n];", b"\xff", 3, "reading 255 bytes at offset 1"),
        ("string s;", b"abc", 1, "no terminating zero"),
        ("local int a = b;", b"", 1, "unknown name 'b'"),
        ("uchar a;\nlocal int b = 4 / a;", b"\x00", 2, "division by zero"),
        ("uchar a;\na = 3;", b"\x00", 2, "fields of the data cannot be assigned"),
        ("Explode();", b"", 1, "unknown function 'Explode'"),
        ("FSeek(10);", b"\x00", 1, "FSeek to 10 outside the data (1 bytes)"),
        ("uint x : 33;", bytes(8), 1, "bit size 33 of 'x' is outside 1 to 32"),
        ("uchar a;\nushort a;", bytes(3), 2, "'a' is declared again with another type"),
        ("struct S (int n) { uchar v; };\nS s;", b"\x01", 2, "struct 'S' takes 1 arguments, 0 given"),
        ("struct R { uchar v; R r; } r;", bytes(50), 1, "reading 1 bytes at offset 50 goes past the end"),
        ("struct R { uchar v; R r; } r;", bytes(100000), 1, "function calls or expressions nested too deeply"),
        ("int f(int n) {\n  return f(n + 1);\n}\nlocal int x = f(0);", b"", 2,
         "function calls or expressions nested too deeply"),
        ("int f(int a) { return a; }\nlocal int x = f();", b"", 2, "function 'f' takes 1 argument, 0 given"),
        ("void f() { return 3; }\nf();", b"", 2, "the function 'f' returns no value"),
        ("void g() {\n  break;\n}\nwhile (1) g();", b"", 2, "'break' outside of a loop or switch in the function 'g'"),
        ("\ncontinue;", b"", 2, "'continue' outside of a loop or switch"),
        ("uchar x;\nswitch (x) {\ncase \"a\": break;\n}", b"\x01", 3,
         "the case value is a text, the switch value a number"),
        ("#define A B\n#define B A\nlocal int x = A;", b"", 3, "unknown name 'A'"),
        ("local int m[2][2];\nm[0] = 3;", b"", 2, "a row of an array cannot be assigned"),
        ("local int m[1 << 40][0];", b"", 1, "bad size [1099511627776][0] of the local array 'm'"),
        ("struct E { local int i; };\nE e[0x7fffffff][2];", bytes(4), 2,
         "the array 'e' of 2147483647 rows whose first row read no data"),
        ("local uchar b[2];\nReadBytes(b, 0, 3);", bytes(4), 2, "ReadBytes of 3 bytes into a buffer of 2"),
        ("local uchar b[2];\nReadBytes(b, 3, 2);", bytes(4), 2, "ReadBytes: reading 2 bytes at offset 3 goes past"),
        ("local int b;\nReadBytes(b, 0, 1);", bytes(4), 2, "the buffer of ReadBytes must be a local array"),
        ("local string s = ReadString(9);", b"\x00", 1, "ReadString at 9 outside the data (1 bytes)"),
        ("local int x = Strcmp(1, \"a\");", b"", 1, "Strcmp compares two texts, not a number and a text"),
        ("local string s = \"x\";\nlocal int n = s * 2;", b"", 2, "'*' cannot combine a text and a number"),
        ("struct E { local int i; };\nE e[0x7fffffff];", b"\x00", 2,
         "the array 'e' of 2147483647 items whose first item read no data"),
        # sizeof of a structure whose size depends on its data, and other misuse of the functions above
        ("struct S { uchar n; uchar d[n]; };\nlocal int k = sizeof(S);", b"", 2,
         "sizeof of 'S' is not known before it is read: the size of the array 'd' on line 1 depends on the data"),
        ("typedef struct {\n  uchar kind;\n  if (kind) uint extra;\n} S;\nlocal int k = sizeof(S);", b"", 5,
         "the statement on line 3 decides while reading what is read"),
        ("struct S { uchar n; string name; };\nlocal int k = sizeof(S);", b"", 2,
         "a string ends where its data holds a zero"),
        ("struct S { uchar d[ReadUByte(0)]; };\nlocal int k = sizeof(S);", b"\x02", 2,
         "the size of the array 'd' on line 1 depends on the data"),
        ("struct R { uchar v; R next[1]; };\nlocal int k = sizeof(R);", b"", 2, "the structure contains itself"),
        ("local string s = ReadString(0);\nlocal int c = s[3];", b"ab\x00", 2, "index 3 outside 0 to 2"),
        ("string s;\nlocal int c = s[-1];", b"ab\x00", 2, "index -1 outside the string 's'"),
        ("uchar a;\nSPrintf(a, \"%d\", 1);", b"\x01", 2, "the first argument of SPrintf must be a string variable"),
        ("local string s;\nSPrintf(s);", b"", 2, "SPrintf needs a string variable and a format"),
        # a conversion as wide as the memory
        ("Printf(\"%999999999d\", 1);", b"", 1, "the width or precision of '%999999999d' is over 4096"),
        ("local string s;\nSPrintf(s, \"%.2000000000f\", 1.5);", b"", 2,
         "the width or precision of '%.2000000000f' is over 4096"),
        ("local int n = Strlen(5);", b"", 1, "Strlen needs a text, not a number"),
        ("Exit();", b"", 1, "Exit takes 1 argument, 0 given"),
    ]

    def test_syntax_errors_name_the_line_and_the_construct(self):
        for template, line, text in self.SYNTAX:
            with self.subTest(template=template):
                with self.assertRaises(TemplateSyntaxError) as caught:
                    run_template(template, b"")
                self.assertEqual(line, caught.exception.line)
                self.assertIn(text, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith("template line %d: " % line))

    def test_runtime_errors_name_the_line(self):
        for template, data, line, text in self.RUNTIME:
            with self.subTest(template=template):
                with self.assertRaises(TemplateError) as caught:
                    run_template(template, data)
                self.assertEqual(line, caught.exception.line)
                self.assertIn(text, str(caught.exception))

    def test_keeping_what_was_read_before_an_error(self):
        import contextlib
        import io
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors):
            root = run_template("uchar a;\nuchar b;\nuint c;", b"\x01\x02\x03", keep_successful=True)
        self.assertEqual({"a": 1, "b": 2}, values(root))
        self.assertIn("template line 3: reading 4 bytes at offset 2 goes past the end", errors.getvalue())

    def test_an_array_of_structures_that_fails_keeps_its_items(self):
        import contextlib
        import io
        with contextlib.redirect_stderr(io.StringIO()):
            root = run_template("uchar n;\nstruct { uchar k; ushort v; } rec[n];\nuchar after;",
                                bytes([3, 1, 2, 0, 3, 4, 0, 5, 6]), keep_successful=True)
        records = root.by_name["rec"]
        self.assertEqual([(1, 3, {"k": 1, "v": 2}), (4, 3, {"k": 3, "v": 4}), (7, 1, {"k": 5})],
                         [(item.offset, item.width, values(item)) for item in records.items])
        self.assertNotIn("after", root.by_name)
        with contextlib.redirect_stderr(io.StringIO()):
            root = run_template("struct { uchar a; struct { uchar b; uint c; } inner; } s;", bytes([1, 2, 3]),
                                keep_successful=True)
        self.assertEqual({"b": 2}, values(root.by_name["s"].by_name["inner"]))

    def test_what_failed_part_way_is_kept_in_functions_switches_and_rows(self):
        import contextlib
        import io
        records = bytes([1, 2, 0, 3, 4, 0, 5])
        cases = [
            ("struct R { uchar k; ushort v; };\nvoid all(int n) { R rec[n]; }\nall(3);", records),
            ("uchar kind;\nswitch (kind) { case 1: struct { uchar k; ushort v; } rec[3]; break; }", b"\x01" + records),
        ]
        for template, data in cases:
            with self.subTest(template=template), contextlib.redirect_stderr(io.StringIO()):
                root = run_template(template, data, keep_successful=True)
                self.assertEqual([{"k": 1, "v": 2}, {"k": 3, "v": 4}, {"k": 5}],
                                 [values(item) for item in root.by_name["rec"].items])
        # Arrays of arrays keep their complete rows and the part of the row that failed.
        with contextlib.redirect_stderr(io.StringIO()):
            root = run_template("struct { uchar k; ushort v; } g[2][2];", records, keep_successful=True)
        grid = root.by_name["g"]
        self.assertIs(F.Array, grid.field_cls)
        self.assertEqual([[{"k": 1, "v": 2}, {"k": 3, "v": 4}], [{"k": 5}]],
                         [[values(item) for item in row.items] for row in grid.items])
        with contextlib.redirect_stderr(io.StringIO()):
            root = run_template("ushort w[3][2];", bytes(9), keep_successful=True)
        self.assertEqual([0, 4], [row.offset for row in root.by_name["w"].items])

    def test_an_endless_template_ends_on_a_stop_request(self):
        """The script engine stops a run by raising an exception in the
        running thread; the interpreter lets it through and names the line."""
        class Stopped(BaseException):
            pass

        outcome = {}
        interp = pfp.interp.PfpInterp(False, py010parser.c_parser.CParser())

        def spin():
            output = io.StringIO()
            try:
                with contextlib.redirect_stdout(output):
                    interp.parse(io.BytesIO(b"\x01"), "uchar a;\nlocal int i = 0;\nwhile (1)\n    i++;", False)
            except Stopped:
                outcome["stopped"] = True
            outcome["output"] = output.getvalue()

        worker = threading.Thread(target=spin)
        worker.start()
        # The stop is asked for once the interpreter runs the loop (lines 3 and 4).
        deadline = time.time() + 60
        while worker.is_alive() and interp.line < 3 and time.time() < deadline:
            worker.join(0.01)
        self.assertGreaterEqual(interp.line, 3)
        self.assertTrue(worker.is_alive())
        deadline = time.time() + 10
        while worker.is_alive() and time.time() < deadline:
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(worker.ident), ctypes.py_object(Stopped))
            worker.join(0.05)
        self.assertFalse(worker.is_alive())
        self.assertTrue(outcome.get("stopped"))
        self.assertRegex(outcome["output"], r"Binary template stopped at line [34]\b")


if __name__ == "__main__":
    unittest.main()
