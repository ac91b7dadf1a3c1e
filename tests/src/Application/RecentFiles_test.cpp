/*
 * Exercises the RecentFiles store against real files in a temporary folder: how it reads
 * RecentFiles.txt, orders its entries, writes changes back and fills a menu. The fixture creates
 * three existing files, because the store drops listed paths that do not exist. Its helpers write
 * and read the list file directly, so a test can compare the entries in memory with the bytes on
 * disk. The list is read when entries are first asked for, so a test that plants a list to be
 * parsed has to write it before that.
 */
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "RecentFiles.h"
#include "qt_test_support.h"

namespace {

// A data folder with a few existing files to list.
struct RecentFilesFixture : ::testing::Test {
    QTemporaryDir dir;
    QString data;
    QString a, b, c;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        data = dir.filePath("data");
        a = touch("a.bin");
        b = touch("b.bin");
        // The blank in this name has to come back unescaped; AddMovesToFrontAndWritesOnlyOnChange
        // compares it with the raw bytes of the list file.
        c = touch("c png.bin");
    }
    // Opening for writing is enough to create the empty file, which is closed when the local QFile
    // goes out of scope.
    QString touch(const QString &name)
    {
        QFile file(dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        return file.fileName();
    }
    // Replaces the whole list, since WriteOnly truncates. The folder is made first because the
    // file cannot be created without it.
    void writeList(const QByteArray &text)
    {
        QDir().mkpath(data);
        QFile file(QDir(data).filePath("RecentFiles.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // Gives an empty array both for an empty file and for one that cannot be opened, so a test
    // that needs the difference asks fileExists() as well.
    QByteArray readList()
    {
        QFile file(QDir(data).filePath("RecentFiles.txt"));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }
    static QStringList paths(RecentFiles &recent)
    {
        QStringList list;
        for (const RecentFiles::Entry *entry : recent.entries())
            list << entry->path;
        return list;
    }
};

TEST_F(RecentFilesFixture, MissingFileGivesEmptyStoreAndCreatesDataFolder)
{
    RecentFiles recent(data);
    EXPECT_TRUE(QDir(data).exists());
    EXPECT_FALSE(recent.fileExists());
    EXPECT_TRUE(recent.entries().isEmpty());
    EXPECT_EQ(recent.filePath(), QDir(data).filePath("RecentFiles.txt"));
}

TEST_F(RecentFilesFixture, LenientParse)
{
    // The lists run in parallel: geometries[i] and open[i] belong to paths[i].
    struct Case {
        const char *name;
        QByteArray text;
        QStringList paths;
        QList<QByteArray> geometries;
        QList<bool> open;
    };
    const QByteArray A = a.toUtf8(), B = b.toUtf8();
    // In the second case the dash is skipped, and the digits 0A and Bc give the bytes 0x0a and
    // 0xbc. In the case with repeats, GEOMETRY:02 belongs to the second line for the same file and
    // is dropped with it, so 01 stays.
    const Case cases[] = {
        {"file lines only", "FILE:" + A + "\nFILE:" + B + "\n", {a, b}, {"", ""}, {false, false}},
        {"upper-case hex and junk in hex", "GEOMETRY:0A-Bc\nFILE:" + A + "\n", {a}, {"\x0a\xbc"}, {false}},
        {"bare path ends the entry; geometry after it is the next one's",
         A + "\nGEOMETRY:01\nFILE:" + B + "\n", {a, b}, {"", "\x01"}, {false, false}},
        {"open mark needs yes at the start", "OPEN:yesterday\nFILE:" + A + "\nOPEN:no\nFILE:" + B + "\n",
         {a, b}, {"", ""}, {true, false}},
        {"empty open mark", "OPEN:\nFILE:" + A + "\n", {a}, {""}, {false}},
        {"empty lines skipped, trailing entry without path dropped",
         "\n\nFILE:" + A + "\n\nGEOMETRY:ff\n", {a}, {""}, {false}},
        {"missing files and repeats dropped, first stays",
         "GEOMETRY:01\nFILE:" + A + "\nFILE:/nonexistent/x\nGEOMETRY:02\nFILE:" + A + "\n", {a}, {"\x01"}, {false}},
        {"prefixes are case-sensitive", "file:" + A + "\n", {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeList(c.text);
        RecentFiles recent(data);
        // The spy can be attached after construction because loading happens in the first call to
        // entries(), which then signals once if it found entries and not at all otherwise.
        QSignalSpy changed(&recent, &RecentFiles::sigChanged);
        EXPECT_EQ(paths(recent), c.paths);
        EXPECT_EQ(changed.count(), c.paths.isEmpty() ? 0 : 1);
        // Both sizes bound the loop, so a wrong count is reported by the path comparison above and
        // does not index past the shorter list.
        for (int i = 0; i < c.paths.size() && i < recent.entries().size(); ++i) {
            EXPECT_EQ(recent.entries()[i]->geometry, c.geometries[i]);
            EXPECT_EQ(recent.entries()[i]->open, c.open[i]);
        }
    }
}

TEST_F(RecentFilesFixture, RoundTripKeepsBytesMarksAndUtf8Paths)
{
    QByteArray geometry, state;
    // One field runs from 0 to 255 and the other backwards, so zero bytes, line ends and colons
    // pass through the hex form in both.
    for (int i = 0; i < 256; ++i) {
        geometry.append(char(i));
        state.append(char(255 - i));
    }
    const QString unicode = touch(QString::fromUtf8("\xc3\xa9t\xc3\xa9.bin"));
    {
        RecentFiles recent(data);
        recent.add(a);
        recent.add(unicode);
        recent.windowClosed(unicode, geometry, state);
        recent.setOpenMark(unicode, true);
        // The open mark is written when the store goes.
    }
    // The file added last stands first, so the list begins with its geometry: bytes 0, 1 and 2 as
    // two hex digits apiece.
    EXPECT_TRUE(readList().startsWith("GEOMETRY:000102"));
    RecentFiles again(data);
    EXPECT_EQ(paths(again), (QStringList{unicode, a}));
    EXPECT_EQ(again.geometry(unicode), geometry);
    EXPECT_EQ(again.state(unicode), state);
    EXPECT_TRUE(again.find(unicode)->open);
    EXPECT_FALSE(again.find(a)->open);
    EXPECT_TRUE(again.geometry(a).isEmpty());
    EXPECT_TRUE(again.geometry("/not/listed").isEmpty());
}

TEST_F(RecentFilesFixture, AddMovesToFrontAndWritesOnlyOnChange)
{
    // The geometry line comes before the line for b and so belongs to b; it has to travel with b
    // when the order changes.
    writeList("FILE:" + a.toUtf8() + "\nGEOMETRY:aa\nFILE:" + b.toUtf8() + "\nFILE:" + c.toUtf8() + "\n");
    RecentFiles recent(data);
    // Loads the list now, so that the signal from loading is not counted and the marker written
    // below is not parsed as the list.
    recent.entries();
    QSignalSpy changed(&recent, &RecentFiles::sigChanged);

    // Already first: no write, no signal.
    writeList("marker");
    recent.add(a);
    recent.add(QString());
    EXPECT_EQ(changed.count(), 0);
    // The marker would be gone if either call had written the file.
    EXPECT_EQ(readList(), QByteArray("marker"));

    recent.add(c);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(paths(recent), (QStringList{c, a, b}));
    // From c, a, b this makes b, c, a, the order the file then shows.
    recent.add(b);
    EXPECT_EQ(recent.geometry(b), QByteArray("\xaa"));
    EXPECT_EQ(readList(), "GEOMETRY:aa\nFILE:" + b.toUtf8() + "\nFILE:" + c.toUtf8() + "\nFILE:" + a.toUtf8() + "\n");
}

TEST_F(RecentFilesFixture, MarksAndClear)
{
    RecentFiles recent(data);
    recent.add(a);
    recent.setOpenMark(a, true);
    // Marking or closing an unlisted path is ignored and adds no entry, so the size stays 1.
    recent.setOpenMark("/not/listed", true);
    recent.windowClosed("/not/listed", "g", "s");
    EXPECT_EQ(recent.entries().size(), 1);
    recent.clearOpenMarks();
    EXPECT_FALSE(recent.find(a)->open);

    QSignalSpy changed(&recent, &RecentFiles::sigChanged);
    recent.clear();
    // Clearing sends no sigChanged, so code that shows the list cannot rely on the signal to learn
    // of it.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(recent.entries().isEmpty());
    EXPECT_TRUE(recent.fileExists()); // empty, but there: not a first run
    EXPECT_TRUE(readList().isEmpty());
}

TEST_F(RecentFilesFixture, FailedCommitIsTracedAndKeepsOldFile)
{
    writeList("FILE:" + a.toUtf8() + "\n");
    RecentFiles recent(data);
    // Loads the list while its file can still be read; afterwards a folder stands at that path.
    recent.entries();
    // A folder in the file's place makes the commit fail.
    QFile::remove(recent.filePath());
    QDir().mkpath(recent.filePath());
    ClearTraceLines();
    recent.add(b);
    // The text has to match the store's trace message letter for letter, so change both together.
    EXPECT_EQ(CountTraceLines("Error commiting recent files writing to file"), 1);
    EXPECT_EQ(paths(recent), (QStringList{b, a})); // the store goes on in memory
}

TEST_F(RecentFilesFixture, OpenRecentMenu)
{
    QMenu menu;
    RecentFiles empty(data);
    // Without entries the menu gets one disabled placeholder and the result is null: there is no
    // Clear action to connect.
    EXPECT_EQ(empty.fillMenu(&menu), nullptr);
    ASSERT_EQ(menu.actions().size(), 1);
    EXPECT_EQ(menu.actions()[0]->text(), "no recent files");
    EXPECT_FALSE(menu.actions()[0]->isEnabled());

    empty.add(a);
    empty.add(b);
    // Filling again replaces the placeholder: two files, a separator and Clear make four actions.
    // The result is the Clear action, which the caller can connect.
    QAction *clear = empty.fillMenu(&menu);
    ASSERT_EQ(menu.actions().size(), 4);
    EXPECT_EQ(menu.actions()[0]->text(), b);
    EXPECT_EQ(menu.actions()[1]->text(), a);
    EXPECT_TRUE(menu.actions()[2]->isSeparator());
    EXPECT_EQ(menu.actions()[3], clear);
    EXPECT_EQ(clear->text(), "Clear");
}

} // namespace
