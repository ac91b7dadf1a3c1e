// Messages for the user: logs, log sources and log destinations.
//
// A log filters messages by severity and can keep them back (deferred mode);
// writers hold a log source attached to a log; the log hands the messages
// that pass to its one destination through the destination's function table.
// None of these objects locks: each log, with its sources and destination, is
// used by one thread at a time.
#ifndef OSTRAVEL_LOG_H
#define OSTRAVEL_LOG_H

#include <cstdarg>
#include <cstddef>

#include "kortypes.h"
#include "rc.h"
#include "strutil.h"

// 32-bit with room for any value: severities outside 1..6 are dropped unless forced.
typedef enum _LOG_SEVERITY : int32 {
    SEVERITY_UNKNOWN = 0,
    SEVERITY_FATAL = 1,
    SEVERITY_ERROR = 2,
    SEVERITY_WARNING = 3,
    SEVERITY_INFO = 4,
    SEVERITY_VERBOSE = 5,
    SEVERITY_DEBUG = 6
} LOG_SEVERITY;

// Severity s (1..6) owns bit s - 1 of a severity mask; this bit lets every
// message through, whatever its severity, and marks it forced.
#define LOG_SEVERITY_MASK_ALL 63UL
#define LOG_SEVERITY_MASK_FORCE_ALL 0x40000000UL

typedef unsigned long KORFLAGS;
#define LOG_FLAG_FORCED 1UL     // bypasses the severity filter, kept as forced
#define LOG_FLAG_HIGHLIGHT 2UL  // the writer asks for highlighting
// Filtered as any message, but once kept in deferred mode it is replayed
// with the forced ones (a script's printed lines, which a run that keeps
// only its forced messages must still show).
#define LOG_FLAG_REPLAYED 4UL

// Flags of LogDestCreate / LogDestCreateFile.
#define LOGDEST_FLAG_AUTOFLUSH 1U     // flush after every message written
#define LOGDEST_FLAG_PRIVATE_FILE 2U  // file destination: the file is made anew,
                                      // owner-only (0600), never through a link

// Kinds of LOG_POS.
#define LOG_POS_BIT_OFFSET 1  // position is a bit offset into the mapped file
#define LOG_POS_NONE 2        // no position

// The place a message refers to; only destinations interpret it. The trace
// passes kind 0 with its source line in value1.
typedef struct _LOG_POS {
    int64 position;
    int32 kind;
    int64 value1;
    int64 value2;
} LOG_POS;

typedef RC (*FNLOGDEST_CREATE)(void **handle, void *createParameter);
typedef RC (*FNLOGDEST_OPEN)(void *handle, const char *name);
typedef RC (*FNLOGDEST_WRITE)(void *handle, const LOG_POS *position, const char *module,
                              const char *message, LOG_SEVERITY severity, int code, bool highlight);
typedef RC (*FNLOGDEST_WRITESTRING)(void *handle, const LOG_POS *position, const char *text,
                                    size_t length);
typedef RC (*FNLOGDEST_FLUSH)(void *handle);
typedef RC (*FNLOGDEST_CLOSE)(void *handle);
typedef RC (*FNLOGDEST_DESTROY)(void *handle);
typedef RC (*FNLOGDEST_QUERYSEVERITYMASK)(void *handle, unsigned long *mask);

// A destination's function table. create is required, and one of write and
// writeString; every other slot may be null. Tables are static: a destination
// keeps a pointer to its table without owning it.
typedef struct _LOGDEST_FUNCTIONS {
    FNLOGDEST_CREATE create;
    FNLOGDEST_OPEN open;
    FNLOGDEST_WRITE write;
    FNLOGDEST_WRITESTRING writeString;
    FNLOGDEST_FLUSH flush;
    FNLOGDEST_CLOSE close;
    FNLOGDEST_DESTROY destroy;
    FNLOGDEST_QUERYSEVERITYMASK querySeverityMask;  // absent: mask 63
} LOGDEST_FUNCTIONS;

// One message kept by a log in deferred mode.
typedef struct _LOG_DEFERRED_MESSAGE {
    LOG_POS position;  // zeros when the writer gave none
    char module[4];    // first three characters of the module tag
    LOG_SEVERITY severity;
    int32 code;
    HSTRING text;      // owned, made in the log's string factory
    bool highlight;
    bool forced;       // forced or LOG_FLAG_REPLAYED: replayed also when only these are
} LOG_DEFERRED_MESSAGE;

typedef struct _LOG *HLOG;
typedef struct _LOGSRC *HLOGSRC;
typedef struct _LOGDEST *HLOGDEST;

// Log. LogCreate gives a log with mask 0 (only forced messages pass), no
// destination and its own pooling string factory.
RC LogCreate(HLOG *log);
RC LogCreateReference(HLOG *out, HLOG log);
RC LogDestroy(HLOG log);
RC LogSetSeverityMask(HLOG log, unsigned long mask);
// The log's own factory, borrowed (no reference added).
RC LogQueryStringFactory(HLOG log, HSTRINGFACTORY *factory);
// The source takes a reference to the log.
RC LogAttachSrc(HLOG log, HLOGSRC source);
// Releases the source's log; the first argument is not used.
RC LogDetachSrc(HLOG log, HLOGSRC source);
// The log takes a reference to the destination; a log gets one destination.
RC LogAttachDest(HLOG log, HLOGDEST destination);
// The log's mask AND the destination's mask; 0 without a destination.
RC LogQuerySeverityMask(HLOG log, unsigned long *mask);
// Starts keeping the first fatal or error message that a source of the log
// writes from now on, whatever the masks and the destination; drops the one
// kept before. A reader's caller asks this before the read and, when the read
// fails, shows the kept message as the reason.
RC LogKeepFirstError(HLOG log);
// The message kept since LogKeepFirstError: its text without line end (a new
// string in the default factory, released by the caller; null when none was
// written) and its position (zeros when the writer gave none; a grammar
// reader's message has its line in value1 and its column in value2).
RC LogQueryFirstError(HLOG log, HSTRING *text, LOG_POS *position);

// Log source.
RC LogSrcCreate(HLOGSRC *source);
RC LogSrcCreateReference(HLOGSRC *out, HLOGSRC source);
RC LogSrcDestroy(HLOGSRC source);
// The attached log, borrowed.
RC LogSrcQueryLog(HLOGSRC source, HLOG *log);
RC LogSrcQuerySeverityMask(HLOGSRC source, unsigned long *mask);
// Writes one printf-style message through the log's filter (or keeps it in
// deferred mode). module: a short tag such as "MAP"; position may be null.
RC LogSrcMessage(HLOGSRC source, KORFLAGS flags, const LOG_POS *position, const char *module,
                 int code, LOG_SEVERITY severity, const char *format, ...)
    __attribute__((format(printf, 7, 8)));
// LogSrcMessage with its arguments as a va_list.
RC LogSrcMessageV(HLOGSRC source, KORFLAGS flags, const LOG_POS *position, const char *module,
                  int code, LOG_SEVERITY severity, const char *format, va_list arguments);
// A bound above 0: from now on the log writes at most that many messages of
// each kind (module, code, severity and format) that pass its filter; the
// others are counted. 0 ends the bound: each kind that passed it is told in
// one message with the count left out and the first text left out
// ("%lld more messages like this one were left out: %s", forced when any
// left out was), as its writer would have written it. Bounds nest: the first
// one set holds until the last one ends.
RC LogSrcSetRepeatBound(HLOGSRC source, int32 bound);
// While any source of a log is deferred, the log keeps every message.
RC LogSrcSetDeferred(HLOGSRC source, bool deferred);
// Whether the source keeps its messages (deferred mode is on).
RC LogSrcQueryDeferred(HLOGSRC source, bool *out);
// Replays the kept messages (all, or only the forced ones and those written
// with LOG_FLAG_REPLAYED), then drops them.
RC LogSrcWriteDeferred(HLOGSRC source, bool all);
// Writes "header message\n" unfiltered to an opened destination (the trace).
RC LogSrcWriteRaw(HLOGSRC source, const LOG_POS *position, const char *header,
                  const char *format, va_list arguments);

// Destination. flags: LOGDEST_FLAG_AUTOFLUSH; createParameter goes to create.
RC LogDestCreate(HLOGDEST *destination, unsigned flags, const LOGDEST_FUNCTIONS *functions,
                 void *createParameter);
RC LogDestCreateReference(HLOGDEST *out, HLOGDEST destination);
// Opens once; after a failed open only complains on standard error.
RC LogDestOpen(HLOGDEST destination, const char *name);
RC LogDestFlush(HLOGDEST destination);
RC LogDestQuerySeverityMask(HLOGDEST destination, unsigned long *mask);
RC LogDestDestroy(HLOGDEST destination);

#endif
