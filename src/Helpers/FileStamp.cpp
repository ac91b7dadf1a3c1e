/*
 * Takes a file's identity and state from one stat call and compares two such snapshots field by
 * field.
 */
#include "FileStamp.h"

#include <sys/stat.h>

#include <QFile>

FileStamp FileStamp::of(const QString &path)
{
    FileStamp stamp;
    struct stat status;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0) return stamp;
    stamp.exists = true;
    stamp.device = quint64(status.st_dev);
    stamp.inode = quint64(status.st_ino);
    stamp.size = qint64(status.st_size);
    stamp.modifiedSeconds = qint64(status.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = qint64(status.st_mtim.tv_nsec);
    return stamp;
}

bool FileStamp::sameFileAs(const FileStamp &other) const
{
    // Two stamps of missing files do not match, although their other fields are all zero: without
    // a file there is nothing to call unchanged.
    return exists && other.exists && device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
}
