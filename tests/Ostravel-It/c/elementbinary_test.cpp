/*
 * Tests how a binary structure element maps a bit range to a value: which lengths it accepts, how
 * many bits it reports as consumed and how many bytes the value carries. Each test builds a
 * fixture over input bytes, creates an element, sets its length as a number or an expression
 * string, and then reads. Starts and lengths passed to the read are in bits, while value sizes are
 * in bytes. A bad length is expected to return RC_SUCCESS with the result's failed flag set, so
 * the tests check both.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elementbinary.h"
#include "mapperfixture.h"

namespace {

struct Element {
    STRUCTURE_ELEMENT *element = nullptr;
    explicit Element(STRUCTURE_ELEMENT_TYPE kind, const char *name = "bin")
    {
        HSTRING text = nullptr;
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor cannot do; a failure here is recorded but the test carries on.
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
    // A missing value and a failed query both give an empty vector, so failed reads compare as 0
    // bytes.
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
        // In bits, and not always tied to valueBytes: the capped case consumes 2000 * 8 = 16000
        // bits but keeps 1024 bytes, and the overlong one reports the requested 40 bits although
        // 32 exist.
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
        // The last argument is what remains after the start: 3 bytes from bit 4 leave 24 - 4 = 20
        // bits.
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
    // Skipping the first four bits leaves B, C, D; the spare high half of the first byte is zero.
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
        {"negative", -8, RC_SUCCESS, true},
        {"computed -1 is no unlimited length", -1, RC_SUCCESS, true},
        {"2^63 - 1 bytes", INT64_MAX, RC_SUCCESS, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture fixture({1, 2, 3, 4});
        // Static, so it outlives each fixture and must be set for every case.
        MapperFixture::n = c.n;
        Element binary(ELEMENT_BINARY);
        HSTRING text = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "n"));
        // The length comes from the expression "n", not the 0. A -1 arriving this way must fail,
        // whereas the literal -1 means the remaining bytes.
        ASSERT_EQ(RC_SUCCESS, StructureElementBinarySetLength(binary, 0, text, LENGTH_UNIT_BYTES));
        StringDestroy(text);
        ReadResult r = fixture.Read(binary, 0, 32);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.failed, r.failed);
        // Holds for the zero case too, so a null value alone does not signal failure.
        EXPECT_EQ(nullptr, r.value);
        EXPECT_GE(r.length, 0);  // never a backward move
    }
}

TEST(ElementBinaryTest, WrittenLengthsBeyondTheRangeFailTheElement)
{
    // Such lengths wrapped to -1, the unlimited length, and read everything.
    for (const char *written : {"2^64", "2^1000", "2^63"}) {
        SCOPED_TRACE(written);
        MapperFixture fixture({1, 2, 3, 4});
        Element binary(ELEMENT_BINARY);
        HSTRING text = nullptr;
        // Even the smallest, 2^63, is one more than an int64 can hold.
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, written));
        ASSERT_EQ(RC_SUCCESS, StructureElementBinarySetLength(binary, 0, text, LENGTH_UNIT_BYTES));
        StringDestroy(text);
        ReadResult r = fixture.Read(binary, 0, 32);
        EXPECT_EQ(RC_SUCCESS, r.rc);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(nullptr, r.value);
    }
}

}  // namespace
