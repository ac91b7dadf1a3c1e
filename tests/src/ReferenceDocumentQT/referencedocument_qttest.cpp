// The file window over real files: opening, byte edits with their undo
// steps, the clipboard commands, fill, Go To Position, saving, and the
// selections table and fill dialog it shows.
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>
#include <QTimer>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "HexEditorCoreQT.h"
#include "KorHexEditor.h"
#include "QKorvanithString.h"
#include "SelectionManagerQT.h"
#include "UndoCommands.h"
#include "qt_test_support.h"
#include "referencedocument.h"
#include "scripted_asker.h"
#include "selectionstablewidget.h"
#include "ui_ByteloupeDocument.h"
#include "ui_FillSelectionDialog.h"
#include "ui_ReferenceDocument.h"

namespace {

// Every byte holds its own offset modulo 256, so lost, doubled or shifted bytes show up in a
// comparison. The pattern repeats: offsets 0 and 256 both hold 0, so a shift by exactly 256
// changes only the length.
QByteArray countingBytes(int length)
{
    QByteArray bytes(length, 0);
    for (int i = 0; i < length; ++i) bytes[i] = char(i % 256);
    return bytes;
}

// Commits fail: the file window's own afterWrite, then a folder where the save file must go.
class BlockedSaveWindow : public ReferenceDocument
{
public:
    // Has to be set before the save starts, because afterWrite() builds the blocking folder from
    // it. It is filled in after open(), since the window must exist first.
    QString blockedTarget;
    void afterWrite() override
    {
        // The window's own step runs first, so that the block is the only difference from a normal
        // save. mkpath() then turns the target itself into a folder with a subfolder in it, and a
        // file cannot be renamed over a folder.
        ReferenceDocument::afterWrite();
        QDir().mkpath(blockedTarget + "/inside");
    }
};

// The fixture is built anew for each test. Members are destroyed in reverse order, so the window
// goes before the asker that answers its questions and before the folder that holds its file.
class FileWindowTest : public ::testing::Test
{
protected:
    QTemporaryDir folder;
    // Takes the place of the user: tests queue answers in buttons and files, and read the
    // questions put so far from asked. The record grows until a test clears it.
    ScriptedAsker asker;
    // Empty until open() or the test itself puts a window here. form(), manager() and stack() go
    // through it unchecked, so none of them may be called earlier.
    std::unique_ptr<ReferenceDocument> window;
    QString path;

    // A fatal failure in SetUp() keeps the test body from running, so no test writes to a folder
    // that could not be made.
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    // An existing file of that name is truncated first. The QFile closes as the function returns,
    // so the caller gets the path of a completely written file.
    QString writeFile(const QByteArray &content, const QString &name = "data.bin")
    {
        QString file = folder.filePath(name);
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        return file;
    }

    // aged: the file's modification time an hour back before the window reads
    // it, so that any later write shows in it whatever the clock granularity.
    void open(const QByteArray &content, ReferenceDocument *kind = nullptr, bool aged = false)
    {
        path = writeFile(content);
        if (aged) {
            // Qt sets a file time only through an open file. ReadWrite leaves the content as it
            // is, where WriteOnly alone would truncate it.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(
                file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        // The fixture takes ownership of kind. The new window replaces the one before it, so a
        // test may call open() repeatedly, and pointers obtained from the former window's form are
        // invalid afterwards.
        window.reset(kind ? kind : new ReferenceDocument);
        QKorvanithString text(path);
        // A failed ASSERT returns from this helper only; the calling test goes on, so its later
        // failures may merely follow from this one.
        ASSERT_TRUE(window->openFile(text.toHString()));
        ASSERT_TRUE(window->loadDocument(text.toHString()));
    }

    Ui::ReferenceDocument *form() { return window->form(); }
    SelectionManagerQT *manager() { return form()->HexView->selectionManager(); }
    QUndoStack *stack() { return window->undo(); }

    // Reads the whole document into memory through the window, edits included, rather than from
    // the file on disk. That suits small files; the test with a file of six gibibytes asks for
    // single ranges instead.
    QByteArray content()
    {
        BYTEARRAYLENGTH length = 0;
        EXPECT_EQ(ByteArrayQueryLength(window->byteArray(), &length), RC_SUCCESS);
        return window->bytes(0, length);
    }

    // Both ends are inclusive: select(32, 47) covers 16 bytes. The first end must not lie after
    // the last, as min() and max() are checked against them in that order.
    void select(BYTEARRAYPOS first, BYTEARRAYPOS last)
    {
        manager()->moveCaret(first);
        manager()->extendMainSelectionTo(last);
        Selection *selection = manager()->mainSelection();
        ASSERT_NE(selection, nullptr);
        ASSERT_EQ(selection->min(), first);
        ASSERT_EQ(selection->max(), last);
    }

    // Return is sent as a real key event, so the field's own handling runs, including the
    // modifiers. With Shift held, the selection is extended to the position: from caret 30, "40"
    // selects 30 to 40.
    void goTo(const QString &text, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        form()->lineEditGotoPosition->setText(text);
        QTest::keyClick(form()->lineEditGotoPosition, Qt::Key_Return, modifiers);
    }
};

// ---------------------------------------------------------------- window and form

TEST_F(FileWindowTest, EmptyWindowFormAndMenus)
{
    window.reset(new ReferenceDocument);
    EXPECT_EQ(window->displayName(), "Unsaved File");
    EXPECT_STREQ(window->metaObject()->className(), "ReferenceDocument");
    // Without document services: "<none>", a separator and "Create grammar...".
    EXPECT_EQ(form()->comboBoxGrammar->count(), 3);
    EXPECT_EQ(form()->comboBoxGrammar->itemText(0), "<none>");
    EXPECT_EQ(form()->comboBoxGrammar->itemText(2), "Create grammar...");
    EXPECT_EQ(form()->comboBoxResultsScript->count(), 2);
    EXPECT_EQ(form()->comboBoxResultsScript->itemText(0), "<none>");
    EXPECT_GT(form()->comboBoxEncoding->count(), 10);
    EXPECT_EQ(form()->comboBoxEncoding->currentText(), ByteloupePreferences::instance()->currentEncoding());

    // Without a selection the table takes no room and the selection commands are off.
    EXPECT_EQ(form()->tableWidgetSelections->rowCount(), 0);
    EXPECT_EQ(form()->tableWidgetSelections->maximumHeight(), 0);
    EXPECT_FALSE(form()->actionCut->isEnabled());
    EXPECT_FALSE(form()->actionCopy->isEnabled());
    EXPECT_FALSE(form()->actionDelete->isEnabled());

    // Edit menu: Redo above Undo, then the clipboard commands.
    QStringList edit;
    for (QAction *action : window->findChild<QMenu *>("menuEdit")->actions())
        edit << (action->isSeparator() ? QString("-") : action->text());
    // The indexing below needs these entries; a fatal check stops the test here instead of reading
    // past the end of the list.
    ASSERT_GE(edit.size(), 12);
    EXPECT_TRUE(edit[0].startsWith("Redo")) << edit.join('|').toStdString();
    EXPECT_TRUE(edit[1].startsWith("Undo"));
    EXPECT_EQ(edit.mid(2, 11), QStringList({"-", "Cut", "Copy", "Paste", "Delete", "Select All", "-",
                                            "Insert mode", "-", "Find", "Preferences"}))
        << edit.join('|').toStdString();
    // The trailing underscore keeps this list from hiding the fixture's window, which the loop
    // below still uses.
    QStringList window_;
    for (QAction *action : window->findChild<QMenu *>("menuWindow")->actions()) window_ << action->text();
    EXPECT_TRUE(window_.contains("Show Data Panel"));
    EXPECT_TRUE(window_.contains("Show Checksums"));
    EXPECT_FALSE(form()->actionPrint->isVisible());
    EXPECT_FALSE(form()->actionPage_Setup->isVisible());
    EXPECT_FALSE(form()->actionParse->icon().pixmap(24).isNull());
    EXPECT_FALSE(form()->actionProcessResults->icon().pixmap(24).isNull());

    // Ctrl+K flips insert mode and the action's check mark together.
    const bool before = manager()->insertMode();
    form()->actionInsert_mode->trigger();
    EXPECT_NE(manager()->insertMode(), before);
    EXPECT_EQ(form()->actionInsert_mode->isChecked(), manager()->insertMode());
}

TEST_F(FileWindowTest, EncodingAndBytesPerLineSettings)
{
    window.reset(new ReferenceDocument);
    QComboBox *box = form()->comboBoxEncoding;
    const int utf8 = box->findText("UTF-8");
    ASSERT_GE(utf8, 0);
    box->setCurrentIndex(utf8);
    EXPECT_EQ(ByteloupePreferences::instance()->currentEncoding(), "UTF-8");
    EXPECT_STREQ(window->encodingName(), "UTF-8");
    // A window opened later starts with the chosen encoding.
    ReferenceDocument second;
    EXPECT_EQ(second.form()->comboBoxEncoding->currentText(), "UTF-8");

    // Fitted bytes per line: the hex side takes the extra width; fixed: the results side.
    auto stretch = [&](int side) { return form()->splitter->widget(side)->sizePolicy().horizontalStretch(); };
    // Zero stands for fitted bytes per line, and any fixed count such as 16 gives the extra width
    // to the other side. Side 0 of the splitter is the hex view, side 1 the results.
    window->slotBytesPerLineChanged(0);
    EXPECT_EQ(stretch(0), 1);
    EXPECT_EQ(stretch(1), 0);
    window->slotBytesPerLineChanged(16);
    EXPECT_EQ(stretch(0), 0);
    EXPECT_EQ(stretch(1), 1);
    // The preferences object is shared by the whole process and choosing an entry writes to it.
    // Without this step, windows of later tests would start in UTF-8.
    box->setCurrentIndex(box->findText("ISO_8859-1:1987"));
}

TEST_F(FileWindowTest, UnreadableFileIsReported)
{
    window.reset(new ReferenceDocument);
    const QString missing = folder.filePath("missing.bin");
    QKorvanithString text(missing);
    EXPECT_FALSE(window->openFile(text.toHString()));
    ASSERT_EQ(asker.asked.size(), 1u);
    // A box of its own: the text, and the path in the informative text.
    EXPECT_EQ(asker.asked[0].kind, Asker::Plain);
    EXPECT_EQ(asker.asked[0].title, "Error opening file.");
    EXPECT_EQ(asker.asked[0].text, "Error opening file '" + missing + "'");
}

TEST_F(FileWindowTest, OpeningRecordsNothing)
{
    open(countingBytes(300));
    EXPECT_EQ(content(), countingBytes(300));
    // Loading fills the window's byte array, and none of that may reach the undo stack: otherwise
    // a freshly opened file would count as modified and could be undone to nothing.
    EXPECT_EQ(stack()->count(), 0);
    EXPECT_FALSE(window->isModified());
    EXPECT_EQ(window->displayName(), "data.bin");
    ASSERT_NE(manager()->mainSelection(), nullptr);  // loading leaves a one-byte selection
    EXPECT_EQ(form()->tableWidgetSelections->rowCount(), 1);
}

// ---------------------------------------------------------------- edits and undo

TEST_F(FileWindowTest, TypeCutPasteFillUndoRedoSave)
{
    open(countingBytes(256));
    // The model is a plain copy that gets each edit by simple array operations. Comparing it with
    // content() after every step shows which edit went wrong, not merely that one did.
    QByteArray model = countingBytes(256);
    form()->HexView->setFocus();

    // Typing two hex digits over the byte at the caret.
    manager()->moveCaret(4);
    QTest::keyClicks(form()->HexView, "AB");
    // Byte 4 held 0x04, so both of its digits change. Each digit is a step of its own, which gives
    // two of the five steps counted further down.
    model[4] = char(0xAB);
    ASSERT_EQ(content(), model);
    ASSERT_EQ(stack()->count(), 2);  // one edit per typed digit

    select(32, 47);
    window->slotMenuEditCutTriggered();
    // Taken before the model shrinks, as it serves twice: as the expected clipboard bytes and as
    // the bytes pasted later. The removal leaves 240 of 256 bytes.
    const QByteArray cut = model.mid(32, 16);
    model.remove(32, 16);
    ASSERT_EQ(content(), model);
    EXPECT_EQ(stack()->undoText(), "cut at position 32 with length 16");
    EXPECT_EQ(QApplication::clipboard()->mimeData()->data("application/octet-stream"), cut);

    // The cut may have left a selection behind, and pasting depends on it. Clearing it and moving
    // the caret gives a known start: one selected byte at 100.
    manager()->clearSelections();
    manager()->moveCaret(100);
    window->slotMenuEditPasteTriggered();  // one selected byte at the caret: overwritten
    // Sixteen bytes overwrite sixteen, from 100 to 115, although only one was selected. The length
    // stays 240 and the caret ends just behind them, at 116.
    model.replace(100, 16, cut);
    ASSERT_EQ(content(), model);
    EXPECT_EQ(stack()->undoText(), "paste at position 100 with length 16");
    EXPECT_EQ(manager()->caretPosition(), 116u);

    window->slotFillOk(200, 10, QByteArray("\x01\x02\x03", 3));
    // The pattern repeats and is cut off where the range ends: ten bytes from three give 1 2 3 1 2
    // 3 1 2 3 1.
    for (int i = 0; i < 10; ++i) model[200 + i] = char(1 + i % 3);
    ASSERT_EQ(content(), model);
    EXPECT_EQ(stack()->undoText(), "fill range at position 200");
    // Two typed digits, the cut, the paste and the fill: 2 + 1 + 1 + 1.
    EXPECT_EQ(stack()->count(), 5);
    EXPECT_TRUE(window->isModified());

    // Undo everything, then redo everything: no new steps, the same texts.
    const QByteArray edited = model;
    // The texts are noted before undoing, because undo and redo change the bytes too. Were those
    // changes recorded as new edits, the count or the texts would differ afterwards.
    QStringList texts;
    for (int i = 0; i < stack()->count(); ++i) texts << stack()->text(i);
    for (int i = 0; i < 5; ++i) stack()->undo();
    EXPECT_EQ(content(), countingBytes(256));
    EXPECT_FALSE(window->isModified());
    for (int i = 0; i < 5; ++i) stack()->redo();
    EXPECT_EQ(content(), edited);
    ASSERT_EQ(stack()->count(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(stack()->text(i), texts[i]);

    // Save over the file; cmp finds the edited bytes, the window reads the saved file.
    ASSERT_TRUE(window->saveToFile(path));
    const QString expected = writeFile(edited, "expected.bin");
    // cmp ends with 0 only for identical files. A cmp that cannot be started gives a negative
    // value, so that fails the check as well.
    EXPECT_EQ(QProcess::execute("cmp", {path, expected}), 0);
    EXPECT_EQ(content(), edited);
    // A save empties the stack, so undo cannot go back beyond it. The edit that follows is
    // therefore the first step of a new history over the reopened file.
    EXPECT_EQ(stack()->count(), 0);
    EXPECT_FALSE(window->isModified());

    // Edits go on over the reopened file.
    select(0, 1);
    window->slotMenuEditCutTriggered();
    EXPECT_EQ(content(), edited.mid(2));
    stack()->undo();
    EXPECT_EQ(content(), edited);
}

TEST_F(FileWindowTest, OverwriteIsOneMacroOfTwoChildren)
{
    open(countingBytes(64));
    // The range is position, then length: one byte at position 10.
    const BYTEARRAYRANGE range = {10, 1};
    const uint8 value = 0xEE;
    // The change goes straight to the byte array and not through a command of the window. That it
    // still becomes an undo step shows that recording follows the array's changes, whoever makes
    // them.
    ASSERT_EQ(ByteArrayReplaceBytes(window->byteArray(), BYTEARRAY_CHANGE_REPLACE_BYTE, &range, &value),
              RC_SUCCESS);
    ASSERT_EQ(stack()->count(), 1);
    const QUndoCommand *macro = stack()->command(0);
    EXPECT_EQ(macro->text(), "replace byte at position 10");
    // The order of the children matters: a macro redoes them first to last and undoes them last to
    // first. Here the new byte goes in before the old one is taken out.
    ASSERT_EQ(macro->childCount(), 2);
    EXPECT_NE(dynamic_cast<const InsertUndoOperation *>(macro->child(0)), nullptr);
    EXPECT_EQ(macro->child(0)->text(), "insert byte at position 10");
    EXPECT_NE(dynamic_cast<const DeleteUndoOperation *>(macro->child(1)), nullptr);
    EXPECT_EQ(macro->child(1)->text(), "delete byte at position 10");
    stack()->undo();
    EXPECT_EQ(content(), countingBytes(64));
    stack()->redo();
    // Without the cast a signed char would turn 0xEE into a negative number, and the comparison
    // would fail on a correct byte.
    EXPECT_EQ((uint8)content()[10], 0xEE);
}

TEST_F(FileWindowTest, FailedEditLeavesNoStepAndEndsTheEdit)
{
    open(countingBytes(64));
    // Earlier trace lines must not count towards the error expected below.
    ClearTraceLines();
    // The range would end at 160 in a document of 64 bytes. The explicit length of 1 is needed for
    // the pattern, since a string read up to its terminator would hold no byte at all here.
    window->slotFillOk(60, 100, QByteArray("\x00", 1));  // runs past the end: the engine refuses
    EXPECT_EQ(content(), countingBytes(64));
    EXPECT_EQ(stack()->count(), 0);
    EXPECT_GT(CountTraceLines("Encountered error"), 0);
    // The edit was closed: the next one is recorded on its own.
    window->slotFillOk(0, 4, QByteArray("\x07", 1));
    ASSERT_EQ(stack()->count(), 1);
    // One top-level step with the usual two children, the insert and the delete. Had the refused
    // fill left its edit open, this one would have been nested in it instead.
    EXPECT_EQ(stack()->command(0)->childCount(), 2);
    stack()->undo();
    EXPECT_EQ(content(), countingBytes(64));
}

TEST_F(FileWindowTest, DeletingEveryByteSwitchesToInsertMode)
{
    open(countingBytes(40));
    // Checked beforehand so that the insert mode found after the cut can only come from the cut.
    // The undo at the end is checked for the bytes alone, not for the mode.
    ASSERT_FALSE(manager()->insertMode());
    form()->actionSelect_All->trigger();
    window->slotMenuEditCutTriggered();
    EXPECT_EQ(content().size(), 0);
    EXPECT_TRUE(manager()->insertMode());
    EXPECT_TRUE(form()->actionInsert_mode->isChecked());
    stack()->undo();
    EXPECT_EQ(content(), countingBytes(40));
}

TEST_F(FileWindowTest, FailedCommitKeepsTheBytes)
{
    // The raw pointer is kept to reach blockedTarget; open() hands the window itself to the
    // fixture, which deletes it.
    auto *blocked = new BlockedSaveWindow;
    open(countingBytes(128), blocked);
    blocked->blockedTarget = folder.filePath("target.bin");
    window->slotFillOk(0, 8, QByteArray("\xFF", 1));
    const QByteArray edited = content();
    EXPECT_FALSE(window->saveToFile(blocked->blockedTarget));
    // A failed commit must leave the window usable: the same bytes, still modified, and the step
    // still there to undo or to save elsewhere.
    EXPECT_EQ(content(), edited);
    EXPECT_TRUE(window->isModified());
    EXPECT_EQ(stack()->count(), 1);
}

TEST_F(FileWindowTest, SavingAFileThatShrankSaysWhy)
{
    // More than the file reader keeps in memory, so the end is read at the save.
    open(QByteArray(4 * 1024 * 1024, 'x'));
    window->slotFillOk(0, 8, QByteArray("\xFF", 1));
    // The file loses its end while the window has it open. The edit touches only the first 8
    // bytes, so the bytes now missing are ones the window must still fetch from the file.
    ASSERT_TRUE(QFile::resize(path, 1024));
    const QString target = folder.filePath("copy.bin");
    EXPECT_FALSE(window->saveToFile(target));
    ASSERT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(asker.asked[0].text, "Error saving file to '" + target + "': '" + window->filePath() +
                                       "' could not be read to its end; it is shorter than when it was opened, "
                                       "or unreadable");
    // A save that breaks off must not leave a partial copy under the target's name.
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(window->isModified());
}

// ---------------------------------------------------------------- another program's changes

// How another program changes the window's file while the window holds an edit.
enum class OnDisk { Unchanged, Appended, ReplacedByRename, RewrittenInPlace, Deleted };

// The file's content after the change (empty when it is gone).
QByteArray changeOnDisk(const QString &file, OnDisk change)
{
    // The old content is read in a scope of its own, so that the file is closed again before it is
    // changed, replaced or removed below.
    QByteArray now;
    {
        QFile in(file);
        if (in.open(QIODevice::ReadOnly)) now = in.readAll();
    }
    QByteArray other = now;
    // Inverting the bits makes every byte differ from before while the size stays the same, so a
    // check of the size alone could not notice the change.
    for (char &byte : other) byte = char(~byte);
    switch (change) {
    case OnDisk::Unchanged:
        return now;
    case OnDisk::Appended: {
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::Append));
        out.write("appended by another program\n");
        return now + "appended by another program\n";
    }
    case OnDisk::ReplacedByRename: {
        // Same size, new content, written beside the file and renamed over it.
        const QString beside = file + ".new";
        QFile out(beside);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(other);
        // Closing writes out what is still buffered, so the file is complete before it takes the
        // other one's name.
        out.close();
        // The system's rename replaces an existing target in one step, whereas QFile::rename()
        // refuses to. The name now belongs to another file, and whoever opened the old one keeps
        // reading the old bytes.
        EXPECT_EQ(::rename(QFile::encodeName(beside).constData(), QFile::encodeName(file).constData()), 0);
        return other;
    }
    case OnDisk::RewrittenInPlace: {
        // The same file is truncated and filled again, so a reader that has it open meets the new
        // bytes. That is the difference from the replacement by rename.
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(other);
        return other;
    }
    case OnDisk::Deleted:
        EXPECT_TRUE(QFile::remove(file));
        return QByteArray();
    }
    // Every enumerator returns inside the switch; this line serves only a value outside the
    // enumeration.
    return now;
}

// A file that cannot be opened yields a marker text rather than nothing, so that it is not
// mistaken for an empty file in a comparison.
QByteArray fileContent(const QString &file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<missing>");
}

// Each case fills the first 8 bytes, lets another program act on the file and then saves. The
// question is due only if the window's own file still exists, has changed and is the target; a
// deleted file or another target is written without asking.
TEST_F(FileWindowTest, SavingOverAFileAnotherProgramChangedAsksFirst)
{
    struct Case {
        const char *name;
        OnDisk change;
        QMessageBox::StandardButton answer;  // NoButton: no question expected
        bool elsewhere;                      // Save As to another file
    };
    const Case cases[] = {
        {"grown, cancelled", OnDisk::Appended, QMessageBox::Cancel, false},
        {"grown, saved anyway", OnDisk::Appended, QMessageBox::Save, false},
        {"replaced by rename, cancelled", OnDisk::ReplacedByRename, QMessageBox::Cancel, false},
        {"replaced by rename, saved anyway", OnDisk::ReplacedByRename, QMessageBox::Save, false},
        {"rewritten in place, cancelled", OnDisk::RewrittenInPlace, QMessageBox::Cancel, false},
        {"unchanged", OnDisk::Unchanged, QMessageBox::NoButton, false},
        {"deleted: the save makes it again", OnDisk::Deleted, QMessageBox::NoButton, false},
        {"grown, saved as another file", OnDisk::Appended, QMessageBox::NoButton, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The record of questions spans all cases of the loop; without clearing it, the count of
        // one would fail from the second question on.
        asker.asked.clear();
        // Larger than the reader's cache, so that the save reads the file again.
        open(countingBytes(1024 * 1024 + 17), nullptr, true);
        window->slotFillOk(0, 8, QByteArray("\xFF", 1));
        // Taken before the file changes on disk, because a rewrite in place alters what the window
        // shows for the bytes it has not edited.
        const QByteArray edited = content();
        const QByteArray onDisk = changeOnDisk(path, c.change);
        const QString ownFile = window->filePath();
        const QString target = c.elsewhere ? folder.filePath("copy.bin") : ownFile;
        // Removes the copy an earlier case may have left, so that the target is known not to
        // exist.
        QFile::remove(folder.filePath("copy.bin"));

        // An answer is queued only where a question is expected; one left unused would answer a
        // later case's question.
        if (c.answer != QMessageBox::NoButton) asker.buttons.push_back(c.answer);
        const bool saved = window->saveToFile(target);

        const bool asks = c.answer != QMessageBox::NoButton;
        // Without a question the save succeeds. With one, the answer decides: Cancel gives !true
        // || false, so false, and Save gives true.
        EXPECT_EQ(saved, !asks || c.answer == QMessageBox::Save);
        if (asks) {
            ASSERT_EQ(asker.asked.size(), 1u);
            EXPECT_EQ(asker.asked[0].title, "File changed on disk");
            EXPECT_EQ(asker.asked[0].text, "'" + ownFile +
                                               "' was changed by another program since it was opened. "
                                               "Save anyway and overwrite the changes?");
        } else {
            EXPECT_TRUE(asker.asked.empty());
        }
        // The window reads its unedited bytes from the file on demand: a file
        // that another program rewrote in place shows that program's bytes
        // there. The edit itself stays.
        if (c.change == OnDisk::RewrittenInPlace)
            EXPECT_EQ(content().left(8), edited.left(8));
        else
            EXPECT_TRUE(content() == edited);
        if (saved) {
            // The window's bytes, byte-exact, whatever the other program wrote.
            EXPECT_TRUE(fileContent(target) == edited);
            EXPECT_FALSE(window->isModified());
            if (c.elsewhere) {
                EXPECT_TRUE(fileContent(path) == onDisk);
            }
            // The window read the saved file: saving again asks nothing.
            asker.asked.clear();
            // The save must also renew what the window remembers of the file. If it kept the state
            // from the first opening, its own write would look like another program's change.
            EXPECT_TRUE(window->saveToFile(window->filePath()));
            EXPECT_TRUE(asker.asked.empty());
        } else {
            // Nothing written: the file as the other program left it, the edit kept.
            EXPECT_TRUE(fileContent(path) == onDisk);
            EXPECT_TRUE(window->isModified());
            EXPECT_EQ(stack()->count(), 1);
        }
        // The window lets go of the file before it is removed, and the next case writes a new one
        // under the same name.
        window.reset();
        QFile::remove(path);
    }
}

TEST_F(FileWindowTest, ClosingWithASaveOverAChangedFileThatIsCancelledKeepsTheWindow)
{
    open(countingBytes(4096), nullptr, true);
    // The fixture owns the window. Were it to delete itself on closing, the fixture's pointer
    // would delete it a second time.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->show();
    window->slotFillOk(0, 8, QByteArray("\xFF", 1));
    const QByteArray onDisk = changeOnDisk(path, OnDisk::Appended);
    // The answers are used in order: Yes to saving, then Cancel to overwriting the changed file.
    // The second one has to stop the closing too, or the edit would be lost.
    asker.buttons = {QMessageBox::Yes, QMessageBox::Cancel};
    EXPECT_FALSE(window->close());
    ASSERT_EQ(asker.asked.size(), 2u);
    EXPECT_EQ(asker.asked[0].title, "Save file?");
    EXPECT_EQ(asker.asked[1].title, "File changed on disk");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isModified());
    EXPECT_TRUE(fileContent(path) == onDisk);
}

// ---------------------------------------------------------------- clipboard

TEST_F(FileWindowTest, CopyFollowsTheCaretColumn)
{
    open(QByteArray("Hello, file window"));
    ByteloupePreferences::instance()->setCopyBytesAsText(true);
    // Both preferences are set here because they shape the copied text: with spaces on, "Hello"
    // becomes "48 65 6C 6C 6F".
    ByteloupePreferences::instance()->setInsertSpaces(true);
    select(0, 4);
    window->slotMenuEditCopyTriggered();
    const QMimeData *data = QApplication::clipboard()->mimeData();
    EXPECT_EQ(data->data("application/octet-stream"), QByteArray("Hello"));
    EXPECT_EQ(data->text(), "48 65 6C 6C 6F");

    // From here on the caret is in the text column, where a copy gives the characters alone. Bytes
    // 7 to 10 of the content are "file".
    form()->HexView->hexEditorCoreQT()->toggleColumn();
    ASSERT_TRUE(form()->HexView->isCaretInTextColumn());
    select(7, 10);
    window->slotMenuEditCopyTriggered();
    // Fetched anew, since the object from the first copy may be gone once the clipboard has other
    // content.
    data = QApplication::clipboard()->mimeData();
    EXPECT_FALSE(data->hasFormat("application/octet-stream"));
    EXPECT_EQ(data->text(), "file");
    EXPECT_EQ(stack()->count(), 0);
}

TEST_F(FileWindowTest, PasteRules)
{
    struct Case {
        const char *name;
        QByteArray raw;          // clipboard bytes, or
        QString text;            // clipboard text
        bool textColumn;
        int first, last;         // selection; first < 0: none (insert mode at caret 'last')
        QByteArray expected;
    };
    // Sixteen bytes. In the hex column "41 42" is read as two bytes, AB; in the text column its
    // five characters go in as they are. Ten selected bytes replaced by three leave 9. One
    // selected byte at 14 overwrites the two that remain there and adds a third, making 17.
    const QByteArray base = "0123456789ABCDEF";
    const Case cases[] = {
        {"hex text, hex column", {}, "41 42", false, -1, 3, "012AB3456789ABCDEF"},
        {"hex text, text column", {}, "41 42", true, -1, 3, "01241 423456789ABCDEF"},
        {"ten selected bytes replaced by three", "xyz", {}, false, 2, 11, "01xyzCDEF"},
        {"one byte two before the end", "xyz", {}, false, 14, 14, "0123456789ABCDxyz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(base);
        if (c.textColumn) form()->HexView->hexEditorCoreQT()->toggleColumn();
        if (c.first < 0) {
            // The action toggles, so this relies on the newly opened window being in overwrite
            // mode. In insert mode, moving the caret leaves no selection, as the check below
            // confirms.
            form()->actionInsert_mode->trigger();
            manager()->moveCaret(c.last);
            ASSERT_EQ(manager()->mainSelection(), nullptr);
        } else {
            select(c.first, c.last);
        }
        auto *data = new QMimeData;
        if (!c.raw.isEmpty()) data->setData("application/octet-stream", c.raw);
        else data->setText(c.text);
        // The clipboard takes ownership of the data, so it is not deleted here.
        QApplication::clipboard()->setMimeData(data);
        window->slotMenuEditPasteTriggered();
        EXPECT_EQ(content(), c.expected);
        // A paste may both remove and insert bytes, yet it has to be a single step: one undo
        // brings back the original content.
        ASSERT_EQ(stack()->count(), 1);
        stack()->undo();
        EXPECT_EQ(content(), base);
    }

    // With nothing on the clipboard, pasting changes no byte and records no step, even though the
    // newly opened file has a byte selected.
    QApplication::clipboard()->clear();
    open(base);
    window->slotMenuEditPasteTriggered();
    EXPECT_EQ(content(), base);
    EXPECT_EQ(stack()->count(), 0);
}

// ---------------------------------------------------------------- Go To Position

TEST_F(FileWindowTest, GoToPositionExpressions)
{
    open(countingBytes(200));
    goTo("2*8");
    EXPECT_EQ(manager()->caretPosition(), 16u);
    // A leading sign makes the value relative to the caret: 16 + 8 is 24. Further down, 50 - 100
    // would be negative and stops at 0.
    goTo("+8");
    EXPECT_EQ(manager()->caretPosition(), 24u);
    manager()->moveCaret(50);
    goTo("-100");
    EXPECT_EQ(manager()->caretPosition(), 0u);

    // An unfinished expression moves nothing and marks the error in the field.
    manager()->moveCaret(30);
    goTo("2*");
    EXPECT_EQ(manager()->caretPosition(), 30u);
    EXPECT_TRUE(form()->lineEditGotoPosition->hasSelectedText());
    // One that never finishes moves nothing either, and the window goes on.
    goTo("for(0,1,1,1)");
    EXPECT_EQ(manager()->caretPosition(), 30u);

    goTo("40", Qt::ShiftModifier);
    ASSERT_NE(manager()->mainSelection(), nullptr);
    EXPECT_EQ(manager()->mainSelection()->min(), 30u);
    EXPECT_EQ(manager()->mainSelection()->max(), 40u);

    // The dialog takes any position of the file.
    asker.files.push_back("0x40");
    window->slotMenuEditGotoPosTriggered();
    EXPECT_EQ(manager()->caretPosition(), 64u);
}

TEST_F(FileWindowTest, PositionsBeyondFourGibibytes)
{
    const qint64 size = 6LL << 30;
    path = folder.filePath("sparse.bin");
    {
        QFile sparse(path);
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sparse.resize(size));  // a hole: no disk space used
        // Only the last byte is written. All others read as zero, so finding 'Z' there proves that
        // the read reached the true end.
        ASSERT_TRUE(sparse.seek(size - 1));
        sparse.putChar('Z');
    }
    window.reset(new ReferenceDocument);
    QKorvanithString text(path);
    ASSERT_TRUE(window->openFile(text.toHString()));
    goTo("5*1024*1024*1024+3");
    // A position cut to 32 bits would land at 1 GiB + 3 instead, as 5 GiB is 4 GiB + 1 GiB.
    EXPECT_EQ(manager()->caretPosition(), (5ULL << 30) + 3);
    goTo("6*1024*1024*1024-1");
    EXPECT_EQ(manager()->caretPosition(), (6ULL << 30) - 1);
    goTo("6*1024*1024*1024+100");  // clamped to the last byte
    EXPECT_EQ(manager()->caretPosition(), (6ULL << 30) - 1);
    EXPECT_EQ(window->bytes((6ULL << 30) - 1, 1), QByteArray("Z"));

    // A cut too large for the clipboard says so and leaves the bytes alone.
    form()->actionSelect_All->trigger();
    window->slotMenuEditCutTriggered();
    ASSERT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(asker.asked[0].title, "Selection too large");
    EXPECT_EQ(stack()->count(), 0);
    // The length is asked from the byte array directly; content() would load all six gibibytes
    // into memory.
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(window->byteArray(), &length);
    EXPECT_EQ(length, 6ULL << 30);
    window.reset();
    QFile::remove(path);
}

// ---------------------------------------------------------------- selections table and fill dialog

TEST_F(FileWindowTest, SelectionsTableShowsAndEdits)
{
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    // The expected texts depend on these formats, and the preferences are shared with other tests,
    // so they are set before the window is opened.
    preferences->setSelectionPosDisplayType(NUMBER_DISPLAY_HEX);
    preferences->setSelectionEndDisplayType(NUMBER_DISPLAY_HEX);
    preferences->setSelectionLengthDisplayType(NUMBER_DISPLAY_DECIMAL);
    open(countingBytes(600));
    SelectionsTableWidget *table = form()->tableWidgetSelections;
    auto cells = [&] {
        // The columns are first position, last position and length. The last position is
        // inclusive: 0x10 to 0x1F is 16 bytes.
        return QStringList{table->item(0, 0)->text(), table->item(0, 1)->text(), table->item(0, 2)->text()};
    };
    manager()->moveCaret(0);
    window->updateSelectionInfo();
    EXPECT_EQ(cells(), QStringList({"0x00", "0x00", "1"}));
    select(16, 31);
    EXPECT_EQ(cells(), QStringList({"0x10", "0x1F", "16"}));
    EXPECT_EQ(table->item(0, 3)->text(), "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");
    // Enabled but neither selectable nor editable: the content cell is for display only.
    EXPECT_EQ(table->item(0, 3)->flags(), Qt::ItemIsEnabled);

    // Edits: column, text, resulting range; refused text leaves the range.
    struct Edit { int column; const char *text; BYTEARRAYPOS min, max; };
    // The edits build on one another. Length 0x20 from 16 ends at 47; "010" is octal 8 and moves
    // only the start; "50" moves only the end; "020" is octal 16. A length of zero or below, and
    // "abc" without a 0x prefix, are refused.
    const Edit edits[] = {
        {2, "0x20", 16, 47}, {2, "0", 16, 47}, {2, "-3", 16, 47}, {0, "010", 8, 47},
        {0, "abc", 8, 47}, {1, "50", 8, 50}, {0, "020", 16, 50},
    };
    for (const Edit &e : edits) {
        SCOPED_TRACE(e.text);
        // The committed text is applied to the current cell, so the cell has to be chosen before
        // commitData(). The line edit only carries the text.
        table->setCurrentCell(0, e.column);
        QLineEdit editor;
        editor.setText(e.text);
        table->commitData(&editor);
        EXPECT_EQ(manager()->mainSelection()->min(), e.min);
        EXPECT_EQ(manager()->mainSelection()->max(), e.max);
    }

    // Octal reads back through the table's own parser.
    table->slotSelectionPosDisplayTypeChanged(NUMBER_DISPLAY_OCTAL);
    table->showSelection(manager()->mainSelection());
    EXPECT_EQ(table->item(0, 0)->text(), "020");
    qint64 parsed = 0;
    // The shown text must parse back to the same number: octal 020 is 16. Read as decimal it would
    // give 20 and silently move the selection.
    ASSERT_TRUE(SelectionsTableWidget::parseNumber(table->item(0, 0)->text(), &parsed));
    EXPECT_EQ(parsed, 16);
    table->slotSelectionPosDisplayTypeChanged(NUMBER_DISPLAY_HEX);

    // 500 selected bytes: the content cell shows 200 of them.
    select(0, 499);
    // Two digits for each of 200 bytes and a space between neighbours: 400 + 199 = 599 characters.
    EXPECT_EQ(table->item(0, 3)->text().size(), 200 * 3 - 1);
}

TEST_F(FileWindowTest, SelectionsTableFormMenu)
{
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    preferences->setSelectionPosDisplayType(NUMBER_DISPLAY_HEX);
    preferences->setSelectionEndDisplayType(NUMBER_DISPLAY_HEX);
    open(countingBytes(64));
    select(16, 31);
    SelectionsTableWidget *table = form()->tableWidgetSelections;
    table->show();
    QStringList checked;
    auto runMenu = [&](int column, const QString &choose) {
        checked.clear();
        // Queued before the menu opens, because the slot returns only after the menu has closed;
        // the timer fires in the menu's own event loop. The choice is captured by value.
        QTimer::singleShot(0, [&, choose] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu) return;
            for (QAction *action : menu->actions()) {
                if (action->isChecked()) checked << action->text();
            }
            // A second pass, so that the check marks are all noted before the choice can change
            // them.
            for (QAction *action : menu->actions()) {
                if (action->text() == choose) action->trigger();
            }
            menu->close();
        });
        table->slotCustomContextMenuRequested(table->visualItemRect(table->item(0, column)).center());
    };
    runMenu(0, "Decimal");
    EXPECT_EQ(checked, QStringList{"Hex"});
    EXPECT_EQ(table->item(0, 0)->text(), "16");
    EXPECT_EQ(table->item(0, 1)->text(), "0x1F");
    EXPECT_EQ(preferences->selectionPosDisplayType(), NUMBER_DISPLAY_DECIMAL);
    // Opened again without a matching choice, only to see that the check mark has moved to the
    // format chosen before.
    runMenu(0, QString());
    EXPECT_EQ(checked, QStringList{"Decimal"});
    // Puts the shared preference back to hexadecimal for the tests that follow.
    preferences->setSelectionPosDisplayType(NUMBER_DISPLAY_HEX);
}

TEST_F(FileWindowTest, FillDialog)
{
    open(countingBytes(400));
    select(256, 265);
    window->showFillSelectionDialog();
    FillSelectionDialog *dialog = window->fillSelectionDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Fill 10 bytes at position 256");
    Ui::FillSelectionDialog *ui = dialog->form();
    QPushButton *ok = ui->buttonBox->button(QDialogButtonBox::Ok);
    EXPECT_FALSE(ok->isEnabled());  // no pattern yet

    dialog->setEncoding("ISO_8859-1:1987");
    ASSERT_EQ(ui->comboBoxEncoding->currentText(), "ISO_8859-1:1987");
    QTest::keyClicks(ui->lineEditText, "AB");
    EXPECT_EQ(ui->lineEditHex->text(), "4142");
    dialog->setEncoding("UTF-16BE");
    // The rest is checked only if the list offers this encoding. A change of encoding keeps the
    // text and encodes it again: A and B become 0041 and 0042.
    if (ui->comboBoxEncoding->currentText() == "UTF-16BE") {
        EXPECT_EQ(ui->lineEditHex->text(), "00410042");
        EXPECT_EQ(ui->lineEditText->text(), "AB");
    }
    dialog->setEncoding("ISO_8859-1:1987");

    QSignalSpy fills(dialog, &FillSelectionDialog::sigFillOk);
    // An odd number of digits, kept as typed when the dialog is cancelled. On OK the digits 4 1 4
    // get a leading zero and are paired as 04 14, not as 41 04.
    ui->lineEditHex->setText("41 4");
    ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(fills.count(), 0);
    EXPECT_EQ(ui->lineEditHex->text(), "41 4");  // kept for the next use

    window->showFillSelectionDialog();
    ok->click();
    ASSERT_EQ(fills.count(), 1);
    // The third argument of the signal is the pattern, in the same order as slotFillOk() takes
    // them: position, length, bytes.
    EXPECT_EQ(fills[0][2].toByteArray(), QByteArray("\x04\x14", 2));
    QByteArray expected = countingBytes(400);
    for (int i = 0; i < 10; ++i) expected[256 + i] = i % 2 ? '\x14' : '\x04';
    EXPECT_EQ(content(), expected);
    EXPECT_EQ(stack()->undoText(), "fill range at position 256");

    // The same dialog object is shown each time, so its fields can be set while it is hidden, and
    // the pointers taken earlier stay valid.
    ui->lineEditHex->setText("00");
    window->showFillSelectionDialog();
    ok->click();
    EXPECT_EQ(content().mid(256, 10), QByteArray(10, 0));
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(FileWindowTest, SaveSelectionWritesTheRange)
{
    open(countingBytes(100));
    select(10, 19);
    const QString target = folder.filePath("part.bin");
    // Answers the file dialog that the action is about to open, so it must be queued before the
    // trigger.
    asker.files.push_back(target);
    form()->actionSave_selection->trigger();
    QFile part(target);
    ASSERT_TRUE(part.open(QIODevice::ReadOnly));
    EXPECT_EQ(part.readAll(), countingBytes(100).mid(10, 10));
    EXPECT_EQ(window->bytes(10, 10), countingBytes(100).mid(10, 10));  // the window still reads its bytes
}

// The selection saved over the very file the window reads from replaces it
// whole: the window keeps reading the bytes it opened, and saving the window
// later is a save over a file changed since it was read.
TEST_F(FileWindowTest, SaveSelectionOverTheWindowsOwnFileKeepsTheWindowsBytes)
{
    open(countingBytes(100));
    select(10, 19);
    asker.files.push_back(path);
    form()->actionSave_selection->trigger();
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), countingBytes(100).mid(10, 10));
    // All 100 bytes are still there although the file under that name now holds 10. Writing into
    // the existing file instead would have pulled the unedited bytes away from the window.
    EXPECT_EQ(window->bytes(0, 100), countingBytes(100));
}

}  // namespace
