// Runs the searches of the find dialog over a byte array, one at a time, as
// a task on the global thread pool. The hits of a search are collected in
// the worker's own sorted collection, in ascending position, and announced
// with sigFindResultsReady when the search has ended; a search that was
// stopped (by a newer one, or by stopAndWait) announces nothing.
//
// Threads: everything public is for the GUI thread. While a task runs it is
// the only user of the hits, the byte view and the progress members; the GUI
// thread waits for it to end before it touches them again. Progress and
// counts reach the GUI thread as queued emissions.
#ifndef FINDDIALOG_FINDWORKER_H
#define FINDDIALOG_FINDWORKER_H

#include <atomic>
#include <functional>

#include <QFuture>
#include <QFutureWatcher>
#include <QMetaType>
#include <QObject>
#include <QString>

#include "FindResult.h"
#include "bytearray.h"
#include "sortcol.h"

// The hits collection travels in a signal: a meta-type, so that receivers
// may connect by member pointer or lambda.
Q_DECLARE_OPAQUE_POINTER(HSORTCOL)
Q_DECLARE_METATYPE(HSORTCOL)

class FindWorker : public QObject
{
    Q_OBJECT

public:
    struct stringsSettings
    {
        int32 minimumLength = 3;
        bool andLonger = true;
        QString encoding;
    };

    // A search stops once it has found this many hits and says so through
    // hitLimitReached.
    static const int32 maximumHits = 1000000;

    FindWorker();
    // Stops and waits for a running task (owners normally did so already).
    ~FindWorker() override;

    // The worker reads through a byte view of its own; null leaves it without.
    // Not while a search runs.
    void setByteArray(HBYTEARRAY array);

    // Hex text of the pattern; blanks are ignored, an empty or half-typed
    // pattern gives an empty result.
    void findText(const QString &hex) { startSearch(FIND_TYPE_TEXT, hex, stringsSettings()); }
    void findInteger(const QString &hex) { startSearch(FIND_TYPE_INTEGER, hex, stringsSettings()); }
    void findFloat(const QString &hex) { startSearch(FIND_TYPE_FLOAT, hex, stringsSettings()); }
    void findMask(const QString &hex) { startSearch(FIND_TYPE_MASK, hex, stringsSettings()); }
    void findStrings(const stringsSettings &settings) { startSearch(FIND_TYPE_STRINGS, QString(), settings); }
    // Stops a running search, clears the hits and starts the new search;
    // returns at once.
    void startSearch(FIND_TYPE findType, const QString &hex, const stringsSettings &settings);
    // Returns once no task runs; a running one is stopped first (within
    // milliseconds: the engine looks at the stop flag every few MiB).
    void stopAndWait();
    bool isRunning() const;
    // Whether the last announced search stopped at maximumHits.
    bool hitLimitReached() const { return hitLimitReached_; }

    // The engine's progress callback; user data is the worker.
    static RC progressCallback(void *userData, double progress, bool *cancel);

    // For tests: when set, called on the task's thread as each search begins,
    // with the search's stop flag, so that a test can hold a search running
    // until it lets it go or stops it. Set only while no search runs.
    static std::function<void(const std::atomic<bool> &stop)> searchBegins;

Q_SIGNALS:
    // The worker's own collection: the receiver may move the records out but
    // must not release it.
    void sigFindResultsReady(HSORTCOL hits, FIND_TYPE findType);
    void sigFindProgress(int percent);
    void sigResultCount(qint64 count);

public Q_SLOTS:
    void slotResultsReady();

private:
    void searchBytes(FIND_TYPE findType, const QString &hex);
    void searchStrings(const stringsSettings &settings);
    // Appends a hit; false when the search must end (limit reached).
    bool appendHit(const BYTEARRAYRANGE &hit);
    void postProgress(int percent);
    void postCount(qint64 count);

    std::atomic<bool> stop_{false};
    int32 lastPercent_ = 0;
    qint64 lastCount_ = 0;
    QFuture<void> future_;
    QFutureWatcher<void> watcher_;
    FIND_TYPE findType_ = 0;
    uint64 totalLength_ = 0;
    HBYTEVIEW byteView_ = nullptr;
    HSORTCOL hits_ = nullptr;
    // Task side: where records come from, how many the running search found
    // and whether it reached the limit.
    FindResultStore store_;
    qint64 hitCount_ = 0;
    bool limitReached_ = false;
    // GUI side: the watched task is the newest and has not been announced.
    bool announcePending_ = false;
    bool hitLimitReached_ = false;
};

#endif
