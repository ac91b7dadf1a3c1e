"""Tokenizer of binary templates: C tokens with line numbers."""

from .errors import TemplateSyntaxError

KEYWORDS = frozenset((
    "typedef", "struct", "union", "enum", "local", "const", "if", "else",
    "while", "do", "for", "break", "continue", "return", "switch", "case",
    "default", "goto", "sizeof", "unsigned", "signed", "true", "false",
))

# Longest first, so that ">>=" wins over ">>" and ">".
OPERATORS = sorted((
    "<<=", ">>=", "...", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=",
    "&&", "||", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=",
    "+", "-", "*", "/", "%", "<", ">", "=", "!", "~", "&", "|", "^", "?",
    ":", ";", ",", ".", "(", ")", "[", "]", "{", "}",
), key=len, reverse=True)

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", "'": "'",
           '"': '"', "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


class Token:
    __slots__ = ("kind", "value", "line")

    def __init__(self, kind, value, line):
        # "id", "keyword", "int", "float", "char", "string", "op", "pp" (a
        # directive), "pptext" (the rest of the directive's line), "eof"
        self.kind = kind
        self.value = value
        self.line = line

    def __repr__(self):
        return "Token(%s, %r, %d)" % (self.kind, self.value, self.line)


def _is_ident_start(c):
    return c.isalpha() or c == "_"


def _is_ident_char(c):
    return c.isalnum() or c == "_"


def _read_escape(text, i, line):
    """The character of the escape sequence after the backslash at i - 1,
    and the index after it."""
    if i >= len(text):
        raise TemplateSyntaxError(line, "unfinished escape sequence")
    c = text[i]
    if c == "x":
        j = i + 1
        while j < len(text) and j < i + 3 and text[j] in "0123456789abcdefABCDEF":
            j += 1
        if j == i + 1:
            raise TemplateSyntaxError(line, "'\\x' without hexadecimal digits")
        return chr(int(text[i + 1:j], 16)), j
    if c in "01234567" and i + 1 < len(text) and text[i + 1] in "01234567":
        j = i
        while j < len(text) and j < i + 3 and text[j] in "01234567":
            j += 1
        return chr(int(text[i:j], 8)), j
    if c in ESCAPES:
        return ESCAPES[c], i + 1
    raise TemplateSyntaxError(line, "unknown escape sequence '\\%s'" % c)


def tokenize(text):
    """The tokens of a template, ending with one "eof" token."""
    tokens = []
    i, line, n = 0, 1, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            if end < 0:
                raise TemplateSyntaxError(line, "comment not closed")
            line += text.count("\n", i, end)
            i = end + 2
            continue
        if c == "#" and at_line_start:
            j = i + 1
            while j < n and text[j] in " \t":
                j += 1
            k = j
            while k < n and _is_ident_char(text[k]):
                k += 1
            tokens.append(Token("pp", "#" + text[j:k], line))
            i, rest, joined = _directive_rest(text, k)
            tokens.append(Token("pptext", rest, line))
            line += joined
            continue
        at_line_start = False
        start_line = line
        if _is_ident_start(c):
            j = i + 1
            while j < n and _is_ident_char(text[j]):
                j += 1
            word = text[i:j]
            tokens.append(Token("keyword" if word in KEYWORDS else "id", word, start_line))
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            i = _number(text, i, start_line, tokens)
            continue
        if c == "'":
            j = i + 1
            chars = []
            while j < n and text[j] != "'":
                if text[j] == "\n":
                    raise TemplateSyntaxError(line, "character constant not closed")
                if text[j] == "\\":
                    ch, j = _read_escape(text, j + 1, line)
                else:
                    ch, j = text[j], j + 1
                chars.append(ch)
            if j >= n:
                raise TemplateSyntaxError(line, "character constant not closed")
            if not chars:
                raise TemplateSyntaxError(line, "empty character constant")
            value = 0
            for ch in chars:     # 'AB' is a multi-character constant, as in C
                value = (value << 8) | (ord(ch) & 0xFF)
            tokens.append(Token("char", value, start_line))
            i = j + 1
            continue
        if c == '"':
            j = i + 1
            chars = []
            while j < n and text[j] != '"':
                if text[j] == "\n":
                    raise TemplateSyntaxError(line, "string not closed")
                if text[j] == "\\":
                    ch, j = _read_escape(text, j + 1, line)
                else:
                    ch, j = text[j], j + 1
                chars.append(ch)
            if j >= n:
                raise TemplateSyntaxError(line, "string not closed")
            tokens.append(Token("string", "".join(chars), start_line))
            i = j + 1
            continue
        for op in OPERATORS:
            if text.startswith(op, i):
                tokens.append(Token("op", op, start_line))
                i += len(op)
                break
        else:
            raise TemplateSyntaxError(line, "unexpected character %r" % c)
    tokens.append(Token("eof", None, line))
    return tokens


def _directive_rest(text, i):
    """The rest of a preprocessor line from i, with lines ending in a
    backslash joined: (index of its line end, text, lines joined)."""
    parts, joined, n = [], 0, len(text)
    while True:
        end = text.find("\n", i)
        if end < 0:
            end = n
        part = text[i:end]
        if part.endswith("\r"):
            part = part[:-1]
        if part.endswith("\\") and end < n:
            parts.append(part[:-1])
            joined += 1
            i = end + 1
            continue
        parts.append(part)
        return end, " ".join(parts), joined


def _number(text, i, line, tokens):
    n = len(text)
    j = i
    if text.startswith(("0x", "0X"), i):
        j = i + 2
        while j < n and (text[j] in "0123456789abcdefABCDEF"):
            j += 1
        digits, base = text[i + 2:j], 16
    elif text.startswith(("0b", "0B"), i) and i + 2 < n and text[i + 2] in "01":
        j = i + 2
        while j < n and text[j] in "01":
            j += 1
        digits, base = text[i + 2:j], 2
    else:
        while j < n and text[j].isdigit():
            j += 1
        is_float = False
        if j < n and text[j] == ".":
            is_float = True
            j += 1
            while j < n and text[j].isdigit():
                j += 1
        if j < n and text[j] in "eE":
            k = j + 1
            if k < n and text[k] in "+-":
                k += 1
            if k < n and text[k].isdigit():
                is_float = True
                j = k
                while j < n and text[j].isdigit():
                    j += 1
        if is_float:
            value = float(text[i:j])
            if j < n and text[j] in "fFlL":
                j += 1
            tokens.append(Token("float", value, line))
            return _check_end(text, j, line)
        digits = text[i:j]
        base = 8 if len(digits) > 1 and digits[0] == "0" else 10
    if not digits:
        raise TemplateSyntaxError(line, "number without digits")
    try:
        value = int(digits, base)
    except ValueError:
        raise TemplateSyntaxError(line, "bad number '%s'" % text[i:j]) from None
    while j < n and text[j] in "uUlL":
        j += 1
    tokens.append(Token("int", value, line))
    return _check_end(text, j, line)


def _check_end(text, j, line):
    if j < len(text) and _is_ident_char(text[j]):
        raise TemplateSyntaxError(line, "bad number suffix '%s'" % text[j])
    return j
