// The way back from a mapping's copies to the grammar the user edits: what a
// results script changes through its results' structures and elements is
// made again on the live grammar, found by identity.
#include <functional>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "QKorvanithString.h"
#include "elementnumber.h"
#include "elementstring.h"
#include "elementstructref.h"
#include "grammarwindow_fixture.h"
#include "mappinggrammars.h"
#include "structure.h"
#include "structurewriter.h"
#include "value.h"

namespace {

// The starting point of most rows below. File holds one element of each kind under test, Ref
// points to Block, and Other is the second structure that references, bases and the start can be
// moved to. The tests find all of these by name, so a renamed node here needs the same change in
// the lookups.
const char carried[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Carried" start="id:1">
        <structure name="File" id="1" endian="big" signed="no">
            <number name="Count" id="2" type="integer" length="1"/>
            <string name="Text" id="3" type="fixed-length" length="4"/>
            <structref name="Ref" id="4" structure="id:5"/>
        </structure>
        <structure name="Block" id="5" length="4">
            <number name="Value" id="6" type="integer" length="4"/>
        </structure>
        <structure name="Other" id="7" length="2">
            <number name="High" id="8" type="integer" length="1"/>
            <number name="Low" id="9" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";

// Gives null both when the query fails and when the name is missing. The same name asked of the
// live grammar and of the copy gives two different handles, which is how the tests tell the two
// sides apart.
HSTRUCTURE structureNamed(HGRAMMAR grammar, const char *name)
{
    QKorvanithString text(QString::fromUtf8(name));
    HSTRUCTURE structure = nullptr;
    bool found = false;
    if (GrammarQueryNodeByName(grammar, text.toHString(), &structure, &found) != RC_SUCCESS || !found) return nullptr;
    return structure;
}

// A null structure is accepted and gives null, so the result of structureNamed can be passed
// straight in.
STRUCTURE_ELEMENT *elementNamed(HSTRUCTURE structure, const char *name)
{
    QKorvanithString text(QString::fromUtf8(name));
    STRUCTURE_ELEMENT *element = nullptr;
    bool found = false;
    if (!structure || StructureQueryElementByName(structure, text.toHString(), &element, &found) != RC_SUCCESS || !found)
        return nullptr;
    return element;
}

STRUCTURE_ELEMENT *elementNamed(HGRAMMAR grammar, const char *structure, const char *name)
{
    return elementNamed(structureNamed(grammar, structure), name);
}

// The names come in the structure's own order, so comparing two lists checks positions as well as
// presence. An element without a name contributes an empty entry and keeps the others in place.
QStringList elementNames(HSTRUCTURE structure)
{
    QStringList names;
    int32 count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        HSTRING name = nullptr;
        StructureQueryElementByIndex(structure, i, &element);
        StructureElementQueryName(element, &name);
        names << QString::fromUtf8(name ? StringGetUTF8String(name) : "");
    }
    return names;
}

// A null handle becomes a null QString, which compares equal to an empty one. Where a missing name
// and an empty name must be told apart, the caller has to compare the handles too.
QString text(HSTRING string)
{
    return string ? QString::fromUtf8(StringGetUTF8String(string)) : QString();
}

// A negative index appends; otherwise the element goes in at that index, 0 being the first place.
// Callers find the element again by name afterwards, since its pointer is not handed out.
RC appendNumber(HSTRUCTURE structure, const char *name, int32 index = -1)
{
    QKorvanithString text(QString::fromUtf8(name));
    STRUCTURE_ELEMENT *element = nullptr;
    RC rc = StructureElementCreate(&element, ELEMENT_NUMBER, text.toHString(), true);
    if (rc != RC_SUCCESS) return rc;
    int32 at = 0;
    rc = index < 0 ? StructureAppendElement(structure, element, &at) : StructureInsertElementAtIndex(structure, element, index);
    // Runs whether or not the structure took the element, so a refused one is released as well;
    // the result of the insertion is what gets returned.
    StructureElementDestroy(element);
    return rc;
}

// Each test works on a pair: live, which stands for the grammar the user edits and belongs to the
// reader, and copy, which MappingGrammars makes from it and the fixture destroys. Changes made to
// the copy within script are expected on live afterwards. The members are destroyed in reverse
// order, so the reader releases live before the folder is removed.
class CarryBackTest : public ::testing::Test
{
protected:
    QTemporaryDir folder;
    grammarwindow::GrammarReader reader;
    HGRAMMAR live = nullptr;
    HGRAMMAR copy = nullptr;
    MappingGrammars grammars;

    void SetUp() override
    {
        // Static, so the number keeps rising when a test calls SetUp again itself, and each
        // reading gets a file of its own in the folder.
        static int files = 0;
        Read(QString("carried%1.grammar").arg(++files), carried);
    }
    void TearDown() override
    {
        // MappingGrammars lets go of the copy while the handle is still valid; only then is the
        // grammar destroyed. The live grammar is left alone here because the reader destroys it.
        grammars.dropCopy(copy);
        if (copy) GrammarDestroy(copy, nullptr);
    }
    // The grammar of text, read from a file of that name, and its copy.
    void Read(const QString &file, const char *text)
    {
        live = reader.write(folder.filePath(file), text);
        // A failed ASSERT leaves only this function, not the test that called it. Callers that
        // must not go on without a grammar wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(live, nullptr);
        ASSERT_EQ(RC_SUCCESS, grammars.prepare(live, {}, nullptr, &copy));
    }
    // The copy dropped, and text's grammar and copy in their place.
    void ReadInstead(const QString &file, const char *text)
    {
        TearDown();
        // TearDown leaves the old handle in copy. Were it not cleared, a Read that fails before
        // prepare has set a new copy would leave the next TearDown to destroy the same grammar
        // twice.
        copy = nullptr;
        Read(file, text);
    }
    // What a results script does to the copy, carried back.
    // Returns what the carrying said it could not carry.
    QStringList script(const std::function<void()> &changes)
    {
        // Only what changes does between the two calls is carried. An ASSERT that fails inside
        // changes returns from that lambda alone, so endCarryBack still runs and the carrying is
        // not left open.
        grammars.beginCarryBack(copy, nullptr);
        changes();
        return grammars.endCarryBack();
    }
};

// One row of the settings table. Both functions take the grammar as an argument, so the same check
// can be run on the live grammar and on the copy.
struct Carried {
    const char *what;
    std::function<RC(HGRAMMAR)> change;  // made on the copy
    std::function<void(HGRAMMAR)> check;  // of the live grammar
};

// Each setting a script reaches, made on the copy, is the live grammar's afterwards.
TEST_F(CarryBackTest, EachSettingAScriptChangesReachesTheLiveGrammar)
{
    const RGBCOLOR orange = {1.0f, 0.6f, 0.0f};
    // The strings live outside the table because the rows capture them by reference and use their
    // handles later, when the loop runs.
    QKorvanithString two(QStringLiteral("2")), three(QStringLiteral("3")), eight(QStringLiteral("8"));
    QKorvanithString counter(QStringLiteral("Counter")), described(QStringLiteral("described")),
        renamed(QStringLiteral("Renamed block"));
    // The rows do not build on each other, since the loop reads a fresh grammar for each; their
    // order is free. Within a row, every lookup goes through the grammar passed in, never through
    // live or copy directly.
    const Carried cases[] = {
        {"element name",
         [&](HGRAMMAR g) { return StructureElementSetName(elementNamed(g, "File", "Count"), counter.toHString()); },
         [](HGRAMMAR g) { EXPECT_NE(elementNamed(g, "File", "Counter"), nullptr); }},
        {"element description",
         [&](HGRAMMAR g) { return StructureElementSetDescription(elementNamed(g, "File", "Count"), described.toHString()); },
         [](HGRAMMAR g) {
             // The description is fetched after the change through a new lookup by name, so the
             // check does not depend on a pointer kept from before.
             HSTRING description = nullptr;
             StructureElementQueryDescription(elementNamed(g, "File", "Count"), &description);
             EXPECT_EQ(text(description), "described");
         }},
        {"element disabled", [](HGRAMMAR g) { return StructureElementSetDisabled(elementNamed(g, "File", "Count"), true); },
         [](HGRAMMAR g) {
             // Here and in the other checks the variable starts with a value the test does not
             // accept, so a query that fails and writes nothing fails the check too.
             bool disabled = false;
             StructureElementQueryDisabled(elementNamed(g, "File", "Count"), &disabled);
             EXPECT_TRUE(disabled);
         }},
        {"must match", [](HGRAMMAR g) { return StructureElementSetMustMatch(elementNamed(g, "File", "Count"), true); },
         [](HGRAMMAR g) {
             bool must = false;
             StructureElementQueryMustMatch(elementNamed(g, "File", "Count"), &must);
             EXPECT_TRUE(must);
         }},
        {"fill colour", [&](HGRAMMAR g) { return StructureElementSetFillColor(elementNamed(g, "File", "Count"), &orange); },
         [](HGRAMMAR g) {
             const RGBCOLOR *color = nullptr;
             StructureElementQueryFillColor(elementNamed(g, "File", "Count"), &color);
             // Stops this check before the pointer is read; being inside a lambda, it does not end
             // the loop over the rows.
             ASSERT_NE(color, nullptr);
             EXPECT_FLOAT_EQ(color->green, 0.6f);
         }},
        {"element length",
         [&](HGRAMMAR g) {
             // The length is given as text with 0 in the number's place, and the check below reads
             // it back as a number: "2" goes in and 2 comes out. The structure length and repeat
             // rows work the same way with "8" and "3".
             return StructureElementSetLength(elementNamed(g, "File", "Count"), 0, two.toHString(), LENGTH_UNIT_BYTES);
         },
         [](HGRAMMAR g) {
             int64 number = 0;
             StructureElementQueryLength(elementNamed(g, "File", "Count"), &number, nullptr, nullptr);
             EXPECT_EQ(number, 2);
         }},
        {"number byte order",
         [](HGRAMMAR g) { return StructureElementNumberSetEndianess(elementNamed(g, "File", "Count"), ENDIAN_TYPE_LITTLE); },
         [](HGRAMMAR g) {
             // Count has no byte order of its own in the grammar text, and File says big, so
             // little can only come from the change.
             ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
             StructureElementNumberQueryEndianess(elementNamed(g, "File", "Count"), &endianness);
             EXPECT_EQ(endianness, ENDIAN_TYPE_LITTLE);
         }},
        {"number signed",
         [](HGRAMMAR g) { return StructureElementNumberSetSigned(elementNamed(g, "File", "Count"), SIGNED_TYPE_SIGNED); },
         [](HGRAMMAR g) {
             SIGNED_TYPE signedness = SIGNED_TYPE_NONE;
             StructureElementNumberQuerySigned(elementNamed(g, "File", "Count"), &signedness);
             EXPECT_EQ(signedness, SIGNED_TYPE_SIGNED);
         }},
        {"number display",
         [](HGRAMMAR g) { return StructureElementNumberSetDisplay(elementNamed(g, "File", "Count"), NUMBER_DISPLAY_HEX); },
         [](HGRAMMAR g) {
             NUMBER_DISPLAY_TYPE display{};
             StructureElementNumberQueryDisplay(elementNamed(g, "File", "Count"), &display);
             EXPECT_EQ(display, NUMBER_DISPLAY_HEX);
         }},
        {"fixed value", [](HGRAMMAR g) { return StructureElementAddDefaultFixedValue(elementNamed(g, "File", "Count"), nullptr); },
         [](HGRAMMAR g) {
             // Count starts without fixed values, so exactly 1 also shows that the addition was
             // not made twice on the live grammar.
             int32 count = 0;
             StructureElementQueryFixedValueCount(elementNamed(g, "File", "Count"), &count);
             EXPECT_EQ(count, 1);
         }},
        {"string encoding",
         [](HGRAMMAR g) { return StructureElementStringSetEncoding(elementNamed(g, "File", "Text"), "UTF-16LE"); },
         [](HGRAMMAR g) {
             const char *encoding = nullptr;
             StructureElementStringQueryEncoding(elementNamed(g, "File", "Text"), &encoding);
             ASSERT_NE(encoding, nullptr);
             EXPECT_STREQ(encoding, "UTF-16LE");
         }},
        {"referenced structure",
         [](HGRAMMAR g) {
             // Both the element and the structure it is to refer to belong to the copy. The
             // carrying has to find the live counterpart of each, since a live element must not
             // point into the copy.
             return StructureElementSetReferencedStructure(elementNamed(g, "File", "Ref"), structureNamed(g, "Other"));
         },
         [](HGRAMMAR g) {
             HSTRUCTURE referenced = nullptr;
             StructureElementStructureRefQueryReferencedStructure(elementNamed(g, "File", "Ref"), &referenced);
             // Compares handles, not names: run on the live grammar, it fails if Ref refers to the
             // copy's Other, although that has the same name.
             EXPECT_EQ(referenced, structureNamed(g, "Other"));
         }},
        {"structure name", [&](HGRAMMAR g) { return StructureSetName(structureNamed(g, "Block"), renamed.toHString()); },
         [](HGRAMMAR g) { EXPECT_NE(structureNamed(g, "Renamed block"), nullptr); }},
        {"structure length",
         [&](HGRAMMAR g) { return StructureSetLength(structureNamed(g, "Block"), 0, eight.toHString(), LENGTH_UNIT_BYTES); },
         [](HGRAMMAR g) {
             // Block starts with length 4, so 8 shows that the old value was replaced.
             int64 number = 0;
             StructureQueryLength(structureNamed(g, "Block"), &number, nullptr, nullptr, nullptr);
             EXPECT_EQ(number, 8);
         }},
        {"structure repeat",
         [&](HGRAMMAR g) { return StructureSetRepeatMax(structureNamed(g, "Block"), 0, three.toHString()); },
         [](HGRAMMAR g) {
             int64 number = 0;
             StructureQueryRepeatMax(structureNamed(g, "Block"), &number, nullptr, nullptr);
             EXPECT_EQ(number, 3);
         }},
        {"structure alignment", [](HGRAMMAR g) { return StructureSetAlignment(structureNamed(g, "Block"), 4); },
         [](HGRAMMAR g) {
             uint64 alignment = 0;
             StructureQueryAlignment(structureNamed(g, "Block"), &alignment);
             EXPECT_EQ(alignment, 4u);
         }},
        {"structure byte order",
         [](HGRAMMAR g) { return StructureSetDefaultEndianness(structureNamed(g, "Block"), ENDIAN_TYPE_LITTLE); },
         [](HGRAMMAR g) {
             ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
             StructureQueryDefaultEndianness(structureNamed(g, "Block"), &endianness);
             EXPECT_EQ(endianness, ENDIAN_TYPE_LITTLE);
         }},
        {"building block",
         [](HGRAMMAR g) { return StructureSetBuildingBlock(structureNamed(g, "Block"), structureNamed(g, "Other")); },
         [](HGRAMMAR g) {
             // Starts as null and must end as this grammar's own Other, as in the referenced
             // structure row. The start and parent rows compare handles for the same reason.
             HSTRUCTURE block = nullptr;
             StructureQueryBuildingBlock(structureNamed(g, "Block"), &block);
             EXPECT_EQ(block, structureNamed(g, "Other"));
         }},
        {"grammar description", [&](HGRAMMAR g) { return GrammarSetDescription(g, described.toHString()); },
         [](HGRAMMAR g) {
             HSTRING description = nullptr;
             GrammarQueryDescription(g, &description);
             EXPECT_EQ(text(description), "described");
         }},
        {"start structure", [](HGRAMMAR g) { return GrammarSetStartNode(g, structureNamed(g, "Other")); },
         [](HGRAMMAR g) {
             HSTRUCTURE start = nullptr;
             GrammarQueryStartNode(g, &start);
             EXPECT_EQ(start, structureNamed(g, "Other"));
         }},
        {"parent with its elements filled in",
         [](HGRAMMAR g) { return StructureSetParent(structureNamed(g, "Block"), structureNamed(g, "Other"), true); },
         [](HGRAMMAR g) {
             HSTRUCTURE parent = nullptr;
             StructureQueryParent(structureNamed(g, "Block"), &parent);
             EXPECT_EQ(parent, structureNamed(g, "Other"));
         }},
    };
    for (const Carried &row : cases) {
        SCOPED_TRACE(row.what);
        // The fixture's own steps are repeated by hand so that each row starts from an unchanged
        // pair. The copy is cleared between them for the same reason as in ReadInstead.
        TearDown();
        copy = nullptr;
        SetUp();
        script([&] { ASSERT_EQ(RC_SUCCESS, row.change(copy)); });
        row.check(live);
        // The same check on the copy shows that the setter really took effect there, so a row
        // cannot pass on a live grammar that merely happened to hold the value.
        row.check(copy);
        // Settings must not disturb the element lists, so all three structures are compared,
        // including those the row did not touch. Only names and order are compared here.
        for (const char *name : {"File", "Block", "Other"})
            EXPECT_EQ(elementNames(structureNamed(live, name)), elementNames(structureNamed(copy, name))) << name;
    }
}

// Elements the script adds go into the live structure after the element they
// follow and stand for the added ones from then on; deleted ones go.
TEST_F(CarryBackTest, ElementsTheScriptAddsAndDeletesAreTheLiveStructures)
{
    // Handles of the copy, taken before the script runs; the script uses them throughout, as a
    // results script would. The pointer to Low is from the live grammar and is kept for the
    // identity check at the end.
    HSTRUCTURE block = structureNamed(copy, "Block");
    HSTRUCTURE other = structureNamed(copy, "Other");
    STRUCTURE_ELEMENT *low = elementNamed(live, "Other", "Low");
    QKorvanithString later(QStringLiteral("Renamed later"));
    script([&] {
        ASSERT_EQ(RC_SUCCESS, appendNumber(block, "Added"));
        // Index 0 has no element before it, so this covers an insertion that cannot be placed
        // after a neighbour. Block now holds First, Value, Added.
        ASSERT_EQ(RC_SUCCESS, appendNumber(block, "First", 0));
        // Goes between High and Low. High is deleted further down, so the new element must keep
        // its place when the one it was put after disappears.
        ASSERT_EQ(RC_SUCCESS, appendNumber(other, "Between", 1));
        // Later changes of an added element reach its counterpart.
        ASSERT_EQ(RC_SUCCESS, StructureElementSetName(elementNamed(block, "Added"), later.toHString()));
        // The change is made on an element that exists only since this script began, so it reaches
        // the live grammar only if the added element's counterpart is known by then.
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetSigned(elementNamed(block, "First"), SIGNED_TYPE_SIGNED));
        bool found = false;
        // Other goes from High, Between, Low to Between, Low.
        ASSERT_EQ(RC_SUCCESS, StructureDeleteElement(other, elementNamed(other, "High"), &found));
        ASSERT_EQ(RC_SUCCESS, StructureDeleteElement(block, elementNamed(block, "Value"), &found));
        // Added and deleted again: nothing stays behind.
        ASSERT_EQ(RC_SUCCESS, appendNumber(other, "Passing"));
        ASSERT_EQ(RC_SUCCESS, StructureDeleteElement(other, elementNamed(other, "Passing"), &found));
    });
    // Block went from Value through First, Value, Added to these two: Added was renamed and Value
    // deleted.
    EXPECT_EQ(elementNames(structureNamed(live, "Block")), QStringList({"First", "Renamed later"}));
    EXPECT_EQ(elementNames(structureNamed(live, "Other")), QStringList({"Between", "Low"}));
    SIGNED_TYPE signedness = SIGNED_TYPE_NONE;
    StructureElementNumberQuerySigned(elementNamed(live, "Block", "First"), &signedness);
    EXPECT_EQ(signedness, SIGNED_TYPE_SIGNED);
    // The live grammar's own elements stay, not replaced by copies.
    EXPECT_EQ(elementNamed(live, "Other", "Low"), low);
}

// What no longer exists in the live grammar changes nothing there, and
// nothing else is changed in its place.
TEST_F(CarryBackTest, ChangesOfWhatTheLiveGrammarNoLongerHasChangeNothingThere)
{
    // The live grammar is edited after the copy was made, as when the user works on it while
    // results are open. The copy still holds High and Low.
    HSTRUCTURE liveOther = structureNamed(live, "Other");
    bool found = false;
    ASSERT_EQ(RC_SUCCESS, StructureDeleteElement(liveOther, elementNamed(liveOther, "High"), &found));
    // Another element takes the name the copy's element had.
    QKorvanithString high(QStringLiteral("High")), changed(QStringLiteral("Changed"));
    // The live Other now has one element, called High, which is the counterpart of the copy's Low.
    // A search by name would take it for the copy's High and rename or delete the wrong one.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetName(elementNamed(liveOther, "Low"), high.toHString()));
    HSTRUCTURE other = structureNamed(copy, "Other");
    script([&] {
        ASSERT_EQ(RC_SUCCESS, StructureElementSetName(elementNamed(other, "High"), changed.toHString()));
        ASSERT_EQ(RC_SUCCESS, StructureDeleteElement(other, elementNamed(other, "Changed"), &found));
        // In the copy only Low is left, so index 1 places the new element after it. Its live
        // counterpart is the one now called High, and the addition belongs behind that.
        ASSERT_EQ(RC_SUCCESS, appendNumber(other, "After high", 1));
    });
    // Neither Changed nor a deletion shows here: both concerned an element that live no longer
    // had. The addition did arrive, so one change without a counterpart does not stop those after
    // it.
    EXPECT_EQ(elementNames(liveOther), QStringList({"High", "After high"}));
}

}  // namespace

// What adding an element to a base structure does to the structures that
// extend it happens in the live grammar as in the copy, once.
TEST_F(CarryBackTest, AnElementAddedToABaseReachesTheStructuresThatExtendItOnce)
{
    // Derived has its own version of Common and one element more, so an element added to Base has
    // to find its place among elements that Derived already holds.
    const char extending[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Extending" start="id:1">
        <structure name="File" id="1">
            <number name="Kind" id="2" type="integer" length="1"/>
        </structure>
        <structure name="Base" id="3">
            <number name="Common" id="4" type="integer" length="1"/>
        </structure>
        <structure name="Derived" id="5" extends="id:3">
            <number name="Common" id="6" type="integer" length="1"/>
            <number name="Own" id="7" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";
    ASSERT_NO_FATAL_FAILURE(ReadInstead("extending.grammar", extending));
    // The script touches Base alone. Derived changes as a consequence in each grammar, and if that
    // consequence were carried as well as the addition, the live Derived would hold Added twice.
    script([&] { ASSERT_EQ(RC_SUCCESS, appendNumber(structureNamed(copy, "Base"), "Added")); });
    EXPECT_EQ(elementNames(structureNamed(live, "Base")), QStringList({"Common", "Added"}));
    // Compared with the copy and not with a fixed list, so the test does not settle where in
    // Derived the added element goes.
    EXPECT_EQ(elementNames(structureNamed(live, "Derived")), elementNames(structureNamed(copy, "Derived")));
}

// A script's base changes and deletions in a family of derived structures
// leave the live grammar as they leave the copy: a structure that leaves its
// base without the fill keeps its elements, each with the settings in effect
// and no base element; a base element deleted takes its copies along.
TEST_F(CarryBackTest, BaseChangesAndDeletesInAFamilyLeaveTheLiveGrammarAsTheCopy)
{
    // A chain of three: E extends D, and D extends B. D replaces the inherited b of 1 byte with
    // one of 2 bytes, which lets the lengths show whose settings an element has.
    const char family[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Carried family" start="id:3">
        <structure name="B" id="1">
            <number name="a" id="11" type="integer" length="1"/>
            <number name="b" id="12" type="integer" length="1"/>
        </structure>
        <structure name="D" id="2" extends="id:1">
            <number name="b" id="21" type="integer" length="2"/>
            <number name="d" id="22" type="integer" length="1"/>
        </structure>
        <structure name="E" id="3" extends="id:2">
            <number name="e" id="31" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";
    ASSERT_NO_FATAL_FAILURE(ReadInstead("carried-family.grammar", family));
    script([&] {
        // D leaves first, so the later deletion in B can no longer reach it. Without the fill it
        // keeps a, b and d, and none of them may still stand for an element of B.
        ASSERT_EQ(RC_SUCCESS, StructureSetParent(structureNamed(copy, "D"), nullptr, false));
        HSTRUCTURE base = structureNamed(copy, "B");
        // E moves from D to B, so it is within reach of the deletion that follows, while D is not.
        ASSERT_EQ(RC_SUCCESS, StructureSetParent(structureNamed(copy, "E"), base, false));
        bool found = false;
        ASSERT_EQ(RC_SUCCESS, StructureDeleteElement(base, elementNamed(base, "a"), &found));
    });
    for (const char *name : {"B", "D", "E"}) {
        SCOPED_TRACE(name);
        HSTRUCTURE mine = structureNamed(live, name), theirs = structureNamed(copy, name);
        EXPECT_EQ(elementNames(theirs), elementNames(mine));
        HSTRUCTURE liveBase = nullptr, copyBase = nullptr;
        HSTRING liveBaseName = nullptr, copyBaseName = nullptr;
        StructureQueryParent(mine, &liveBase);
        StructureQueryParent(theirs, &copyBase);
        // Without a base the name stays null, and text turns it into an empty string for the
        // comparison. The check on the handles further down then tells a missing base from one
        // without a name.
        if (liveBase) StructureQueryName(liveBase, &liveBaseName);
        if (copyBase) StructureQueryName(copyBase, &copyBaseName);
        EXPECT_EQ(text(copyBaseName), text(liveBaseName));
        EXPECT_EQ(copyBase == nullptr, liveBase == nullptr);
        for (const QString &element : elementNames(theirs)) {
            const QByteArray utf8 = element.toUtf8();
            STRUCTURE_ELEMENT *liveElement = elementNamed(mine, utf8.constData());
            STRUCTURE_ELEMENT *copyElement = elementNamed(theirs, utf8.constData());
            // The two start with different values, so the lengths do not compare equal when both
            // queries fail.
            int64 liveLength = -1, copyLength = -2;
            StructureElementQueryLength(liveElement, &liveLength, nullptr, nullptr);
            StructureElementQueryLength(copyElement, &copyLength, nullptr, nullptr);
            EXPECT_EQ(copyLength, liveLength) << utf8.constData();
            STRUCTURE_ELEMENT *liveParent = nullptr, *copyParent = nullptr;
            StructureElementQueryParent(liveElement, &liveParent);
            StructureElementQueryParent(copyElement, &copyParent);
            // The base elements belong to different grammars, so their pointers can never be
            // equal; what can be compared is whether each side has one.
            EXPECT_EQ(copyParent == nullptr, liveParent == nullptr) << utf8.constData();
        }
    }
    // D kept what it had from B, with its lengths.
    EXPECT_EQ(elementNames(structureNamed(live, "D")), QStringList({"a", "b", "d"}));
    STRUCTURE_ELEMENT *a = elementNamed(live, "D", "a"), *base = nullptr;
    StructureElementQueryParent(a, &base);
    EXPECT_EQ(nullptr, base);
    int64 length = 0;
    StructureElementQueryLength(a, &length, nullptr, nullptr);
    // The length of 1 comes from B, as D never declared an a of its own. It has to be held by the
    // element itself now that there is no base element to take it from.
    EXPECT_EQ(1, length);
}

// A structure that leaves its base without the fill, where the base holds a
// nested structure: the live grammar ends as the copy, and nothing is said
// to be left behind, since the structures derived from it were refilled in
// the live grammar as in the copy.
TEST_F(CarryBackTest, LeavingABaseWithANestedStructureIsCarriedWithoutANote)
{
    // N sits inside B and has elements of its own, so D and E inherit a whole structure and not
    // just single elements. E takes no part in the script and is affected only through D.
    const char family[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Nested family" start="id:3">
        <structure name="B" id="1">
            <number name="a" id="11" type="integer" length="1"/>
            <structure name="N" id="12">
                <number name="n1" id="13" type="integer" length="1"/>
                <number name="n2" id="14" type="integer" length="1"/>
            </structure>
        </structure>
        <structure name="D" id="2" extends="id:1">
            <number name="d" id="22" type="integer" length="1"/>
        </structure>
        <structure name="E" id="3" extends="id:2">
            <number name="e" id="31" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";
    ASSERT_NO_FATAL_FAILURE(ReadInstead("nested-family.grammar", family));
    const QStringList notes =
        script([&] { ASSERT_EQ(RC_SUCCESS, StructureSetParent(structureNamed(copy, "D"), nullptr, false)); });
    // Comparing with an empty list, not just testing for emptiness, makes a failure print the
    // notes.
    EXPECT_EQ(QStringList(), notes);
    for (const char *name : {"D", "E"})
        EXPECT_EQ(elementNames(structureNamed(copy, name)), elementNames(structureNamed(live, name))) << name;
}

namespace {

// B <- D <- E: D overrides b and adds d, which E inherits; E adds e.
const char inheritGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Inherit" start="id:3">
        <structure name="B" id="1">
            <number name="a" id="11" type="integer" length="1"/>
            <number name="b" id="12" type="integer" length="1"/>
        </structure>
        <structure name="D" id="2" extends="id:1">
            <number name="b" id="21" type="integer" length="2"/>
            <number name="d" id="22" type="integer" length="1"/>
        </structure>
        <structure name="E" id="3" extends="id:2">
            <number name="e" id="31" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";

// The same family, with a structure nested in the base, which the derived
// structures hold copies of.
const char nestedInheritGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Nested inherit" start="id:3">
        <structure name="B" id="1">
            <number name="a" id="11" type="integer" length="1"/>
            <structure name="N" id="13">
                <number name="n" id="14" type="integer" length="1"/>
            </structure>
            <number name="b" id="12" type="integer" length="1"/>
        </structure>
        <structure name="D" id="2" extends="id:1">
            <number name="b" id="21" type="integer" length="2"/>
            <number name="d" id="22" type="integer" length="1"/>
        </structure>
        <structure name="E" id="3" extends="id:2">
            <number name="e" id="31" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)";

// Base first, then what is derived from it. The order fixes that of familyOf's lines, and with it
// that of the expected lists.
const char *const familyNames[] = {"B", "D", "E"};

// What the family's structures hold, line by line: the start structure, then
// each structure's base and its elements with their lengths, an element
// standing for a base element marked with '^'.
QStringList familyOf(HGRAMMAR grammar)
{
    // Turns a grammar into text that can be compared and read in a failure message. A line such as
    // "D < B: a^(1) b^(2) d(1)" says that D extends B, that a and b stand for elements of B, b
    // with its own length 2, and that d is D's own.
    HSTRUCTURE start = nullptr;
    HSTRING startName = nullptr;
    GrammarQueryStartNode(grammar, &start);
    if (start) StructureQueryName(start, &startName);
    QStringList lines{"start " + text(startName)};
    for (const char *name : familyNames) {
        HSTRUCTURE structure = structureNamed(grammar, name), base = nullptr;
        HSTRING baseName = nullptr;
        StructureQueryParent(structure, &base);
        if (base) StructureQueryName(base, &baseName);
        // The dash marks a structure without a base, as in "B < -: a(1) b(1)".
        QString line = QString("%1 < %2:").arg(name, base ? text(baseName) : "-");
        int32 count = 0;
        StructureQueryElementCount(structure, &count);
        for (int32 i = 0; i < count; i++) {
            STRUCTURE_ELEMENT *element = nullptr, *parent = nullptr;
            HSTRING elementName = nullptr;
            // A length that cannot be queried shows as (-1) in the line, so it stands out instead
            // of passing for a real one.
            int64 length = -1;
            StructureQueryElementByIndex(structure, i, &element);
            StructureElementQueryName(element, &elementName);
            StructureElementQueryLength(element, &length, nullptr, nullptr);
            StructureElementQueryParent(element, &parent);
            // The mark depends on the base element alone, so an overriding element has it too.
            // That is why D's b appears as b^(2) even though its length differs from that of B's
            // b.
            line += QString(" %1%2(%3)").arg(text(elementName), parent ? "^" : "").arg(length);
        }
        lines << line;
    }
    return lines;
}

}  // namespace

// A rename of an element that derived structures inherit, and a new start
// structure: the live grammar and its save hold them, and nothing is said
// to be left behind.
TEST_F(CarryBackTest, AFamilyRenameAndANewStartStructureAreCarriedWithoutANote)
{
    QKorvanithString dd(QStringLiteral("dd")), bb(QStringLiteral("bb"));
    struct Row {
        const char *what;
        std::function<RC()> change;  // made on the copy
        QStringList family;          // of the live grammar and its save afterwards
    };
    // The lambdas reach copy through the test object when they are called, so they work on the
    // copy ReadInstead has just made and not on the one present when the table was built. The
    // first two rows show that a rename reaches the whole chain from either end: renaming b in E
    // also gives bb in D and B.
    const Row rows[] = {
        {"rename of an inherited element in its base",
         [&] { return StructureElementSetName(elementNamed(copy, "D", "d"), dd.toHString()); },
         {"start E", "B < -: a(1) b(1)", "D < B: a^(1) b^(2) dd(1)", "E < D: a^(1) b^(2) dd^(1) e(1)"}},
        {"rename of an inherited element where it is inherited",
         [&] { return StructureElementSetName(elementNamed(copy, "E", "b"), bb.toHString()); },
         {"start E", "B < -: a(1) bb(1)", "D < B: a^(1) bb^(2) d(1)", "E < D: a^(1) bb^(2) d^(1) e(1)"}},
        {"start structure", [&] { return GrammarSetStartNode(copy, structureNamed(copy, "D")); },
         {"start D", "B < -: a(1) b(1)", "D < B: a^(1) b^(2) d(1)", "E < D: a^(1) b^(2) d^(1) e(1)"}},
    };
    int file = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(ReadInstead(QString("inherit%1.grammar").arg(++file), inheritGrammar));
        const QStringList notes = script([&] { ASSERT_EQ(RC_SUCCESS, row.change()); });
        // Joined into one string so that a failure prints the notes as text.
        EXPECT_EQ("", notes.join('\n').toStdString());
        // The copy is checked first: if this fails too, the engine treated the change differently
        // from what the row expects, and the carrying is not the cause.
        EXPECT_EQ(row.family.join(" | ").toStdString(), familyOf(copy).join(" | ").toStdString());
        EXPECT_EQ(row.family.join(" | ").toStdString(), familyOf(live).join(" | ").toStdString());
        // A second name, so the save does not overwrite the file the live grammar was read from.
        const QString path = folder.filePath(QString("inherit%1 saved.grammar").arg(file));
        QKorvanithString saved(path);
        ASSERT_EQ(RC_SUCCESS, GrammarWriteToFile(live, GrammarDocument::formatVersion, saved.toHString(), true));
        // Reading the save back shows that what was carried is part of the grammar as written,
        // base links and overrides included, and not just of the state in memory. The reader owns
        // this grammar as well.
        HGRAMMAR reread = reader.read(path);
        ASSERT_NE(reread, nullptr);
        EXPECT_EQ(row.family.join(" | ").toStdString(), familyOf(reread).join(" | ").toStdString());
    }
}

// Every single change, and every pair of changes, a script may make to a
// family's elements, bases and start that the copy takes: the live grammar
// ends as the copy, and nothing is said to be left behind.
TEST_F(CarryBackTest, ChangesInAFamilyLeaveTheLiveGrammarAsTheCopyWithoutANote)
{
    // Changes are kept as functions of a grammar because each is made many times, each time on a
    // new copy. The text names the combination in the report.
    struct Change {
        QString what;
        std::function<RC(HGRAMMAR)> make;  // on the copy; a failure leaves it as it was
    };
    int file = 0;
    for (const char *grammar : {inheritGrammar, nestedInheritGrammar}) {
        SCOPED_TRACE(grammar);
        // This reading only supplies the element names from which the changes are built; every
        // combination below reads the grammar again.
        ASSERT_NO_FATAL_FAILURE(ReadInstead(QString("family%1.grammar").arg(++file), grammar));
        std::vector<Change> changes;
        for (const char *structure : familyNames) {
            const QString in = structure;
            for (const QString &name : elementNames(structureNamed(copy, structure))) {
                // Captures names and not handles: the grammar present now is gone when the change
                // is made. The lookup can come up empty, for instance when the first change of a
                // pair has renamed or deleted the element, and then counts as a change not made.
                changes.push_back({QString("rename %1.%2").arg(in, name), [in, name](HGRAMMAR g) {
                                       QKorvanithString renamed(name + "x");
                                       STRUCTURE_ELEMENT *found = elementNamed(g, in.toUtf8().constData(),
                                                                               name.toUtf8().constData());
                                       return found ? StructureElementSetName(found, renamed.toHString()) : RC_NOT_FOUND;
                                   }});
                changes.push_back({QString("delete %1.%2").arg(in, name), [in, name](HGRAMMAR g) {
                                       HSTRUCTURE holder = structureNamed(g, in.toUtf8().constData());
                                       STRUCTURE_ELEMENT *found = elementNamed(holder, name.toUtf8().constData());
                                       int32 index = 0;
                                       bool present = false;
                                       // The position is looked up at the time of the change,
                                       // since an earlier one in the pair may have moved the
                                       // element. Deleting by index also covers another call than
                                       // the deletion by element used in the tests above.
                                       if (!found || StructureQueryElementIndex(holder, found, &index, &present) != RC_SUCCESS)
                                           return RC_NOT_FOUND;
                                       return StructureDeleteElementAtIndex(holder, index);
                                   }});
            }
            // The name is the same for each structure, so pairs also cover a second element called
            // n arriving in a family that already has one.
            changes.push_back({QString("append to %1").arg(in), [in](HGRAMMAR g) {
                                   return appendNumber(structureNamed(g, in.toUtf8().constData()), "n");
                               }});
            // Uses GrammarChangeStartNode, where the tests above use GrammarSetStartNode; the base
            // changes below likewise go through StructureChangeParent instead of
            // StructureSetParent.
            changes.push_back({QString("start %1").arg(in), [in](HGRAMMAR g) {
                                   return GrammarChangeStartNode(g, structureNamed(g, in.toUtf8().constData()));
                               }});
            // The first entry stands for no base. Combinations that would close a circle, such as
            // B extending E, are offered as well; whatever the copy refuses is sorted out below.
            for (const char *base : {"", "B", "D", "E"}) {
                if (in == base) continue;
                // For each structure this gives three possible bases, with and without the fill,
                // so 18 changes for the family.
                for (bool fill : {false, true}) {
                    const QString parent = base;
                    changes.push_back({QString("base of %1 %2%3").arg(in, parent.isEmpty() ? "none" : parent,
                                                                       fill ? " filled" : ""),
                                       [in, parent, fill](HGRAMMAR g) {
                                           HSTRUCTURE to = parent.isEmpty() ? nullptr
                                                                            : structureNamed(g, parent.toUtf8().constData());
                                           return StructureChangeParent(structureNamed(g, in.toUtf8().constData()), to, fill);
                                       }});
                }
            }
        }
        int made = 0;
        QStringList wrong;
        for (size_t first = 0; first < changes.size(); first++) {
            // second == changes.size(): the first change alone.
            for (size_t second = 0; second <= changes.size(); second++) {
                const bool pair = second < changes.size();
                const QString what = changes[first].what + (pair ? " then " + changes[second].what : QString());
                // Each combination gets its own pair of grammars, so nothing is left over from the
                // one before.
                ASSERT_NO_FATAL_FAILURE(ReadInstead(QString("family%1.grammar").arg(++file), grammar));
                bool changed = false;
                const QStringList notes = script([&] {
                    changed = changes[first].make(copy) == RC_SUCCESS;
                    // The call stands before the ||, so the second change is made even if the
                    // first succeeded; the other way round it would be skipped. One success is
                    // enough for the combination to count.
                    if (pair) changed = changes[second].make(copy) == RC_SUCCESS || changed;
                });
                // If the copy took neither change, there is nothing to compare.
                if (!changed) continue;
                made++;
                // Differences are collected, not asserted on the spot, so one run shows all the
                // combinations that go wrong.
                if (!notes.isEmpty()) wrong << what + ": said " + notes.join(" / ");
                // Compares start, bases, element order, names, lengths and base marks. The
                // elements inside N are not part of familyOf's lines.
                if (familyOf(copy) != familyOf(live))
                    wrong << what + ": copy " + familyOf(copy).join(" | ") + " live " + familyOf(live).join(" | ");
            }
        }
        // Prints at most 20 of the collected lines, with the totals beside them to show how
        // widespread a failure is.
        EXPECT_EQ("", wrong.mid(0, 20).join('\n').toStdString()) << wrong.size() << " of " << made;
        // Guards against passing with almost nothing tested, should the copy begin to refuse the
        // changes. The family without N gives 42 changes: 9 renames, 9 deletions, 3 additions, 3
        // starts and 18 bases. Each alone and with each second one makes 42 * 43 = 1806 tries.
        EXPECT_GT(made, 1000);
    }
}

// What cannot reach the live grammar is said in words, with what the user
// can do about it, and without the program's internal numbers.
TEST_F(CarryBackTest, AChangeLeftInTheResultsIsSaidInWordsWithoutInternalNumbers)
{
    QKorvanithString dd(QStringLiteral("dd")), expression(QStringLiteral("a + b"));
    // The step before the script works on the live grammar after the copy was taken, which is how
    // the two come to differ.
    struct Row {
        const char *what;
        std::function<void()> before;  // made on the live grammar
        std::function<RC()> change;    // made on the copy
        QString said;                  // the change, in words
    };
    // In the first row live D already has a dd when the script renames d to dd; the copy has none
    // and takes the name. In the second row both grammars are alike, and the kind of setting is
    // what keeps it from being carried.
    const Row rows[] = {
        {"a rename the live grammar refuses", [&] { ASSERT_EQ(RC_SUCCESS, appendNumber(structureNamed(live, "D"), "dd")); },
         [&] { return StructureElementSetName(elementNamed(copy, "D", "d"), dd.toHString()); }, "rename"},
        {"a setting the way back does not carry", [] {},
         [&] { return StructureElementNumberSetValueExpression(elementNamed(copy, "D", "d"), expression.toHString()); },
         "value expression"},
    };
    int file = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(ReadInstead(QString("left%1.grammar").arg(++file), inheritGrammar));
        // The wrapper is needed because an ASSERT inside the row's lambda would otherwise let the
        // test go on without the prepared clash.
        ASSERT_NO_FATAL_FAILURE(row.before());
        // The change itself must succeed on the copy; the note is about the way back, not about an
        // error in the script.
        const QStringList notes = script([&] { ASSERT_EQ(RC_SUCCESS, row.change()); });
        // Has to stop the test here, since the lines below index the first note.
        ASSERT_EQ(1, notes.size()) << notes.join('\n').toStdString();
        EXPECT_TRUE(notes[0].contains(row.said)) << notes[0].toStdString();
        // The note must tell the user where the change can be made by hand.
        EXPECT_TRUE(notes[0].contains("grammar window")) << notes[0].toStdString();
        // The names involved, such as d and dd, have no digits, while the ids in the grammar text
        // do. Any digit in the note therefore comes from something the user should not have to
        // read, and a test file name like left1.grammar would count as well.
        EXPECT_FALSE(notes[0].contains(QRegularExpression("[0-9]"))) << notes[0].toStdString();
    }
}
