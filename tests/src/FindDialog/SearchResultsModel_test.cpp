#include <QAbstractItemModelTester>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QStyleOptionViewItem>

#include <gtest/gtest.h>

#include "FindResultItemDelegate.h"
#include "SearchResultsModel.h"
#include "findtesting.h"
#include "strutil.h"

namespace {

// A model over an array with the given hits moved in, checked by the tester.
struct Table
{
    Table(HBYTEARRAY held, FIND_TYPE type, const Hits &hits) : array(held)
    {
        model.setByteArray(array);
        model.setFindType(type);
        Set(hits);
    }
    ~Table() { ByteArrayDestroy(array); }
    void Set(const Hits &hits)
    {
        HSORTCOL source = FindResultCreateCollection();
        for (const auto &hit : hits) {
            FindResult *record = store.create(hit.first, hit.second);
            SortColAppend(source, &record->position, record);
        }
        model.setResults(source);
        int32 left = -1;
        SortColQueryCount(source, &left);
        EXPECT_EQ(0, left);  // moved, not copied
        SortColDestroy(source);
    }
    QString Cell(int row, int column) const { return model.data(model.index(row, column)).toString(); }

    HBYTEARRAY array;
    FindResultStore store;
    SearchResultsModel model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST(SearchResultsModel, ShowsNumberPositionAndTheHitsBytes)
{
    Bytes data(5000, 0x01);
    memcpy(&data[4096], "abc", 3);
    data[10] = 0x01;
    data[11] = 0x02;
    Table table(ArrayOf(data), FIND_TYPE_TEXT, {{4096, 3}});
    EXPECT_EQ(QStringLiteral("Number"), table.model.headerData(0, Qt::Horizontal).toString());
    EXPECT_EQ(QStringLiteral("Result"), table.model.headerData(2, Qt::Horizontal).toString());
    EXPECT_FALSE(table.model.headerData(0, Qt::Vertical).isValid());
    ASSERT_EQ(1, table.model.rowCount());
    EXPECT_EQ(QStringLiteral("1"), table.Cell(0, 0));
    EXPECT_EQ(QStringLiteral("1000"), table.Cell(0, 1));
    EXPECT_EQ(QStringLiteral("abc"), table.Cell(0, 2));
    EXPECT_EQ(4096u, table.model.positionAt(0));
    EXPECT_EQ(int(Qt::AlignRight | Qt::AlignVCenter), table.model.data(table.model.index(0, 1), Qt::TextAlignmentRole));

    // The find type and the encoding change how the same hits show.
    table.Set({{10, 2}, {4096, 3}});
    table.model.setFindType(FIND_TYPE_INTEGER);
    EXPECT_EQ(QStringLiteral("01 02 "), table.Cell(0, 2));
    EXPECT_EQ(QStringLiteral("61 62 63 "), table.Cell(1, 2));
    EXPECT_EQ(QStringLiteral("2"), table.Cell(1, 0));
    table.model.setFindType(0);  // as after an interrupted listing
    EXPECT_EQ(QString(), table.Cell(1, 2));
    table.model.setFindType(FIND_TYPE_TEXT);
    EXPECT_EQ(QStringLiteral("  "), table.Cell(0, 2));  // control bytes show as blanks

    // New results replace the old ones in the same collection.
    HSORTCOL hits = table.model.searchHits();
    table.Set({});
    EXPECT_EQ(0, table.model.rowCount());
    EXPECT_EQ(hits, table.model.searchHits());
    EXPECT_EQ(0u, table.model.positionAt(3));  // traced, not fatal
}

TEST(SearchResultsModel, PreviewsTheContextAroundAHit)
{
    // "0123456789" "abc" "xyz": the hit abc at 10.
    Table table(ArrayOf("0123456789abcxyz"), FIND_TYPE_TEXT, {{0, 3}, {10, 3}, {13, 3}});
    struct Case {
        int row;
        int part;
        int room;
        const char *expected;
    };
    const Case cases[] = {
        {1, 0, 4, "6789"}, {1, 1, 0, "abc"},   {1, 2, 2, "xy"},
        {0, 0, 4, ""},     {2, 2, 4, ""},      {1, 0, 40, "0123456789"},
        {1, 2, 40, "xyz"}, {1, 7, 4, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.row << " " << c.part << " " << c.room);
        EXPECT_EQ(QString::fromLatin1(c.expected), table.model.previewText(c.row, c.part, c.room));
    }
    table.model.setFindType(FIND_TYPE_MASK);  // three characters a byte
    EXPECT_EQ(QStringLiteral("38 39 "), table.model.previewText(1, 0, 8));
    table.model.setEncoding(QByteArray(STRING_ENCODING_UTF16));
    table.model.setFindType(FIND_TYPE_TEXT);
    // Room for 4 characters covers 4 / 2 bytes: the bytes 38 39, one UTF-16 unit.
    const QString context = table.model.previewText(1, 0, 4);
    ASSERT_EQ(1, context.size());
    EXPECT_EQ(0x3839, context.at(0).unicode());
}

// The leftmost x of a row's painted pixels in a cell of the given width.
int FirstInkX(const FindResultItemDelegate &delegate, const SearchResultsModel &model, int row, int width)
{
    QImage image(width + 20, 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(10, 0, width, 30);
    delegate.paint(&painter, option, model.index(row, 2));
    painter.end();
    for (int x = 0; x < image.width(); x++)
        for (int y = 0; y < image.height(); y++)
            if (image.pixel(x, y) != qRgb(255, 255, 255)) return x;
    return -1;
}

TEST(FindResultItemDelegate, LinesUpHitsOfEqualLength)
{
    // Hits of "WW" at 0 (no context before) and at 20 (context before):
    // the bold hit starts at the same x in both rows, after the context.
    Table table(ArrayOf("WWxxxxxxxxxxxxxxxxxxWWxxxxxxxxxxxxx"), FIND_TYPE_TEXT, {{0, 2}, {20, 2}});
    FindResultItemDelegate delegate;
    ASSERT_GT(delegate.normalCharacterWidth(), 0);
    const int width = 400;
    const int atStart = FirstInkX(delegate, table.model, 0, width);
    const int withContext = FirstInkX(delegate, table.model, 1, width);
    const int hitWidth = (int)(2 * delegate.boldCharacterWidth());
    const int before = ((int)((width - hitWidth) / delegate.normalCharacterWidth()) - 1) / 2;
    ASSERT_GT(atStart, 10);
    // The first row's ink is the hit, about "before" characters in.
    EXPECT_NEAR(10 + before * delegate.normalCharacterWidth(), atStart, delegate.normalCharacterWidth());
    // The second row starts with context, well left of the hit.
    EXPECT_LT(withContext, atStart - 5 * delegate.normalCharacterWidth());
    // A cell narrower than the hit draws it from the cell's left edge.
    EXPECT_NEAR(10, FirstInkX(delegate, table.model, 1, hitWidth - 2), 3);
}

}  // namespace
