// What a document window asks of the rest of the application: the document
// controller (recent files, new documents, the Window menu), the grammar
// manager (installed grammars, the download menu) and the script editor (the
// global scripts). The application installs the one implementation at start;
// without one the windows leave those menus as they are.
#ifndef BYTELOUPEDOCUMENT_DOCUMENTSERVICES_H
#define BYTELOUPEDOCUMENT_DOCUMENTSERVICES_H

#include <QList>
#include <QString>

#include "formatsreader.h"
#include "scripts.h"

class ByteloupeDocument;
class GrammarDocument;
class GrammarSuggestionSources;
class QAction;
class QMenu;

class DocumentServices
{
public:
    virtual ~DocumentServices();

    // Document controller.
    virtual void addRecentFile(const QString &path) = 0;
    virtual void newFileDocument() = 0;
    virtual void newDiffDocument() = 0;
    virtual void fillRecentFilesMenu(QMenu *menu) = 0;
    virtual void clearRecentFiles() = 0;
    // One entry per open document; each action's data holds its window.
    virtual QList<QAction *> windowMenuActions(ByteloupeDocument *window) = 0;

    // Grammar manager: the catalogue of installed grammars (borrowed; may be
    // null) and the filling of a grammar download menu.
    virtual HFORMATSREADER installedGrammars() = 0;
    virtual void fillDownloadMenu(QMenu *menu) = 0;

    // Script editor: the global scripts of a kind (borrowed; may be null).
    virtual HSCRIPTCOLLECTION globalScriptCollection(SCRIPT_TYPE kind) = 0;

    // Grammar documents of the document controller, in its order.
    virtual QList<GrammarDocument *> grammarDocuments() { return {}; }
    // The grammar document open for the file at path, opened when needed;
    // null when it cannot be opened.
    virtual GrammarDocument *openGrammarDocumentForFile(const QString &path)
    {
        (void)path;
        return nullptr;
    }
    // A new grammar document for files with the suffix; null on failure.
    virtual GrammarDocument *newGrammarDocument(const QString &suffix)
    {
        (void)suffix;
        return nullptr;
    }
    // Where the grammar suggestion finds grammars; null: no suggestion.
    virtual GrammarSuggestionSources *grammarSuggestionSources() { return nullptr; }

    // The implementation in use, or null; not owned.
    static DocumentServices *current();
    static void setCurrent(DocumentServices *services);
};

#endif
