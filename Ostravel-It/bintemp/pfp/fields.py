"""The fields a template declares, as the interpreter gives them back.

Every field has a name, an offset in bytes, a width in bytes, a bit size
and a bit shift (bitfields only: the field's bits are those above the
shift in its unit's value) and an optional metadata processor: a callable that gives
the field's attributes (``<format=hex>`` and the like) as a list of dicts
with the key "type". Numbers derive from ``NumberBase``; a number class
carries its size in bytes, its signedness and its ``struct`` format.
"""

import struct as _struct

BIG = ">"
LITTLE = "<"


class Field:
    __slots__ = ("name", "offset", "width", "bitsize", "bitshift", "metadata_processor")

    def __init__(self, name=None, offset=0, width=0):
        self.name = name
        self.offset = offset
        self.width = width
        self.bitsize = None
        self.bitshift = None
        self.metadata_processor = None

    def __repr__(self):
        return "<%s %s @%d>" % (type(self).__name__, self.name, self.offset)


# ---------------------------------------------------------------- numbers

class NumberBase(Field):
    __slots__ = ("value", "endian")
    size = 0          # bytes
    signed = False
    fmt = ""
    is_float = False
    _codecs = None    # endian -> struct.Struct, per class

    def __init__(self, name=None, offset=0, value=0, endian=LITTLE):
        # Field.__init__ written out: numbers are made by the million.
        self.name = name
        self.offset = offset
        self.width = self.size
        self.bitsize = None
        self.bitshift = None
        self.metadata_processor = None
        self.value = value
        self.endian = endian

    @classmethod
    def codec(cls, endian):
        codecs = cls.__dict__.get("_codecs")
        if codecs is None:
            codecs = {BIG: _struct.Struct(BIG + cls.fmt), LITTLE: _struct.Struct(LITTLE + cls.fmt)}
            cls._codecs = codecs
        return codecs[endian]

    @classmethod
    def wrap(cls, value):
        """value as this type holds it: integers cut to the size and sign."""
        if cls.is_float:
            return float(value)
        bits = cls.size * 8
        value = int(value) & ((1 << bits) - 1)
        if cls.signed and value >> (bits - 1):
            value -= 1 << bits
        return value


class IntBase(NumberBase):
    __slots__ = ()


class FloatBase(NumberBase):
    __slots__ = ()
    is_float = True


def _number(name, base, size, signed, fmt):
    return type(name, (base,), {"__slots__": (), "size": size, "signed": signed, "fmt": fmt})


Char = _number("Char", IntBase, 1, True, "b")
UChar = _number("UChar", IntBase, 1, False, "B")
Short = _number("Short", IntBase, 2, True, "h")
UShort = _number("UShort", IntBase, 2, False, "H")
WChar = _number("WChar", IntBase, 2, True, "h")
WUChar = _number("WUChar", IntBase, 2, False, "H")
Int = _number("Int", IntBase, 4, True, "i")
UInt = _number("UInt", IntBase, 4, False, "I")
Int64 = _number("Int64", IntBase, 8, True, "q")
UInt64 = _number("UInt64", IntBase, 8, False, "Q")
Float = _number("Float", FloatBase, 4, True, "f")
Double = _number("Double", FloatBase, 8, True, "d")


class Enum(Field):
    """A number whose values have names. ``enum_cls`` is the number class
    it is stored as; ``enum_vals`` maps each constant's name to its value
    as an ``Int`` and each value to its name."""
    __slots__ = ("value", "endian", "enum_cls", "enum_vals", "enum_name")

    def __init__(self, name, offset, value, endian, enum_cls, enum_vals, enum_name=None):
        super().__init__(name, offset, enum_cls.size)
        self.value = value
        self.endian = endian
        self.enum_cls = enum_cls
        self.enum_vals = enum_vals
        self.enum_name = enum_name

    @property
    def signed(self):
        return self.enum_cls.signed

    def value_name(self):
        return self.enum_vals.get(self.value)


# ---------------------------------------------------------------- strings

class String(Field):
    """A text ending with a zero byte; the width counts the zero."""
    __slots__ = ("value", "raw")
    encoding = "latin-1"

    def __init__(self, name, offset, raw, width):
        super().__init__(name, offset, width)
        self.raw = raw
        self.value = raw.decode(self.encoding)


class WString(String):
    """A text of 16-bit characters ending with a zero character."""
    __slots__ = ()

    def __init__(self, name, offset, raw, width, endian=LITTLE):
        Field.__init__(self, name, offset, width)
        self.raw = raw
        self.value = raw.decode("utf-16-be" if endian == BIG else "utf-16-le", errors="replace")


# ---------------------------------------------------------------- compounds

class Array(Field):
    """Items of one class. An array of Char holds text, one of UChar raw
    data (``raw_data``); neither keeps item objects. ``implicit`` arrays
    come from declaring the same name again."""
    __slots__ = ("field_cls", "items", "raw_data", "data", "endian", "implicit")

    def __init__(self, name, offset, field_cls, endian, items=None, data=None, implicit=False):
        super().__init__(name, offset, 0)
        self.field_cls = field_cls
        self.items = items if items is not None else []
        self.data = data
        self.raw_data = data if data is not None and field_cls is UChar else None
        self.endian = endian
        self.implicit = implicit

    def is_char_array(self):
        return self.data is not None

    def __len__(self):
        return len(self.data) if self.data is not None else len(self.items)

    def item_value(self, index):
        if self.data is not None:
            return self.field_cls.wrap(self.data[index])
        return self.items[index]


class Struct(Field):
    """Fields in the order the template declared them."""
    __slots__ = ("children", "by_name", "struct_name")

    def __init__(self, name=None, offset=0, struct_name=None):
        super().__init__(name, offset, 0)
        self.children = []
        self.by_name = {}
        self.struct_name = struct_name

    def add(self, field, line):
        existing = self.by_name.get(field.name)
        if existing is None:
            self.children.append(field)
            self.by_name[field.name] = field
            return
        if isinstance(existing, Array) and existing.implicit and type(field) is existing.field_cls:
            existing.items.append(field)
            existing.width = field.offset + field.width - existing.offset
            return
        if isinstance(existing, Array) or isinstance(field, Array) or type(existing) is not type(field):
            from .errors import TemplateError
            raise TemplateError(line, "'%s' is declared again with another type" % field.name)
        implicit = Array(field.name, existing.offset, type(field), getattr(existing, "endian", LITTLE),
                         items=[existing, field], implicit=True)
        implicit.width = field.offset + field.width - existing.offset
        self.children[self.children.index(existing)] = implicit
        self.by_name[field.name] = implicit


class Union(Struct):
    """Fields that all start at the union's offset."""
    __slots__ = ()


# ---------------------------------------------------------------- values

def PYVAL(field):
    """The Python value of a field: a number, a text, or a list for arrays."""
    if isinstance(field, (NumberBase, Enum)):
        return field.value
    if isinstance(field, String):
        return field.value
    if isinstance(field, Array):
        if field.field_cls is Char:
            return field.data.split(b"\0", 1)[0].decode("latin-1")
        if field.data is not None:
            return field.data
        return [PYVAL(item) for item in field.items]
    return field


def PYSTR(field):
    """A field's value as text: the text itself for strings and character
    arrays (up to the first zero byte), else the value written out."""
    if isinstance(field, String):
        return field.value
    if isinstance(field, Array) and field.data is not None:
        return field.data.split(b"\0", 1)[0].decode("latin-1")
    if isinstance(field, Enum):
        name = field.value_name()
        return name if name is not None else str(field.value)
    return str(PYVAL(field))
