/*
 * Checks that two FileStamps of one path compare as the same file only while the file there is
 * left alone. Each case starts from a fresh eight-byte file with a fixed modification time, takes
 * a stamp, applies one change and compares a second stamp with the first in both directions.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FileStamp.h"

namespace {

void WriteFile(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    ASSERT_TRUE(file.open(mode));
    file.write(bytes);
}

// The modification time set to the nanosecond.
void SetModified(const QString &path, time_t seconds, long nanoseconds)
{
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0));
}

TEST(FileStamp, TellsAFileChangedOrReplacedFromOneLeftAlone)
{
    const time_t when = 1700000000;
    struct Case {
        const char *name;
        std::function<void(const QString &)> change;
        bool same;
    };
    const Case cases[] = {
        {"left alone", [](const QString &) {}, true},
        {"renamed over by a file of the same size and time",
         [when](const QString &path) {
             // Content, size and modification time all match the old file, so they cannot give the
             // replacement away.
             WriteFile(path + ".new", "01234567");
             SetModified(path + ".new", when, 100);
             ASSERT_EQ(0, ::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()));
         },
         false},
        {"modified a nanosecond later", [when](const QString &path) { SetModified(path, when, 101); }, false},
        {"grown, the time put back",
         [when](const QString &path) {
             // Eight bytes become nine and the time goes back to the stamped value, so the
             // modification time cannot reveal the change.
             WriteFile(path, "8", QIODevice::Append);
             SetModified(path, when, 100);
         },
         false},
        {"deleted", [](const QString &path) { ASSERT_TRUE(QFile::remove(path)); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath("file.bin");
        WriteFile(path, "01234567");
        SetModified(path, when, 100);
        const FileStamp before = FileStamp::of(path);
        ASSERT_TRUE(before.exists);
        EXPECT_EQ(8, before.size);
        c.change(path);
        const FileStamp after = FileStamp::of(path);
        EXPECT_EQ(c.same, before.sameFileAs(after));
        EXPECT_EQ(c.same, after.sameFileAs(before));
    }
    EXPECT_FALSE(FileStamp::of(QString()).exists);
}

}  // namespace
