// Asks for the pattern that fills a range of bytes: typed as text in an
// encoding or as hex digits, the two fields mirroring each other. The hex
// field is the pattern; OK stays disabled while it holds no digit.
#ifndef REFERENCEDOCUMENTQT_FILLSELECTIONDIALOG_H
#define REFERENCEDOCUMENTQT_FILLSELECTIONDIALOG_H

#include <QByteArray>
#include <QDialog>

#include <QtGlobal>

// The signed 64-bit type of the fill signal's signature.
typedef qint64 INT64;

namespace Ui {
class FillSelectionDialog;
}

class FillSelectionDialog : public QDialog
{
    Q_OBJECT

public:
    explicit FillSelectionDialog(QWidget *parent = nullptr);
    ~FillSelectionDialog() override;

    void setRange(INT64 position, INT64 length);
    void setEncoding(const QString &name);
    Ui::FillSelectionDialog *form() const { return ui; }

Q_SIGNALS:
    void sigFillOk(INT64 position, INT64 length, QByteArray pattern);

public Q_SLOTS:
    void slotTextChanged(const QString &text);
    void slotHexChanged(const QString &hex);
    void slotEncodingChanged(int index);
    void slotOkClicked();
    void slotCancelClicked();

private:
    void updateOkButton();

    Ui::FillSelectionDialog *ui;
    INT64 position = 0;
    INT64 length = 0;
};

#endif
