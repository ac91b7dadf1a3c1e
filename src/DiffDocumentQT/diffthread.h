// The worker on which a comparison window compares its two byte arrays and
// reads and applies its bsdiff patch. One per window, started on the first
// request and asleep between requests; it runs one job at a time.
//
// Requests: every request gets a number and works on snapshots of the byte
// arrays taken when it is made (they share the arrays' storages), so the
// window may change its arrays at once, whatever runs. A request while a job
// runs makes the running job stop at its next progress report; the worker
// then starts over with the newest request. Every comparison ends with
// progress(0) and diffResults; one that was stopped (by a newer request, a
// cancel or the closing window) is reported with diffCanceled() first and
// counts as failed. A patch job ends with progress(0) and patchRead. The
// window compares the number a signal carries with that of its latest
// request and drops the results of any other. While isBusy() is true the
// worker may still be writing a comparison's result (and rebuilding the line
// layout that follows it); a window reads them only once isBusy() is false.
//
// Closing: the GUI thread never waits for the worker without bound. stop()
// asks it to end; an owner that cannot wait for that hands the thread to
// LeaveBehind (LeftBehind.h), with releaseWhenDone() for what the worker may
// still use.
//
// Threads: the requests, cancel, stop, isBusy, takePatch and the destructor
// belong to the GUI thread; run and the progress callbacks to the worker. The
// mutex guards the request hand-over, the flags and the worker's references;
// it is never held while comparing, patching or emitting. Reference counts
// of results are plain integers, so a request keeps only the result's handle
// and the worker takes its reference under the mutex.
#ifndef DIFFDOCUMENTQT_DIFFTHREAD_H
#define DIFFDOCUMENTQT_DIFFTHREAD_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <QByteArray>
#include <QString>
#include <QThread>

#include "bytearray.h"
#include "kodiff.h"
#include "kopatch.h"

class DiffThread : public QThread
{
    Q_OBJECT

public:
    // How long the destructor waits for a worker that has not ended before
    // it says so in the trace (it then waits on: the worker holds engine
    // objects that only it may release). Owners stop the worker and leave it
    // behind rather than delete it while it runs.
    static constexpr int stopWaitMilliseconds = 5000;

    explicit DiffThread(QObject *parent = nullptr);
    ~DiffThread() override;

    // Compares snapshots of reference and candidate with the algorithm into
    // diff (cleared first); a running job stops for it. The request's number,
    // or 0 when no snapshot could be taken (traced; nothing runs).
    quint64 DiffThreadRequest(HDIFF diff, DIFF_ALGORITHM algorithm, HBYTEARRAY reference, HBYTEARRAY candidate);
    // The side names the following comparisons give their results (DiffSetNames).
    void setNames(const QByteArray &referenceName, const QByteArray &candidateName);
    // Reads the bsdiff patch file at path against a snapshot of reference and
    // applies it to a copy of the snapshot; patchRead follows, and takePatch
    // gives the results. The request's number, or 0 (traced) as above.
    quint64 patchRequest(const QString &path, HBYTEARRAY reference);
    // The read patch and the patched bytes of a patch request that ended
    // well; false for any other request. The caller owns both.
    bool takePatch(quint64 request, HPATCH *patch, HBYTEARRAY *patched);
    // Forgets the request when it waits and stops it when it runs; returns at
    // once (the stopped job's signals still follow, queued).
    void cancel(quint64 request);
    // Asks the worker to end, without waiting: no further signals.
    void stop();
    // True from a request until the worker has ended the last job and let go
    // of the result.
    bool isBusy() const { return busy.load(); }
    // For tests: when set, called on the worker as each comparison begins,
    // with its flag for a newer request, so that a test can hold a comparison
    // running until it lets it go or replaces it. Set only while none runs.
    static std::function<void(const std::atomic<bool> &restart)> comparisonBegins;
    // Runs when the thread object goes, after the worker has ended: the
    // release of what the worker may still use when its owner goes first.
    void releaseWhenDone(std::function<void()> release);

Q_SIGNALS:
    void progress(double percent);
    // The run was stopped before it completed; diffResults(true) follows.
    void diffCanceled();
    void diffResults(bool failed, quint64 request);
    // A patch request has ended; rc is RC_SUCCESS, RC_CANCELED or the failure.
    void patchRead(int rc, quint64 request);

protected:
    void run() override;

private:
    enum JobKind { NoJob, CompareJob, PatchJob };
    struct Job {
        JobKind kind = NoJob;
        quint64 number = 0;
        HDIFF diff = nullptr;  // borrowed: the worker takes its reference under the mutex
        DIFF_ALGORITHM algorithm = 0;
        HBYTEARRAY reference = nullptr;  // snapshots, owned by the job
        HBYTEARRAY candidate = nullptr;
        QString patchPath;
    };

    static RC progressCallback(void *userData, int32 unused, bool *cancel, double referencePercent,
                               double candidatePercent);
    static RC patchProgressCallback(void *userData, double percent, bool *cancel);
    // Asks the running job to stop (mutex held).
    void stopRunningJob();
    void reportProgress(double percent);
    // Makes job the pending one (the mutex held), dropping one that waited.
    quint64 queue(Job &job);
    static void releaseJob(Job &job);
    RC applyPatch(const Job &job, HPATCH *patch, HBYTEARRAY *patched);
    void releasePatchResult();

    // Standard mutex and condition rather than Qt's: the thread sanitizer sees them.
    std::mutex mutex;
    std::condition_variable wake;
    Job pendingJob;
    bool pending = false;  // a request waits for the worker
    bool working = false;  // the worker runs a job
    quint64 runningNumber = 0;
    quint64 lastNumber = 0;
    QByteArray names[2];
    bool namesChanged = false;
    // The outcome of the last patch job, until taken.
    quint64 patchNumber = 0;
    HPATCH readPatch = nullptr;
    HBYTEARRAY patchedArray = nullptr;
    std::function<void()> leftToRelease;
    std::atomic<bool> busy{false};
    std::atomic<bool> restart{false};  // a newer request (or a cancel) stops the running job
    std::atomic<bool> quit{false};
    // The running comparison's stop flag, set with restart (mutex held) and
    // read by the engine with atomic loads.
    bool stopFlag = false;
    int lastPercent = -1;      // worker only
    double progressBase = 0;   // worker only: where the patch job's current step starts
    double progressScale = 1;  // worker only: the step's share of the job
};

#endif
