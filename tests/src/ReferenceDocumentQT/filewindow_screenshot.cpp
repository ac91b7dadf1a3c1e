// Shows a file window over a 1 MiB file with a selection, saves its picture
// and (with DOCUMENT_KEEP_OPEN set) stays open for a screen grab.
//   filewindow_screenshot DATA_FILE OUTPUT.png [tools]
// With "tools" the first nine bytes are searched for in the find window and
// the data panel shows them, both placed beside the file window.
#include <QApplication>
#include <QTimer>

#include "DataPanel.h"
#include "FindDialog.h"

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
    const bool tools = argc > 3 && QByteArray(argv[3]) == "tools";
    window->resize(tools ? 800 : 1000, tools ? 600 : 640);
    window->move(0, 0);
    window->show();
    SelectionManagerQT *manager = window->form()->HexView->selectionManager();
    if (tools) {
        manager->moveCaret(0);
        manager->extendMainSelectionTo(8);
        window->findUsingSelection();
        window->findWindow()->setGeometry(810, 0, 460, 380);
        window->slotShowDataPanel();
        window->dataPanel()->setGeometry(810, 420, 460, 370);
    } else {
        manager->moveCaret(0x40);
        manager->extendMainSelectionTo(0x6F);
    }
    QTimer::singleShot(700, [&] {
        window->grab().save(QString::fromLocal8Bit(argv[2]));
        if (!qEnvironmentVariableIsSet("DOCUMENT_KEEP_OPEN")) app.quit();
    });
    return app.exec();
}
