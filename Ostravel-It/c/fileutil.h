// Paths, files and folders on top of engine strings. Paths go to the
// operating system as their UTF-8 text; new strings are made in the default
// string factory and are the caller's to release.
#ifndef OSTRAVEL_FILEUTIL_H
#define OSTRAVEL_FILEUTIL_H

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
typedef struct _FILE_REPLACEMENT {
    char *target;     // where the commit puts the file (links resolved)
    char *temporary;  // the temporary file, created empty and closed
} FILE_REPLACEMENT;

// Makes the temporary file; the caller writes it and then calls
// FileReplaceCommit or FileReplaceCancel, which free the record's texts.
RC FileReplaceBegin(FILE_REPLACEMENT *replacement, const char *path);
// Renames the temporary file over the target; on failure (RC_MOVE_FILE)
// the temporary file is removed and the target left as it was.
RC FileReplaceCommit(FILE_REPLACEMENT *replacement);
// Removes the temporary file.
void FileReplaceCancel(FILE_REPLACEMENT *replacement);

#endif
