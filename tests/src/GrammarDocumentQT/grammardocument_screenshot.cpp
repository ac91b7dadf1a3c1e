// Opens the PNG fixture in a grammar window, selects the "Length" number of
// its "Chunk" structure and writes the window's picture to the file named by
// the first argument (run under a virtual X server by
// scripts/grammardocument_screenshot.sh).
//   grammardocument_screenshot OUTPUT.png [saverefusal|length]
// With a second argument the picture is of the whole screen while a box is
// up: "saverefusal" saves a copy of the fixture whose "PNG file" is linked
// to a base in memory alone (a state its file cannot hold), "length" types
// the length -1 for "Chunk". The box is closed after the picture.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "GrammarDocument.h"
#include "GrammarTreeModel.h"
#include "QKorvanithString.h"
#include "structure.h"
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
    const QString box = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    auto *window = new GrammarDocument(nullptr, HGRAMMAR(nullptr));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    QString path = QStringLiteral(BYTELOUPE_TEST_DATA "/grammars/png.grammar");
    // The save writes beside a copy, never over the fixture.
    QTemporaryDir folder;
    if (!box.isEmpty()) {
        const QString copy = folder.filePath(QStringLiteral("png.grammar"));
        if (!folder.isValid() || !QFile::copy(path, copy)) return 3;
        path = copy;
    }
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
    if (!box.isEmpty()) {
        // The box waits in its own loop: the picture is taken from there.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&]() {
            QWidget *shown = QApplication::activeModalWidget();
            if (!shown) return;
            poll.stop();
            QTimer::singleShot(400, [&, shown]() {
                QApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(argv[1]));
                shown->close();
            });
        });
        QTimer::singleShot(400, [&]() {
            poll.start(50);
            HGRAMMAR grammar = window->grammar();
            HSTRUCTURE png = nullptr, chunk = nullptr;
            QKorvanithString pngName(QStringLiteral("PNG file")), chunkName(QStringLiteral("Chunk"));
            if (GrammarQueryNodeByName(grammar, pngName.toHString(), &png, nullptr) != RC_SUCCESS ||
                GrammarQueryNodeByName(grammar, chunkName.toHString(), &chunk, nullptr) != RC_SUCCESS) {
                app.exit(4);
                return;
            }
            if (box == QLatin1String("saverefusal")) {
                if (StructureLinkParent(png, chunk) != RC_SUCCESS) {
                    app.exit(4);
                    return;
                }
                window->setModified();
                window->slotMenuFileSave();
                StructureLinkParent(png, nullptr);
            } else {
                window->treeView()->selectionModel()->setCurrentIndex(
                    model->index(1, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                QCoreApplication::processEvents();
                QLineEdit *length = nullptr;
                for (QLineEdit *field : window->findChildren<QLineEdit *>(QStringLiteral("lineEditLength")))
                    if (field->isVisible() && field->isEnabled()) length = field;
                if (!length) {
                    app.exit(4);
                    return;
                }
                length->setFocus();
                length->selectAll();
                QTest::keyClicks(length, QStringLiteral("-1"));
                QTest::keyClick(length, Qt::Key_Return);
            }
            app.quit();
        });
        const int code = app.exec();
        delete window;
        TraceExit(nullptr);
        return code;
    }
    QTimer::singleShot(400, [&]() {
        window->grab().save(QString::fromLocal8Bit(argv[1]));
        app.quit();
    });
    app.exec();
    delete window;
    TraceExit(nullptr);
    return 0;
}
