"""Shared set-up of the binary-template tests: the packages from the
built archive (or the sources when run by hand), a stand-in for the
scripting API that records what the bridge appends, and the bridge itself
run in a namespace with that stand-in."""

import io
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
ARCHIVE = os.environ.get("BINTEMP_ARCHIVE") or os.path.join(TOP, "Ostravel-It", "bintemp")
BRIDGE = os.environ.get("BINTEMP_BRIDGE") or os.path.join(TOP, "Ostravel-It", "bintemp", "bridge.py")
TEST_DATA = os.environ.get("BYTELOUPE_TEST_DATA") or os.path.join(TOP, "tests", "data")
sys.path.insert(1, ARCHIVE)

import pfp.interp  # noqa: E402
import py010parser.c_parser  # noqa: E402


def run_template(template, data, keep_successful=False):
    """The root structure of a template run over bytes."""
    interp = pfp.interp.PfpInterp(False, py010parser.c_parser.CParser())
    return interp.parse(io.BytesIO(data), template, keep_successful)


# ---------------------------------------------------------------- the API stand-in

ELEMENT_BINARY, ELEMENT_CUSTOM, ELEMENT_NUMBER, ELEMENT_SCRIPT, ELEMENT_STRING = 1, 2, 4, 6, 7
NUMBER_INTEGER, NUMBER_FLOAT = 1, 2
LENGTH_UNIT_BYTES, LENGTH_UNIT_BITS = 0, 1
NUMBER_DISPLAY_HEX = 3
ENDIAN_BIG, ENDIAN_LITTLE = 2, 3
SEVERITY_ERROR, SEVERITY_WARNING, SEVERITY_INFO = 2, 3, 4


class Value:
    def __init__(self):
        self.name = None
        self.kind = None
        self.value = None

    def setName(self, name):
        self.name = name

    def setString(self, text):
        # bytes make a binary value, as the binding's setString does
        self.kind, self.value = "binary" if isinstance(text, bytes) else "string", text

    def setSigned(self, number):
        assert -(1 << 63) <= number < (1 << 63), number
        self.kind, self.value = "signed", number

    def setUnsigned(self, number):
        assert 0 <= number < (1 << 64), number
        self.kind, self.value = "unsigned", number

    def setFloat(self, number):
        self.kind, self.value = "float", number


class Element:
    def __init__(self, kind, name, defaults):
        assert defaults is True
        self.kind, self.name = kind, name
        self.length, self.unit = "0", LENGTH_UNIT_BYTES
        self.description = None
        self.signed = None
        self.endian = None
        self.number_type = None
        self.display = None
        self.fixed = []

    def getType(self):
        return self.kind

    def getName(self):
        return self.name

    def setLength(self, text, unit):
        assert isinstance(text, str)
        self.length, self.unit = text, unit

    def getLength(self):
        return self.length

    def getLengthUnit(self):
        return self.unit

    def setDescription(self, text):
        self.description = text

    def setSigned(self, signed):
        self.signed = signed

    def setEndianness(self, endian):
        self.endian = endian

    def setNumberType(self, kind):
        self.number_type = kind

    def setNumberDisplayType(self, display):
        assert self.kind == ELEMENT_NUMBER
        self.display = display

    def addFixedValue(self, value):
        self.fixed.append(value)


class Structure:
    def __init__(self, grammar):
        assert grammar == "grammar"
        self.name = None

    def setName(self, name):
        self.name = name

    def getName(self):
        return self.name


class Results:
    """Records appended results as a tree of dicts, as the results list
    places them: an element where the content of the innermost open
    structure ends, a structure at its start; what an element adds grows the
    open structures up to the first one that does not add its size to the
    enclosing one (those opened at a position)."""

    def __init__(self):
        self.root = {"kind": "root", "children": [], "start": 0, "content": 0, "add": False}
        self.stack = [self.root]

    @property
    def position(self):
        return self.stack[-1]["content"]

    def _append(self, entry):
        self.stack[-1]["children"].append(entry)

    def _grow(self, bits):
        for entry in reversed(self.stack):
            entry["content"] += bits
            if not entry["add"]:
                break

    def _start(self, structure, start, iteration, name, add):
        assert isinstance(start, int)
        entry = {"kind": "structure", "structure": structure, "name": name, "start": start,
                 "iteration": iteration, "children": [], "content": start * 8, "add": add}
        self._append(entry)
        self.stack.append(entry)

    def addStructureStart(self, structure, start, iteration, name, add_size):
        assert add_size is True
        self._start(structure, start, iteration, name, True)

    def addStructureStartAtPosition(self, structure, start, iteration, name):
        self._start(structure, start, iteration, name, False)

    def addStructureEnd(self, end):
        assert isinstance(end, int), "structure ends are byte positions: %r" % (end,)
        entry = self.stack.pop()
        entry["end"] = end
        gap = end * 8 - entry["content"]
        if gap > 0:
            entry["padding"] = gap
            if entry["add"]:
                self._grow(gap)

    def _element(self, element, bits, iteration, value):
        self._append({"kind": "element", "element": element, "name": element.name, "position": self.position,
                      "bits": bits, "iteration": iteration, "value": value})
        self._grow(bits)

    def addElement(self, element, length, iteration, value):
        self._element(element, length * 8, iteration, value)

    def addElementBits(self, element, length, iteration, value):
        self._element(element, length, iteration, value)


class LogSrc:
    """Records messages as (flags, module, code, severity, text)."""

    def __init__(self):
        self.messages = []

    def logMessage(self, module, code, severity, text):
        self.messages.append((0, module, code, severity, text))

    def logMessageForced(self, module, code, severity, text):
        self.messages.append((1, module, code, severity, text))


class Mapper:
    def __init__(self):
        self.results = Results()
        self.log = LogSrc()

    def getCurrentLogSrc(self):
        return self.log

    def getCurrentResults(self):
        return self.results

    def getCurrentGrammar(self):
        return "grammar"


def load_bridge():
    """A namespace in which the bridge ran, as the inner engine runs it:
    the API names and currentMapper are globals."""
    namespace = {name: value for name, value in globals().items()
                 if name.isupper() or name in ("Value", "Element", "Structure")}
    namespace["currentMapper"] = Mapper()
    namespace["currentElement"] = Element(ELEMENT_SCRIPT, "Template", True)
    with open(BRIDGE) as handle:
        exec(compile(handle.read(), "bridge", "exec"), namespace)
    return namespace


def run_bridge(template, data, start_bits=None, room_bits=None):
    """Runs parseBinaryTemplate over bytes: (returned length, results). The
    template's element stands at start_bits with room_bits left (as the
    mapper publishes them), else at the start with all the bytes."""
    length, results, _ = run_bridge_logged(template, data, start_bits, room_bits)
    return length, results


def run_bridge_logged(template, data, start_bits=None, room_bits=None):
    """run_bridge and the texts the run logged, as "severity code text"."""
    namespace = load_bridge()
    if start_bits is not None:
        namespace["currentOffsetBits"] = start_bits
        namespace["remainingSizeBits"] = room_bits if room_bits is not None else len(data) * 8 - start_bits
        namespace["results"].root["content"] = start_bits   # the results of the elements before it
    length = namespace["parseBinaryTemplate"](template, io.BytesIO(data))
    messages = ["%d %d %s" % (severity, code, text)
                for _, _, code, severity, text in namespace["currentMapper"].log.messages]
    return length, namespace["results"], messages
