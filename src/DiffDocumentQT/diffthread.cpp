#include "diffthread.h"

#include "rc.h"

static const char TRACE_MODULE[] = "src/DiffDocumentQT/diffthread";

DiffThread::DiffThread(QObject *parent) : QThread(parent)
{
    setObjectName(QStringLiteral("Diff Thread"));
}

DiffThread::~DiffThread()
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        quit = true;
        restart = true;
        pending = false;
        requestedDiff = nullptr;
        requestedReference = requestedCandidate = nullptr;
        wake.notify_all();
    }
    if (!wait(stopWaitMilliseconds)) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__,
                   "Comparison still running %d ms after it was asked to stop; waiting for it to end",
                   stopWaitMilliseconds);
        wait();
    }
    // QThread::wait does not join; taking the mutex once more orders
    // everything the worker did before this object goes.
    std::lock_guard<std::mutex> ended(mutex);
}

void DiffThread::DiffThreadRequest(HDIFF diff, DIFF_ALGORITHM algorithm, HBYTEARRAY reference,
                                   HBYTEARRAY candidate)
{
    if (!diff || !reference || !candidate) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return;
    }
    std::lock_guard<std::mutex> locker(mutex);
    requestedDiff = diff;
    requestedAlgorithm = algorithm;
    requestedReference = reference;
    requestedCandidate = candidate;
    pending = true;
    busy = true;
    if (working) restart = true;
    if (isRunning())
        wake.notify_one();
    else
        start(QThread::LowPriority);
}

void DiffThread::cancelAndWait()
{
    std::unique_lock<std::mutex> locker(mutex);
    pending = false;
    if (working) restart = true;
    while (working && !quit) idle.wait(locker);
    // A request the worker had not taken yet will not run.
    busy = false;
}

RC DiffThread::progressCallback(void *userData, int32, bool *cancel, double referencePercent,
                                double candidatePercent)
{
    auto *self = static_cast<DiffThread *>(userData);
    // Some algorithms report many times a percent; the window needs a
    // hundred reports at most.
    const double percent = (referencePercent + candidatePercent) * 0.5;
    if ((int)percent != self->lastPercent) {
        self->lastPercent = (int)percent;
        Q_EMIT self->progress(percent);
    }
    if (cancel) *cancel = self->quit || self->restart;
    return RC_SUCCESS;
}

void DiffThread::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    for (;;) {
        while (!pending && !quit) wake.wait(locker);
        if (quit) break;

        // Own references, taken while the window waits for the mutex.
        HDIFF diff = nullptr;
        HBYTEARRAY reference = nullptr;
        HBYTEARRAY candidate = nullptr;
        RC rc = DiffCreateReference(&diff, requestedDiff);
        if (rc == RC_SUCCESS) rc = ByteArrayCreateReference(&reference, requestedReference);
        if (rc == RC_SUCCESS) rc = ByteArrayCreateReference(&candidate, requestedCandidate);
        const DIFF_ALGORITHM algorithm = requestedAlgorithm;
        pending = false;
        restart = false;
        working = true;
        locker.unlock();

        bool failed = false;
        bool canceled = false;
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            failed = true;
        } else {
            lastPercent = -1;
            rc = DiffSetProgressCallback(diff, progressCallback, this);
            if (rc == RC_SUCCESS) rc = DiffClear(diff);
            if (rc == RC_SUCCESS) rc = DiffProcess(diff, algorithm, reference, candidate);
            if (rc == RC_CANCELED) {
                canceled = failed = true;
            } else if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                failed = true;
            }
            rc = DiffSetProgressCallback(diff, nullptr, nullptr);
            if (rc != RC_SUCCESS) REPORT_RC(rc);
        }

        locker.lock();
        if (candidate && ByteArrayDestroy(candidate) != RC_SUCCESS) REPORT_DESTROY("candidate", "ByteArrayDestroy");
        if (reference && ByteArrayDestroy(reference) != RC_SUCCESS) REPORT_DESTROY("reference", "ByteArrayDestroy");
        if (diff && DiffDestroy(diff) != RC_SUCCESS) REPORT_DESTROY("diff", "DiffDestroy");
        working = false;
        // A request that came during the run follows at once; until it has
        // ended the window must not read the result.
        if (!pending) busy = false;
        idle.notify_all();
        const bool closing = quit;
        locker.unlock();

        if (!closing) {
            Q_EMIT progress(0.0);
            if (canceled) Q_EMIT diffCanceled();
            Q_EMIT diffResults(failed);
        }
        locker.lock();
    }
}
