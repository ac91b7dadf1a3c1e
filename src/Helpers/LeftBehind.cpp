#include "LeftBehind.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <QPointer>
#include <QThread>

namespace {

// Standard mutex and condition rather than Qt's: the thread sanitizer sees them.
std::mutex mutex;
std::condition_variable ended;
int running = 0;
// GUI thread only: the threads handed over, until they are deleted.
std::vector<QPointer<QThread>> threads;

}  // namespace

void LeaveBehind(QThread *thread)
{
    if (!thread) return;
    Q_ASSERT(QThread::currentThread() == thread->thread());
    thread->setParent(nullptr);
    threads.erase(std::remove_if(threads.begin(), threads.end(), [](const QPointer<QThread> &p) { return p.isNull(); }),
                  threads.end());
    threads.emplace_back(thread);
    {
        std::lock_guard<std::mutex> locker(mutex);
        running++;
    }
    // Counted down once, by whichever comes first: the end seen on the
    // worker, or the test below of a thread that has ended already.
    auto counted = std::make_shared<std::atomic<bool>>(false);
    auto countDown = [counted] {
        if (counted->exchange(true)) return;
        std::lock_guard<std::mutex> locker(mutex);
        running--;
        ended.notify_all();
    };
    // finished comes on the worker as its last act; the deletion runs on the
    // thread object's own thread and waits for that last moment.
    QObject::connect(thread, &QThread::finished, thread, countDown, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // A thread that ended before the connections emits nothing any more
    // (deleteLater may come twice; Qt allows that).
    if (thread->isFinished() || !thread->isRunning()) {
        countDown();
        thread->deleteLater();
    }
}

int LeftBehindRunning()
{
    std::lock_guard<std::mutex> locker(mutex);
    return running;
}

bool WaitForLeftBehind(int milliseconds)
{
    {
        std::unique_lock<std::mutex> locker(mutex);
        if (!ended.wait_for(locker, std::chrono::milliseconds(milliseconds), [] { return running == 0; }))
            return false;
    }
    // All have ended: those not deleted yet go now, even when no event loop
    // runs any more (their pending deletions go with them).
    for (QPointer<QThread> &thread : threads) {
        if (thread.isNull()) continue;
        thread->wait();
        delete thread.data();
    }
    threads.clear();
    return true;
}
