#include "mappingthread.h"

#include "LeftBehind.h"
#include "koscript.h"
#include "rc.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/mappingthread";

// ---------------------------------------------------------------- worker

MappingWorker::~MappingWorker()
{
    // Only an ended or never started worker is deleted (LeaveBehind sees to it).
    std::lock_guard<std::mutex> locker(mutex);
    releaseRequest();
    if (list && ResultsDestroy(list) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    list = nullptr;
    std::lock_guard<std::mutex> gate(gateMutex);
    if (gateTarget && LogSrcDestroy(gateTarget) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
    gateTarget = nullptr;
}

bool MappingWorker::take(quint64 number, HGRAMMAR requestGrammar, HBYTEARRAY requestSnapshot, HLOGSRC logSource)
{
    HGRAMMAR grammarReference = nullptr;
    HLOGSRC target = nullptr;
    RC rc = GrammarCreateReference(&grammarReference, requestGrammar, "Mapping Thread", this);
    if (rc == RC_SUCCESS && logSource) rc = LogSrcCreateReference(&target, logSource);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (grammarReference && GrammarDestroy(grammarReference, this) != RC_SUCCESS)
            REPORT_DESTROY("grammar", "GrammarDestroy");
        return false;
    }
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (!busy && !quit) {
            releaseRequest();
            request = number;
            grammar = grammarReference;
            snapshot = requestSnapshot;
            grammarReference = nullptr;
            pending = true;
            busy = true;
            std::lock_guard<std::mutex> gate(gateMutex);
            std::swap(gateTarget, target);
        }
    }
    if (target && LogSrcDestroy(target) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
    if (grammarReference) {
        if (GrammarDestroy(grammarReference, this) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
        return false;
    }
    if (isRunning())
        wake.notify_one();
    else
        start(QThread::LowPriority);
    return true;
}

void MappingWorker::drop()
{
    HLOGSRC target = nullptr;
    {
        std::lock_guard<std::mutex> locker(mutex);
        quit = true;
        pending = false;
        stop = true;
        stopRunningMapper();
        wake.notify_all();
        std::lock_guard<std::mutex> gate(gateMutex);
        std::swap(gateTarget, target);
    }
    if (target && LogSrcDestroy(target) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
}

bool MappingWorker::working()
{
    std::lock_guard<std::mutex> locker(mutex);
    return busy;
}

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

void MappingWorker::stopRunningMapper()
{
    if (!runningMapper) return;
    RC rc = StructureMapperCancel(runningMapper);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // Scripts of the mapping stop at their next instruction or call.
    for (HSCRIPTENGINE engine : {runningMapper->luaEngine, runningMapper->pythonEngine,
                                 runningMapper->binaryTemplateEngine}) {
        if (!engine) continue;
        rc = ScriptEngineRequestStop(engine);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
}

void MappingWorker::releaseRequest()
{
    if (grammar && GrammarDestroy(grammar, this) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
    grammar = nullptr;
    if (snapshot && ByteArrayDestroy(snapshot) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
    snapshot = nullptr;
}

RC MappingWorker::progressCallback(void *userData, struct _STRUCTURE_MAPPER *, const char *, double percent,
                                   bool *cancel)
{
    auto *self = static_cast<MappingWorker *>(userData);
    if (cancel && self->stop) *cancel = true;
    // About a hundred reports a mapping; every mapping starts with 0.
    if (percent == 0.0 || percent > self->lastProgress + 1.0) {
        self->lastProgress = percent;
        Q_EMIT self->progress(self->mappingRequest, percent);
    }
    return RC_SUCCESS;
}

RC MappingWorker::gateCreate(void **handle, void *worker)
{
    *handle = worker;
    return RC_SUCCESS;
}

RC MappingWorker::gateWrite(void *handle, const LOG_POS *position, const char *module, const char *message,
                            LOG_SEVERITY severity, int code, bool highlight)
{
    auto *self = static_cast<MappingWorker *>(handle);
    std::lock_guard<std::mutex> gate(self->gateMutex);
    if (!self->gateTarget) return RC_SUCCESS;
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

HLOGSRC MappingWorker::createGatedLog()
{
    static const LOGDEST_FUNCTIONS functions = {gateCreate, nullptr, gateWrite, nullptr,
                                                nullptr,    nullptr, nullptr,   gateQuerySeverityMask};
    HLOG log = nullptr;
    HLOGDEST destination = nullptr;
    HLOGSRC source = nullptr;
    RC rc = LogCreate(&log);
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
    if (!before) return RC_SUCCESS;
    auto *self = static_cast<MappingWorker *>(userData);
    gateWrite(self, nullptr, "MAP", "A script of the mapping may not edit the bytes of the file it maps.",
              SEVERITY_ERROR, 1, false);
    REPORT_RC(RC_WRONG_CONTEXT);
    return RC_WRONG_CONTEXT;
}

void MappingWorker::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    for (;;) {
        while (!pending && !quit) wake.wait(locker);
        if (quit) break;
        pending = false;
        const quint64 number = request;
        HGRAMMAR mappedGrammar = grammar;
        HBYTEARRAY mappedArray = snapshot;
        if (list && ResultsDestroy(list) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
        list = nullptr;
        locker.unlock();

        lastProgress = 0;
        mappingRequest = number;
        HPARSINGRESULTS mapped = nullptr;
        HLOGSRC logSource = createGatedLog();
        HLOG log = nullptr;
        if (logSource && LogSrcQueryLog(logSource, &log) != RC_SUCCESS) log = nullptr;
        bool failed = false;
        bool cutShort = false;
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        RC rc = ResultsCreate(&mapped);
        if (rc == RC_SUCCESS) rc = ByteArrayAddChangeCallback(mappedArray, refuseEdit, this);
        if (rc == RC_SUCCESS && log) rc = ByteArraySetLog(mappedArray, log);
        if (rc == RC_SUCCESS)
            rc = StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, mappedGrammar, mappedArray,
                                       logSource);
        if (rc == RC_SUCCESS) rc = ResultsSetByteArray(mapped, mappedArray);
        if (rc == RC_SUCCESS) rc = StructureMapperSetProgressCallback(mapper, progressCallback, this);
        if (rc == RC_SUCCESS) {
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

        locker.lock();
        runningMapper = nullptr;
        // The grammar and the snapshot are the worker's no longer; the list
        // keeps its own reference to the snapshot, which holds nothing of
        // this worker any more.
        grammar = nullptr;
        snapshot = nullptr;
        locker.unlock();
        if (mapper && StructureMapperDestroy(mapper) != RC_SUCCESS)
            REPORT_DESTROY("structure mapper", "StructureMapperDestroy");
        if (ByteArrayRemoveChangeCallback(mappedArray, refuseEdit, this) != RC_SUCCESS)
            REPORT_DESTROY("change callback", "ByteArrayRemoveChangeCallback");
        if (log && ByteArraySetLog(mappedArray, nullptr) != RC_SUCCESS) REPORT_DESTROY("log", "ByteArraySetLog");
        if (logSource && LogSrcDestroy(logSource) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
        if (GrammarDestroy(mappedGrammar, this) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
        if (ByteArrayDestroy(mappedArray) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");

        locker.lock();
        failed = failed || stop;
        const bool deliver = !quit && mapped;
        if (deliver) {
            list = mapped;
            mapped = nullptr;
            finishedRequest = number;
            finishedFailed = failed;
            finishedCutShort = cutShort;
        }
        busy = false;
        locker.unlock();
        if (mapped && ResultsDestroy(mapped) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
        if (deliver) Q_EMIT done(number);
        locker.lock();
    }
}

// ---------------------------------------------------------------- the window's side

MappingThread::MappingThread(QObject *parent) : QObject(parent) {}

MappingThread::~MappingThread()
{
    abandonMapping();
    if (worker) {
        // Idle: it ends at once.
        worker->drop();
        if (worker->wait(idleEndMilliseconds))
            delete worker;
        else
            LeaveBehind(worker);
        worker = nullptr;
    }
    releaseResults();
}

void MappingThread::startMapping(HGRAMMAR grammar, HBYTEARRAY byteArray, HLOGSRC logSource)
{
    abandonMapping();
    releaseResults();
    if (!grammar || !byteArray) return;
    BYTEARRAYLENGTH length = 0;
    HBYTEARRAY snapshot = nullptr;
    RC rc = ByteArrayQueryLength(byteArray, &length);
    const BYTEARRAYRANGE whole = {0, length};
    if (rc == RC_SUCCESS) rc = ByteArrayCreateFromRange(&snapshot, &whole, byteArray);
    if (rc == RC_SUCCESS) rc = ByteArrayCreateReference(&requestArray, byteArray);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (snapshot && ByteArrayDestroy(snapshot) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
        requestArray = nullptr;
        return;
    }
    if (!worker) {
        worker = new MappingWorker;
        connect(worker, &MappingWorker::progress, this, &MappingThread::workerProgress, Qt::QueuedConnection);
        connect(worker, &MappingWorker::done, this, &MappingThread::workerDone, Qt::QueuedConnection);
    }
    ++request;
    if (!worker->take(request, grammar, snapshot, logSource)) {
        if (ByteArrayDestroy(snapshot) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
        releaseRequestArray();
        return;
    }
    busy = true;
}

void MappingThread::abandonMapping()
{
    if (!busy) return;
    busy = false;
    ++request;  // whatever comes of the dropped request is stale
    releaseRequestArray();
    if (worker && worker->working()) {
        disconnect(worker, nullptr, this, nullptr);
        worker->drop();
        LeaveBehind(worker);
        leftBehind++;
        worker = nullptr;
    }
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

void MappingThread::workerProgress(quint64 number, double percent)
{
    if (busy && number == request) Q_EMIT progress(percent);
}

void MappingThread::workerDone(quint64 number)
{
    if (!busy || number != request || !worker) return;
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
    releaseRequestArray();
    resultsList = list;
    resultsCutShort = cutShort;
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

void MappingThread::releaseRequestArray()
{
    if (requestArray && ByteArrayDestroy(requestArray) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
    requestArray = nullptr;
}
