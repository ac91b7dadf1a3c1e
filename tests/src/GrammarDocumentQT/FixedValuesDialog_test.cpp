/*
 * Works the dialog that edits one mask of a number element along with the mask's table of named
 * values. A test hands setMask() the element and either null, for a new mask, or the handle of an
 * existing one, then changes fields or cells and usually ends with the OK or Cancel slot.
 * dialog->mask() gives the mask being edited, while the fixture's helpers ask the element, which
 * receives a new mask only on OK. Refusals are read from the boxes that a ScriptedAsker records
 * instead of showing them.
 */
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "FixedValuesDialog.h"
#include "QKorvanithString.h"
#include "elementnumber.h"
#include "grammar_fixture.h"
#include "qt_test_support.h"
#include "scripted_asker.h"
#include "strutil.h"
#include "value.h"

namespace {

// A number element of its own, with no grammar around it.
struct MaskDialog : public ::testing::Test {
    // Must stay ahead of dialog, and dialog ahead of the widget pointers: members are initialised
    // in the order of declaration, and each step uses the one before.
    QWidget parent;
    FixedValuesDialog *dialog = new FixedValuesDialog(&parent);
    STRUCTURE_ELEMENT *element = nullptr;
    QLineEdit *name = dialog->findChild<QLineEdit *>("nameLineEdit");
    QLineEdit *hex = dialog->findChild<QLineEdit *>("hexLineEdit");
    QLineEdit *binary = dialog->findChild<QLineEdit *>("binaryLineEdit");
    QTableWidget *table = dialog->findChild<QTableWidget *>("tableWidget");
    QPushButton *add = dialog->findChild<QPushButton *>("pushButtonAdd");
    QPushButton *del = dialog->findChild<QPushButton *>("pushButtonDel");

    // findChild gives null when no child has that name and type, so a widget renamed in the form
    // stops the test here rather than at its first use.
    void SetUp() override
    {
        ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_NUMBER, nullptr, true));
        ASSERT_TRUE(name && hex && binary && table && add && del);
    }
    // The dialog goes before the element whose mask it may be editing. Deleting it also takes it
    // out of parent's children, so parent does not delete it again.
    void TearDown() override
    {
        delete dialog;  // releases a mask it still holds
        StructureElementDestroy(element);
    }
    int32 maskCount()
    {
        int32 count = 0;
        StructureElementNumberQueryMaskCount(element, &count);
        return count;
    }
    // Asks the element and not the dialog, so a new mask cannot be found here before OK has added
    // it.
    HMASK mask(int index)
    {
        HMASK result = nullptr;
        StructureElementNumberQueryMaskByIndex(element, index, &result);
        return result;
    }
};

TEST_F(MaskDialog, NewMaskIsAddedOnOKWithOneNamedValue)
{
    int added = 0;
    HMASK announced = nullptr;
    QObject::connect(dialog, &FixedValuesDialog::sigValueAdded, [&](HMASK m) { added++; announced = m; });
    dialog->setMask(element, nullptr);
    EXPECT_EQ("<unnamed>", name->text());
    EXPECT_EQ("0", hex->text());
    EXPECT_FALSE(del->isEnabled());
    name->setText("High nibble");
    // A 0 left standing in front would not matter, as 0f0 and f0 are both 0xF0.
    QTest::keyClicks(hex, "f0");
    dialog->slotOKClicked();
    ASSERT_EQ(1, maskCount());
    ASSERT_EQ(1, added);
    HMASK stored = mask(0);
    EXPECT_EQ(stored, announced);
    uint64 value = 0;
    MaskQueryValue(stored, &value);
    EXPECT_EQ(0xF0u, value);
    int32 named = 0;
    MaskQueryFixedValueCount(stored, &named);
    // No row was added to the table, so this one value was made on OK, with the name and the
    // number of the mask itself.
    ASSERT_EQ(1, named);
    HVALUE first = nullptr;
    HSTRING valueName = nullptr;
    uint64 number = 0;
    MaskQueryFixedValueByIndex(stored, 0, &first);
    ValueQueryName(first, &valueName);
    ValueQueryNumberUnsigned(first, &number);
    EXPECT_EQ("High nibble", QString(QKorvanithString(valueName)));
    EXPECT_EQ(0xF0u, number);
}

TEST_F(MaskDialog, HexAndBinaryFieldsFollowEachOther)
{
    dialog->setMask(element, nullptr);
    binary->clear();
    // Typed as keys, because QLineEdit emits textEdited for user input but not for setText or
    // clear. The other field is filled up to whole bytes: 101 gives 05, and 1F2 gives 16 binary
    // digits.
    QTest::keyClicks(binary, "101");
    EXPECT_EQ("05", hex->text());
    hex->clear();
    QTest::keyClicks(hex, "1F2");
    EXPECT_EQ("00000001 11110010", binary->text());

    struct Group {
        const char *text;
        int n;
        const char *grouped;
    };
    // Groups are counted from the right, so the leftover digits stand first: three digits in twos
    // give "1 F2", nine in eights give "1 01010101". Removing the spaces must give back the text
    // exactly, the empty one included.
    const Group groups[] = {{"1F2", 2, "1 F2"}, {"ABCD", 2, "AB CD"}, {"101010101", 8, "1 01010101"}, {"", 2, ""}, {"7", 2, "7"}};
    for (const Group &g : groups) {
        SCOPED_TRACE(g.text);
        EXPECT_EQ(g.grouped, FixedValuesDialog::groupDigits(g.text, g.n));
        EXPECT_EQ(g.text, FixedValuesDialog::removeSpaces(g.grouped));
    }
    // Leaving the field groups it, entering it again ungroups it.
    hex->setText("1F2");
    // The focus events are sent straight to the field, so the test needs no active window.
    QFocusEvent out(QEvent::FocusOut), in(QEvent::FocusIn);
    QApplication::sendEvent(hex, &out);
    EXPECT_EQ("1 F2", hex->text());
    QApplication::sendEvent(hex, &in);
    EXPECT_EQ("1F2", hex->text());
}

TEST_F(MaskDialog, TableEditsAreKeptOnOKAndDroppedOnCancel)
{
    // An existing mask with one named value.
    dialog->setMask(element, nullptr);
    // The first OK serves only to give the element a mask with one value, 3, which the rest of the
    // test opens again as an existing mask.
    QTest::keyClicks(hex, "3");
    dialog->slotOKClicked();
    ASSERT_EQ(1, maskCount());
    HMASK original = mask(0);

    int modified = 0;
    QObject::connect(dialog, &FixedValuesDialog::sigValueModified, [&](HMASK) { modified++; });
    dialog->setMask(element, original);
    EXPECT_EQ("3", hex->text());
    ASSERT_EQ(1, table->rowCount());
    EXPECT_EQ("0x3", table->item(0, 1)->text());
    add->click();
    ASSERT_EQ(2, table->rowCount());
    EXPECT_EQ("0x6", table->item(1, 1)->text());  // twice the last value
    table->item(1, 1)->setText("0x10");
    table->item(1, 0)->setText("Sixteen");
    dialog->slotCancelClicked();
    // The cancelled row had already been renamed and renumbered, yet the element's mask must still
    // have its single value and no modification may have been announced.
    int32 named = 0;
    MaskQueryFixedValueCount(mask(0), &named);
    EXPECT_EQ(1, named);
    EXPECT_EQ(0, modified);

    dialog->setMask(element, mask(0));
    add->click();
    table->item(1, 1)->setText("0x10");
    table->item(1, 0)->setText("Sixteen");
    dialog->slotOKClicked();
    // One signal for the whole OK, although a row was added and two of its cells were changed. The
    // mask count stays at 1 because an existing mask is changed, not added again.
    EXPECT_EQ(1, modified);
    EXPECT_EQ(1, maskCount());
    MaskQueryFixedValueCount(mask(0), &named);
    ASSERT_EQ(2, named);
    HVALUE second = nullptr;
    uint64 number = 0;
    HSTRING valueName = nullptr;
    MaskQueryFixedValueByIndex(mask(0), 1, &second);
    ValueQueryNumberUnsigned(second, &number);
    ValueQueryName(second, &valueName);
    EXPECT_EQ(16u, number);
    EXPECT_EQ("Sixteen", QString(QKorvanithString(valueName)));
}

TEST_F(MaskDialog, CancelLeavesTheElementWithoutTheNewMask)
{
    dialog->setMask(element, nullptr);
    add->click();
    add->click();
    EXPECT_EQ(2, table->rowCount());
    dialog->slotCancelClicked();
    EXPECT_EQ(0, maskCount());
    // A second new mask after the first was abandoned.
    dialog->setMask(element, nullptr);
    // The two rows of the abandoned mask must not turn up in the next one.
    EXPECT_EQ(0, table->rowCount());
}

TEST_F(MaskDialog, RemoveButtonFollowsTheSelection)
{
    dialog->setMask(element, nullptr);
    EXPECT_FALSE(del->isEnabled());
    add->click();
    add->click();
    table->selectRow(1);
    table->setCurrentCell(1, 0);
    EXPECT_TRUE(del->isEnabled());
    del->click();
    EXPECT_EQ(1, table->rowCount());
    int32 named = 0;
    // The dialog's own mask is asked, since this new mask has not reached the element. Deleting
    // the row must have removed the value behind it too, not just the table's line.
    MaskQueryFixedValueCount(dialog->mask(), &named);
    EXPECT_EQ(1, named);
    table->clearSelection();
    // Called by hand because clearSelection signals nothing when no row was selected any more
    // after the deletion.
    dialog->slotItemSelectionChangedChanged();
    EXPECT_FALSE(del->isEnabled());
    // A row without a value handle changes nothing and says so.
    table->blockSignals(true);
    table->setRowCount(2);
    table->setItem(1, 0, new QTableWidgetItem("stray"));
    table->blockSignals(false);
    dialog->slotCellChanged(1, 0);
    EXPECT_EQ(1, CountTraceLines("Mask value is not set"));
}

// The dialog's fields take only what a mask can hold: a value cell or a
// hexadecimal field that is no number is refused with a box, the cell shows
// the number kept, and OK keeps the dialog open without adding the mask.
TEST_F(MaskDialog, TextThatIsNoNumberIsRefusedAndTheKeptValueShown)
{
    ScriptedAsker asker;
    struct Case {
        const char *typed;
        bool refused;
        const char *shown;  // the cell afterwards
    };
    // The first value added to a new mask is 0x1, which is what a refused text must fall back to.
    // Numbers without a prefix are read as decimal, so 17 comes back as 0x11.
    const Case cells[] = {{"zz", true, "0x1"}, {"", true, "0x1"}, {"-3", true, "0x1"},
                          {"0x10", false, "0x10"}, {"17", false, "0x11"}};
    for (const Case &c : cells) {
        SCOPED_TRACE(c.typed);
        asker.asked.clear();
        dialog->setMask(element, nullptr);
        add->click();
        table->item(0, 1)->setText(c.typed);
        // Putting the kept number back changes the cell once more, and that must not bring up a
        // second box.
        EXPECT_EQ(c.refused ? 1u : 0u, asker.asked.size());
        if (c.refused && !asker.asked.empty()) {
            EXPECT_EQ("Mask value", asker.asked[0].title);
        }
        EXPECT_EQ(c.shown, table->item(0, 1)->text().toStdString());
        HVALUE value = nullptr;
        uint64 number = 0;
        MaskQueryFixedValueByIndex(dialog->mask(), 0, &value);
        ValueQueryNumberUnsigned(value, &number);
        // mid(2) cuts off the 0x, so the number shown can be compared with the one the mask holds.
        EXPECT_EQ(table->item(0, 1)->text().mid(2).toULongLong(nullptr, 16), number);
        dialog->slotCancelClicked();
    }
    for (const char *typed : {"zz", ""}) {
        SCOPED_TRACE(typed);
        asker.asked.clear();
        dialog->setMask(element, nullptr);
        hex->setText(typed);
        // Text set in the hexadecimal field is judged on OK. The refusal leaves the new mask out
        // of the element, and the Cancel below then abandons it before the next round.
        dialog->slotOKClicked();
        ASSERT_EQ(1u, asker.asked.size());
        EXPECT_EQ("Mask value", asker.asked[0].title);
        EXPECT_EQ(0, maskCount());
        dialog->slotCancelClicked();
    }
}

// What the file cannot hold, in a field or a cell, is refused with one box in
// the words the mask and its named values give a script, and the dialog
// shows what the mask keeps: a control character in a name, and binary
// digits that were once read past their slash as the bits 10.
TEST_F(MaskDialog, RefusesInTheMasksWordsAndShowsWhatItKeeps)
{
    ScriptedAsker asker;
    // The literal is split because a hexadecimal escape takes every hex digit that follows:
    // "\x01b" would be the single character 0x1B.
    const QString control = QStringLiteral("a\x01" "b");
    // The engine's words for the name.
    std::string valueWords, maskWords;
    {
        HVALUE value = nullptr;
        dialog->setMask(element, nullptr);
        add->click();
        ASSERT_EQ(RC_SUCCESS, MaskQueryFixedValueByIndex(dialog->mask(), 0, &value));
        QKorvanithString text(control);
        VALUE_EDIT edit = VALUE_EDIT();
        edit.type = VALUE_NONE;
        edit.text = text.toHString();
        ASSERT_EQ(RC_SUCCESS, ValueQueryEditRefusal(value, &edit, &valueWords));
        ASSERT_EQ(RC_SUCCESS, StringQueryXmlTextRefusal(text.toHString(), "name", &maskWords));
        // Empty words mean "any" in the table below, so without this check the comparison of the
        // texts could drop out unnoticed.
        ASSERT_FALSE(valueWords.empty() || maskWords.empty());
        dialog->slotCancelClicked();
    }
    struct Case {
        const char *where;
        const char *title;
        std::string words;  // empty: any
    };
    const Case cases[] = {{"value name cell", "Fixed value", valueWords},
                          {"mask name", "Mask name", maskWords},
                          {"binary", "Mask value", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        asker.asked.clear();
        dialog->setMask(element, nullptr);
        add->click();
        const std::string where = c.where;
        if (where == "value name cell") {
            table->item(0, 0)->setText(control);
            EXPECT_EQ("<unnamed>", table->item(0, 0)->text());
        } else if (where == "mask name") {
            name->setText(control);
        } else {
            binary->setText(QStringLiteral("1/0"));
            // setText emits no textEdited, so the slot is called as typing would call it. The
            // hexadecimal field follows the digits around the slash, 10 making 02, and the refusal
            // comes only with OK.
            dialog->slotBinaryEdited(binary->text());
            EXPECT_EQ("02", hex->text());
        }
        dialog->slotOKClicked();
        if (where == "value name cell") {
            // The cell was refused; OK adds the mask as it was.
            ASSERT_EQ(1, maskCount());
            HVALUE value = nullptr;
            HSTRING kept = nullptr;
            MaskQueryFixedValueByIndex(mask(0), 0, &value);
            ValueQueryName(value, &kept);
            EXPECT_EQ("<unnamed>", QString(QKorvanithString(kept)));
            // Removed again because the cases after this one expect the element to have no mask.
            StructureElementNumberDeleteMaskAtIndex(element, 0);
        } else {
            EXPECT_EQ(0, maskCount());
            EXPECT_EQ("<unnamed>", name->text());
            EXPECT_EQ("0", hex->text());
            bool read = false;
            // toULongLong also returns 0 when it cannot read the text, so only the read flag tells
            // a real zero from a failure.
            EXPECT_EQ(0u, binary->text().remove(' ').toULongLong(&read, 2));
            EXPECT_TRUE(read);
            dialog->slotCancelClicked();
        }
        // Counted after OK, so a cell refused earlier must not be reported a second time when the
        // dialog is confirmed.
        ASSERT_EQ(1u, asker.asked.size());
        EXPECT_EQ(c.title, asker.asked[0].title);
        if (!c.words.empty()) {
            EXPECT_EQ(c.words, asker.asked[0].text.toStdString());
        }
    }
}

// A box that takes the keyboard and gives it back to no one, as when nothing
// returns it to the dialog.
struct KeyboardTakingAsker : public ScriptedAsker {
    QMessageBox::StandardButton message(Kind kind, QWidget *parent, const QString &title, const QString &text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton fallback) override
    {
        // Takes the focus away before the box is answered, so whatever has it afterwards got it
        // from the dialog's own code. focusWidget() is null when no widget has the focus.
        if (QWidget *had = QApplication::focusWidget()) had->clearFocus();
        return ScriptedAsker::message(kind, parent, title, text, buttons, fallback);
    }
};

// A cell refused with Return: one box, and the table has the keyboard
// afterwards, so that the next keys go to its cells rather than to the
// dialog's first field.
TEST_F(MaskDialog, AfterARefusedCellTheKeysGoToTheTable)
{
    KeyboardTakingAsker asker;
    dialog->setMask(element, nullptr);
    add->click();
    add->click();
    dialog->show();
    QApplication::setActiveWindow(dialog);
    // The cell editor can be found through QApplication::focusWidget() only while the application
    // has an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    table->setFocus();
    table->setCurrentCell(0, 1);
    table->editItem(table->item(0, 1));
    // The view deletes the editor by itself once editing ends, and QPointer turns null at that
    // moment, which is what the wait below looks for.
    QPointer<QLineEdit> editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    ASSERT_NE(nullptr, editor.data());
    // Selects the old text, so that the keys replace 0x1 instead of adding to it.
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, "zz");
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor.isNull(); }, 30000));
    EXPECT_EQ(1u, asker.asked.size());
    EXPECT_EQ("0x1", table->item(0, 1)->text());
    // QWidget::focusWidget() names the dialog's child that has the focus or would get it, so the
    // check does not depend on the window still being active.
    EXPECT_EQ(table, dialog->focusWidget());
    dialog->slotCancelClicked();
}

}  // namespace
