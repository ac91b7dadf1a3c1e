"""Writes the documentation of the scripting classes from SWIG's parse trees.

    classdocs.py OUTPUT_FOLDER LUA_TREE PYTHON_TREE

LUA_TREE and PYTHON_TREE are the XML trees SWIG writes with -xmlout while
generating the Lua and the Python binding from the one interface. Every
class becomes OUTPUT_FOLDER/classes/class_<name>.xml, a compound file with
one "compounddef" (name, description, one "sectiondef" of member functions),
and OUTPUT_FOLDER/ClassDocumentation.qrc lists them under ":/classes/".
Members present in one language only say so.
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
    """{class: {"constructors": [params], "members": {name: (return, params)}}} and the module functions."""
    classes, functions = {}, {}
    root = ET.parse(path).getroot()
    for node in root.iter("class"):
        values = attributes(node)
        name = values.get("sym_name") or values.get("name")
        record = classes.setdefault(name, {"constructors": [], "members": {}})
        for child in node.iter():
            if child.tag == "constructor":
                record["constructors"].append(parameters(child))
            elif child.tag == "cdecl":
                member = attributes(child)
                member_name = member.get("sym_name")
                if not member_name or member.get("kind") != "function" or member_name in HIDDEN_MEMBERS:
                    continue
                record["members"].setdefault(member_name, (return_type(member), parameters(child)))
    class_nodes = set(root.iter("class"))
    inside = set()
    for node in class_nodes:
        inside.update(node.iter("cdecl"))
    for child in root.iter("cdecl"):
        values = attributes(child)
        if child in inside or values.get("kind") != "function" or values.get("storage") == "typedef":
            continue
        name = values.get("sym_name")
        if name and not name.startswith("_"):
            functions.setdefault(name, (return_type(values), parameters(child)))
    return classes, functions


def signature(params):
    return "(" + ", ".join((kind + " " + name).strip() for kind, name in params) + ")"


def file_name(class_name):
    snake = re.sub(r"(?<!^)(?=[A-Z])", "_", class_name).lower()
    return "class_" + snake + ".xml"


def member_xml(name, returned, params, where):
    lines = ['      <memberdef kind="function" prot="public" static="no">',
             "        <type>%s</type>" % escape(returned),
             "        <name>%s</name>" % escape(name),
             "        <argsstring>%s</argsstring>" % escape(signature(params))]
    for kind, declname in params:
        lines.append("        <param><type>%s</type><declname>%s</declname></param>" % (escape(kind), escape(declname)))
    text = ("Returns %s. " % returned if returned else "Returns nothing. ") + where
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
    lines.append("    <detaileddescription><para>%s</para></detaileddescription>" % escape(description))
    lines += ["  </compounddef>", "</doxygen>", ""]
    return "\n".join(lines)


def main():
    output, lua_path, python_path = sys.argv[1:4]
    lua, lua_functions = read_tree(lua_path)
    python, python_functions = read_tree(python_path)
    os.makedirs(os.path.join(output, "classes"), exist_ok=True)
    files = []
    for name in list(lua) + [n for n in python if n not in lua]:
        in_lua, in_python = name in lua, name in python
        records = [r for r in (lua.get(name), python.get(name)) if r]
        constructors = []
        for record in records:
            for params in record["constructors"]:
                text = name + signature(params)
                if text not in constructors:
                    constructors.append(text)
        description = "Scripting class %s of the module korvanith, for %s" % (name, where_text(in_lua, in_python))
        if constructors:
            description += " Made with " + " or ".join(constructors) + "."
        members = []
        names = list((lua.get(name) or {"members": {}})["members"])
        names += [n for n in (python.get(name) or {"members": {}})["members"] if n not in names]
        for member in names:
            lua_member = lua.get(name, {"members": {}})["members"].get(member)
            python_member = python.get(name, {"members": {}})["members"].get(member)
            returned, params = lua_member or python_member
            members.append((member, returned, params, where_text(lua_member is not None, python_member is not None)))
        files.append(file_name(name))
        write(os.path.join(output, "classes", files[-1]), class_xml(name, description, members))

    # The module's own functions, as one more entry of the list.
    members = []
    names = list(lua_functions) + [n for n in python_functions if n not in lua_functions]
    for member in names:
        returned, params = lua_functions.get(member) or python_functions.get(member)
        members.append((member, returned, params, where_text(member in lua_functions, member in python_functions)))
    files.append("module_korvanith.xml")
    write(os.path.join(output, "classes", files[-1]),
          class_xml("korvanith", "The functions of the module korvanith itself.", members))

    qrc = ['<RCC>', '    <qresource prefix="/">']
    qrc += ["        <file>classes/%s</file>" % f for f in files]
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
