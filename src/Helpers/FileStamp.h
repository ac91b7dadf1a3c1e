// What a window notes of the file it read, so that before it writes over the
// file it can tell whether another program changed or replaced it since: the
// size, the modification time to the nanosecond (as far as the file system
// keeps it), and the device and inode, which change when a file is replaced
// by a rename.
#ifndef HELPERS_FILESTAMP_H
#define HELPERS_FILESTAMP_H

#include <QString>
#include <QtGlobal>

struct FileStamp {
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;

    // The file at the path as it is now (symbolic links followed); a path
    // that cannot be examined gives a stamp with exists false.
    static FileStamp of(const QString &path);

    // Two stamps of one existing file that nobody changed in between.
    bool sameFileAs(const FileStamp &other) const;
};

#endif
