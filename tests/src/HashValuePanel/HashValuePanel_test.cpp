#include <QStatusBar>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "HashValue.h"
#include "HashValuePanel.h"
#include "panel_test_support.h"
#include "qt_test_support.h"

namespace {

class HashValuePanelTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        delete panel;
        if (array)
            ByteArrayDestroy(array);
    }

    void Open(const std::vector<uint8> &bytes, std::vector<size_t> pieces = {})
    {
        array = MakeByteArray(bytes, pieces);
        ASSERT_NE(array, nullptr);
        panel = new HashValuePanel(array);
        table = panel->findChild<QTableWidget *>("tableWidgetHashValue");
        status = panel->findChild<QStatusBar *>("statusBar");
        ASSERT_NE(table, nullptr);
        ASSERT_NE(status, nullptr);
    }

    // setRange, then the values once they reached the table.
    QStringList Compute(BYTEARRAYPOS start, BYTEARRAYLENGTH length)
    {
        EmissionCounter spy(panel, &HashValuePanel::signalHashValueUpdate);
        panel->setRange(start, length);
        EXPECT_TRUE(WaitUntil([&] { return spy.count() > 0; }));
        QCoreApplication::processEvents();   // the queued slot
        return Values();
    }

    QStringList Values() const
    {
        QStringList values;
        for (int row = 0; row < table->rowCount(); row++)
            values << (table->item(row, 1) ? table->item(row, 1)->text() : QString());
        return values;
    }

    // The values of the bytes fed at once to fresh checksum objects.
    static QStringList Reference(const uint8 *data, size_t length)
    {
        QObject owner;
        QStringList values;
        for (HashValue *hash : HashValue::createAll(&owner)) {
            hash->init();
            hash->update(data, length);
            hash->finish();
            values << hash->value();
        }
        return values;
    }

    HBYTEARRAY array = nullptr;
    HashValuePanel *panel = nullptr;
    QTableWidget *table = nullptr;
    QStatusBar *status = nullptr;
};

TEST_F(HashValuePanelTest, FormShowsTheFifteenNames)
{
    Open(PatternBytes(10));
    EXPECT_EQ(panel->windowTitle(), "Checksums");
    ASSERT_EQ(table->rowCount(), 15);
    EXPECT_EQ(table->item(0, 0)->text(), "Adler32");
    EXPECT_EQ(table->item(14, 0)->text(), "XOR");
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Value");
}

// A fresh panel counts (0, 0) as computed: the first caret report is skipped.
TEST_F(HashValuePanelTest, FirstCaretAtZeroIsSkippedThenEmptyInputValuesShow)
{
    Open(PatternBytes(10));
    EmissionCounter spy(panel, &HashValuePanel::signalHashValueUpdate);
    panel->setRange(0, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(table->item(0, 1), nullptr);

    Compute(2, 3);
    const QStringList values = Compute(5, 0);
    EXPECT_EQ(status->currentMessage(), "Selected bytes: 0");
    EXPECT_EQ(values[0], "00000001");
    EXPECT_EQ(values[1], "00000000");
    EXPECT_EQ(values[3], "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(values[13], "0000");
    EXPECT_EQ(values[14], "00");
}

TEST_F(HashValuePanelTest, RangeAcrossPiecesEqualsTheBytesAtOnce)
{
    const std::vector<uint8> bytes = PatternBytes(5 * 1048576 + 17);
    // Pieces that end inside the computation's chunks.
    Open(bytes, {1000, 1048576, 3});
    const QStringList values = Compute(999, bytes.size() - 1000);
    EXPECT_EQ(status->currentMessage(), QString("Selected bytes: %1").arg(bytes.size() - 1000));
    EXPECT_EQ(values, Reference(bytes.data() + 999, bytes.size() - 1000));
}

TEST_F(HashValuePanelTest, SameRangeIsNotComputedAgainUnlessTheBytesChanged)
{
    std::vector<uint8> bytes = PatternBytes(100);
    Open(bytes);
    Compute(10, 20);
    status->showMessage("marker");
    EmissionCounter spy(panel, &HashValuePanel::signalHashValueUpdate);
    panel->setRange(10, 20);
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(status->currentMessage(), "marker");

    // An edit inside the range: the same range is computed again.
    const uint8 edited = 0xEE;
    const BYTEARRAYRANGE range = {15, 1};
    ASSERT_EQ(ByteArrayReplaceBytes(array, BYTEARRAY_CHANGE_REPLACE_BYTE, &range, &edited), RC_SUCCESS);
    bytes[15] = edited;
    EXPECT_EQ(Compute(10, 20), Reference(bytes.data() + 10, 20));
}

// A range beyond the data stops at the failing read; the values cover the
// chunks (4 MiB each) fed before it, and the failure is traced.
TEST_F(HashValuePanelTest, RangeBeyondTheDataIsTracedAndComputedSoFar)
{
    const std::vector<uint8> bytes = PatternBytes(9 * 1048576);
    Open(bytes);
    ClearTraceLines();
    const QStringList values = Compute(0, 12 * 1048576);
    EXPECT_GE(CountTraceLines("Out of Range"), 1);
    EXPECT_EQ(values, Reference(bytes.data(), 8 * 1048576));
}

// The computation runs on a worker: setRange returns at once, an edit stops
// the running computation, and a new request computes the edited bytes.
TEST_F(HashValuePanelTest, LongComputationRunsOnAWorkerAndAnEditStopsIt)
{
    // Each computation is held at its start until the test lets it go or it
    // is stopped.
    struct Gate : WorkerGate
    {
        Gate() { HashValuePanel::computationBegins = [this](const std::atomic<bool> &cancel) { pass(cancel); }; }
        ~Gate() { HashValuePanel::computationBegins = nullptr; }
    } gate;
    std::vector<uint8> bytes = PatternBytes(9 * 1048576);
    Open(bytes);
    EmissionCounter spy(panel, &HashValuePanel::signalHashValueUpdate);
    panel->setRange(0, bytes.size());
    ASSERT_TRUE(gate.WaitHeld(1));
    EXPECT_TRUE(panel->isBusy());
    const uint8 edited = 0x01;
    const BYTEARRAYRANGE range = {0, 1};
    ASSERT_EQ(ByteArrayReplaceBytes(array, BYTEARRAY_CHANGE_REPLACE_BYTE, &range, &edited), RC_SUCCESS);
    EXPECT_FALSE(panel->isBusy());
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 0);

    gate.open = true;
    bytes[0] = edited;
    EXPECT_EQ(Compute(0, bytes.size()), Reference(bytes.data(), bytes.size()));
}

}  // namespace
