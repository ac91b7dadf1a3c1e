// Logs, log sources and log destinations.
#include "log.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "array.h"
#include "korenv.h"
#include "sem.h"
#include "strutil.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/log";

// A destination formats every message into its own buffer. The buffer starts
// at 1024 bytes and grows for a longer message, so ordinary messages allocate
// nothing and no text is ever cut.
#define LOGDEST_BUFFER_SIZE 1024

// Logs and destinations are shared across threads (a mapping thread writes
// into its window's log while the window writes into it too): each guards its
// state with a lock, taken log first, then destination. Recursive, because
// the log's functions call one another.
typedef std::recursive_mutex LogLock;
typedef std::lock_guard<LogLock> Locked;

// The handle is made by functions->create and passed to the other slots. Only the pointer to the
// function table is kept, so the table must live as long as the destination.
struct _LOGDEST {
    std::atomic<int32> refCount;  // shared across threads
    LogLock lock;                 // the buffer and the slots' calls
    bool opened;
    // Set by a failing open and not cleared again; later calls of LogDestOpen then only print a
    // notice.
    bool openFailed;
    bool autoFlush;
    char *buffer;
    size_t bufferSize;
    const LOGDEST_FUNCTIONS *functions;
    void *handle;
};

// Messages of one kind: how many came, and of those left out, the first
// text and how it was to be written.
struct LOG_REPEATS {
    // Counts the written messages too, so the number left out is this minus the bound.
    int64 count = 0;
    std::string module;
    int32 code = 0;
    LOG_SEVERITY severity = SEVERITY_UNKNOWN;
    std::string firstLeftOut;
    // This and the next flag are set when any left-out message had them, so that the closing
    // summary is treated like the strongest of those it stands for.
    bool forced = false;
    bool replayed = false;
};

struct _LOG {
    std::atomic<int32> refCount;  // shared across threads
    LogLock lock;                 // everything below
    unsigned long severityMask;
    HLOGDEST destination;
    HSTRINGFACTORY factory;
    // The number of deferred sources on this log. While it is above zero, messages of all its
    // sources are kept, including those of sources that are not deferred themselves.
    int32 deferredCount;
    // A granted request moves from pending to given, and given blocks further requests until
    // DropKeptMessages clears both.
    bool highlightPending;
    bool highlightGiven;
    DYNAMIC_ARRAY kept;  // LOG_DEFERRED_MESSAGE records
    bool keepingFirstError;
    std::string firstError;  // empty until one is kept
    LOG_POS firstErrorPosition;
    // While repeatBound > 0 (LogSrcSetRepeatBound), the messages of each kind
    // beyond that many are counted, not written.
    int32 repeatBound;
    int32 repeatHolders;  // bounds set and not yet ended: the first one's holds
    std::unordered_map<std::string, LOG_REPEATS> repeats;  // by RepeatKey
    std::vector<std::string> repeatOrder;  // the keys of kinds that passed the bound, as they did
};

// Allocated zeroed and freed as plain memory, without constructor or destructor. A member that
// needs either, such as a std::string, would call for new and delete here as well.
struct _LOGSRC {
    std::atomic<int32> refCount;  // shared across threads
    HLOG log;
    bool deferred;
};

// ---------------------------------------------------------------------------
// Formatting into a destination's buffer

// Makes the buffer hold at least size bytes.
static RC EnsureBuffer(HLOGDEST destination, size_t size) {
    if (size <= destination->bufferSize) return RC_SUCCESS;
    // Doubling keeps repeated growth rare; a larger demand is met exactly. From 1024 bytes, a need
    // of 1500 gives 2048 and a need of 5000 gives 5000.
    size_t newSize = destination->bufferSize * 2;
    if (newSize < size) newSize = size;
    char *buffer = (char *)MemoryRealloc(destination->buffer, newSize);
    if (!buffer) return RC_OUT_OF_MEMORY;
    // The fields change only once the new block exists, so a failure leaves the destination's
    // record as it was.
    destination->buffer = buffer;
    destination->bufferSize = newSize;
    return RC_SUCCESS;
}

// Formats at offset in the buffer, keeping `reserve` bytes free after the
// text (for a line end); stores the text's length.
static RC FormatIntoBuffer(HLOGDEST destination, size_t offset, size_t reserve, const char *format,
                           va_list arguments, size_t *length) {
    // Formatting uses up an argument list, and a second pass may be needed, so each pass works on
    // its own copy.
    va_list copy;
    va_copy(copy, arguments);
    // Serves as both measurement and result: if the text fits, it is already in place. The
    // returned length is that of the full text even when the buffer was too small.
    int needed = vsnprintf(destination->buffer + offset, destination->bufferSize - offset, format, copy);
    va_end(copy);
    if (needed < 0) return RC_INVALID_FORMAT;
    // The extra 1 is for the terminating zero. In a buffer of 1024 with no offset or reserve, 1023
    // characters fit and 1024 make it grow, after which the text is formatted again in full.
    if (offset + (size_t)needed + reserve + 1 > destination->bufferSize) {
        RC rc = EnsureBuffer(destination, offset + (size_t)needed + reserve + 1);
        if (rc != RC_SUCCESS) return rc;
        va_copy(copy, arguments);
        needed = vsnprintf(destination->buffer + offset, destination->bufferSize - offset, format, copy);
        va_end(copy);
        if (needed < 0) return RC_INVALID_FORMAT;
    }
    *length = (size_t)needed;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Kept messages

// Releases the texts of all kept messages and empties the list; the highlight
// request starts afresh. Returns the first failing release.
static RC DropKeptMessages(HLOG log) {
    RC result = RC_SUCCESS;
    LOG_DEFERRED_MESSAGE *messages = (LOG_DEFERRED_MESSAGE *)log->kept.data;
    for (uint64 i = 0; i < log->kept.count; i++) {
        if (messages[i].text) {
            RC rc = StringDestroy(messages[i].text);
            if (rc != RC_SUCCESS) {
                // A failed release doesn't stop the loop, so the remaining texts are still
                // released.
                REPORT_DESTROY("message.text", "StringDestroy");
                if (result == RC_SUCCESS) result = rc;
            }
            messages[i].text = NULL;
        }
    }
    // Only the count goes back to zero; the array keeps its storage for the next messages.
    log->kept.count = 0;
    log->highlightPending = false;
    log->highlightGiven = false;
    return result;
}

// Copies one formatted message into the log's list. The caller must hold the log's lock, which
// guards the list and the use of the log's string factory here. The text has to be copied because
// it lies in the destination's buffer, which the next message overwrites.
static RC KeepMessage(HLOG log, const LOG_POS *position, const char *module, LOG_SEVERITY severity,
                      int code, const char *text, size_t length, bool highlight, bool forced) {
    HSTRING string = NULL;
    RC rc = StringCreate(&string, log->factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = StringSetUtf8StringWithLength(string, text, length);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (StringDestroy(string) != RC_SUCCESS) REPORT_DESTROY("string", "StringDestroy");
        return rc;
    }
    // Room is made before anything is written and the count is raised last, so a failure leaves
    // the list unchanged.
    rc = DynamicArrayEnsure(&log->kept, log->kept.count + 1);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (StringDestroy(string) != RC_SUCCESS) REPORT_DESTROY("string", "StringDestroy");
        return rc;
    }
    LOG_DEFERRED_MESSAGE *message = (LOG_DEFERRED_MESSAGE *)log->kept.data + log->kept.count;
    // Storage used again after a drop still holds old records, and a missing position or module
    // must read as empty.
    memset(message, 0, sizeof *message);
    if (position) message->position = *position;
    if (module) {
        // strncpy writes no terminating zero when the name fills the field, so one is set by hand.
        // Longer module names are cut.
        strncpy(message->module, module, sizeof message->module - 1);
        message->module[sizeof message->module - 1] = '\0';
    }
    message->severity = severity;
    message->code = code;
    message->text = string;
    message->highlight = highlight;
    message->forced = forced;
    log->kept.count++;
    return RC_SUCCESS;
}

// Hands one finished text to the destination's write or writeString slot.
static RC WriteToDestination(HLOGDEST destination, const LOG_POS *position, const char *module,
                             const char *text, size_t length, LOG_SEVERITY severity, int code,
                             bool highlight) {
    // The write slot is preferred since it takes the module, severity, code and highlight as well.
    // The writeString slot gets only the position, the text and its length.
    if (destination->functions->write)
        return destination->functions->write(destination->handle, position, module, text, severity,
                                             code, highlight);
    if (destination->functions->writeString)
        return destination->functions->writeString(destination->handle, position, text, length);
    return RC_NOT_IMPLEMENTED;
}

// In a forked copy of the program a message goes to standard error, where
// the copy's output goes: the destinations are the program's, and a lock of
// theirs may be held by a thread the copy does not have.
static RC WriteInForkedCopy(const char *module, const char *format, va_list arguments) {
    // dprintf writes to the descriptor itself and so goes around the stdio stream.
    dprintf(STDERR_FILENO, "%s: ", module ? module : "");
    vdprintf(STDERR_FILENO, format, arguments);
    dprintf(STDERR_FILENO, "\n");
    return RC_SUCCESS;
}

// Formats the first error message for LogQueryFirstError, line ends cut.
static RC KeepFirstError(HLOG log, const LOG_POS *position, const char *format, va_list arguments) {
    // Formatted into a local text first, so a failure leaves firstError empty and a later error
    // can still be kept.
    std::string text;
    RC rc = TextAppendFormatV(&text, format, arguments);
    if (rc != RC_SUCCESS) return rc;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // An empty text keeps nothing, so that a later message still counts.
    log->firstError.swap(text);
    log->firstErrorPosition = position ? *position : LOG_POS{};
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Log

// A source that goes away while deferred gives up its share of the log's
// deferred counter, or the log would keep every later message for ever.
static void LeaveDeferred(HLOGSRC source) {
    // The callers make sure that source->log is set. The lock ends with this function, before they
    // drop their log reference, which may delete the log and the lock with it.
    Locked locked(source->log->lock);
    // Unlike LogSrcSetDeferred, this leaves the kept messages in place, since other sources may
    // still be deferred. The next DropKeptMessages releases them, at the latest in LogDestroy.
    if (source->deferred && source->log->deferredCount > 0) source->log->deferredCount--;
    source->deferred = false;
}

RC LogCreate(HLOG *log) {
    if (!log) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // The parentheses zero the plain fields. The severity mask therefore starts at 0, and messages
    // that are not forced are dropped until LogSetSeverityMask is called.
    HLOG created = new (std::nothrow) _LOG();
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    RC rc = StringFactoryCreate(&created->factory, NULL,
                                STRING_FACTORY_NO_LOCKS | STRING_FACTORY_POOL);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        delete created;
        return rc;
    }
    DynamicArrayInit(&created->kept, sizeof(LOG_DEFERRED_MESSAGE));
    created->refCount = 1;
    *log = created;
    return RC_SUCCESS;
}

// The caller must already hold a reference: raising the count can't bring back a log whose last
// reference is gone.
RC LogCreateReference(HLOG *out, HLOG log) {
    if (!out || !log) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    log->refCount++;
    *out = log;
    return RC_SUCCESS;
}

RC LogDestroy(HLOG log) {
    if (!log) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // The count is atomic, so exactly one caller sees it reach zero and goes on to release the
    // log.
    if (--log->refCount > 0) return RC_SUCCESS;
    if (log->destination) {
        if (LogDestDestroy(log->destination) != RC_SUCCESS)
            REPORT_DESTROY("log->destination", "LogDestDestroy");
        log->destination = NULL;
    }
    // The kept texts come from log->factory, so they must be released before the factory is
    // destroyed.
    DropKeptMessages(log);
    DynamicArrayRelease(&log->kept);
    if (StringFactoryDestroy(log->factory) != RC_SUCCESS)
        REPORT_DESTROY("log->factory", "StringFactoryDestroy");
    log->factory = NULL;
    delete log;
    return RC_SUCCESS;
}

RC LogSetSeverityMask(HLOG log, unsigned long mask) {
    if (!log) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    Locked locked(log->lock);
    log->severityMask = mask;
    return RC_SUCCESS;
}

// The factory is lent, not given: LogDestroy destroys it together with the log.
RC LogQueryStringFactory(HLOG log, HSTRINGFACTORY *factory) {
    if (!log || !factory) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *factory = log->factory;
    return RC_SUCCESS;
}

RC LogAttachSrc(HLOG log, HLOGSRC source) {
    if (!log || !source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // The new reference is taken before the old one is dropped. Attaching a source again to a log
    // that only this source holds would otherwise destroy the log in between.
    HLOG reference = NULL;
    RC rc = LogCreateReference(&reference, log);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (source->log) {
        // Attaching again moves the source: the old log loses its reference.
        if (LogDestroy(source->log) != RC_SUCCESS) REPORT_DESTROY("source->log", "LogDestroy");
    }
    source->log = reference;
    return RC_SUCCESS;
}

RC LogDetachSrc(HLOG log, HLOGSRC source) {
    (void)log;
    if (!source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (source->log) {
        // Must come before LogDestroy, since it needs the log's lock and counter.
        LeaveDeferred(source);
        if (LogDestroy(source->log) != RC_SUCCESS) REPORT_DESTROY("source->log", "LogDestroy");
        source->log = NULL;
    }
    return RC_SUCCESS;
}

RC LogAttachDest(HLOG log, HLOGDEST destination) {
    if (!log || !destination) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Taken first for the same reason as in LogAttachSrc: the destination may be the one already
    // attached.
    HLOGDEST reference = NULL;
    RC rc = LogDestCreateReference(&reference, destination);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Writers hold this lock while they use log->destination, so another thread can't replace and
    // release it under them.
    Locked locked(log->lock);
    if (log->destination) {
        if (LogDestDestroy(log->destination) != RC_SUCCESS)
            REPORT_DESTROY("log->destination", "LogDestDestroy");
    }
    log->destination = reference;
    return RC_SUCCESS;
}

// Starts keeping the first error, or starts over: an error kept earlier is forgotten and the next
// fatal or error message takes its place.
RC LogKeepFirstError(HLOG log) {
    if (!log) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    Locked locked(log->lock);
    log->keepingFirstError = true;
    log->firstError.clear();
    log->firstErrorPosition = LOG_POS{};
    return RC_SUCCESS;
}

// Succeeds with a null text when no error has been kept. Otherwise the caller gets a new string
// and has to release it.
RC LogQueryFirstError(HLOG log, HSTRING *text, LOG_POS *position) {
    if (!log || !text) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    Locked locked(log->lock);
    *text = NULL;
    if (position) *position = log->firstErrorPosition;
    if (log->firstError.empty()) return RC_SUCCESS;
    HSTRING made = NULL;
    // Not made from the log's own factory, which ends with the log.
    RC rc = StringCreate(&made, NULL);
    if (rc == RC_SUCCESS) rc = StringSetUtf8StringWithLength(made, log->firstError.data(), log->firstError.size());
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (made && StringDestroy(made) != RC_SUCCESS) REPORT_DESTROY("made", "StringDestroy");
        return rc;
    }
    *text = made;
    return RC_SUCCESS;
}

RC LogQuerySeverityMask(HLOG log, unsigned long *mask) {
    if (!log || !mask) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    Locked locked(log->lock);
    // Without a destination no severity is wanted, so LogSrcMessageV drops unforced messages
    // before any formatting.
    if (!log->destination) {
        *mask = 0;
        return RC_SUCCESS;
    }
    // A severity must be allowed by both sides: a log mask of 0x7 and a destination mask of 0x3
    // give 0x3.
    unsigned long destinationMask = 0;
    RC rc = LogDestQuerySeverityMask(log->destination, &destinationMask);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *mask = log->severityMask & destinationMask;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Log source

RC LogSrcCreate(HLOGSRC *source) {
    if (!source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Zeroed memory means a source that has no log yet and is not deferred.
    HLOGSRC created = (HLOGSRC)MemoryAllocZeroed(sizeof *created);
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    created->refCount = 1;
    *source = created;
    return RC_SUCCESS;
}

RC LogSrcCreateReference(HLOGSRC *out, HLOGSRC source) {
    if (!out || !source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    source->refCount++;
    *out = source;
    return RC_SUCCESS;
}

RC LogSrcDestroy(HLOGSRC source) {
    if (!source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--source->refCount > 0) return RC_SUCCESS;
    if (source->log) {
        // Order matters: leaving the deferred state uses the log, which the next call may delete.
        LeaveDeferred(source);
        if (LogDestroy(source->log) != RC_SUCCESS) REPORT_DESTROY("source->log", "LogDestroy");
        source->log = NULL;
    }
    MemoryFree(source);
    return RC_SUCCESS;
}

// Lends the log without adding a reference; the result is null for a source that isn't attached.
RC LogSrcQueryLog(HLOGSRC source, HLOG *log) {
    if (!source || !log) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *log = source->log;
    return RC_SUCCESS;
}

RC LogSrcQuerySeverityMask(HLOGSRC source, unsigned long *mask) {
    if (!source || !source->log || !mask) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = LogQuerySeverityMask(source->log, mask);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// The kind of a message, for the repeat bound: its writer's module, code,
// severity and format (the numbers and names in it may differ).
static std::string RepeatKey(const char *module, int code, LOG_SEVERITY severity, const char *format) {
    std::string key = module ? module : "";
    // The separator keeps neighbouring fields apart. Without it, module "a" with code 12 and
    // module "a1" with code 2 would begin alike.
    key += '\x1f';
    key += std::to_string(code);
    key += '\x1f';
    key += std::to_string((int)severity);
    key += '\x1f';
    key += format;
    return key;
}

// Under the repeat bound: counts the message and sets *leftOut when its kind
// has passed the bound (the first one left out keeps its text).
static RC CountRepeat(HLOG log, const char *module, int code, LOG_SEVERITY severity, bool forced,
                      bool replayed, const char *format, va_list arguments, bool *leftOut) {
    *leftOut = false;
    // The key, the map and the order list allocate by exception; this turns a failed allocation
    // into a return code.
    try {
        std::string key = RepeatKey(module, code, severity, format);
        LOG_REPEATS &kind = log->repeats[key];
        // A new kind starts at 0. With a bound of 3, messages 1 to 3 are written, the 4th is left
        // out and its text kept, and from the 5th on they are only counted.
        if (++kind.count <= log->repeatBound) return RC_SUCCESS;
        *leftOut = true;
        kind.forced = kind.forced || forced;
        kind.replayed = kind.replayed || replayed;
        // Holds just once per kind, so each key enters repeatOrder once and only one left-out
        // message is formatted.
        if (kind.count == (int64)log->repeatBound + 1) {
            kind.module = module ? module : "";
            kind.code = code;
            kind.severity = severity;
            RC rc = TextAppendFormatV(&kind.firstLeftOut, format, arguments);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            log->repeatOrder.push_back(key);
        }
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

RC LogSrcMessage(HLOGSRC source, KORFLAGS flags, const LOG_POS *position, const char *module,
                 int code, LOG_SEVERITY severity, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    RC rc = LogSrcMessageV(source, flags, position, module, code, severity, format, arguments);
    va_end(arguments);
    return rc;
}

// Handles a message in a fixed order: forked copy, highlight, first error, severity, destination,
// repeat bound. Only then is the text formatted, and either kept in the log's list or written out.
// The format arguments may be read several times on the way, so each reader gets its own copy.
RC LogSrcMessageV(HLOGSRC source, KORFLAGS flags, const LOG_POS *position, const char *module,
                  int code, LOG_SEVERITY severity, const char *format, va_list arguments) {
    if (!source || !source->log || !format) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Must come before the first lock is taken, since in the forked copy that lock might never be
    // released.
    if (EnvInForkedCopy()) {
        va_list copy;
        va_copy(copy, arguments);
        RC rc = WriteInForkedCopy(module, format, copy);
        va_end(copy);
        return rc;
    }
    HLOG log = source->log;
    Locked locked(log->lock);

    // Only the first highlight request since the kept messages were last
    // dropped is granted, and it is used up even by a message that is dropped.
    if ((flags & LOG_FLAG_HIGHLIGHT) && !log->highlightGiven) log->highlightPending = true;
    bool highlight = false;
    if (log->highlightPending) {
        log->highlightPending = false;
        log->highlightGiven = true;
        highlight = true;
    }

    // Done before the severity and destination checks, so the first error is remembered even when
    // the message itself is not written.
    if (log->keepingFirstError && log->firstError.empty() &&
        (severity == SEVERITY_FATAL || severity == SEVERITY_ERROR)) {
        va_list copy;
        va_copy(copy, arguments);
        RC rc = KeepFirstError(log, position, format, copy);
        va_end(copy);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }

    bool forced = (flags & LOG_FLAG_FORCED) != 0;
    if (!forced) {
        unsigned long mask = 0;
        RC rc = LogQuerySeverityMask(log, &mask);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        // This bit lets every severity pass, including values outside the range tested below.
        if (mask & LOG_SEVERITY_MASK_FORCE_ALL) {
            forced = true;
        } else {
            // The range is tested before the shift below, which takes the severity as its bit
            // number: a severity of value 3 tests bit 0x4.
            if (severity < SEVERITY_FATAL || severity > SEVERITY_DEBUG) return RC_SUCCESS;
            if (!(mask & (1UL << (severity - 1)))) return RC_SUCCESS;
            // Fatal and error messages that pass the mask count as forced, so they also survive a
            // replay that is not asked to write all.
            if (severity == SEVERITY_FATAL || severity == SEVERITY_ERROR) forced = true;
        }
    }

    // KeepMessage stores this as the record's forced flag, by which LogSrcWriteDeferred picks
    // messages when it does not write all.
    const bool replayed = forced || (flags & LOG_FLAG_REPLAYED) != 0;
    HLOGDEST destination = log->destination;
    if (!destination) return RC_SUCCESS;

    // Reached only by messages that passed the severity and destination checks, so masked ones
    // don't use up the bound. Deferred messages are counted here as well, before they are kept.
    if (log->repeatBound > 0) {
        bool leftOut = false;
        va_list copy;
        va_copy(copy, arguments);
        RC rc = CountRepeat(log, module, code, severity, forced, replayed, format, copy, &leftOut);
        va_end(copy);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (leftOut) return RC_SUCCESS;
    }

    // Held from formatting until the write is done, because the text lies in the destination's
    // shared buffer. Another log may write to the same destination.
    Locked lockedDestination(destination->lock);
    size_t length = 0;
    va_list copy;
    va_copy(copy, arguments);
    RC rc = FormatIntoBuffer(destination, 0, 0, format, copy, &length);
    va_end(copy);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }

    // The log's counter decides, not this source's flag, so one deferred source holds back the
    // messages of all.
    if (log->deferredCount > 0) {
        // Kept as formatted, line end included.
        rc = KeepMessage(log, position, module, severity, code, destination->buffer, length, highlight,
                         replayed);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    }

    // An empty text writes nothing, and the test also keeps the index below from running in front
    // of the buffer.
    if (length == 0) return RC_SUCCESS;
    // Cuts a single line end: "abc\n" of length 4 becomes "abc" of length 3.
    if (destination->buffer[length - 1] == '\n') destination->buffer[--length] = '\0';
    rc = WriteToDestination(destination, position, module, destination->buffer, length, severity, code,
                            highlight);
    if (rc != RC_SUCCESS) return rc;
    if (destination->autoFlush) {
        rc = LogDestFlush(destination);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

RC LogSrcSetRepeatBound(HLOGSRC source, int32 bound) {
    if (!source || bound < 0) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (!source->log) return RC_SUCCESS;
    HLOG log = source->log;
    Locked locked(log->lock);
    if (bound > 0) {
        // Bounds nest, and the first one rules. After a call with 5 and another with 2 the bound
        // stays 5, and only the second call with 0 ends it.
        if (log->repeatHolders++ == 0) log->repeatBound = bound;
        return RC_SUCCESS;
    }
    // A zero without a holder does nothing, and an inner holder's zero only lowers the count.
    if (log->repeatHolders == 0 || --log->repeatHolders > 0) return RC_SUCCESS;
    // Each kind that passed the bound says how many of it were left out.
    const int64 passed = log->repeatBound;
    // The bound is cleared and the records are moved out before the summaries are written.
    // LogSrcMessage takes the same path as other messages and would otherwise count the summaries
    // and change the map during the loop.
    log->repeatBound = 0;
    std::vector<std::string> order;
    std::unordered_map<std::string, LOG_REPEATS> repeats;
    order.swap(log->repeatOrder);
    repeats.swap(log->repeats);
    RC result = RC_SUCCESS;
    for (const std::string &key : order) {
        // The key is present, as CountRepeat enters a kind in the map before it adds the key to
        // the order.
        const LOG_REPEATS &kind = repeats[key];
        const KORFLAGS flags = (kind.forced ? LOG_FLAG_FORCED : 0) | (kind.replayed ? LOG_FLAG_REPLAYED : 0);
        // With a bound of 3 and 10 messages of a kind, the summary speaks of 7 more and quotes the
        // first of them.
        RC rc = LogSrcMessage(source, flags, nullptr, kind.module.c_str(), kind.code,
                              kind.severity, "%lld more messages like this one were left out: %s",
                              (long long)(kind.count - passed), kind.firstLeftOut.c_str());
        // The other kinds are still summed up after a failure; the first failure is the one
        // returned.
        if (rc != RC_SUCCESS && result == RC_SUCCESS) result = rc;
    }
    if (result != RC_SUCCESS) { REPORT_RC(result); return result; }
    return RC_SUCCESS;
}

RC LogSrcSetDeferred(HLOGSRC source, bool deferred) {
    if (!source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (!source->log) return RC_SUCCESS;
    Locked locked(source->log->lock);
    // Lets each source count only once in deferredCount, however often it asks for the same state.
    if (deferred == source->deferred) return RC_SUCCESS;
    if (deferred) {
        source->deferred = true;
        source->log->deferredCount++;
        return RC_SUCCESS;
    }
    // Ending the deferral discards the kept messages without writing them. To have them written,
    // call LogSrcWriteDeferred first.
    RC rc = DropKeptMessages(source->log);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    source->log->deferredCount--;
    source->deferred = false;
    return RC_SUCCESS;
}

RC LogSrcQueryDeferred(HLOGSRC source, bool *out) {
    if (!source || !out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *out = source->deferred;
    return RC_SUCCESS;
}

// Writes the kept messages in the order they came, all or only those marked forced, and then
// empties the list. The source stays deferred, so later messages are kept again.
RC LogSrcWriteDeferred(HLOGSRC source, bool all) {
    if (!source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (!source->deferred || !source->log || EnvInForkedCopy()) return RC_SUCCESS;
    HLOG log = source->log;
    Locked locked(log->lock);
    HLOGDEST destination = log->destination;
    const LOG_DEFERRED_MESSAGE *messages = (const LOG_DEFERRED_MESSAGE *)log->kept.data;
    // Without a destination nothing is written, but the list is emptied below all the same.
    for (uint64 i = 0; destination && i < log->kept.count; i++) {
        // Taken inside the log's lock, in the same order as in LogSrcMessageV, and released after
        // each message.
        Locked lockedDestination(destination->lock);
        const LOG_DEFERRED_MESSAGE &message = messages[i];
        if (!all && !message.forced) continue;
        const char *text = NULL;
        RC rc = StringQueryUTF8String(message.text, &text);
        // An error ends the loop; the messages not yet written are dropped with the rest.
        if (rc != RC_SUCCESS) { REPORT_RC(rc); break; }
        rc = WriteToDestination(destination, &message.position, message.module, text, strlen(text),
                                message.severity, message.code, message.highlight);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); break; }
    }
    RC rc = DropKeptMessages(log);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Writes a header and a message as one line, past the severity mask, the repeat bound and the
// deferral.
RC LogSrcWriteRaw(HLOGSRC source, const LOG_POS *position, const char *header, const char *format,
                  va_list arguments) {
    if (!source || !source->log || !header || !format) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (EnvInForkedCopy()) return WriteInForkedCopy(header, format, arguments);
    Locked locked(source->log->lock);
    HLOGDEST destination = source->log->destination;
    if (!destination) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    Locked lockedDestination(destination->lock);
    // Stricter than LogSrcMessageV, which does not ask whether the destination was opened.
    if (!destination->opened) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }

    size_t headerLength = strlen(header);
    // Room for the header, the blank after it and a terminating zero.
    RC rc = EnsureBuffer(destination, headerLength + 2);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    memcpy(destination->buffer, header, headerLength);
    destination->buffer[headerLength] = ' ';
    size_t messageLength = 0;
    // The reserve of 1 is for the line end. The header "abc" puts the message at offset 4; a
    // message of 5 characters ends at 9, where the line end goes, with the zero at 10. That takes
    // 4 + 5 + 1 + 1 = 11 bytes.
    rc = FormatIntoBuffer(destination, headerLength + 1, 1, format, arguments, &messageLength);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    size_t length = headerLength + 1 + messageLength;
    destination->buffer[length++] = '\n';
    destination->buffer[length] = '\0';

    rc = WriteToDestination(destination, position, "XXX", destination->buffer, length, SEVERITY_UNKNOWN,
                            1, false);
    if (rc != RC_SUCCESS) return rc;
    if (destination->autoFlush) {
        rc = LogDestFlush(destination);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Destination

RC LogDestCreate(HLOGDEST *destination, unsigned flags, const LOGDEST_FUNCTIONS *functions,
                 void *createParameter) {
    // The create slot and one of the two writing slots are required. The others are optional and
    // are tested where they are used.
    if (!destination || !functions || !functions->create ||
        (!functions->write && !functions->writeString)) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    HLOGDEST created = new (std::nothrow) _LOGDEST();
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    created->buffer = (char *)MemoryAlloc(LOGDEST_BUFFER_SIZE);
    if (!created->buffer) {
        delete created;
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    created->bufferSize = LOGDEST_BUFFER_SIZE;
    created->refCount = 1;
    created->functions = functions;
    created->autoFlush = (flags & LOGDEST_FLAG_AUTOFLUSH) != 0;
    // When the create slot fails, only the buffer and the record are freed; the destroy slot is
    // not called.
    RC rc = functions->create(&created->handle, createParameter);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        MemoryFree(created->buffer);
        delete created;
        return rc;
    }
    *destination = created;
    return RC_SUCCESS;
}

RC LogDestCreateReference(HLOGDEST *out, HLOGDEST destination) {
    if (!out || !destination) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    destination->refCount++;
    *out = destination;
    return RC_SUCCESS;
}

RC LogDestOpen(HLOGDEST destination, const char *name) {
    if (!destination) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (destination->openFailed) {
        fprintf(stderr, "Error opening trace file '%s'", name ? name : "");
        return RC_SUCCESS;
    }
    // Without an open slot this succeeds but opened stays false, so LogSrcWriteRaw refuses the
    // destination and its close slot is not called.
    if (!destination->functions->open) return RC_SUCCESS;
    RC rc = destination->functions->open(destination->handle, name);
    if (rc != RC_SUCCESS) {
        destination->openFailed = true;
        REPORT_RC(rc);
        return rc;
    }
    destination->opened = true;
    return RC_SUCCESS;
}

RC LogDestFlush(HLOGDEST destination) {
    if (!destination) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (!destination->functions->flush) return RC_SUCCESS;
    RC rc = destination->functions->flush(destination->handle);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC LogDestQuerySeverityMask(HLOGDEST destination, unsigned long *mask) {
    if (!destination || !mask) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // The answer of a destination without a mask of its own, which leaves the choice to the log's
    // mask.
    unsigned long value = LOG_SEVERITY_MASK_ALL;
    if (destination->functions->querySeverityMask) {
        RC rc = destination->functions->querySeverityMask(destination->handle, &value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    *mask = value;
    return RC_SUCCESS;
}

RC LogDestDestroy(HLOGDEST destination) {
    if (!destination) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--destination->refCount > 0) return RC_SUCCESS;
    // A failing close or destroy is reported and returned, but the record is
    // freed all the same: nobody holds a reference to it any more.
    RC result = RC_SUCCESS;
    if (destination->handle) {
        // Close runs only after a successful open, and before destroy, which ends the handle.
        if (destination->opened && destination->functions->close) {
            RC rc = destination->functions->close(destination->handle);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); result = rc; }
        }
        destination->opened = false;
        if (destination->functions->destroy) {
            RC rc = destination->functions->destroy(destination->handle);
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                // When both close and destroy fail, the earlier error is the one returned.
                if (result == RC_SUCCESS) result = rc;
            }
        }
        destination->handle = NULL;
    }
    MemoryFree(destination->buffer);
    delete destination;
    return result;
}
