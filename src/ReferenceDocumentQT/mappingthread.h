// The worker on which a file document window maps its grammar over its byte
// array. The window never waits for it.
//
// Requests: each request maps its own snapshot of the byte array, taken when
// the request is made (a copy of the piece list that shares the storages; no
// byte is copied), so the window may edit its bytes while a mapping runs. A
// new request replaces the running one; abandonMapping drops it. A replaced
// or dropped mapping is asked to stop and never delivers: mappingResults is
// emitted once for the newest request, so isBusy() stays true until then.
//
// Workers: one sleeps between requests and serves the next. A worker whose
// mapping is dropped while it runs is not waited for: it is left behind
// (LeaveBehind) with its own references to the grammar, the snapshot and the
// results, and a new worker serves the next request. What it still does
// reaches nobody: its signals carry a request number that no longer counts,
// and its log reaches the window's log source only through a gate that is
// closed when it is dropped.
//
// Threads: every public function belongs to the GUI thread; the worker's run
// and its callbacks to the worker. Both signals are emitted on the GUI thread.
#ifndef REFERENCEDOCUMENTQT_MAPPINGTHREAD_H
#define REFERENCEDOCUMENTQT_MAPPINGTHREAD_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QThread>

#include "structuremapper.h"

// One worker thread; see MappingThread. Its mutex guards the request
// hand-over, the running mapper, the finished list and the log gate; it is
// never held while mapping or emitting.
class MappingWorker : public QThread
{
    Q_OBJECT

public:
    MappingWorker() = default;
    ~MappingWorker() override;

    // Hands a request over (the worker takes its own references); false when
    // the worker is still busy with one.
    bool take(quint64 request, HGRAMMAR grammar, HBYTEARRAY snapshot, HLOGSRC logSource);
    // Stops the running mapping, closes the log gate and ends the thread
    // after it; nothing it finds is handed over any more.
    void drop();
    bool working();
    // The list of the request, when it is the one finished last (a new
    // reference that the caller releases), and whether it failed or stopped at
    // the results' memory bound.
    HPARSINGRESULTS finished(quint64 request, bool *failed, bool *cutShort);

Q_SIGNALS:
    void progress(quint64 request, double percent);
    void done(quint64 request);

protected:
    void run() override;

private:
    static RC progressCallback(void *userData, struct _STRUCTURE_MAPPER *mapper, const char *message, double percent,
                               bool *cancel);
    static RC gateWrite(void *handle, const LOG_POS *position, const char *module, const char *message,
                        LOG_SEVERITY severity, int code, bool highlight);
    static RC gateCreate(void **handle, void *worker);
    static RC gateQuerySeverityMask(void *handle, unsigned long *mask);
    static RC refuseEdit(HBYTEARRAY array, void *userData, bool before, BYTEARRAY_CHANGE change,
                         BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range);
    // A log of the worker's own whose messages pass the gate (null on failure).
    HLOGSRC createGatedLog();
    void stopRunningMapper();  // mutex held
    void releaseRequest();     // mutex held

    // Standard mutex and condition rather than Qt's: the thread sanitizer sees them.
    std::mutex mutex;
    std::condition_variable wake;
    quint64 request = 0;
    HGRAMMAR grammar = nullptr;    // the request's, owned until the worker is done with it
    HBYTEARRAY snapshot = nullptr;
    bool pending = false;  // a request waits for the worker
    bool busy = false;     // taken and not finished
    bool quit = false;
    MAPPING_RUNTIME_DATA *runningMapper = nullptr;
    HPARSINGRESULTS list = nullptr;  // of finishedRequest
    quint64 finishedRequest = 0;
    bool finishedFailed = false;
    bool finishedCutShort = false;
    std::mutex gateMutex;       // taken inside a log's lock, so never around one of ours
    HLOGSRC gateTarget = nullptr;  // the window's log source while the gate is open
    std::atomic<bool> stop{false};
    double lastProgress = 0;  // worker only
    quint64 mappingRequest = 0;  // worker only
};

class MappingThread : public QObject
{
    Q_OBJECT

public:
    // How long the destructor lets an idle worker take to end before it
    // leaves it behind.
    static constexpr int idleEndMilliseconds = 100;

    explicit MappingThread(QObject *parent = nullptr);
    // Drops the running mapping; waits for nothing.
    ~MappingThread() override;

    // Maps a snapshot of the whole byte array with the grammar; the mapping's
    // messages go to the log source. Replaces a running mapping.
    void startMapping(HGRAMMAR grammar, HBYTEARRAY byteArray, HLOGSRC logSource);
    // Stops the running mapping without waiting for it; it delivers nothing.
    void abandonMapping();
    bool isBusy() const { return busy; }
    // A new reference to the results list delivered last (the caller releases
    // it), or null: before the first delivery and after a new request. The
    // list reads and writes the byte array of its request, not the snapshot.
    HPARSINGRESULTS results();
    // Whether the list delivered last holds only the results found before the
    // mapping stopped at the results' memory bound (the log says so).
    bool stoppedAtMemoryBound() const { return resultsList && resultsCutShort; }
    // The workers left behind by this object so far (for tests).
    int workersLeftBehind() const { return leftBehind; }

Q_SIGNALS:
    void progress(double percent);
    // The newest request's mapping ended and results() holds its list.
    void mappingResults(bool failed);

private:
    void workerProgress(quint64 request, double percent);
    void workerDone(quint64 request);
    void releaseResults();
    void releaseRequestArray();

    MappingWorker *worker = nullptr;
    quint64 request = 0;        // the newest request's number
    HBYTEARRAY requestArray = nullptr;  // its byte array (a reference)
    bool busy = false;
    HPARSINGRESULTS resultsList = nullptr;
    bool resultsCutShort = false;
    int leftBehind = 0;
};

#endif
