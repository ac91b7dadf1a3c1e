#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elementbinary.h"
#include "elementoffset.h"
#include "mapperfixture.h"

namespace {

struct Element {
    STRUCTURE_ELEMENT *element = nullptr;
    explicit Element(STRUCTURE_ELEMENT_TYPE kind, const char *name = "bin")
    {
        HSTRING text = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind, text, true));
        StringDestroy(text);
    }
    ~Element() { StructureElementDestroy(element); }
    operator STRUCTURE_ELEMENT *() const { return element; }
};

std::vector<uint8> BytesOf(HVALUE value)
{
    const uint8 *data = nullptr;
    uint64 length = 0;
    if (!value || ValueQueryBinary(value, &data, &length) != RC_SUCCESS) return {};
    return std::vector<uint8>(data, data + length);
}

TEST(ElementBinaryTest, ReadsFixedRemainingAndCappedBlocks)
{
    struct Case {
        const char *name;
        size_t size;
        int64 length;  // -1: remaining
        LENGTH_UNIT unit;
        off_t position;
        long long consumed;
        size_t valueBytes;
        bool failed;
    };
    const Case cases[] = {
        {"remaining", 5, -1, LENGTH_UNIT_BYTES, 0, 40, 5, false},
        {"fixed", 5, 2, LENGTH_UNIT_BYTES, 8, 16, 2, false},
        {"12 bits at bit 4", 3, 12, LENGTH_UNIT_BITS, 4, 12, 2, false},
        {"capped at 1024 bytes", 2000, 2000, LENGTH_UNIT_BYTES, 0, 16000, 1024, false},
        {"longer than the rest", 4, 5, LENGTH_UNIT_BYTES, 0, 40, 0, true},
        {"nothing left", 0, -1, LENGTH_UNIT_BYTES, 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8> bytes(c.size);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8)(i * 7 + 1);
        MapperFixture fixture(bytes);
        Element binary(ELEMENT_BINARY);
        ASSERT_EQ(RC_SUCCESS, StructureElementBinarySetLength(binary, c.length, nullptr, c.unit));
        ReadResult r = fixture.Read(binary, c.position, (off_t)c.size * 8 - c.position);
        ASSERT_EQ(RC_SUCCESS, r.rc);
        EXPECT_EQ(c.consumed, r.length);
        EXPECT_EQ(c.failed, r.failed);
        EXPECT_EQ(c.valueBytes, BytesOf(r.value).size());
        if (c.size == 0) {
            EXPECT_TRUE(fixture.Logged("Length '0' bits for element 'bin' exceeds remaining size of '0' bits"));
        }
    }
    // The bits of a block that starts inside a byte land right-aligned.
    MapperFixture fixture({0xAB, 0xCD});
    Element binary(ELEMENT_BINARY);
    ASSERT_EQ(RC_SUCCESS, StructureElementBinarySetLength(binary, 12, nullptr, LENGTH_UNIT_BITS));
    ReadResult r = fixture.Read(binary, 4, 12);
    EXPECT_EQ((std::vector<uint8>{0x0B, 0xCD}), BytesOf(r.value));
}

TEST(ElementBinaryTest, HostileLengthsAreErrorsNotReads)
{
    struct Case {
        const char *name;
        int64 n;
        RC rc;
        bool failed;
    };
    const Case cases[] = {
        {"zero", 0, RC_SUCCESS, false},
        {"negative", -8, RC_OUT_OF_RANGE, false},
        {"2^63 - 1 bytes", INT64_MAX, RC_SUCCESS, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture fixture({1, 2, 3, 4});
        MapperFixture::n = c.n;
        Element binary(ELEMENT_BINARY);
        HSTRING text = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "n"));
        ASSERT_EQ(RC_SUCCESS, StructureElementBinarySetLength(binary, 0, text, LENGTH_UNIT_BYTES));
        StringDestroy(text);
        ReadResult r = fixture.Read(binary, 0, 32);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.failed, r.failed);
        EXPECT_EQ(nullptr, r.value);
        EXPECT_GE(r.length, 0);  // never a backward move
    }
}

// Offsets are read by the kind table's entry itself.
TEST(ElementBinaryTest, OffsetsReadAsUnsignedPointers)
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

TEST(ElementBinaryTest, OffsetSettingsFoldConstantsAndClampLengths)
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

}  // namespace
