// The comparison thread over memory byte arrays: a completed run, a request
// that replaces a running comparison, a cancel before the arrays change, two
// requests in quick succession, and closing while a comparison runs.
#include <memory>
#include <random>
#include <vector>

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include "diffthread.h"
#include "kodiff.h"

namespace {

std::vector<uint8> randomBytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8> bytes(count);
    for (uint8 &byte : bytes) byte = (uint8)generator();
    return bytes;
}

// The thread's signals as the GUI thread receives them (queued).
struct Received {
    QObject context;
    std::vector<bool> results;
    std::vector<double> progress;
    int canceled = 0;

    explicit Received(DiffThread *thread)
    {
        QObject::connect(thread, &DiffThread::diffResults, &context, [this](bool failed) { results.push_back(failed); });
        QObject::connect(thread, &DiffThread::progress, &context, [this](double percent) { progress.push_back(percent); });
        QObject::connect(thread, &DiffThread::diffCanceled, &context, [this] { ++canceled; });
    }
};

class DiffThreadTest : public ::testing::Test
{
protected:
    HDIFF diff = nullptr;
    std::vector<HBYTEARRAY> arrays;

    void SetUp() override { ASSERT_EQ(RC_SUCCESS, DiffCreate(&diff, nullptr)); }
    void TearDown() override
    {
        for (HBYTEARRAY array : arrays) EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
        EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
    }

    HBYTEARRAY array(const std::vector<uint8> &bytes)
    {
        HBYTEARRAY made = nullptr;
        EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&made));
        if (!bytes.empty()) {
            EXPECT_EQ(RC_SUCCESS, ByteArrayInsertBytes(made, 0, bytes.data(), bytes.size()));
        }
        arrays.push_back(made);
        return made;
    }

    // Reference and candidate bits that the result's entries add up to.
    std::pair<uint64, uint64> coveredBits()
    {
        uint32 count = 0;
        EXPECT_EQ(RC_SUCCESS, DiffQueryEntryCount(diff, &count));
        uint64 referenceBits = 0, candidateBits = 0;
        for (uint32 index = 0; index < count; ++index) {
            HDIFFENTRY entry = nullptr;
            EXPECT_EQ(RC_SUCCESS, DiffQueryEntryByIndex(diff, index, &entry));
            uint64 r = 0, c = 0;
            EXPECT_EQ(RC_SUCCESS, DiffEntryQueryReferenceLength(entry, &r));
            EXPECT_EQ(RC_SUCCESS, DiffEntryQueryCandidateLength(entry, &c));
            referenceBits += r;
            candidateBits += c;
        }
        return {referenceBits, candidateBits};
    }

    static bool waitUntilIdle(DiffThread &thread, int milliseconds = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (thread.isBusy() && timer.elapsed() < milliseconds) QTest::qWait(10);
        QTest::qWait(20);  // the last run's queued signals
        return !thread.isBusy();
    }
};

// Dense differences make the advanced algorithm take seconds for a few MiB.
const size_t slowSize = 4 << 20;

TEST_F(DiffThreadTest, CompletedRunReportsSuccessAndFillsTheResult)
{
    DiffThread thread;
    EXPECT_EQ("Diff Thread", thread.objectName());
    EXPECT_FALSE(thread.isRunning());
    Received got(&thread);
    HBYTEARRAY reference = array({1, 2, 3, 4});
    HBYTEARRAY candidate = array({1, 2, 3, 4});
    thread.DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, reference, candidate);
    EXPECT_TRUE(thread.isBusy());
    ASSERT_TRUE(waitUntilIdle(thread));
    ASSERT_EQ(1u, got.results.size());
    EXPECT_FALSE(got.results[0]);
    EXPECT_EQ(0, got.canceled);
    ASSERT_GE(got.progress.size(), 1u);
    EXPECT_EQ(0.0, got.progress.back());  // every run ends with 0
    const DIFF_STATISTICS *statistics = nullptr;
    ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(diff, &statistics));
    EXPECT_EQ(8u, statistics->matchedBytes);
    EXPECT_EQ(0u, statistics->unmatchedBytes + statistics->insertions + statistics->deletions + statistics->changes);
    EXPECT_EQ(std::make_pair(uint64(32), uint64(32)), coveredBits());
}

TEST_F(DiffThreadTest, UnknownAlgorithmIsReportedAsFailed)
{
    DiffThread thread;
    Received got(&thread);
    thread.DiffThreadRequest(diff, 99, array({1}), array({2}));
    ASSERT_TRUE(waitUntilIdle(thread));
    ASSERT_EQ(1u, got.results.size());
    EXPECT_TRUE(got.results[0]);
}

TEST_F(DiffThreadTest, RequestDuringARunCancelsItAndRunsTheNewestAtOnce)
{
    DiffThread thread;
    Received got(&thread);
    HBYTEARRAY slowReference = array(randomBytes(slowSize, 1));
    HBYTEARRAY slowCandidate = array(randomBytes(slowSize, 2));
    thread.DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, slowReference, slowCandidate);
    // Running: the comparison has reported its start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.progress.size() >= 1u; }, 10000));
    QElapsedTimer timer;
    timer.start();
    HBYTEARRAY reference = array({1, 2, 3});
    HBYTEARRAY candidate = array({1, 9, 3, 4});
    thread.DiffThreadRequest(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, reference, candidate);
    ASSERT_TRUE(waitUntilIdle(thread));
    EXPECT_LT(timer.elapsed(), 5000);
    ASSERT_EQ(2u, got.results.size());
    EXPECT_EQ(1, got.canceled);
    EXPECT_TRUE(got.results[0]);   // the replaced run
    EXPECT_FALSE(got.results[1]);  // the newest one
    EXPECT_EQ(std::make_pair(uint64(24), uint64(32)), coveredBits());
}

TEST_F(DiffThreadTest, TwoRequestsInQuickSuccessionEndWithTheLatestData)
{
    DiffThread thread;
    Received got(&thread);
    thread.DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, array({1, 2}), array({1, 2}));
    thread.DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, array({1, 2, 3, 4, 5}), array({7}));
    ASSERT_TRUE(waitUntilIdle(thread));
    ASSERT_GE(got.results.size(), 1u);
    ASSERT_LE(got.results.size(), 2u);
    EXPECT_FALSE(got.results.back());
    EXPECT_EQ(std::make_pair(uint64(40), uint64(8)), coveredBits());
}

TEST_F(DiffThreadTest, CancelAndWaitReturnsWhenTheWorkerHasLetGo)
{
    DiffThread thread;
    Received got(&thread);
    HBYTEARRAY reference = array(randomBytes(slowSize, 3));
    HBYTEARRAY candidate = array(randomBytes(slowSize, 4));
    thread.DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, reference, candidate);
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.progress.size() >= 1u; }, 10000));
    QElapsedTimer timer;
    timer.start();
    thread.cancelAndWait();
    EXPECT_LT(timer.elapsed(), 5000);
    // The arrays are the caller's again: changing them races with nothing.
    EXPECT_EQ(RC_SUCCESS, ByteArrayClear(candidate));
    EXPECT_FALSE(thread.isBusy());
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.results.size() == 1u; }, 5000));
    EXPECT_TRUE(got.results[0]);
    // The cancelled run still covers both arrays as they were.
    EXPECT_EQ(std::make_pair(uint64(8 * slowSize), uint64(8 * slowSize)), coveredBits());
}

TEST_F(DiffThreadTest, ClosingDuringARunStopsItWithoutDelivering)
{
    auto thread = std::make_unique<DiffThread>();
    Received got(thread.get());
    thread->DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, array(randomBytes(slowSize, 5)),
                              array(randomBytes(slowSize, 6)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.progress.size() >= 1u; }, 10000));
    QElapsedTimer timer;
    timer.start();
    thread.reset();
    EXPECT_LT(timer.elapsed(), DiffThread::stopWaitMilliseconds);
    QTest::qWait(50);
    EXPECT_EQ(0u, got.results.size());
}

}  // namespace
