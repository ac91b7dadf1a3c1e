/*
 * Edits one mask of a number element on a working copy. setMask makes or copies the mask and fills
 * the widgets. The hex and binary fields rewrite each other while typed and reach the copy at OK,
 * whereas table cells, Add and Delete change it at once. OK commits the fields, gives a mask
 * without named values one of its own, and hands the copy to the element. setMask has to come
 * first: without a working copy, Add, Delete and OK return at once.
 */
#include "FixedValuesDialog.h"

#include <QFocusEvent>
#include <QHeaderView>

#include "FieldCommits.h"
#include "HexStrConverter.h"
#include "QKorvanithString.h"
#include "SignalBlocker.h"
#include "elementnumber.h"
#include "ui_FixedValuesDialog.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/FixedValuesDialog";

FixedValuesDialog::FixedValuesDialog(QWidget *parent) : QDialog(parent), form_(new Ui::FixedValuesDialog)
{
    form_->setupUi(this);
    connect(form_->nameLineEdit, &QLineEdit::textEdited, this, &FixedValuesDialog::slotNameEdited);
    // textEdited comes from typing, not from setText. The hex and binary slots can therefore write
    // into each other's field without calling each other in a loop.
    connect(form_->binaryLineEdit, &QLineEdit::textEdited, this, &FixedValuesDialog::slotBinaryEdited);
    connect(form_->hexLineEdit, &QLineEdit::textEdited, this, &FixedValuesDialog::slotHexEdited);
    connect(form_->tableWidget, &QTableWidget::cellChanged, this, &FixedValuesDialog::slotCellChanged);
    connect(form_->tableWidget, &QTableWidget::itemSelectionChanged, this,
            &FixedValuesDialog::slotItemSelectionChangedChanged);
    connect(form_->pushButtonAdd, &QPushButton::clicked, this, &FixedValuesDialog::slotAddClicked);
    connect(form_->pushButtonDel, &QPushButton::clicked, this, &FixedValuesDialog::slotDelClicked);
    connect(form_->buttonBox, &QDialogButtonBox::accepted, this, &FixedValuesDialog::slotOKClicked);
    connect(form_->buttonBox, &QDialogButtonBox::rejected, this, &FixedValuesDialog::slotCancelClicked);
    form_->tableWidget->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    form_->tableWidget->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    form_->hexLineEdit->installEventFilter(this);
    form_->binaryLineEdit->installEventFilter(this);
}

FixedValuesDialog::~FixedValuesDialog()
{
    dropMask();
    delete form_;
}

// Gives back the copy's one reference and clears both handles, so a repeated call does nothing.
// original_ is merely forgotten, because it belongs to the element.
void FixedValuesDialog::dropMask()
{
    if (mask_ && MaskDestroy(mask_) != RC_SUCCESS) REPORT_DESTROY("mask", "MaskDestroy");
    mask_ = nullptr;
    original_ = nullptr;
}

void FixedValuesDialog::setMask(STRUCTURE_ELEMENT *element, HMASK mask)
{
    dropMask();
    element_ = element;
    editing_ = mask != nullptr;
    form_->nameLineEdit->setFocus();
    RC rc = RC_SUCCESS;
    if (!mask) {
        form_->nameLineEdit->setText("<unnamed>");
        form_->nameLineEdit->selectAll();
        {
            SignalBlocker blocker(form_->tableWidget);
            form_->tableWidget->setRowCount(0);
        }
        form_->binaryLineEdit->setText("0");
        form_->hexLineEdit->setText("0");
        QKorvanithString name(QStringLiteral("<unnamed>"));
        if ((rc = MaskCreate(&mask_)) != RC_SUCCESS || (rc = MaskSetName(mask_, name.toHString())) != RC_SUCCESS ||
            (rc = MaskSetValue(mask_, 0)) != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
    } else {
        // Kept so that OK can tell the element which mask the copy replaces. It is set after
        // dropMask, which clears it.
        original_ = mask;
        if ((rc = MaskCreateCopy(&mask_, mask)) != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        HSTRING name = nullptr;
        uint64 value = 0;
        if ((rc = MaskQueryName(mask_, &name)) != RC_SUCCESS || (rc = MaskQueryValue(mask_, &value)) != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        form_->nameLineEdit->setText(QKorvanithString(name));
        form_->hexLineEdit->setText(hexText(value));
        form_->binaryLineEdit->setText(binaryText(value));
        fillValuesTable(mask_);
    }
    slotItemSelectionChangedChanged();
}

void FixedValuesDialog::fillValuesTable(HMASK mask)
{
    QTableWidget *table = form_->tableWidget;
    // setItem emits cellChanged; unblocked, each cell filled here would run slotCellChanged and be
    // committed back to the mask.
    SignalBlocker blocker(table);
    int32 count = 0;
    RC rc = MaskQueryFixedValueCount(mask, &count);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    table->setRowCount(count);
    for (int32 i = 0; i < count; i++) {
        HVALUE value = nullptr;
        HSTRING name = nullptr;
        uint64 number = 0;
        if ((rc = MaskQueryFixedValueByIndex(mask, i, &value)) != RC_SUCCESS ||
            (rc = ValueQueryName(value, &name)) != RC_SUCCESS ||
            (rc = ValueQueryNumberUnsigned(value, &number)) != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        QTableWidgetItem *nameItem = new QTableWidgetItem(QKorvanithString(name));
        // The name cell carries the row's value handle; slotCellChanged turns away a row without
        // one.
        nameItem->setData(Qt::UserRole, QVariant::fromValue((void *)value));
        table->setItem(i, 0, nameItem);
        table->setItem(i, 1, new QTableWidgetItem(valueText(number)));
    }
}

QString FixedValuesDialog::removeSpaces(const QString &text)
{
    QString result = text;
    result.remove(QLatin1Char(' '));
    return result;
}

// Counts from the end, so the short group comes first: "12345" by 2 gives "1 23 45". The i > 0
// test keeps "1234" from becoming " 12 34". Every character counts as a digit, so blanks have to
// be removed beforehand.
QString FixedValuesDialog::groupDigits(const QString &text, int n)
{
    QString result;
    int counted = 0;
    for (int i = text.size() - 1; i >= 0; i--) {
        result.prepend(text[i]);
        if (++counted % n == 0 && i > 0) result.prepend(QLatin1Char(' '));
    }
    return result;
}

// Digits of the base alone: QString's own reading would also take a sign
// and a prefix.
static bool ReadDigits(const QString &digits, int base, uint64 *number)
{
    if (digits.isEmpty()) return false;
    for (const QChar c : digits) {
        // Letters continue after 9: 'F' gives 15, and 'g' gives 16, which base 16 refuses. isDigit
        // also accepts digits of other scripts, hence the ASCII test on the next line.
        const int digit = c.isDigit() ? c.digitValue() : c.toLower().unicode() - 'a' + 10;
        if (c.unicode() > 0x7f || digit < 0 || digit >= base) return false;
    }
    bool read = false;
    // More than 64 bits makes read false, and *number then keeps its old value.
    const qulonglong value = digits.toULongLong(&read, base);
    if (read) *number = value;
    return read;
}

bool FixedValuesDialog::readBits(const QString &text, uint64 *bits)
{
    QString digits = removeSpaces(text);
    // Blanks are gone by now, so "0x1F 00" reads as 1F00, which is 7936.
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) digits = digits.mid(2);
    return ReadDigits(digits, 16, bits);
}

bool FixedValuesDialog::readBinaryBits(const QString &text, uint64 *bits)
{
    return ReadDigits(removeSpaces(text), 2, bits);
}

QString FixedValuesDialog::hexText(uint64 bits) { return QString::number(qulonglong(bits), 16).toUpper(); }

QString FixedValuesDialog::binaryText(uint64 bits)
{
    // The converter's own blanks go first, since groupDigits would count them as digits.
    return groupDigits(removeSpaces(HexStrConverter::hexToBinary(hexText(bits))), 8);
}

// The prefix matters for reading back: 16 shows as "0x10", while a bare "10" would be read by
// readValueNumber as ten.
QString FixedValuesDialog::valueText(uint64 number) { return "0x" + QString::number(qulonglong(number), 16).toUpper(); }

bool FixedValuesDialog::readValueNumber(const QString &text, uint64 *number)
{
    const QString digits = text.trimmed();
    // Here a bare "10" is ten and a bare "1F" is refused, unlike readBits, where both are
    // hexadecimal. Blanks are dropped at the ends only, so one between digits is refused.
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) return ReadDigits(digits.mid(2), 16, number);
    return ReadDigits(digits, 10, number);
}

void FixedValuesDialog::slotNameEdited(const QString &) {}

void FixedValuesDialog::slotHexEdited(const QString &text)
{
    QString binary = removeSpaces(HexStrConverter::hexToBinary(text));
    form_->binaryLineEdit->setText(groupDigits(binary, 8));
}

void FixedValuesDialog::slotBinaryEdited(const QString &text)
{
    QString hex = removeSpaces(HexStrConverter::binaryToHex(text).toUpper());
    form_->hexLineEdit->setText(groupDigits(hex, 2));
}

bool FixedValuesDialog::eventFilter(QObject *watched, QEvent *event)
{
    QLineEdit *field = nullptr;
    int group = 0;
    if (watched == form_->hexLineEdit) {
        field = form_->hexLineEdit;
        group = 2;
    } else if (watched == form_->binaryLineEdit) {
        field = form_->binaryLineEdit;
        group = 8;
    }
    if (field && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        SignalBlocker blocker(field);
        QString bare = removeSpaces(field->text());
        // Digits are bare while the field has the focus and grouped when it leaves: "1F00" becomes
        // "1F 00" in the hex field.
        field->setText(event->type() == QEvent::FocusIn ? bare : groupDigits(bare, group));
    }
    // The event goes on to the base class, so the field still handles its own focus change.
    return QDialog::eventFilter(watched, event);
}

void FixedValuesDialog::slotItemSelectionChangedChanged()
{
    form_->pushButtonDel->setEnabled(!form_->tableWidget->selectedItems().isEmpty());
}

void FixedValuesDialog::slotAddClicked()
{
    if (!mask_) return;
    RC rc = MaskAddDefaultFixedValue(mask_);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    // Refilling brings in the new value's handle and default texts. The last row is then opened
    // for typing its name.
    fillValuesTable(mask_);
    QTableWidget *table = form_->tableWidget;
    int last = table->rowCount() - 1;
    if (last < 0) return;
    table->selectRow(last);
    table->setCurrentCell(last, 0);
    table->editItem(table->item(last, 0));
}

void FixedValuesDialog::slotDelClicked()
{
    QTableWidget *table = form_->tableWidget;
    int row = table->currentRow();
    if (row < 0 || !mask_) return;
    // Rows follow the mask's index order, so the row number serves as the index. The engine
    // deletes first; if it fails, the table keeps the row and both stay in step.
    RC rc = MaskDeleteFixedValueAtIndex(mask_, row);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    {
        SignalBlocker blocker(table);
        table->removeRow(row);
    }
    // Called by hand because the table's signals were blocked while the row went.
    slotItemSelectionChangedChanged();
}

void FixedValuesDialog::slotCellChanged(int row, int column)
{
    QTableWidget *table = form_->tableWidget;
    QTableWidgetItem *nameItem = table->item(row, 0);
    if (!nameItem || !nameItem->data(Qt::UserRole).value<void *>()) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "Mask value is not set");
        return;
    }
    // No text is filled in: CommitCell takes it from the cell, and shows the kept text again after
    // a refusal.
    FieldEdit edit;
    edit.mask = mask_;
    edit.widget = table;
    edit.row = row;
    CommitCell(FieldCommit::MaskDialog, "tableWidget", column, edit);
}

void FixedValuesDialog::slotOKClicked()
{
    if (!mask_) return;
    // The name and the bits: a text the mask cannot hold is refused in one
    // box, and the dialog stays open.
    FieldEdit edit;
    edit.mask = mask_;
    if (!CommitDialogFields(this, FieldCommit::MaskDialog, edit)) return;
    RC rc = RC_SUCCESS;
    int32 count = 0;
    if ((rc = MaskQueryFixedValueCount(mask_, &count)) != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // A mask without named values gets one with its own name and bits: "Flags" with bits 0x0F gets
    // the value "Flags" = 0x0F. This has to follow the commit of the fields, or the value would
    // carry the old name and bits.
    if (count == 0) {
        HVALUE named = nullptr;
        HSTRING maskName = nullptr, copy = nullptr;
        uint64 maskValue = 0;
        if ((rc = ValueCreate(&named)) != RC_SUCCESS) { REPORT_RC(rc); return; }
        if ((rc = MaskQueryName(mask_, &maskName)) != RC_SUCCESS || (rc = StringCreateCopy(&copy, maskName)) != RC_SUCCESS ||
            (rc = ValueSetName(named, copy)) != RC_SUCCESS || (rc = MaskQueryValue(mask_, &maskValue)) != RC_SUCCESS ||
            (rc = ValueSetNumberUnsigned(named, maskValue)) != RC_SUCCESS ||
            (rc = MaskAddFixedValue(mask_, named)) != RC_SUCCESS) {
            REPORT_RC(rc);
            if (copy) StringDestroy(copy);
            // Destroyed on this path only; once added, the value is left to the mask.
            ValueDestroy(named);
            return;
        }
        // The value keeps its own reference to the name.
        if (copy) StringDestroy(copy);
    }
    HMASK result = mask_;
    if (editing_) {
        // When the element refuses the copy, the dialog stays open and still holds it.
        if ((rc = StructureElementNumberReplaceMask(element_, original_, mask_)) != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        // Emitted before dropMask, while the dialog's own reference still keeps the handle alive.
        Q_EMIT sigValueModified(result);
    } else {
        if ((rc = StructureElementNumberAddMask(element_, mask_)) != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        Q_EMIT sigValueAdded(result);
    }
    // The element holds its own reference now.
    dropMask();
    editing_ = false;
    close();
}

void FixedValuesDialog::slotCancelClicked()
{
    dropMask();
    editing_ = false;
    close();
}
