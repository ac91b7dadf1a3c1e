// The comparison thread over memory byte arrays: a completed run, a request
// that replaces a running comparison, arrays changed during a run, a cancel
// that returns at once, two requests in quick succession, closing while a
// comparison runs, a thread left behind, and bsdiff patches read and applied
// on the thread.
#include <memory>
#include <random>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "bsdifffixture.h"
#include "LeftBehind.h"
#include "diffthread.h"
#include "kodiff.h"
#include "qt_test_support.h"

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
    std::vector<quint64> requests;  // the number each diffResults carried
    std::vector<double> progress;
    std::vector<std::pair<int, quint64>> patches;  // patchRead's rc and number
    int canceled = 0;

    explicit Received(DiffThread *thread)
    {
        QObject::connect(thread, &DiffThread::diffResults, &context, [this](bool failed, quint64 request) {
            results.push_back(failed);
            requests.push_back(request);
        });
        QObject::connect(thread, &DiffThread::patchRead, &context,
                         [this](int rc, quint64 request) { patches.emplace_back(rc, request); });
        QObject::connect(thread, &DiffThread::progress, &context, [this](double percent) { progress.push_back(percent); });
        QObject::connect(thread, &DiffThread::diffCanceled, &context, [this] { ++canceled; });
    }

    // Whether the request's last signal (diffResults or patchRead) has come.
    bool ended(quint64 request) const
    {
        for (quint64 delivered : requests)
            if (delivered == request) return true;
        for (const auto &patch : patches)
            if (patch.second == request) return true;
        return false;
    }
};

// Holds each comparison at its start until the test opens it, even once the
// comparison is asked to stop.
struct ComparisonHeldUntilOpen : WorkerGate
{
    const std::atomic<bool> never{false};
    ComparisonHeldUntilOpen() { DiffThread::comparisonBegins = [this](const std::atomic<bool> &) { pass(never); }; }
    ~ComparisonHeldUntilOpen() { DiffThread::comparisonBegins = nullptr; }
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

    // Until the request's last signal has come and the thread is idle. The
    // worker runs one job at a time and the signals keep their order, so
    // those of every earlier request have come too.
    static bool waitUntilEnded(DiffThread &thread, const Received &got, quint64 request, int milliseconds = 30000)
    {
        return QTest::qWaitFor([&] { return got.ended(request) && !thread.isBusy(); }, milliseconds);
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
    // Held at its start: so small a comparison may end before any look.
    ComparisonHeldUntilOpen gate;
    const quint64 request = thread.DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, reference, candidate);
    EXPECT_TRUE(thread.isBusy());
    ASSERT_TRUE(gate.WaitHeld(1));
    EXPECT_TRUE(thread.isBusy());
    gate.open = true;
    ASSERT_TRUE(waitUntilEnded(thread, got, request));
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
    const quint64 request = thread.DiffThreadRequest(diff, 99, array({1}), array({2}));
    ASSERT_TRUE(waitUntilEnded(thread, got, request));
    ASSERT_EQ(1u, got.results.size());
    EXPECT_TRUE(got.results[0]);
}

TEST_F(DiffThreadTest, RequestDuringARunCancelsItAndRunsTheNewestAtOnce)
{
    // The first comparison is held running until the newer request comes.
    struct Gate : WorkerGate
    {
        Gate() { DiffThread::comparisonBegins = [this](const std::atomic<bool> &restart) { pass(restart); }; }
        ~Gate() { DiffThread::comparisonBegins = nullptr; }
    } gate;
    DiffThread thread;
    Received got(&thread);
    HBYTEARRAY slowReference = array(randomBytes(slowSize, 1));
    HBYTEARRAY slowCandidate = array(randomBytes(slowSize, 2));
    thread.DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, slowReference, slowCandidate);
    ASSERT_TRUE(gate.WaitHeld(1));
    HBYTEARRAY reference = array({1, 2, 3});
    HBYTEARRAY candidate = array({1, 9, 3, 4});
    const quint64 newest = thread.DiffThreadRequest(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, reference, candidate);
    ASSERT_TRUE(gate.WaitHeld(2));
    gate.open = true;
    ASSERT_TRUE(waitUntilEnded(thread, got, newest));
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
    const quint64 latest = thread.DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, array({1, 2, 3, 4, 5}), array({7}));
    ASSERT_TRUE(waitUntilEnded(thread, got, latest));
    ASSERT_GE(got.results.size(), 1u);
    ASSERT_LE(got.results.size(), 2u);
    EXPECT_FALSE(got.results.back());
    EXPECT_EQ(std::make_pair(uint64(40), uint64(8)), coveredBits());
}

// A run compares the arrays as they were at its request: the caller may
// change them at once, without waiting for the worker.
TEST_F(DiffThreadTest, ArraysChangedDuringARunLeaveItsComparisonAlone)
{
    DiffThread thread;
    Received got(&thread);
    const std::vector<uint8> bytes = randomBytes(1 << 20, 3);
    std::vector<uint8> edited = bytes;
    edited[1000] ^= 1;
    HBYTEARRAY reference = array(bytes);
    HBYTEARRAY candidate = array(edited);
    const quint64 request = thread.DiffThreadRequest(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, reference, candidate);
    EXPECT_NE(0u, request);
    EXPECT_EQ(RC_SUCCESS, ByteArrayClear(candidate));
    EXPECT_EQ(RC_SUCCESS, ByteArrayClear(reference));
    const uint8 other[] = {1, 2, 3};
    EXPECT_EQ(RC_SUCCESS, ByteArrayInsertBytes(reference, 0, other, sizeof other));
    ASSERT_TRUE(waitUntilEnded(thread, got, request));
    ASSERT_EQ(1u, got.results.size());
    EXPECT_FALSE(got.results[0]);
    EXPECT_EQ(std::vector<quint64>{request}, got.requests);
    EXPECT_EQ(std::make_pair(uint64(8 << 20), uint64(8 << 20)), coveredBits());
    const DIFF_STATISTICS *statistics = nullptr;
    ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(diff, &statistics));
    EXPECT_EQ(1u, statistics->changes);
}

TEST_F(DiffThreadTest, CancelReturnsAtOnceAndTheRunEndsFailed)
{
    DiffThread thread;
    Received got(&thread);
    const quint64 request = thread.DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, array(randomBytes(slowSize, 3)),
                                                     array(randomBytes(slowSize, 4)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.progress.size() >= 1u; }, 10000));
    thread.cancel(request + 1);  // another request's number: nothing happens
    thread.cancel(request);
    // Stopping takes the worker a moment; the GUI thread does not wait for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.results.size() == 1u; }, 10000));
    EXPECT_TRUE(got.results[0]);
    EXPECT_EQ(1, got.canceled);
    EXPECT_EQ(std::vector<quint64>{request}, got.requests);
    EXPECT_FALSE(thread.isBusy());
    // The cancelled run still covers both arrays as they were.
    EXPECT_EQ(std::make_pair(uint64(8 * slowSize), uint64(8 * slowSize)), coveredBits());

    // A request cancelled before the worker took it never runs: the worker
    // is held in the comparison before it, even once that is asked to stop.
    ComparisonHeldUntilOpen gate;
    const quint64 held = thread.DiffThreadRequest(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, array({1}), array({2}));
    ASSERT_TRUE(gate.WaitHeld(1));
    const quint64 waiting = thread.DiffThreadRequest(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, array({1}), array({2}));
    thread.cancel(waiting);
    gate.open = true;
    ASSERT_TRUE(waitUntilEnded(thread, got, held));
    for (quint64 delivered : got.requests) EXPECT_NE(waiting, delivered);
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
    // The worker has ended: whatever it sent waits in the queue.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(0u, got.results.size());
}

// An owner that cannot wait leaves the thread behind: it is deleted, and
// what it may still use released, once its worker has ended.
TEST_F(DiffThreadTest, ThreadLeftBehindGoesWhenItsWorkerEnds)
{
    auto *thread = new DiffThread;
    QPointer<DiffThread> watch(thread);
    Received got(thread);
    bool released = false;
    thread->DiffThreadRequest(diff, DIFF_ALGORITHM_ADVANCED, array(randomBytes(slowSize, 5)),
                              array(randomBytes(slowSize, 6)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.progress.size() >= 1u; }, 10000));
    thread->releaseWhenDone([&] { released = true; });
    thread->stop();
    LeaveBehind(thread);
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.isNull(); }, 30000));
    EXPECT_TRUE(released);
    EXPECT_EQ(0u, got.results.size());

    // A thread that never ran goes at once.
    auto *idle = new DiffThread;
    QPointer<DiffThread> idleWatch(idle);
    LeaveBehind(idle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return idleWatch.isNull(); }, 5000));
}

// Leaving a running thread behind asks it to stop and returns: the worker,
// held in its comparison until the test lets it go, is still there when the
// caller goes on, and goes once it is let go, its results unsent.
TEST_F(DiffThreadTest, LeavingARunningThreadBehindDoesNotWaitForIt)
{
    ComparisonHeldUntilOpen gate;
    auto *thread = new DiffThread;
    QPointer<DiffThread> watch(thread);
    Received got(thread);
    thread->DiffThreadRequest(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, array({1}), array({2}));
    ASSERT_TRUE(gate.WaitHeld(1));
    thread->stop();
    LeaveBehind(thread);
    QCoreApplication::processEvents();
    EXPECT_FALSE(watch.isNull());
    gate.open = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.isNull(); }, 30000));
    EXPECT_EQ(0u, got.results.size());
}

class PatchThreadTest : public DiffThreadTest
{
protected:
    QTemporaryDir folder;

    QString writePatch(const std::string &bytes)
    {
        const QString path = folder.filePath("made.bsdiff");
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes.data(), qint64(bytes.size()));
        return path;
    }

    static std::string content(HBYTEARRAY array)
    {
        BYTEARRAYLENGTH length = 0;
        EXPECT_EQ(RC_SUCCESS, ByteArrayQueryLength(array, &length));
        std::string bytes;
        if (length == 0) return bytes;
        HBYTEVIEW view = nullptr;
        EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
        const BYTEARRAYRANGE range = {0, length};
        const uint8 *data = nullptr;
        EXPECT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
        bytes.assign(reinterpret_cast<const char *>(data), length);
        EXPECT_EQ(RC_SUCCESS, ByteViewDestroy(view));
        return bytes;
    }
};

TEST_F(PatchThreadTest, PatchIsReadAndAppliedOnTheThread)
{
    DiffThread thread;
    Received got(&thread);
    HBYTEARRAY reference = array({'a', 'b', 'c', 'd', 'e', 'f'});
    // "acXYabcAB": 2 bytes from 0 (+1 on the second), 2 extra, back to 0, 3 bytes, then 2 past the end.
    const std::string diffBytes = std::string("\0\1", 2) + std::string("\0\0\0", 3) + std::string("AB", 2);
    const quint64 request =
        thread.patchRequest(writePatch(CraftPatch({{2, 2, -2}, {3, 0, 100}, {2, 0, 0}}, diffBytes, "XY", 9)), reference);
    ASSERT_NE(0u, request);
    ASSERT_EQ(RC_SUCCESS, ByteArrayClear(reference));  // the thread reads its snapshot
    ASSERT_TRUE(waitUntilEnded(thread, got, request));
    ASSERT_EQ(1u, got.patches.size());
    EXPECT_EQ(std::make_pair(int(RC_SUCCESS), request), got.patches[0]);
    EXPECT_TRUE(got.results.empty());
    HPATCH patch = nullptr;
    HBYTEARRAY patched = nullptr;
    EXPECT_FALSE(thread.takePatch(request + 1, &patch, &patched));
    ASSERT_TRUE(thread.takePatch(request, &patch, &patched));
    EXPECT_EQ("acXYabcAB", content(patched));
    EXPECT_FALSE(thread.takePatch(request, &patch, &patched));  // taken once
    EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(patched));
    EXPECT_EQ(RC_SUCCESS, PatchDestroy(patch));

    // Damaged blocks: the failure is reported and nothing is left to take.
    std::string damaged = CraftPatch({{3, 1, 0}}, std::string(3, '\0'), "E", 4);
    damaged[40] = char(damaged[40] ^ 0x55);
    const quint64 failing = thread.patchRequest(writePatch(damaged), array({'a', 'b', 'c'}));
    ASSERT_TRUE(waitUntilEnded(thread, got, failing));
    ASSERT_EQ(2u, got.patches.size());
    EXPECT_EQ(std::make_pair(int(RC_INVALID_FORMAT), failing), got.patches[1]);
    EXPECT_FALSE(thread.takePatch(failing, &patch, &patched));
}

// A tiny patch that declares a large file: reading it takes a while and
// reports progress, and a cancel stops it at once.
TEST_F(PatchThreadTest, LongPatchShowsProgressAndStopsWhenCancelled)
{
    DiffThread thread;
    Received got(&thread);
    const quint64 request = thread.patchRequest(writePatch(ZerosPatch(uint64(256) << 20)), array({'a'}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !got.progress.empty() && got.progress.back() >= 1; }, 30000));
    EXPECT_TRUE(thread.isBusy());
    thread.cancel(request);
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.patches.size() == 1u; }, 10000));
    EXPECT_EQ(std::make_pair(int(RC_CANCELED), request), got.patches[0]);
    HPATCH patch = nullptr;
    HBYTEARRAY patched = nullptr;
    EXPECT_FALSE(thread.takePatch(request, &patch, &patched));
    EXPECT_TRUE(waitUntilEnded(thread, got, request));
}

}  // namespace
