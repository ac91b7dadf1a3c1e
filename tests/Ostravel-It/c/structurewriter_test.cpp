/*
 * Checks that a grammar keeps its meaning when it is saved and read again. Nearly all the tests
 * follow one path: XML goes into a Model, is sometimes edited through the C API, is written, and
 * the written text goes into a fresh Model that is compared with the first. The
 * anonymous-namespace helpers turn a model into comparable text: what it maps over given bytes,
 * which settings are own or inherited, or its element names. Expected values are taken after an
 * edit and before the text is read back, because the edited state is what the save has to carry.
 * Many tests repeat their cases with the base before and after the derived structure, and with and
 * without ids.
 */
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "element.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "elementscript.h"
#include "elementstructref.h"
#include "fulldisk.h"
#include "grammarfixture.h"
#include "grammarids.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "logrecorder.h"
#include "mask.h"
#include "memorymapping.h"
#include "results.h"
#include "scripts.h"
#include "resultsexport.h"
#include "structure.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "structurewriter.h"

using grammartest::Model;
using grammartest::Structure;

namespace {

std::string Text(HSTRING string)
{
    const char *text = string ? StringGetUTF8String(string) : nullptr;
    return text ? text : "<none>";
}

// The failure to open is recorded with EXPECT, since the ASSERT macros return without a value and
// so do not compile in a function that returns a string. The caller then carries on with an empty
// text, and its own check on reading or comparing that text is what stops the test.
std::string ReadFile(const std::string &path)
{
    // Binary mode keeps the line endings as they are on disk. Several tests compare the returned
    // text byte for byte with what the writer produced in memory, and a translation of newlines
    // would make equal files look different on a platform that does one.
    FILE *file = fopen(path.c_str(), "rb");
    EXPECT_NE(nullptr, file);
    std::string text;
    char buffer[4096];
    // fread may return fewer bytes than asked for, so exactly count bytes are appended in each
    // round. A file of 5000 bytes arrives as 4096 and then 904, and the next call returns 0 and
    // ends the loop. Zero bytes inside the file are kept, because append is given a length.
    size_t count;
    while (file && (count = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, count);
    if (file) fclose(file);
    return text;
}

// Header, structures in order, their elements and settings; ids excluded.
void ExpectSameModel(HGRAMMAR a, HGRAMMAR b)
{
    // The six header queries have one signature, so a table of function pointers lets one loop
    // compare them. A new header text with the same kind of query needs just one more entry here.
    // Text makes two absent values equal and an absent one different from an empty one.
    RC (*const header[])(HGRAMMAR, HSTRING *) = {GrammarQueryName, GrammarQueryAuthor, GrammarQueryEmail,
                                                 GrammarQueryFileExtension, GrammarQueryUTI, GrammarQueryDescription};
    for (auto query : header) {
        HSTRING x = nullptr, y = nullptr;
        // An ASSERT in a helper returns from the helper alone. The test that called it goes on to
        // its next statement with the failure recorded, so code after a call of ExpectSameModel
        // must not rely on the models being equal.
        ASSERT_EQ(RC_SUCCESS, query(a, &x));
        ASSERT_EQ(RC_SUCCESS, query(b, &y));
        EXPECT_EQ(Text(x), Text(y));
    }
    HSTRUCTURE startA = nullptr, startB = nullptr;
    // The two grammars are separate models with structure objects of their own, so the start nodes
    // cannot be compared by handle. Their names are compared instead, and the loop further down
    // compares the contents of the structures that bear them.
    ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(a, &startA));
    ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(b, &startB));
    HSTRING nameA = nullptr, nameB = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryName(startA, &nameA));
    ASSERT_EQ(RC_SUCCESS, StructureQueryName(startB, &nameB));
    EXPECT_EQ(Text(nameA), Text(nameB));
    int32 countA = 0, countB = 0;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeCount(a, &countA));
    ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeCount(b, &countB));
    // The counts have to be equal before the loop, because one index runs through both grammars.
    // With 3 structures against 2, index 2 would be asked of a grammar that has no such node.
    ASSERT_EQ(countA, countB);
    for (int32 i = 0; i < countA; i++) {
        // Structures are paired by position and not by name, so a save that changed their order
        // fails even when the same structures are present. The structure's name goes into the
        // trace, which makes a failed StructureCompare say where it happened.
        HSTRUCTURE x = nullptr, y = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeByIndex(a, i, &x));
        ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeByIndex(b, i, &y));
        ASSERT_EQ(RC_SUCCESS, StructureQueryName(x, &nameA));
        SCOPED_TRACE(Text(nameA));
        EXPECT_EQ(0, StructureCompare(x, y));
    }
}

}  // namespace

// Five fixtures in two id modes give ten rounds. The text written in one round is checked in three
// ways: its opening lines and ids are searched, a reading must succeed and log nothing beyond the
// tolerated kind of message, and the model that was read must equal the original. Without ids the
// second save must also be the same text as the first.
TEST(GrammarWriter, FixturesReadWriteAndReadAgainToTheSameModel)
{
    for (const char *file : {"png.grammar", "bmp.grammar", "gif.grammar", "zip.grammar", "every-attribute.grammar"}) {
        for (bool ids : {true, false}) {
            SCOPED_TRACE(std::string(file) + (ids ? " with ids" : " without ids"));
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read(ReadFile(std::string(BYTELOUPE_TEST_DATA "/grammars/") + file)));
            std::string written = original.Write(ids);
            // A find result of 0 means that the text begins with this declaration and root tag,
            // where a mere search would accept them further on. The version is therefore expected
            // in the output whatever version the fixture itself states.
            EXPECT_EQ(0u, written.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">"));
            if (ids) {
                EXPECT_NE(std::string::npos, written.find(" id=\""));
            } else {
                // Element and script references exist only in the id form: their
                // targets alone keep an id.
                for (size_t at = written.find(" id=\""); at != std::string::npos; at = written.find(" id=\"", at + 1)) {
                    // The pattern, a space followed by id=", is five characters long, so the value
                    // begins at at + 5 and ends before the next quotation mark. For an attribute
                    // holding 12 the second find stops at the closing quotation mark, the
                    // difference of the two positions is 2, and substr yields "12".
                    std::string id = written.substr(at + 5, written.find('"', at + 5) - (at + 5));
                    // The reference is searched with both of its quotation marks. Without the
                    // closing one, the id 1 would count as referenced by a mention of "id:12", and
                    // an id that nothing needs would go unnoticed.
                    EXPECT_NE(std::string::npos, written.find("\"id:" + id + "\"")) << "unreferenced id " << id;
                }
            }
            // The reading goes into a second Model, so nothing of the first can make up for
            // something the text lacks. The text is added to the failure message because the ids
            // in it differ from run to run and could not be reproduced afterwards.
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(written)) << written;
            // The writer's output passes the schema it is read against.
            for (const LoggedMessage &m : again.recorder.messages)
                if (m.text.find("grammar inconsistency") == std::string::npos) ADD_FAILURE() << m.text << "\n" << written;
            ExpectSameModel(original.grammar, again.grammar);
            if (!ids) {
                EXPECT_EQ(written, again.Write(ids));  // ids are drawn anew by every read
            }
        }
    }
}

// Three outcomes that produce no usable grammar file are checked in turn: no grammar at all, an
// output that refuses writes, and a path that cannot be opened. Each has a result of its own,
// namely success with an empty root tag, RC_XML_WRITE and RC_FILE_OPEN, so callers can tell them
// apart.
TEST(GrammarWriter, WritesTheEnvelopeAloneAndFailsWhenTheOutputFails)
{
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
    ASSERT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_WRITE, nullptr));
    // With neither a grammar nor a version the writer still succeeds, and the root tag carries no
    // version attribute. The expected text below spells that out as a bare self-closed tag after
    // the XML declaration.
    ASSERT_EQ(RC_SUCCESS, GrammarWriteToGio(nullptr, nullptr, gio, true, false));
    DYNAMIC_ARRAY *bytes = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioQueryMemoryArray(gio, &bytes));
    // The string is built from the pointer and the count, so the comparison covers exactly the
    // bytes written and does not depend on a terminating zero after them.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero/>\n", std::string((const char *)bytes->data, bytes->count));
    // The first memory output is destroyed before the same variable receives a new one below.
    // Without this the first handle would be overwritten and could no longer be released.
    ASSERT_EQ(RC_SUCCESS, GioDestroy(gio));

    Model model;
    ASSERT_EQ(RC_SUCCESS, model.Read(ReadFile(BYTELOUPE_TEST_DATA "/grammars/gif.grammar")));
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&gio));  // never opened: every write fails
    EXPECT_EQ(RC_XML_WRITE, GrammarWriteToGio(model.grammar, "1.17", gio, true, false));
    ASSERT_EQ(RC_SUCCESS, GioDestroy(gio));

    HSTRING path = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&path, nullptr, "/nonexistent-folder/out.grammar"));
    // The folder in the path does not exist, so opening the file for writing fails. The grammar's
    // file name is queried afterwards and has to be null still: a save that failed must not make
    // the model believe it now belongs to that path.
    EXPECT_EQ(RC_FILE_OPEN, GrammarWriteToFile(model.grammar, "1.12", path, false));
    HSTRING fileName = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryFileName(model.grammar, &fileName));
    EXPECT_EQ(nullptr, fileName);
    StringDestroy(path);
}

namespace {

// A good save is made first and its bytes are kept, then a second save to the same path is made to
// fail. Two things must hold afterwards: the target still has the bytes of the first save, and it
// is the one visible entry in the folder, so the failed attempt left no temporary file.
TEST(GrammarWriter, FailedSaveOverItselfKeepsTheOldFile)
{
    Model model;
    ASSERT_EQ(RC_SUCCESS, model.Read(ReadFile(BYTELOUPE_TEST_DATA "/grammars/gif.grammar")));
    const char *tmp = getenv("TMPDIR");
    // An unset TMPDIR and an empty one both fall back to /tmp. The six X characters at the end are
    // required by mkdtemp, which replaces them in place. That is why a writable pointer into the
    // string is passed, and why target is put together only after the call.
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/grammarsaveXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&folder[0]));
    const std::string target = folder + "/gif.grammar";
    HSTRING path = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&path, nullptr, target.c_str()));
    ASSERT_EQ(RC_SUCCESS, GrammarWriteToFile(model.grammar, "1.12", path, false));
    const std::string saved = ReadFile(target);
    // The saved text must be well above the 256 that FullDisk is given below. A save of a few
    // bytes could fit and succeed, and the test would then say nothing about a write that fails.
    ASSERT_GT(saved.size(), 1000u);
    {
        // The writing is made and checked in memory: the file's write fails.
        FullDisk full(256);
        // This save asks for another version and for ids, so its text would differ from the first
        // save's. If part of it reached the target, the comparison with saved below would show it.
        // The enclosing braces end FullDisk's life before the file is read again.
        EXPECT_EQ(RC_FILE_WRITE, GrammarWriteToFile(model.grammar, "1.17", path, true));
    }
    EXPECT_EQ(saved, ReadFile(target));
    // The temporary file is gone too.
    DIR *listing = opendir(folder.c_str());
    ASSERT_NE(nullptr, listing);
    std::vector<std::string> names;
    // Names beginning with a dot are passed over, which leaves out the folder's own "." and ".."
    // entries. What remains is compared with a list holding exactly one name, so an additional
    // visible file fails the test as surely as a missing one.
    while (struct dirent *entry = readdir(listing))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(listing);
    EXPECT_EQ(std::vector<std::string>{"gif.grammar"}, names);
    // The file goes first because rmdir removes empty folders only. Were the order reversed, the
    // folder would stay behind in the temporary directory after the run.
    unlink(target.c_str());
    rmdir(folder.c_str());
    StringDestroy(path);
}

}  // namespace

// Grammars the reader has to make sense of on its own: each reads, writes and
// reads again to the same model, and written without ids it is written the
// same way twice.
TEST(GrammarWriter, OddGrammarsReadWriteAndReadAgainToTheSameModel)
{
    // A case below holds just the grammar element. This opening and the closing rero tag are added
    // around it when it is read, so the cases differ in nothing but what they are about.
    const char *const head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n";
    const char *const cases[] = {
        // A start at id 0 refers to no structure of the file.
        "<grammar name=\"G\" start=\"id:0\"><structure name=\"Main\" id=\"1\">"
        "<number name=\"Head\" id=\"2\" type=\"integer\" length=\"1\"/></structure></grammar>",
        // A start at the id of an element, referred to before and after it.
        "<grammar name=\"G\" start=\"id:2\"><structure name=\"Main\" id=\"1\">"
        "<number name=\"Head\" id=\"2\" type=\"integer\" length=\"1\"/>"
        "<structref name=\"Again\" id=\"3\" structure=\"id:2\"/></structure></grammar>",
        // A number of length 0 (a constant, as "2 - 2" is) is one byte long.
        "<grammar name=\"G\" start=\"id:1\"><structure name=\"Main\" id=\"1\">"
        "<number name=\"Zero\" id=\"2\" type=\"integer\" length=\"0\"/>"
        "<number name=\"Sum\" id=\"3\" type=\"integer\" length=\"2 - 2\"/></structure></grammar>",
        // Main is read before its base; Derived, which extends Main, gets
        // Main's copy of Inner whether the file lists that copy or not.
        "<grammar name=\"G\" start=\"id:1\"><structure name=\"Main\" id=\"1\" extends=\"id:3\">"
        "<structure name=\"Inner\" id=\"2\"/></structure>"
        "<structure name=\"Derived\" id=\"5\" extends=\"id:1\"/>"
        "<structure name=\"Base\" id=\"3\"><structure name=\"Inner\" id=\"4\">"
        "<binary name=\"B\" id=\"6\" length=\"1\"/></structure></structure></grammar>",
        // The same with Derived read before Main.
        "<grammar name=\"G\" start=\"id:1\"><structure name=\"Derived\" id=\"5\" extends=\"id:1\"/>"
        "<structure name=\"Main\" id=\"1\" extends=\"id:3\"><structure name=\"Inner\" id=\"2\"/></structure>"
        "<structure name=\"Base\" id=\"3\"><structure name=\"Inner\" id=\"4\">"
        "<binary name=\"B\" id=\"6\" length=\"1\"/></structure></structure></grammar>",
        // Limits on every kind that reads them, also where the mapper does not look at them.
        "<grammar name=\"G\" start=\"id:1\"><structure name=\"Main\" id=\"1\">"
        "<binary name=\"B\" id=\"2\" length=\"1\" minval=\"0A\" maxval=\"FF\"/>"
        "<string name=\"S\" id=\"3\" type=\"zero-terminated\" minval=\"a\" maxval=\"z\"/>"
        "<offset name=\"P\" id=\"4\" length=\"1\" references=\"id:1\" minval=\"-2\" maxval=\"7\"/>"
        "<grammarref name=\"G\" id=\"5\" minval=\"0\" maxval=\"9\"/>"
        "<scriptelement name=\"E\" id=\"6\" minval=\"x\"/></structure></grammar>",
    };
    // Each grammar is read, written and read again in both id modes. With ids, the comparison of
    // the two models is the whole check. Without them the second save must also equal the first,
    // so whatever the reader decided about an odd input has to be settled by the first reading.
    for (const char *grammar : cases) {
        for (bool ids : {true, false}) {
            SCOPED_TRACE(std::string(grammar) + (ids ? " with ids" : " without ids"));
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read(std::string(head) + grammar + "</rero>\n"));
            const std::string written = original.Write(ids);
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(written)) << written;
            ExpectSameModel(original.grammar, again.grammar);
            if (!ids) {
                EXPECT_EQ(written, again.Write(ids));
            }
        }
    }
}

namespace {

// "name name^ ..." of a structure's elements; "^" marks one that overrides the
// base element of its name.
std::string Overrides(HSTRUCTURE structure)
{
    // The result is a compact picture of order and linkage that can be compared as one string. For
    // elements Other and Bytes, of which the second overrides the base's Bytes, the text is "Other
    // Bytes^". A parent is asked for on each element, and a null one means an own element.
    int32 count = 0;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementCount(structure, &count));
    std::string text;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr, *base = nullptr;
        HSTRING name = nullptr, baseName = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, i, &element));
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryName(element, &name));
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryParent(element, &base));
        text += (text.empty() ? "" : " ") + Text(name);
        if (base) {
            EXPECT_EQ(RC_SUCCESS, StructureElementQueryName(base, &baseName));
            // Normally an element and the one it overrides share a name, and a bare "^" is enough.
            // If the names differ, the base's name follows the mark, as in "N^M", so a link to the
            // wrong base element does not look like a proper override.
            text += Text(baseName) == Text(name) ? "^" : "^" + Text(baseName);
        }
    }
    return text;
}

}  // namespace

// A structure that extends another may list the base's elements in another
// order than the base has them, or put its own elements between them: before
// or after its base in the file, it reads with each base element overridden
// once where the file puts it, and reads back from its writing the same.
TEST(GrammarWriter, DerivedElementsInAnotherOrderThanTheBaseReadBackAsWritten)
{
    // The two XML fragments are the contents of Base and of Derived, to which the loop adds the
    // enclosing structure tags. The last field is the text Overrides must give for Derived, both
    // after the first reading and after reading a save.
    struct Case {
        const char *what;
        const char *base;
        const char *derived;
        const char *elements;
    };
    // In the second case Base has A and B while Derived lists X and B. The copy of A that the file
    // does not list comes first, X stays before B, and the result is "A^ X B^". In the sixth case
    // the name Bytes returns on a number although the base has a binary, so no link is made and
    // the text has no "^".
    const Case cases[] = {
        {"a base element after an own one", "<binary name='Bytes' length='1'/>",
         "<binary name='Other' length='1'/><binary name='Bytes' length='2'/>", "Other Bytes^"},
        {"an own element between base elements", "<binary name='A' length='1'/><binary name='B' length='1'/>",
         "<binary name='X' length='1'/><binary name='B' length='2'/>", "A^ X B^"},
        {"base elements swapped", "<binary name='A' length='1'/><binary name='B' length='1'/>",
         "<binary name='B' length='2'/><binary name='A' length='3'/>", "B^ A^"},
        {"a nested structure after an own element",
         "<structure name='N'><binary name='b' length='1'/></structure><binary name='c' length='1'/>",
         "<binary name='c' length='2'/><structure name='N'><binary name='b' length='3'/></structure>", "c^ N^"},
        {"a structure reference after an own element", "<structref name='R' structure='Base'/>",
         "<binary name='X' length='1'/><structref name='R' structure='Derived'/>", "X R^"},
        {"a base element's name on another kind", "<binary name='Bytes' length='1'/>",
         "<binary name='Other' length='1'/><number name='Bytes' type='integer' length='2'/>", "Other Bytes"},
        {"copies of base elements after an own element",
         "<structure name='Inner'/><binary name='B' length='1'/>",
         "<binary name='A' length='1'/><structure name='Inner'/><binary name='B' length='1'/>", "A Inner^ B^"},
        {"an own element after copies of base elements, more than the structure lists",
         "<binary name='P' length='1'/><binary name='Q' length='1'/><binary name='R' length='1'/>",
         "<binary name='A' length='1'/>", "P^ Q^ R^ A"},
    };
    for (const Case &c : cases) {
        // The same two structures are read in both orders. With the base later, the reader meets
        // Derived before it knows which elements it inherits, and the outcome has to be the same
        // as in the easy order.
        for (bool baseFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (baseFirst ? ", base first" : ", base later"));
            const std::string base = std::string("<structure name='Base'>") + c.base + "</structure>";
            const std::string derived = std::string("<structure name='Derived' extends='Base'>") + c.derived +
                                        "</structure>";
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'>"
                                                "<grammar name='G' start='Derived'>" +
                                                (baseFirst ? base + derived : derived + base) + "</grammar></rero>"));
            // The first reading is checked before anything is written. A mistake in how the reader
            // places the copies is thus reported here, and not mistaken for a mistake of the
            // writer further down.
            EXPECT_EQ(c.elements, Overrides(Structure(original.grammar, "Derived")));
            for (bool ids : {true, false}) {
                SCOPED_TRACE(ids ? "with ids" : "without ids");
                const std::string written = original.Write(ids);
                Model again;
                ASSERT_EQ(RC_SUCCESS, again.Read(written)) << written;
                EXPECT_EQ(c.elements, Overrides(Structure(again.grammar, "Derived"))) << written;
                if (!ids) {
                    EXPECT_EQ(written, again.Write(ids));  // ids are drawn anew by every read
                }
            }
        }
    }
}

namespace {

// The text export of what the grammar maps over the bytes.
std::string MapText(HGRAMMAR grammar, const std::vector<uint8> &bytes) { return MappingText(grammar, bytes); }

// "S|E|X|M name start+length value" per result of mapping bytes with the
// grammar, in creation order, the root left out.
std::vector<std::string> MappingOf(HGRAMMAR grammar, const std::vector<uint8> &bytes)
{
    // Results are fetched from last to first and then reversed, so that the lines stand in
    // creation order. Positions and lengths are counted in bits: an 8-byte float F at the start of
    // the data begins its line with "E F 0+64 ". The log is declared before the mapping and is
    // therefore destroyed after it.
    LogRecorder log;
    MemoryMapping mapping(grammar, bytes, log);
    std::vector<std::string> lines;
    // When there is no mapper the result is an empty list and not a failure. A test that has to be
    // sure something was mapped therefore checks the size or the contents of the list as well, as
    // the float tests below do.
    if (!mapping.mapper) return lines;
    bool failed = false;
    EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr));
    std::vector<HPARSINGRESULT> chain;
    HPARSINGRESULT current = nullptr, root = nullptr;
    bool exists = false;
    // A null current result asks for the last one, and exists says whether there was one. The loop
    // moves on through a separate variable because the current handle is still needed as the
    // argument of the call that finds its predecessor.
    EXPECT_EQ(RC_SUCCESS, ResultsQueryPrev(mapping.results, nullptr, &current, &exists));
    while (exists) {
        chain.push_back(current);
        HPARSINGRESULT previous = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsQueryPrev(mapping.results, current, &previous, &exists));
        current = previous;
    }
    std::reverse(chain.begin(), chain.end());
    EXPECT_EQ(RC_SUCCESS, ResultsQueryRootResult(mapping.results, &root));
    // One string object receives the conversions of all the values. Text copies its contents into
    // shown at once, so a later conversion cannot change a line that is finished, and the object
    // is destroyed once after the loop.
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreate(&text, nullptr));
    for (HPARSINGRESULT result : chain) {
        // The root is recognised by its handle and left out. It would otherwise add a line to
        // every comparison without saying anything about the elements under test.
        if (result == root) continue;
        RESULT_TYPE type = RESULT_MULTI;
        HSTRING name = nullptr;
        int64 start = 0, length = 0;
        HVALUE value = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultQueryType(result, &type));
        EXPECT_EQ(RC_SUCCESS, ResultQueryName(result, &name));
        EXPECT_EQ(RC_SUCCESS, ResultQueryStartBits(result, &start));
        EXPECT_EQ(RC_SUCCESS, ResultQueryLengthBits(result, &length));
        EXPECT_EQ(RC_SUCCESS, ResultQueryValue(result, &value));
        std::string shown;
        // The value is shown in hexadecimal whatever display the element has, so these lines
        // compare values and not display settings. A result without a value leaves shown empty,
        // and its line ends in a space. Callers that match the beginning of a line include that
        // space, as in "E V ".
        if (value && ValueConvertToString(value, text, NUMBER_DISPLAY_HEX) == RC_SUCCESS) shown = Text(text);
        // Structure starts, structure ends and masks have letters of their own, and the remaining
        // result types share "E". A change from one of those other types to another is therefore
        // not visible in these lines.
        const char *kind = type == RESULT_STRUCTURE_START_TYPE ? "S"
                           : type == RESULT_STRUCTURE_END_TYPE ? "X"
                           : type == RESULT_MASK_TYPE          ? "M"
                                                               : "E";
        lines.push_back(std::string(kind) + " " + Text(name) + " " + std::to_string(start) + "+" +
                        std::to_string(length) + " " + shown);
    }
    EXPECT_EQ(RC_SUCCESS, StringDestroy(text));
    return lines;
}

// Saved with and without ids, the model reads back without a message, maps
// the bytes as mapped and saves the same again.
void ExpectSavesReadBackQuietlyAndMap(Model &original, const std::vector<uint8> &bytes,
                                      const std::vector<std::string> &mapped)
{
    // The caller hands in the mapping it expects, taken from the edited original. Both id modes
    // are run against it, and three things must hold in each: reading the save logs no message,
    // the new model maps the bytes to the same lines, and its own save is the same text again.
    for (bool ids : {true, false}) {
        SCOPED_TRACE(ids ? "with ids" : "without ids");
        const std::string saved = original.Write(ids);
        Model again;
        ASSERT_EQ(RC_SUCCESS, again.Read(saved)) << saved;
        for (const LoggedMessage &message : again.recorder.messages) ADD_FAILURE() << message.text << "\n" << saved;
        EXPECT_EQ(mapped, MappingOf(again.grammar, bytes)) << saved;
        EXPECT_EQ(saved, again.Write(ids));
    }
}

}  // namespace

// A number's minimum, maximum and fixed values count in the signedness the
// number has in effect: its own, its base element's or its structure's. The
// writer leaves out a signedness the number inherits, so a grammar maps the
// same as written by hand, once saved and once read back; each value is
// written as the number it is in that signedness, and written the same again.
TEST(GrammarWriter, NumberValuesFollowTheSignednessInEffectThroughASave)
{
    // The data are big-endian. 5 is 00 00 00 05, the integer -1 is four bytes FF, and the float
    // -1.0 has the bits BF800000. The same -1 thus has two quite different byte forms, and each
    // case has to be given the one that fits its number type.
    const std::vector<uint8> five = {0, 0, 0, 5}, minusOne = {0xFF, 0xFF, 0xFF, 0xFF},
                             minusOneFloat = {0xBF, 0x80, 0, 0};
    // With mustmatch set, a number outside its limits or unlike its fixed values does not appear
    // in the results, so the maps field tells whether the value was understood as intended. The
    // written field is a piece of the save's text that shows the value in the signedness in
    // effect.
    struct Case {
        const char *what;
        const char *base;  // the structure Base, or none
        const char *main;  // the elements of Main, the start structure
        const char *mainSigned;
        std::vector<uint8> bytes;
        bool maps;            // "V" is in the results
        const char *written;  // what the writing says of the value
    };
    // A signed minimum of -1 lets 5 through, and a signed maximum of -3 does not. In an unsigned
    // number -1 stands for the 64 bits all set, 18446744073709551615, and 5 lies far below that
    // minimum, so V is missing. For floats, -1.0 is above a minimum of -1.5 but also above a
    // maximum of -1.5, which gives true and then false.
    const Case cases[] = {
        {"minimum, signed structure", nullptr,
         "<number name='V' type='integer' length='4' minval='-1' mustmatch='yes'/>", "yes", five, true,
         "minval=\"-1\""},
        {"maximum, signed structure", nullptr,
         "<number name='V' type='integer' length='4' maxval='-3' mustmatch='yes'/>", "yes", five, false,
         "maxval=\"-3\""},
        {"minimum, own signedness equal to the structure's", nullptr,
         "<number name='V' type='integer' length='4' signed='yes' minval='-1' mustmatch='yes'/>", "yes", five, true,
         "minval=\"-1\""},
        {"maximum, own signedness equal to the structure's", nullptr,
         "<number name='V' type='integer' length='4' signed='yes' maxval='-3' mustmatch='yes'/>", "yes", five, false,
         "maxval=\"-3\""},
        {"fixed value, own signedness equal to the structure's", nullptr,
         "<number name='V' type='integer' length='4' signed='yes' mustmatch='yes'>"
         "<fixedvalue name='minus one' value='-1'/></number>",
         "yes", minusOne, true, "value=\"-1\""},
        {"fixed value, signed structure", nullptr,
         "<number name='V' type='integer' length='4' mustmatch='yes'><fixedvalue name='minus one' value='-1'/></number>",
         "yes", minusOne, true, "value=\"-1\""},
        {"fixed value in its unsigned hexadecimal form, signed number", nullptr,
         "<number name='V' type='integer' length='4' signed='yes' mustmatch='yes'>"
         "<fixedvalue name='minus one' value='0xFFFFFFFFFFFFFFFF'/></number>",
         "no", minusOne, true, "value=\"-1\""},
        {"fixed value attribute, signed structure", nullptr,
         "<number name='V' type='integer' length='4' fixedval='-1' mustmatch='yes'/>", "yes", minusOne, true,
         "value=\"-1\""},
        {"unsigned minimum, own signedness in a signed structure", nullptr,
         "<number name='V' type='integer' length='4' signed='no' minval='-1' mustmatch='yes'/>", "yes", five, false,
         "minval=\"18446744073709551615\""},
        {"minimum, signed base element", "<number name='V' type='integer' length='4' signed='yes'/>",
         "<number name='V' type='integer' length='4' minval='-1' mustmatch='yes'/>", "no", five, true,
         "minval=\"-1\""},
        {"maximum, signed base element", "<number name='V' type='integer' length='4' signed='yes'/>",
         "<number name='V' type='integer' length='4' maxval='-3' mustmatch='yes'/>", "no", five, false,
         "maxval=\"-3\""},
        {"fixed value, signed base element", "<number name='V' type='integer' length='4' signed='yes'/>",
         "<number name='V' type='integer' length='4' mustmatch='yes'><fixedvalue name='minus one' value='-1'/></number>",
         "no", minusOne, true, "value=\"-1\""},
        {"float fixed value, signed structure", nullptr,
         "<number name='V' type='float' length='4' mustmatch='yes'><fixedvalue name='minus one' value='-1'/></number>",
         "yes", minusOneFloat, true, "value=\"-1.0"},
        {"float minimum, signed structure", nullptr,
         "<number name='V' type='float' length='4' minval='-1.5' mustmatch='yes'/>", "yes", minusOneFloat, true,
         "minval=\"-1.5"},
        {"float maximum, unsigned structure", nullptr,
         "<number name='V' type='float' length='4' maxval='-1.5' mustmatch='yes'/>", "no", minusOneFloat, false,
         "maxval=\"-1.5"},
    };
    for (const Case &c : cases) {
        for (bool baseFirst : {true, false}) {
            // Without a Base structure there is nothing whose position could change, so the second
            // round would repeat the first. It is skipped here, and the trace leaves out the file
            // order for the same cases.
            if (!c.base && !baseFirst) continue;
            SCOPED_TRACE(std::string(c.what) + (!c.base ? "" : baseFirst ? ", base first" : ", base later"));
            // The null check comes before the field is used, because adding a null pointer to a
            // string is undefined. An absent base turns into an empty text, so both ways of
            // joining base and main below still work.
            const std::string base = c.base ? std::string("<structure name='Base'>") + c.base + "</structure>" : "";
            const std::string main = std::string("<structure name='Main' signed='") + c.mainSigned + "'" +
                                     (c.base ? " extends='Base'>" : ">") + c.main + "</structure>";
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'>"
                                                "<grammar name='G' start='Main'>" +
                                                (baseFirst ? base + main : main + base) + "</grammar></rero>"));
            const std::string mapped = MapText(original.grammar, c.bytes);
            // The text export is searched for the number's name, which appears when the number was
            // mapped. The result is compared with the expected flag, so cases that must not map
            // are checked as firmly as those that must.
            EXPECT_EQ(c.maps, mapped.find("V") != std::string::npos) << mapped;
            for (bool ids : {true, false}) {
                SCOPED_TRACE(ids ? "with ids" : "without ids");
                const std::string written = original.Write(ids);
                EXPECT_NE(std::string::npos, written.find(c.written)) << written;
                Model again;
                ASSERT_EQ(RC_SUCCESS, again.Read(written)) << written;
                // The whole text export is compared, not just the presence of V. A value that is
                // accepted for another reason or shown in another form after the reading differs
                // here.
                EXPECT_EQ(mapped, MapText(again.grammar, c.bytes)) << written;
                if (!ids) {
                    EXPECT_EQ(written, again.Write(ids));  // ids are drawn anew by every read
                }
            }
        }
    }
}

// A later change of the signedness a number inherits gives its values the
// meaning of their bits in the new signedness, as it does to the bytes the
// number reads: the minimum -1 of a signed structure is the largest number
// once the structure is unsigned, mapped, written and read back as such.
TEST(GrammarWriter, NumberValuesFollowALaterChangeOfTheInheritedSignedness)
{
    // The number 5 passes the minimum -1 while the structure is signed. After the change to
    // unsigned the stored bits are read as 18446744073709551615, 5 is below that, and V vanishes
    // from the mapping. The save must then carry the large number, since -1 under an unsigned
    // structure is no longer what the model means.
    const std::vector<uint8> five = {0, 0, 0, 5};
    Model original;
    ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='Main'>"
                                        "<structure name='Main' signed='yes'><number name='V' type='integer' "
                                        "length='4' minval='-1' mustmatch='yes'/></structure></grammar></rero>"));
    EXPECT_NE(std::string::npos, MapText(original.grammar, five).find("V: 5"));
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultSigned(Structure(original.grammar, "Main"), SIGNED_TYPE_UNSIGNED));
    const std::string mapped = MapText(original.grammar, five);
    EXPECT_EQ(std::string::npos, mapped.find("V")) << mapped;
    const std::string written = original.Write(false);
    EXPECT_NE(std::string::npos, written.find("minval=\"18446744073709551615\"")) << written;
    Model again;
    ASSERT_EQ(RC_SUCCESS, again.Read(written)) << written;
    EXPECT_EQ(mapped, MapText(again.grammar, five));
    EXPECT_EQ(written, again.Write(false));
}

namespace {

// The value V of the grammar's structure Main holds as minimum, maximum or
// first fixed value.
HVALUE LimitOrFixedValue(HGRAMMAR grammar, const std::string &where)
{
    // The helper looks at the first element of Main, so a grammar used with it must list V before
    // anything else there. Any text other than "minval" and "maxval" selects the first fixed
    // value. The callers read the returned value and do not destroy it.
    STRUCTURE_ELEMENT *element = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(Structure(grammar, "Main"), 0, &element));
    HVALUE value = nullptr;
    const RC rc = where == "minval"   ? StructureElementQueryMinValue(element, &value)
                  : where == "maxval" ? StructureElementQueryMaxValue(element, &value)
                                      : StructureElementQueryFixedValueByIndex(element, 0, &value);
    EXPECT_EQ(RC_SUCCESS, rc);
    return value;
}

// The result starts as NaN, which compares unequal to every number. If the query fails or the
// value is missing, a later comparison with 1.5 fails too, in addition to the failure recorded
// here.
double FloatOf(HVALUE value)
{
    double number = NAN;
    EXPECT_NE(nullptr, value);
    if (value) {
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberFloat(value, &number));
    }
    return number;
}

}  // namespace

// A float minimum, maximum or fixed value reads back from a saved grammar as
// the same double, in every display and at either width, and the next save
// writes the same text. Values are written in the decimal text form where it
// reads back as the number, otherwise in the shortest text that does. Data
// that the value matched still matches.
TEST(GrammarWriter, FloatValuesReadBackTheSameThroughSaves)
{
    // The first text goes into the grammar as it is, and the second is the exact attribute text
    // expected in the save. Where the second is null, the save's text is left open and just the
    // round trip to the same double is checked.
    struct Case {
        const char *text;     // as written by hand
        const char *written;  // what a save writes (null: not looked at)
    };
    // The plain form has six decimals. For 1.5 it is 1.500000, which reads back as 1.5 and is
    // kept. For 1.23456789 six decimals would give 1.234568, another number, so the longer text is
    // expected. 1e-5 still fits as 0.000010, while 9.9999996e-6 would be rounded to that same text
    // and therefore needs its exponent form.
    const Case cases[] = {
        {"1.5", "1.500000"},
        {"1.23456789", "1.23456789"},
        {"0.1234567", "0.1234567"},
        {"0.12345675", "0.12345675"},
        {"3.1415927410125732", "3.1415927410125732"},
        {"0.1", "0.100000"},
        {"-0", "-0.000000"},
        {"1e299", nullptr},
        {"1e300",
         "10000000000000000525047602552044202487044685811081591549158541155118024579889081957863713750804478640437"
         "04443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970"
         "799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.000000"},
        {"-1e300", nullptr},
        {"1.7976931348623157e308", nullptr},
        {"-1.7976931348623157e308", nullptr},
        {"3.4028234663852886e38", nullptr},
        {"1e-5", "0.000010"},
        {"9.9999996e-6", "9.9999996e-06"},
        {"9.999999999999999e-06", "9.999999999999999e-06"},
        {"1.0000001e-5", "1.0000001e-05"},
        {"1.1754943508222875e-38", "1.1754943508222875e-38"},
        {"1.401298464324817e-45", "1.401298464324817e-45"},
        {"2.2250738585072014e-308", "2.2250738585072014e-308"},
        {"2.225073858507201e-308", "2.225073858507201e-308"},
        {"4.9e-324", "4.940656e-324"},
        {"-4.9e-324", "-4.940656e-324"},
    };
    const char *const displays[] = {"decimal", "exponent", "hex", "octal", "binary"};
    // A case is run at two lengths, with five displays and in three places for the value, which
    // makes 30 grammars. The display must not influence how a limit is saved, so the expected text
    // is the same for all of them.
    for (const Case &c : cases) {
        // The reference number comes from the same text that goes into the grammar. The reader's
        // result is later compared with it bit for bit, so the grammar's own number parsing is
        // held to what strtod makes of the text.
        const double number = strtod(c.text, nullptr);
        for (int length : {4, 8}) {
            // The number as the data hold it, big-endian.
            std::vector<uint8> bytes(length);
            // The bits are copied with memcpy, which is the defined way to look at the
            // representation of a floating-point number. A 4-byte number is narrowed to float
            // first and its 32 bits are placed in the low half of the 64-bit variable, so one loop
            // below can write out both lengths.
            uint64 bits = 0;
            if (length == 8) {
                memcpy(&bits, &number, 8);
            } else {
                const float narrow = (float)number;
                uint32 narrowBits = 0;
                memcpy(&narrowBits, &narrow, 4);
                bits = narrowBits;
            }
            // The most significant byte comes first, to match the endian attribute of the element.
            // For 1.5 in 4 bytes the bits are 3FC00000, the shifts are 24, 16, 8 and 0, and the
            // bytes become 3F C0 00 00.
            for (int i = 0; i < length; i++) bytes[i] = (uint8)(bits >> (8 * (length - 1 - i)));
            // A limit is a double even when the data hold a 4-byte float. 1.5 survives the
            // narrowing, so data holding it must match the limit 1.5. 0.1 does not: the nearest
            // float is a different number when widened again, and no match may be demanded.
            const bool held = length == 8 || (double)(float)number == number;
            for (const char *display : displays) {
                for (const std::string where : {"minval", "maxval", "fixedvalue"}) {
                    SCOPED_TRACE(std::string(c.text) + ", " + std::to_string(length) + " bytes, " + display + ", " +
                                 where);
                    std::string element = std::string("<number name='V' type='float' endian='big' mustmatch='yes' "
                                                      "length='") + std::to_string(length) + "' display='" + display +
                                          "'";
                    // A fixed value is a child tag, whereas a minimum or maximum is an attribute.
                    // The element is therefore finished in two different ways, closed around its
                    // child in one case and closed at once in the other.
                    element += where == "fixedvalue" ? std::string("><fixedvalue name='it' value='") + c.text +
                                                          "'/></number>"
                                                    : " " + where + "='" + c.text + "'/>";
                    Model original;
                    ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'><grammar "
                                                        "name='G' start='Main'><structure name='Main'>" +
                                                        element + "</structure></grammar></rero>"));
                    const double read = FloatOf(LimitOrFixedValue(original.grammar, where));
                    // The comparison is of bytes and not by ==, because -0 and 0 are equal as
                    // numbers. One of the cases is "-0", and the loss of its sign has to be
                    // noticed.
                    ASSERT_EQ(0, memcmp(&number, &read, sizeof read));
                    const std::vector<std::string> mapped = MappingOf(original.grammar, bytes);
                    if (held) {
                        ASSERT_LE(2u, mapped.size());
                        // Main holds nothing but V, so the first line belongs to the structure and
                        // the second to the number. Calling rfind with position 0 can match at the
                        // beginning only, which makes this a test for the prefix without a search
                        // through the rest of the line.
                        EXPECT_EQ(0u, mapped[1].rfind("E V ", 0)) << mapped[1];
                    }

                    const std::string first = original.Write(false);
                    // The attribute is called value for a fixed value and has the name of the
                    // limit otherwise. The quotation marks on both sides of the expected number
                    // make it the complete attribute text, so 1.5000001 would not pass for
                    // 1.500000.
                    const std::string name = (where == "fixedvalue" ? "value" : where) + "=\"";
                    if (c.written) {
                        EXPECT_NE(std::string::npos, first.find(name + c.written + "\"")) << first;
                    }
                    Model again;
                    ASSERT_EQ(RC_SUCCESS, again.Read(first)) << first;
                    const double readBack = FloatOf(LimitOrFixedValue(again.grammar, where));
                    // The value read back is compared with what the first reading gave, again by
                    // its bytes. The next two checks extend this to the text of the second save
                    // and to the mapping, so the value cannot drift a little with every save.
                    EXPECT_EQ(0, memcmp(&read, &readBack, sizeof read)) << first;
                    EXPECT_EQ(first, again.Write(false));
                    EXPECT_EQ(mapped, MappingOf(again.grammar, bytes)) << first;
                }
            }
        }
    }
}

// A script may set a locale whose decimal mark is a comma while grammars are
// read, written and shown on any thread: the engine's numbers keep the point
// (a comma locale is compiled for the test where the system has none).
TEST(GrammarWriter, FloatValuesKeepTheirDecimalPointWhateverTheLocale)
{
    // Calling setlocale with a null pointer changes nothing and returns the name of the current
    // locale. The name is copied into a string because later calls of setlocale may overwrite the
    // memory it is returned in.
    const std::string saved = setlocale(LC_ALL, nullptr);
    bool comma = setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (!comma && access("/usr/share/i18n/locales/de_DE", R_OK) == 0) {
        // The process id makes the folder name differ between test programs running at the same
        // time. The locale is compiled into it, and LOCPATH has to be set before the next
        // setlocale call, since that is when the C library looks for the locale's files.
        const std::string folder = ::testing::TempDir() + "comma-locale-" + std::to_string(getpid());
        if (mkdir(folder.c_str(), 0700) == 0 &&
            system(("localedef -i de_DE -f UTF-8 " + folder + "/de_DE.UTF-8 >/dev/null 2>&1").c_str()) == 0) {
            setenv("LOCPATH", folder.c_str(), 1);
            comma = setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        }
    }
    // Having the locale's name accepted is not enough, so its decimal mark is checked as well. The
    // previous locale is put back before the skip, because GTEST_SKIP returns from the test at
    // once and the tests that follow run in the same process.
    if (!comma || localeconv()->decimal_point[0] != ',') {
        setlocale(LC_ALL, saved.c_str());
        GTEST_SKIP() << "no locale with a decimal comma";
    }
    ASSERT_EQ(1.5, strtod("1,5", nullptr));  // the locale really is in force

    Model original;
    // From here until the locale is restored the results are only collected in variables. A fatal
    // assertion in between would return early and leave the comma locale in force for the tests
    // after this one. For the same reason the later steps are made conditional on the reading
    // having succeeded.
    const RC read = original.Read(
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='Main'><structure name='Main'>"
        "<number name='V' type='float' endian='big' length='4' minval='1.5' maxval='2.25'>"
        "<fixedvalue name='it' value='1.75'/></number></structure></grammar></rero>");
    const std::string written = read == RC_SUCCESS ? original.Write(false) : std::string();
    std::string shown;
    HVALUE value = read == RC_SUCCESS ? LimitOrFixedValue(original.grammar, "minval") : nullptr;
    char buffer[64] = {0};
    if (value && ValueConvertNumberToString(value, buffer, sizeof buffer, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS)
        shown = buffer;
    // The old locale comes back before the checks start. What they look at was produced under the
    // comma locale, so the order costs nothing in strictness, and a failing check can no longer
    // affect other tests.
    setlocale(LC_ALL, saved.c_str());

    ASSERT_EQ(RC_SUCCESS, read);
    // The numbers 1.5, 2.25 and 1.75 have exact binary forms, so equality is the right comparison.
    // A reader that stopped at the point, as a comma locale would make it, would give 1, 2 and 1.
    EXPECT_EQ(1.5, FloatOf(LimitOrFixedValue(original.grammar, "minval")));
    EXPECT_EQ(2.25, FloatOf(LimitOrFixedValue(original.grammar, "maxval")));
    EXPECT_EQ(1.75, FloatOf(LimitOrFixedValue(original.grammar, "fixedvalue")));
    EXPECT_EQ("1.500000", shown);
    EXPECT_NE(std::string::npos, written.find("minval=\"1.500000\"")) << written;
    EXPECT_NE(std::string::npos, written.find("value=\"1.750000\"")) << written;
    // The grammar has no comma in its names or numbers, so a single comma in the save betrays a
    // number that was formatted in the locale.
    EXPECT_EQ(std::string::npos, written.find(",")) << written;
}

// A grammar read and saved, then read and saved again, is saved the same way
// the second time (ids compared by order of first use), and the grammar read
// back maps data as the original does.
#define DERIVED_BASE                                                                                            \
    "<structure name='Base' id='20'><structure name='Inner' id='21'><number name='N' id='22' type='integer' " \
    "length='1'/></structure></structure>"
// Adjacent string literals are joined by the compiler, so this expands to Derived followed by its
// base, which puts the base after the structure that extends it. The ids 10, 11 and 20 to 22 are
// taken by these two structures, and a case that uses the macro has to choose other ones.
#define DERIVED "<structure name='Derived' id='10' extends='id:20'><structure name='Inner' id='11'/></structure>" DERIVED_BASE

// The cases are about links that are hard to place in a file: targets defined later, targets that
// nothing defines, and targets that are copies inside derived structures. Whatever the first
// reading makes of such a link, the save has to describe that outcome and not the original
// wording. That is why the second save is compared with the first save and not with the input.
TEST(GrammarWriter, SavedGrammarsSaveTheSameAgainAndMapAsTheOriginal)
{
    struct Case {
        const char *what;
        const char *grammar;
    };
    // The start attribute added in the loop is "id:1", so each grammar must give that id to the
    // structure to be mapped. In most cases it is Main, but in the first DERIVED_BASE case it is
    // Inner, nested in a derived structure, which makes the start itself the difficult link.
    const Case cases[] = {
        {"an offset's size and relative-to element name a structure defined before",
         "<structure name='Main' id='1'><number name='Size' id='2' type='integer' length='1'/>"
         "<offset name='Pointer' id='3' length='1' references='id:5' referenced-size='id:1' relative-to='id:1'/>"
         "</structure><structure name='Target' id='5'><binary name='Data' id='6' length='2'/></structure>"},
        {"an offset's size and relative-to element name a structure defined later",
         "<structure name='Main' id='1'><number name='Size' id='2' type='integer' length='1'/>"
         "<offset name='Pointer' id='3' length='1' references='id:5' referenced-size='id:7' relative-to='id:7'/>"
         "</structure><structure name='Target' id='5'><binary name='Data' id='6' length='2'/></structure>"
         "<structure name='Other' id='7'><binary name='Rest' id='8' length='1'/></structure>"},
        {"an offset's size and relative-to element name an id nothing has",
         "<structure name='Main' id='1'><number name='Size' id='2' type='integer' length='1'/>"
         "<offset name='Pointer' id='3' length='1' references='id:5' referenced-size='id:40' relative-to='id:40'/>"
         "</structure><structure name='Target' id='5'><binary name='Data' id='6' length='2'/></structure>"},
        {"a derived offset whose size element is the base's, overridden in the derived structure",
         "<structure name='Base' id='20'><number name='Size' id='22' type='integer' length='1'/>"
         "<offset name='Pointer' id='10' length='1' references='id:5' referenced-size='id:22'/></structure>"
         "<structure name='Main' id='1' extends='id:20'><number name='Size' id='21' type='integer' length='1'/>"
         "</structure><structure name='Target' id='5'><binary name='Data' id='6' length='remaining'/></structure>"},
        {"a derived offset relative to and sized by base elements",
         "<structure name='Base' id='20'><number name='Size' id='22' type='integer' length='1'/>"
         "<offset name='Pointer' id='10' length='1' references='id:5' referenced-size='id:22' relative-to='id:22'/>"
         "</structure><structure name='Main' id='1' extends='id:20'/>"
         "<structure name='Target' id='5'><binary name='Data' id='6' length='remaining'/></structure>"},
        {"a derived offset sized by its own structure's copy of the base's size element",
         "<structure name='Base' id='20'><number name='Size' id='22' type='integer' length='1'/>"
         "<offset name='Pointer' id='10' length='1' references='id:5' referenced-size='id:22'/></structure>"
         "<structure name='Main' id='1' extends='id:20'><number name='Size' id='21' type='integer' length='1'/>"
         "<offset name='Pointer' id='11' length='1' references='id:5' referenced-size='id:21'/></structure>"
         "<structure name='Target' id='5'><binary name='Data' id='6' length='remaining'/></structure>"},
        {"a repeat count element at the id of a structure, before and after it",
         "<structure name='Main' id='1'><number name='Count' id='2' type='integer' length='1'/>"
         "<structure name='Early' id='3' repeat='id:1'><binary name='A' id='4' length='1'/></structure>"
         "<structure name='Late' id='5' repeat='id:7'><binary name='B' id='6' length='1'/></structure>"
         "</structure><structure name='Other' id='7'><binary name='C' id='8' length='1'/></structure>"},
        {"a binary and a number whose constant length is negative",
         "<structure name='Main' id='1'><number name='Head' id='2' type='integer' length='1'/>"
         "<binary name='Odd' id='3' length='6-8'/><number name='Wide' id='4' type='integer' length='1-3'/>"
         "<binary name='Rest' id='5' length='remaining'/></structure>"},
        {"a float number of constant length 0",
         "<structure name='Main' id='1'><number name='Ratio' id='2' type='float' length='0'/>"
         "<number name='Half' id='3' type='float' length='0' lengthunit='bit'/></structure>"},
        {"an offset linked to a number the file leaves outside every structure",
         "<structure name='Main' id='1'><number name='Lost' id='2' type='integer' length='1'>"
         "<structure name='Inside' id='3'><binary name='B' id='4' length='1'/></structure></number>"
         "<offset name='Pointer' id='7' length='1' references='id:5' referenced-size='id:2' relative-to='id:2'/>"
         "</structure><structure name='Target' id='5'><binary name='Data' id='6' length='1'/></structure>"},
        {"a nested structure that extends a top-level one",
         "<structure name='Base' id='20'><binary name='B' id='21' length='1'/></structure>"
         "<structure name='Main' id='1'><structure name='Inner' id='2' extends='id:20'>"
         "<binary name='C' id='3' length='2'/></structure></structure>"},
        {"two repeat counts at two ids nothing has, one in a structure that extends the other's",
         "<structure name='Main' id='1'><structure name='File' id='2' repeat='id:40'/>"
         "<structure name='Inner' id='3' extends='id:1'><structure name='File' id='4' repeat='id:41'/>"
         "</structure></structure>"},
        {"a derived offset relative to itself, before its base in the file",
         "<structure name='Main' id='1' extends='id:20'><binary name='Tail' id='30' length='1'/></structure>"
         "<structure name='Base' id='20'><number name='Size' id='22' type='integer' length='1'/>"
         "<offset name='Pointer' id='10' length='1' references='id:5' relative-to='id:10'/></structure>"
         "<structure name='Target' id='5'><binary name='Data' id='6' length='1'/></structure>"},
        {"an offset relative to an element after it",
         "<structure name='Main' id='1'><offset name='P' id='2' length='1' references='id:5' relative-to='id:3'/>"
         "<number name='N' id='3' type='integer' length='1'/></structure>"
         "<structure name='Target' id='5'><binary name='Data' id='6' length='1'/></structure>"},
        {"an offset relative to a structure only a link names, which is written last",
         "<structure name='Main' id='1'><structref name='R' id='2' structure='id:40'/>"
         "<offset name='P' id='3' length='1' references='id:1' relative-to='id:40'/></structure>"},
        // Inner (11, or 1 for the start) is the copy of the base's Inner that
        // Derived inherits: the same but for the links to it.
        {"the start structure nested in a derived structure",
         "<structure name='Derived' id='10' extends='id:20'><structure name='Inner' id='1'/></structure>" DERIVED_BASE},
        {"a structure reference to a structure nested in a derived structure",
         "<structure name='Main' id='1'><structref name='R' id='2' structure='id:11'/></structure>" DERIVED},
        {"an offset to a structure nested in a derived structure",
         "<structure name='Main' id='1'><offset name='P' id='2' length='1' references='id:11'/></structure>" DERIVED},
        {"a building block nested in a derived structure",
         "<structure name='Main' id='1' consists-of='id:11'/>" DERIVED},
        {"a top-level structure extending a structure nested in a derived structure",
         "<structure name='Main' id='1' extends='id:11'/>" DERIVED},
        {"a nested structure extending a structure nested in a derived structure",
         "<structure name='Main' id='1'><structure name='X' id='2' extends='id:11'/></structure>" DERIVED},
        {"a derived fixed-length string, after an element of the structure's own, that inherits the length 'actual'",
         "<structure name='Base' id='20'><string name='Code' id='21' type='fixed-length' length='actual'/>"
         "</structure><structure name='Main' id='1' extends='id:20'><binary name='B' id='2' length='1'/>"
         "<string name='Code' id='3'/></structure>"},
        {"a derived structure's nested structure that extends an empty structure defined after it",
         "<structure name='Base' id='20'><structure name='Inner' id='21'><binary name='B' id='22' length='1'/>"
         "</structure></structure><structure name='Main' id='1' extends='id:20'><structure name='Inner' id='2' "
         "extends='id:30'/></structure><structure name='Empty' id='30'/>"},
        // Limits that the data's bytes fall outside of end the mapping early.
        {"a binary and a string with limits",
         "<structure name='Main' id='1'><binary name='B' id='2' length='1' minval='03' mustmatch='yes'/>"
         "<string name='S' id='3' type='fixed-length' length='1' maxval='A' mustmatch='yes'/>"
         "<binary name='Rest' id='4' length='remaining'/></structure>"},
        {"a string of a type the reader does not know, which maps as zero-terminated",
         "<structure name='Main' id='1'><number name='N' id='2' type='integer' length='1'/>"
         "<string name='S' id='3' type='fixed-lengtb'/></structure>"},
        // The mapping skips the offset; a saved stand-in would define it.
        {"an offset to a structure id the file never defines",
         "<structure name='Main' id='1'><number name='N' id='2' type='integer' length='1'/>"
         "<offset name='Back' id='3' length='1' references='id:60'/></structure>"},
        {"an offset to and relative to a structure id the file never defines",
         "<structure name='Main' id='1'><number name='N' id='2' type='integer' length='1'/>"
         "<offset name='Back' id='3' length='1' references='id:60' relative-to='id:60'/></structure>"},
        {"an offset to a structure name the file never defines",
         "<structure name='Main' id='1'><number name='N' id='2' type='integer' length='1'/>"
         "<offset name='Back' id='3' length='1' references='Nowhere'/></structure>"},
    };
    // The leading bytes are small because the cases read them as sizes, counts and pointers. With
    // 2 as the size and 1 as the pointer, the target lies inside these eight bytes. The following
    // bytes differ from one another, so a result at a wrong position also shows a wrong value.
    const std::vector<uint8> data = {0x02, 0x01, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    for (const Case &c : cases) {
        for (bool ids : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (ids ? ", with ids" : ", without ids"));
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read(std::string("<?xml version='1.0'?>\n<rero version='1.17'>"
                                                            "<grammar name='G' start='id:1'>") +
                                                c.grammar + "</grammar></rero>"));
            const std::string first = original.Write(ids);
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(first)) << first;
            const std::string second = again.Write(ids);
            // The ids in a save need not be the same numbers after a reading. Both texts go
            // through RenumberGrammarIds before they are compared, so a difference that remains
            // lies in the structure of the text or in what a link points to.
            EXPECT_EQ(RenumberGrammarIds(first), RenumberGrammarIds(second)) << first << second;
            EXPECT_EQ(MappingOf(original.grammar, data), MappingOf(again.grammar, data)) << first;
        }
    }
}
#undef DERIVED
#undef DERIVED_BASE

namespace {

// The own lengths of a top-level structure's numbers, as "name:length" with
// a trailing b for bits: as the window shows them (the length in effect), or
// as a saved text keeps them.
std::vector<std::string> ShownNumberLengths(HGRAMMAR grammar, const char *structureName)
{
    // A structure that is not found leaves the count at 0 and gives an empty list.
    // KeptNumberLengths returns an empty list for a missing structure too, so the two results can
    // be compared directly.
    std::vector<std::string> lengths;
    HSTRING name = nullptr;
    HSTRUCTURE structure = nullptr;
    bool found = false;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, structureName));
    EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeByName(grammar, name, &structure, &found));
    StringDestroy(name);
    int32 count = 0;
    if (found) {
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementCount(structure, &count));
    }
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, i, &element));
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryType(element, &kind));
        // The flag starts as true and is asked for numbers only. Elements of other kinds therefore
        // fall out at the same place as numbers that inherit their length, and just the own
        // lengths of numbers are listed.
        bool derived = true;
        if (kind == ELEMENT_NUMBER) {
            EXPECT_EQ(RC_SUCCESS, StructureElementNumberQueryLengthDerived(element, &derived));
        }
        if (derived) continue;
        int64 length = 0;
        HSTRING expression = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        EXPECT_EQ(RC_SUCCESS, StructureElementNumberQueryLengthInEffect(element, &length, &expression, nullptr, &unit));
        HSTRING elementName = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryName(element, &elementName));
        // An expression takes precedence over the number, because a length given as an expression
        // has no constant to show. A length of 24 in bits gives "F:24b", and a length of 3 in
        // bytes gives "F:3". KeptNumberLengths builds the same form from the attributes, so both
        // have to be changed together.
        lengths.push_back(Text(elementName) + ":" + (expression ? Text(expression) : std::to_string(length)) +
                          (unit == LENGTH_UNIT_BITS ? "b" : ""));
    }
    return lengths;
}

std::vector<std::string> KeptNumberLengths(const std::string &text, const char *structureName)
{
    using grammartest::IsTag;
    using grammartest::TagAttribute;
    std::vector<std::string> lengths;
    // The save is parsed as plain XML, without the grammar reader in between. The lengths found
    // here are thus the ones the file really states, not what a reading would derive from them.
    // The document has to be freed with xmlFreeDoc, while the collected strings are copies that
    // outlive it.
    xmlDocPtr document = xmlReadMemory(text.data(), (int)text.size(), "saved.xml", nullptr, 0);
    EXPECT_NE(nullptr, document);
    if (!document) return lengths;
    // Children of an XML node include the text between the tags, so each level checks for the
    // wanted tag before it looks at attributes. The walk goes from the root to the grammar, to its
    // top-level structures and to their direct elements. Numbers inside nested structures are not
    // visited.
    for (xmlNodePtr grammar = xmlDocGetRootElement(document)->children; grammar; grammar = grammar->next) {
        if (!IsTag(grammar, "grammar")) continue;
        for (xmlNodePtr structure = grammar->children; structure; structure = structure->next) {
            if (!IsTag(structure, "structure") || TagAttribute(structure, "name") != structureName) continue;
            for (xmlNodePtr element = structure->children; element; element = element->next)
                if (IsTag(element, "number") && !TagAttribute(element, "length").empty())
                    lengths.push_back(TagAttribute(element, "name") + ":" + TagAttribute(element, "length") +
                                      (TagAttribute(element, "lengthunit") == "bit" ? "b" : ""));
        }
    }
    xmlFreeDoc(document);
    return lengths;
}

}  // namespace

// A derived structure before or after its base in the file, overriding base
// elements: saved, read back and saved again, the two saves are the same
// bytes, ids included, and the original, the first and the second reading
// map the data alike, values shown in the displays they have.
TEST(GrammarWriter, DerivedStructuresMeanTheSameThroughTwoSaves)
{
    // The bytes are chosen so that an override that lost its meaning would map differently. The
    // shown text is optional, and where it is given it has to occur in the export of the original,
    // which proves that the case starts from the intended state before any save.
    struct Case {
        const char *what;
        const char *base;     // the elements of Base
        const char *derived;  // the elements of Derived, the start structure, which extends Base
        std::vector<uint8> bytes;
        const char *shown;  // a line the text export of the original's mapping holds
    };
    // These eight bytes are the double 0.25. The case that uses them sets a minimum of 0.5 without
    // naming the number's type, so the minimum has to be read in the inherited type float, and
    // 0.25 must fall below it.
    const std::vector<uint8> quarter = {0x3F, 0xD0, 0, 0, 0, 0, 0, 0};
    // Several cases set a value that equals a default over a base that has something else, such as
    // a decimal display over a hexadecimal one: for the byte 1F the export must say "N: 31". A
    // writer that left out default values would let the base's setting return on the next reading.
    // The FLOAT_LENGTH rows give a float lengths that are not 4 or 8 bytes.
    const Case cases[] = {
        {"an inherited 8-byte float after an own element and an override",
         "<number name='N' type='integer' length='1'/><number name='F' type='float' length='8' endian='big'/>",
         "<binary name='X' length='1'/><number name='N' display='hex'/>",
         {0xAA, 0x1F, 0x40, 0x04, 0, 0, 0, 0, 0, 0}, nullptr},
        {"an inherited 8-byte float with its own limit after an own element",
         "<number name='F' type='float' length='8' endian='big'/>",
         "<binary name='X' length='1'/><number name='F' type='float' minval='0.5' mustmatch='yes'/>",
         {0xAA, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"a decimal display over a hexadecimal one", "<number name='N' type='integer' length='1' display='hex'/>",
         "<number name='N' display='decimal'/>", {0x1F}, "N: 31"},
        {"a float's decimal display over an exponent one",
         "<number name='F' type='float' length='4' endian='big' display='exponent'/>",
         "<number name='F' display='decimal'/>", {0x40, 0x20, 0, 0}, "F: 2.5"},
        {"an offset's hexadecimal display over a decimal one",
         "<offset name='P' length='1' references='Target' display='decimal'/>",
         "<offset name='P' references='Target' display='hex'/>", {0x01, 0x02}, "P: 0x"},
        {"a byte alignment set back to none", "<number name='N' type='integer' length='1' bytealignment='left'/>",
         "<number name='N' bytealignment='no'/>", {0x1F}, nullptr},
        {"used over unused", "<number name='N' type='integer' length='1' unused='yes'/>",
         "<number name='N' unused='no'/>", {0x1F}, nullptr},
        {"a maximum repeat count of 1 over 2", "<number name='N' type='integer' length='1' repeatmax='2'/>",
         "<number name='N' repeatmax='1'/>", {0x1F, 0x20}, nullptr},
        {"a minimum repeat count of 1 over 0",
         "<number name='N' type='integer' length='1' repeatmin='0' mustmatch='yes'><fixedvalues>"
         "<fixedvalue name='five' value='5'/></fixedvalues></number>",
         "<number name='N' repeatmin='1'/>", {0x1F}, nullptr},
        {"a float's minimum that does not name the type",
         "<number name='F' type='float' length='8' endian='big'/>", "<number name='F' minval='0.5' mustmatch='yes'/>",
         quarter, nullptr},
        {"a float's fixed value that does not name the type",
         "<number name='N' type='integer' length='1'/><number name='F' type='float' length='8' endian='big'/>",
         "<number name='F' mustmatch='yes'><fixedvalues><fixedvalue name='half' value='0.5'/></fixedvalues></number>",
         {0x1F, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0}, "F: half"},
        {"a fixed value written nan over a number",
         "<number name='F' type='float' length='8' endian='big' mustmatch='yes'><fixedvalues>"
         "<fixedvalue name='one' value='1.0'/></fixedvalues></number>",
         "<number name='F'><fixedvalues><fixedvalue name='missing' value='nan'/></fixedvalues></number>",
         {0x7F, 0xF8, 0, 0, 0, 0, 0, 0}, "F: missing"},
    // A float's own length that is no float width, its type inherited.
#define FLOAT_LENGTH(length)                                                                              \
    {"a float override of length " length, "<number name='F' type='float' length='4' endian='big'/>"     \
                                            "<binary name='After' length='1'/>",                          \
     "<number name='F' " length "/>", {0x3C, 0x00, 0x40, 0x20, 0, 0, 0, 0, 0, 0xAA}, nullptr}
        FLOAT_LENGTH("length='0'"), FLOAT_LENGTH("length='1'"), FLOAT_LENGTH("length='3'"),
        FLOAT_LENGTH("length='5'"), FLOAT_LENGTH("length='7'"), FLOAT_LENGTH("length='24' lengthunit='bit'"),
        FLOAT_LENGTH("length='actual'"), FLOAT_LENGTH("length='remaining'"),
#undef FLOAT_LENGTH
    };
    // The structure is added to every grammar, since the offsets in some of the cases need
    // something to refer to. In the other cases it stays unreferenced and has no part in the
    // mapping.
    const char *const target = "<structure name='Target'><binary name='T' length='1'/></structure>";
    for (const Case &c : cases) {
        for (bool baseFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (baseFirst ? ", base first" : ", base later"));
            const std::string base = std::string("<structure name='Base'>") + c.base + "</structure>";
            const std::string derived =
                std::string("<structure name='Derived' extends='Base'>") + c.derived + "</structure>";
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'>"
                                                "<grammar name='G' start='Derived'>" +
                                                (baseFirst ? base + derived : derived + base) + target +
                                                "</grammar></rero>"));
            // Two views of the original are taken before the first save. The result lines compare
            // positions and raw values, and the text export adds the displays of the elements. A
            // change in a display alone shows in the second and not in the first.
            const std::vector<std::string> mapped = MappingOf(original.grammar, c.bytes);
            const std::string shown = MapText(original.grammar, c.bytes);
            if (c.shown) {
                EXPECT_NE(std::string::npos, shown.find(c.shown)) << shown;
            }
            for (bool ids : {true, false}) {
                SCOPED_TRACE(ids ? "with ids" : "without ids");
                const std::string first = original.Write(ids);
                // The own lengths the window shows (and the mapping uses) are the ones the file keeps.
                EXPECT_EQ(ShownNumberLengths(original.grammar, "Derived"), KeptNumberLengths(first, "Derived"))
                    << first;
                Model again;
                ASSERT_EQ(RC_SUCCESS, again.Read(first)) << first;
                const std::string second = again.Write(ids);
                // No renumbering is done before this comparison, so the ids too have to come out
                // the same in both modes. The third reading then starts from the second save and
                // confirms that the meaning, not just the text, has settled.
                EXPECT_EQ(first, second);
                Model third;
                ASSERT_EQ(RC_SUCCESS, third.Read(second)) << second;
                // The loop runs over pointers, so the two models are used in place and not copied.
                // Both are compared with the original and not with each other, which keeps a small
                // change in each step from adding up unseen.
                for (const Model *saved : {&again, &third}) {
                    EXPECT_EQ(mapped, MappingOf(saved->grammar, c.bytes)) << first;
                    EXPECT_EQ(shown, MapText(saved->grammar, c.bytes)) << first;
                }
            }
        }
    }
}

namespace {

// Random grammars of structures that extend others, written base first and
// base later, with overrides of inherited elements (also of values equal to
// the defaults), limits, fixed values, repeats and displays on every element
// kind. Chains of bases stay short; no nested structure extends a structure
// that encloses it.
class RandomGrammar
{
public:
    // The seed fixes the whole grammar, because the engine below is the one source of chance.
    // Within one standard library a seed reported by a failing test gives the same grammar again.
    // The distributions and shuffle are not laid down by the C++ standard, so another library may
    // make another grammar of it. Adding a draw changes what the existing seeds produce.
    explicit RandomGrammar(uint32 seed) : random_(seed) {}

    // Structures are made in the order of their numbers, and a structure can extend only one with
    // a lower number, so no circle can arise. The order in the file is shuffled afterwards, and by
    // then the relations are settled. This separation is what lets a base come later in the file
    // than what extends it.
    std::string Make()
    {
        const int count = Pick(2, 5);
        std::vector<Structure> structures(count);
        for (int i = 0; i < count; i++) {
            Structure &s = structures[i];
            s.name = "S" + std::to_string(i);
            // A base among the structures made before, at most two links up.
            if (i > 0 && Chance(70)) {
                const int base = Pick(0, i - 1);
                // The depth counts the links up to a structure without a base. A structure of
                // depth 2 is not accepted as a base, so a chain has three structures at the most.
                // If S2 extends S1 and S1 extends S0, an S3 that draws S2 simply stays without a
                // base.
                if (structures[base].depth < 2) {
                    s.base = base;
                    s.depth = structures[base].depth + 1;
                }
            }
            if (s.base >= 0) {
                // Deriving needs the full element list of the base. It is complete at this point,
                // because the base has a lower number and was finished in an earlier round.
                Derive(s, structures[s.base]);
            } else {
                const int elements = Pick(1, 4);
                // The last argument is the number of structures that exist already, from which a
                // nested structure may choose its base. In structure S2 the value is 2, so S0 and
                // S1 can be chosen, and S2 itself, which encloses the nested one, cannot.
                for (int e = 0; e < elements; e++) s.elements.push_back(NewElement("e" + std::to_string(e), true, i));
                s.effective = s.elements;
            }
            if (Chance(25)) s.attributes += Chance(50) ? " signed='yes'" : " signed='no'";
            if (Chance(25)) s.attributes += Chance(50) ? " endian='little'" : " endian='big'";
        }
        // A list of indices is shuffled instead of the structures, since the base field of a
        // structure is an index into the vector. Moving the structures themselves would make those
        // indices point to others.
        std::vector<int> order(count);
        for (int i = 0; i < count; i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), random_);
        std::string text = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='S" +
                           std::to_string(Pick(0, count - 1)) + "'>";
        for (int i : order) {
            const Structure &s = structures[i];
            text += "<structure name='" + s.name + "'" + s.attributes +
                    (s.base >= 0 ? " extends='" + structures[s.base].name + "'" : "") + ">";
            for (const Element &e : s.elements) text += e.text;
            text += "</structure>";
        }
        // Offsets and structure references name Target, so it is written into every grammar, after
        // the shuffled structures. It is not among the candidates for the start structure.
        text += "<structure name='Target'><binary name='t' length='1'/></structure></grammar></rero>";
        return text;
    }

private:
    // The order of the kinds matters. A kind is drawn as a number from 0 up to NESTED, or up to
    // CUSTOM where nesting is not allowed, so NESTED has to stay last with CUSTOM directly before
    // it. A kind added after NESTED would not be drawn at all.
    enum Kind { NUMBER, BINARY, STRING, OFFSET, STRUCTREF, SCRIPT, GRAMMARREF, CUSTOM, NESTED };
    struct Element {
        std::string name;
        Kind kind;
        bool isFloat = false;  // numbers: the type in effect
        bool masked = false;   // numbers: has masks, which a float does not take
        std::string text;
        std::vector<Element> inner;  // a nested structure's elements
    };
    // Inside the class this name hides the Structure that the tests use to look up a structure by
    // name. The base is an index into the vector in Make, with -1 for none. Two lists are kept
    // because the file shows only what a structure lists, while a structure that extends it has to
    // know the inherited elements as well.
    struct Structure {
        std::string name;
        int base = -1;
        int depth = 0;
        std::string attributes;
        std::vector<Element> elements;   // as the file lists them
        std::vector<Element> effective;  // its base's and its own, for structures that extend it
    };

    // Both ends are included, and low must not be greater than high. Chance draws from 1 to 100,
    // so a percentage of 25 is met by 25 of the 100 numbers, 0 by none and 100 by all of them.
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool Chance(int percent) { return Pick(1, 100) <= percent; }
    // The result is a reference into the vector that was passed. With a list written in the call,
    // that vector lives until the end of the full expression only, so the text has to be copied or
    // joined at once, as the callers do. An empty list is not allowed, because it would ask Pick
    // for a number from 0 to -1.
    template <typename T>
    const T &OneOf(const std::vector<T> &items) { return items[Pick(0, (int)items.size() - 1)]; }

    std::string Display()
    {
        return " display='" + OneOf<std::string>({"decimal", "hex", "octal", "binary", "exponent"}) + "'";
    }
    // An offset's display: its results cannot be shown in exponent form.
    std::string OffsetDisplay()
    {
        return " display='" + OneOf<std::string>({"decimal", "hex", "octal", "binary"}) + "'";
    }
    std::string Repeats()
    {
        // The two attributes are drawn independently. One may appear without the other, and a
        // minimum of 2 may meet a maximum of 1, so the round trip is tried on such pairs as well.
        std::string text;
        if (Chance(25)) text += " repeatmin='" + std::to_string(Pick(0, 2)) + "'";
        if (Chance(25)) text += " repeatmax='" + std::to_string(Pick(1, 2)) + "'";
        return text;
    }
    std::string NumberText(bool isFloat)
    {
        // The text fits the type in effect, which the caller has to know. Integers reach below
        // zero although the number may be unsigned, so a limit such as -3 is also written where it
        // counts as a very large number.
        return isFloat ? OneOf<std::string>({"0.5", "-1.25", "0", "100", "2.5e-3"}) : std::to_string(Pick(-3, 200));
    }
    // Limits, a must-match flag and fixed values of a number whose type in effect is known.
    std::string NumberValues(bool isFloat, std::string *children)
    {
        // Attributes are returned, while child tags are appended to the caller's text, because the
        // two end up in different places of the tag. The limits are drawn separately and may
        // exclude each other. The list of fixed values may be empty, which leaves a fixedvalues
        // tag with no content.
        std::string text;
        if (Chance(30)) text += " minval='" + NumberText(isFloat) + "'";
        if (Chance(30)) text += " maxval='" + NumberText(isFloat) + "'";
        if (Chance(40)) text += Chance(50) ? " mustmatch='yes'" : " mustmatch='no'";
        if (Chance(25)) {
            *children += "<fixedvalues>";
            for (int i = Pick(0, 2); i > 0; i--)
                *children += "<fixedvalue name='v" + std::to_string(i) + "' value='" + NumberText(isFloat) + "'/>";
            *children += "</fixedvalues>";
        }
        return text;
    }
    std::string Described() { return Chance(15) ? "<description>about " + std::to_string(Pick(0, 9)) + "</description>" : ""; }
    std::string Masks(bool *masked)
    {
        // The flag behind the pointer is set when masks are made and is not cleared otherwise. An
        // override starts as a copy of its base element, so it keeps the mark of masks it inherits
        // even when it adds none. That mark later prevents a change to float.
        std::string text;
        if (!Chance(20)) return text;
        *masked = true;
        for (int i = Pick(1, 2); i > 0; i--)
            text += "<mask name='m" + std::to_string(i) + "' value='0x0" + std::to_string(Pick(1, 9)) + "'>" +
                    (Chance(50) ? "<fixedvalue name='f' value='1'/>" : "") + "</mask>";
        return text;
    }
    std::string Close(const std::string &tag, const std::string &children)
    {
        // An element without children becomes a self-closed tag, and one with children gets a
        // closing tag of its own. The tag given here must be the one the text was opened with, or
        // the grammar is not well-formed.
        return children.empty() ? "/>" : ">" + children + "</" + tag + ">";
    }

    Element NewElement(const std::string &name, bool nestedAllowed = true, int structures = 0)
    {
        // Attributes are gathered in the element's text and child tags in a separate string, which
        // Close joins at the end. For a number the order is description, fixed values, masks. Name
        // and kind are kept next to the text because an override made later needs them.
        Element e;
        e.name = name;
        e.kind = (Kind)Pick(0, nestedAllowed ? NESTED : CUSTOM);
        std::string children;
        switch (e.kind) {
        case NUMBER: {
            e.isFloat = Chance(35);
            // Floats are given 4 or 8 bytes and integers 1, 2 or 4. The lengths have to fit the
            // type in these new elements, and widths that do not fit a float are covered by the
            // fixed cases of the test above.
            const std::string length = e.isFloat ? OneOf<std::string>({"4", "8"}) : OneOf<std::string>({"1", "2", "4"});
            e.text = "<number name='" + name + "' type='" + (e.isFloat ? "float" : "integer") + "' length='" + length +
                     "'";
            if (!e.isFloat && Chance(30)) e.text += Chance(50) ? " signed='yes'" : " signed='no'";
            if (Chance(30)) e.text += Chance(50) ? " endian='big'" : " endian='little'";
            if (Chance(50)) e.text += Display();
            e.text += NumberValues(e.isFloat, &children) + Repeats();
            // Masks are left out for floats, in line with the note at the masked field. The flag
            // travels with the element into its overrides.
            if (!e.isFloat) children += Masks(&e.masked);
            e.text += Close("number", Described() + children);
            break;
        }
        case BINARY:
            if (Chance(20)) children = "<fixedvalues><fixedvalue name='b' value='0" + std::to_string(Pick(0, 9)) +
                                       "'/></fixedvalues>";
            e.text = "<binary name='" + name + "' length='" + std::to_string(Pick(1, 3)) + "'" + Repeats() +
                     (Chance(20) ? " minval='01' mustmatch='yes'" : "") + Close("binary", Described() + children);
            break;
        case STRING:
            if (Chance(20)) children = "<fixedvalues><fixedvalue name='s' value='a'/></fixedvalues>";
            e.text = "<string name='" + name + "' " +
                     (Chance(50) ? "type='fixed-length' length='" + std::to_string(Pick(1, 3)) + "'"
                                 : std::string("type='zero-terminated'")) +
                     (Chance(20) ? " encoding='ISO-8859-1'" : "") + (Chance(20) ? " maxval='m' mustmatch='yes'" : "") +
                     Repeats() + Close("string", Described() + children);
            break;
        case OFFSET:
            e.text = "<offset name='" + name + "' length='1' references='Target'" + (Chance(50) ? OffsetDisplay() : "") +
                     Repeats() + "/>";
            break;
        case STRUCTREF:
            e.text = "<structref name='" + name + "' structure='Target'" + Repeats() + "/>";
            break;
        case SCRIPT:
            e.text = "<scriptelement name='" + name + "'/>";
            break;
        case GRAMMARREF:
            e.text = "<grammarref name='" + name + "'/>";
            break;
        case CUSTOM:
            e.text = "<custom name='" + name + "' length='1'/>";
            break;
        case NESTED: {
            // It may extend a structure made before the one it is in, never
            // one that encloses it.
            e.text = "<structure name='" + name + "'" +
                     (structures > 0 && Chance(25) ? " extends='S" + std::to_string(Pick(0, structures - 1)) + "'" : "") +
                     (Chance(15) ? Repeats() : "") + ">";
            // The inner elements are made without permission to nest, so the depth ends at one
            // level. Their names are built from the name of the nested structure, such as e1i2 in
            // e1, which keeps them distinct from the elements outside. They are also stored, so
            // that an override of the structure can override them one by one.
            for (int i = Pick(1, 2); i > 0; i--) {
                e.inner.push_back(NewElement(name + "i" + std::to_string(i), false));
                e.text += e.inner.back().text;
            }
            e.text += "</structure>";
            break;
        }
        }
        return e;
    }

    // An override of a base element: some of its settings changed, also to
    // the defaults; the number type named or not.
    Element Override(const Element &base)
    {
        // Copying the base element carries over its name, kind, number type, mask flag and inner
        // elements. The text is then replaced by one that states only some of the settings, and
        // the fields keep describing what is in effect. An override of this override works from
        // the same fields.
        Element e = base;
        std::string children;
        switch (base.kind) {
        case NUMBER: {
            e.text = "<number name='" + base.name + "'";
            // A change of the number type is tried on one in ten numbers without masks. It comes
            // with a new length, since an inherited integer length of 1 or 2 would not suit a
            // float. From here on the field in e, not the one in base, says which type the values
            // must fit.
            if (!base.masked && Chance(10)) {
                // Another number type, with a length it can have.
                e.isFloat = !base.isFloat;
                e.text += e.isFloat ? " type='float' length='" + OneOf<std::string>({"4", "8"}) + "'"
                                    : " type='integer' length='" + OneOf<std::string>({"1", "2", "4"}) + "'";
            } else {
                if (Chance(30)) e.text += std::string(" type='") + (base.isFloat ? "float" : "integer") + "'";
                if (Chance(25))
                    e.text += " length='" +
                              (base.isFloat ? OneOf<std::string>({"4", "8"}) : OneOf<std::string>({"1", "2", "4"})) +
                              "'";
            }
            // The type after a possible change decides here, so a number that has just become an
            // integer may get a signedness, and one that has just become a float does not.
            if (!e.isFloat && Chance(25)) e.text += Chance(50) ? " signed='yes'" : " signed='no'";
            if (Chance(40)) e.text += Display();
            if (Chance(20)) e.text += Chance(50) ? " bytealignment='no'" : " bytealignment='left'";
            if (Chance(20)) e.text += Chance(50) ? " unused='no'" : " unused='yes'";
            if (Chance(15)) e.text += Chance(50) ? " endian='little'" : " endian='big'";
            e.text += NumberValues(e.isFloat, &children) + Repeats();
            // A fixed value as an attribute, read in the type in effect (the override's or the inherited one).
            if (children.find("fixedvalue") == std::string::npos && Chance(15))
                e.text += e.isFloat ? " fixedval='" + OneOf<std::string>({"1.5", "0.25"}) + "'"
                                    : " fixedval='" + OneOf<std::string>({"0", "7"}) + "'";
            // Masks are added after the check for fixed values above. That check searches the
            // child text for "fixedvalue", and a mask's own fixed values would otherwise keep the
            // attribute form from being tried.
            if (!e.isFloat) children += Masks(&e.masked);
            e.text += Close("number", Described() + children);
            break;
        }
        case BINARY:
            e.text = "<binary name='" + base.name + "'" + (Chance(50) ? " length='" + std::to_string(Pick(1, 3)) + "'" : "") +
                     (Chance(20) ? " fixedval='" + OneOf<std::string>({"0A", "CAFE"}) + "'" : "") + Repeats() + "/>";
            break;
        case STRING:
            e.text = "<string name='" + base.name + "'" + Repeats() + (Chance(30) ? " mustmatch='no'" : "") +
                     (Chance(20) ? " fixedval='ab'" : "") + "/>";
            break;
        case OFFSET:
            e.text = "<offset name='" + base.name + "' references='Target'" + (Chance(60) ? OffsetDisplay() : "") + Repeats() +
                     (Chance(20) ? " fixedval='3'" : "") + "/>";
            break;
        case STRUCTREF:
            e.text = "<structref name='" + base.name + "' structure='Target'" + Repeats() + "/>";
            break;
        // Of the inner elements a random half is overridden, and the rest is left to be inherited.
        // The stored list still has the base's inner elements, so a later override of this
        // structure can choose from the full set again.
        case NESTED: {
            e.text = "<structure name='" + base.name + "'>";
            for (const Element &inner : base.inner)
                if (Chance(50)) e.text += Override(inner).text;
            e.text += "</structure>";
            break;
        }
        // Scripts, grammar references and custom elements have no settings here that could be
        // varied. The override repeats the text of its base element, which still makes the file
        // list it explicitly.
        default:
            e.text = base.text;
            break;
        }
        return e;
    }

    // A derived structure lists some of its base's elements (in effect, its
    // base's own and inherited ones) as overrides and some own ones, in any order.
    void Derive(Structure &s, const Structure &base)
    {
        // The choice is made from the base's effective list, so a structure can also override what
        // its base merely inherits. With S2 on S1 on S0, an element of S0 that S1 does not mention
        // can appear for the first time again in S2.
        for (const Element &inherited : base.effective)
            if (Chance(50)) s.elements.push_back(Override(inherited));
        // Own elements are named after the structure, for example S2o1, so they cannot meet the e0
        // style names of inherited ones and become overrides by accident. The number is read back
        // out of the name: "S2" gives 2, the count of structures made earlier.
        for (int i = Pick(0, 2); i > 0; i--)
            s.elements.push_back(NewElement(s.name + "o" + std::to_string(i), true, std::stoi(s.name.substr(1))));
        // After the shuffle, overrides and own elements stand in an order that has nothing to do
        // with the base's. This is the situation in which a writer has to put copies into the file
        // to keep their places.
        std::shuffle(s.elements.begin(), s.elements.end(), random_);
        // The effective list starts as the base's. An element of the same name is replaced where
        // it stands and others are added at the end: a base with e0 and e1 and a structure listing
        // S1o1 and e1 gives e0, the new e1, S1o1. Only the set and the texts matter to the
        // generator, not the true order in the model.
        s.effective = base.effective;
        for (const Element &e : s.elements) {
            bool overrides = false;
            for (Element &b : s.effective) {
                if (b.name == e.name) {
                    b = e;
                    overrides = true;
                }
            }
            if (!overrides) s.effective.push_back(e);
        }
    }

    // One engine serves all draws of an object, so the result depends on the order of the draws. A
    // second call of Make on the same object would continue the sequence and give another grammar.
    std::mt19937 random_;
};

}  // namespace

namespace {

// What mapping the bytes gives: the mapper's code, every result with its
// position, length and value, and the text export, which shows values in
// their elements' displays. Random grammars may fail to map (a grammar
// reference to no grammar): the codes are part of the outcome.
std::string MappingOutcome(HGRAMMAR grammar, const std::vector<uint8> &bytes)
{
    // Failures are part of the text here and do not fail the test, since a random grammar may
    // legitimately be refused by the mapper. Two readings then have to fail in the same way.
    // Unlike in MappingOf, the root result is included and the types appear as numbers.
    LogRecorder log;
    MemoryMapping mapping(grammar, bytes, log);
    if (!mapping.mapper) return "no mapper";
    bool failed = false;
    // The mapping runs inside this initializer, so the results exist only from here on. Its code
    // opens the text, which keeps a mapping that stopped early apart from one that completed with
    // the same results.
    std::string outcome =
        "rc " + std::to_string(StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr)) + "\n";
    HSTRING text = nullptr;
    if (StringCreate(&text, nullptr) != RC_SUCCESS) return "no string";
    HPARSINGRESULT current = nullptr;
    bool exists = false;
    RC rc = ResultsQueryPrev(mapping.results, nullptr, &current, &exists);
    std::vector<std::string> lines;
    while (rc == RC_SUCCESS && exists) {
        RESULT_TYPE type = RESULT_MULTI;
        HSTRING name = nullptr;
        int64 start = 0, length = 0;
        HVALUE value = nullptr;
        std::string shown;
        // The queries are chained, so the first that fails leaves the later variables at their
        // starting values. The line is still written with what is known, and a result without a
        // value ends with an empty text.
        if (ResultQueryType(current, &type) == RC_SUCCESS && ResultQueryName(current, &name) == RC_SUCCESS &&
            ResultQueryStartBits(current, &start) == RC_SUCCESS && ResultQueryLengthBits(current, &length) == RC_SUCCESS &&
            ResultQueryValue(current, &value) == RC_SUCCESS && value &&
            ValueConvertToString(value, text, NUMBER_DISPLAY_HEX) == RC_SUCCESS)
            shown = Text(text);
        lines.push_back(std::to_string(type) + " " + Text(name) + " " + std::to_string(start) + "+" +
                        std::to_string(length) + " " + shown);
        HPARSINGRESULT previous = nullptr;
        rc = ResultsQueryPrev(mapping.results, current, &previous, &exists);
        current = previous;
    }
    StringDestroy(text);
    std::reverse(lines.begin(), lines.end());
    for (const std::string &line : lines) outcome += line + "\n";
    // The export goes to memory and its own code is written before its text. The outcome thus has
    // values in their elements' displays next to the hexadecimal lines above. The output is
    // released at the end even if opening it failed after it was created.
    HGIO gio = nullptr;
    if (GioCreateMemory(&gio) == RC_SUCCESS && GioOpen(gio, GIO_OPEN_WRITE, nullptr) == RC_SUCCESS) {
        outcome += "export " + std::to_string(ResultsExportToFile(mapping.results, gio, EXPORT_RESULTS_FORMAT_TEXT)) + "\n";
        DYNAMIC_ARRAY *written = nullptr;
        if (GioQueryMemoryArray(gio, &written) == RC_SUCCESS && written && written->data)
            outcome.append((const char *)written->data, written->count);
    }
    if (gio) GioDestroy(gio);
    return outcome;
}

}  // namespace

// The property behind the table above, over random grammars: two saves are
// the same bytes, the original, the first and the second reading map random
// data alike, and the program's own schema finds nothing in either save.
// BYTELOUPE_RANDOM_GRAMMARS sets how many grammars to try, from the seed
// BYTELOUPE_RANDOM_GRAMMARS_FIRST (1 if unset); by default seeds 1-300 and
// 1000-1399.
TEST(GrammarWriter, RandomDerivedGrammarsMeanTheSameThroughTwoSaves)
{
    // A text that is no number counts as 0 in atoi, so a malformed count falls back to the
    // built-in seeds and a malformed first seed to 1. A count of 10 with a first seed of 50 tries
    // the seeds 50 to 59. By default 300 and 400 seeds are tried, 700 in all.
    const char *wanted = getenv("BYTELOUPE_RANDOM_GRAMMARS");
    const char *from = getenv("BYTELOUPE_RANDOM_GRAMMARS_FIRST");
    std::vector<int> seeds;
    if (wanted && atoi(wanted) > 0) {
        const int first = from && atoi(from) > 0 ? atoi(from) : 1;
        for (int seed = first; seed < first + atoi(wanted); seed++) seeds.push_back(seed);
    } else {
        for (int seed = 1; seed <= 300; seed++) seeds.push_back(seed);
        for (int seed = 1000; seed <= 1399; seed++) seeds.push_back(seed);
    }
    int failed = 0;
    // The loop ends after five failing grammars, because each one prints its source, two saves and
    // two mappings. A failed ASSERT inside the loop ends the whole test at once.
    for (size_t next = 0; next < seeds.size() && failed < 5; next++) {
        const int seed = seeds[next];
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string grammar = RandomGrammar((uint32)seed).Make();
        // The data come from an engine of their own, started with the same seed. They depend on
        // the seed alone and stay the same when a change in the generator makes it draw more or
        // fewer numbers.
        std::mt19937 random((uint32)seed);
        std::vector<uint8> bytes(40);
        for (uint8 &byte : bytes) byte = (uint8)std::uniform_int_distribution<int>(0, 255)(random);
        // Even seeds save with ids and odd ones without, so each grammar is tried in one mode and
        // both are covered across the range. To try a failing grammar in the other mode this line
        // has to be changed.
        const bool ids = seed % 2 == 0;
        Model original;
        ASSERT_EQ(RC_SUCCESS, original.Read(grammar)) << grammar;
        const std::string first = original.Write(ids);
        Model again;
        ASSERT_EQ(RC_SUCCESS, again.Read(first)) << first;
        const std::string second = again.Write(ids);
        Model third;
        ASSERT_EQ(RC_SUCCESS, third.Read(second)) << second;
        const std::string mapped = MappingOutcome(original.grammar, bytes);
        const bool same = first == second && mapped == MappingOutcome(again.grammar, bytes) &&
                          mapped == MappingOutcome(third.grammar, bytes);
        // Messages are counted for the two readings of saves and not for the original. The random
        // source may give the reader reason to complain, but what the writer made of it must not.
        const bool quiet = again.recorder.messages.empty() && third.recorder.messages.empty();
        if (!same || !quiet) {
            failed++;
            ADD_FAILURE() << grammar << "\n---- first save\n" << first << "---- second save\n" << second
                          << "---- original maps\n" << mapped << "---- first save maps\n"
                          << MappingOutcome(again.grammar, bytes) << "---- reading the saves logged\n"
                          << ::testing::PrintToString(again.recorder.Texts())
                          << ::testing::PrintToString(third.recorder.Texts());
        }
    }
}

namespace {

// The lookup covers the elements of one top-level structure, copies of base elements included. The
// pointer belongs to the grammar it came from, so an element of a model read back has to be looked
// up again there. If the query leaves no element, null is returned, and callers assert on that.
STRUCTURE_ELEMENT *ElementOf(HGRAMMAR grammar, const char *structure, const char *name)
{
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
    STRUCTURE_ELEMENT *element = nullptr;
    bool found = false;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementByName(Structure(grammar, structure), text, &element, &found));
    StringDestroy(text);
    return element;
}

}  // namespace

// A limit given to a base element's copy in a structure that the file lists
// before its base (as the grammar window does when its minimum is cleared)
// leaves the copy's inherited length as it is: the 8-byte float maps as 8
// bytes through two saves.
TEST(GrammarWriter, ALimitOnAnInheritedFloatKeepsItsLength)
{
    // Derived lists just X and gets its copy of F from the base that follows it. The edit sets a
    // minimum on that copy, which turns a plain copy into an override with one own setting. If the
    // save gave it a length as well, or left out the inherited one in effect, F would no longer
    // cover 64 bits.
    Model original;
    ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='Derived'>"
                                        "<structure name='Derived' extends='Base'><binary name='X' length='1'/>"
                                        "</structure><structure name='Base'><number name='F' type='float' length='8' "
                                        "endian='big'/></structure></grammar></rero>"));
    STRUCTURE_ELEMENT *copy = ElementOf(original.grammar, "Derived", "F");
    ASSERT_NE(nullptr, copy);
    HVALUE zero = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&zero));
    ASSERT_EQ(RC_SUCCESS, ValueSetNumberFloat(zero, 0.0));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMinValue(copy, zero));  // takes the reference over
    // The first eight bytes are the double 2.5, which is above the new minimum 0, and the ninth is
    // for X. A float of 4 bytes would leave a different line for F and move what follows.
    const std::vector<uint8> bytes = {0x40, 0x04, 0, 0, 0, 0, 0, 0, 0xAA};
    const std::vector<std::string> mapped = MappingOf(original.grammar, bytes);
    ASSERT_EQ(3u, mapped.size());
    EXPECT_EQ(0u, mapped[1].rfind("E F 0+64 ", 0)) << mapped[1];
    for (bool ids : {true, false}) {
        SCOPED_TRACE(ids ? "with ids" : "without ids");
        const std::string first = original.Write(ids);
        Model again;
        ASSERT_EQ(RC_SUCCESS, again.Read(first)) << first;
        EXPECT_EQ(mapped, MappingOf(again.grammar, bytes)) << first;
        EXPECT_EQ(first, again.Write(ids));
    }
}

// A setting made the element's own with the value it inherits (the window's
// "derived" box unticked) stays its own through a save and a reading, two
// levels below the base element, and the second save is the same bytes.
TEST(GrammarWriter, AnOwnSettingEqualToTheInheritedOneStaysOwn)
{
    // The setters and queries of the various settings share these two signatures, so a table of
    // function pointers can name the pair for each setting. A setting that needs other arguments
    // does not fit this table and would need a test of its own.
    typedef RC (*Flag)(STRUCTURE_ELEMENT *, bool);
    typedef RC (*Query)(STRUCTURE_ELEMENT *, bool *);
    struct Case {
        const char *what;
        const char *element;
        Flag makeOwn;  // called with derived = false
        Query derived;
    };
    const Case cases[] = {
        {"signedness", "N", StructureElementNumberSetSignedDerived, StructureElementNumberQuerySignedDerived},
        {"number display", "N", StructureElementNumberSetDisplayDerived, StructureElementNumberQueryDisplayDerived},
        {"number type", "N", StructureElementNumberSetTypeDerived, StructureElementNumberQueryTypeDerived},
        {"endianness", "N", StructureElementNumberSetEndianessDerived, StructureElementNumberQueryEndianessDerived},
        {"byte alignment", "N", StructureElementNumberSetByteAlignmentDerived,
         StructureElementNumberQueryByteAlignmentDerived},
        {"repeat maximum", "N", StructureElementSetRepeatMaxDerived, StructureElementQueryRepeatMaxDerived},
        {"repeat minimum", "N", StructureElementSetRepeatMinDerived, StructureElementQueryRepeatMinDerived},
        {"stroke colour", "N", StructureElementSetStrokeColorDerived, StructureElementQueryStrokeColorDerived},
        {"unused", "X", StructureElementSetUnusedDerived, StructureElementQueryUnusedDerived},
        {"offset display", "P", StructureElementOffsetSetDisplayDerived, StructureElementOffsetQueryDisplayDerived},
        {"following null references", "P", StructureElementOffsetSetFollowNullReferenceDerived,
         StructureElementOffsetQueryFollowNullReferenceDerived},
        {"encoding", "S", StructureElementStringSetEncodingDerived, StructureElementStringQueryEncodingDerived},
    };
    // E extends D and D extends B, and neither lists an element, so the elements of E are copies
    // two levels away from B. B gives a value to each setting in the table. Making the copy's
    // setting own keeps the inherited value, so nothing but the derived flag tells the two states
    // apart.
    const std::string grammar =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='E'>"
        "<structure name='E' extends='D'/><structure name='D' extends='B'/>"
        "<structure name='B'><number name='N' type='integer' length='2' signed='yes' display='hex' endian='big' "
        "bytealignment='left' repeatmin='2' repeatmax='3' strokecolor='FF0000'/>"
        "<offset name='P' length='1' references='B' display='decimal' follownullreference='yes'/>"
        "<string name='S' type='zero-terminated' encoding='ISO-8859-1'/><binary name='X' length='1' unused='yes'/>"
        "</structure></grammar></rero>";
    for (const Case &c : cases) {
        for (bool ids : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (ids ? ", with ids" : ", without ids"));
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read(grammar));
            STRUCTURE_ELEMENT *element = ElementOf(original.grammar, "E", c.element);
            ASSERT_NE(nullptr, element);
            ASSERT_EQ(RC_SUCCESS, c.makeOwn(element, false));
            // The flag is set to the opposite of what is expected before the query, here and again
            // after the reading. A query that returned success without filling it in would then be
            // noticed.
            bool derived = true;
            ASSERT_EQ(RC_SUCCESS, c.derived(element, &derived));
            ASSERT_FALSE(derived);
            const std::string first = original.Write(ids);
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(first)) << first;
            EXPECT_TRUE(again.recorder.messages.empty()) << ::testing::PrintToString(again.recorder.Texts());
            element = ElementOf(again.grammar, "E", c.element);
            ASSERT_NE(nullptr, element);
            derived = true;
            EXPECT_EQ(RC_SUCCESS, c.derived(element, &derived));
            EXPECT_FALSE(derived) << first;
            // A setting that equals what it would inherit is easy to leave out when writing. The
            // check of the flag shows that the first save kept it, and this comparison shows that
            // the second save still does.
            EXPECT_EQ(first, again.Write(ids));
        }
    }
}

// A nested structure and the nested structures that override it share one
// name, which links them in the file: renaming any of them renames all, so
// that the saved file maps the derived structure as the model does; a name
// that one of their structures holds already is refused for all.
TEST(GrammarWriter, RenamingANestedStructureRenamesItsOverrides)
{
    // Inner exists three times: defined in B, overridden in D with one more number, and copied
    // into E without being mentioned. Renaming is tried from each of the three places. The last
    // case asks for the name z, which D already uses for a number, and expects a refusal that
    // covers B and E too.
    const std::string grammar =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='E'>"
        "<structure name='B'><structure name='Inner'><number name='x' type='integer' length='1'/></structure>"
        "</structure><structure name='D' extends='B'><structure name='Inner'>"
        "<number name='y' type='integer' length='1'/></structure><number name='z' type='integer' length='1'/>"
        "</structure><structure name='E' extends='D'/></grammar></rero>";
    struct Case {
        const char *what;
        const char *structure;  // whose nested Inner is renamed
        const char *name;
        RC rc;
    };
    const Case cases[] = {
        {"the base's", "B", "InB", RC_SUCCESS},
        {"the override's", "D", "In2", RC_SUCCESS},
        {"the copy's", "E", "In3", RC_SUCCESS},
        {"to a name the derived structure holds", "B", "z", RC_INVALID_CONTEXT},
    };
    const std::vector<uint8> bytes = {1, 2, 3, 4, 5};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Model original;
        ASSERT_EQ(RC_SUCCESS, original.Read(grammar));
        const std::vector<std::string> before = MappingOf(original.grammar, bytes);
        STRUCTURE_ELEMENT *inner = ElementOf(original.grammar, c.structure, "Inner");
        ASSERT_NE(nullptr, inner);
        HSTRUCTURE nested = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(inner, &nested));
        HSTRING name = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, c.name));
        EXPECT_EQ(c.rc, StructureSetName(nested, name));
        StringDestroy(name);
        // After a refusal the old name has to be found in the three structures, and after a
        // success the new one. The loop below therefore checks the same thing in both cases and
        // needs no branch.
        const char *shown = c.rc == RC_SUCCESS ? c.name : "Inner";
        for (const char *structure : {"B", "D", "E"}) {
            EXPECT_NE(nullptr, ElementOf(original.grammar, structure, shown)) << structure;
            int32 count = 0;
            ASSERT_EQ(RC_SUCCESS, StructureQueryElementCount(Structure(original.grammar, structure), &count));
            // B holds Inner alone, while D and E hold Inner and z. A rename that cut the link
            // between Inner and its override would leave the derived structures with one more
            // element than that.
            EXPECT_EQ(std::string(structure) == "B" ? 1 : 2, count) << structure;
        }
        // The mapping is the same, the nested structure's name aside.
        std::vector<std::string> mapped = MappingOf(original.grammar, bytes);
        // The new name is turned back into Inner in the result lines, so the mappings before and
        // after can be compared directly. After a refusal the name is Inner already and the
        // replacement changes nothing.
        for (std::string &line : mapped) {
            const size_t at = line.find(shown);
            if (at != std::string::npos) line.replace(at, strlen(shown), "Inner");
        }
        EXPECT_EQ(before, mapped);
        for (bool ids : {true, false}) {
            const std::string first = original.Write(ids);
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(first)) << first;
            EXPECT_EQ(MappingOf(original.grammar, bytes), MappingOf(again.grammar, bytes)) << first;
            int32 count = 0;
            ASSERT_EQ(RC_SUCCESS, StructureQueryElementCount(Structure(again.grammar, "E"), &count));
            // The link between the nested structures exists in the file through their shared name.
            // If the save gave the base and the override different names, a reading would treat
            // them as two elements, and E would have three instead of two.
            EXPECT_EQ(2, count) << first;
            EXPECT_EQ(first, again.Write(ids));
        }
    }
}

namespace {

// The names of a structure's elements, in order, separated by spaces.
std::string ElementNames(HSTRUCTURE structure)
{
    // A space goes before each name except the first, so the text can be compared with a plain
    // list such as "a b x". It gives names and their order but not whether an element is own, a
    // copy or an override. For that, Overrides or OwnSettings is used.
    std::string text;
    int32 count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        HSTRING name = nullptr;
        StructureQueryElementByIndex(structure, i, &element);
        StructureElementQueryName(element, &name);
        text += std::string(i ? " " : "") + Text(name);
    }
    return text;
}

}  // namespace

// An element added to a base structure shows at once in the structures
// derived from it, at any depth, where a reading of the saved grammar puts
// it; the saved grammar maps as the model does. Its name is one that no
// derived structure holds: an own element there of that name would stand
// where the copy belongs, and a reading would link it to the new element.
TEST(GrammarWriter, AnElementAddedToABaseShowsInItsDerivedStructuresAtOnce)
{
    // The element is inserted into B, and the expected lists are those of D and E, which nobody
    // touches directly. D extends B and E extends D, so the second list shows that the insertion
    // travels two levels.
    struct Case {
        int32 index;
        STRUCTURE_ELEMENT_TYPE kind;
        const char *dOwn, *eOwn;  // the own elements of D and E
        const char *d, *e;        // D's and E's elements after the insertion
    };
    const char *x = "<binary name='x' length='1'/>";
    // B has a and b, so index 2 appends and index 0 puts the new element first. In D the copy goes
    // to the matching place before the own x. In the fourth case D already has an element named
    // <number>, so the new one becomes <number-1> everywhere. In the fifth the clash is in E
    // alone, and the name still changes for B and D.
    const Case cases[] = {
        {2, ELEMENT_NUMBER, x, "", "a b <number> x", "a b <number> x"},
        {0, ELEMENT_BINARY, x, "", "<binary> a b x", "<binary> a b x"},
        {1, ELEMENT_STRUCTURE, x, "", "a <structure> b x", "a <structure> b x"},
        {2, ELEMENT_NUMBER, "<number name='&lt;number&gt;' type='integer' length='1'/>", "", "a b <number-1> <number>",
         "a b <number-1> <number>"},
        {1, ELEMENT_STRUCTURE, x, "<binary name='&lt;structure&gt;' length='1'/>", "a <structure-1> b x",
         "a <structure-1> b x <structure>"},
    };
    const std::vector<uint8> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    for (bool baseFirst : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.e) + (baseFirst ? ", base first" : ", base later"));
            const std::string base = "<structure name='B'><number name='a' type='integer' length='1'/>"
                                     "<number name='b' type='integer' length='1'/></structure>";
            const std::string derived = "<structure name='D' extends='B'>" + std::string(c.dOwn) +
                                        "</structure><structure name='E' extends='D'>" + c.eOwn + "</structure>";
            const std::string grammar = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='E'>" +
                                        (baseFirst ? base + derived : derived + base) + "</grammar></rero>";
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read(grammar));
            ASSERT_EQ(RC_SUCCESS, StructureInsertNewElementAtIndex(Structure(original.grammar, "B"), c.kind, nullptr,
                                                                   nullptr, nullptr, c.index));
            // The lists are checked directly after the insertion, before any save. The comparisons
            // with the reread model further down then show that a reading arrives at the same
            // places by itself.
            EXPECT_EQ(c.d, ElementNames(Structure(original.grammar, "D")));
            EXPECT_EQ(c.e, ElementNames(Structure(original.grammar, "E")));
            const std::string saved = original.Write(true);
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(saved)) << saved;
            for (const char *structure : {"B", "D", "E"})
                EXPECT_EQ(ElementNames(Structure(original.grammar, structure)), ElementNames(Structure(again.grammar, structure)))
                    << structure << "\n" << saved;
            EXPECT_EQ(MappingOf(original.grammar, bytes), MappingOf(again.grammar, bytes)) << saved;
        }
    }
}

// An element deleted from a base structure leaves the structures derived
// from it as a reading of the saved grammar shows them: its plain copies go,
// an override stays with its settings as its own.
TEST(GrammarWriter, AnElementDeletedFromABaseLeavesItsDerivedStructuresAsAReopenShows)
{
    struct Case {
        int32 index;
        const char *derived;  // D's and E's elements after the deletion
    };
    // Deleting a, at index 0, removes the plain copies in D and E and leaves "b x". Deleting b, at
    // index 1, does not remove it from D, which overrides it with a display of its own. E inherits
    // from D and so keeps it as well, which gives "a b x".
    const Case cases[] = {{0, "b x"}, {1, "a b x"}};
    const std::vector<uint8> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    for (bool baseFirst : {true, false}) {
        const std::string base = "<structure name='B'><number name='a' type='integer' length='1'/>"
                                 "<number name='b' type='integer' length='2' endian='big'/></structure>";
        const std::string derived = "<structure name='D' extends='B'><number name='b' display='hex'/>"
                                    "<binary name='x' length='1'/></structure><structure name='E' extends='D'/>";
        const std::string grammar = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='E'>" +
                                    (baseFirst ? base + derived : derived + base) + "</grammar></rero>";
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.derived) + (baseFirst ? ", base first" : ", base later"));
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read(grammar));
            ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(Structure(original.grammar, "B"), c.index));
            EXPECT_EQ(c.derived, ElementNames(Structure(original.grammar, "D")));
            EXPECT_EQ(c.derived, ElementNames(Structure(original.grammar, "E")));
            // The surviving b had its length of 2 and its endianness from the deleted element.
            // Mapping before the save and after the reading shows whether those settings are still
            // in effect and were written, since nothing else in the file states them any more.
            const std::vector<std::string> mapped = MappingOf(original.grammar, bytes);
            const std::string saved = original.Write(true);
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(saved)) << saved;
            for (const char *structure : {"B", "D", "E"})
                EXPECT_EQ(ElementNames(Structure(original.grammar, structure)), ElementNames(Structure(again.grammar, structure)))
                    << structure << "\n" << saved;
            EXPECT_EQ(mapped, MappingOf(again.grammar, bytes)) << saved;
            EXPECT_EQ(saved, again.Write(true));
        }
    }
}

namespace {

// A structure by a path of names: a top-level structure, then the structures
// nested in it ("E/N").
HSTRUCTURE StructureAt(HGRAMMAR grammar, const std::string &path)
{
    // For "E/N" the slash is at 1, so E is looked up in the grammar. The next search finds no
    // slash, and the length worked out from npos is so large that substr stops at the end of the
    // path and gives "N". The loop then ends because slash becomes npos. A path without a slash is
    // a top-level name.
    size_t slash = path.find('/');
    HSTRUCTURE structure = Structure(grammar, path.substr(0, slash).c_str());
    while (structure && slash != std::string::npos) {
        const size_t next = path.find('/', slash + 1);
        HSTRING name = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, path.substr(slash + 1, next - slash - 1).c_str()));
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByName(structure, name, &element, nullptr));
        StringDestroy(name);
        // The variable is cleared before the element is used, so a name that is missing on the way
        // ends the loop and returns null. The caller's check then fails, instead of a structure
        // from a higher level being taken for the one asked for.
        structure = nullptr;
        if (element) {
            EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &structure));
        }
        slash = next;
    }
    return structure;
}

}  // namespace

// Setting, changing or clearing the base of a structure that others extend
// reaches every structure derived from it, in chains and in the nested copies
// of a structure, as a reading of the saved grammar shows them: the new base's
// elements come in, the old base's plain copies go, and overrides keep their
// own settings.
TEST(GrammarWriter, ABaseSetOnAnExtendedStructureReachesItsDerivedStructuresAsAReopenShows)
{
    // The expected text packs several structures into one string, so one case can check the
    // changed structure and those derived from it. The form is strict: "path: names", one space
    // after the colon, and a semicolon and a space between the items, because the loop below cuts
    // it up by position.
    struct Case {
        const char *grammar;   // the structures, start E
        const char *changed;   // the structure whose base is set
        const char *base;      // its new base, or null
        const char *expected;  // "path: names" per structure checked, separated by ';'
    };
    const char *b = "<structure name='B'><number name='b1' type='integer' length='1'/></structure>";
    const char *c = "<structure name='C'><number name='c1' type='integer' length='2'/>"
                    "<number name='b1' type='integer' length='1' endian='big'/></structure>";
    const std::string d = "<structure name='D'><number name='d1' type='integer' length='1'/></structure>";
    const std::string dOnB = "<structure name='D' extends='B'><number name='d1' type='integer' length='1'/></structure>";
    const std::string e = "<structure name='E' extends='D'><number name='e1' type='integer' length='1'/></structure>";
    const std::string eOverride = "<structure name='E' extends='D'><number name='b1' display='hex'/>"
                                  "<number name='e1' type='integer' length='1'/></structure>";
    const std::string f = "<structure name='F' extends='E'><number name='f1' type='integer' length='1'/></structure>";
    const std::string nested = "<structure name='X'><number name='x1' type='integer' length='1'/></structure>"
                               "<structure name='D'><structure name='N' extends='X'>"
                               "<number name='n1' type='integer' length='1'/></structure></structure>";
    const std::string nestedInE = "<structure name='E' extends='D'><structure name='N'>"
                                  "<number name='e2' type='integer' length='1'/></structure></structure>";
    const std::string nestedInB = "<structure name='B'><structure name='M'>"
                                  "<number name='m1' type='integer' length='1'/></structure></structure>";
    // The strings are named objects because the cases keep pointers to their characters, and this
    // array has to outlive the table that follows. The cases refer to the entries by index, so a
    // new grammar belongs at the end.
    const std::string set[] = {b + d + e,
                               b + d + e + f,
                               std::string(c) + b + dOnB + e + f,
                               b + dOnB + eOverride + f,
                               std::string(b) + c + dOnB + eOverride + f,
                               b + nested + e,
                               b + nested + nestedInE,
                               nestedInB + dOnB + e + f,
                               nestedInB + c + dOnB + e + f,
                               std::string(b) + c +
                                   "<structure name='D' extends='B'><structure name='N' extends='C'>"
                                   "<number name='n1' type='integer' length='1'/></structure></structure>" +
                                   e};
    // In the fifth case D moves from no base elements but those of B to C, which has a b1 of its
    // own. E's override of b1 finds the new b1, so the list is "c1 b1 d1 e1" with b1 once. In the
    // case before it, D loses its base: the plain copy in D goes, while E's override stays after
    // d1 as E's own element.
    const Case cases[] = {
        {set[0].c_str(), "D", "B", "D: b1 d1; E: b1 d1 e1"},
        {set[1].c_str(), "D", "B", "E: b1 d1 e1; F: b1 d1 e1 f1"},
        {set[2].c_str(), "D", "C", "D: c1 b1 d1; E: c1 b1 d1 e1; F: c1 b1 d1 e1 f1"},
        {set[2].c_str(), "D", nullptr, "D: d1; E: d1 e1; F: d1 e1 f1"},
        {set[3].c_str(), "D", nullptr, "D: d1; E: d1 b1 e1; F: d1 b1 e1 f1"},
        {set[4].c_str(), "D", "C", "D: c1 b1 d1; E: c1 b1 d1 e1; F: c1 b1 d1 e1 f1"},
        {set[5].c_str(), "D/N", "B", "D/N: b1 n1; E/N: b1 n1"},
        {set[5].c_str(), "D/N", nullptr, "D/N: n1; E/N: n1"},
        {set[6].c_str(), "D/N", "B", "D/N: b1 n1; E/N: b1 n1 e2"},
        {set[7].c_str(), "D", nullptr, "D: d1; E: d1 e1; F: d1 e1 f1"},
        {set[8].c_str(), "D", "C", "D: c1 b1 d1; E: c1 b1 d1 e1; F: c1 b1 d1 e1 f1"},
        {set[9].c_str(), "D", nullptr, "D: N; D/N: c1 b1 n1; E: N e1; E/N: c1 b1 n1"},
    };
    const std::vector<uint8> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.changed) + " on " + (k.base ? k.base : "none") + " in " + k.grammar);
        const std::string grammar =
            "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='E'>" + std::string(k.grammar) +
            "</grammar></rero>";
        Model original;
        ASSERT_EQ(RC_SUCCESS, original.Read(grammar));
        HSTRUCTURE changed = StructureAt(original.grammar, k.changed);
        ASSERT_TRUE(changed);
        // The base is changed in the one structure named by the case. That the others follow is
        // checked through their names below, before anything is saved.
        ASSERT_EQ(RC_SUCCESS, StructureSetParent(changed, k.base ? Structure(original.grammar, k.base) : nullptr, true));
        std::vector<std::string> paths;
        std::string expected = k.expected;
        // For "D: b1 d1; E: b1 d1 e1" the first semicolon is at 8, the item is "D: b1 d1", and the
        // search goes on at 9. The second item begins with a space, which is skipped. The last
        // item has no semicolon, so std::min limits its end to the length of the text. The names
        // start two characters after the colon.
        for (size_t at = 0; at < expected.size();) {
            const size_t end = std::min(expected.find(';', at), expected.size());
            const std::string item = expected.substr(at, end - at);
            const size_t colon = item.find(':');
            const std::string path = item.substr(item[0] == ' ' ? 1 : 0, colon - (item[0] == ' ' ? 1 : 0));
            paths.push_back(path);
            EXPECT_EQ(item.substr(colon + 2), ElementNames(StructureAt(original.grammar, path))) << path;
            at = end + 1;
        }
        // The paths collected above are used again for the reread model, so both models are asked
        // for the same structures. Mapping and second save complete the comparison, since names
        // alone would not show a changed link or length.
        const std::vector<std::string> mapped = MappingOf(original.grammar, bytes);
        const std::string saved = original.Write(true);
        Model again;
        ASSERT_EQ(RC_SUCCESS, again.Read(saved)) << saved;
        for (const std::string &path : paths)
            EXPECT_EQ(ElementNames(StructureAt(original.grammar, path)), ElementNames(StructureAt(again.grammar, path)))
                << path << "\n" << saved;
        EXPECT_EQ(mapped, MappingOf(again.grammar, bytes)) << saved;
        EXPECT_EQ(saved, again.Write(true));
    }
}

namespace {

// Which settings each element of the grammar's structures holds as its own
// ("+") or takes from its base ("-"), with its length in effect, a line per
// element, nested structures included.
void OwnSettingsOf(HSTRUCTURE structure, std::string *out)
{
    // Whether a setting is own cannot be seen in a mapping, because an own value may equal the
    // inherited one. The flags are therefore written out as text, so two models can be compared in
    // one step and a failure shows the element and setting concerned. Results go to the out
    // parameter, which leaves the function void and allows ASSERT.
    typedef RC (*Query)(STRUCTURE_ELEMENT *, bool *);
    const std::pair<const char *, Query> common[] = {
        {"mustmatch", StructureElementQueryMustMatchDerived}, {"min", StructureElementQueryMinValueDerived},
        {"max", StructureElementQueryMaxValueDerived},        {"fixed", StructureElementQueryFixedValuesDerived},
        {"stroke", StructureElementQueryStrokeColorDerived},  {"fill", StructureElementQueryFillColorDerived},
        {"repeatmin", StructureElementQueryRepeatMinDerived}, {"repeatmax", StructureElementQueryRepeatMaxDerived},
        {"length", StructureElementQueryLengthDerived},       {"unused", StructureElementQueryUnusedDerived}};
    const std::pair<const char *, Query> number[] = {{"signed", StructureElementNumberQuerySignedDerived},
                                                     {"endian", StructureElementNumberQueryEndianessDerived},
                                                     {"align", StructureElementNumberQueryByteAlignmentDerived},
                                                     {"display", StructureElementNumberQueryDisplayDerived},
                                                     {"type", StructureElementNumberQueryTypeDerived}};
    const std::pair<const char *, Query> string[] = {{"encoding", StructureElementStringQueryEncodingDerived},
                                                     {"delimiter", StructureElementStringQueryDelimiterDerived},
                                                     {"type", StructureElementStringQueryTypeDerived}};
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementCount(structure, &count));
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, i, &element));
        HSTRING name = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryName(element, &name));
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryType(element, &kind));
        if (kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE nested = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &nested));
            // A nested structure is followed into its own elements and gets no line for itself.
            // Its elements appear in the text at the place of the structure, without a mark for
            // the nesting.
            if (nested) OwnSettingsOf(nested, out);
            continue;
        }
        *out += Text(name) + ":";
        // An ASSERT inside the lambda returns from the lambda, not from the function. A query that
        // fails leaves its setting out of the line and records the failure, and the remaining
        // settings are still listed. An entry reads "+min" for an own minimum and "-min" for an
        // inherited one.
        auto add = [&](const std::pair<const char *, Query> &entry) {
            bool derived = false;
            ASSERT_EQ(RC_SUCCESS, entry.second(element, &derived));
            *out += std::string(" ") + (derived ? "-" : "+") + entry.first;
        };
        for (const auto &entry : common) add(entry);
        if (kind == ELEMENT_NUMBER)
            for (const auto &entry : number) add(entry);
        if (kind == ELEMENT_STRING)
            for (const auto &entry : string) add(entry);
        // The length in effect is added to the flags because a flag alone would not show that an
        // own or inherited length had changed its value. For strings the type, the delimiter and
        // the encoding follow for the same reason.
        int64 length = 0;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryLength(element, &length, nullptr, nullptr));
        *out += " length " + std::to_string(length);
        if (kind == ELEMENT_STRING) {
            STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
            ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryType(element, &type));
            // The delimiter is a run of bytes with a count and may contain zeros, so the text is
            // built from pointer and count. Taken as a C string, a delimiter of one zero byte
            // would look like no delimiter at all.
            uint64 count = 0;
            const uint8 *bytes = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryDelimiter(element, &count, &bytes));
            const char *encoding = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryEncoding(element, &encoding));
            *out += " type " + std::to_string((int)type) + " delimiter '" + std::string((const char *)bytes, count) +
                    "' " + (encoding ? encoding : "");
        }
        *out += "\n";
    }
}

// The top-level structures are visited in the order of the grammar, each under a line with its
// name. Two texts are equal only if the order of structures and elements is the same as well.
std::string OwnSettings(HGRAMMAR grammar)
{
    std::string text;
    int32 count = 0;
    EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeCount(grammar, &count));
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE structure = nullptr;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeByIndex(grammar, i, &structure));
        HSTRING name = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureQueryName(structure, &name));
        text += Text(name) + "\n";
        OwnSettingsOf(structure, &text);
    }
    return text;
}

}  // namespace

// A deletion in a base that merges the element into an unused filler beside
// it, or takes the filler along, leaves the derived structures as a reopen
// shows them: a filler that goes takes its plain copies along, and a copy
// that goes with its base element merges nothing of its own.
TEST(GrammarWriter, ADeletionBesideAFillerLeavesItsDerivedStructuresAsAReopenShows)
{
    // The filler By2 stands between Bn1 and Bn3 in B. D adds an element of its own, and E
    // overrides the filler as used, which makes it an element with a setting of its own and no
    // longer a plain copy.
    const std::string grammar =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='E'>"
        "<structure name='B'><number name='Bn1' type='integer' length='1'/>"
        "<binary name='By2' length='2' unused='yes'/><number name='Bn3' type='integer' length='1'/></structure>"
        "<structure name='D' extends='B'><binary name='Dy4' length='1'/></structure>"
        "<structure name='E' extends='D'><binary name='By2' unused='no'/></structure></grammar></rero>";
    Model original;
    ASSERT_EQ(RC_SUCCESS, original.Read(grammar));
    const std::vector<uint8> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Step {
        int32 index;  // in B
        const char *b, *d, *e;
    };
    // The steps work on the same model one after the other, so the second starts from the result
    // of the first. Deleting Bn1 leaves "By2 Bn3". Deleting Bn3, now at index 1, empties B because
    // the filler goes along. D's plain copy goes too, while E keeps By2, whose own setting makes
    // it an override.
    const Step steps[] = {{0, "By2 Bn3", "By2 Bn3 Dy4", "By2 Bn3 Dy4"}, {1, "", "Dy4", "By2 Dy4"}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.b);
        ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(Structure(original.grammar, "B"), step.index));
        EXPECT_EQ(step.b, ElementNames(Structure(original.grammar, "B")));
        EXPECT_EQ(step.d, ElementNames(Structure(original.grammar, "D")));
        EXPECT_EQ(step.e, ElementNames(Structure(original.grammar, "E")));
        // The settings and the mapping are taken again after each step, since each step changes
        // the model. They are compared with a fresh reading, which makes the file the measure of
        // what the derived structures should look like at that point.
        const std::string settings = OwnSettings(original.grammar);
        const std::vector<std::string> mapped = MappingOf(original.grammar, bytes);
        const std::string saved = original.Write(true);
        Model again;
        ASSERT_EQ(RC_SUCCESS, again.Read(saved)) << saved;
        EXPECT_EQ(settings, OwnSettings(again.grammar)) << saved;
        EXPECT_EQ(mapped, MappingOf(again.grammar, bytes)) << saved;
        EXPECT_EQ(saved, again.Write(true));
    }
}

// A deletion in a derived structure beside an unused filler that is a copy
// of a base element merges into it or leaves it, never takes it away: a
// reading of the saved grammar would bring it back.
TEST(GrammarWriter, ADeletionBesideAnInheritedFillerKeepsIt)
{
    struct Case {
        const char *what;
        const char *derived;  // the elements of D, which extends B
        int32 index;          // in D
        const char *left;     // D's elements after the deletion
    };
    // In the first case D holds the inherited By2 followed by its own Dn, and index 1 is Dn. In
    // the second the deleted number stands between the own filler Dy0 and the inherited By2, and
    // both remain as separate elements. The index always counts D's elements, copies included.
    const Case cases[] = {
        {"the filler before the last element", "<number name='Dn' type='integer' length='1'/>", 1, "By2"},
        {"an own filler before, an inherited one after",
         "<binary name='Dy0' length='1' unused='yes'/><number name='Dn' type='integer' length='1'/><binary name='By2'/>",
         1, "Dy0 By2"},
    };
    const std::vector<uint8> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Model original;
        ASSERT_EQ(RC_SUCCESS, original.Read(std::string("<?xml version='1.0'?>\n<rero version='1.17'><grammar "
                                                        "name='G' start='D'><structure name='B'><binary name='By2' "
                                                        "length='2' unused='yes'/></structure><structure name='D' "
                                                        "extends='B'>") +
                                            c.derived + "</structure></grammar></rero>"));
        ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(Structure(original.grammar, "D"), c.index));
        EXPECT_EQ(c.left, ElementNames(Structure(original.grammar, "D")));
        const std::string settings = OwnSettings(original.grammar);
        const std::vector<std::string> mapped = MappingOf(original.grammar, bytes);
        const std::string saved = original.Write(true);
        Model again;
        ASSERT_EQ(RC_SUCCESS, again.Read(saved)) << saved;
        EXPECT_EQ(settings, OwnSettings(again.grammar)) << saved;
        EXPECT_EQ(mapped, MappingOf(again.grammar, bytes)) << saved;
    }
}

// "unused"="no" over a base element's "yes" is the element's own: read, it
// makes the element used, and every save keeps it.
TEST(GrammarWriter, UsedOverAnUnusedBaseElementIsKept)
{
    for (const char *kind : {"binary", "number"}) {
        SCOPED_TRACE(kind);
        Model original;
        ASSERT_EQ(RC_SUCCESS,
                  original.Read(std::string("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='D'>"
                                            "<structure name='D' extends='B'><") + kind + " name='X' unused='no'/>"
                                "</structure><structure name='B'><" + kind + " name='X' length='1' unused='yes'/>"
                                "</structure></grammar></rero>"));
        // Both flags start as true, the opposite of what is expected, so a query that did not fill
        // them in would fail the check. The element is looked up in the model handed in, which
        // lets the same check serve the original and both readings.
        auto expectUsed = [](Model &model, const std::string &text) {
            STRUCTURE_ELEMENT *element = ElementOf(model.grammar, "D", "X");
            ASSERT_NE(nullptr, element);
            bool unused = true, derived = true;
            EXPECT_EQ(RC_SUCCESS, StructureElementQueryUnused(element, &unused));
            EXPECT_EQ(RC_SUCCESS, StructureElementQueryUnusedDerived(element, &derived));
            EXPECT_FALSE(unused) << text;
            EXPECT_FALSE(derived) << text;
        };
        expectUsed(original, "the original");
        std::string saved = original.Write(true);
        // Each round reads the latest save, checks the element, saves again and hands that text to
        // the next round. The setting thus has to survive two readings in a row, and the text must
        // not change along the way.
        for (int save = 0; save < 2; save++) {
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(saved)) << saved;
            expectUsed(again, saved);
            const std::string next = again.Write(true);
            EXPECT_EQ(saved, next);
            saved = next;
        }
    }
}

// Settings of an override that equal the model's defaults but not the base
// element's are its own after a save: the window shows them as they were.
TEST(GrammarWriter, OverridesEqualToTheDefaultsStayThroughASave)
{
    // The base and derived fields are attributes of the same number N. The function tells whether
    // the element shows the override's value, and it is called on the original first, so a mistake
    // in reading is not blamed on the save.
    struct Case {
        const char *what;
        const char *base;
        const char *derived;
        bool (*holds)(STRUCTURE_ELEMENT *element);
    };
    const Case cases[] = {
        {"black over a red stroke colour", "strokecolor='FF0000'", "strokecolor='000000'",
         [](STRUCTURE_ELEMENT *element) {
             // One colour component is enough to tell the pair apart: red is 1 in the base's
             // FF0000 and 0 in black. The null check comes first because an unset colour may be
             // reported as a null pointer.
             const RGBCOLOR *color = nullptr;
             return StructureElementQueryStrokeColor(element, &color) == RC_SUCCESS && color && color->red == 0.0f;
         }},
        {"white over a grey fill colour", "fillcolor='808080'", "fillcolor='FFFFFF'",
         [](STRUCTURE_ELEMENT *element) {
             const RGBCOLOR *color = nullptr;
             return StructureElementQueryFillColor(element, &color) == RC_SUCCESS && color && color->green == 1.0f;
         }},
        {"decimal over hexadecimal", "display='hex'", "display='decimal'",
         [](STRUCTURE_ELEMENT *element) {
             // The variable starts with the base's value, so an answer that leaves it untouched
             // counts as the wrong display. The byte alignment and the repeat count below are set
             // up in the same way, with a start value that would fail.
             NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_HEX;
             return StructureElementNumberQueryDisplay(element, &display) == RC_SUCCESS &&
                    display == NUMBER_DISPLAY_DECIMAL;
         }},
        {"no byte alignment over left", "bytealignment='left'", "bytealignment='no'",
         [](STRUCTURE_ELEMENT *element) {
             BYTE_ALIGNMENT alignment = BYTE_ALIGNMENT_LEFT;
             return StructureElementNumberQueryByteAlignment(element, &alignment) == RC_SUCCESS &&
                    alignment == BYTE_ALIGNMENT_NONE;
         }},
        {"a repeat count of 1 over 2", "repeatmax='2'", "repeatmax='1'",
         [](STRUCTURE_ELEMENT *element) {
             // The start value 0 is neither the base's 2 nor the override's 1. The comparison can
             // succeed only if the query delivers the override's count.
             int64 count = 0;
             return StructureElementQueryRepeatMax(element, &count, nullptr, nullptr) == RC_SUCCESS && count == 1;
         }},
    };
    for (const Case &c : cases) {
        for (bool baseFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (baseFirst ? ", base first" : ", base later"));
            const std::string base =
                std::string("<structure name='Base'><number name='N' type='integer' length='1' ") + c.base + "/></structure>";
            const std::string derived =
                std::string("<structure name='Derived' extends='Base'><number name='N' ") + c.derived + "/></structure>";
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' "
                                                "start='Derived'>" +
                                                (baseFirst ? base + derived : derived + base) + "</grammar></rero>"));
            ASSERT_TRUE(c.holds(ElementOf(original.grammar, "Derived", "N")));
            const std::string written = original.Write(false);
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(written)) << written;
            EXPECT_TRUE(c.holds(ElementOf(again.grammar, "Derived", "N"))) << written;
        }
    }
}


// What an element holds as its own and what it takes from its base element
// read back the same after a save: a copy written out of place stays a copy
// whatever it inherits, and a setting made own stays own with the value that
// was in effect, also where that equals what it would inherit.
TEST(GrammarWriter, OwnAndInheritedSettingsReadBackAsTheyWere)
{
    // An edit returns nothing, so the lambdas below may use ASSERT. Such an assertion ends the
    // edit but not the test, which goes on with the model as far as it was changed. The lambdas
    // capture nothing and therefore convert to this plain function pointer.
    typedef void (*Edit)(HGRAMMAR grammar);
    struct Case {
        const char *what;
        const char *base;     // the elements of B
        const char *derived;  // the elements of D, which extends B
        Edit edit;
    };
    // A null edit means that the grammar is tested as it was read. The other cases bring about
    // states that a file would hardly be written to produce by hand, most of them by making a
    // setting own while it keeps the value it had. What such a save has to preserve is the own
    // mark even when the value looks redundant.
    const Case cases[] = {
        {"copies after an own element listed first",
         "<number name='a' type='integer' length='1'/><number name='f' type='float' length='8'/>"
         "<string name='s' type='zero-terminated'/><string name='t' type='fixed-length' length='3'/>",
         "<binary name='own' length='1'/><number name='a' minval='1'/>", nullptr},
        {"an own length under an inherited string type",
         "<string name='s' type='fixed-length' length='3'/><number name='n' type='integer' length='1'/>",
         "<number name='n' minval='1'/>",
         [](HGRAMMAR grammar) {
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetLength(ElementOf(grammar, "D", "s"), 1, nullptr));
         }},
        {"an own signedness equal to the structure's without base element",
         "<number name='n' type='integer' length='1'/>", "",
         [](HGRAMMAR grammar) {
             STRUCTURE_ELEMENT *element = ElementOf(grammar, "B", "n");
             SIGNED_TYPE signedness = (SIGNED_TYPE)0;
             ASSERT_EQ(RC_SUCCESS, StructureElementNumberQuerySigned(element, &signedness));
             ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetSigned(element, signedness));
         }},
        {"an own maximum equal to the inherited one",
         "<number name='n' type='integer' length='1' maxval='100'/>", "",
         [](HGRAMMAR grammar) {
             ASSERT_EQ(RC_SUCCESS, StructureElementSetMaxValueDerived(ElementOf(grammar, "D", "n"), false));
         }},
        {"an own string type equal to the inherited one",
         "<string name='s' type='fixed-length' length='3'/>", "",
         [](HGRAMMAR grammar) {
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetTypeDerived(ElementOf(grammar, "D", "s"), false));
         }},
        {"an own float type over an inherited length",
         "<number name='f' type='float' length='8'/>", "",
         [](HGRAMMAR grammar) {
             ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetTypeDerived(ElementOf(grammar, "D", "f"), false));
         }},
        {"an own signedness under an inherited float type",
         "<number name='f' type='float' length='4'/>", "",
         [](HGRAMMAR grammar) {
             ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetSignedDerived(ElementOf(grammar, "D", "f"), false));
         }},
        {"an own signedness beside an own float type", "<number name='n' type='integer' length='1'/>", "",
         [](HGRAMMAR grammar) {
             STRUCTURE_ELEMENT *element = ElementOf(grammar, "D", "n");
             ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetType(element, NUMBER_FLOAT));
             ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetSigned(element, (SIGNED_TYPE)2));
         }},
        {"an own minimum where nothing is inherited", "<number name='n' type='integer' length='1'/>", "",
         [](HGRAMMAR grammar) {
             ASSERT_EQ(RC_SUCCESS, StructureElementSetMinValueDerived(ElementOf(grammar, "D", "n"), false));
         }},
        {"an own maximum of no limit over the base's limit",
         "<number name='n' type='integer' length='1' maxval='3' mustmatch='yes'/>", "",
         [](HGRAMMAR grammar) {
             ASSERT_EQ(RC_SUCCESS, StructureElementSetMaxValue(ElementOf(grammar, "D", "n"), nullptr));
         }},
        {"an own float minimum of no limit over the base's limit",
         "<number name='f' type='float' length='4' minval='1e30' mustmatch='yes'/>", "",
         [](HGRAMMAR grammar) {
             ASSERT_EQ(RC_SUCCESS, StructureElementSetMinValue(ElementOf(grammar, "D", "f"), nullptr));
         }},
        {"an own float type over an inherited length in a nested structure",
         "<structure name='In'><number name='f' type='float' length='4'/></structure>", "",
         [](HGRAMMAR grammar) {
             HSTRUCTURE nested = nullptr;
             ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(ElementOf(grammar, "D", "In"), &nested));
             HSTRING name = nullptr;
             ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "f"));
             STRUCTURE_ELEMENT *element = nullptr;
             bool found = false;
             ASSERT_EQ(RC_SUCCESS, StructureQueryElementByName(nested, name, &element, &found));
             StringDestroy(name);
             ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetTypeDerived(element, false));
         }},
        {"an own float type over an inherited length under a float's",
         "<number name='n' type='integer' length='2'/>", "",
         [](HGRAMMAR grammar) {
             STRUCTURE_ELEMENT *element = ElementOf(grammar, "D", "n");
             ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetType(element, NUMBER_FLOAT));
             ASSERT_EQ(RC_SUCCESS, StructureElementSetLengthDerived(element, true));
         }},
        // A string's own length and delimiter count whatever its type: the
        // mapping checks the length against the bytes that remain, and a
        // derived string may take the delimiter for a type of its own.
        {"an own length on a zero-terminated string", "<string name='s' type='zero-terminated'/>", "",
         [](HGRAMMAR grammar) {
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetLengthDerived(ElementOf(grammar, "D", "s"), false));
         }},
        {"a length longer than the data kept through a change to zero-terminated",
         "<string name='s' type='fixed-length' length='3'/>", "",
         [](HGRAMMAR grammar) {
             // The length 30 is greater than the 22 bytes of data, so whether it is still taken
             // into account shows in the mapping. The type is changed after the length is set,
             // because the case is about a length that stays behind when the type no longer calls
             // for one.
             STRUCTURE_ELEMENT *element = ElementOf(grammar, "D", "s");
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetLength(element, 30, nullptr));
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(element, STRING_LENGTH_ZERO_TERMINATED));
         }},
        {"a fixed-length base string's delimiter taken by a delimited derived string",
         "<string name='s' type='delimiter-terminated' delimiter='44'/>", "<string name='s' type='zero-terminated'/>",
         [](HGRAMMAR grammar) {
             // The base gets its delimiter from the file and is then turned into a fixed-length
             // string, while the derived string becomes delimiter-terminated without a delimiter
             // of its own. It has to take 0x44 from a base that itself no longer uses it, and the
             // save must therefore keep that attribute.
             STRUCTURE_ELEMENT *base = ElementOf(grammar, "B", "s");
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(base, STRING_LENGTH_FIXED));
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetLength(base, 2, nullptr));
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(ElementOf(grammar, "D", "s"),
                                                                 STRING_LENGTH_DELIMITER_TERMINATED));
         }},
        {"a delimiter made derived again follows the base string's",
         "<string name='s' type='delimiter-terminated' delimiter='44'/>", "<string name='s' delimiter='4A'/>",
         [](HGRAMMAR grammar) {
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetDelimiterDerived(ElementOf(grammar, "D", "s"), true));
         }},
        {"an own delimiter under an inherited fixed-length type", "<string name='s' type='fixed-length' length='2'/>",
         "",
         [](HGRAMMAR grammar) {
             // The array may be local because the delimiter is handed over with its count during
             // the call. The string remains a fixed-length one, so the delimiter has no visible
             // part in it, and the settings text is what shows that it was kept.
             const uint8 mark = 0x44;
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetDelimiter(ElementOf(grammar, "D", "s"), 1, &mark));
         }},
        {"an inherited zero-terminated type made own on a listed override",
         "<string name='s' type='zero-terminated'/>", "<string name='s' mustmatch='yes'/>",
         [](HGRAMMAR grammar) {
             STRUCTURE_ELEMENT *element = ElementOf(grammar, "D", "s");
             ASSERT_EQ(RC_SUCCESS, StructureElementStringSetTypeDerived(element, false));
             STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
             ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryType(element, &type));
             EXPECT_EQ(STRING_LENGTH_ZERO_TERMINATED, type);
         }},
        {"an inherited float length made own",
         "<number name='f' type='float' length='4'/>", "",
         [](HGRAMMAR grammar) {
             STRUCTURE_ELEMENT *element = ElementOf(grammar, "D", "f");
             ASSERT_EQ(RC_SUCCESS, StructureElementSetLengthDerived(element, false));
             int64 length = 0;
             ASSERT_EQ(RC_SUCCESS, StructureElementQueryLength(element, &length, nullptr, nullptr));
             EXPECT_EQ(4, length);
         }},
    };
    // The data hold a zero at index 3 and another at 14, 0x44 at index 4 and 0x4A at index 10.
    // Strings that end at a zero, at one delimiter or at the other therefore end in different
    // places, and a lost type or delimiter gives a different mapping.
    const std::vector<uint8> bytes = {0x41, 0x42, 0x43, 0x00, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A,
                                      0x4B, 0x4C, 0x4D, 0x00, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54};
    for (const Case &c : cases) {
        for (bool baseFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (baseFirst ? ", base first" : ", base later"));
            const std::string base = std::string("<structure name='B'>") + c.base + "</structure>";
            const std::string derived = std::string("<structure name='D' extends='B'>") + c.derived + "</structure>";
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' "
                                                "start='D'>" +
                                                (baseFirst ? base + derived : derived + base) + "</grammar></rero>"));
            // The snapshots are taken after the edit, since the edited state is what the save must
            // describe. Taken before it, they would compare the saved model with one that no
            // longer exists.
            if (c.edit) c.edit(original.grammar);
            const std::string settings = OwnSettings(original.grammar);
            const std::vector<std::string> mapped = MappingOf(original.grammar, bytes);
            for (bool ids : {true, false}) {
                SCOPED_TRACE(ids ? "with ids" : "without ids");
                const std::string written = original.Write(ids);
                Model again;
                ASSERT_EQ(RC_SUCCESS, again.Read(written)) << written;
                EXPECT_TRUE(again.recorder.messages.empty()) << ::testing::PrintToString(again.recorder.Texts());
                EXPECT_EQ(settings, OwnSettings(again.grammar)) << written;
                EXPECT_EQ(mapped, MappingOf(again.grammar, bytes)) << written;
                // The second save is compared in both id modes. Together with the settings above
                // this shows that nothing is written the first time as own and dropped the second
                // time because it equals the inherited value.
                EXPECT_EQ(written, again.Write(ids));
            }
        }
    }
}

// An override whose base element is deleted keeps every setting it took
// from it as its own, loses its base link and maps as before; a save keeps
// the settings own, a reopen maps the same, and a second save writes the same.
TEST(GrammarWriter, AnOverrideOfADeletedBaseElementKeepsItsSettingsAndMapsAsBefore)
{
    // The three inputs suit different elements. The high bytes are negative as signed numbers, so
    // a lost signedness would show. The second holds short runs of text with zeros and a 0x44
    // between them. The third starts with two bytes of value 7 and goes on with 0x85, which does
    // not match a fixed value of 7.
    const std::vector<uint8> highBytes = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88};
    const std::vector<uint8> textBytes = {0x02, 0x41, 0x42, 0x00, 0x44, 0x00, 0x00, 0x45, 0x46};
    const std::vector<uint8> sevens = {0x07, 0x07, 0x85};
    struct Case {
        const char *base;       // B's element
        const char *overrides;  // D's override's own attributes
        // The field is a reference to one of the vectors above, which have to be declared before
        // the table and live as long as it is used.
        const std::vector<uint8> &bytes;
    };
    const Case cases[] = {
        {"<string name='s' type='fixed-length' length='3'/>", "repeatmax='2'", highBytes},
        {"<number name='s' type='float' length='2' endian='little'/>", "repeatmax='2'", highBytes},
        {"<number name='s' type='integer' length='2' signed='yes' endian='little' display='hex' "
         "bytealignment='left'/>",
         "repeatmax='2'", highBytes},
        {"<binary name='s' length='3' unused='yes'/>", "repeatmax='2'", highBytes},
        {"<string name='s' type='fixed-length' length='3'/>", "mustmatch='yes'", textBytes},
        {"<string name='s' type='delimiter-terminated' delimiter='44'/>", "mustmatch='yes'", textBytes},
        {"<string name='s' type='zero-terminated' encoding='UTF-16BE'/>", "mustmatch='yes'", textBytes},
        {"<string name='s' type='pascal' length='4'/>", "mustmatch='yes'", textBytes},
        // Fixed values and masks, with a mask's own fixed values.
        {"<number name='s' type='integer' length='1'><fixedvalue name='seven' value='7'/></number>",
         "repeatmax='3' mustmatch='yes'", sevens},
        {"<number name='s' type='integer' length='1'><mask name='low' value='0x0F'>"
         "<fixedvalue name='five' value='5'/><fixedvalue name='seven' value='7'/></mask><mask name='high' "
         "value='0xF0'/></number>",
         "repeatmax='3'", sevens},
    };
    for (const Case &c : cases) {
        for (bool baseFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.base) + " " + c.overrides + (baseFirst ? ", base first" : ", base later"));
            // The tag name is cut out of the base's text so that the override has the same kind:
            // in "<string name=..." the first space is at 7, and six characters from position 1
            // give "string". An element of another kind would not be linked to the base element,
            // and there would be nothing to test.
            const std::string tag = std::string(c.base).substr(1, std::string(c.base).find(' ') - 1);
            const std::string base = std::string("<structure name='B'>") + c.base + "</structure>";
            const std::string derived =
                "<structure name='D' extends='B'><" + tag + " name='s' " + c.overrides + "/></structure>";
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' "
                                                "start='D'>" +
                                                (baseFirst ? base + derived : derived + base) + "</grammar></rero>"));
            // The mapping is taken while the base element still exists. It is then compared twice,
            // once with the model after the deletion and once with each reading of the save, so
            // settings lost in memory and settings lost in the file are reported separately.
            const std::vector<std::string> before = MappingOf(original.grammar, c.bytes);
            ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(Structure(original.grammar, "B"), 0));
            STRUCTURE_ELEMENT *parent = nullptr;
            // The parent starts as null and has to be null after the query too, so the code of the
            // query is asserted first. A link left behind would point to an element that has been
            // deleted.
            ASSERT_EQ(RC_SUCCESS, StructureElementQueryParent(ElementOf(original.grammar, "D", "s"), &parent));
            EXPECT_EQ(nullptr, parent);
            EXPECT_EQ(before, MappingOf(original.grammar, c.bytes));
            // Every setting the override holds as its own stays so, at any value.
            const std::string settings = OwnSettings(original.grammar);
            for (bool ids : {true, false}) {
                SCOPED_TRACE(ids ? "with ids" : "without ids");
                const std::string saved = original.Write(ids);
                Model again;
                ASSERT_EQ(RC_SUCCESS, again.Read(saved)) << saved;
                EXPECT_EQ(settings, OwnSettings(again.grammar)) << saved;
                EXPECT_EQ(before, MappingOf(again.grammar, c.bytes)) << saved;
                EXPECT_EQ(saved, again.Write(ids));
            }
        }
    }
}

// An override the grammar window makes of an inherited copy (a derived box
// unticked) holds that one setting of its own and takes the rest from its
// base element. When the base element goes, deleted from the base or with
// the structure leaving its base, the override keeps what it took: the
// target of a structure reference or offset, an offset's pointer settings,
// a value expression. It maps as before, and its file reads back without a
// message to the same mapping and the same file.
TEST(GrammarWriter, AnOverrideOfACopyKeepsWhatItTookWhenItsBaseElementGoes)
{
    // Pointers 3 and 0 (little-endian, or one byte each), then the data they reach.
    const std::vector<uint8> bytes = {0x03, 0x00, 0x00, 0x00, 0x05, 0x11, 0x22, 0x33, 0x44};
    // Each element has something the override does not state itself: the target of a reference,
    // the way a pointer is read, or a value expression. The loop places it in B, and D receives it
    // as a copy.
    const char *elements[] = {
        "<structref name='s' structure='T'/>",
        "<offset name='s' length='2' references='T' endian='little' additional='1' display='octal'/>",
        "<offset name='s' length='1' references='T' follownullreference='no'/>",
        "<offset name='s' length='1' references='T' valueexpression='4'/>",
        "<number name='s' type='integer' length='1' valueexpression='7'/>",
    };
    const char *target = "<structure name='T'><number name='t' type='integer' length='1'/></structure>";
    for (const char *element : elements) {
        // The base element can disappear in two ways, by being deleted from B or by D giving up B
        // as its base. Both have to leave the override in the same condition, so they share all
        // the checks that follow.
        for (bool deleted : {true, false}) {
            SCOPED_TRACE(std::string(element) + (deleted ? ", base element deleted" : ", D leaves B"));
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' "
                                                "start='D'><structure name='B'>" +
                                                std::string(element) +
                                                "</structure><structure name='D' extends='B'/>" + target +
                                                "</grammar></rero>"));
            STRUCTURE_ELEMENT *copy = ElementOf(original.grammar, "D", "s");
            ASSERT_TRUE(copy);
            // Making the repeat maximum own turns the copy into an override, and the value 2 gives
            // it a setting that differs from the base's. Without this step it would be a plain
            // copy and would go together with its base element.
            ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMaxDerived(copy, false));
            ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(copy, 2, nullptr));
            const std::vector<std::string> before = MappingOf(original.grammar, bytes);
            if (deleted) {
                ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(Structure(original.grammar, "B"), 0));
            } else {
                ASSERT_EQ(RC_SUCCESS, StructureSetParent(Structure(original.grammar, "D"), nullptr, true));
            }
            // The comparison is of pointers: the override has to be the same object as before and
            // not a new one made in its place. The pointer held by the test is used again below,
            // which is valid only because of this.
            ASSERT_EQ(copy, ElementOf(original.grammar, "D", "s"));
            STRUCTURE_ELEMENT *parent = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureElementQueryParent(copy, &parent));
            EXPECT_EQ(nullptr, parent);
            EXPECT_EQ(before, MappingOf(original.grammar, bytes));
            ExpectSavesReadBackQuietlyAndMap(original, bytes, before);
        }
    }
}

// The start structure as a base: its references to the structures derived
// from it reach them as copies, a structure's copy referring to itself. An
// override made of such a copy keeps its reference when its structure
// leaves that base or the base loses the element, and what the model maps
// is what its file reads back to, without a message, in either file order.
TEST(GrammarWriter, TheStartStructureAsABaseKeepsItsReferencesThroughASave)
{
    struct Case {
        const char *derived, *copy;  // the structure File becomes the base of, and the copy made an override
        bool leaves;                 // the structure leaves File; else File loses the element
    };
    // The first field names the structure that is put on File, the second the reference in it that
    // is made own. In the case of B with b, the copy in B refers to B itself. D and E derive from
    // B, so putting B on File passes the references on to them as well.
    const Case cases[] = {{"B", "b", true}, {"B", "d", true}, {"D", "e", true}, {"D", "b", false}, {"E", "e", false}};
    const std::string file = "<structure name='File'><structref name='b' structure='B'/>"
                             "<structref name='d' structure='D'/><structref name='e' structure='E'/></structure>";
    const std::string rest = "<structure name='B'><number name='x' type='integer' length='1'/></structure>"
                             "<structure name='D' extends='B'><number name='y' type='integer' length='1'/></structure>"
                             "<structure name='E' extends='D'><number name='z' type='integer' length='1'/></structure>";
    const std::vector<uint8> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const Case &c : cases) {
        for (bool fileFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.derived) + " on File, " + c.copy + " made own, " +
                         (c.leaves ? "then on none" : "then File's deleted") + (fileFirst ? "" : ", File last"));
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' "
                                                "start='File'>" +
                                                (fileFirst ? file + rest : rest + file) + "</grammar></rero>"));
            HSTRUCTURE start = Structure(original.grammar, "File"), derived = Structure(original.grammar, c.derived);
            // The base is set through the model and not in the file, because File refers to the
            // structures that are to extend it. The copies of the references come into being with
            // this call, and the lookup after it depends on them.
            ASSERT_EQ(RC_SUCCESS, StructureSetParent(derived, start, true));
            STRUCTURE_ELEMENT *copy = ElementOf(original.grammar, c.derived, c.copy);
            ASSERT_TRUE(copy);
            HSTRUCTURE target = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureElementStructureRefQueryReferencedStructure(copy, &target));
            // The target is noted before the copy is made an override and before the base element
            // goes. The repeat maximum keeps its value and becomes own, which is enough to keep
            // the element when its base element disappears.
            ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMaxDerived(copy, false));
            if (c.leaves) {
                ASSERT_EQ(RC_SUCCESS, StructureSetParent(derived, nullptr, true));
            } else {
                int32 index = -1;
                bool found = false;
                // The deletion works by index, so the position of the reference in File is looked
                // up first. The element passed in is File's own and not the copy in the derived
                // structure, which has a place in another list.
                ASSERT_EQ(RC_SUCCESS, StructureQueryElementIndex(start, ElementOf(original.grammar, "File", c.copy),
                                                                 &index, &found));
                ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(start, index));
            }
            ASSERT_EQ(copy, ElementOf(original.grammar, c.derived, c.copy));
            HSTRUCTURE kept = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureElementStructureRefQueryReferencedStructure(copy, &kept));
            EXPECT_EQ(target, kept);
            // The mapping is taken after the change and not compared with one from before, since
            // another base or a missing element may rightly change it. What must agree is the
            // model as it is now and what its file reads back to.
            const std::vector<std::string> mapped = MappingOf(original.grammar, bytes);
            ExpectSavesReadBackQuietlyAndMap(original, bytes, mapped);
        }
    }
}

namespace {

// A grammar of B's number n with the given attributes and D's override of
// it, in either file order, D the start structure.
std::string NumberAndOverride(const char *base, const char *override, bool baseFirst)
{
    // The must-match flag on B's number is inherited by the override, so a limit decides whether
    // the number is mapped at all. Without it, a wrong limit could go unnoticed in the result
    // lines. The attributes are inserted as they are and have to be valid XML.
    const std::string b = std::string("<structure name='B'><number name='n' mustmatch='yes' ") + base + "/></structure>";
    const std::string d = std::string("<structure name='D' extends='B'><number name='n' ") + override + "/></structure>";
    return "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='D'>" + (baseFirst ? b + d : d + b) +
           "</grammar></rero>";
}

std::vector<std::vector<std::string>> MappingsOf(HGRAMMAR grammar, const std::vector<std::vector<uint8>> &inputs)
{
    // The lists stay in the order of the inputs, one per input, so two results can be compared as
    // a whole. An empty list for an input keeps its place and does not shift the others.
    std::vector<std::vector<std::string>> all;
    for (const std::vector<uint8> &bytes : inputs) all.push_back(MappingOf(grammar, bytes));
    return all;
}

}  // namespace

// A limit made own takes the type the override maps its values in, bounding
// them as the inherited limit did: a float bound becomes the nearest integer
// inside it, an integer keeps its bits in the override's signedness (as the
// mapping counts it), and the inverse becomes a float. The file keeps that
// value, and a reopen shows and maps it.
TEST(GrammarWriter, ALimitMadeOwnTakesTheOverridesValueTypeAndMapsAsInherited)
{
    struct Case {
        const char *what;
        const char *base;      // B's number, with its limits
        const char *override;  // D's number's own type attributes
        const char *written;   // D's own limits in the saved file
    };
    // An integer bound lies inside the float's range: -1.25 to 2.5 gives 0 to 2 for an unsigned
    // number and -1 as the lowest for a signed one. Bounds of 1e300 end at the limits of 64 bits,
    // and a NaN leaves an empty attribute. Between integers the bits stay: -5 becomes
    // 18446744073709551611, and the largest unsigned number becomes -1.
    const Case cases[] = {
        {"float to unsigned", "type='float' length='4' minval='-1.25' maxval='2.5'",
         "type='integer' length='1' signed='no'", "minval=\"0\" maxval=\"2\""},
        {"float to signed", "type='float' length='4' minval='-1.25' maxval='-0.5'",
         "type='integer' length='1' signed='yes'", "minval=\"-1\" maxval=\"-1\""},
        {"float beyond an integer's range", "type='float' length='8' minval='-1e300' maxval='1e300'",
         "type='integer' length='8' signed='yes'", "minval=\"-9223372036854775808\" maxval=\"9223372036854775807\""},
        {"a NaN bounds nothing", "type='float' length='4' minval='nan' maxval='3'",
         "type='integer' length='1' signed='no'", "minval=\"\" maxval=\"3\""},
        {"negative integer to unsigned", "type='integer' length='1' signed='yes' minval='-5' maxval='100'",
         "type='integer' length='1' signed='no'", "minval=\"18446744073709551611\" maxval=\"100\""},
        {"big unsigned to signed", "type='integer' length='8' signed='no' minval='5' maxval='18446744073709551615'",
         "type='integer' length='8' signed='yes'", "minval=\"5\" maxval=\"-1\""},
        {"signed integer to float", "type='integer' length='4' signed='yes' minval='-3' maxval='7'",
         "type='float' length='4'", "minval=\"-3"},
    };
    // The rows are read at different lengths by the different cases. As single bytes they give 0,
    // 1, 2, 3 and values around the sign change at 7F and 80. As 4-byte floats BF 80 00 00 is -1,
    // C0 40 00 00 is -3 and 40 E0 00 00 is 7, the last two being the exact limits of the final
    // case.
    const std::vector<std::vector<uint8>> inputs = {
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0xBF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
        {0xC0, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x40, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    for (const Case &c : cases) {
        for (bool baseFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (baseFirst ? ", base first" : ", base later"));
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read(NumberAndOverride(c.base, c.override, baseFirst)));
            STRUCTURE_ELEMENT *n = ElementOf(original.grammar, "D", "n");
            // The results with inherited limits are the yardstick. Making the limits own may
            // change how they are stored but not which inputs are accepted, neither at once nor
            // after the save is read.
            const auto inherited = MappingsOf(original.grammar, inputs);
            ASSERT_EQ(RC_SUCCESS, StructureElementSetMinValueDerived(n, false));
            ASSERT_EQ(RC_SUCCESS, StructureElementSetMaxValueDerived(n, false));
            EXPECT_EQ(inherited, MappingsOf(original.grammar, inputs));
            const std::string saved = original.Write(true);
            // Both structures have a number n, so the search first goes to the structure named D
            // and looks for the number from there on. The piece is then cut at the end of the tag,
            // which keeps a match in some later element from being taken for D's limits.
            const std::string own = saved.substr(saved.find("<number name=\"n\"", saved.find("name=\"D\"")));
            EXPECT_NE(std::string::npos, own.substr(0, own.find('>')).find(c.written)) << saved;
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(saved)) << saved;
            EXPECT_TRUE(again.recorder.messages.empty()) << ::testing::PrintToString(again.recorder.Texts());
            EXPECT_EQ(inherited, MappingsOf(again.grammar, inputs)) << saved;
            EXPECT_EQ(OwnSettings(original.grammar), OwnSettings(again.grammar)) << saved;
            EXPECT_EQ(saved, again.Write(true));
        }
    }
}

// A number whose type turns from integer to float, or back, keeps its limit
// as it stored it; a file keeps it as the number bounds its values. A
// derived number of another signedness or type bounds its values by the
// limit as the file keeps it, before a save as after a reopen.
TEST(GrammarWriter, ALimitInheritedFromANumberOfTheOtherKindBoundsAsTheFileKeepsIt)
{
    struct Case {
        const char *what;
        const char *base;      // B's number, with its limit
        NUMBER_TYPE type;      // what B's number turns into
        const char *override;  // D's number's own attributes
        bool minimum;
        const char *limit;  // D's limit in effect
    };
    // In the first case the limit -1 becomes the float -1, and D, though unsigned, is bounded by
    // that float. In the second, B turns into an integer, and a minimum of 0.5 allows integers
    // from 1 upwards. D is still a float and has to use 1 and not 0.5, so 0.5 and 0.75 are out and
    // 1.5 is in.
    const Case cases[] = {
        {"an integer limit of a number made float", "type='integer' length='4' signed='yes' maxval='-1'", NUMBER_FLOAT,
         "signed='no'", false, "-1.000000"},
        {"a float limit of a number made integer", "type='float' length='4' minval='0.5'", NUMBER_INTEGER,
         "type='float'", true, "1.000000"},
    };
    // Big-endian floats -2, -1, 0.5, 0.75, 1.5 and 2^63.
    const std::vector<std::vector<uint8>> inputs = {{0xC0, 0, 0, 0}, {0xBF, 0x80, 0, 0}, {0x3F, 0, 0, 0},
                                                    {0x3F, 0x40, 0, 0}, {0x3F, 0xC0, 0, 0}, {0x5F, 0, 0, 0}};
    // The function creates a value for the caller, so it is destroyed before the text is returned.
    // Failure and absence have words of their own, which no number can be mistaken for.
    // std::to_string writes a float with six decimals, which is why the expected limit of -1 reads
    // "-1.000000".
    auto limitText = [](STRUCTURE_ELEMENT *element, bool minimum) {
        HVALUE value = nullptr;
        if (StructureElementNumberCreateLimitInEffect(element, minimum, &value) != RC_SUCCESS) return std::string("failed");
        if (!value) return std::string("none");
        VALUE_TYPE type = VALUE_NONE;
        ValueQueryType(value, &type);
        double number = 0;
        int64 whole = 0;
        uint64 unsignedWhole = 0;
        std::string text;
        if (type == VALUE_NUMBER_FLOAT && ValueQueryNumberFloat(value, &number) == RC_SUCCESS)
            text = std::to_string(number);
        else if (type == VALUE_NUMBER_SIGNED && ValueQueryNumberSigned(value, &whole) == RC_SUCCESS)
            text = std::to_string(whole);
        else if (ValueQueryNumberUnsigned(value, &unsignedWhole) == RC_SUCCESS)
            text = std::to_string(unsignedWhole);
        ValueDestroy(value);
        return text;
    };
    for (const Case &c : cases) {
        for (bool baseFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (baseFirst ? ", base first" : ", base later"));
            Model original;
            ASSERT_EQ(RC_SUCCESS, original.Read(NumberAndOverride(c.base, c.override, baseFirst)));
            // The type is changed in B after the reading, and the limit is then asked of D, which
            // was not touched. D has no limit of its own, so the answer depends on how B's stored
            // limit is interpreted at that moment.
            ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetType(ElementOf(original.grammar, "B", "n"), c.type));
            EXPECT_EQ(c.limit, limitText(ElementOf(original.grammar, "D", "n"), c.minimum));
            const auto mapped = MappingsOf(original.grammar, inputs);
            const std::string saved = original.Write(true);
            Model again;
            ASSERT_EQ(RC_SUCCESS, again.Read(saved)) << saved;
            EXPECT_TRUE(again.recorder.messages.empty()) << ::testing::PrintToString(again.recorder.Texts());
            EXPECT_EQ(c.limit, limitText(ElementOf(again.grammar, "D", "n"), c.minimum)) << saved;
            EXPECT_EQ(mapped, MappingsOf(again.grammar, inputs)) << saved;
        }
    }
}

namespace {

// A folder of the test's own, removed with what it holds.
struct ScratchFolder {
    // The folder is made when the object is created and removed when it goes out of scope, also
    // when an assertion ends the test early. An object must not be copied: the copy would name the
    // same folder and its end would remove it while the other is still in use.
    std::string path;
    ScratchFolder()
    {
        const char *tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/grammarcheckXXXXXX";
        EXPECT_NE(nullptr, mkdtemp(&path[0]));
    }
    // The files are removed first because rmdir needs an empty folder. A listing that could not be
    // opened skips the loop through the conditional in its head. Files directly in the folder are
    // handled, and a subfolder would keep the folder from being removed.
    ~ScratchFolder()
    {
        DIR *listing = opendir(path.c_str());
        while (struct dirent *entry = listing ? readdir(listing) : nullptr)
            if (entry->d_name[0] != '.') unlink((path + "/" + entry->d_name).c_str());
        if (listing) closedir(listing);
        rmdir(path.c_str());
    }
    // The names come in the order in which the system lists them, which is not sorted. The tests
    // compare with a single name, and a comparison with several would have to sort them first.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        DIR *listing = opendir(path.c_str());
        while (struct dirent *entry = listing ? readdir(listing) : nullptr)
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        if (listing) closedir(listing);
        return names;
    }
};

// The path string is released whether or not the save succeeds, and the code is passed back for
// the caller to judge. The version is fixed here, so the text in the file can be compared with
// other writings of the same version only.
RC SaveTo(HGRAMMAR grammar, const std::string &target, bool ids, std::string *reason)
{
    HSTRING path = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&path, nullptr, target.c_str()));
    RC rc = GrammarWriteToFile(grammar, "1.17", path, ids, reason);
    StringDestroy(path);
    return rc;
}

// The nested structure of that name in structure.
HSTRUCTURE Nested(HSTRUCTURE structure, const char *name)
{
    // Null is returned when there is no element of that name, and the caller asserts on the
    // result. The element has to be a nested structure, since its structure is asked for without a
    // check of the kind.
    STRUCTURE_ELEMENT *element = grammartest::ElementNamed(structure, name);
    HSTRUCTURE nested = nullptr;
    if (element) {
        EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &nested));
    }
    return nested;
}

}  // namespace

// The grammars of the tests and benchmarks save through the check, and the
// file holds what the writer writes: a save is what it was before the check.
TEST(GrammarWriter, CheckedSavesOfGoodGrammarsPassAndWriteWhatTheWriterWrites)
{
    // The files are collected from the folders at run time, so a grammar added there is covered
    // without a change here. Entries are chosen by the ".grammar" in their names, which also
    // passes over the folder entries.
    std::vector<std::string> files;
    for (const std::string &folder : {std::string(BYTELOUPE_TEST_DATA "/grammars/"),
                                     std::string(BYTELOUPE_TEST_DATA "/../../bench/data/")}) {
        DIR *listing = opendir(folder.c_str());
        ASSERT_NE(nullptr, listing) << folder;
        while (struct dirent *entry = readdir(listing))
            if (strstr(entry->d_name, ".grammar")) files.push_back(folder + entry->d_name);
        closedir(listing);
    }
    // A lower bound on the number of files keeps the test from passing with nothing to do, for
    // example when a folder has lost its contents.
    ASSERT_GE(files.size(), 10u);
    ScratchFolder folder;
    for (const std::string &file : files) {
        for (bool ids : {true, false}) {
            SCOPED_TRACE(file + (ids ? " with ids" : " without ids"));
            Model model;
            ASSERT_EQ(RC_SUCCESS, model.Read(ReadFile(file)));
            // All rounds use one target, so from the second round on each save replaces the file
            // of an earlier grammar or id mode. The comparison with the writer's own text shows
            // that nothing of the older file is left in it.
            const std::string target = folder.path + "/saved.grammar";
            std::string reason;
            ASSERT_EQ(RC_SUCCESS, SaveTo(model.grammar, target, ids, &reason)) << reason;
            EXPECT_EQ("", reason);
            EXPECT_EQ(model.Write(ids), ReadFile(target));
            // Saved over itself, the same again.
            const std::string first = ReadFile(target);
            ASSERT_EQ(RC_SUCCESS, SaveTo(model.grammar, target, ids, &reason)) << reason;
            EXPECT_EQ(first, ReadFile(target));
        }
    }
    // After all the saves, each of them done twice, the folder holds the target alone. A temporary
    // file from one of them would show up as a second name.
    EXPECT_EQ(std::vector<std::string>{"saved.grammar"}, folder.Names());
}

// Grammars whose state their file cannot hold, made through the model's own
// links, which no edit checks: the save fails with the structure's name in
// its reason and in the grammar's log, and the file saved before stays byte
// for byte, without a temporary file beside it.
TEST(GrammarWriter, ASaveThatWouldReadBackOtherwiseFailsNamingTheStructureAndKeepsTheFile)
{
    const char *const head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n";
    // The structure to be changed is given by one name, or by two when it is nested in a top-level
    // one. The base is always a top-level structure. The last field is part of the reason, long
    // enough to contain the structure's name, or its path as in 'B/N'.
    struct Case {
        const char *what;
        const char *grammar;
        const char *structure, *nested;  // linked to base (nested in structure when given)
        const char *base;
        const char *reason;  // a part of the reason
    };
    const Case cases[] = {
        // The file says "extends": a reading gives D the copies of B's
        // elements that the model never made.
        {"a base linked without copies", "<grammar name=\"G\" start=\"D\"><structure name=\"B\">"
         "<number name=\"a\" type=\"integer\" length=\"1\"/></structure><structure name=\"D\">"
         "<number name=\"d\" type=\"integer\" length=\"1\"/></structure></grammar>",
         "D", nullptr, "B", "Structure 'D' would not read back as it is: "},
        // The same for a nested structure, which the file gives its base
        // by "extends" too.
        {"a nested structure linked without copies",
         "<grammar name=\"G\" start=\"E\"><structure name=\"X\"><number name=\"x\" type=\"integer\" length=\"1\"/>"
         "</structure><structure name=\"B\"><number name=\"a\" type=\"integer\" length=\"1\"/>"
         "<structure name=\"N\"><number name=\"n\" type=\"integer\" length=\"1\"/></structure></structure>"
         "<structure name=\"E\" extends=\"B\"/></grammar>",
         "B", "N", "X", "Structure 'B/N' would not read back as it is: "},
        // A reading refuses a nested structure that extends a structure
        // derived from the one enclosing it: that one would hold copies of
        // itself.
        {"a nested structure extending what derives from its enclosing one",
         "<grammar name=\"G\" start=\"E\"><structure name=\"B\"><number name=\"a\" type=\"integer\" length=\"1\"/>"
         "<structure name=\"N\"><number name=\"n\" type=\"integer\" length=\"1\"/></structure></structure>"
         "<structure name=\"E\" extends=\"B\"/></grammar>",
         "B", "N", "E", "could not be read back: Structure 'N' extends a structure that encloses it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Model model(std::string(head) + c.grammar + "</rero>");
        ASSERT_EQ(RC_SUCCESS, model.read);
        ScratchFolder folder;
        const std::string target = folder.path + "/kept.grammar";
        std::string reason;
        // A proper save comes first. It shows that the grammar can be saved as it was read, so the
        // later refusal is due to the link alone, and it provides the file whose bytes must
        // survive.
        ASSERT_EQ(RC_SUCCESS, SaveTo(model.grammar, target, true, &reason)) << reason;
        const std::string before = ReadFile(target);
        struct stat status = {};
        ASSERT_EQ(0, stat(target.c_str(), &status));
        HSTRUCTURE structure = Structure(model.grammar, c.structure);
        if (c.nested) structure = Nested(structure, c.nested);
        ASSERT_NE(nullptr, structure);
        // Setting the link directly leaves out what StructureSetParent does for the derived
        // structures. The model then has a base without the copies a reading would make, which is
        // the kind of state the check has to find.
        ASSERT_EQ(RC_SUCCESS, StructureLinkParent(structure, Structure(model.grammar, c.base)));
        // Messages from the reading and the first save are removed, so what is found in the log
        // below can come from the refused save only.
        model.recorder.messages.clear();
        EXPECT_EQ(RC_GRAMMAR_STRUCTURE, SaveTo(model.grammar, target, true, &reason));
        EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
        EXPECT_EQ(before, ReadFile(target));
        EXPECT_EQ(std::vector<std::string>{"kept.grammar"}, folder.Names());
        // The reason handed to the caller has to appear inside a logged message of error severity.
        // The message may say more than the reason, and one such message is enough.
        bool logged = false;
        for (const LoggedMessage &m : model.recorder.messages)
            logged = logged || (m.severity == SEVERITY_ERROR && m.text.find(reason) != std::string::npos);
        EXPECT_TRUE(logged) << reason;
        // The writing alone, into memory, is the writer's and not checked.
        std::string written;
        // The check also guards a writing that goes to memory. The code is the same as for a file,
        // and the text stays empty, so a caller cannot go on with a writing that was refused.
        EXPECT_EQ(RC_GRAMMAR_STRUCTURE,
                  GrammarWriteChecked(model.grammar, "1.17", true, nullptr, &written, &reason));
        EXPECT_EQ("", written);
    }
}

namespace {

// A grammar with a setting of each kind the writer writes: the grammar's
// texts and a script, a structure's description, settings a derived
// structure inherits, and every element kind's settings and child tags.
const char CompareFixture[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">"
    "<grammar name=\"G\" start=\"id:10\" author=\"A\">"
    "<description>The grammar.</description>"
    "<scripts><script name=\"R\" type=\"DataType\" id=\"100\" language=\"Lua\">"
    "<source language=\"Lua\">function init() end</source></script></scripts>"
    "<structure name=\"B\" id=\"1\" endian=\"little\"><description>B.</description>"
    "<number name=\"n\" id=\"2\" type=\"integer\" length=\"2\" endian=\"big\" minval=\"0\" maxval=\"9\">"
    "<description>n.</description><fixedvalue name=\"zero\" value=\"0\"/>"
    "<mask name=\"m\" value=\"0x1\"><fixedvalue name=\"on\" value=\"1\"/></mask></number>"
    "<string name=\"s\" id=\"3\" type=\"delimiter-terminated\" delimiter=\"00\"/>"
    "<string name=\"t\" id=\"4\" type=\"fixed-length\" length=\"4\"/>"
    "<offset name=\"o\" id=\"5\" length=\"4\" references=\"id:1\" additional=\"2\"/>"
    "<binary name=\"b\" id=\"6\" length=\"2\"/>"
    "<scriptelement name=\"e\" id=\"7\"><script name=\"x\"><source language=\"Lua\">x = 1</source></script>"
    "</scriptelement></structure>"
    "<structure name=\"D\" id=\"10\" extends=\"id:1\"><number name=\"d\" id=\"11\" type=\"integer\" length=\"1\"/>"
    "</structure></grammar></rero>";

// A setter in the table below receives the string of a temporary object. Such a temporary lives
// until the end of the full expression, so the string is still valid during the call and is
// destroyed right after it. Copying the object would destroy the same string twice.
struct OwnedText {
    HSTRING string = nullptr;
    explicit OwnedText(const char *text) { EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text)); }
    ~OwnedText() { StringDestroy(string); }
};

// The first fixed value is taken, which for n in the fixture is the one named zero. The handle
// still belongs to the element, so a change made through it changes the grammar, and the callers
// do not destroy it.
HVALUE FixedValueOf(STRUCTURE_ELEMENT *element)
{
    HVALUE value = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(element, 0, &value));
    return value;
}

// In the same way this gives the first mask of a number, m in the fixture. It applies to elements
// of kind number, which the fixture guarantees for n.
HMASK MaskOf(STRUCTURE_ELEMENT *element)
{
    HMASK mask = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureElementNumberQueryMaskByIndex(element, 0, &mask));
    return mask;
}

// The handle is read out of the array before the array is released, because the memory behind it
// is gone afterwards. A grammar without scripts gives null. The grammar still holds the script, so
// the handle stays usable after the release.
HSCRIPT GrammarScriptOf(HGRAMMAR grammar)
{
    DYNAMIC_ARRAY scripts;
    EXPECT_EQ(RC_SUCCESS, GrammarQueryAllScripts(grammar, &scripts));
    HSCRIPT script = scripts.count > 0 ? ((HSCRIPT *)scripts.data)[0] : nullptr;
    DynamicArrayRelease(&scripts);
    return script;
}

}  // namespace

// The comparison of a save's check sees a difference in every kind of thing
// the writer writes: a grammar read twice compares equal, and one setting
// changed in the second, as if it read back so, is named with its structure.
// A setting the writer writes and the comparison left out fails its row.
TEST(GrammarWriter, TheSaveCheckComparesEverythingTheWriterWrites)
{
    // The change is a plain function that returns the code of the setter, and the loop asserts on
    // it, so a change that did not take place cannot be mistaken for a comparison that saw
    // nothing. The last two fields separate the place of the difference from the setting it names.
    struct Case {
        const char *what;
        RC (*change)(HGRAMMAR grammar);
        const char *structure;  // the start of the reason
        const char *words;      // a part of the reason that names the setting
    };
    // Each row changes one thing in the second of two equal grammars. Changing the type of n to
    // float must be reported as the setting 'type' of n in B, for instance. Two rows set a value
    // equal to the inherited one, where the reason has to say that the setting reads back as its
    // own.
    const Case cases[] = {
        {"grammar author", [](HGRAMMAR g) { return GrammarSetAuthor(g, OwnedText("Z").string); },
         "The grammar would not read back as it is", "its author"},
        {"grammar description", [](HGRAMMAR g) { return GrammarSetDescription(g, OwnedText("Other.").string); },
         "The grammar would not read back as it is", "its description"},
        {"grammar script", [](HGRAMMAR g) { return ScriptSetSource(GrammarScriptOf(g), OwnedText("x = 2").string); },
         "The grammar would not read back as it is", "its script 'R'"},
        {"structure description", [](HGRAMMAR g) { return StructureSetDescription(Structure(g, "B"), OwnedText("X").string); },
         "Structure 'B' ", "its description"},
        {"structure comment", [](HGRAMMAR g) { return StructureSetComment(Structure(g, "B"), OwnedText("X").string); },
         "Structure 'B' ", "its comment"},
        {"structure setting own instead of inherited",
         [](HGRAMMAR g) { return StructureSetDefaultEndianness(Structure(g, "D"), ENDIAN_TYPE_LITTLE); },
         "Structure 'D' ", "'endian' reads back as its own instead of inherited"},
        {"number type", [](HGRAMMAR g) { return StructureElementNumberSetType(ElementOf(g, "B", "n"), NUMBER_FLOAT); },
         "Structure 'B' ", "'n''s setting 'type'"},
        {"number length",
         [](HGRAMMAR g) {
             return StructureElementNumberSetLength(ElementOf(g, "B", "n"), 4, nullptr, LENGTH_UNIT_BYTES);
         },
         "Structure 'B' ", "'n''s setting 'length'"},
        {"number limit",
         [](HGRAMMAR g) {
             HVALUE value = nullptr;
             RC rc = ValueCreate(&value);
             if (rc == RC_SUCCESS) rc = ValueSetNumberSigned(value, 1);
             if (rc == RC_SUCCESS) rc = StructureElementSetMinValue(ElementOf(g, "B", "n"), value);
             // On success the element has taken over the reference to the value, so it is
             // destroyed here only if one of the steps failed. Destroying it in both cases would
             // take away a reference that the element now relies on.
             if (rc != RC_SUCCESS) ValueDestroy(value);
             return rc;
         },
         "Structure 'B' ", "'n''s setting 'minval'"},
        {"fixed value description",
         [](HGRAMMAR g) { return ValueSetDescription(FixedValueOf(ElementOf(g, "B", "n")), OwnedText("Z").string); },
         "Structure 'B' ", "'n''s setting 'fixedval'"},
        {"mask", [](HGRAMMAR g) { return MaskSetDescription(MaskOf(ElementOf(g, "B", "n")), OwnedText("Z").string); },
         "Structure 'B' ", "'n''s setting 'mask'"},
        {"element setting own instead of inherited",
         [](HGRAMMAR g) { return StructureElementNumberSetEndianess(ElementOf(g, "D", "n"), ENDIAN_TYPE_BIG); },
         "Structure 'D' ", "'n''s setting 'endian' reads back as its own instead of inherited"},
        {"string type",
         [](HGRAMMAR g) { return StructureElementStringSetType(ElementOf(g, "B", "s"), STRING_LENGTH_ZERO_TERMINATED); },
         "Structure 'B' ", "'s''s setting 'type'"},
        {"string delimiter",
         [](HGRAMMAR g) {
             const uint8 bytes[] = {0x0A};
             return StructureElementStringSetDelimiter(ElementOf(g, "B", "s"), 1, bytes);
         },
         "Structure 'B' ", "'s''s setting 'delimiter'"},
        {"string length",
         [](HGRAMMAR g) { return StructureElementSetLength(ElementOf(g, "B", "t"), 5, nullptr, LENGTH_UNIT_BYTES); },
         "Structure 'B' ", "'t''s setting 'length'"},
        {"offset additional",
         [](HGRAMMAR g) {
             return StructureElementOffsetSetAdditionalOffset(ElementOf(g, "B", "o"), 3, nullptr, LENGTH_UNIT_BYTES);
         },
         "Structure 'B' ", "'o''s setting 'additional'"},
        {"binary length",
         [](HGRAMMAR g) { return StructureElementSetLength(ElementOf(g, "B", "b"), 3, nullptr, LENGTH_UNIT_BYTES); },
         "Structure 'B' ", "'b''s setting 'length'"},
        {"script element's script",
         [](HGRAMMAR g) { return StructureElementScriptSetSource(ElementOf(g, "B", "e"), OwnedText("x = 2").string); },
         "Structure 'B' ", "'e''s setting 'script'"},
        {"element description",
         [](HGRAMMAR g) { return StructureElementSetDescription(ElementOf(g, "B", "b"), OwnedText("Z").string); },
         "Structure 'B' ", "'b''s description"},
        {"element comment",
         [](HGRAMMAR g) { return StructureElementSetComment(ElementOf(g, "B", "b"), OwnedText("Z").string); },
         "Structure 'B' ", "'b''s comment"},
        {"element script",
         [](HGRAMMAR g) {
             HSCRIPT script = nullptr;
             RC rc = ScriptCreate(&script);
             if (rc == RC_SUCCESS) rc = ScriptSetSource(script, OwnedText("y = 1").string);
             if (rc == RC_SUCCESS) rc = StructureElementSetScript(ElementOf(g, "B", "b"), script);
             // The reference from ScriptCreate is given back in either case, unlike the value of
             // the limit above, which is given up only on failure. The null check covers a
             // creation that failed.
             if (script) ScriptDestroy(script);
             return rc;
         },
         "Structure 'B' ", "'b''s script"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both models are read from the same text, so they start out equal but share no objects.
        // The first plays the model being saved and the second what its file would read back to.
        Model held(CompareFixture), read(CompareFixture);
        ASSERT_EQ(RC_SUCCESS, held.read);
        ASSERT_EQ(RC_SUCCESS, read.read);
        std::string difference;
        // The comparison is run once before the change and has to find nothing. Without this a
        // difference that is there from the start could satisfy the checks below by accident.
        ASSERT_EQ(RC_SUCCESS, GrammarCompareForSave(held.grammar, read.grammar, &difference));
        ASSERT_EQ("", difference);
        ASSERT_EQ(RC_SUCCESS, c.change(read.grammar));
        // The call succeeds although the models differ, because its code reports whether the
        // comparison could be made. The difference itself is given in the text, which is empty for
        // equal grammars.
        ASSERT_EQ(RC_SUCCESS, GrammarCompareForSave(held.grammar, read.grammar, &difference));
        EXPECT_EQ(0u, difference.find(c.structure)) << difference;
        EXPECT_NE(std::string::npos, difference.find(c.words)) << difference;
    }
}

// A description of blanks alone is one a reading drops: set on a structure
// or an element, it is none, in memory as in the file. Where no setter mends
// it (a fixed value's, a mask's), the save's check refuses the save naming
// the structure.
TEST(GrammarWriter, ADescriptionOfBlanksIsNoneOrTheSaveIsRefused)
{
    // Three kinds of blanks and four owners give twelve rounds, each with a fresh model, so a
    // refused save in one round has no effect on the next.
    for (const char *blanks : {"   ", "\n", " \t\r\n"}) {
        for (const char *owner : {"structure", "element", "fixed value", "mask"}) {
            SCOPED_TRACE(std::string(owner) + " [" + blanks + "]");
            Model model(CompareFixture);
            ASSERT_EQ(RC_SUCCESS, model.read);
            HSTRUCTURE b = Structure(model.grammar, "B");
            STRUCTURE_ELEMENT *n = ElementOf(model.grammar, "B", "n");
            const OwnedText text(blanks);
            // The variable is filled for a structure and an element only. For a fixed value and a
            // mask it remains null, so the check for null after the branches says something about
            // the first two, and the other two are judged by the save.
            HSTRING description = nullptr;
            if (strcmp(owner, "structure") == 0) {
                ASSERT_EQ(RC_SUCCESS, StructureSetDescription(b, text.string));
                ASSERT_EQ(RC_SUCCESS, StructureQueryDescription(b, &description));
            } else if (strcmp(owner, "element") == 0) {
                ASSERT_EQ(RC_SUCCESS, StructureElementSetDescription(n, text.string));
                ASSERT_EQ(RC_SUCCESS, StructureElementQueryDescription(n, &description));
            } else if (strcmp(owner, "fixed value") == 0) {
                ASSERT_EQ(RC_SUCCESS, ValueSetDescription(FixedValueOf(n), text.string));
            } else {
                ASSERT_EQ(RC_SUCCESS, MaskSetDescription(MaskOf(n), text.string));
            }
            EXPECT_EQ(nullptr, description);
            std::string written, reason;
            const RC rc = GrammarWriteChecked(model.grammar, "1.17", true, nullptr, &written, &reason);
            // For a structure or an element the blanks were dropped when they were set, so the
            // model and its file agree and the save succeeds without such a description tag. A
            // fixed value or a mask still holds the blanks, a reading would drop them, and the
            // save is refused with a reason that names structure B and element n.
            if (strcmp(owner, "structure") == 0 || strcmp(owner, "element") == 0) {
                EXPECT_EQ(RC_SUCCESS, rc) << reason;
                EXPECT_EQ(std::string::npos, written.find("<description>" + std::string(blanks))) << written;
            } else {
                EXPECT_EQ(RC_GRAMMAR_STRUCTURE, rc);
                EXPECT_EQ(0u, reason.find("Structure 'B' would not read back as it is: its element 'n'")) << reason;
            }
        }
    }
}

// A structure outside the grammar (a script's new structure not yet added,
// or one taken out again) whose links name the grammar's elements leaves the
// save alone: the copies it names are no more written than before, with ids
// and without.
TEST(GrammarWriter, LinksFromAStructureOutsideTheGrammarLeaveTheSaveAlone)
{
    // A {a, b, N {n1}}; B extends A {c}, its a, b and N copies in place.
    const std::string file =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='X'>"
        "<structure name='A'><number name='a' type='integer' length='1'/><number name='b' type='integer' length='1'/>"
        "<structure name='N'><number name='n1' type='integer' length='1'/></structure></structure>"
        "<structure name='B' extends='A'><number name='c' type='integer' length='1'/></structure>"
        "<structure name='X'><number name='x1' type='integer' length='1'/></structure></grammar></rero>";
    // The structures here may stand outside the grammar, so the lookup takes a handle and not a
    // name as ElementOf does. A missing element gives null, since the variable starts that way and
    // the found flag is not asked for.
    auto element = [](HSTRUCTURE structure, const char *name) {
        STRUCTURE_ELEMENT *found = nullptr;
        HSTRING text = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByName(structure, text, &found, nullptr));
        StringDestroy(text);
        return found;
    };
    // The structure is created for the grammar but not added to it, so it is not among the nodes
    // that are written. The caller receives the reference and has to give it back, which the test
    // does at the end of each round.
    auto newStructure = [](HGRAMMAR grammar) {
        HSTRUCTURE structure = nullptr;
        HSTRING name = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureCreate(&structure, grammar, "Test", nullptr));
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "Out"));
        EXPECT_EQ(RC_SUCCESS, StructureSetName(structure, name));
        StringDestroy(name);
        return structure;
    };
    // Each links a structure outside the grammar to B's copies and hands it
    // back with the caller's reference.
    const struct {
        const char *name;
        // std::function is needed because the functions below use the two lambdas above and
        // therefore capture them. A lambda with captures does not convert to a plain function
        // pointer as in the other tables.
        std::function<HSTRUCTURE(HGRAMMAR)> link;
    } cases[] = {
        {"the repeat count of a structure taken out of the grammar",
         [&](HGRAMMAR g) {
             // The structure is added, linked to B's copy of b, and then taken out again. The
             // added node is the last one, so its index is the count minus one. The refusal query
             // beforehand must leave its text empty, which shows that the deletion is allowed. The
             // link to the copy survives in the structure that is handed back.
             HSTRUCTURE out = newStructure(g);
             EXPECT_EQ(RC_SUCCESS, GrammarChangeAddNode(g, out));
             EXPECT_EQ(RC_SUCCESS, StructureChangeRepeatCountElement(out, element(Structure(g, "B"), "b")));
             int32 count = 0;
             EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeCount(g, &count));
             HSTRUCTURE root = nullptr;
             std::string why;
             EXPECT_EQ(RC_SUCCESS, GrammarQueryRootNode(g, &root));
             EXPECT_EQ(RC_SUCCESS, StructureQueryDeleteRefusal(root, count - 1, &why));
             EXPECT_EQ("", why);
             EXPECT_EQ(RC_SUCCESS, GrammarDeleteNodeAtIndex(g, count - 1));
             return out;
         }},
        {"an offset of a new structure sized by a copy, relative to a nested copy",
         [&](HGRAMMAR g) {
             HSTRUCTURE out = newStructure(g);
             STRUCTURE_ELEMENT *offset = nullptr;
             HSTRING name = nullptr;
             EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "o"));
             // The offset is linked to two copies in B before it becomes part of the new
             // structure. After it is appended, the reference from its creation is given back, so
             // the structure alone keeps it alive until it is destroyed.
             EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&offset, ELEMENT_OFFSET, name, true));
             StringDestroy(name);
             EXPECT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedSizeElement(offset, element(Structure(g, "B"), "a")));
             EXPECT_EQ(RC_SUCCESS, StructureElementOffsetSetRelativeToElement(offset, element(Structure(g, "B"), "N")));
             EXPECT_EQ(RC_SUCCESS, StructureAppendElement(out, offset, nullptr));
             EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(offset));
             return out;
         }},
    };
    for (const auto &c : cases) {
        for (bool ids : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ids ? ", ids written" : ""));
            Model model(file);
            ASSERT_EQ(RC_SUCCESS, model.read);
            // The text from before the link is the measure for both later writings. If a link from
            // outside made one of B's copies count as referenced, the copy would be listed in the
            // file or would be given an id, and the texts would differ.
            const std::string before = model.Write(ids);
            HSTRUCTURE out = c.link(model.grammar);
            EXPECT_EQ(before, model.Write(ids));
            std::string written, reason;
            EXPECT_EQ(RC_SUCCESS, GrammarWriteChecked(model.grammar, "1.17", ids, nullptr, &written, &reason)) << reason;
            EXPECT_EQ(before, written);
            // The outside structure is destroyed while the model still exists, because its links
            // point to elements of the grammar. The model goes out of scope only at the end of the
            // round.
            EXPECT_EQ(RC_SUCCESS, StructureDestroy(out, nullptr));
        }
    }
}

// An offset's negative addition is saved as the number: -1 and -2, written
// as the words a length takes for them, read back as an expression naming a
// variable.
TEST(GrammarWriter, ANegativeAdditionOfAnOffsetIsSavedAsTheNumber)
{
    // The numbers -1 and -2 are the two for which a length has words, and -7 is an ordinary
    // negative number. All of them have to take the same way through the file.
    for (int64 addition : {-1, -2, -7}) {
        SCOPED_TRACE(addition);
        Model model(CompareFixture);
        ASSERT_EQ(RC_SUCCESS, model.read);
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffset(ElementOf(model.grammar, "B", "o"), addition,
                                                                       nullptr, LENGTH_UNIT_BYTES));
        std::string written, reason;
        ASSERT_EQ(RC_SUCCESS, GrammarWriteChecked(model.grammar, "1.17", true, nullptr, &written, &reason)) << reason;
        Model again(written);
        ASSERT_EQ(RC_SUCCESS, again.read);
        int64 number = 0;
        HSTRING expression = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryAdditionalOffset(ElementOf(again.grammar, "B", "o"), &number,
                                                                         &expression, nullptr));
        // Both parts of the result are checked. The number has to be the one that was set, and the
        // expression has to be empty, because an addition that was read as a word would come back
        // as an expression and not as a number.
        EXPECT_EQ(addition, number);
        EXPECT_TRUE(StringIsEmpty(expression)) << StringGetUTF8String(expression);
    }
}
