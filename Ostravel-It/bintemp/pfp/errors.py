"""Errors of running a template, each with the template line."""


class TemplateError(Exception):
    def __init__(self, line, message):
        super().__init__("template line %d: %s" % (line, message) if line else message)
        self.line = line
        self.reason = message


class EndOfData(Exception):
    """A read past the end of the data; the interpreter adds the line."""
