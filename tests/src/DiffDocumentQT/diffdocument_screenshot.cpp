// Shows a comparison window over two files once their comparison has ended,
// saves its picture and (with DIFF_KEEP_OPEN set) stays open for a screen
// grab.
//   diffdocument_screenshot REFERENCE CANDIDATE OUTPUT.png
#include <QApplication>
#include <QTimer>

#include "diffdocument.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 4) return 2;
    auto *window = new DiffDocument;
    window->resize(1260, 700);
    window->show();
    window->openFiles(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    const QString output = QString::fromLocal8Bit(argv[3]);
    auto *poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&] {
        if (window->isComparing()) return;
        poll->stop();
        QTimer::singleShot(500, [&] {
            window->grab().save(output);
            if (!qEnvironmentVariableIsSet("DIFF_KEEP_OPEN")) app.quit();
        });
    });
    poll->start(100);
    return app.exec();
}
