/*
 * Checks SHA-0 digests against fixed values and against a message fed in pieces, once for each
 * setting of the round implementation. The fixture chooses the implementation before a test body
 * runs; the helper then takes a fresh context through Init, Update and Final. Digests are compared
 * as lower-case hex text.
 */
#include <gtest/gtest.h>

#include "digest_test_support.h"
#include "sha0.h"

namespace {

std::string Sha0Of(const uint8_t *data, size_t length)
{
    Sha0Context context;
    uint8_t digest[SHA0_DIGEST_LENGTH];
    Sha0Init(&context);
    Sha0Update(&context, data, length);
    Sha0Final(&context, digest);
    return HexOf(digest, sizeof digest);
}

// Both the processor's round instructions (where present) and the plain code.
class Sha0 : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { Sha0UseProcessorInstructions(GetParam()); }
    // The switch is tied to no context, so without this reset a Plain run would leave its choice
    // to the tests after it.
    void TearDown() override { Sha0UseProcessorInstructions(true); }
};

INSTANTIATE_TEST_SUITE_P(Rounds, Sha0, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Processor" : "Plain";
                         });

// The vectors published with the first SHA standard and since.
TEST_P(Sha0, PublishedVectors)
{
    struct Case { std::string message; const char *digest; };
    // The third message has 56 bytes: with the 0x80 byte and the 8-byte length that makes 65, so
    // its padding needs a second block.
    const Case cases[] = {
        {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
        {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.substr(0, 20));
        EXPECT_EQ(Sha0Of((const uint8_t *)c.message.data(), c.message.size()), c.digest);
    }
}

TEST_P(Sha0, PiecesGiveTheDigestOfTheWhole)
{
    std::vector<uint8_t> message = PatternBytes(10000);
    const std::string whole = Sha0Of(message.data(), message.size());
    Sha0Context context;
    Sha0Init(&context);
    size_t fed = 0;
    for (size_t piece : PieceLengths()) {
        Sha0Update(&context, message.data() + fed, piece);
        fed += piece;
    }
    // The pieces add up to 4910 bytes; the other 5090 go in here, in one call.
    Sha0Update(&context, message.data() + fed, message.size() - fed);
    uint8_t digest[SHA0_DIGEST_LENGTH];
    Sha0Final(&context, digest);
    EXPECT_EQ(HexOf(digest, sizeof digest), whole);
}

}  // namespace
