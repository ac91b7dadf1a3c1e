// The tool windows of the file window: each opens once from its action and
// follows the window's caret, selection and encoding; the find window's hits
// move the caret, a data panel edit is one undo step of the window, and the
// window takes its tools with it when it closes.
#include <functional>
#include <memory>

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "CodePageCmp.h"
#include "DataPanel.h"
#include "FindDialog.h"
#include "HashValuePanel.h"
#include "HexEditorCoreQT.h"
#include "HistogramPanel.h"
#include "KorHexEditor.h"
#include "QKorvanithString.h"
#include "SearchResultsModel.h"
#include "SelectionManagerQT.h"
#include "referencedocument.h"
#include "scripted_asker.h"
#include "ui_ReferenceDocument.h"

namespace {

// Sixteen runs of the 256 byte values, so away from the needle the byte at an offset is the offset
// modulo 256: offset 4 holds 4 and offset 0x41 holds 0x41.
const int fileLength = 4096;
// The needle takes offsets 3000 to 3005, clear of the low offsets that the other tests select or
// edit. Counting bytes cannot spell it, as neighbours there differ by one, so a search has exactly
// one hit.
const int needleAt = 3000;

// Counting bytes with "needle" at needleAt.
QByteArray sampleBytes()
{
    QByteArray bytes(fileLength, 0);
    for (int i = 0; i < fileLength; ++i) bytes[i] = char(i % 256);
    // Six bytes give way to six, so the length stays fileLength and the bytes behind the needle
    // keep their offsets.
    bytes.replace(needleAt, 6, "needle");
    return bytes;
}

class ToolWindowsTest : public ::testing::Test
{
protected:
    // Members are destroyed in reverse order: the window goes first, while the asker and the
    // folder with its file still exist.
    QTemporaryDir folder;
    ScriptedAsker asker;
    std::unique_ptr<ReferenceDocument> window;

    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        window.reset(openWindow(sampleBytes()));
        ASSERT_NE(window, nullptr);
    }

    // Writes content to data.bin and returns a shown window that the caller owns. The file name is
    // fixed, so a second call in one test overwrites the first file. Failures are EXPECTs because
    // gtest's ASSERT macros need a function that returns void.
    ReferenceDocument *openWindow(const QByteArray &content)
    {
        const QString path = folder.filePath("data.bin");
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        // Closing flushes the buffered bytes to disk before the window reads the file.
        out.close();
        auto *opened = new ReferenceDocument;
        QKorvanithString text(path);
        EXPECT_TRUE(opened->openFile(text.toHString()));
        EXPECT_TRUE(opened->loadDocument(text.toHString()));
        opened->show();
        return opened;
    }

    Ui::ReferenceDocument *form() { return window->form(); }
    SelectionManagerQT *manager() { return form()->HexView->selectionManager(); }

    // The caret's place becomes the fixed end and the selection grows from there. Both ends are
    // included: select(10, 19) covers ten bytes.
    void select(BYTEARRAYPOS first, BYTEARRAYPOS last)
    {
        manager()->moveCaret(first);
        manager()->extendMainSelectionTo(last);
    }

    // A cell without an item reads as empty text, so a comparison fails instead of dereferencing
    // null.
    static QString cell(QTableWidget *table, int row, int column)
    {
        QTableWidgetItem *item = table->item(row, column);
        return item ? item->text() : QString();
    }
};

TEST_F(ToolWindowsTest, EachActionOpensItsToolOnce)
{
    struct Case {
        const char *name;
        QAction *action;
        // A function rather than a pointer, because the tool does not exist until the action has
        // run and has to be asked for again afterwards.
        std::function<QWidget *()> tool;
    };
    const Case cases[] = {
        {"find", form()->actionFind, [&] { return (QWidget *)window->findWindow(); }},
        {"histogram", form()->actionShow_Histogram, [&] { return (QWidget *)window->histogramPanel(); }},
        {"code pages", form()->actionShow_Codepage_Compare, [&] { return (QWidget *)window->codePageComparison(); }},
        {"data panel", form()->actionShow_Data_Panel, [&] { return (QWidget *)window->dataPanel(); }},
        {"checksums", form()->actionShow_Checksums, [&] { return (QWidget *)window->checksumsPanel(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.tool(), nullptr);
        c.action->trigger();
        QWidget *first = c.tool();
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->isVisible());
        // Hiding must not destroy the tool: the second trigger has to show this same widget again.
        first->hide();
        c.action->trigger();
        EXPECT_EQ(c.tool(), first);  // brought back, not made again
        EXPECT_TRUE(first->isVisible());
        // Only the find window stands on its own.
        EXPECT_EQ(first->parentWidget(), c.tool() == window->findWindow() ? nullptr : window.get());
    }
}

TEST_F(ToolWindowsTest, FindUsingSelectionMarksHitsAndMovesTheCaret)
{
    // These are exactly the six bytes of the needle, so the selection itself becomes the search
    // pattern.
    select(needleAt, needleAt + 5);
    window->findUsingSelection();
    FindDialog *dialog = window->findWindow();
    ASSERT_NE(dialog, nullptr);
    // Spaces and letter case are evened out, so the check does not depend on how the field groups
    // its digits. 6E 65 65 64 6C 65 is "needle".
    EXPECT_EQ(dialog->findChild<QLineEdit *>("lineEditTextHex")->text().remove(' ').toUpper(), "6E6565646C65");
    // The search runs in a worker, so the row count is polled with events processed in between.
    QTRY_COMPARE(dialog->resultsModel()->rowCount(), 1);
    EXPECT_EQ(dialog->resultsModel()->positionAt(0), (uint64)needleAt);
    int32 marked = 0;
    ASSERT_EQ(SortColQueryCount(dialog->searchHits(), &marked), RC_SUCCESS);
    EXPECT_EQ(marked, 1);

    // Parks the caret at 0, so that finding it at 3000 afterwards can come only from the double
    // click.
    manager()->clearSelections();
    manager()->moveCaret(0);
    dialog->slotResultDoubleClicked(dialog->resultsModel()->index(0, 1));
    EXPECT_EQ(manager()->caretPosition(), (BYTEARRAYPOS)needleAt);

    // Without a selection the window only opens; the search stays.
    manager()->clearSelections();
    window->findUsingSelection();
    EXPECT_EQ(dialog->findChild<QLineEdit *>("lineEditTextHex")->text().remove(' ').toUpper(), "6E6565646C65");
}

TEST_F(ToolWindowsTest, AnEditEndsARunningSearchFirst)
{
    // 96 MiB give the search a long way to go. The new window is opened before reset() deletes the
    // one from SetUp.
    window.reset(openWindow(QByteArray(96 * 1024 * 1024, 0x11)));
    window->showFindDialog();
    FindDialog *dialog = window->findWindow();
    // The file holds nothing but 0x11, so this pattern has no hit.
    const uint8 absent[] = {0x22, 0x33};
    dialog->setSearchBytes(absent, 2);
    // Overwrites one byte at offset 0. The next check follows without waiting or processing
    // events, so the worker must have stopped within this call.
    window->slotFillOk(0, 1, QByteArray(1, 0x44));
    EXPECT_FALSE(dialog->worker()->isRunning());
    // Byte 0 is the new one and byte 1 is still 0x11: the fill replaced a byte and inserted none.
    EXPECT_EQ(window->bytes(0, 2), QByteArray("\x44\x11", 2));
}

TEST_F(ToolWindowsTest, EncodingBoxFeedsFindAndCodePageWindows)
{
    select(0x41, 0x41 + 499);
    window->showFindDialog();
    window->slotShowCodepageCompare();
    // 500 selected bytes: the code page comparison gets the first 100.
    const QString hex = window->codePageComparison()->findChild<QLineEdit *>("lineEditHex")->text().remove(' ');
    // 100 bytes make 200 hex digits once the spaces are gone. They start with 41 42 43 because the
    // selection starts at offset 0x41.
    EXPECT_EQ(hex.size(), 200);
    EXPECT_TRUE(hex.startsWith("414243"));

    QComboBox *box = form()->comboBoxEncoding;
    // The new entry has to differ from the current one, or the box would signal no change and
    // nothing would reach the other windows. findText() gives -1 for a missing entry, which the
    // assertion below catches.
    const int other = box->findText("UTF-8") >= 0 && box->currentText() != "UTF-8" ? box->findText("UTF-8")
                                                                                     : box->findText("windows-1252");
    ASSERT_GE(other, 0);
    box->setCurrentIndex(other);
    EXPECT_EQ(window->findWindow()->findChild<QComboBox *>("comboBoxTextEncoding")->currentText(), box->currentText());
    EXPECT_EQ(window->codePageComparison()->findChild<QComboBox *>("comboBoxEncoding")->currentText(),
              box->currentText());
}

TEST_F(ToolWindowsTest, DataPanelFollowsTheCaretAndItsEditIsOneUndoStep)
{
    // The caret moves before the panel exists, so the panel has to fetch the position when it
    // opens and cannot rely on a later move.
    manager()->moveCaret(4);
    window->slotShowDataPanel();
    auto *table = window->dataPanel()->findChild<QTableWidget *>("tableWidget");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(cell(table, 0, 1), "4");  // 8 bit unsigned at the caret

    form()->HexView->setFocus();
    QTest::keyClick(form()->HexView, Qt::Key_Right);
    ASSERT_EQ(manager()->caretPosition(), 5u);
    EXPECT_EQ(cell(table, 0, 1), "5");

    QUndoStack *stack = window->undo();
    ASSERT_EQ(stack->count(), 0);
    // Setting the model's edit role is what a cell editor does when it finishes, so the panel
    // handles this like typed input. 200 fits the unsigned 8 bit row.
    table->model()->setData(table->model()->index(0, 1), "200", Qt::EditRole);
    EXPECT_EQ(window->bytes(5, 1), QByteArray(1, char(200)));
    EXPECT_EQ(stack->count(), 1);
    EXPECT_EQ(cell(table, 0, 1), "200");

    // Undo and redo change the bytes behind the panel's back, so its cell has to be read anew: 200
    // becomes 5 and then 200 again.
    stack->undo();
    EXPECT_EQ(window->bytes(5, 1), QByteArray(1, char(5)));
    EXPECT_EQ(cell(table, 0, 1), "5");
    stack->redo();
    EXPECT_EQ(window->bytes(5, 1), QByteArray(1, char(200)));
    EXPECT_EQ(cell(table, 0, 1), "200");
    EXPECT_EQ(window->bytes(0, fileLength).size(), fileLength);  // nothing inserted or lost
}

TEST_F(ToolWindowsTest, ChecksumPanelFollowsTheSelection)
{
    window->slotShowHashValuePanel();
    HashValuePanel *panel = window->checksumsPanel();
    auto *table = panel->findChild<QTableWidget *>("tableWidgetHashValue");
    auto *status = panel->findChild<QStatusBar *>("statusBar");
    ASSERT_NE(table, nullptr);
    ASSERT_NE(status, nullptr);

    // Runs a change, waits for the panel's update and returns the value column. The spy is
    // connected before the change, so a signal sent during it counts too; otherwise the wait gives
    // up after ten seconds.
    auto valuesAfter = [&](const std::function<void()> &change) {
        QSignalSpy spy(panel, &HashValuePanel::signalHashValueUpdate);
        change();
        EXPECT_TRUE(spy.count() > 0 || spy.wait(10000));
        // Lets queued slots fill the table before it is read.
        QCoreApplication::processEvents();
        QStringList values;
        for (int row = 0; row < table->rowCount(); ++row) values << cell(table, row, 1);
        return values;
    };
    const QStringList ten = valuesAfter([&] { select(10, 19); });
    EXPECT_EQ(status->currentMessage(), "Selected bytes: 10");
    // The last row is the XOR of the selected bytes as two hex digits. The pairs 10^11, 12^13 up
    // to 18^19 each give 1, and five ones give 1, so the cell reads "01".
    EXPECT_EQ(ten.last(), QString::number(10 ^ 11 ^ 12 ^ 13 ^ 14 ^ 15 ^ 16 ^ 17 ^ 18 ^ 19, 16).rightJustified(2, '0'));

    const QStringList hundred = valuesAfter([&] { select(0, 99); });
    EXPECT_EQ(status->currentMessage(), "Selected bytes: 100");
    EXPECT_NE(hundred, ten);

    // A hidden panel is not fed.
    panel->hide();
    select(200, 209);
    EXPECT_EQ(status->currentMessage(), "Selected bytes: 100");
}

TEST_F(ToolWindowsTest, ClosingTheWindowTakesItsToolsAlong)
{
    select(0, 99);
    // close() leads to the window's deletion, so the unique_ptr must give it up or it would be
    // deleted twice. The QPointer turns null when the object is gone.
    QPointer<ReferenceDocument> closing = window.release();
    closing->findUsingSelection();
    closing->slotShowHistogram();
    closing->slotShowCodepageCompare();
    closing->slotShowDataPanel();
    closing->slotShowHashValuePanel();
    // The find window has no parent widget, so Qt's deletion of children does not reach it and the
    // closing window has to end it itself. The histogram is a child of the window.
    QPointer<FindDialog> find = closing->findWindow();
    QPointer<HistogramPanel> histogram = closing->histogramPanel();
    ASSERT_TRUE(find && histogram);

    EXPECT_TRUE(closing->close());
    // Deferred deletions wait for an event loop, which the test does not run; this carries them
    // out now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closing.isNull());
    EXPECT_TRUE(find.isNull());
    EXPECT_TRUE(histogram.isNull());
}

}  // namespace
