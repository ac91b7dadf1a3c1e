// Shows a file window over the small PNG fixture with a coloured PNG grammar
// applied: the results tree beside the coloured bytes. Saves the window's
// picture and (with DOCUMENT_KEEP_OPEN set) stays open for a screen grab.
//   grammarwindow_screenshot FOLDER OUTPUT.png [bound]
// With "bound" the window maps 1 MiB of 16-byte records under a results
// memory bound of 2 MiB: the records found before it stopped, and why.
#include <QApplication>
#include <QFile>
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
    const bool bound = argc > 3 && QByteArray(argv[3]) == "bound";
    Services services;
    HGRAMMAR grammar = bound ? services.reader.write(folder + "/records.grammar", R"(<?xml version="1.0"?>
<rero version="1.17"><grammar name="Records" start="Records file">
<structure name="Records file" endian="little"><structure name="Record" repeatmax="unlimited">
<number name="a" type="integer" length="4"/><number name="b" type="integer" length="4"/>
<number name="c" type="integer" length="4"/><number name="d" type="integer" length="4"/>
</structure></structure></grammar></rero>
)")
                             : services.reader.write(folder + "/coloured-png.grammar", colouredPngGrammar);
    if (!grammar) return 1;
    services.openDocument(grammar);  // listed in the Grammar box, not shown
    QString file = tinyPngPath();
    if (bound) {
        file = folder + "/records.bin";
        QByteArray records(1 << 20, '\0');
        for (int i = 0; i < records.size(); ++i) records[i] = char(i * 7 + i / 16);
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(records) != records.size()) return 1;
        out.close();
        uint64 inUse = 0;
        ResultsQueryMemoryInUse(&inUse);
        ResultsSetMemoryBound(inUse + (2 << 20));
    }

    auto *window = new ReferenceDocument;
    QKorvanithString path(file);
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
