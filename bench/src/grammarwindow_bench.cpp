// The file window with a grammar of one 4-byte record per result, each cost
// beside its baseline from the same run (1,000 records):
//  - apply to tree shown: choosing the grammar until the results tree shows
//    the delivered list (mapping on the worker included);
//  - open the tree: expanding the node of all records and painting it;
//  - scroll: the tree to its last row and back to its first, painted.
//   bench_grammarwindow [FOLDER]   (default /tmp; the files are removed afterwards)
#include <cstdio>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include "QKorvanithString.h"
#include "grammarmgr.h"
#include "grammarservices.h"
#include "referencedocument.h"
#include "resultstreemodel.h"
#include "resultstreeview.h"
#include "ui_ReferenceDocument.h"

namespace {

const char recordsGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Records" start="id:1">
        <structure name="Records file" id="1" endian="little">
            <number name="a" id="2" type="integer" length="4" repeatmax="unlimited"/>
        </structure>
    </grammar>
</rero>
)";

struct Figures {
    double apply = 0, expand = 0, scroll = 0;
};

Figures measure(const QString &folder, int records)
{
    Figures figures;
    const QString path = folder + QString("/bench-records-%1.bin").arg(records);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return figures;
        file.write(QByteArray(records * 4, '\1'));
    }
    auto *window = new ReferenceDocument;
    QKorvanithString text(path);
    window->openFile(text.toHString());
    window->loadDocument(text.toHString());
    window->resize(1200, 700);
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) return figures;
    window->refreshGrammarCombo();
    QElapsedTimer timer;
    timer.start();
    window->form()->comboBoxGrammar->setCurrentIndex(1);
    if (!QTest::qWaitFor([&] { return window->results() != nullptr; }, 600000)) return figures;
    QApplication::processEvents();
    figures.apply = timer.nsecsElapsed() / 1e6;

    ResultsTreeView *tree = window->form()->resultsTreeView;
    const QModelIndex top = window->resultsModel()->index(0, 0);
    timer.restart();
    tree->expand(top);
    tree->repaint();
    figures.expand = timer.nsecsElapsed() / 1e6;
    timer.restart();
    tree->scrollToBottom();
    tree->repaint();
    tree->scrollToTop();
    tree->repaint();
    figures.scroll = timer.nsecsElapsed() / 1e6;
    delete window;
    QFile::remove(path);
    return figures;
}

}  // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp");
    const QString grammarPath = folder + "/bench-records.grammar";
    {
        QFile file(grammarPath);
        if (!file.open(QIODevice::WriteOnly)) return 1;
        file.write(recordsGrammar);
    }
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    GrammarManagerCreate(&manager);
    QKorvanithString name(grammarPath);
    char version[32] = "";
    if (GrammarManagerReadFile(manager, version, name.toHString(), nullptr, &grammar) != RC_SUCCESS) return 1;
    GrammarServices services;
    DocumentServices::setCurrent(&services);
    services.documents.append(new GrammarDocument(nullptr, grammar));

    std::printf("%-10s %16s %16s %16s\n", "records", "apply→tree ms", "expand ms", "scroll ms");
    for (int records : {1000, 1000000, 1000, 1000000}) {
        const Figures f = measure(folder, records);
        std::printf("%-10d %16.1f %16.1f %16.1f\n", records, f.apply, f.expand, f.scroll);
    }
    DocumentServices::setCurrent(nullptr);
    qDeleteAll(services.documents);
    GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
    GrammarDestroy(grammar, nullptr);
    GrammarManagerDestroy(manager);
    QFile::remove(grammarPath);
    return 0;
}
