"""Importing the scripting API into one's own Python leaves the importing
script's namespace as it was: its __file__, its __package__ and its names."""
import os
import sys

file_before = __file__
package_before = __package__
names_before = dict(globals())

import korvanith  # noqa: E402

problems = []
if __file__ != file_before:
    problems.append("__file__ became %r (was %r)" % (__file__, file_before))
if __package__ != package_before:
    problems.append("__package__ became %r (was %r)" % (__package__, package_before))
if os.path.dirname(os.path.abspath(__file__)) != os.path.dirname(os.path.abspath(file_before)):
    problems.append("the script's folder is no longer its own")
for name, value in list(globals().items()):
    if name in ("korvanith", "names_before", "problems", "name", "value"):
        continue
    if name not in names_before:
        problems.append("name added: %s" % name)
    elif names_before[name] is not value:
        problems.append("name replaced: %s" % name)
for name in names_before:
    if name not in globals():
        problems.append("name removed: %s" % name)
if korvanith.ByteArray().getLength() != 0:
    problems.append("the module does not work")
if problems:
    sys.exit("\n".join(problems))
