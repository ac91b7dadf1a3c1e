#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTest>

#include <gtest/gtest.h>

#include "LeftBehind.h"

namespace {

// A worker that ignores every request to stop until the test lets it go.
class StubbornThread : public QThread
{
public:
    using QThread::QThread;
    std::atomic<bool> released{false};
    std::atomic<bool> started{false};

protected:
    void run() override
    {
        started = true;
        while (!released) QThread::msleep(1);
    }
};

// What a test shares with an EndingWorker's thread; it outlives the worker.
struct Ending {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;   // the worker's run may return
    bool inFinished = false; // the worker's thread is inside its finished signal
    bool go = false;         // the test lets that signal go on
    bool destroyed = false;  // the worker's own members are gone
    long long read = -1;     // what the finished signal read of the worker

    void set(bool Ending::*flag)
    {
        std::lock_guard<std::mutex> locker(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    // Bounded only so that a broken build cannot hang the test run.
    bool waitFor(bool Ending::*flag)
    {
        std::unique_lock<std::mutex> locker(mutex);
        return changed.wait_for(locker, std::chrono::seconds(30), [&] { return this->*flag; });
    }
};

// A worker with members of its own, as the real ones have, whose meta-object
// Qt reads while its thread ends. The first member says when the others are
// gone, as it is destroyed after them.
class EndingWorker : public QThread
{
    Q_OBJECT

public:
    struct Gone {
        Ending *ending;
        ~Gone() { ending->set(&Ending::destroyed); }
    };

    explicit EndingWorker(Ending *state) : gone{state} {}
    Gone gone;
    std::vector<int> payload = std::vector<int>(1000, 3);

    long long sum() const { return std::accumulate(payload.begin(), payload.end(), 0LL); }

protected:
    void run() override { gone.ending->waitFor(&Ending::released); }
};

// Handed over while it runs, then released; started and handed over by the test.
EndingWorker *handOverRunning(Ending *state)
{
    auto *worker = new EndingWorker(state);
    worker->start();
    LeaveBehind(worker);
    return worker;
}

}  // namespace

TEST(LeftBehind, StubbornThreadOutlivesItsOwnerAndGoesWhenItEnds)
{
    auto *owner = new QObject;
    auto *thread = new StubbornThread(owner);
    thread->start();
    while (!thread->started) QThread::msleep(1);
    thread->requestInterruption();
    QPointer<QThread> watched(thread);

    LeaveBehind(thread);
    EXPECT_EQ(thread->parent(), nullptr);
    delete owner;  // with the thread still its child Qt would abort here
    EXPECT_EQ(LeftBehindRunning(), 1);
    EXPECT_FALSE(WaitForLeftBehind(50));
    QCoreApplication::processEvents();
    EXPECT_FALSE(watched.isNull());

    thread->released = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return watched.isNull(); }, 5000));  // deleted by the event loop
    EXPECT_EQ(LeftBehindRunning(), 0);
    EXPECT_TRUE(WaitForLeftBehind(0));
}

TEST(LeftBehind, ThreadsThatEndedOrNeverRanAreDeletedByTheWaitAtQuit)
{
    // Ended before the hand-over, it is known to have ended only through
    // QThread::wait, whose order the thread sanitizer does not see: its run
    // touches nothing of the object, as is true of the workers that end so.
    QThread *ended = QThread::create([] {});
    ended->start();
    ended->wait();
    auto *neverStarted = new StubbornThread;
    auto *endsDuringTheWait = new StubbornThread;
    endsDuringTheWait->start();
    QPointer<QThread> watched[] = {ended, neverStarted, endsDuringTheWait};

    for (QThread *thread : {ended, static_cast<QThread *>(neverStarted), static_cast<QThread *>(endsDuringTheWait)})
        LeaveBehind(thread);
    EXPECT_EQ(LeftBehindRunning(), 1);
    endsDuringTheWait->released = true;
    // No event loop turns: the wait itself deletes what has ended.
    EXPECT_TRUE(WaitForLeftBehind(5000));
    for (const QPointer<QThread> &thread : watched) EXPECT_TRUE(thread.isNull());
    EXPECT_EQ(LeftBehindRunning(), 0);
}

// The thread object goes only once its thread has left Qt's code: code that
// runs on the thread in its finished signal, after the hand-over's own, and
// Qt's queued delivery of that signal, which reads the object's meta-object,
// still find the whole object, whichever way the deletion comes.
TEST(LeftBehind, WorkerIsDeletedAtQuitOnlyAfterItsThreadIsDoneWithIt)
{
    Ending state;
    QObject receiver;
    EndingWorker *worker = handOverRunning(&state);
    QPointer<QThread> watched(worker);
    QObject::connect(
        worker, &QThread::finished, worker, [&state, worker] { state.read = worker->sum(); },
        Qt::DirectConnection);
    QObject::connect(worker, &QThread::finished, &receiver, [] {}, Qt::QueuedConnection);

    state.set(&Ending::released);
    // No event loop: the wait at quit deletes it, and the sanitizers see
    // what orders the deletion after the thread's last use of it.
    ASSERT_TRUE(WaitForLeftBehind(30000));
    EXPECT_TRUE(watched.isNull());
    EXPECT_EQ(state.read, 3000);
    EXPECT_EQ(LeftBehindRunning(), 0);
}

TEST(LeftBehind, WorkerIsDeletedByTheEventLoopOnlyAfterItsThreadIsDoneWithIt)
{
    Ending state;
    EndingWorker *worker = handOverRunning(&state);
    QPointer<QThread> watched(worker);
    // Stays inside the finished signal until the test lets it go, or the
    // worker's members are destroyed under it; then reads them.
    QObject::connect(
        worker, &QThread::finished, worker,
        [&state, worker] {
            state.set(&Ending::inFinished);
            std::unique_lock<std::mutex> locker(state.mutex);
            state.changed.wait_for(locker, std::chrono::seconds(30), [&] { return state.go || state.destroyed; });
            locker.unlock();
            state.read = worker->sum();
        },
        Qt::DirectConnection);

    state.set(&Ending::released);
    ASSERT_TRUE(state.waitFor(&Ending::inFinished));
    // Everything the ended thread has posted, deletions included, is handled
    // while its finished signal still runs.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(watched.isNull());
    {
        std::lock_guard<std::mutex> locker(state.mutex);
        EXPECT_FALSE(state.destroyed);
    }

    state.set(&Ending::go);
    EXPECT_TRUE(QTest::qWaitFor([&] { return watched.isNull(); }, 30000));
    EXPECT_EQ(state.read, 3000);
    EXPECT_EQ(LeftBehindRunning(), 0);
    EXPECT_TRUE(WaitForLeftBehind(0));
}

#include "LeftBehind_test.moc"
