/*
 * Exercises offset elements, which read an unsigned pointer and carry links to a structure, a size
 * element and an element they are relative to. The tests cover reading through a MapperFixture,
 * folding of constant texts into numbers, replacing and announcing value expressions, the
 * candidate lists offered to an editor, switching settings between inherited and own, and
 * comparison by links. Linked elements are plain locals in most tests, so links are cleared before
 * those locals are destroyed. The candidate tests build whole structures through the grammar
 * fixture, because the lists depend on where an element sits.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstructref.h"
#include "grammarfixture.h"
#include "koexpeval.h"
#include "mapperfixture.h"
#include "structure.h"

namespace {

// Owns one element for the length of a test and converts to the plain pointer the API takes. The
// unnamed namespace keeps it apart from types of the same name in other test sources linked into
// one program.
struct Element {
    STRUCTURE_ELEMENT *element = nullptr;
    explicit Element(STRUCTURE_ELEMENT_TYPE kind, const char *name = "off")
    {
        HSTRING text = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind, text, true));
        StringDestroy(text);
    }
    ~Element() { StructureElementDestroy(element); }
    operator STRUCTURE_ELEMENT *() const { return element; }
};

// Offsets are read by the kind table's entry itself.
TEST(ElementOffsetTest, OffsetsReadAsUnsignedPointers)
{
    // The length is in bytes, while the room available and the length consumed are in bits.
    struct Case {
        const char *name;
        std::vector<uint8> bytes;
        int64 length;
        ENDIAN_TYPE endianness;
        off_t available;
        uint64 value;
        long long consumed;
        bool failed;
    };
    // The bytes 10 00 00 00 read little-endian give 16, and 00 00 01 00 big-endian give 256. Eight
    // FF bytes must give UINT64_MAX, so the top bit is no sign. The last case has all four bytes
    // mapped but is told of 24 bits, so it is the stated room that makes it fail; it still reports
    // the 32 bits it wanted.
    const Case cases[] = {
        {"4 bytes little", {0x10, 0, 0, 0}, 4, ENDIAN_TYPE_LITTLE, 32, 16, 32, false},
        {"4 bytes big", {0, 0, 1, 0}, 4, ENDIAN_TYPE_BIG, 32, 256, 32, false},
        {"1 byte ignores order", {0x80}, 1, ENDIAN_TYPE_LITTLE, 8, 0x80, 8, false},
        {"8 bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8, ENDIAN_TYPE_BIG, 64, UINT64_MAX, 64, false},
        {"too few bits", {0, 0, 0, 0}, 4, ENDIAN_TYPE_BIG, 24, 0, 32, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture fixture(c.bytes);
        Element offset(ELEMENT_OFFSET, "off");
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetLength(offset, c.length, nullptr, LENGTH_UNIT_BYTES));
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetEndianess(offset, c.endianness));
        ReadResult r = fixture.Read(offset, 0, c.available);
        ASSERT_EQ(RC_SUCCESS, r.rc);
        EXPECT_EQ(c.consumed, r.length);
        EXPECT_EQ(c.failed, r.failed);
        // Offsets leave this flag false even when the read succeeds, whereas number elements set
        // it.
        EXPECT_FALSE(r.present);
        if (c.failed) {
            EXPECT_TRUE(
                fixture.Logged("Failed to read offset element 'off' - has length '32' but only '24' bits are available"));
            // A failed read has been checked in full by now; there is no number to compare.
            continue;
        }
        uint64 v = 0;
        ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(r.value, &v));
        EXPECT_EQ(c.value, v);
    }
}

TEST(ElementOffsetTest, OffsetSettingsFoldConstantsAndClampLengths)
{
    Element offset(ELEMENT_OFFSET, "off");
    int64 number = 0;
    // The test owns text and destroys it after each use. What the getters put in held stays the
    // element's and is not destroyed here.
    HSTRING text = nullptr, held = nullptr;
    // Lengths above 8 bytes are cut to 8, the widest pointer that can be read.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetLength(offset, 12, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryLength(offset, &number, nullptr, nullptr, nullptr));
    EXPECT_EQ(8, number);
    // A constant text fits as a number does: "0" (the unlimited length of
    // other kinds) is no offset length, and would be written as "remaining".
    for (const auto &[constant, fitted] : {std::pair<const char *, int64>{"0", 1}, {"12", 8}, {"2 + 2", 4}}) {
        SCOPED_TRACE(constant);
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, constant));
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetLength(offset, 0, text, LENGTH_UNIT_BYTES));
        StringDestroy(text);
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryLength(offset, &number, &held, nullptr, nullptr));
        EXPECT_EQ(fitted, number);
        // A constant text is stored as its number and the text is dropped: "2 + 2" leaves 4 and no
        // expression.
        EXPECT_EQ(nullptr, held);
    }
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "4*4"));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffset(offset, 0, text, LENGTH_UNIT_BYTES));
    StringDestroy(text);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryAdditionalOffset(offset, &number, &held, nullptr));
    // The additional offset folds in the same way but is not cut to 8, as it is a distance and not
    // a pointer width.
    EXPECT_EQ(16, number);
    EXPECT_EQ(nullptr, held);
    // This text names another element, so it has no value until a read. It is kept as text, and
    // the number beside it answers 0.
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "size + 2"));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffset(offset, 0, text, LENGTH_UNIT_BYTES));
    StringDestroy(text);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryAdditionalOffset(offset, &number, &held, nullptr));
    EXPECT_EQ(0, number);
    EXPECT_STREQ("size + 2", StringGetUTF8String(held));

    bool follow = false, editable = false;
    NUMBER_DISPLAY_TYPE display;
    // Neither setting has been touched, so these are the defaults: null references are followed,
    // and the display is hexadecimal where a number element defaults to decimal.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryFollowNullReference(offset, &follow));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryDisplay(offset, &display));
    EXPECT_TRUE(follow);
    EXPECT_EQ(NUMBER_DISPLAY_HEX, display);
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "off + 1"));
    // Set through the call shared by the element kinds and read back through the offset getter,
    // which shows that both reach the same expression.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetValueExpression(offset, text));
    StringDestroy(text);
    HEXPEVAL expression = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryValueExpression(offset, &expression));
    EXPECT_NE(nullptr, expression);
    const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryTypeFunctions(ELEMENT_OFFSET, &row));
    ASSERT_EQ(RC_SUCCESS, row->editable(&offset.element->data, nullptr, &editable));
    // An offset whose shown value comes from an expression cannot be edited, the same rule that
    // number elements follow.
    EXPECT_FALSE(editable);

    Element size(ELEMENT_NUMBER, "size");
    STRUCTURE_ELEMENT *related = nullptr;
    // An offset may be relative to itself; the call accepts its own element.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetRelativeToElement(offset, offset));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedSizeElement(offset, size));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedSizeElement(offset, &related));
    EXPECT_EQ(size.element, related);
    // The size element is declared after the offset and so is destroyed first. Both links are
    // taken off while the two elements still live.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedSizeElement(offset, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetRelativeToElement(offset, nullptr));
}

// Counts the announcements of value expression changes.
RC CountExpressionChanges(STRUCTURE_ELEMENT *element, bool before, STRUCTURE_ELEMENT_CHANGE change)
{
    // The counter travels as the element's user data, so this callback needs an element whose user
    // data points to a live int.
    void *count = nullptr;
    StructureElementQueryUserData(element, &count);
    // Calls made before a change are passed over, so a change that is announced on both sides
    // counts once.
    if (!before && change == STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION) ++*static_cast<int *>(count);
    return RC_SUCCESS;
}

TEST(ElementOffsetTest, ValueExpressionIsReplacedOnlyByOneThatParses)
{
    Element offset(ELEMENT_OFFSET, "off");
    // Returns a handle the caller must destroy, as is done at the end for good and bad.
    auto text = [](const char *utf8) {
        HSTRING string = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, utf8));
        return string;
    };
    // Gives the current expression as text, or "none" when there is none. The explicit std::string
    // return type makes a copy, so that EXPECT_EQ compares the characters and not two pointers.
    auto shown = [&]() -> std::string {
        HEXPEVAL expression = nullptr;
        HSTRING source = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureElementOffsetQueryValueExpression(offset, &expression));
        if (!expression) return "none";
        EXPECT_EQ(RC_SUCCESS, ExpEvalQueryExpression(expression, &source));
        return source ? StringGetUTF8String(source) : "";
    };
    int changes = 0;
    // The counter and the callback are installed together, before the first change that is to be
    // counted.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(offset, &changes, nullptr, CountExpressionChanges));
    HSTRING good = text("off * 2"), bad = text("off * (");
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetValueExpression(offset, good));
    EXPECT_EQ("off * 2", shown());
    // Unlike the number setter, this one reports a text that does not parse through its return
    // code.
    EXPECT_NE(RC_SUCCESS, StructureElementOffsetSetValueExpression(offset, bad));
    EXPECT_EQ("off * 2", shown()) << "a text that does not parse changes nothing";
    EXPECT_EQ(1, changes) << "and announces nothing";
    // A null text removes the expression. That is a real change and is announced, which brings the
    // count to 2.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetValueExpression(offset, nullptr));
    EXPECT_EQ("none", shown());
    // Preset to true, the answer that would be wrong, so the getter has to write it.
    bool derived = true;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryValueExpressionDerived(offset, &derived));
    EXPECT_FALSE(derived) << "without a parent nothing is inherited";
    EXPECT_EQ(2, changes);
    // The counter is declared after the offset and goes out of scope first, so the callback and
    // its pointer are removed before the element is destroyed.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetUserData(offset, nullptr, nullptr, nullptr));
    StringDestroy(good);
    StringDestroy(bad);
}

TEST(ElementOffsetTest, ReferencedStructureByNameOrHandleSurvivesKindChanges)
{
    Element offset(ELEMENT_OFFSET, "off");
    HSTRING name = nullptr, found = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "Header"));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedStructureName(offset, name));  // kept for later
    StringDestroy(name);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedStructureName(offset, &found));
    EXPECT_STREQ("Header", StringGetUTF8String(found));

    HSTRUCTURE structure = nullptr, held = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&structure, nullptr, "test", nullptr));
    // Linking by handle follows the link by name above, on the same element, and uses the call
    // shared by the kinds.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetReferencedStructure(offset, structure));
    // The kind changes under a live link: the structure must be found through the getter of the
    // new kind, and again after changing back.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetType(offset, ELEMENT_STRUCTURE_REF));
    ASSERT_EQ(RC_SUCCESS, StructureElementStructureRefQueryReferencedStructure(offset, &held));
    EXPECT_EQ(structure, held);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetType(offset, ELEMENT_OFFSET));
    int64 length = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryLength(offset, &length, nullptr, nullptr, nullptr));
    // No length was set in this test; the element that is an offset again answers 1.
    EXPECT_EQ(1, length);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedStructure(offset, &held));
    EXPECT_EQ(structure, held);
    StructureDestroy(structure, nullptr);
}

// The names of the elements an editor choice appended.
std::vector<std::string> Names(DYNAMIC_ARRAY *array)
{
    std::vector<std::string> names;
    // The array must have been set up with the size of an element pointer, since its data is read
    // as a list of those. The elements are borrowed and are not destroyed here.
    for (uint64 i = 0; i < array->count; i++) {
        HSTRING name = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryName(((STRUCTURE_ELEMENT **)array->data)[i], &name));
        names.push_back(name ? StringGetUTF8String(name) : "");
    }
    // Emptying the array here lets a test hand the same one to its next query and see just the
    // names that query adds.
    DynamicArrayRelease(array);
    return names;
}

// Takes the helpers that build structures from the grammar fixture, because candidates depend on
// an element's neighbours and enclosing structures.
class OffsetChoicesTest : public grammartest::GrammarTest {};

TEST_F(OffsetChoicesTest, RelativeToCandidatesWalkOutToTheRoot)
{
    // Builds A with a1 and the nested structure N, which holds n1, n2 and n3 in that order.
    HSTRUCTURE a = AddStructure("A");
    STRUCTURE_ELEMENT *first = AddElement(a, ELEMENT_OFFSET, "a1");
    HSTRUCTURE nested = AddNested(a, "N");
    AddElement(nested, ELEMENT_NUMBER, "n1");
    AddElement(nested, ELEMENT_NUMBER, "n2");
    STRUCTURE_ELEMENT *third = AddElement(nested, ELEMENT_OFFSET, "n3");
    DYNAMIC_ARRAY array;
    DynamicArrayInit(&array, sizeof(STRUCTURE_ELEMENT *));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryRelativeToCandidates(third, &array));
    // The walk starts at the element itself, goes back over the earlier siblings, then to the
    // enclosing structure and on from there: n3, n2, n1, N, a1, A. The nearest candidate comes
    // first and the root last.
    EXPECT_EQ((std::vector<std::string>{"n3", "n2", "n1", "N", "a1", "A"}), Names(&array));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryRelativeToCandidates(first, &array));
    // N comes after a1, so neither it nor its contents are offered; the walk goes backwards and
    // outwards, not forwards.
    EXPECT_EQ((std::vector<std::string>{"a1", "A"}), Names(&array));
    Element loose(ELEMENT_OFFSET);
    // An element outside any structure is no error here: the call succeeds and adds nothing, not
    // even the element itself.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryRelativeToCandidates(loose, &array));
    EXPECT_TRUE(Names(&array).empty());
}

TEST_F(OffsetChoicesTest, ReferencedSizeCandidatesAreUnsignedIntegers)
{
    HSTRUCTURE s = AddStructure("S");
    AddElement(s, ELEMENT_NUMBER, "size");
    STRUCTURE_ELEMENT *negative = AddElement(s, ELEMENT_NUMBER, "signed");
    // The value 2 makes the number signed, which rules it out as a size.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetSigned(negative, (SIGNED_TYPE)2));
    STRUCTURE_ELEMENT *real = AddElement(s, ELEMENT_NUMBER, "float");
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetType(real, NUMBER_FLOAT));
    STRUCTURE_ELEMENT *untyped = nullptr;
    // Passes false as the last argument where Element passes true. The resulting number is not
    // offered as a size.
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&untyped, ELEMENT_NUMBER, S("untyped"), false));
    ASSERT_EQ(RC_SUCCESS, StructureAppendElement(s, untyped, nullptr));
    // The test created this element itself, so it gives its handle back once the element has been
    // appended.
    ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(untyped));
    STRUCTURE_ELEMENT *offset = AddElement(s, ELEMENT_OFFSET, "offset");
    // Placed after the offset on purpose: size candidates are taken from both sides of it.
    AddElement(s, ELEMENT_NUMBER, "count");
    DYNAMIC_ARRAY array;
    DynamicArrayInit(&array, sizeof(STRUCTURE_ELEMENT *));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedSizeCandidates(offset, &array));
    // The names come in the order of the structure, not nearest first as in the relative-to list.
    EXPECT_EQ((std::vector<std::string>{"size", "count"}), Names(&array));
    Element loose(ELEMENT_OFFSET);
    // Without an enclosing structure there is nowhere to look for sizes, and this query refuses
    // with an error where the relative-to query answers an empty list.
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementOffsetQueryReferencedSizeCandidates(loose, &array));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementOffsetQueryReferencedSizeCandidates(nullptr, &array));
}

TEST(ElementOffsetTest, DerivedSettersSwitchBetweenInheritedAndOwn)
{
    // The child starts as another kind on purpose, so that it becomes an offset by conversion and
    // has no stored offset settings.
    Element parent(ELEMENT_OFFSET), child(ELEMENT_BINARY);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffset(parent, 5, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetDisplay(parent, NUMBER_DISPLAY_OCTAL));
    // Converted from a binary element, the child stores nothing of its own
    // and inherits both.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetType(child, ELEMENT_OFFSET));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(child, parent, false));
    // Each helper asks the child afresh, so the checks below follow every switch. The number
    // starts at -1, which no step expects, so an answer that is not written is noticed.
    auto additional = [&] {
        int64 number = -1;
        EXPECT_EQ(RC_SUCCESS, StructureElementOffsetQueryAdditionalOffset(child, &number, nullptr, nullptr));
        return number;
    };
    auto display = [&] {
        NUMBER_DISPLAY_TYPE value = (NUMBER_DISPLAY_TYPE)0;
        EXPECT_EQ(RC_SUCCESS, StructureElementOffsetQueryDisplay(child, &value));
        return value;
    };
    // Returns both flags as a pair, additional offset first and display second.
    auto derived = [&] {
        bool offsetDerived = false, displayDerived = false;
        EXPECT_EQ(RC_SUCCESS, StructureElementOffsetQueryAdditionalOffsetDerived(child, &offsetDerived));
        EXPECT_EQ(RC_SUCCESS, StructureElementOffsetQueryDisplayDerived(child, &displayDerived));
        return std::make_pair(offsetDerived, displayDerived);
    };
    EXPECT_EQ(5, additional());
    EXPECT_EQ(NUMBER_DISPLAY_OCTAL, display());
    EXPECT_EQ(std::make_pair(true, true), derived());

    // Made own with nothing stored: the inherited settings become own.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffsetDerived(child, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetDisplayDerived(child, false));
    EXPECT_EQ(std::make_pair(false, false), derived());
    // The parent moves on from 5 to 9 and from octal to binary. The child keeps 5 and octal, so
    // making the settings own copied them rather than marking the link.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffset(parent, 9, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetDisplay(parent, NUMBER_DISPLAY_BINARY));
    EXPECT_EQ(5, additional());
    EXPECT_EQ(NUMBER_DISPLAY_OCTAL, display());

    // Derived again shows the parent's; own again shows what was stored.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffsetDerived(child, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetDisplayDerived(child, true));
    EXPECT_EQ(9, additional());
    EXPECT_EQ(NUMBER_DISPLAY_BINARY, display());
    // Switching to derived did not discard the child's stored settings. They return as 5 and
    // octal, and the parent's 9 is not copied this time, because there is already something
    // stored.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffsetDerived(child, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetDisplayDerived(child, false));
    EXPECT_EQ(5, additional());
    EXPECT_EQ(NUMBER_DISPLAY_OCTAL, display());
    // A null element is refused with a return code.
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementOffsetSetAdditionalOffsetDerived(nullptr, true));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureElementOffsetSetDisplayDerived(nullptr, true));
}

}  // namespace

// Links the element does not hold are its parent's, like the settings it does
// not own: a derived offset without links of its own compares equal to its
// base. Links of its own count, by the names of the elements linked.
TEST(ElementOffsetTest, ADerivedOffsetComparesByTheLinksItHolds)
{
    // Element comes from the unnamed namespace closed above, whose names stay visible to the rest
    // of this source.
    Element base(ELEMENT_OFFSET, "off"), derived(ELEMENT_OFFSET, "off");
    Element size(ELEMENT_NUMBER, "Size"), sameName(ELEMENT_NUMBER, "Size"), other(ELEMENT_NUMBER, "Other");
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedSizeElement(base, size));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetRelativeToElement(base, size));
    // The links are put on the base first; the derived offset gets the parent and no links of its
    // own.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(derived, base, true));
    STRUCTURE_ELEMENT *linked = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedSizeElement(derived, &linked));
    EXPECT_EQ(size.element, linked);
    // Comparison is not symmetric. The first argument's missing links are taken as inherited, so
    // derived against base is equal; with the base first, its links have no match in the other.
    // Swapping the arguments changes the result.
    EXPECT_EQ(0, StructureElementCompare(derived, base));
    EXPECT_NE(0, StructureElementCompare(base, derived)) << "the base holds links the other does not";

    // A different element with the same name "Size" compares equal, since links are matched by
    // name and not by pointer.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedSizeElement(derived, sameName));
    EXPECT_EQ(0, StructureElementCompare(derived, base));
    // The size link still matches by name at this point, so the difference comes from the
    // relative-to link alone.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetRelativeToElement(derived, other));
    EXPECT_NE(0, StructureElementCompare(derived, base));
    // Cleared before the next check, so that the size link to "Other" is the one difference left.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetRelativeToElement(derived, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedSizeElement(derived, other));
    EXPECT_NE(0, StructureElementCompare(derived, base));
    // The linked elements are declared after base and derived and are destroyed first, so the
    // remaining links are cleared while they still exist.
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedSizeElement(derived, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedSizeElement(base, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetRelativeToElement(base, nullptr));
}
