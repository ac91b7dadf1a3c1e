# Binary-template bridge: parses the mapped bytes with a binary template
# through the interpreter of BinTemp.zip and appends what it finds to the
# results of the running mapping, as grammar elements and structures made
# on the fly. The binary-template engine runs this text in its inner Python
# engine each time a template is loaded and calls parseBinaryTemplate for
# each run; currentMapper and the scripting classes are globals there.
import os
import sys

import pfp
import py010parser.c_parser
from pfp.fields import PYSTR, PYVAL
import pfp.interp
from pfp.bitwrap import BitwrappedStream
from pfp.errors import TemplateError
from py010parser.errors import TemplateSyntaxError

DEBUG = False
windowStart = 0     # bits: where the template's bytes start in the mapped data

NUMBER_CLASS_NAMES = ("Char", "UChar", "Short", "UShort", "WChar", "WUChar",
                      "Int", "UInt", "Int64", "UInt64", "Float", "Double")


def trace(level, text):
    if DEBUG:
        print("%s%s" % ("  " * level, text))


def isNumberClass(cls):
    if issubclass(cls, pfp.fields.NumberBase):
        return True
    return any(name in cls.__name__ for name in NUMBER_CLASS_NAMES)


def isFloatClass(cls):
    return issubclass(cls, (pfp.fields.Float, pfp.fields.Double))


def applyMetadata(element, obj):
    processor = getattr(obj, "metadata_processor", None)
    if processor is None:
        return
    entries = processor()
    if not isinstance(entries, list):
        return
    for entry in entries:
        if entry.get("type") == "format" and entry.get("format") == "hex":
            element.setNumberDisplayType(NUMBER_DISPLAY_HEX)


def setElementLength(element, bitsize, width):
    if bitsize is not None:
        element.setLength(str(bitsize), LENGTH_UNIT_BITS)
        element.setDescription("BITS")
    elif width is not None:
        element.setLength(str(width), LENGTH_UNIT_BYTES)


def makeFieldElement(cls, name, signed, endian, bitsize, width, metadataSource):
    """The element for a field of a class; None for fields that are neither
    numbers nor strings."""
    if isNumberClass(cls):
        element = Element(ELEMENT_NUMBER, name, True)
        element.setNumberType(NUMBER_FLOAT if isFloatClass(cls) else NUMBER_INTEGER)
        if signed:
            element.setSigned(True)
        elif endian == pfp.fields.LITTLE:
            element.setSigned(False)
        element.setEndianness(ENDIAN_BIG if endian == pfp.fields.BIG else ENDIAN_LITTLE)
        applyMetadata(element, metadataSource)
    elif issubclass(cls, pfp.fields.String):
        element = Element(ELEMENT_STRING, name, True)
    else:
        return None
    setElementLength(element, bitsize, width)
    return element


def makeObject(obj, name):
    """The grammar object for a child, by its kind."""
    fields = pfp.fields
    if isinstance(obj, fields.Enum):
        element = makeFieldElement(obj.enum_cls, name, obj.signed, obj.endian, obj.bitsize, obj.width, obj)
        for key, value in obj.enum_vals.items():
            if not isinstance(key, str):
                continue
            fixed = Value()
            fixed.setName(key)
            if isinstance(value, str):
                fixed.setString(value)
            elif isinstance(value, fields.Int):
                fixed.setSigned(PYVAL(value))
            element.addFixedValue(fixed)
        return element
    if isinstance(obj, fields.Array):
        cls = obj.field_cls
        if cls is fields.Array:
            return makeRowsObject(obj, name)
        if issubclass(cls, (fields.Char, fields.UChar)) and obj.is_char_array():
            return Element(ELEMENT_BINARY if obj.raw_data is not None else ELEMENT_STRING, name, True)
        if issubclass(cls, fields.Struct):
            return makeStructure(name)
        if issubclass(cls, fields.NumberBase):
            return makeFieldElement(cls, name, cls.signed, obj.endian, None, cls.size, obj)
        first = obj.items[0] if obj.items else None
        if first is None:
            return None
        return makeObject(first, name)
    if isinstance(obj, fields.Struct):
        if isinstance(obj, fields.Union):
            return None
        return makeStructure(name)
    if isinstance(obj, fields.Field):
        return makeFieldElement(type(obj), name, getattr(obj, "signed", False), getattr(obj, "endian", None),
                                obj.bitsize, obj.width, obj)
    return None


def makeRowsObject(obj, name):
    """The object of an array of arrays: that of its first row, which all
    rows share; the attributes are those of the whole array."""
    if not obj.items:
        return None
    made = makeObject(obj.items[0], name)
    if isinstance(made, Element) and made.getType() == ELEMENT_NUMBER:
        applyMetadata(made, obj)
    return made


def makeStructure(name):
    structure = Structure(currentMapper.getCurrentGrammar())
    if name:
        structure.setName(name)
    return structure


class Level:
    """The results of one structure while they are appended: the cursor is
    where its content ends in the results (the next element result goes
    there), end the end of the furthest bits its fields read. Positions are
    bits from the start of the template's bytes."""

    def __init__(self, start):
        self.cursor = start
        self.end = start


def absoluteBits(position):
    return windowStart + position


def gapElement():
    """The element the bytes a template skips are results of: the template's
    own script element, as for the bytes it covers after its last field."""
    return globals().get("currentElement")


def fillTo(level, position):
    """Bits the template read no field from (an FSeek or FSkip over them, a
    union, the unused bits of a bitfield unit) become a result of the
    template's element, so that the next result starts where it was read."""
    if position > level.cursor:
        results.addElementBits(gapElement(), position - level.cursor, 0, None)
        level.cursor = position


def bitPlace(obj):
    """(first bit, bit count, one run) of a bitfield in the view. A big-endian
    unit holds its fields from its top bit on, a little-endian one from the
    lowest bit of its first byte on; such a field that crosses a byte
    boundary inside a byte is not one run of bits in the view, and is placed
    on the bytes its bits lie in."""
    unit = obj.offset * 8
    shift, bits = obj.bitshift, obj.bitsize
    if obj.endian == pfp.fields.BIG:
        return unit + obj.width * 8 - shift - bits, bits, True
    low, high = shift // 8, (shift + bits - 1) // 8
    if low == high:
        return unit + low * 8 + 8 - shift % 8 - bits, bits, True
    if shift % 8 == 0 and bits % 8 == 0:
        return unit + shift, bits, True
    return unit + low * 8, (high - low + 1) * 8, False


def asideObject(scope, name, make):
    """An object cached in scope under a key no template name can take."""
    objects = scope.setdefault("ElementObjects", {})
    key = ("aside", make.__name__, name)
    if key not in objects:
        objects[key] = make(name)
    return objects[key]


def readOnlyElement(name):
    """A field whose bits are not one run cannot be written as one number:
    its element shows the value and refuses edits."""
    return Element(ELEMENT_CUSTOM, name, True)


def placeAside(scope, name, start, append):
    """A result whose bits lie before the level's cursor (read again after an
    FSeek back) or are not one run: inside a structure of its name at its own
    position, which the enclosing structure's size does not count."""
    byte = absoluteBits(start) // 8
    results.addStructureStartAtPosition(asideObject(scope, name, makeStructure), byte, 0, name)
    try:
        level = Level(byte * 8 - windowStart)
        fillTo(level, start)
        append()
    finally:
        results.addStructureEnd(0)


def fieldValue(obj, kind):
    value = Value()
    if kind == ELEMENT_STRING:
        value.setString(PYSTR(obj))
    elif kind == ELEMENT_BINARY:
        value.setString(obj.raw_data)     # bytes: a binary value, zero bytes and all
    elif kind == ELEMENT_NUMBER or kind == ELEMENT_CUSTOM:
        number = PYVAL(obj)
        if isinstance(obj, (pfp.fields.FloatBase,)) or isinstance(number, float):
            value.setFloat(number)
        elif obj.signed:
            value.setSigned(number)
        else:
            value.setUnsigned(number)
    return value


def processField(obj, element, index, level, scope):
    """Appends a field's result on the bits its value was read from; returns
    the end of what it read (a bitfield reads its whole unit)."""
    run = True
    if not isinstance(obj, pfp.fields.Array) and obj.bitsize is not None:
        start, bits, run = bitPlace(obj)
    else:
        start, bits = obj.offset * 8, max(obj.width, 0) * 8
    if not run:
        element = asideObject(scope, obj.name, readOnlyElement)
    value = fieldValue(obj, element.getType())
    trace(0, "%s: %s (%d bits at %d)" % (obj.name, PYSTR(obj), bits, start))

    def append():
        if bits % 8 or obj.bitsize is not None:
            results.addElementBits(element, bits, index, value)
        else:
            results.addElement(element, bits // 8, index, value)
    if run and start >= level.cursor:
        fillTo(level, start)
        append()
        level.cursor = start + bits
    else:
        placeAside(scope, obj.name, start, append)
    end = (obj.offset + max(obj.width, 0)) * 8
    level.end = max(level.end, end)
    return end


def processEnum(obj, element, level, scope):
    return processField(obj, element, 0, level, scope)


def arrayItems(obj, element):
    """(item, index) of an array in order; an array of arrays numbers its
    innermost items on across the rows, a row of characters is one item."""
    if obj.is_char_array():
        return [(obj, 0)]
    items = []
    rows = [obj]
    while rows:
        row = rows.pop()
        if row.field_cls is pfp.fields.Array:
            rows.extend(reversed(row.items))
        elif row.is_char_array():
            items.append(row)
        else:
            items.extend(row.items)
    return [(item, index) for index, item in enumerate(items)]


def skipped(obj, level):
    """A child that gives no results (a union, a field of no element kind):
    its bytes still count in what the template read."""
    level.end = max(level.end, (obj.offset + max(obj.width, 0)) * 8)


def processArray(obj, element, scope, level):
    if element is None:
        skipped(obj, level)
        return level.end
    for item, index in arrayItems(obj, element):
        if isinstance(element, Element):
            processField(item, element, index, level, scope)
        elif isinstance(item, pfp.fields.Union):
            skipped(item, level)
        else:
            processStruct(item, element, index, scope, level)
    return level.end


def processStruct(obj, structure, index, scope, parent, level=0):
    """Appends a structure at its offset with its fields' results; it spans
    what they read. One read again after an FSeek back lies beside the
    structures before it. Returns the end of what it read."""
    start = obj.offset * 8
    inner = Level(start)
    after = start >= parent.cursor
    if after:
        fillTo(parent, start)
        results.addStructureStart(structure, absoluteBits(start) // 8, index, structure.getName(), True)
    else:
        results.addStructureStartAtPosition(structure, absoluteBits(start) // 8, index, structure.getName())
    closed = False
    try:
        process(obj, scope, level + 1, inner)
        fillTo(inner, inner.end)
        closed = True
    finally:
        # Closed also when appending stops inside: the mapper's own
        # structures close after the template's.
        results.addStructureEnd(absoluteBits(inner.end if closed else start) // 8)
    if after:
        parent.cursor = inner.end
    parent.end = max(parent.end, inner.end)
    return inner.end


def process(obj, scope, level, place):
    """Appends the results of obj's children to the level place, in the
    order of the bits they were read from (an FSeek back reads out of that
    order); a union gives none, its bytes are skipped."""
    objects = scope.setdefault("ElementObjects", {})
    fields = pfp.fields
    pieces = []
    for child in obj.children:
        name = child.name
        if name not in objects:
            objects[name] = makeObject(child, name)
        pieces.append((pieceStart(child), len(pieces), child))
    pieces.sort(key=lambda piece: piece[:2])
    for _, _, child in pieces:
        name = child.name
        made = objects[name]
        trace(level, "%s %s" % (type(child).__name__, name))
        if isinstance(child, fields.Enum):
            processEnum(child, made, place, scope)
        elif isinstance(child, fields.Array):
            processArray(child, made, scope.setdefault(name, {}), place)
        elif isinstance(child, fields.Union):
            skipped(child, place)
        elif isinstance(child, fields.Struct):
            processStruct(child, made, 0, scope.setdefault(name, {}), place, level)
        elif isinstance(child, fields.Field) and made is not None:
            processField(child, made, 0, place, scope)
        elif isinstance(child, fields.Field):
            skipped(child, place)
    return place.end


def pieceStart(child):
    if not isinstance(child, pfp.fields.Array) and child.bitsize is not None:
        return bitPlace(child)[0]
    return child.offset * 8


def logTemplateMessage(severity, code, line, text):
    """A message of the template in the mapping's log, written even when
    the mapping succeeds."""
    message = "Binary template, line %d: %s" % (line, text) if line else "Binary template: %s" % text
    source = currentMapper.getCurrentLogSrc()
    if source is None:
        print(message, file=sys.stderr)
        return
    source.logMessageForced("PYT", code, severity, message)


def logWarning(line, text):
    logTemplateMessage(SEVERITY_WARNING, 3000, line, text)


def logKeptError(line, text):
    """An error that ended the template, which keeps what it read."""
    logTemplateMessage(SEVERITY_ERROR, 2000, line, text + "; the fields before it are kept")


def lineText(template, line):
    """The template's line as a message quotes it: trimmed and cut short."""
    lines = template.split("\n")
    if not isinstance(line, int) or not 1 <= line <= len(lines):
        return ""
    text = " ".join(lines[line - 1].split())
    return text if len(text) <= 80 else text[:77] + "..."


def processTop(obj):
    """process from the top: the length is the end of the furthest field the
    template read. The results list refuses more once the mapping's memory
    bound is passed, and the mapping stops there and says so."""
    place = Level(0)
    try:
        process(obj, {}, 0, place)
        fillTo(place, place.end)
    except MemoryError:
        return 0
    return place.end


class ByteWindow:
    """The bytes of the template's element, from its position to the end of
    the room it has, as a file: the template's offsets (FSeek, FTell,
    ReadBytes, FileSize) count from the element's position, as a grammar
    referenced from a place maps from there."""

    def __init__(self, data, start, count):
        data.seek(0, 2)
        self._data = data
        self._start = start
        self._count = max(0, min(count, data.tell() - start)) if count is not None else max(0, data.tell() - start)
        self._pos = 0

    def seek(self, pos, whence=0):
        base = (0, self._pos, self._count)[whence]
        self._pos = max(0, min(base + pos, self._count))
        return self._pos

    def tell(self):
        return self._pos

    def read(self, count=-1):
        left = self._count - self._pos
        if count is None or count < 0 or count > left:
            count = left
        self._data.seek(self._start + self._pos)
        chunk = self._data.read(count)
        self._pos += len(chunk)
        return chunk


def templateWindow(data):
    """The element's bytes; where it stands comes from the mapper as
    currentOffsetBits and remainingSizeBits (none outside a mapping: all)."""
    global windowStart
    start = globals().get("currentOffsetBits", 0)
    remaining = globals().get("remainingSizeBits")
    if start % 8:
        raise ValueError("the template's element starts at bit %d of byte %d: a binary template reads whole bytes"
                         % (start % 8, start // 8))
    windowStart = start
    return ByteWindow(data, start // 8, None if remaining is None else remaining // 8)


def reportingTemplateErrors(run):
    """Errors of the template reach the log as its line and message, and a
    fault of the interpreter as one line too; the exception that fails the
    run goes on to the engine, which writes its trace to the trace file
    only. A stop request is no Exception and passes untouched."""
    def reporting(template, data):
        try:
            return run(template, data)
        except (TemplateSyntaxError, TemplateError) as error:
            text = lineText(template, error.line)
            logTemplateMessage(SEVERITY_ERROR, 2000, error.line, error.reason + (' in "%s"' % text if text else ""))
            raise
        except Exception as error:
            logTemplateMessage(SEVERITY_ERROR, 2000, getattr(error, "template_line", 0),
                               "the template interpreter failed (%s: %s)" % (type(error).__name__, error))
            raise
    return reporting


@reportingTemplateErrors
def parseBinaryTemplate(template, data):
    parser = py010parser.c_parser.CParser()
    interp = pfp.interp.PfpInterp(DEBUG, parser, True, "", "-xc++")
    interp.warning_handler = logWarning
    interp.error_handler = logKeptError
    stream = BitwrappedStream(templateWindow(data))
    dom = interp.parse(stream, template, True, "File Name", False)
    children = dom.children
    if len(children) > 1:
        length = processTop(dom)
    elif len(children) == 1:
        only = children[0]
        if isinstance(only, pfp.fields.Struct) and not isinstance(only, pfp.fields.Union):
            length = processTop(only)
        else:
            length = processTop(dom)
    else:
        print("No parsing results returned by PFP")
        length = 0
    return length


results = currentMapper.getCurrentResults()
