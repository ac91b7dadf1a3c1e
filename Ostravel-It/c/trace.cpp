// The trace: one line per message in a text file, written through a log.
//
// Every thread that runs engine code writes the default trace. Each trace has
// a mutex, so a line is written whole before the next one starts, and each
// thread remembers which traces it is busy with: a report made from inside
// the trace's own writing (a failing open, write or callback) goes to
// standard error instead of deadlocking or reaching the file, while another
// thread's write simply waits for the mutex.
#include "trace.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>

#include "fileutil.h"
#include "korenv.h"
#include "log.h"
#include "logfile.h"
#include "sem.h"
#include "strutil.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/trace";

#define TRACE_HEADER_SIZE 1024

struct _TRACE {
    int32 referenceCount = 0;
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    HLOGDEST destination = nullptr;
    bool opened = false;          // the file was opened, or its open was tried
    bool toStandardError = false;  // the file could not be opened: lines go to stderr
    bool flush = false;
    char *path = nullptr;
    char *header = nullptr;  // the line header of the message being written
    size_t headerSize = 0;
    TRACE_LEVEL level = TRACE_FATAL;
    FNTRACE callback = nullptr;
    void *userData = nullptr;
    std::mutex lock;  // constant-initialised, so the default trace needs no constructor run
};

static _TRACE defaultTrace;

// What the calling thread is doing with a trace whose mutex it holds.
struct HeldTrace {
    HTRACE trace;
    bool writing;  // writing a message (else starting or ending the trace)
    HeldTrace *next;
};
static thread_local HeldTrace *heldTraces = nullptr;

static HTRACE Resolve(HTRACE trace) { return trace ? trace : &defaultTrace; }

static HeldTrace *FindHeld(HTRACE trace) {
    for (HeldTrace *held = heldTraces; held; held = held->next)
        if (held->trace == trace) return held;
    return nullptr;
}

// Holds a trace's mutex unless the calling thread holds it already, and
// records what the thread is doing with it for the reports it may cause.
class TraceGuard {
public:
    TraceGuard(HTRACE trace, bool writing) : trace_(trace), locked_(!FindHeld(trace)) {
        if (locked_) trace_->lock.lock();
        held_ = {trace, writing, heldTraces};
        heldTraces = &held_;
    }
    ~TraceGuard() {
        heldTraces = held_.next;
        if (locked_) trace_->lock.unlock();
    }
    TraceGuard(const TraceGuard &) = delete;
    TraceGuard &operator=(const TraceGuard &) = delete;

private:
    HTRACE trace_;
    bool locked_;
    HeldTrace held_;
};

// A trace call made while the calling thread is busy with that very trace
// cannot reach it: it is reported on standard error. Returns true when the
// call was handled so.
static bool HandleReentry(HTRACE trace, const char *format) {
    HeldTrace *held = FindHeld(trace);
    if (!held) return false;
    if (held->writing)
        fprintf(stderr, "Error writing trace message '%s'\n", format ? format : "");
    else
        fputs("Trace not initialized\n", stderr);
    return true;
}

static const char *LevelName(TRACE_LEVEL level) {
    switch (level) {
    case TRACE_FATAL: return "FATAL";
    case TRACE_HIGH: return "HIGH";
    case TRACE_LOW: return "LOW";
    case TRACE_INFO: return "INFO";
    }
    return "UNKNOWN";
}

// Whether a trace at `traceLevel` writes messages of `level`.
static bool Admits(TRACE_LEVEL traceLevel, TRACE_LEVEL level) {
    return (int)traceLevel >= 0 && (int)traceLevel >= (int)level;
}

// Releases everything a trace holds; reports go to standard error as the
// trace counts as not started by now.
static void ReleaseTraceObjects(HTRACE record) {
    if (record->source) {
        if (LogSrcDestroy(record->source) != RC_SUCCESS) REPORT_DESTROY("record->source", "LogSrcDestroy");
        record->source = nullptr;
    }
    if (record->destination) {
        if (LogDestDestroy(record->destination) != RC_SUCCESS)
            REPORT_DESTROY("record->destination", "LogDestDestroy");
        record->destination = nullptr;
    }
    if (record->log) {
        if (LogDestroy(record->log) != RC_SUCCESS) REPORT_DESTROY("record->log", "LogDestroy");
        record->log = nullptr;
    }
    MemoryFree(record->header);
    record->header = nullptr;
    record->headerSize = 0;
    MemoryFree(record->path);
    record->path = nullptr;
    record->opened = false;
    record->toStandardError = false;
}

// Removes the old file and makes the log, its source and the file
// destination; the file itself is made when the first message is written.
static RC StartFile(HTRACE record, const char *fileName) {
    size_t length = strlen(fileName);
    record->path = (char *)MemoryAlloc(length + 1);
    if (!record->path) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    memcpy(record->path, fileName, length + 1);

    HSTRING path = nullptr;
    RC rc = StringCreateFromUtf8String(&path, nullptr, fileName);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = FileDelete(path);
    if (StringDestroy(path) != RC_SUCCESS) REPORT_DESTROY("path", "StringDestroy");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }

    rc = LogCreate(&record->log);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = LogSrcCreate(&record->source);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // The file is made anew, owner-only and never through a link planted at
    // its path in a shared temporary folder.
    rc = LogDestCreateFile(&record->destination, LOGDEST_FLAG_AUTOFLUSH | LOGDEST_FLAG_PRIVATE_FILE);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = LogAttachSrc(record->log, record->source);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = LogAttachDest(record->log, record->destination);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC TraceInit(HTRACE *trace, const TRACE_PARAMS *params) {
    HTRACE record = trace ? new (std::nothrow) _TRACE() : &defaultTrace;
    if (!record) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    RC rc = RC_SUCCESS;
    {
        TraceGuard guard(record, false);
        if (record->referenceCount > 0) {
            record->referenceCount++;
            if (trace) *trace = record;
            return RC_SUCCESS;
        }
        record->level = params ? params->level : TRACE_FATAL;
        record->callback = params ? params->callback : nullptr;
        record->userData = params ? params->userData : nullptr;
        record->flush = false;
        record->header = (char *)MemoryAlloc(TRACE_HEADER_SIZE);
        if (!record->header) {
            rc = RC_OUT_OF_MEMORY;
            REPORT_RC(rc);
        } else {
            record->headerSize = TRACE_HEADER_SIZE;
            if (params && params->fileName) {
                rc = StartFile(record, params->fileName);
                if (rc != RC_SUCCESS) REPORT_RC(rc);
            }
        }
        if (rc == RC_SUCCESS) {
            record->referenceCount = 1;
            if (trace) *trace = record;
            return RC_SUCCESS;
        }
        ReleaseTraceObjects(record);
    }
    if (record != &defaultTrace) delete record;
    return rc;
}

RC TraceExit(HTRACE trace) {
    HTRACE record = Resolve(trace);
    {
        TraceGuard guard(record, false);
        if (record->referenceCount <= 0) return RC_SUCCESS;
        if (--record->referenceCount > 0) return RC_SUCCESS;
        ReleaseTraceObjects(record);
    }
    if (record != &defaultTrace) delete record;
    return RC_SUCCESS;
}

// Builds "%10s %5d %s" into the header buffer, growing it for a long path.
static RC BuildHeader(HTRACE record, const char *file, int line, TRACE_LEVEL level) {
    for (;;) {
        int needed = snprintf(record->header, record->headerSize, "%10s %5d %s", file ? file : "", line,
                              LevelName(level));
        if (needed < 0) return RC_INVALID_FORMAT;
        if ((size_t)needed < record->headerSize) return RC_SUCCESS;
        char *header = (char *)MemoryRealloc(record->header, (size_t)needed + 1);
        if (!header) return RC_OUT_OF_MEMORY;
        record->header = header;
        record->headerSize = (size_t)needed + 1;
    }
}

// The trace's lines when its file cannot be had: the same line, whole, on
// standard error.
static RC WriteLineToStandardError(const char *header, const char *format, va_list arguments) {
    try {
        std::string line(header);
        line += ' ';
        RC rc = TextAppendFormatV(&line, format, arguments);
        if (rc != RC_SUCCESS) return rc;
        line += '\n';
        fwrite(line.data(), 1, line.size(), stderr);
    } catch (const std::bad_alloc &) {
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

// Writes one message; the caller holds the trace's mutex as a writer and has
// checked that the trace is started.
static RC WriteLocked(HTRACE record, const char *file, int line, TRACE_LEVEL level, const char *format,
                      va_list arguments) {
    RC rc = BuildHeader(record, file, line, level);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }

    if (record->destination) {
        if (!record->opened) {
            record->opened = true;
            rc = LogDestOpen(record->destination, record->path);
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                fprintf(stderr, "Error opening trace file '%s': writing the trace to standard error\n",
                        record->path);
                record->toStandardError = true;
            }
        }
        if (record->toStandardError) {
            rc = WriteLineToStandardError(record->header, format, arguments);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        } else {
            LOG_POS position = {0, 0, line, 0};
            va_list copy;
            va_copy(copy, arguments);
            rc = LogSrcWriteRaw(record->source, &position, record->header, format, copy);
            va_end(copy);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            if (record->flush) {
                rc = LogDestFlush(record->destination);
                if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            }
        }
    }

    if (record->callback) {
        va_list copy;
        va_copy(copy, arguments);
        rc = record->callback(record->userData, format, copy);
        va_end(copy);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

// Writes when the trace is started and, when checkLevel is set, admits the
// message's level.
static RC WriteChecked(HTRACE trace, const char *file, int line, TRACE_LEVEL level, bool checkLevel,
                       const char *format, va_list arguments) {
    HTRACE record = Resolve(trace);
    // A forked copy of the program writes no trace of the program's (its
    // file, its callback, a lock a thread the copy does not have may hold):
    // what goes wrong in it goes to its standard error.
    if (EnvInForkedCopy()) {
        if (level != TRACE_FATAL) return RC_SUCCESS;
        char header[256];
        snprintf(header, sizeof header, "%s:%d:", file ? file : "", line);
        return WriteLineToStandardError(header, format ? format : "", arguments);
    }
    if (HandleReentry(record, format)) return RC_SUCCESS;
    TraceGuard guard(record, true);
    if (record->referenceCount <= 0) {
        fputs("Trace not initialized\n", stderr);
        return RC_SUCCESS;
    }
    if (checkLevel && !Admits(record->level, level)) return RC_SUCCESS;
    return WriteLocked(record, file, line, level, format ? format : "", arguments);
}

RC TraceWrite(HTRACE trace, const char *file, int line, TRACE_LEVEL level, const char *format,
              va_list arguments) {
    return WriteChecked(trace, file, line, level, false, format, arguments);
}

#define DEFINE_TRACE_AT(function, traceLevel)                                          \
    RC function(HTRACE trace, const char *file, int line, const char *format, ...) {   \
        va_list arguments;                                                             \
        va_start(arguments, format);                                                   \
        WriteChecked(trace, file, line, traceLevel, true, format, arguments);          \
        va_end(arguments);                                                             \
        return RC_SUCCESS;                                                             \
    }

DEFINE_TRACE_AT(TraceFatal, TRACE_FATAL)
DEFINE_TRACE_AT(TraceHigh, TRACE_HIGH)
DEFINE_TRACE_AT(TraceInfo, TRACE_INFO)

RC TraceSetLevel(HTRACE trace, TRACE_LEVEL level) {
    HTRACE record = Resolve(trace);
    TraceGuard guard(record, false);
    if (record->referenceCount > 0) record->level = level;
    return RC_SUCCESS;
}

RC TraceSetFlush(HTRACE trace, bool flush) {
    HTRACE record = Resolve(trace);
    TraceGuard guard(record, false);
    if (record->referenceCount > 0) record->flush = flush;
    return RC_SUCCESS;
}

namespace {
struct ErrnoRow {
    int value;
    int code;
};
// In table order, so where two names share a value the first row wins.
const ErrnoRow kErrnoRows[] = {
#ifdef EPERM
    {EPERM, 4000},
#endif
#ifdef ENOENT
    {ENOENT, 4001},
#endif
#ifdef ESRCH
    {ESRCH, 4002},
#endif
#ifdef EINTR
    {EINTR, 4003},
#endif
#ifdef EIO
    {EIO, 4004},
#endif
#ifdef ENXIO
    {ENXIO, 4005},
#endif
#ifdef E2BIG
    {E2BIG, 4006},
#endif
#ifdef ENOEXEC
    {ENOEXEC, 4007},
#endif
#ifdef EBADF
    {EBADF, 4008},
#endif
#ifdef ECHILD
    {ECHILD, 4009},
#endif
#ifdef EDEADLK
    {EDEADLK, 4010},
#endif
#ifdef ENOMEM
    {ENOMEM, 4011},
#endif
#ifdef EACCES
    {EACCES, 4012},
#endif
#ifdef EFAULT
    {EFAULT, 4013},
#endif
#ifdef ENOTBLK
    {ENOTBLK, 4014},
#endif
#ifdef EBUSY
    {EBUSY, 4015},
#endif
#ifdef EEXIST
    {EEXIST, 4016},
#endif
#ifdef EXDEV
    {EXDEV, 4017},
#endif
#ifdef ENODEV
    {ENODEV, 4018},
#endif
#ifdef ENOTDIR
    {ENOTDIR, 4019},
#endif
#ifdef EISDIR
    {EISDIR, 4020},
#endif
#ifdef EINVAL
    {EINVAL, 4021},
#endif
#ifdef ENFILE
    {ENFILE, 4022},
#endif
#ifdef EMFILE
    {EMFILE, 4023},
#endif
#ifdef ENOTTY
    {ENOTTY, 4024},
#endif
#ifdef ETXTBSY
    {ETXTBSY, 4025},
#endif
#ifdef EFBIG
    {EFBIG, 4026},
#endif
#ifdef ENOSPC
    {ENOSPC, 4027},
#endif
#ifdef ESPIPE
    {ESPIPE, 4028},
#endif
#ifdef EROFS
    {EROFS, 4029},
#endif
#ifdef EMLINK
    {EMLINK, 4030},
#endif
#ifdef EPIPE
    {EPIPE, 4031},
#endif
#ifdef EDOM
    {EDOM, 4032},
#endif
#ifdef ERANGE
    {ERANGE, 4033},
#endif
#ifdef EAGAIN
    {EAGAIN, 4034},
#endif
#ifdef EWOULDBLOCK
    {EWOULDBLOCK, 4035},
#endif
#ifdef EINPROGRESS
    {EINPROGRESS, 4036},
#endif
#ifdef EALREADY
    {EALREADY, 4037},
#endif
#ifdef ENOTSOCK
    {ENOTSOCK, 4038},
#endif
#ifdef EDESTADDRREQ
    {EDESTADDRREQ, 4039},
#endif
#ifdef EMSGSIZE
    {EMSGSIZE, 4040},
#endif
#ifdef EPROTOTYPE
    {EPROTOTYPE, 4041},
#endif
#ifdef ENOPROTOOPT
    {ENOPROTOOPT, 4042},
#endif
#ifdef EPROTONOSUPPORT
    {EPROTONOSUPPORT, 4043},
#endif
#ifdef ESOCKTNOSUPPORT
    {ESOCKTNOSUPPORT, 4044},
#endif
#ifdef ENOTSUP
    {ENOTSUP, 4045},
#endif
#ifdef EOPNOTSUPP
    {EOPNOTSUPP, 4046},
#endif
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, 4047},
#endif
#ifdef EAFNOSUPPORT
    {EAFNOSUPPORT, 4048},
#endif
#ifdef EADDRINUSE
    {EADDRINUSE, 4049},
#endif
#ifdef EADDRNOTAVAIL
    {EADDRNOTAVAIL, 4050},
#endif
#ifdef ENETDOWN
    {ENETDOWN, 4051},
#endif
#ifdef ENETUNREACH
    {ENETUNREACH, 4052},
#endif
#ifdef ENETRESET
    {ENETRESET, 4053},
#endif
#ifdef ECONNABORTED
    {ECONNABORTED, 4054},
#endif
#ifdef ECONNRESET
    {ECONNRESET, 4055},
#endif
#ifdef ENOBUFS
    {ENOBUFS, 4056},
#endif
#ifdef EISCONN
    {EISCONN, 4057},
#endif
#ifdef ENOTCONN
    {ENOTCONN, 4058},
#endif
#ifdef ESHUTDOWN
    {ESHUTDOWN, 4059},
#endif
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, 4060},
#endif
#ifdef ETIMEDOUT
    {ETIMEDOUT, 4061},
#endif
#ifdef ECONNREFUSED
    {ECONNREFUSED, 4062},
#endif
#ifdef ELOOP
    {ELOOP, 4063},
#endif
#ifdef ENAMETOOLONG
    {ENAMETOOLONG, 4064},
#endif
#ifdef EHOSTDOWN
    {EHOSTDOWN, 4065},
#endif
#ifdef EHOSTUNREACH
    {EHOSTUNREACH, 4066},
#endif
#ifdef ENOTEMPTY
    {ENOTEMPTY, 4067},
#endif
#ifdef EPROCLIM
    {EPROCLIM, 4068},
#endif
#ifdef EUSERS
    {EUSERS, 4069},
#endif
#ifdef EDQUOT
    {EDQUOT, 4070},
#endif
#ifdef ESTALE
    {ESTALE, 4071},
#endif
#ifdef EREMOTE
    {EREMOTE, 4072},
#endif
#ifdef EBADRPC
    {EBADRPC, 4073},
#endif
#ifdef ERPCMISMATCH
    {ERPCMISMATCH, 4074},
#endif
#ifdef EPROGUNAVAIL
    {EPROGUNAVAIL, 4075},
#endif
#ifdef EPROGMISMATCH
    {EPROGMISMATCH, 4076},
#endif
#ifdef EPROCUNAVAIL
    {EPROCUNAVAIL, 4077},
#endif
#ifdef ENOLCK
    {ENOLCK, 4078},
#endif
#ifdef ENOSYS
    {ENOSYS, 4079},
#endif
#ifdef EFTYPE
    {EFTYPE, 4080},
#endif
#ifdef EAUTH
    {EAUTH, 4081},
#endif
#ifdef ENEEDAUTH
    {ENEEDAUTH, 4082},
#endif
#ifdef EPWROFF
    {EPWROFF, 4083},
#endif
#ifdef EDEVERR
    {EDEVERR, 4084},
#endif
#ifdef EOVERFLOW
    {EOVERFLOW, 4085},
#endif
#ifdef EBADEXEC
    {EBADEXEC, 4086},
#endif
#ifdef EBADARCH
    {EBADARCH, 4087},
#endif
#ifdef ESHLIBVERS
    {ESHLIBVERS, 4088},
#endif
#ifdef EBADMACHO
    {EBADMACHO, 4089},
#endif
#ifdef ECANCELED
    {ECANCELED, 4090},
#endif
#ifdef EIDRM
    {EIDRM, 4091},
#endif
#ifdef ENOMSG
    {ENOMSG, 4092},
#endif
#ifdef EILSEQ
    {EILSEQ, 4093},
#endif
#ifdef ENOATTR
    {ENOATTR, 4094},
#endif
#ifdef EBADMSG
    {EBADMSG, 4095},
#endif
#ifdef EMULTIHOP
    {EMULTIHOP, 4096},
#endif
#ifdef ENODATA
    {ENODATA, 4097},
#endif
#ifdef ENOLINK
    {ENOLINK, 4098},
#endif
#ifdef ENOSR
    {ENOSR, 4099},
#endif
#ifdef ENOSTR
    {ENOSTR, 4100},
#endif
#ifdef EPROTO
    {EPROTO, 4101},
#endif
#ifdef ETIME
    {ETIME, 4102},
#endif
#ifdef ENOPOLICY
    {ENOPOLICY, 4103},
#endif
};
}  // namespace

RC TraceErrno(HTRACE trace, const char *file, int line, const char *function, RC *rc) {
    const int error = errno;
    HTRACE record = Resolve(trace);
    if (HandleReentry(record, "%s returned %s (%d): %s")) return RC_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(record->lock);
        if (record->referenceCount <= 0) {
            fputs("Trace not initialized\n", stderr);
            return RC_SUCCESS;
        }
        if ((int)record->level < 0) return RC_SUCCESS;
    }
    const ErrnoRow *row = nullptr;
    for (const ErrnoRow &candidate : kErrnoRows) {
        if (candidate.value == error) {
            row = &candidate;
            break;
        }
    }
    if (!row) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Errno '%d' is not known", error);
        REPORT_RC(RC_NOT_FOUND);  // detected here
        REPORT_RC(RC_NOT_FOUND);  // and passed on
        return RC_NOT_FOUND;
    }
    const char *text = "<unknown>";
    RCQueryText((RC)row->code, &text);
    const char *colon = strchr(text, ':');
    int nameLength = colon ? (int)(colon - text) : (int)strlen(text);
    const char *description = colon ? colon + 2 : "";
    TraceFatal(trace, file, line, "%s returned %.*s (%d): %s", function ? function : "", nameLength, text,
               error, description);
    if (rc) *rc = (RC)row->code;
    return RC_SUCCESS;
}
