"""Random grammar edits through the Python classes keep memory and file alike.

Each sequence reads a random grammar in the ways the file gives a structure
its shape (see RandomGrammar: chains of two to four, nested structures with
and without a base of their own, nested structures standing for inherited
ones, repeat counts, references and offsets into base, derived and nested
structures, any file order) and makes up to KORVANITH_PROPERTY_STEPS calls
drawn from the editing methods of Grammar, Structure and Element and from
their constructors, with random arguments. The methods are the classes' own
members whose names say they change something, so a method the binding
gains later is drawn too; what a sequence creates is edited before and
after it joins the grammar. Some sequences follow a plan whose calls come
one after another as a kind of fault needs them (see Sequence.plan): a
repeat count taken from a derived structure, then a base change in its
family; a new structure given a base before it joins the grammar, its base
edited before and after; and, in a family of nested structures near the
reader's bound on copies of inherited elements, edits that take it past.
A plan's calls are members of the lists above, found by what they take
(ROLES). After each call either the call raised and the
grammar and its save are as they were, or:
  - the grammar as the getters show it equals the one read back from its save,
  - the read-back grammar saves to the same bytes,
  - the mapping program reads the save without a message from the reader
    (schema or inconsistency),
  - a few random data files map alike with the grammar and the read-back one.
The run ends with the failing sequences counted by the last call's method
and the kind of failure, and, per grammar shape and plan, the sequences,
the failing ones and the edits, refused and carried out.

Runs inside korvanith_host. Environment: KORVANITH_PROPERTY_SEEDS (count,
default 200), KORVANITH_PROPERTY_FIRST (first seed, default 1),
KORVANITH_PROPERTY_STEPS (calls per sequence at most, default 8),
KORVANITH_PROPERTY_KEEP_GOING (report every failing sequence, not only the
first few), KORVANITH_PROPERTY_OPEN (comma-separated method names, or
method:kind, whose faults are known and still open: a sequence whose
failing call matches is counted apart and does not fail the run),
KORVANITH_MAPFILE (the mapping program), TMPDIR. KORVANITH_PROPERTY_MODE=wide
runs the wide check instead (see the section of that name below), with
KORVANITH_PROPERTY_STEPS default 60, KORVANITH_PROPERTY_JOBS (child processes
at a time, default 1), KORVANITH_PROPERTY_TRACE (a file for every call and
its outcome) and KORVANITH_TEST_DATA (the folder of its grammar); OPEN there
also takes kinds of failure.
"""
import inspect
import os
import random
import re
import subprocess
import sys
import tempfile
import traceback

import __main__
from class_methods import public_methods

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
# The arguments drawn for texts, indexes and numbers; the wide check adds the
# odd ones below (WIDE_TEXTS, WIDE_INTS). The Lua check has the same tables.
TEXTS = ["a", "b", "n1", "N", "B", "D", "E", "Q", "z", "0", "1", "2", "-1", "a + 1", "", "UTF-8", "nonsense", None]
INDEXES = [-1, 0, 1, 2, 3, 4, 5, 6]
FLOATS = [0.0, 0.5, 1.0, 1.5, -1.0]


def editing_methods(cls):
    """The class's methods that edit, by name: (name, argument names)."""
    return public_methods(cls, lambda name: name not in NOT_EDITS and name.startswith(EDITING_PREFIXES))


def zero_argument_getters(cls):
    return [name for name, parameters in public_methods(cls, lambda name: name.startswith(GETTER_PREFIXES))
            if not parameters]


def getters(cls):
    return [name for name in zero_argument_getters(cls) if name not in NOT_SETTINGS]


class RandomGrammar:
    """A grammar file's text from a seed, in the ways the file gives a
    structure its shape: a chain of two to four structures each extending
    the one before (A, B, D, E), a nested structure N in one of them with or
    without a base of its own (X or Y), at times with a nested structure M of
    its own, an N in a later structure of the chain that stands for the
    inherited one with or without a base of its own, elements standing for
    inherited ones, repeat counts, structure references and offsets pointing
    into bases, derived and nested structures, and the structures in any file
    order. self.shape names the ways a grammar took."""

    CHAIN = ["A", "B", "D", "E"]

    def __init__(self, rnd):
        self.rnd = rnd
        self.next_id = 1
        self.letters = iter("abcdfghijklmopqrstuvwz")
        self.shape = set()
        self.numbers = []  # (structure, id) of every number element the file gives an id
        self.chain = []  # the chain's structures, base first
        self.family = []  # a near-bound grammar's levels, L0 first

    def ident(self):
        self.next_id += 1
        return self.next_id

    def element(self, name, holder, kind=None, length=None):
        rnd = self.rnd
        kind = kind or rnd.choice(KINDS)
        length = length or rnd.choice(["1", "2"])
        ident = self.ident()
        if kind == "number":
            self.numbers.append((holder, ident))
            fixed = ""
            if rnd.random() < 0.3:
                fixed = '<fixedvalue name="one" value="1"/><fixedvalue name="two" value="2"/>'
            return ('<number name="%s" id="%d" type="integer" length="%s"%s>%s</number>'
                    % (name, ident, length, ' mustmatch="yes"' if fixed and rnd.random() < 0.5 else "", fixed))
        if kind == "binary":
            return '<binary name="%s" id="%d" length="%s"/>' % (name, ident, length)
        return '<string name="%s" id="%d" type="fixed-length" length="%s"/>' % (name, ident, length)

    def nested(self, holder, ids, override):
        """N: its elements, a base of its own at times, an M inside at times."""
        rnd = self.rnd
        prefix = "override-" if override else ""
        base = ""
        if rnd.random() < 0.45:
            base = ' extends="id:%d"' % ids[rnd.choice(["X", "Y"])]
            self.shape.add(prefix + "N-own-base")
        else:
            self.shape.add(prefix + "N")
        ident = self.ident()
        ids[holder + "/N"] = ident
        inner = []
        if override:
            # Elements standing for N's (another length) or new ones.
            if rnd.random() < 0.5:
                inner.append(self.element("n1", holder + "/N", "number", "4"))
            inner += [self.element("n%d" % (8 + i), holder + "/N") for i in range(rnd.randint(0, 1))]
        else:
            inner += [self.element("n%d" % i, holder + "/N") for i in range(1, rnd.randint(1, 2) + 1)]
        if rnd.random() < 0.2:
            self.shape.add(prefix + "N-holds-M")
            m_ident = self.ident()
            ids[holder + "/N/M"] = m_ident
            inner.insert(rnd.randint(0, len(inner)), '<structure name="M" id="%d">%s</structure>' % (
                m_ident, self.element("m1", holder + "/N/M")))
        return '<structure name="N" id="%d"%s>%s</structure>' % (ident, base, "".join(inner))

    # Families of nested structures, each level holding some nested
    # structures that extend the level before: (levels, nested per level,
    # the most elements of L0 that the reader's bound on copies of inherited
    # elements lets a reading take). L0 holds a few less, so that a few
    # appends to it or one new base for a helper take the family past, or
    # only 3.
    NEAR_BOUND = [(3, 10, 72), (4, 5, 108), (5, 3, 251), (4, 4, 273)]

    def near_bound_text(self):
        """X {x1}, Y {y1}, W {w1..w4} and L0 {e..}, L1 {N0.. extends L0, o},
        .., Lk; the start is X. self.family names L0..Lk."""
        rnd = self.rnd
        levels, width, most = rnd.choice(self.NEAR_BOUND)
        count = 3 if rnd.random() < 0.4 else most - rnd.randint(0, 4)
        self.shape.add("near-bound")
        self.family = ["L%d" % level for level in range(levels + 1)]
        ids = {name: self.ident() for name in self.family + ["X", "Y", "W"]}
        texts = ['<structure name="X" id="%d">%s</structure>' % (ids["X"], self.element("x1", "X", "number")),
                 '<structure name="Y" id="%d">%s</structure>' % (ids["Y"], self.element("y1", "Y")),
                 '<structure name="W" id="%d">%s</structure>' % (
                     ids["W"], "".join(self.element("w%d" % i, "W", "number") for i in range(1, 5)))]
        texts.append('<structure name="L0" id="%d">%s</structure>' % (
            ids["L0"], "".join(self.element("e%d" % i, "L0", "number") for i in range(count))))
        for level in range(1, levels + 1):
            nested = "".join('<structure name="N%d" id="%d" extends="id:%d"/>' % (
                i, self.ident(), ids["L%d" % (level - 1)]) for i in range(width))
            texts.append('<structure name="L%d" id="%d">%s%s</structure>' % (
                level, ids["L%d" % level], nested, self.element("o", "L%d" % level, "number")))
        if rnd.random() < 0.5:
            texts.reverse()
        return ('<?xml version="1.0" encoding="UTF-8"?><rero version="1.17">'
                '<grammar name="Family" start="id:%d">%s</grammar></rero>' % (ids["X"], "".join(texts)))

    def text(self):
        rnd = self.rnd
        if rnd.random() < NEAR_BOUND_SHARE:
            return self.near_bound_text()
        length = rnd.randint(2, 4)
        chain = self.CHAIN[:length]
        self.chain = chain
        self.shape.add("chain%d" % length)
        ids = {name: self.ident() for name in chain + ["X", "Y"]}
        bodies = {name: [] for name in chain + ["X", "Y"]}
        bodies["X"].append(self.element("x1", "X", "number"))
        bodies["Y"].append(self.element("y1", "Y"))
        inherited = []  # (name, kind) of the chain's elements so far
        for _ in range(rnd.randint(1, 3)):
            name, kind = next(self.letters), rnd.choice(KINDS)
            bodies[chain[0]].append(self.element(name, chain[0], kind))
            inherited.append(name)
        holder = None
        if rnd.random() < 0.8:
            holder = chain[rnd.randrange(length - 1)]
            bodies[holder].insert(rnd.randint(0, len(bodies[holder])), self.nested(holder, ids, False))
        for index, name in enumerate(chain[1:], 1):
            body = bodies[name]
            if inherited and rnd.random() < 0.5:
                # Stands for an inherited element: a number of another length
                # (of another kind where the base's is no number).
                body.append(self.element(rnd.choice(inherited), name, "number", "4"))
                self.shape.add("element-override")
            if holder is not None and chain.index(holder) < index and rnd.random() < 0.5:
                body.insert(rnd.randint(0, len(body)), self.nested(name, ids, True))
            for _ in range(rnd.randint(0, 2)):
                own = next(self.letters)
                body.append(self.element(own, name))
                inherited.append(own)
        structures = [n for n in chain + ["X", "Y"]]
        links = [n for n in ids if n not in ("X", "Y")]  # chain members and nested structures

        def where(target):
            if target in ("X", "Y"):
                return "helper"
            if "/" in target:
                return "nested"
            return "base" if target == chain[0] else "derived"

        attributes = {name: "" for name in structures}
        if rnd.random() < 0.4 and self.numbers:
            holder_of, count = rnd.choice(self.numbers)
            who = rnd.choice(["X", "Y"] + chain)
            if who != holder_of:
                attributes[who] += ' repeat="id:%d"' % count
                self.shape.add("repeat-in-" + where(holder_of))
        if rnd.random() < 0.35:
            target = rnd.choice(links)
            bodies["X"].append('<structref name="r" id="%d" structure="id:%d"/>' % (self.ident(), ids[target]))
            self.shape.add("ref-to-" + where(target))
        if rnd.random() < 0.35:
            target = rnd.choice(links)
            size = ""
            if self.numbers and rnd.random() < 0.5:
                size = ' referenced-size="id:%d"' % rnd.choice(self.numbers)[1]
            bodies["Y"].append('<offset name="o" id="%d" length="1" references="id:%d"%s/>' % (
                self.ident(), ids[target], size))
            self.shape.add("offset-to-" + where(target))
        texts = {}
        for index, name in enumerate(structures):
            extends = ' extends="id:%d"' % ids[chain[index - 1]] if 0 < index < length else ""
            texts[name] = '<structure name="%s" id="%d"%s%s>%s</structure>' % (
                name, ids[name], extends, attributes[name], "".join(bodies[name]))
        order = list(structures)
        how = rnd.random()
        if how < 0.35:
            order.reverse()
        elif how < 0.6:
            rnd.shuffle(order)
        self.shape.add("base-first" if order.index(chain[0]) < order.index(chain[-1]) else "base-last")
        start = rnd.choice(chain + ["X", "Y"])
        return ('<?xml version="1.0" encoding="UTF-8"?><rero version="1.17">'
                '<grammar name="Random" start="id:%d">%s</grammar></rero>' % (
                    ids[start], "".join(texts[n] for n in order)))


def all_structures(grammar, depth_limit=7):
    """Every structure with a path: top-level by name, nested below them to
    depth_limit."""
    found = []

    def walk(structure, path, depth):
        found.append((path, structure))
        if depth >= depth_limit:
            return
        for index in range(structure.getElementCount()):
            element = structure.getElementByIndex(index)
            if element is not None and element.getType() == K.ELEMENT_STRUCTURE:
                nested = element.getStructure()
                if nested is not None:
                    walk(nested, "%s/%d:%s" % (path, index, nested.getName()), depth + 1)

    for index in range(grammar.getStructureCount()):
        structure = grammar.getStructureByIndex(index)
        if structure is None:  # a top-level element that is no structure
            found.append(("%d:none" % index, None))
        else:
            walk(structure, "%d:%s" % (index, structure.getName()), 0)
    return found


def structure_path(structure):
    """A structure's name (the class shows no enclosing structure)."""
    return str(structure.getName())


def element_path(element):
    try:
        holder = element.getEnclosingStructure()
    except ERRORS:
        holder = None
    return "%s.%s" % (structure_path(holder) if holder is not None else "-", element.getName())


def describe(value):
    if isinstance(value, (K.Structure,)):
        return "structure " + structure_path(value)
    if isinstance(value, K.Element):
        return "element " + element_path(value)
    if isinstance(value, K.Value):
        # Every reading of a value: its type, name and contents (a limit
        # read back as another type shows here).
        return "value(%s)" % ", ".join("%s %s" % answer for answer in settings(value, VALUE_GETTERS))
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
VALUE_GETTERS = getters(K.Value)


def snapshot(grammar, depth_limit=7):
    """The grammar as its getters show it."""
    shown = [("grammar", settings(grammar, GRAMMAR_GETTERS)), ("root", settings(grammar.getRootNode(), STRUCTURE_GETTERS))]
    for path, structure in all_structures(grammar, depth_limit):
        if structure is None:
            shown.append((path, []))
            continue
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
        self.methods = []  # the method of each call, by name
        self.shape = set()
        self.depth = 7  # how deep the checks walk nested structures
        self.refused = self.carried = 0
        # What the sequence made, outside the grammar or added to it since.
        self.created_elements = []
        self.created_structures = []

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

    def new_element(self):
        """A new element of any kind the binding names, kept for later edits."""
        rnd = self.rnd
        kind = rnd.choice(ELEMENT_KINDS)
        name = rnd.choice(["a", "n1", "new", "B", "N", "z", "", None])
        element = K.Element(getattr(K, kind), name, rnd.random() < 0.8)
        self.created_elements.append(element)
        return element, "new element %s %r" % (kind, name)

    def new_structure(self, grammar):
        structure = K.Structure(grammar)
        self.created_structures.append(structure)
        return structure, "new structure"

    # Arguments by the parameter's name; a name none of these know gets any kind.
    def argument(self, name, grammar):
        rnd = self.rnd
        lower = name.lower()
        structures = [s for _, s in all_structures(grammar, self.depth) if s is not None]
        elements = [s.getElementByIndex(i) for s in structures for i in range(s.getElementCount())]
        if "element" in lower and not lower.startswith("fb"):
            choice = rnd.random()
            if choice < 0.1:
                return None, "None"
            if choice < 0.35 and self.created_elements:
                index = rnd.randrange(len(self.created_elements))
                return self.created_elements[index], "created element %d" % index
            if choice < 0.5 or not elements:
                try:
                    element, shown = self.new_element()
                    if rnd.random() < 0.7:
                        element.setLength(rnd.choice(["1", "2"]), K.LENGTH_UNIT_BYTES)
                except ERRORS:  # a kind or name the constructor refuses
                    element = K.Element(K.ELEMENT_NUMBER, "new", True)
                    element.setLength("1", K.LENGTH_UNIT_BYTES)
                    self.created_elements.append(element)
                    shown = "new element ELEMENT_NUMBER 'new'"
                return element, shown
            element = rnd.choice(elements)
            return element, "element %s" % element_path(element)
        if "structure" in lower and not lower.startswith("fb"):
            choice = rnd.random()
            if choice < 0.15:
                return None, "None"
            if choice < 0.35 and self.created_structures:
                index = rnd.randrange(len(self.created_structures))
                return self.created_structures[index], "created structure %d" % index
            if choice < 0.45 or not structures:
                structure, shown = self.new_structure(grammar)
                if rnd.random() < 0.7:
                    structure.setName(rnd.choice(["New", "N", "B", "D", "Q"]))
                if rnd.random() < 0.7:
                    structure.appendElement(K.Element(K.ELEMENT_BINARY, "x", True))
                return structure, shown
            structure = rnd.choice(structures)
            return structure, "structure %s" % structure_path(structure)
        if lower.startswith("fb") or lower in ("disabled", "signedelement"):
            value = rnd.random() < 0.5
            return value, repr(value)
        if "index" in lower or lower.startswith("i"):
            value = rnd.choice(INDEXES)
            return value, repr(value)
        if lower.startswith("e") or "type" in lower:
            value = rnd.randint(0, 4)
            return value, repr(value)
        if lower in ("red", "green", "blue"):
            value = rnd.choice(FLOATS)
            return value, repr(value)
        if "value" in lower:
            value = K.Value()
            value.setUnsigned(rnd.randint(0, 3))
            return value, "value"
        if "encoding" in lower:
            value = rnd.choice(["UTF-8", "ISO-8859-1", "UTF-16BE", "nonsense", ""])
            return value, repr(value)
        value = rnd.choice(TEXTS)
        return value, repr(value)

    def target(self, grammar, cls):
        """An object of the class to call: the grammar's, or one the sequence created."""
        rnd = self.rnd
        if cls is K.Grammar:
            return grammar, "grammar"
        if cls is K.Structure and self.created_structures and rnd.random() < 0.3:
            index = rnd.randrange(len(self.created_structures))
            return self.created_structures[index], "created structure %d" % index
        if cls is K.Element and self.created_elements and rnd.random() < 0.3:
            index = rnd.randrange(len(self.created_elements))
            return self.created_elements[index], "created element %d" % index
        structures = [(p, s) for p, s in all_structures(grammar, self.depth) if s is not None]
        path, structure = rnd.choice(structures)
        if cls is K.Structure:
            return structure, path
        count = structure.getElementCount()
        if count == 0:
            return None, None
        index = rnd.randrange(count)
        return structure.getElementByIndex(index), "%s[%d]" % (path, index)

    # Plans: calls that follow each other as the faults of a kind need them,
    # each drawn from the editing members that do that kind of thing (see
    # ROLES) with arguments found in the grammar at the time of the call.

    def structure_named(self, grammar, names):
        """A top-level structure of one of the names, or None."""
        found = [grammar.getStructureByName(name) for name in names]
        found = [structure for structure in found if structure is not None]
        return self.rnd.choice(found) if found else None

    def role_call(self, grammar, role, target, where, given=None):
        """A call of one of the role's members on target: (callable, text
        shown), or None. given: argument by kind ("element", "structure",
        "flag"); the others are drawn as for any call."""
        if target is None or not ROLES[role]:
            return None
        name, parameters = self.rnd.choice(ROLES[role])
        given = given or {}
        arguments = []
        for parameter in parameters:
            kind = parameter_kind(parameter)
            if kind in given:
                value = given[kind]() if callable(given[kind]) else given[kind]
                arguments.append(value)
            else:
                arguments.append(self.argument(parameter, grammar))
        method = getattr(target, name)
        return ((lambda: method(*[value for value, _ in arguments])),
                "%s.%s(%s)" % (where, name, ", ".join(shown for _, shown in arguments)))

    def derived_number(self, grammar):
        """A number element of a derived structure: a copy or an override of
        a base element where there is one."""
        numbers = []
        for _, structure in all_structures(grammar, self.depth):
            for index in range(structure.getElementCount() if structure is not None else 0):
                element = structure.getElementByIndex(index)
                if element.getType() == K.ELEMENT_NUMBER:
                    numbers.append((element.getParent() is not None, element))
        copies = [element for inherited, element in numbers if inherited]
        pool = copies if copies and self.rnd.random() < 0.8 else [element for _, element in numbers]
        return self.rnd.choice(pool) if pool else None

    def some_base(self, grammar, allow_none=True):
        """A base for a structure: none, a top-level structure or a nested one."""
        rnd = self.rnd
        if allow_none and rnd.random() < 0.25:
            return None, "None"
        structure = rnd.choice([s for _, s in all_structures(grammar, self.depth) if s is not None])
        return structure, "structure " + structure_path(structure)

    def base_edit(self, grammar, base, where):
        """An edit of a base: an element added, one deleted, one renamed, or
        any other edit of the structure."""
        rnd = self.rnd
        choice = rnd.random()
        if choice < 0.35:
            return self.role_call(grammar, "grow", base, where)
        if choice < 0.6:
            return self.role_call(grammar, "delete", base, where)
        if choice < 0.85 and base.getElementCount():
            index = rnd.randrange(base.getElementCount())
            return self.role_call(grammar, "rename-element", base.getElementByIndex(index),
                                  "%s[%d]" % (where, index))
        name, parameters = rnd.choice([(n, p) for c, n, p in EDITS if c is K.Structure and n != CONSTRUCTOR])
        arguments = [self.argument(parameter, grammar) for parameter in parameters]
        method = getattr(base, name)
        return ((lambda: method(*[value for value, _ in arguments])),
                "%s.%s(%s)" % (where, name, ", ".join(shown for _, shown in arguments)))

    def plan_count_then_base(self, shaper):
        """A repeat count taken from a derived structure, then a base change
        in its family."""
        linked = {}

        def link(grammar):
            element = self.derived_number(grammar)
            target = self.structure_named(grammar, ["X", "Y"] + shaper.chain)
            if element is None or target is None:
                return None
            linked["element"] = element
            linked["holder"] = target
            return self.role_call(grammar, "count-link", target, structure_path(target),
                                  {"element": (element, "element " + element_path(element))})

        def rebase(grammar):
            element = linked.get("element")
            if element is None:
                return None
            choices = [linked["holder"], self.structure_named(grammar, shaper.chain)]
            for holder in (element, element.getParent()):
                try:
                    choices.append(holder.getEnclosingStructure() if holder is not None else None)
                except ERRORS:
                    pass
            target = self.rnd.choice([c for c in choices if c is not None])
            return self.role_call(grammar, "base-change", target, structure_path(target),
                                  {"structure": lambda: self.some_base(grammar)})

        return "count-then-base", [link, rebase]

    def plan_new_structure_with_base(self, shaper):
        """Structure(g), named, given a base before it joins the grammar, the
        base edited before and after it joins."""
        rnd = self.rnd
        made = {}

        def construct(grammar):
            def call():
                made["structure"], _ = self.new_structure(grammar)
            return call, "Structure(grammar)"

        def name(grammar):
            structure = made.get("structure")
            return self.role_call(grammar, "rename", structure, "new structure",
                                  {"text": lambda: (lambda n: (n, repr(n)))(
                                      rnd.choice(["New", "New", "Fresh", "Q", "N", "B"]))})

        def rebase(grammar):
            structure = made.get("structure")
            base = self.structure_named(grammar, shaper.chain)
            if structure is None or base is None:
                return None
            made["base"] = base.getName()
            return self.role_call(grammar, "base-change", structure, "new structure",
                                  {"structure": (base, "structure " + structure_path(base))})

        def edit_base(grammar):
            base = grammar.getStructureByName(made.get("base", "")) if made.get("base") else None
            return self.base_edit(grammar, base, structure_path(base)) if base is not None else None

        def join(grammar):
            structure = made.get("structure")
            return self.role_call(grammar, "join", grammar, "grammar",
                                  {"structure": (structure, "new structure")})

        before = [edit_base] * rnd.randint(0, 2)
        after = [edit_base] * rnd.randint(1, 2)
        return "new-structure-with-base", [construct, name, rebase] + before + [join] + after

    def plan_past_the_bound(self, shaper):
        """In a near-bound family: elements added to L0 and new bases for
        helpers or levels, until an edit would take it past the reader's
        bound."""
        rnd = self.rnd

        def step(grammar):
            if rnd.random() < 0.6:
                base = grammar.getStructureByName("L0")
                element = K.Element(K.ELEMENT_NUMBER, "z", True)
                element.setLength("1", K.LENGTH_UNIT_BYTES)
                self.created_elements.append(element)
                return self.role_call(grammar, "grow", base, "L0", {"element": (element, "new element 'z'")})
            target = self.structure_named(grammar, ["X", "Y", "W", "L0", "L1"])
            base = self.structure_named(grammar, shaper.family[-2:] + ["W"])
            return self.role_call(grammar, "base-change", target, structure_path(target) if target else "",
                                  {"structure": (base, "structure " + structure_path(base) if base else "None")})

        return "past-the-bound", [step] * rnd.randint(2, 5)

    def plan(self, shaper):
        """The plan of the sequence: (name, calls), or (None, [])."""
        if shaper.family:
            return self.plan_past_the_bound(shaper)
        choice = self.rnd.random()
        if choice < PLAN_SHARE:
            return self.plan_count_then_base(shaper)
        if choice < 2 * PLAN_SHARE:
            return self.plan_new_structure_with_base(shaper)
        return None, []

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
        before, after = snapshot(grammar, self.depth), snapshot(again, self.depth)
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

    def call(self, grammar):
        """One drawn call: (callable, text shown) or None where nothing fits."""
        rnd = self.rnd
        cls, name, parameters = rnd.choice(EDITS)
        if name == CONSTRUCTOR:
            if cls is K.Element:
                return (lambda: self.new_element()), "Element(...)"
            return (lambda: self.new_structure(grammar)), "Structure(grammar)"
        target, where = self.target(grammar, cls)
        if target is None:
            return None
        arguments = [self.argument(parameter, grammar) for parameter in parameters]
        method = getattr(target, name)
        return ((lambda: method(*[value for value, _ in arguments])),
                "%s.%s(%s)" % (where, name, ", ".join(shown for _, shown in arguments)))

    def run(self):
        rnd = self.rnd
        shaper = RandomGrammar(rnd)
        text = shaper.text()
        self.shape = shaper.shape
        if shaper.family:
            self.depth = 1  # the copies of copies are many; the save's reading checks them
        self.data = [bytes(rnd.randrange(4) for _ in range(rnd.randint(0, 20))) for _ in range(3)]
        with open(self.path("random.grammar"), "w") as file:
            file.write(text)
        grammar = self.read(self.path("random.grammar"))
        problem = self.check_saved(grammar, 0)
        if problem:
            return "the grammar as generated: %s" % problem
        name, planned = self.plan(shaper)
        if name:
            self.shape.add("plan:" + name)
        steps = rnd.randint(1, STEPS)
        if planned:
            steps = min(STEPS, max(steps, len(planned)))
        first_planned = rnd.randint(1, steps - min(steps, len(planned)) + 1)
        for step in range(1, steps + 1):
            if planned and step >= first_planned:
                drawn = planned.pop(0)(grammar)
            else:
                drawn = self.call(grammar)
            if drawn is None:
                continue
            call, shown = drawn
            self.calls.append(shown)
            self.methods.append(shown.split("(")[0].split(".")[-1])
            before_shown = snapshot(grammar, self.depth)
            before_saved = self.save(grammar, "before.grammar")
            try:
                call()
            except ERRORS:
                if snapshot(grammar, self.depth) != before_shown:
                    return "refused but changed: %s" % difference(before_shown, snapshot(grammar, self.depth))
                if self.save(grammar, "before.grammar") != before_saved:
                    return "refused but the save changed"
                self.calls[-1] += " -> refused"
                self.refused += 1
                continue
            self.carried += 1
            problem = self.check_saved(grammar, step)
            if problem:
                return problem
        return None


CONSTRUCTOR = "<constructor>"
STEPS = int(os.environ.get("KORVANITH_PROPERTY_STEPS", "8"))
# The share of sequences on a near-bound family, and of the others that
# follow each plan.
NEAR_BOUND_SHARE = 0.01
PLAN_SHARE = 0.12
ELEMENT_KINDS = sorted(name for name in dir(K) if name.startswith("ELEMENT_") and isinstance(getattr(K, name), int))
EDITS = ([(K.Grammar, name, parameters) for name, parameters in editing_methods(K.Grammar)] +
         [(K.Structure, name, parameters) for name, parameters in editing_methods(K.Structure)] +
         [(K.Element, name, parameters) for name, parameters in editing_methods(K.Element)] +
         [(K.Structure, CONSTRUCTOR, []), (K.Element, CONSTRUCTOR, [])])


def parameter_kind(parameter):
    lower = parameter.lower()
    if lower.startswith("fb") or lower in ("disabled", "signedelement"):
        return "flag"
    if "element" in lower:
        return "element"
    if "structure" in lower:
        return "structure"
    if lower == "text":
        return "text"
    return "other"


def members(cls, test):
    """The editing members of cls whose name and parameter kinds pass test."""
    return [(name, parameters) for c, name, parameters in EDITS
            if c is cls and name != CONSTRUCTOR and test(name, [parameter_kind(p) for p in parameters])]


# What the plans' calls do, each among the editing members that do it.
ROLES = {
    # a link to one element: the repeat count
    "count-link": members(K.Structure, lambda name, kinds: kinds == ["element"] and
                          not name.startswith(("append", "insert"))),
    "base-change": members(K.Structure, lambda name, kinds: kinds == ["structure", "flag"]),
    "join": members(K.Grammar, lambda name, kinds: kinds[:1] == ["structure"] and name.startswith(("add", "insert"))),
    "grow": members(K.Structure, lambda name, kinds: kinds[:1] == ["element"] and name.startswith(("append", "insert"))),
    "delete": members(K.Structure, lambda name, kinds: name.startswith("delete")),
    "rename": members(K.Structure, lambda name, kinds: kinds == ["text"] and name.endswith("Name")),
    "rename-element": members(K.Element, lambda name, kinds: kinds == ["text"] and name.endswith("Name")),
}

# What a failing sequence's problem says, as a kind.
FAILURE_KINDS = [
    ("refused but changed", "refused-changed"),
    ("refused but the save changed", "refused-save-changed"),
    ("the save raised", "save-raised"),
    ("cannot be read back", "save-unreadable"),
    ("memory and read-back differ", "read-back-differs"),
    ("the read-back grammar's save raised", "second-save-raised"),
    ("a second save differs", "second-save-differs"),
    ("reading the save logs", "mapfile-message"),
    ("the mapping of", "mapping-differs"),
    ("the grammar as generated", "as-generated"),
    ("the check raised", "check-raised"),
]


def failure_kind(problem):
    for words, kind in FAILURE_KINDS:
        if problem.startswith(words) or words in problem.split(":")[0]:
            return kind
    return "other"



# ---------------------------------------------------------------------------
# The wide check (KORVANITH_PROPERTY_MODE=wide): calls on every object the
# classes hand out, from the grammar in tests/data/grammars/edit-wide.grammar:
# whatever the grammar, the root node, the structures' elements and the
# elements' values, structures, bases and enclosing structures lead to (the
# accessors, found by what they return), and what the sequence made: new
# elements of every kind, new structures before and after they join, new
# values. The methods are the editing members above plus those of Value and
# the constructors; each parameter gets an argument of the type the binding
# checks for (asked of the binding, as the Lua check does), or an odd one:
# the object itself, the root node, None, a new object, a control character,
# an expression that fails, a number out of range. After each call:
#   refused: the grammar reads and saves as before, and the refusal says why
#     in words, not only as an engine code ("bare-code");
#   carried out: the save succeeds, reads back equal by the getters (values
#     by type, name and contents), and saves again to the same bytes.
# The mapping program reads a sequence's last save without an inconsistency
# message; where it does, the save that first did is found among the
# sequence's saves. Sequences run in child processes (a parent runs them in
# chunks, KORVANITH_PROPERTY_JOBS at a time), so that a crash is counted with
# the call that made it and the run goes on with the next seed. Seeds draw
# the same calls in Python and Lua (a Park-Miller generator, the same tables
# and the same walks); KORVANITH_PROPERTY_TRACE names a file that gets every
# call and its outcome, to compare the two.
# The lockstep: a twin, the last save read back, gets every further call the
# grammar in memory gets (its target and object arguments found by the same
# routes), until a call takes something the sequence made; then a new twin is
# read. Both must answer alike (refused or carried out), show alike by the
# getters after each call, and, at the sequence's end, save files that the
# mapping program maps alike ("lockstep-differs"): a setting that followed its
# structure or base before the save follows it after the reading too.

class ParkMiller:
    """The generator of the Lua check: a seed draws alike in both languages."""

    def __init__(self, seed):
        self.state = (seed * 7919 + 17) % 2147483647

    def next(self):
        self.state = (self.state * 16807) % 2147483647
        return self.state / 2147483647

    def int(self, low, high):
        return low + int(self.next() * (high - low + 1))

    def choice(self, items):
        return items[self.int(0, len(items) - 1)]


WIDE_TEXTS = TEXTS + ["\x01", "\t", "1/0", "((", "nosuch", "remaining", "actual", "A", "n", "Root node"]
WIDE_INTS = INDEXES + [7, 99, 2147483647, -2147483648, 4294967296]
NEW_NAMES = ["New", "N", "B", "Q"]
WIDE_CLASSES = ["Grammar", "Structure", "Element", "Value"]
WIDE_KINDS = ["crash", "refused-but-changed", "carried-but-save-refused", "reads-back-otherwise", "bare-code",
              "mapfile-inconsistency", "check-raised", "lockstep-differs"]
# How far the walk of the accessors goes, and how many objects it takes.
POOL_DEPTH, POOL_LIMIT = 6, 400
# A refusal that is only an engine function and its return code's text.
BARE_CODE = re.compile(r"^[A-Z][A-Za-z0-9_]*: [A-Z][A-Za-z/ ]*$")


def class_name(value):
    for name in WIDE_CLASSES + ["Mask"]:
        if isinstance(value, getattr(K, name)):
            return name
    return None


def handle(value):
    return int(value.this)


def show(value):
    """An argument as both checks write it."""
    if value is None:
        return "None"
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return "%.17g" % value
    if isinstance(value, str):
        return '"%s"' % "".join(c if 32 <= ord(c) < 127 and c not in '"\\' else "\\x%02x" % ord(c) for c in value)
    return "?"


class Probe:
    """An argument no parameter takes: the binding's refusal names the type."""


def parameter_types(target, name, sample):
    """The types of a method's parameters as the binding's checks name them."""
    method = getattr(target, name)
    parameters = list(inspect.signature(method).parameters.values())
    count = 1 if any(p.kind == p.VAR_POSITIONAL for p in parameters) else len(parameters)
    types = []
    for place in range(count):
        try:
            method(*([sample(kind) for kind in types] + [Probe()] * (count - place)))
            found = None
        except Exception as error:  # the refusal's text is what we ask for
            found = re.search(r"argument %d of type '([^']+)'" % (place + 2), str(error))
            if found:
                found = found.group(1)
            elif "overloaded" in str(error):
                found = "char const *" if "char const *)" in str(error) else "any"
        if found is None and place < len(parameters) and parameter_kind(parameters[place].name) == "flag":
            found = "bool"  # Python takes the truth of any object where a truth value is asked
        types.append(found or "any")
    return types


def wide_probes(grammar):
    """An object of each class, to ask the binding about."""
    structure = K.Structure(grammar)
    structure.setName("S")
    grammar.addStructure(structure)
    element = K.Element(K.ELEMENT_NUMBER, "n", True)
    structure.appendElement(element)
    return {"Grammar": grammar, "Structure": structure, "Element": element, "Value": K.Value()}


def wide_methods():
    """(class, method, parameter types) of every edit, constructors last in
    their class: the editing members of the random check and Value's."""
    probes = wide_probes(K.Grammar(None))

    def sample(kind):
        if kind in ("Structure *", "Element *", "Value *"):
            return probes[kind[:-2]]
        return {"int": 0, "bool": False, "char const *": "x", "float": 0.0}.get(kind, 0)

    found = []
    for cls in WIDE_CLASSES:
        names = [name for name, _ in editing_methods(getattr(K, cls))]
        found += [(cls, name, parameter_types(probes[cls], name, sample)) for name in names]
        if cls != "Grammar":
            found.append((cls, CONSTRUCTOR, []))
    return found


def accessors(grammar):
    """The getters that hand out objects, by class: zero-argument ones that
    gave one on some object of the wide grammar, and the by-index ones with
    their count."""
    found = {cls: [] for cls in WIDE_CLASSES + ["Mask"]}
    queue, seen = [grammar], set()
    while queue:
        value = queue.pop(0)
        if value is None or handle(value) in seen:
            continue
        seen.add(handle(value))
        cls = class_name(value)
        for name in zero_argument_getters(getattr(K, cls)):
            got = answer(value, name)
            if class_name(got):
                if name not in found[cls]:
                    found[cls].append(name)
                queue.append(got)
        for name in dir(getattr(K, cls)):
            counter = name.replace("ByIndex", "Count")
            if name.startswith("get") and name.endswith("ByIndex") and hasattr(value, counter):
                if name not in found[cls]:
                    found[cls].append(name)
                queue += [getattr(value, name)(index) for index in range(getattr(value, counter)())]
    return {cls: sorted(names) for cls, names in found.items()}


def answer(value, name, *arguments):
    """What a getter answers, or None where it fails."""
    try:
        return getattr(value, name)(*arguments)
    except ERRORS:
        return None


def read_grammar(name):
    grammar = K.Grammar(None)
    grammar.readFromFile(name)
    return grammar


def is_bare(message):
    return bool(BARE_CODE.match(message))


# The data the lockstep's saves are mapped over at a sequence's end.
LOCKSTEP_DATA = [bytes(range(16)), bytes([1, 2, 3, 4] * 8), bytes([0xff, 0, 0x80, 7, 0x41, 0x42, 0, 3] * 4)]
MAPFILE_ENVIRONMENT = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def route(grammar, label):
    """The object a route of the pool leads to in that grammar; None for
    nothing, for what the sequence made, or where the route ends early."""
    parts = label.split(".")
    if parts[0] != "g":
        return None
    value = grammar
    for part in parts[1:]:
        indexed = re.fullmatch(r"(\w+)\[(\d+)\]", part)
        if indexed:
            value = answer(value, "get%sByIndex" % indexed.group(1), int(indexed.group(2)))
        else:
            value = answer(value, "get" + part)
        if value is None:
            return None
    return value


def untouched(twin):
    """A constructor's call: the twin has nothing to do, and nothing to compare."""
    return UNTOUCHED


def UNTOUCHED():
    pass


class WideSequence:
    def __init__(self, seed, folder, out, trace):
        self.seed = seed
        self.rnd = ParkMiller(seed)
        self.folder = folder
        self.out = out
        self.trace = trace
        self.made = []  # (label, object) the sequence made, in order
        self.calls = []
        self.saves = []  # (bytes, step, method): the sequence's saves that differ from the one before
        self.refused = self.carried = 0
        self.since = 0  # the step after which the calls shown with a failure start
        self.twin = None  # the last save read back, given the same calls since (the lockstep)

    def path(self, name):
        return os.path.join(self.folder, name)

    def save(self, grammar, name):
        grammar.writeToFile(self.path(name))
        with open(self.path(name), "rb") as file:
            return file.read()

    def note(self, text):
        self.out.write(text.replace("\n", "\\n") + "\n")
        self.out.flush()

    def pool(self):
        """Every object the walk of the accessors reaches, with its route."""
        entries, seen = [], set()
        queue = [("g", self.grammar, 0)] + [(label, value, 0) for label, value in self.made]
        index = 0
        while index < len(queue) and len(entries) < POOL_LIMIT:
            label, value, depth = queue[index]
            index += 1
            if value is None or handle(value) in seen:
                continue
            seen.add(handle(value))
            entries.append((label, value))
            if depth >= POOL_DEPTH:
                continue
            for name in ACCESSORS[class_name(value)]:
                short = name[3:].replace("ByIndex", "")
                if name.endswith("ByIndex"):
                    for at in range(answer(value, name.replace("ByIndex", "Count")) or 0):
                        queue.append(("%s.%s[%d]" % (label, short, at), answer(value, name, at), depth + 1))
                else:
                    queue.append(("%s.%s" % (label, short), answer(value, name), depth + 1))
        return entries

    def make(self, cls):
        """A new object of the class, kept as made: (object, text shown)."""
        rnd = self.rnd
        shown = "new%d" % (len(self.made) + 1)
        try:
            if cls == "Structure":
                value = K.Structure(self.grammar)
                how = rnd.int(0, 2)
                if how > 0:
                    value.setName(rnd.choice(NEW_NAMES))
                if how > 1:
                    value.appendElement(K.Element(K.ELEMENT_BINARY, "x", True))
            elif cls == "Element":
                kind, name, defaults = rnd.choice(ELEMENT_KINDS), rnd.choice(WIDE_TEXTS), rnd.next() < 0.8
                value = K.Element(getattr(K, kind), name, defaults)
            else:
                value = K.Value()
                how = rnd.int(0, 4)
                if how == 1:
                    value.setUnsigned(rnd.int(0, 3))
                elif how == 2:
                    value.setSigned(-1)
                elif how == 3:
                    value.setFloat(0.5)
                elif how == 4:
                    value.setString(rnd.choice(["x", "one"]))
                if rnd.next() < 0.5:
                    value.setName(rnd.choice(["one", "two", "x"]))
        except ERRORS:
            return None, "None"
        self.made.append((shown, value))
        return value, shown

    def object_argument(self, cls, target, pool):
        rnd = self.rnd
        choice = rnd.next()
        if choice < 0.1:
            return None, "None"
        if choice < 0.2 and class_name(target) == cls:
            return target, "itself"
        if choice < 0.3 and cls == "Structure":
            return self.grammar.getRootNode(), "g.RootNode"
        if choice < 0.45:
            return self.make(cls)
        found = [(label, value) for label, value in pool if class_name(value) == cls]
        if not found:
            return None, "None"
        label, value = rnd.choice(found)
        return value, label

    def argument(self, kind, target, pool):
        rnd = self.rnd
        if kind in ("Structure *", "Element *", "Value *"):
            return self.object_argument(kind[:-2], target, pool)
        if kind in ("char const *", "any"):
            value = rnd.choice(WIDE_TEXTS)
        elif kind == "bool":
            value = rnd.next() < 0.5
        elif kind in ("float", "double"):
            value = rnd.choice(FLOATS)
        elif kind.endswith("*"):
            value = None
        else:  # int and the enumerations
            value = rnd.choice(WIDE_INTS)
        return value, show(value)

    def draw(self):
        """The step's call: (callable, text shown, method) or None."""
        rnd = self.rnd
        cls, name, types = rnd.choice(WIDE_EDITS)
        if name == CONSTRUCTOR:
            if cls == "Element":
                kind, text, defaults = rnd.choice(ELEMENT_KINDS), rnd.choice(WIDE_TEXTS), rnd.next() < 0.8
                shown = "Element(%s, %s, %s)" % (kind, show(text), show(defaults))
                return (lambda: self.made.append(("new%d" % (len(self.made) + 1),
                                                  K.Element(getattr(K, kind), text, defaults)))), shown, \
                    "Element.constructor", untouched
            if cls == "Structure":
                return (lambda: self.made.append(("new%d" % (len(self.made) + 1), K.Structure(self.grammar)))), \
                    "Structure(g)", "Structure.constructor", untouched
            return (lambda: self.made.append(("new%d" % (len(self.made) + 1), K.Value()))), "Value()", \
                "Value.constructor", untouched
        pool = self.pool()
        targets = [(label, value) for label, value in pool if class_name(value) == cls]
        if not targets:
            return None
        label, target = rnd.choice(targets)
        arguments = [self.argument(kind, target, pool) for kind in types]
        method = getattr(target, name)

        def twin_call(twin):
            """The same call on the twin, or None where it takes what the sequence made."""
            twin_target = route(twin, label)
            if twin_target is None:
                return None
            values = []
            for kind, (value, shown) in zip(types, arguments):
                if kind in ("Structure *", "Element *", "Value *") and shown != "None":
                    value = twin_target if shown == "itself" else route(twin, shown)
                    if value is None:
                        return None
                values.append(value)
            return lambda: getattr(twin_target, name)(*values)

        return ((lambda: method(*[value for value, _ in arguments])),
                "%s:%s(%s)" % (label, name, ", ".join(shown for _, shown in arguments)), "%s.%s" % (cls, name),
                twin_call)

    def check_carried(self, step, method):
        """None, or (kind, what) when memory and its save disagree."""
        shown = snapshot(self.grammar)
        try:
            saved = self.save(self.grammar, "first.grammar")
        except Exception as error:
            return "carried-but-save-refused", "the save raised %s" % error
        if shown == self.shown and saved == self.saves[-1][0]:
            return None
        try:
            again = read_grammar(self.path("first.grammar"))
        except Exception as error:
            return "reads-back-otherwise", "the save cannot be read back: %s" % error
        after = snapshot(again)
        if shown != after:
            return "reads-back-otherwise", "memory and read-back differ: %s" % difference(shown, after)
        try:
            resaved = self.save(again, "second.grammar")
        except Exception as error:
            return "reads-back-otherwise", "the read-back grammar's save raised %s" % error
        if resaved != saved:
            return "reads-back-otherwise", "a second save differs"
        self.shown = shown
        if saved != self.saves[-1][0]:
            self.saves.append((saved, step, method))
        return None

    def mapfile_messages(self, saved):
        if not MAPFILE:
            return []
        with open(self.path("mapped.grammar"), "wb") as file:
            file.write(saved)
        with open(self.path("data.bin"), "wb") as file:
            file.write(bytes(range(16)))
        environment = dict(os.environ)
        environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        run = subprocess.run([MAPFILE, "-q", self.path("mapped.grammar"), self.path("data.bin")],
                             stderr=subprocess.PIPE, env=environment)
        return [line for line in run.stderr.decode("utf-8", "replace").splitlines()
                if " SRD " in line or "nconsisten" in line]

    def check_mapfile(self):
        """The first of the sequence's saves whose reading the mapping program
        finds inconsistent, as a failure of the call that made it."""
        if len(self.saves) < 2 or not self.mapfile_messages(self.saves[-1][0]):
            return
        low, high = 1, len(self.saves) - 1  # saves[high] has messages
        while low < high:
            middle = (low + high) // 2
            if self.mapfile_messages(self.saves[middle][0]):
                high = middle
            else:
                low = middle + 1
        _, step, method = self.saves[high]
        self.fail(step, method, "mapfile-inconsistency", "; ".join(self.mapfile_messages(self.saves[high][0])[:2]))

    def fail(self, step, method, kind, what):
        """Counts a failure; the sequence goes on from its last good save,
        read anew, without what it made."""
        self.note("fail %d %d %s %s | %s | %s" % (self.seed, step, method, kind, what,
                                               " ; ".join(self.calls[self.since:step])))
        if kind != "mapfile-inconsistency":
            with open(self.path("good.grammar"), "wb") as file:
                file.write(self.saves[-1][0])
            self.grammar = read_grammar(self.path("good.grammar"))
            self.shown = snapshot(self.grammar)
            self.made = []
            self.since = step
        self.twin = None

    def take_twin(self):
        with open(self.path("twin.grammar"), "wb") as file:
            file.write(self.saves[-1][0])
        self.twin = read_grammar(self.path("twin.grammar"))

    def check_twin(self, step, method, carried, twin_call):
        """The lockstep: the twin answers the call as memory did and shows alike."""
        try:
            twin_call()
            twin_carried = True
        except Exception as error:  # a refusal, in whatever class the binding raises
            twin_carried, refusal = False, str(error)
        if twin_carried != carried:
            self.fail(step, method, "lockstep-differs", "memory %s the call, the save read back %s" % (
                "carried out" if carried else "refused", "carried it out" if twin_carried else
                "refused it: " + refusal))
            return
        if carried:
            shown = snapshot(self.twin)
            if shown != self.shown:
                self.fail(step, method, "lockstep-differs", "memory and the save read back, given the same calls, "
                          "differ: %s" % difference(self.shown, shown))

    def mapped(self, saved):
        """What the mapping program maps from a few data files with that save."""
        if not MAPFILE:
            return []
        with open(self.path("lockstep.grammar"), "wb") as file:
            file.write(saved)
        answers = []
        for data in LOCKSTEP_DATA:
            with open(self.path("lockstep.bin"), "wb") as file:
                file.write(data)
            run = subprocess.run([MAPFILE, self.path("lockstep.grammar"), self.path("lockstep.bin")],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=MAPFILE_ENVIRONMENT)
            answers.append(run.stdout)
        return answers

    def check_twin_maps(self, steps):
        """At the end: memory's save and the twin's map the data alike."""
        if self.twin is None:
            return
        try:
            twin_saved = self.save(self.twin, "twin-saved.grammar")
        except Exception as error:
            self.fail(steps, "-", "lockstep-differs", "the twin's save raised %s" % error)
            return
        if twin_saved != self.saves[-1][0] and self.mapped(twin_saved) != self.mapped(self.saves[-1][0]):
            self.fail(steps, "-", "lockstep-differs", "memory's save and the twin's map otherwise")

    def run(self, steps):
        self.grammar = read_grammar(WIDE_GRAMMAR)
        # The grammar as the getters show it and as saved, after the last call.
        self.shown = snapshot(self.grammar)
        self.saves.append((self.save(self.grammar, "first.grammar"), 0, ""))
        for step in range(1, steps + 1):
            if self.twin is None:
                self.take_twin()
            drawn = self.draw()
            if drawn is None:
                self.calls.append("-")
                continue
            call, shown, method, twin_maker = drawn
            # The twin's call is found before either call changes anything.
            twin_call = twin_maker(self.twin)
            if twin_call is None:
                self.twin = None
            self.calls.append(shown)
            self.note("call %d %d %s" % (self.seed, step, method))
            try:
                call()
            except Exception as error:  # a refusal, in whatever class the binding raises
                message = str(error)
                outcome = "refused"
                if snapshot(self.grammar) != self.shown:
                    self.fail(step, method, "refused-but-changed", "%s; %s" % (
                        message, difference(self.shown, snapshot(self.grammar))))
                    continue
                try:
                    unchanged = self.save(self.grammar, "before.grammar") == self.saves[-1][0]
                except Exception:  # the save refused what it saved before
                    unchanged = False
                if not unchanged:
                    self.fail(step, method, "refused-but-changed", "%s; the save changed" % message)
                    continue
                if is_bare(message):
                    outcome = "refused bare-code"
                    self.note("bare %d %d %s | %s | %s" % (self.seed, step, method, message, shown))
                self.refused += 1
                if self.trace:
                    self.note("trace %d %d %s -> %s" % (self.seed, step, shown, outcome))
                if twin_call not in (None, UNTOUCHED):
                    self.check_twin(step, method, False, twin_call)
                continue
            self.carried += 1
            problem = self.check_carried(step, method)
            if self.trace:
                self.note("trace %d %d %s -> %s" % (self.seed, step, shown, problem[0] if problem else "carried"))
            if problem:
                self.fail(step, method, *problem)
            elif twin_call not in (None, UNTOUCHED):
                self.check_twin(step, method, True, twin_call)
        self.check_twin_maps(steps)
        self.check_mapfile()
        self.note("done %d %d %d" % (self.seed, self.refused, self.carried))


def wide_child():
    """Runs seeds FIRST.. into the file KORVANITH_PROPERTY_OUT."""
    first = int(os.environ.get("KORVANITH_PROPERTY_FIRST", "1"))
    count = int(os.environ.get("KORVANITH_PROPERTY_SEEDS", "1"))
    steps = int(os.environ.get("KORVANITH_PROPERTY_STEPS", "60"))
    trace = bool(os.environ.get("KORVANITH_PROPERTY_TRACE"))
    with open(os.environ["KORVANITH_PROPERTY_OUT"], "a") as out, tempfile.TemporaryDirectory() as folder:
        for seed in range(first, first + count):
            sequence = WideSequence(seed, folder, out, trace)
            try:
                sequence.run(steps)
            except Exception:  # a fault of the check itself counts, with its trace
                sequence.fail(len(sequence.calls), "-", "check-raised", traceback.format_exc())
                sequence.note("done %d %d %d" % (seed, sequence.refused, sequence.carried))
        out.write("end\n")
    return True


def wide_main():
    """Runs the seeds in child processes and counts the failures by kind and method."""
    first = int(os.environ.get("KORVANITH_PROPERTY_FIRST", "1"))
    count = int(os.environ.get("KORVANITH_PROPERTY_SEEDS", "40"))
    jobs = int(os.environ.get("KORVANITH_PROPERTY_JOBS", "1"))
    keep_going = bool(os.environ.get("KORVANITH_PROPERTY_KEEP_GOING"))
    still_open = set(filter(None, os.environ.get("KORVANITH_PROPERTY_OPEN", "").split(",")))
    trace_path = os.environ.get("KORVANITH_PROPERTY_TRACE", "")
    host, script = (os.readlink("/proc/self/exe"), KORVANITH_TEST_FILE) if EMBEDDED else (sys.executable, __file__)
    print("wide check: %d seeds from %d, %s calls each at most, %d at a time" % (
        count, first, os.environ.get("KORVANITH_PROPERTY_STEPS", "60"), jobs))
    print("accessors: %s" % "; ".join("%s %s" % (cls, " ".join(ACCESSORS[cls])) for cls in sorted(ACCESSORS)))
    print("edits: %s" % "; ".join("%s.%s(%s)" % (cls, name, ", ".join(types)) for cls, name, types in WIDE_EDITS))
    size = max(1, min(50, -(-count // (jobs * 4))))
    chunks = [(seed, min(seed + size, first + count) - 1) for seed in range(first, first + count, size)]
    lines = []
    with tempfile.TemporaryDirectory() as folder:
        while chunks:
            batch, chunks = chunks[:jobs], chunks[jobs:]
            commands = []
            for low, high in batch:
                out = os.path.join(folder, "seeds-%d.out" % low)
                commands.append("KORVANITH_PROPERTY_MODE=wide-child KORVANITH_PROPERTY_FIRST=%d "
                                "KORVANITH_PROPERTY_SEEDS=%d KORVANITH_PROPERTY_OUT='%s' '%s' '%s' > '%s.log' 2>&1"
                                % (low, high - low + 1, out, host, script, out))
            subprocess.run(["sh", "-c", " & ".join(commands) + " & wait"])
            for low, high in batch:
                out = os.path.join(folder, "seeds-%d.out" % low)
                with open(out, errors="replace") as file:
                    found = file.read().splitlines()
                lines += found
                if "end" in found:
                    continue
                # The child ended early: the call it was making crashed it.
                last = [line.split() for line in found if line.startswith(("call ", "done "))]
                seed = int(last[-1][1]) if last else low
                method = last[-1][3] if last and last[-1][0] == "call" else "-"
                with open(out + ".log", errors="replace") as file:
                    ending = file.read().strip().splitlines()[-3:]
                lines.append("fail %d %s %s crash | %s |" % (seed, last[-1][2] if last else "0", method,
                                                             " / ".join(ending)))
                lines.append("done %d 0 0" % seed)
                if seed < high:
                    chunks.insert(0, (seed + 1, high))
    return wide_report(lines, count, still_open, keep_going, trace_path)


def wide_report(lines, count, still_open, keep_going, trace_path):
    by_kind, by_method, examples = {}, {}, {}
    failed = known = sequences = refused = carried = 0
    for line in lines:
        words = line.split(" ")
        if words[0] == "done":
            sequences += 1
            refused += int(words[2])
            carried += int(words[3])
        elif words[0] in ("fail", "bare"):
            method = words[3]
            kind = words[4] if words[0] == "fail" else "bare-code"
            key = "%s:%s" % (method, kind)
            by_kind[kind] = by_kind.get(kind, 0) + 1
            by_method[key] = by_method.get(key, 0) + 1
            is_open = bool({method, kind, key} & still_open)
            if is_open:
                known += 1
            else:
                failed += 1
            if keep_going or (not is_open and failed <= 5) or key not in examples:
                examples.setdefault(key, []).append("seed %s step %s: %s" % (words[1], words[2], line))
    if trace_path:
        with open(trace_path, "w") as file:
            file.write("".join(line[6:] + "\n" for line in lines if line.startswith("trace ")))
    print("failures by kind:")
    for kind in WIDE_KINDS:
        print("    %6d %s%s" % (by_kind.get(kind, 0), kind, " (open)" if kind in still_open else ""))
    print("by method and kind:")
    for key in sorted(by_method, key=lambda k: (-by_method[k], k)):
        print("    %6d %s%s" % (by_method[key], key, " (open)" if set([key] + key.split(":")) & still_open else ""))
    print("an example of each:")
    for key in sorted(examples):
        for example in examples[key][:1 if not keep_going else None]:
            print("    [%s] %s" % (key, example[:1500]))
    print("all: %d sequences, %d calls (%d refused + %d carried out)" % (sequences, refused + carried, refused,
                                                                         carried))
    print("failures in a kind or method still open: %d" % known)
    print("%d sequences of %d, %d failures not open" % (sequences, count, failed))
    return failed == 0 and sequences == count


MODE = os.environ.get("KORVANITH_PROPERTY_MODE", "random")
if MODE.startswith("wide"):
    WIDE_GRAMMAR = os.path.join(os.environ.get("KORVANITH_TEST_DATA", ""), "grammars", "edit-wide.grammar")
    WIDE_EDITS = wide_methods()
    ACCESSORS = accessors(read_grammar(WIDE_GRAMMAR))

def main():
    first = int(os.environ.get("KORVANITH_PROPERTY_FIRST", "1"))
    count = int(os.environ.get("KORVANITH_PROPERTY_SEEDS", "200"))
    keep_going = bool(os.environ.get("KORVANITH_PROPERTY_KEEP_GOING"))
    # A method's name, or method:kind, whose fault is known and still open.
    still_open = set(filter(None, os.environ.get("KORVANITH_PROPERTY_OPEN", "").split(",")))
    print("editing methods: %s" % ", ".join(
        "%s.%s" % (cls.__name__, name if name != CONSTRUCTOR else "constructor") for cls, name, _ in EDITS))
    print("plans' roles: %s" % "; ".join("%s %s" % (role, ", ".join(name for name, _ in found) or "NONE")
                                         for role, found in sorted(ROLES.items())))
    failed = known = 0
    by_kind, by_shape, shapes = {}, {}, {}
    # Per grammar shape: [sequences, edits, refused, carried out].
    counts = {}
    totals = [0, 0, 0, 0]
    with tempfile.TemporaryDirectory() as folder:
        for seed in range(first, first + count):
            sequence = Sequence(seed, folder)
            try:
                problem = sequence.run()
            except Exception:  # a fault of the check itself counts, with its trace
                problem = "the check raised:\n" + traceback.format_exc()
            drawn = [1, sequence.refused + sequence.carried, sequence.refused, sequence.carried]
            totals = [a + b for a, b in zip(totals, drawn)]
            for feature in sequence.shape:
                shapes[feature] = shapes.get(feature, 0) + 1
                counts[feature] = [a + b for a, b in zip(counts.get(feature, [0, 0, 0, 0]), drawn)]
            if not problem:
                continue
            last = sequence.methods[-1] if sequence.methods else ""
            kind = failure_kind(problem)
            key = "%s:%s" % (last, kind)
            by_kind[key] = by_kind.get(key, 0) + 1
            for feature in sequence.shape:
                by_shape[feature] = by_shape.get(feature, 0) + 1
            is_open = last in still_open or key in still_open
            if is_open:
                known += 1
            else:
                failed += 1
            if keep_going or (failed <= 5 and not is_open):
                print("seed %d [%s] %s: %s\n    calls: %s" % (seed, key, " ".join(sorted(sequence.shape)), problem,
                                                           "; ".join(sequence.calls)))
    print("failing sequences by last method and kind:")
    for key in sorted(by_kind, key=lambda k: (-by_kind[k], k)):
        print("    %5d %s%s" % (by_kind[key], key, " (open)" if key in still_open or key.split(":")[0] in still_open
                                 else ""))
    print("by grammar shape and plan: failing / sequences, edits (refused + carried out):")
    for feature in sorted(shapes):
        sequences, edits, refused, carried = counts[feature]
        print("    %5d / %5d, %6d (%6d + %6d) %s" % (by_shape.get(feature, 0), sequences, edits, refused, carried,
                                                  feature))
    print("all: %d sequences, %d edits (%d refused + %d carried out)" % tuple(totals))
    print("sequences failing in a call whose fault is still open: %d" % known)
    print("%d passed, %d failed" % (count - failed - known, failed))
    return failed == 0


if __name__ == "__main__":
    passed = {"wide": wide_main, "wide-child": wide_child}.get(MODE, main)()
    if EMBEDDED:
        KORVANITH_TEST_PASSED = passed
    else:
        sys.exit(0 if passed else 1)
