#include <atomic>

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
    auto *ended = new StubbornThread;
    ended->released = true;
    ended->start();
    ended->wait();
    auto *neverStarted = new StubbornThread;
    auto *endsDuringTheWait = new StubbornThread;
    endsDuringTheWait->start();
    QPointer<QThread> watched[] = {ended, neverStarted, endsDuringTheWait};

    for (QThread *thread : {static_cast<QThread *>(ended), static_cast<QThread *>(neverStarted),
                            static_cast<QThread *>(endsDuringTheWait)})
        LeaveBehind(thread);
    EXPECT_EQ(LeftBehindRunning(), 1);
    QThread::msleep(20);
    endsDuringTheWait->released = true;
    // No event loop turns: the wait itself deletes what has ended.
    EXPECT_TRUE(WaitForLeftBehind(5000));
    for (const QPointer<QThread> &thread : watched) EXPECT_TRUE(thread.isNull());
    EXPECT_EQ(LeftBehindRunning(), 0);
}
