/*
 * Checks the life of a reference-counted record that wraps instance data behind a table of four
 * functions. Creating the record runs the first entry, further references share the one record,
 * and the destroy that drops the last of them runs the second. The Tracker passed as the create
 * parameter becomes the instance itself, so a test reads from its counters which entries ran and
 * how often.
 */
#include <gtest/gtest.h>

#include "resultmodifier.h"

namespace {

// Instance data that counts what happened to it.
struct Tracker {
    int created = 0;
    int released = 0;
    int third = 0;
    int fourth = 0;
    RC createRc = RC_SUCCESS;
    RC releaseRc = RC_SUCCESS;
};

// The parameter is handed back as the instance, so the entries and the test count in the same
// object. The instance is set even when createRc is an error; that way a test can see that a
// failed create does not release it.
RC CreateTracked(void **instance, void *parameter)
{
    Tracker *tracker = static_cast<Tracker *>(parameter);
    tracker->created++;
    *instance = tracker;
    return tracker->createRc;
}
RC ReleaseTracked(void *instance)
{
    Tracker *tracker = static_cast<Tracker *>(instance);
    tracker->released++;
    return tracker->releaseRc;
}
RC ThirdTracked(void *instance)
{
    static_cast<Tracker *>(instance)->third++;
    return RC_SUCCESS;
}
// Returns an error so that a test can tell whether the entry's own code reaches the caller.
RC FourthTracked(void *instance)
{
    static_cast<Tracker *>(instance)->fourth++;
    return RC_INCONSISTENT_STATE;
}

const RESULTMODIFIER_FUNCTIONS trackedFunctions = {CreateTracked, ReleaseTracked, ThirdTracked, FourthTracked};
// Only the create entry is set; calls that lead to the other three must succeed and do nothing.
const RESULTMODIFIER_FUNCTIONS bareFunctions = {CreateTracked, nullptr, nullptr, nullptr};

TEST(ResultModifier, LastReleaseFreesInstanceOnce)
{
    Tracker tracker;
    HRESULTMODIFIER modifier = nullptr, second = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultModifierCreate(&modifier, &trackedFunctions, &tracker));
    EXPECT_EQ(1, tracker.created);
    ASSERT_EQ(RC_SUCCESS, ResultModifierCreateReference(&second, modifier));
    // A reference is the same handle counted once more, so each of the two needs its own destroy.
    EXPECT_EQ(modifier, second);
    EXPECT_EQ(RC_SUCCESS, ResultModifierCallThird(modifier));
    EXPECT_EQ(RC_INCONSISTENT_STATE, ResultModifierCallFourth(modifier));
    EXPECT_EQ(1, tracker.third);
    EXPECT_EQ(1, tracker.fourth);
    EXPECT_EQ(RC_SUCCESS, ResultModifierDestroy(second));
    EXPECT_EQ(0, tracker.released);
    EXPECT_EQ(RC_SUCCESS, ResultModifierDestroy(modifier));
    EXPECT_EQ(1, tracker.released);
}

TEST(ResultModifier, FailingCreateHandsOutNothing)
{
    Tracker tracker;
    tracker.createRc = RC_OUT_OF_RANGE;
    HRESULTMODIFIER modifier = nullptr;
    EXPECT_EQ(RC_OUT_OF_RANGE, ResultModifierCreate(&modifier, &trackedFunctions, &tracker));
    EXPECT_EQ(nullptr, modifier);
    EXPECT_EQ(1, tracker.created);
    EXPECT_EQ(0, tracker.released);  // a failed create has nothing to release
}

TEST(ResultModifier, MissingEntriesAreSkipped)
{
    Tracker tracker;
    HRESULTMODIFIER modifier = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultModifierCreate(&modifier, &bareFunctions, &tracker));
    EXPECT_EQ(1, tracker.created);
    EXPECT_EQ(RC_SUCCESS, ResultModifierCallThird(modifier));
    EXPECT_EQ(RC_SUCCESS, ResultModifierCallFourth(modifier));
    EXPECT_EQ(RC_SUCCESS, ResultModifierDestroy(modifier));
    EXPECT_EQ(0, tracker.third + tracker.fourth + tracker.released);
}

TEST(ResultModifier, FailingReleaseIsReturnedAndKeepsRecord)
{
    Tracker tracker;
    tracker.releaseRc = RC_INVALID_CONTEXT;
    HRESULTMODIFIER modifier = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultModifierCreate(&modifier, &trackedFunctions, &tracker));
    EXPECT_EQ(RC_INVALID_CONTEXT, ResultModifierDestroy(modifier));
    // The record stays allocated by design; a working release frees it.
    tracker.releaseRc = RC_SUCCESS;
    EXPECT_EQ(RC_SUCCESS, ResultModifierDestroy(modifier));
    // One release was refused and one worked; the handle stayed valid in between, which is what
    // makes the second try possible.
    EXPECT_EQ(2, tracker.released);
}

TEST(ResultModifier, NullArgumentsAreRefused)
{
    HRESULTMODIFIER modifier = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultModifierCreate(nullptr, &trackedFunctions, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultModifierCreate(&modifier, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultModifierCreateReference(&modifier, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultModifierDestroy(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultModifierCallThird(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultModifierCallFourth(nullptr));
}

}  // namespace
