/*
 * Tests the structures of a grammar through their handles: settings and their inheritance, element
 * lists, links between structures, change announcements, copying, comparing and lifetime. The
 * fixture supplies a grammar with a root structure, helpers that add structures and elements, and
 * a recorder for the grammar's change events. A typical test builds a few structures, starts
 * listening, makes one edit and compares the element list, written as texts such as "a:2", with
 * the events heard. Two links matter throughout: the parent a structure derives from and the
 * structure that encloses it. What a test creates outside the fixture's helpers it also has to
 * release.
 */
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elementcustom.h"
#include "elementnumber.h"
#include "elementscript.h"
#include "grammarfixture.h"
#include "scripts.h"
#include "structure.h"

using namespace grammartest;

namespace {

class StructureTest : public GrammarTest {};

std::string Text(HSTRING string) { return string ? StringGetUTF8String(string) : "null"; }

// Multiplies each channel by ten and cuts it to a whole number, so that colours compare as short
// texts: 1.0 in all three channels gives "10,10,10".
std::string ColorText(const RGBCOLOR *color)
{
    if (!color) return "null";
    return std::to_string((int)(color->red * 10)) + "," + std::to_string((int)(color->green * 10)) + "," +
           std::to_string((int)(color->blue * 10));
}

TEST(StructureDefaults, NewStructureOutsideGrammarAnswersDefaults)
{
    HSTRUCTURE s = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&s, nullptr, "Test", nullptr));
    // An address that no query would hand out. It tells an output that was left alone from one
    // that was set to null.
    HSTRING name = (HSTRING)0x1;
    EXPECT_EQ(RC_SUCCESS, StructureQueryName(s, &name));
    EXPECT_EQ((HSTRING)0x1, name);  // untouched
    // This output and the ones below start with something other than the expected default, so a
    // query that fails to write its output is noticed.
    int64 number = -5, repeatMin = 0, repeatMax = 0;
    LENGTH_UNIT unit = LENGTH_UNIT_BITS;
    HSTRING text = (HSTRING)0x1;
    EXPECT_EQ(RC_SUCCESS, StructureQueryLength(s, &number, &text, nullptr, &unit));
    EXPECT_EQ(0, number);
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(LENGTH_UNIT_BYTES, unit);
    StructureQueryRepeatMin(s, &repeatMin, nullptr, nullptr);
    StructureQueryRepeatMax(s, &repeatMax, nullptr, nullptr);
    EXPECT_EQ(1, repeatMin);
    EXPECT_EQ(1, repeatMax);
    ORDER_TYPE order = ORDER_TYPE_NOT_SET;
    uint64 alignment = 7;
    int32 offset = 7;
    bool debug = true;
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    SIGNED_TYPE signedness = (SIGNED_TYPE)0;
    const char *encoding = nullptr;
    const RGBCOLOR unset{};
    const RGBCOLOR *fill = &unset, *stroke = fill;
    STRUCTURE_ELEMENT *alignmentElement = (STRUCTURE_ELEMENT *)0x1;
    StructureQueryOrder(s, &order);
    StructureQueryAlignment(s, &alignment);
    StructureQueryLengthOffset(s, &offset);
    StructureQueryDebug(s, &debug);
    StructureQueryDefaultEndianness(s, &endianness);
    StructureQueryDefaultSigned(s, &signedness);
    StructureQueryDefaultEncoding(s, &encoding);
    StructureQueryFillColor(s, &fill);
    StructureQueryStrokeColor(s, &stroke);
    StructureQueryAlignmentElement(s, &alignmentElement);
    EXPECT_EQ(ORDER_TYPE_FIXED, order);
    EXPECT_EQ(0u, alignment);
    EXPECT_EQ(0, offset);
    EXPECT_FALSE(debug);
    EXPECT_EQ(ENDIAN_TYPE_BIG, endianness);
    EXPECT_EQ(1, (int)signedness);
    ASSERT_NE(nullptr, encoding);
    EXPECT_STREQ("ISO_8859-1:1987", encoding);
    EXPECT_EQ(nullptr, fill);
    EXPECT_EQ(nullptr, stroke);
    EXPECT_EQ(nullptr, alignmentElement);
    // The end of every chain.
    EXPECT_EQ(RC_SUCCESS, StructureQueryDefaultEndianness(nullptr, &endianness));
    // The endianness query accepts null and answers undefined, so a walk along the links may
    // simply end in null. The name query refuses null instead.
    EXPECT_EQ(ENDIAN_TYPE_UNDEFINED, endianness);
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureQueryName(nullptr, &name));
    EXPECT_EQ(RC_SUCCESS, StructureDestroy(s, nullptr));
}

// One row per inheritable setting: set(structure, variant) makes a distinct
// own value, get answers the value in effect as text.
struct Setting {
    const char *name;
    bool fromEnclosing;  // falls back to the enclosing structure
    std::function<void(HSTRUCTURE, int)> set;
    std::function<std::string(HSTRUCTURE)> get;
};

// Takes every setting through four stages on one structure: nothing set, set in the enclosing
// structure, set in the parent, set in the structure itself. Each stage must win over the ones
// before it, except that a setting not marked fromEnclosing ignores the second.
TEST_F(StructureTest, SettingsComeFromOwnThenParentThenEnclosingThenDefault)
{
    // Entry 0 of these tables is not used: the variants run from 1 to 3. The enclosing structure
    // gets 2, the parent 1 and the structure itself 3.
    static const RGBCOLOR colors[] = {{0.0f, 0.0f, 0.0f}, {0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}, {0.7f, 0.8f, 0.9f}};
    static const char *encodings[] = {"", "UTF-8", "UTF-16", "windows-1252"};
    STRUCTURE_ELEMENT *alignmentElements[4] = {};
    for (int v = 1; v < 4; v++) alignmentElements[v] = MakeElement(ELEMENT_BINARY, ("align" + std::to_string(v)).c_str());
    const Setting settings[] = {
        {"name", false, [&](HSTRUCTURE s, int v) { StructureSetName(s, S(("n" + std::to_string(v)).c_str())); },
         [](HSTRUCTURE s) { return NameOf(s); }},
        {"length", false, [](HSTRUCTURE s, int v) { StructureSetLength(s, v, nullptr, LENGTH_UNIT_BITS); },
         [](HSTRUCTURE s) {
             int64 n = 0;
             LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
             StructureQueryLength(s, &n, nullptr, nullptr, &unit);
             return std::to_string(n) + (unit == LENGTH_UNIT_BITS ? "b" : "");
         }},
        {"length offset", false, [](HSTRUCTURE s, int v) { StructureSetLengthOffset(s, v); },
         [](HSTRUCTURE s) {
             int32 n = 0;
             StructureQueryLengthOffset(s, &n);
             return std::to_string(n);
         }},
        {"alignment", false, [](HSTRUCTURE s, int v) { StructureSetAlignment(s, (uint64)v * 2); },
         [](HSTRUCTURE s) {
             uint64 n = 0;
             StructureQueryAlignment(s, &n);
             return std::to_string(n);
         }},
        {"repeat min", false, [](HSTRUCTURE s, int v) { StructureSetRepeatMin(s, v + 10, nullptr); },
         [](HSTRUCTURE s) {
             int64 n = 0;
             StructureQueryRepeatMin(s, &n, nullptr, nullptr);
             return std::to_string(n);
         }},
        {"repeat max", false, [](HSTRUCTURE s, int v) { StructureSetRepeatMax(s, v + 20, nullptr); },
         [](HSTRUCTURE s) {
             int64 n = 0;
             StructureQueryRepeatMax(s, &n, nullptr, nullptr);
             return std::to_string(n);
         }},
        {"order", false, [](HSTRUCTURE s, int v) { StructureSetOrder(s, v == 1 ? ORDER_TYPE_VARIABLE : ORDER_TYPE_FIXED); },
         [](HSTRUCTURE s) {
             ORDER_TYPE order = ORDER_TYPE_NOT_SET;
             StructureQueryOrder(s, &order);
             return std::to_string((int)order);
         }},
        {"value expression", false,
         [&](HSTRUCTURE s, int v) { StructureSetValueExpression(s, S(("x" + std::to_string(v)).c_str())); },
         [](HSTRUCTURE s) {
             HSTRING text = nullptr;
             StructureQueryValueExpression(s, &text);
             return Text(text);
         }},
        {"alignment element", true, [&](HSTRUCTURE s, int v) { StructureSetAlignmentElement(s, alignmentElements[v]); },
         [](HSTRUCTURE s) {
             STRUCTURE_ELEMENT *element = nullptr;
             StructureQueryAlignmentElement(s, &element);
             return element ? NameOf(element) : std::string("null");
         }},
        {"fill colour", true, [](HSTRUCTURE s, int v) { StructureSetFillColor(s, &colors[v]); },
         [](HSTRUCTURE s) {
             const RGBCOLOR *color = nullptr;
             StructureQueryFillColor(s, &color);
             return ColorText(color);
         }},
        {"stroke colour", true, [](HSTRUCTURE s, int v) { StructureSetStrokeColor(s, &colors[v]); },
         [](HSTRUCTURE s) {
             const RGBCOLOR *color = nullptr;
             StructureQueryStrokeColor(s, &color);
             return ColorText(color);
         }},
        {"endianness", true,
         [](HSTRUCTURE s, int v) {
             static const ENDIAN_TYPE values[] = {ENDIAN_TYPE_BIG, ENDIAN_TYPE_LITTLE, ENDIAN_TYPE_DYNAMIC, ENDIAN_TYPE_BIG};
             StructureSetDefaultEndianness(s, values[v]);
         },
         [](HSTRUCTURE s) {
             ENDIAN_TYPE e = ENDIAN_TYPE_UNDEFINED;
             StructureQueryDefaultEndianness(s, &e);
             return std::to_string((int)e);
         }},
        {"signedness", true, [](HSTRUCTURE s, int v) { StructureSetDefaultSigned(s, (SIGNED_TYPE)(v == 1 ? 1 : 2)); },
         [](HSTRUCTURE s) {
             SIGNED_TYPE t = (SIGNED_TYPE)0;
             StructureQueryDefaultSigned(s, &t);
             return std::to_string((int)t);
         }},
        {"encoding", true, [](HSTRUCTURE s, int v) { StructureSetDefaultEncoding(s, encodings[v]); },
         [](HSTRUCTURE s) {
             const char *encoding = nullptr;
             StructureQueryDefaultEncoding(s, &encoding);
             return std::string(encoding ? encoding : "null");
         }},
    };
    for (const Setting &setting : settings) {
        SCOPED_TRACE(setting.name);
        HSTRUCTURE parent = AddStructure("P");
        HSTRUCTURE enclosing = AddStructure("E");
        // A structure listed in another needs a name of its own: one without
        // a name, as the engine makes the copies that override a base's
        // nested structure, stands alone.
        HSTRUCTURE loose = nullptr;
        if (strcmp(setting.name, "name") == 0) {
            ASSERT_EQ(RC_SUCCESS, StructureCreate(&loose, grammar, "Test", nullptr));
        }
        HSTRUCTURE s = loose ? loose : AddNested(enclosing, "S");
        // Taken before anything is set, as the value to expect from settings that do not look at
        // the enclosing structure.
        const std::string defaultValue = setting.get(s);
        setting.set(enclosing, 2);
        std::string fromEnclosing = setting.get(enclosing);
        // With only the enclosing structure set, a fill colour already shows in the nested
        // structure, while a length still gives its default.
        EXPECT_EQ(setting.fromEnclosing ? fromEnclosing : defaultValue, setting.get(s));
        ASSERT_EQ(RC_SUCCESS, StructureSetParent(s, parent, false));
        setting.set(parent, 1);
        std::string fromParent = setting.get(parent);
        // Only variant 1 has to differ from the other two. The order and signedness rows give 2
        // and 3 the same value, so a comparison of the own value with the enclosing one would fail
        // for them.
        EXPECT_NE(fromParent, fromEnclosing);
        EXPECT_EQ(fromParent, setting.get(s));
        setting.set(s, 3);
        EXPECT_NE(fromParent, setting.get(s)) << "own";
        if (loose) {
            EXPECT_EQ(RC_SUCCESS, StructureDestroy(loose, nullptr));
        }
    }
    // The test made these elements and put them in no list, so it gives them up itself, after the
    // last row that uses them.
    for (int v = 1; v < 4; v++) StructureElementDestroy(alignmentElements[v]);
}

TEST_F(StructureTest, ByteOrderOfAParentWinsOverTheEnclosingStructure)
{
    HSTRUCTURE parent = AddStructure("P");
    HSTRUCTURE enclosing = AddStructure("E");
    HSTRUCTURE s = AddNested(enclosing, "S");
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultEndianness(parent, ENDIAN_TYPE_LITTLE));
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultEndianness(enclosing, ENDIAN_TYPE_BIG));
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    StructureQueryDefaultEndianness(s, &endianness);
    EXPECT_EQ(ENDIAN_TYPE_BIG, endianness);
    // Nothing is set on the nested structure itself: linking the parent alone turns the answer
    // from big to little.
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(s, parent, false));
    StructureQueryDefaultEndianness(s, &endianness);
    EXPECT_EQ(ENDIAN_TYPE_LITTLE, endianness);
    // Debug: either chain suffices, even against an own false of the other.
    ASSERT_EQ(RC_SUCCESS, StructureSetDebug(parent, true));
    ASSERT_EQ(RC_SUCCESS, StructureSetDebug(enclosing, true));
    // The parent now has a false of its own while the enclosing structure has true, and the answer
    // is still true. Debug joins what both links say instead of stopping at the first link that
    // has a value, as the byte order above does.
    ASSERT_EQ(RC_SUCCESS, StructureSetDebug(parent, false));
    bool debug = false;
    StructureQueryDebug(s, &debug);
    EXPECT_TRUE(debug);
}

TEST_F(StructureTest, LengthTextsBecomeNumbersOrStayExpressions)
{
    struct Case {
        const char *text;
        int64 number;
        bool keepsText;
    };
    const Case cases[] = {
        {"4*2", 8, false},     // constant: folded
        {"size+1", 0, true},   // variable: kept with its parse
        {"4*", 0, true},       // does not parse: kept as text
        {"2-5", 0, false},     // negative: refused as 0
    };
    HSTRUCTURE s = AddStructure("S");
    Listen();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        recorder.events.clear();
        // A number and a text are given together here. The text decides: no case gives the 99
        // back, not even the one that cannot be parsed.
        ASSERT_EQ(RC_SUCCESS, StructureSetLength(s, 99, S(c.text), LENGTH_UNIT_BYTES));
        int64 number = -1;
        HSTRING text = nullptr;
        HEXPEVAL expression = nullptr;
        StructureQueryLength(s, &number, &text, &expression, nullptr);
        EXPECT_EQ(c.number, number);
        EXPECT_EQ(c.keepsText, text != nullptr);
        // A parsed expression exists only for a kept text that is valid: "size+1" has one, while
        // "4*" keeps its text with a null expression.
        EXPECT_EQ(c.keepsText && c.number == 0 && strcmp(c.text, "4*") != 0, expression != nullptr);
        // An event holds whether it comes before the change, a number for the change, flags and an
        // element. Each text, also a refused or broken one, makes exactly one pair of before and
        // after.
        const std::vector<Event> expected = {{true, 12, 2, nullptr}, {false, 12, 2, nullptr}};
        EXPECT_EQ(expected, recorder.events);
    }
    recorder.events.clear();
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(s, 5, nullptr, LENGTH_UNIT_BITS));
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(s, 5, nullptr, LENGTH_UNIT_BITS));
    EXPECT_EQ(2u, recorder.events.size()) << "the same length twice is one change";
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(s, 5, nullptr, LENGTH_UNSPECIFIED));
    EXPECT_EQ(4u, recorder.events.size()) << "an unspecified unit is never unchanged";
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    // The unspecified unit keeps the bits set before; it does not bring back the default of bytes.
    StructureQueryLength(s, nullptr, nullptr, nullptr, &unit);
    EXPECT_EQ(LENGTH_UNIT_BITS, unit);
    // Inheriting the length again changes what a save writes: announced.
    ASSERT_EQ(RC_SUCCESS, StructureSetLengthDerived(s, true));
    EXPECT_EQ(6u, recorder.events.size());
    ASSERT_EQ(RC_SUCCESS, StructureSetLengthDerived(s, true));
    EXPECT_EQ(6u, recorder.events.size()) << "inherited already";
    // A number after an expression drops the expression.
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMin(s, 1, S("count")));
    // The text and its parse have to go together with the new number. If either stayed, the query
    // would answer 5 and an expression at the same time.
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMin(s, 5, nullptr));
    int64 minimum = 0;
    HSTRING text = (HSTRING)0x1;
    HEXPEVAL expression = (HEXPEVAL)0x1;
    StructureQueryRepeatMin(s, &minimum, &text, &expression);
    EXPECT_EQ(5, minimum);
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(nullptr, expression);
}

TEST_F(StructureTest, RenamingKeepsTheEnclosingNameIndexInStep)
{
    HSTRUCTURE a = AddStructure("A");
    AddStructure("B");
    Listen();
    // Another structure in the same list is already called B, so the name is refused before
    // anything is announced.
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureSetName(a, S("B")));
    EXPECT_EQ("A", NameOf(a));
    EXPECT_TRUE(recorder.events.empty());
    ASSERT_EQ(RC_SUCCESS, StructureSetName(a, S("C")));
    const std::vector<Event> expected = {{true, 18, 9, nullptr}, {false, 18, 9, nullptr}};
    EXPECT_EQ(expected, recorder.events);
    bool found = true;
    HSTRUCTURE byName = nullptr;
    // Both names are looked up: the old entry must have left the index, and the new one must lead
    // to the same structure.
    ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeByName(grammar, S("A"), &byName, &found));
    EXPECT_FALSE(found);
    ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeByName(grammar, S("C"), &byName, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(a, byName);
    // An inherited name given as own changes nothing anyone sees.
    HSTRUCTURE header = AddStructure("Header");
    HSTRUCTURE derived = AddStructure(nullptr);
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(derived, header, false));
    recorder.events.clear();
    // The structure already answers "Header" through its parent, so no listener hears anything.
    // The name is accepted although the parent carries it in the same list, and it counts as the
    // structure's own afterwards.
    ASSERT_EQ(RC_SUCCESS, StructureSetName(derived, S("Header")));
    EXPECT_TRUE(recorder.events.empty());
    bool inherited = true;
    StructureQueryNameDerived(derived, &inherited);
    EXPECT_FALSE(inherited);
}

TEST_F(StructureTest, SettersAnnounceOnlyRealChanges)
{
    HSTRUCTURE s = AddStructure("S");
    // The structure callback is given no user data, so its recorder collects into one list reached
    // without an object. That list may hold entries from earlier edits and is cleared before use.
    StructureRecorder::Events().clear();
    ASSERT_EQ(RC_SUCCESS, StructureSetChangeCallback(s, nullptr, nullptr, StructureRecorder::Callback));
    Listen();
    struct Case {
        const char *what;
        std::function<RC()> set;
        std::vector<int> structureChanges;  // each announced before and after
    };
    static const RGBCOLOR red = {1.0f, 0.0f, 0.0f};
    // The rows run in order on one structure and build on each other. A row marked "again" is
    // silent only because the row before it made the change, so rows cannot be moved or dropped
    // one by one.
    const Case cases[] = {
        // Set, debug is the structure's own, also where it equals the default.
        {"debug false on a new structure", [&] { return StructureSetDebug(s, false); }, {7}},
        {"debug false again", [&] { return StructureSetDebug(s, false); }, {}},
        {"signedness", [&] { return StructureSetDefaultSigned(s, (SIGNED_TYPE)2); }, {13}},
        {"signedness inherited", [&] { return StructureSetDefaultSignedDerived(s, true); }, {13}},
        {"order, also unchanged", [&] { return StructureSetOrder(s, ORDER_TYPE_FIXED); }, {27}},
        {"order again", [&] { return StructureSetOrder(s, ORDER_TYPE_FIXED); }, {27}},
        {"fill colour", [&] { return StructureSetFillColor(s, &red); }, {32}},
        {"same fill colour", [&] { return StructureSetFillColor(s, &red); }, {}},
        {"fill colour cleared", [&] { return StructureSetFillColor(s, nullptr); }, {32}},
        {"fill colour cleared again", [&] { return StructureSetFillColor(s, nullptr); }, {}},
        {"fill colour own again", [&] { return StructureSetFillColorDerived(s, false); }, {33, 32}},
        {"debug own already", [&] { return StructureSetDebugDerived(s, false); }, {}},
        {"length own", [&] { return StructureSetLengthDerived(s, false); }, {18}},
        {"length own already", [&] { return StructureSetLengthDerived(s, false); }, {}},
        {"comment", [&] { return StructureSetComment(s, S("note")); }, {6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StructureRecorder::Events().clear();
        ASSERT_EQ(RC_SUCCESS, c.set());
        std::vector<std::pair<bool, int>> expected;
        for (int change : c.structureChanges) expected.push_back({true, change});
        // The after announcements come in reverse, as nested brackets close. For {33, 32} the list
        // is before 33, before 32, after 32, after 33.
        for (auto change = c.structureChanges.rbegin(); change != c.structureChanges.rend(); ++change)
            expected.push_back({false, *change});
        EXPECT_EQ(expected, StructureRecorder::Events());
    }
    const RGBCOLOR *fill = nullptr;
    StructureQueryFillColor(s, &fill);
    EXPECT_EQ("10,10,10", ColorText(fill)) << "the own colour taken from the root";
    // Suspended: the structure's callback hears only the before announcement,
    // the grammar the summary later.
    recorder.events.clear();
    StructureRecorder::Events().clear();
    // While the grammar's callback is disabled, the structure's own callback is still asked before
    // the change but not told after it. The grammar's listener gets its pair of events only once
    // the callback is enabled again.
    ASSERT_EQ(RC_SUCCESS, GrammarDisableChangeCallback(grammar));
    ASSERT_EQ(RC_SUCCESS, StructureSetDisabled(s, true));
    ASSERT_EQ(RC_SUCCESS, GrammarEnableChangeCallback(grammar, true));
    const std::vector<std::pair<bool, int>> onlyBefore = {{true, 16}};
    EXPECT_EQ(onlyBefore, StructureRecorder::Events());
    const std::vector<Event> summary = {{true, 12, 2, nullptr}, {false, 12, 2, nullptr}};
    EXPECT_EQ(summary, recorder.events);
    // Taken off again, so that nothing that happens to the structure during clean-up is recorded.
    ASSERT_EQ(RC_SUCCESS, StructureSetChangeCallback(s, nullptr, nullptr, nullptr));
}

TEST_F(StructureTest, LinksThatWouldCloseACycleAreRefused)
{
    HSTRUCTURE a = AddStructure("A");
    HSTRUCTURE b = AddStructure("B");
    HSTRUCTURE c = AddStructure("C");
    // C derives from B and B from A, and B also has A as its building block. The cases below try
    // to close each of these chains from A's side.
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(b, a, false));
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(c, b, false));
    ASSERT_EQ(RC_SUCCESS, StructureSetBuildingBlock(b, a));
    // D holds M, derived from A: A filled from D would hold a copy of M,
    // which takes A's elements, that copy among them.
    HSTRUCTURE d = AddStructure("D");
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(AddNested(d, "M"), a, true));
    Listen();
    HSTRUCTURE nested = AddNested(a, "N");
    // Adding N was heard by the recorder. It is cleared so that the list shows only what the
    // refused links cause.
    recorder.events.clear();
    struct Case {
        const char *what;
        std::function<RC()> link;
    };
    const Case cases[] = {
        {"own parent", [&] { return StructureSetParent(a, a, false); }},
        {"parent through a chain", [&] { return StructureSetParent(a, c, true); }},
        {"own building block", [&] { return StructureSetBuildingBlock(a, a); }},
        {"building block through a chain", [&] { return StructureSetBuildingBlock(a, b); }},
        {"own enclosing structure", [&] { return StructureSetEnclosingStructure(a, a); }},
        {"enclosing through a chain", [&] { return StructureSetEnclosingStructure(a, nested); }},
        // Inherited settings follow both links: a base nested in the
        // structure, or an enclosing structure derived from it, is a cycle.
        {"parent nested in the structure", [&] { return StructureSetParent(a, nested, false); }},
        {"enclosing structure derived from the structure", [&] { return StructureSetEnclosingStructure(a, b); }},
        {"parent holding a structure derived from the structure", [&] { return StructureSetParent(a, d, true); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RC_INVALID_PARAMETER, c.link());
    }
    EXPECT_TRUE(recorder.events.empty());
    HSTRUCTURE link = nullptr;
    StructureQueryParent(a, &link);
    // None of the three links of A has moved: no parent, no building block, and the root still
    // encloses it.
    EXPECT_EQ(nullptr, link);
    StructureQueryBuildingBlock(a, &link);
    EXPECT_EQ(nullptr, link);
    StructureQueryEnclosingStructure(a, &link);
    EXPECT_EQ(root, link);
    // The window's list of bases offers none of them.
    int32 offered = 0;
    ASSERT_EQ(RC_SUCCESS, StructureQueryPossibleParentCount(a, &offered));
    for (int32 i = 0; i < offered; i++) {
        HSTRUCTURE candidate = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureQueryPossibleParentByIndex(a, i, &candidate));
        // D itself neither derives from A nor lies inside it; only its nested M does. It still has
        // to be missing from the offered bases, since the setter would refuse it.
        EXPECT_NE(d, candidate) << i;
    }
    // A nested structure may extend the structure it is nested in.
    EXPECT_EQ(RC_SUCCESS, StructureSetParent(nested, a, false));
}

// The base setter bounds what inheritance multiplies for every caller (the
// reader, scripts, the grammar window): the longest chain of bases running
// through the structure, structures derived from it included, and the copies
// one fill makes.
TEST_F(StructureTest, ChainsOfBasesAndTheCopiesOfAFillAreBounded)
{
    const int depth = STRUCTURE_MAX_INHERITANCE_DEPTH;
    std::vector<HSTRUCTURE> chain;
    // The loop makes depth + 2 structures. Linking C1 up to C(depth) gives the last of them
    // exactly depth bases above it, which is accepted; the one left over would have depth + 1 and
    // is refused below.
    for (int i = 0; i <= depth + 1; i++) chain.push_back(AddStructure(("C" + std::to_string(i)).c_str()));
    for (int i = 1; i <= depth; i++) ASSERT_EQ(RC_SUCCESS, StructureSetParent(chain[i], chain[i - 1], false));
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureSetParent(chain[depth + 1], chain[depth], false));
    HSTRUCTURE link = nullptr;
    StructureQueryParent(chain[depth + 1], &link);
    EXPECT_EQ(nullptr, link);

    // A structure that others extend takes their chains along: T0 has 199
    // structures below it.
    std::vector<HSTRUCTURE> lower, upper;
    for (int i = 0; i < 200; i++) lower.push_back(AddStructure(("T" + std::to_string(i)).c_str()));
    for (int i = 1; i < 200; i++) ASSERT_EQ(RC_SUCCESS, StructureSetParent(lower[i], lower[i - 1], false));
    for (int i = 0; i < 60; i++) upper.push_back(AddStructure(("U" + std::to_string(i)).c_str()));
    for (int i = 1; i < 60; i++) ASSERT_EQ(RC_SUCCESS, StructureSetParent(upper[i], upper[i - 1], false));
    int32 cost = 0;
    int64 copies = 0;
    // The cost is the longest chain through the structure once it is linked. U59 brings 60
    // structures above, U59 down to U0, and T0 has 199 below, so the chain has 60 + 199 = 259
    // links, too many although each part alone was accepted.
    ASSERT_EQ(RC_SUCCESS, StructureQueryInheritanceCost(lower[0], upper[59], &cost, &copies));
    EXPECT_EQ(60 + 199, cost);
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureSetParent(lower[0], upper[59], false));
    // U50 has only 51 structures in its chain, itself included, so the sum is 51 + 199 = 250 and
    // the link is accepted.
    EXPECT_EQ(RC_SUCCESS, StructureSetParent(lower[0], upper[50], false));
    // A structure no longer extended takes no chain along.
    for (int i = 1; i < 200; i++) ASSERT_EQ(RC_SUCCESS, StructureSetParent(lower[i], nullptr, false));
    // The same base as the one refused above: with nothing derived from T0 any more, only the 60
    // structures above it count.
    EXPECT_EQ(RC_SUCCESS, StructureSetParent(lower[0], upper[59], false));

    // Copies: a base of more elements (its nested structures' included, each
    // nested structure costing STRUCTURE_COPY_COST) than the bound is refused
    // to a fill, not to a link alone.
    HSTRUCTURE big = AddStructure("Big");
    HSTRUCTURE nested = AddNested(big, "Inner");
    for (int i = 0; i < STRUCTURE_MAX_INHERITED_COPIES / 2; i++)
        AddElement(big, ELEMENT_NUMBER, ("b" + std::to_string(i)).c_str(), 1);
    for (int i = 0; i < STRUCTURE_MAX_INHERITED_COPIES / 2; i++)
        AddElement(nested, ELEMENT_NUMBER, ("n" + std::to_string(i)).c_str(), 1);
    ASSERT_EQ(RC_SUCCESS, StructureQueryInheritanceCost(chain[depth + 1], big, &cost, &copies));
    // Half of the elements stand in Big and half in Inner. Together they only reach the bound; the
    // cost of Inner itself takes the total past it.
    EXPECT_EQ(STRUCTURE_MAX_INHERITED_COPIES + STRUCTURE_COPY_COST, copies);
    HSTRUCTURE derived = AddStructure("D");
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureSetParent(derived, big, true));
    int32 count = -1;
    StructureQueryElementCount(derived, &count);
    // The refused fill copied nothing, not even the elements that would still have fitted within
    // the bound.
    EXPECT_EQ(0, count);
    // Without the fill the base's elements come all the same; the link alone copies nothing.
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureSetParent(derived, big, false));
    EXPECT_EQ(RC_SUCCESS, StructureLinkParent(derived, big));
}

TEST_F(StructureTest, BadInputGivesCodesAndChangesNothing)
{
    HSTRUCTURE s = AddStructure("S");
    // The list holds this one element during the whole test. The other one is made but placed in
    // no list, so it serves as the element that does not belong here.
    STRUCTURE_ELEMENT *a = AddElement(s, ELEMENT_BINARY, "a", 2);
    STRUCTURE_ELEMENT *foreign = MakeElement(ELEMENT_BINARY, "x", 1);
    struct Case {
        const char *what;
        std::function<RC()> call;
        RC rc;
    };
    STRUCTURE_ELEMENT *element = nullptr;
    int32 index = -1;
    bool found = true;
    // With one element in the list, an insert may go to index 0 or 1, so 2 is the first index it
    // refuses. Deleting and reading need an element that exists and are refused at 1 already.
    const Case cases[] = {
        {"null structure setter", [&] { return StructureSetDisabled(nullptr, true); }, RC_INVALID_PARAMETER},
        {"null structure append", [&] { return StructureAppendElement(nullptr, a, nullptr); }, RC_INVALID_PARAMETER},
        {"null element append", [&] { return StructureAppendElement(s, nullptr, nullptr); }, RC_INVALID_PARAMETER},
        {"insert past the end", [&] { return StructureInsertElementAtIndex(s, foreign, 2); }, RC_OUT_OF_RANGE},
        {"insert before the start", [&] { return StructureInsertElementAtIndex(s, foreign, -1); }, RC_OUT_OF_RANGE},
        {"delete past the end", [&] { return StructureDeleteElementAtIndex(s, 1); }, RC_OUT_OF_RANGE},
        {"remove before the start", [&] { return StructureRemoveElementAtIndex(s, -1, false); }, RC_OUT_OF_RANGE},
        {"element at the count", [&] { return StructureQueryElementByIndex(s, 1, &element); }, RC_OUT_OF_RANGE},
        {"element of no structure", [&] { return StructureQueryElementByIndex(nullptr, 0, &element); }, RC_OUT_OF_RANGE},
        {"foreign element without found", [&] { return StructureQueryElementIndex(s, foreign, &index, nullptr); },
         RC_NOT_FOUND},
        {"anchor not in the list", [&] { return StructureInsertElementAtPosition(s, foreign, foreign, 0); },
         RC_INVALID_CONTEXT},
        {"null grammar", [&] { return GrammarSetName(nullptr, nullptr); }, RC_INVALID_PARAMETER},
        {"no node name", [&] { return GrammarQueryNodeByName(grammar, nullptr, nullptr, nullptr); },
         RC_INVALID_PARAMETER},
    };
    Listen();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, c.call());
    }
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(std::vector<std::string>({"a:2"}), Layout(s));
    // With a place for the found flag, a missing element is no error: the call succeeds, found is
    // false and the index is 1, the count. Without that place the same query returned RC_NOT_FOUND
    // above.
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementIndex(s, foreign, &index, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(1, index);
    EXPECT_EQ(RC_SUCCESS, StructureDeleteElement(s, foreign, &found));
    EXPECT_FALSE(found);
    // None of the refused calls took the element over, so the test still has to release it.
    StructureElementDestroy(foreign);
}

// ---------------------------------------------------------------- element list

TEST_F(StructureTest, LongNamesTakenTwiceGetTheirSuffix)
{
    // Names were built in 256 bytes: a longer one lost its suffix, so every
    // candidate was the taken name itself and the search never ended.
    HSTRUCTURE s = AddStructure("S");
    const std::string name(300, 'n');
    AddElement(s, ELEMENT_BINARY, name.c_str());
    STRUCTURE_ELEMENT *second = AddElement(s, ELEMENT_BINARY, name.c_str());
    EXPECT_EQ(name + "-1", NameOf(second));
}

// The name index keeps its own copies of the names: a name is found however
// the string asking for it was made, and a renamed element only under its new
// name.
TEST_F(StructureTest, ElementsAreFoundByNameInAnyFormOfTheNameAndAfterARename)
{
    HSTRUCTURE s = AddStructure("S");
    // U+00FF and U+0100 sort one way as UTF-8 bytes and the other as UTF-16.
    const std::vector<std::pair<std::string, std::u16string>> names = {
        {"\xC3\xBF", u"\u00FF"}, {"\xC4\x80", u"\u0100"}, {"a", u"a"}, {"ab", u"ab"}, {"\xC4\x80" "b", u"\u0100b"}};
    std::vector<STRUCTURE_ELEMENT *> elements;
    for (const auto &name : names) elements.push_back(AddElement(s, ELEMENT_BINARY, name.first.c_str()));
    // Makes a name from UTF-16 code units, so that a lookup gets a string built in another way
    // than the one the element was named with.
    auto wide = [this](const std::u16string &text) {
        HSTRING string = nullptr;
        EXPECT_EQ(RC_SUCCESS,
                  StringCreateFromUTF16String(&string, nullptr, (const uint16_t *)text.data(), (int)text.size()));
        strings.push_back(string);
        return string;
    };
    // Gives null for a name that is not there, and checks on the way that the found flag and the
    // element agree.
    auto find = [s](HSTRING name) {
        STRUCTURE_ELEMENT *element = nullptr;
        bool found = false;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByName(s, name, &element, &found));
        EXPECT_EQ(found, element != nullptr);
        return element;
    };
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(elements[i], find(S(names[i].first.c_str()))) << names[i].first;
        EXPECT_EQ(elements[i], find(wide(names[i].second))) << names[i].first;
    }
    // The new name belongs between U+0100 and U+0100 followed by b, while the old one stood before
    // both. The index therefore has to move the entry; changing its text in place would break the
    // order that lookups rely on.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetName(elements[2], wide(u"\u0100a")));
    EXPECT_EQ(nullptr, find(S("a")));
    EXPECT_EQ(elements[2], find(S("\xC4\x80" "a")));
    for (size_t i = 0; i < names.size(); i++) {
        if (i != 2) {
            EXPECT_EQ(elements[i], find(wide(names[i].second))) << names[i].first;
        }
    }
    // A name taken, in whatever form it comes, gets a suffix.
    STRUCTURE_ELEMENT *again = AddElement(s, ELEMENT_BINARY, "\xC3\xBF");
    EXPECT_EQ("\xC3\xBF-1", NameOf(again));
}

TEST_F(StructureTest, AddedElementsGetFreeNames)
{
    HSTRUCTURE s = AddStructure("S");
    int32 index = -1;
    STRUCTURE_ELEMENT *first = MakeElement(ELEMENT_BINARY, "a");
    ASSERT_EQ(RC_SUCCESS, StructureAppendElement(s, first, &index));
    EXPECT_EQ(0, index);
    STRUCTURE_ELEMENT *second = AddElement(s, ELEMENT_BINARY, "a");
    AddElement(s, ELEMENT_BINARY, "a");
    ASSERT_EQ(RC_SUCCESS, StructureAppendNewElement(s, ELEMENT_NUMBER, nullptr, nullptr, &index));
    ASSERT_EQ(RC_SUCCESS, StructureAppendNewElement(s, ELEMENT_NUMBER, nullptr, nullptr, &index));
    EXPECT_EQ(4, index);
    std::vector<std::string> names;
    // A layout entry is the name, a colon and the length, so the part before the first colon is
    // the name.
    for (const std::string &entry : Layout(s)) names.push_back(entry.substr(0, entry.find(':')));
    // A name that is taken counts up from 1. A name made from the kind stands in angle brackets
    // and gets its suffix inside them, so the second number is "<number-1>".
    EXPECT_EQ(std::vector<std::string>({"a", "a-1", "a-2", "<number>", "<number-1>"}), names);
    // Every element is found under its name and carries an ID of the grammar.
    for (const std::string &name : names) {
        STRUCTURE_ELEMENT *element = nullptr;
        bool found = false;
        ASSERT_EQ(RC_SUCCESS, StructureQueryElementByName(s, S(name.c_str()), &element, &found));
        EXPECT_TRUE(found) << name;
        UNIQUE_ID id = 0;
        StructureElementQueryId(element, &id);
        EXPECT_NE(0u, id) << name;
    }
    // A removed element keeps its new name.
    ASSERT_EQ(RC_SUCCESS, StructureRemoveElement(s, second, false, nullptr));
    EXPECT_EQ("a-1", NameOf(second));
    // Two different references go here. Removing the second element handed the list's reference to
    // the test, while the first one is still in the list and only loses the reference its creation
    // gave the test.
    StructureElementDestroy(second);
    StructureElementDestroy(first);
    HSTRING unique = nullptr;
    // The first element still has the name "a", but "a-1" became free when the second left the
    // list, so it is offered again. The string made here belongs to the caller.
    ASSERT_EQ(RC_SUCCESS, StructureCreateUniqueElementName(s, "a", false, &unique));
    EXPECT_EQ("a-1", Text(unique));
    StringDestroy(unique);
    // Variable order: new elements may be missing, new structures keep the default.
    ASSERT_EQ(RC_SUCCESS, StructureSetOrder(s, ORDER_TYPE_VARIABLE));
    ASSERT_EQ(RC_SUCCESS, StructureAppendNewElement(s, ELEMENT_NUMBER, nullptr, nullptr, &index));
    STRUCTURE_ELEMENT *number = nullptr;
    StructureQueryElementByIndex(s, index, &number);
    int64 minimum = -1;
    StructureElementQueryRepeatMin(number, &minimum, nullptr, nullptr);
    EXPECT_EQ(0, minimum);
    // The structure still has variable order here, so the minimum of 1 read below is the default
    // that a nested structure keeps while the number before it got 0.
    HSTRUCTURE nested = AddNested(s, nullptr);
    StructureQueryRepeatMin(nested, &minimum, nullptr, nullptr);
    EXPECT_EQ(1, minimum);
    EXPECT_EQ("<structure>", NameOf(nested));
}

TEST_F(StructureTest, NewElementsGetWhatTheirKindNeeds)
{
    HSTRUCTURE s = AddStructure("S");
    HSTRUCTURE target = AddStructure("Target");
    HSCRIPT script = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
    ASSERT_EQ(RC_SUCCESS, ScriptSetType(script, SCRIPT_TYPE_DATA_TYPE));
    // After the kind come the referenced structure, the script, the name and the index. Each kind
    // is given only what it needs: the custom element a script of the data type kind, the
    // reference its target, the string a name.
    ASSERT_EQ(RC_SUCCESS, StructureInsertNewElementAtIndex(s, ELEMENT_CUSTOM, nullptr, script, nullptr, 0));
    ASSERT_EQ(RC_SUCCESS, StructureInsertNewElementAtIndex(s, ELEMENT_SCRIPT, nullptr, nullptr, nullptr, 1));
    ASSERT_EQ(RC_SUCCESS, StructureInsertNewElementAtIndex(s, ELEMENT_STRUCTURE_REF, target, nullptr, nullptr, 2));
    ASSERT_EQ(RC_SUCCESS, StructureInsertNewElementAtIndex(s, ELEMENT_STRING, nullptr, nullptr, "text", 3));
    STRUCTURE_ELEMENT *custom = nullptr, *scripted = nullptr, *reference = nullptr;
    StructureQueryElementByIndex(s, 0, &custom);
    StructureQueryElementByIndex(s, 1, &scripted);
    StructureQueryElementByIndex(s, 2, &reference);
    HSCRIPT held = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCustomQueryScript(custom, &held));
    EXPECT_NE(nullptr, held);
    SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_NONE;
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptQueryLanguage(scripted, &language));
    EXPECT_EQ(SCRIPT_ENGINE_LUA, language);
    // No name was given for the reference, so it takes its target's name in angle brackets.
    EXPECT_EQ("<Target>", NameOf(reference));
    std::vector<std::string> names;
    for (const std::string &entry : Layout(s)) names.push_back(entry.substr(0, entry.find(':')));
    EXPECT_EQ(std::vector<std::string>({"<custom>", "<script>", "<Target>", "<text>"}), names);
    ScriptDestroy(script);
}

TEST_F(StructureTest, PlacingAnElementAtAnOffsetCutsTheAnchor)
{
    struct Case {
        const char *what;
        bool anchored;
        int64 offset;
        int64 length;
        std::vector<std::string> layout;
    };
    // The anchor is 10 bytes long. Placing 3 bytes at offset 4 leaves 4 in front and 10 - 4 - 3 =
    // 3 behind, and the part behind becomes "A-1". At offset 7 nothing is left behind, and a
    // length of 10 at offset 0 leaves no anchor at all. Without an anchor an offset of 4 is
    // bridged by a filler of 4 bytes, which the layout marks with a star.
    const Case cases[] = {
        {"no anchor, filler in front", false, 4, 3, {"<Binary Fill Bytes>:4*", "x:3"}},
        {"no anchor, no offset", false, 0, 3, {"x:3"}},
        {"front of the anchor", true, 0, 3, {"x:3", "A:7"}},
        {"inside the anchor", true, 4, 3, {"A:4", "x:3", "A-1:3"}},
        {"end of the anchor", true, 7, 3, {"A:7", "x:3"}},
        {"replaces the anchor", true, 0, 10, {"x:10"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HSTRUCTURE s = AddStructure(nullptr);
        STRUCTURE_ELEMENT *anchor = c.anchored ? AddElement(s, ELEMENT_BINARY, "A", 10) : nullptr;
        STRUCTURE_ELEMENT *x = MakeElement(ELEMENT_BINARY, "x", c.length);
        Listen();
        ASSERT_EQ(RC_SUCCESS, StructureInsertElementAtPosition(s, anchor, x, c.offset));
        // Each round calls Listen again, so the callback is taken off here; left on, it could
        // record a later round twice.
        ASSERT_EQ(RC_SUCCESS, GrammarRemoveChangeCallback(grammar, Recorder::Callback, &recorder));
        EXPECT_EQ(c.layout, Layout(s));
        // However many elements are cut, added or dropped, listeners hear one pair for the list,
        // followed by a single after event that names the placed element.
        const std::vector<Event> expected = {{true, 14, 2, nullptr}, {false, 14, 2, nullptr}, {false, 15, 0, x}};
        EXPECT_EQ(expected, recorder.events);
        recorder.events.clear();
        StructureElementDestroy(x);
    }
}

TEST_F(StructureTest, DeletingNextToFillersMergesTheirBytes)
{
    struct Item {
        const char *name;
        int64 length;
        LENGTH_UNIT unit;
        bool filler;
    };
    struct Case {
        const char *what;
        std::vector<Item> items;
        int32 deleted;
        bool merge;
        std::vector<std::string> layout;
        int32 first, count;  // the rows that go, as told beforehand
    };
    const LENGTH_UNIT B = LENGTH_UNIT_BYTES, b = LENGTH_UNIT_BITS;
    // Fillers around the deleted element absorb its length: 4 + 2 + 6 gives 12 bytes. As soon as
    // one part is in bits the sum is too: 2 bits and 1 byte give 10 bits, 3 bits and 2 bytes give
    // 19. At the end of the list nothing follows that has to keep its place, so the filler goes
    // with the element.
    const Case cases[] = {
        {"between two fillers", {{"f", 4, B, true}, {"e", 2, B, false}, {"g", 6, B, true}}, 1, true, {"f:12*"}, 1, 2},
        {"after a filler in bits", {{"f", 2, b, true}, {"e", 1, B, false}, {"n", 1, B, false}}, 1, true,
         {"f:10b*", "n:1"}, 1, 1},
        {"first, before a filler", {{"e", 3, b, false}, {"g", 2, B, true}}, 0, true, {"g:19b*"}, 0, 1},
        {"last, after a filler", {{"n", 1, B, false}, {"f", 2, B, true}, {"e", 1, B, false}}, 2, true, {"n:1"}, 1, 2},
        {"without merging", {{"f", 4, B, true}, {"e", 2, B, false}, {"g", 6, B, true}}, 1, false, {"f:4*", "g:6*"},
         1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HSTRUCTURE s = AddStructure(nullptr);
        for (const Item &item : c.items) AddElement(s, ELEMENT_BINARY, item.name, item.length, item.filler, item.unit);
        STRUCTURE_ELEMENT *removed = nullptr;
        // Without merging, the element is removed rather than deleted and its reference passes to
        // the test, which needs the pointer to release it at the end of the round. The range query
        // describes the merging delete only, so it is asked in the other branch.
        if (!c.merge) {
            ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(s, c.deleted, &removed));
        } else {
            int32 first = -1, count = -1;
            // Asked before the delete, while the rows still exist. Between two fillers it answers
            // row 1 and a count of 2: the element and the filler behind it go, and the filler in
            // front grows.
            ASSERT_EQ(RC_SUCCESS, StructureQueryDeletedRange(s, c.deleted, &first, &count));
            EXPECT_EQ(c.first, first);
            EXPECT_EQ(c.count, count);
        }
        Listen();
        ASSERT_EQ(RC_SUCCESS, c.merge ? StructureDeleteElementAtIndex(s, c.deleted)
                                      : StructureRemoveElementAtIndex(s, c.deleted, false));
        ASSERT_EQ(RC_SUCCESS, GrammarRemoveChangeCallback(grammar, Recorder::Callback, &recorder));
        EXPECT_EQ(c.layout, Layout(s));
        const std::vector<Event> expected = {{true, 14, 2, nullptr}, {false, 14, 2, nullptr}};
        EXPECT_EQ(expected, recorder.events) << "one bracket for the whole removal";
        recorder.events.clear();
        if (removed) StructureElementDestroy(removed);
    }
    // An element whose length is an expression never merges.
    HSTRUCTURE s = AddStructure(nullptr);
    AddElement(s, ELEMENT_BINARY, "f", 4, true);
    STRUCTURE_ELEMENT *e = AddElement(s, ELEMENT_BINARY, "e", 2);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(e, 0, S("size"), LENGTH_UNIT_BYTES));
    AddElement(s, ELEMENT_BINARY, "g", 6, true);
    int32 first = -1, count = -1;
    // A length given as "size" is no number that could be added to the fillers, so only the
    // element's own row goes and both fillers keep their lengths.
    ASSERT_EQ(RC_SUCCESS, StructureQueryDeletedRange(s, 1, &first, &count));
    EXPECT_EQ(std::make_pair(1, 1), std::make_pair(first, count));
    // The list has three elements, so 3 is the first index past the end.
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureQueryDeletedRange(s, 3, &first, &count));
    ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(s, 1));
    EXPECT_EQ(std::vector<std::string>({"f:4*", "g:6*"}), Layout(s));
}

TEST_F(StructureTest, AnElementHeldPastItsStructureForgetsIt)
{
    // Deleted from the list while a holder keeps it.
    HSTRUCTURE s = AddStructure("s");
    STRUCTURE_ELEMENT *deleted = AddElement(s, ELEMENT_NUMBER, "deleted", 1);
    STRUCTURE_ELEMENT *held = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreateReference(&held, deleted));
    ASSERT_EQ(RC_SUCCESS, StructureDeleteElementAtIndex(s, 0));
    // Starts as a real structure, so that the null below can only come from the query.
    HSTRUCTURE enclosing = s;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryEnclosingStructure(held, &enclosing));
    EXPECT_EQ(nullptr, enclosing);
    // A rename brings the name index of the element's structure up to date. This element has no
    // structure any more, so the rename must work without one and must not reach the list it came
    // from.
    EXPECT_EQ(RC_SUCCESS, StructureElementSetName(held, S("renamed")));
    EXPECT_EQ("renamed", NameOf(held));
    int32 count = -1;
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementCount(s, &count));
    EXPECT_EQ(0, count) << "the renamed element stays out of the list";
    // Left in the list of a structure that goes.
    HSTRUCTURE gone = AddStructure("gone");
    STRUCTURE_ELEMENT *kept = nullptr;
    // The extra reference is what keeps the element after its structure and that structure's list
    // are gone.
    ASSERT_EQ(RC_SUCCESS, StructureElementCreateReference(&kept, AddElement(gone, ELEMENT_STRING, "kept", 2)));
    // Index 1 is the second structure added to the grammar, the one called "gone".
    ASSERT_EQ(RC_SUCCESS, GrammarDeleteNodeAtIndex(grammar, 1));
    enclosing = root;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryEnclosingStructure(kept, &enclosing));
    EXPECT_EQ(nullptr, enclosing);
    EXPECT_EQ(RC_SUCCESS, StructureElementSetName(kept, S("still here")));
    HGRAMMAR owner = grammar;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryGrammar(kept, &owner));
    EXPECT_EQ(nullptr, owner);
    EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(held));
    EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(kept));
}

TEST_F(StructureTest, AWeakHolderSeesItsStructureTornDown)
{
    HSTRUCTURE kept = AddStructure("kept");
    HSTRUCTURE gone = AddStructure("gone");
    HSTRUCTURE weakKept = nullptr, weakGone = nullptr;
    // A weak reference does not keep the structure's contents, only a record that can still be
    // asked whether the structure was torn down.
    ASSERT_EQ(RC_SUCCESS, StructureCreateWeakReference(&weakKept, kept, "test", nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureCreateWeakReference(&weakGone, gone, "test", nullptr));
    bool tornDown = true;
    ASSERT_EQ(RC_SUCCESS, StructureQueryIsTornDown(weakGone, &tornDown));
    EXPECT_FALSE(tornDown);
    ASSERT_EQ(RC_SUCCESS, GrammarDeleteNodeAtIndex(grammar, 1));
    ASSERT_EQ(RC_SUCCESS, StructureQueryIsTornDown(weakGone, &tornDown));
    EXPECT_TRUE(tornDown) << "deleted from the grammar, the record stays for its weak holder";
    // Releasing the weak holder of a structure the grammar still has leaves it whole.
    ASSERT_EQ(RC_SUCCESS, StructureDestroyWeakReference(weakKept, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureQueryIsTornDown(kept, &tornDown));
    EXPECT_FALSE(tornDown);
    HSTRUCTURE byName = nullptr;
    bool found = false;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeByName(grammar, S("kept"), &byName, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(kept, byName);
    // Until this call the handle of the deleted structure may still be used for the torn-down
    // query, because this weak reference holds its record.
    EXPECT_EQ(RC_SUCCESS, StructureDestroyWeakReference(weakGone, nullptr));
}

TEST_F(StructureTest, FillingDerivedElementsFollowsTheParent)
{
    HSTRUCTURE parent = AddStructure("P");
    for (const char *name : {"A", "B", "C"}) AddElement(parent, ELEMENT_BINARY, name, 1);
    STRUCTURE_ELEMENT *parentB = nullptr;
    // The parent's own element, not a copy: a fill that stops at B hands out exactly this pointer
    // if the kind asked for matches.
    StructureQueryElementByIndex(parent, 1, &parentB);
    struct Case {
        const char *what;
        std::vector<const char *> own;
        const char *stopAt;
        STRUCTURE_ELEMENT_TYPE kind;
        STRUCTURE_ELEMENT *handedOut;
        std::vector<std::string> names;
    };
    // Own elements keep their order, and each missing parent element is put in beside them. From X
    // and B, the copy of A goes to the front and C follows B. From C and A, both stay as they
    // stand and only B is added. A fill that stops at B has copied A by then and leaves B itself
    // to the caller.
    const Case cases[] = {
        {"stop at B with its kind", {}, "B", ELEMENT_BINARY, parentB, {"A"}},
        {"stop at B with another kind", {}, "B", ELEMENT_NUMBER, nullptr, {"A"}},
        {"everything", {}, nullptr, ELEMENT_NONE, nullptr, {"A", "B", "C"}},
        // Parent elements past the count of own elements are copied too, as
        // they are when the parent is known before the own elements are added.
        {"merge with own elements", {"A", "X"}, nullptr, ELEMENT_NONE, nullptr, {"A", "B", "C", "X"}},
        // Own elements of the parent's names in another order override them
        // where they stand: no copy beside them under another name.
        {"a parent element after an own one", {"X", "B"}, nullptr, ELEMENT_NONE, nullptr, {"A", "X", "B", "C"}},
        {"parent elements in another order", {"C", "A"}, nullptr, ELEMENT_NONE, nullptr, {"C", "A", "B"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HSTRUCTURE s = AddStructure(nullptr);
        for (const char *name : c.own) AddElement(s, ELEMENT_BINARY, name, 1);
        // Set to something other than null, so that the first call has to clear it.
        STRUCTURE_ELEMENT *handedOut = (STRUCTURE_ELEMENT *)0x1;
        ASSERT_EQ(RC_SUCCESS, StructureFillDerivedElements(s, nullptr, ELEMENT_NONE, &handedOut));
        EXPECT_EQ(nullptr, handedOut) << "no parent yet";
        // This link copies no elements, so whatever appears in the list below was put there by the
        // fill.
        ASSERT_EQ(RC_SUCCESS, StructureLinkParent(s, parent));
        ASSERT_EQ(RC_SUCCESS, StructureFillDerivedElements(s, c.stopAt ? S(c.stopAt) : nullptr, c.kind, &handedOut));
        EXPECT_EQ(c.handedOut, handedOut);
        std::vector<std::string> names;
        int32 count = 0;
        StructureQueryElementCount(s, &count);
        for (int32 i = 0; i < count; i++) {
            STRUCTURE_ELEMENT *element = nullptr, *elementParent = nullptr;
            StructureQueryElementByIndex(s, i, &element);
            names.push_back(NameOf(element));
            StructureElementQueryParent(element, &elementParent);
            // X exists only in the derived structure and has no parent element. Each of the
            // others, whether copied or an own element of the same name, has to be tied to the
            // parent's element of that name.
            if (NameOf(element) != "X") {
                ASSERT_NE(nullptr, elementParent) << NameOf(element);
                EXPECT_EQ(NameOf(element), NameOf(elementParent));
            }
        }
        EXPECT_EQ(c.names, names);
    }
}

TEST_F(StructureTest, EnclosingMovesElementsIntoANewStructure)
{
    HSTRUCTURE s = AddStructure("S");
    for (const char *name : {"a", "b", "c", "d"}) AddElement(s, ELEMENT_BINARY, name, 1);
    // The array is filled by hand: DynamicArrayInit sets the size of an entry, DynamicArrayEnsure
    // makes room, and the count has to be set afterwards, since writing the entries does not
    // change it.
    DYNAMIC_ARRAY selected;
    DynamicArrayInit(&selected, sizeof(STRUCTURE_ELEMENT *));
    DynamicArrayEnsure(&selected, 2);
    StructureQueryElementByIndex(s, 1, &((STRUCTURE_ELEMENT **)selected.data)[0]);
    StructureQueryElementByIndex(s, 2, &((STRUCTURE_ELEMENT **)selected.data)[1]);
    selected.count = 2;
    Listen();
    ASSERT_EQ(RC_SUCCESS, StructureEncloseElements(s, 2, &selected));
    // The new structure stands where b and c were, between a and d. The layout shows 0 for it, as
    // no length of its own was set.
    EXPECT_EQ(std::vector<std::string>({"a:1", "<Enclosing Structure>:0", "d:1"}), Layout(s));
    // One summary: the element list, with the flags of the new structure's naming too.
    const std::vector<Event> expected = {{true, 14, 11, nullptr}, {false, 14, 11, nullptr}};
    EXPECT_EQ(expected, recorder.events);
    STRUCTURE_ELEMENT *element = nullptr;
    HSTRUCTURE enclosing = nullptr, back = nullptr;
    StructureQueryElementByIndex(s, 1, &element);
    StructureElementStructureQueryStructure(element, &enclosing);
    EXPECT_EQ(std::vector<std::string>({"b:1", "c:1"}), Layout(enclosing));
    StructureQueryEnclosingStructure(enclosing, &back);
    EXPECT_EQ(s, back);
    // Elements of another list are refused and nothing moves.
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureEncloseElements(s, 0, &selected));
    EXPECT_EQ(std::vector<std::string>({"b:1", "c:1"}), Layout(enclosing));
    DynamicArrayRelease(&selected);
    bool removed = false;
    // Removing the new structure takes b and c with it: they do not return to the list they came
    // from.
    ASSERT_EQ(RC_SUCCESS, StructureRemoveFromEnclosingStructure(enclosing, &removed));
    EXPECT_TRUE(removed);
    EXPECT_EQ(std::vector<std::string>({"a:1", "d:1"}), Layout(s));
}

// An element or a structure is in one list at a time: placing one that is
// still in a list (its own or another, or a structure already a node or
// nested) is refused and changes nothing; once removed it may go elsewhere.
TEST_F(StructureTest, PlacingWhatIsStillInAListIsRefused)
{
    HSTRUCTURE s = AddStructure("S");
    HSTRUCTURE t = AddStructure("T");
    STRUCTURE_ELEMENT *a = AddElement(s, ELEMENT_BINARY, "a", 1);
    HSTRUCTURE nested = AddNested(s, "N");
    STRUCTURE_ELEMENT *nestedElement = nullptr, *node = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryStructureElement(nested, &nestedElement));
    // A top-level structure has an element as well, and that element is in the root's list. It
    // therefore counts as placed and cannot be appended to S.
    ASSERT_EQ(RC_SUCCESS, StructureQueryStructureElement(t, &node));
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureAppendElement(t, a, nullptr));
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureInsertElementAtIndex(s, a, 0));
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureAppendElement(t, nestedElement, nullptr));
    EXPECT_EQ(RC_INVALID_CONTEXT, GrammarAddNode(grammar, nested));
    EXPECT_EQ(RC_INVALID_CONTEXT, GrammarInsertNodeAtIndex(grammar, t, 0));
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureAppendElement(s, node, nullptr));
    EXPECT_EQ(std::vector<std::string>({"a:1", "N:0"}), Layout(s));
    EXPECT_EQ(std::vector<std::string>({}), Layout(t));
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeCount(grammar, &count));
    // S and T are the two nodes. N is nested in S and must not have become a node through the
    // refused calls.
    EXPECT_EQ(2, count);
    // Out of its list (the removal hands over the list's reference), the
    // element may be placed again.
    ASSERT_EQ(RC_SUCCESS, StructureRemoveElementAtIndex(s, 0, false));
    EXPECT_EQ(RC_SUCCESS, StructureAppendElement(t, a, nullptr));
    EXPECT_EQ(std::vector<std::string>({"a:1"}), Layout(t));
    // Appending gave the new list a reference of its own, so the one that the removal handed over
    // is still the test's to release.
    EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(a));
}

// The start structure an edit sets is one of the grammar's lists, never
// none: the file names it by its place and cannot be without one.
TEST_F(StructureTest, AStartTheFileCannotNameIsRefused)
{
    HSTRUCTURE s = AddStructure("S");
    HSTRUCTURE nested = AddNested(s, "N");
    // This structure was created for the right grammar but is in none of its lists. The stranger
    // below is in a list, but in that of another grammar. Each of them meets only half of what a
    // start structure needs.
    HSTRUCTURE loose = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&loose, grammar, "Test", nullptr));
    HGRAMMAR other = nullptr;
    HSTRUCTURE stranger = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarCreate(&other, nullptr, 0, "Test"));
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&stranger, other, "Test", nullptr));
    ASSERT_EQ(RC_SUCCESS, GrammarAddNode(other, stranger));
    EXPECT_EQ(RC_SUCCESS, GrammarChangeStartNode(grammar, s));
    for (HSTRUCTURE refused : {loose, stranger, (HSTRUCTURE) nullptr}) {
        // After each refusal the start has to be S still: a refused change must not clear it
        // first.
        EXPECT_EQ(RC_INVALID_CONTEXT, GrammarChangeStartNode(grammar, refused));
        HSTRUCTURE start = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(grammar, &start));
        EXPECT_EQ(s, start);
    }
    // Being in a list of the grammar at some depth is enough; the start does not have to be a
    // top-level structure.
    EXPECT_EQ(RC_SUCCESS, GrammarChangeStartNode(grammar, nested));
    EXPECT_EQ(RC_SUCCESS, StructureDestroy(loose, nullptr));
    // The other grammar holds the stranger through its list too, so the test gives up its own
    // reference here and the rest goes with that grammar.
    EXPECT_EQ(RC_SUCCESS, StructureDestroy(stranger, nullptr));
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(other, nullptr));
}

// An empty description is none, as the file keeps it, and a number type
// the file has no word for is refused.
TEST_F(StructureTest, EmptyDescriptionsAreNoneAndUnknownNumberTypesAreRefused)
{
    HSTRUCTURE s = AddStructure("S");
    STRUCTURE_ELEMENT *n = AddElement(s, ELEMENT_NUMBER, "n", 1);
    // A real string to start with, so that the null below shows that the query wrote its answer.
    HSTRING text = S("x");
    ASSERT_EQ(RC_SUCCESS, StructureSetDescription(s, S("")));
    ASSERT_EQ(RC_SUCCESS, StructureQueryDescription(s, &text));
    EXPECT_EQ(nullptr, text);
    text = S("x");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetDescription(n, S("")));
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryDescription(n, &text));
    EXPECT_EQ(nullptr, text);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetType(n, NUMBER_INTEGER));
    // The cast gives the setter a value outside the types it knows. The type set just before has
    // to survive the refusal.
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementNumberSetType(n, (NUMBER_TYPE)3));
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryType(n, &type));
    EXPECT_EQ(NUMBER_INTEGER, type);
}

// A length's unit is bytes or bits (or "keep the unit" for the setters):
// another value, which the file has no word for, is refused.
TEST_F(StructureTest, ALengthUnitTheFileCannotNameIsRefused)
{
    HSTRUCTURE s = AddStructure("S");
    STRUCTURE_ELEMENT *a = AddElement(s, ELEMENT_BINARY, "a", 1);
    // The text "2" is fine and only the unit is wrong. The whole call has to fail, since a length
    // taken without its unit would leave the element half changed; the query below still finds 1
    // byte.
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementSetLength(a, 0, S("2"), (LENGTH_UNIT)3));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureSetLength(s, 0, S("2"), (LENGTH_UNIT)3));
    LENGTH_UNIT unit = LENGTH_UNSPECIFIED;
    int64 number = 0;
    HSTRING text = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryLength(a, &number, &text, &unit));
    EXPECT_EQ(LENGTH_UNIT_BYTES, unit);
    EXPECT_EQ(1, number);
    EXPECT_EQ(RC_SUCCESS, StructureElementSetLength(a, 0, S("2"), LENGTH_UNIT_BITS));
    EXPECT_EQ(RC_SUCCESS, StructureSetLength(s, 0, S("2"), LENGTH_UNSPECIFIED));
}

// A derived structure holds the elements it takes from its base (copies and
// overrides) where the base has them, and a structure others derive from
// would change without them: enclosing or inserting there is refused and
// changes nothing, while a derived structure's own elements take either.
TEST_F(StructureTest, EnclosingOrInsertingAroundWhatADerivedStructureInheritsIsRefused)
{
    HSTRUCTURE b = AddStructure("B");
    AddElement(b, ELEMENT_BINARY, "a", 1);
    AddElement(b, ELEMENT_BINARY, "c", 1);
    AddElement(b, ELEMENT_BINARY, "gap", 2, true);
    HSTRUCTURE d = AddStructure("D");
    // The fill gives D copies of a, c and gap. The two elements added next are its own, so indexes
    // 0 to 2 are inherited and 3 and 4 are not.
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(d, b, true));
    AddElement(d, ELEMENT_BINARY, "e", 1);
    AddElement(d, ELEMENT_BINARY, "tail", 2, true);
    HSTRUCTURE first = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryFirstDerived(b, &first));
    // B is what a derived structure depends on, and nothing derives from D. This is why the same
    // kind of edit is refused in B and accepted at the end of D.
    EXPECT_EQ(d, first);
    ASSERT_EQ(RC_SUCCESS, StructureQueryFirstDerived(d, &first));
    EXPECT_EQ(nullptr, first);
    const std::vector<std::string> base = {"a:1", "c:1", "gap:2*"};
    const std::vector<std::string> derived = {"a:1", "c:1", "gap:2*", "e:1", "tail:2*"};
    struct Case {
        const char *what;
        HSTRUCTURE structure;
        std::vector<int32> indexes;  // enclosed
        RC rc;
        std::vector<std::string> layout;  // the structure's afterwards
    };
    // The rows run in order on the same structures. The last one changes D, and the insert cases
    // below start from the layout it leaves.
    const Case encloses[] = {
        {"a base's elements", b, {0, 1}, RC_INVALID_CONTEXT, base},
        {"an inherited element", d, {1}, RC_INVALID_CONTEXT, derived},
        {"an inherited element and an own one", d, {2, 3}, RC_INVALID_CONTEXT, derived},
        {"an own element", d, {3}, RC_SUCCESS, {"a:1", "c:1", "gap:2*", "<Enclosing Structure>:0", "tail:2*"}},
    };
    for (const Case &c : encloses) {
        SCOPED_TRACE(c.what);
        DYNAMIC_ARRAY selected;
        DynamicArrayInit(&selected, sizeof(STRUCTURE_ELEMENT *));
        // Ensures room for all the entries up front, because the loop writes straight into the
        // data and raises the count itself.
        DynamicArrayEnsure(&selected, c.indexes.size());
        for (int32 index : c.indexes)
            StructureQueryElementByIndex(c.structure, index, &((STRUCTURE_ELEMENT **)selected.data)[selected.count++]);
        EXPECT_EQ(c.rc, StructureEncloseElements(c.structure, c.indexes[0], &selected));
        DynamicArrayRelease(&selected);
        EXPECT_EQ(c.layout, Layout(c.structure));
        // Checked in each round, also when D was the structure worked on: no edit of a derived
        // structure may reach its base.
        EXPECT_EQ(base, Layout(b));
    }
    struct Insert {
        const char *what;
        HSTRUCTURE structure;
        int32 anchor;  // the filler's index
        RC rc;
        std::vector<std::string> layout;
    };
    // The own filler is still at index 4, as enclosing e put one element in the place of another.
    // The new element takes 1 of the filler's 2 bytes at offset 0, which leaves "tail:1*" behind
    // it.
    const Insert inserts[] = {
        {"into a base's filler", b, 2, RC_INVALID_CONTEXT, base},
        {"into an inherited filler", d, 2, RC_INVALID_CONTEXT, encloses[3].layout},
        {"into an own filler", d, 4, RC_SUCCESS, {"a:1", "c:1", "gap:2*", "<Enclosing Structure>:0", "n:1", "tail:1*"}},
    };
    for (const Insert &c : inserts) {
        SCOPED_TRACE(c.what);
        STRUCTURE_ELEMENT *anchor = nullptr, *element = MakeElement(ELEMENT_BINARY, "n", 1);
        StructureQueryElementByIndex(c.structure, c.anchor, &anchor);
        EXPECT_EQ(c.rc, StructureInsertElementAtPosition(c.structure, anchor, element, 0));
        // The element is released in each round. After a refusal this was the only reference;
        // after a success the list holds its own.
        StructureElementDestroy(element);
        EXPECT_EQ(c.layout, Layout(c.structure));
    }
    // Inside a filler, the rest of it is an element of its own, not one
    // derived from the filler.
    STRUCTURE_ELEMENT *anchor = nullptr, *rest = nullptr, *element = MakeElement(ELEMENT_BINARY, "m", 1);
    AddElement(d, ELEMENT_BINARY, "pad", 3, true);
    // D has six elements by now, so the filler just added is at index 6. Placing 1 byte at offset
    // 1 of its 3 leaves 1 in front and 1 behind, and the part behind lands at index 8.
    StructureQueryElementByIndex(d, 6, &anchor);
    ASSERT_EQ(RC_SUCCESS, StructureInsertElementAtPosition(d, anchor, element, 1));
    StructureElementDestroy(element);
    const std::vector<std::string> layout = Layout(d);
    ASSERT_EQ(9u, layout.size());
    EXPECT_EQ(std::vector<std::string>({"pad:1*", "m:1", "pad-1:1*"}),
              std::vector<std::string>(layout.begin() + 6, layout.end()));
    StructureQueryElementByIndex(d, 8, &rest);
    // The variable still holds the pointer released above, so the null checked below has to come
    // from the query.
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryParent(rest, &element));
    EXPECT_EQ(nullptr, element);
}

// ---------------------------------------------------------------- parent, copy, comparison

TEST_F(StructureTest, ParentChangeAnnouncesEverySettingWithoutTheAttributeFlag)
{
    HSTRUCTURE parent = AddStructure("P");
    AddElement(parent, ELEMENT_BINARY, "A", 1);
    HSTRUCTURE s = AddStructure("S");
    Listen();
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(s, parent, true));
    // The count covers the outer pair as well as the single settings announced within it.
    ASSERT_GE(recorder.events.size(), 52u);
    EXPECT_EQ((Event{true, 12, 2, nullptr}), recorder.events.front());
    EXPECT_EQ((Event{false, 12, 2, nullptr}), recorder.events.back());
    // Bit 2 of the flags is set only in the outer pair. A listener that acts on that bit therefore
    // hears one change of the structure and not one per setting.
    for (size_t i = 1; i + 1 < recorder.events.size(); i++) EXPECT_EQ(0u, recorder.events[i].flags & 2) << i;
    EXPECT_EQ(std::vector<std::string>({"A:1"}), Layout(s));
    recorder.events.clear();
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(s, parent, true));
    EXPECT_TRUE(recorder.events.empty()) << "the same parent again";
    // Dropping the parent with filling removes the copies and keeps own settings.
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(parent, 3, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(s, nullptr, true));
    EXPECT_TRUE(Layout(s).empty());
    int64 length = 0;
    bool derived = true;
    StructureQueryLength(s, &length, nullptr, nullptr, nullptr);
    StructureQueryLengthDerived(s, &derived);
    EXPECT_EQ(3, length);
    EXPECT_FALSE(derived);
}

TEST_F(StructureTest, CopyEqualsTheSourceAndStaysIndependent)
{
    HSTRUCTURE parent = AddStructure("P");
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(parent, 6, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultEncoding(parent, "UTF-8"));
    HSTRUCTURE s = AddStructure("S");
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(s, parent, false));
    ASSERT_EQ(RC_SUCCESS, StructureSetDescription(s, S("about")));
    AddElement(s, ELEMENT_BINARY, "a", 1);
    HSTRUCTURE nested = AddNested(s, "inner");
    AddElement(nested, ELEMENT_BINARY, "deep", 2);
    HSTRUCTURE copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureCopy(&copy, s, "Test", nullptr));
    // Zero means equal and 1 different. The length counts as equal here although it is inherited
    // in the source and own in the copy, as the next checks show: the comparison goes by the
    // value, not by where it comes from.
    EXPECT_EQ(0, StructureCompare(s, copy));
    EXPECT_EQ(0, StructureCompare(s, s));
    bool derived = true;
    StructureQueryLengthDerived(copy, &derived);
    EXPECT_FALSE(derived) << "an inherited length arrives as own";
    StructureQueryDefaultEncodingDerived(copy, &derived);
    EXPECT_TRUE(derived) << "an inherited encoding stays inherited";
    HSTRUCTURE link = nullptr;
    StructureQueryParent(copy, &link);
    EXPECT_EQ(parent, link);
    // The nested structure is a copy of its own.
    STRUCTURE_ELEMENT *element = nullptr;
    HSTRUCTURE nestedCopy = nullptr;
    StructureQueryElementByIndex(copy, 1, &element);
    StructureElementStructureQueryStructure(element, &nestedCopy);
    ASSERT_NE(nullptr, nestedCopy);
    // If the copy shared the nested structure, the rename below would show in the source as well.
    EXPECT_NE(nested, nestedCopy);
    StructureQueryElementByIndex(nestedCopy, 0, &element);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetName(element, S("renamed")));
    EXPECT_EQ(std::vector<std::string>({"deep:2"}), Layout(nested));
    // The only difference lies in an element of the nested structure, so the comparison has to go
    // down into nested structures to find it.
    EXPECT_EQ(1, StructureCompare(s, copy));
    HSTRUCTURE plain = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&plain, grammar, "Test", nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureSetName(plain, S("S")));
    EXPECT_EQ(1, StructureCompare(s, plain)) << "a description against none";
    // A null structure gives 0 as well, so a 0 does not prove that two structures were compared.
    EXPECT_EQ(0, StructureCompare(nullptr, plain));
    StructureDestroy(plain, nullptr);
    StructureDestroy(copy, nullptr);
}

TEST_F(StructureTest, CandidatesLeaveOutDescendantsAndTheStructureItself)
{
    HSTRUCTURE a = AddStructure("A");
    HSTRUCTURE b = AddStructure("B");
    AddStructure("C");
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(b, a, false));
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, StructureQueryPossibleParentCount(a, &count));
    // The root's three structures are A, B and C. A is the one asking and B would close a cycle,
    // which leaves one.
    EXPECT_EQ(1, count) << "C only: B extends A";
    HSTRUCTURE candidate = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryPossibleParentByIndex(a, 0, &candidate));
    EXPECT_EQ("C", NameOf(candidate));
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureQueryPossibleParentByIndex(a, 1, &candidate));
    // Repeat counts come from integer numbers in front of the structure, nearest first.
    HSTRUCTURE outer = AddStructure("O");
    AddElement(outer, ELEMENT_NUMBER, "n1");
    AddElement(outer, ELEMENT_NUMBER, "n2");
    HSTRUCTURE inner = AddNested(outer, "I");
    // Added behind the nested structure, so it must not be offered as a repeat count for it,
    // although it is an integer number in the same list.
    AddElement(outer, ELEMENT_NUMBER, "after");
    DYNAMIC_ARRAY list;
    DynamicArrayInit(&list, sizeof(STRUCTURE_ELEMENT *));
    // The caller sets up the list with the entry size and releases it; the query only fills it.
    ASSERT_EQ(RC_SUCCESS, StructureQueryPossibleRepeatCountElements(inner, &list));
    std::vector<std::string> names;
    for (uint64 i = 0; i < list.count; i++) names.push_back(NameOf(((STRUCTURE_ELEMENT **)list.data)[i]));
    EXPECT_EQ(std::vector<std::string>({"n2", "n1"}), names);
    DynamicArrayRelease(&list);
}

TEST_F(StructureTest, AncestorQueriesFollowTheirOwnChains)
{
    HSTRUCTURE p = AddStructure("P");
    HSTRUCTURE o = AddStructure("O");
    HSTRUCTURE other = AddStructure("X");
    // O derives from P and holds N, and X has P as its building block. Each query has to follow
    // its own kind of link in this setup.
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(o, p, false));
    HSTRUCTURE n = AddNested(o, "N");
    ASSERT_EQ(RC_SUCCESS, StructureSetBuildingBlock(other, p));
    struct Case {
        const char *what;
        RC (*query)(HSTRUCTURE, HSTRUCTURE, bool *);
        HSTRUCTURE structure, of;
        bool expected;
    };
    // The structure asked about comes first and the one whose chain is followed second. P counts
    // for N by way of two links: N is enclosed by O, and O derives from P.
    const Case cases[] = {
        {"parent of O", StructureQueryIsAncestor, p, o, true},
        {"O is not its own ancestor", StructureQueryIsAncestor, o, o, false},
        {"child is no ancestor", StructureQueryIsAncestor, o, p, false},
        {"enclosing of N", StructureQueryIsAncestorOfEnclosing, o, n, true},
        {"parent of N's enclosing", StructureQueryIsAncestorOfEnclosing, p, n, true},
        {"N's parents do not count as enclosing", StructureQueryIsAncestorOfEnclosing, n, n, false},
        {"building block of X", StructureQueryIsBuildingBlockAncestor, p, other, true},
        {"building blocks only", StructureQueryIsBuildingBlockAncestor, o, other, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as the opposite of what is expected, so a query that leaves it unwritten fails
        // the row.
        bool answer = !c.expected;
        ASSERT_EQ(RC_SUCCESS, c.query(c.structure, c.of, &answer));
        EXPECT_EQ(c.expected, answer);
    }
}

TEST_F(StructureTest, ReleasingAStructureThatIsStillExtendedKeepsItsRecord)
{
    HSTRUCTURE base = nullptr, derived = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&base, grammar, "Test", nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&derived, grammar, "Test", nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureSetName(base, S("Base")));
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(derived, base, false));
    // The derived structure still points to the base. The base's name goes, so the derived one has
    // nothing left to inherit, but the record stays because the link has to remain a valid pointer
    // until the derived structure lets go.
    ASSERT_EQ(RC_SUCCESS, StructureDestroy(base, nullptr));
    EXPECT_EQ("", NameOf(derived)) << "the base's contents are gone";
    HSTRUCTURE link = nullptr;
    StructureQueryParent(derived, &link);
    EXPECT_EQ(base, link);
    ASSERT_EQ(RC_SUCCESS, StructureDestroy(derived, nullptr));  // frees both (checked by the sanitizer build)
}

// The structure made for a derived nested structure element lives exactly as
// long as that element: once the derived structure lets go of the element,
// the made structure gives back its weak link on it.
TEST_F(StructureTest, DerivedNestedStructureGoesWithItsElement)
{
    HSTRUCTURE base = AddStructure("A");
    HSTRUCTURE nested = AddNested(base, "N");
    AddElement(nested, ELEMENT_BINARY, "b", 1);
    HSTRUCTURE derived = nullptr;
    // Created by hand and in no list of the grammar, so that destroying it below really ends it.
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&derived, grammar, "Test", nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(derived, base, true));
    STRUCTURE_ELEMENT *element = nullptr, *kept = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(derived, 0, &element));
    HSTRUCTURE made = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &made));
    ASSERT_NE(nullptr, made);
    // The derived structure gets a nested structure of its own with the same elements. If it
    // shared the base's, changing one would change the other.
    EXPECT_NE(nested, made);
    EXPECT_EQ(std::vector<std::string>({"b:1"}), Layout(made));
    // The made structure refers back to this element by a weak link only. A counted one would form
    // a ring in which each keeps the other, and neither would go.
    EXPECT_EQ(1, element->referenceCount) << "held by the derived structure's list only";
    // Keeps the element's record readable after its last counted reference is gone; without it the
    // two counters below could not be looked at.
    ASSERT_EQ(RC_SUCCESS, StructureElementCreateWeakReference(&kept, element));
    ASSERT_EQ(RC_SUCCESS, StructureDestroy(derived, nullptr));
    EXPECT_EQ(0, kept->referenceCount);
    EXPECT_EQ(1, kept->weakReferenceCount) << "only the test's link is left";
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroyWeakReference(kept));
}

// A nested structure's element finds its list and its grammar through its
// structure; a top-level structure's element is in the root's list.
TEST_F(StructureTest, NestedStructureElementsLeaveTheirListLikeAnyOther)
{
    HSTRUCTURE a = AddStructure("A");
    AddElement(a, ELEMENT_BINARY, "x", 1);
    AddNested(a, "Kept");
    AddNested(a, "Gone");
    // Reads the names from the list afresh at each call, so the same helper serves before and
    // after an edit.
    auto names = [&]() {
        std::vector<std::string> names;
        int32 count = 0;
        StructureQueryElementCount(a, &count);
        for (int32 i = 0; i < count; i++) {
            STRUCTURE_ELEMENT *element = nullptr;
            StructureQueryElementByIndex(a, i, &element);
            names.push_back(NameOf(element));
        }
        return names;
    };
    STRUCTURE_ELEMENT *keptElement = nullptr, *goneElement = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(a, 1, &keptElement));
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(a, 2, &goneElement));
    HSTRUCTURE holder = nullptr;
    HGRAMMAR owner = nullptr;
    // For a nested structure's element the holder is the structure whose list it stands in, not
    // the structure it stands for. The same query on A's own element gives the root.
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryHoldingStructure(keptElement, &holder));
    EXPECT_EQ(a, holder);
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryGrammar(keptElement, &owner));
    EXPECT_EQ(grammar, owner);
    STRUCTURE_ELEMENT *topLevel = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryStructureElement(a, &topLevel));
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryHoldingStructure(topLevel, &holder));
    EXPECT_EQ(root, holder);
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryGrammar(topLevel, &owner));
    EXPECT_EQ(grammar, owner);
    // Removing hands the list's reference to the test, while the delete below gives none back.
    // This is why only the removed element is released at the end.
    ASSERT_EQ(RC_SUCCESS, StructureElementRemoveFromStructure(keptElement, false));
    EXPECT_EQ(std::vector<std::string>({"x", "Gone"}), names());
    ASSERT_EQ(RC_SUCCESS, StructureElementDeleteFromStructure(goneElement));
    EXPECT_EQ(std::vector<std::string>({"x"}), names());
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(keptElement));  // the reference the removal handed over
}

int releases = 0;
// The comma operator counts the call and then gives success as the result.
RC CountRelease(void *) { return ++releases, RC_SUCCESS; }

TEST_F(StructureTest, UserDataHolderCountsAsTheLastOwner)
{
    HSTRUCTURE s = nullptr, extra = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&s, grammar, "Test", nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureCreateReference(&extra, s, "Test", nullptr));
    // Two references exist at this point. Once user data is set, one of them is taken to belong to
    // its holder, so the first destroy, which leaves a single reference, already tears the
    // structure down and releases the user data. The second only gives up the last reference and
    // must not release again.
    ASSERT_EQ(RC_SUCCESS, StructureSetChangeCallback(s, &releases, CountRelease, nullptr));
    releases = 0;
    ASSERT_EQ(RC_SUCCESS, StructureDestroy(s, nullptr));
    EXPECT_EQ(1, releases) << "torn down at 1";
    ASSERT_EQ(RC_SUCCESS, StructureDestroy(s, nullptr));
    EXPECT_EQ(1, releases);
}

}  // namespace

namespace {

// A structure listener that refuses its n-th announcement (counting from 1).
int announcements = 0;
// Zero refuses nothing, because the count is raised before it is compared.
int refuseAt = 0;
// The count runs over all announcements, before and after alike. A test sets it back to 0 right
// before the edit it is about, so that refuseAt counts from that edit.
RC RefuseOne(HSTRUCTURE, bool, STRUCTURE_CHANGE)
{
    return ++announcements == refuseAt ? RC_INVALID_CONTEXT : RC_SUCCESS;
}

TEST_F(StructureTest, FailuresPartWayLeaveTheStructureAsItWas)
{
    HSTRUCTURE s = AddStructure("S");
    for (const char *name : {"a", "b", "c", "d"}) AddElement(s, ELEMENT_BINARY, name, 1);
    ASSERT_EQ(RC_SUCCESS, StructureSetChangeCallback(s, nullptr, nullptr, RefuseOne));
    // A refused before-announcement stops a setter with nothing changed.
    announcements = 0;
    refuseAt = 1;
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureSetDisabled(s, true));
    bool disabled = true;
    StructureQueryDisabled(s, &disabled);
    EXPECT_FALSE(disabled);
    // Enclosing: the new structure's element is refused a place in the list
    // (the 4th announcement: the bracket, two removals, the insertion); the
    // moved elements go back where they were.
    DYNAMIC_ARRAY selected;
    DynamicArrayInit(&selected, sizeof(STRUCTURE_ELEMENT *));
    DynamicArrayEnsure(&selected, 2);
    StructureQueryElementByIndex(s, 1, &((STRUCTURE_ELEMENT **)selected.data)[0]);
    StructureQueryElementByIndex(s, 2, &((STRUCTURE_ELEMENT **)selected.data)[1]);
    selected.count = 2;
    announcements = 0;
    refuseAt = 4;
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureEncloseElements(s, 2, &selected));
    EXPECT_EQ(std::vector<std::string>({"a:1", "b:1", "c:1", "d:1"}), Layout(s));
    // The list alone is not enough: the elements had been moved into the new structure, so their
    // link back to the enclosing structure has to be restored too.
    for (uint64 i = 0; i < selected.count; i++) {
        HSTRUCTURE back = nullptr;
        StructureElementQueryEnclosingStructure(((STRUCTURE_ELEMENT **)selected.data)[i], &back);
        EXPECT_EQ(s, back);
    }
    DynamicArrayRelease(&selected);
    ASSERT_EQ(RC_SUCCESS, StructureSetChangeCallback(s, nullptr, nullptr, nullptr));
    // The grammar's mask does not outlive a parent change that fails.
    HSTRUCTURE parent = AddStructure("P");
    ASSERT_EQ(RC_SUCCESS, StructureSetChangeCallback(s, nullptr, nullptr, RefuseOne));
    announcements = 0;
    // The first announcements have gone through by the third, so the parent change is already
    // under way when it is refused and has to be taken back.
    refuseAt = 3;
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureSetParent(s, parent, false));
    HSTRUCTURE link = nullptr;
    StructureQueryParent(s, &link);
    EXPECT_EQ(nullptr, link);
    ASSERT_EQ(RC_SUCCESS, StructureSetChangeCallback(s, nullptr, nullptr, nullptr));
    Listen();
    ASSERT_EQ(RC_SUCCESS, StructureSetDisabled(s, true));
    ASSERT_FALSE(recorder.events.empty());
    // During a parent change the events for single settings come without this flag. Seeing it on
    // an ordinary setter shows that the failed change lifted its mask again.
    EXPECT_EQ(2u, recorder.events[0].flags);
}

}  // namespace

namespace {

struct Message {
    std::string module;
    std::string text;
    int code;
};

RC KeepOpen(void *, const char *) { return RC_SUCCESS; }
// The parameter given when the destination is made becomes its handle, so each write gets the
// test's message list back as its first argument.
RC KeepCreate(void **handle, void *parameter)
{
    *handle = parameter;
    return RC_SUCCESS;
}
// Copies the texts into strings, so they can be compared after the call; a null module becomes an
// empty string.
RC KeepWrite(void *handle, const LOG_POS *, const char *module, const char *message, LOG_SEVERITY, int code, bool)
{
    static_cast<std::vector<Message> *>(handle)->push_back({module ? module : "", message, code});
    return RC_SUCCESS;
}
// The table through which the log drives the destination. Only creating, opening and writing are
// supplied; the other entries are null.
const LOGDEST_FUNCTIONS keeper = {KeepCreate, KeepOpen, KeepWrite, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(StructureTest, GrammarLogHearsAboutBadLengthsAndMismatchedKinds)
{
    std::vector<Message> messages;
    HLOG log = nullptr;
    HLOGDEST destination = nullptr;
    ASSERT_EQ(RC_SUCCESS, LogCreate(&log));
    ASSERT_EQ(RC_SUCCESS, LogDestCreate(&destination, 0, &keeper, &messages));
    ASSERT_EQ(RC_SUCCESS, LogAttachDest(log, destination));
    ASSERT_EQ(RC_SUCCESS, LogDestDestroy(destination));  // the log holds it
    // Lets messages of every severity through, so that a missing text means it was not logged
    // rather than filtered out.
    ASSERT_EQ(RC_SUCCESS, LogSetSeverityMask(log, LOG_SEVERITY_MASK_ALL));
    ASSERT_EQ(RC_SUCCESS, GrammarSetLog(grammar, log));
    HSTRUCTURE s = AddStructure("S");
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(s, 0, S("4*"), LENGTH_UNIT_BYTES));
    // This text can be evaluated, to -3, and the message quotes that result. The one before it
    // cannot be evaluated, so its message quotes the text. Both setters still succeed, and only
    // the log tells of the trouble.
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(s, 0, S("2-5"), LENGTH_UNIT_BYTES));
    HSTRUCTURE parent = AddStructure("P");
    AddElement(parent, ELEMENT_BINARY, "a", 1);
    HSTRUCTURE child = AddStructure("C");
    AddElement(child, ELEMENT_NUMBER, "a", 1);
    // Both structures have an element "a", a number in C and a binary in P. The mismatch is
    // logged, but the link and the fill go ahead.
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(child, parent, true));
    std::vector<std::string> texts;
    std::vector<int> codes;
    for (const Message &m : messages) {
        // Other parts of the grammar may write to the same log, so only the messages of this
        // module are compared.
        if (m.module != "STR") continue;
        texts.push_back(m.text);
        codes.push_back(m.code);
    }
    EXPECT_EQ(std::vector<std::string>({"Error evaluating length '4*' of structure 'S'",
                                        "Length '-3' not allowed as structure size ('S')",
                                        "Element 'a' in structure 'C' has different type than parent"}),
              texts);
    EXPECT_EQ(std::vector<int>({1, 2000, 1}), codes);
    // The destination writes into a list that is local to this test, while the fixture's grammar
    // lives on. The log has to leave the grammar before the list does.
    ASSERT_EQ(RC_SUCCESS, GrammarSetLog(grammar, nullptr));
    LogDestroy(log);
}


// A nested structure that takes its endianness or signedness from its
// enclosing structure and is made to hold its own keeps the value in effect:
// it is own from then on, whatever the enclosing structure sets later.
TEST_F(StructureTest, MadeOwnEndiannessAndSignednessKeepTheValueInEffect)
{
    HSTRUCTURE outer = AddStructure("A");
    HSTRUCTURE nested = AddNested(outer, "N");
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultEndianness(outer, ENDIAN_TYPE_LITTLE));
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultSigned(outer, SIGNED_TYPE_SIGNED));
    // Asking for an own value without giving one stores what is in effect at this moment: little
    // and signed, both taken from the outer structure.
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultEndiannessDerived(nested, false));
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultSignedDerived(nested, false));
    for (STRUCTURE_SETTING setting : {STRUCTURE_SETTING_ENDIANNESS, STRUCTURE_SETTING_SIGNED}) {
        bool own = false;
        ASSERT_EQ(RC_SUCCESS, StructureQuerySettingOwn(nested, setting, &own));
        EXPECT_TRUE(own) << setting;
    }
    // Both outer values change to the other choice, so a nested structure that still inherited
    // would now answer big and unsigned.
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultEndianness(outer, ENDIAN_TYPE_BIG));
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultSigned(outer, SIGNED_TYPE_UNSIGNED));
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    SIGNED_TYPE signedness = SIGNED_TYPE_NONE;
    ASSERT_EQ(RC_SUCCESS, StructureQueryDefaultEndianness(nested, &endianness));
    ASSERT_EQ(RC_SUCCESS, StructureQueryDefaultSigned(nested, &signedness));
    EXPECT_EQ(ENDIAN_TYPE_LITTLE, endianness);
    EXPECT_EQ(SIGNED_TYPE_SIGNED, signedness);
}

}  // namespace
