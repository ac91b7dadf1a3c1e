// What a document window asks of the rest of the application: the document
// controller (recent files, new documents, the Window menu), the grammar
// manager (installed grammars, the download menu) and the script editor (the
// global scripts). The application installs the one implementation at start;
// without one the windows leave those menus as they are.
#ifndef BYTELOUPEDOCUMENT_DOCUMENTSERVICES_H
#define BYTELOUPEDOCUMENT_DOCUMENTSERVICES_H

#include <QList>
#include <QMetaType>
#include <QString>

#include "formatsreader.h"
#include "scripts.h"

// Script handles travel in signals between the windows, the controller and
// the script editor.
Q_DECLARE_OPAQUE_POINTER(HSCRIPT)
Q_DECLARE_METATYPE(HSCRIPT)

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

    // Grammar windows, for the file windows' grammar choice. The defaults
    // answer that there are none.
    // The open grammar windows, in the order they were opened.
    virtual QList<GrammarDocument *> grammarDocuments();
    // The grammar window open for the path, else one opened for it; null when
    // the path is not a grammar file or cannot be read.
    // (Not openGrammarDocument: the grammar suggestion's sources use that name
    // for the grammar itself, and one class may implement both.)
    virtual GrammarDocument *openGrammarDocumentForFile(const QString &path);
    // A new grammar window for files with the extension (may be empty); the
    // caller brings it to the front.
    virtual GrammarDocument *newGrammarDocument(const QString &extension);
    // Where the grammar suggestion for a file window finds grammars; null when none.
    virtual GrammarSuggestionSources *grammarSuggestionSources();

    // The implementation in use, or null; not owned.
    static DocumentServices *current();
    static void setCurrent(DocumentServices *services);
};

#endif
