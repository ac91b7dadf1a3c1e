// The program's services for benches of file windows with grammars: the
// grammar documents are the bench's own; everything else does nothing.
#ifndef BENCH_GRAMMARSERVICES_H
#define BENCH_GRAMMARSERVICES_H

#include <QList>

#include "documentservices.h"

struct GrammarServices : DocumentServices {
    QList<GrammarDocument *> documents;
    void addRecentFile(const QString &) override {}
    void newFileDocument() override {}
    void newDiffDocument() override {}
    void fillRecentFilesMenu(QMenu *) override {}
    void clearRecentFiles() override {}
    QList<QAction *> windowMenuActions(ByteloupeDocument *) override { return {}; }
    HFORMATSREADER installedGrammars() override { return nullptr; }
    void fillDownloadMenu(QMenu *) override {}
    HSCRIPTCOLLECTION globalScriptCollection(SCRIPT_TYPE) override { return nullptr; }
    QList<GrammarDocument *> grammarDocuments() override { return documents; }
};

#endif
