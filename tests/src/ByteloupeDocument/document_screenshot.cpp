// Shows a test document window whose messages pane holds a few messages of
// each kind, saves its picture and (with DOCUMENT_KEEP_OPEN set) stays open
// for a screen grab.
//   document_screenshot OUTPUT.png
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "LogModel.h"
#include "LogView.h"
#include "testdocument.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    auto *window = new TestDocument;
    auto *body = new QLabel("<i>The document's own view goes here.</i>", window->form()->centralWidget);
    body->setAlignment(Qt::AlignCenter);
    window->form()->verticalLayout->insertWidget(0, body, 1);
    window->resize(900, 600);
    window->show();
    window->setWindowFilePath(QString::fromLocal8Bit(argv[0]));
    window->edit("changed");
    window->pane->setMinimumHeight(190);  // room for every message

    HLOGSRC source = window->documentLogSource();
    const LOG_POS bits = {8 * 0x1F4 + 3, LOG_POS_BIT_OFFSET, 0, 0};
    const LOG_POS bytes = {8 * 0x40, LOG_POS_BIT_OFFSET, 0, 0};
    LogSrcMessage(source, 0, &bytes, "MAP", 1003, SEVERITY_INFO, "Structure '%s' mapped, %d results", "Header", 12);
    LogSrcMessage(source, 0, &bits, "MAP", 1120, SEVERITY_WARNING, "Element '%s' did not match its fixed value",
                  "Signature");
    LogSrcMessage(source, 0, nullptr, "LUA", 4000, SEVERITY_INFO, "%s: '%s'", "Checksum", "CRC32 = 0x1C291CA3");
    LogSrcMessage(source, LOG_FLAG_HIGHLIGHT, &bits, "MAP", 2004, SEVERITY_ERROR,
                  "Length of '%s' (%d bytes) exceeds the file", "Chunk data", 65536);

    QTimer::singleShot(500, [&] {
        window->grab().save(QString::fromLocal8Bit(argv[1]));
        if (!qEnvironmentVariableIsSet("DOCUMENT_KEEP_OPEN")) app.quit();
    });
    return app.exec();
}
