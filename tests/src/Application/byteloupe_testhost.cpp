// The program as the tests run it. Only this test program reads these
// variables; the program itself never trusts anything but the system's
// certificate authorities.
//   BYTELOUPE_TEST_CA           PEM file of the local test server's authority
//   BYTELOUPE_TEST_QUIT_AFTER   milliseconds: then the class names of the
//                               visible top-level windows are printed, one a
//                               line, and the program ends as the user ends it
//   BYTELOUPE_TEST_EXIT_ON_PAINT  at the first paint of a file window, print
//                               "painted" and end (the start-up benchmark)
//   BYTELOUPE_TEST_ANSWER_NO    every message box is answered with No at once,
//                               and its title printed as "asked: TITLE"
//   BYTELOUPE_TEST_STUBBORN_WORKER  milliseconds: a worker thread that runs so
//                               long is left behind at the start, as a window
//                               leaves a worker that does not stop
//   BYTELOUPE_TEST_NUMBER_TEXT  a float: before the windows' names, its text
//                               as the engine writes it into files is printed
#include <stdio.h>
#include <stdlib.h>

#include <QEvent>
#include <QSslCertificate>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "Asker.h"
#include "LeftBehind.h"
#include "byteloupeapplication.h"
#include "downloadmanager.h"
#include "value.h"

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

static void PrintNumberText(const char *number)
{
    HVALUE value = nullptr;
    HSTRING text = nullptr;
    if (ValueCreate(&value) == RC_SUCCESS && StringCreate(&text, nullptr) == RC_SUCCESS &&
        ValueSetNumberFloat(value, strtod(number, nullptr)) == RC_SUCCESS &&
        ValueConvertToString(value, text, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS)
        printf("%s\n", StringGetUTF8String(text));
    if (text) StringDestroy(text);
    if (value) ValueDestroy(value);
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

// Answers every message box with No, without showing it.
class NoSayer : public Asker
{
public:
    QMessageBox::StandardButton message(Kind, QWidget *, const QString &title, const QString &,
                                        QMessageBox::StandardButtons, QMessageBox::StandardButton) override
    {
        printf("asked: %s\n", title.toUtf8().constData());
        fflush(stdout);
        return QMessageBox::No;
    }
};

int main(int argc, char **argv)
{
    NoSayer noSayer;
    if (getenv("BYTELOUPE_TEST_ANSWER_NO")) Asker::setCurrent(&noSayer);
    ByteloupeApplication::startHook = [](ByteloupeApplication *application) {
        if (const char *authority = getenv("BYTELOUPE_TEST_CA"))
            DownloadManager::instance()->addCaCertificates(QSslCertificate::fromPath(QString::fromLocal8Bit(authority)));
        if (getenv("BYTELOUPE_TEST_EXIT_ON_PAINT")) application->installEventFilter(new FirstPaint(application));
        if (const char *stubborn = getenv("BYTELOUPE_TEST_STUBBORN_WORKER")) {
            const unsigned long milliseconds = strtoul(stubborn, nullptr, 10);
            QThread *worker = QThread::create([milliseconds] { QThread::msleep(milliseconds); });
            worker->start();
            LeaveBehind(worker);
        }
        if (const char *after = getenv("BYTELOUPE_TEST_QUIT_AFTER")) {
            QTimer::singleShot(atoi(after), application, [application] {
                if (const char *number = getenv("BYTELOUPE_TEST_NUMBER_TEXT")) PrintNumberText(number);
                PrintVisibleWindows();
                application->exitApplication();
            });
        }
    };
    return ByteloupeApplication::run(argc, argv);
}
