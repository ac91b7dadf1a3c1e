#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "CodePageCmp.h"
#include "panel_test_support.h"

namespace {

class CodePageCmpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window = new CodePageCmp;
        window->show();
        text = window->findChild<QLineEdit *>("lineEditText");
        hex = window->findChild<QLineEdit *>("lineEditHex");
        encoding = window->findChild<QComboBox *>("comboBoxEncoding");
        table = window->findChild<QTableWidget *>("tableWidgetResults");
        ASSERT_TRUE(text && hex && encoding && table);
        ASSERT_GT(encoding->count(), 10);
        Settle();
    }
    void TearDown() override { delete window; }

    // Waits until no worker runs and the table shows again.
    void Settle()
    {
        ASSERT_TRUE(WaitUntil([&] {
            return !window->isBusy() && !table->isHidden();
        }));
        QCoreApplication::processEvents();
    }

    // The row of an encoding and a column's text in it.
    QString Cell(const QString &name, int column) const
    {
        for (int row = 0; row < table->rowCount(); row++)
            if (table->item(row, 0)->text() == name)
                return table->item(row, column) ? table->item(row, column)->text() : QString();
        return QStringLiteral("<no row>");
    }

    void Focus(QLineEdit *edit, bool in)
    {
        QFocusEvent event(in ? QEvent::FocusIn : QEvent::FocusOut);
        QCoreApplication::sendEvent(edit, &event);
    }

    CodePageCmp *window = nullptr;
    QLineEdit *text = nullptr;
    QLineEdit *hex = nullptr;
    QComboBox *encoding = nullptr;
    QTableWidget *table = nullptr;
};

TEST_F(CodePageCmpTest, FormListsEveryEncoding)
{
    EXPECT_EQ(window->windowTitle(), "Encoding Comparison");
    EXPECT_EQ(table->rowCount(), encoding->count());
    // ICU's EBCDIC code pages for Arabic and Hebrew have rows of their own.
    for (const char *name : {"IBM420", "IBM424", "IBM037", "UTF-8"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(Cell(name, 0), "<no row>");
        EXPECT_NE(encoding->findText(name), -1);
    }
    EXPECT_EQ(table->horizontalHeaderItem(3)->text(), "Hex representation");
    EXPECT_EQ(CodePageCmp::groupHex("414243"), "41 42 43 ");
    EXPECT_EQ(CodePageCmp::groupHex("41424"), "41 42 4");
}

TEST_F(CodePageCmpTest, TypedTextIsEncodedAndCompared)
{
    window->setEncoding("UTF-8");
    ASSERT_EQ(encoding->currentText(), "UTF-8");
    QTest::keyClicks(text, "ABC");
    EXPECT_EQ(hex->text(), "41 42 43 ");
    Settle();
    EXPECT_EQ(Cell("UTF-8", 3), "41 42 43 ");
    EXPECT_EQ(Cell("UTF-8", 2), "ABC");
    EXPECT_EQ(Cell("UTF-16BE", 3), "00 41 00 42 00 43 ");
}

TEST_F(CodePageCmpTest, HexFieldKeepsOnlyDigitsAndGroupsWhenLeft)
{
    window->setEncoding("UTF-8");
    hex->setFocus();
    Focus(hex, true);
    QTest::keyClicks(hex, "4x1g");
    EXPECT_EQ(hex->text(), "41");
    EXPECT_EQ(text->text(), "A");
    Focus(hex, false);
    EXPECT_EQ(hex->text(), "41 ");
    Focus(hex, true);
    EXPECT_EQ(hex->text(), "41");
    Settle();
    EXPECT_EQ(Cell("windows-1252", 2), "A");
}

TEST_F(CodePageCmpTest, ChangingTheEncodingConvertsTheLastEditedSide)
{
    window->setEncoding("UTF-8");
    QTest::keyClicks(text, "A");
    window->setEncoding("UTF-16BE");
    EXPECT_EQ(hex->text(), "00 41 ");
    Settle();

    Focus(hex, true);
    hex->clear();
    QTest::keyClicks(hex, "0042");
    EXPECT_EQ(text->text(), "B");
    window->setEncoding("windows-1252");
    // 00 decodes to a control character, shown as a blank.
    EXPECT_EQ(text->text(), " B");
    Settle();
}

// Bytes from a selection: the window shows them and ends up comparing them.
TEST_F(CodePageCmpTest, BytesFromOutsideAreDecodedAndCompared)
{
    window->setEncoding("UTF-8");
    const uint8 bytes[] = {0xC3, 0xA9, 0x21};
    window->setBytes(bytes, 3);
    EXPECT_EQ(text->text(), QString::fromUtf8("\xC3\xA9!"));
    Settle();
    EXPECT_EQ(Cell("UTF-8", 2), QString::fromUtf8("\xC3\xA9!"));
    EXPECT_EQ(Cell("windows-1252", 2), QString::fromUtf8("\xC3\x83\xC2\xA9!"));
    // The detector's confidence: UTF-8 is a candidate for these bytes, an
    // EBCDIC code page is not.
    EXPECT_GT(Cell("UTF-8", 1).toDouble(), 0.0);
    EXPECT_EQ(Cell("IBM037", 1), "0");
}

// Changes while the worker runs cancel it; one more run follows with the
// final contents, then the table shows again.
TEST_F(CodePageCmpTest, ChangesDuringARunEndInOneMoreRun)
{
    window->setEncoding("UTF-8");
    const int before = window->runsStarted();
    QTest::keyClicks(text, "abcdefgh");
    Settle();
    // The first keystroke starts a run that takes far longer than the
    // burst of keystrokes (no event is processed in between): the other
    // seven only ask for one more run.
    EXPECT_EQ(window->runsStarted() - before, 2);
    EXPECT_EQ(Cell("UTF-8", 3), "61 62 63 64 65 66 67 68 ");
    EXPECT_FALSE(table->isHidden());
}

// Bytes without a visible character show as blanks; editing the text
// around them changes only what the user typed, never those bytes.
TEST_F(CodePageCmpTest, TextEditsKeepTheBytesTheyDoNotTouch)
{
    struct Case {
        const char *encoding;
        std::vector<uint8> bytes;
        const char *keys;       // typed at the end of the text field
        int backspacesFirst;    // characters removed from the end before typing
        const char *hex;
    };
    const Case cases[] = {
        {"UTF-8", {0x7F}, "ABC", 0, "7F 41 42 43 "},
        {"UTF-8", {0x41, 0x00, 0x42}, "C", 0, "41 00 42 43 "},
        {"UTF-8", {0xC3, 0xA9, 0x7F, 0x41}, "", 1, "C3 A9 7F "},
        {"UTF-8", {0x7F, 0x41}, "Z", 1, "7F 5A "},
        {"windows-1252", {0x09, 0x80, 0x41}, "B", 0, "09 80 41 42 "},
        // The blank itself removed: its byte goes with it.
        {"UTF-8", {0x41, 0x7F}, "", 1, "41 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + c.keys);
        window->setEncoding(c.encoding);
        window->setBytes(c.bytes.data(), (int)c.bytes.size());
        Settle();
        text->setFocus();
        text->end(false);
        for (int i = 0; i < c.backspacesFirst; i++)
            QTest::keyClick(text, Qt::Key_Backspace);
        QTest::keyClicks(text, c.keys);
        EXPECT_EQ(hex->text(), c.hex);
        Settle();
    }
}

// In the middle too: typing between two invisible bytes keeps both.
TEST_F(CodePageCmpTest, TypingBetweenInvisibleBytesKeepsThem)
{
    window->setEncoding("UTF-8");
    const uint8 bytes[] = {0x01, 0x02};
    window->setBytes(bytes, 2);
    Settle();
    ASSERT_EQ(text->text(), "  ");
    text->setFocus();
    text->setCursorPosition(1);
    QTest::keyClicks(text, "x");
    EXPECT_EQ(hex->text(), "01 78 02 ");
    Settle();
}

TEST_F(CodePageCmpTest, EmptyInputGivesEmptyRows)
{
    window->setEncoding("UTF-8");
    QTest::keyClicks(text, "A");
    Settle();
    QTest::keyClick(text, Qt::Key_Backspace);
    Settle();
    EXPECT_EQ(hex->text(), "");
    EXPECT_EQ(Cell("UTF-8", 2), "");
    EXPECT_EQ(Cell("UTF-8", 3), "");
}

}  // namespace
