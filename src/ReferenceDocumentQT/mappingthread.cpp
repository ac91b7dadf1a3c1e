/*
 * Runs a window's mappings on one worker thread and brings the newest result back to the GUI
 * thread. startMapping numbers a request and passes it with a snapshot to take, which replaces
 * whatever waits and starts or wakes run. run maps the snapshot, stores the list in the worker and
 * emits done; workerDone then fetches the list with finished and points it at the window's own
 * byte array. Signals are queued and can arrive after their request was dropped, so the window
 * compares request numbers before it acts on one. Where both locks are needed, mutex is taken
 * before gateMutex.
 */
#include "mappingthread.h"

#include <chrono>

#include "LeftBehind.h"
#include "koscript.h"
#include "rc.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/mappingthread";

// ---------------------------------------------------------------- worker

std::function<void()> MappingWorker::mappingEnded;

// Copes with any mix of set and null handles and ends by clearing the struct, so a second call
// does nothing. The owner must be the pointer the grammar reference was taken with. Callers
// release after they have let go of the mutex, so no destructor of a handle runs under it.
void MappingWorker::Held::release(void *owner)
{
    if (grammar && GrammarDestroy(grammar, owner) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
    if (snapshot && ByteArrayDestroy(snapshot) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
    for (HLOGSRC source : {log, gate})
        if (source && LogSrcDestroy(source) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
    if (list && ResultsDestroy(list) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    *this = Held();
}

MappingWorker::~MappingWorker()
{
    // Only an ended or never started worker is deleted (LeaveBehind sees to it).
    Held held;
    {
        std::lock_guard<std::mutex> locker(mutex);
        dropAll(&held);
    }
    held.release(this);
}

// The references are taken before the lock and before anything is dropped, so a failure there
// leaves the waiting and the running request as they were. The snapshot changes hands only in the
// accepting branch; after an error the caller still owns it.
RC MappingWorker::take(quint64 number, HGRAMMAR requestGrammar, HBYTEARRAY requestSnapshot, HLOGSRC logSource)
{
    Held request;
    RC rc = GrammarCreateReference(&request.grammar, requestGrammar, "Mapping Thread", this);
    if (rc == RC_SUCCESS && logSource) rc = LogSrcCreateReference(&request.log, logSource);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        request.release(this);
        return rc;
    }
    Held dropped;
    {
        std::lock_guard<std::mutex> locker(mutex);
        // After end the loop in run exits without looking at pending, so a request accepted now
        // would never be mapped.
        if (quit) {
            rc = RC_WRONG_CONTEXT;
        } else {
            dropAll(&dropped);
            request.snapshot = requestSnapshot;
            pendingHeld = request;
            // pendingHeld owns these handles now. Emptied, request has nothing left for the
            // release below, which thus acts only on a refused request.
            request = Held();
            pendingRequest = number;
            pending = true;
        }
    }
    dropped.release(this);
    request.release(this);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return rc;
    }
    // A worker asleep between requests still counts as running, so start is for the first request.
    // A notification sent while a mapping runs wakes nobody, but nothing is lost: run tests
    // pending before it sleeps again.
    if (isRunning())
        wake.notify_one();
    else
        start(QThread::LowPriority);
    return RC_SUCCESS;
}

void MappingWorker::abandon()
{
    Held dropped;
    {
        std::lock_guard<std::mutex> locker(mutex);
        dropAll(&dropped);
    }
    dropped.release(this);
}

void MappingWorker::end()
{
    Held dropped;
    {
        std::lock_guard<std::mutex> locker(mutex);
        // Set under the mutex, so that run cannot test the flag, miss the notification and then
        // sleep for good.
        quit = true;
        dropAll(&dropped);
        wake.notify_all();
    }
    dropped.release(this);
}

// 0 can stand for "none" because startMapping increments its counter before handing a request
// over, which makes 1 the first number.
quint64 MappingWorker::droppedRunning()
{
    std::lock_guard<std::mutex> locker(mutex);
    return runningDropped ? runningRequest : 0;
}

bool MappingWorker::waiting(quint64 number)
{
    std::lock_guard<std::mutex> locker(mutex);
    return pending && pendingRequest == number;
}

bool MappingWorker::writeWhileGateClosed(HLOGSRC target, LOG_SEVERITY severity, const char *message)
{
    // The gate opens only under this lock: no mapping writes meanwhile.
    std::lock_guard<std::mutex> gate(gateMutex);
    if (gateTarget) return false;
    RC rc = LogSrcMessage(target, 0, nullptr, "MAP", 1, severity, "%s", message);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return true;
}

// Gives the list away once: a second call, or one with another number, returns null and leaves
// both flags as the caller set them. workerDone relies on that.
HPARSINGRESULTS MappingWorker::finished(quint64 number, bool *failed, bool *cutShort)
{
    std::lock_guard<std::mutex> locker(mutex);
    if (!list || finishedRequest != number) return nullptr;
    HPARSINGRESULTS taken = list;
    list = nullptr;
    *failed = finishedFailed;
    *cutShort = finishedCutShort;
    return taken;
}

// Collects what has to be released instead of destroying it under the lock; the caller releases it
// after unlocking. The argument must arrive empty, since its null gate is what the swap puts into
// gateTarget to close the gate.
void MappingWorker::dropAll(Held *dropped)
{
    if (pending) {
        *dropped = pendingHeld;
        pendingHeld = Held();
        pending = false;
    }
    // A mapping is asked to stop only once, however many requests are dropped while it winds down.
    // stop is set as well as the mapper being cancelled, because the mapper may not exist yet; run
    // tests stop when it has one.
    if (runningRequest && !runningDropped) {
        runningDropped = true;
        stop = true;
        stopRunningMapper();
    }
    dropped->list = list;
    list = nullptr;
    // Waits for a message that is just being written. Once the swap is done, gateWrite finds no
    // target, so nothing of the old mapping can reach the window's log.
    std::lock_guard<std::mutex> gate(gateMutex);
    std::swap(gateTarget, dropped->gate);
}

void MappingWorker::stopRunningMapper()
{
    if (!runningMapper) return;
    // The mapper asks its script engines to stop too: scripts of the mapping
    // stop at their next instruction or call.
    RC rc = StructureMapperCancel(runningMapper);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

RC MappingWorker::progressCallback(void *userData, struct _STRUCTURE_MAPPER *, const char *, double percent,
                                   bool *cancel)
{
    auto *self = static_cast<MappingWorker *>(userData);
    // A second way to stop, beside the cancel in stopRunningMapper: stop is atomic, so it can be
    // read here without the mutex.
    if (cancel && self->stop) *cancel = true;
    // About a hundred reports a mapping; every mapping starts with 0.
    if (percent == 0.0 || percent > self->lastProgress + 1.0) {
        // With 0 reported last, 0.6 and 1.0 are skipped and 1.2 is sent; the next report must then
        // exceed 2.2.
        self->lastProgress = percent;
        Q_EMIT self->progress(self->mappingRequest, percent);
    }
    return RC_SUCCESS;
}

// The worker itself serves as the destination's handle, so the other gate functions cast it
// straight back and there is nothing to free.
RC MappingWorker::gateCreate(void **handle, void *worker)
{
    *handle = worker;
    return RC_SUCCESS;
}

// Holds gateMutex during the whole write, which is what lets dropAll rely on silence after closing
// the gate. A closed gate swallows the message and reports success, so a dropped mapping sees no
// log error.
RC MappingWorker::gateWrite(void *handle, const LOG_POS *position, const char *module, const char *message,
                            LOG_SEVERITY severity, int code, bool highlight)
{
    auto *self = static_cast<MappingWorker *>(handle);
    std::lock_guard<std::mutex> gate(self->gateMutex);
    if (!self->gateTarget) return RC_SUCCESS;
    // The text is an argument of "%s", so a percent sign in a script's message is not read as a
    // format.
    RC rc = LogSrcMessage(self->gateTarget, highlight ? LOG_FLAG_HIGHLIGHT : 0, position, module, code, severity,
                          "%s", message ? message : "");
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// The window's log decides which messages it takes; the gate asks it, so
// that a message it would drop is not even formatted. A closed gate takes none.
RC MappingWorker::gateQuerySeverityMask(void *handle, unsigned long *mask)
{
    auto *self = static_cast<MappingWorker *>(handle);
    std::lock_guard<std::mutex> gate(self->gateMutex);
    *mask = 0;
    if (!self->gateTarget) return RC_SUCCESS;
    RC rc = LogSrcQuerySeverityMask(self->gateTarget, mask);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Each step runs only if the ones before it succeeded, and the cleanup tests each handle, so a
// failure at any point is undone. The log and destination handles are given up on success too;
// only the source leaves, and run asks it for the log.
HLOGSRC MappingWorker::createGatedLog()
{
    static const LOGDEST_FUNCTIONS functions = {gateCreate, nullptr, gateWrite, nullptr,
                                                nullptr,    nullptr, nullptr,   gateQuerySeverityMask};
    HLOG log = nullptr;
    HLOGDEST destination = nullptr;
    HLOGSRC source = nullptr;
    RC rc = LogCreate(&log);
    // This log holds nothing back itself; the choice is left to the window's log through
    // gateQuerySeverityMask.
    if (rc == RC_SUCCESS) rc = LogSetSeverityMask(log, LOG_SEVERITY_MASK_FORCE_ALL | LOG_SEVERITY_MASK_ALL);
    if (rc == RC_SUCCESS) rc = LogDestCreate(&destination, 0, &functions, this);
    if (rc == RC_SUCCESS) rc = LogAttachDest(log, destination);
    if (rc == RC_SUCCESS) rc = LogSrcCreate(&source);
    if (rc == RC_SUCCESS) rc = LogAttachSrc(log, source);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (source && LogSrcDestroy(source) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
        source = nullptr;
    }
    if (destination && LogDestDestroy(destination) != RC_SUCCESS) REPORT_DESTROY("log destination", "LogDestDestroy");
    if (log && LogDestroy(log) != RC_SUCCESS) REPORT_DESTROY("log", "LogDestroy");
    return source;
}

// The snapshot belongs to the mapping alone: an edit by one of its scripts
// would change nothing the user sees, so it is refused, with the reason.
RC MappingWorker::refuseEdit(HBYTEARRAY, void *userData, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION,
                             const BYTEARRAYRANGE *)
{
    // Only the call made before a change can still prevent it.
    if (!before) return RC_SUCCESS;
    auto *self = static_cast<MappingWorker *>(userData);
    static const char refusal[] = "A script of the mapping may not edit the bytes of the file it maps.";
    // Goes directly through the gate, so the refusal of a mapping that has been dropped is not
    // logged in the window.
    gateWrite(self, nullptr, "MAP", refusal, SEVERITY_ERROR, 1, false);
    // The script that asked is told the same.
    ByteArraySetRefusalReason(refusal);
    REPORT_RC(RC_WRONG_CONTEXT);
    return RC_WRONG_CONTEXT;
}

// Holds the mutex only to pick up a request, to publish or withdraw the mapper and to store the
// result. The GUI thread's calls therefore never wait for a mapping, only for these short
// sections.
void MappingWorker::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    for (;;) {
        while (!pending && !quit) wake.wait(locker);
        if (quit) break;
        pending = false;
        const quint64 number = pendingRequest;
        HGRAMMAR mappedGrammar = pendingHeld.grammar;
        HBYTEARRAY mappedArray = pendingHeld.snapshot;
        {
            // Every request closes the gate before it waits, so it opens here
            // for this mapping alone.
            std::lock_guard<std::mutex> gate(gateMutex);
            Q_ASSERT(!gateTarget);
            gateTarget = pendingHeld.log;
        }
        // The locals own the grammar and the snapshot now, and the gate owns the log reference;
        // clearing the struct leaves each handle with one owner.
        pendingHeld = Held();
        // Set in the same locked section that cleared pending, so the GUI thread sees the request
        // either waiting or running, never neither. stop is reset here too: after the unlock, a
        // reset could wipe out a drop that had just come.
        runningRequest = number;
        runningDropped = false;
        stop = false;
        locker.unlock();

        Q_EMIT started(number);
        lastProgress = 0;
        mappingRequest = number;
        HPARSINGRESULTS mapped = nullptr;
        HLOGSRC logSource = createGatedLog();
        HLOG log = nullptr;
        // A missing log does not set rc: the mapping is still attempted, and the steps that need
        // the log are skipped.
        if (logSource && LogSrcQueryLog(logSource, &log) != RC_SUCCESS) log = nullptr;
        bool failed = false;
        bool cutShort = false;
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        RC rc = ResultsCreate(&mapped);
        // Registered before the mapper exists, so no script can edit the snapshot ahead of it.
        if (rc == RC_SUCCESS) rc = ByteArrayAddChangeCallback(mappedArray, refuseEdit, this);
        if (rc == RC_SUCCESS && log) rc = ByteArraySetLog(mappedArray, log);
        if (rc == RC_SUCCESS)
            rc = StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, mappedGrammar, mappedArray,
                                       logSource);
        if (rc == RC_SUCCESS) rc = ResultsSetByteArray(mapped, mappedArray);
        if (rc == RC_SUCCESS) rc = StructureMapperSetProgressCallback(mapper, progressCallback, this);
        if (rc == RC_SUCCESS) {
            // Publishing the mapper and testing stop under one lock leaves no gap: an earlier drop
            // shows in stop, and a later one finds runningMapper and cancels it itself.
            locker.lock();
            runningMapper = mapper;
            // A drop that came before the mapper existed.
            if (stop) stopRunningMapper();
            locker.unlock();
            rc = StructureMapperProcessFile(mapper, mapped, &failed, nullptr);
            if (rc == RC_SUCCESS) rc = StructureMapperQueryMemoryBoundReached(mapper, &cutShort);
        }
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            failed = true;
        }

        // The mapper is withdrawn under the mutex before it is destroyed; otherwise a drop from
        // the GUI thread could cancel a mapper that is already gone.
        locker.lock();
        runningMapper = nullptr;
        const bool dropped = runningDropped;
        locker.unlock();
        if (mapper && StructureMapperDestroy(mapper) != RC_SUCCESS)
            REPORT_DESTROY("structure mapper", "StructureMapperDestroy");
        // A dropped mapping gives its results' memory back at once.
        if (dropped && mapped && ResultsDestroy(mapped) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
        if (dropped) mapped = nullptr;
        if (ByteArrayRemoveChangeCallback(mappedArray, refuseEdit, this) != RC_SUCCESS)
            REPORT_DESTROY("change callback", "ByteArrayRemoveChangeCallback");
        if (log && ByteArraySetLog(mappedArray, nullptr) != RC_SUCCESS) REPORT_DESTROY("log", "ByteArraySetLog");
        // A script of the mapping may have kept the source: it leaves the gated
        // log, whose destination answers to this worker, and the log goes now.
        if (logSource && log && LogDetachSrc(log, logSource) != RC_SUCCESS)
            REPORT_DESTROY("log source", "LogDetachSrc");
        if (logSource && LogSrcDestroy(logSource) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
        // The list keeps its own reference to the snapshot, which holds
        // nothing of this worker any more.
        if (GrammarDestroy(mappedGrammar, this) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
        if (ByteArrayDestroy(mappedArray) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");

        locker.lock();
        // Tested again because a drop may have come during the cleanup above. list is null at this
        // point: each mapping follows a take, whose dropAll emptied it, so storing the new one
        // loses nothing.
        const bool deliver = !runningDropped && !quit && mapped;
        if (deliver) {
            list = mapped;
            mapped = nullptr;
            finishedRequest = number;
            finishedFailed = failed;
            finishedCutShort = cutShort;
        }
        // A mapping that ended normally leaves gateTarget set; the next dropAll takes that
        // reference out and its caller releases it.
        runningRequest = 0;
        runningDropped = false;
        locker.unlock();
        if (mapped && ResultsDestroy(mapped) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
        // Comes after the list is stored, so that workerDone finds it.
        if (deliver) Q_EMIT done(number);
        if (mappingEnded) mappingEnded();
        locker.lock();
    }
}

// ---------------------------------------------------------------- the window's side

MappingThread::MappingThread(QObject *parent) : QObject(parent)
{
    // Fires once per start; startMapping starts it again only for a dropped mapping the log has
    // not been told of.
    stopNotice.setSingleShot(true);
    stopNotice.setInterval(stopNoticeMilliseconds);
    connect(&stopNotice, &QTimer::timeout, this, &MappingThread::noticeStillRunning);
}

MappingThread::~MappingThread()
{
    // The owner is going: it hears nothing more.
    blockSignals(true);
    abandonMapping();
    // A QThread must not be deleted while it runs, so the worker is deleted only when wait
    // confirms its end. That also holds for a worker whose first request failed and which never
    // started.
    if (worker) {
        disconnect(worker, nullptr, this, nullptr);
        worker->end();
        // A mapping that stops when asked ends at once.
        if (worker->wait(idleEndMilliseconds))
            delete worker;
        else
            LeaveBehind(worker);
        worker = nullptr;
    }
    releaseResults();
}

// The old mapping and the old list go before anything is checked, so after a false return the
// window has neither.
bool MappingThread::startMapping(HGRAMMAR grammar, HBYTEARRAY byteArray, HLOGSRC logSource)
{
    abandonMapping();
    releaseResults();
    if (!grammar || !byteArray) return false;
    BYTEARRAYLENGTH length = 0;
    HBYTEARRAY snapshot = nullptr;
    RC rc = ByteArrayQueryLength(byteArray, &length);
    const BYTEARRAYRANGE whole = {0, length};
    if (rc == RC_SUCCESS) rc = ByteArrayCreateFromRange(&snapshot, &whole, byteArray);
    // The window keeps a reference to the real array beside the snapshot, because workerDone moves
    // the finished list over to it.
    if (rc == RC_SUCCESS) rc = ByteArrayCreateReference(&requestArray, byteArray);
    if (rc == RC_SUCCESS && logSource) rc = LogSrcCreateReference(&requestLog, logSource);
    if (rc == RC_SUCCESS && !worker) {
        worker = new MappingWorker;
        // These signals are emitted on the worker, while the slots use members that no lock
        // guards; queueing makes them run on the GUI thread.
        connect(worker, &MappingWorker::started, this, &MappingThread::workerStarted, Qt::QueuedConnection);
        connect(worker, &MappingWorker::progress, this, &MappingThread::workerProgress, Qt::QueuedConnection);
        connect(worker, &MappingWorker::done, this, &MappingThread::workerDone, Qt::QueuedConnection);
    }
    ++request;
    if (rc == RC_SUCCESS) rc = worker->take(request, grammar, snapshot, logSource);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // take keeps the snapshot only when it succeeds, so after a failure at any step it is
        // destroyed here.
        if (snapshot && ByteArrayDestroy(snapshot) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
        releaseRequest();
        reportCannotStart(logSource, rc);
        return false;
    }
    busy = true;
    const quint64 dropped = worker->droppedRunning();
    // Suppose request 1 ignores the stop. The next call abandons it (2) and asks for 3;
    // droppedRunning gives 1, noticedDropped is 0, and the timer starts. Once the log has been
    // told, noticedDropped is 1, and request 5 does not start the timer for the same mapping
    // again.
    if (dropped && dropped != noticedDropped && !stopNotice.isActive()) stopNotice.start();
    return true;
}

void MappingThread::reportCannotStart(HLOGSRC logSource, RC rc)
{
    // No mapping of this window writes to the log now: the worker's gate is closed.
    const char *reason = "<unknown>";
    if (RCQueryText(rc, &reason) != RC_SUCCESS) reason = "<unknown>";
    if (!logSource) return;
    RC logged = LogSrcMessage(logSource, 0, nullptr, "MAP", (int)rc, SEVERITY_ERROR, "The mapping could not start: %s.",
                              reason);
    if (logged != RC_SUCCESS) REPORT_RC(logged);
}

void MappingThread::abandonMapping()
{
    // A request already delivered has nothing to drop; its list stays until releaseResults.
    if (!busy) return;
    busy = false;
    ++request;  // whatever comes of the dropped request is stale
    stopNotice.stop();
    releaseRequest();
    if (worker) worker->abandon();
    // Nothing more of the dropped request arrives: its progress ends here.
    Q_EMIT progress(0.0);
}

bool MappingThread::droppedMappingRuns()
{
    return worker && worker->droppedRunning() != 0;
}

HPARSINGRESULTS MappingThread::results()
{
    if (!resultsList) return nullptr;
    HPARSINGRESULTS reference = nullptr;
    RC rc = ResultsCreateReference(&reference, resultsList);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    return reference;
}

void MappingThread::workerStarted(quint64 number)
{
    // The event was queued on the worker, and the request may have been dropped or replaced before
    // it arrived here.
    if (busy && number == request) Q_EMIT mappingStarted();
}

void MappingThread::workerProgress(quint64 number, double percent)
{
    if (busy && number == request) Q_EMIT progress(percent);
}

// The newest request still waits for a dropped mapping: its script ignores
// the request to stop. The log says so once for each such mapping.
void MappingThread::noticeStillRunning()
{
    // The request may have been dropped or have begun by the time the timer fires; then there is
    // nothing to announce.
    if (!busy || !worker || !requestLog || !worker->waiting(request)) return;
    const quint64 dropped = worker->droppedRunning();
    if (!dropped || dropped == noticedDropped) return;
    // False means the gate has opened meanwhile, so the newest mapping has begun; the dropped one
    // is then not marked as noticed.
    if (worker->writeWhileGateClosed(requestLog, SEVERITY_WARNING,
                                     "The script of the previous mapping has not stopped; "
                                     "the file is mapped again when it ends."))
        noticedDropped = dropped;
}

void MappingThread::workerDone(quint64 number)
{
    if (!worker) return;
    if (!busy || number != request) {
        // Dropped after the worker had finished it: its list is not kept.
        bool failed = false, cutShort = false;
        HPARSINGRESULTS stale = worker->finished(number, &failed, &cutShort);
        if (stale && ResultsDestroy(stale) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
        return;
    }
    // Starts as true because finished leaves it alone when it has no list, and a missing list must
    // count as a failure.
    bool failed = true;
    bool cutShort = false;
    HPARSINGRESULTS list = worker->finished(number, &failed, &cutShort);
    // The list was made over the snapshot; from now on it shows and edits
    // the bytes of the window, which are the same until the next edit (an
    // edit drops the request).
    RC rc = list ? ResultsSetByteArray(list, requestArray) : RC_SUCCESS;
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        failed = true;
    }
    releaseRequest();
    stopNotice.stop();
    // Overwrites nothing: startMapping released the previous list before this request was made.
    resultsList = list;
    resultsCutShort = cutShort;
    // The state is complete before the signals go out, so a slot may call results or start the
    // next mapping.
    busy = false;
    Q_EMIT progress(0.0);
    Q_EMIT mappingResults(failed);
}

void MappingThread::releaseResults()
{
    if (!resultsList) return;
    if (ResultsDestroy(resultsList) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    resultsList = nullptr;
}

// Also clears up a half-made request: startMapping calls it after a failure at any step, when
// either handle may still be null.
void MappingThread::releaseRequest()
{
    if (requestArray && ByteArrayDestroy(requestArray) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
    requestArray = nullptr;
    if (requestLog && LogSrcDestroy(requestLog) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
    requestLog = nullptr;
}
