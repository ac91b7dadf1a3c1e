/*
 * Exercises number elements end to end: defaults, length fitting, inheritance from a parent, value
 * expressions, reads from mapped bytes, and masks. Settings are made through the
 * StructureElementNumber setters and read back through the matching getters; the read tests then
 * hand the element to a MapperFixture, whose Read reports a return code, a length in bits, a
 * failed flag and a value. Positions and available room are counted in bits throughout, while
 * element lengths carry their own unit. Setting order matters, because changing the number type
 * also changes the length. Elements and strings are held by small owners that release them at
 * scope end.
 */
#include <math.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elementnumber.h"
#include "mapperfixture.h"

namespace {

// Owns one element for the length of a test. The constructor uses EXPECT rather than ASSERT,
// because a fatal gtest assertion returns from the function it stands in and cannot be used in a
// constructor. Pass it by reference, since the destructor runs StructureElementDestroy once for
// each instance.
struct Element {
    STRUCTURE_ELEMENT *element = nullptr;
    explicit Element(STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NUMBER, const char *name = "num")
    {
        HSTRING text = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind, text, true));
        // The name handle is given back right after creation, so the test keeps nothing but the
        // element.
        StringDestroy(text);
    }
    ~Element() { StructureElementDestroy(element); }
    // Lets the owner stand wherever the API takes a plain element pointer; the pointer stays owned
    // here.
    operator STRUCTURE_ELEMENT *() const { return element; }
};

// Owns a string handle. Used as a temporary argument, as in Text("num * 2"), it lives until the
// full expression ends, so the handle is valid during the call and released straight after it.
struct Text {
    HSTRING string = nullptr;
    explicit Text(const char *utf8) { EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, utf8)); }
    ~Text() { StringDestroy(string); }
    operator HSTRING() const { return string; }
};

TEST(ElementNumberTest, NewElementAnswersItsDefaults)
{
    Element number;
    SIGNED_TYPE signedness;
    ENDIAN_TYPE endianness;
    NUMBER_TYPE type;
    NUMBER_DISPLAY_TYPE display;
    int64 length;
    LENGTH_UNIT unit;
    bool derived;
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQuerySigned(number, &signedness));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryEndianess(number, &endianness));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryType(number, &type));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryDisplay(number, &display));
    // Out parameters that are of no interest may be null, here the two between the length and the
    // unit.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryLength(number, &length, nullptr, nullptr, &unit));
    // Signedness 1 is the unsigned setting and 2 the signed one, as the value types expected by
    // the read cases below show.
    EXPECT_EQ(1, signedness);
    EXPECT_EQ(ENDIAN_TYPE_BIG, endianness);
    EXPECT_EQ(NUMBER_INTEGER, type);
    EXPECT_EQ(NUMBER_DISPLAY_DECIMAL, display);
    EXPECT_EQ(1, length);
    EXPECT_EQ(LENGTH_UNIT_BYTES, unit);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQuerySignedDerived(number, &derived));
    // Signedness counts as derived although the element has no parent, while the number type of
    // the same new element counts as its own.
    EXPECT_TRUE(derived);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryTypeDerived(number, &derived));
    EXPECT_FALSE(derived);
}

TEST(ElementNumberTest, LengthsFitTheNumberType)
{
    // The fitted length is in the same unit as the length asked for, so 9 bytes gives 8 and 100
    // bits gives 64.
    struct Case { int64 number; LENGTH_UNIT unit; NUMBER_TYPE type; uint32 fitted; };
    // Integers are clamped to 1 to 8 bytes or 1 to 64 bits, zero and negative lengths ending at 1.
    // Floats go up to the next size that exists, 2, 4 or 8 bytes: 3 bytes becomes 4, 6 becomes 8,
    // and 33 bits becomes 64.
    const Case cases[] = {
        {0, LENGTH_UNIT_BYTES, NUMBER_INTEGER, 1}, {9, LENGTH_UNIT_BYTES, NUMBER_INTEGER, 8},
        {-5, LENGTH_UNIT_BYTES, NUMBER_INTEGER, 1}, {100, LENGTH_UNIT_BITS, NUMBER_INTEGER, 64},
        {13, LENGTH_UNIT_BITS, NUMBER_INTEGER, 13}, {3, LENGTH_UNIT_BYTES, NUMBER_FLOAT, 4},
        {1, LENGTH_UNIT_BYTES, NUMBER_FLOAT, 2}, {6, LENGTH_UNIT_BYTES, NUMBER_FLOAT, 8},
        {20, LENGTH_UNIT_BITS, NUMBER_FLOAT, 32}, {16, LENGTH_UNIT_BITS, NUMBER_FLOAT, 16},
        {33, LENGTH_UNIT_BITS, NUMBER_FLOAT, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + (c.unit == LENGTH_UNIT_BITS ? " bits" : " bytes"));
        EXPECT_EQ(c.fitted, StructureElementNumberFitLength(c.number, c.type, c.unit));
    }
    Element number;
    int64 length;
    LENGTH_UNIT unit;
    // The length has to be set before the type here, since the change of type is what converts it.
    // Two bytes is a length that FitLength allows for a float, yet the type change widens it to 32
    // and switches the unit to bits.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetLength(number, 2, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetType(number, NUMBER_FLOAT));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryLength(number, &length, nullptr, nullptr, &unit));
    EXPECT_EQ(32, length);  // a 2-byte integer turned float becomes 32 bits
    EXPECT_EQ(LENGTH_UNIT_BITS, unit);
    Element wide;
    // Five bytes takes the other path: it is rounded up to 8 rather than turned into 32 bits.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetLength(wide, 5, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetType(wide, NUMBER_FLOAT));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryLength(wide, &length, nullptr, nullptr, &unit));
    EXPECT_EQ(8, length);  // a 5-byte integer turned float is the 8-byte float it maps and is saved as
}

TEST(ElementNumberTest, DerivedElementInheritsAndOwnsSettings)
{
    // Locals are destroyed in reverse order, so the child goes before the parent it is linked to.
    Element parent, child;
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetEndianess(parent, ENDIAN_TYPE_LITTLE));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetSigned(parent, (SIGNED_TYPE)2));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(child, parent, false));
    ENDIAN_TYPE endianness;
    SIGNED_TYPE signedness;
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryEndianess(child, &endianness));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQuerySigned(child, &signedness));
    // The child was given no byte order or signedness, so both answers come through the parent
    // link.
    EXPECT_EQ(ENDIAN_TYPE_LITTLE, endianness);
    EXPECT_EQ(2, signedness);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetEndianessDerived(child, false));  // own copy of little
    // Changing the parent after the child took its own setting tells a real copy from a value
    // still looked up through the parent.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetEndianess(parent, ENDIAN_TYPE_BIG));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryEndianess(child, &endianness));
    EXPECT_EQ(ENDIAN_TYPE_LITTLE, endianness);
    // Going back to derived shows the parent's present value, big, and not the little it had when
    // the two were linked.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetEndianessDerived(child, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryEndianess(child, &endianness));
    EXPECT_EQ(ENDIAN_TYPE_BIG, endianness);
}

TEST(ElementNumberTest, ValueExpressionDecidesEditable)
{
    Element number;
    bool editable = false;
    const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
    // The editable check has no wrapper of its own here; it is reached through the function table
    // of the element kind and takes the element's data rather than the element.
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryTypeFunctions(ELEMENT_NUMBER, &row));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetValueExpression(number, Text("num * 2")));
    ASSERT_EQ(RC_SUCCESS, row->editable(&number.element->data, nullptr, &editable));
    EXPECT_FALSE(editable);
    // A text that does not parse still returns success for numbers, so the kept expression is the
    // sign that it was refused. The offset setter StructureElementOffsetSetValueExpression reports
    // an error in the same situation.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetValueExpression(number, Text("(")));  // keeps the old one
    HEXPEVAL expression = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryValueExpression(number, &expression));
    EXPECT_NE(nullptr, expression);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetValueExpression(number, Text("")));
    ASSERT_EQ(RC_SUCCESS, row->editable(&number.element->data, nullptr, &editable));
    EXPECT_TRUE(editable);
}

// ---------------------------------------------------------------- read step

struct NumberCase {
    const char *name;
    // The mapped data; its size in bits less the position is the room offered to the read.
    std::vector<uint8> bytes;
    // Counted in bits from the start of the data, so 8 means byte 1 and 4 means the middle of byte
    // 0.
    off_t position;
    // Counted in the unit of the next field, unlike the position.
    int64 length;
    LENGTH_UNIT unit;
    ENDIAN_TYPE endianness;
    // Kept as a plain int and cast to SIGNED_TYPE when set: 1 reads unsigned, 2 reads signed.
    int signedness;
    NUMBER_TYPE type;
    // Picks which of the three expected values below is compared; the other two are left at 0.
    VALUE_TYPE valueType;
    uint64 unsignedValue;
    int64 signedValue;
    double floatValue;
};

TEST(ElementNumberTest, ReadsNumbersOfEveryForm)
{
    // Little-endian bit fields are cut into bytes from their first bit, and a short last piece
    // becomes the top bits. For 12 bits at bit 4 of 1A BC, the bits are A, B, C: the first byte is
    // AB, the remaining four bits are C, giving 0xCAB. Read signed, that is 3243 - 4096 = -853.
    // For 16 bits at bit 4 of A1 23 4B, the bytes are 12 and 34, giving 0x3412. A field of under
    // one byte has no byte order, so the top four bits of A5 read as A.
    const NumberCase cases[] = {
        {"2 bytes big", {0x12, 0x34}, 0, 2, LENGTH_UNIT_BYTES, ENDIAN_TYPE_BIG, 1, NUMBER_INTEGER,
         VALUE_NUMBER_UNSIGNED, 0x1234, 0, 0},
        {"2 bytes little", {0x12, 0x34}, 0, 2, LENGTH_UNIT_BYTES, ENDIAN_TYPE_LITTLE, 1, NUMBER_INTEGER,
         VALUE_NUMBER_UNSIGNED, 0x3412, 0, 0},
        {"4 bytes little at byte 1", {0xFF, 0x10, 0, 0, 0}, 8, 4, LENGTH_UNIT_BYTES, ENDIAN_TYPE_LITTLE, 1,
         NUMBER_INTEGER, VALUE_NUMBER_UNSIGNED, 16, 0, 0},
        {"signed byte", {0xFF}, 0, 1, LENGTH_UNIT_BYTES, ENDIAN_TYPE_BIG, 2, NUMBER_INTEGER, VALUE_NUMBER_SIGNED, 0,
         -1, 0},
        {"signed 2 bytes little", {0xFE, 0xFF}, 0, 2, LENGTH_UNIT_BYTES, ENDIAN_TYPE_LITTLE, 2, NUMBER_INTEGER,
         VALUE_NUMBER_SIGNED, 0, -2, 0},
        {"signed 3 bytes big", {0xFF, 0xFF, 0xFD}, 0, 3, LENGTH_UNIT_BYTES, ENDIAN_TYPE_BIG, 2, NUMBER_INTEGER,
         VALUE_NUMBER_SIGNED, 0, -3, 0},
        {"16 bits big at bit 8", {0x00, 0x80, 0x01}, 8, 16, LENGTH_UNIT_BITS, ENDIAN_TYPE_BIG, 2, NUMBER_INTEGER,
         VALUE_NUMBER_SIGNED, 0, -32767, 0},
        {"8 bytes big", {1, 2, 3, 4, 5, 6, 7, 8}, 0, 8, LENGTH_UNIT_BYTES, ENDIAN_TYPE_BIG, 1, NUMBER_INTEGER,
         VALUE_NUMBER_UNSIGNED, 0x0102030405060708ULL, 0, 0},
        {"1 bit", {0x80}, 0, 1, LENGTH_UNIT_BITS, ENDIAN_TYPE_BIG, 1, NUMBER_INTEGER, VALUE_NUMBER_UNSIGNED, 1, 0, 0},
        {"12 bits big at bit 4", {0xAB, 0xCD}, 4, 12, LENGTH_UNIT_BITS, ENDIAN_TYPE_BIG, 1, NUMBER_INTEGER,
         VALUE_NUMBER_UNSIGNED, 0xBCD, 0, 0},
        {"16 bits little at bit 4", {0xA1, 0x23, 0x4B}, 4, 16, LENGTH_UNIT_BITS, ENDIAN_TYPE_LITTLE, 1,
         NUMBER_INTEGER, VALUE_NUMBER_UNSIGNED, 0x3412, 0, 0},
        {"12 bits little at bit 4", {0x1A, 0xBC}, 4, 12, LENGTH_UNIT_BITS, ENDIAN_TYPE_LITTLE, 1, NUMBER_INTEGER,
         VALUE_NUMBER_UNSIGNED, 0xCAB, 0, 0},
        {"signed 12 bits little at bit 4", {0x1A, 0xBC}, 4, 12, LENGTH_UNIT_BITS, ENDIAN_TYPE_LITTLE, 2,
         NUMBER_INTEGER, VALUE_NUMBER_SIGNED, 0, -853, 0},
        {"4 bits ignore little", {0xA5}, 0, 4, LENGTH_UNIT_BITS, ENDIAN_TYPE_LITTLE, 1, NUMBER_INTEGER,
         VALUE_NUMBER_UNSIGNED, 0xA, 0, 0},
        {"3 bits signed", {0xE0}, 0, 3, LENGTH_UNIT_BITS, ENDIAN_TYPE_BIG, 2, NUMBER_INTEGER, VALUE_NUMBER_SIGNED, 0,
         -1, 0},
        {"half", {0x3C, 0x00}, 0, 2, LENGTH_UNIT_BYTES, ENDIAN_TYPE_BIG, 1, NUMBER_FLOAT, VALUE_NUMBER_FLOAT, 0, 0,
         1.0},
        {"single little", {0x00, 0x00, 0xC0, 0x3F}, 0, 4, LENGTH_UNIT_BYTES, ENDIAN_TYPE_LITTLE, 1, NUMBER_FLOAT,
         VALUE_NUMBER_FLOAT, 0, 0, 1.5},
        {"double", {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, 0, 8, LENGTH_UNIT_BYTES, ENDIAN_TYPE_BIG, 1,
         NUMBER_FLOAT, VALUE_NUMBER_FLOAT, 0, 0, M_PI},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture fixture(c.bytes);
        Element number;
        // The type must come before the length. Set afterwards, it would turn the 2 bytes of the
        // "half" case into 32 bits, and the read would no longer see a half float.
        if (c.type == NUMBER_FLOAT) {
            ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetType(number, NUMBER_FLOAT));
        }
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetLength(number, c.length, nullptr, c.unit));
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetEndianess(number, c.endianness));
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetSigned(number, (SIGNED_TYPE)c.signedness));
        // The last argument is the room left in bits: 12 bits at bit 4 of two bytes is offered 16
        // - 4 = 12, just enough.
        ReadResult r = fixture.Read(number, c.position, (off_t)c.bytes.size() * 8 - c.position);
        ASSERT_EQ(RC_SUCCESS, r.rc);
        ASSERT_NE(nullptr, r.value);
        // The read answers its length in bits whatever unit the element uses, so byte lengths are
        // multiplied by 8.
        EXPECT_EQ(c.unit == LENGTH_UNIT_BITS ? c.length : c.length * 8, r.length);
        EXPECT_FALSE(r.failed);
        EXPECT_TRUE(r.present);
        VALUE_TYPE type;
        ASSERT_EQ(RC_SUCCESS, ValueQueryType(r.value, &type));
        EXPECT_EQ(c.valueType, type);
        uint32 bits = 0;
        // The value remembers the width it was read with, which must match the bits consumed.
        ASSERT_EQ(RC_SUCCESS, ValueQueryNumberBitLength(r.value, &bits));
        EXPECT_EQ((uint32)r.length, bits);
        if (type == VALUE_NUMBER_UNSIGNED) {
            uint64 v = 0;
            ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(r.value, &v));
            EXPECT_EQ(c.unsignedValue, v);
        } else if (type == VALUE_NUMBER_SIGNED) {
            int64 v = 0;
            ASSERT_EQ(RC_SUCCESS, ValueQueryNumberSigned(r.value, &v));
            EXPECT_EQ(c.signedValue, v);
        } else {
            double v = 0;
            ASSERT_EQ(RC_SUCCESS, ValueQueryNumberFloat(r.value, &v));
            EXPECT_DOUBLE_EQ(c.floatValue, v);
        }
        // The read without a value agrees: a whole-byte integer at a byte boundary
        // comes as its bits, anything else as the same value.
        HVALUE heldValue = nullptr;
        // The results are preset to what a good read must not leave: failed starts true and the
        // length 0, so an output that is not written shows up as a mismatch.
        uint64 held = 0;
        VALUE_TYPE heldType = VALUE_NONE;
        long long heldLength = 0;
        bool heldFailed = true;
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberReadHeld(&fixture.mapper, number, c.position,
                                                             (off_t)c.bytes.size() * 8 - c.position, &heldValue, &held,
                                                             &heldType, &heldLength, &heldFailed, nullptr));
        EXPECT_EQ(r.length, heldLength);
        EXPECT_FALSE(heldFailed);
        // Both the position and the length must be whole bytes. "16 bits big at bit 8" qualifies
        // although its unit is bits; "16 bits little at bit 4" does not, because of its position.
        if (c.type == NUMBER_INTEGER && r.length % 8 == 0 && c.position % 8 == 0) {
            EXPECT_EQ(nullptr, heldValue);
            EXPECT_EQ(c.valueType, heldType);
            // Signed numbers are held sign-extended to 64 bits, so the signed byte FF is held as
            // -1 cast to uint64, with all 64 bits set.
            EXPECT_EQ(c.valueType == VALUE_NUMBER_SIGNED ? (uint64)c.signedValue : c.unsignedValue, held);
        } else {
            EXPECT_EQ(VALUE_NONE, heldType);
            ASSERT_NE(nullptr, heldValue);
            // Two separate reads give two handles, so they are compared by content.
            EXPECT_EQ(0, ValueCompare(r.value, heldValue));
        }
        // The value handed out by ReadHeld belongs to the caller, and is null when the number came
        // as bits.
        if (heldValue) ValueDestroy(heldValue);
    }
}

TEST(ElementNumberTest, DynamicByteOrderComesFromTheMapping)
{
    MapperFixture fixture({0x01, 0x02});
    Element number;
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetLength(number, 2, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetEndianess(number, ENDIAN_TYPE_DYNAMIC));
    for (ENDIAN_TYPE order : {ENDIAN_TYPE_LITTLE, ENDIAN_TYPE_BIG}) {
        // The byte order is looked up at the time of the read: the same element and mapping give
        // 0x0201 and then 0x0102 with nothing changed but this field.
        fixture.mapper.dynamicEndianness = order;
        ReadResult r = fixture.Read(number, 0, 16);
        ASSERT_EQ(RC_SUCCESS, r.rc);
        // Preset to 0, which neither order yields, so a query that fails shows up in the
        // comparison below.
        uint64 v = 0;
        ValueQueryNumberUnsigned(r.value, &v);
        EXPECT_EQ(order == ENDIAN_TYPE_LITTLE ? 0x0201u : 0x0102u, v);
    }
}

TEST(ElementNumberTest, LengthsThatDoNotFitAreReported)
{
    struct Case {
        const char *name;
        const char *lengthText;  // null: 2 bytes
        int64 n;
        // The room in bits that the read is told it has, which can differ from the data really
        // mapped.
        off_t available;
        RC rc;
        // The length in bits the read answers, set on some failures too, so that a caller learns
        // what was asked for.
        long long length;
        bool failed;
        bool value;
        // The expected log text; null leaves the log unchecked.
        const char *message;
    };
    // Room is checked before the length is reduced. With 1280 bits available, 100 bytes is cut to
    // 8 and 64 bits are consumed; with 64 available, the same length fails and reports the full
    // 800. A length of 0 is a skip and not a failure, while a negative one fails with length 0.
    // INT64_MAX / 2 bytes does not fit an int64 as bits, so the answer stays at INT64_MAX. Trouble
    // with a length comes as success plus the failed flag; running past the data comes as a return
    // code.
    const Case cases[] = {
        {"10 bits left for 2 bytes", nullptr, 0, 10, RC_SUCCESS, 16, true, false,
         "Failed to read number element 'num' - has length '16' but only '10' bits are available"},
        {"expression of 100 bytes", "n", 100, 64 * 20, RC_SUCCESS, 64, false, true,
         "Reduced number element 'num' size to 8 bytes - has '100'"},
        {"expression of 100 bytes, too little room", "n", 100, 64, RC_SUCCESS, 800, true, false,
         "Failed to read number element 'num' - has length '800' but only '64' bits are available"},
        {"expression of 0", "n", 0, 64, RC_SUCCESS, 0, false, false, "Skipped number element 'num' - has length 0"},
        {"negative expression", "n", -4, 64, RC_SUCCESS, 0, true, false,
         "Negative length '-4' of number element 'num'"},
        {"absurd expression", "n", INT64_MAX / 2, 64, RC_SUCCESS, INT64_MAX, true, false, nullptr},
        {"past the data", nullptr, 0, 64, RC_OUT_OF_RANGE, 0, false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 1 byte of data: "past the data" claims more bits than there are.
        std::vector<uint8> bytes(c.available / 8 > 1 && std::string(c.name) != "past the data" ? c.available / 8 : 1,
                                 0x11);
        MapperFixture fixture(bytes);
        MapperFixture::n = c.n;
        Element number;
        const int64 fixedLength = c.lengthText ? 0 : 2;
        if (c.lengthText) {
            ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetLength(number, 0, Text(c.lengthText), LENGTH_UNIT_BYTES));
        } else {
            ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetLength(number, fixedLength, nullptr, LENGTH_UNIT_BYTES));
        }
        ReadResult r = fixture.Read(number, 0, c.available);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.length, r.length);
        EXPECT_EQ(c.failed, r.failed);
        EXPECT_EQ(c.value, r.value != nullptr);
        if (c.message) {
            // On a mismatch the whole log is printed, so the message that was really written can
            // be seen.
            EXPECT_TRUE(fixture.Logged(c.message)) << ::testing::PrintToString(fixture.log.Texts());
        }
    }
}

// ---------------------------------------------------------------- masks

TEST(ElementNumberTest, MasksAreHeldInheritedAndCopied)
{
    Element parent, child;
    HMASK mask = nullptr;
    // The test holds its own handle to the mask until the end, next to whatever the element keeps.
    ASSERT_EQ(RC_SUCCESS, MaskCreate(&mask));
    ASSERT_EQ(RC_SUCCESS, MaskSetValue(mask, 0xF0));
    ASSERT_EQ(RC_SUCCESS, MaskAddDefaultFixedValue(mask));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetLength(parent, 2, nullptr, LENGTH_UNIT_BYTES));
    // Adding the mask gives its fixed values the width of the number: 2 bytes, hence the 16 bits
    // checked below.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberAddMask(parent, mask));
    HVALUE fixed = nullptr;
    uint32 bits = 0;
    ASSERT_EQ(RC_SUCCESS, MaskQueryFixedValueByIndex(mask, 0, &fixed));
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberBitLength(fixed, &bits));
    EXPECT_EQ(16u, bits);
    // A new length reaches the fixed value through the handle fetched earlier, which shows that
    // the element works on this very mask and not on a copy.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetLength(parent, 4, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberBitLength(fixed, &bits));
    EXPECT_EQ(32u, bits);

    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(child, parent, false));
    int32 count = 0;
    HMASK found = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryMaskCount(child, &count));
    EXPECT_EQ(1, count);
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryMaskByIndex(child, 0, &found));
    // The inherited mask is the parent's own handle, not a duplicate made for the child.
    EXPECT_EQ(mask, found);
    // Indexes come from scripts: out of range is refused, not read.
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureElementNumberQueryMaskByIndex(child, 1, &found));
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureElementNumberQueryMaskByIndex(child, -1, &found));
    // The parent holds one mask, so index 0 is the sole valid one and deleting at 1 must leave the
    // list alone.
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureElementNumberDeleteMaskAtIndex(parent, 1));

    STRUCTURE_ELEMENT *copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCopy(&copy, parent));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryMaskByIndex(copy, 0, &found));
    EXPECT_NE(mask, found);  // a copy, never shared
    EXPECT_EQ(0, MaskCompare(mask, found));
    EXPECT_EQ(0, StructureElementCompare(parent, copy));
    // Bit 40 lies beyond the 32 bits of the number, so the comparison has to take in the full
    // 64-bit mask value; cut to 32 bits, both would be 0xF0. The change is made through the copy's
    // mask and leaves the parent's as it was.
    ASSERT_EQ(RC_SUCCESS, MaskSetValue(found, 0xF0 | (1ULL << 40)));
    EXPECT_NE(0, StructureElementCompare(parent, copy));
    StructureElementDestroy(copy);

    // The child stores no masks, so removing the parent's empties the child's list as well.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberDeleteMaskAtIndex(parent, 0));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryMaskCount(child, &count));
    EXPECT_EQ(0, count);
    // With no masks at all the answer is RC_NOT_FOUND; RC_OUT_OF_RANGE is for a bad index into a
    // list that has some.
    EXPECT_EQ(RC_NOT_FOUND, StructureElementNumberQueryMaskByIndex(child, 0, &found));
    // The handle from MaskCreate is still the test's to release after the element has dropped the
    // mask.
    MaskDestroy(mask);
}

}  // namespace
