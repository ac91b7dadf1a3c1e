/*
 * Checks Whirlpool digests against fixed values, around the padding boundaries and for large
 * messages, and checks that cutting a message into pieces leaves the digest unchanged. The pieces
 * are whole bytes in one test and bit counts in another, where both go through the bit-level call.
 * The one-shot helper supplies the digest of the whole message in both, and it also checks that
 * Init, Update and Final return 0.
 */
#include <gtest/gtest.h>

#include "digest_test_support.h"
#include "whirlpool.h"

namespace {

std::string WhirlpoolOf(const uint8_t *data, size_t length)
{
    WhirlpoolContext context;
    uint8_t digest[WHIRLPOOL_DIGEST_LENGTH];
    // A helper that returns a value cannot use the ASSERT macros, which return from the function
    // without one; after a failed EXPECT it still returns a digest to compare.
    EXPECT_EQ(WhirlpoolInit(&context), 0);
    EXPECT_EQ(WhirlpoolUpdate(&context, data, length), 0);
    EXPECT_EQ(WhirlpoolFinal(&context, digest), 0);
    return HexOf(digest, sizeof digest);
}

// Published vectors and openssl dgst -whirlpool (legacy provider).
TEST(Whirlpool, KnownDigests)
{
    struct Case { std::string message; const char *digest; };
    const Case cases[] = {
        {"", "19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a7"
             "3e83be698b288febcf88e3e03c4f0757ea8964e59b63d93708b138cc42a66eb3"},
        {"abc", "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c"
                "7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b582d225292076d4eef5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(WhirlpoolOf((const uint8_t *)c.message.data(), c.message.size()), c.digest);
    }
}

// Up to 31 bytes in the last block take one final block, 32 or more two.
TEST(Whirlpool, LengthsAroundThePaddingBoundaries)
{
    struct Case { size_t length; const char *digest; };
    // The length field is 32 bytes here: 31 + 1 + 32 = 64 fills one block, while 32 + 1 + 32 = 65
    // needs two. At 64 the message's own block is full and the padding gets another.
    const Case cases[] = {
        {31, "58bee92be003ccc34f9ce8c0b323c6baf1297460baab4998cb3b52d2bbaa24d1"
             "b06cb597eb2e609a008572ff93710e3a7f42ac53e3ff09d4733757eaca41e20c"},
        {32, "888aeb1be2becb28598556a128afea037d0689c8d13d9894f1416b2c48b2551c"
             "b2fda321a26cc4d7e1c87332d7a3c18ffb455c92c0e7aaf829fa40b8a28bb656"},
        {33, "19099b4e8abf225dc7bd1c1dc6d52f54e8fb7e4eae0ab19293c686e6fd282822"
             "1a1153bba4c143795d1a718585d9255b6dc911c0eda5e0042a10565aa5d6d8e7"},
        {63, "37bf321f66ace827b66ecaa651ccfcad30ab627e717aa4fe441279c4fa48555c"
             "b7784b0af25a73b86375be71a1e3fddec661e0eb8115e0bb2b9a7ff81dc75df9"},
        {64, "5c3c6f524c8ae1e7a4f76b84977b1560e78eb568e2fd8d72699ad79186481bd4"
             "2b53ab39a0b741d9c098a4ecb01f3eccf3844cf1b73a9355ee5d496a2a1fb5b3"},
        {1048576, "38d9f6f913c645ab4f70cd5d8f2ef1db9b02dcec05dc7a1c472c0cc029d3b602"
                  "f0267f87e18de708cd2a422aaf621d13dc9da276917a19013cf4bada22601805"},
        {100 * 1048576 + 1, "bfb2366444f2c14523d8614568cad7392d155c904d333c8ad4c0f05af4260026"
                            "2fb20af5659ca6f45ab27730222bb217fbb359a4360c5460cc6ca926e42e64b8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> message = PatternBytes(c.length);
        EXPECT_EQ(WhirlpoolOf(message.data(), message.size()), c.digest);
    }
}

TEST(Whirlpool, PiecesGiveTheDigestOfTheWhole)
{
    std::vector<uint8_t> message = PatternBytes(10000);
    const std::string whole = WhirlpoolOf(message.data(), message.size());
    WhirlpoolContext context;
    WhirlpoolInit(&context);
    size_t fed = 0;
    for (size_t piece : PieceLengths()) {
        WhirlpoolUpdate(&context, message.data() + fed, piece);
        fed += piece;
    }
    // The pieces came to 4910 bytes, so 5090 are left for this call.
    WhirlpoolUpdate(&context, message.data() + fed, message.size() - fed);
    uint8_t digest[WHIRLPOOL_DIGEST_LENGTH];
    WhirlpoolFinal(&context, digest);
    EXPECT_EQ(HexOf(digest, sizeof digest), whole);
}

// Bits that do not fill a byte stay in the buffer and the next bits join
// behind them: a message split at odd bit positions hashes as the whole.
TEST(Whirlpool, BitPiecesJoinAcrossByteBoundaries)
{
    std::vector<uint8_t> message = PatternBytes(300);
    const std::string whole = WhirlpoolOf(message.data(), message.size());
    // 3 and 13 leave a partial byte early on, 500 leaves one inside the last byte positions of the
    // first 512-bit block, and 511 to 513 fall just before, on and just after its end.
    for (uint64_t split : {3, 13, 500, 511, 512, 513}) {
        SCOPED_TRACE(split);
        // The second piece starts at bit split: shift the message left by
        // split bits so that its bytes begin there.
        std::vector<uint8_t> rest(message.size() + 1, 0);
        // Bits count from the most significant end. For split 13 this gives byte 1 and bit 5, so
        // rest[7] takes the low three bits of message[8] and the high five of message[9]: 8 and 9
        // give 1.
        const uint64_t byte = split / 8, bit = split % 8;
        for (size_t i = byte; i < message.size(); i++) {
            rest[i - byte] = (uint8_t)(message[i] << bit);
            // At bit 0 the bytes are copied as they are. The last message byte has no successor,
            // so its low bits stay zero; they lie past the bit count given below.
            if (bit && i + 1 < message.size())
                rest[i - byte] |= (uint8_t)(message[i + 1] >> (8 - bit));
        }
        WhirlpoolContext context;
        WhirlpoolInit(&context);
        // The lengths are in bits. At split 13 the last byte passed also holds three bits of the
        // second piece, which must not be counted here, as the next call brings them again.
        WhirlpoolAddBits(&context, message.data(), split);
        WhirlpoolAddBits(&context, rest.data(), message.size() * 8 - split);
        uint8_t digest[WHIRLPOOL_DIGEST_LENGTH];
        WhirlpoolFinal(&context, digest);
        EXPECT_EQ(HexOf(digest, sizeof digest), whole);
    }
}

}  // namespace
