// Paths, files and folders.
#include "fileutil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/fileutil";

#define COPY_CHUNK_SIZE 4096

RC FileCheckReadable(const char *path) {
    if (!path) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    struct stat status;
    if (stat(path, &status) != 0) return RC_SUCCESS;
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "'%s' is not a regular file", path);
        return RC_FILE_OPEN;
    }
    return RC_SUCCESS;
}

// The UTF-8 text of a path string, reported on failure.
static RC QueryPathText(HSTRING path, const char **text) {
    if (!path) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = StringQueryUTF8String(path, text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// The C library's text of an error number, safe in any thread.
static std::string ErrorText(int error) {
    char buffer[256];
    buffer[0] = '\0';
#if defined(_GNU_SOURCE) && !defined(__ANDROID__)
    return std::string(strerror_r(error, buffer, sizeof buffer));
#else
    strerror_r(error, buffer, sizeof buffer);
    return std::string(buffer);
#endif
}

// Offset of the last component of text, its trailing slashes ignored, and
// the component's length; "/" and "" give the whole text.
static void FindBaseName(const std::string &text, size_t *start, size_t *length) {
    size_t end = text.size();
    while (end > 1 && text[end - 1] == '/') end--;
    size_t begin = end;
    while (begin > 0 && text[begin - 1] != '/') begin--;
    if (begin == end) begin = 0;  // only slashes: the name is "/"
    *start = begin;
    *length = end - begin;
}

// ---------------------------------------------------------------------------
// Paths

RC FileSplitPath(HSTRING *folder, HSTRING *name, HSTRING path) {
    const char *text = NULL;
    RC rc = QueryPathText(path, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    std::string copy;
    try {
        copy = text;
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    // dirname and basename may write into their argument: each gets a copy.
    HSTRING folderString = NULL;
    if (folder) {
        std::vector<char> buffer(copy.c_str(), copy.c_str() + copy.size() + 1);
        const char *part = dirname(buffer.data());
        if (!part) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error getting directory name of string '%s'", copy.c_str());
            REPORT_RC(RC_DIR_NAME);
            return RC_DIR_NAME;
        }
        rc = StringCreateFromUtf8String(&folderString, NULL, part);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if (name) {
        std::vector<char> buffer(copy.c_str(), copy.c_str() + copy.size() + 1);
        const char *part = basename(buffer.data());
        HSTRING nameString = NULL;
        if (!part) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error getting base name of string '%s'", copy.c_str());
            rc = RC_BASE_NAME;
        } else {
            rc = StringCreateFromUtf8String(&nameString, NULL, part);
        }
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            if (folderString && StringDestroy(folderString) != RC_SUCCESS)
                REPORT_DESTROY("folderString", "StringDestroy");
            return rc;
        }
        *name = nameString;
    }
    if (folder) *folder = folderString;
    return RC_SUCCESS;
}

RC FileAppendPathComponent(HSTRING path, HSTRING component) {
    if (!path || !component) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    uint16_t last = 0;
    RC rc = StringQueryLastChar(path, &last);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (last != '/') {
        rc = StringAppendCodepageStringWithLength(path, STRING_ENCODING_UTF8, "/", 1);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    rc = StringAppend(path, component);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC FileReplaceExtension(HSTRING path, HSTRING extension) {
    const char *text = NULL;
    RC rc = QueryPathText(path, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    std::string copy;
    try {
        copy = text;
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    size_t start = 0, length = 0;
    FindBaseName(copy, &start, &length);
    if (length == 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error getting base name from path '%s'", copy.c_str());
        REPORT_RC(RC_BASE_NAME);
        return RC_BASE_NAME;
    }
    size_t dot = copy.rfind('.', start + length - 1);
    if (dot != std::string::npos && dot >= start) {
        // The path is cut before the dot; a name that starts with one goes whole.
        rc = StringSetUtf8StringWithLength(path, copy.data(), dot);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if (extension) {
        rc = StringAppend(path, extension);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

const char *FileQueryPathSeparator(void) { return "/"; }
const char *FileQueryPathListSeparator(void) { return ":"; }
const char *FileQueryExtensionSeparator(void) { return "."; }
char FileQueryPathSeparatorChar(void) { return '/'; }
char FileQueryPathListSeparatorChar(void) { return ':'; }
char FileQueryExtensionSeparatorChar(void) { return '.'; }

int FileDateTimeCompare(const FILE_DATE_TIME *first, const FILE_DATE_TIME *second) {
    if (first->seconds != second->seconds) return first->seconds < second->seconds ? -1 : 1;
    if (first->nanoseconds != second->nanoseconds) return first->nanoseconds < second->nanoseconds ? -1 : 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Files and folders

RC FileExists(HSTRING path, bool *exists) {
    if (!exists) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *text = NULL;
    RC rc = QueryPathText(path, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    struct stat status;
    *exists = stat(text, &status) == 0;
    return RC_SUCCESS;
}

RC FileDelete(HSTRING path) {
    const char *text = NULL;
    RC rc = QueryPathText(path, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    unlink(text);  // a file that is not there is no failure
    return RC_SUCCESS;
}

// Writes all of length bytes, repeating a write that a signal interrupted.
static bool WriteAll(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        length -= (size_t)written;
    }
    return true;
}

RC FileCopy(HSTRING destination, HSTRING source) {
    if (!destination || !source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (StringCompare(destination, source) == 0) return RC_SUCCESS;
    const char *text = NULL;
    RC rc = QueryPathText(source, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int in = open(text, O_RDONLY | O_CLOEXEC);
    if (in < 0) { REPORT_RC(RC_COPY_FILE); return RC_COPY_FILE; }
    rc = QueryPathText(destination, &text);
    if (rc != RC_SUCCESS) {
        close(in);
        REPORT_RC(rc);
        return rc;
    }
    int out = open(text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        close(in);
        REPORT_RC(RC_COPY_FILE);
        return RC_COPY_FILE;
    }
    char chunk[COPY_CHUNK_SIZE];
    bool ok = true;
    for (;;) {
        ssize_t got = read(in, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) { ok = false; break; }
        if (got == 0) break;
        if (!WriteAll(out, chunk, (size_t)got)) { ok = false; break; }
    }
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok) { REPORT_RC(RC_COPY_FILE); return RC_COPY_FILE; }
    return RC_SUCCESS;
}

// Makes one folder; an existing folder is accepted when acceptExisting.
static int MakeFolder(const std::string &path, bool acceptExisting) {
    if (mkdir(path.c_str(), 0700) == 0) return 0;
    int error = errno;
    if (error != EEXIST || !acceptExisting) return error;
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return 0;
    return ENOTDIR;
}

RC FileCreateDirectory(HSTRING path, bool recursive) {
    const char *text = NULL;
    RC rc = QueryPathText(path, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int error = 0;
    try {
        std::string full(text);
        if (recursive) {
            size_t position = 0;
            while (position < full.size() && full[position] == '/') position++;
            for (;;) {
                size_t slash = full.find('/', position);
                if (slash == std::string::npos) break;
                error = MakeFolder(full.substr(0, slash), true);
                if (error) break;
                position = slash;
                while (position < full.size() && full[position] == '/') position++;
            }
            // The whole path, unless it ended in "/" and was made above.
            if (!error && position < full.size()) error = MakeFolder(full, true);
        } else {
            error = MakeFolder(full, false);
        }
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    if (error) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating directory '%s': '%s'", text,
                   ErrorText(error).c_str());
        REPORT_RC(RC_CREATE_DIRECTORY);
        return RC_CREATE_DIRECTORY;
    }
    return RC_SUCCESS;
}

static bool ToDateTime(const struct timespec &time, FILE_DATE_TIME *out) {
    struct tm local;
    time_t seconds = time.tv_sec;
    if (!localtime_r(&seconds, &local)) return false;
    out->hour = local.tm_hour;
    out->minute = local.tm_min;
    out->second = local.tm_sec;
    out->day = local.tm_mday;
    out->month = local.tm_mon;
    out->year = local.tm_year + 1900;
    out->seconds = (uint64)time.tv_sec;
    out->nanoseconds = (uint64)time.tv_nsec;
    return true;
}

RC FileQueryDateTime(HSTRING path, FILE_DATE_TIME *changed, FILE_DATE_TIME *modified,
                     FILE_DATE_TIME *accessed) {
    const char *text = NULL;
    RC rc = QueryPathText(path, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    struct stat status;
    if (stat(text, &status) != 0) return RC_SUCCESS;
    FILE_DATE_TIME times[3];
    if (!ToDateTime(status.st_ctim, &times[0]) || !ToDateTime(status.st_mtim, &times[1]) ||
        !ToDateTime(status.st_atim, &times[2])) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (changed) *changed = times[0];
    if (modified) *modified = times[1];
    if (accessed) *accessed = times[2];
    return RC_SUCCESS;
}

RC FileQueryPermissions(HSTRING path, FILE_PERMISSIONS *permissions) {
    if (!permissions) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *text = NULL;
    RC rc = QueryPathText(path, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    struct stat status;
    if (stat(text, &status) != 0) return RC_SUCCESS;
    mode_t mode = status.st_mode;
    permissions->ownerRead = (mode & S_IRUSR) != 0;
    permissions->ownerWrite = (mode & S_IWUSR) != 0;
    permissions->ownerExecute = (mode & S_IXUSR) != 0;
    permissions->othersRead = (mode & S_IROTH) != 0;
    permissions->othersWrite = (mode & S_IWOTH) != 0;
    permissions->othersExecute = (mode & S_IXOTH) != 0;
    permissions->groupRead = (mode & S_IRGRP) != 0;
    permissions->groupWrite = (mode & S_IWGRP) != 0;
    permissions->groupExecute = (mode & S_IXGRP) != 0;
    return RC_SUCCESS;
}

RC FileQueryOwner(HSTRING path, HSTRING *userName, uint32 *userId, HSTRING *groupName, uint32 *groupId) {
    const char *text = NULL;
    RC rc = QueryPathText(path, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    struct stat status;
    if (stat(text, &status) != 0) return RC_SUCCESS;
    try {
        std::vector<char> buffer(16384);
        struct passwd user;
        struct passwd *userFound = NULL;
        int error;
        while ((error = getpwuid_r(status.st_uid, &user, buffer.data(), buffer.size(), &userFound)) == ERANGE)
            buffer.resize(buffer.size() * 2);
        if (error == 0 && userFound) {
            if (userName) {
                rc = StringCreateFromLatin1String(userName, NULL, user.pw_name);
                if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            }
            if (userId) *userId = (uint32)user.pw_uid;
        }
        struct group group;
        struct group *groupFound = NULL;
        while ((error = getgrgid_r(status.st_gid, &group, buffer.data(), buffer.size(), &groupFound)) == ERANGE)
            buffer.resize(buffer.size() * 2);
        if (error == 0 && groupFound) {
            if (groupName) {
                rc = StringCreateFromLatin1String(groupName, NULL, group.gr_name);
                if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            }
            if (groupId) *groupId = (uint32)group.gr_gid;
        }
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

RC FileListDirectory(HSTRING folder, FNFILELISTDIRECTORY callback, void *userData) {
    if (!callback) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *text = NULL;
    RC rc = QueryPathText(folder, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    std::string entryPath;
    try {
        entryPath = text;
        entryPath += '/';
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    const size_t folderLength = entryPath.size();
    DIR *directory = opendir(text);
    if (!directory) { REPORT_RC(RC_NOT_FOUND); return RC_NOT_FOUND; }
    HSTRING name = NULL;
    rc = StringCreate(&name, NULL);
    if (rc != RC_SUCCESS) {
        closedir(directory);
        REPORT_RC(rc);
        return rc;
    }
    RC result = RC_SUCCESS;
    bool stop = false;
    try {
        struct dirent *entry;
        while (!stop && (entry = readdir(directory)) != NULL) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            entryPath.resize(folderLength);
            entryPath += entry->d_name;
            struct stat status;
            if (stat(entryPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            rc = StringSetUtf8StringWithLength(name, entry->d_name, strlen(entry->d_name));
            if (rc != RC_SUCCESS) { REPORT_RC(rc); result = rc; break; }
            result = callback(userData, name, &stop);
            // A failing callback ends the listing, so its failure is not
            // hidden by a later callback that succeeds.
            if (result != RC_SUCCESS) { REPORT_RC(result); break; }
        }
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        result = RC_OUT_OF_MEMORY;
    }
    closedir(directory);
    if (StringDestroy(name) != RC_SUCCESS) REPORT_DESTROY("name", "StringDestroy");
    return result;
}

// ---------------------------------------------------------------- replacing a file

// The file a path names after its symbolic links, also when the last link
// points at no file yet: the path itself when it is no link. False with
// errno set when a link cannot be read or the links go round (ELOOP).
static bool ResolveLinks(const char *path, std::string *resolved) {
    std::string current = path;
    // As many links as the system itself follows before it gives up.
    for (int depth = 0; depth < 40; depth++) {
        struct stat status;
        if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            *resolved = current;
            return true;
        }
        std::vector<char> link((size_t)(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
        ssize_t length = readlink(current.c_str(), link.data(), link.size());
        if (length < 0) return false;
        if ((size_t)length >= link.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string target(link.data(), (size_t)length);
        if (target.empty() || target[0] != '/') {
            size_t slash = current.rfind('/');
            target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
        }
        current = target;
    }
    errno = ELOOP;
    return false;
}

// The process's file mode creation mask, read without changing it: umask()
// can only be read by setting it, and another thread may create a file at
// that moment. Without /proc the mask that keeps a new file private.
static mode_t QueryUmask() {
    mode_t mask = 077;
    FILE *status = fopen("/proc/self/status", "re");
    if (!status) return mask;
    char line[256];
    unsigned int value = 0;
    while (fgets(line, sizeof line, status)) {
        if (sscanf(line, "Umask: %o", &value) == 1) {
            mask = (mode_t)(value & 0777);
            break;
        }
    }
    fclose(status);
    return mask;
}

// The descriptor under a replacement's stream, with the errno of the first
// write or close that failed on it: stdio keeps only that something failed.
struct _FILE_SINK {
    int descriptor;
    int error;
    char *buffer;  // the stream's buffer, freed after the stream is closed
};

static void FreeSink(HFILESINK sink) {
    if (!sink) return;
    free(sink->buffer);
    free(sink);
}

static ssize_t SinkWrite(void *cookie, const char *data, size_t size) {
    HFILESINK sink = (HFILESINK)cookie;
    size_t done = 0;
    while (done < size) {
        ssize_t written = write(sink->descriptor, data + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (sink->error == 0) sink->error = written < 0 ? errno : EIO;
            return 0;  // stdio's sign of a failed write
        }
        done += (size_t)written;
    }
    return (ssize_t)size;
}

static int SinkClose(void *cookie) {
    HFILESINK sink = (HFILESINK)cookie;
    int result = close(sink->descriptor);
    if (result != 0 && sink->error == 0) sink->error = errno;
    return result;
}

// A stream over the descriptor that keeps the reason of a failed write;
// the descriptor is closed on failure.
static RC OpenSink(FILE_REPLACEMENT *replacement, int descriptor) {
    replacement->sink = (HFILESINK)calloc(1, sizeof(struct _FILE_SINK));
    if (replacement->sink) {
        replacement->sink->descriptor = descriptor;
        cookie_io_functions_t functions = {NULL, SinkWrite, NULL, SinkClose};
        replacement->stream = fopencookie(replacement->sink, "w", functions);
        // The buffer size of a stream opened on the file itself, so that a
        // write fails as early as it would there.
        struct stat status;
        size_t size = fstat(descriptor, &status) == 0 && status.st_blksize > 0 ? (size_t)status.st_blksize : BUFSIZ;
        replacement->sink->buffer = (char *)malloc(size);
        if (replacement->stream && replacement->sink->buffer)
            setvbuf(replacement->stream, replacement->sink->buffer, _IOFBF, size);
    }
    if (!replacement->stream) {
        close(descriptor);
        FreeSink(replacement->sink);
        replacement->sink = NULL;
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

// Opens a target that is no plain file for writing in place, as an open
// with create and truncate does. A pipe is opened without waiting for a
// reader (none gives ENXIO at once) and then written as usual.
static int OpenInPlace(const char *target, bool pipe) {
    int descriptor = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | (pipe ? O_NONBLOCK : 0), 0666);
    if (descriptor >= 0 && pipe) {
        int flags = fcntl(descriptor, F_GETFL);
        if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
            int error = errno;
            close(descriptor);
            errno = error;
            return -1;
        }
    }
    return descriptor;
}

// Closes the stream; the code of the first failure on it, the system's
// where the trace runs: preset RC_FILE_WRITE when a write failed before,
// RC_FILE_CLOSE when the closing flush or the close itself fails.
static RC CloseSink(FILE_REPLACEMENT *replacement) {
    if (!replacement->stream) return RC_SUCCESS;
    const bool failedBefore = replacement->sink->error != 0;
    int flushed = fflush(replacement->stream);
    if (flushed != 0 && replacement->sink->error == 0) replacement->sink->error = errno;
    int closed = fclose(replacement->stream);  // closes the descriptor through SinkClose
    replacement->stream = NULL;
    int error = replacement->sink->error;
    if (error == 0 && closed != 0) error = EIO;
    FreeSink(replacement->sink);
    replacement->sink = NULL;
    if (error == 0) return RC_SUCCESS;
    RC rc = failedBefore ? RC_FILE_WRITE : RC_FILE_CLOSE;
    errno = error;
    TraceErrno(NULL, TRACE_MODULE, __LINE__, failedBefore ? "write" : "close", &rc);
    return rc;
}

static void FreeReplacement(FILE_REPLACEMENT *replacement) {
    free(replacement->target);
    free(replacement->temporary);
    replacement->target = NULL;
    replacement->temporary = NULL;
}

RC FileReplaceBegin(FILE_REPLACEMENT *replacement, const char *path) {
    if (!replacement || !path || !*path) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    memset(replacement, 0, sizeof *replacement);
    std::string target, temporary;
    struct stat existing;
    bool exists = false;
    try {
        if (!ResolveLinks(path, &target)) {
            RC rc = RC_FILE_OPEN;  // refined to the system's code when the trace runs
            TraceErrno(NULL, TRACE_MODULE, __LINE__, "readlink", &rc);
            return rc;
        }
        exists = stat(target.c_str(), &existing) == 0;
        replacement->direct = exists && !S_ISREG(existing.st_mode);
        temporary = replacement->direct ? target : target + ".XXXXXX";
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    int descriptor = replacement->direct ? OpenInPlace(target.c_str(), S_ISFIFO(existing.st_mode))
                                         : mkostemp(&temporary[0], O_CLOEXEC);
    if (descriptor < 0) {
        RC rc = RC_FILE_OPEN;  // refined to the system's code when the trace runs
        TraceErrno(NULL, TRACE_MODULE, __LINE__, replacement->direct ? "open" : "mkstemp", &rc);
        return rc;
    }
    if (!replacement->direct && exists) {
        // The owner first: a change of owner clears the set-id bits that the
        // mode then brings back. Only the superuser gives a file away; others
        // keep at least the group where they belong to it, else their own.
        if (fchown(descriptor, existing.st_uid, existing.st_gid) != 0 &&
            fchown(descriptor, (uid_t)-1, existing.st_gid) != 0) {
        }
        fchmod(descriptor, existing.st_mode & 07777);
    } else if (!replacement->direct) {
        // mkstemp makes the file private; give it the mode a new file would get.
        fchmod(descriptor, 0666 & ~QueryUmask());
    }
    replacement->target = strdup(target.c_str());
    replacement->temporary = strdup(temporary.c_str());
    if (!replacement->target || !replacement->temporary) {
        close(descriptor);
        if (!replacement->direct) unlink(temporary.c_str());
        FreeReplacement(replacement);
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    RC rc = OpenSink(replacement, descriptor);
    if (rc != RC_SUCCESS) {
        if (!replacement->direct) unlink(temporary.c_str());
        FreeReplacement(replacement);
        REPORT_RC(rc);
        return rc;
    }
    return RC_SUCCESS;
}

RC FileReplaceCommit(FILE_REPLACEMENT *replacement) {
    if (!replacement || !replacement->temporary) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = CloseSink(replacement);
    if (rc == RC_SUCCESS && !replacement->direct && rename(replacement->temporary, replacement->target) != 0) {
        rc = RC_MOVE_FILE;
        TraceErrno(NULL, TRACE_MODULE, __LINE__, "rename", &rc);
    }
    if (rc != RC_SUCCESS && !replacement->direct) unlink(replacement->temporary);
    FreeReplacement(replacement);
    return rc;
}

RC FileReplaceCancel(FILE_REPLACEMENT *replacement) {
    if (!replacement) return RC_SUCCESS;
    // Only a write that failed before the cancel explains it.
    const bool failedBefore = replacement->sink && replacement->sink->error != 0;
    RC rc = CloseSink(replacement);
    if (replacement->temporary && !replacement->direct) unlink(replacement->temporary);
    FreeReplacement(replacement);
    return failedBefore ? rc : RC_SUCCESS;
}
