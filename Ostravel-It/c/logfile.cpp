// The file log destination.
#include "logfile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/logfile";

typedef struct _LOGDEST_FILE {
    FILE *file;
    bool privateFile;  // made anew with mode 0600, never through a link
} LOGDEST_FILE;

// Handed to create to ask for a private file.
static const bool privateFileParameter = true;

static RC FileDestCreate(void **handle, void *createParameter) {
    LOGDEST_FILE *state = (LOGDEST_FILE *)MemoryAllocZeroed(sizeof *state);
    if (!state) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    state->privateFile = createParameter == &privateFileParameter;
    *handle = state;
    return RC_SUCCESS;
}

// Removes whatever is at the path (a planted link included) and creates the
// file exclusively: should someone put a file or link there in between, the
// open fails instead of writing through it.
static FILE *OpenPrivateFile(const char *name) {
    if (unlink(name) != 0 && errno != ENOENT) return NULL;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return NULL;
    FILE *file = fdopen(fd, "w");
    if (!file) close(fd);
    return file;
}

static RC FileDestOpen(void *handle, const char *name) {
    LOGDEST_FILE *state = (LOGDEST_FILE *)handle;
    if (!state || !name) return RC_FILE_OPEN;
    FILE *file = state->privateFile ? OpenPrivateFile(name) : fopen(name, "w");
    if (!file) return RC_FILE_OPEN;
    if (state->file) fclose(state->file);
    state->file = file;
    return RC_SUCCESS;
}

static RC FileDestWriteString(void *handle, const LOG_POS *position, const char *text, size_t length) {
    (void)position;
    LOGDEST_FILE *state = (LOGDEST_FILE *)handle;
    if (length == 0) return RC_SUCCESS;
    if (!state->file || fwrite(text, 1, length, state->file) != length) return RC_FILE_WRITE;
    if (text[length - 1] != '\n') fputc('\n', state->file);
    return RC_SUCCESS;
}

static RC FileDestFlush(void *handle) {
    LOGDEST_FILE *state = (LOGDEST_FILE *)handle;
    if (state->file && fflush(state->file) != 0) return RC_FILE_FLUSH;
    return RC_SUCCESS;
}

static RC FileDestClose(void *handle) {
    LOGDEST_FILE *state = (LOGDEST_FILE *)handle;
    if (!state->file) return RC_SUCCESS;
    int result = fclose(state->file);
    state->file = NULL;
    return result == 0 ? RC_SUCCESS : RC_FILE_CLOSE;
}

static RC FileDestDestroy(void *handle) {
    LOGDEST_FILE *state = (LOGDEST_FILE *)handle;
    // A destination that was never closed must not leak its stream.
    if (state->file) fclose(state->file);
    MemoryFree(state);
    return RC_SUCCESS;
}

static const LOGDEST_FUNCTIONS fileFunctions = {
    FileDestCreate, FileDestOpen, NULL, FileDestWriteString, FileDestFlush, FileDestClose,
    FileDestDestroy, NULL,
};

RC LogDestCreateFile(HLOGDEST *destination, unsigned flags) {
    void *parameter = (flags & LOGDEST_FLAG_PRIVATE_FILE) ? (void *)&privateFileParameter : NULL;
    RC rc = LogDestCreate(destination, flags, &fileFunctions, parameter);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}
