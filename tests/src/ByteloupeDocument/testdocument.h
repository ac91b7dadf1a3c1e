// A document window kind for tests: its document is a byte string written
// as it is, with switches that make a save fail at each step.
#ifndef TESTS_BYTELOUPEDOCUMENT_TESTDOCUMENT_H
#define TESTS_BYTELOUPEDOCUMENT_TESTDOCUMENT_H

#include <QDir>
#include <QUndoCommand>
#include <QVBoxLayout>

#include "Asker.h"
#include "QKorvanithString.h"
#include "byteloupedocument.h"
#include "ui_ByteloupeDocument.h"

class TestDocument : public ByteloupeDocument
{
public:
    QByteArray content = "document content\n";
    bool failWrite = false;
    bool failOpen = false;  // openFile reports a failure after recording the path
    bool blockTarget = false;  // puts a folder where the save file must go before it is committed
    QString blockedTarget;
    int afterWrites = 0;
    QStringList opened;
    QList<QAction *> kindScripts;
    QWidget *pane;

    TestDocument()
    {
        pane = new QWidget(ui->centralWidget);
        ui->verticalLayout->addWidget(new QWidget(ui->centralWidget), 1);
        ui->verticalLayout->addWidget(pane);
        pane->hide();
        setupMenus();
        updateTitle();
    }
    ~TestDocument() override { Q_EMIT sigDocumentClosed(this); }

    Ui::ByteloupeDocument *form() const { return ui; }
    using ByteloupeDocument::appendScripts;

    // One undoable change of the content.
    void edit(const QByteArray &appended)
    {
        struct Append : QUndoCommand {
            TestDocument *document;
            QByteArray bytes;
            Append(TestDocument *d, const QByteArray &b) : QUndoCommand("Append"), document(d), bytes(b) {}
            void redo() override { document->content += bytes; }
            void undo() override { document->content.chop(bytes.size()); }
        };
        undoStack.push(new Append(this, appended));
    }

    bool openFile(HSTRING path) override
    {
        opened << QKorvanithString(path);
        return ByteloupeDocument::openFile(path) && !failOpen;
    }
    void afterWrite() override
    {
        afterWrites++;
        if (blockTarget) QDir().mkpath(blockedTarget);
    }
    QString displayName() override { return filePath().isEmpty() ? "Unsaved File" : filePath(); }
    QList<QAction *> scriptsForMenu() override { return kindScripts; }

protected:
    QWidget *messagesPane() override { return pane; }
    QString askSaveFileName(const QString &folder) override
    {
        return Asker::current().saveFileName(this, tr("Save document..."), folder, tr("All files (*)"));
    }
    QString documentKind() override { return "binary"; }
    bool writeToStream(HGIO stream) override
    {
        return !failWrite && GioWrite(stream, content.constData(), content.size()) == RC_SUCCESS;
    }
};

#endif
