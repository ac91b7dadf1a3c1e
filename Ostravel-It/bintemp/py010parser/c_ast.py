"""Tree of a parsed template. Every node carries the template line it
starts on."""


class Node:
    __slots__ = ("line",)
    fields = ()

    def __init__(self, line, *values):
        self.line = line
        for name, value in zip(self.fields, values):
            setattr(self, name, value)

    def __repr__(self):
        inner = ", ".join("%s=%r" % (name, getattr(self, name)) for name in self.fields)
        return "%s(%s)" % (type(self).__name__, inner)


def _node(name, *fields):
    return type(name, (Node,), {"__slots__": fields, "fields": fields})


FileAST = _node("FileAST", "body")

# Types. TypeName names a built-in or declared type; StructDef and EnumDef
# may stand in its place with a body.
TypeName = _node("TypeName", "name")
StructDef = _node("StructDef", "kind", "name", "params", "body")     # kind: "struct" or "union"
Param = _node("Param", "type", "name", "is_ref")
EnumDef = _node("EnumDef", "name", "base", "members")                 # members: [(name, expr or None)]

# Declarations and definitions.
Decl = _node("Decl", "type", "declarators", "local", "const")
Declarator = _node("Declarator", "name", "dims", "bits", "init", "args", "attrs")
Typedef = _node("Typedef", "type", "name", "dims")
TypeDecl = _node("TypeDecl", "type")                                  # "struct A {...};"

# Statements.
Block = _node("Block", "body")
If = _node("If", "cond", "then", "otherwise")
While = _node("While", "cond", "body")
DoWhile = _node("DoWhile", "body", "cond")
For = _node("For", "init", "cond", "step", "body")
Break = _node("Break")
Continue = _node("Continue")
ExprStmt = _node("ExprStmt", "expr")
Empty = _node("Empty")
Switch = _node("Switch", "cond", "cases")                             # cases: [Case] in order
Case = _node("Case", "value", "body")                                 # value None: "default"
Return = _node("Return", "value")                                     # value None: none given

# Functions: FuncDef holds the return type, the parameters (Param) and the body.
FuncDef = _node("FuncDef", "type", "name", "params", "body")

# Expressions.
Constant = _node("Constant", "value")
Name = _node("Name", "name")
Unary = _node("Unary", "op", "operand")
Binary = _node("Binary", "op", "left", "right")
Logical = _node("Logical", "op", "left", "right")
Ternary = _node("Ternary", "cond", "then", "otherwise")
Assign = _node("Assign", "op", "target", "value")
IncDec = _node("IncDec", "op", "target", "prefix")
Call = _node("Call", "name", "args")
Index = _node("Index", "base", "index")
Member = _node("Member", "base", "name")
Cast = _node("Cast", "type", "operand")
Sizeof = _node("Sizeof", "type", "operand")
