// Shows the preferences dialog on one of its pages and saves its picture.
//   preferences_screenshot OUTPUT.png [PAGE 0-3]
#include <QAction>
#include <QApplication>
#include <QTimer>

#include "PreferencesDialog.h"

int main(int argc, char **argv)
{
    QApplication::setOrganizationName(QStringLiteral("Korvanith"));
    QApplication::setApplicationName(QStringLiteral("Byteloupe"));
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    const QString output = QString::fromLocal8Bit(argv[1]);
    // atoi() gives 0 for text that is no number, which shows the first page. A number outside 0 to
    // 3 triggers no action.
    const int page = argc > 2 ? atoi(argv[2]) : 0;
    PreferencesDialog dialog;
    const char *actions[] = {"actionGrammars", "actionHexEditor", "actionMessages", "actionColors"};
    if (page >= 0 && page < 4) dialog.findChild<QAction *>(actions[page])->trigger();
    dialog.show();
    // The delay lets the dialog be laid out and painted first. Capturing by reference works
    // because exec() runs while main's locals still exist.
    QTimer::singleShot(800, [&] {
        const bool saved = dialog.grab().save(output);
        if (!qEnvironmentVariableIsSet("SCREENSHOT_KEEP_OPEN")) app.exit(saved ? 0 : 1);
    });
    return app.exec();
}
