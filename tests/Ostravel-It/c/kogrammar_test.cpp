/*
 * Checks a grammar as the holder of structures, scripts and header texts, and how it tells
 * listeners of changes. The first fixture's recorder, registered through Listen, collects events
 * that are compared with expected lists; a change that goes through yields one event before it and
 * one after, and a refusal of the first stops it. Suspension merges such events into one pair.
 * Further tests cover copying, the order of release and structures that outlive their grammar. The
 * second fixture reads a grammar from a file and asks which elements refer to a given one.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grammarfixture.h"
#include "kogrammar.h"
#include "scripts.h"
#include "structurereader.h"
#include <string.h>

using namespace grammartest;

namespace {

class KoGrammarTest : public GrammarTest {};

TEST_F(KoGrammarTest, NewGrammarHasARootAndNothingElse)
{
    int32 count = -1;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeCount(grammar, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ("Root node", NameOf(root));
    // Non-null markers show that the queries write null and do not merely leave the variables
    // alone.
    HSTRUCTURE start = (HSTRUCTURE)0x1;
    HSTRING name = (HSTRING)0x1;
    GrammarQueryStartNode(grammar, &start);
    GrammarQueryStartNodeName(grammar, &name);
    EXPECT_EQ(nullptr, start);
    EXPECT_EQ(nullptr, name);
    GrammarQueryName(grammar, &name);
    EXPECT_EQ(nullptr, name);
    UNIQUE_ID id = 0;
    StructureQueryUniqueId(root, &id);
    EXPECT_EQ(1u, id);
    GrammarCreateUniqueID(grammar, &id);
    // The root took 1, so the first id handed out is 2.
    EXPECT_EQ(2u, id);
    STRUCTURE_ELEMENT *alignment = nullptr;
    StructureQueryAlignmentElement(root, &alignment);
    EXPECT_EQ("Alignment", NameOf(alignment));
}

TEST_F(KoGrammarTest, HeaderSettersAnnounceRealChanges)
{
    Listen();
    struct Case {
        const char *what;
        std::function<RC()> set;
        int change;  // -1: nothing announced
    };
    // The cases build on one another, so their order matters: "same name" and "complete again"
    // repeat a value set before and must stay silent. An empty name for none counts as no change,
    // whereas the empty file name is announced.
    const Case cases[] = {
        {"empty name for none", [&] { return GrammarSetName(grammar, S("")); }, -1},
        {"name", [&] { return GrammarSetName(grammar, S("Format")); }, 1},
        {"same name", [&] { return GrammarSetName(grammar, S("Format")); }, -1},
        {"file extension", [&] { return GrammarSetFileExtension(grammar, S("bin, dat")); }, 2},
        {"uti", [&] { return GrammarSetUTI(grammar, S("public.data")); }, 3},
        {"author", [&] { return GrammarSetAuthor(grammar, S("me")); }, 4},
        {"email", [&] { return GrammarSetEmail(grammar, S("me@example.org")); }, 5},
        {"complete", [&] { return GrammarSetComplete(grammar, true); }, 6},
        {"complete again", [&] { return GrammarSetComplete(grammar, true); }, -1},
        {"description", [&] { return GrammarSetDescription(grammar, S("about")); }, 7},
        {"empty file name for none", [&] { return GrammarSetFileName(grammar, S("")); }, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        recorder.events.clear();
        ASSERT_EQ(RC_SUCCESS, c.set());
        std::vector<Event> expected;
        // One change gives a pair of events: true before it is made, false afterwards.
        if (c.change >= 0) expected = {{true, c.change, 0, nullptr}, {false, c.change, 0, nullptr}};
        EXPECT_EQ(expected, recorder.events);
    }
    // The texts read back as set.
    struct Stored {
        RC (*query)(HGRAMMAR, HSTRING *);
        const char *text;
    };
    const Stored stored[] = {
        {GrammarQueryName, "Format"},         {GrammarQueryFileExtension, "bin, dat"},
        {GrammarQueryUTI, "public.data"},     {GrammarQueryAuthor, "me"},
        {GrammarQueryEmail, "me@example.org"}, {GrammarQueryDescription, "about"},
    };
    for (const Stored &entry : stored) {
        SCOPED_TRACE(entry.text);
        HSTRING text = nullptr;
        ASSERT_EQ(RC_SUCCESS, entry.query(grammar, &text));
        EXPECT_STREQ(entry.text, text ? StringGetUTF8String(text) : "<none>");
    }
    bool complete = false;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryComplete(grammar, &complete));
    EXPECT_TRUE(complete);
    struct Extension {
        const char *text;
        bool has;
    };
    // Whole entries of "bin, dat" match, without the blank after the comma and with case
    // respected: "da" is just a beginning and "BIN" differs in case.
    for (const Extension &e : {Extension{"dat", true}, {"bin", true}, {"da", false}, {"BIN", false}}) {
        bool has = !e.has;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryHasFileExtension(grammar, S(e.text), &has));
        EXPECT_EQ(e.has, has) << e.text;
    }
    // A refusing listener stops the change before it is made.
    recorder.answer = RC_INVALID_CONTEXT;
    EXPECT_EQ(RC_INVALID_CONTEXT, GrammarSetName(grammar, S("Other")));
    HSTRING name = nullptr;
    GrammarQueryName(grammar, &name);
    EXPECT_STREQ("Format", StringGetUTF8String(name));
}

TEST_F(KoGrammarTest, SuspensionDeliversOneSummaryThatLosesNoChange)
{
    Listen();
    HSTRUCTURE s = AddStructure("S");
    static const RGBCOLOR red = {1.0f, 0.0f, 0.0f};
    struct Case {
        const char *what;
        std::function<void()> changes;
        bool deliver;
        std::vector<Event> delivered;
    };
    // While delivery is off the changes are merged into one pair. The later of name and author, 4,
    // is what remains; a comment, which alone gives 0, does not push out the rename, which stays
    // 18 with flags 9. The last case passes the recorder's address as a mere non-null value: the
    // summary names no element.
    const Case cases[] = {
        {"name then author", [&] { GrammarSetName(grammar, S("N")), GrammarSetAuthor(grammar, S("A")); }, true,
         {{true, 4, 0, nullptr}, {false, 4, 0, nullptr}}},
        {"without delivery", [&] { GrammarSetUTI(grammar, S("u")); }, false, {}},
        {"colour and elements combine their flags",
         [&] {
             // The three changes come out as one pair whose flags cover them all.
             StructureSetFillColor(s, &red);
             AddElement(s, ELEMENT_BINARY, "e", 1);
             StructureSetStrokeColor(s, &red);
         },
         true,
         {{true, 13, 6, nullptr}, {false, 13, 6, nullptr}}},
        {"a comment does not hide a rename",
         [&] {
             StructureSetName(s, S("T"));
             StructureSetComment(s, S("c"));
         },
         true,
         {{true, 18, 9, nullptr}, {false, 18, 9, nullptr}}},
        {"a comment alone is still a change", [&] { StructureSetComment(s, S("d")); }, true,
         {{true, 0, 0, nullptr}, {false, 0, 0, nullptr}}},
        {"a placed element goes without element",
         [&] { GrammarNotifyElementChanged(grammar, (STRUCTURE_ELEMENT *)&recorder); }, true,
         {{true, 15, 0, nullptr}, {false, 15, 0, nullptr}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(RC_SUCCESS, GrammarDisableChangeCallback(grammar));
        recorder.events.clear();
        c.changes();
        EXPECT_TRUE(recorder.events.empty());
        // With deliver false the collected change is dropped for good: the case after "without
        // delivery" starts afresh and reports 13, nothing of the uti's 3.
        ASSERT_EQ(RC_SUCCESS, GrammarEnableChangeCallback(grammar, c.deliver));
        EXPECT_EQ(c.delivered, recorder.events);
    }
    // Nested: only the outermost resumption delivers; an extra one is harmless.
    recorder.events.clear();
    GrammarDisableChangeCallback(grammar);
    GrammarDisableChangeCallback(grammar);
    GrammarSetComplete(grammar, true);
    // Suspensions are counted: two were made, so this one resumption leaves delivery off, and the
    // second one sends the pair.
    GrammarEnableChangeCallback(grammar, true);
    EXPECT_TRUE(recorder.events.empty());
    bool enabled = true;
    GrammarQueryChangeCallbackEnabled(grammar, &enabled);
    EXPECT_FALSE(enabled);
    GrammarEnableChangeCallback(grammar, true);
    EXPECT_EQ(2u, recorder.events.size());
    EXPECT_EQ(RC_SUCCESS, GrammarEnableChangeCallback(grammar, true));
    GrammarQueryChangeCallbackEnabled(grammar, &enabled);
    EXPECT_TRUE(enabled);
}

TEST_F(KoGrammarTest, MaskAndDoubleRegistration)
{
    HSTRUCTURE s = AddStructure("S");
    Listen();
    // A second registration of the same listener is kept, so each event arrives twice.
    Listen();
    // The mask acts on flags, not on delivery: change 12 still arrives, with flags 0 where
    // StartStructureFollowsItsNode sees 2, and the rename keeps its 9, which does not contain the
    // bit 2.
    ASSERT_EQ(RC_SUCCESS, GrammarSetChangeMask(grammar, 2));
    ASSERT_EQ(RC_SUCCESS, StructureSetDisabled(s, true));
    ASSERT_EQ(RC_SUCCESS, StructureSetName(s, S("T")));
    const std::vector<Event> twice = {{true, 12, 0, nullptr}, {true, 12, 0, nullptr}, {false, 12, 0, nullptr},
                                      {false, 12, 0, nullptr}, {true, 18, 9, nullptr}, {true, 18, 9, nullptr},
                                      {false, 18, 9, nullptr}, {false, 18, 9, nullptr}};
    EXPECT_EQ(twice, recorder.events);
    ASSERT_EQ(RC_SUCCESS, GrammarSetChangeMask(grammar, 0));
    // Removes one of the two registrations; the other still hears the next change, hence one pair.
    ASSERT_EQ(RC_SUCCESS, GrammarRemoveChangeCallback(grammar, Recorder::Callback, &recorder));
    recorder.events.clear();
    ASSERT_EQ(RC_SUCCESS, StructureSetComment(s, S("c")));
    const std::vector<Event> once = {{true, 0, 0, nullptr}, {false, 0, 0, nullptr}};
    EXPECT_EQ(once, recorder.events);
}

TEST_F(KoGrammarTest, StartStructureFollowsItsNode)
{
    HSTRUCTURE a = AddStructure("A");
    HSTRUCTURE b = AddStructure("B");
    Listen();
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, a));
    recorder.events.clear();
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, a));
    EXPECT_TRUE(recorder.events.empty());
    bool isStart = false;
    StructureQueryIsStartStructure(a, &isStart);
    EXPECT_TRUE(isStart);
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, nullptr));
    // The two announcements are nested: 9 opens, 12 opens and closes within it, then 9 closes. A
    // listener therefore has to cope with a before event that is not followed at once by its after
    // event.
    const std::vector<Event> cleared = {{true, 9, 2, nullptr}, {true, 12, 2, nullptr}, {false, 12, 2, nullptr},
                                        {false, 9, 2, nullptr}};
    EXPECT_EQ(cleared, recorder.events);
    // A name no node bears is kept beside the start structure.
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, b));
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNodeName(grammar, S("Later")));
    HSTRUCTURE start = nullptr;
    HSTRING name = nullptr;
    GrammarQueryStartNode(grammar, &start);
    EXPECT_EQ(b, start);
    GrammarQueryStartNodeName(grammar, &name);
    // The name query answers with the start structure's own name while there is one, so "Later"
    // does not show.
    EXPECT_EQ("B", std::string(StringGetUTF8String(name)));
    // A name that a node does bear moves the start from B to A.
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNodeName(grammar, S("A")));
    GrammarQueryStartNode(grammar, &start);
    EXPECT_EQ(a, start);
    // The start structure's node stays: a saved grammar needs its start.
    EXPECT_EQ(RC_INVALID_CONTEXT, GrammarDeleteNodeAtIndex(grammar, 0));
    GrammarQueryStartNode(grammar, &start);
    EXPECT_EQ(a, start);
    // Deleting it without asking (a caller that asked) clears the start structure.
    HSTRUCTURE root = nullptr;
    GrammarQueryRootNode(grammar, &root);
    // Goes through the root structure instead of the grammar, so the refusal above does not apply;
    // index 0 is A.
    ASSERT_EQ(RC_SUCCESS, StructureDropElementAtIndex(root, 0));
    GrammarQueryStartNode(grammar, &start);
    EXPECT_EQ(nullptr, start);
    // Two nodes of one name.
    HSTRUCTURE again = AddStructure("B");
    // B is still in the grammar, so the newcomer gets a suffix that keeps the names distinct.
    EXPECT_EQ("B-1", NameOf(again));
    // The removal passes the node's reference to the caller, so again can still be queried for its
    // element and then has to be destroyed by the test.
    EXPECT_EQ(RC_SUCCESS, GrammarRemoveLastNode(grammar));
    STRUCTURE_ELEMENT *element = nullptr;
    StructureQueryStructureElement(again, &element);
    StructureElementDestroy(element);  // the reference the removal handed over
    EXPECT_EQ(RC_SUCCESS, GrammarDeleteNodeAtIndex(grammar, 0));
    EXPECT_EQ(RC_OUT_OF_RANGE, GrammarRemoveLastNode(grammar));
}

TEST_F(KoGrammarTest, ScriptsAreKeptByKind)
{
    Listen();
    std::vector<HSCRIPT> scripts;
    for (SCRIPT_TYPE type : {SCRIPT_TYPE_GRAMMAR, SCRIPT_TYPE_GENERIC, SCRIPT_TYPE_FILE}) {
        HSCRIPT script = nullptr;
        ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
        ASSERT_EQ(RC_SUCCESS, ScriptSetType(script, type));
        ASSERT_EQ(RC_SUCCESS, GrammarAddScript(grammar, script));
        scripts.push_back(script);
    }
    HSCRIPT element = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&element));
    ScriptSetType(element, SCRIPT_TYPE_ELEMENT);
    recorder.events.clear();
    // An element script is refused, but only after the first event has gone out, so listeners get
    // a before event without an after event.
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarAddScript(grammar, element));
    const std::vector<Event> refused = {{true, 17, 0, nullptr}};
    EXPECT_EQ(refused, recorder.events);
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryScriptCount(grammar, &count));
    ASSERT_EQ(3, count);
    // The index runs by kind, generic, file, grammar, and not by the order of adding, which was
    // grammar, generic, file.
    const HSCRIPT order[] = {scripts[1], scripts[2], scripts[0]};
    for (int32 i = 0; i < 3; i++) {
        HSCRIPT script = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryScriptByIndex(grammar, i, &script));
        EXPECT_EQ(order[i], script) << i;
        UNIQUE_ID id = 0;
        ScriptQueryId(script, &id);
        HSCRIPT byId = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryScriptById(grammar, id, &byId));
        EXPECT_EQ(script, byId);
    }
    HSCRIPT none = (HSCRIPT)0x1;
    EXPECT_EQ(RC_OUT_OF_RANGE, GrammarQueryScriptByIndex(grammar, 3, &none));
    // An unknown id is answered with success and null, unlike an index out of range, so callers
    // must test the handle.
    ASSERT_EQ(RC_SUCCESS, GrammarQueryScriptById(grammar, 999, &none));
    EXPECT_EQ(nullptr, none);
    // A change of a script reaches the grammar's listeners.
    recorder.events.clear();
    ASSERT_EQ(RC_SUCCESS, ScriptSetSource(scripts[0], S("return 1")));
    ASSERT_GE(recorder.events.size(), 2u);
    EXPECT_EQ(16, recorder.events[0].change);
    ScriptDestroy(element);
    // These are the references made by ScriptCreate; the test gives them back itself although the
    // scripts were added to the grammar.
    for (HSCRIPT script : scripts) ScriptDestroy(script);
}

TEST_F(KoGrammarTest, CopyEqualsTheOriginalAndIsIndependent)
{
    ASSERT_EQ(RC_SUCCESS, GrammarSetName(grammar, S("Format")));
    // File gets a parent, a nested structure and a repeat count element, as links that the copy
    // must rebuild among its own structures.
    HSTRUCTURE base = AddStructure("Base");
    AddElement(base, ELEMENT_BINARY, "magic", 4);
    HSTRUCTURE file = AddStructure("File");
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(file, base, true));
    HSTRUCTURE body = AddNested(file, "Body");
    AddElement(body, ELEMENT_NUMBER, "size", 4);
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatCountElement(body, AddElement(file, ELEMENT_NUMBER, "count", 2)));
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, file));
    HGRAMMAR copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarCopy(&copy, grammar));
    int32 count = 0;
    GrammarQueryNodeCount(copy, &count);
    ASSERT_EQ(2, count);
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE original = nullptr, copied = nullptr;
        GrammarQueryNodeByIndex(grammar, i, &original);
        GrammarQueryNodeByIndex(copy, i, &copied);
        // Different handles with an equal comparison: the copy holds its own structures, not
        // references to the original's.
        EXPECT_NE(original, copied);
        EXPECT_EQ(0, StructureCompare(original, copied)) << i;
    }
    HSTRUCTURE copiedStart = nullptr, copiedFile = nullptr;
    GrammarQueryStartNode(copy, &copiedStart);
    GrammarQueryNodeByIndex(copy, 1, &copiedFile);
    // The copied start must lead to the copy's File; a link carried over would point into the
    // original grammar.
    EXPECT_EQ(copiedFile, copiedStart);
    HSTRING name = nullptr;
    GrammarQueryName(copy, &name);
    EXPECT_STREQ("Format", StringGetUTF8String(name));
    // Changing the copy leaves the original alone.
    ASSERT_EQ(RC_SUCCESS, StructureSetName(copiedFile, S("Other")));
    EXPECT_EQ("File", NameOf(file));
    EXPECT_NE(0, StructureCompare(file, copiedFile));
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(copy, nullptr));
}

TEST_F(KoGrammarTest, StructuresOutlivingTheirGrammarKeepItsRecord)
{
    HSTRUCTURE kept = AddStructure("Kept");
    HSTRUCTURE held = nullptr;
    // This extra reference keeps Kept alive when the grammar releases its own.
    ASSERT_EQ(RC_SUCCESS, StructureCreateReference(&held, kept, "Test", nullptr));
    HSTRUCTURE nested = AddNested(kept, "Inner");
    ASSERT_EQ(RC_SUCCESS, StructureSetParent(nested, AddStructure("Base"), true));
    ASSERT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    // The test has given up this handle; left in place, the fixture could use it again.
    grammar = nullptr;
    HGRAMMAR record = nullptr;
    // The grammar's handle can still be queried while a structure is held, but its contents have
    // been released, so code reaching a grammar through a structure must expect null from the
    // factory query.
    ASSERT_EQ(RC_SUCCESS, StructureQueryGrammar(held, &record));
    EXPECT_NE(nullptr, record);
    HSTRINGFACTORY factory = (HSTRINGFACTORY)0x1;
    GrammarQueryStringFactory(record, &factory);
    EXPECT_EQ(nullptr, factory) << "contents released";
    EXPECT_EQ(RC_SUCCESS, StructureDestroy(held, nullptr));  // the last holder: everything goes
}

// Header texts may be strings of the grammar's own factory; the grammar's
// release gives them back before it ends the factory (a use after free
// otherwise, caught by the sanitizer build).
TEST_F(KoGrammarTest, HeaderTextsFromTheGrammarsFactoryGoBeforeTheFactory)
{
    HSTRINGFACTORY factory = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryStringFactory(grammar, &factory));
    using Setter = RC (*)(HGRAMMAR, HSTRING);
    // All these setters are run, since a single text still held when the factory ends would be
    // released too late. A setter for a new header text belongs in this list. No node is called
    // "pooled", so the start name too is kept as a text.
    const Setter setters[] = {GrammarSetName,        GrammarSetFileExtension, GrammarSetUTI,
                              GrammarSetAuthor,      GrammarSetEmail,         GrammarSetDescription,
                              GrammarSetFileName,    GrammarSetStartNodeName};
    for (Setter set : setters) {
        HSTRING text = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, factory, "pooled"));
        EXPECT_EQ(RC_SUCCESS, set(grammar, text));
        StringDestroy(text);  // the grammar keeps the only reference
    }
    ASSERT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    grammar = nullptr;
}

}  // namespace

namespace {

// The fixture grammar with links of every kind, read from the test data.
class Referrers : public ::testing::Test {
protected:
    // A failing assertion ends SetUp early, and gtest then skips the test body, so a failed read
    // does not run the queries on half a grammar.
    void SetUp() override
    {
        ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
        HSTRING path = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&path, nullptr, BYTELOUPE_TEST_DATA "/grammars/references.grammar"));
        char version[GRAMMAR_VERSION_BUFFER_SIZE];
        RC rc = GrammarReadFromFile(grammar, version, path, nullptr, false);
        // Given back before rc is checked, because a failing assertion returns at once and would
        // leak the path.
        StringDestroy(path);
        ASSERT_EQ(RC_SUCCESS, rc);
        // Every link resolved: no structure made up for a name not found.
        int32 count = 0;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryNodeCount(grammar, &count));
        // The seven are Target, Item, Piece, File, Base, Derived and Free; a structure made up for
        // an unresolved name would add an eighth.
        ASSERT_EQ(7, count);
    }
    void TearDown() override { EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr)); }

    static std::string Name(HSTRUCTURE structure)
    {
        HSTRING name = nullptr;
        StructureQueryName(structure, &name);
        const char *text = nullptr;
        StringQueryUTF8String(name, &text);
        return text ? text : "";
    }
    // The element at a path of names from the top level: {"File", "Inner", "Size"}.
    STRUCTURE_ELEMENT *At(std::initializer_list<const char *> path)
    {
        HSTRUCTURE structure = nullptr;
        GrammarQueryRootNode(grammar, &structure);
        STRUCTURE_ELEMENT *element = nullptr;
        for (const char *name : path) {
            int32 count = 0;
            StructureQueryElementCount(structure, &count);
            // Reset on each level, so a missing name gives null and not the element found one
            // level higher.
            element = nullptr;
            for (int32 i = 0; i < count && !element; i++) {
                STRUCTURE_ELEMENT *candidate = nullptr;
                HSTRING candidateName = nullptr;
                const char *text = nullptr;
                StructureQueryElementByIndex(structure, i, &candidate);
                StructureElementQueryName(candidate, &candidateName);
                StringQueryUTF8String(candidateName, &text);
                if (text && strcmp(text, name) == 0) element = candidate;
            }
            if (!element) return nullptr;
            // Also runs after the last name, where the element may be a plain number; what it
            // yields is not used then.
            StructureElementStructureQueryStructure(element, &structure);
        }
        return element;
    }
    // "Enclosing.name kind" for each referrer of target.
    std::vector<std::string> Referring(STRUCTURE_ELEMENT *target)
    {
        // Filled by the query and released here after the entries have been turned into text.
        DYNAMIC_ARRAY found;
        std::vector<std::string> lines;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryReferrers(grammar, target, &found));
        for (uint64 i = 0; i < found.count; i++) {
            const GRAMMAR_REFERRER &referrer = ((GRAMMAR_REFERRER *)found.data)[i];
            HSTRUCTURE enclosing = nullptr;
            HSTRING name = nullptr;
            const char *text = nullptr;
            StructureElementQueryEnclosingStructure(referrer.from, &enclosing);
            StructureElementQueryName(referrer.from, &name);
            StringQueryUTF8String(name, &text);
            // A top-level structure's element has no enclosing structure.
            const std::string prefix = enclosing ? Name(enclosing) + "." : "";
            lines.push_back(prefix + (text ? text : "") + " " + std::to_string(int(referrer.kind)));
        }
        DynamicArrayRelease(&found);
        return lines;
    }

    HGRAMMAR grammar = nullptr;
};

TEST_F(Referrers, EveryLinkKindIsFoundAndNoneFromInsideTheTarget)
{
    struct Case {
        std::initializer_list<const char *> target;
        std::vector<std::string> referrers;
    };
    // Kinds are written as the numbers of their enumerators, so the expectations survive a
    // renumbering; the leading blank matches the lines of Referring.
    const std::string structure = " " + std::to_string(GRAMMAR_REFERENCE_STRUCTURE);
    const std::string extends = " " + std::to_string(GRAMMAR_REFERENCE_EXTENDS);
    const std::string consists = " " + std::to_string(GRAMMAR_REFERENCE_CONSISTS_OF);
    const std::string repeat = " " + std::to_string(GRAMMAR_REFERENCE_REPEAT);
    const std::string target = " " + std::to_string(GRAMMAR_REFERENCE_OFFSET_TARGET);
    const std::string size = " " + std::to_string(GRAMMAR_REFERENCE_OFFSET_SIZE);
    const std::string relative = " " + std::to_string(GRAMMAR_REFERENCE_OFFSET_RELATIVE);
    const std::string derived = " " + std::to_string(GRAMMAR_REFERENCE_DERIVED);
    // A structure is asked for together with all it contains, and links starting inside it are
    // left out. File is therefore referred to by Item, whose repeat count is File.Count, but not
    // by its own Pointer, which uses File.Inner.Size. For Free the link from Free.Back is internal
    // and the list is empty, while Free.Length alone has it. The lists are compared in order.
    const Case cases[] = {
        {{"Target"}, {"File.Pointer" + target}},
        {{"Target", "t1"}, {}},
        {{"Item"}, {"File.Items" + structure}},
        {{"Piece"}, {"Item" + consists}},
        {{"File", "Count"}, {"Item" + repeat}},
        {{"File", "Inner", "Size"}, {"File.Pointer" + size}},
        // Inside a structure: its elements' links count, its own elements' do not.
        {{"File", "Inner"}, {"File.Pointer" + size}},
        {{"File"}, {"Item" + repeat}},
        {{"Base"}, {"Derived" + extends, "Derived.b1" + derived, "Derived.b2" + derived}},
        {{"Base", "b1"}, {"Derived.b1" + derived}},
        {{"Derived"}, {"File.Tail" + structure}},
        {{"Derived", "d1"}, {}},
        {{"Free"}, {}},
        {{"Free", "Length"}, {"Free.Back" + size}},
    };
    for (const Case &c : cases) {
        std::string path;
        for (const char *name : c.target) path += std::string("/") + name;
        SCOPED_TRACE(path);
        STRUCTURE_ELEMENT *element = At(c.target);
        ASSERT_NE(nullptr, element);
        EXPECT_EQ(c.referrers, Referring(element));
    }
    DYNAMIC_ARRAY found;
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarQueryReferrers(grammar, nullptr, &found));
    EXPECT_EQ(RC_INVALID_PARAMETER, GrammarQueryReferrers(nullptr, At({"File"}), &found));
}

}  // namespace
