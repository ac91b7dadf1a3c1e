/*
 * Reads grammar files and checks what comes out: XML from fixture files or built in the test goes
 * through the reader, and the resulting structures, elements, values and log messages are queried
 * and compared. A Loaded object owns the grammar, its manager and the log recorder; its File and
 * Memory run the read, and Node, NodeCount and Logged look at the outcome. Document wraps test
 * structures into a complete grammar text, and Elements turns a structure into one line, so that
 * order, names and kinds compare as a single string. Some tests also map bytes with the grammar or
 * write it back.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "element.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "logrecorder.h"
#include "memorymapping.h"
#include "structure.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "structuremapper.h"
#include "results.h"

namespace {

// Owns one string handle for the length of a scope, so that a test can pass a C++ string to a
// function that takes an HSTRING. The destructor destroys the handle, so one object must stay its
// only owner.
struct Str {
    HSTRING s = nullptr;
    // A constructor can't use the ASSERT macros, which return from the function, so a failure is
    // recorded and the test goes on. The text goes over as a C string and ends at its first zero
    // byte.
    explicit Str(const std::string &text) { EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&s, nullptr, text.c_str())); }
    ~Str() { StringDestroy(s); }
    // Lets the object stand directly where an HSTRING is expected. The handle is good only while
    // the object lives; a temporary lasts until the end of the full expression, which covers the
    // call it is passed to.
    operator HSTRING() const { return s; }
};

std::string Text(HSTRING string)
{
    // The handle is tested before the query, so a null one never reaches StringGetUTF8String.
    const char *text = string ? StringGetUTF8String(string) : nullptr;
    return text ? text : "<none>";
}

std::string Fixture(const char *name)
{
    // The macro must expand to a string literal, because it is joined with "/grammars/" at compile
    // time. The name is then appended with its extension, as in "png.grammar".
    return std::string(BYTELOUPE_TEST_DATA "/grammars/") + name;
}

// A manager (so that the schema validates) and one grammar created with it.
struct Loaded {
    // Created even for a grammar that does not use it, because the destructor unregisters the
    // grammar through it in either case.
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    // Collects the messages of the reads run through this object. They add up over several reads,
    // so a test that expects an empty log needs a fresh Loaded.
    LogRecorder recorder;
    // Starts with a text no file gives as its version, so a test can tell a read that stored the
    // version from one that left the buffer alone. The header-only test depends on this.
    char version[GRAMMAR_VERSION_BUFFER_SIZE] = "untouched";
    // Holds the result of the last File or Memory call, which both also return.
    RC rc = RC_SUCCESS;

    // With validate false the grammar is created without the manager, so no schema check adds
    // messages to the log. Tests that expect an empty log for tags or attributes the schema may
    // not list use that form.
    Loaded(bool validate = true)
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, validate ? manager : nullptr, 0, "Test"));
    }
    // Takes things down in the reverse order of their use: the grammar leaves the manager first,
    // is destroyed next, and the manager goes last. Failures are recorded with EXPECT, since a
    // destructor can't return early from the test.
    ~Loaded()
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(manager, nullptr, grammar));
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
    }
    // Reads from a path. With headerOnly the read ends after the grammar tag, a choice that Memory
    // does not offer, so a header-only test needs a real file.
    RC File(const std::string &path, bool headerOnly = false)
    {
        Str name(path);
        return rc = GrammarReadFromFile(grammar, version, name, recorder.log, headerOnly);
    }
    // Reads from text in memory. The bytes are appended before the object is opened for reading,
    // and the object is destroyed right after the read, so what the tests query later must come
    // from the grammar alone. The size is passed on its own, so an empty text is read as zero
    // bytes.
    RC Memory(const std::string &xml)
    {
        HGIO gio = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
        EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, xml.data(), xml.size()));
        EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_READ, nullptr));
        // The result is kept in rc first, so the input object is destroyed after a failed read
        // too.
        rc = GrammarReadFromGio(grammar, version, gio, recorder.log);
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
        return rc;
    }
    // Gives a top-level structure by its position, counted from 0. Structures the file defines
    // come in file order, and placeholders made for missing references follow them. Nested
    // structures are not counted here; they are reached through their element.
    HSTRUCTURE Node(int index)
    {
        HSTRUCTURE structure = nullptr;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeByIndex(grammar, index, &structure));
        return structure;
    }
    int NodeCount()
    {
        // Starts at -1, so a query that fails to set it can't be taken for a grammar without
        // structures.
        int32 count = -1;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeCount(grammar, &count));
        return count;
    }
    // Looks for the text anywhere in a message, so a test can give just the telling part. An empty
    // text is found in any message, but it still gives false when nothing was logged.
    bool Logged(const std::string &text) const
    {
        for (const LoggedMessage &m : recorder.messages)
            if (m.text.find(text) != std::string::npos) return true;
        return false;
    }
    int Validation() const  // schema and parser messages
    {
        int count = 0;
        for (const LoggedMessage &m : recorder.messages)
            if (m.text.find("Schemas validity") != std::string::npos || m.text.find("attribute") != std::string::npos ||
                m.text.find("Element '") == 0)
                count++;
        return count;
    }
};

std::string StructureName(HSTRUCTURE structure)
{
    HSTRING name = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryName(structure, &name));
    return Text(name);
}

// "name(kind) name(kind) ..." of a structure's elements.
std::string Elements(HSTRUCTURE structure)
{
    int32 count = 0;
    // The count includes elements inherited from a base, so the text built here shows the
    // structure as inheritance leaves it and not just what its own tag wrote.
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementCount(structure, &count));
    std::string text;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, i, &element));
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryType(element, &kind));
        HSTRING name = nullptr;
        // A nested structure's name is asked of the structure that the element holds, not of the
        // element. A structure N with one nested element therefore shows as "N(structure)" in its
        // parent's line.
        if (kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE inner = nullptr;
            EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &inner));
            EXPECT_EQ(RC_SUCCESS, StructureQueryName(inner, &name));
        } else {
            EXPECT_EQ(RC_SUCCESS, StructureElementQueryName(element, &name));
        }
        // The blank goes before each entry but the first, so the text has none at its end and an
        // empty structure gives an empty string.
        if (!text.empty()) text += " ";
        text += Text(name) + "(" + StructureElementTypeQueryName(kind, false) + ")";
    }
    return text;
}

// Gives the element at a position counted from 0, inherited elements included. A failed query is
// recorded but does not stop the test, so the caller's index should be one that its document
// surely has.
STRUCTURE_ELEMENT *ElementAt(HSTRUCTURE structure, int index)
{
    STRUCTURE_ELEMENT *element = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, index, &element));
    return element;
}

}  // namespace

TEST(GrammarReader, ReadsTheFormatFixturesIntoStructuresAndElements)
{
    // One fixture and what the read must give: the grammar's name, the name of its start
    // structure, and one text per top-level structure in file order.
    struct Case {
        const char *file;
        const char *name;
        const char *start;
        std::vector<std::string> structures;  // "name: elements"
    };
    // The element texts name the kinds as the model does: an element that refers to a structure
    // defined elsewhere is "structureref", one that contains its structure is "structure". The BMP
    // file shows both in one line, with a nested file header and a referenced info header.
    const Case cases[] = {
        {"png.grammar", "PNG images", "PNG file",
         {"PNG file: Signature(binary) Header(structureref) Chunks(structureref)",
          "Chunk: Length(number) Type(string) Data(binary) CRC(number)",
          "IHDR: Length(number) Type(string) Width(number) Height(number) Bit depth(number) Colour type(number) "
          "Compression method(number) Filter method(number) Interlace method(number) CRC(number)"}},
        {"bmp.grammar", "BMP images", "BMP file",
         {"BMP file: File header(structure) Info header(structureref)",
          "BITMAPINFOHEADER: Header size(number) Width(number) Height(number) Planes(number) Bits per pixel(number)",
          "Pixel data: Pixels(binary)"}},
        {"gif.grammar", "GIF images", "GIF file",
         {"GIF file: Signature(string) Version(string) Width(number) Height(number) PackedFields(number) "
          "Background colour index(number) Pixel aspect ratio(number) Global colour table(binary) "
          "Blocks(structureref) Trailer(number)",
          "Block: Extension(structureref) Image(structureref)",
          "Extension block: Introducer(number) Label(number) Data(structureref) Terminator(number)",
          "Image block: Separator(number) Left(number) Top(number) Width(number) Height(number) ImageFlags(number) "
          "Local colour table(binary) LZW minimum code size(number) Data(structureref) Terminator(number)",
          "Sub-block: Size(number) Bytes(binary)"}},
        {"zip.grammar", "ZIP archives", "ZIP file",
         {"ZIP file: Local files(structureref) Central directory(structureref) End of central directory(structureref)",
          "Local file: Signature(number) Version needed(number) Flags(number) Compression(number) "
          "Time and date(binary) CRC-32(number) CompressedSize(number) Uncompressed size(number) "
          "FileNameLength(number) ExtraFieldLength(number) File name(string) Extra field(binary) Data(binary)",
          "Central directory entry: Signature(number) Version made by(number) Version needed(number) Flags(number) "
          "Compression(number) Time and date(binary) CRC-32(number) CompressedSize(number) Uncompressed size(number) "
          "FileNameLength(number) ExtraFieldLength(number) CommentLength(number) Disk number(number) "
          "Internal attributes(number) External attributes(number) Local header offset(number) File name(string) "
          "Extra field(binary) Comment(string)",
          "End of central directory record: Signature(number) Rest(binary)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Loaded loaded;
        ASSERT_EQ(RC_SUCCESS, loaded.File(Fixture(c.file)));
        // The fixtures are well formed and fit the schema, so any logged message counts as a
        // failure, and its text is shown.
        for (const LoggedMessage &m : loaded.recorder.messages) ADD_FAILURE() << m.text;
        EXPECT_STREQ("1.17", loaded.version);
        HSTRING name = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryName(loaded.grammar, &name));
        EXPECT_EQ(c.name, Text(name));
        HSTRUCTURE start = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(loaded.grammar, &start));
        EXPECT_EQ(c.start, StructureName(start));
        // Must stop the test on a difference: the loop below uses the grammar's count to index the
        // list of expected texts and would run past its end if the grammar held more structures.
        ASSERT_EQ((int)c.structures.size(), loaded.NodeCount());
        for (int i = 0; i < loaded.NodeCount(); i++)
            EXPECT_EQ(c.structures[i], StructureName(loaded.Node(i)) + ": " + Elements(loaded.Node(i)));
    }
}

namespace {
// Builds a complete document around the given structures. The declaration fills the first line and
// everything else starts on the second, which is what the line numbers expected in the error tests
// count from. The default header starts at 'A', so a document without a structure of that name
// must pass its own attributes.
std::string Document(const std::string &structures, const std::string &grammarAttributes = "name='G' start='A'")
{
    return "<?xml version='1.0'?>\n<rero version='1.12'><grammar " + grammarAttributes + ">" + structures +
           "</grammar></rero>";
}
}  // namespace

TEST(GrammarReader, DerivedElementsKeepTheBaseOrderAndNewOnesFollowTheRest)
{
    // The base gives a, b, c. D overrides b and adds new, so b keeps the second place but becomes
    // a string, c is inherited behind it, and new comes last.
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document("<structure name='A'><number name='a' length='1'/>"
                                                 "<number name='b' length='1'/><number name='c' length='1'/></structure>"
                                                 "<structure name='D' extends='A'><string name='b' length='2'/>"
                                                 "<number name='new' length='1'/></structure>")));
    // A new element brings in the base's remaining elements before it.
    EXPECT_EQ("a(number) b(string) c(number) new(number)", Elements(loaded.Node(1)));
}

TEST(GrammarReader, ResolvesForwardReferencesPlaceholdersAndLateBases)
{
    // The first structure refers to four things that are unknown when it is read: a structure by
    // name, one by id, an offset target, and an element for its repeat count. Only 'Later' is
    // defined further on; 'Missing', id 50 and id 77 never are.
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS,
              loaded.Memory(Document("<structure name='A' id='1' repeat='id:77'>"
                                     "<structref name='r' structure='Later'/>"
                                     "<structref name='byid' structure='id:50'/>"
                                     "<offset name='o' references='Missing' length='4'/>"
                                     "</structure>"
                                     "<structure name='Derived' extends='Later'><number name='extra' length='1'/></structure>"
                                     "<structure name='Later'><number name='x' length='2'/></structure>")));
    EXPECT_STREQ("1.12", loaded.version);
    // A, Derived, Later, then the placeholders: by name ("Missing") before by id ("ID: 50").
    ASSERT_EQ(5, loaded.NodeCount());
    EXPECT_EQ("A", StructureName(loaded.Node(0)));
    EXPECT_EQ("Derived", StructureName(loaded.Node(1)));
    EXPECT_EQ("Later", StructureName(loaded.Node(2)));
    EXPECT_EQ("Missing", StructureName(loaded.Node(3)));
    EXPECT_EQ("ID: 50", StructureName(loaded.Node(4)));
    // A missing structure is added as a placeholder with a message, while the missing repeat
    // element is only reported, so the node count grows by two and not by three.
    EXPECT_TRUE(loaded.Logged("Grammar inconsistency: Adding referenced structure 'Missing' to grammar"));
    EXPECT_TRUE(loaded.Logged("Grammar inconsistency: Adding referenced structure with id '50' to grammar"));
    EXPECT_TRUE(loaded.Logged("Grammar inconsistency: Referenced structure element 'Repeat count element' with id "
                              "'77' doesn't exist"));
    // The base named before its definition is set after the read, with its elements.
    HSTRUCTURE base = nullptr;
    // 'Derived' stands before its base in the file, so its inherited elements can only be put in
    // once the base is known, and they still come before its own: x, then extra.
    ASSERT_EQ(RC_SUCCESS, StructureQueryParent(loaded.Node(1), &base));
    EXPECT_EQ(loaded.Node(2), base);
    EXPECT_EQ("x(number) extra(number)", Elements(loaded.Node(1)));
    // A repeat count element the file never defines is no link.
    STRUCTURE_ELEMENT *repeat = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryRepeatCountElement(loaded.Node(0), &repeat));
    EXPECT_EQ(nullptr, repeat);
    EXPECT_TRUE(loaded.Logged("No element with unique ID '77' found"));
    // Starts with the opposite of the expected answer, so a query that leaves it unset fails the
    // check. 'Later' was referred to before its definition, and the definition must clear the mark
    // of a placeholder.
    bool placeholder = true;
    ASSERT_EQ(RC_SUCCESS, StructureQueryUndefined(loaded.Node(2), &placeholder));
    EXPECT_FALSE(placeholder);
}

// The derived structure gets its own copy of the base's nested structure; the
// sanitizer build checks that the copy goes with the grammar.
TEST(GrammarReader, ExtendingABaseWithANestedStructureCopiesTheNestedOne)
{
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document("<structure name='A'><structure name='N'>"
                                                 "<binary name='b' length='1'/></structure></structure>"
                                                 "<structure name='D' extends='A'/>")));
    // Only A and D count as nodes; the nested N belongs to its element in A.
    ASSERT_EQ(2, loaded.NodeCount());
    EXPECT_EQ("N(structure)", Elements(loaded.Node(1)));
    HSTRUCTURE base = nullptr, copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(ElementAt(loaded.Node(0), 0), &base));
    ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(ElementAt(loaded.Node(1), 0), &copy));
    // Two different handles with the same contents: sharing one nested structure would let a
    // change in the derived structure reach the base, and would leave it with two owners.
    EXPECT_NE(base, copy);
    EXPECT_EQ("b(binary)", Elements(copy));
}

// A nested structure that names a base the file defines after it keeps that
// base, in place of its namesake's in the enclosing structure's base, whether
// the enclosing structure's base is set as it is read or when the read ends.
TEST(GrammarReader, ANestedStructureKeepsTheBaseItNamesWhenItsEnclosingBaseIsSetLater)
{
    // Both D variants hold an Inner with x, and E overrides that Inner with one that extends
    // Other. If the base in D won, the result would hold x; as the named base wins, it is o from
    // Other and z from E.
    const std::string d = "<structure name='D'><structure name='Inner'><number name='x' length='1'/></structure>"
                          "</structure>";
    const std::string dLater = "<structure name='D' extends='Missing'><structure name='Inner'>"
                               "<number name='x' length='1'/></structure></structure>";
    const std::string other = "<structure name='Other'><number name='o' length='1'/></structure>";
    const std::string e = "<structure name='E' extends='D'><structure name='Inner' extends='Other'>"
                          "<binary name='z' length='1'/></structure></structure>";
    struct Case {
        const char *what;
        std::string structures;
    };
    // The cases move three structures around each other, so that at the time E is read its base
    // and the base of its Inner are each known or still to come. The last two add a D that itself
    // waits for a base the file never defines.
    const Case cases[] = {
        {"the enclosing base before", d + e + other},
        {"the enclosing base after", e + d + other},
        {"the named base first, the enclosing base before", other + d + e},
        {"the named base first, the enclosing base after", other + e + d},
        {"the enclosing base before, waiting for a base the file never defines", dLater + e + other},
        {"the enclosing base after, waiting for a base the file never defines", e + dLater + other},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded;
        ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document(c.structures, "name='G' start='E'")));
        HSTRUCTURE start = nullptr, inner = nullptr, base = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(loaded.grammar, &start));
        // One element, not two: E's Inner takes the place of the one inherited from D instead of
        // standing beside it. The check also makes index 0 below a valid one.
        ASSERT_EQ("Inner(structure)", Elements(start));
        ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(ElementAt(start, 0), &inner));
        ASSERT_EQ(RC_SUCCESS, StructureQueryParent(inner, &base));
        EXPECT_EQ("Other", base ? StructureName(base) : "<none>");
        EXPECT_EQ("o(number) z(binary)", Elements(inner));
    }
}

namespace {
// Finds a top-level structure by name wherever the file's order put it, for tests that shuffle
// their structures. With duplicate names the first wins, and null means that the grammar has none,
// which callers use to end a chain.
HSTRUCTURE NodeNamed(Loaded &loaded, const std::string &name)
{
    for (int i = 0; i < loaded.NodeCount(); i++)
        if (StructureName(loaded.Node(i)) == name) return loaded.Node(i);
    return nullptr;
}

// The structure of the nested structure element of that name, or null.
HSTRUCTURE NestedNamed(HSTRUCTURE structure, const std::string &name)
{
    int32 count = 0;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementCount(structure, &count));
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryType(ElementAt(structure, i), &kind));
        // Declared inside the loop, so it is null again for each element and a plain element after
        // a nested structure can't match by a leftover handle.
        HSTRUCTURE inner = nullptr;
        if (kind == ELEMENT_STRUCTURE) {
            EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(ElementAt(structure, i), &inner));
        }
        if (inner && StructureName(inner) == name) return inner;
    }
    return nullptr;
}

// The temporary string lives until the query returns, so its handle need not be destroyed by hand.
// The result is null unless the query found an element.
STRUCTURE_ELEMENT *ElementNamed(HSTRUCTURE structure, const std::string &name)
{
    STRUCTURE_ELEMENT *element = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementByName(structure, Str(name), &element, nullptr));
    return element;
}
}  // namespace

// D holds a nested structure X with a base of its own, B, which D's X gets
// when the read ends. The structures derived from D's X (E's X, E extending
// D, and F's X, F extending E) get B's elements through it too, with their
// own overrides, whatever the order of the file's structures and whether D
// has a base of its own.
TEST(GrammarReader, StructuresDerivedFromANestedStructureGetTheElementsOfItsOwnBase)
{
    // The strings all open with "<structure name='" and a name of one letter, a form that the
    // trace text built further down relies on.
    const std::string a = "<structure name='A'><number name='a1' length='1'/></structure>";
    const std::string b = "<structure name='B'><number name='b1' length='1'/><number name='b2' length='1'/></structure>";
    const std::string x = "<structure name='X' extends='B'><number name='x1' length='1'/></structure>";
    const std::string d = "<structure name='D'>" + x + "</structure>";
    const std::string dDerived = "<structure name='D' extends='A'>" + x + "</structure>";
    // E's X overrides b2 with a length of 2 where B has 1, and adds e1. The changed length shows
    // later whether the override reached F's X too.
    const std::string e = "<structure name='E' extends='D'><structure name='X'><number name='b2' length='2'/>"
                          "<binary name='e1' length='1'/></structure></structure>";
    const std::string f = "<structure name='F' extends='E'><structure name='X'><binary name='f1' length='1'/>"
                          "</structure></structure>";
    struct Case {
        const char *what;
        // The order given here must be the natural one only for reading; the test puts the
        // structures in each possible order itself.
        std::vector<std::string> structures;  // in every order
        const char *last;
        const char *lastX;
    };
    // The number of orders grows with the factorial: three structures give 6, four give 24 and
    // five give 120, so the four cases make 174 reads. A further structure in the last case would
    // make 720 from it alone.
    const Case cases[] = {
        {"a pair", {b, d, e}, "E", "b1(number) b2(number) x1(number) e1(binary)"},
        {"a pair, D with a base", {a, b, dDerived, e}, "E", "b1(number) b2(number) x1(number) e1(binary)"},
        {"a chain of three", {b, d, e, f}, "F", "b1(number) b2(number) x1(number) e1(binary) f1(binary)"},
        {"a chain of three, D with a base", {a, b, dDerived, e, f}, "F",
         "b1(number) b2(number) x1(number) e1(binary) f1(binary)"},
    };
    for (const Case &c : cases) {
        std::vector<size_t> order(c.structures.size());
        // Filled in rising order, because next_permutation goes through the orders from the sorted
        // one to the last and then returns false. Starting elsewhere would skip those before it.
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        // The body runs before the first step, so the unshuffled order is tested as well.
        do {
            std::string structures, names;
            for (size_t i : order) {
                structures += c.structures[i];
                // The opening "<structure name='" is 17 characters long, so the character at index
                // 17 is the structure's one-letter name. For the order e, b, d the trace reads
                // "EBD".
                names += c.structures[i].substr(17, 1);
            }
            SCOPED_TRACE(std::string(c.what) + ", in the order " + names);
            Loaded loaded;
            ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document(structures, "name='G' start='D'")));
            // In none of the orders may a forward reference leave a message, since everything
            // named is defined somewhere in the file.
            for (const LoggedMessage &m : loaded.recorder.messages) ADD_FAILURE() << m.text;
            HSTRUCTURE dX = NestedNamed(NodeNamed(loaded, "D"), "X");
            // Stops here if D or its X is absent, before the handle is used in further queries.
            ASSERT_NE(nullptr, dX);
            HSTRUCTURE base = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureQueryParent(dX, &base));
            // The handle itself is compared, so a copy or placeholder of the same name would not
            // do.
            EXPECT_EQ(NodeNamed(loaded, "B"), base);
            EXPECT_EQ("b1(number) b2(number) x1(number)", Elements(dX));
            // Down the chain each X derives from the one before, and the
            // override of b2 in E's X holds for F's X too.
            HSTRUCTURE above = dX;
            for (const char *name : {"E", "F"}) {
                HSTRUCTURE structure = NodeNamed(loaded, name);
                // The two pair cases have no F, so the chain ends at the first name the grammar
                // lacks, without a failure.
                if (!structure) break;
                SCOPED_TRACE(name);
                HSTRUCTURE nested = NestedNamed(structure, "X");
                ASSERT_NE(nullptr, nested);
                ASSERT_EQ(RC_SUCCESS, StructureQueryParent(nested, &base));
                EXPECT_EQ(above, base);
                STRUCTURE_ELEMENT *b2 = ElementNamed(nested, "b2"), *b2Base = nullptr;
                ASSERT_NE(nullptr, b2);
                ASSERT_EQ(RC_SUCCESS, StructureElementQueryParent(b2, &b2Base));
                // An overriding element is linked to the one it overrides in the X directly above,
                // not to B's b2. For F's X this is the b2 of E's X, which is how a later change in
                // E would reach F.
                EXPECT_EQ(ElementNamed(above, "b2"), b2Base);
                int64 length = 0;
                ASSERT_EQ(RC_SUCCESS, StructureElementQueryLength(b2, &length, nullptr, nullptr));
                // B gives b2 a length of 1 and E's override gives 2. F's X says nothing about b2,
                // so it reads 2 only if it derives from E's X and not from D's.
                EXPECT_EQ(2, length);
                // The full list is compared for the last structure of the chain; for F's X it
                // holds B's, D's, E's and its own elements in that order.
                if (std::string(name) == c.last) {
                    EXPECT_EQ(c.lastX, Elements(nested));
                }
                // Moves one step down the chain, so that the next X is measured against the one
                // just checked.
                above = nested;
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// Floating structures become their base's, in the order of the file, whether
// the base comes before them, between them or after them, and also where the
// base's elements are known only when the read ends (a nested structure in
// it has a base of its own).
TEST(GrammarReader, FloatingStructuresJoinTheirBaseInFileOrderWhereverTheBaseIs)
{
    // P is plain, while pWaiting has a base A and holds a nested X with a base too, so its
    // elements are not complete until the read ends. F1 and F2 both float and extend P.
    const std::string p = "<structure name='P'><number name='p' length='1'/></structure>";
    const std::string pWaiting = "<structure name='P' extends='A'><structure name='X' extends='A'/></structure>";
    const std::string a = "<structure name='A'><number name='a' length='1'/></structure>";
    const std::string f1 = "<structure name='F1' extends='P' floating='yes'/>";
    const std::string f2 = "<structure name='F2' extends='P' floating='yes'/>";
    struct Case {
        const char *what;
        std::string structures;
    };
    const Case cases[] = {
        {"the base first", p + f1 + f2},
        {"the base between", f1 + p + f2},
        {"the base last", f1 + f2 + p},
        {"the base's elements known at the end", a + pWaiting + f1 + f2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded;
        ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document(c.structures, "name='G' start='P'")));
        for (const LoggedMessage &m : loaded.recorder.messages) ADD_FAILURE() << m.text;
        const DYNAMIC_ARRAY *floating = nullptr;
        // The array that comes back belongs to the structure, so the test reads it and does not
        // release it.
        ASSERT_EQ(RC_SUCCESS, StructureQueryFloatingStructures(NodeNamed(loaded, "P"), &floating));
        std::string names;
        // The dynamic array holds raw handles, so its data is cast before indexing. A blank
        // follows each name, the last one included, which is why the expected text ends in a
        // blank.
        for (uint64 i = 0; i < floating->count; i++) names += StructureName(((HSTRUCTURE *)floating->data)[i]) + " ";
        EXPECT_EQ("F1 F2 ", names);
    }
}

// An offset without "references" refers to the top-level structure of its
// name, defined before or after it; where the file defines none, it refers to
// nothing, and the grammar holds no structure its file does not.
TEST(GrammarReader, AnOffsetWithoutATargetRefersToItsNamesakeOrToNothing)
{
    struct Case {
        const char *what;
        std::string structures;
        int nodes;
        const char *target;
    };
    const std::string a = "<structure name='A'><offset name='o' length='1'/></structure>";
    const std::string o = "<structure name='o'><number name='n' length='1'/></structure>";
    // Only the first file leaves the name 'o' without a structure. It must still end with one
    // node: an offset that spells out "references" for a missing structure gets a placeholder, but
    // one that just has a name does not.
    const Case cases[] = {
        {"no namesake", a, 1, "<none>"},
        {"a namesake before", o + a, 2, "o"},
        {"a namesake after", a + o, 2, "o"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded;
        ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document(c.structures)));
        EXPECT_EQ(c.nodes, loaded.NodeCount());
        // The words stand at the start of the messages about added placeholders, so their absence
        // shows that none was made for the offset's name.
        EXPECT_FALSE(loaded.Logged("Grammar inconsistency"));
        HSTRUCTURE start = nullptr, target = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(loaded.grammar, &start));
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedStructure(ElementAt(start, 0), &target));
        EXPECT_EQ(c.target, target ? StructureName(target) : "<none>");
    }
}

TEST(GrammarReader, KeepsCommentsDescriptionsDuplicatesAndUnnamedStructures)
{
    // Two comments stand before the first A, and only the one next to the structure stays with it.
    // The nested structure has no name, and the second A repeats a name already taken.
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS,
              loaded.Memory(Document("<description>The grammar</description>"
                                     "<!-- dropped --><!-- structure comment -->"
                                     "<structure name='A'><description>About A</description>"
                                     "<!-- element comment --><number name='n' length='1'>"
                                     "<description>About n</description><fixedvalue name='one' value='1'>"
                                     "<description>About one</description></fixedvalue></number>"
                                     "<structure><binary name='b' length='1'/></structure></structure>"
                                     "<structure name='A'/>")));
    // Both structures named A are kept and the repetition is logged; the first one is the one
    // examined below.
    ASSERT_EQ(2, loaded.NodeCount());
    EXPECT_TRUE(loaded.Logged("Base structure with name 'A' defined more than once"));
    HSTRING text = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryDescription(loaded.grammar, &text));
    EXPECT_EQ("The grammar", Text(text));
    HSTRUCTURE a = loaded.Node(0);
    ASSERT_EQ(RC_SUCCESS, StructureQueryComment(a, &text));
    // The comment keeps the blanks inside its marks, so writing the grammar back can give the same
    // text.
    EXPECT_EQ(" structure comment ", Text(text));
    ASSERT_EQ(RC_SUCCESS, StructureQueryDescription(a, &text));
    EXPECT_EQ("About A", Text(text));
    // The unnamed structure gets a made-up name with a number, as elements and their structures
    // are addressed by name elsewhere, for example in result paths.
    EXPECT_EQ("n(number) Unnamed-1(structure)", Elements(a));
    STRUCTURE_ELEMENT *n = ElementAt(a, 0);
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryComment(n, &text));
    // The comment before the number tag belongs to the number and must not replace the one of the
    // enclosing structure.
    EXPECT_EQ(" element comment ", Text(text));
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryDescription(n, &text));
    EXPECT_EQ("About n", Text(text));
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueCount(n, &count));
    // Must stop on a difference, since the value at index 0 is queried next.
    ASSERT_EQ(1, count);
    HVALUE value = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(n, 0, &value));
    uint64 number = 0;
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
    EXPECT_EQ(1u, number);
    ASSERT_EQ(RC_SUCCESS, ValueQueryDescription(value, &text));
    // The fixed value has a description of its own, which must go neither to the number nor to the
    // structure although all three are open when it is read.
    EXPECT_EQ("About one", Text(text));
}

TEST(GrammarReader, HeaderOnlyReadingStopsAfterTheGrammarTag)
{
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS, loaded.File(Fixture("png.grammar"), true));
    // The version buffer stays as it was, although the same file read whole gives "1.17". A caller
    // that needs the version can't use a header-only read.
    EXPECT_STREQ("untouched", loaded.version);
    HSTRING text = nullptr;
    // The attributes of the grammar tag are all that such a read gives: type identifier,
    // extensions, author and completeness are there, while the description, which is a tag of its
    // own inside the grammar, is not.
    ASSERT_EQ(RC_SUCCESS, GrammarQueryUTI(loaded.grammar, &text));
    EXPECT_EQ("public.png", Text(text));
    ASSERT_EQ(RC_SUCCESS, GrammarQueryFileExtension(loaded.grammar, &text));
    EXPECT_EQ("png, apng", Text(text));
    ASSERT_EQ(RC_SUCCESS, GrammarQueryAuthor(loaded.grammar, &text));
    EXPECT_EQ("Byteloupe tests", Text(text));
    bool complete = false;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryComplete(loaded.grammar, &complete));
    EXPECT_TRUE(complete);
    ASSERT_EQ(RC_SUCCESS, GrammarQueryDescription(loaded.grammar, &text));
    // Compared as a handle and not through Text, to show that there is no string at all.
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(0, loaded.NodeCount());
    HSTRUCTURE start = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(loaded.grammar, &start));
    bool placeholder = false;
    // The start structure is named by the grammar tag but defined further down, so it exists as a
    // placeholder. It does not count as a node, since the count above is 0.
    ASSERT_EQ(RC_SUCCESS, StructureQueryUndefined(start, &placeholder));
    EXPECT_TRUE(placeholder);
}

// A file holds one grammar: a second header, which only a broken file has,
// is logged and left out, as a header-only read leaves it out, so that its
// start adds no structure beside the first start's.
TEST(GrammarReader, ASecondGrammarHeaderIsLoggedAndTheFirstKept)
{
    // The second header stands inside a structure of the first grammar. The number after it shows
    // that reading goes on in A with no loss, and the two start names show which header was used.
    const std::string xml = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='First'>"
                            "<structure name='A'><grammar name='H' start='Second'/>"
                            "<number name='n' length='1'/></structure></grammar></rero>";
    for (bool headerOnly : {false, true}) {
        SCOPED_TRACE(headerOnly ? "header only" : "whole");
        Loaded loaded;
        // The header-only read needs a path, so the text goes to a temporary file; the whole read
        // takes it from memory.
        if (headerOnly) {
            // Must be a writable array and end in the six X characters, because mkstemp replaces
            // them with the name it chose.
            char path[] = "/tmp/byteloupe-two-headers-XXXXXX";
            const int fd = mkstemp(path);
            ASSERT_NE(-1, fd);
            ASSERT_EQ((ssize_t)xml.size(), write(fd, xml.data(), xml.size()));
            // Closed before the read, which opens the file again by its path.
            close(fd);
            ASSERT_EQ(RC_SUCCESS, loaded.File(path, true));
            unlink(path);
        } else {
            ASSERT_EQ(RC_SUCCESS, loaded.Memory(xml));
            EXPECT_TRUE(loaded.Logged("Grammar header defined more than once; the first one is kept"));
            // A and the placeholder of the start it names.
            ASSERT_EQ(2, loaded.NodeCount());
            EXPECT_EQ("A", StructureName(loaded.Node(0)));
            EXPECT_EQ("n(number)", Elements(loaded.Node(0)));
        }
        HSTRING text = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryName(loaded.grammar, &text));
        EXPECT_EQ("G", Text(text));
        HSTRUCTURE start = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(loaded.grammar, &start));
        EXPECT_EQ("First", StructureName(start));
    }
}

TEST(GrammarReader, ReportsBadInputWithCodesAndPositions)
{
    // 400 nested structures, more than the XML reader lets elements nest, so the document must be
    // refused by an error code instead of using up the stack.
    std::string deep;
    for (int i = 0; i < 400; i++) deep += "<structure name='s'>";
    for (int i = 0; i < 400; i++) deep += "</structure>";
    struct Case {
        const char *what;
        std::string xml;
        RC rc;
        const char *message;  // a logged text that must appear
    };
    // The codes tell broken XML, a document of the wrong kind, and a grammar that does not hold
    // together apart. A structure extending itself is only logged and read, while a circle over
    // three structures is refused. The truncated case keeps 60 characters: 22 for the declaration
    // with its line end, 21 for the outer tag and 17 for "<grammar name='G'", so the text breaks
    // off inside the grammar tag.
    const Case cases[] = {
        {"malformed", "<rero><grammar name='G' start='A'><structure name='A'></grammar></rero>", RC_XML_READ, ""},
        {"truncated", Document("<structure name='A'><number name='n'").substr(0, 60), RC_XML_READ, ""},
        {"empty", "", RC_XML_READ, ""},
        {"unclosed nesting", "<structure><structure/>", RC_XML_READ, ""},
        {"wrong doctype", "<!DOCTYPE html><rero/>", RC_WRONG_XML_DOCUMENT_TYPE, "Wrong document type: 'html'"},
        {"text at the top", "<other>words</other>", RC_XML_READ, "Unexpected text found: 'words'"},
        {"number without name", Document("<structure name='A'><number length='1'/></structure>"), RC_XML_READ,
         "Missing attribute 'name' for element 'number'"},
        {"element outside structure", Document("<number name='n'/>"), RC_GRAMMAR_STRUCTURE, "outside of a structure"},
        {"value on a custom element", Document("<structure name='A'><custom name='c' minval='1'/></structure>"),
         RC_NOT_IMPLEMENTED, ""},
        {"extends itself", Document("<structure name='A' extends='A'/>"), RC_SUCCESS,
         "Structure defined as its own parent: 'A'"},
        {"extends in a circle",
         Document("<structure name='A' extends='B'/><structure name='B' extends='C'/><structure name='C' extends='A'/>"),
         RC_GRAMMAR_STRUCTURE, "extends itself through its base structures"},
        {"deep nesting", Document(deep), RC_XML_READ, ""},
        {"huge attribute", Document("<structure name='" + std::string(1 << 20, 'x') + "'/>"), RC_SUCCESS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded;
        EXPECT_EQ(c.rc, loaded.Memory(c.xml));
        // Cases with an empty text still ask for something: it is found in any message, but not in
        // an empty log, so at least one message must have come.
        EXPECT_TRUE(loaded.Logged(c.message));
        for (const LoggedMessage &m : loaded.recorder.messages) {
            // Each message must carry the reader's module name and code, those from the XML parser
            // and the schema check included, so that a log can be filtered by them.
            EXPECT_EQ("SRD", m.module);
            EXPECT_EQ(2000, m.code);
        }
    }
}

namespace {
// A chain of count structures, each extending the next and holding one
// number; written derived first or base first.
std::string Chain(int count, bool baseFirst)
{
    // The structures are named S0 upwards, where S0 is the most derived and the last one has no
    // base. A chain of 3 is S0 extends S1, S1 extends S2, and S2.
    std::string structures;
    for (int k = 0; k < count; k++) {
        // Base first counts down. With count 3, k = 0, 1, 2 gives S2, S1, S0, so each base is
        // known when it is named; derived first gives S0, S1, S2, and the bases can only be set
        // later.
        const int i = baseFirst ? count - 1 - k : k;
        structures += "<structure name='S" + std::to_string(i) + "'";
        // The last structure gets no base, so count structures make a chain of count - 1 bases
        // above S0.
        if (i + 1 < count) structures += " extends='S" + std::to_string(i + 1) + "'";
        structures += "><number name='n" + std::to_string(i) + "' length='1'/></structure>";
    }
    return Document(structures, "name='G' start='S0'");
}

// A base of size elements and count structures that extend it.
std::string Fan(int size, int count)
{
    // The number of inherited copies is size times count, as each derived structure is empty
    // itself and takes over all of the base's numbers. Fan(1000, 100) makes 100,000.
    std::string structures = "<structure name='B'>";
    for (int i = 0; i < size; i++) structures += "<number name='n" + std::to_string(i) + "' length='1'/>";
    structures += "</structure>";
    for (int i = 0; i < count; i++) structures += "<structure name='D" + std::to_string(i) + "' extends='B'/>";
    return Document(structures, "name='G' start='B'");
}
// Levels of two nested structures each, both extending the level below:
// each level doubles the copies.
std::string NestedLevels(int levels)
{
    // L0 holds 2 numbers, and each level holds the level below twice, so level k holds 2 to the
    // power of k + 1 numbers: L10 has 2,048, and L13 would have 16,384. The document itself grows
    // by just one line of text per level.
    std::string structures = "<structure name='L0'><number name='n0' length='1'/><number name='n1' length='1'/>"
                             "</structure>";
    for (int k = 1; k <= levels; k++) {
        const std::string below = "L" + std::to_string(k - 1);
        structures += "<structure name='L" + std::to_string(k) + "'><structure name='a' extends='" + below +
                      "'/><structure name='b' extends='" + below + "'/></structure>";
    }
    return Document(structures, "name='G' start='L" + std::to_string(levels) + "'");
}

// A base of size nested structures of two numbers each and count structures
// that extend it.
std::string NestedFan(int size, int count)
{
    // Unlike in Fan, what is inherited here are whole structures, each of which has to be copied
    // with its contents. This tests that the bound weighs them heavier than plain elements.
    std::string structures = "<structure name='B'>";
    for (int i = 0; i < size; i++)
        structures += "<structure name='s" + std::to_string(i) +
                      "'><number name='a' length='1'/><number name='b' length='1'/></structure>";
    structures += "</structure>";
    for (int i = 0; i < count; i++) structures += "<structure name='D" + std::to_string(i) + "' extends='B'/>";
    return Document(structures, "name='G' start='B'");
}
}  // namespace

// What inheritance multiplies is bounded: a chain of bases no longer than
// the XML reader nests elements, and no more copies of inherited elements
// than the bound, whichever order the file gives; the refusal names the
// structure that passes the bound.
TEST(GrammarReader, InheritanceIsBoundedByChainDepthAndCopies)
{
    // The limits come from the reader's own constants, but the messages below spell them out as
    // 256 and 100000, and 'D100' follows from the latter. Changing a constant means changing these
    // texts as well.
    const int depth = STRUCTURE_MAX_INHERITANCE_DEPTH;
    // The number of derived structures that uses up the bound exactly: with 100,000 copies and
    // 1,000 elements in the base it is 100.
    const int fanSize = 1000, fanCount = STRUCTURE_MAX_INHERITED_COPIES / fanSize;
    struct Case {
        const char *what;
        std::string xml;
        RC rc;
        const char *message;
    };
    // The pairs stand on both sides of a limit. Chain(257) gives S0 256 bases and is read,
    // Chain(258) gives it 257 and is refused. The fan of 101 structures fails at the last, D100,
    // since D0 to D99 already took 100,000 copies. For nested structures, 5 times 18,000 is 90,000
    // and passes, and 6 times makes 108,000, so the sixth, D5, is refused.
    const Case cases[] = {
        {"chain at the bound, derived first", Chain(depth + 1, false), RC_SUCCESS, ""},
        {"chain at the bound, base first", Chain(depth + 1, true), RC_SUCCESS, ""},
        {"chain past the bound, derived first", Chain(depth + 2, false), RC_GRAMMAR_STRUCTURE,
         "Structure 'S0' extends a chain of more than 256 base structures"},
        {"chain past the bound, base first", Chain(depth + 2, true), RC_GRAMMAR_STRUCTURE,
         "Structure 'S0' extends a chain of more than 256 base structures"},
        {"copies at the bound", Fan(fanSize, fanCount), RC_SUCCESS, ""},
        {"copies past the bound", Fan(fanSize, fanCount + 1), RC_GRAMMAR_STRUCTURE,
         "Structure 'D100' takes the grammar past 100000 copies of inherited elements"},
        // A copied nested structure costs as much as STRUCTURE_COPY_COST
        // copied elements: 1,000 of two numbers cost 18,000.
        {"nested structures' copies at the bound", NestedFan(1000, 5), RC_SUCCESS, ""},
        {"nested structures' copies past the bound", NestedFan(1000, 6), RC_GRAMMAR_STRUCTURE,
         "Structure 'D5' takes the grammar past 100000 copies of inherited elements"},
        {"ten levels of nested structures doubling the copies", NestedLevels(10), RC_SUCCESS, ""},
        {"thirteen levels of nested structures doubling the copies", NestedLevels(13), RC_GRAMMAR_STRUCTURE,
         "takes the grammar past 100000 copies of inherited elements"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded;
        EXPECT_EQ(c.rc, loaded.Memory(c.xml));
        // An empty text means something else here than in the test of bad input: the log must be
        // empty, so a grammar at the bound is read without even a warning.
        if (*c.message)
            EXPECT_TRUE(loaded.Logged(c.message)) << ::testing::PrintToString(loaded.recorder.Texts());
        else
            EXPECT_TRUE(loaded.recorder.messages.empty()) << ::testing::PrintToString(loaded.recorder.Texts());
    }
    // The chain at the bound is all there: its first structure holds every number.
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS, loaded.Memory(Chain(depth + 1, false)));
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementCount(loaded.Node(0), &count));
    // One number of S0's own and one from each of its bases, 257 in all at a depth of 256. A chain
    // cut short at the bound without an error would show here.
    EXPECT_EQ(depth + 1, count);
}

// A caller that cannot open a grammar shows why: the first error the read
// gave, with its line where the reader knows one, whatever the log's masks.
TEST(GrammarReader, ARefusedGrammarKeepsItsFirstErrorForTheCaller)
{
    struct Case {
        const char *what;
        std::string xml;
        const char *first;
        int64 line;  // 0: the message has no line
    };
    const Case cases[] = {
        {"XML syntax error",
         "<?xml version='1.0'?>\n<rero>\n<grammar name='G' start='A'>\n<structure name='A'>\n</grammar></rero>",
         "Opening and ending tag mismatch", 5},
        {"nested structure holding copies of itself",
         Document("\n<structure name='A'><structure name='D' extends='A'/><structure name='N' extends='A'/>"
                  "</structure>"),
         "Structure 'N' extends a structure that encloses it and would hold copies of itself", 3},
        {"nested structure holding copies of itself, many lines before the end",
         Document("\n<structure name='A'><structure name='D' extends='A'/><structure name='N' extends='A'/>"
                  "</structure>" + std::string(4000, '\n') + "<structure name='Z'/>"),
         "Structure 'N' extends a structure that encloses it and would hold copies of itself", 3},
        {"chain past the bound", Chain(STRUCTURE_MAX_INHERITANCE_DEPTH + 2, true),
         "Structure 'S0' extends a chain of more than 256 base structures", 2},
        {"chain past the bound, bases set at the end", Chain(STRUCTURE_MAX_INHERITANCE_DEPTH + 2, false),
         "Structure 'S0' extends a chain of more than 256 base structures", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded;
        // A mask of 0 lets no severity through to the log, and the first error must be kept all
        // the same. Both calls have to come before the read, since it is the read that gives the
        // error.
        ASSERT_EQ(RC_SUCCESS, LogSetSeverityMask(loaded.recorder.log, 0));
        ASSERT_EQ(RC_SUCCESS, LogKeepFirstError(loaded.recorder.log));
        EXPECT_NE(RC_SUCCESS, loaded.Memory(c.xml));
        HSTRING text = nullptr;
        LOG_POS position = {};
        ASSERT_EQ(RC_SUCCESS, LogQueryFirstError(loaded.recorder.log, &text, &position));
        // Stops the test if no error was kept, before the text is read out.
        ASSERT_TRUE(text);
        const std::string first = StringGetUTF8String(text);
        EXPECT_NE(std::string::npos, first.find(c.first)) << first;
        // The kept text must be a single line, fit to be shown in a dialog or a status line as it
        // is.
        EXPECT_EQ(std::string::npos, first.find('\n')) << first;
        EXPECT_EQ(c.line, position.value1);
        // The query hands the string over to the caller, who has to destroy it.
        EXPECT_EQ(RC_SUCCESS, StringDestroy(text));
    }
    // A file that never reaches the reader says so too.
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS, LogKeepFirstError(loaded.recorder.log));
    // Here nothing is parsed at all: the path does not exist, so the message comes from opening
    // the file and names the path.
    EXPECT_NE(RC_SUCCESS, loaded.File("/nonexistent/grammar.grammar"));
    HSTRING text = nullptr;
    ASSERT_EQ(RC_SUCCESS, LogQueryFirstError(loaded.recorder.log, &text, nullptr));
    ASSERT_TRUE(text);
    EXPECT_EQ("File '/nonexistent/grammar.grammar' can't be read as a grammar", std::string(StringGetUTF8String(text)));
    EXPECT_EQ(RC_SUCCESS, StringDestroy(text));
}

// A nested structure may extend a structure enclosing it, taking the
// elements before it, as a recursive layout does; but not once that
// structure holds it already (its base set when the read ends) or holds
// another structure derived from it: the copies would hold copies of
// themselves, which no save can write back.
TEST(GrammarReader, ANestedStructureThatWouldHoldCopiesOfItselfIsRefused)
{
    // In the first, N takes over the number n that stands before it in A. In the second, N extends
    // the structure two levels up, whose only element is still being read, so there is nothing to
    // copy yet.
    const char *accepted[] = {
        "<structure name='A'><number name='n' length='1'/><structure name='N' extends='A'/></structure>",
        "<structure name='A'><structure name='M'><structure name='N' extends='A'/></structure></structure>",
    };
    for (const char *structures : accepted) {
        SCOPED_TRACE(structures);
        Loaded loaded;
        EXPECT_EQ(RC_SUCCESS, loaded.Memory(Document(structures)));
    }
    // In the first, D already holds what A has, so N would take in a copy of D, which derives from
    // the same A. In the second, N waits for B, and B extends A; when the read ends, A holds N, so
    // N would get a copy of itself by way of B.
    const char *refused[] = {
        // Another structure derived from the enclosing one comes first.
        "<structure name='A'><structure name='D' extends='A'/><structure name='N' extends='A'/></structure>",
        // The base is set when the read ends, through a base of the base.
        "<structure name='A' extends='C'><structure name='N' extends='B'/></structure>"
        "<structure name='B' extends='A'/><structure name='C'/>",
    };
    for (const char *structures : refused) {
        SCOPED_TRACE(structures);
        Loaded loaded;
        EXPECT_EQ(RC_GRAMMAR_STRUCTURE, loaded.Memory(Document(structures)));
        EXPECT_TRUE(loaded.Logged("Structure 'N' extends a structure that encloses it and would hold copies of itself"))
            << ::testing::PrintToString(loaded.recorder.Texts());
    }
    // The file the fuzz target found.
    Loaded loaded;
    // The path climbs two levels from the test data to the regression inputs of the fuzz target,
    // so this file is shared with that target and must stay where it is.
    EXPECT_EQ(RC_GRAMMAR_STRUCTURE,
              loaded.File(std::string(BYTELOUPE_TEST_DATA "/../../fuzz/regressions/grammarreader/"
                                      "nested-structures-extend-their-enclosing-structure.grammar")));
    EXPECT_TRUE(loaded.Logged("extends a structure that encloses it"));
}

// A float number that an override gives a length no float has maps as a
// float written with that length maps (widened to 2 bytes), whether its base
// comes before or after it; a computed length that is no float width fails
// that element alone, and the mapping goes on.
TEST(GrammarReader, AShortFloatLengthMapsAsAFloatWrittenWithThatLength)
{
    // The first two bytes are what f must take: 0x3c00 as a half-precision float has sign 0,
    // exponent 15, which equals the bias, and fraction 0, so it is 1.0. Read as four bytes, or as
    // one, f would give another value.
    const std::vector<uint8> bytes = {0x3c, 0x00, 0x40, 0x49, 0x0f, 0xdb, 3, 0x41, 0x42, 0x43, 0x44};
    const std::string base = "<structure name='B'><number name='f' type='float' length='4'/></structure>";
    // The override gives just a length, so the float type has to come from the base, whichever of
    // the two is read first. The number behind f shows that the mapping has something to go on
    // with.
    const std::string derived = "<structure name='A' extends='B'><number name='f' length='1'/>"
                                "<number name='after' length='1'/></structure>";
    struct Case {
        const char *what;
        std::string structures;
    };
    // The first case writes type and length in one tag and sets the measure for the other two,
    // where the same facts are split over a base and an override.
    const Case cases[] = {
        {"written", "<structure name='A'><number name='f' type='float' length='1'/>"
                    "<number name='after' length='1'/></structure>"},
        {"override, base before", base + derived},
        {"override, base after", derived + base},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded;
        ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document(c.structures)));
        // A recorder of its own for the mapping, apart from the one in Loaded that holds the
        // messages of the read.
        LogRecorder log;
        MemoryMapping mapping(loaded.grammar, bytes, log);
        // Starts as true so that it holds a defined value whatever the mapper does with it; the
        // check itself is on the return code.
        bool failed = true;
        ASSERT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr));
        HSTRING path = nullptr;
        // Results are found by path: the structure's name, a slash and the element's name.
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&path, nullptr, "A/f"));
        DYNAMIC_ARRAY found;
        // The array must be set up with the size of its entries before the query fills it, and
        // released after the results were read from it.
        DynamicArrayInit(&found, sizeof(HPARSINGRESULT));
        ASSERT_EQ(RC_SUCCESS, ResultsQueryResultsByPath(mapping.results, path, &found));
        // Stops on any other count, so that index 0 below is there.
        ASSERT_EQ(1u, found.count);
        HPARSINGRESULT result = ((HPARSINGRESULT *)found.data)[0];
        HVALUE value = nullptr;
        double number = 0;
        int64 length = 0;
        ASSERT_EQ(RC_SUCCESS, ResultQueryValue(result, &value));
        ASSERT_EQ(RC_SUCCESS, ValueQueryNumberFloat(value, &number));
        ASSERT_EQ(RC_SUCCESS, ResultQueryLengthBits(result, &length));
        EXPECT_EQ(1.0, number);  // 0x3c00 as a half-precision float
        // 16 bits and not 8: the length of 1 byte written in the file was widened to the smallest
        // float width, and the result reports the width that was used.
        EXPECT_EQ(16, length);
        DynamicArrayRelease(&found);
        StringDestroy(path);
    }
    Loaded loaded;
    // The length of f is the value of n, which is only known while mapping, so the widening of a
    // written length can't apply.
    ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document("<structure name='A'><number name='n' id='1' length='1'/>"
                                                 "<number name='f' type='float' length='n'/>"
                                                 "<number name='after' length='1'/></structure>")));
    LogRecorder log;
    // n takes the first byte, 3, which asks for a float of 3 bytes or 24 bits. That is none of the
    // three float widths, so f fails while the call as a whole still succeeds.
    MemoryMapping mapping(loaded.grammar, {3, 0x40, 0x49, 0x0f, 0x41}, log);
    bool failed = true;
    ASSERT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr));
    const std::vector<std::string> texts = log.Texts();
    const std::string message = "Failed to read float number element 'f' - has length '24' bits, not 16, 32 or 64";
    // Looks for a message equal to the whole text, stricter than the substring search of Logged.
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), message)) << ::testing::PrintToString(texts);
}

// An element whose reading fails after it linked to itself (relative to its
// own id, or its own size) is released with the failed read: the leak
// checker of the sanitizer build finds it otherwise.
TEST(GrammarReader, AFailedElementLinkedToItselfIsReleased)
{
    // Both ways an offset can point at an element by id, here at itself with id 22.
    for (const char *link : {"relative-to='id:22'", "referenced-size='id:22'"}) {
        SCOPED_TRACE(link);
        Loaded loaded;
        // The '$' in the expression makes the read fail with the expression parser's own code. By
        // then the offset has its id and its link, so its release must cope with a link to the
        // element being released.
        EXPECT_EQ(RC_EXP_INVALID_CHAR,
                  loaded.Memory(Document(std::string("<structure name='A'><offset name='o' id='22' length='1' ") +
                                         link + " valueexpression='655$3'/></structure>")));
        // Left open, with another element started inside it before the
        // document breaks off: it is no longer the element being read.
        Loaded broken;
        // The text ends with offset, structure and grammar still open. The inner binary element
        // was started after the offset, so the clean-up must reach the offset although it is not
        // the current one any more.
        EXPECT_EQ(RC_XML_READ, broken.Memory(std::string("<?xml version='1.0'?>\n<rero version='1.17'>"
                                                         "<grammar name='G' start='A'><structure name='A'>"
                                                         "<offset name='o' id='22' length='1' ") +
                                             link + "><binary name='b' length='1'/>"));
    }
}

TEST(GrammarReader, ValidatesAgainstTheSchemaWithoutFailingTheRead)
{
    // Misplaced elements and attributes the schema does not list are reported
    // with line and column, and read all the same.
    struct Case {
        // The structures given to Document. The other fields are a part of the schema's message,
        // with the offending name in quotes, and the elements that must have been read in spite of
        // it.
        std::string structures;
        const char *message;
        const char *elements;  // of the first structure
    };
    // Two kinds of offence: a tag in a place where the schema does not allow it, and an attribute
    // it does not know. The last case uses mask twice, once where it belongs and once on a binary
    // element, and both elements must survive.
    const Case cases[] = {
        {"<structures><structure name='A'><number name='n' length='1'/></structure></structures>",
         "'structures'", "n(number)"},
        {"<structure name='A' colour='red'><number name='n' length='1'/></structure>", "'colour'", "n(number)"},
        {"<structure name='A'><number name='n' length='1' bitorder='left'/></structure>", "'bitorder'",
         "n(number)"},
        {"<structure name='A'><binary name='b' length='1'/><fixedvalue value='1'/></structure>", "'fixedvalue'",
         "b(binary)"},
        {"<structure name='A'>\n  <number name='n' length='1'><mask value='1'/></number>\n"
         "  <binary name='b' length='1'><mask value='1'/></binary></structure>",
         "'mask'", "n(number) b(binary)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Loaded loaded;
        // The read succeeds although a message is logged: the schema check reports and does not
        // decide.
        ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document(c.structures)));
        EXPECT_TRUE(loaded.Logged(c.message));
        ASSERT_EQ(1, loaded.NodeCount());
        EXPECT_EQ(c.elements, Elements(loaded.Node(0)));
    }

    // Without the manager there is no schema to check against, so the same unknown attribute
    // passes without a message.
    Loaded unvalidated(false);
    ASSERT_EQ(RC_SUCCESS, unvalidated.Memory(Document("<structure name='A' colour='red'/>")));
    EXPECT_TRUE(unvalidated.recorder.messages.empty());
}

TEST(GrammarReader, RefusesEntityDeclarations)
{
    // 1000 uses of a 10 KB entity would expand to 10 MB; external entities
    // would read local files.
    std::string uses;
    // Nested expansion is not needed to show the danger of entities; a short reference repeated
    // 1,000 times is enough.
    for (int i = 0; i < 1000; i++) uses += "&big;";
    const std::string body = "<rero><grammar name='G' start='A'><structure name='A'><description>";
    const std::string end = "</description></structure></grammar></rero>";
    // A general entity with a long text, one that names a local file, and a parameter entity. The
    // last is declared and never used, which shows that the declaration itself is refused and not
    // just its use.
    const std::string cases[] = {
        "<!DOCTYPE rero [<!ENTITY big '" + std::string(10000, 'x') + "'>]>" + body + uses + end,
        "<!DOCTYPE rero [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>" + body + "[&x;]" + end,
        "<!DOCTYPE rero [<!ENTITY % p 'x'>]>" + body + end,
    };
    for (const std::string &xml : cases) {
        // Cuts the trace short, as the first document alone holds an entity of 10,000 characters.
        SCOPED_TRACE(xml.substr(0, 40));
        Loaded loaded;
        EXPECT_EQ(RC_XML_READ, loaded.Memory(xml));
        EXPECT_TRUE(loaded.Logged("Entity declarations are not allowed"));
    }
    // A document type without declarations is still read.
    Loaded plain;
    // The refusal must not reach further than the declarations: the same body under a bare
    // document type, with plain text in place of the references, is read.
    EXPECT_EQ(RC_SUCCESS, plain.Memory("<!DOCTYPE rero>" + body + "text" + end));
}

TEST(GrammarReader, ReadsValueAttributesByTheElementsValueType)
{
    Loaded loaded;
    // The same attributes are read by the type of their element: a signed whole number with
    // decimal and hexadecimal texts, a float, bytes in hexadecimal with a blank between them, and
    // plain text.
    ASSERT_EQ(RC_SUCCESS,
              loaded.Memory(Document("<structure name='A'>"
                                     "<number name='s' length='4' signed='yes' minval='-5' maxval='0x10' fixedval='7'/>"
                                     "<number name='f' length='4' type='float' signed='yes' minval='-1.5'/>"
                                     "<binary name='b' length='2' fixedval='ca fe'/>"
                                     "<string name='t' type='zero-terminated' fixedval='text'/>"
                                     "</structure>")));
    HSTRUCTURE a = loaded.Node(0);
    HVALUE value = nullptr;
    int64 number = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryMinValue(ElementAt(a, 0), &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
    EXPECT_EQ(-5, number);
    // "0x10" is read as hexadecimal, so the maximum is 16.
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryMaxValue(ElementAt(a, 0), &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
    EXPECT_EQ(16, number);
    // The attribute "fixedval" gives the element a fixed value like a tag of its own would, found
    // at index 0.
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(ElementAt(a, 0), 0, &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
    EXPECT_EQ(7, number);
    double real = 0;
    VALUE_TYPE type = VALUE_NONE;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryMinValue(ElementAt(a, 1), &value));
    // The type is checked before the value is read as a float, so a whole number that happens to
    // convert would not pass.
    ASSERT_EQ(RC_SUCCESS, ValueQueryType(value, &type));
    EXPECT_EQ(VALUE_NUMBER_FLOAT, type);
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberFloat(value, &real));
    EXPECT_EQ(-1.5, real);
    const uint8 *bytes = nullptr;
    uint64 length = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(ElementAt(a, 2), 0, &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryBinary(value, &bytes, &length));
    // "ca fe" gives two bytes, the blank being just a separator. The check must stop the test on
    // another length, as both bytes are indexed next.
    ASSERT_EQ(2u, length);
    EXPECT_EQ(0xCA, bytes[0]);
    EXPECT_EQ(0xFE, bytes[1]);
    HSTRING text = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(ElementAt(a, 3), 0, &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryString(value, &text));
    EXPECT_EQ("text", Text(text));
}

// A fixed value reads as the same value whether the file gives it as the
// tag's "fixedval" attribute or as a "fixedvalue" tag, in the type the
// element model gives the element's fixed values.
TEST(GrammarReader, AFixedValueReadsAlikeAsAnAttributeAndAsATag)
{
    // kind is a tag name with its attributes, without the brackets, so that the test can put
    // either form of the fixed value behind it.
    struct Case {
        const char *kind;    // the element's tag, its other attributes
        const char *text;    // the fixed value's text
        VALUE_TYPE type;     // read as
        const char *shown;   // and shown as
    };
    // The third offset value is the largest unsigned 64-bit number. Offsets have signed fixed
    // values, so its bits, all ones, are read as -1. The two number cases differ just in the
    // signed attribute and thereby in the type of the value.
    const Case cases[] = {
        {"offset length='1' references='A'", "-1", VALUE_NUMBER_SIGNED, "-1"},
        {"offset length='1' references='A'", "0xff", VALUE_NUMBER_SIGNED, "255"},
        {"offset length='1' references='A'", "18446744073709551615", VALUE_NUMBER_SIGNED, "-1"},
        {"number length='1' signed='yes'", "-2", VALUE_NUMBER_SIGNED, "-2"},
        {"number length='1' signed='no'", "0x10", VALUE_NUMBER_UNSIGNED, "16"},
        {"string type='zero-terminated'", "text", VALUE_STRING, "text"},
    };
    for (const Case &c : cases)
        for (bool asTag : {false, true}) {
            SCOPED_TRACE(std::string(c.kind) + " " + c.text + (asTag ? " as a tag" : " as the attribute"));
            // The closing tag needs the bare name, which is what stands before the first blank:
            // "offset length='1' references='A'" gives "offset".
            const std::string tag = std::string(c.kind).substr(0, std::string(c.kind).find(' '));
            const std::string value = std::string("'") + c.text + "'";
            // No schema check here, so that the log stays empty for a correct read and any message
            // shows a difference between the two forms.
            Loaded loaded(false);
            // For the first case this gives <offset length='1' references='A' name='e'
            // fixedval='-1'/> as the attribute, and the same offset with a fixedvalue tag inside
            // as the tag.
            ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document(
                                      "<structure name='A'><" + std::string(c.kind) + " name='e'" +
                                      (asTag ? "><fixedvalue value=" + value + "/></" + tag + ">"
                                             : " fixedval=" + value + "/>") +
                                      "</structure>")));
            EXPECT_TRUE(loaded.recorder.messages.empty()) << ::testing::PrintToString(loaded.recorder.Texts());
            STRUCTURE_ELEMENT *element = ElementAt(loaded.Node(0), 0);
            HVALUE fixed = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(element, 0, &fixed));
            VALUE_TYPE type = VALUE_NONE, modelType = VALUE_NONE;
            ASSERT_EQ(RC_SUCCESS, ValueQueryType(fixed, &type));
            ASSERT_EQ(RC_SUCCESS, StructureElementQueryValueType(element, &modelType));
            EXPECT_EQ(c.type, type);
            // The element model is asked as well, so the type of the value that was read and the
            // type the model states can't drift apart.
            EXPECT_EQ(c.type, modelType);
            HSTRING text = nullptr;
            // The conversion writes into an existing string, so one is created first and destroyed
            // at the end of the round.
            ASSERT_EQ(RC_SUCCESS, StringCreate(&text, nullptr));
            ASSERT_EQ(RC_SUCCESS, ValueConvertToString(fixed, text, NUMBER_DISPLAY_DECIMAL));
            EXPECT_EQ(c.shown, Text(text));
            StringDestroy(text);
        }
}

// A number's values take the type of the signedness it has once the read
// is done: its structure's, or a base element's defined later in the file;
// a number that says it is unsigned keeps unsigned values in a signed
// structure.
TEST(GrammarReader, NumberValuesTakeTheSignednessInEffectAfterTheRead)
{
    Loaded loaded;
    // 'Late' has no signedness of its own and gets it from the base element further down. 'Own'
    // gets it from its structure, and 'Unsigned' says no to it. The values of 'Late' are read
    // before the base is known and have to be brought to the signed type afterwards.
    ASSERT_EQ(RC_SUCCESS,
              loaded.Memory(Document("<structure name='Main' signed='yes' extends='Base'>"
                                     "<number name='Late' length='4' minval='-1' maxval='-3'>"
                                     "<fixedvalue name='m' value='-2'/></number>"
                                     "<number name='Own' length='4' fixedval='-4'/>"
                                     "<number name='Unsigned' length='4' signed='no' minval='-1'/>"
                                     "</structure>"
                                     "<structure name='Base'><number name='Late' length='4' signed='yes'/>"
                                     "</structure>",
                                     "name='G' start='Main'")));
    // The elements come in the order Late, Own, Unsigned. Late is the single inherited one and
    // stays first, so the indexes in the cases below match the order in the text.
    HSTRUCTURE main = loaded.Node(0);
    struct Case {
        int element;
        const char *what;
        VALUE_TYPE type;
        int64 number;
    };
    // The minimum of 'Unsigned' has the unsigned type, yet -1 is expected, because the check reads
    // it through the signed query: the largest unsigned number has the same 64 bits as -1.
    const Case cases[] = {{0, "minimum", VALUE_NUMBER_SIGNED, -1},
                          {0, "maximum", VALUE_NUMBER_SIGNED, -3},
                          {0, "fixed value", VALUE_NUMBER_SIGNED, -2},
                          {1, "fixed value", VALUE_NUMBER_SIGNED, -4},
                          {2, "minimum", VALUE_NUMBER_UNSIGNED, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.element) + " " + c.what);
        STRUCTURE_ELEMENT *element = ElementAt(main, c.element);
        HVALUE value = nullptr;
        const std::string what = c.what;
        // Picks the query by the word in the case, and any other word than the two named means the
        // first fixed value.
        const RC rc = what == "minimum"   ? StructureElementQueryMinValue(element, &value)
                      : what == "maximum" ? StructureElementQueryMaxValue(element, &value)
                                          : StructureElementQueryFixedValueByIndex(element, 0, &value);
        ASSERT_EQ(RC_SUCCESS, rc);
        VALUE_TYPE type = VALUE_NONE;
        int64 number = 0;
        ASSERT_EQ(RC_SUCCESS, ValueQueryType(value, &type));
        // One query for both types, so the table can hold its numbers in a single signed column.
        ASSERT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.number, number);
    }
}

// Values read before the number's float type is known (its base comes later
// in the file) are read again from their text as floats, whatever else their
// tag carries; a number whose tag names its type keeps the values it read.
TEST(GrammarReader, ValuesReadBeforeAFloatBaseAreReadAgainAsFloats)
{
    Loaded loaded;
    // f says nothing about its type, and "1.5" and "2.5" can't be held by a whole number, so they
    // are right only if the text is read again once the base gives the float type. The stray type
    // attribute on the fixed value must not stop that. g names its own type, so the float type of
    // its base leaves it alone.
    ASSERT_EQ(RC_SUCCESS,
              loaded.Memory(Document("<structure name='Main' extends='Base'>"
                                     "<number name='f' minval='1.5'>"
                                     "<fixedvalues><fixedvalue name='stray' value='2.5' type='integer'/></fixedvalues>"
                                     "</number>"
                                     "<number name='g' type='integer' length='4' minval='3'/>"
                                     "</structure>"
                                     "<structure name='Base'><number name='f' type='float' length='4'/>"
                                     "<number name='g' type='float' length='4'/></structure>",
                                     "name='G' start='Main'")));
    HSTRUCTURE main = loaded.Node(0);
    struct Case {
        int element;
        // True asks for the element's minimum, false for its first fixed value.
        bool minimum;
        VALUE_TYPE type;
        double number;
    };
    const Case cases[] = {{0, true, VALUE_NUMBER_FLOAT, 1.5},
                          {0, false, VALUE_NUMBER_FLOAT, 2.5},
                          {1, true, VALUE_NUMBER_UNSIGNED, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.element) + (c.minimum ? " minimum" : " fixed value"));
        STRUCTURE_ELEMENT *element = ElementAt(main, c.element);
        HVALUE value = nullptr;
        ASSERT_EQ(RC_SUCCESS, c.minimum ? StructureElementQueryMinValue(element, &value)
                                        : StructureElementQueryFixedValueByIndex(element, 0, &value));
        VALUE_TYPE type = VALUE_NONE;
        ASSERT_EQ(RC_SUCCESS, ValueQueryType(value, &type));
        EXPECT_EQ(c.type, type);
        double real = 0;
        int64 whole = 0;
        if (type == VALUE_NUMBER_FLOAT) {
            ASSERT_EQ(RC_SUCCESS, ValueQueryNumberFloat(value, &real));
        } else {
            ASSERT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &whole));
            // The whole number is turned into a double for the comparison; a small one like 3 is
            // held exactly, so comparing for equality is sound.
            real = (double)whole;
        }
        EXPECT_EQ(c.number, real);
    }
}

TEST(GrammarReader, AppliesKindSettingsAndMasksThroughTheKinds)
{
    Loaded loaded;
    // One document with settings for several kinds. f has words the reader knows, d has two it
    // does not, "double" and "center", beside valid ones. p refers to two elements by id that come
    // after it, and s gives its delimiter as bytes in hexadecimal.
    ASSERT_EQ(RC_SUCCESS,
              loaded.Memory(Document(
                  "<structure name='A' signed='yes'>"
                  "<number name='f' length='4' type='float' signed='no' bytealignment='left' display='hex'/>"
                  "<number name='d' length='1' type='double' signed='no' bytealignment='center' endian='little'>"
                  "<mask name='High' value='0xF0'><description>Upper half</description>"
                  "<fixedvalues><fixedvalue name='full' value='0xF0'/></fixedvalues></mask>"
                  "<mask name='Low' value='15'/></number>"
                  "<offset name='p' length='4' references='A' referenced-size='id:5' relative-to='id:9' "
                  "follownullreference='yes' display='octal'/>"
                  "<string name='s' type='delimiter-terminated' delimiter='0D 0A' encoding='UTF-8'/>"
                  "<number name='size' id='5' length='2'/><binary name='later' id='9' length='1'/>"
                  "</structure>")));
    HSTRUCTURE a = loaded.Node(0);
    // The positions follow the file. The two elements p links to are at index 4 and 5.
    STRUCTURE_ELEMENT *f = ElementAt(a, 0), *d = ElementAt(a, 1), *p = ElementAt(a, 2), *s = ElementAt(a, 3);

    // Each variable starts as "not set" or 0, a value different from the ones expected, so a query
    // that leaves it alone is noticed.
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    BYTE_ALIGNMENT alignment = BYTE_ALIGNMENT_NOT_SET;
    NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
    SIGNED_TYPE signedness = (SIGNED_TYPE)0;
    ENDIAN_TYPE endianness = (ENDIAN_TYPE)0;
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryType(f, &type));
    EXPECT_EQ(NUMBER_FLOAT, type);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryByteAlignment(f, &alignment));
    EXPECT_EQ(BYTE_ALIGNMENT_LEFT, alignment);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryDisplay(f, &display));
    EXPECT_EQ(3, (int)display);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQuerySigned(f, &signedness));
    EXPECT_EQ(1, (int)signedness) << "a float keeps its own signedness over the structure's default";
    // Unknown words leave the model's settings; the signed attribute is read.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryType(d, &type));
    EXPECT_NE(NUMBER_FLOAT, type);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryByteAlignment(d, &alignment));
    EXPECT_NE(BYTE_ALIGNMENT_LEFT, alignment);
    EXPECT_NE(BYTE_ALIGNMENT_RIGHT, alignment);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQuerySigned(d, &signedness));
    // The structure says signed='yes' and the element says 'no'; the element wins, although the
    // other words in its tag were not understood.
    EXPECT_EQ(1, (int)signedness);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryEndianess(d, &endianness));
    EXPECT_EQ(3, (int)endianness);

    // Masks in file order, with their description and fixed values.
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryMaskCount(d, &count));
    // Must stop on another count, as both masks are fetched by index.
    ASSERT_EQ(2, count);
    HMASK mask = nullptr;
    HSTRING text = nullptr;
    uint64 bits = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryMaskByIndex(d, 0, &mask));
    ASSERT_EQ(RC_SUCCESS, MaskQueryName(mask, &text));
    EXPECT_EQ("High", Text(text));
    ASSERT_EQ(RC_SUCCESS, MaskQueryValue(mask, &bits));
    // The mask values are written in two ways: "0xF0" as hexadecimal and "15" as decimal, and both
    // must come out as numbers.
    EXPECT_EQ(0xF0u, bits);
    ASSERT_EQ(RC_SUCCESS, MaskQueryDescription(mask, &text));
    EXPECT_EQ("Upper half", Text(text));
    ASSERT_EQ(RC_SUCCESS, MaskQueryFixedValueCount(mask, &count));
    EXPECT_EQ(1, count);
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueCount(d, &count));
    EXPECT_EQ(0, count) << "a mask's fixed values are not the number's";
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryMaskByIndex(d, 1, &mask));
    ASSERT_EQ(RC_SUCCESS, MaskQueryValue(mask, &bits));
    EXPECT_EQ(15u, bits);

    // Offset: structure, size element and a later relative-to element found by id.
    HSTRUCTURE target = nullptr;
    STRUCTURE_ELEMENT *related = nullptr;
    bool follow = false;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedStructure(p, &target));
    // The offset refers to the structure it stands in, which is not finished at that time. The
    // handle must be the same one and not a placeholder.
    EXPECT_EQ(a, target);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedSizeElement(p, &related));
    // The element named by id 5 stands after the offset, so this link was completed after its
    // definition. It is compared as a handle, which is the element itself.
    EXPECT_EQ(ElementAt(a, 4), related);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryRelativeToElement(p, &related));
    EXPECT_EQ(ElementAt(a, 5), related);
    // The link to id 9 was open for a while, which must not be logged as missing, since the
    // element does follow.
    EXPECT_FALSE(loaded.Logged("No element with unique ID '9' found"));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryFollowNullReference(p, &follow));
    EXPECT_TRUE(follow);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryDisplay(p, &display));
    EXPECT_EQ(4, (int)display);

    STRING_LENGTH_TYPE stringType = STRING_LENGTH_NOT_SET;
    uint64 delimiterCount = 0;
    const uint8 *delimiter = nullptr;
    const char *encoding = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryType(s, &stringType));
    EXPECT_EQ(STRING_LENGTH_DELIMITER_TERMINATED, stringType);
    ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryDelimiter(s, &delimiterCount, &delimiter));
    // "0D 0A" is two bytes, carriage return and line feed, not five characters. The bytes are
    // indexed next, so another count stops the test.
    ASSERT_EQ(2u, delimiterCount);
    EXPECT_EQ(0x0D, delimiter[0]);
    EXPECT_EQ(0x0A, delimiter[1]);
    ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryEncoding(s, &encoding));
    EXPECT_STREQ("UTF-8", encoding);
}

TEST(GrammarReader, DropsAMaskOutsideANumber)
{
    Loaded loaded;
    // The mask stands in a binary element and carries a fixed value. With the mask gone, that
    // value has no owner and must not end up with the element around it.
    ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document("<structure name='A'><binary name='b' length='1'>"
                                                 "<mask name='m' value='1'><fixedvalue value='1'/></mask>"
                                                 "</binary></structure>")));
    EXPECT_TRUE(loaded.Logged("Element 'mask' outside of a number element dropped"));
    // Starts at -1, so that the expected 0 can only come from the query.
    int32 count = -1;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueCount(ElementAt(loaded.Node(0), 0), &count));
    EXPECT_EQ(0, count);
}

// A constant that never finishes must not hold the reader (nor the window that
// reads on the GUI thread): it is kept as written and the mapping evaluates
// it, where a cancel stops it. A loop over a variable was kept already.
TEST(GrammarReader, ConstantsThatDoNotFinishAreKeptForTheMapping)
{
    // Each case puts the same expression in another attribute that takes a length, a count or an
    // offset.
    struct Case {
        const char *what;
        const char *structures;  // LOOP stands for the expression
    };
    const Case cases[] = {
        {"structure length", "<structure name='A' length='LOOP'><binary name='b' length='1'/></structure>"},
        {"structure repeat maximum",
         "<structure name='A'><structure name='R' repeatmax='LOOP'><binary name='b' length='1'/></structure>"
         "</structure>"},
        {"binary length", "<structure name='A'><binary name='b' length='LOOP'/></structure>"},
        {"element repeat maximum", "<structure name='A'><binary name='b' length='1' repeatmax='LOOP'/></structure>"},
        {"additional offset",
         "<structure name='A' id='1'><offset name='p' id='2' length='1' references='id:3' additional='LOOP'/>"
         "</structure><structure name='B' id='3'><binary name='x' id='4' length='1'/></structure>"},
    };
    // The second ends after 10^15 rounds; its variable is no element, which a
    // structure's length refuses at once.
    const char *loops[] = {"for(0,1,1,1)", "for(i=0,below(i,1000000000000000),i=i+1,1)"};
    for (const Case &c : cases) {
        for (const char *loop : loops) {
            // True for every pair but one: the second loop as a structure's length, where the
            // mapping need not run until the cancel. Comparing the pointers is enough, as loop is
            // taken from the array itself.
            const bool holdsMapping = loop == loops[0] || strcmp(c.what, "structure length") != 0;
            SCOPED_TRACE(std::string(c.what) + ": " + loop);
            std::string structures = c.structures;
            // Replaces the four letters of the marker, which occurs once in each case.
            structures.replace(structures.find("LOOP"), 4, loop);
            Loaded loaded;
            // The read has to come back at all: an evaluation of the constant during the read
            // would hang the test here.
            ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document(structures)));

            HGIO gio = nullptr;
            ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
            // Writing needs the memory object opened for writing, and the array is fetched after
            // the grammar was written.
            ASSERT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_WRITE, nullptr));
            ASSERT_EQ(RC_SUCCESS, GrammarWriteToGio(loaded.grammar, "1.12", gio, false, false));
            DYNAMIC_ARRAY *bytes = nullptr;
            ASSERT_EQ(RC_SUCCESS, GioQueryMemoryArray(gio, &bytes));
            // Copied before the object is destroyed, since the array belongs to it.
            const std::string written((const char *)bytes->data, bytes->count);
            EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
            // The attribute must be saved letter for letter as it was written, between double
            // quotes, and not as a computed or replaced value.
            EXPECT_NE(std::string::npos, written.find(std::string("\"") + loop + "\"")) << written;

            LogRecorder log;
            // The loop holds the mapping until the cancel comes, then it returns.
            const CancelledMapping outcome = MapAndCancelAfter(loaded.grammar, std::vector<uint8>(64, 1), 100 * 1000, log);
            if (holdsMapping) {
                // That the cancel was sent shows that the mapping was still running then, so the
                // loop really was evaluated and not skipped.
                EXPECT_TRUE(outcome.cancelSent) << ::testing::PrintToString(log.Texts());
            }
            EXPECT_TRUE(outcome.canceled);
        }
    }
}

// An id that a size, relative-to or repeat link names must be an element's: a
// structure's id gives no size or repeat element (the relative-to link takes
// the structure, as a file may name one), and an id that names no element the
// file defines, or a link not in the id form, leaves none of the three. Each
// dropped link is logged. A relative-to link finds what the file defines
// under its id before or after it. What is read saves, and reads back the same.
TEST(GrammarReader, ElementLinksToAStructureOrToNothingAreDroppedWithAMessage)
{
    // size and repeat say whether those links must be present after the read. relativeTo is the
    // name of what the offset counts from, or null for no link, and message is a text that must be
    // logged, or null if no missing id may be reported.
    struct Case {
        const char *what;
        const char *structures;
        bool size, repeat;
        const char *relativeTo;  // the name of the element or structure counted from
        const char *message;
    };
    // The cases set the three links, together or one by one, to a structure, to an element, or to
    // nothing, before or after the link. An element's id serves all three, a structure's id just
    // the relative-to link. A link written as a bare name is reported with id 0. An element that
    // ends up in no structure counts as missing, and so does a placeholder that the file refers to
    // but never defines.
    const Case cases[] = {
        {"a structure defined before",
         "<structure name='A' id='1' repeat='id:1'><offset name='p' length='1' references='A' "
         "referenced-size='id:1' relative-to='id:1'/></structure>",
         false, false, "A", "No element with unique ID '1' found"},
        {"a structure defined later",
         "<structure name='A' id='1' repeat='id:7'><offset name='p' length='1' references='A' "
         "referenced-size='id:7' relative-to='id:7'/></structure><structure name='B' id='7'/>",
         false, false, "B", "No element with unique ID '7' found"},
        {"a structure defined later, named by the relative-to link alone",
         "<structure name='A' id='1'><offset name='p' length='1' references='A' relative-to='id:7'/>"
         "</structure><structure name='B' id='7'/>",
         false, false, "B", nullptr},
        {"an id nothing has",
         "<structure name='A' id='1' repeat='id:40'><offset name='p' length='1' references='A' "
         "referenced-size='id:40' relative-to='id:40'/></structure>",
         false, false, nullptr, "No element with unique ID '40' found"},
        {"an id nothing has, named by the repeat link alone",
         "<structure name='A' id='1' repeat='id:99'><offset name='p' length='1' references='A'/></structure>",
         false, false, nullptr, "No element with unique ID '99' found"},
        {"an id nothing has, named by the size link alone",
         "<structure name='A' id='1'><offset name='p' length='1' references='A' referenced-size='id:99'/>"
         "</structure>",
         false, false, nullptr, "No element with unique ID '99' found"},
        {"an id nothing has, named by two size links",
         "<structure name='A' id='1'><offset name='p' length='1' references='A' referenced-size='id:99'/>"
         "<offset name='q' length='1' references='A' referenced-size='id:99'/></structure>",
         false, false, nullptr, "No element with unique ID '99' found"},
        {"links not in the id form",
         "<structure name='A' id='1' repeat='n'><offset name='p' length='1' references='A' referenced-size='n'/>"
         "<number name='n' length='1'/></structure>",
         false, false, nullptr, "No element with unique ID '0' found"},
        {"an element the file leaves outside every structure",
         "<structure name='A' id='1' repeat='id:2'><offset name='p' length='1' references='A' referenced-size='id:2'/>"
         "<number name='Lost' id='2' type='integer' length='1'><structure name='Inside' id='3'>"
         "<binary name='B' id='4' length='1'/></structure></number></structure>",
         false, false, nullptr, "No element with unique ID '2' found"},
        {"links to id 0",
         "<structure name='A' id='1' repeat='id:0'><offset name='p' length='1' references='A' "
         "referenced-size='id:0'/></structure>",
         false, false, nullptr, "No element with unique ID '0' found"},
        {"an id nothing has, named by the relative-to link alone",
         "<structure name='A' id='1'><offset name='p' length='1' references='A' relative-to='id:40'/></structure>",
         false, false, nullptr, "No element with unique ID '40' found"},
        {"a structure defined later that the offset refers to first",
         "<structure name='A' id='1'><offset name='p' length='1' references='id:7' relative-to='id:7'/>"
         "</structure><structure name='B' id='7'/>",
         false, false, "B", nullptr},
        // It never maps, so nothing counts from it.
        {"a structure the file refers to and never defines",
         "<structure name='A' id='1'><offset name='p' length='1' references='id:60' relative-to='id:60'/>"
         "</structure>",
         false, false, nullptr, "No element with unique ID '60' found"},
        {"an element defined later",
         "<structure name='A' id='1' repeat='id:9'><offset name='p' length='1' references='A' "
         "referenced-size='id:9' relative-to='id:9'/><number name='n' id='9' length='1'/></structure>",
         true, true, "n", nullptr},
        {"an element defined later, named by the relative-to link alone",
         "<structure name='A' id='1'><offset name='p' length='1' references='A' relative-to='id:9'/>"
         "<number name='n' id='9' length='1'/></structure>",
         false, false, "n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded;
        ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document(c.structures)));
        // In each document A is the first structure and the offset p its first element, so fixed
        // positions serve for all cases.
        HSTRUCTURE a = loaded.Node(0);
        STRUCTURE_ELEMENT *p = ElementAt(a, 0), *size = nullptr, *relativeTo = nullptr, *repeat = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedSizeElement(p, &size));
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryRelativeToElement(p, &relativeTo));
        ASSERT_EQ(RC_SUCCESS, StructureQueryRepeatCountElement(a, &repeat));
        // Presence is enough for the size and repeat links: the one case that expects them has a
        // single element with that id.
        EXPECT_EQ(c.size, size != nullptr);
        EXPECT_EQ(c.repeat, repeat != nullptr);
        HSTRING name = nullptr;
        // The link is asked for its name in one way, whether it leads to an element or to a
        // structure; the first case must give "A" and the element cases "n".
        if (relativeTo) {
            ASSERT_EQ(RC_SUCCESS, StructureElementQueryName(relativeTo, &name));
        }
        EXPECT_EQ(c.relativeTo ? c.relativeTo : "<none>", relativeTo ? Text(name) : "<none>");
        if (c.message) {
            EXPECT_TRUE(loaded.Logged(c.message));
        } else {
            // The text stops before the number, so a message about any id fails the case.
            EXPECT_FALSE(loaded.Logged("No element with unique ID"));
        }
        std::string written, reason;
        // A grammar with a link left dangling could not be saved and read back the same, so this
        // check covers what the queries above do not. The reason is shown if it fails.
        EXPECT_EQ(RC_SUCCESS, GrammarWriteChecked(loaded.grammar, "1.17", true, nullptr, &written, &reason)) << reason;
    }
}

// A count that is no expression fails the reading with a message that names
// the attribute, its text and the tag, for an element and for a structure.
TEST(GrammarReader, ACountThatIsNoExpressionIsNamedWithItsAttribute)
{
    // Counts take an expression, unlike the repeat link, which takes the id form. "id:999" is
    // therefore no missing element here but a text that can't be parsed.
    const struct {
        const char *tag;
        const char *message;
    } cases[] = {
        {"<structure name='A' id='1'><number name='n' id='2' length='1' type='integer' repeatmin='id:999'/>"
         "</structure>",
         "The attribute 'repeatmin=\"id:999\"' of 'n' can't be read: Invalid characters in expression"},
        {"<structure name='A' id='1' repeatmax='id:999'><number name='n' id='2' length='1' type='integer'/>"
         "</structure>",
         "The attribute 'repeatmax=\"id:999\"' of 'A' can't be read: Invalid characters in expression"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        Loaded loaded(false);
        // The document is put together by hand, since Document would put the structures behind a
        // header of its own version. The message must name the tag that has the attribute: 'n' for
        // the number in the first case and 'A' for the structure in the second.
        EXPECT_NE(RC_SUCCESS, loaded.Memory(std::string("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='C' "
                                                        "start='id:1'>") + c.tag + "</grammar></rero>"));
        EXPECT_TRUE(loaded.Logged(c.message));
    }
}
