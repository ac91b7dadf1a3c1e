// The trace: the developer's record of failures, one line per message.
// A null HTRACE means the process-wide default trace.
#ifndef OSTRAVEL_TRACE_H
#define OSTRAVEL_TRACE_H

#include <stdarg.h>

#include "kortypes.h"
#include "rc.h"

// 32-bit with room for any value: a negative level switches a trace off and
// other values print as "UNKNOWN".
typedef enum _TRACE_LEVEL : int32 {
    TRACE_FATAL = 0,
    TRACE_HIGH = 1,
    TRACE_LOW = 2,
    TRACE_INFO = 3
} TRACE_LEVEL;

// Receives every message after it was written to the file.
typedef RC (*FNTRACE)(void *userData, const char *format, va_list arguments);

typedef struct _TRACE_PARAMS {
    const char *fileName;  // UTF-8; null: no file, messages go to the callback only
    TRACE_LEVEL level;     // highest level written
    FNTRACE callback;      // or null
    void *userData;        // handed to the callback
} TRACE_PARAMS;

typedef struct _TRACE *HTRACE;

// Starts a trace (null trace: the default one) or adds a reference to a started one.
RC TraceInit(HTRACE *trace, const TRACE_PARAMS *params);
// Drops one reference; the last one closes the file.
RC TraceExit(HTRACE trace);

// Write one message if the trace level admits it; always return RC_SUCCESS.
RC TraceFatal(HTRACE trace, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
RC TraceHigh(HTRACE trace, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
RC TraceInfo(HTRACE trace, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes one message at the given level regardless of the trace level.
RC TraceWrite(HTRACE trace, const char *file, int line, TRACE_LEVEL level, const char *format,
              va_list arguments);

RC TraceSetLevel(HTRACE trace, TRACE_LEVEL level);
RC TraceSetFlush(HTRACE trace, bool flush);

// Writes errno of the calling thread as a FATAL line naming the failed C library
// call and stores the matching system error code (4000..4103) through rc.
RC TraceErrno(HTRACE trace, const char *file, int line, const char *function, RC *rc);

#endif
