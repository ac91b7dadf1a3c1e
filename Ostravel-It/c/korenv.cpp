// The process environment.
#include "korenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "fileutil.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/korenv";

RC EnvQueryUserName(HSTRING *name) {
    if (!name) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *user = getenv("USER");
    if (!user) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    RC rc = StringCreateFromLatin1String(name, NULL, user);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC EnvQueryTempDirectory(HSTRING *folder) {
    if (!folder) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // An empty TMPDIR names no folder; taking it would put files into "/".
    const char *temp = getenv("TMPDIR");
    if (!temp || !*temp) temp = "/tmp";
    RC rc = StringCreateFromLatin1String(folder, NULL, temp);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC EnvQueryModulePath(HSTRING *path) {
    (void)path;
    REPORT_RC(RC_NOT_IMPLEMENTED);
    return RC_NOT_IMPLEMENTED;
}

RC EnvQueryModuleDirectory(HSTRING *folder) {
    HSTRING path = NULL;
    RC rc = EnvQueryModulePath(&path);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = FileSplitPath(folder, NULL, path);
    if (StringDestroy(path) != RC_SUCCESS) REPORT_DESTROY("path", "StringDestroy");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC EnvSetVariable(const char *name, HSTRING value) {
    // A name with "=" would set some other variable.
    if (!name || !*name || strchr(name, '=') || !value) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    const char *text = StringGetLatin1String(value);
    if (!text) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
    // setenv keeps its own copy of "name=value" for the rest of the process.
    if (setenv(name, text, 1) != 0) {
        if (errno == ENOMEM) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error allocating '%d' bytes for putenv buffer",
                       (int)(strlen(name) + strlen(text) + 2));
            REPORT_RC(RC_OUT_OF_MEMORY);
            return RC_OUT_OF_MEMORY;
        }
        REPORT_RC(RC_SET_ENV_VAR);
        return RC_SET_ENV_VAR;
    }
    return RC_SUCCESS;
}

// Does nothing: the write that raised the signal fails with EPIPE by itself.
static void BrokenPipe(int) {}

RC EnvIgnoreBrokenPipes(void) {
    // A handler rather than SIG_IGN: an ignored signal stays ignored across
    // exec, a caught one goes back to the default, so a program started from
    // here (a browser, a script's child) ends on a broken pipe as usual.
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = BrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGPIPE, &action, NULL) != 0) {
        RC rc = RC_SUCCESS;
        TraceErrno(NULL, TRACE_MODULE, __LINE__, "sigaction", &rc);
        if (rc == RC_SUCCESS) rc = RC_INVALID_CONTEXT;
        REPORT_RC(rc);
        return rc;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- forked copies

static std::atomic<pid_t> programProcess{0};
// Set in the child of every fork of the program (a libc fork runs the
// handler; posix_spawn and vfork children, which run nothing before their
// exec, do not): one flag to read, no system call, at every call back.
static std::atomic<bool> forkedCopy{false};

static void NoteForkedCopy(void) {
    if (programProcess.load(std::memory_order_relaxed) != 0) forkedCopy.store(true, std::memory_order_relaxed);
}

RC EnvSetProgramProcess(void) {
    static std::atomic<bool> handlerSet{false};
    if (!handlerSet.exchange(true) && pthread_atfork(NULL, NULL, NoteForkedCopy) != 0) {
        handlerSet = false;
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    // A copy stays one: only the program names itself.
    if (!forkedCopy.load(std::memory_order_relaxed)) programProcess.store(getpid(), std::memory_order_relaxed);
    return RC_SUCCESS;
}

bool EnvInForkedCopy(void) {
    return forkedCopy.load(std::memory_order_relaxed);
}

RC EnvQueryProgramProcess(pid_t *pid) {
    if (!pid) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *pid = programProcess.load(std::memory_order_relaxed);
    return RC_SUCCESS;
}
