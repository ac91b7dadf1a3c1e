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


def processField(obj, element, index, padding=0):
    value = Value()
    kind = element.getType()
    if kind == ELEMENT_STRING:
        value.setString(PYSTR(obj))
    elif kind == ELEMENT_BINARY:
        value.setString(obj.raw_data)     # bytes: a binary value, zero bytes and all
    elif kind == ELEMENT_NUMBER:
        number = PYVAL(obj)
        if isinstance(obj, (pfp.fields.FloatBase,)) or isinstance(number, float):
            value.setFloat(number)
        elif obj.signed:
            value.setSigned(number)
        else:
            value.setUnsigned(number)
    if kind == ELEMENT_NUMBER:
        length = int(element.getLength()) + padding
        unit = element.getLengthUnit()
    else:
        length = max(obj.width, 0)
        unit = LENGTH_UNIT_BYTES
    trace(0, "%s: %s (%d %s)" % (obj.name, PYSTR(obj), length, "bits" if unit == LENGTH_UNIT_BITS else "bytes"))
    if unit == LENGTH_UNIT_BITS:
        results.addElementBits(element, length, index, value)
        return length
    results.addElement(element, length, index, value)
    return length * 8


def processEnum(obj, element, padding=0):
    return processField(obj, element, 0, padding)


def unitPadding(children, position):
    """The bits of a bitfield's unit that no bitfield uses, when the child
    at position is the last bitfield of its unit, else 0. Its result covers
    them, so that what follows starts after the unit, as its data does."""
    def sharesUnit(other, child):
        return (not isinstance(other, pfp.fields.Array) and other.bitsize is not None
                and other.offset == child.offset and other.width == child.width)
    child = children[position]
    if isinstance(child, pfp.fields.Array) or child.bitsize is None:
        return 0
    if position + 1 < len(children) and sharesUnit(children[position + 1], child):
        return 0
    used = 0
    while position >= 0 and sharesUnit(children[position], child):
        used += children[position].bitsize
        position -= 1
    return max(0, child.width * 8 - used)


def processArray(obj, element, scope):
    if element is None:
        return 0
    if obj.is_char_array():
        return processField(obj, element, 0)
    if obj.field_cls is pfp.fields.Array:
        return processRows(obj, element, scope)
    length = 0
    for index, item in enumerate(obj.items):
        if isinstance(element, Element):
            length += processField(item, element, index)
        else:
            length += processStruct(item, element, index, scope)
    return length


def processRows(obj, element, scope):
    """An array of arrays as one array of its innermost items, numbered
    on across the rows; a row of characters is one item."""
    length = 0
    index = 0
    rows = list(reversed(obj.items))
    while rows:
        row = rows.pop()
        if row.field_cls is pfp.fields.Array:
            rows.extend(reversed(row.items))
        elif row.is_char_array():
            length += processField(row, element, index)
            index += 1
        else:
            for item in row.items:
                if isinstance(element, Element):
                    length += processField(item, element, index)
                else:
                    length += processStruct(item, element, index, scope)
                index += 1
    return length


def processStruct(obj, structure, index, scope, level=0):
    results.addStructureStart(structure, obj.offset, index, structure.getName(), True)
    length = 0
    try:
        length = process(obj, scope, level + 1)
    finally:
        # Closed also when appending stops inside: the mapper's own
        # structures close after the template's.
        results.addStructureEnd(obj.offset + length // 8)
    return length


def process(obj, scope, level):
    objects = scope.setdefault("ElementObjects", {})
    length = 0
    fields = pfp.fields
    children = obj.children
    for position, child in enumerate(children):
        name = child.name
        if name not in objects:
            objects[name] = makeObject(child, name)
        made = objects[name]
        trace(level, "%s %s" % (type(child).__name__, name))
        if isinstance(child, fields.Enum):
            length += processEnum(child, made, unitPadding(children, position))
        elif isinstance(child, fields.Array):
            length += processArray(child, made, scope.setdefault(name, {}))
        elif isinstance(child, fields.Union):
            pass
        elif isinstance(child, fields.Struct):
            length += processStruct(child, made, 0, scope.setdefault(name, {}), level)
        elif isinstance(child, fields.Field) and made is not None:
            length += processField(child, made, 0, unitPadding(children, position))
    return length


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
    """process from the top; the results list refuses more once the
    mapping's memory bound is passed, and the mapping stops there and says
    so."""
    try:
        return process(obj, {}, 0)
    except MemoryError:
        return 0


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
    stream = BitwrappedStream(data)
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
