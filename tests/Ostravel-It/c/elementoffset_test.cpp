#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elementoffset.h"
#include "elementstructref.h"
#include "structure.h"
#include "mapperfixture.h"

namespace {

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
        EXPECT_FALSE(r.present);
        if (c.failed) {
            EXPECT_TRUE(
                fixture.Logged("Failed to read offset element 'off' - has length '32' but only '24' bits are available"));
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
    HSTRING text = nullptr, held = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetLength(offset, 12, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryLength(offset, &number, nullptr, nullptr, nullptr));
    EXPECT_EQ(8, number);
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "4*4"));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffset(offset, 0, text, LENGTH_UNIT_BYTES));
    StringDestroy(text);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryAdditionalOffset(offset, &number, &held, nullptr));
    EXPECT_EQ(16, number);
    EXPECT_EQ(nullptr, held);
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "size + 2"));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetAdditionalOffset(offset, 0, text, LENGTH_UNIT_BYTES));
    StringDestroy(text);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryAdditionalOffset(offset, &number, &held, nullptr));
    EXPECT_EQ(0, number);
    EXPECT_STREQ("size + 2", StringGetUTF8String(held));

    bool follow = false, editable = false;
    NUMBER_DISPLAY_TYPE display;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryFollowNullReference(offset, &follow));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryDisplay(offset, &display));
    EXPECT_TRUE(follow);
    EXPECT_EQ(NUMBER_DISPLAY_HEX, display);
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "off + 1"));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetValueExpression(offset, text));
    StringDestroy(text);
    HEXPEVAL expression = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryValueExpression(offset, &expression));
    EXPECT_NE(nullptr, expression);
    const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryTypeFunctions(ELEMENT_OFFSET, &row));
    ASSERT_EQ(RC_SUCCESS, row->editable(&offset.element->data, nullptr, &editable));
    EXPECT_FALSE(editable);

    Element size(ELEMENT_NUMBER, "size");
    STRUCTURE_ELEMENT *related = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetRelativeToElement(offset, offset));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedSizeElement(offset, size));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedSizeElement(offset, &related));
    EXPECT_EQ(size.element, related);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetReferencedSizeElement(offset, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetRelativeToElement(offset, nullptr));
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
    ASSERT_EQ(RC_SUCCESS, StructureElementSetReferencedStructure(offset, structure));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetType(offset, ELEMENT_STRUCTURE_REF));
    ASSERT_EQ(RC_SUCCESS, StructureElementStructureRefQueryReferencedStructure(offset, &held));
    EXPECT_EQ(structure, held);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetType(offset, ELEMENT_OFFSET));
    int64 length = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryLength(offset, &length, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, length);
    ASSERT_EQ(RC_SUCCESS, StructureElementOffsetQueryReferencedStructure(offset, &held));
    EXPECT_EQ(structure, held);
    StructureDestroy(structure, nullptr);
}

}  // namespace
