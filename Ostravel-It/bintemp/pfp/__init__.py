"""Interpreter of binary templates over a byte stream.

``interp.PfpInterp`` runs a template parsed by ``py010parser`` over a
``bitwrap.BitwrappedStream`` and gives back the tree of ``fields`` that
the template declared.
"""

from . import bitwrap, errors, fields, interp  # noqa: F401
