/*
 * Exercises the element module through its C functions, with a made-up structure in place of a
 * real grammar. For each test the fixture swaps the module's table of structure hooks for lambdas
 * that work on FakeStructure objects, so a call goes from the setter under test into the hooks and
 * the element's change callback. Both append to one shared list of announcements, which tests
 * clear after their setup and then compare with the expected order. Elements made through the
 * fixture are kept newest first and released at the end, after a check that each is back to one
 * reference with no weak links or referrers. Much of the rest works on a parent and a child,
 * setting a value on one and reading the value in effect on the other.
 */
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "element.h"

namespace {

// ---------------------------------------------------------------- helpers

struct Text {
    // Given back by the destructor, so a handle taken from a temporary Text is good only until the
    // end of the full expression that made it.
    HSTRING string = nullptr;
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns from its function
    // and cannot be used in a constructor.
    explicit Text(const char *utf8) { EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, utf8)); }
    ~Text() { StringDestroy(string); }
    // Lets Text("d") stand directly where an HSTRING argument is wanted; the string then lives
    // until that call has returned.
    operator HSTRING() const { return string; }
};

// A null handle becomes a visible marker, so a missing string differs from an empty one and can be
// printed when a check fails.
std::string Utf8(HSTRING string) { return string ? StringGetUTF8String(string) : "<null>"; }

// Every announcement in order, from the fake grammar, the fake structure's
// listener and the element callbacks.
std::vector<std::string> announcements;

// Writes lines such as "element before 34". The element itself is not recorded, so a test that
// watched two elements at once could not tell their lines apart.
RC RecordElementChange(STRUCTURE_ELEMENT *, bool before, STRUCTURE_ELEMENT_CHANGE change)
{
    announcements.push_back(std::string("element ") + (before ? "before " : "after ") + std::to_string(change));
    return RC_SUCCESS;
}

// Records first and refuses afterwards, so the list still shows that the announcement reached the
// element. An after announcement would be accepted, which lets a test notice one that should not
// have come.
RC RefuseBefore(STRUCTURE_ELEMENT *element, bool before, STRUCTURE_ELEMENT_CHANGE change)
{
    RecordElementChange(element, before, change);
    return before ? RC_INVALID_CONTEXT : RC_SUCCESS;
}

// A stand-in for a structure of a grammar: the element module reaches it only
// through its hooks. Refuses structure change 0 as a real structure does.
struct FakeStructure {
    // Owned by the fake: created here, replaced by the setName hook and destroyed with the object.
    HSTRING name = nullptr;
    FakeStructure() { StringCreateFromUtf8String(&name, nullptr, "S"); }
    ~FakeStructure() { StringDestroy(name); }
    // Null means a structure that belongs to no grammar, which the editable test relies on.
    HGRAMMAR grammar = nullptr;
    // The position in this list is the index that the queryElementIndex hook reports.
    std::vector<STRUCTURE_ELEMENT *> elements;  // not counted
    // Null marks the outermost structure, where a walk outwards ends.
    FakeStructure *enclosing = nullptr;
    STRUCTURE_ELEMENT *own = nullptr;  // its structure element
    bool topLevel = false;
    // Handed out by the queryRepeatMin hook as the minimum of a structure element. Tests set it to
    // something other than 1 to tell it from the default.
    int64 repeatMin = 1;
};

// A structure handle in these tests is just the address of a FakeStructure. It may go only to code
// that reaches structures through the hooks, because a real structure function would read it with
// the wrong layout.
FakeStructure *Fake(HSTRUCTURE structure) { return reinterpret_cast<FakeStructure *>(structure); }
HSTRUCTURE Handle(FakeStructure *structure) { return reinterpret_cast<HSTRUCTURE>(structure); }

// Stands for both listeners of a structure, the grammar and the structure's own. A fill colour
// change arrives as 38 and gives "grammar before 38", "structure before 38" and later "structure
// after 38", "grammar after 38". Which structure was meant is not recorded.
RC FakeNotify(HSTRUCTURE, STRUCTURE_CHANGE change, bool before)
{
    // Refused codes leave no line in the list, so a setter whose change translates to 0 fails here
    // with RC_OUT_OF_RANGE instead of passing unnoticed.
    if (change < 1 || change > 40) return RC_OUT_OF_RANGE;
    const std::string code = std::to_string((int)change);
    if (before) {
        announcements.push_back("grammar before " + code);
        announcements.push_back("structure before " + code);
    } else {
        // The reverse of the order above, so that the after lines close the before lines like
        // brackets.
        announcements.push_back("structure after " + code);
        announcements.push_back("grammar after " + code);
    }
    return RC_SUCCESS;
}

// Global because the hook that hands it out is a plain function pointer and can carry no state of
// its own. It is valid only between SetUp and TearDown.
HLOGSRC fakeLogSource = nullptr;

// The lambdas capture nothing, which is what lets them convert to the function pointers of the
// table. What they need comes from the structure handle or from a global.
ELEMENT_STRUCTURE_HOOKS FakeHooks()
{
    // Value initialisation leaves each hook that is not assigned below as null.
    ELEMENT_STRUCTURE_HOOKS hooks = {};
    hooks.notifyChangeBefore = [](HSTRUCTURE s, STRUCTURE_CHANGE c) { return FakeNotify(s, c, true); };
    hooks.notifyChangeAfter = [](HSTRUCTURE s, STRUCTURE_CHANGE c) { return FakeNotify(s, c, false); };
    // Hands out the structure's own string without a new reference, so the caller must not destroy
    // it and must not keep it past a rename.
    hooks.queryName = [](HSTRUCTURE s, HSTRING *out) -> RC {
        *out = Fake(s)->name;
        return RC_SUCCESS;
    };
    // The structure keeps a copy, so the caller still owns the string it passed in. That is why
    // tests can rename with a temporary Text.
    hooks.setName = [](HSTRUCTURE s, HSTRING name) -> RC {
        StringDestroy(Fake(s)->name);
        return StringCreateCopy(&Fake(s)->name, name);
    };
    // Asks the element module for each name instead of keeping names here, so a rename is seen at
    // once. No match is a success with null, and among equal names the last one in the list wins.
    hooks.queryElementByName = [](HSTRUCTURE s, HSTRING name, STRUCTURE_ELEMENT **out) -> RC {
        *out = nullptr;
        for (STRUCTURE_ELEMENT *element : Fake(s)->elements) {
            HSTRING own = nullptr;
            StructureElementQueryName(element, &own);
            // Elements without a name are passed over; comparing their null handle would make no
            // sense.
            if (own && StringCompare(own, name) == 0) *out = element;
        }
        return RC_SUCCESS;
    };
    hooks.queryGrammar = [](HSTRUCTURE s, HGRAMMAR *out) -> RC {
        *out = Fake(s)->grammar;
        return RC_SUCCESS;
    };
    hooks.queryIsTopLevel = [](HSTRUCTURE s, bool *out) -> RC {
        *out = Fake(s)->topLevel;
        return RC_SUCCESS;
    };
    // An element that is not in the list gives -1 with RC_SUCCESS, so it is up to the caller to
    // notice the negative index. The index path test uses this by removing an element from the
    // list.
    hooks.queryElementIndex = [](HSTRUCTURE s, STRUCTURE_ELEMENT *element, int32 *out) -> RC {
        *out = -1;
        for (size_t i = 0; i < Fake(s)->elements.size(); i++)
            if (Fake(s)->elements[i] == element) *out = (int32)i;
        return RC_SUCCESS;
    };
    hooks.queryStructureElement = [](HSTRUCTURE s, STRUCTURE_ELEMENT **out) -> RC {
        *out = Fake(s)->own;
        return RC_SUCCESS;
    };
    // For the outermost structure this casts a null pointer, so the caller receives a null handle.
    hooks.queryEnclosingStructure = [](HSTRUCTURE s, HSTRUCTURE *out) -> RC {
        *out = Handle(Fake(s)->enclosing);
        return RC_SUCCESS;
    };
    // Only a plain number is ever answered; text and expression are set to null. All three outputs
    // are written without a check, so the caller has to pass all three.
    hooks.queryRepeatMin = [](HSTRUCTURE s, int64 *number, HSTRING *text, HEXPEVAL *expression) -> RC {
        *number = Fake(s)->repeatMin;
        *text = nullptr;
        *expression = nullptr;
        return RC_SUCCESS;
    };
    // Ignores the grammar handle, which is why a test may use any non-null pointer as its grammar.
    hooks.grammarQueryLogSrc = [](HGRAMMAR, HLOGSRC *out) -> RC {
        *out = fakeLogSource;
        return RC_SUCCESS;
    };
    return hooks;
}

// Installs the fake structure hooks for one test and checks the element
// records it registers come back to their creation counts.
class ElementTest : public ::testing::Test {
protected:
    // The table in force has to be read before the fake one replaces it, or TearDown would have
    // nothing to put back.
    void SetUp() override
    {
        // The list is global and still holds the lines of the test that ran before.
        announcements.clear();
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryStructureHooks(&previousHooks));
        ELEMENT_STRUCTURE_HOOKS hooks = FakeHooks();
        StructureElementSetStructureHooks(&hooks);
        ASSERT_EQ(RC_SUCCESS, LogSrcCreate(&fakeLogSource));
    }
    // Releases the elements while the fake hooks and the log source are still in place, because
    // the release may call back into them. A reference, weak link or referrer that a test forgot
    // to give back shows up here as a wrong count.
    void TearDown() override
    {
        // Newest first matters for the counts: a child made after its parent is released before
        // it, gives up its weak link, and so the parent is found with a weak count of 0.
        for (STRUCTURE_ELEMENT *element : owned) {
            EXPECT_EQ(1, element->referenceCount);
            EXPECT_EQ(0, element->weakReferenceCount);
            EXPECT_EQ(0, element->referrerCount);
            EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(element));
        }
        // Later tests in this process find the structure module's table again.
        StructureElementSetStructureHooks(&previousHooks);
        LogSrcDestroy(fakeLogSource);
        fakeLogSource = nullptr;
    }
    // The table found by SetUp, held for the length of one test.
    ELEMENT_STRUCTURE_HOOKS previousHooks = {};
    // A new element released at the end of the test; elements made later are
    // released first, so children go before their parents.
    STRUCTURE_ELEMENT *Make(STRUCTURE_ELEMENT_TYPE kind, const char *name = nullptr, bool defaults = true)
    {
        STRUCTURE_ELEMENT *element = nullptr;
        // The temporary Text lives until the create call has returned. The cast gives both
        // branches of the conditional the same type, which a Text beside nullptr would not have.
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind, name ? (HSTRING)Text(name) : nullptr, defaults));
        // Insertion at the front is what puts children before their parents in TearDown.
        owned.insert(owned.begin(), element);
        return element;
    }
    // Gives the child its parent's kind and no defaults. With defaults it would start with values
    // of its own, and these would hide what it should inherit.
    STRUCTURE_ELEMENT *Child(STRUCTURE_ELEMENT *parent, const char *name = nullptr)
    {
        STRUCTURE_ELEMENT *child = Make(parent->data.type, name, false);
        EXPECT_EQ(RC_SUCCESS, StructureElementSetParent(child, parent, true));
        return child;
    }
    // Links both sides: the list serves the hooks that look up by name or index, while the handle
    // stored in the element leads its setters to the structure's listeners. Returns void so that
    // ASSERT_EQ can be used; a failure there leaves only this helper, not the test.
    void Enclose(STRUCTURE_ELEMENT *element, FakeStructure *structure)
    {
        structure->elements.push_back(element);
        ASSERT_EQ(RC_SUCCESS, StructureElementSetEnclosingStructure(element, Handle(structure)));
    }
    // Newest element first. A test that creates an element by other means either inserts it at the
    // front here or releases it itself, never both.
    std::vector<STRUCTURE_ELEMENT *> owned;
};

// The value comes with one reference. Callers pass it to the minimum and maximum setters without
// destroying it afterwards, but destroy it themselves after StructureElementAddFixedValue.
HVALUE Number(int64 number)
{
    HVALUE value = nullptr;
    EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
    EXPECT_EQ(RC_SUCCESS, ValueSetNumberSigned(value, number));
    return value;
}

// The marker -999 means that there was no value or that the number could not be read. The settings
// table uses it as the default text of minimum and maximum, so no test value may be -999.
int64 NumberOf(HVALUE value)
{
    int64 number = -999;
    if (value) ValueQueryNumberSigned(value, &number);
    return number;
}

// Rounds to one decimal, so two colours that differ by less than that can give the same text. The
// test colours use 0, 0.5 and 1, which stay distinct.
std::string ColorText(const RGBCOLOR *color)
{
    char text[64];
    snprintf(text, sizeof(text), "%.1f,%.1f,%.1f", color->red, color->green, color->blue);
    return text;
}

// ---------------------------------------------------------------- settings and inheritance

// One inheritable setting: how to give an element its own value, how to read
// the value in effect as text, and the Derived query (null where none exists).
struct Setting {
    // Shown when a check fails, and also compared by the loop to single out the "disabled" entry.
    const char *name;
    // What the query below gives when neither the element nor its parent has a value.
    std::string defaultText;
    std::function<RC(STRUCTURE_ELEMENT *, int)> set;  // variant 1 or 2
    // Turns each kind of value into text, so one loop can compare booleans, numbers, colours,
    // scripts and lists alike.
    std::function<std::string(STRUCTURE_ELEMENT *)> query;
    // Null for comment, description, disabled, unused and script; the loop then skips its checks
    // on the derived flag.
    RC (*derived)(STRUCTURE_ELEMENT *, bool *);
};

// An entry has to keep two rules for the loop to work: variant 1 must read differently from the
// default, and variant 2 differently from variant 1. Variant 2 may equal the default, as with
// "must match", where the parent reads 1 and the child's own value reads 0. The repeat minimum
// gives 3 and 4, the maximum 21 and 22, the length 2 and 4.
std::vector<Setting> Settings()
{
    // Static storage lets the lambdas use the array without capturing it, also after this function
    // has returned. The variant number is the index; entry 0 is black, which equals the default
    // stroke colour and so could not serve as variant 1.
    static const RGBCOLOR colors[] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    return {
        {"comment", "<null>", [](STRUCTURE_ELEMENT *e, int v) { return StructureElementSetComment(e, Text(v == 1 ? "c1" : "c2")); },
         [](STRUCTURE_ELEMENT *e) { HSTRING t = nullptr; StructureElementQueryComment(e, &t); return Utf8(t); }, nullptr},
        {"description", "<null>", [](STRUCTURE_ELEMENT *e, int v) { return StructureElementSetDescription(e, Text(v == 1 ? "d1" : "d2")); },
         [](STRUCTURE_ELEMENT *e) { HSTRING t = nullptr; StructureElementQueryDescription(e, &t); return Utf8(t); }, nullptr},
        {"disabled", "0", [](STRUCTURE_ELEMENT *e, int v) { return v == 1 ? StructureElementSetDisabled(e, true) : RC_SUCCESS; },
         [](STRUCTURE_ELEMENT *e) { bool b = false; StructureElementQueryDisabled(e, &b); return std::to_string(b); }, nullptr},
        {"unused", "0", [](STRUCTURE_ELEMENT *e, int v) {
             RC rc = StructureElementSetUnused(e, true);  // false alone equals the stored value
             // Variant 2 ends with an own "no" that hides the parent's "yes", which is what the
             // loop looks for.
             return rc == RC_SUCCESS && v == 2 ? StructureElementSetUnused(e, false) : rc; },
         [](STRUCTURE_ELEMENT *e) { bool b = false; StructureElementQueryUnused(e, &b); return std::to_string(b); }, nullptr},
        {"must match", "0", [](STRUCTURE_ELEMENT *e, int v) { return StructureElementSetMustMatch(e, v == 1); },
         [](STRUCTURE_ELEMENT *e) { bool b = false; StructureElementQueryMustMatch(e, &b); return std::to_string(b); },
         StructureElementQueryMustMatchDerived},
        {"minimum value", "-999", [](STRUCTURE_ELEMENT *e, int v) { return StructureElementSetMinValue(e, Number(v * 10)); },
         [](STRUCTURE_ELEMENT *e) { HVALUE x = nullptr; StructureElementQueryMinValue(e, &x); return std::to_string(NumberOf(x)); },
         StructureElementQueryMinValueDerived},
        {"maximum value", "-999", [](STRUCTURE_ELEMENT *e, int v) { return StructureElementSetMaxValue(e, Number(v * 100)); },
         [](STRUCTURE_ELEMENT *e) { HVALUE x = nullptr; StructureElementQueryMaxValue(e, &x); return std::to_string(NumberOf(x)); },
         StructureElementQueryMaxValueDerived},
        {"fixed values", "0", [](STRUCTURE_ELEMENT *e, int v) {
             HVALUE value = Number(v);
             RC rc = StructureElementAddFixedValue(e, value);
             // The caller's reference goes at once. The value is still read back later, so the
             // element must not depend on this one.
             ValueDestroy(value);
             return rc; },
         [](STRUCTURE_ELEMENT *e) {
             int32 count = 0;
             StructureElementQueryFixedValueCount(e, &count);
             HVALUE first = nullptr;
             if (count) StructureElementQueryFixedValueByIndex(e, 0, &first);
             // Puts the count and the first value into one text: an empty list gives "0", a list
             // holding only 2 gives "1:2". Parent and child both have one entry, so the count
             // alone could not tell them apart.
             return std::to_string(count) + (first ? ":" + std::to_string(NumberOf(first)) : ""); },
         StructureElementQueryFixedValuesDerived},
        {"stroke colour", "0.0,0.0,0.0", [](STRUCTURE_ELEMENT *e, int v) { return StructureElementSetStrokeColor(e, &colors[v]); },
         [](STRUCTURE_ELEMENT *e) { const RGBCOLOR *c = nullptr; StructureElementQueryStrokeColor(e, &c); return ColorText(c); },
         StructureElementQueryStrokeColorDerived},
        {"fill colour", "1.0,1.0,1.0", [](STRUCTURE_ELEMENT *e, int v) { return StructureElementSetFillColor(e, &colors[v]); },
         [](STRUCTURE_ELEMENT *e) { const RGBCOLOR *c = nullptr; StructureElementQueryFillColor(e, &c); return ColorText(c); },
         StructureElementQueryFillColorDerived},
        {"script", "<null>", [](STRUCTURE_ELEMENT *e, int v) {
             // The two variants are told apart by script name, since the handles differ on every
             // run.
             HSCRIPT script = nullptr;
             ScriptCreate(&script);
             ScriptSetName(script, Text(v == 1 ? "s1" : "s2"));
             RC rc = StructureElementSetScript(e, script);
             ScriptDestroy(script);
             return rc; },
         [](STRUCTURE_ELEMENT *e) {
             HSCRIPT s = nullptr;
             StructureElementQueryScript(e, &s);
             // Stays null when there is no script, and Utf8 turns that into the default text.
             HSTRING name = nullptr;
             if (s) ScriptQueryName(s, &name);
             return Utf8(name); },
         nullptr},
        {"repeat minimum", "1", [](STRUCTURE_ELEMENT *e, int v) { return StructureElementSetRepeatMin(e, v + 2, nullptr); },
         [](STRUCTURE_ELEMENT *e) { int64 n = 0; StructureElementQueryRepeatMin(e, &n, nullptr, nullptr); return std::to_string(n); },
         StructureElementQueryRepeatMinDerived},
        {"repeat maximum", "1", [](STRUCTURE_ELEMENT *e, int v) { return StructureElementSetRepeatMax(e, v + 20, nullptr); },
         [](STRUCTURE_ELEMENT *e) { int64 n = 0; StructureElementQueryRepeatMax(e, &n, nullptr, nullptr); return std::to_string(n); },
         StructureElementQueryRepeatMaxDerived},
        {"length", "0", [](STRUCTURE_ELEMENT *e, int v) { return StructureElementSetLength(e, v * 2, nullptr, LENGTH_UNIT_BYTES); },
         [](STRUCTURE_ELEMENT *e) { int64 n = 0; StructureElementQueryLength(e, &n, nullptr, nullptr); return std::to_string(n); },
         StructureElementQueryLengthDerived},
    };
}

// Takes three states in turn for each setting: nothing set, set on the parent only, and set on
// both. For the minimum value the child reads -999, then the parent's 10, then its own 20, while
// the parent stays at 10 throughout.
TEST_F(ElementTest, EverySettingAnswersOwnInheritedOrDefault)
{
    for (const Setting &setting : Settings()) {
        SCOPED_TRACE(setting.name);
        // Made without defaults, because a number created with them already has a length of 1 and
        // the default text of 0 would not match.
        STRUCTURE_ELEMENT *parent = Make(ELEMENT_NUMBER, "p", false);
        STRUCTURE_ELEMENT *child = Child(parent, "c");
        STRUCTURE_ELEMENT *orphan = Make(ELEMENT_NUMBER, "o", false);
        // Starts as true so that the false expected below can only come from the query.
        bool derived = true;
        EXPECT_EQ(setting.defaultText, setting.query(orphan));
        EXPECT_EQ(setting.defaultText, setting.query(child));
        if (setting.derived) {
            ASSERT_EQ(RC_SUCCESS, setting.derived(orphan, &derived));
            // Without a parent nothing counts as derived, even though the element has no value of
            // its own either.
            EXPECT_FALSE(derived);
        }

        ASSERT_EQ(RC_SUCCESS, setting.set(parent, 1));
        std::string inherited = setting.query(parent);
        // Guards the checks that follow: if variant 1 read like the default, the child could
        // appear to inherit without doing so.
        EXPECT_NE(setting.defaultText, inherited);
        EXPECT_EQ(inherited, setting.query(child));
        if (setting.derived) {
            ASSERT_EQ(RC_SUCCESS, setting.derived(child, &derived));
            EXPECT_TRUE(derived);
        }

        ASSERT_EQ(RC_SUCCESS, setting.set(child, 2));
        // Variant 2 of "disabled" leaves the child untouched, so the child still reads the
        // parent's 1 and the checks below would fail.
        if (setting.defaultText == "0" && std::string(setting.name) == "disabled") continue;  // no own flag
        EXPECT_NE(inherited, setting.query(child));
        // Setting the child must not write through to the parent.
        EXPECT_EQ(inherited, setting.query(parent));
        if (setting.derived) {
            ASSERT_EQ(RC_SUCCESS, setting.derived(child, &derived));
            EXPECT_FALSE(derived);
        }
    }
}

// Splits the functions into those that treat a null element as the end of the inheritance chain
// and answer the default, and those that refuse it with RC_INVALID_PARAMETER.
TEST_F(ElementTest, NullElementAnswersDefaultsWhereAllowed)
{
    bool flag = true;
    HVALUE value = Number(1);
    // Preset to a real handle, so that the null expected later proves that the query wrote its
    // output.
    HVALUE found = value;
    int32 count = 7;
    const RGBCOLOR *color = nullptr;
    // A non-null marker that is only compared and never followed; the query has to replace it with
    // null.
    HSCRIPT script = (HSCRIPT)1;
    HRESULTMODIFIER modifier = (HRESULTMODIFIER)1;
    EXPECT_EQ(RC_SUCCESS, StructureElementQueryUnused(nullptr, &flag));
    EXPECT_FALSE(flag);
    // Set back to true, since the query before has just made it false and the next result would
    // prove nothing.
    flag = true;
    EXPECT_EQ(RC_SUCCESS, StructureElementQueryMustMatch(nullptr, &flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(RC_SUCCESS, StructureElementQueryMinValue(nullptr, &found));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(RC_SUCCESS, StructureElementQueryFixedValueCount(nullptr, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(RC_SUCCESS, StructureElementQueryFillColor(nullptr, &color));
    // The white fill comes from a record that belongs to no element, so callers get a readable
    // colour and not a null pointer.
    EXPECT_EQ("1.0,1.0,1.0", ColorText(color));
    EXPECT_EQ(RC_SUCCESS, StructureElementQueryScript(nullptr, &script));
    EXPECT_EQ(nullptr, script);
    EXPECT_EQ(RC_SUCCESS, StructureElementQueryResultModifier(nullptr, &modifier));
    EXPECT_EQ(nullptr, modifier);

    // Everything else refuses a null element.
    HSTRING text = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementQueryComment(nullptr, &text));
    // Disabled refuses a null element although the similar query for unused accepts one.
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementQueryDisabled(nullptr, &flag));
    // The value query accepts null but its derived query does not, so the two cannot be called
    // alike without a check.
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementQueryMustMatchDerived(nullptr, &flag));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementSetMustMatch(nullptr, true));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementSetName(nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementSetType(nullptr, ELEMENT_BINARY));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementDestroy(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementAddFixedValue(nullptr, value));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementSetLengthDerived(nullptr, true));
    // From here on the element is real and the other argument is null, which is refused with the
    // same code.
    STRUCTURE_ELEMENT *element = Make(ELEMENT_NUMBER);
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementSetName(element, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementHasSameType(element, nullptr, &flag));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementAddFixedValue(element, nullptr));
    ValueDestroy(value);
}

TEST_F(ElementTest, DerivedSettersFollowTheirRules)
{
    STRUCTURE_ELEMENT *parent = Make(ELEMENT_NUMBER, "p");
    STRUCTURE_ELEMENT *child = Child(parent, "c");
    // Only the child is watched; changes made to the parent through its own setters leave no line
    // from this callback.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(child, nullptr, nullptr, RecordElementChange));

    // Must match false is own and wins over the parent's true.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(parent, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(child, false));
    bool flag = true;
    StructureElementQueryMustMatch(child, &flag);
    EXPECT_FALSE(flag);

    // Disabled set is the element's own, as unused is: "no" over a disabled
    // parent enables the derived element; made derived again, it follows.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetDisabled(parent, true));
    StructureElementQueryDisabled(child, &flag);
    EXPECT_TRUE(flag);
    announcements.clear();
    ASSERT_EQ(RC_SUCCESS, StructureElementSetDisabled(child, false));
    StructureElementQueryDisabled(child, &flag);
    EXPECT_FALSE(flag);
    // The child is in no structure, so only the two element lines appear, without those of grammar
    // and structure.
    EXPECT_EQ((std::vector<std::string>{"element before 2", "element after 2"}), announcements);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetDisabledDerived(child, true));
    StructureElementQueryDisabled(child, &flag);
    EXPECT_TRUE(flag);

    // Unused set is the element's own, also where it equals the inherited
    // value (a grammar file's "no" over its base element's "yes"); set again
    // to the same, nothing happens.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUnused(parent, true));
    announcements.clear();
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUnused(child, false));
    EXPECT_EQ((std::vector<std::string>{"element before 48", "element after 48"}), announcements);
    StructureElementQueryUnused(child, &flag);
    EXPECT_FALSE(flag);
    announcements.clear();
    // The child already has an own "no", so neither value nor ownership would change.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUnused(child, false));
    EXPECT_TRUE(announcements.empty());
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUnused(child, true));
    EXPECT_EQ((std::vector<std::string>{"element before 48", "element after 48"}), announcements);
    // Made derived again, it follows its base element; made own, it keeps
    // the value in effect.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUnused(parent, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUnusedDerived(child, true));
    StructureElementQueryUnused(child, &flag);
    EXPECT_FALSE(flag);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUnused(parent, true));
    // Captures the value in effect at this moment, the parent's "yes". When the parent goes back
    // to "no" on the next line, the child still reads true.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUnusedDerived(child, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUnused(parent, false));
    StructureElementQueryUnused(child, &flag);
    EXPECT_TRUE(flag);

    // An inherited colour made own: the inner setter nests inside.
    const RGBCOLOR red = {1, 0, 0};
    ASSERT_EQ(RC_SUCCESS, StructureElementSetFillColor(parent, &red));
    announcements.clear();
    // The outer call announces 34, then copies the inherited colour through the ordinary setter,
    // which announces 34 again inside it. A listener therefore sees two nested pairs for one
    // change.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetFillColorDerived(child, false));
    EXPECT_EQ((std::vector<std::string>{"element before 34", "element before 34", "element after 34",
                                        "element after 34"}),
              announcements);
    const RGBCOLOR *color = nullptr;
    StructureElementQueryFillColor(child, &color);
    // Compares addresses, because the parent's record holds the same red and the text alone would
    // not show whose colour was returned.
    EXPECT_EQ(&child->fillColor, color);
    EXPECT_EQ("1.0,0.0,0.0", ColorText(color));

    // Same colour again, or clearing an inherited one: no announcement.
    announcements.clear();
    ASSERT_EQ(RC_SUCCESS, StructureElementSetFillColor(child, &red));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetStrokeColor(child, nullptr));
    EXPECT_TRUE(announcements.empty());

    // Fixed values switched back to inherited keep the own list.
    HVALUE value = Number(5);
    ASSERT_EQ(RC_SUCCESS, StructureElementAddFixedValue(child, value));
    ValueDestroy(value);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetFixedValuesDerived(child, true));
    // Starts at -1, so that the 0 expected next is known to come from the query.
    int32 count = -1;
    StructureElementQueryFixedValueCount(child, &count);
    // Counts the parent's list, which is empty; the child's own 5 is hidden but not deleted, as
    // the next switch shows.
    EXPECT_EQ(0, count);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetFixedValuesDerived(child, false));
    StructureElementQueryFixedValueCount(child, &count);
    EXPECT_EQ(1, count);
}

// Sets some values on the parent and leaves others alone, to show that the call makes both sorts
// own: a setting that nobody gave a value becomes an own default or an own empty value.
TEST_F(ElementTest, MakeSettingsOwnCopiesWhatIsInherited)
{
    STRUCTURE_ELEMENT *parent = Make(ELEMENT_NUMBER, "p");
    STRUCTURE_ELEMENT *child = Child(parent, "c");
    const RGBCOLOR blue = {0, 0, 1};
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMin(parent, 2, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(parent, 9, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(parent, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMinValue(parent, Number(3)));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetStrokeColor(parent, &blue));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetComment(parent, Text("kept inherited")));

    ASSERT_EQ(RC_SUCCESS, StructureElementMakeSettingsOwn(child));
    // Maximum value and fill colour are in this list although the parent never set them.
    RC (*const derivedQueries[])(STRUCTURE_ELEMENT *, bool *) = {
        StructureElementQueryRepeatMinDerived, StructureElementQueryRepeatMaxDerived,
        StructureElementQueryMustMatchDerived, StructureElementQueryMinValueDerived,
        StructureElementQueryMaxValueDerived,  StructureElementQueryFillColorDerived,
        StructureElementQueryStrokeColorDerived};
    for (auto query : derivedQueries) {
        // Reset for each query, otherwise one that wrote nothing would pass on the false left by
        // the one before.
        bool derived = true;
        ASSERT_EQ(RC_SUCCESS, query(child, &derived));
        EXPECT_FALSE(derived);
    }
    int64 number = 0;
    StructureElementQueryRepeatMax(child, &number, nullptr, nullptr);
    EXPECT_EQ(9, number);
    HVALUE own = nullptr, inherited = nullptr;
    StructureElementQueryMinValue(child, &own);
    StructureElementQueryMinValue(parent, &inherited);
    EXPECT_NE(own, inherited);  // a copy of its own
    EXPECT_EQ(3, NumberOf(own));
    // Starts as a non-null handle. The maximum is now own but empty, so the query has to overwrite
    // it with null.
    HVALUE none = own;
    StructureElementQueryMaxValue(child, &none);
    EXPECT_EQ(nullptr, none);
    // Reads the field itself, because the query would answer with the parent's comment and hide
    // that none was copied.
    EXPECT_EQ(nullptr, child->comment);
}

// The setter looks for the new name through the structure's hook. A different element with that
// name causes a refusal, while finding the element itself is no conflict.
TEST_F(ElementTest, NamesAreUniqueInTheirStructure)
{
    FakeStructure structure;
    STRUCTURE_ELEMENT *first = Make(ELEMENT_NUMBER, "first");
    STRUCTURE_ELEMENT *second = Make(ELEMENT_NUMBER, "second");
    Enclose(first, &structure);
    Enclose(second, &structure);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(second, nullptr, nullptr, RecordElementChange));
    announcements.clear();
    // Refused before anything is announced, as the empty list further down confirms.
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureElementSetName(second, Text("first")));
    // Its own name again changes nothing.
    EXPECT_EQ(RC_SUCCESS, StructureElementSetName(second, Text("second")));
    EXPECT_TRUE(announcements.empty());
    ASSERT_EQ(RC_SUCCESS, StructureElementSetName(second, Text("third")));
    // Three listeners, each told before and after: grammar, structure and element.
    EXPECT_EQ(6u, announcements.size());
    HSTRING name = nullptr;
    StructureElementQueryName(second, &name);
    EXPECT_EQ("third", Utf8(name));

    // Outside a structure any name goes, its own too.
    STRUCTURE_ELEMENT *loose = Make(ELEMENT_NUMBER, "loose");
    EXPECT_EQ(RC_SUCCESS, StructureElementSetName(loose, Text("loose")));

    // A number without name does not take its parent's.
    STRUCTURE_ELEMENT *child = Child(loose);
    StructureElementQueryName(child, &name);
    // The variable still held "third", so null shows that the query wrote its answer.
    EXPECT_EQ(nullptr, name);

    // A structure element renames its structure and announces nothing.
    FakeStructure nested;
    STRUCTURE_ELEMENT *structureElement = Make(ELEMENT_STRUCTURE, "ignored");
    // Written straight into the record without taking a reference, so it has to be taken out by
    // hand before the element is released.
    structureElement->data.structure.structure = Handle(&nested);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(structureElement, nullptr, nullptr, RecordElementChange));
    announcements.clear();
    ASSERT_EQ(RC_SUCCESS, StructureElementSetName(structureElement, Text("Renamed")));
    EXPECT_EQ("Renamed", Utf8(nested.name));
    // The recorder is installed on this element, so the empty list means that the element stayed
    // silent and not that nobody was listening.
    EXPECT_TRUE(announcements.empty());
    StructureElementQueryName(structureElement, &name);
    EXPECT_EQ("Renamed", Utf8(name));
    // The fake lives on the test's stack and is gone by the time TearDown releases the element,
    // which must not find its address here.
    structureElement->data.structure.structure = nullptr;  // not counted by the fake
}

// ---------------------------------------------------------------- change notification

TEST(ElementChange, TranslatesToStructureChanges)
{
    struct Case {
        int change;
        int structureChange;
    };
    // 0, 36 and 46 are element settings a structure must accept.
    const Case cases[] = {{1, 39},  {3, 39},  {4, 39},  {18, 39}, {27, 39}, {34, 38}, {39, 38}, {29, 40},
                          {2, 40},  {47, 40}, {50, 40}, {0, 40},  {36, 40}, {46, 40}, {8, 40},  {7, 0},
                          {51, 0},  {-1, 0}};
    // Fill and stroke colour (34 and 39) give 38, description and name (1 and 18) give 39, and
    // many other settings share 40. Changes without a counterpart, also ones outside the range
    // such as -1, give 0 and still return success.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        // Starts with a number that is no expected answer, so an output left unwritten fails the
        // comparison.
        STRUCTURE_CHANGE out = (STRUCTURE_CHANGE)99;
        ASSERT_EQ(RC_SUCCESS, StructureElementChangeToStructureChange((STRUCTURE_ELEMENT_CHANGE)c.change, &out));
        EXPECT_EQ(c.structureChange, (int)out);
    }
}

// Runs one setter after another on the same element in a structure and compares the complete list
// each time, so a missing, doubled or misplaced announcement is found.
TEST_F(ElementTest, SettersAnnounceThroughGrammarStructureAndElementInOrder)
{
    FakeStructure structure;
    STRUCTURE_ELEMENT *element = Make(ELEMENT_BINARY, "e");
    Enclose(element, &structure);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(element, nullptr, nullptr, RecordElementChange));
    HRESULTMODIFIER modifier = nullptr;
    // Static because the element keeps the modifier until TearDown, when the locals of the test
    // are already gone.
    static const RESULTMODIFIER_FUNCTIONS functions = {[](void **instance, void *) {
                                                           *instance = nullptr;
                                                           return RC_SUCCESS;
                                                       },
                                                       nullptr, nullptr, nullptr};
    ASSERT_EQ(RC_SUCCESS, ResultModifierCreate(&modifier, &functions, nullptr));
    HSCRIPT script = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
    const RGBCOLOR green = {0, 1, 0};

    struct Case {
        const char *what;
        std::function<RC()> set;
        // The code the element's own callback hears; the next field is what it becomes for the
        // structure and the grammar.
        int change;
        int structureChange;
    };
    // The order counts, since each call meets the state the earlier ones left and a setter that
    // finds its value unchanged may stay silent. Clearing the minimum, or the parent of an element
    // that has none, is announced all the same. The change of kind comes last, so the calls before
    // it all work on a binary.
    const Case cases[] = {
        {"description", [&] { return StructureElementSetDescription(element, Text("d")); }, 1, 39},
        {"comment", [&] { return StructureElementSetComment(element, Text("c")); }, 0, 40},
        {"script", [&] { return StructureElementSetScript(element, script); }, 36, 40},
        {"result modifier", [&] { return StructureElementSetResultModifier(element, modifier); }, 46, 40},
        {"disabled", [&] { return StructureElementSetDisabled(element, true); }, 2, 40},
        {"unused", [&] { return StructureElementSetUnused(element, true); }, 48, 40},
        {"must match", [&] { return StructureElementSetMustMatch(element, true); }, 23, 40},
        {"minimum", [&] { return StructureElementSetMinValue(element, nullptr); }, 24, 40},
        {"maximum derived", [&] { return StructureElementSetMaxValueDerived(element, true); }, 25, 40},
        {"fill", [&] { return StructureElementSetFillColor(element, &green); }, 34, 38},
        {"stroke", [&] { return StructureElementSetStrokeColor(element, &green); }, 39, 38},
        {"name", [&] { return StructureElementSetName(element, Text("renamed")); }, 18, 39},
        {"parent", [&] { return StructureElementSetParent(element, nullptr, false); }, 21, 40},
        {"length", [&] { return StructureElementSetLength(element, 4, nullptr, LENGTH_UNIT_BYTES); }, 16, 40},
        {"repeat min", [&] { return StructureElementSetRepeatMin(element, 0, nullptr); }, 30, 40},
        {"repeat max", [&] { return StructureElementSetRepeatMax(element, 3, nullptr); }, 31, 40},
        {"kind", [&] { return StructureElementSetType(element, ELEMENT_STRING); }, 47, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        announcements.clear();
        ASSERT_EQ(RC_SUCCESS, c.set());
        const std::string e = std::to_string(c.change), s = std::to_string(c.structureChange);
        // The nesting to expect: grammar, structure, element on the way in and the reverse on the
        // way out. For the fill colour the outer four lines carry 38 and the inner two 34.
        EXPECT_EQ((std::vector<std::string>{"grammar before " + s, "structure before " + s, "element before " + e,
                                            "element after " + e, "structure after " + s, "grammar after " + s}),
                  announcements);
    }
    // Gives up the test's own references only; the element still uses both objects until TearDown.
    ScriptDestroy(script);
    ResultModifierDestroy(modifier);
}

// Brings the element into a known state first and installs the recorder only then, so the setup
// itself leaves no lines.
TEST_F(ElementTest, UnchangedValuesAnnounceNothing)
{
    STRUCTURE_ELEMENT *element = Make(ELEMENT_NUMBER, "e");
    const RGBCOLOR red = {1, 0, 0};
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(element, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetFillColor(element, &red));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMin(element, 4, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(element, 0, Text("a + 1")));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUnused(element, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetDisabled(element, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(element, nullptr, nullptr, RecordElementChange));
    announcements.clear();
    const std::function<RC()> unchanged[] = {
        [&] { return StructureElementSetMustMatch(element, true); },
        [&] { return StructureElementSetFillColor(element, &red); },
        [&] { return StructureElementSetStrokeColor(element, nullptr); },
        [&] { return StructureElementSetDisabled(element, false); },
        [&] { return StructureElementSetUnused(element, false); },
        [&] { return StructureElementSetFixedValuesDerived(element, true); },
        [&] { return StructureElementSetRepeatMin(element, 4, nullptr); },
        [&] { return StructureElementSetRepeatMax(element, 1, nullptr); },  // 1 beside an expression
        [&] { return StructureElementSetRepeatMax(element, 0, Text("a + 1")); },
        [&] { return StructureElementSetType(element, ELEMENT_NUMBER); },
        [&] { return StructureElementSetLengthDerived(element, false); },
    };
    // Setting the same value again has to succeed, not merely stay silent.
    for (const auto &set : unchanged) EXPECT_EQ(RC_SUCCESS, set());
    EXPECT_TRUE(announcements.empty());
    HSTRING text = nullptr;
    StructureElementQueryRepeatMax(element, nullptr, &text, nullptr);
    // Beside an expression the stored number is 1, so setting a plain 1 counted as unchanged and
    // the expression stayed in force. Replacing an expression by the number 1 therefore takes more
    // than this call.
    EXPECT_EQ("a + 1", Utf8(text));
}

// A callback that refuses the before announcement acts as a veto: the setter returns the
// callback's own code and leaves the record as it was.
TEST_F(ElementTest, RefusedBeforeAnnouncementChangesNothing)
{
    FakeStructure structure;
    STRUCTURE_ELEMENT *element = Make(ELEMENT_NUMBER, "e");
    Enclose(element, &structure);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(element, nullptr, nullptr, RefuseBefore));
    announcements.clear();
    const RGBCOLOR red = {1, 0, 0};
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureElementSetFillColor(element, &red));
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureElementSetDescription(element, Text("d")));
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureElementSetName(element, Text("other")));
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureElementSetType(element, ELEMENT_BINARY));
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureElementSetLength(element, 7, nullptr, LENGTH_UNIT_BITS));
    // Reads the record's fields where it can, because a query would answer with a default or
    // inherited value and could hide a partial change.
    EXPECT_FALSE(element->fillColorOwn);
    EXPECT_EQ(nullptr, element->description);
    HSTRING name = nullptr;
    StructureElementQueryName(element, &name);
    EXPECT_EQ("e", Utf8(name));
    EXPECT_EQ(ELEMENT_NUMBER, element->data.type);
    // 1 is the length a number gets from its defaults; the refused call asked for 7 bits.
    EXPECT_EQ(1, element->data.number.length.number);
    // The structure heard each before announcement; nobody heard an after.
    for (const std::string &line : announcements) EXPECT_EQ(std::string::npos, line.find("after"));
    // Five refused setters, each heard by grammar, structure and element before the veto: 5 times
    // 3 lines.
    EXPECT_EQ(15u, announcements.size());
}

// ---------------------------------------------------------------- kinds

TEST_F(ElementTest, KindNamesAndValueTypes)
{
    // The flag chooses between the compact name and the one for display. Numbers that are no kind
    // give a placeholder instead of null, so the result can be printed without a check.
    EXPECT_STREQ("grammarref", StructureElementTypeQueryName(ELEMENT_GRAMMAR_REF, false));
    EXPECT_STREQ("Grammar Ref", StructureElementTypeQueryName(ELEMENT_GRAMMAR_REF, true));
    EXPECT_STREQ("<unknown>", StructureElementTypeQueryName((STRUCTURE_ELEMENT_TYPE)12, true));
    EXPECT_STREQ("unknown", StructureElementTypeQueryName(ELEMENT_NONE, false));
    // Of the three sign settings only 2 gives a signed number; 0 and 1 both give unsigned.
    EXPECT_EQ(VALUE_NUMBER_SIGNED, StructureElementTypeQueryValueType(ELEMENT_NUMBER, (SIGNED_TYPE)2));
    EXPECT_EQ(VALUE_NUMBER_UNSIGNED, StructureElementTypeQueryValueType(ELEMENT_NUMBER, (SIGNED_TYPE)1));
    EXPECT_EQ(VALUE_NUMBER_UNSIGNED, StructureElementTypeQueryValueType(ELEMENT_NUMBER, (SIGNED_TYPE)0));
    // The kind alone does not settle the value type of a custom element, so the answer is 0.
    EXPECT_EQ((VALUE_TYPE)0, StructureElementTypeQueryValueType(ELEMENT_CUSTOM, (SIGNED_TYPE)2));
    EXPECT_EQ(VALUE_STRING, StructureElementTypeQueryValueType(ELEMENT_STRING, (SIGNED_TYPE)0));

    STRUCTURE_ELEMENT *number = Make(ELEMENT_NUMBER);
    VALUE_TYPE type = VALUE_NONE;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryValueType(number, &type));
    EXPECT_EQ(VALUE_NUMBER_UNSIGNED, type);
    // Written directly into the record. A float number type then decides the value type, whatever
    // the sign setting says.
    number->data.number.numberType = NUMBER_FLOAT;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryValueType(number, &type));
    EXPECT_EQ(VALUE_NUMBER_FLOAT, type);
}

// Creating and changing to an unknown kind both give RC_NOT_FOUND, but the change is announced
// first.
TEST_F(ElementTest, UnknownKindsAreRefused)
{
    STRUCTURE_ELEMENT *element = nullptr;
    EXPECT_EQ(RC_NOT_FOUND, StructureElementCreate(&element, ELEMENT_NONE, nullptr, true));
    EXPECT_EQ(RC_NOT_FOUND, StructureElementCreate(&element, (STRUCTURE_ELEMENT_TYPE)10, nullptr, true));
    // Neither failed call may leave a pointer behind in the output.
    EXPECT_EQ(nullptr, element);
    element = Make(ELEMENT_NUMBER, "n");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(element, nullptr, nullptr, RecordElementChange));
    for (int kind : {0, 10}) {
        SCOPED_TRACE(kind);
        announcements.clear();
        EXPECT_EQ(RC_NOT_FOUND, StructureElementSetType(element, (STRUCTURE_ELEMENT_TYPE)kind));
        // The kind is examined only after the before announcement, so a listener can hear a before
        // that no after ever follows. It must not hold resources in the belief that the pair is
        // complete.
        EXPECT_EQ((std::vector<std::string>{"element before 47"}), announcements);
        EXPECT_EQ(ELEMENT_NUMBER, element->data.type);
    }
}

TEST_F(ElementTest, KindChangesCarryTheRightFields)
{
    struct Case {
        const char *what;
        STRUCTURE_ELEMENT_TYPE from;
        // Brings the fresh element, made with defaults, into the state the change starts from.
        std::function<void(STRUCTURE_ELEMENT *)> prepare;
        STRUCTURE_ELEMENT_TYPE to;
        // Expected length after the change; the next field says whether the element then has it as
        // its own.
        int64 length;
        bool lengthOwn;
        NUMBER_DISPLAY_TYPE display;  // 0: not checked
    };
    // Numbers and offsets take at most 8 bytes: a string of 20 and a binary of 300 are both cut to
    // 8, while lengths of 4 and 2 pass unchanged. Scripts have no length to carry over and a
    // custom element's is dropped, so the new kind starts at 0 and not own. A hex display survives
    // between number and offset.
    const Case cases[] = {
        {"4-byte number to binary", ELEMENT_NUMBER, [](STRUCTURE_ELEMENT *e) { StructureElementSetLength(e, 4, nullptr, LENGTH_UNIT_BYTES); },
         ELEMENT_BINARY, 4, true, (NUMBER_DISPLAY_TYPE)0},
        {"script to binary", ELEMENT_SCRIPT, [](STRUCTURE_ELEMENT *) {}, ELEMENT_BINARY, 0, false, (NUMBER_DISPLAY_TYPE)0},
        {"20-byte string to offset", ELEMENT_STRING, [](STRUCTURE_ELEMENT *e) { StructureElementSetLength(e, 20, nullptr, LENGTH_UNIT_BYTES); },
         ELEMENT_OFFSET, 8, true, (NUMBER_DISPLAY_TYPE)0},
        {"hex number to offset", ELEMENT_NUMBER, [](STRUCTURE_ELEMENT *e) {
             StructureElementSetLength(e, 4, nullptr, LENGTH_UNIT_BYTES);
             e->data.number.display = NUMBER_DISPLAY_HEX; },
         ELEMENT_OFFSET, 4, true, NUMBER_DISPLAY_HEX},
        {"binary to number", ELEMENT_BINARY, [](STRUCTURE_ELEMENT *e) { StructureElementSetLength(e, 300, nullptr, LENGTH_UNIT_BYTES); },
         ELEMENT_NUMBER, 8, true, (NUMBER_DISPLAY_TYPE)0},
        {"offset to number", ELEMENT_OFFSET, [](STRUCTURE_ELEMENT *) {}, ELEMENT_NUMBER, 1, true, NUMBER_DISPLAY_HEX},
        {"number to string", ELEMENT_NUMBER, [](STRUCTURE_ELEMENT *e) { StructureElementSetLength(e, 2, nullptr, LENGTH_UNIT_BYTES); },
         ELEMENT_STRING, 2, true, (NUMBER_DISPLAY_TYPE)0},
        {"custom to string", ELEMENT_CUSTOM, [](STRUCTURE_ELEMENT *e) { StructureElementSetLength(e, 2, nullptr, LENGTH_UNIT_BYTES); },
         ELEMENT_STRING, 0, false, (NUMBER_DISPLAY_TYPE)0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        STRUCTURE_ELEMENT *element = Make(c.from, "x");
        c.prepare(element);
        ASSERT_EQ(RC_SUCCESS, StructureElementSetType(element, c.to));
        EXPECT_EQ(c.to, element->data.type);
        const LENGTH_DATA *length = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryLengthData(element, &length, false));
        EXPECT_EQ(c.length, length->number);
        EXPECT_EQ(c.lengthOwn, length->own);
        // Offsets and numbers keep the display in different records, so the target kind decides
        // which one to read.
        if (c.display) {
            EXPECT_EQ(c.display, c.to == ELEMENT_OFFSET ? element->data.offset.display : element->data.number.display);
        }
    }

    // Offset to structure reference and back keeps everything.
    STRUCTURE_ELEMENT *offset = Make(ELEMENT_OFFSET, "o");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(offset, 2, nullptr, LENGTH_UNIT_BYTES));
    offset->data.offset.endianness = ENDIAN_TYPE_LITTLE;
    offset->data.offset.endiannessOwn = true;
    // A copy taken by value, since the two changes of kind rewrite the record in place.
    ELEMENT_OFFSET_DATA before = offset->data.offset;
    ASSERT_EQ(RC_SUCCESS, StructureElementSetType(offset, ELEMENT_STRUCTURE_REF));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetType(offset, ELEMENT_OFFSET));
    // Compares the raw bytes, padding included, which is stricter than comparing field by field.
    EXPECT_EQ(0, memcmp(&before, &offset->data.offset, sizeof(before)));
}

// Leads one element through many pairs of kinds, so that each change has to release what the
// previous kind held and start the next from a valid state.
TEST_F(ElementTest, ElementSurvivesATourOfAllKinds)
{
    STRUCTURE_ELEMENT *element = Make(ELEMENT_SCRIPT, "tour");
    ASSERT_NE(nullptr, element->data.script.script);  // an empty Lua script by default
    // Number and custom come twice, so they are also entered from a different kind than the first
    // time.
    const STRUCTURE_ELEMENT_TYPE kinds[] = {ELEMENT_BINARY, ELEMENT_CUSTOM, ELEMENT_GRAMMAR_REF, ELEMENT_NUMBER,
                                            ELEMENT_OFFSET, ELEMENT_SCRIPT, ELEMENT_STRING, ELEMENT_STRUCTURE,
                                            ELEMENT_STRUCTURE_REF, ELEMENT_NUMBER, ELEMENT_CUSTOM};
    for (STRUCTURE_ELEMENT_TYPE kind : kinds) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(RC_SUCCESS, StructureElementSetType(element, kind));
        EXPECT_EQ(kind, element->data.type);
        // Kinds without a length record ignore it; the next change releases it.
        ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(element, 3, Text("a * 2"), LENGTH_UNIT_BITS));
        // In no structure (made by a script for its results) the kind
        // answers; a custom one cannot ask its script without a grammar.
        bool editable = kind == ELEMENT_CUSTOM;
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryEditable(element, &editable));
        EXPECT_EQ(kind != ELEMENT_CUSTOM, editable);
    }
}

// Fills one element with strings, values, a list and an expression, and then changes the copy to
// prove that the two share nothing that can be altered.
TEST_F(ElementTest, CopyIsIndependentAndCompareIsSymmetric)
{
    STRUCTURE_ELEMENT *source = Make(ELEMENT_NUMBER, "n");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetDescription(source, Text("about")));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMinValue(source, Number(3)));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(source, 0, Text("count")));
    HVALUE value = Number(7);
    ASSERT_EQ(RC_SUCCESS, StructureElementAddFixedValue(source, value));
    ValueDestroy(value);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetComment(source, Text("not copied")));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(source, 2, nullptr, LENGTH_UNIT_BYTES));

    STRUCTURE_ELEMENT *copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCopy(&copy, source));
    // The copy arrives with a reference of its own, so it joins the elements that TearDown checks
    // and releases.
    owned.insert(owned.begin(), copy);
    EXPECT_EQ(0, StructureElementCompare(source, copy));
    EXPECT_EQ(0, StructureElementCompare(copy, source));
    EXPECT_EQ(nullptr, copy->comment);
    // Different handles, because a shared value would let the next line change the source as well.
    EXPECT_NE(source->minValue, copy->minValue);
    ASSERT_EQ(RC_SUCCESS, ValueSetNumberSigned(copy->minValue, 4));
    EXPECT_EQ(3, NumberOf(source->minValue));
    EXPECT_NE(0, StructureElementCompare(source, copy));
    HSTRING text = nullptr;
    StructureElementQueryRepeatMax(copy, nullptr, &text, nullptr);
    EXPECT_EQ("count", Utf8(text));

    // Pairs that differ in one compared setting order both ways round.
    const std::function<void(STRUCTURE_ELEMENT *)> differences[] = {
        [](STRUCTURE_ELEMENT *e) { StructureElementSetName(e, Text("zz")); },
        [](STRUCTURE_ELEMENT *e) { const RGBCOLOR c = {0.5f, 0, 0}; StructureElementSetFillColor(e, &c); },
        [](STRUCTURE_ELEMENT *e) { StructureElementSetLength(e, 3, nullptr, LENGTH_UNIT_BYTES); },
        [](STRUCTURE_ELEMENT *e) { StructureElementSetRepeatMin(e, 5, nullptr); },
        [](STRUCTURE_ELEMENT *e) { HVALUE v = Number(8); StructureElementAddFixedValue(e, v); ValueDestroy(v); },
    };
    for (size_t i = 0; i < sizeof(differences) / sizeof(differences[0]); i++) {
        SCOPED_TRACE(i);
        STRUCTURE_ELEMENT *a = Make(ELEMENT_NUMBER, "n"), *b = Make(ELEMENT_NUMBER, "n");
        // The same starting point for both: length 2, repeat minimum 1 and the single fixed value
        // 1. The last entry above then adds 8 to one of them, so the lists differ in number.
        for (STRUCTURE_ELEMENT *e : {a, b}) {
            StructureElementSetLength(e, 2, nullptr, LENGTH_UNIT_BYTES);
            StructureElementSetRepeatMin(e, 1, nullptr);
            HVALUE v = Number(1);
            StructureElementAddFixedValue(e, v);
            ValueDestroy(v);
        }
        differences[i](b);
        int32 forward = StructureElementCompare(a, b), backward = StructureElementCompare(b, a);
        EXPECT_NE(0, forward);
        // Just one direction may be positive. A comparison that answered 1 whenever two elements
        // differ would pass the check before and fail here, and would be of no use for sorting.
        EXPECT_TRUE((forward > 0) != (backward > 0));
    }

    // Comments and disabled flags take no part.
    STRUCTURE_ELEMENT *a = Make(ELEMENT_BINARY, "b"), *b = Make(ELEMENT_BINARY, "b");
    StructureElementSetComment(a, Text("one"));
    StructureElementSetDisabled(b, true);
    EXPECT_EQ(0, StructureElementCompare(a, b));
    EXPECT_EQ(0, StructureElementCompare(b, a));
    // A null second element also gives 0, so a result of 0 does not by itself prove that there are
    // two equal elements.
    EXPECT_EQ(0, StructureElementCompare(a, nullptr));
}

TEST_F(ElementTest, DefaultFixedValuesFollowTheKind)
{
    STRUCTURE_ELEMENT *number = Make(ELEMENT_NUMBER, "n");
    // Leaves a gap after 1 and 5, so that the expected 8 shows the new value following the 7 and
    // not filling a hole.
    for (int64 existing : {1, 5, 7}) {
        HVALUE value = Number(existing);
        ASSERT_EQ(RC_SUCCESS, StructureElementAddFixedValue(number, value));
        ValueDestroy(value);
    }
    // Receives a handle to the value now in the element's list; the test only looks at it and does
    // not destroy it.
    HVALUE added = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementAddDefaultFixedValue(number, &added));
    EXPECT_EQ(8, NumberOf(added));
    HSTRING name = nullptr;
    ValueQueryName(added, &name);
    EXPECT_EQ("<unnamed>", Utf8(name));

    struct Case {
        STRUCTURE_ELEMENT_TYPE kind;
        VALUE_TYPE type;
    };
    const Case cases[] = {{ELEMENT_NUMBER, VALUE_NUMBER_UNSIGNED}, {ELEMENT_STRING, VALUE_STRING},
                          {ELEMENT_BINARY, VALUE_BINARY}, {ELEMENT_SCRIPT, VALUE_STRING},
                          {ELEMENT_OFFSET, VALUE_NUMBER_SIGNED}, {ELEMENT_GRAMMAR_REF, VALUE_NUMBER_SIGNED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        STRUCTURE_ELEMENT *element = Make(c.kind, "e");
        ASSERT_EQ(RC_SUCCESS, StructureElementAddDefaultFixedValue(element, &added));
        // Starts as a type that none of the cases expects.
        VALUE_TYPE type = VALUE_BOOLEAN;
        ValueQueryType(added, &type);
        EXPECT_EQ(c.type, type);
    }
    STRUCTURE_ELEMENT *numberElement = number;
    announcements.clear();
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(numberElement, nullptr, nullptr, RecordElementChange));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementRemoveFixedValueAtIndex(numberElement, -1));
    // The list now holds 1, 5, 7 and 8, so 3 is the last valid index. Both bad indices are refused
    // before anything is announced.
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementRemoveFixedValueAtIndex(numberElement, 4));
    EXPECT_TRUE(announcements.empty());
    // Removes the 5 and closes the gap: the list becomes 1, 7, 8, and index 1 finds the 7.
    ASSERT_EQ(RC_SUCCESS, StructureElementRemoveFixedValueAtIndex(numberElement, 1));
    int32 count = 0;
    StructureElementQueryFixedValueCount(numberElement, &count);
    EXPECT_EQ(3, count);
    HVALUE second = nullptr;
    StructureElementQueryFixedValueByIndex(numberElement, 1, &second);
    EXPECT_EQ(7, NumberOf(second));
    // Index 3 was valid until the removal. The query reports RC_OUT_OF_RANGE where the removal
    // function reports RC_INVALID_PARAMETER.
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureElementQueryFixedValueByIndex(numberElement, 3, &second));
}

// ---------------------------------------------------------------- lengths and repeat counts

TEST_F(ElementTest, LengthsFoldConstantsAndKeepExpressions)
{
    struct Case {
        const char *what;
        STRUCTURE_ELEMENT_TYPE kind;
        // Counts only when there is no text.
        int64 number;
        const char *text;
        LENGTH_UNIT unit;
        // What must be read back, which differs from the input where a constant is folded or 0
        // means unlimited.
        int64 storedNumber;
        const char *storedText;
        LENGTH_UNIT storedUnit;
    };
    // A text that can be computed at once is stored as a number: "4+4" becomes 8 and leaves no
    // text. One with variables is kept, and the number passed beside it is dropped, so 9 with
    // "size * 2" reads back as 0. Zero on a binary turns into -1, whether given as number or as
    // text, but stays 0 on a custom element.
    const Case cases[] = {
        {"zero is unlimited", ELEMENT_BINARY, 0, nullptr, LENGTH_UNIT_BYTES, -1, "<null>", LENGTH_UNIT_BYTES},
        {"constant folded", ELEMENT_BINARY, 0, "4+4", LENGTH_UNIT_BYTES, 8, "<null>", LENGTH_UNIT_BYTES},
        {"text 0 on binary", ELEMENT_BINARY, 0, "0", LENGTH_UNIT_BYTES, -1, "<null>", LENGTH_UNIT_BYTES},
        {"text 0 on custom", ELEMENT_CUSTOM, 0, "0", LENGTH_UNIT_BYTES, 0, "<null>", LENGTH_UNIT_BYTES},
        {"unspecified unit kept", ELEMENT_BINARY, 16, nullptr, LENGTH_UNSPECIFIED, 16, "<null>", LENGTH_UNIT_BYTES},
        {"bits", ELEMENT_STRING, 13, nullptr, LENGTH_UNIT_BITS, 13, "<null>", LENGTH_UNIT_BITS},
        {"variables kept", ELEMENT_NUMBER, 9, "size * 2", LENGTH_UNIT_BITS, 0, "size * 2", LENGTH_UNIT_BITS},
        {"unlimited is a variable", ELEMENT_BINARY, 0, "unlimited", LENGTH_UNIT_BYTES, 0, "unlimited",
         LENGTH_UNIT_BYTES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        STRUCTURE_ELEMENT *element = Make(c.kind, "e");
        // The temporary Text lasts until the setter has returned, so anything the element keeps
        // has to be its own.
        ASSERT_EQ(RC_SUCCESS,
                  StructureElementSetLength(element, c.number, c.text ? (HSTRING)Text(c.text) : nullptr, c.unit));
        // The three outputs start with values that no case expects.
        int64 number = 99;
        HSTRING text = nullptr;
        LENGTH_UNIT unit = LENGTH_UNSPECIFIED;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryLength(element, &number, &text, &unit));
        EXPECT_EQ(c.storedNumber, number);
        EXPECT_EQ(c.storedText, Utf8(text));
        EXPECT_EQ(c.storedUnit, unit);
        HEXPEVAL expression = nullptr;
        StructureElementQueryLengthExpression(element, &expression);
        // Text and parsed expression have to come and go together; one without the other would
        // leave the length half set.
        EXPECT_EQ(text != nullptr, expression != nullptr);
    }
}

// The new text must parse before the old setting is touched and before anything is announced, so a
// typing error costs the user nothing.
TEST_F(ElementTest, BadExpressionKeepsThePreviousSetting)
{
    STRUCTURE_ELEMENT *element = Make(ELEMENT_BINARY, "e");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(element, 0, Text("count + 1"), LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMin(element, 0, Text("n")));
    // Remembered to show that the very same parsed object survives, not an equal one built again.
    HEXPEVAL lengthExpression = element->data.binary.length.parsed;
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(element, nullptr, nullptr, RecordElementChange));
    announcements.clear();
    for (const char *bad : {"4 +", "(1", ""}) {
        SCOPED_TRACE(bad);
        RC rc = StructureElementSetLength(element, 0, Text(bad), LENGTH_UNIT_BITS);
        // Only the range of the code is fixed, not which error belongs to which text; the code is
        // printed when the check fails.
        EXPECT_TRUE(rc >= 1000 && rc <= 2008) << rc;
        rc = StructureElementSetRepeatMin(element, 0, Text(bad));
        EXPECT_TRUE(rc >= 1000 && rc <= 2008) << rc;
    }
    EXPECT_TRUE(announcements.empty());
    HSTRING text = nullptr;
    // Starts as the unit the failed calls asked for, so the bytes expected below show that the
    // unit was not taken over either.
    LENGTH_UNIT unit = LENGTH_UNIT_BITS;
    StructureElementQueryLength(element, nullptr, &text, &unit);
    EXPECT_EQ("count + 1", Utf8(text));
    EXPECT_EQ(LENGTH_UNIT_BYTES, unit);
    // Had the failed calls released the old expression first and parsed it again, this address
    // would not be bound to match.
    EXPECT_EQ(lengthExpression, element->data.binary.length.parsed);
    StructureElementQueryRepeatMin(element, nullptr, &text, nullptr);
    EXPECT_EQ("n", Utf8(text));
}

TEST_F(ElementTest, LengthUnitsAndInheritance)
{
    STRUCTURE_ELEMENT *element = Make(ELEMENT_STRING, "s");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(element, 13, nullptr, LENGTH_UNIT_BITS));
    // Going from bits to bytes rounds up, as 13 bits need 2 bytes.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLengthUnit(element, LENGTH_UNIT_BYTES));
    int64 number = 0;
    StructureElementQueryLength(element, &number, nullptr, nullptr);
    EXPECT_EQ(2, number);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLengthUnit(element, LENGTH_UNIT_BITS));
    StructureElementQueryLength(element, &number, nullptr, nullptr);
    // Two bytes give 16 bits and not the 13 from the start: the rounding is lasting, so switching
    // units back and forth can lengthen an element.
    EXPECT_EQ(16, number);

    // An unlimited length changes its unit silently.
    STRUCTURE_ELEMENT *binary = Make(ELEMENT_BINARY, "b");
    // Created with defaults, this binary is unlimited, and the number -1 has nothing to convert.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(binary, nullptr, nullptr, RecordElementChange));
    announcements.clear();
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLengthUnit(binary, LENGTH_UNIT_BITS));
    EXPECT_TRUE(announcements.empty());
    EXPECT_EQ(LENGTH_UNIT_BITS, binary->data.binary.length.unit);

    // End of the chain: a binary is unlimited, a number has length 0.
    STRUCTURE_ELEMENT *bareBinary = Make(ELEMENT_BINARY, "bb", false);
    STRUCTURE_ELEMENT *bareNumber = Make(ELEMENT_NUMBER, "bn", false);
    StructureElementQueryLength(bareBinary, &number, nullptr, nullptr);
    EXPECT_EQ(-1, number);
    StructureElementQueryLength(bareNumber, &number, nullptr, nullptr);
    EXPECT_EQ(0, number);

    // Derived: equal lengths switch silently; a never-owned length copies the parent's.
    STRUCTURE_ELEMENT *parent = Make(ELEMENT_NUMBER, "p");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(parent, 4, nullptr, LENGTH_UNIT_BYTES));
    STRUCTURE_ELEMENT *child = Child(parent, "c");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(child, nullptr, nullptr, RecordElementChange));
    // Makes the record look as if it never held a length of its own. The stored number decides
    // what happens next: 0 takes over the parent's length.
    child->data.number.length.number = 0;
    announcements.clear();
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLengthDerived(child, false));
    // Code 16, the same as for setting a length, because the parent's 4 is copied into the child.
    EXPECT_EQ((std::vector<std::string>{"element before 16", "element after 16"}), announcements);
    EXPECT_TRUE(child->data.number.length.own);
    EXPECT_EQ(4, child->data.number.length.number);
    announcements.clear();
    // Own and inherited length are both 4, so nothing changes for a reader and only the flag is
    // switched.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLengthDerived(child, true));
    EXPECT_TRUE(announcements.empty());
    EXPECT_FALSE(child->data.number.length.own);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(parent, 6, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLengthDerived(child, false));
    // This time the child still has its 4 stored while it has been inheriting 6, so the switch
    // changes the length in effect and is announced as 17 instead of 16.
    EXPECT_EQ((std::vector<std::string>{"element before 17", "element after 17"}), announcements);

    // Kinds without a length record change nothing.
    STRUCTURE_ELEMENT *script = Make(ELEMENT_SCRIPT, "x");
    // Success is returned although there is nowhere to store the 5, so a caller cannot learn from
    // the code whether the kind has a length.
    EXPECT_EQ(RC_SUCCESS, StructureElementSetLength(script, 5, nullptr, LENGTH_UNIT_BYTES));
    StructureElementQueryLength(script, &number, nullptr, nullptr);
    EXPECT_EQ(0, number);
}

// Follows one element from an expression to a folded constant and back to the default, then looks
// at where a structure element takes its counts from.
TEST_F(ElementTest, RepeatCounts)
{
    STRUCTURE_ELEMENT *element = Make(ELEMENT_NUMBER, "n");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(element, 0, Text("unlimited")));
    int64 number = 0;
    HSTRING text = nullptr;
    HEXPEVAL expression = nullptr;
    StructureElementQueryRepeatMax(element, &number, &text, &expression);
    // With an expression in force the plain number reads 1, so a caller that ignores the
    // expression would see a single occurrence. It has to look at the expression first.
    EXPECT_EQ(1, number);
    EXPECT_EQ("unlimited", Utf8(text));
    EXPECT_NE(nullptr, expression);
    // Folded to 6. The old text and its parsed form have to go as well, or they would still
    // override the number.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(element, 0, Text("2*3")));
    StructureElementQueryRepeatMax(element, &number, &text, &expression);
    EXPECT_EQ(6, number);
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(nullptr, expression);
    // Unlike the length of a binary, 0 stays 0 here and makes the element optional.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMin(element, 0, Text("0")));
    StructureElementQueryRepeatMin(element, &number, nullptr, nullptr);
    EXPECT_EQ(0, number);
    // There is no parent to follow, so the chain ends in the default of 1.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMinDerived(element, true));
    StructureElementQueryRepeatMin(element, &number, nullptr, nullptr);
    EXPECT_EQ(1, number);

    // A structure element's minimum comes from its structure, its maximum does not.
    FakeStructure structure;
    // Different from the default, so the 5 below can only have come through the hook, and the
    // maximum of 1 shows that no structure was asked for it.
    structure.repeatMin = 5;
    STRUCTURE_ELEMENT *structureElement = Make(ELEMENT_STRUCTURE);
    structureElement->data.structure.structure = Handle(&structure);
    StructureElementQueryRepeatMin(structureElement, &number, nullptr, nullptr);
    EXPECT_EQ(5, number);
    StructureElementQueryRepeatMax(structureElement, &number, nullptr, nullptr);
    EXPECT_EQ(1, number);
    // The raw address of a local must be gone from the element before TearDown releases it.
    structureElement->data.structure.structure = nullptr;
}

// ---------------------------------------------------------------- counts and places

TEST_F(ElementTest, ContentsGoWithTheLastReferenceRecordWithTheLastWeakOne)
{
    // Created directly and not through Make, because it is released inside the test and TearDown
    // must not release it again.
    STRUCTURE_ELEMENT *parent = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&parent, ELEMENT_NUMBER, Text("parent"), true));
    STRUCTURE_ELEMENT *child = Child(parent, "child");
    // The child's link to its parent is weak, so it keeps the memory of the record but not the
    // contents.
    EXPECT_EQ(1, parent->weakReferenceCount);
    // Drops the last counted reference. Name and settings go now, while the record stays for as
    // long as the child points to it.
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(parent));
    // Still readable as a record without contents.
    HSTRING name = Text("x");
    StructureElementQueryName(parent, &name);
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(parent));  // traced: count below 0, nothing released
    // The child's release drops the last weak link (checked by the sanitizer build).
    (void)child;

    STRUCTURE_ELEMENT *weak = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreateWeak(&weak, ELEMENT_STRUCTURE, Text("ignored"), true));
    // Made with a weak link alone, so the element has no counted reference from the start and is
    // freed through the weak release below.
    EXPECT_EQ(0, weak->referenceCount);
    EXPECT_EQ(nullptr, weak->name);
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroyWeakReference(weak));

    STRUCTURE_ELEMENT *referred = Make(ELEMENT_NUMBER, "r");
    STRUCTURE_ELEMENT *referrer = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreateReferrerReference(&referrer, referred));
    int32 referrers = 0;
    StructureElementQueryReferrerCount(referred, &referrers);
    EXPECT_EQ(1, referrers);
    // A referrer reference raises two counts, the referrers and the ordinary references, so it
    // also keeps the contents alive. Its own release function has to be used to bring both down
    // again.
    EXPECT_EQ(2, referred->referenceCount);
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroyReferrerReference(referrer));
}

// A user-data release that gives back a weak link on its own element, so the
// link goes while the element releases its contents.
struct WeakHolder {
    // The weak link that the release function gives back, filled in by the test once the element
    // exists.
    STRUCTURE_ELEMENT *element;
    int releases;
};

// Runs from inside StructureElementDestroy, when the element is already letting go of its
// contents. Here it drops the last weak link, so the weak release must not free the record that
// the outer call is still working on.
RC DropWeakLink(void *userData)
{
    WeakHolder *holder = static_cast<WeakHolder *>(userData);
    holder->releases++;
    return StructureElementDestroyWeakReference(holder->element);
}

TEST_F(ElementTest, LinkDroppedDuringTheReleaseLeavesTheRecordToTheRelease)
{
    WeakHolder holder = {nullptr, 0};
    STRUCTURE_ELEMENT *element = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_NUMBER, Text("held"), true));
    // The link has to exist before the element is released, because the callback gives it back
    // without checking for null.
    ASSERT_EQ(RC_SUCCESS, StructureElementCreateWeakReference(&holder.element, element));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(element, &holder, DropWeakLink, nullptr));
    // Reference count and weak count both reach 0 within this one call, so the element may not be
    // touched afterwards, not even to check its counts.
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(element));
    // Released once and freed once, after the release (checked by the sanitizer build).
    EXPECT_EQ(1, holder.releases);
}

TEST_F(ElementTest, DerivedElementsTakeKindNameAndParent)
{
    STRUCTURE_ELEMENT *model = Make(ELEMENT_STRING, "model");
    using Create = RC (*)(STRUCTURE_ELEMENT **, STRUCTURE_ELEMENT *);
    // The two functions have to behave alike, so they share one body. The casts give the braced
    // list a single type to iterate over.
    for (Create create : {(Create)StructureElementCreateDerived, (Create)StructureElementCreateWithParent}) {
        STRUCTURE_ELEMENT *derived = nullptr;
        ASSERT_EQ(RC_SUCCESS, create(&derived, model));
        // Ahead of the model in the list, so the weak link is gone before the model's counts are
        // checked.
        owned.insert(owned.begin(), derived);
        EXPECT_EQ(ELEMENT_STRING, derived->data.type);
        EXPECT_EQ(model, derived->parent);
        EXPECT_FALSE(derived->data.string.lengthTypeOwn);  // no defaults
        HSTRING name = nullptr;
        StructureElementQueryName(derived, &name);
        EXPECT_EQ("model", Utf8(name));
    }
    // One weak link for each of the two derived elements; its ordinary reference count is not
    // affected.
    EXPECT_EQ(2, model->weakReferenceCount);
    STRUCTURE_ELEMENT *none = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementCreateDerived(&none, nullptr));

    // The structure element of a structure comes with a new reference.
    FakeStructure structure;
    structure.own = Make(ELEMENT_STRUCTURE);
    STRUCTURE_ELEMENT *found = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreateForStructure(&found, Handle(&structure)));
    EXPECT_EQ(structure.own, found);
    // One reference from Make and one from the call. The second belongs to the caller and is given
    // back on the next line, so TearDown finds 1 again.
    EXPECT_EQ(2, found->referenceCount);
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(found));
}

// The parameter of a result modifier made with these functions: counts the
// releases of its instance.
struct ReleaseCounter {
    // Lives on the test's stack, so the modifier has to be released before the test ends.
    int released = 0;
    // Shared by all counters; the individual counter travels as the parameter of the modifier.
    static const RESULTMODIFIER_FUNCTIONS functions;
};
// The first function makes the parameter itself the instance, so the second receives the same
// counter and can add to it. Nothing is allocated and nothing freed, only counted.
const RESULTMODIFIER_FUNCTIONS ReleaseCounter::functions = {
    [](void **instance, void *parameter) {
        *instance = parameter;
        return RC_SUCCESS;
    },
    [](void *instance) {
        static_cast<ReleaseCounter *>(instance)->released++;
        return RC_SUCCESS;
    },
    nullptr, nullptr};

// The child reads the modifier through its parent without holding it, so it is released with the
// parent although the child still exists.
TEST_F(ElementTest, ResultModifierIsInheritedAndReleased)
{
    ReleaseCounter counter;
    HRESULTMODIFIER modifier = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultModifierCreate(&modifier, &ReleaseCounter::functions, &counter));
    STRUCTURE_ELEMENT *parent = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&parent, ELEMENT_NUMBER, nullptr, true));
    STRUCTURE_ELEMENT *child = Child(parent);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetResultModifier(parent, modifier));
    // Gives up the creator's reference. From here on only the parent keeps the modifier alive,
    // which makes the release count below meaningful.
    ASSERT_EQ(RC_SUCCESS, ResultModifierDestroy(modifier));
    HRESULTMODIFIER found = nullptr;
    StructureElementQueryResultModifier(child, &found);
    // The same handle and not a copy, so a change to the modifier would show in every element that
    // inherits it.
    EXPECT_EQ(modifier, found);
    EXPECT_EQ(0, counter.released);
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(parent));
    EXPECT_EQ(1, counter.released);
}

// The result modifier an element takes from its base element becomes its
// own when its settings are made own: it outlives the base element, and goes
// with the element.
TEST_F(ElementTest, AResultModifierMadeOwnOutlivesTheBaseElement)
{
    ReleaseCounter counter;
    HRESULTMODIFIER modifier = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultModifierCreate(&modifier, &ReleaseCounter::functions, &counter));
    // Both are released by hand, because the test has to see the counter after each release and
    // TearDown would come too late for that.
    STRUCTURE_ELEMENT *parent = nullptr, *child = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&parent, ELEMENT_NUMBER, nullptr, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&child, ELEMENT_NUMBER, nullptr, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(child, parent, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetResultModifier(parent, modifier));
    ASSERT_EQ(RC_SUCCESS, ResultModifierDestroy(modifier));
    // Gives the child its own hold on the modifier, which until now it only found through its
    // parent.
    ASSERT_EQ(RC_SUCCESS, StructureElementMakeSettingsOwn(child));
    // The tie has to be cut before the parent goes, so a modifier found later can only be the
    // child's own.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(child, nullptr, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(parent));
    // The parent's hold is gone and the counter is still 0, so the child's alone keeps the
    // modifier.
    EXPECT_EQ(0, counter.released);
    HRESULTMODIFIER found = nullptr;
    StructureElementQueryResultModifier(child, &found);
    EXPECT_EQ(modifier, found);
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(child));
    EXPECT_EQ(1, counter.released);
}

// Each step asks a structure for the index of an element, then goes on with that structure's own
// element in the enclosing one. The indices are found from the inside out but stored from the
// outside in.
TEST_F(ElementTest, IndexPathRunsFromTheOutermostStructure)
{
    // Root structure holding A, B, C; the third top-level structure C holds two elements.
    FakeStructure root, c;
    // The root encloses everything but is not itself a top-level structure, so the search for one
    // must stop at C and not run on to the end.
    root.topLevel = false;
    c.topLevel = true;
    c.enclosing = &root;
    STRUCTURE_ELEMENT *aElement = Make(ELEMENT_STRUCTURE), *bElement = Make(ELEMENT_STRUCTURE),
                      *cElement = Make(ELEMENT_STRUCTURE);
    // Filled directly without Enclose, because these elements are only looked up through the hooks
    // and their own setters are never called.
    root.elements = {aElement, bElement, cElement};
    c.own = cElement;
    STRUCTURE_ELEMENT *first = Make(ELEMENT_NUMBER, "first"), *second = Make(ELEMENT_NUMBER, "second");
    Enclose(first, &c);
    Enclose(second, &c);
    DYNAMIC_ARRAY path;
    DynamicArrayInit(&path, sizeof(int32));
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryIndexPath(second, &path));
    ASSERT_EQ(2u, path.count);
    // C is the third entry of the root, hence 2, and the element is the second entry of C, hence
    // 1: the path reads 2, 1.
    EXPECT_EQ(2, ((int32 *)path.data)[0]);
    EXPECT_EQ(1, ((int32 *)path.data)[1]);
    HSTRUCTURE top = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryTopLevelStructure(second, &top));
    EXPECT_EQ(Handle(&c), top);
    // A structure element is found in its list through its structure, which
    // knows where it is nested: a structure D nested in C.
    FakeStructure d;
    d.enclosing = &c;
    STRUCTURE_ELEMENT *dElement = Make(ELEMENT_STRUCTURE);
    // This element has no enclosing structure set. It has to be found through D, whose enclosing
    // structure is C.
    dElement->data.structure.structure = Handle(&d);
    // Put in front, so its index is 0 and its path 2, 0, which cannot be confused with the path
    // found above.
    c.elements.insert(c.elements.begin(), dElement);
    DYNAMIC_ARRAY ownPath;
    DynamicArrayInit(&ownPath, sizeof(int32));
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryIndexPath(dElement, &ownPath));
    ASSERT_EQ(2u, ownPath.count);
    EXPECT_EQ(2, ((int32 *)ownPath.data)[0]);
    EXPECT_EQ(0, ((int32 *)ownPath.data)[1]);
    DynamicArrayRelease(&ownPath);
    top = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryTopLevelStructure(dElement, &top));
    EXPECT_EQ(Handle(&c), top);
    // Restores C to its first two elements, which the removal of the last one below depends on.
    c.elements.erase(c.elements.begin());
    dElement->data.structure.structure = nullptr;  // not counted by the fake

    // The second element still names C as its structure, but C no longer lists it. The hook
    // answers -1, which has to become an error and not an entry in the path.
    c.elements.pop_back();
    EXPECT_EQ(RC_GRAMMAR_STRUCTURE, StructureElementQueryIndexPath(second, &path));
    // The array still holds the two entries from the earlier call: a failed query adds nothing and
    // clears nothing.
    EXPECT_EQ(2u, path.count);
    DynamicArrayRelease(&path);
    STRUCTURE_ELEMENT *loose = Make(ELEMENT_NUMBER);
    // Without an enclosing structure there is no place to start from.
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementQueryTopLevelStructure(loose, &top));
}

// Goes through the cases in turn: no structure, a structure without a grammar, and a structure
// whose grammar has a log source. The kind decides in the first and last, while a missing grammar
// makes even a number not editable.
TEST_F(ElementTest, EditableNeedsAGrammarLogSource)
{
    FakeStructure structure;
    HGRAMMAR grammar = reinterpret_cast<HGRAMMAR>(&structure);  // any non-null grammar
    structure.grammar = grammar;
    STRUCTURE_ELEMENT *number = Make(ELEMENT_NUMBER, "n");
    bool editable = false;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryEditable(number, &editable));
    EXPECT_TRUE(editable);  // in no structure: its kind answers
    FakeStructure grammarless;
    STRUCTURE_ELEMENT *held = Make(ELEMENT_NUMBER, "h");
    Enclose(held, &grammarless);
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryEditable(held, &editable));
    EXPECT_FALSE(editable);  // in a structure of no grammar
    // The same number as before, now enclosed, so only the structure with its grammar is new.
    Enclose(number, &structure);
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryEditable(number, &editable));
    EXPECT_TRUE(editable);
    STRUCTURE_ELEMENT *custom = Make(ELEMENT_CUSTOM, "c");
    Enclose(custom, &structure);
    // Starts as true, so the false below is known to come from the query.
    editable = true;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryEditable(custom, &editable));  // no script of its own
    EXPECT_FALSE(editable);
}

TEST_F(ElementTest, ReadValueDispatchesByKind)
{
    STRUCTURE_ELEMENT *structureElement = Make(ELEMENT_STRUCTURE);
    STRUCTURE_ELEMENT *number = Make(ELEMENT_NUMBER, "n");
    // All four outputs start with values opposite to the expected ones, and the marker is never
    // followed as a pointer.
    HVALUE value = (HVALUE)1;
    long long length = 5;
    bool failed = true, present = true;
    // A structure element has no value of its own to read. That is a success with a null value,
    // length 0 and nothing present, so a caller must look at the flags and not only at the
    // returned code.
    ASSERT_EQ(RC_SUCCESS, StructureElementReadValue(nullptr, structureElement, 0, 8, &value, &length, &failed, &present));
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(0, length);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(present);
    // The same range read through a number, but without a place for the last output, is refused
    // instead of writing through null.
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementReadValue(nullptr, number, 0, 8, &value, &length, &failed, nullptr));
}

}  // namespace
