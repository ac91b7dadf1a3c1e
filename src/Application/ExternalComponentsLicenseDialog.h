// The licences page: the licence texts of the open-source components the
// program is built with, headed by the versions of them in use.
#ifndef APPLICATION_EXTERNALCOMPONENTSLICENSEDIALOG_H
#define APPLICATION_EXTERNALCOMPONENTSLICENSEDIALOG_H

#include <QDialog>

namespace Ui {
class ExternalComponentsLicenseDialog;
}

class ExternalComponentsLicenseDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ExternalComponentsLicenseDialog(QWidget *parent = nullptr);
    ~ExternalComponentsLicenseDialog() override;

    // The page shown: the licences resource with the version table filled in;
    // empty when the resource cannot be read.
    static QString licensesPage();

private:
    Ui::ExternalComponentsLicenseDialog *ui;
};

#endif
