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
// One worker thread serves every request of the window, one at a time. A
// dropped mapping whose script does not stop when asked keeps the worker: the
// newest request waits for it (on the worker; the window goes on) and starts
// when it ends, and one that still waits after stopNoticeMilliseconds has
// the log say so, once for each such mapping. A window thus has at most one
// mapping left behind and one request waiting. What a dropped mapping still
// does reaches nobody: its signals carry a request number that no longer
// counts, its log reaches the window's log source only through a gate that is
// closed when it is dropped, and its results list goes when its mapper returns.
//
// Threads: every public function belongs to the GUI thread; the worker's run
// and its callbacks to the worker. The signals are emitted on the GUI thread.
#ifndef REFERENCEDOCUMENTQT_MAPPINGTHREAD_H
#define REFERENCEDOCUMENTQT_MAPPINGTHREAD_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <QThread>
#include <QTimer>

#include "structuremapper.h"

// The worker thread of one window; see MappingThread. Its mutex guards the
// waiting request, the running mapping's state, the finished list and the
// flags; it is never held while mapping or emitting.
class MappingWorker : public QThread
{
    Q_OBJECT

public:
    MappingWorker() = default;
    ~MappingWorker() override;

    // Hands a request over (the worker takes its own references, and the
    // snapshot on success). It replaces the waiting request and drops the
    // running mapping; while a dropped mapping still runs, it waits for it.
    // Fails when the worker has ended or a reference could not be taken.
    RC take(quint64 request, HGRAMMAR grammar, HBYTEARRAY snapshot, HLOGSRC logSource);
    // Drops the waiting request, the running mapping (asked to stop, its log
    // gate closed, delivering nothing) and a finished list not taken yet.
    void abandon();
    // Abandons everything; the thread ends after the running mapping.
    void end();
    // The request of a dropped mapping that still runs, or 0.
    quint64 droppedRunning();
    // Whether the request still waits for the worker.
    bool waiting(quint64 request);
    // Writes a message to the log source while no mapping of this worker
    // writes to it (its gate is closed); false when one does.
    bool writeWhileGateClosed(HLOGSRC target, LOG_SEVERITY severity, const char *message);
    // The list of the request, when it is the one finished last (a new
    // reference that the caller releases), and whether it failed or stopped at
    // the results' memory bound.
    HPARSINGRESULTS finished(quint64 request, bool *failed, bool *cutShort);
    // For tests: when set, called on the worker as each mapping has ended,
    // once its delivery (if any) is on its way, so that a test can act while
    // the delivery waits in the queue. Set only while no worker runs.
    static std::function<void()> mappingEnded;

Q_SIGNALS:
    void started(quint64 request);
    void progress(quint64 request, double percent);
    void done(quint64 request);

protected:
    void run() override;

private:
    // What a request holds; released together, on the GUI thread.
    struct Held {
        HGRAMMAR grammar = nullptr;
        HBYTEARRAY snapshot = nullptr;
        HLOGSRC log = nullptr;
        HLOGSRC gate = nullptr;  // a closed gate's target
        HPARSINGRESULTS list = nullptr;
        void release(void *owner);
    };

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
    void stopRunningMapper();     // mutex held
    void dropAll(Held *dropped);  // mutex held; closes the gate too

    // Standard mutex and condition rather than Qt's: the thread sanitizer sees them.
    std::mutex mutex;
    std::condition_variable wake;  // the worker sleeps on it between requests
    bool pending = false;  // a request waits for the worker
    quint64 pendingRequest = 0;
    Held pendingHeld;  // its references (no list)
    quint64 runningRequest = 0;  // the mapping that runs, or 0
    bool runningDropped = false;
    MAPPING_RUNTIME_DATA *runningMapper = nullptr;
    bool quit = false;
    HPARSINGRESULTS list = nullptr;  // of finishedRequest, until taken or dropped
    quint64 finishedRequest = 0;
    bool finishedFailed = false;
    bool finishedCutShort = false;
    std::mutex gateMutex;          // taken inside a log's lock, so never around one of ours
    HLOGSRC gateTarget = nullptr;  // the window's log source while the gate is open
    std::atomic<bool> stop{false};  // the running mapping is dropped
    double lastProgress = 0;        // worker only
    quint64 mappingRequest = 0;     // worker only
};

class MappingThread : public QObject
{
    Q_OBJECT

public:
    // How long the destructor lets an idle worker take to end before it
    // leaves it behind.
    static constexpr int idleEndMilliseconds = 100;
    // How long a request waits for a dropped mapping before the log says
    // that its script has not stopped.
    static constexpr int stopNoticeMilliseconds = 1000;

    explicit MappingThread(QObject *parent = nullptr);
    // Drops the running mapping; waits for nothing.
    ~MappingThread() override;

    // Maps a snapshot of the whole byte array with the grammar; the mapping's
    // messages go to the log source. Replaces a running mapping. False when
    // nothing was requested: no grammar or byte array, or a failure, which the
    // log source is told of.
    bool startMapping(HGRAMMAR grammar, HBYTEARRAY byteArray, HLOGSRC logSource);
    // Tells the log source that a mapping could not start, and why.
    static void reportCannotStart(HLOGSRC logSource, RC rc);
    // Stops the running mapping without waiting for it; it delivers nothing,
    // and the progress of the request ends.
    void abandonMapping();
    bool isBusy() const { return busy; }
    // A new reference to the results list delivered last (the caller releases
    // it), or null: before the first delivery and after a new request. The
    // list reads and writes the byte array of its request, not the snapshot.
    HPARSINGRESULTS results();
    // Whether the list delivered last holds only the results found before the
    // mapping stopped at the results' memory bound (the log says so).
    bool stoppedAtMemoryBound() const { return resultsList && resultsCutShort; }
    // Whether a dropped mapping still runs on the worker (the next request
    // waits for it).
    bool droppedMappingRuns();
    // Lets go of the list delivered last, which the window has dropped: a
    // list nobody shows gives its memory back at once.
    void releaseResults();

Q_SIGNALS:
    // The newest request's mapping has begun on the worker.
    void mappingStarted();
    void progress(double percent);
    // The newest request's mapping ended and results() holds its list.
    void mappingResults(bool failed);

private:
    void workerStarted(quint64 request);
    void workerProgress(quint64 request, double percent);
    void workerDone(quint64 request);
    void noticeStillRunning();
    void releaseRequest();

    MappingWorker *worker = nullptr;
    quint64 request = 0;        // the newest request's number
    HBYTEARRAY requestArray = nullptr;  // its byte array (a reference)
    HLOGSRC requestLog = nullptr;       // its log source (a reference)
    bool busy = false;
    HPARSINGRESULTS resultsList = nullptr;
    bool resultsCutShort = false;
    QTimer stopNotice;
    quint64 noticedDropped = 0;  // the dropped mapping the log was told of
};

#endif
