// The worker on which a file document window maps its grammar over its byte
// array. One per window, started on the first request and then asleep
// between requests; it never runs two mappings at once.
//
// Requests: a request while a mapping runs is kept (the newest one wins) and
// runs when the current mapping ends; when it names another grammar or byte
// array it cancels the current mapping first. A mapping whose request has
// been replaced delivers nothing: mappingResults is emitted once for the
// newest request, so isBusy() stays true until then.
//
// Threads: startMapping, cancelMapping, isBusy, results, stoppedAtMemoryBound
// and the destructor belong to the GUI thread; run and the progress callback
// to the worker. The mutex guards the request hand-over, the flags, the
// running mapper and the release of the delivered results; it is never held
// while mapping or emitting. Both signals are emitted on the worker and reach the window
// queued.
#ifndef REFERENCEDOCUMENTQT_MAPPINGTHREAD_H
#define REFERENCEDOCUMENTQT_MAPPINGTHREAD_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QThread>

#include "structuremapper.h"

class MappingThread : public QThread
{
    Q_OBJECT

public:
    // How long the destructor waits for a cancelled mapping before it says so
    // in the trace (it then waits on: the worker holds engine objects that
    // only it may release).
    static constexpr int stopWaitMilliseconds = 5000;

    explicit MappingThread(QObject *parent = nullptr);
    ~MappingThread() override;

    // Maps the whole byte array with the grammar; the mapping's messages go
    // to the log source. The handles must stay valid until the worker has
    // taken its own references (it does so before the request counts as
    // taken; the window's handles outlive its thread anyway).
    void startMapping(HGRAMMAR grammar, HBYTEARRAY byteArray, HLOGSRC logSource);
    // Stops the running mapping (it then delivers what it mapped, as failed)
    // and forgets a waiting request.
    void cancelMapping();
    // cancelMapping, then waits until the worker maps nothing, so that the
    // caller may change the byte array (the delivery still follows, queued).
    void cancelAndWait();
    bool isBusy() const { return busy.load(); }
    // A new reference to the results list delivered last (the caller releases
    // it), or null: before the first delivery and after a new request.
    HPARSINGRESULTS results();
    // Whether the list delivered last holds only the results found before the
    // mapping stopped at the results' memory bound (the log says so).
    bool stoppedAtMemoryBound();

Q_SIGNALS:
    void progress(double percent);
    // A mapping ended and results() holds its list; failed also when it was
    // cancelled.
    void mappingResults(bool failed);

protected:
    void run() override;

private:
    static RC progressCallback(void *userData, struct _STRUCTURE_MAPPER *mapper, const char *message, double percent,
                               bool *cancel);
    // Asks the running mapper and its scripts to stop (mutex held).
    void stopRunningMapper();
    void releaseResults();

    // Standard mutex and condition rather than Qt's: the thread sanitizer sees them.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;  // the worker has finished a request
    HGRAMMAR requestedGrammar = nullptr;
    HBYTEARRAY requestedByteArray = nullptr;
    HLOGSRC requestedLogSource = nullptr;
    bool pending = false;  // a request waits for the worker
    bool working = false;  // the worker has taken a request and not yet delivered it
    HGRAMMAR runningGrammar = nullptr;  // identities only, for the replacement test
    HBYTEARRAY runningByteArray = nullptr;
    MAPPING_RUNTIME_DATA *runningMapper = nullptr;
    HPARSINGRESULTS resultsList = nullptr;
    bool resultsCutShort = false;  // resultsList stopped at the memory bound
    std::atomic<bool> busy{false};
    std::atomic<bool> restart{false};  // the running mapping is to stop for a newer request
    std::atomic<bool> canceled{false};
    std::atomic<bool> quit{false};
    double lastProgress = 0;  // worker only
};

#endif
