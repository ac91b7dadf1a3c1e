// Shows one start window or the about panel and saves its picture.
//   startwindows_screenshot welcome|firstrun|about|licenses OUTPUT.png
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include "AboutPanel.h"
#include "ExternalComponentsLicenseDialog.h"
#include "FirstRunWindow.h"
#include "WelcomeWindow.h"

// Builds the three windows, shows the one named by the first argument and grabs it into the file
// named by the second. The grab happens in a timer callback, so it runs only once the event loop
// has started. Missing arguments or an unknown name end with 2, a failed save with 1 and a saved
// picture with 0.
int main(int argc, char **argv)
{
    QApplication::setOrganizationName(QStringLiteral("Korvanith"));
    QApplication::setApplicationName(QStringLiteral("Byteloupe"));
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    const QString which = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);

    QWidget *shown = nullptr;
    WelcomeWindow welcome;
    FirstRunWindow firstRun;
    AboutPanel about;
    if (which == QLatin1String("welcome")) {
        welcome.setRecentFiles({{QStringLiteral("/home/ada/samples/header.png"), false},
                                {QStringLiteral("/home/ada/work/firmware-v2.bin"), true},
                                {QStringLiteral("/home/ada/work/archive.zip"), true},
                                {QStringLiteral("/home/ada/captures/trace.pcap"), false},
                                {QStringLiteral("/tmp/core.dump"), false}});
        welcome.showWindow();
        shown = &welcome;
    } else if (which == QLatin1String("firstrun")) {
        firstRun.show();
        shown = &firstRun;
    } else if (which == QLatin1String("about")) {
        about.show();
        shown = &about;
    } else if (which == QLatin1String("licenses")) {
        about.show();
        // The dialog is looked up as a child of the panel, so the click has to come first.
        about.findChild<QPushButton *>(QStringLiteral("pushButtonLicenses"))->click();
        shown = about.findChild<ExternalComponentsLicenseDialog *>();
    } else {
        return 2;
    }
    // The delay lets the window lay out and paint before it is grabbed. Capturing by reference
    // works because main() stays in exec() while the callback runs.
    QTimer::singleShot(800, [&] {
        const bool saved = shown->grab().save(output);
        // With the variable set the picture is still saved, but the window stays up until someone
        // closes it.
        if (!qEnvironmentVariableIsSet("SCREENSHOT_KEEP_OPEN")) app.exit(saved ? 0 : 1);
    });
    return app.exec();
}
