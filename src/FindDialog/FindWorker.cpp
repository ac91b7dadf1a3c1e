/*
 * Walks a byte view with repeated ByteViewFind calls, moving the start of the range on after each
 * hit, and appends the hits to one collection. startSearch ends the running task, resets the
 * counters and the collection, and then queues a lambda that runs searchBytes or searchStrings.
 * The end of the task reaches slotResultsReady through the future watcher. The stop flag is read
 * by the loops and the progress callback, and its address goes into the find parameters.
 */
#include "FindWorker.h"

#include <string.h>

#include <QThreadPool>
#include <QtConcurrent>

#include "HexStrConverter.h"
#include "QStringFactory.h"
#include "trace.h"

static const char TRACE_MODULE[] = "src/FindDialog/FindWorker";

std::function<void(const std::atomic<bool> &)> FindWorker::searchBegins;

FindWorker::FindWorker()
{
    hits_ = FindResultCreateCollection();
    if (hits_) connect(&watcher_, &QFutureWatcher<void>::finished, this, &FindWorker::slotResultsReady);
}

FindWorker::~FindWorker()
{
    // Owners stop first; waiting here as well keeps a forgotten stop from
    // leaving a task on a freed worker.
    stopAndWait();
    // Members are destroyed after this body, so store_ still exists while the collection releases
    // its records.
    if (hits_ && SortColDestroy(hits_) != RC_SUCCESS) REPORT_DESTROY("hits", "SortColDestroy");
    setByteArray(nullptr);
}

void FindWorker::setByteArray(HBYTEARRAY array)
{
    // The old view goes first, also for a null array; the destructor relies on that to release the
    // view.
    if (byteView_ && ByteViewDestroy(byteView_) != RC_SUCCESS) REPORT_DESTROY("byteView", "ByteViewDestroy");
    byteView_ = nullptr;
    if (!array) return;
    RC rc = ByteViewCreate(&byteView_, array);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        byteView_ = nullptr;
    }
}

bool FindWorker::isRunning() const { return future_.isRunning(); }

void FindWorker::stopAndWait()
{
    // A task that has already ended keeps its pending announcement; only a search cut short here
    // loses it. A future that was never started counts as finished, so the first search passes
    // straight through.
    if (future_.isFinished()) return;
    stop_ = true;
    future_.waitForFinished();
    // Lowered only after the wait, so the running task cannot miss it.
    stop_ = false;
    announcePending_ = false;  // a stopped search announces nothing
}

void FindWorker::startSearch(FIND_TYPE findType, const QString &hex, const stringsSettings &settings)
{
    stopAndWait();
    lastCount_ = 0;
    lastPercent_ = 0;
    stop_ = false;
    hitCount_ = 0;
    limitReached_ = false;
    if (!hits_) {
        REPORT_RC(RC_INVALID_CONTEXT);
        return;
    }
    RC rc = SortColRemoveAll(hits_);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    announcePending_ = true;
    // The pattern and the settings are captured by value, because the task goes on after the
    // caller's references are gone.
    future_ = QtConcurrent::run(QThreadPool::globalInstance(), [this, findType, hex, settings] {
        if (searchBegins) searchBegins(stop_);
        if (findType == FIND_TYPE_STRINGS)
            searchStrings(settings);
        else
            searchBytes(findType, hex);
    });
    watcher_.setFuture(future_);
}

void FindWorker::slotResultsReady()
{
    // Finish notices of older tasks may still arrive; only the newest search,
    // once ended and not stopped, is announced, and only once.
    if (!announcePending_ || !future_.isFinished()) return;
    announcePending_ = false;
    // Copied at the announcement, so that a newer search resetting limitReached_ does not change
    // the answer for the announced one.
    hitLimitReached_ = limitReached_;
    Q_EMIT sigFindResultsReady(hits_, findType_);
}

void FindWorker::postProgress(int percent)
{
    // Called on the task's thread. With the worker as context object the lambda runs in the
    // worker's thread, and is dropped if the worker is deleted first.
    QMetaObject::invokeMethod(this, [this, percent] { Q_EMIT sigFindProgress(percent); }, Qt::QueuedConnection);
}

void FindWorker::postCount(qint64 count)
{
    QMetaObject::invokeMethod(this, [this, count] { Q_EMIT sigResultCount(count); }, Qt::QueuedConnection);
}

bool FindWorker::appendHit(const BYTEARRAYRANGE &hit)
{
    FindResult *record = store_.create(hit.position, hit.length);
    if (!record) {
        REPORT_RC(RC_OUT_OF_MEMORY);  // the hit is dropped; the search goes on
        return true;
    }
    RC rc = SortColAppend(hits_, &record->position, record);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        FindResultRelease(record);
        return true;
    }
    // The hit that reaches the limit is kept: the count goes from 999999 to 1000000, and false
    // then ends the search.
    if (++hitCount_ < maximumHits) return true;
    limitReached_ = true;
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "The search stopped at %d hits", (int)maximumHits);
    return false;
}

RC FindWorker::progressCallback(void *userData, double progress, bool *cancel)
{
    FindWorker *worker = (FindWorker *)userData;
    if (worker->stop_) {
        *cancel = true;
        return RC_SUCCESS;
    }
    const int32 percent = (int32)progress;
    // Only a higher whole percent is posted: 41.2 and 41.9 both give 41, and the second is
    // dropped. The count goes along when it has grown since the last post.
    if (percent <= worker->lastPercent_) return RC_SUCCESS;
    worker->postProgress(percent);
    worker->lastPercent_ = percent;
    if (worker->hitCount_ > worker->lastCount_) {
        worker->postCount(worker->hitCount_);
        worker->lastCount_ = worker->hitCount_;
    }
    return RC_SUCCESS;
}

namespace {

// Zeroed parameters with an empty pattern array, released at the end.
struct Params
{
    FIND_PARAMS find;
    Params()
    {
        memset(&find, 0, sizeof find);
        DynamicArrayInit(&find.pattern, 1);
    }
    ~Params() { DynamicArrayRelease(&find.pattern); }
};

}  // namespace

void FindWorker::searchBytes(FIND_TYPE findType, const QString &hex)
{
    RC rc = ByteViewQueryLength(byteView_, &totalLength_);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    postProgress(0);
    postCount(0);
    QString digits = hex;
    digits.remove(QLatin1Char(' '));
    if (digits.isEmpty() || digits.size() % 2 != 0) return;  // a byte is still half typed
    findType_ = findType;
    const QByteArray bytes = HexStrConverter::hexToBytes(digits);
    Params params;
    FIND_PARAMS &find = params.find;
    rc = DynamicArrayEnsure(&find.pattern, (uint64)bytes.size());
    if (rc != RC_SUCCESS) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return;
    }
    memcpy(find.pattern.data, bytes.constData(), (size_t)bytes.size());
    find.pattern.count = (uint64)bytes.size();
    find.findType = findType;
    find.start = 0;
    find.length = totalLength_;
    find.progress = progressCallback;
    find.userData = this;
    find.stop = &stop_;
    const uint64 patternLength = find.pattern.count;
    // The pattern has to fit into the range that is left; the loop repeats this test after each
    // hit.
    if (patternLength > totalLength_ || stop_) return;
    while (!stop_) {
        BYTEARRAYRANGE hit = {};
        bool found = false;
        rc = ByteViewFind(byteView_, &find, &hit, &found);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        if (!found || !appendHit(hit)) return;
        // One past the hit's start: overlapping hits are found too.
        find.start = hit.position + 1;
        find.length = totalLength_ - find.start;
        // With 10 bytes, a pattern of 3 and a hit at 7, the next range starts at 8 and has 2 bytes
        // left, so the search ends.
        if (patternLength > find.length) return;
    }
}

void FindWorker::searchStrings(const stringsSettings &settings)
{
    RC rc = ByteViewQueryLength(byteView_, &totalLength_);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    findType_ = FIND_TYPE_STRINGS;
    Params params;
    FIND_PARAMS &find = params.find;
    find.findType = FIND_TYPE_STRINGS;
    find.start = 0;
    find.length = totalLength_;
    find.progress = progressCallback;
    find.userData = this;
    find.stop = &stop_;
    // A negative setting counts as 0; converted to unsigned it would become a huge minimum.
    find.minimumStringLength = (uint64)(settings.minimumLength > 0 ? settings.minimumLength : 0);
    find.andLonger = settings.andLonger;
    QStringFactory factory;
    factory.queryPrintableBytes(settings.encoding, find.stringBytes);
    // A file (or rest) exactly as long as the minimum can still be one string.
    if (find.minimumStringLength > totalLength_) return;
    while (!stop_) {
        BYTEARRAYRANGE hit = {};
        bool found = false;
        rc = ByteViewFind(byteView_, &find, &hit, &found);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        if (!found || !appendHit(hit)) return;
        // Strings do not overlap, unlike the hits of searchBytes: one of 5 bytes at 100 moves the
        // start to 105.
        find.start = hit.position + hit.length;
        find.length = totalLength_ - find.start;
        if (find.length < find.minimumStringLength) return;
    }
}
