/*
 * Shows an HTML page from the program's resources after putting a table of component names and
 * versions into it. The constructor registers the resources before it asks licensesPage for the
 * text. The page is built once per dialog, so showing the same dialog again does not query the
 * versions again.
 */
#include "ExternalComponentsLicenseDialog.h"

#include <QFile>
#include <QTextStream>

#include "ComponentVersions.h"
#include "ui_ExternalComponentsLicenseDialog.h"

ExternalComponentsLicenseDialog::ExternalComponentsLicenseDialog(QWidget *parent)
    : QDialog(parent), ui(new Ui::ExternalComponentsLicenseDialog)
{
    Q_INIT_RESOURCE(StartWindows);
    ui->setupUi(this);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A page that cannot be read leaves the browser empty.
    ui->textBrowserLicenses->setHtml(licensesPage());
}

ExternalComponentsLicenseDialog::~ExternalComponentsLicenseDialog()
{
    delete ui;
}

QString ExternalComponentsLicenseDialog::licensesPage()
{
    QFile file(QStringLiteral(":/Licenses.html"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    QString page = stream.readAll();
    file.close();

    QString table = QStringLiteral("<table cellpadding=\"2\">");
    for (const ComponentVersion &component : LinkedComponentVersions())
        table += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>")
                     .arg(component.name.toHtmlEscaped(), component.version.toHtmlEscaped());
    table += QStringLiteral("</table>");
    // The marker is an HTML comment, so a page that keeps it shows nothing odd. If the resource
    // lacks it, replace changes nothing and the page appears without versions.
    page.replace(QStringLiteral("<!--COMPONENT_VERSIONS-->"), table);
    return page;
}
