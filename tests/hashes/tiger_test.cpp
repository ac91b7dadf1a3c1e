/*
 * Checks Tiger digests against fixed values for short, long and boundary-length messages, and
 * checks that the way a message is cut into updates does not change its digest. The two helper
 * overloads hash a whole message with a fresh context, which gives the reference for the tests
 * that drive a context themselves. The last test writes to the context's block counter directly,
 * so it depends on that field as well as on the functions.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "digest_test_support.h"
#include "tiger.h"

namespace {

std::string TigerOf(const uint8_t *data, size_t length)
{
    TigerContext context;
    uint8_t digest[TIGER_DIGEST_LENGTH];
    TigerInit(&context);
    TigerUpdate(&context, data, length);
    TigerFinal(&context, digest);
    return HexOf(digest, sizeof digest);
}

std::string TigerOf(const std::string &text)
{
    return TigerOf((const uint8_t *)text.data(), text.size());
}

TEST(Tiger, PublishedVectors)
{
    struct Case { std::string message; const char *digest; };
    // The 64-character message fills one block exactly, which leaves the padding a block of its
    // own. The million bytes are 15625 full blocks, so they end the same way.
    const Case cases[] = {
        {"", "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3"},
        {"abc", "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93"},
        {"Tiger", "dd00230799f5009fec6debc838bb6a27df2b9d6f110c7937"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-",
         "f71c8583902afb879edfe610f82c0d4786a3a534504486b5"},
        {std::string(1000000, 'a'), "6db0e2729cbead93d715c6a7d36302e9b3cee0d2bc314b41"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.substr(0, 20));
        EXPECT_EQ(TigerOf(c.message), c.digest);
    }
}

TEST(Tiger, LongMessagesMatchAnotherImplementation)
{
    // That is 104857601 bytes: 1638400 full blocks and one byte over. The first check hashes only
    // the leading 1 MiB of the same buffer.
    std::vector<uint8_t> message = PatternBytes(100 * 1048576 + 1);
    EXPECT_EQ(TigerOf(message.data(), 1048576), "7af3e19adb20c1a75a0abfad7f4b7357c3894a32fa385964");
    EXPECT_EQ(TigerOf(message.data(), message.size()), "11b42b121cde362eb593a8ac66b83ee966165c94e7abc4b9");
}

TEST(Tiger, PiecesGiveTheDigestOfTheWhole)
{
    std::vector<uint8_t> message = PatternBytes(10000);
    const std::string whole = TigerOf(message.data(), message.size());
    TigerContext context;
    TigerInit(&context);
    size_t fed = 0;
    for (size_t piece : PieceLengths()) {
        TigerUpdate(&context, message.data() + fed, piece);
        TigerUpdate(&context, nullptr, 0);   // a flush in between changes nothing
        fed += piece;
    }
    // 4910 bytes have been fed by now, so this call brings the remaining 5090.
    TigerUpdate(&context, message.data() + fed, message.size() - fed);
    uint8_t digest[TIGER_DIGEST_LENGTH];
    TigerFinal(&context, digest);
    EXPECT_EQ(HexOf(digest, sizeof digest), whole);
}

// 55 bytes in the last block take one final block, 56 to 63 two (the second
// all zero but for the length); each length fed byte by byte, so that every
// call goes through the buffer.
TEST(Tiger, PaddingAroundTheLengthField)
{
    struct Case { size_t length; const char *digest; };
    // One marker byte and eight length bytes follow the message: 55 + 9 = 64 just fits, 56 + 9 =
    // 65 does not. 119 and 120 are the same two cases behind one full block.
    const Case cases[] = {
        {55, "2d48ee2bf85de234754becf3c6f5b0e62988b5bf24aea5bb"},
        {56, "0d17702ddca078ed1cc51b95df29ea1053ce97f69395c613"},
        {63, "d401f9b13d39c24477c0ae6971c705c63c067f29508c29c9"},
        {64, "212df89c57155270344accb19027b0b26b104fa0fbbe0fe4"},
        {119, "e3c6a369820e267c938d276a858928040c7c25a826501dc7"},
        {120, "c20ad90db0b8bee0335d069259991060969eec9f939e4ca7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> message = PatternBytes(c.length);
        EXPECT_EQ(TigerOf(message.data(), message.size()), c.digest);
        TigerContext context;
        TigerInit(&context);
        for (uint8_t byte : message)
            TigerUpdate(&context, &byte, 1);
        uint8_t digest[TIGER_DIGEST_LENGTH];
        TigerFinal(&context, digest);
        EXPECT_EQ(HexOf(digest, sizeof digest), c.digest);
    }
}

// A 64-bit block count: the bit length of a message of 2^32 blocks and more
// is not cut to 32 bits. The context is set as if 2^32 blocks had passed.
TEST(Tiger, BlockCountBeyondThirtyTwoBits)
{
    TigerContext a, b;
    TigerInit(&a);
    TigerInit(&b);
    // 2^32 blocks of 512 bits are 2^41 bits. Cut to 32 bits that is 0, the length of the empty
    // message in b, and as nothing else differs the two digests would then be equal.
    a.blocks = 1ULL << 32;
    uint8_t digestA[TIGER_DIGEST_LENGTH], digestB[TIGER_DIGEST_LENGTH];
    TigerFinal(&a, digestA);
    TigerFinal(&b, digestB);
    EXPECT_NE(HexOf(digestA, sizeof digestA), HexOf(digestB, sizeof digestB));
}

}  // namespace
