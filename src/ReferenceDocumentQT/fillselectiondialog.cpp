/*
 * Keeps a text field and a hex field in step and sends out the bytes of the hex field as a fill
 * pattern. An edit in one field rewrites the other with its signals blocked, then updateOkButton
 * checks whether the hex still gives a byte. setRange supplies the position and length that
 * sigFillOk later hands on unchanged.
 */
#include "fillselectiondialog.h"

#include <QPushButton>

#include "HexStrConverter.h"
#include "QStringFactory.h"
#include "SignalBlocker.h"
#include "ui_FillSelectionDialog.h"

FillSelectionDialog::FillSelectionDialog(QWidget *parent) : QDialog(parent), ui(new Ui::FillSelectionDialog)
{
    ui->setupUi(this);
    QStringFactory factory;
    // The encodings are added before the signals are connected, so the combo box selecting its
    // first item does not start a conversion.
    ui->comboBoxEncoding->addItems(factory.encodingNames());
    connect(ui->lineEditText, &QLineEdit::textChanged, this, &FillSelectionDialog::slotTextChanged);
    connect(ui->lineEditHex, &QLineEdit::textChanged, this, &FillSelectionDialog::slotHexChanged);
    connect(ui->comboBoxEncoding, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &FillSelectionDialog::slotEncodingChanged);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &FillSelectionDialog::slotCancelClicked);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &FillSelectionDialog::slotOkClicked);
    updateOkButton();
}

FillSelectionDialog::~FillSelectionDialog()
{
    // This frees the form object; the widgets it points to are children of the dialog and go with
    // it.
    delete ui;
}

void FillSelectionDialog::setRange(INT64 rangePosition, INT64 rangeLength)
{
    position = rangePosition;
    length = rangeLength;
    setWindowTitle(tr("Fill %1 bytes at position %2").arg(length).arg(position));
}

void FillSelectionDialog::setEncoding(const QString &name)
{
    const int index = ui->comboBoxEncoding->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // An unknown name gives -1 and leaves the current encoding selected.
    if (index >= 0) ui->comboBoxEncoding->setCurrentIndex(index);
}

void FillSelectionDialog::slotTextChanged(const QString &text)
{
    {
        // Unblocked, the new hex would run slotHexChanged, which would rewrite the text field
        // while the user types in it.
        SignalBlocker blocker(ui->lineEditHex);
        ui->lineEditHex->setText(HexStrConverter::textToHex(text, ui->comboBoxEncoding->currentText()));
    }
    updateOkButton();
}

void FillSelectionDialog::slotHexChanged(const QString &hex)
{
    {
        SignalBlocker blocker(ui->lineEditText);
        ui->lineEditText->setText(HexStrConverter::hexToText(hex, ui->comboBoxEncoding->currentText(), true));
    }
    updateOkButton();
}

void FillSelectionDialog::slotEncodingChanged(int)
{
    // The text is taken as the source: it is encoded anew into hex, and then read back from that
    // hex, so the text field shows what the new encoding really holds of it.
    slotTextChanged(ui->lineEditText->text());
    slotHexChanged(ui->lineEditHex->text());
}

// A fill needs at least one pattern byte.
void FillSelectionDialog::updateOkButton()
{
    if (QPushButton *ok = ui->buttonBox->button(QDialogButtonBox::Ok))
        ok->setEnabled(!HexStrConverter::hexToBytes(ui->lineEditHex->text()).isEmpty());
}

void FillSelectionDialog::slotOkClicked()
{
    const QByteArray pattern = HexStrConverter::hexToBytes(ui->lineEditHex->text());
    // The check is made again here, so an empty pattern does not go out even if the slot is called
    // without the button.
    if (pattern.isEmpty()) return;
    Q_EMIT sigFillOk(position, length, pattern);
    hide();
}

void FillSelectionDialog::slotCancelClicked()
{
    hide();
}
