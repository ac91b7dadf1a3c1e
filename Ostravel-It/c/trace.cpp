// Interim trace: writes straight to its file. The log-based trace replaces
// this file with the same interface.
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

static const char TRACE_MODULE[] = "Ostravel-It/c/trace";

struct _TRACE {
    int32 referenceCount;
    std::string path;
    FILE *file;
    bool opened;
    bool flush;
    TRACE_LEVEL level;
    FNTRACE callback;
    void *userData;
    std::recursive_mutex lock;
};

static _TRACE g_defaultTrace;
static thread_local bool t_writing = false;

static HTRACE Resolve(HTRACE trace) { return trace ? trace : &g_defaultTrace; }

static const char *LevelName(TRACE_LEVEL level)
{
    switch (level) {
    case TRACE_FATAL: return "FATAL";
    case TRACE_HIGH: return "HIGH";
    case TRACE_LOW: return "LOW";
    case TRACE_INFO: return "INFO";
    }
    return "UNKNOWN";
}

RC TraceInit(HTRACE *trace, const TRACE_PARAMS *params)
{
    HTRACE record = trace ? new (std::nothrow) _TRACE() : &g_defaultTrace;
    if (!record) return RC_OUT_OF_MEMORY;
    std::lock_guard<std::recursive_mutex> guard(record->lock);
    if (record->referenceCount > 0) {
        record->referenceCount++;
        if (trace) *trace = record;
        return RC_SUCCESS;
    }
    record->level = params ? params->level : TRACE_FATAL;
    record->callback = params ? params->callback : nullptr;
    record->userData = params ? params->userData : nullptr;
    record->file = nullptr;
    record->opened = false;
    record->path.clear();
    if (params && params->fileName) {
        record->path = params->fileName;
        unlink(params->fileName);
    }
    record->referenceCount = 1;
    if (trace) *trace = record;
    return RC_SUCCESS;
}

RC TraceExit(HTRACE trace)
{
    HTRACE record = Resolve(trace);
    {
        std::lock_guard<std::recursive_mutex> guard(record->lock);
        if (record->referenceCount <= 0) return RC_SUCCESS;
        if (--record->referenceCount > 0) return RC_SUCCESS;
        if (record->file) fclose(record->file);
        record->file = nullptr;
        record->opened = false;
    }
    if (record != &g_defaultTrace) delete record;
    return RC_SUCCESS;
}

static FILE *OpenTraceFile(const std::string &path)
{
    // Never follow a link planted at the path; owner-only permissions.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE *file = fdopen(fd, "w");
    if (!file) close(fd);
    return file;
}

RC TraceWrite(HTRACE trace, const char *file, int line, TRACE_LEVEL level, const char *format,
              va_list arguments)
{
    HTRACE record = Resolve(trace);
    std::lock_guard<std::recursive_mutex> guard(record->lock);
    if (record->referenceCount <= 0) {
        fputs("Trace not initialized\n", stderr);
        return RC_SUCCESS;
    }
    if (t_writing) {
        fprintf(stderr, "Error writing trace message '%s'", format);
        return RC_SUCCESS;
    }
    t_writing = true;
    if (!record->path.empty()) {
        if (!record->opened) {
            record->file = OpenTraceFile(record->path);
            record->opened = true;
            if (!record->file) fprintf(stderr, "Error opening trace file '%s'\n", record->path.c_str());
        }
        FILE *out = record->file ? record->file : stderr;
        va_list copy;
        va_copy(copy, arguments);
        fprintf(out, "%10s %5d %s ", file ? file : "", line, LevelName(level));
        vfprintf(out, format, copy);
        fputc('\n', out);
        va_end(copy);
        if (record->flush) fflush(out);
    }
    RC rc = RC_SUCCESS;
    if (record->callback) {
        va_list copy;
        va_copy(copy, arguments);
        rc = record->callback(record->userData, format, copy);
        va_end(copy);
    }
    t_writing = false;
    return rc;
}

static void WriteIfAdmitted(HTRACE trace, const char *file, int line, TRACE_LEVEL level,
                            const char *format, va_list arguments)
{
    HTRACE record = Resolve(trace);
    if (record->referenceCount <= 0) {
        fputs("Trace not initialized\n", stderr);
        return;
    }
    if ((int)record->level >= (int)level) TraceWrite(record, file, line, level, format, arguments);
}

#define DEFINE_TRACE_AT(function, traceLevel)                                          \
    RC function(HTRACE trace, const char *file, int line, const char *format, ...)     \
    {                                                                                  \
        va_list arguments;                                                             \
        va_start(arguments, format);                                                   \
        WriteIfAdmitted(trace, file, line, traceLevel, format, arguments);             \
        va_end(arguments);                                                             \
        return RC_SUCCESS;                                                             \
    }

DEFINE_TRACE_AT(TraceFatal, TRACE_FATAL)
DEFINE_TRACE_AT(TraceHigh, TRACE_HIGH)
DEFINE_TRACE_AT(TraceInfo, TRACE_INFO)

RC TraceSetLevel(HTRACE trace, TRACE_LEVEL level)
{
    HTRACE record = Resolve(trace);
    if (record->referenceCount > 0) record->level = level;
    return RC_SUCCESS;
}

RC TraceSetFlush(HTRACE trace, bool flush)
{
    HTRACE record = Resolve(trace);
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

RC TraceErrno(HTRACE trace, const char *file, int line, const char *function, RC *rc)
{
    const int error = errno;
    HTRACE record = Resolve(trace);
    if (record->referenceCount <= 0) {
        fputs("Trace not initialized\n", stderr);
        return RC_SUCCESS;
    }
    if ((int)record->level < 0) return RC_SUCCESS;
    const ErrnoRow *row = nullptr;
    for (const ErrnoRow &candidate : kErrnoRows) {
        if (candidate.value == error) {
            row = &candidate;
            break;
        }
    }
    if (!row) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Errno '%d' is not known", error);
        REPORT_RC(RC_NOT_FOUND);
        REPORT_RC(RC_NOT_FOUND);
        return RC_NOT_FOUND;
    }
    const char *text = "<unknown>";
    RCQueryText((RC)row->code, &text);
    const char *colon = strchr(text, ':');
    std::string name(text, colon ? (size_t)(colon - text) : strlen(text));
    const char *description = colon ? colon + 2 : "";
    char message[256];
    snprintf(message, sizeof(message), "%s returned %s (%d): %s", function ? function : "",
             name.c_str(), error, description);
    TraceFatal(trace, file, line, "%s", message);
    if (rc) *rc = (RC)row->code;
    return RC_SUCCESS;
}
