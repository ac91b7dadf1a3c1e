/*
 * Checks the About panel and the licences page it opens, through real widgets and simulated clicks
 * and keys. The first test follows one page through opening, closing with OK, reopening from the
 * button and closing with Escape. The second compares the list of linked components with expected
 * version prefixes, then looks for each listed component in the page's text. Widgets are found by
 * object name, so a rename in the forms has to be repeated here.
 */
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include "AboutPanel.h"
#include "ComponentVersions.h"
#include "ExternalComponentsLicenseDialog.h"

namespace {

TEST(AboutPanel, ShowsVersionAndReusesOneLicencesPage)
{
    AboutPanel panel;
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_EQ("Version 1.12", panel.findChild<QLabel *>("labelVersion")->text());
    EXPECT_FALSE(panel.findChild<QLabel *>("labelLogo")->pixmap(Qt::ReturnByValue).isNull());

    QPushButton *licenses = panel.findChild<QPushButton *>("pushButtonLicenses");
    QTest::mouseClick(licenses, Qt::LeftButton);
    QList<ExternalComponentsLicenseDialog *> dialogs = panel.findChildren<ExternalComponentsLicenseDialog *>();
    ASSERT_EQ(1, dialogs.size());
    ExternalComponentsLicenseDialog *dialog = dialogs[0];
    // Already visible when the click returns, so the button must show the page without waiting for
    // it to close.
    EXPECT_TRUE(dialog->isVisible());

    // OK closes it; pressing the button again shows the same page.
    QTest::mouseClick(dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    // The pointer is used again after closing, so closing may only hide the page, not delete it.
    EXPECT_FALSE(dialog->isVisible());
    QTest::mouseClick(licenses, Qt::LeftButton);
    // The lists hold pointers: equal lists mean the same single object, not a second page or a
    // replacement.
    EXPECT_EQ(dialogs, panel.findChildren<ExternalComponentsLicenseDialog *>());
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
}

// The page names every linked component with the version in use, and holds
// their licence texts.
TEST(AboutPanel, LicencesPageNamesTheLinkedComponents)
{
    const QList<ComponentVersion> components = LinkedComponentVersions();
    struct Expected {
        const char *name;
        const char *versionPrefix;
    };
    // The prefixes end in a dot, so "3." accepts 3.0.1 but not 30.1. Moving to another release
    // series means changing them here.
    const Expected expected[] = {{"Qt", "5.15."}, {"Python", "3.11."}, {"Lua", "5.2."}, {"libxml2", "2."},
                                 {"ICU", "72."},  {"OpenSSL", "3."},    {"zlib", "1."},  {"Graphviz", "2."}};
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.name);
        auto found = std::find_if(components.begin(), components.end(),
                                  [&](const ComponentVersion &c) { return c.name == e.name; });
        ASSERT_NE(components.end(), found);
        EXPECT_TRUE(found->version.startsWith(e.versionPrefix)) << found->version.toStdString();
    }

    ExternalComponentsLicenseDialog dialog;
    // The page is never shown in this test, so its text has to be complete once it is constructed.
    const QString text = dialog.findChild<QTextBrowser *>("textBrowserLicenses")->toPlainText();
    for (const ComponentVersion &component : components) {
        SCOPED_TRACE(component.name.toStdString());
        // Name and version may stand in the plain text with a tab, a line break or a space between
        // them.
        EXPECT_TRUE(text.contains(component.name + "\t" + component.version) ||
                    text.contains(component.name + "\n" + component.version) ||
                    text.contains(component.name + " " + component.version));
    }
    for (const char *heading : {"Icons", "External Libraries", "Apache License", "GNU LESSER GENERAL PUBLIC LICENSE",
                                "Eclipse Public License", "PYTHON SOFTWARE FOUNDATION LICENSE"})
        EXPECT_TRUE(text.contains(heading)) << heading;
}

}  // namespace
