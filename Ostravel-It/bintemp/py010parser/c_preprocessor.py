"""Preprocessing of template tokens, between the tokenizer and the parser.

Templates use a small part of the C preprocessor: ``#define`` of constants
and expressions (macros without parameters), ``#undef``, and include guards
and switches with ``#ifdef``, ``#ifndef``, ``#else`` and ``#endif``. Any
other directive in the text that is kept is refused with its line.

A macro is expanded where it is used, with the definitions in force there;
a macro is not expanded again inside its own expansion, as in C. The
number of tokens that expansions make is bounded, so that macros that
double each other cannot fill memory.
"""

from .c_lexer import Token, tokenize
from .errors import TemplateSyntaxError

# Tokens that macro expansions may make in one template.
MAX_EXPANDED_TOKENS = 1 << 18

CONDITIONALS = ("#ifdef", "#ifndef", "#if")


def preprocess(tokens):
    """The tokens with the directives carried out and the macros expanded;
    the "eof" token stays last."""
    return _Preprocessor().run(tokens)


class _Preprocessor:
    def __init__(self):
        self.macros = {}        # name -> body tokens
        self.expanded = 0
        # One entry per open conditional: [line, directive, active before it,
        # this branch active, "#else" seen].
        self.conditions = []

    def active(self):
        return not self.conditions or self.conditions[-1][3]

    def run(self, tokens):
        out = []
        i, n = 0, len(tokens)
        while i < n:
            token = tokens[i]
            if token.kind == "pp":
                has_rest = i + 1 < n and tokens[i + 1].kind == "pptext"
                self.directive(token, tokens[i + 1].value if has_rest else "")
                i += 2 if has_rest else 1
                continue
            if token.kind == "eof":
                if self.conditions:
                    line, name = self.conditions[-1][0], self.conditions[-1][1]
                    raise TemplateSyntaxError(line, "'%s' is not closed by '#endif'" % name)
                out.append(token)
            elif self.active():
                if token.kind == "id" and token.value in self.macros:
                    out.extend(self.expand(token))
                else:
                    out.append(token)
            i += 1
        return out

    def directive(self, token, rest):
        name, line = token.value, token.line
        if name in CONDITIONALS:
            outer = self.active()
            if not outer:
                # Only nesting matters in a part that is left out.
                self.conditions.append([line, name, False, False, False])
                return
            if name == "#if":
                raise TemplateSyntaxError(line, "preprocessor lines ('#if') are not supported; "
                                                "use '#ifdef' or '#ifndef'")
            macro = self.name_of(rest, name, line)
            taken = (macro in self.macros) == (name == "#ifdef")
            self.conditions.append([line, name, True, taken, False])
            return
        if name == "#elif" and (not self.conditions or self.conditions[-1][2]):
            raise TemplateSyntaxError(line, "preprocessor lines ('#elif') are not supported; "
                                            "use '#else' with '#ifdef' or '#ifndef' inside")
        if name in ("#else", "#endif"):
            if not self.conditions:
                raise TemplateSyntaxError(line, "'%s' without '#ifdef' or '#ifndef'" % name)
            if name == "#endif":
                self.conditions.pop()
                return
            condition = self.conditions[-1]
            if condition[4]:
                raise TemplateSyntaxError(line, "a second '#else' for the '%s' on line %d"
                                          % (condition[1], condition[0]))
            condition[4] = True
            condition[3] = condition[2] and not condition[3]
            return
        if not self.active():
            return
        if name == "#define":
            self.define(rest, line)
        elif name == "#undef":
            self.macros.pop(self.name_of(rest, name, line), None)
        else:
            raise TemplateSyntaxError(line, "preprocessor lines ('%s') are not supported" % name)

    @staticmethod
    def name_of(rest, directive, line):
        words = rest.split()
        tokens = tokenize(words[0]) if words else []
        if len(tokens) != 2 or tokens[0].kind not in ("id", "keyword"):
            raise TemplateSyntaxError(line, "'%s' needs a name" % directive)
        return tokens[0].value

    def define(self, rest, line):
        text = rest.lstrip()
        end = 0
        while end < len(text) and (text[end].isalnum() or text[end] == "_"):
            end += 1
        name = text[:end]
        if not name or name[0].isdigit():
            raise TemplateSyntaxError(line, "'#define' needs a name")
        if text[end:end + 1] == "(":
            raise TemplateSyntaxError(line, "macros with parameters ('%s') are not supported" % name)
        try:
            body = tokenize(text[end:])[:-1]
        except TemplateSyntaxError as error:
            raise TemplateSyntaxError(line, "in the definition of '%s': %s" % (name, error.reason)) from None
        self.macros[name] = body

    def expand(self, token):
        """The tokens a macro use stands for, all on the line of the use.
        Worked with an explicit stack, on which a macro's name marks the end
        of its body: the macros being expanded are not expanded again, and a
        long chain of macros naming each other does not exhaust Python's
        own stack."""
        out = []
        work = [token]
        expanding = set()
        macros = self.macros
        while work:
            item = work.pop()
            if type(item) is str:
                expanding.discard(item)
                continue
            self.expanded += 1
            if self.expanded > MAX_EXPANDED_TOKENS:
                raise TemplateSyntaxError(token.line, "the macros expand to more than %d tokens"
                                          % MAX_EXPANDED_TOKENS)
            if item.kind == "id" and item.value in macros and item.value not in expanding:
                expanding.add(item.value)
                work.append(item.value)
                work.extend(reversed(macros[item.value]))
                continue
            out.append(Token(item.kind, item.value, token.line))
        return out
