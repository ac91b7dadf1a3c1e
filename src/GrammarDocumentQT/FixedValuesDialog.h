// Edits one bit mask of a number element: its name, its value in hex and in
// binary, and its named values. The dialog works on a copy of the mask; OK
// puts the copy in the element (in place of the edited mask, or as a new
// one), Cancel drops it, so an abandoned edit leaves the element untouched.
#ifndef GRAMMARDOCUMENTQT_FIXEDVALUESDIALOG_H
#define GRAMMARDOCUMENTQT_FIXEDVALUESDIALOG_H

#include <QDialog>

#include "element.h"
#include "mask.h"

namespace Ui {
class FixedValuesDialog;
}

class FixedValuesDialog : public QDialog
{
    Q_OBJECT
public:
    explicit FixedValuesDialog(QWidget *parent);
    ~FixedValuesDialog() override;

    // Prepares the dialog for element's mask, or for a new mask when mask is null.
    void setMask(STRUCTURE_ELEMENT *element, HMASK mask);
    // The mask the dialog edits (the working copy), null before setMask.
    HMASK mask() const { return mask_; }
    bool editing() const { return editing_; }

    // Blanks removed; the text regrouped from its end in groups of n.
    static QString removeSpaces(const QString &text);
    static QString groupDigits(const QString &text, int n);
    // The bits of a mask written as hexadecimal digits, with or without
    // "0x" and blanks; false for a text that is none (empty, other
    // characters, more than 64 bits), which a mask cannot hold.
    static bool readBits(const QString &text, uint64 *bits);
    // The same bits written as binary digits, with or without blanks.
    static bool readBinaryBits(const QString &text, uint64 *bits);
    // A named value's number as its cell takes it: hexadecimal after "0x",
    // else decimal; false for a text that is no unsigned 64-bit number.
    static bool readValueNumber(const QString &text, uint64 *number);
    // How the fields show a mask's bits: upper-case hexadecimal digits, and
    // binary digits of whole bytes grouped in eights; how the table shows a
    // named value's number: "0x" and upper-case hexadecimal digits.
    static QString hexText(uint64 bits);
    static QString binaryText(uint64 bits);
    static QString valueText(uint64 number);

Q_SIGNALS:
    void sigValueAdded(HMASK mask);
    void sigValueModified(HMASK mask);

public Q_SLOTS:
    void slotNameEdited(const QString &text);
    void slotHexEdited(const QString &text);
    void slotBinaryEdited(const QString &text);
    void slotCellChanged(int row, int column);
    void slotItemSelectionChangedChanged();
    void slotAddClicked();
    void slotDelClicked();
    void slotOKClicked();
    void slotCancelClicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fillValuesTable(HMASK mask);
    void dropMask();

    Ui::FixedValuesDialog *form_;
    STRUCTURE_ELEMENT *element_ = nullptr;  // not retained
    HMASK mask_ = nullptr;                  // the working copy, one reference
    HMASK original_ = nullptr;              // the element's mask being edited, not retained
    bool editing_ = false;
};

// Masks travel in signals as opaque handles.
Q_DECLARE_OPAQUE_POINTER(HMASK)
Q_DECLARE_METATYPE(HMASK)

#endif
