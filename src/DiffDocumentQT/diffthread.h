// The worker on which a comparison window compares its two byte arrays. One
// per window, started on the first request and asleep between requests; it
// never runs two comparisons at once.
//
// Requests: a request while a comparison runs makes the running algorithm
// stop at its next progress report; the worker then starts over with the
// newest request. Every run ends with progress(0) and diffResults; a run that
// was stopped (by a newer request, a cancel or the closing window) is
// reported with diffCanceled() first and counts as failed. While isBusy() is
// true the worker may still be writing the result (and rebuilding the line
// layout that follows it); a window reads them only once isBusy() is false.
//
// Threads: DiffThreadRequest, cancelAndWait, isBusy and the destructor belong
// to the GUI thread; run and the progress callback to the worker. The mutex
// guards the request hand-over, the flags and the worker's references; it is
// never held while comparing or emitting. Reference counts of engine objects
// are plain integers, so a request keeps only the handles and the worker
// takes its references under the mutex: the window's handles outlive its
// thread.
#ifndef DIFFDOCUMENTQT_DIFFTHREAD_H
#define DIFFDOCUMENTQT_DIFFTHREAD_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QThread>

#include "bytearray.h"
#include "kodiff.h"

class DiffThread : public QThread
{
    Q_OBJECT

public:
    // How long the destructor waits for a stopped comparison before it says
    // so in the trace (it then waits on: the worker holds engine objects
    // that only it may release).
    static constexpr int stopWaitMilliseconds = 5000;

    explicit DiffThread(QObject *parent = nullptr);
    ~DiffThread() override;

    // Compares reference and candidate with the algorithm into diff (cleared
    // first); a running comparison stops for it.
    void DiffThreadRequest(HDIFF diff, DIFF_ALGORITHM algorithm, HBYTEARRAY reference, HBYTEARRAY candidate);
    // Stops the running comparison, forgets a waiting request and returns
    // once the worker reads nothing any more, so that the caller may change
    // the byte arrays (the stopped run's signals still follow, queued).
    void cancelAndWait();
    // True from a request until the worker has ended the last run and let go
    // of the result and the byte arrays.
    bool isBusy() const { return busy.load(); }

Q_SIGNALS:
    void progress(double percent);
    // The run was stopped before it completed; diffResults(true) follows.
    void diffCanceled();
    void diffResults(bool failed);

protected:
    void run() override;

private:
    static RC progressCallback(void *userData, int32 unused, bool *cancel, double referencePercent,
                               double candidatePercent);

    // Standard mutex and condition rather than Qt's: the thread sanitizer sees them.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;  // the worker has ended a run
    HDIFF requestedDiff = nullptr;
    DIFF_ALGORITHM requestedAlgorithm = 0;
    HBYTEARRAY requestedReference = nullptr;
    HBYTEARRAY requestedCandidate = nullptr;
    bool pending = false;  // a request waits for the worker
    bool working = false;  // the worker is comparing
    std::atomic<bool> busy{false};
    std::atomic<bool> restart{false};  // a newer request (or a cancel) stops the running comparison
    std::atomic<bool> quit{false};
    int lastPercent = -1;  // worker only
};

#endif
