/*
 * Drives a FindDialog over small byte arrays as a user would, typing into its fields, switching
 * formats and tabs, and checks what it converts, finds and shows. The usual path is Open, then
 * typed keys, then Settle, then a look at the results model through Listed and at the count label.
 * Settle has to come before results are read, because a worker runs the search and its news is
 * delivered later. Tests about stopping use a SearchGate to hold a search running at a known
 * point. Typed keys are added to the text already in a field, so expected values follow from the
 * whole text.
 */
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QTableView>

#include <gtest/gtest.h>

#include "FindDialog.h"
#include "KorHexEditor.h"
#include "SearchResultsModel.h"
#include "findtesting.h"
#include "strutil.h"

namespace {

// Owns one array, the dialog searching it and a checker on the dialog's results model. Each later
// one depends on the one before, so they are built in that order and released in reverse.
class Dialog : public ::testing::Test
{
protected:
    // Does not release an earlier array, so a test that opens twice must call TearDown in between.
    void Open(const Bytes &bytes)
    {
        array = ArrayOf(bytes);
        dialog.reset(new FindDialog);
        dialog->setByteArray(array);
        // With ISO 8859-1 one byte is one character, which the tests comparing text and hex fields
        // count on.
        dialog->setEncoding(QString::fromLatin1(STRING_ENCODING_LATIN1));
        // In Fatal mode a model that breaks the item model rules, for example by wrong row
        // signals, ends the run at that point.
        tester.reset(new QAbstractItemModelTester(dialog->resultsModel(),
                                                  QAbstractItemModelTester::FailureReportingMode::Fatal));
    }
    // Can be called by hand to start afresh, but Open must follow: the array handle keeps its old
    // value, and the framework's own call at the end would destroy it again.
    void TearDown() override
    {
        tester.reset();
        dialog.reset();
        // The handle is still null when a test tears down before its first Open.
        if (array) ByteArrayDestroy(array);
    }
    // Looks a widget up by object name and type. Both must match the dialog's own, since findChild
    // gives null otherwise and the callers use the result at once.
    template <typename T> T *Child(const char *name) { return dialog->findChild<T *>(QString::fromLatin1(name)); }
    QLineEdit *Edit(const char *name) { return Child<QLineEdit>(name); }
    QComboBox *Combo(const char *name) { return Child<QComboBox>(name); }
    // Until the last search has ended and its announcement was handled.
    void Settle() { ASSERT_TRUE(DeliverSearchNews()); }
    // The listed hits' positions.
    std::vector<uint64> Listed()
    {
        // Kept in row order, so comparing with a list also checks the order of the rows.
        std::vector<uint64> positions;
        for (int row = 0; row < dialog->resultsModel()->rowCount(); row++)
            positions.push_back(dialog->resultsModel()->positionAt(row));
        return positions;
    }
    QString Count() { return Child<QLabel>("labelSearchResultsCount")->text(); }

    HBYTEARRAY array = nullptr;
    std::unique_ptr<FindDialog> dialog;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(Dialog, TypingAnIntegerWidensItsFormatAndSearchesItsBytes)
{
    // One burst of keys and what the fields must show after it. The bursts add up: "1", "0", "0",
    // "0" stands for 1, 10, 100 and 1000.
    struct Step {
        const char *keys;
        const char *hex;
        const char *width;
        const char *sign;
    };
    // The width, sign and order are combo box indexes set before typing: width 0 is 8 bits and 1
    // is 16 bits, sign 1 is signed, order 1 is little endian.
    struct Case {
        const char *what;
        int width;
        int sign;
        int order;
        std::vector<Step> steps;
    };
    // A format widens when the value no longer fits: 100 is 64 in one byte, while 1000 passes 255
    // and becomes 03 E8 in two. Signed 700 passes 127 and takes 16 bits, 70000 passes 32767 and
    // takes 32. A lone minus is no number yet, so it gives 00 and leaves the sign setting; "-1"
    // turns it to signed and gives FF.
    const Case cases[] = {
        {"unsigned, big endian", 0, 0, 0,
         {{"1", "01", "8 Bit", "Unsigned"}, {"0", "0A", "8 Bit", "Unsigned"}, {"0", "64", "8 Bit", "Unsigned"},
          {"0", "03 E8", "16 Bit", "Unsigned"}}},
        {"a minus makes it signed", 0, 0, 0, {{"-", "00", "8 Bit", "Unsigned"}, {"1", "FF", "8 Bit", "Signed"}}},
        {"signed widens through 16 to 32 bits", 0, 1, 0,
         {{"70", "46", "8 Bit", "Signed"}, {"0", "02 BC", "16 Bit", "Signed"}, {"00", "00 01 11 70", "32 Bit", "Signed"}}},
        {"little endian", 1, 0, 1, {{"1000", "E8 03", "16 Bit", "Unsigned"}}},
        {"beyond 32 bits is searched as 64", 0, 0, 0,
         {{"5000000000", "00 00 00 01 2A 05 F2 00", "64 Bit", "Unsigned"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The dialog changes its own format as values widen, so each case needs a new one. On the
        // first pass there is nothing to release.
        TearDown();
        Open(Bytes{0x03, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x01, 0x2A, 0x05, 0xF2, 0x00});
        Combo("comboBoxIntegerFormatBit")->setCurrentIndex(c.width);
        Combo("comboBoxIntegerFormatSign")->setCurrentIndex(c.sign);
        Combo("comboBoxIntegerFormatEndianness")->setCurrentIndex(c.order);
        for (const Step &step : c.steps) {
            SCOPED_TRACE(step.keys);
            QTest::keyClicks(Edit("lineEditIntegerValue"), QString::fromLatin1(step.keys));
            EXPECT_EQ(QString::fromLatin1(step.hex), Edit("lineEditIntegerHex")->text());
            EXPECT_EQ(QString::fromLatin1(step.width), Combo("comboBoxIntegerFormatBit")->currentText());
            EXPECT_EQ(QString::fromLatin1(step.sign), Combo("comboBoxIntegerFormatSign")->currentText());
        }
    }
    // The last case's eight bytes are found where they stand.
    Settle();
    // The eight bytes of 5000000000 start at position 3 and end with the last byte of the array,
    // so this also covers a hit at the very end.
    EXPECT_EQ((std::vector<uint64>{3}), Listed());
    EXPECT_EQ(QStringLiteral("1"), Count());
    // Column 2 shows an integer hit's bytes in lower case with a blank after each, unlike the
    // upper case of the edit field.
    EXPECT_EQ(QStringLiteral("00 00 00 01 2a 05 f2 00 "),
              dialog->resultsModel()->data(dialog->resultsModel()->index(0, 2)).toString());
}

TEST_F(Dialog, HexEditsConvertBackWithTheFormat)
{
    Open(Bytes{0xFF, 0xFE});
    // Index 1 is 16 bits, the width the four typed digits fill.
    Combo("comboBoxIntegerFormatBit")->setCurrentIndex(1);
    QTest::keyClicks(Edit("lineEditIntegerHex"), QStringLiteral("FFFE"));
    EXPECT_EQ(QStringLiteral("65534"), Edit("lineEditIntegerValue")->text());
    EXPECT_EQ(QStringLiteral("16 Bit"), Combo("comboBoxIntegerFormatBit")->currentText());
    // The hex is now the master: a format change rereads the value from it.
    Combo("comboBoxIntegerFormatSign")->setCurrentIndex(1);
    // The same bytes read as signed 16 bits: 65534 - 65536 = -2. The hex must stay as typed, which
    // the next check covers.
    EXPECT_EQ(QStringLiteral("-2"), Edit("lineEditIntegerValue")->text());
    EXPECT_EQ(QStringLiteral("FFFE"), Edit("lineEditIntegerHex")->text());
    Settle();
    EXPECT_EQ((std::vector<uint64>{0}), Listed());
}

TEST_F(Dialog, FloatValuesBecomeTheirBytesInEachWidth)
{
    // Holds 1.0 twice, big endian: as a 16 bit float, 3C 00, at position 1 and as a 32 bit float,
    // 3F 80 00 00, at position 3. The position found thus tells which width was searched.
    Open(Bytes{0x00, 0x3C, 0x00, 0x3F, 0x80, 0x00, 0x00, 0x01});
    Combo("comboBoxFloatFormatBit")->setCurrentIndex(1);
    QTest::keyClicks(Edit("lineEditFloatValue"), QStringLiteral("1"));
    EXPECT_EQ(QStringLiteral("3F 80 00 00"), Edit("lineEditFloatHex")->text());
    Settle();
    EXPECT_EQ((std::vector<uint64>{3}), Listed());
    // No key is typed here: the format change alone must convert the value again and start a new
    // search.
    Combo("comboBoxFloatFormatBit")->setCurrentIndex(0);
    EXPECT_EQ(QStringLiteral("3C 00"), Edit("lineEditFloatHex")->text());
    Settle();
    EXPECT_EQ((std::vector<uint64>{1}), Listed());
    QTest::keyClicks(Edit("lineEditFloatValue"), QStringLiteral("x"));  // "1x" is no number: 0
    EXPECT_EQ(QStringLiteral("00 00"), Edit("lineEditFloatHex")->text());
}

TEST_F(Dialog, MaskBinaryAndHexFollowEachOther)
{
    Open(Bytes{0x7F, 0x80, 0xFF, 0x00});
    QLineEdit *binary = Edit("lineEditMaskBinary");
    QTest::keyClicks(binary, QStringLiteral("10000000"));
    EXPECT_EQ(QStringLiteral("80"), Edit("lineEditMaskHex")->text());
    Settle();
    // Mask 80 asks for the top bit, which 80 and FF have and 7F and 00 lack.
    EXPECT_EQ((std::vector<uint64>{1, 2}), Listed());
    // Typing adds to the field, so the old digits must go first or the mask would become two
    // bytes.
    binary->clear();
    QTest::keyClicks(binary, QStringLiteral("11111111"));
    EXPECT_EQ(QStringLiteral("ff"), Edit("lineEditMaskHex")->text());
    // Added to the "ff" already there this makes ff01, a mask of two bytes.
    QTest::keyClicks(Edit("lineEditMaskHex"), QStringLiteral("01"));
    EXPECT_EQ(QStringLiteral("11111111 00000001"), binary->text());  // regrouped in blocks of eight
}

TEST_F(Dialog, FocusTakesBlanksOutOfHexFieldsAndPutsThemBackWithoutSearching)
{
    Open(Bytes{0xDE, 0xAD, 0xBE, 0xEF});
    QLineEdit *hex = Edit("lineEditTextHex");
    QTest::keyClicks(hex, QStringLiteral("DEADBEEF"));
    Settle();
    // Created only after the typed search has settled, so that its signal is not counted and any
    // later one comes from the focus changes.
    QSignalSpy changes(dialog.get(), &FindDialog::sigSearchResultsChanged);
    // The events are sent straight to the field, so the test needs no shown window and no real
    // keyboard focus.
    QFocusEvent in(QEvent::FocusIn);
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(hex, &out);
    EXPECT_EQ(QStringLiteral("DE AD BE EF"), hex->text());
    QApplication::sendEvent(hex, &in);
    EXPECT_EQ(QStringLiteral("DEADBEEF"), hex->text());
    QApplication::sendEvent(hex, &out);
    Settle();
    EXPECT_EQ(0, changes.count());
    // A group size beyond the eight digits leaves one group, which amounts to taking the blanks
    // out.
    EXPECT_EQ(QStringLiteral("DEADBEEF"), FindDialog::groupDigits(QStringLiteral("DE AD BE EF"), 100));
    // The text value followed the hex edit, in ISO 8859-1.
    const QString value = Edit("lineEditTextValue")->text();
    // Asserted first because the checks below index up to the fourth character.
    ASSERT_EQ(4, value.size());
    EXPECT_EQ(QChar(0xDE), value.at(0));
    EXPECT_EQ(QChar(0xEF), value.at(3));
}

TEST_F(Dialog, ShowingTheStringsTabSearchesAndTheMaskTabDoesNot)
{
    // Three runs of letters parted by zeros: "ab" at 0, "abc" at 3 and "abcd" at 7. At the
    // dialog's initial settings the first is too short to be listed.
    Open(Bytes{'a', 'b', 0, 'a', 'b', 'c', 0, 'a', 'b', 'c', 'd'});
    QSignalSpy changes(dialog.get(), &FindDialog::sigSearchResultsChanged);
    QTabWidget *tabs = Child<QTabWidget>("tabWidgetStrings");
    tabs->setCurrentIndex(3);
    Settle();
    EXPECT_EQ(0, changes.count());
    tabs->setCurrentIndex(4);
    Settle();
    // Showing the tab must start one search, without any key typed or setting changed.
    EXPECT_EQ(1, changes.count());
    EXPECT_EQ((std::vector<uint64>{3, 7}), Listed());
    EXPECT_EQ(QStringLiteral("abcd"), dialog->resultsModel()->data(dialog->resultsModel()->index(1, 2)).toString());
    // Without the longer ones just the run of exactly three remains. With length 4 below it is the
    // other way round, and only "abcd" fits.
    Child<QCheckBox>("checkBoxStringsAndLonger")->setChecked(false);
    Settle();
    EXPECT_EQ((std::vector<uint64>{3}), Listed());
    Combo("comboBoxStringsLength")->setCurrentText(QStringLiteral("4"));
    Settle();
    EXPECT_EQ((std::vector<uint64>{7}), Listed());
}

TEST_F(Dialog, SearchBytesFillTheTextTabAndAreFound)
{
    Open(Bytes{'o', 'H', 'i', '!', 'H', 'i'});
    // The tab is chosen before the call, so the check below shows that setSearchBytes does not
    // lead away from it.
    Child<QTabWidget>("tabWidgetStrings")->setCurrentIndex(1);
    const uint8 selected[] = {0x48, 0x69};
    dialog->setSearchBytes(selected, 2);
    // Bytes handed in appear without blanks, whereas hex derived from a typed value is grouped in
    // pairs, as the "Hi!" check further down expects.
    EXPECT_EQ(QStringLiteral("4869"), Edit("lineEditTextHex")->text());
    EXPECT_EQ(QStringLiteral("Hi"), Edit("lineEditTextValue")->text());
    EXPECT_EQ(1, Child<QTabWidget>("tabWidgetStrings")->currentIndex());
    Settle();
    EXPECT_EQ((std::vector<uint64>{1, 4}), Listed());
    EXPECT_EQ(QStringLiteral("2"), Count());

    // The hex is the master: another encoding rereads the value from it; the
    // value as master rewrites the hex.
    QTest::keyClicks(Edit("lineEditTextValue"), QStringLiteral("!"));
    EXPECT_EQ(QStringLiteral("48 69 21"), Edit("lineEditTextHex")->text());
    Settle();
    EXPECT_EQ((std::vector<uint64>{1}), Listed());
}

TEST_F(Dialog, DoubleClickOnAHitMovesTheCaretOfTheHexView)
{
    // All blanks except for one "needle" at 3000, so there is one hit and it lies far from the
    // caret's start at 0.
    Bytes bytes(4096, 0x20);
    memcpy(&bytes[3000], "needle", 6);
    Open(bytes);
    KorHexEditor editor;
    editor.setByteArray(array);
    // The editor is given the dialog's own hit collection, not a copy made here, so both show the
    // same search.
    editor.hexEditorCoreQT()->setSearchResults(dialog->searchHits());
    // What the document does with the position.
    QObject::connect(dialog.get(), &FindDialog::sigHexEditorGotoPosition, &editor, [&](FILEPOS position) {
        editor.selectionManager()->selectPosition((BYTEARRAYPOS)position);
        editor.selectionManager()->moveCaret((BYTEARRAYPOS)position);
    });
    editor.resize(600, 300);
    editor.show();
    dialog->bringToFront();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    QTest::keyClicks(Edit("lineEditTextValue"), QStringLiteral("needle"));
    Settle();
    ASSERT_EQ((std::vector<uint64>{3000}), Listed());
    // Makes sure that finding a hit does not move the caret by itself; only then does the check
    // after the double click prove anything.
    EXPECT_EQ(0u, editor.selectionManager()->caretPosition());

    QTableView *table = Child<QTableView>("tableViewSearchResults");
    const QModelIndex hit = dialog->resultsModel()->index(0, 1);
    // The table lays out its new rows later, as its loop turns.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The click is sent to a point, so the cell must have a size, lie inside the viewport
            // and be what the table finds at that point.
            const QRect shown = table->visualRect(hit);
            return !shown.isEmpty() && table->viewport()->rect().contains(shown.center()) &&
                   table->indexAt(shown.center()) == hit;
        },
        20000));
    const QRect cell = table->visualRect(hit);
    // The spy stores signal arguments as variants and needs the type known, so this has to come
    // before it is created.
    qRegisterMetaType<FILEPOS>("FILEPOS");
    QSignalSpy moved(dialog.get(), &FindDialog::sigHexEditorGotoPosition);
    // A press comes before the double click, as from a real mouse.
    QTest::mousePress(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    ASSERT_EQ(1, moved.count());
    EXPECT_EQ(3000, moved.at(0).at(0).value<FILEPOS>());
    EXPECT_EQ(3000u, editor.selectionManager()->caretPosition());

    // The hex view marks the same collection the table lists.
    int32 marked = 0;
    SortColQueryCount(dialog->searchHits(), &marked);
    EXPECT_EQ(1, marked);
    // The editor lets go of the collection, which is not its own, before either of them is
    // destroyed.
    editor.hexEditorCoreQT()->setSearchResults(nullptr);
}

// Closing differs from stopSearch: the rows of the last finished search stay and no change is
// signalled.
TEST_F(Dialog, ClosingStopsTheSearchAndKeepsTheLastResults)
{
    SearchGate gate;
    gate.open = true;
    Bytes bytes(4096, 0x11);
    bytes[5] = 0x22;
    Open(bytes);
    QTest::keyClicks(Edit("lineEditTextHex"), QStringLiteral("22"));
    Settle();
    ASSERT_EQ((std::vector<uint64>{5}), Listed());
    QSignalSpy changes(dialog.get(), &FindDialog::sigSearchResultsChanged);
    dialog->show();
    // "2233", absent: the search is held running until the close stops it.
    gate.open = false;
    // Read while no search runs, so that one more than this means a search started by the keys
    // below.
    const int before = gate.entered;
    QTest::keyClicks(Edit("lineEditTextHex"), QStringLiteral("33"));
    ASSERT_TRUE(gate.WaitHeld(before + 1));
    ASSERT_TRUE(dialog->worker()->isRunning());
    // The gate is still shut, so the close itself has to bring the held search to an end before it
    // returns.
    dialog->close();
    EXPECT_FALSE(dialog->worker()->isRunning());
    Settle();  // late news of the stopped search
    EXPECT_EQ(0, changes.count());
    EXPECT_EQ((std::vector<uint64>{5}), Listed());
    EXPECT_EQ(QStringLiteral("2233"), Edit("lineEditTextHex")->text());
    gate.open = true;
}

// An edit of the bytes stops a running search: no row, count or progress of
// it or of the search before stays, late news of it is dropped, and the next
// search starts from nothing.
TEST_F(Dialog, ASearchStoppedByAnEditLeavesNothingStale)
{
    SearchGate gate;
    gate.open = true;
    Bytes bytes(4096, 0x11);
    bytes[5] = 0x22;
    bytes[7] = 0x22;
    Open(bytes);
    dialog->show();
    QTest::keyClicks(Edit("lineEditTextHex"), QStringLiteral("22"));
    Settle();
    ASSERT_EQ((std::vector<uint64>{5, 7}), Listed());
    ASSERT_EQ(QStringLiteral("2"), Count());
    QSignalSpy changes(dialog.get(), &FindDialog::sigSearchResultsChanged);
    // "2233", absent: the search is held running until the stop.
    gate.open = false;
    const int before = gate.entered;
    // Set in one go and not typed, so no search for the half-finished "223" comes in between.
    Edit("lineEditTextHex")->setText(QStringLiteral("2233"));
    ASSERT_TRUE(gate.WaitHeld(before + 1));
    ASSERT_TRUE(dialog->worker()->isRunning());
    // Called with the gate still shut, so the stop must not depend on the search getting any
    // further.
    dialog->stopSearch();
    gate.open = true;
    EXPECT_FALSE(dialog->worker()->isRunning());
    Settle();  // late news of the stopped search
    // One label serves two messages, that the search was stopped and that the hit limit was
    // reached, so its text is checked too.
    QLabel *note = Child<QLabel>("labelSearchLimit");
    EXPECT_EQ(0, dialog->resultsModel()->rowCount());
    // The one change is the emptying of the old rows by the stop; the stopped search adds none.
    EXPECT_EQ(1, changes.count());
    EXPECT_EQ(QStringLiteral("0"), Count());
    EXPECT_TRUE(Child<QProgressBar>("progressBarFindProgress")->isHidden());
    EXPECT_FALSE(note->isHidden());
    EXPECT_TRUE(note->text().contains(QStringLiteral("stopped")));

    // A new search: the note goes, its own hits and count come.
    Edit("lineEditTextHex")->clear();
    QTest::keyClicks(Edit("lineEditTextHex"), QStringLiteral("22"));
    // Checked before Settle: the note goes when a new search begins, not when its results arrive.
    EXPECT_TRUE(note->isHidden());
    Settle();
    EXPECT_EQ(QStringLiteral("2"), Count());
    EXPECT_EQ((std::vector<uint64>{5, 7}), Listed());
    EXPECT_TRUE(Child<QProgressBar>("progressBarFindProgress")->isHidden());
}

TEST_F(Dialog, AHitListCutAtTheLimitSaysSo)
{
    // Mask 00 matches every byte, so this array offers ten hits more than the limit allows.
    Open(Bytes(FindWorker::maximumHits + 10, 0x00));
    QLabel *limit = Child<QLabel>("labelSearchLimit");
    QTest::keyClicks(Edit("lineEditMaskHex"), QStringLiteral("00"));
    Settle();
    EXPECT_EQ(QString::number(FindWorker::maximumHits), Count());
    // The dialog is never shown in this test, so isVisible would be false for any label; isHidden
    // tells the label's own state.
    EXPECT_FALSE(limit->isHidden());
    EXPECT_TRUE(limit->text().contains(QString::number(FindWorker::maximumHits)));
    EXPECT_TRUE(Child<QProgressBar>("progressBarFindProgress")->isHidden());
    // Makes the mask 00 01. Its second byte asks for a bit that no zero byte has, so the new
    // search finds nothing and the limit message must go.
    QTest::keyClicks(Edit("lineEditMaskHex"), QStringLiteral("01"));
    Settle();
    EXPECT_EQ(QStringLiteral("0"), Count());
    EXPECT_EQ(0, dialog->resultsModel()->rowCount());
    EXPECT_TRUE(limit->isHidden());
}

}  // namespace
