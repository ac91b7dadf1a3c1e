#include "LeftBehind.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <QThread>
#include <QTimer>

namespace {

// One thread handed over.
struct Handed {
    QThread *thread = nullptr;
    // Under the mutex: whose is the end. The worker takes it when it emits
    // finished (it then says when it has exited); LeaveBehind takes it for a
    // thread that never started or had begun to end before the hand-over.
    bool settled = false;
    bool watched = false;  // LeaveBehind took it: the GUI thread asks the thread object
    bool exited = false;   // under the mutex: the worker's thread is done with the object
};

// Standard mutex and condition rather than Qt's: the thread sanitizer sees them.
// Never destroyed: a thread left behind at quit may end after main has
// returned and the program's static objects are gone, and it still takes the
// mutex and looks through the list as it ends.
std::mutex &mutex = *new std::mutex;
std::condition_variable &ended = *new std::condition_variable;
int running = 0;
// The threads handed over, until they are deleted; changed on the GUI thread
// under the mutex, and read by a worker under it.
std::vector<std::shared_ptr<Handed>> &handed = *new std::vector<std::shared_ptr<Handed>>;
bool reapPending = false;  // GUI thread only
// How soon a thread that has emitted finished is looked at again: what is
// left of its end is Qt's own and takes no time.
constexpr int reapAgainMilliseconds = 10;

// Lives on the worker's thread from its finished signal on. C++ destroys it
// when that thread exits, after the thread's start function has returned:
// Qt has then finished everything it does with the thread object there (the
// rest of the signal, which reads the object's meta-object, the thread's
// posted deletions and storage, the wake of QThread::wait). The worker's
// QThread::finished is too early for the object to go, and a deletion on the
// GUI thread after QThread::wait is ordered only by Qt's own mutex, which the
// thread sanitizer does not see; this notice is the last act of the thread.
struct ExitNotice {
    std::shared_ptr<Handed> entry;

    ~ExitNotice()
    {
        if (!entry) return;
        std::lock_guard<std::mutex> locker(mutex);
        entry->exited = true;
        running--;
        ended.notify_all();
    }
};

// On the worker, from its finished signal. The slot captures nothing: what
// it reads is found under the mutex, as Qt's own lock, which hands a
// connection to the emitting thread, is invisible to the thread sanitizer.
void noticeExit()
{
    const QThread *self = QThread::currentThread();
    std::shared_ptr<Handed> handedOver;
    {
        std::lock_guard<std::mutex> locker(mutex);
        for (const std::shared_ptr<Handed> &entry : handed)
            if (entry->thread == self) handedOver = entry;
        if (!handedOver || handedOver->settled) return;
        handedOver->settled = true;
    }
    static thread_local ExitNotice notice;
    Q_ASSERT(!notice.entry);
    notice.entry = handedOver;
}

void scheduleReap(int milliseconds);

// GUI thread: deletes the threads whose worker is done with them.
void reap()
{
    reapPending = false;
    bool ending = false;
    std::vector<QThread *> gone;
    {
        std::lock_guard<std::mutex> locker(mutex);
        for (auto it = handed.begin(); it != handed.end();) {
            const std::shared_ptr<Handed> &entry = *it;
            // wait(0) does not block: true once Qt has ended the thread.
            if (entry->exited || (entry->watched && entry->thread->wait(0))) {
                gone.push_back(entry->thread);
                it = handed.erase(it);
                continue;
            }
            ending = ending || entry->settled;
            ++it;
        }
    }
    for (QThread *thread : gone) delete thread;
    // A thread that has emitted finished comes again soon; one that still
    // runs comes when it emits finished.
    if (ending) scheduleReap(reapAgainMilliseconds);
}

void scheduleReap(int milliseconds)
{
    if (reapPending) return;
    reapPending = true;
    QTimer::singleShot(milliseconds, Qt::CoarseTimer, reap);
}

}  // namespace

void LeaveBehind(QThread *thread)
{
    if (!thread) return;
    Q_ASSERT(QThread::currentThread() == thread->thread());
    thread->setParent(nullptr);
    auto entry = std::make_shared<Handed>();
    entry->thread = thread;
    {
        std::lock_guard<std::mutex> locker(mutex);
        handed.push_back(entry);
        running++;
    }
    // On the worker as it ends; then on the GUI thread, to look for its exit.
    QObject::connect(thread, &QThread::finished, thread, [] { noticeExit(); }, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, [] { scheduleReap(0); }, Qt::QueuedConnection);
    // A thread that never started, or whose end had begun before the
    // connections, may emit nothing to them: the GUI thread watches it.
    if (thread->isRunning()) return;
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (entry->settled) return;
        entry->settled = true;
        entry->watched = true;
        running--;
        ended.notify_all();
    }
    scheduleReap(0);
}

int LeftBehindRunning()
{
    std::lock_guard<std::mutex> locker(mutex);
    return running;
}

bool WaitForLeftBehind(int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    {
        std::unique_lock<std::mutex> locker(mutex);
        if (!ended.wait_until(locker, deadline, [] { return running == 0; })) return false;
    }
    // Every worker has exited: the threads go now, even when no event loop
    // runs any more (their pending events go with them). A watched one may
    // still be in Qt's end of the thread, which is short.
    for (;;) {
        std::shared_ptr<Handed> entry;
        {
            std::lock_guard<std::mutex> locker(mutex);
            if (handed.empty()) return true;
            entry = handed.back();
        }
        if (entry->watched) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!entry->thread->wait((unsigned long)std::max<long long>(0, left.count()))) return false;
        }
        {
            std::lock_guard<std::mutex> locker(mutex);
            handed.pop_back();
        }
        delete entry->thread;
    }
}
