/*
 * Runs comparisons and patch applications on a worker thread, one job at a time, with a single
 * waiting slot that a newer request overwrites. Requests snapshot the byte arrays on the caller's
 * thread, then queue the job under the mutex; run() takes it, works with the mutex released, and
 * announces the outcome by signals carrying the job's number. The mutex guards the waiting job,
 * the names and the finished patch, while the stop flags are also read by the running job without
 * it. A finished patch stays here until it is taken, replaced or destroyed with the thread.
 */
#include "diffthread.h"

#include "QKorvanithString.h"
#include "giofile.h"
#include "rc.h"

static const char TRACE_MODULE[] = "src/DiffDocumentQT/diffthread";

// Nothing runs yet: the first queued job starts the thread.
DiffThread::DiffThread(QObject *parent) : QThread(parent)
{
    setObjectName(QStringLiteral("Diff Thread"));
}

DiffThread::~DiffThread()
{
    // stop() only raises flags, so the wait must follow it, and the handles below may be released
    // only once run() has returned.
    stop();
    if (!wait(stopWaitMilliseconds)) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__,
                   "Comparison still running %d ms after it was asked to stop; waiting for it to end",
                   stopWaitMilliseconds);
        wait();
    }
    // QThread::wait does not join; taking the mutex once more orders
    // everything the worker did before this object goes.
    std::lock_guard<std::mutex> ended(mutex);
    releaseJob(pendingJob);
    releasePatchResult();
    // Runs last and with the mutex still held, so the function must not call back into a method
    // that locks it.
    if (leftToRelease) leftToRelease();
}

// Resetting the job at the end makes a second release harmless. The diff handle is left alone
// because a job only borrows it.
void DiffThread::releaseJob(Job &job)
{
    if (job.candidate && ByteArrayDestroy(job.candidate) != RC_SUCCESS) REPORT_DESTROY("candidate", "ByteArrayDestroy");
    if (job.reference && ByteArrayDestroy(job.reference) != RC_SUCCESS) REPORT_DESTROY("reference", "ByteArrayDestroy");
    job = Job();
}

void DiffThread::releasePatchResult()
{
    if (readPatch && PatchDestroy(readPatch) != RC_SUCCESS) REPORT_DESTROY("patch", "PatchDestroy");
    if (patchedArray && ByteArrayDestroy(patchedArray) != RC_SUCCESS) REPORT_DESTROY("patched", "ByteArrayDestroy");
    readPatch = nullptr;
    patchedArray = nullptr;
    patchNumber = 0;
}

// A snapshot of the whole array, sharing its storages; null (traced) when none could be made.
static HBYTEARRAY Snapshot(HBYTEARRAY array)
{
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteArrayQueryLength(array, &length);
    HBYTEARRAY snapshot = nullptr;
    const BYTEARRAYRANGE whole = {0, length};
    if (rc == RC_SUCCESS) rc = ByteArrayCreateFromRange(&snapshot, &whole, array);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    return snapshot;
}

// The caller must hold the mutex. Takes over the job's snapshots and leaves the caller's job
// empty. A job still waiting is dropped without any signal; one already running is told to stop
// and still reports its end.
quint64 DiffThread::queue(Job &job)
{
    releaseJob(pendingJob);
    job.number = ++lastNumber;
    pendingJob = job;
    job = Job();
    pending = true;
    busy = true;
    if (working) stopRunningJob();
    // An existing worker may be busy rather than waiting; the wake-up is then lost harmlessly,
    // since run() checks pending before it sleeps.
    if (isRunning())
        wake.notify_one();
    else if (!quit)
        start(QThread::LowPriority);
    return pendingJob.number;
}

quint64 DiffThread::DiffThreadRequest(HDIFF diff, DIFF_ALGORITHM algorithm, HBYTEARRAY reference,
                                      HBYTEARRAY candidate)
{
    if (!diff || !reference || !candidate) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    Job job;
    job.kind = CompareJob;
    job.diff = diff;
    job.algorithm = algorithm;
    job.reference = Snapshot(reference);
    // The candidate is tried only after the reference succeeded, so the one test below covers both
    // failures, and releaseJob frees whichever snapshot was made.
    job.candidate = job.reference ? Snapshot(candidate) : nullptr;
    if (!job.candidate) {
        releaseJob(job);
        return 0;
    }
    std::lock_guard<std::mutex> locker(mutex);
    return queue(job);
}

// Only stores the names. The worker passes them to the diff itself, so the diff is not touched
// here while a comparison may be using it.
void DiffThread::setNames(const QByteArray &referenceName, const QByteArray &candidateName)
{
    std::lock_guard<std::mutex> locker(mutex);
    names[0] = referenceName;
    names[1] = candidateName;
    namesChanged = true;
}

quint64 DiffThread::patchRequest(const QString &path, HBYTEARRAY reference)
{
    if (path.isEmpty() || !reference) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    Job job;
    job.kind = PatchJob;
    job.patchPath = path;
    job.reference = Snapshot(reference);
    if (!job.reference) return 0;
    std::lock_guard<std::mutex> locker(mutex);
    return queue(job);
}

// Hands both handles to the caller, who then owns them. The number must match because a later
// patch may have replaced the one a patchRead signal announced; on false the outputs are left
// untouched.
bool DiffThread::takePatch(quint64 request, HPATCH *patch, HBYTEARRAY *patched)
{
    std::lock_guard<std::mutex> locker(mutex);
    if (request == 0 || request != patchNumber || !readPatch) return false;
    *patch = readPatch;
    *patched = patchedArray;
    readPatch = nullptr;
    patchedArray = nullptr;
    patchNumber = 0;
    return true;
}

// A waiting job vanishes silently, whereas a running one ends through the usual signals. busy
// stays set while another job is still running.
void DiffThread::cancel(quint64 request)
{
    std::lock_guard<std::mutex> locker(mutex);
    if (request == 0) return;
    if (pending && pendingJob.number == request) {
        releaseJob(pendingJob);
        pending = false;
        if (!working) busy = false;
    }
    if (working && runningNumber == request) stopRunningJob();
}

void DiffThread::stop()
{
    std::lock_guard<std::mutex> locker(mutex);
    quit = true;
    stopRunningJob();
    // The waiting job's snapshots are kept for the destructor to release.
    pending = false;
    wake.notify_all();
}

void DiffThread::stopRunningJob()
{
    restart = true;
    // The comparison reads this flag between its progress reports as well.
    __atomic_store_n(&stopFlag, true, __ATOMIC_RELAXED);
}

void DiffThread::releaseWhenDone(std::function<void()> release)
{
    std::lock_guard<std::mutex> locker(mutex);
    leftToRelease = std::move(release);
}

void DiffThread::reportProgress(double percent)
{
    // Some algorithms report many times a percent; the window needs a
    // hundred reports at most.
    if ((int)percent != lastPercent) {
        // Compares whole percents: 41.2 followed by 41.9 sends one signal, and 42.0 sends the
        // next.
        lastPercent = (int)percent;
        Q_EMIT progress(percent);
    }
}

std::function<void(const std::atomic<bool> &)> DiffThread::comparisonBegins;

RC DiffThread::progressCallback(void *userData, int32, bool *cancel, double referencePercent,
                                double candidatePercent)
{
    auto *self = static_cast<DiffThread *>(userData);
    // The mean of both sides: 60 and 20 percent give 40.
    self->reportProgress((referencePercent + candidatePercent) * 0.5);
    if (cancel) *cancel = self->quit || self->restart;
    return RC_SUCCESS;
}

RC DiffThread::patchProgressCallback(void *userData, double percent, bool *cancel)
{
    auto *self = static_cast<DiffThread *>(userData);
    // Maps each phase onto its half: 50 percent of reading gives 0 + 50 * 0.5 = 25, and 50 percent
    // of applying gives 50 + 50 * 0.5 = 75.
    self->reportProgress(self->progressBase + percent * self->progressScale);
    if (cancel) *cancel = self->quit || self->restart;
    return RC_SUCCESS;
}

// Reads the patch against the job's reference snapshot (the first half of
// the progress) and applies it to a copy of the snapshot (the second half).
RC DiffThread::applyPatch(const Job &job, HPATCH *patchOut, HBYTEARRAY *patchedOut)
{
    HPATCH patch = nullptr;
    HGIO stream = nullptr;
    HBYTEARRAY patched = nullptr;
    // No log: the window's log belongs to the GUI thread; the window says
    // what failed.
    RC rc = PatchCreate(&patch, nullptr);
    if (rc != RC_SUCCESS) patch = nullptr;
    if (rc == RC_SUCCESS) rc = PatchSetProgressCallback(patch, patchProgressCallback, this);
    if (rc == RC_SUCCESS) rc = GioCreateFile(&stream);
    if (rc != RC_SUCCESS) stream = nullptr;
    QKorvanithString name(job.patchPath);
    if (rc == RC_SUCCESS) rc = GioOpen(stream, GIO_OPEN_READ, name.toHString());
    progressBase = 0;
    progressScale = 0.5;
    if (rc == RC_SUCCESS) rc = PatchReadFromStream(patch, stream, job.reference);
    if (stream && GioDestroy(stream) != RC_SUCCESS) REPORT_DESTROY("file", "GioDestroy");
    if (rc == RC_SUCCESS) rc = ByteArrayCreate(&patched);
    if (rc != RC_SUCCESS) patched = nullptr;
    if (rc == RC_SUCCESS) rc = ByteArrayInsertByteArray(patched, 0, job.reference);
    progressBase = 50;
    if (rc == RC_SUCCESS) rc = PatchApply(patch, patched);
    // The patch outlives this run, so it must not keep a callback pointing at this thread.
    if (patch && PatchSetProgressCallback(patch, nullptr, nullptr) != RC_SUCCESS) REPORT_RC(RC_INVALID_PARAMETER);
    if (rc != RC_SUCCESS) {
        // Being cancelled is an expected end and is not traced.
        if (rc != RC_CANCELED) REPORT_RC(rc);
        if (patched && ByteArrayDestroy(patched) != RC_SUCCESS) REPORT_DESTROY("patched", "ByteArrayDestroy");
        if (patch && PatchDestroy(patch) != RC_SUCCESS) REPORT_DESTROY("patch", "PatchDestroy");
        return rc;
    }
    *patchOut = patch;
    *patchedOut = patched;
    return RC_SUCCESS;
}

void DiffThread::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    for (;;) {
        while (!pending && !quit) wake.wait(locker);
        if (quit) break;

        Job job = pendingJob;
        pendingJob = Job();
        pending = false;
        // Cleared under the mutex together with taking the job, so a stop meant for the previous
        // job cannot end this one, while a later stop reaches it.
        restart = false;
        __atomic_store_n(&stopFlag, false, __ATOMIC_RELAXED);
        working = true;
        runningNumber = job.number;
        // Own reference to the result, taken while the window waits for the mutex.
        HDIFF diff = nullptr;
        RC rc = RC_SUCCESS;
        if (job.kind == CompareJob) rc = DiffCreateReference(&diff, job.diff);
        const bool setNames = namesChanged;
        const QByteArray referenceName = names[0], candidateName = names[1];
        namesChanged = false;
        locker.unlock();

        bool failed = false;
        bool canceled = false;
        HPATCH patch = nullptr;
        HBYTEARRAY patched = nullptr;
        // No real percentage matches -1, so even a first report of 0 is sent.
        lastPercent = -1;
        if (job.kind == PatchJob) {
            rc = applyPatch(job, &patch, &patched);
            canceled = rc == RC_CANCELED;
            failed = rc != RC_SUCCESS;
        } else if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            failed = true;
        } else {
            // Called without the mutex; it is given the restart flag so it can notice a stop
            // request.
            if (comparisonBegins) comparisonBegins(restart);
            if (setNames) rc = DiffSetNames(diff, referenceName.constData(), candidateName.constData());
            if (rc == RC_SUCCESS) rc = DiffSetProgressCallback(diff, progressCallback, this);
            if (rc == RC_SUCCESS) rc = DiffSetCancelFlag(diff, &stopFlag);
            if (rc == RC_SUCCESS) rc = DiffClear(diff);
            if (rc == RC_SUCCESS) rc = DiffProcess(diff, job.algorithm, job.reference, job.candidate);
            // The outcome is recorded now because rc is reused for the resets below.
            if (rc == RC_CANCELED) {
                canceled = failed = true;
            } else if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                failed = true;
            }
            // The window shares this diff, so the callback and the flag, both tied to this thread,
            // are detached after failures too.
            rc = DiffSetProgressCallback(diff, nullptr, nullptr);
            if (rc == RC_SUCCESS) rc = DiffSetCancelFlag(diff, nullptr);
            if (rc != RC_SUCCESS) REPORT_RC(rc);
        }

        locker.lock();
        // Saved first, since releaseJob resets the job.
        const JobKind kind = job.kind;
        releaseJob(job);
        if (diff && DiffDestroy(diff) != RC_SUCCESS) REPORT_DESTROY("diff", "DiffDestroy");
        if (patch) {
            // Frees an earlier patch that nobody took.
            releasePatchResult();
            readPatch = patch;
            patchedArray = patched;
            patchNumber = runningNumber;
        }
        working = false;
        // A request that came during the run follows at once; until it has
        // ended the window must not read the result.
        if (!pending) busy = false;
        const bool closing = quit;
        const quint64 number = runningNumber;
        // Signals go out unlocked, so a directly connected slot can queue a job or take the patch
        // without deadlocking.
        locker.unlock();

        if (!closing) {
            // Bypasses reportProgress, so the reset to zero is sent whatever percent came last.
            Q_EMIT progress(0.0);
            if (kind == PatchJob) {
                Q_EMIT patchRead(failed ? (int)rc : (int)RC_SUCCESS, number);
            } else {
                // A cancelled comparison sends both signals, the second with failed set. A
                // cancelled patch shows only in the code patchRead carries.
                if (canceled) Q_EMIT diffCanceled();
                Q_EMIT diffResults(failed, number);
            }
        }
        locker.lock();
    }
}
