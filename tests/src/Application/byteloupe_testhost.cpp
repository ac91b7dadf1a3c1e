// The program as the tests run it. Only this test program reads these
// variables; the program itself never trusts anything but the system's
// certificate authorities.
//   BYTELOUPE_TEST_CA           PEM file of the local test server's authority
//   BYTELOUPE_TEST_QUIT_AFTER   milliseconds: then the class names of the
//                               visible top-level windows are printed, one a
//                               line, and the program ends as the user ends it
//   BYTELOUPE_TEST_EXIT_ON_PAINT  at the first paint of a file window, print
//                               "painted" and end (the start-up benchmark)
#include <stdio.h>
#include <stdlib.h>

#include <QEvent>
#include <QSslCertificate>
#include <QTimer>
#include <QWidget>

#include "byteloupeapplication.h"
#include "downloadmanager.h"

// Under the leak checker: the embedded interpreter's and the offscreen
// platform's own records that outlive the program are not ours.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libpython3.11.so\n"
           "leak:libqoffscreen.so\n"
           "leak:libfontconfig.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n";
}

static void PrintVisibleWindows()
{
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isVisible()) printf("%s\n", window->metaObject()->className());
    fflush(stdout);
}

// Ends the program at the first paint of a file window.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QObject *parent) : QObject(parent) {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!done && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->window()->inherits("ReferenceDocument")) {
            done = true;
            printf("painted\n");
            fflush(stdout);
            QTimer::singleShot(0, ByteloupeApplication::instance(), &ByteloupeApplication::exitApplication);
        }
        return false;
    }
    bool done = false;
};

int main(int argc, char **argv)
{
    ByteloupeApplication::startHook = [](ByteloupeApplication *application) {
        if (const char *authority = getenv("BYTELOUPE_TEST_CA"))
            DownloadManager::instance()->addCaCertificates(QSslCertificate::fromPath(QString::fromLocal8Bit(authority)));
        if (getenv("BYTELOUPE_TEST_EXIT_ON_PAINT")) application->installEventFilter(new FirstPaint(application));
        if (const char *after = getenv("BYTELOUPE_TEST_QUIT_AFTER")) {
            QTimer::singleShot(atoi(after), application, [application] {
                PrintVisibleWindows();
                application->exitApplication();
            });
        }
    };
    return ByteloupeApplication::run(argc, argv);
}
