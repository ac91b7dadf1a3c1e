/*
 * Tests FindWorker without a dialog, comparing the hits it announces as pairs of position and
 * length with expected lists. Most tests go through a Searcher, which starts recording the
 * worker's signals, lets the test start a search and turns the event loop in Wait until enough
 * announcements have come. Covered are the kinds of search, replacing and stopping a running one,
 * the hit limit, a worker with no array and positions beyond 32 bits.
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FindWorker.h"
#include "findtesting.h"
#include "qt_test_support.h"
#include "strutil.h"

namespace {

// A worker on an array of the bytes, whose announcements are recorded: the
// hits are copied out as they arrive (the collection is the worker's).
struct Searcher
{
    explicit Searcher(const Bytes &bytes) : array(ArrayOf(bytes)) { init(); }
    // Takes the array over: the destructor destroys it, so the caller must not.
    explicit Searcher(HBYTEARRAY held) : array(held) { init(); }
    void init()
    {
        worker.setByteArray(array);
        QObject::connect(&worker, &FindWorker::sigFindResultsReady, [this](HSORTCOL hits, FIND_TYPE type) {
            announced.push_back(HitsOf(hits));
            types.push_back(type);
        });
        QObject::connect(&worker, &FindWorker::sigResultCount, [this](qint64 count) { counts.push_back(count); });
        QObject::connect(&worker, &FindWorker::sigFindProgress, [this](int percent) { percents.push_back(percent); });
    }
    ~Searcher()
    {
        // The search must have ended before the array it reads is destroyed. It also must not
        // announce any more, because the recording vectors are declared after the worker and are
        // destroyed before it.
        worker.stopAndWait();
        ByteArrayDestroy(array);
    }
    // The limit only keeps a broken search from hanging the run; a slow
    // machine gets all of it. A search's progress and counts are posted
    // before its end, so they have come by its announcement.
    bool Wait(size_t announcements = 1, qint64 limitMilliseconds = 60000)
    {
        // Counts the announcements since the Searcher was made, so after a second search the
        // caller asks for 2. Each qWait lets queued signals in; false means that the time ran out.
        QElapsedTimer timer;
        timer.start();
        while (announced.size() < announcements && timer.elapsed() < limitMilliseconds) QTest::qWait(2);
        return announced.size() >= announcements;
    }

    HBYTEARRAY array;
    FindWorker worker;
    // Filled together with types, so the same index in both belongs to the same search.
    std::vector<Hits> announced;
    std::vector<FIND_TYPE> types;
    std::vector<qint64> counts;
    std::vector<int> percents;
};

FindWorker::stringsSettings Strings(int32 minimum, bool andLonger, const char *encoding = STRING_ENCODING_LATIN1)
{
    FindWorker::stringsSettings settings;
    settings.minimumLength = minimum;
    settings.andLonger = andLonger;
    settings.encoding = QString::fromLatin1(encoding);
    return settings;
}

TEST(FindWorker, FindsWhatEachKindOfSearchDescribes)
{
    // "ab" at 0, "abc" at 3 and "abcd" at 7, parted by zeros, so the runs are 2, 3 and 4 long.
    const Bytes words = {0x61, 0x62, 0x00, 0x61, 0x62, 0x63, 0x00, 0x61, 0x62, 0x63, 0x64};
    // The hex is used by the byte searches and the settings by the strings search; a case leaves
    // the other one empty.
    struct Case {
        const char *what;
        Bytes data;
        FIND_TYPE type;
        const char *hex;
        FindWorker::stringsSettings strings;
        Hits expected;
    };
    // After a hit the search goes on one byte further, not behind the hit: 4141 in four bytes of
    // 41 is found at 0, 1 and 2. "0 1 0" has three digits, which is no whole number of bytes, so
    // nothing matches. Exactly 3 leaves "abcd" out entirely and does not report its first three
    // letters.
    const Case cases[] = {
        {"overlapping hits", {0x41, 0x41, 0x41, 0x41}, FIND_TYPE_TEXT, "4141", {}, {{0, 2}, {1, 2}, {2, 2}}},
        {"blanks between pairs", {9, 0x3F, 0x80, 0, 0, 9}, FIND_TYPE_FLOAT, "3F 80 00 00", {}, {{1, 4}}},
        {"integer at the end", {1, 2, 3, 1, 2}, FIND_TYPE_INTEGER, "0102", {}, {{0, 2}, {3, 2}}},
        {"mask 80", {0x7F, 0x80, 0xFF, 0x00}, FIND_TYPE_MASK, "80", {}, {{1, 1}, {2, 1}}},
        {"mask 00 matches everywhere", {0x7F, 0x80, 0xFF, 0x00}, FIND_TYPE_MASK, "00", {}, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
        {"pattern longer than the data", {1, 2}, FIND_TYPE_TEXT, "010203", {}, {}},
        {"empty pattern", {1, 2}, FIND_TYPE_TEXT, "", {}, {}},
        {"half-typed byte", {1, 2}, FIND_TYPE_TEXT, "0 1 0", {}, {}},
        {"strings of exactly 3", words, FIND_TYPE_STRINGS, "", Strings(3, false), {{3, 3}}},
        {"strings of 3 and longer", words, FIND_TYPE_STRINGS, "", Strings(3, true), {{3, 3}, {7, 4}}},
        {"a string as long as the data", {0x61, 0x62, 0x63}, FIND_TYPE_STRINGS, "", Strings(3, false), {{0, 3}}},
        {"a string at the very end", {0x61, 0x62, 0x63, 0x64, 0, 0x61, 0x62, 0x63}, FIND_TYPE_STRINGS, "",
         Strings(3, true), {{0, 4}, {5, 3}}},
        {"data shorter than the minimum", {0x61, 0x62}, FIND_TYPE_STRINGS, "", Strings(3, true), {}},
        {"no byte is one UTF-16 character", words, FIND_TYPE_STRINGS, "", Strings(3, true, STRING_ENCODING_UTF16), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Searcher searcher(c.data);
        searcher.worker.startSearch(c.type, QString::fromLatin1(c.hex), c.strings);
        // An announcement must come even when nothing is found, as for an empty pattern; otherwise
        // this would run into the time limit.
        ASSERT_TRUE(searcher.Wait());
        ASSERT_EQ(1u, searcher.announced.size());
        EXPECT_EQ(c.expected, searcher.announced[0]);
        EXPECT_FALSE(searcher.worker.hitLimitReached());
        if (c.type != FIND_TYPE_STRINGS) {
            // Asserted because front() on an empty vector is undefined.
            ASSERT_FALSE(searcher.counts.empty());
            EXPECT_EQ(0, searcher.counts.front());  // a byte search starts by showing 0
        }
    }
}

TEST(FindWorker, OnlyTheNewestSearchAnnounces)
{
    // Starts shut, so each search is held until the gate is opened further down.
    SearchGate gate;  // outlives the searcher, which stops its search
    Bytes data(4096, 0x11);
    data[100] = 0x22;
    Searcher searcher(data);
    // The first search is held running when the second starts, and is
    // stopped without announcing.
    searcher.worker.findText(QStringLiteral("33 44"));
    ASSERT_TRUE(gate.WaitHeld(1));
    // Started while the first search is held, so starting has to stop that one without help from
    // the gate.
    searcher.worker.findInteger(QStringLiteral("22"));
    ASSERT_TRUE(gate.WaitHeld(2));
    gate.open = true;
    ASSERT_TRUE(searcher.Wait());
    ASSERT_TRUE(DeliverSearchNews());  // all the first search left behind as well
    ASSERT_EQ(1u, searcher.announced.size());
    // The type tells the two searches apart, and shows that the one announcement belongs to the
    // second.
    EXPECT_EQ(FIND_TYPE_INTEGER, searcher.types[0]);
    EXPECT_EQ((Hits{{100, 1}}), searcher.announced[0]);

    // Stopped by the owner (closing the window) while it runs: nothing is
    // announced, and the next search starts from an empty collection.
    gate.open = false;
    searcher.worker.findText(QStringLiteral("33 44"));
    ASSERT_TRUE(gate.WaitHeld(3));
    EXPECT_TRUE(searcher.worker.isRunning());
    searcher.worker.stopAndWait();
    EXPECT_FALSE(searcher.worker.isRunning());
    ASSERT_TRUE(DeliverSearchNews());
    EXPECT_EQ(1u, searcher.announced.size());
    gate.open = true;
    // 11 and 22 have no bit in common, so of all the bytes just the one at 100 matches this mask.
    searcher.worker.findMask(QStringLiteral("22"));
    ASSERT_TRUE(searcher.Wait(2));
    EXPECT_EQ((Hits{{100, 1}}), searcher.announced[1]);
}

TEST(FindWorker, StopsAtTheHitLimitAndSaysSo)
{
    // Drops lines traced earlier, so that the count below covers this search alone.
    ClearTraceLines();
    Searcher searcher(Bytes(FindWorker::maximumHits + 1000, 0));
    searcher.worker.findText(QStringLiteral("00"));
    ASSERT_TRUE(searcher.Wait());
    // Refers into the announced vector, which may move its elements when the next search is
    // recorded, so it is not to be used after that.
    const Hits &hits = searcher.announced[0];
    ASSERT_EQ((size_t)FindWorker::maximumHits, hits.size());
    // Each zero byte is a hit of length 1, so the last one kept stands at the limit minus one,
    // 999999.
    EXPECT_EQ((std::pair<uint64, uint64>(FindWorker::maximumHits - 1, 1)), hits.back());
    EXPECT_TRUE(searcher.worker.hitLimitReached());
    // The number is written out, so changing maximumHits means changing this text as well.
    EXPECT_EQ(1, CountTraceLines("The search stopped at 1000000 hits"));
    // The counts came as whole percents went by, never decreasing.
    EXPECT_TRUE(std::is_sorted(searcher.counts.begin(), searcher.counts.end()));
    EXPECT_TRUE(std::is_sorted(searcher.percents.begin(), searcher.percents.end()));

    // The array holds only zeros, so this search finds nothing and must clear the limit flag of
    // the one before.
    searcher.worker.findText(QStringLiteral("01"));
    ASSERT_TRUE(searcher.Wait(2));
    EXPECT_FALSE(searcher.worker.hitLimitReached());
}

TEST(FindWorker, WithoutAByteArrayTheSearchEndsEmpty)
{
    // No array is set. The search must still end with one announcement, so that whoever waits for
    // it is not left waiting, and the invalid parameter is traced once.
    FindWorker worker;
    int announcements = 0;
    QObject::connect(&worker, &FindWorker::sigFindResultsReady, [&](HSORTCOL hits, FIND_TYPE) {
        EXPECT_TRUE(HitsOf(hits).empty());
        announcements++;
    });
    ClearTraceLines();
    worker.findText(QStringLiteral("41"));
    QElapsedTimer timer;
    timer.start();
    while (announcements == 0 && timer.elapsed() < 5000) QTest::qWait(2);
    EXPECT_EQ(1, announcements);
    EXPECT_EQ(1, CountTraceLines("Invalid Parameter"));
}

TEST(FindWorker, FindsAPatternPastFourGibInASixGibSparseFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = dir.filePath(QStringLiteral("sparse.bin")).toUtf8();
    const uint64 size = 6ull << 30;
    // This is 4294979641. Cut to 32 bits it would be 12345, so a position narrowed anywhere on the
    // way shows up as a wrong hit.
    const uint64 at = (4ull << 30) + 12345;
    const int descriptor = open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0);
    // Extends the file with a hole that reads as zeros, so on a file system with sparse files it
    // takes hardly any disk space.
    ASSERT_EQ(0, ftruncate(descriptor, (off_t)size));
    ASSERT_EQ(4, pwrite(descriptor, "\xDE\xAD\xBE\xEF", 4, (off_t)at));
    close(descriptor);

    HBYTEARRAY array = nullptr;
    HBYTESTORAGE storage = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMappedFile(&storage, path.constData(), 1));
    ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
    // Only this handle is given up; the array goes on using the mapped storage in the search
    // below.
    ByteStorageDestroy(storage);
    {
        // The block ends the Searcher, and with it the array, before the file is removed.
        Searcher searcher(array);
        searcher.worker.findText(QStringLiteral("DE AD BE EF"));
        // Reading 6 GiB under the sanitizers on two busy cores takes minutes.
        ASSERT_TRUE(searcher.Wait(1, 900000));
        EXPECT_EQ((Hits{{at, 4}}), searcher.announced[0]);
        ASSERT_FALSE(searcher.percents.empty());
        // The last progress reported is 99, not 100: the end of a search is told by its
        // announcement.
        EXPECT_EQ(99, searcher.percents.back());
        EXPECT_EQ(1, searcher.counts.back());
    }
    EXPECT_TRUE(QFile::remove(QString::fromUtf8(path)));
}

}  // namespace
