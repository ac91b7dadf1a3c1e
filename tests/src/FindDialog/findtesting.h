// Shared by the find dialog's tests: byte arrays made from bytes and a wait
// for the worker's announcement.
#ifndef TESTS_FINDDIALOG_FINDTESTING_H
#define TESTS_FINDDIALOG_FINDTESTING_H

#include <atomic>
#include <ostream>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaType>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include "FindResult.h"
#include "FindWorker.h"
#include "qt_test_support.h"
#include "bytearray.h"
#include "sortcol.h"

// Readable texts in failure messages.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

typedef std::vector<uint8> Bytes;
typedef std::vector<std::pair<uint64, uint64>> Hits;  // position, length

inline HBYTEARRAY ArrayOf(const Bytes &bytes)
{
    HBYTEARRAY array = nullptr;
    ByteArrayCreate(&array);
    if (!bytes.empty()) ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size());
    return array;
}

inline HBYTEARRAY ArrayOf(const char *text) { return ArrayOf(Bytes(text, text + strlen(text))); }

// The hits of a collection, in order.
inline Hits HitsOf(HSORTCOL hits)
{
    Hits result;
    int32 count = 0;
    SortColQueryCount(hits, &count);
    for (int32 i = 0; i < count; i++) {
        void *value = nullptr;
        SortColQueryByIndex(hits, i, &value);
        const FindResult *record = (const FindResult *)value;
        result.push_back({record->position, record->length});
    }
    return result;
}

// Lets the event loop run until the spy has seen a signal (or 20 s passed).
inline bool WaitFor(QSignalSpy &spy, int count = 1)
{
    QElapsedTimer timer;
    timer.start();
    while (spy.count() < count && timer.elapsed() < 20000) QTest::qWait(5);
    return spy.count() >= count;
}

// Until no search task runs and all that the tasks posted has been
// delivered: their progress, their counts and their end, which the worker
// announces as it is delivered. A task posts all of it before the pool
// counts it done. The second round delivers what the first one's receivers
// queued in turn. False when a task still runs after the time.
inline bool DeliverSearchNews(int milliseconds = 60000)
{
    if (!QThreadPool::globalInstance()->waitForDone(milliseconds)) return false;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
    return true;
}

// Holds every search at its start until the test opens the gate or the
// search is stopped. Made before the worker and gone after its search ended.
struct SearchGate : WorkerGate
{
    SearchGate() { FindWorker::searchBegins = [this](const std::atomic<bool> &stop) { pass(stop); }; }
    ~SearchGate() { FindWorker::searchBegins = nullptr; }
};

#endif
