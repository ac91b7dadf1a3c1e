/*
 * Exercises a panel that shows the bytes at a position of a byte array as fourteen types, big
 * endian in column 1 and little endian in column 2. A test opens the panel over a small array,
 * moves it with setPosition, then reads cells as text or sets them through the table's model. What
 * was written is read back from the array itself, not from the panel, and a change callback counts
 * the undoable edits. Refusals land in a scripted asker, where tests look up kind and text. A test
 * that opens several panels in turn has to tear the former one down and clear the shared pointers
 * itself.
 */
#include <QCheckBox>
#include <QHeaderView>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "DataPanel.h"
#include "panel_test_support.h"
#include "scripted_asker.h"

namespace {

// Counts the edits of an array: the whole-edit notifications (operation 1)
// before and after, so that one undoable edit shows as 1 and 1.
struct EditCounter {
    int started = 0;
    int ended = 0;
    // The array calls this before and after a change, so a finished edit raises both counters.
    // Other operations pass uncounted, and the smaller steps within an edit do not add to the
    // numbers.
    static RC Callback(HBYTEARRAY, void *userData, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION operation,
                       const BYTEARRAYRANGE *)
    {
        EditCounter *counter = static_cast<EditCounter *>(userData);
        if (operation == BYTEARRAY_OPERATION_EDIT)
            (before ? counter->started : counter->ended)++;
        return RC_SUCCESS;
    }
};

class DataPanelTest : public ::testing::Test
{
protected:
    // The panel goes first because it was built on the array's handle. The callback is removed
    // with the same function and user data it was registered with, while the array still exists.
    // With null pointers this does nothing, which the test that calls it by hand relies on.
    void TearDown() override
    {
        delete panel;
        if (array) {
            ByteArrayRemoveChangeCallback(array, &EditCounter::Callback, &edits);
            ByteArrayDestroy(array);
        }
    }

    // The counter is registered before the panel exists, so an edit made while the panel is being
    // built would show up too. Calling this twice without a TearDown between would lose the first
    // array and panel.
    void Open(const std::vector<uint8> &bytes)
    {
        array = MakeByteArray(bytes);
        ASSERT_NE(array, nullptr);
        ASSERT_EQ(ByteArrayAddChangeCallback(array, &EditCounter::Callback, &edits), RC_SUCCESS);
        panel = new DataPanel(array);
        table = panel->findChild<QTableWidget *>("tableWidget");
        ASSERT_NE(table, nullptr);
    }

    QString Text(int row, int column) const { return table->item(row, column)->text(); }

    // Types into a cell through the table's model, as the editor does.
    void Type(int row, int column, const QString &text)
    {
        // The model's setData does not look at the item's editable flag, so a test can also push
        // text into a cell that no editor would open.
        table->model()->setData(table->model()->index(row, column), text, Qt::EditRole);
    }

    // If the view cannot be made or read, the result is zero bytes of the array's length, which
    // differs from the expected data of the callers. The bytes are copied out before the view is
    // destroyed because data points into it.
    std::vector<uint8> Bytes() const
    {
        BYTEARRAYLENGTH length = 0;
        ByteArrayQueryLength(array, &length);
        HBYTEVIEW view = nullptr;
        std::vector<uint8> bytes(length);
        const uint8 *data = nullptr;
        const BYTEARRAYRANGE range = {0, length};
        if (ByteViewCreate(&view, array) == RC_SUCCESS && length > 0 && ByteViewAccess(view, &range, &data) == RC_SUCCESS)
            bytes.assign(data, data + length);
        ByteViewDestroy(view);
        return bytes;
    }

    HBYTEARRAY array = nullptr;
    DataPanel *panel = nullptr;
    QTableWidget *table = nullptr;
    EditCounter edits;
    ScriptedAsker asker;   // no refusal opens a real message box
};

// The values are the table's row numbers, U8 being 0 and BINARY 13, so the order here has to match
// the panel's rows. Loops from U8 to BINARY rely on there being no gaps.
enum Row { U8, S8, U16, S16, U32, S32, U64, S64, F16, F32, F64, RGB, CMYK, BINARY };

TEST_F(DataPanelTest, FormListsTheFourteenTypes)
{
    Open({1, 2});
    EXPECT_EQ(panel->windowTitle(), "Data Panel");
    // Asserted, not just expected: the rows read below would have no items in a shorter table.
    ASSERT_EQ(table->rowCount(), 14);
    EXPECT_EQ(Text(0, 0), "8 bit Unsigned Integer");
    EXPECT_EQ(Text(11, 0), "24 bit RGB");
    EXPECT_EQ(Text(13, 0), "Binary");
    EXPECT_EQ(table->horizontalHeaderItem(2)->text(), "Value (Little Endian)");
    EXPECT_EQ(panel->findChild<QCheckBox *>("checkBoxSelectedData")->text(), "Use only selected data");
}

TEST_F(DataPanelTest, ValuesInBothByteOrders)
{
    // Read big endian, these eight bytes are the double 1.0. Little endian, the first two give
    // 0xF03F = 61503, or 61503 - 65536 = -4033 when signed. As a half float 0x3FF0 is 1 +
    // 1008/1024 = 1.984375, and 0xF03F is -(8192 + 504) = -8696.
    Open({0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    panel->setPosition(0, 0);
    struct Case { Row row; const char *big; const char *little; };
    const Case cases[] = {
        {U8, "63", "63"},
        {S8, "63", "63"},
        {U16, "16368", "61503"},
        {S16, "16368", "-4033"},
        {U32, "1072693248", "61503"},
        {S32, "1072693248", "61503"},
        {U64, "4607182418800017408", "61503"},
        {S64, "4607182418800017408", "61503"},
        {F16, "1.984375", "-8696.000000"},
        {F32, "1.875000", "0.000000"},
        {F64, "1.000000", "0.000000"},
        {RGB, "3FF000", "00F03F"},
        {CMYK, "3FF00000", "0000F03F"},
        {BINARY, "3F F0 00 00 00 00 00 00", "3F F0 00 00 00 00 00 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Text(c.row, 0).toStdString());
        EXPECT_EQ(Text(c.row, 1), c.big);
        EXPECT_EQ(Text(c.row, 2), c.little);
    }
    // Numbers are aligned right, while the Binary row, a run of bytes and not a number, is aligned
    // left.
    EXPECT_EQ(table->item(U8, 1)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_EQ(table->item(BINARY, 1)->textAlignment(), int(Qt::AlignLeft | Qt::AlignVCenter));
}

TEST_F(DataPanelTest, OnlyValuesThatFitTheRemainingBytesShow)
{
    Open(PatternBytes(10));
    // Three bytes left.
    panel->setPosition(7, 0);
    for (int row = U8; row <= BINARY; row++) {
        SCOPED_TRACE(row);
        // With three bytes left the one and two byte types and the three byte RGB fit, but CMYK
        // needs four. Binary has no fixed size and shows whatever is left.
        const bool fits = row == U8 || row == S8 || row == U16 || row == S16 || row == F16 || row == RGB ||
                          row == BINARY;
        EXPECT_EQ(Text(row, 1).isEmpty(), !fits);
        EXPECT_EQ(Text(row, 2).isEmpty(), !fits);
    }
    EXPECT_EQ(Text(BINARY, 1), "07 08 09");

    // At the end nothing is left: every cell empty, black on white.
    panel->setPosition(10, 0);
    // At position 7 the RGB cells had a colour of their own, so this also checks that an emptied
    // cell loses its old background.
    for (int row = U8; row <= BINARY; row++) {
        EXPECT_TRUE(Text(row, 1).isEmpty());
        EXPECT_EQ(table->item(row, 2)->foreground().color(), QColor(Qt::black));
        EXPECT_EQ(table->item(row, 2)->background().color(), QColor(Qt::white));
    }
    // A position beyond the data (it shrank) shows nothing and reads nothing.
    panel->setPosition(50, 0);
    EXPECT_TRUE(Text(U8, 1).isEmpty());
}

TEST_F(DataPanelTest, UseOnlySelectedData)
{
    Open(PatternBytes(20));
    panel->setPosition(4, 0);
    QCheckBox *check = panel->findChild<QCheckBox *>("checkBoxSelectedData");
    // The selection length, the second argument of setPosition, is still 0, so even the one byte
    // types and Binary have nothing to show.
    check->setChecked(true);
    for (int row = U8; row <= BINARY; row++)
        EXPECT_TRUE(Text(row, 1).isEmpty());
    // Two selected bytes limit the types as two remaining bytes would: 04 05 is 4 * 256 + 5 =
    // 1029, while the four byte U32 stays empty although the array goes on.
    panel->setPosition(4, 2);
    EXPECT_EQ(Text(U16, 1), "1029");   // 04 05
    EXPECT_EQ(Text(BINARY, 2), "04 05");
    EXPECT_FALSE(Text(F16, 1).isEmpty());
    EXPECT_TRUE(Text(U32, 1).isEmpty());
    EXPECT_TRUE(Text(RGB, 1).isEmpty());
    // Clearing the box has to refresh the cells by itself, as no setPosition follows. U32 then
    // reads past the two selected bytes.
    check->setChecked(false);
    EXPECT_EQ(Text(U32, 1), "67438087");   // 04 05 06 07
}

TEST_F(DataPanelTest, ColoursShowThemselvesWithReadableText)
{
    Open({0x01, 0x02, 0x03, 0xF0, 0xF0, 0xF0, 0x00});
    panel->setPosition(0, 0);
    EXPECT_EQ(Text(RGB, 1), "010203");
    EXPECT_EQ(Text(RGB, 2), "030201");
    // The background follows the byte order of its column, so the same three bytes give two
    // different colours. The text turns white on this dark one and black on the light F0F0F0
    // below.
    EXPECT_EQ(table->item(RGB, 1)->background().color(), QColor(1, 2, 3));
    EXPECT_EQ(table->item(RGB, 2)->background().color(), QColor(3, 2, 1));
    EXPECT_EQ(table->item(RGB, 1)->foreground().color(), QColor(Qt::white));
    panel->setPosition(3, 0);
    EXPECT_EQ(table->item(RGB, 1)->foreground().color(), QColor(Qt::black));
    EXPECT_EQ(Text(CMYK, 1), "F0F0F000");
    EXPECT_EQ(table->item(CMYK, 1)->background().color(), QColor::fromCmyk(0xF0, 0xF0, 0xF0, 0x00));
}

// Each accepted value is one edit of the array (one undo step), written
// exactly; a value outside the cell's range is refused with a message; a text
// that is no expression and a colour of too few bytes leave the bytes alone
// without one.
TEST_F(DataPanelTest, TypedValuesAreWrittenAsOneEdit)
{
    struct Case { Row row; int column; const char *text; std::vector<uint8> bytes; bool message; };
    const std::vector<uint8> none;
    const Case cases[] = {
        {U8, 1, "65", {0x41}, false},
        {U8, 2, "64+1", {0x41}, false},
        {U8, 1, " 0x41 ", {0x41}, false},
        {S8, 1, "-1", {0xFF}, false},
        {U16, 1, "4660", {0x12, 0x34}, false},
        {U16, 2, "4660", {0x34, 0x12}, false},
        {S32, 2, "-2", {0xFE, 0xFF, 0xFF, 0xFF}, false},
        {S32, 1, "7/2", {0, 0, 0, 3}, false},
        {U64, 1, "18446744073709551615", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        // Above 2^53 whole numbers stay exact: no rounding to an even neighbour.
        {U64, 1, "9007199254740993", {0x00, 0x20, 0, 0, 0, 0, 0, 0x01}, false},
        {U64, 2, "18446744073709551613", {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {S64, 1, "9223372036854775807", {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {S64, 1, "-9223372036854775807", {0x80, 0, 0, 0, 0, 0, 0, 0x01}, false},
        {S64, 1, "-9223372036854775808", {0x80, 0, 0, 0, 0, 0, 0, 0}, false},
        {S64, 2, "0x123456789ABCDEF1", {0xF1, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}, false},
        {F16, 2, "1", {0x00, 0x3C}, false},
        {F32, 1, "1.5", {0x3F, 0xC0, 0x00, 0x00}, false},
        {F64, 1, "-2", {0xC0, 0, 0, 0, 0, 0, 0, 0}, false},
        {RGB, 1, "A0B0C0", {0xA0, 0xB0, 0xC0}, false},
        {RGB, 2, "#A0B0C0", {0xC0, 0xB0, 0xA0}, false},
        {CMYK, 2, "01020304", {0x04, 0x03, 0x02, 0x01}, false},
        // Outside the range: refused with a message.
        {U8, 1, "256", none, true},
        {U8, 1, "-1", none, true},
        {U8, 1, "0-1", none, true},
        {S8, 2, "128", none, true},
        {S8, 2, "-129", none, true},
        {U16, 1, "65536", none, true},
        {U64, 1, "18446744073709551616", none, true},
        {U64, 1, "99999999999999999999999", none, true},
        {S64, 1, "9223372036854775808", none, true},
        {S64, 1, "-9223372036854775809", none, true},
        // An expression's result past 2^53 would be rounded: refused.
        {U64, 1, "2^60+1", none, true},
        {F16, 1, "70000", none, true},
        {F32, 1, "10^39", none, true},
        // No expression, too few or too many colour bytes: nothing, no message.
        {U32, 1, "4 +", none, false},
        {U32, 1, "for(0,1,1,1)", none, false},  // a loop that never ends holds nothing
        {RGB, 1, "1234", none, false},
        {RGB, 1, "01020304", none, false},
        {CMYK, 1, "010203", none, false},
        {BINARY, 1, "00", none, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + " " + std::to_string(c.column) + " " + c.text);
        // Ten bytes with the position at 2 leave exactly eight, enough for the 64 bit types. The
        // filler 0x55 makes a write that goes too far or to the wrong place visible.
        const std::vector<uint8> before(10, 0x55);
        Open(before);
        panel->setPosition(2, 0);
        // The asker outlives a single case, so messages of the case before must not be counted
        // here.
        asker.asked.clear();
        Type(c.row, c.column, c.text);
        std::vector<uint8> after = before;
        // For a refused text the list is empty, nothing is copied, and the array must equal its
        // former content.
        std::copy(c.bytes.begin(), c.bytes.end(), after.begin() + 2);
        EXPECT_EQ(Bytes(), after);
        const int expectedEdits = c.bytes.empty() ? 0 : 1;
        EXPECT_EQ(edits.started, expectedEdits);
        EXPECT_EQ(edits.ended, expectedEdits);
        // Asserted because the checks below index the first message.
        ASSERT_EQ(asker.asked.size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(asker.asked[0].kind, Asker::Warning);
            EXPECT_TRUE(asker.asked[0].text.contains(c.text)) << asker.asked[0].text.toStdString();
        }
        // The cell shows what is read back, not the typed text.
        panel->setPosition(2, 0);
        // The accepted U8 texts 65, 64+1 and 0x41 with spaces are different spellings of the byte
        // 0x41, so they all read back as 65.
        if (!c.bytes.empty() && c.row == U8) {
            EXPECT_EQ(Text(U8, 1), "65");
        }
        // Each case needs a fresh array and panel. The pointers are cleared afterwards, or the
        // framework's own TearDown would free the last pair again. The counters are reset because
        // the next case expects to start from zero.
        TearDown();
        panel = nullptr;
        array = nullptr;
        edits = EditCounter();
    }
}

// The refusal names the cell's range.
TEST_F(DataPanelTest, RefusalSaysTheRange)
{
    Open(PatternBytes(10));
    panel->setPosition(0, 0);
    // 40000 would fit an unsigned 16 bit value but lies above the signed maximum of 32767.
    Type(S16, 1, "40000");
    ASSERT_EQ(asker.asked.size(), 1u);
    EXPECT_TRUE(asker.asked[0].text.contains("16 bit Signed Integer (-32768 to 32767)"))
        << asker.asked[0].text.toStdString();
    EXPECT_EQ(Bytes(), PatternBytes(10));
}

// Too few bytes left for the value: nothing is written.
TEST_F(DataPanelTest, NoWriteWhereTheValueDoesNotFit)
{
    Open(PatternBytes(6));
    // Two bytes are left, but U32 needs four and RGB three. The count of started edits must stay
    // 0, so not even an edit without effect may reach the undo history.
    panel->setPosition(4, 0);
    Type(U32, 1, "1");
    Type(RGB, 1, "010203");
    EXPECT_EQ(Bytes(), PatternBytes(6));
    EXPECT_EQ(edits.started, 0);
}

TEST_F(DataPanelTest, BinaryCellsAreNotEditable)
{
    Open(PatternBytes(4));
    // The flag keeps an editor from opening on the cell. The row of BINARY in the typed values
    // test covers the other way in, through the model.
    EXPECT_FALSE(table->item(BINARY, 1)->flags() & Qt::ItemIsEditable);
    EXPECT_TRUE(table->item(U8, 1)->flags() & Qt::ItemIsEditable);
}

TEST_F(DataPanelTest, ResizeSplitsTheValueColumns)
{
    Open(PatternBytes(4));
    panel->resize(800, 400);
    panel->show();
    // The widths are worked out from the table's real size, so the show and resize events have to
    // be delivered first.
    QCoreApplication::processEvents();
    // The name column keeps its width and the rest is halved, rounded down.
    EXPECT_EQ(table->columnWidth(1), (table->width() - table->columnWidth(0)) / 2);
}

}  // namespace
