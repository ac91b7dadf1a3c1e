"""The documentation step against an interface and its docstrings: a bound
member without a text, or a text of nothing bound, stops it.

    classdocs_test.py SWIG CLASSDOCS_SCRIPT
"""
import os
import subprocess
import sys
import tempfile
import unittest

SWIG, SCRIPT = sys.argv[1], sys.argv[2]

INTERFACE = """%module sample
%include "sample_doc.i"
typedef struct Sample {} Sample;
%extend Sample {
    Sample() { return 0; }
    int count() { return 0; }
#ifdef SWIGPYTHON
    void pythonOnly() {}
    %pythoncode %{
        def items(self):
            return []
    %}
#endif
}
int helper(int number);
#ifdef SWIGPYTHON
%pythoncode %{
class NumberValue(Sample):
    pass
class StringValue(Sample):
    pass
class NumberElement(Sample):
    pass
class StringElement(Sample):
    pass
class StructureElement(Sample):
    pass
%}
#endif
"""

# The marker classes list members of their base class that the sample has not:
# the script is run with them emptied (see Run).
COMPLETE = {
    "sample": "The module.",
    "Sample": "A sample class.",
    "Sample::count": "The number of things. Returns an integer.",
    "Sample::pythonOnly": "Only in Python.",
    "Sample::items": "The items, for a for loop.",
    "helper": "Helps with number.",
    "NumberElement": "Numbers.",
    "StringElement": "Strings.",
    "StructureElement": "Structures.",
}


class ClassDocs(unittest.TestCase):
    def Run(self, texts, extra_lines=""):
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, "sample.i"), "w") as out:
            out.write(INTERFACE)
        with open(os.path.join(folder, "sample_doc.i"), "w") as out:
            for name, text in texts.items():
                out.write('%%feature("docstring") %s "%s";\n' % (name, text))
            out.write(extra_lines)
        for language in ("lua", "python"):
            subprocess.run([SWIG, "-" + language, "-outdir", folder, "-o", os.path.join(folder, language + ".c"),
                            "-xmlout", os.path.join(folder, language + ".xml"), os.path.join(folder, "sample.i")],
                           check=True)
        # The sample's marker classes list none of the real API's members.
        runner = ("import runpy, sys; sys.argv = sys.argv[1:]; sys.path.insert(0, %r); import classdocs;"
                  "classdocs.MODULE = 'sample';"
                  "classdocs.MARKER_MEMBERS = {k: [] for k in classdocs.MARKER_MEMBERS};"
                  "classdocs.main()" % os.path.dirname(SCRIPT))
        output = os.path.join(folder, "out")
        done = subprocess.run([sys.executable, "-c", runner, SCRIPT, output, os.path.join(folder, "lua.xml"),
                               os.path.join(folder, "python.xml"), os.path.join(folder, "sample_doc.i")],
                              capture_output=True, text=True)
        return done, output

    def testEveryMemberGetsItsOwnTextAndLanguages(self):
        done, output = self.Run(COMPLETE)
        self.assertEqual(0, done.returncode, done.stderr)
        with open(os.path.join(output, "classes", "class_sample.xml")) as source:
            text = source.read()
        self.assertIn("The number of things. Returns an integer. Lua and Python.", text)
        self.assertIn("Only in Python. Python only.", text)
        self.assertIn("The items, for a for loop. Python only.", text)
        self.assertIn("A sample class. Lua and Python.", text)
        with open(os.path.join(output, "classes", "module_korvanith.xml")) as source:
            self.assertIn("Helps with number. Lua and Python.", source.read())
        with open(os.path.join(output, "classes", "class_number_value.xml")) as source:
            self.assertIn("<detaileddescription/>", source.read())

    def testMissingAndStrayTextsStopTheStep(self):
        cases = [
            ("Sample::count", None, "member Sample::count has no text"),
            ("Sample::items", None, "member Sample::items has no text"),
            ("Sample", None, "class Sample has no text"),
            ("helper", None, "function helper has no text"),
            ("StringElement", None, "marker class StringElement has no text"),
            ("Sample::gone", "Not there.", "Sample::gone has a text but is not bound"),
            ("Other", "No such class.", "Other has a text but is not bound"),
            ("Sample::count", "", "the text of Sample::count is empty"),
        ]
        for name, text, message in cases:
            with self.subTest(name=name, message=message):
                texts = dict(COMPLETE)
                if text is None:
                    del texts[name]
                else:
                    texts[name] = text
                done, output = self.Run(texts)
                self.assertEqual(1, done.returncode)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(output, "classes")))

    def testATextGivenTwiceOrMisformedStopsTheStep(self):
        for extra, message in [('%feature("docstring") helper "Again.";\n', "helper has a text already"),
                               ('%feature("docstring") count %{ In a block. %}\n', "not of the form")]:
            with self.subTest(message=message):
                done, _ = self.Run(COMPLETE, extra)
                self.assertEqual(1, done.returncode)
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
