"""Parser of the C-like binary template notation.

``c_parser.CParser().parse(text)`` turns a template into the tree of
``c_ast``; the interpreter of the ``pfp`` package runs that tree.
"""
