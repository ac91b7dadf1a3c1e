// The process environment.
#include "korenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <signal.h>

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
