/*
 * Tests a sorted collection of key and value pairs through its handle: searching, inserting,
 * placing by index, deleting, moving, visiting and sharing by reference. The fixture makes one
 * collection per test with a counting comparison and two destroy callbacks that write to a log, so
 * a test can check both the items left and the exact order of the callbacks. Key and value of an
 * item are the same pointer, as a rule to a number the fixture owns; the callbacks free nothing.
 * The log, the comparison counter and the failing value are globals, so the set-up resets them
 * before each test.
 */
#include <stdarg.h>
#include <stdio.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sem.h"
#include "sortcol.h"
#include "trace.h"

namespace {

// Collects the lines written to the default trace while it lives.
class TraceCapture {
public:
    TraceCapture()
    {
        TRACE_PARAMS params = {nullptr, TRACE_INFO, &TraceCapture::Collect, this};
        TraceInit(nullptr, &params);  // null: the default trace
    }
    // The default trace was given a pointer to this object, so it has to be shut down before the
    // object goes.
    ~TraceCapture() { TraceExit(nullptr); }
    std::vector<std::string> lines;

private:
    // Formats the line into a fixed buffer, so text past 1023 characters is cut, and appends it to
    // the capture passed as user data. It is static because the trace takes a plain function
    // pointer.
    static RC Collect(void *userData, const char *format, va_list arguments)
    {
        char text[1024];
        vsnprintf(text, sizeof text, format, arguments);
        static_cast<TraceCapture *>(userData)->lines.push_back(text);
        return RC_SUCCESS;
    }
};

int comparisons = 0;

// Orders keys as SortColCompareUInt64 does and counts the calls, so that a test can check what a
// search costs.
int CompareCounting(const void *key1, const void *key2)
{
    comparisons++;
    return SortColCompareUInt64(key1, key2);
}

// Records every destroy call as "k<key>" or "v<key>"; fails for the key in failOn.
std::vector<std::string> destroyed;
// The value whose destruction is reported as failed. UINT64_MAX, which no test here stores, stands
// for none.
uint64_t failValueOn = UINT64_MAX;

RC DestroyKey(void *key)
{
    destroyed.push_back("k" + std::to_string(*(uint64_t *)key));
    return RC_SUCCESS;
}

RC DestroyValue(void *value)
{
    uint64_t number = *(uint64_t *)value;
    // Logged before the result is chosen, so the failing value shows up in the log too and a test
    // can see where a run of destroys stopped.
    destroyed.push_back("v" + std::to_string(number));
    return number == failValueOn ? RC_INVALID_FORMAT : RC_SUCCESS;
}

class SortedCollection : public ::testing::Test {
protected:
    void SetUp() override
    {
        destroyed.clear();
        failValueOn = UINT64_MAX;
        comparisons = 0;
        ASSERT_EQ(RC_SUCCESS, SortColCreate(&collection, CompareCounting, DestroyKey, DestroyValue));
    }
    void TearDown() override
    {
        // The failure is switched off first, since a value still set to fail could make the final
        // destroy return an error. A test that destroyed the collection itself sets the handle to
        // null, which skips the call.
        failValueOn = UINT64_MAX;
        if (collection) {
            EXPECT_EQ(RC_SUCCESS, SortColDestroy(collection));
        }
    }
    // Keys and values point into the same stable storage (as the byte array's pieces do).
    void InsertAll(std::initializer_list<uint64_t> keys)
    {
        for (uint64_t key : keys) {
            // The number goes into the storage before the insert, so it is freed even if the
            // assertion leaves the method.
            storage.push_back(new uint64_t(key));
            ASSERT_EQ(RC_SUCCESS, SortColInsert(collection, storage.back(), storage.back(), nullptr));
        }
    }
    // Reads the items back by index, so the result shows the order the collection keeps as well as
    // its contents.
    std::vector<uint64_t> Values()
    {
        std::vector<uint64_t> values;
        int32_t count = 0;
        SortColQueryCount(collection, &count);
        for (int32_t index = 0; index < count; index++) {
            void *value = nullptr;
            EXPECT_EQ(RC_SUCCESS, SortColQueryByIndex(collection, index, &value));
            values.push_back(*(uint64_t *)value);
        }
        return values;
    }
    // Runs after TearDown, so the numbers still exist when the destroy callbacks of the last items
    // read them.
    ~SortedCollection() override
    {
        for (uint64_t *number : storage) delete number;
    }

    HSORTCOL collection = nullptr;
    std::vector<uint64_t *> storage;
};

TEST_F(SortedCollection, FindGivesMatchOrInsertionPoint)
{
    uint64_t probe = 7;
    int32_t index = -1;
    bool found = true;
    ASSERT_EQ(RC_SUCCESS, SortColFind(collection, &probe, nullptr, &index, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(0, index);

    InsertAll({30, 10, 20});
    struct Case {
        uint64_t key;
        bool found;
        int32_t index;
    };
    // With 10, 20 and 30 stored, a miss gives the index at which the key would go in: 25 falls
    // between 20 and 30, so 2; 35 goes past the end, so 3, which is the count. A hit gives the
    // item's own index.
    const Case cases[] = {{25, false, 2}, {35, false, 3}, {5, false, 0}, {20, true, 1},
                          {10, true, 0},  {30, true, 2},  {15, false, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        void *value = nullptr;
        ASSERT_EQ(RC_SUCCESS, SortColFind(collection, &c.key, &value, &index, &found));
        EXPECT_EQ(c.found, found);
        EXPECT_EQ(c.index, index);
        if (c.found) {
            EXPECT_EQ(c.key, *(uint64_t *)value);
        }
    }
    // Reset here because the inserts and the searches above were counted too.
    comparisons = 0;
    probe = 35;
    SortColFind(collection, &probe, nullptr, &index, &found);
    EXPECT_EQ(1, comparisons) << "a key after the last item costs one comparison";
}

TEST_F(SortedCollection, RandomEditsMatchReferenceMap)
{
    std::map<uint64_t, int> reference;
    std::mt19937 random(42);
    // About two thirds of the steps insert and the others delete. With only 500 keys for 3000
    // steps, equal keys are replaced and missing ones deleted as well. The fixed seed makes each
    // run repeat the same steps.
    for (int step = 0; step < 3000; step++) {
        uint64_t key = random() % 500;
        if (random() % 3) {
            storage.push_back(new uint64_t(key));
            ASSERT_EQ(RC_SUCCESS, SortColInsert(collection, storage.back(), storage.back(), nullptr));
            reference[key] = 1;
        } else {
            bool found = false;
            ASSERT_EQ(RC_SUCCESS, SortColDeleteByKey(collection, &key, nullptr, &found));
            EXPECT_EQ(reference.erase(key) == 1, found);
        }
    }
    std::vector<uint64_t> expected;
    for (const auto &entry : reference) expected.push_back(entry.first);
    EXPECT_EQ(expected, Values());
}

TEST_F(SortedCollection, InsertOfEqualKeyReplacesAndDestroysOldPairKeyFirst)
{
    InsertAll({1, 2});
    destroyed.clear();
    uint64_t *replacement = new uint64_t(2);
    storage.push_back(replacement);
    int32_t index = -1;
    ASSERT_EQ(RC_SUCCESS, SortColInsert(collection, replacement, replacement, &index));
    EXPECT_EQ(1, index);
    // Old and new pair hold the same number, so this log cannot tell them apart; the pointer
    // comparison below shows that the new pair stayed.
    EXPECT_EQ((std::vector<std::string>{"k2", "v2"}), destroyed);
    void *value = nullptr;
    SortColQueryByIndex(collection, 1, &value);
    EXPECT_EQ(replacement, value);
    EXPECT_EQ(2u, Values().size());
}

TEST_F(SortedCollection, BadIndicesFailWithoutChanges)
{
    InsertAll({1, 2, 3});
    TraceCapture trace;
    EXPECT_EQ(RC_OUT_OF_RANGE, SortColDeleteAtIndex(collection, -1));
    EXPECT_EQ(RC_OUT_OF_RANGE, SortColDeleteAtIndex(collection, 3));
    EXPECT_EQ(2u, trace.lines.size());
    trace.lines.clear();
    void *value = nullptr;
    EXPECT_EQ(RC_OUT_OF_RANGE, SortColQueryByIndex(collection, 3, &value));
    EXPECT_TRUE(trace.lines.empty()) << "probing past the end is not traced";
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), Values());
    EXPECT_TRUE(destroyed.empty());

    bool found = true;
    EXPECT_EQ(RC_INVALID_PARAMETER, SortColFind(nullptr, &value, nullptr, nullptr, &found));
    EXPECT_EQ(RC_INVALID_PARAMETER, SortColRemoveAll(nullptr));
    HSORTCOL copy = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, SortColCreateReference(&copy, nullptr));
}

TEST_F(SortedCollection, FailingDestroysAreReturned)
{
    InsertAll({1, 2, 3, 4});
    destroyed.clear();
    TraceCapture trace;

    failValueOn = 2;
    EXPECT_EQ(RC_INVALID_FORMAT, SortColDeleteAtIndex(collection, 1));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4}), Values()) << "a failed delete keeps the item";

    bool found = false;
    int32_t index = -1;
    // Index and found are filled in although the delete fails, so the caller learns which item
    // refused to go.
    EXPECT_EQ(RC_INVALID_FORMAT, SortColDeleteByValue(collection, storage[1], &index, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(1, index);

    destroyed.clear();
    failValueOn = 3;
    EXPECT_EQ(RC_INVALID_FORMAT, SortColRemoveAll(collection));
    // Clearing goes from front to back and stops calling back at the first failure: 3 fails, so 4
    // leaves the collection without an entry in the log.
    EXPECT_EQ((std::vector<std::string>{"k1", "v1", "k2", "v2", "k3", "v3"}), destroyed);
    EXPECT_TRUE(Values().empty()) << "the rest is dropped without callbacks";
    EXPECT_FALSE(trace.lines.empty());

    failValueOn = UINT64_MAX;
    InsertAll({9});
    EXPECT_EQ((std::vector<uint64_t>{9}), Values()) << "the collection stays usable";
}

TEST_F(SortedCollection, DeletesByKeyAndValue)
{
    InsertAll({1, 2, 3});
    uint64_t missing = 7;
    bool found = true;
    EXPECT_EQ(RC_SUCCESS, SortColDeleteByKey(collection, &missing, nullptr, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(RC_SUCCESS, SortColDeleteByValue(collection, &missing, nullptr, &found));
    EXPECT_FALSE(found);

    int32_t index = -1;
    EXPECT_EQ(RC_SUCCESS, SortColDeleteByValue(collection, storage[2], &index, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(2, index);
    EXPECT_EQ(RC_SUCCESS, SortColDeleteByKey(collection, storage[0], &index, &found));
    EXPECT_EQ(0, index);
    EXPECT_EQ((std::vector<uint64_t>{2}), Values());
    EXPECT_EQ((std::vector<std::string>{"k3", "v3", "k1", "v1"}), destroyed);
}

TEST_F(SortedCollection, PlacementWithoutComparisonAndMoveAll)
{
    InsertAll({10, 30});
    uint64_t twenty = 20, forty = 40, fifty = 50;
    // The caller vouches for the order here: 20 goes to index 1, between 10 and 30, and 40 to the
    // end.
    ASSERT_EQ(RC_SUCCESS, SortColInsertAtIndex(collection, 1, &twenty, &twenty));
    ASSERT_EQ(RC_SUCCESS, SortColAppend(collection, &forty, &forty));

    HSORTCOL other = nullptr;
    ASSERT_EQ(RC_SUCCESS, SortColCreate(&other, SortColCompareUInt64, nullptr, nullptr));
    // The first argument receives the items, which are added behind its last one; the second gives
    // them up and stays usable, but empty.
    ASSERT_EQ(RC_SUCCESS, SortColMoveAll(collection, other));
    EXPECT_EQ((std::vector<uint64_t>{10, 20, 30, 40}), Values()) << "an empty source changes nothing";

    ASSERT_EQ(RC_SUCCESS, SortColAppend(other, &fifty, &fifty));
    ASSERT_EQ(RC_SUCCESS, SortColMoveAll(collection, other));
    EXPECT_EQ((std::vector<uint64_t>{10, 20, 30, 40, 50}), Values());
    int32_t count = -1;
    SortColQueryCount(other, &count);
    EXPECT_EQ(0, count);
    EXPECT_EQ(RC_SUCCESS, SortColDestroy(other));
    EXPECT_TRUE(destroyed.empty()) << "moving destroys nothing";

    // Items placed by index are found by the search afterwards.
    bool found = false;
    int32_t index = -1;
    SortColFind(collection, &fifty, nullptr, &index, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(4, index);
    // The ones that do not belong to the owned storage must not reach the destroy callbacks.
    SortColDeleteAtIndex(collection, 4);
    destroyed.clear();
    // These numbers live on the stack, so their items have to leave before the test returns:
    // TearDown would otherwise hand dangling pointers to the callbacks.
    SortColDeleteByValue(collection, &forty, nullptr, nullptr);
    SortColDeleteByValue(collection, &twenty, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"k40", "v40", "k20", "v20"}), destroyed);
}

TEST_F(SortedCollection, ForEachVisitsInOrderAndStopsAtFirstFailure)
{
    InsertAll({3, 1, 2});
    std::vector<uint64_t> visited;
    // Without captures the lambda converts to a plain function pointer, and the list travels as
    // user data. Refusing at 2 leaves 3 unvisited, and the visitor's code becomes the result.
    auto visit = [](void *value, void *userData) -> RC {
        auto *seen = static_cast<std::vector<uint64_t> *>(userData);
        seen->push_back(*(uint64_t *)value);
        return *(uint64_t *)value == 2 ? RC_CANCELED : RC_SUCCESS;
    };
    EXPECT_EQ(RC_CANCELED, SortColForEach(collection, visit, &visited));
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), visited);
}

TEST_F(SortedCollection, LastReferenceDestroysItems)
{
    InsertAll({1});
    HSORTCOL shared = nullptr;
    ASSERT_EQ(RC_SUCCESS, SortColCreateReference(&shared, collection));
    EXPECT_EQ(collection, shared);
    // The shared handle is the same collection held twice, so this call only gives up one hold;
    // the second destroy runs the callbacks.
    EXPECT_EQ(RC_SUCCESS, SortColDestroy(shared));
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(RC_SUCCESS, SortColDestroy(collection));
    collection = nullptr;
    EXPECT_EQ((std::vector<std::string>{"k1", "v1"}), destroyed);
}

}  // namespace
