// Shows a file window over the small PNG fixture with a coloured PNG grammar
// applied: the results tree beside the coloured bytes. Saves the window's
// picture and (with DOCUMENT_KEEP_OPEN set) stays open for a screen grab.
//   grammarwindow_screenshot FOLDER OUTPUT.png
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include "KorHexEditor.h"
#include "QKorvanithString.h"
#include "SelectionManagerQT.h"
#include "grammarwindow_fixture.h"
#include "referencedocument.h"
#include "resultstreeview.h"
#include "ui_ReferenceDocument.h"

using namespace grammarwindow;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    Services services;
    HGRAMMAR grammar = services.reader.write(folder + "/coloured-png.grammar", colouredPngGrammar);
    if (!grammar) return 1;
    services.openDocument(grammar);  // listed in the Grammar box, not shown

    auto *window = new ReferenceDocument;
    QKorvanithString path(tinyPngPath());
    if (!window->openFile(path.toHString()) || !window->loadDocument(path.toHString())) return 1;
    window->resize(1200, 640);
    window->move(0, 0);
    window->show();
    window->refreshGrammarCombo();
    window->form()->comboBoxGrammar->setCurrentIndex(1);
    // Once mapped: the caret on the picture's width selects its row in the tree.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window->results()) return;
        poll.stop();
        window->form()->resultsTreeView->expandAll();
        window->form()->lineEditGotoPosition->setText("17");
        window->slotGotoPositionReturnPressed();
        QTimer::singleShot(700, [&] {
            window->grab().save(QString::fromLocal8Bit(argv[2]));
            if (!qEnvironmentVariableIsSet("DOCUMENT_KEEP_OPEN")) app.quit();
        });
    });
    poll.start(50);
    const int code = app.exec();
    delete window;
    return code;
}
