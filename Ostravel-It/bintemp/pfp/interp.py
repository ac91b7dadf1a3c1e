"""Runs a parsed template over a stream and builds the tree of fields.

The tree walk keeps one frame per structure instance: its locals, the
structure that receives its fields and the frame it was declared in, which
is where names not found locally are looked up (fields of enclosing
structures are visible, as the template notation expects). Errors carry
the line of the statement that failed. A stop request of the script engine
arrives as an exception that is not an ``Exception``; it passes through
untouched after the line it hit is printed.
"""

import gc
import re
import struct as _struct
import sys

from py010parser import c_ast as ast

from . import fields as F
from .bitwrap import BitwrappedStream
from .errors import EndOfData, TemplateError

NUMBER_TYPES = {
    "char": F.Char, "CHAR": F.Char, "byte": F.Char, "BYTE": F.Char, "int8": F.Char,
    "uchar": F.UChar, "UCHAR": F.UChar, "ubyte": F.UChar, "UBYTE": F.UChar, "uint8": F.UChar, "bool": F.UChar,
    "short": F.Short, "SHORT": F.Short, "int16": F.Short,
    "ushort": F.UShort, "USHORT": F.UShort, "uint16": F.UShort, "WORD": F.UShort,
    "wchar_t": F.WUChar, "wchar": F.WUChar, "WCHAR": F.WUChar, "uwchar": F.WUChar,
    "int": F.Int, "INT": F.Int, "int32": F.Int, "long": F.Int, "LONG": F.Int,
    "uint": F.UInt, "UINT": F.UInt, "uint32": F.UInt, "ulong": F.UInt, "ULONG": F.UInt, "DWORD": F.UInt,
    "int64": F.Int64, "quad": F.Int64, "QUAD": F.Int64, "__int64": F.Int64,
    "uint64": F.UInt64, "uquad": F.UInt64, "UQUAD": F.UInt64, "QWORD": F.UInt64, "__uint64": F.UInt64,
    "float": F.Float, "FLOAT": F.Float, "double": F.Double, "DOUBLE": F.Double,
}


class _Break(Exception):
    pass


class _Continue(Exception):
    pass


class _Return(Exception):
    """A return statement: ends the function, structure or template it is in."""

    def __init__(self, value):
        super().__init__()
        self.value = value


class _Exit(TemplateError):
    """Exit(code): ends the template. An error as far as the structures and
    arrays being read are concerned, so that they keep what they read, as
    before an error; the run itself ends normally."""

    def __init__(self, line, code):
        super().__init__(line, "Exit(%d)" % code)
        self.code = code


class _SizeUnknown(Exception):
    """A structure's size depends on its data; the text says why."""


# Stands for a name whose value is data while a structure's size is worked
# out: an expression that uses it has no value before the data is read.
_DATA = object()


class StructType:
    __slots__ = ("node", "name")

    def __init__(self, node, name):
        self.node = node
        self.name = name


class EnumType:
    __slots__ = ("name", "base", "values")

    def __init__(self, name, base, values):
        self.name = name
        self.base = base        # number class
        self.values = values    # name -> Int and value -> name


class ArrayType:
    """A typedef of an array: the item type and the count expression."""
    __slots__ = ("item", "count")

    def __init__(self, item, count):
        self.item = item
        self.count = count


class StringType:
    __slots__ = ("wide",)

    def __init__(self, wide):
        self.wide = wide


STRING = StringType(False)
WSTRING = StringType(True)


class Frame:
    __slots__ = ("locals", "types", "struct", "parent", "union_start", "union_end")

    def __init__(self, struct, parent):
        self.locals = {}
        self.types = {}         # number class of each typed local, which assignments wrap to
        self.struct = struct
        self.parent = parent
        self.union_start = None
        self.union_end = 0


class PfpInterp:
    """The interpreter. ``parser`` parses template text (a
    ``py010parser.c_parser.CParser``); the other arguments of the
    constructor are accepted for callers that pass them and change
    nothing but the debug trace."""

    def __init__(self, debug=False, parser=None, int3=True, cpp_path="", cpp_args=""):
        if parser is None:
            from py010parser.c_parser import CParser
            parser = CParser()
        self.debug = debug
        self.parser = parser
        self._printf = True
        self.line = 0
        # Receives the texts of Warning as (line, text); None writes them to
        # standard error.
        self.warning_handler = None
        # Receives an error that ended a run which keeps what it read, as
        # (line, text); None writes it to standard error.
        self.error_handler = None
        # The code the template gave Exit, None when it did not call it.
        self.exit_code = None

    # ------------------------------------------------------------ entry

    def parse(self, stream, template, keep_successful=False, orig_filename="<template>", quiet=False):
        """Runs the template over the stream (a ``BitwrappedStream`` or a
        file-like object) and returns the root structure. Syntax errors
        always raise. With keep_successful a failure while running prints
        its message to standard error and the fields read before it are
        returned; otherwise it raises. Printf writes to standard output
        unless quiet."""
        tree = self.parser.parse(template, orig_filename)
        if not isinstance(stream, BitwrappedStream):
            stream = BitwrappedStream(stream)
        self.stream = stream
        self.endian = F.LITTLE
        self._printf = not quiet
        self.types = {}
        self.constants = {}
        self.line = 0
        self.exit_code = None
        self._bit_unit = None   # [size, endian, offset, value, bits used] of the open bitfield unit
        self._plans = {}
        self._codecs = {}
        self._sizing = set()     # structures whose size is being worked out
        root = F.Struct("root", 0)
        frame = Frame(root, None)
        self.root_frame = frame
        # Functions are known before the template runs, so that a call may
        # come before the definition, as after a prototype in C.
        self.functions = {node.name: node for node in tree.body if type(node) is ast.FuncDef}
        # The tree of fields holds no cycles; collecting while it grows by
        # millions of objects only costs time.
        collecting = gc.isenabled()
        gc.disable()
        try:
            try:
                self.run_main(tree.body, frame)
            finally:
                root.width = self._width_since(0)
                if collecting:
                    gc.enable()
        except _Exit as ended:
            self.exit_code = ended.code
            if ended.code != 0:
                self.warn(ended.line, "the template ended with Exit(%d); the fields before it are kept" % ended.code)
        except TemplateError as error:
            if not keep_successful:
                raise
            if self.error_handler is not None:
                self.error_handler(error.line, error.reason)
            else:
                print("Binary template: %s; the fields before it are kept" % error, file=sys.stderr)
        except Exception as error:
            # A fault of the interpreter itself: where the template stood.
            if getattr(error, "template_line", None) is None:
                try:
                    error.template_line = self.line
                except AttributeError:
                    pass
            raise
        except BaseException:
            print("Binary template stopped at line %d" % self.line)
            raise
        return root

    def run_main(self, body, frame):
        """The template's statements; a return outside of functions and
        structures ends the template with what was read."""
        try:
            self.run_block(body, frame)
        except _Return:
            pass
        except (_Break, _Continue) as jump:
            raise TemplateError(self.line, "'%s' outside of a loop or switch"
                                % ("break" if isinstance(jump, _Break) else "continue")) from None

    def _width_since(self, start_bits):
        end = self.stream.tell_bits()
        return max(0, (end - start_bits + 7) // 8)

    # ------------------------------------------------------------ statements

    def run_block(self, body, frame):
        plan = self._plans.get(id(body))
        if plan is None:
            plan = self._plans[id(body)] = (body, _plan(body))
        for statement in plan[1]:
            if type(statement) is _PlainRun:
                self.run_plain(statement, frame)
            else:
                self.run(statement, frame)

    def run_plain(self, group, frame):
        """A run of plain number fields read with one unpack; any other
        type among them, or a union, runs them one by one."""
        classes = []
        for decl in group.decls:
            type_ = self.resolve_type(decl.type, frame)
            if not isinstance(type_, type) or frame.union_start is not None:
                for single in group.decls:
                    self.run(single, frame)
                return
            classes.append(type_)
        self.line = group.decls[0].line
        self._bit_unit = None
        key = (tuple(classes), self.endian)
        codec = self._codecs.get(key)
        if codec is None:
            codec = self._codecs[key] = _struct.Struct(self.endian + "".join(cls.fmt for cls in classes))
        stream = self.stream
        try:
            data = stream.read(codec.size)
        except EndOfData:
            for single in group.decls:      # to fail on the field that does not fit
                self.run(single, frame)
            raise AssertionError("a run of fields failed only when read together")
        offset = stream.pos - codec.size
        endian = self.endian
        struct_field = frame.struct
        children, by_name = struct_field.children, struct_field.by_name
        for decl, cls, value in zip(group.decls, classes, codec.unpack(data)):
            declarator = decl.declarators[0]
            name = declarator.name
            field = cls(name, offset, value, endian)
            offset += cls.size
            if declarator.attrs:
                field.metadata_processor = _Metadata(declarator.attrs)
            if name in by_name:
                struct_field.add(field, decl.line)
            else:
                children.append(field)
                by_name[name] = field

    def run(self, node, frame):
        self.line = node.line
        try:
            self.STATEMENTS[type(node)](self, node, frame)
        except EndOfData as error:
            raise TemplateError(node.line, str(error)) from None
        except (_Break, _Continue, TemplateError):
            raise
        except RecursionError:
            raise TemplateError(node.line, "structures, function calls or expressions nested too deeply") from None

    def s_expr(self, node, frame):
        self.eval(node.expr, frame)

    def s_empty(self, node, frame):
        pass

    def s_block(self, node, frame):
        self.run_block(node.body, frame)

    def s_if(self, node, frame):
        if self.truth(node.cond, frame):
            self.run(node.then, frame)
        elif node.otherwise is not None:
            self.run(node.otherwise, frame)

    def s_while(self, node, frame):
        body = node.body
        while self.truth(node.cond, frame):
            try:
                self.run(body, frame)
            except _Break:
                break
            except _Continue:
                continue

    def s_do(self, node, frame):
        while True:
            try:
                self.run(node.body, frame)
            except _Break:
                break
            except _Continue:
                pass
            if not self.truth(node.cond, frame):
                break

    def s_for(self, node, frame):
        if node.init is not None:
            self.run(node.init, frame)
        while node.cond is None or self.truth(node.cond, frame):
            try:
                self.run(node.body, frame)
            except _Break:
                break
            except _Continue:
                pass
            if node.step is not None:
                self.eval(node.step, frame)

    def s_break(self, node, frame):
        raise _Break()

    def s_continue(self, node, frame):
        raise _Continue()

    def s_switch(self, node, frame):
        """Runs from the first case whose value equals the switch value (else
        from default) through the following cases up to a break."""
        value = self.eval(node.cond, frame)
        start = None
        for index, case in enumerate(node.cases):
            if case.value is None:
                if start is None:
                    start = index
                continue
            label = self.eval(case.value, frame)
            if isinstance(value, str) != isinstance(label, str):
                raise TemplateError(case.line, "the case value is %s, the switch value %s"
                                    % (_kind(label), _kind(value)))
            if label == value:
                start = index
                break
        else:
            if start is None:
                return
        try:
            for case in node.cases[start:]:
                self.run_block(case.body, frame)
        except _Break:
            pass

    def s_return(self, node, frame):
        raise _Return(None if node.value is None else self.eval(node.value, frame))

    def s_funcdef(self, node, frame):
        self.functions[node.name] = node

    def s_typedef(self, node, frame):
        base = self.resolve_type(node.type, frame)
        for count in reversed(node.dims):
            base = ArrayType(base, count)
        self.types[node.name] = base

    def s_typedecl(self, node, frame):
        self.resolve_type(node.type, frame)

    def s_decl(self, node, frame):
        type_ = self.resolve_type(node.type, frame)
        for declarator in node.declarators:
            if node.local or node.const:
                self.declare_local(type_, declarator, frame, node.const)
            else:
                self.declare_field(type_, declarator, frame)

    # ------------------------------------------------------------ types

    def resolve_type(self, node, frame):
        if isinstance(node, ast.TypeName):
            name = node.name
            if name in NUMBER_TYPES:
                return NUMBER_TYPES[name]
            if name == "string":
                return STRING
            if name == "wstring":
                return WSTRING
            if name == "void":
                raise TemplateError(node.line, "'void' is not a type of data")
            found = self.types.get(name)
            if found is None:
                raise TemplateError(node.line, "unknown type '%s'" % name)
            return found
        if isinstance(node, ast.StructDef):
            struct_type = StructType(node, node.name)
            if node.name:
                self.types[node.name] = struct_type
            return struct_type
        if isinstance(node, ast.EnumDef):
            base = self.resolve_type(node.base, frame)
            if not (isinstance(base, type) and issubclass(base, F.IntBase)):
                raise TemplateError(node.line, "the base type of an enumeration must be an integer type")
            values = {}
            next_value = 0
            for member, expr in node.members:
                if expr is not None:
                    next_value = self.integer(expr, frame)
                number = base.wrap(next_value)
                values[member] = F.Int(member, 0, number)
                values.setdefault(number, member)
                self.constants[member] = number
                next_value = number + 1
            enum_type = EnumType(node.name, base, values)
            if node.name:
                self.types[node.name] = enum_type
            return enum_type
        raise TemplateError(node.line, "unknown type")

    # ------------------------------------------------------------ declarations

    def declare_local(self, type_, declarator, frame, const):
        line = declarator.line
        if declarator.bits is not None or declarator.args is not None:
            raise TemplateError(line, "local variables cannot have bit sizes or arguments")
        dims, type_ = _array_dims(declarator.dims, type_)
        if isinstance(type_, (StructType, ArrayType)):
            raise TemplateError(line, "local structures are not supported")
        if dims:
            counts = [self.integer(dim, frame) for dim in dims]
            # Rows count as well: a[1 << 40][0] holds no item but as many lists.
            lists = 1
            for count in counts:
                lists *= max(count, 1)
                if count < 0 or lists > 1 << 24:
                    raise TemplateError(line, "bad size %s of the local array '%s'"
                                        % ("".join("[%d]" % c for c in counts), declarator.name))
            value = _local_array(self.convert(type_, 0, line), counts)
            if declarator.init is not None:
                raise TemplateError(line, "initialisers of local arrays are not supported")
        else:
            init = self.eval(declarator.init, frame) if declarator.init is not None else None
            value = self.convert(type_, init if init is not None else (
                "" if isinstance(type_, StringType) else 0), line)
        frame.locals[declarator.name] = value
        number = _number_class(type_)
        if number is not None:
            frame.types[declarator.name] = number
        else:
            frame.types.pop(declarator.name, None)     # a text declared again over a number

    def convert(self, type_, value, line):
        """value as a local of the type holds it."""
        if isinstance(type_, StringType):
            if isinstance(value, str):
                return value
            raise TemplateError(line, "a string variable needs a string value")
        if isinstance(type_, EnumType):
            type_ = type_.base
        if isinstance(value, str):
            if len(value) == 1:
                value = ord(value)
            else:
                raise TemplateError(line, "a number variable needs a number, not the text \"%s\"" % value)
        if not isinstance(value, (int, float)):
            raise TemplateError(line, "a number variable needs a number")
        return type_.wrap(value)

    def declare_field(self, type_, declarator, frame):
        line = declarator.line
        dims, type_ = _array_dims(declarator.dims, type_)
        if declarator.init is not None:
            raise TemplateError(line, "fields of the data cannot have initial values; use 'local' for variables")
        args = declarator.args
        if args is not None and not isinstance(type_, StructType):
            raise TemplateError(line, "only structures take arguments")
        name = declarator.name
        bits = None
        if declarator.bits is None:
            self._bit_unit = None
        else:
            if dims:
                raise TemplateError(line, "arrays of bitfields are not supported")
            if not (isinstance(type_, type) and issubclass(type_, F.IntBase)) and not isinstance(type_, EnumType):
                raise TemplateError(line, "bitfields need an integer type")
            bits = self.integer(declarator.bits, frame)
            size = (type_.base if isinstance(type_, EnumType) else type_).size * 8
            if bits < 1 or bits > size:
                raise TemplateError(line, "bit size %d of '%s' is outside 1 to %d" % (bits, name, size))
        counts = [self.integer(dim, frame) for dim in dims]
        if len(counts) == 1 and counts[0] < 0:
            raise TemplateError(line, "negative size %d of the array '%s'" % (counts[0], name))
        try:
            if len(counts) > 1:
                field = self.read_rows(type_, name, counts, args, frame, line)
            elif counts:
                field = self.read_array(type_, name, counts[0], args, frame, line)
            else:
                field = self.read_one(type_, name, bits, args, frame, line)
        except (TemplateError, EndOfData) as error:
            self.keep_partial(error, frame, declarator, line)
            raise
        if declarator.attrs:
            field.metadata_processor = _Metadata(declarator.attrs)
        frame.struct.add(field, line)
        if frame.union_start is not None:
            self.stream.align()
            frame.union_end = max(frame.union_end, self.stream.tell())
            self.stream.seek(frame.union_start)

    def keep_partial(self, error, frame, declarator, line):
        """A structure or array that failed part-way joins its parent with
        what it read before the failure, so that a run that keeps what was
        read keeps it too."""
        partial = getattr(error, "partial", None)
        if partial is None:
            return
        error.partial = None
        if declarator.attrs:
            partial.metadata_processor = _Metadata(declarator.attrs)
        try:
            frame.struct.add(partial, line)
        except TemplateError:
            pass        # the first error is the one reported

    def read_one(self, type_, name, bits, args, frame, line):
        stream = self.stream
        if isinstance(type_, type):                       # a number class
            if bits is not None:
                offset, value, shift = self.read_bitfield(type_, bits)
                field = type_(name, offset, value, self.endian)
                field.bitsize = bits
                field.bitshift = shift
                return field
            data = stream.read(type_.size)
            return type_(name, stream.pos - type_.size, type_.codec(self.endian).unpack(data)[0], self.endian)
        if isinstance(type_, EnumType):
            base = type_.base
            shift = None
            if bits is not None:
                offset, value, shift = self.read_bitfield(base, bits)
            else:
                data = stream.read(base.size)
                offset = stream.pos - base.size
                value = base.codec(self.endian).unpack(data)[0]
            field = F.Enum(name, offset, value, self.endian, base, type_.values, type_.name)
            field.bitsize = bits
            field.bitshift = shift
            return field
        if isinstance(type_, StringType):
            return self.read_string(name, type_.wide)
        if isinstance(type_, StructType):
            return self.read_struct(type_, name, args, frame, line)
        raise TemplateError(line, "cannot read a field of this type")

    def read_bitfield(self, cls, bits):
        """The unit offset, the value and the shift (the bits of the unit's
        value below the field) of a bitfield of a number class.
        Consecutive bitfields share a unit of their type's size: a little-
        endian unit is filled from its least significant bit, a big-endian
        one from its most significant. A bitfield of another size or byte
        order, or one that does not fit, starts a new unit; the stream
        stands after the unit all the while."""
        stream = self.stream
        unit = self._bit_unit
        size = cls.size
        if (unit is None or unit[0] != size or unit[1] != self.endian or unit[4] + bits > size * 8
                or stream.tell() != unit[2] + size):
            offset = stream.tell()
            data = stream.read(size)
            unit = [size, self.endian, offset, int.from_bytes(data, "big" if self.endian == F.BIG else "little"), 0]
            self._bit_unit = unit
        used = unit[4]
        shift = size * 8 - used - bits if unit[1] == F.BIG else used
        value = (unit[3] >> shift) & ((1 << bits) - 1)
        unit[4] = used + bits
        if cls.signed and value >> (bits - 1):
            value -= 1 << bits
        return unit[2], value, shift

    def read_string(self, name, wide):
        stream = self.stream
        stream.align()
        start = stream.tell()
        unit = 2 if wide else 1
        size = stream.size()
        pos = start
        while True:
            chunk_size = min(4096, size - pos)
            if chunk_size < unit:
                raise EndOfData("the string '%s' at offset %d has no terminating zero before the end of the data"
                                % (name, start))
            chunk = stream.peek(pos, chunk_size)
            if wide:
                end = -1
                for i in range(0, chunk_size - 1, 2):
                    if chunk[i] == 0 and chunk[i + 1] == 0:
                        end = i
                        break
            else:
                end = chunk.find(b"\0")
            if end >= 0:
                pos += end
                break
            pos += chunk_size - (chunk_size % unit)
        raw = stream.read(pos - start)
        stream.read(unit)
        if wide:
            return F.WString(name, start, raw, pos - start + unit, self.endian)
        return F.String(name, start, raw, pos - start + unit)

    def read_struct(self, struct_type, name, args, frame, line):
        node = struct_type.node
        stream = self.stream
        stream.align()
        cls = F.Union if node.kind == "union" else F.Struct
        struct = cls(name, stream.tell(), struct_type.name)
        inner = Frame(struct, frame)
        params = node.params
        given = args or []
        if len(given) != len(params):
            raise TemplateError(line, "%s '%s' takes %d arguments, %d given"
                                % (node.kind, struct_type.name or name, len(params), len(given)))
        for param, arg in zip(params, given):
            ptype = self.resolve_type(param.type, frame)
            if param.is_ref or isinstance(ptype, (StructType, ArrayType)):
                value = inner.locals[param.name] = self.eval_object(arg, frame)
                number = self.param_type(param, ptype, value, arg, frame)
            else:
                inner.locals[param.name] = self.convert(ptype, self.eval(arg, frame), line)
                number = _number_class(ptype)
            if number is not None:
                inner.types[param.name] = number
        if cls is F.Union:
            inner.union_start = struct.offset
        start_bits = struct.offset * 8
        try:
            self.run_struct_body(node.body, inner)
            if cls is F.Union:
                stream.seek(max(inner.union_end, struct.offset))
        except (TemplateError, EndOfData) as error:
            error.partial = struct
            raise
        finally:
            struct.width = self._width_since(start_bits)
            # Bitfields after a structure never share a unit with its own.
            self._bit_unit = None
        return struct

    def run_struct_body(self, body, frame):
        """A structure's statements; a return outside of a function ends the
        structure with the fields read so far."""
        try:
            self.run_block(body, frame)
        except _Return:
            pass

    def read_array(self, type_, name, count, args, frame, line):
        stream = self.stream
        stream.align()
        offset = stream.tell()
        if isinstance(type_, type):
            if type_ in (F.Char, F.UChar):
                data = stream.read(count)
                array = F.Array(name, offset, type_, self.endian, data=data)
            else:
                data = stream.read(count * type_.size)
                codec = type_.codec(self.endian)
                size, endian = type_.size, self.endian
                items = [type_(name, offset + i * size, value[0], endian)
                         for i, value in enumerate(codec.iter_unpack(data))]
                array = F.Array(name, offset, type_, endian, items=items)
            array.width = stream.tell() - offset
            return array
        if isinstance(type_, StructType):
            cls = F.Union if type_.node.kind == "union" else F.Struct
        elif isinstance(type_, StringType):
            cls = F.WString if type_.wide else F.String
        elif isinstance(type_, EnumType):
            cls = F.Enum
        else:
            raise TemplateError(line, "cannot read an array of this type")
        array = F.Array(name, offset, cls, self.endian)
        items = array.items
        try:
            for index in range(count):
                item = self.read_one(type_, name, None, args, frame, line)
                items.append(item)
                # Items that read nothing would fill memory with empty
                # objects long before a hostile count ran out.
                if index == 0 and item.width == 0 and count > stream.size() - offset:
                    raise TemplateError(line, "the array '%s' of %d items whose first item read no data"
                                        % (name, count))
        except (TemplateError, EndOfData) as error:
            failed = getattr(error, "partial", None)
            if failed is not None:
                items.append(failed)
            error.partial = array
            raise
        finally:
            array.width = self._width_since(offset * 8)
        return array

    def read_rows(self, type_, name, counts, args, frame, line):
        """An array of arrays: counts[0] rows, each an array of the other
        dimensions; the rows are arrays named like the whole."""
        stream = self.stream
        stream.align()
        offset = stream.tell()
        for count in counts:
            if count < 0:
                raise TemplateError(line, "negative size %d of the array '%s'" % (count, name))
        array = F.Array(name, offset, F.Array, self.endian)
        rows = array.items
        try:
            for index in range(counts[0]):
                if len(counts) > 2:
                    row = self.read_rows(type_, name, counts[1:], args, frame, line)
                else:
                    row = self.read_array(type_, name, counts[1], args, frame, line)
                rows.append(row)
                # As for items: empty rows must not fill memory.
                if index == 0 and row.width == 0 and counts[0] > stream.size() - offset:
                    raise TemplateError(line, "the array '%s' of %d rows whose first row read no data"
                                        % (name, counts[0]))
        except (TemplateError, EndOfData) as error:
            failed = getattr(error, "partial", None)
            if failed is not None and failed is not array:
                rows.append(failed)
            error.partial = array
            raise
        finally:
            array.width = self._width_since(offset * 8)
        return array

    # ------------------------------------------------------------ expressions

    def truth(self, node, frame):
        value = self.eval(node, frame)
        if isinstance(value, str):
            return value != ""
        if not isinstance(value, (int, float)):
            raise TemplateError(node.line, "a condition needs a number")
        return value != 0

    def integer(self, node, frame):
        value = self.eval(node, frame)
        if isinstance(value, str) and len(value) == 1:
            return ord(value)
        if not isinstance(value, (int, float)):
            raise TemplateError(node.line, "expected a number")
        return int(value)

    def eval(self, node, frame):
        """The value of an expression: a number or a text; structures and
        arrays stay objects."""
        value = self.EXPRESSIONS[type(node)](self, node, frame)
        if isinstance(value, F.Field):
            return _value_of(value)
        return value

    def eval_object(self, node, frame):
        """Like eval, but a field stays the field."""
        return self.EXPRESSIONS[type(node)](self, node, frame)

    def e_constant(self, node, frame):
        return node.value

    def e_name(self, node, frame):
        name = node.name
        f = frame
        while f is not None:
            if name in f.locals:
                return f.locals[name]
            field = f.struct.by_name.get(name)
            if field is not None:
                return field
            f = f.parent
        if name in self.constants:
            return self.constants[name]
        raise TemplateError(node.line, "unknown name '%s'" % name)

    def e_member(self, node, frame):
        base = self.eval_object(node.base, frame)
        if isinstance(base, F.Struct):
            field = base.by_name.get(node.name)
            if field is None:
                raise TemplateError(node.line, "'%s' has no member '%s'" % (base.name, node.name))
            return field
        raise TemplateError(node.line, "'.%s' needs a structure" % node.name)

    def e_index(self, node, frame):
        base = self.eval_object(node.base, frame)
        index = self.integer(node.index, frame)
        if isinstance(base, F.Array):
            if not 0 <= index < len(base):
                raise TemplateError(node.line, "index %d outside the array '%s' of %d items"
                                    % (index, base.name, len(base)))
            return base.item_value(index)
        if isinstance(base, str):
            # A text ends with its zero, which can be read as in C.
            if not 0 <= index <= len(base):
                raise TemplateError(node.line, "index %d outside 0 to %d" % (index, len(base)))
            return ord(base[index]) if index < len(base) else 0
        if isinstance(base, list):
            if not 0 <= index < len(base):
                raise TemplateError(node.line, "index %d outside 0 to %d" % (index, len(base) - 1))
            return base[index]
        if isinstance(base, F.String):
            if not 0 <= index <= len(base.raw):
                raise TemplateError(node.line, "index %d outside the string '%s'" % (index, base.name))
            return base.raw[index] if index < len(base.raw) else 0
        if isinstance(base, F.Field) and index == 0:
            return base         # a name declared once is an array of one
        raise TemplateError(node.line, "only arrays and strings can be indexed")

    def e_unary(self, node, frame):
        value = self.eval(node.operand, frame)
        op = node.op
        if isinstance(value, str) or not isinstance(value, (int, float)):
            raise TemplateError(node.line, "'%s' needs a number" % op)
        if op == "-":
            return -value
        if op == "+":
            return value
        if op == "!":
            return 0 if value else 1
        if isinstance(value, float):
            raise TemplateError(node.line, "'~' needs an integer")
        return ~value

    def e_binary(self, node, frame):
        left = self.eval(node.left, frame)
        right = self.eval(node.right, frame)
        try:
            return BINARY_OPS[node.op](left, right)
        except ZeroDivisionError:
            raise TemplateError(node.line, "division by zero") from None
        except (TypeError, ValueError):
            raise TemplateError(node.line, "'%s' cannot combine %s and %s"
                                % (node.op, _kind(left), _kind(right))) from None

    def e_logical(self, node, frame):
        if node.op == "&&":
            return 1 if self.truth(node.left, frame) and self.truth(node.right, frame) else 0
        return 1 if self.truth(node.left, frame) or self.truth(node.right, frame) else 0

    def e_ternary(self, node, frame):
        return self.eval(node.then if self.truth(node.cond, frame) else node.otherwise, frame)

    def e_cast(self, node, frame):
        type_ = self.resolve_type(node.type, frame)
        return self.convert(type_, self.eval(node.operand, frame), node.line)

    def e_sizeof(self, node, frame):
        if node.type is not None:
            type_ = self.resolve_type(node.type, frame)
            try:
                return self.type_size(type_)
            except _SizeUnknown as unknown:
                name = getattr(node.type, "name", None)
                raise TemplateError(node.line, "sizeof of %s is not known before it is read: %s"
                                    % ("'%s'" % name if name else "this type", unknown)) from None
        target = self.eval_object(node.operand, frame)
        if isinstance(target, F.Field):
            return target.width
        if isinstance(target, str):
            return len(target) + 1      # the text and its zero, as a string field's width counts it
        raise TemplateError(node.line, "sizeof needs a type, a field or a text")

    # ------------------------------------------------------------ sizes of types

    def type_size(self, type_):
        """The size in bytes of a type whose size does not depend on data;
        _SizeUnknown for any other."""
        if isinstance(type_, EnumType):
            type_ = type_.base
        if isinstance(type_, type):
            return type_.size
        if isinstance(type_, ArrayType):
            count = self.constant(type_.count, self.root_locals(), "the size of the array type")
            return count * self.type_size(type_.item)
        if isinstance(type_, StructType):
            return self.struct_size(type_.node)
        raise _SizeUnknown("a string ends where its data holds a zero")

    def root_locals(self):
        """A frame that sees the template's local variables and constants
        but no field: the names a structure's size may use."""
        frame = Frame(F.Struct(), None)
        frame.locals.update((name, value) for name, value in self.root_frame.locals.items()
                            if isinstance(value, (int, float)))
        return frame

    def constant(self, node, frame, what):
        """The integer value of an expression made of constants, local
        variables and sizes of types; _SizeUnknown when it uses data."""
        if not _is_constant_expression(node):
            raise _SizeUnknown("%s on line %d depends on the data" % (what, node.line))
        try:
            return self.integer(node, frame)
        except TemplateError:
            raise _SizeUnknown("%s on line %d depends on the data" % (what, node.line)) from None

    def struct_size(self, node):
        """The size of a structure or union whose body declares only fields
        of fixed sizes (and locals), worked out as reading it would lay
        them out: bitfields share units as read_bitfield fills them."""
        key = id(node)
        if key in self._sizing:
            raise _SizeUnknown("the structure contains itself")
        self._sizing.add(key)
        try:
            frame = self.root_locals()
            for param in node.params:
                frame.locals[param.name] = _DATA
            union = node.kind == "union"
            total = 0
            unit = None         # [size in bytes, bits used] of the open bitfield unit
            for statement in node.body:
                kind = type(statement)
                if kind is ast.Empty:
                    continue
                if kind in (ast.TypeDecl, ast.Typedef):
                    # Types defined in the body are known to what follows, as when reading.
                    self.member_type(statement.type if kind is ast.TypeDecl else statement)
                    continue
                if kind is not ast.Decl:
                    raise _SizeUnknown("the statement on line %d decides while reading what is read"
                                       % statement.line)
                if statement.local or statement.const:
                    for declarator in statement.declarators:
                        frame.locals[declarator.name] = _DATA
                    continue
                type_ = self.member_type(statement.type)
                for declarator in statement.declarators:
                    name = declarator.name
                    dims, item = _array_dims(declarator.dims, type_)
                    if declarator.bits is not None:
                        bits = self.constant(declarator.bits, frame, "the bit size of '%s'" % name)
                        size = _number_class(item).size if _number_class(item) else 0
                        if dims or not size or not 1 <= bits <= size * 8:
                            raise _SizeUnknown("the bitfield '%s' cannot be read" % name)
                        if union or unit is None or unit[0] != size or unit[1] + bits > size * 8:
                            unit = [size, 0]
                            total = max(total, size) if union else total + size
                        unit[1] += bits
                    else:
                        unit = None
                        size = self.type_size(item)
                        for dim in dims:
                            count = self.constant(dim, frame, "the size of the array '%s'" % name)
                            if count < 0:
                                raise _SizeUnknown("the array '%s' has the negative size %d" % (name, count))
                            size *= count
                        total = max(total, size) if union else total + size
                    frame.locals[name] = _DATA
            return total
        finally:
            self._sizing.discard(key)

    def member_type(self, node):
        """The type of a declaration in a structure body; the types it
        defines are declared, as reading the body declares them. A typedef
        node declares its type and gives None."""
        try:
            if isinstance(node, ast.Typedef):
                return self.s_typedef(node, self.root_frame)
            return self.resolve_type(node, self.root_frame)
        except TemplateError as error:
            raise _SizeUnknown(error.reason) from None

    def e_assign(self, node, frame):
        value = self.eval(node.value, frame)
        if node.op != "=":
            current = self.eval(node.target, frame)
            try:
                value = BINARY_OPS[node.op[:-1]](current, value)
            except ZeroDivisionError:
                raise TemplateError(node.line, "division by zero") from None
            except (TypeError, ValueError):
                raise TemplateError(node.line, "'%s' cannot combine %s and %s"
                                    % (node.op, _kind(current), _kind(value))) from None
        self.store(node.target, value, frame)
        return value

    def e_incdec(self, node, frame):
        current = self.eval(node.target, frame)
        if not isinstance(current, (int, float)):
            raise TemplateError(node.line, "'%s' needs a number" % node.op)
        new = current + 1 if node.op == "++" else current - 1
        stored = self.store(node.target, new, frame)
        return stored if node.prefix else current

    def store(self, target, value, frame):
        """Assigns to a local variable or an item of a local array; fields
        of the data cannot be assigned."""
        if isinstance(target, ast.Name):
            f = frame
            while f is not None:
                if target.name in f.locals:
                    old = f.locals[target.name]
                    if isinstance(old, F.Field) or isinstance(old, list):
                        raise TemplateError(target.line, "'%s' cannot be assigned" % target.name)
                    new = _same_kind(old, value, target.line)
                    if target.name in f.types:
                        new = f.types[target.name].wrap(new)
                    f.locals[target.name] = new
                    return new
                if target.name in f.struct.by_name:
                    break
                f = f.parent
            if target.name in self.constants and f is None:
                raise TemplateError(target.line, "the constant '%s' cannot be assigned" % target.name)
            raise TemplateError(target.line, "'%s' is not a local variable; fields of the data cannot be assigned"
                                % target.name)
        if isinstance(target, ast.Index):
            base = self.eval_object(target.base, frame)
            if isinstance(base, list):
                index = self.integer(target.index, frame)
                if not 0 <= index < len(base):
                    raise TemplateError(target.line, "index %d outside 0 to %d" % (index, len(base) - 1))
                if isinstance(base[index], list):
                    raise TemplateError(target.line, "a row of an array cannot be assigned")
                new = _same_kind(base[index], value, target.line)
                number = self.local_type(target.base, frame)
                base[index] = number.wrap(new) if number is not None else new
                return base[index]
        raise TemplateError(target.line, "fields of the data cannot be assigned")

    def param_type(self, param, ptype, value, arg, frame):
        """The number class assignments to a parameter that gets the object
        itself wrap to: a local array's or a local's own type, which the
        caller's assignments wrap to as well; the parameter's type for a
        value by reference that is no local. None for fields and
        structures, which cannot be assigned."""
        if isinstance(value, list):
            return self.local_type(arg, frame)
        if isinstance(value, (int, float)):
            number = self.local_type(arg, frame)
            return number if number is not None else _number_class(ptype)
        return None

    def local_type(self, node, frame):
        """The number class of the local a name expression names, or None;
        for a row of a local array of arrays, that of the array's items."""
        while isinstance(node, ast.Index):
            node = node.base
        if not isinstance(node, ast.Name):
            return None
        f = frame
        while f is not None:
            if node.name in f.locals:
                return f.types.get(node.name)
            if node.name in f.struct.by_name:
                return None
            f = f.parent
        return None

    def e_call(self, node, frame):
        defined = self.functions.get(node.name)
        if defined is not None:
            return self.call_function(defined, node, frame)
        function = BUILTINS.get(node.name)
        if function is None:
            raise TemplateError(node.line, "unknown function '%s'" % node.name)
        return function(self, node, frame)

    def call_function(self, function, node, frame):
        """Calls a function of the template. Its frame sees its parameters
        and locals, then the fields of the structure being read and the
        template's globals; fields it declares go to that structure.
        Parameters by reference get the object itself (fields, structures,
        local arrays) or, for a local number or text, their value, which is
        written back when the function returns."""
        params = function.params
        if len(node.args) != len(params):
            raise TemplateError(node.line, "function '%s' takes %d argument%s, %d given"
                                % (function.name, len(params), "" if len(params) == 1 else "s", len(node.args)))
        callee = Frame(frame.struct, self.root_frame)
        callee.union_start, callee.union_end = frame.union_start, frame.union_end
        copy_back = []
        for param, arg in zip(params, node.args):
            ptype = self.resolve_type(param.type, frame)
            if param.is_ref or isinstance(ptype, (StructType, ArrayType)):
                value = self.eval_object(arg, frame)
                if param.is_ref and isinstance(value, (int, float, str)) and isinstance(arg, (ast.Name, ast.Index)):
                    copy_back.append((param.name, arg, value))
                number = self.param_type(param, ptype, value, arg, frame)
            else:
                value = self.convert(ptype, self.eval(arg, frame), node.line)
                number = _number_class(ptype)
            callee.locals[param.name] = value
            if number is not None:
                callee.types[param.name] = number
        result = None
        try:
            self.run_block(function.body, callee)
        except _Return as returned:
            result = returned.value
        except (_Break, _Continue) as jump:
            raise TemplateError(self.line, "'%s' outside of a loop or switch in the function '%s'"
                                % ("break" if isinstance(jump, _Break) else "continue", function.name)) from None
        frame.union_end = max(frame.union_end, callee.union_end)
        for name, arg, old in copy_back:
            new = callee.locals[name]
            if new is not old:
                self.store(arg, new, frame)
        return self.function_result(function, result, node.line)

    def function_result(self, function, value, line):
        """The returned value as the function's type holds it; 0 from a
        function that returns nothing."""
        type_node = function.type
        if isinstance(type_node, ast.TypeName) and type_node.name == "void":
            if value is not None:
                raise TemplateError(line, "the function '%s' returns no value" % function.name)
            return 0
        rtype = self.resolve_type(type_node, self.root_frame)
        if value is None:
            value = "" if isinstance(rtype, StringType) else 0
        if isinstance(value, (int, float, str)) and (isinstance(rtype, (type, EnumType, StringType))):
            return self.convert(rtype, value, line)
        return value

    # ------------------------------------------------------------ built-in functions

    def f_endian(self, node, frame):
        _arity(node, 0)
        self.endian = F.BIG if node.name == "BigEndian" else F.LITTLE
        return 0

    def f_is_endian(self, node, frame):
        _arity(node, 0)
        return 1 if (self.endian == F.BIG) == (node.name == "IsBigEndian") else 0

    def f_ftell(self, node, frame):
        _arity(node, 0)
        return self.stream.tell()

    def f_fseek(self, node, frame):
        _arity(node, 1)
        pos = self.integer(node.args[0], frame)
        if not 0 <= pos <= self.stream.size():
            raise TemplateError(node.line, "FSeek to %d outside the data (%d bytes)" % (pos, self.stream.size()))
        self._bit_unit = None
        self.stream.seek(pos)
        return 0

    def f_fskip(self, node, frame):
        _arity(node, 1)
        pos = self.stream.tell() + self.integer(node.args[0], frame)
        if not 0 <= pos <= self.stream.size():
            raise TemplateError(node.line, "FSkip to %d outside the data (%d bytes)" % (pos, self.stream.size()))
        self._bit_unit = None
        self.stream.seek(pos)
        return 0

    def f_feof(self, node, frame):
        _arity(node, 0)
        return 1 if self.stream.is_eof() else 0

    def f_filesize(self, node, frame):
        _arity(node, 0)
        return self.stream.size()

    def f_read(self, node, frame):
        if len(node.args) > 1:
            raise TemplateError(node.line, "%s takes at most one argument" % node.name)
        cls = READ_FUNCTIONS[node.name]
        pos = self.integer(node.args[0], frame) if node.args else self.stream.tell()
        try:
            data = self.stream.peek(pos, cls.size)
        except EndOfData as error:
            raise TemplateError(node.line, "%s: %s" % (node.name, error)) from None
        return cls.codec(self.endian).unpack(data)[0]

    def f_startof(self, node, frame):
        _arity(node, 1)
        target = self.eval_object(node.args[0], frame)
        if not isinstance(target, F.Field):
            raise TemplateError(node.line, "startof needs a field")
        return target.offset

    def f_printf(self, node, frame):
        if not node.args:
            raise TemplateError(node.line, "Printf needs a format")
        values = [self.eval(arg, frame) for arg in node.args]
        if not isinstance(values[0], str):
            raise TemplateError(node.line, "the format of Printf must be a text")
        text = _c_format(values[0], values[1:], node.line)
        if self._printf:
            sys.stdout.write(text)
        return len(text)

    def f_warning(self, node, frame):
        values = [self.eval(arg, frame) for arg in node.args]
        if not values or not isinstance(values[0], str):
            raise TemplateError(node.line, "Warning needs a format text")
        self.warn(node.line, _c_format(values[0], values[1:], node.line))
        return 0

    def warn(self, line, text):
        if self.warning_handler is not None:
            self.warning_handler(line, text)
        else:
            print("Binary template, line %d: %s" % (line, text), file=sys.stderr)

    def f_read_bytes(self, node, frame):
        """ReadBytes(buffer, pos, n): n bytes at pos into a local array,
        each stored as an assignment to its item would store it."""
        _arity(node, 3)
        target = node.args[0]
        buffer = self.eval_object(target, frame)
        if not isinstance(buffer, list):
            raise TemplateError(node.line, "the buffer of ReadBytes must be a local array")
        pos = self.integer(node.args[1], frame)
        count = self.integer(node.args[2], frame)
        if not 0 <= count <= len(buffer):
            raise TemplateError(node.line, "ReadBytes of %d bytes into a buffer of %d" % (count, len(buffer)))
        try:
            data = self.stream.peek(pos, count)
        except EndOfData as error:
            raise TemplateError(node.line, "ReadBytes: %s" % error) from None
        for index, byte in enumerate(data):
            self.store(ast.Index(node.line, target, ast.Constant(node.line, index)), byte, frame)
        return 0

    def f_read_string(self, node, frame):
        """ReadString(pos[, maxLen]): the text at pos up to a zero byte, at
        most maxLen bytes of it (all when maxLen is negative), without
        moving; a text without zero ends with the data."""
        if not 1 <= len(node.args) <= 2:
            raise TemplateError(node.line, "ReadString takes 1 or 2 arguments, %d given" % len(node.args))
        pos = self.integer(node.args[0], frame)
        limit = self.integer(node.args[1], frame) if len(node.args) == 2 else -1
        size = self.stream.size()
        if not 0 <= pos <= size:
            raise TemplateError(node.line, "ReadString at %d outside the data (%d bytes)" % (pos, size))
        end = size if limit < 0 else min(size, pos + limit)
        scan = pos
        while scan < end:
            chunk = self.stream.peek(scan, min(4096, end - scan))
            zero = chunk.find(b"\0")
            if zero >= 0:
                end = scan + zero
                break
            scan += len(chunk)
        return self.stream.peek(pos, end - pos).decode("latin-1")

    def f_strcmp(self, node, frame):
        _arity(node, 2)
        first, second = (self.eval(arg, frame) for arg in node.args)
        if not isinstance(first, str) or not isinstance(second, str):
            raise TemplateError(node.line, "Strcmp compares two texts, not %s and %s" % (_kind(first), _kind(second)))
        return (first > second) - (first < second)

    def f_exists(self, node, frame):
        """1 when the name, member or item names a field or variable."""
        _arity(node, 1)
        if not isinstance(node.args[0], (ast.Name, ast.Member, ast.Index)):
            raise TemplateError(node.line, "exists needs the name of a field or variable")
        try:
            self.eval_object(node.args[0], frame)
        except _Exit:
            raise
        except TemplateError:
            return 0
        return 1

    def f_strlen(self, node, frame):
        """The length of a text up to its first zero, as C's strlen; a
        character array or a local array counts its items before a zero."""
        _arity(node, 1)
        value = self.eval(node.args[0], frame)
        if isinstance(value, str):
            zero = value.find("\0")
        elif isinstance(value, F.Array) and value.data is not None:
            zero = value.data.find(b"\0")
        elif isinstance(value, list) and all(isinstance(item, (int, float)) for item in value):
            zero = value.index(0) if 0 in value else -1
        else:
            raise TemplateError(node.line, "Strlen needs a text, not %s" % _kind(value))
        return len(value) if zero < 0 else zero

    def f_sprintf(self, node, frame):
        """SPrintf(string &dest, format, ...): the formatted text into the
        string variable dest; returns the text."""
        if len(node.args) < 2:
            raise TemplateError(node.line, "SPrintf needs a string variable and a format")
        target = node.args[0]
        if not isinstance(target, ast.Name) or not isinstance(self.eval(target, frame), str):
            raise TemplateError(node.line, "the first argument of SPrintf must be a string variable")
        values = [self.eval(arg, frame) for arg in node.args[1:]]
        if not isinstance(values[0], str):
            raise TemplateError(node.line, "the format of SPrintf must be a text")
        text = _c_format(values[0], values[1:], node.line)
        self.store(target, text, frame)
        return text

    def f_exit(self, node, frame):
        """Exit(code): ends the template; what was read is kept."""
        _arity(node, 1)
        raise _Exit(node.line, self.integer(node.args[0], frame))

    STATEMENTS = {
        ast.ExprStmt: s_expr, ast.Empty: s_empty, ast.Block: s_block, ast.If: s_if,
        ast.While: s_while, ast.DoWhile: s_do, ast.For: s_for, ast.Break: s_break,
        ast.Continue: s_continue, ast.Typedef: s_typedef, ast.TypeDecl: s_typedecl, ast.Decl: s_decl,
        ast.Switch: s_switch, ast.Return: s_return, ast.FuncDef: s_funcdef,
    }
    EXPRESSIONS = {
        ast.Constant: e_constant, ast.Name: e_name, ast.Member: e_member, ast.Index: e_index,
        ast.Unary: e_unary, ast.Binary: e_binary, ast.Logical: e_logical, ast.Ternary: e_ternary,
        ast.Cast: e_cast, ast.Sizeof: e_sizeof, ast.Assign: e_assign, ast.IncDec: e_incdec,
        ast.Call: e_call,
    }


READ_FUNCTIONS = {
    "ReadByte": F.Char, "ReadUByte": F.UChar, "ReadShort": F.Short, "ReadUShort": F.UShort,
    "ReadInt": F.Int, "ReadUInt": F.UInt, "ReadInt64": F.Int64, "ReadUInt64": F.UInt64,
    "ReadQuad": F.Int64, "ReadUQuad": F.UInt64, "ReadFloat": F.Float, "ReadDouble": F.Double,
}

BUILTINS = {
    "LittleEndian": PfpInterp.f_endian, "BigEndian": PfpInterp.f_endian,
    "IsLittleEndian": PfpInterp.f_is_endian, "IsBigEndian": PfpInterp.f_is_endian,
    "FTell": PfpInterp.f_ftell, "FSeek": PfpInterp.f_fseek, "FSkip": PfpInterp.f_fskip,
    "FEof": PfpInterp.f_feof, "FileSize": PfpInterp.f_filesize, "startof": PfpInterp.f_startof,
    "Printf": PfpInterp.f_printf, "Warning": PfpInterp.f_warning,
    "ReadBytes": PfpInterp.f_read_bytes, "ReadString": PfpInterp.f_read_string,
    "Strcmp": PfpInterp.f_strcmp, "exists": PfpInterp.f_exists,
    "Strlen": PfpInterp.f_strlen, "SPrintf": PfpInterp.f_sprintf, "Exit": PfpInterp.f_exit,
}
BUILTINS.update({name: PfpInterp.f_read for name in READ_FUNCTIONS})


class _PlainRun:
    """Consecutive declarations of one plain field each (a type name, no
    array, bits, arguments or initial value): candidates for one read."""
    __slots__ = ("decls",)

    def __init__(self, decls):
        self.decls = decls


def _is_plain(node):
    if type(node) is not ast.Decl or node.local or node.const or len(node.declarators) != 1:
        return False
    if type(node.type) is not ast.TypeName:
        return False
    d = node.declarators[0]
    return not d.dims and d.bits is None and d.init is None and d.args is None


def _plan(body):
    """The statements of a body with runs of two or more plain fields
    grouped."""
    planned, run = [], []
    for statement in body + [None]:
        if statement is not None and _is_plain(statement):
            run.append(statement)
            continue
        if len(run) > 1:
            planned.append(_PlainRun(run))
        else:
            planned.extend(run)
        run = []
        if statement is not None:
            planned.append(statement)
    return planned


def _number_class(type_):
    """The number class of a type, an enumeration's base included; None
    for other types."""
    if isinstance(type_, EnumType):
        type_ = type_.base
    return type_ if isinstance(type_, type) else None


def _array_dims(dims, type_):
    """The dimensions of a declaration, outermost first, and its item type,
    with the dimensions of array types of typedefs added inside."""
    if not isinstance(type_, ArrayType):
        return dims, type_
    dims = list(dims)
    while isinstance(type_, ArrayType):
        dims.append(type_.count)
        type_ = type_.item
    return dims, type_


def _local_array(item, counts):
    """Nested lists of counts[0] x counts[1] x ... items."""
    if len(counts) == 1:
        return [item] * counts[0]
    return [_local_array(item, counts[1:]) for _ in range(counts[0])]


def _c_div(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return a / b
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def _c_mod(a, b):
    if isinstance(a, float) or isinstance(b, float):
        raise TypeError()
    return a - _c_div(a, b) * b


def _numbers(a, b):
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)):
        raise TypeError()


def _shift_left(a, b):
    if b < 0:
        raise ValueError()
    if b > 4096:
        raise ValueError()
    return a << b


def _compare(op):
    def compare(a, b):
        if isinstance(a, str) != isinstance(b, str):
            raise TypeError()
        return 1 if op(a, b) else 0
    return compare


def _plus(a, b):
    if isinstance(a, str) and isinstance(b, str):
        return a + b
    _numbers(a, b)
    return a + b


def _arith(op):
    def arith(a, b):
        _numbers(a, b)
        return op(a, b)
    return arith


BINARY_OPS = {
    "+": _plus, "-": _arith(lambda a, b: a - b), "*": _arith(lambda a, b: a * b),
    "/": _arith(_c_div), "%": _arith(_c_mod),
    "<<": _arith(_shift_left), ">>": _arith(lambda a, b: a >> b),
    "&": _arith(lambda a, b: a & b), "|": _arith(lambda a, b: a | b), "^": _arith(lambda a, b: a ^ b),
    "==": _compare(lambda a, b: a == b), "!=": _compare(lambda a, b: a != b),
    "<": _compare(lambda a, b: a < b), ">": _compare(lambda a, b: a > b),
    "<=": _compare(lambda a, b: a <= b), ">=": _compare(lambda a, b: a >= b),
}


def _value_of(field):
    if isinstance(field, (F.NumberBase, F.Enum, F.String)):
        return field.value
    if isinstance(field, F.Array) and field.field_cls is F.Char:
        return F.PYSTR(field)
    return field


def _same_kind(old, value, line):
    if isinstance(old, str):
        if not isinstance(value, str):
            raise TemplateError(line, "a string variable needs a string value")
        return value
    if isinstance(value, str):
        raise TemplateError(line, "a number variable needs a number, not the text \"%s\"" % value)
    if not isinstance(value, (int, float)):
        raise TemplateError(line, "a number variable needs a number")
    if isinstance(old, float):
        return float(value)
    return int(value)


def _kind(value):
    if isinstance(value, str):
        return "a text"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, F.Struct):
        return "a structure"
    if isinstance(value, (F.Array, list)):
        return "an array"
    return "a value"


# Expressions whose value needs no data: no calls, fields or assignments.
_CONSTANT_NODES = (ast.Constant, ast.Name, ast.Unary, ast.Binary, ast.Logical, ast.Ternary, ast.Cast)


def _is_constant_expression(node):
    if isinstance(node, ast.Sizeof):
        return node.type is not None
    if not isinstance(node, _CONSTANT_NODES):
        return False
    return all(_is_constant_expression(getattr(node, name)) for name in ("operand", "left", "right", "cond",
                                                                          "then", "otherwise")
               if name in node.fields)


def _arity(node, count):
    if len(node.args) != count:
        raise TemplateError(node.line, "%s takes %d argument%s, %d given"
                            % (node.name, count, "" if count == 1 else "s", len(node.args)))


# The widest a conversion of Printf, SPrintf or Warning may be.
_FORMAT_SIZE_LIMIT = 4096


def _c_format(fmt, args, line):
    """printf-style formatting: the C length modifiers are dropped."""
    out = []
    i, n, used = 0, len(fmt), 0
    while i < n:
        c = fmt[i]
        if c != "%":
            out.append(c)
            i += 1
            continue
        j = i + 1
        while j < n and fmt[j] in "-+ #0123456789.":
            j += 1
        while j < n and fmt[j] in "hlLqjzt":
            j += 1
        if fmt.startswith("I64", j):
            j += 3
        if j >= n:
            raise TemplateError(line, "format ends inside a conversion")
        conv = fmt[j]
        flags = fmt[i + 1:j].rstrip("hlLqjzt").replace("I64", "")
        # A width or precision makes that many characters: a hostile
        # template must not fill the memory with one conversion.
        sizes = [int(size) for size in re.findall(r"\d+", flags.lstrip("-+ #0")) if size]
        if any(size > _FORMAT_SIZE_LIMIT for size in sizes):
            raise TemplateError(line, "the width or precision of '%%%s' is over %d" % (fmt[i + 1:j + 1], _FORMAT_SIZE_LIMIT))
        if conv == "%":
            out.append("%")
        else:
            if used >= len(args):
                raise TemplateError(line, "too few arguments for the format")
            value = args[used]
            used += 1
            conv = {"u": "d", "i": "d", "c": "c"}.get(conv, conv)
            if conv not in "dxXofeEgGsc":
                raise TemplateError(line, "unknown format conversion '%%%s'" % fmt[j])
            try:
                out.append(("%" + flags + conv) % value)
            except (TypeError, ValueError, OverflowError):
                raise TemplateError(line, "argument %d does not fit '%%%s'" % (used, fmt[j])) from None
        i = j + 1
    return "".join(out)


class _Metadata:
    """The metadata processor of a field with attributes: each attribute
    as a dict of its type (the attribute name) and value."""
    __slots__ = ("attrs",)

    def __init__(self, attrs):
        self.attrs = attrs

    def __call__(self):
        return [{"type": key, key: value} for key, value in self.attrs.items()]
