"""Every refused call of the Python classes says in words what was refused.

Draws calls from the classes themselves: every public method of every
object a script can get (the grammar, its root node, its structures, a
floating one, a new one before it joins, the elements of every kind the
grammar holds and new ones, values, masks, byte arrays and views, results,
a mapper, logs), with arguments chosen by each parameter's name (what
help() shows) from the values its type takes plus the odd ones: the object
itself, the root node, None, '', control characters, expressions that fail,
indexes out of range, elements of the wrong kind, missing files.

For every call that raises, the text must be more than an engine code: a
text that is only an engine function's name and a return code's text (the
codes' texts come from the engine's rc.cpp) counts as a bare refusal. It
must also have the README's one form: the method ("Structure.setName", the
class for a constructor), its words, then the engine function and its
code's text in brackets, "... (StructureSetName: Invalid Context)"; the
binding's own refusals of an argument's type (SWIG's "in method ...") are
the language's and are left out. A refused call of a grammar's class must
leave the grammar's save as it was.

Runs inside korvanith_host. Environment: KORVANITH_WORDS_CALLS (calls per
method, default 12; a long run takes more), KORVANITH_WORDS_SEED,
KORVANITH_WORDS_SHOW (print a refusal of every method and kind),
KORVANITH_RC_TEXTS (the engine's rc.cpp), KORVANITH_TEST_DATA (the test data
folder), TMPDIR.
"""
import os
import random
import re
import sys
import tempfile
import traceback

import __main__
from class_methods import public_methods

if "_korvanith" in sys.modules and hasattr(__main__, "StructureMapper"):
    K = __main__
else:
    import korvanith as K

CALLS = int(os.environ.get("KORVANITH_WORDS_CALLS", "12"))
SEED = int(os.environ.get("KORVANITH_WORDS_SEED", "1"))
SHOW = bool(os.environ.get("KORVANITH_WORDS_SHOW"))
ERRORS = (TypeError, OverflowError, RuntimeError, IOError, IndexError, MemoryError, ValueError, AttributeError)

# A {number n (1 to 9), script element se, offset o (to A, addition 8),
# string s (zero-terminated)}; B extends A {number m}; C (length, repeat
# counts) {binary b, nested N {x}, reference r to B, grammar reference gr}.
GRAMMAR = os.path.join(os.environ.get("KORVANITH_TEST_DATA", ""), "grammars", "refusal-words.grammar")

ELEMENT_KINDS = [K.ELEMENT_BINARY, K.ELEMENT_CUSTOM, K.ELEMENT_GRAMMAR_REF, K.ELEMENT_NUMBER, K.ELEMENT_OFFSET,
                 K.ELEMENT_SCRIPT, K.ELEMENT_STRING, K.ELEMENT_STRUCTURE, K.ELEMENT_STRUCTURE_REF]
TEXTS = [None, "", "\x01", "\t", "x", "((", "1/0", "nosuch", "A", "n", "UTF-8", "-1", "8"]
NUMBERS = [-1, 0, 1, 7, 99, 2 ** 31 - 1]
ENUMS = [-1, 0, 1, 2, 3, 4, 9, 99]
TRUTHS = [True, False]
REALS = [0.5, -1.0, 1e39]


def rc_texts():
    """The return codes' texts as the engine gives them."""
    path = os.environ.get("KORVANITH_RC_TEXTS") or os.path.join(
        os.path.dirname(os.path.abspath(globals().get("KORVANITH_TEST_FILE", __file__))),
        "..", "..", "Ostravel-It", "c", "rc.cpp")
    with open(path) as source:
        return set(re.findall(r'\{\d+, "([^"]+)"\}', source.read()))


# SWIG's refusal of an argument it cannot convert, in the language's words.
CONVERSION = re.compile(r"in method '|Wrong number or type of arguments|expected (at least|at most) \d+ argument|"
                        r"argument \d+ of type|takes (no|exactly|at most|at least) |missing \d+ required|"
                        r"got an unexpected|argument must be|must be (str|int|bytes)|expected (str|bytes|an integer)|"
                        r"object cannot be interpreted")


def is_formatted(text, method, codes):
    """The method, words, then "(EngineFunction: code's text)"."""
    found = re.fullmatch(r"(\S+?):? .*\(([A-Z][A-Za-z0-9_]*): ([^()]+)\)", text, re.S)
    return bool(found) and found.group(1) == method and found.group(3) in codes


def is_bare(text, codes):
    """Only an engine function's name and a code's text (or two of them)."""
    parts = text.split(": ")
    if len(parts) < 2 or parts[-1] not in codes:
        return False
    return all(re.fullmatch(r"[A-Z][A-Za-z0-9]*", part) for part in parts[:-1])


class World:
    """A fresh grammar and an object of every class, for one call."""

    def __init__(self, path, folder):
        g = K.Grammar(None)
        g.readFromFile(path)
        self.grammar = g
        self.folder = folder
        root = g.getRootNode()
        a, b, c = (g.getStructureByName(name) for name in "ABC")
        nested = c.getElementByName("N").getStructure()
        floating = K.Structure(g)
        floating.setName("F")
        g.addStructure(floating)
        floating.setParent(c, False)
        floating.setFloating(True)
        c.addFloatingStructure(floating)
        self.structures = [root, a, b, c, nested, floating, K.Structure(g), K.Structure(None), None]
        self.elements = [a.getElementByName(name) for name in ("n", "se", "o", "s")]
        self.elements += [b.getElementByName("m"), c.getElementByName("b"), c.getElementByName("N"),
                          c.getElementByName("r"), c.getElementByName("gr")]
        self.elements += [K.Element(kind, "new%d" % kind, True) for kind in ELEMENT_KINDS]
        self.elements += [K.Element(K.ELEMENT_NUMBER, None, False), None]
        value = K.Value()
        value.setUnsigned(5)
        self.values = [value, K.Value(), self.elements[0].getMinValue(), None]
        array = K.ByteArray()
        for position, byte in enumerate(b"\x01\x02\x03\x04\x05"):
            array.insertByte(position, byte)
        self.array = array
        self.view = K.ByteView(array)
        self.log = K.Log()
        self.log_source = K.LogSrc()
        self.log.attachSource(self.log_source)
        self.results = K.Results()
        self.result = self.results.addStructureStart(a, 0, 0, "A", True)
        self.mapper = K.StructureMapper(g, array, self.log_source)
        string = K.KorString(None)
        self.objects = {
            "Grammar": [g], "Structure": [s for s in self.structures if s is not None],
            "Element": [e for e in self.elements if e is not None], "Value": self.values[:3],
            "Mask": [K.Mask()], "ByteArray": [array], "ByteView": [self.view], "Results": [self.results],
            "Result": [self.result, self.results.getRootResult()], "StructureMapper": [self.mapper],
            "LogSrc": [self.log_source], "Log": [self.log], "KorString": [string],
        }
        missing = os.path.join(folder, "missing", "x.grammar")
        self.paths = [missing, folder, "", None, os.path.join(folder, "out.grammar")]
        self.strings = [string, None]

    def candidates(self, name, target):
        """The values an argument of that parameter name may take."""
        lowered = name.lower()
        if name in ("pStructure", "structure", "startStructure", "parentStructure"):
            return self.structures + [target]
        if name in ("element", "pElement"):
            return self.elements + [target]
        if name == "value":
            return self.values + [target]
        if name in ("grammar", "pGrammar"):
            return [self.grammar, None]
        if name in ("byteArray", "pByteArray"):
            return [self.array, None]
        if name in ("logSrc", "pLogSrc"):
            return [self.log_source, None]
        if name == "result":
            return [self.result, self.results.getRootResult(), None]
        if name in ("factory", "logDest", "hResults", "pGrammarManager", "results"):
            return [None]
        if name in ("fileName", "path", "pszFile", "pszFileName", "pszOutputFile"):
            return self.paths
        if name == "pattern":
            return [b"", b"\x02\x03", None]
        if name in ("red", "green", "blue"):
            return REALS
        if name.startswith("fb") or name in ("disabled", "signedElement", "addSizeToEnclosing"):
            return TRUTHS
        if (name.startswith("e") and name[1:2].isupper()) or name in ("endianType", "numberDisplayType",
                                                                      "severity"):
            return ENUMS
        if name in ("text", "name", "pszName", "p8zName", "string", "encoding", "pszEncoding",
                    "pszDefaultEncoding", "module", "message") or "args" in lowered:
            return TEXTS + ([self.strings[0]] if "args" in lowered else [])
        return NUMBERS


def methods_of(cls):
    return public_methods(cls, lambda name: name not in ("elements", "structures", "results", "process", "dump"))


def saved(world, path):
    try:
        world.grammar.writeToFile(path)
    except ERRORS as problem:
        return "refused: %s" % problem
    with open(path, "rb") as file:
        return file.read()


def run():
    codes = rc_texts()
    rnd = random.Random(SEED)
    counts = {"calls": 0, "refused": 0, "bare": 0, "changed": 0, "unformatted": 0}
    bare, changed, shown, unformatted = {}, {}, {}, {}
    with tempfile.TemporaryDirectory() as folder:
        plan = []
        for class_name in ("Grammar", "Structure", "Element", "Value", "Mask", "ByteArray", "ByteView", "Results",
                           "Result", "StructureMapper", "LogSrc", "Log", "KorString"):
            for method, parameters in methods_of(getattr(K, class_name)):
                plan += [(class_name, method, parameters)] * CALLS
        # The constructors, with the same argument tables.
        plan += [("", "Element", ["eType", "p8zName", "fbSetDefaults"])] * (CALLS * 4)
        plan += [("", "Structure", ["pGrammar"]), ("", "ByteView", ["byteArray"]),
                 ("", "LogDest", ["path"]), ("", "KorString", ["factory"])] * CALLS
        for class_name, method, parameters in plan:
            world = World(GRAMMAR, folder)
            if class_name:
                target = rnd.choice(world.objects[class_name])
                call = getattr(target, method)
            else:
                target = None
                call = getattr(K, method)
            arguments = [rnd.choice(world.candidates(name, target)) for name in parameters]
            grammar_class = class_name in ("Grammar", "Structure", "Element")
            before = saved(world, os.path.join(folder, "before.grammar")) if grammar_class else None
            what = "%s.%s%r" % (class_name or "K", method, tuple(arguments))
            counts["calls"] += 1
            try:
                call(*arguments)
            except ERRORS as problem:
                counts["refused"] += 1
                text = str(problem)
                shown.setdefault("%s.%s %s" % (class_name, method, text.rsplit("(", 1)[-1]), "%s -> %s: %s" % (
                    what, type(problem).__name__, text))
                if is_bare(text, codes):
                    counts["bare"] += 1
                    bare.setdefault("%s.%s: %s" % (class_name, method, text), what)
                called = "%s.%s" % (class_name, method) if class_name else method
                if not CONVERSION.search(text) and not is_formatted(text, called, codes):
                    counts["unformatted"] += 1
                    unformatted.setdefault(called, "%s -> %s" % (what, text))
                if grammar_class and saved(world, os.path.join(folder, "after.grammar")) != before:
                    counts["changed"] += 1
                    changed.setdefault("%s.%s" % (class_name, method), "%s -> %s" % (what, text))
    print("refusal words: %(calls)d calls, %(refused)d refused, %(bare)d with only an engine code, "
          "%(unformatted)d not in the one form, %(changed)d refused yet changed the save" % counts)
    for key in sorted(shown) if SHOW else []:
        print("  %s" % shown[key])
    for key in sorted(bare):
        print("  bare: %s   e.g. %s" % (key, bare[key]))
    for key in sorted(changed):
        print("  changed: %s   %s" % (key, changed[key]))
    for key in sorted(unformatted):
        print("  not in the one form: %s   e.g. %s" % (key, unformatted[key]))
    return counts["bare"] == 0 and counts["changed"] == 0 and counts["unformatted"] == 0


if __name__ == "__main__":
    try:
        passed = run()
    except Exception:
        traceback.print_exc()
        passed = False
    if "_korvanith" in sys.modules and hasattr(__main__, "StructureMapper"):
        KORVANITH_TEST_PASSED = passed
    else:
        sys.exit(0 if passed else 1)
