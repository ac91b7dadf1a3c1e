// Opens the PNG fixture in a grammar window, selects the "Length" number of
// its "Chunk" structure and writes the window's picture to the file named by
// the first argument (run under a virtual X server by
// scripts/grammardocument_screenshot.sh).
#include <QApplication>
#include <QTimer>

#include "GrammarDocument.h"
#include "GrammarTreeModel.h"
#include "QKorvanithString.h"
#include "trace.h"

#include <stdarg.h>
#include <stdio.h>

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
    auto *window = new GrammarDocument(nullptr, HGRAMMAR(nullptr));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    const QString path = QStringLiteral(BYTELOUPE_TEST_DATA "/grammars/png.grammar");
    QKorvanithString text(path);
    if (!window->openFile(text.toHString()) || !window->loadDocument(text.toHString())) return 3;
    window->setWindowFilePath(path);
    GrammarTreeModel *model = window->treeModel();
    const QModelIndex chunk = model->index(1, 0);
    window->treeView()->expand(chunk);
    window->treeView()->selectionModel()->setCurrentIndex(
        model->index(0, 0, chunk), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window->resize(1000, 713);
    window->show();
    QTimer::singleShot(400, [&]() {
        window->grab().save(QString::fromLocal8Bit(argv[1]));
        app.quit();
    });
    app.exec();
    delete window;
    TraceExit(nullptr);
    return 0;
}
