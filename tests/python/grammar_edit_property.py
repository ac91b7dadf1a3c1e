"""Random grammar edits through the Python classes keep memory and file alike.

Each sequence reads a random grammar (derived, chained and nested
structures, a nested one with its own base, bases before or after what
extends them in the file) and makes 1 to 5 calls of the editing methods of
Grammar, Structure and Element with random arguments. The methods are the
classes' own members whose names say they change something, so a method the
binding gains later is called too. After each call either the call raised
and the grammar is as it was, or:
  - the grammar as the getters show it equals the one read back from its save,
  - the read-back grammar saves to the same bytes,
  - the mapping program reads the save without a message from the reader
    (schema or inconsistency),
  - a few random data files map alike with the grammar and the read-back one.

Runs inside korvanith_host. Environment: KORVANITH_PROPERTY_SEEDS (count,
default 200), KORVANITH_PROPERTY_FIRST (first seed, default 1),
KORVANITH_PROPERTY_KEEP_GOING (report every failing sequence, not only the
first few), KORVANITH_PROPERTY_OPEN (comma-separated method names whose
faults are known and still open: a sequence whose failing call is one of
them is counted apart and does not fail the run), KORVANITH_MAPFILE (the
mapping program), TMPDIR.
"""
import inspect
import os
import random
import subprocess
import sys
import tempfile
import traceback

import __main__

if "_korvanith" in sys.modules and hasattr(__main__, "StructureMapper"):
    K = __main__
    EMBEDDED = True
else:
    import korvanith as K
    EMBEDDED = False

MAPFILE = os.environ.get("KORVANITH_MAPFILE", "")
EDITING_PREFIXES = ("set", "add", "append", "insert", "delete", "remove", "move", "clear")
# Reading and writing files are no edits; the check does them itself.
NOT_EDITS = {"readFromFile", "writeToFile"}
GETTER_PREFIXES = ("get", "is", "must")
# Getters that lead elsewhere than the object's own settings.
NOT_SETTINGS = {"getGrammar", "getRootNode", "getEnclosingStructure"}
ERRORS = (TypeError, OverflowError, RuntimeError, IOError, IndexError, MemoryError, ValueError,
          AttributeError, StopIteration, NotImplementedError)
KINDS = ["number", "binary", "string"]


def arity(method):
    try:
        return len(inspect.signature(method).parameters)
    except (TypeError, ValueError):
        return None


def editing_methods(cls):
    """The class's methods that edit, by name: (name, argument names)."""
    found = []
    for name, member in inspect.getmembers(cls, callable):
        if name.startswith("_") or name in NOT_EDITS or not name.startswith(EDITING_PREFIXES):
            continue
        try:
            parameters = list(inspect.signature(member).parameters)[1:]
        except (TypeError, ValueError):
            continue
        found.append((name, parameters))
    return found


def getters(cls):
    found = []
    for name, member in inspect.getmembers(cls, callable):
        if name.startswith(GETTER_PREFIXES) and name not in NOT_SETTINGS:
            count = arity(member)
            if count == 1:
                found.append(name)
    return found


class RandomGrammar:
    """A grammar file's text from a seed."""

    def __init__(self, rnd):
        self.rnd = rnd
        self.next_id = 1
        self.names = iter("abcdefghijklmopqrstuvwxyz")

    def ident(self):
        self.next_id += 1
        return self.next_id

    def element(self, name, length=None):
        rnd = self.rnd
        kind = rnd.choice(KINDS)
        length = length or rnd.choice(["1", "2"])
        if kind == "number":
            fixed = ""
            if rnd.random() < 0.3:
                fixed = '<fixedvalue name="one" value="1"/><fixedvalue name="two" value="2"/>'
            return ('<number name="%s" id="%d" type="integer" length="%s"%s>%s</number>'
                    % (name, self.ident(), length, ' mustmatch="yes"' if fixed and rnd.random() < 0.5 else "",
                       fixed))
        if kind == "binary":
            return '<binary name="%s" id="%d" length="%s"/>' % (name, self.ident(), length)
        return '<string name="%s" id="%d" type="fixed-length" length="%s"/>' % (name, self.ident(), length)

    def text(self):
        rnd = self.rnd
        ids = {name: self.ident() for name in ("B", "D", "E", "NB", "X")}
        base_elements = [self.element(next(self.names)) for _ in range(rnd.randint(1, 3))]
        nested_base = rnd.random() < 0.5
        nested = '<structure name="N" id="%d"%s>%s</structure>' % (
            self.ident(), ' extends="id:%d"' % ids["NB"] if nested_base else "",
            "".join(self.element("n%d" % i) for i in range(1, rnd.randint(1, 3) + 1)))
        base_elements.insert(rnd.randint(0, len(base_elements)), nested)
        structures = {"B": '<structure name="B" id="%d">%s</structure>' % (ids["B"], "".join(base_elements))}
        if nested_base:
            structures["NB"] = '<structure name="NB" id="%d">%s</structure>' % (
                ids["NB"], self.element("m1"))
        overrides = []
        if rnd.random() < 0.7:
            # An override of an inherited element: another length.
            overrides.append('<number name="a" id="%d" length="4"/>' % self.ident())
        overrides += [self.element(next(self.names)) for _ in range(rnd.randint(0, 2))]
        structures["D"] = '<structure name="D" id="%d" extends="id:%d">%s</structure>' % (
            ids["D"], ids["B"], "".join(overrides))
        if rnd.random() < 0.7:
            structures["E"] = '<structure name="E" id="%d" extends="id:%d">%s</structure>' % (
                ids["E"], ids["D"], self.element(next(self.names)))
        if rnd.random() < 0.4:
            structures["X"] = ('<structure name="X" id="%d">%s<structref name="r" id="%d" structure="id:%d"/>'
                               '</structure>' % (ids["X"], self.element(next(self.names)), self.ident(),
                                                 ids[rnd.choice([n for n in ("B", "D", "E") if n in structures])]))
        order = ["NB", "B", "D", "E", "X"]
        if rnd.random() < 0.5:
            order.reverse()
        start = rnd.choice([n for n in order if n in structures])
        body = "".join(structures[n] for n in order if n in structures)
        return ('<?xml version="1.0" encoding="UTF-8"?><rero version="1.17">'
                '<grammar name="Random" start="id:%d">%s</grammar></rero>' % (ids[start], body))


def all_structures(grammar):
    """Every structure with a path: top-level by name, nested below them."""
    found = []

    def walk(structure, path, depth):
        found.append((path, structure))
        if depth > 6:
            return
        for index in range(structure.getElementCount()):
            element = structure.getElementByIndex(index)
            if element is not None and element.getType() == K.ELEMENT_STRUCTURE:
                nested = element.getStructure()
                if nested is not None:
                    walk(nested, "%s/%d:%s" % (path, index, nested.getName()), depth + 1)

    for index in range(grammar.getStructureCount()):
        structure = grammar.getStructureByIndex(index)
        walk(structure, "%d:%s" % (index, structure.getName()), 0)
    return found


def describe(value):
    if isinstance(value, (K.Structure,)):
        return "structure " + str(value.getName())
    if isinstance(value, K.Element):
        return "element " + str(value.getName())
    if isinstance(value, K.Value):
        try:
            return "value %s" % value.getString()
        except ERRORS:
            return "value ?"
    return repr(value)


def settings(target, names):
    answers = []
    for name in names:
        try:
            answers.append((name, describe(getattr(target, name)())))
        except ERRORS as error:
            answers.append((name, "raises " + type(error).__name__))
    return answers


STRUCTURE_GETTERS = getters(K.Structure)
ELEMENT_GETTERS = getters(K.Element)
GRAMMAR_GETTERS = getters(K.Grammar)


def snapshot(grammar):
    """The grammar as its getters show it."""
    shown = [("grammar", settings(grammar, GRAMMAR_GETTERS))]
    for path, structure in all_structures(grammar):
        shown.append((path, settings(structure, STRUCTURE_GETTERS)))
        for index in range(structure.getElementCount()):
            shown.append(("%s[%d]" % (path, index), settings(structure.getElementByIndex(index), ELEMENT_GETTERS)))
    return shown


def difference(first, second):
    """The first entry that differs, with only the settings that differ."""
    for (path, a), (other, b) in zip(first, second):
        if path != other:
            return "%s vs %s" % (path, other)
        if a != b:
            return "%s: %s" % (path, ", ".join("%s %s vs %s" % (x[0], x[1], y[1]) for x, y in zip(a, b) if x != y))
    return "%d vs %d entries" % (len(first), len(second))


class Sequence:
    def __init__(self, seed, folder):
        self.seed = seed
        self.rnd = random.Random(seed)
        self.folder = folder
        self.calls = []
        self.keep = []  # new structures and elements outlive their calls

    def path(self, name):
        return os.path.join(self.folder, name)

    def read(self, name):
        grammar = K.Grammar(None)
        grammar.readFromFile(name)
        return grammar

    def save(self, grammar, name):
        grammar.writeToFile(self.path(name))
        with open(self.path(name), "rb") as file:
            return file.read()

    def mapping(self, grammar, content):
        array = K.ByteArray()
        if content:
            array.fillRange(0, len(content), content)
        try:
            results = K.StructureMapper(grammar, array, None).process()
        except ERRORS as error:
            return "raises %s" % type(error).__name__
        name = self.path("results.txt")
        results.exportToFile(name, K.EXPORT_RESULTS_FORMAT_TEXT)
        with open(name, "rb") as file:
            return file.read()

    # Arguments by the parameter's name; a name none of these know gets any kind.
    def argument(self, name, grammar):
        rnd = self.rnd
        lower = name.lower()
        structures = [s for _, s in all_structures(grammar)]
        elements = [s.getElementByIndex(i) for s in structures for i in range(s.getElementCount())]
        if "element" in lower and not lower.startswith("fb"):
            if rnd.random() < 0.3 or not elements:
                element = K.Element(rnd.choice([K.ELEMENT_NUMBER, K.ELEMENT_BINARY, K.ELEMENT_STRING]),
                                    rnd.choice(["a", "n1", "new", "B", "z"]), True)
                element.setLength(rnd.choice(["1", "2"]), K.LENGTH_UNIT_BYTES)
                self.keep.append(element)
                return element, "new element %s" % element.getName()
            element = rnd.choice(elements)
            return element, "element %s" % element.getName()
        if "structure" in lower and not lower.startswith("fb"):
            choice = rnd.random()
            if choice < 0.15:
                return None, "None"
            if choice < 0.35 or not structures:
                structure = K.Structure(grammar)
                structure.setName(rnd.choice(["New", "N", "B", "D"]))
                structure.appendElement(K.Element(K.ELEMENT_BINARY, "x", True))
                self.keep.append(structure)
                return structure, "new structure %s" % structure.getName()
            structure = rnd.choice(structures)
            return structure, "structure %s" % structure.getName()
        if lower.startswith("fb") or lower in ("disabled", "signedelement"):
            value = rnd.random() < 0.5
            return value, repr(value)
        if "index" in lower or lower.startswith("i"):
            value = rnd.randint(-1, 6)
            return value, repr(value)
        if lower.startswith("e") or "type" in lower:
            value = rnd.randint(0, 4)
            return value, repr(value)
        if lower in ("red", "green", "blue"):
            value = rnd.choice([0.0, 0.5, 1.0])
            return value, repr(value)
        if "value" in lower:
            value = K.Value()
            value.setUnsigned(rnd.randint(0, 3))
            return value, "value"
        if "encoding" in lower:
            value = rnd.choice(["UTF-8", "ISO-8859-1", "UTF-16BE", "nonsense", ""])
            return value, repr(value)
        value = rnd.choice(["a", "b", "n1", "N", "B", "D", "E", "z", "1", "2", "a + 1", "", None])
        return value, repr(value)

    def target(self, grammar, cls):
        rnd = self.rnd
        if cls is K.Grammar:
            return grammar, "grammar"
        structures = all_structures(grammar)
        path, structure = rnd.choice(structures)
        if cls is K.Structure:
            return structure, path
        count = structure.getElementCount()
        if count == 0:
            return None, None
        index = rnd.randrange(count)
        return structure.getElementByIndex(index), "%s[%d]" % (path, index)

    def check_saved(self, grammar, step):
        """None when memory, save and read-back agree; else what differs."""
        try:
            saved = self.save(grammar, "first.grammar")
        except ERRORS as error:
            return "the save raised %s" % error
        try:
            again = self.read(self.path("first.grammar"))
        except ERRORS as error:
            return "the save cannot be read back: %s" % error
        before, after = snapshot(grammar), snapshot(again)
        if before != after:
            return "memory and read-back differ: %s" % difference(before, after)
        try:
            resaved = self.save(again, "second.grammar")
        except ERRORS as error:
            return "the read-back grammar's save raised %s" % error
        if saved != resaved:
            return "a second save differs"
        if MAPFILE:
            environment = dict(os.environ)
            environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
            data = self.path("data.bin")
            with open(data, "wb") as file:
                file.write(self.data[0])
            run = subprocess.run([MAPFILE, "-q", self.path("first.grammar"), data], stderr=subprocess.PIPE,
                                 env=environment)
            messages = [line for line in run.stderr.decode("utf-8", "replace").splitlines()
                        if " SRD " in line or "nconsisten" in line]
            if messages:
                return "reading the save logs: %s" % "; ".join(messages[:3])
        for content in self.data:
            if self.mapping(grammar, content) != self.mapping(again, content):
                return "the mapping of %s differs" % content.hex()
        return None

    def run(self):
        rnd = self.rnd
        text = RandomGrammar(rnd).text()
        self.data = [bytes(rnd.randrange(4) for _ in range(rnd.randint(0, 20))) for _ in range(3)]
        with open(self.path("random.grammar"), "w") as file:
            file.write(text)
        grammar = self.read(self.path("random.grammar"))
        problem = self.check_saved(grammar, 0)
        if problem:
            return "the grammar as generated: %s" % problem
        classes = [(K.Grammar, GRAMMAR_METHODS), (K.Structure, STRUCTURE_METHODS), (K.Element, ELEMENT_METHODS)]
        for step in range(1, rnd.randint(1, 5) + 1):
            cls, methods = rnd.choice(classes)
            target, where = self.target(grammar, cls)
            if target is None:
                continue
            name, parameters = rnd.choice(methods)
            arguments = [self.argument(parameter, grammar) for parameter in parameters]
            self.calls.append("%s.%s(%s)" % (where, name, ", ".join(shown for _, shown in arguments)))
            before_shown = snapshot(grammar)
            before_saved = self.save(grammar, "before.grammar")
            try:
                getattr(target, name)(*[value for value, _ in arguments])
            except ERRORS:
                if snapshot(grammar) != before_shown:
                    return "refused but changed: %s" % difference(before_shown, snapshot(grammar))
                if self.save(grammar, "before.grammar") != before_saved:
                    return "refused but the save changed"
                self.calls[-1] += " -> refused"
                continue
            problem = self.check_saved(grammar, step)
            if problem:
                return problem
        return None


GRAMMAR_METHODS = editing_methods(K.Grammar)
STRUCTURE_METHODS = editing_methods(K.Structure)
ELEMENT_METHODS = editing_methods(K.Element)


def main():
    first = int(os.environ.get("KORVANITH_PROPERTY_FIRST", "1"))
    count = int(os.environ.get("KORVANITH_PROPERTY_SEEDS", "200"))
    keep_going = bool(os.environ.get("KORVANITH_PROPERTY_KEEP_GOING"))
    still_open = set(filter(None, os.environ.get("KORVANITH_PROPERTY_OPEN", "").split(",")))
    print("editing methods: Grammar %s; Structure %s; Element %s" % (
        [n for n, _ in GRAMMAR_METHODS], [n for n, _ in STRUCTURE_METHODS], [n for n, _ in ELEMENT_METHODS]))
    failed = known = 0
    with tempfile.TemporaryDirectory() as folder:
        for seed in range(first, first + count):
            sequence = Sequence(seed, folder)
            try:
                problem = sequence.run()
            except Exception:  # a fault of the check itself counts, with its trace
                problem = "the check raised:\n" + traceback.format_exc()
            if problem:
                last = sequence.calls[-1].split("(")[0].split(".")[-1] if sequence.calls else ""
                if last in still_open:
                    known += 1
                else:
                    failed += 1
                if keep_going or (failed <= 5 and last not in still_open):
                    print("seed %d: %s\n    calls: %s" % (seed, problem, "; ".join(sequence.calls)))
    print("sequences failing in a call whose fault is still open: %d" % known)
    print("%d passed, %d failed" % (count - failed - known, failed))
    return failed == 0


if __name__ == "__main__":
    passed = main()
    if EMBEDDED:
        KORVANITH_TEST_PASSED = passed
    else:
        sys.exit(0 if passed else 1)
