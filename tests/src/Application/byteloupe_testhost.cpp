// The program as the tests run it. Only this test program reads these
// variables; the program itself never trusts anything but the system's
// certificate authorities.
//   BYTELOUPE_TEST_CA           PEM file of the local test server's authority
//   BYTELOUPE_TEST_QUIT_AFTER   milliseconds: then the class names of the
//                               visible top-level windows are printed, one a
//                               line, and the program ends as the user ends it
#include <stdio.h>
#include <stdlib.h>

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

int main(int argc, char **argv)
{
    ByteloupeApplication::startHook = [](ByteloupeApplication *application) {
        if (const char *authority = getenv("BYTELOUPE_TEST_CA"))
            DownloadManager::instance()->addCaCertificates(QSslCertificate::fromPath(QString::fromLocal8Bit(authority)));
        if (const char *after = getenv("BYTELOUPE_TEST_QUIT_AFTER")) {
            QTimer::singleShot(atoi(after), application, [application] {
                PrintVisibleWindows();
                application->exitApplication();
            });
        }
    };
    return ByteloupeApplication::run(argc, argv);
}
