"""Writes the documentation of the scripting classes from SWIG's parse trees.

    classdocs.py OUTPUT_FOLDER LUA_TREE PYTHON_TREE DOC_TEXTS

LUA_TREE and PYTHON_TREE are the XML trees SWIG writes with -xmlout while
generating the Lua and the Python binding from the one interface; DOC_TEXTS
is the interface's file of docstrings, which gives every class and member
its text. Every class becomes OUTPUT_FOLDER/classes/class_<name>.xml, a
compound file with one "compounddef" (name, description, one "sectiondef" of
member functions), and OUTPUT_FOLDER/ClassDocumentation.qrc lists them under
":/classes/". Members present in one language only say so.

Nothing is written, and the exit status is 1, when a bound class or member
has no text or a text names nothing that is bound.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

HIDDEN_MEMBERS = {"dummy"}


def attributes(node):
    found = node.find("attributelist")
    if found is None:
        return {}
    return {a.get("name"): a.get("value") for a in found.findall("attribute")}


def script_type(swig_type):
    """The type as a script sees it, one word: string, integer, number, boolean, a class."""
    base = re.sub(r"q\([^)]*\)\.", "", swig_type or "")
    pointer = base.startswith("p.")
    base = base[2:] if pointer else base
    if base in ("char",) and pointer:
        return "string"
    if base in ("BYTE", "unsigned char") and pointer:
        return "bytes"
    if base in ("double", "float"):
        return "number"
    if base == "bool":
        return "boolean"
    if base in ("int", "long", "long long", "unsigned int", "unsigned long", "unsigned long long", "size_t",
                "unsigned char", "char", "short", "INT64", "UINT64", "BYTE", "int32", "int64", "uint64"):
        return "integer"
    if base == "PyObject":
        return "object"
    if base == "void":
        return ""
    return base.replace(" ", "_")


def parameters(node):
    """(type, name) of a function's parameters; a byte pattern's length goes with the pattern."""
    found = node.find("attributelist/parmlist")
    result = []
    if found is None:
        return result
    for parm in found.findall("parm"):
        values = attributes(parm)
        kind = script_type(values.get("type"))
        if not kind:
            continue  # (void)
        if kind == "integer" and result and result[-1][0] == "bytes" and values.get("type") == "size_t":
            continue
        result.append((kind, values.get("name", "")))
    return result


def return_type(values):
    decl = values.get("decl", "")
    tail = decl[decl.rfind(").") + 2:] if ")." in decl else ""
    return script_type(tail + (values.get("type") or ""))


def read_tree(path):
    """{class: {"members": {name: (return, params)}}}, the module functions,
    and the marker classes of the Python proxy text {name: base}.

    Members written in the proxy text of a class (Python's iteration helpers) count as members
    without a declared type."""
    classes, functions, markers = {}, {}, {}
    root = ET.parse(path).getroot()
    for node in root.iter("class"):
        values = attributes(node)
        name = values.get("sym_name") or values.get("name")
        record = classes.setdefault(name, {"members": {}})
        for child in node.iter():
            if child.tag == "cdecl":
                member = attributes(child)
                member_name = member.get("sym_name")
                if not member_name or member.get("kind") != "function" or member_name in HIDDEN_MEMBERS:
                    continue
                record["members"].setdefault(member_name, (return_type(member), parameters(child)))
            elif child.tag == "insert" and attributes(child).get("section") == "python":
                for method in re.findall(r"^\s*def (\w+)\(self\)", attributes(child).get("code", ""), re.M):
                    record["members"].setdefault(method, ("", []))
    class_nodes = set(root.iter("class"))
    inside = set()
    for node in class_nodes:
        inside.update(node.iter("cdecl"))
        inside.update(node.iter("insert"))
    for child in root.iter("cdecl"):
        values = attributes(child)
        if child in inside or values.get("kind") != "function" or values.get("storage") == "typedef":
            continue
        name = values.get("sym_name")
        if name and not name.startswith("_"):
            functions.setdefault(name, (return_type(values), parameters(child)))
    for child in root.iter("insert"):
        values = attributes(child)
        if child in inside or values.get("section") != "python":
            continue
        for marker, base in re.findall(r"^class (\w+)\((\w+)\):", values.get("code", ""), re.M):
            markers[marker] = base
    return classes, functions, markers


def read_texts(path):
    """{name: text} of the docstring file, in its order; a name given twice is an error."""
    texts, problems = {}, []
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            if not line.startswith("%feature"):
                continue
            found = re.match(r'%feature\("docstring"\) ([\w:]+) "([^"\\]*)";\s*$', line)
            if not found:
                problems.append("%s:%d: not of the form %%feature(\"docstring\") name \"text\";" % (path, number))
            elif found.group(1) in texts:
                problems.append("%s:%d: %s has a text already" % (path, number, found.group(1)))
            elif not found.group(2).strip():
                problems.append("%s:%d: the text of %s is empty" % (path, number, found.group(1)))
            else:
                texts[found.group(1)] = found.group(2)
    return texts, problems


# The marker classes of the Python proxy text that the documentation lists, with the members of
# their base class that belong to them; Python's NumberValue and StringValue carry no class text.
MARKER_MEMBERS = {
    "NumberValue": ["getUnsigned", "setUnsigned", "getSigned", "setSigned", "getFloat", "setFloat"],
    "StringValue": ["getString", "setString"],
    "NumberElement": ["getNumberDisplayType", "setNumberDisplayType", "setNumberType", "getNumberType",
                      "setEndianness", "getEndianness", "setSigned", "isSigned"],
    "StringElement": ["getEncoding", "setEncoding", "getBytesPerChar", "getLengthType"],
    "StructureElement": ["getStructure"],
}
UNDESCRIBED_MARKERS = {"NumberValue", "StringValue"}
MODULE = "korvanith"
# The documentation's name of a class where it differs from the binding's.
SHOWN_NAMES = {"KorString": "String"}


def signature(params):
    return "(" + ", ".join((kind + " " + name).strip() for kind, name in params) + ")"


def file_name(class_name):
    snake = re.sub(r"(?<!^)(?=[A-Z])", "_", class_name).lower()
    return "class_" + snake + ".xml"


def member_xml(name, returned, params, text, in_lua, in_python):
    lines = ['      <memberdef kind="function" prot="public" static="no">',
             "        <type>%s</type>" % escape(returned),
             "        <name>%s</name>" % escape(name),
             "        <argsstring>%s</argsstring>" % escape(signature(params))]
    for kind, declname in params:
        lines.append("        <param><type>%s</type><declname>%s</declname></param>" % (escape(kind), escape(declname)))
    text += " " + where_text(in_lua, in_python)
    lines.append("        <detaileddescription><para>%s</para></detaileddescription>" % escape(text))
    lines.append("      </memberdef>")
    return lines


def where_text(in_lua, in_python):
    if in_lua and in_python:
        return "Lua and Python."
    return "Lua only." if in_lua else "Python only."


def class_xml(name, description, members):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             "<doxygen>",
             '  <compounddef kind="class" prot="public">',
             "    <compoundname>%s</compoundname>" % escape(name)]
    if members:
        lines.append('    <sectiondef kind="public-func">')
        for member in members:
            lines.extend(member_xml(*member))
        lines.append("    </sectiondef>")
    lines.append("    <detaileddescription><para>%s</para></detaileddescription>" % escape(description)
                 if description else "    <detaileddescription/>")
    lines += ["  </compounddef>", "</doxygen>", ""]
    return "\n".join(lines)


class Documentation:
    """The classes and functions of both trees with the texts of the docstring file."""

    def __init__(self, lua_path, python_path, texts_path):
        self.lua, self.lua_functions, _ = read_tree(lua_path)
        self.python, self.python_functions, self.markers = read_tree(python_path)
        self.texts, self.problems = read_texts(texts_path)
        self.classes = list(self.lua) + [n for n in self.python if n not in self.lua]
        self.functions = list(self.lua_functions) + [n for n in self.python_functions if n not in self.lua_functions]
        self.check()

    def members(self, name):
        """[(member, returned, params, in_lua, in_python)] of a bound class, Lua's order first."""
        lua = (self.lua.get(name) or {"members": {}})["members"]
        python = (self.python.get(name) or {"members": {}})["members"]
        names = list(lua) + [n for n in python if n not in lua]
        return [(n,) + (lua.get(n) or python.get(n)) + (n in lua, n in python) for n in names]

    def member_text(self, class_name, member):
        return self.texts.get(class_name + "::" + member) or self.texts.get(member)

    def check(self):
        used = set()
        for name in self.classes:
            if name not in self.texts:
                self.problems.append("class %s has no text" % name)
            used.add(name)
            for member, *_ in self.members(name):
                if self.member_text(name, member) is None:
                    self.problems.append("member %s::%s has no text" % (name, member))
                used.add(name + "::" + member)
                if name + "::" + member not in self.texts:
                    used.add(member)
        for name in self.functions:
            if name not in self.texts:
                self.problems.append("function %s has no text" % name)
            used.add(name)
        for marker, members in MARKER_MEMBERS.items():
            base = self.markers.get(marker)
            if base is None:
                self.problems.append("marker class %s is not in the Python binding" % marker)
                continue
            if marker not in UNDESCRIBED_MARKERS:
                used.add(marker)
                if marker not in self.texts:
                    self.problems.append("marker class %s has no text" % marker)
            bound = {m for m, *_ in self.members(base)}
            for member in members:
                if member not in bound:
                    self.problems.append("marker class %s lists %s, which %s does not have" % (marker, member, base))
        used.add(MODULE)
        if MODULE not in self.texts:
            self.problems.append("the module %s has no text" % MODULE)
        for name in self.texts:
            if name not in used:
                self.problems.append("%s has a text but is not bound" % name)

    def class_files(self):
        """[(file name, compound text)] of every class, the marker classes and the module."""
        files = []
        for name in self.classes:
            members = [(m, returned, params, self.member_text(name, m), lua, python)
                       for m, returned, params, lua, python in self.members(name)]
            description = self.texts[name] + " " + where_text(name in self.lua, name in self.python)
            shown = SHOWN_NAMES.get(name, name)
            files.append((file_name(shown), class_xml(shown, description, members)))
        for marker, chosen in MARKER_MEMBERS.items():
            base = self.markers[marker]
            by_name = {m[0]: m for m in self.members(base)}
            members = [(m, by_name[m][1], by_name[m][2], self.member_text(base, m), by_name[m][3], by_name[m][4])
                       for m in chosen]
            description = "" if marker in UNDESCRIBED_MARKERS else self.texts[marker]
            files.append((file_name(marker), class_xml(marker, description, members)))
        members = []
        for name in self.functions:
            returned, params = self.lua_functions.get(name) or self.python_functions.get(name)
            members.append((name, returned, params, self.texts[name], name in self.lua_functions,
                            name in self.python_functions))
        files.append(("module_korvanith.xml", class_xml(MODULE, self.texts[MODULE], members)))
        return files


def main():
    output, lua_path, python_path, texts_path = sys.argv[1:5]
    documentation = Documentation(lua_path, python_path, texts_path)
    if documentation.problems:
        for problem in documentation.problems:
            print("classdocs.py: " + problem, file=sys.stderr)
        sys.exit(1)
    os.makedirs(os.path.join(output, "classes"), exist_ok=True)
    files = documentation.class_files()
    for name, text in files:
        write(os.path.join(output, "classes", name), text)
    qrc = ['<RCC>', '    <qresource prefix="/">']
    qrc += ["        <file>classes/%s</file>" % name for name, _ in files]
    qrc += ['    </qresource>', '</RCC>', '']
    write(os.path.join(output, "ClassDocumentation.qrc"), "\n".join(qrc))


def write(path, text):
    """Writes only a changed file, so that the build redoes only what depends on it."""
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as target:
        target.write(text)


if __name__ == "__main__":
    main()
