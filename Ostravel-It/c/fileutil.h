// Paths, files and folders on top of engine strings. Paths go to the
// operating system as their UTF-8 text; new strings are made in the default
// string factory and are the caller's to release.
#ifndef OSTRAVEL_FILEUTIL_H
#define OSTRAVEL_FILEUTIL_H

#include <stdio.h>

#include "kortypes.h"
#include "rc.h"
#include "strutil.h"

// A point in local time. seconds and nanoseconds hold the same point as a
// count since the epoch; FileDateTimeCompare orders by them.
typedef struct _FILE_DATE_TIME {
    int32 hour;
    int32 minute;
    int32 second;
    int32 day;    // 1..31
    int32 month;  // 0..11
    int32 year;   // full year
    uint64 seconds;
    uint64 nanoseconds;
} FILE_DATE_TIME;

typedef struct _FILE_PERMISSIONS {
    bool ownerRead;
    bool ownerWrite;
    bool ownerExecute;
    bool othersRead;
    bool othersWrite;
    bool othersExecute;
    bool groupRead;
    bool groupWrite;
    bool groupExecute;
} FILE_PERMISSIONS;

// Called by FileListDirectory for every regular file; name is reused between
// calls (copy it to keep it); set *stop to end the listing.
typedef RC (*FNFILELISTDIRECTORY)(void *userData, HSTRING name, bool *stop);

// Folder part (dirname) and last component (basename) of path as new
// strings; either output may be null. The path is left unchanged.
RC FileSplitPath(HSTRING *folder, HSTRING *name, HSTRING path);
// Appends "/" unless path ends in one, then component.
RC FileAppendPathComponent(HSTRING path, HSTRING component);
// Cuts path before the last "." of its last component, then appends
// extension (which carries its own ".") when given.
RC FileReplaceExtension(HSTRING path, HSTRING extension);

const char *FileQueryPathSeparator(void);           // "/"
const char *FileQueryPathListSeparator(void);       // ":"
const char *FileQueryExtensionSeparator(void);      // "."
char FileQueryPathSeparatorChar(void);              // '/'
char FileQueryPathListSeparatorChar(void);          // ':'
char FileQueryExtensionSeparatorChar(void);         // '.'

// -1, 0 or 1 ordering first before second.
int FileDateTimeCompare(const FILE_DATE_TIME *first, const FILE_DATE_TIME *second);

// RC_SUCCESS for a regular file or a block device; RC_FILE_OPEN, with a
// trace naming the path, for anything else (a FIFO, socket, character device
// or folder), whose reading would block or never end. A path that cannot be
// examined passes: the open that follows reports it. Callers check before
// opening a file to read.
RC FileCheckReadable(const char *path);
// True when the path can be examined, whatever it is.
RC FileExists(HSTRING path, bool *exists);
// Removes the file; a missing file is no failure.
RC FileDelete(HSTRING path);
// Copies source to a new destination file (which must not exist).
RC FileCopy(HSTRING destination, HSTRING source);
// Makes the folder (mode 0700), with every missing parent when recursive.
RC FileCreateDirectory(HSTRING path, bool recursive);
// Status change, modification and access times; any output may be null.
// A path that cannot be examined fills nothing and returns 0.
RC FileQueryDateTime(HSTRING path, FILE_DATE_TIME *changed, FILE_DATE_TIME *modified,
                     FILE_DATE_TIME *accessed);
RC FileQueryPermissions(HSTRING path, FILE_PERMISSIONS *permissions);
// Owner and group of the file; every output may be null; unknown owners
// leave their outputs alone.
RC FileQueryOwner(HSTRING path, HSTRING *userName, uint32 *userId, HSTRING *groupName,
                  uint32 *groupId);
// Calls callback for every regular file in folder, with its bare name.
RC FileListDirectory(HSTRING folder, FNFILELISTDIRECTORY callback, void *userData);

// A file replaced in one step: the new content goes to a temporary file
// beside the file that the path names after its symbolic links, which the
// commit renames over it. A failed write never loses the old file, and a
// link keeps pointing at the new content. The temporary file gets the
// replaced file's mode and, where the system allows, its owner and group;
// for a new file the mode that a new file would get. Other hard links to
// the replaced file keep the old content.
// A target that exists and is no plain file (a pipe, a device) is written
// in place instead, and nothing is renamed: replacing it would put a plain
// file where the node was. A pipe without a reader fails at once (ENXIO).
// Failures carry the system's code (4000..4103) where the trace runs, and
// the code named at each function otherwise.
typedef struct _FILE_SINK *HFILESINK;
typedef struct _FILE_REPLACEMENT {
    char *target;     // where the commit puts the file (links resolved)
    char *temporary;  // the file written: the temporary file, or the target when direct
    bool direct;      // the target is written in place
    FILE *stream;     // open for writing on temporary; lend it to a file gio (GioFileSetStream)
    HFILESINK sink;   // what the stream writes to; remembers the first failed write
} FILE_REPLACEMENT;

// Makes and opens the file to write (RC_FILE_OPEN). The caller writes the
// stream and then calls FileReplaceCommit or FileReplaceCancel, which close
// it and free the record's texts.
RC FileReplaceBegin(FILE_REPLACEMENT *replacement, const char *path);
// Flushes and closes the stream, then renames the temporary file over the
// target. A write that failed, now or earlier (RC_FILE_WRITE), or a failed
// flush or close (RC_FILE_CLOSE) removes the temporary file and renames
// nothing; a failed rename gives RC_MOVE_FILE and leaves the target as it was.
RC FileReplaceCommit(FILE_REPLACEMENT *replacement);
// Closes the stream and removes the temporary file. Returns the code of a
// write on the stream that failed (RC_FILE_WRITE), so that a caller whose
// writing stopped can give the system's reason; RC_SUCCESS otherwise.
RC FileReplaceCancel(FILE_REPLACEMENT *replacement);

#endif
