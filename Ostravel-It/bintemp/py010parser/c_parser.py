"""Recursive-descent parser of binary templates.

The notation is C's declarations and statements, with the template
additions: ``local`` variables, structures with parameters, enumerations
with a base type (``enum <ushort> E {...}``), attribute lists after a
declarator (``<format=hex>``) and implicit arrays of repeated names, which
the interpreter forms. What the parser does not understand is refused with
the line and the name of the construct.
"""

from . import c_ast as ast
from .c_lexer import tokenize
from .c_preprocessor import preprocess
from .errors import TemplateSyntaxError

# Built-in type names; "unsigned"/"signed" combinations are formed by the parser.
BUILTIN_TYPES = frozenset((
    "char", "uchar", "byte", "ubyte", "CHAR", "UCHAR", "BYTE", "UBYTE", "int8", "uint8",
    "short", "ushort", "int16", "uint16", "SHORT", "USHORT", "WORD",
    "int", "uint", "int32", "uint32", "long", "ulong", "INT", "UINT", "LONG", "ULONG", "DWORD",
    "int64", "uint64", "quad", "uquad", "QUAD", "UQUAD", "QWORD", "__int64", "__uint64",
    "float", "FLOAT", "double", "DOUBLE", "wchar_t", "wchar", "WCHAR", "uwchar",
    "string", "wstring", "void", "bool",
))

UNSUPPORTED_KEYWORDS = {
    "goto": "'goto' statements",
}

ASSIGN_OPS = frozenset(("=", "+=", "-=", "*=", "/=", "%=", "<<=", ">>=", "&=", "|=", "^="))

# Binary operators by precedence level, loosest first.
BINARY_LEVELS = (
    ("||",), ("&&",), ("|",), ("^",), ("&",), ("==", "!="),
    ("<", ">", "<=", ">="), ("<<", ">>"), ("+", "-"), ("*", "/", "%"),
)


class CParser:
    """Parses template text into a ``c_ast.FileAST``."""

    def parse(self, text, filename="<template>"):
        parser = _Parser(preprocess(tokenize(text)), filename)
        try:
            return parser.file()
        except RecursionError:
            raise parser.error("expressions or blocks nested too deeply") from None


class _Parser:
    def __init__(self, tokens, filename):
        self.tokens = tokens
        self.pos = 0
        self.filename = filename
        self.types = set(BUILTIN_TYPES)

    # ------------------------------------------------------------ helpers

    @property
    def tok(self):
        return self.tokens[self.pos]

    def peek(self, offset=1):
        return self.tokens[min(self.pos + offset, len(self.tokens) - 1)]

    def advance(self):
        token = self.tokens[self.pos]
        if token.kind != "eof":
            self.pos += 1
        return token

    def error(self, message, token=None):
        return TemplateSyntaxError((token or self.tok).line, message)

    def is_op(self, value, token=None):
        token = token or self.tok
        return token.kind == "op" and token.value == value

    def is_kw(self, value, token=None):
        token = token or self.tok
        return token.kind == "keyword" and token.value == value

    def accept_op(self, value):
        if self.is_op(value):
            return self.advance()
        return None

    def expect_op(self, value, what=None):
        if not self.is_op(value):
            found = self.describe(self.tok)
            raise self.error("expected '%s'%s, found %s" % (value, " " + what if what else "", found))
        return self.advance()

    def expect_id(self, what):
        if self.tok.kind != "id":
            raise self.error("expected %s, found %s" % (what, self.describe(self.tok)))
        return self.advance().value

    @staticmethod
    def describe(token):
        if token.kind == "eof":
            return "the end of the template"
        if token.kind == "string":
            return "string \"%s\"" % token.value
        return "'%s'" % token.value

    def unsupported(self, what, token=None):
        return self.error("%s are not supported" % what, token)

    # ------------------------------------------------------------ top level

    def file(self):
        body = []
        while self.tok.kind != "eof":
            body.append(self.statement())
        return ast.FileAST(1, body)

    def statement(self):
        tok = self.tok
        if tok.kind == "pp":
            raise self.unsupported("preprocessor lines ('%s')" % tok.value)
        if tok.kind == "keyword":
            if tok.value in UNSUPPORTED_KEYWORDS:
                raise self.unsupported(UNSUPPORTED_KEYWORDS[tok.value])
            handler = {
                "if": self.if_statement, "while": self.while_statement, "do": self.do_statement,
                "for": self.for_statement, "typedef": self.typedef,
                "switch": self.switch_statement, "return": self.return_statement,
                "case": self.stray_label, "default": self.stray_label,
            }.get(tok.value)
            if handler:
                return handler()
            if tok.value == "break":
                self.advance()
                self.expect_op(";")
                return ast.Break(tok.line)
            if tok.value == "continue":
                self.advance()
                self.expect_op(";")
                return ast.Continue(tok.line)
        if self.is_op("{"):
            return self.block()
        if self.is_op(";"):
            self.advance()
            return ast.Empty(tok.line)
        if self.starts_declaration():
            return self.declaration()
        if tok.kind == "id" and self.peek().kind == "id":
            raise self.error("unknown type '%s'" % tok.value)
        expr = self.expression()
        self.expect_op(";", "after the expression")
        return ast.ExprStmt(tok.line, expr)

    def block(self):
        line = self.expect_op("{").line
        body = []
        while not self.is_op("}"):
            if self.tok.kind == "eof":
                raise self.error("block opened on line %d not closed" % line)
            body.append(self.statement())
        self.advance()
        return ast.Block(line, body)

    def starts_declaration(self):
        tok = self.tok
        if tok.kind == "keyword":
            return tok.value in ("local", "const", "struct", "union", "enum", "unsigned", "signed")
        return tok.kind == "id" and tok.value in self.types

    # ------------------------------------------------------------ statements

    def paren_expression(self):
        self.expect_op("(")
        expr = self.expression()
        self.expect_op(")")
        return expr

    def if_statement(self):
        line = self.advance().line
        cond = self.paren_expression()
        then = self.statement()
        otherwise = None
        if self.is_kw("else"):
            self.advance()
            otherwise = self.statement()
        return ast.If(line, cond, then, otherwise)

    def while_statement(self):
        line = self.advance().line
        cond = self.paren_expression()
        return ast.While(line, cond, self.statement())

    def do_statement(self):
        line = self.advance().line
        body = self.statement()
        if not self.is_kw("while"):
            raise self.error("expected 'while' after the body of 'do'")
        self.advance()
        cond = self.paren_expression()
        self.expect_op(";")
        return ast.DoWhile(line, body, cond)

    def for_statement(self):
        line = self.advance().line
        self.expect_op("(")
        init = None
        if self.starts_declaration():
            init = self.declaration()        # eats the ";"
        else:
            if not self.is_op(";"):
                init = ast.ExprStmt(self.tok.line, self.expression())
            self.expect_op(";")
        cond = None if self.is_op(";") else self.expression()
        self.expect_op(";")
        step = None if self.is_op(")") else self.expression()
        self.expect_op(")")
        return ast.For(line, init, cond, step, self.statement())

    def switch_statement(self):
        """switch (value) { case a: ... default: ... }: the statements after
        each label, in order; the interpreter falls through them."""
        line = self.advance().line
        cond = self.paren_expression()
        opened = self.expect_op("{", "to open the body of the switch")
        cases = []
        has_default = False
        while not self.is_op("}"):
            tok = self.tok
            if tok.kind == "eof":
                raise self.error("switch opened on line %d not closed" % opened.line)
            if self.is_kw("case"):
                self.advance()
                value = self.conditional()
                self.expect_op(":", "after the case value")
                cases.append(ast.Case(tok.line, value, []))
            elif self.is_kw("default"):
                self.advance()
                self.expect_op(":", "after 'default'")
                if has_default:
                    raise self.error("a second 'default' in the switch of line %d" % line, tok)
                has_default = True
                cases.append(ast.Case(tok.line, None, []))
            elif not cases:
                raise self.error("expected 'case' or 'default' at the start of the switch, found %s"
                                 % self.describe(tok))
            else:
                cases[-1].body.append(self.statement())
        self.advance()
        return ast.Switch(line, cond, cases)

    def stray_label(self):
        raise self.error("'%s' outside a switch" % self.tok.value)

    def return_statement(self):
        line = self.advance().line
        value = None if self.is_op(";") else self.expression()
        self.expect_op(";", "after the return value")
        return ast.Return(line, value)

    def is_function_head(self):
        """At a name followed by "(": whether a function definition or
        prototype starts, not a structure declared with arguments. A body
        after the parentheses makes a definition; a prototype's parentheses
        hold nothing, "void" or parameters that start with a type."""
        if self.tok.kind != "id" or not self.is_op("(", self.peek()):
            return False
        start = self.pos
        self.advance()
        after = self.peek_past_parens()
        first = self.peek()
        self.pos = start
        if self.is_op("{", after):
            return True
        if not self.is_op(";", after):
            return False
        return (self.is_op(")", first) or self.is_type_start(first)
                or (first.kind == "keyword" and first.value in ("local", "const")))

    def function(self, line, return_type):
        """A function definition; a prototype gives an empty statement, the
        interpreter knowing every function of the template before it runs."""
        name = self.advance().value
        params = self.parameters()
        if self.accept_op(";"):
            return ast.Empty(line)
        if not self.is_op("{"):
            raise self.error("expected the body of the function '%s'" % name)
        return ast.FuncDef(line, return_type, name, params, self.block().body)

    # ------------------------------------------------------------ declarations

    def typedef(self):
        line = self.advance().line
        type_ = self.type_specifier()
        name = self.expect_id("the name of the new type")
        dims = self.dimensions()
        self.expect_op(";")
        self.types.add(name)
        return ast.Typedef(line, type_, name, dims)

    def type_specifier(self):
        """A type: a type name, 'unsigned'/'signed' forms, or a structure,
        union or enumeration with or without a body."""
        tok = self.tok
        if self.is_kw("struct") or self.is_kw("union"):
            return self.struct_specifier()
        if self.is_kw("enum"):
            return self.enum_specifier()
        if self.is_kw("unsigned") or self.is_kw("signed"):
            sign = self.advance().value
            base = "int"
            if self.tok.kind == "id" and self.tok.value in ("char", "short", "int", "long", "int64", "__int64"):
                base = self.advance().value
                if base == "long" and self.tok.kind == "id" and self.tok.value == "long":
                    self.advance()
                    base = "int64"
                elif base in ("short", "long") and self.tok.kind == "id" and self.tok.value == "int":
                    self.advance()
            if sign == "signed":
                return ast.TypeName(tok.line, base)
            return ast.TypeName(tok.line, {"char": "uchar", "short": "ushort", "int": "uint", "long": "ulong",
                                           "int64": "uint64", "__int64": "uint64"}[base])
        if tok.kind == "id" and tok.value in self.types:
            self.advance()
            name = tok.value
            if name == "long" and self.tok.kind == "id" and self.tok.value == "long":
                self.advance()
                name = "int64"
            return ast.TypeName(tok.line, name)
        if tok.kind == "id":
            raise self.error("unknown type '%s'" % tok.value)
        raise self.error("expected a type, found %s" % self.describe(tok))

    def struct_specifier(self):
        kind_tok = self.advance()
        name = None
        if self.tok.kind == "id":
            name = self.advance().value
        params = []
        if self.is_op("("):
            params = self.parameters()
        if self.is_op("{"):
            if name:
                self.types.add(name)      # usable inside its own body and afterwards
            body = self.block().body
            return ast.StructDef(kind_tok.line, kind_tok.value, name, params, body)
        if params:
            raise self.error("expected the body of %s '%s'" % (kind_tok.value, name))
        if not name:
            raise self.error("expected a name or a body after '%s'" % kind_tok.value)
        if name not in self.types:
            raise self.error("unknown %s '%s'" % (kind_tok.value, name), kind_tok)
        return ast.TypeName(kind_tok.line, name)

    def parameters(self):
        self.expect_op("(")
        params = []
        if self.is_kw("void") or (self.tok.kind == "id" and self.tok.value == "void" and self.is_op(")", self.peek())):
            self.advance()
        while not self.is_op(")"):
            if params:
                self.expect_op(",")
            line = self.tok.line
            if self.is_kw("local") or self.is_kw("const"):
                self.advance()
            type_ = self.type_specifier()
            is_ref = bool(self.accept_op("&"))
            if self.is_op("*"):
                raise self.unsupported("pointers")
            name = self.expect_id("a parameter name")
            if self.is_op("["):
                self.advance()
                self.expect_op("]")
                is_ref = True
            params.append(ast.Param(line, type_, name, is_ref))
        self.advance()
        return params

    def enum_specifier(self):
        line = self.advance().line
        base = None
        if self.accept_op("<"):
            base = self.type_specifier()
            self.expect_op(">", "after the base type of the enumeration")
        name = None
        if self.tok.kind == "id":
            name = self.advance().value
        if self.accept_op(":"):       # C++-style base type
            base = self.type_specifier()
        if not self.is_op("{"):
            if not name or name not in self.types:
                raise self.error("unknown enumeration '%s'" % name if name else "expected an enumeration body")
            return ast.TypeName(line, name)
        self.advance()
        members = []
        while not self.is_op("}"):
            member = self.expect_id("an enumeration constant")
            value = None
            if self.accept_op("="):
                value = self.conditional()
            members.append((member, value))
            if not self.accept_op(","):
                break
        self.expect_op("}", "to close the enumeration")
        if name:
            self.types.add(name)
        return ast.EnumDef(line, name, base or ast.TypeName(line, "int"), members)

    def declaration(self):
        line = self.tok.line
        local = const = False
        while self.is_kw("local") or self.is_kw("const"):
            if self.advance().value == "local":
                local = True
            else:
                const = True
        type_ = self.type_specifier()
        if self.is_op(";") and isinstance(type_, (ast.StructDef, ast.EnumDef)):
            self.advance()
            return ast.TypeDecl(line, type_)
        if not local and self.is_function_head():
            return self.function(line, type_)
        declarators = [self.declarator()]
        while self.accept_op(","):
            declarators.append(self.declarator())
        if self.is_op("(") or self.is_op("{"):
            raise self.unsupported("functions")
        self.expect_op(";", "after the declaration")
        return ast.Decl(line, type_, declarators, local, const)

    def declarator(self):
        line = self.tok.line
        if self.is_op("*"):
            raise self.unsupported("pointers")
        if self.is_op("&"):
            raise self.unsupported("references outside of parameters")
        name = self.expect_id("a name")
        if self.is_op("(") and self.is_op("{", self.peek_past_parens()):
            raise self.unsupported("functions")
        args = None
        if self.is_op("("):
            self.advance()
            args = []
            while not self.is_op(")"):
                if args:
                    self.expect_op(",")
                args.append(self.assignment())
            self.advance()
        dims = self.dimensions()
        bits = None
        if self.accept_op(":"):
            bits = self.unary()      # not a full expression: "<" may open the attributes
        init = None
        if self.accept_op("="):
            if self.is_op("{"):
                raise self.unsupported("initialiser lists")
            init = self.assignment()
        attrs = self.attributes()
        return ast.Declarator(line, name, dims, bits, init, args, attrs)

    def peek_past_parens(self):
        depth, offset = 0, 0
        while True:
            token = self.peek(offset)
            if token.kind == "eof":
                return token
            if self.is_op("(", token):
                depth += 1
            elif self.is_op(")", token):
                depth -= 1
                if depth == 0:
                    return self.peek(offset + 1)
            offset += 1

    def dimensions(self):
        dims = []
        while self.accept_op("["):
            if self.is_op("]"):
                raise self.unsupported("arrays without a size")
            dims.append(self.expression())
            self.expect_op("]")
        return dims

    def attributes(self):
        """Attributes in angle brackets: <name=value, ...>; a value is a
        word, a number or a string."""
        attrs = {}
        if not self.is_op("<"):
            return attrs
        self.advance()
        while not self.is_op(">"):
            if attrs:
                self.expect_op(",")
            key = self.expect_id("an attribute name")
            value = True
            if self.accept_op("="):
                tok = self.advance()
                if tok.kind not in ("id", "int", "string", "float", "keyword"):
                    raise self.error("bad value of attribute '%s'" % key, tok)
                value = tok.value
            attrs[key] = value
        self.advance()
        return attrs

    # ------------------------------------------------------------ expressions

    def expression(self):
        expr = self.assignment()
        if self.is_op(","):
            raise self.unsupported("comma expressions")
        return expr

    def assignment(self):
        target = self.conditional()
        if self.tok.kind == "op" and self.tok.value in ASSIGN_OPS:
            tok = self.advance()
            if not isinstance(target, (ast.Name, ast.Index, ast.Member)):
                raise self.error("cannot assign to this expression", tok)
            return ast.Assign(tok.line, tok.value, target, self.assignment())
        return target

    def conditional(self):
        cond = self.binary(0)
        if self.is_op("?"):
            line = self.advance().line
            then = self.assignment()
            self.expect_op(":", "in the conditional expression")
            return ast.Ternary(line, cond, then, self.conditional())
        return cond

    def binary(self, level):
        if level == len(BINARY_LEVELS):
            return self.unary()
        ops = BINARY_LEVELS[level]
        left = self.binary(level + 1)
        while self.tok.kind == "op" and self.tok.value in ops:
            tok = self.advance()
            right = self.binary(level + 1)
            node = ast.Logical if tok.value in ("&&", "||") else ast.Binary
            left = node(tok.line, tok.value, left, right)
        return left

    def unary(self):
        tok = self.tok
        if tok.kind == "op":
            if tok.value in ("-", "+", "!", "~"):
                self.advance()
                return ast.Unary(tok.line, tok.value, self.unary())
            if tok.value in ("++", "--"):
                self.advance()
                return ast.IncDec(tok.line, tok.value, self.unary(), True)
            if tok.value in ("*", "&"):
                raise self.unsupported("pointers")
            if tok.value == "(" and self.is_type_start(self.peek()):
                self.advance()
                type_ = self.type_specifier()
                self.expect_op(")", "after the type of the cast")
                return ast.Cast(tok.line, type_, self.unary())
        if self.is_kw("sizeof"):
            self.advance()
            if self.is_op("(") and self.is_type_start(self.peek()):
                self.advance()
                type_ = self.type_specifier()
                self.expect_op(")")
                return ast.Sizeof(tok.line, type_, None)
            return ast.Sizeof(tok.line, None, self.unary())
        return self.postfix()

    def is_type_start(self, token):
        if token.kind == "keyword":
            return token.value in ("struct", "union", "enum", "unsigned", "signed")
        return token.kind == "id" and token.value in self.types

    def postfix(self):
        expr = self.primary()
        while True:
            tok = self.tok
            if self.is_op("["):
                self.advance()
                index = self.expression()
                self.expect_op("]")
                expr = ast.Index(tok.line, expr, index)
            elif self.is_op("."):
                self.advance()
                expr = ast.Member(tok.line, expr, self.expect_id("a member name"))
            elif self.is_op("->"):
                raise self.unsupported("pointers")
            elif self.is_op("++") or self.is_op("--"):
                self.advance()
                expr = ast.IncDec(tok.line, tok.value, expr, False)
            elif self.is_op("("):
                if not isinstance(expr, ast.Name):
                    raise self.error("only named functions can be called")
                self.advance()
                args = []
                while not self.is_op(")"):
                    if args:
                        self.expect_op(",")
                    args.append(self.assignment())
                self.advance()
                expr = ast.Call(tok.line, expr.name, args)
            else:
                return expr

    def primary(self):
        tok = self.advance()
        if tok.kind in ("int", "float", "char", "string"):
            value = tok.value
            if tok.kind == "string":     # adjacent strings join, as in C
                while self.tok.kind == "string":
                    value += self.advance().value
            return ast.Constant(tok.line, value)
        if tok.kind == "keyword" and tok.value in ("true", "false"):
            return ast.Constant(tok.line, 1 if tok.value == "true" else 0)
        if tok.kind == "id":
            return ast.Name(tok.line, tok.value)
        if self.is_op("(", tok):
            expr = self.expression()
            self.expect_op(")")
            return expr
        if tok.kind == "keyword" and tok.value in UNSUPPORTED_KEYWORDS:
            raise self.unsupported(UNSUPPORTED_KEYWORDS[tok.value], tok)
        raise self.error("expected an expression, found %s" % self.describe(tok), tok)
