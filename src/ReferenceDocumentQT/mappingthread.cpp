#include "mappingthread.h"


#include "koscript.h"
#include "rc.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/mappingthread";

MappingThread::MappingThread(QObject *parent) : QThread(parent) {}

MappingThread::~MappingThread()
{
    {
        std::unique_lock<std::mutex> locker(mutex);
        quit = true;
        pending = false;
        stopRunningMapper();
        releaseResults();
        wake.notify_all();
    }
    if (!wait(stopWaitMilliseconds)) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__,
                   "Mapping still running %d ms after it was asked to stop; waiting for it to end",
                   stopWaitMilliseconds);
        wait();
    }
    // QThread::wait does not join; taking the mutex once more orders
    // everything the worker did before this object goes.
    std::lock_guard<std::mutex> ended(mutex);
}

void MappingThread::startMapping(HGRAMMAR grammar, HBYTEARRAY byteArray, HLOGSRC logSource)
{
    std::unique_lock<std::mutex> locker(mutex);
    requestedGrammar = grammar;
    requestedByteArray = byteArray;
    requestedLogSource = logSource;
    pending = true;
    // A cancel was for the earlier request; the running mapping has been told already.
    canceled = false;
    releaseResults();
    if (busy) {
        // The newest request waits; one over other data makes the current run pointless.
        if (working && (grammar != runningGrammar || byteArray != runningByteArray)) {
            restart = true;
            stopRunningMapper();
        }
        return;
    }
    busy = true;
    if (isRunning())
        wake.notify_one();
    else
        start(QThread::LowPriority);
}

void MappingThread::cancelMapping()
{
    std::unique_lock<std::mutex> locker(mutex);
    if (!busy) return;
    // A request not taken yet runs as a cancelled mapping, so that every
    // accepted request still ends with one delivery.
    if (working) pending = false;
    canceled = true;
    stopRunningMapper();
}

void MappingThread::cancelAndWait()
{
    std::unique_lock<std::mutex> locker(mutex);
    if (!busy) return;
    if (working) pending = false;
    canceled = true;
    stopRunningMapper();
    // A request not taken yet runs as an immediately cancelled mapping.
    while ((working || pending) && !quit) idle.wait(locker);
}

HPARSINGRESULTS MappingThread::results()
{
    std::unique_lock<std::mutex> locker(mutex);
    if (!resultsList) return nullptr;
    HPARSINGRESULTS reference = nullptr;
    RC rc = ResultsCreateReference(&reference, resultsList);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    return reference;
}

bool MappingThread::stoppedAtMemoryBound()
{
    std::unique_lock<std::mutex> locker(mutex);
    return resultsList && resultsCutShort;
}

void MappingThread::stopRunningMapper()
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

void MappingThread::releaseResults()
{
    if (!resultsList) return;
    if (ResultsDestroy(resultsList) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    resultsList = nullptr;
}

RC MappingThread::progressCallback(void *userData, struct _STRUCTURE_MAPPER *, const char *, double percent,
                                   bool *cancel)
{
    auto *self = static_cast<MappingThread *>(userData);
    if (cancel && (self->quit || self->restart || self->canceled)) *cancel = true;
    // About a hundred reports a mapping; every mapping starts with 0.
    if (percent == 0.0 || percent > self->lastProgress + 1.0) {
        self->lastProgress = percent;
        Q_EMIT self->progress(percent);
    }
    return RC_SUCCESS;
}

void MappingThread::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    for (;;) {
        while (!pending && !quit) wake.wait(locker);
        if (quit) break;

        // Own references, so that the window may change its objects meanwhile.
        HGRAMMAR grammar = nullptr;
        HBYTEARRAY byteArray = nullptr;
        HLOGSRC logSource = nullptr;
        HPARSINGRESULTS list = nullptr;
        RC rc = GrammarCreateReference(&grammar, requestedGrammar, "Mapping Thread", this);
        if (rc == RC_SUCCESS) rc = ByteArrayCreateReference(&byteArray, requestedByteArray);
        if (rc == RC_SUCCESS && requestedLogSource) rc = LogSrcCreateReference(&logSource, requestedLogSource);
        if (rc == RC_SUCCESS) rc = ResultsCreate(&list);
        bool failed = false;
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            failed = true;
        }
        pending = false;
        working = true;
        restart = false;
        runningGrammar = requestedGrammar;
        runningByteArray = requestedByteArray;
        locker.unlock();

        MAPPING_RUNTIME_DATA *mapper = nullptr;
        bool cutShort = false;
        if (!failed) {
            rc = StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, byteArray, logSource);
            if (rc == RC_SUCCESS) rc = ResultsSetByteArray(list, byteArray);
            if (rc == RC_SUCCESS) rc = StructureMapperSetProgressCallback(mapper, progressCallback, this);
            if (rc == RC_SUCCESS) {
                locker.lock();
                runningMapper = mapper;
                // A cancel or close that came before the mapper existed.
                if (quit || restart || canceled) stopRunningMapper();
                locker.unlock();
                rc = StructureMapperProcessFile(mapper, list, &failed, nullptr);
                if (rc == RC_SUCCESS) rc = StructureMapperQueryMemoryBoundReached(mapper, &cutShort);
            }
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                failed = true;
            }
        }

        locker.lock();
        runningMapper = nullptr;
        if (mapper && StructureMapperDestroy(mapper) != RC_SUCCESS)
            REPORT_DESTROY("structure mapper", "StructureMapperDestroy");
        if (grammar && GrammarDestroy(grammar, this) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
        if (byteArray && ByteArrayDestroy(byteArray) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
        if (logSource && LogSrcDestroy(logSource) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
        failed = failed || canceled || restart;
        // A replaced request's results go unseen; so do those of a closing window.
        const bool deliver = !quit && !pending;
        if (deliver) {
            Q_ASSERT(!resultsList);  // a request released the previous list
            resultsList = list;
            resultsCutShort = cutShort;
            list = nullptr;
            canceled = false;
        }
        working = false;
        idle.notify_all();
        locker.unlock();

        if (list && ResultsDestroy(list) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
        if (deliver) {
            Q_EMIT progress(0.0);
            Q_EMIT mappingResults(failed);
        }

        locker.lock();
        // A request that came during the delivery runs next, without a pause.
        if (!pending) busy = false;
    }
}
