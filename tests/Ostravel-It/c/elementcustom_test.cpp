#include <string>

#include <gtest/gtest.h>

#include "elementcustom.h"
#include "mapperfixture.h"

namespace {

TEST(ElementCustomTest, LengthsThatDoNotFitFailBeforeTheScript)
{
    struct Case {
        const char *name;
        int64 length;
        off_t available;
        RC rc;
        bool failed;
        long long consumed;
    };
    const Case cases[] = {
        {"longer than the rest", 4, 16, RC_SUCCESS, true, 32},
        {"at the very end", 0, 0, RC_SUCCESS, true, 0},
        {"fits but no script", 2, 64, RC_INVALID_PARAMETER, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture fixture({1, 2, 3, 4, 5, 6, 7, 8});
        HSTRING name = nullptr;
        STRUCTURE_ELEMENT *custom = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "cst"));
        ASSERT_EQ(RC_SUCCESS, StructureElementCustomCreate(&custom, name, nullptr));
        StringDestroy(name);
        ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(custom, c.length, nullptr, LENGTH_UNIT_BYTES));
        ReadResult r = fixture.Read(custom, 0, c.available);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.failed, r.failed);
        EXPECT_EQ(c.consumed, r.length);
        if (c.failed) {
            EXPECT_TRUE(fixture.Logged("Length '" + std::to_string(c.consumed) +
                                       "' bits for element 'cst' exceeds remaining size of '" +
                                       std::to_string(c.available) + "' bits"));
        }
        StructureElementDestroy(custom);
    }
}

TEST(ElementCustomTest, CopyKeepsLengthAndCopiesTheScript)
{
    HSCRIPT script = nullptr, copied = nullptr;
    HSTRING name = nullptr;
    STRUCTURE_ELEMENT *custom = nullptr, *copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "cst"));
    ASSERT_EQ(RC_SUCCESS, StructureElementCustomCreate(&custom, name, script));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(custom, 2, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementCopy(&copy, custom));
    ASSERT_EQ(RC_SUCCESS, StructureElementCustomQueryScript(copy, &copied));
    EXPECT_NE(nullptr, copied);
    EXPECT_NE(script, copied);
    int64 length = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryLength(copy, &length, nullptr, nullptr));
    EXPECT_EQ(2, length);
    StructureElementDestroy(copy);
    StructureElementDestroy(custom);
    StringDestroy(name);
    ScriptDestroy(script);
}

}  // namespace
