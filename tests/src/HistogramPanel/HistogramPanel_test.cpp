/*
 * Checks the histogram panel from the outside, through its table, its drawn chart, its status bar
 * and its counters. Open builds the byte array, shows the panel, looks up the child widgets by
 * object name and then hands the array over inside Count, which waits until the count has ended.
 * Edits also have to run inside Count, as a read before that could see the old numbers. After
 * that, Column, Chart and MoveTo read the result in the GUI thread. The fixture owns both panel
 * and array.
 */
#include <algorithm>

#include <QAction>
#include <QLabel>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "HistogramPanel.h"
#include "panel_test_support.h"

namespace {

class HistogramPanelTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The panel goes first, so it never outlives the array it was given. Deleting a null panel
        // does nothing, which covers an Open that stopped early.
        delete panel;
        if (array)
            ByteArrayDestroy(array);
    }

    // Shows the panel and counts the bytes.
    void Open(const std::vector<uint8> &bytes, std::vector<size_t> pieces = {}, const QString &title = QString())
    {
        array = MakeByteArray(bytes, pieces);
        ASSERT_NE(array, nullptr);
        panel = new HistogramPanel(title, nullptr);
        panel->show();
        QCoreApplication::processEvents();
        table = panel->findChild<QTableWidget *>("tableWidget");
        label = panel->findChild<QLabel *>("labelHistogram");
        status = panel->findChild<QStatusBar *>("statusbar");
        Count([&] { panel->setByteArray(array); });
    }

    // Runs the step and waits until the count it starts reached the GUI.
    void Count(const std::function<void()> &step)
    {
        // The spy exists before the step runs, so a count that finishes at once is still seen.
        EmissionCounter spy(panel, &HistogramPanel::signalHistogramUpdate);
        step();
        ASSERT_TRUE(WaitUntil([&] { return spy.count() > 0 && !panel->isCounting(); }));
        QCoreApplication::processEvents();
    }

    QStringList Column(int column) const
    {
        QStringList texts;
        for (int row = 0; row < table->rowCount(); row++)
            texts << table->item(row, column)->text();
        return texts;
    }

    void MoveTo(int x)
    {
        // The event is delivered directly, so the status message can be read as soon as this
        // returns.
        QMouseEvent move(QEvent::MouseMove, QPointF(x, 50), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(label, &move);
    }

    QImage Chart() const { return label->pixmap(Qt::ReturnByValue).toImage(); }

    HBYTEARRAY array = nullptr;
    HistogramPanel *panel = nullptr;
    QTableWidget *table = nullptr;
    QLabel *label = nullptr;
    QStatusBar *status = nullptr;
};

TEST_F(HistogramPanelTest, CountsEqualARecountAcrossPiecesAndChunks)
{
    // Pieces of 3, 10485760 and 77 bytes put borders at 3, 10485763 and 10485840, away from round
    // offsets. The 0xFF marks, 4099 bytes apart, add a value the pattern lacks: 251 + 1 = 252
    // rows.
    std::vector<uint8> bytes = PatternBytes(23 * 1048576 + 5);
    for (size_t i = 0; i < bytes.size(); i += 4099)
        bytes[i] = 0xFF;
    Open(bytes, {3, 10485760, 77});
    std::array<uint64, 256> recount{};
    for (uint8 byte : bytes)
        recount[byte]++;
    EXPECT_EQ(panel->counters(), recount);
    EXPECT_EQ(table->rowCount(), 252);   // 0 to 250 and 0xFF
}

TEST_F(HistogramPanelTest, OneRepeatedByte)
{
    Open(std::vector<uint8>(1000, 0x41), {}, "abc");
    EXPECT_EQ(panel->windowTitle(), "abc - Histogram");
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(Column(0), QStringList{"41"});
    EXPECT_EQ(Column(1), QStringList{"65"});
    EXPECT_EQ(Column(2), QStringList{"0101"});
    EXPECT_EQ(Column(3), QStringList{"A"});
    EXPECT_EQ(Column(4), QStringList{"1000"});
    EXPECT_EQ(Column(5), QStringList{"100.000%"});

    // One full-height bar at 0x41, one-pixel bars elsewhere.
    const QImage chart = Chart();
    // The division rounds up: a label 562 wide leaves 512 and gives 2 pixels a bar, one of 563
    // leaves 513 and gives 3. Bars start at x = 30 and stand on row height - 21.
    const int height = label->height(), barWidth = (label->width() - 50 + 255) / 256;
    const QRgb blue = QColor(Qt::blue).rgb();
    EXPECT_EQ(chart.size(), label->size());
    EXPECT_EQ(chart.pixel(30 + 0x41 * barWidth, 21), blue);
    EXPECT_EQ(chart.pixel(30 + 0x41 * barWidth, height - 21), blue);
    EXPECT_EQ(chart.pixel(30 + 0x40 * barWidth, height - 21), blue);
    EXPECT_NE(chart.pixel(30 + 0x40 * barWidth, height - 22), blue);
}

TEST_F(HistogramPanelTest, ColumnsSortByNumberNotText)
{
    // As text the counts would sort as 10, 100, 9 and the hex values as 10, 2, f.
    std::vector<uint8> bytes;
    bytes.insert(bytes.end(), 9, 0x0F);
    bytes.insert(bytes.end(), 10, 0x10);
    bytes.insert(bytes.end(), 100, 0x02);
    Open(bytes);
    table->sortByColumn(4, Qt::AscendingOrder);
    EXPECT_EQ(Column(4), (QStringList{"9", "10", "100"}));
    table->sortByColumn(0, Qt::AscendingOrder);
    EXPECT_EQ(Column(0), (QStringList{"2", "f", "10"}));
    table->sortByColumn(5, Qt::DescendingOrder);
    EXPECT_EQ(Column(0), (QStringList{"2", "10", "f"}));
}

TEST_F(HistogramPanelTest, HighBytesShowAsLatin1Characters)
{
    Open({0x80, 0xE9, 0xFF});
    table->sortByColumn(1, Qt::AscendingOrder);
    EXPECT_EQ(Column(3), (QStringList{QString(QChar(0x80)), QString(QChar(0xE9)), QString(QChar(0xFF))}));
}

TEST_F(HistogramPanelTest, PointerReportsTheByteUnderIt)
{
    // 100 of 500 bytes are 0x00, hence 20.000%. The last two moves hit x positions beside the
    // bars, which leave the previous message standing.
    std::vector<uint8> bytes(400, 0x01);
    bytes.insert(bytes.end(), 100, 0x00);
    Open(bytes);
    const int barWidth = (label->width() - 50 + 255) / 256;
    MoveTo(31);
    EXPECT_EQ(status->currentMessage(), "Byte 0x00, 100, 20.000%");
    MoveTo(30 + barWidth);
    EXPECT_EQ(status->currentMessage(), "Byte 0x01, 400, 80.000%");
    MoveTo(label->width() - 20);
    EXPECT_EQ(status->currentMessage(), "Byte 0x01, 400, 80.000%");
    MoveTo(30);
    EXPECT_EQ(status->currentMessage(), "Byte 0x01, 400, 80.000%");
}

// Empty data: no rows, no bars, no division by zero.
TEST_F(HistogramPanelTest, EmptyDataShowsNothing)
{
    Open({});
    EXPECT_EQ(table->rowCount(), 0);
    const QImage chart = Chart();
    const int barWidth = (label->width() - 50 + 255) / 256;
    // Steps of 17 take in both ends, since 15 * 17 = 255. The row tested is the one where even an
    // absent byte has a pixel once there is data.
    for (int value = 0; value < 256; value += 17)
        EXPECT_NE(chart.pixel(30 + value * barWidth + barWidth / 2, label->height() - 21), QColor(Qt::blue).rgb());
    // The byte at x = 40 depends on the bar width, so only the end of the message is compared.
    MoveTo(40);
    EXPECT_TRUE(status->currentMessage().endsWith(", 0, 0.000%"));
}

TEST_F(HistogramPanelTest, FollowsEdits)
{
    Open(std::vector<uint8>(10, 0x00));
    const uint8 inserted[] = {0x07, 0x07};
    Count([&] { ASSERT_EQ(ByteArrayInsertBytes(array, 3, inserted, 2), RC_SUCCESS); });
    EXPECT_EQ(panel->counters()[0x07], 2u);
    EXPECT_EQ(panel->counters()[0x00], 10u);
    EXPECT_EQ(table->rowCount(), 2);
    // The range covers the 10 first bytes and the 2 inserted ones.
    const BYTEARRAYRANGE all = {0, 12};
    Count([&] { ASSERT_EQ(ByteArrayDeleteRange(array, &all), RC_SUCCESS); });
    EXPECT_EQ(table->rowCount(), 0);
}

TEST_F(HistogramPanelTest, ClosingUnchecksTheAction)
{
    Open({1});
    QAction action("Histogram", nullptr);
    action.setCheckable(true);
    action.setChecked(true);
    panel->setAction(&action);
    // Closing only hides the panel, so it is still there for the check and for TearDown.
    panel->close();
    EXPECT_FALSE(action.isChecked());
    EXPECT_TRUE(panel->isHidden());
}

}  // namespace
