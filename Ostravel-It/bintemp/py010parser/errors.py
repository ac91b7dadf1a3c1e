"""Errors of template parsing, each with the template line."""


class TemplateSyntaxError(Exception):
    def __init__(self, line, message):
        super().__init__("template line %d: %s" % (line, message))
        self.line = line
        self.reason = message
