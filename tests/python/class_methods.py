"""The methods a class of the scripting module offers, as help() shows them.

Shared by the checks that draw calls from the classes themselves; each
keeps the methods it wants by name.
"""
import inspect


def public_methods(cls, keep=lambda name: True):
    """(name, parameter names after the object) of each public method of cls
    whose name keep takes and whose signature inspect can read, in name
    order."""
    found = []
    for name, member in inspect.getmembers(cls, callable):
        if name.startswith("_") or not keep(name):
            continue
        try:
            parameters = list(inspect.signature(member).parameters)[1:]
        except (TypeError, ValueError):
            continue
        found.append((name, parameters))
    return found
