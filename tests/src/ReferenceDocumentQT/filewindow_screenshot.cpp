// Shows a file window over a 1 MiB file with a selection, saves its picture
// and (with DOCUMENT_KEEP_OPEN set) stays open for a screen grab.
//   filewindow_screenshot DATA_FILE OUTPUT.png
#include <QApplication>
#include <QTimer>

#include "QKorvanithString.h"
#include "SelectionManagerQT.h"
#include "KorHexEditor.h"
#include "referencedocument.h"
#include "ui_ReferenceDocument.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    auto *window = new ReferenceDocument;
    QKorvanithString path(QString::fromLocal8Bit(argv[1]));
    if (!window->openFile(path.toHString()) || !window->loadDocument(path.toHString())) return 1;
    window->resize(1000, 640);
    window->show();
    SelectionManagerQT *manager = window->form()->HexView->selectionManager();
    manager->moveCaret(0x40);
    manager->extendMainSelectionTo(0x6F);
    QTimer::singleShot(700, [&] {
        window->grab().save(QString::fromLocal8Bit(argv[2]));
        if (!qEnvironmentVariableIsSet("DOCUMENT_KEEP_OPEN")) app.quit();
    });
    return app.exec();
}
