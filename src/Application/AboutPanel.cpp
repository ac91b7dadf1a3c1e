/*
 * Fills the about box's form with logo, title font and version, and opens the licences page
 * through one child dialog kept between clicks.
 */
#include "AboutPanel.h"

#include <QPixmap>

#include "ExternalComponentsLicenseDialog.h"
#include "ui_AboutPanel.h"

AboutPanel::AboutPanel(QWidget *parent) : QDialog(parent), ui(new Ui::AboutPanel)
{
    Q_INIT_RESOURCE(StartWindows);
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    ui->labelLogo->setPixmap(QPixmap(QStringLiteral(":/Images/Byteloupe_512x512.png"))
                                 .scaled(200, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    titleFont.setBold(true);
    titleFont.setPointSize(16);
    ui->labelApplication->setFont(titleFont);
    ui->labelVersion->setText(tr("Version ") + QStringLiteral("1.12"));
    connect(ui->pushButtonLicenses, &QPushButton::clicked, this, &AboutPanel::slotShowExternalComponentLicenses);
}

AboutPanel::~AboutPanel()
{
    delete ui;
    // The dialog is also a child of this panel, but a child deleted here leaves its parent's list,
    // so the base destructor does not delete it again. If it was never opened the pointer is null
    // and nothing happens.
    delete licensesDialog;
}

void AboutPanel::slotShowExternalComponentLicenses()
{
    if (!licensesDialog) licensesDialog = new ExternalComponentsLicenseDialog(this);
    licensesDialog->show();
    licensesDialog->raise();
    licensesDialog->activateWindow();
}
