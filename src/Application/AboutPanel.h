// The about panel: logo, product name, version and the maker's notice, with
// a button that opens the licences page of the external components.
#ifndef APPLICATION_ABOUTPANEL_H
#define APPLICATION_ABOUTPANEL_H

#include <QDialog>
#include <QFont>

class ExternalComponentsLicenseDialog;

namespace Ui {
class AboutPanel;
}

class AboutPanel : public QDialog
{
    Q_OBJECT

public:
    explicit AboutPanel(QWidget *parent = nullptr);
    ~AboutPanel() override;

public Q_SLOTS:
    // Shows the licences page, made on first use and then reused.
    void slotShowExternalComponentLicenses();

private:
    Ui::AboutPanel *ui;
    QFont titleFont;
    ExternalComponentsLicenseDialog *licensesDialog = nullptr;
};

#endif
