// Shows the grammar tree of the PNG fixture beside the structure panel of its
// "Chunk" structure and writes the window's picture to the file named by the
// first argument (run under a virtual X server by scripts/grammartree_screenshot.sh).
#include <QApplication>
#include <QSplitter>
#include <QTimer>

#include "GrammarTreeView.h"
#include "StructureTreeItem.h"
#include "grammar_fixture.h"
#include "trace.h"

#include <stdarg.h>
#include <stdio.h>

// Trace lines go to the standard error stream.
static RC PrintTrace(void *, const char *format, va_list arguments)
{
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    return RC_SUCCESS;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TRACE_PARAMS params = {nullptr, TRACE_INFO, PrintTrace, nullptr};
    TraceInit(nullptr, &params);
    if (argc < 2) return 2;
    HGRAMMAR grammar = ReadGrammar("png.grammar");
    if (!grammar) return 3;
    {
        GrammarHost host;
        GrammarTreeModel *model = host.setGrammar(grammar);
        QSplitter splitter;
        GrammarTreeView *view = new GrammarTreeView(&splitter);
        view->setModel(model);
        splitter.addWidget(view);
        host.window.setParent(&splitter);
        splitter.addWidget(&host.window);
        splitter.resize(900, 640);
        view->setColumnWidth(0, 220);
        QModelIndex chunk = model->index(1, 0);
        view->expand(chunk);
        view->expand(model->index(0, 0));
        view->setCurrentIndex(chunk);
        StructureTreeItem *item = qobject_cast<StructureTreeItem *>(model->itemForIndex(chunk));
        host.properties->setCurrentWidget(host.panels->panel(PropertyPanels::Structure));
        item->attachPanel();
        splitter.show();
        QTimer::singleShot(300, [&]() {
            splitter.grab().save(QString::fromLocal8Bit(argv[1]));
            app.quit();
        });
        app.exec();
        item->detachPanel();
        host.window.setParent(nullptr);
    }
    GrammarDestroy(grammar, nullptr);
    TraceExit(nullptr);
    return 0;
}
