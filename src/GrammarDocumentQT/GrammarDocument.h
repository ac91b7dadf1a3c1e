// The document window that edits one engine grammar: the grammar's tree on
// the left, the name, property panels, colours and description of the chosen
// row on the right, the messages pane below. Every edit goes straight into
// the grammar (no undo); the grammar's own change announcements mark the
// window modified and ask the controller, once per change and after it, to
// parse again the open files that use the grammar (a GrammarChanged request).
// The mark goes again once the grammar writes what its file holds (a value
// typed and put back, a refused text whose keys were written on the way).
//
// Grammar files: read and validated by the engine grammar manager, written
// as grammar XML of format version formatVersion with structure ids,
// installed into the grammar folder, exported as a Graphviz graph.
#ifndef GRAMMARDOCUMENTQT_GRAMMARDOCUMENT_H
#define GRAMMARDOCUMENTQT_GRAMMARDOCUMENT_H

#include <QModelIndex>
#include <QSharedPointer>

#include "GrammarInfo.h"
#include "GrammarTreeView.h"
#include "OptionsPanelWidgets.h"
#include "byteloupedocument.h"
#include "kogrammar.h"
#include "structurereader.h"

class ElementTreeItem;
class FixedValuesDialog;
class GrammarTreeItem;
class GrammarTreeModel;
class PropertyPanels;
class QMenu;
class QTimer;
class StructureTreeItem;

namespace Ui {
class GrammarDocument;
}

class GrammarDocument : public ByteloupeDocument
{
    Q_OBJECT

public:
    // The grammar file format this window writes; newer files get a warning.
    static const char formatVersion[];

    // Over an existing grammar (a reference is taken), or empty until
    // loadDocument reads one (grammar null).
    GrammarDocument(QWidget *parent, HGRAMMAR grammar);
    // A new grammar for files with the extension (empty for none).
    GrammarDocument(QWidget *parent, const QString &extension);
    ~GrammarDocument() override;

    // Borrowed; null before a grammar exists.
    HGRAMMAR grammar() const { return grammar_; }
    QString grammarName() const;
    // The tree view's element kinds in insert mode.
    void fillInsertElementMenu(QMenu *menu);
    // Writes into the grammar what was typed into the panels and is not
    // written yet; saving, closing, exporting and running a script do first.
    void commitPendingEdits();

    bool openFile(HSTRING path) override;
    void afterWrite() override {}
    // Reads the grammar file; on failure the window keeps the grammar it had.
    bool loadDocument(HSTRING path) override;
    QString displayName() override;
    QList<QAction *> scriptsForMenu() override;

    // Why the last loadDocument failed: the reader's first message, with its
    // line where it has one; empty after a load that succeeded.
    QString loadFailure() const { return loadFailure_; }
    // The "version" attribute of the file last loaded (empty before).
    QString loadedVersion() const { return QString::fromLatin1(version_); }
    GrammarTreeModel *treeModel() const { return model_; }
    GrammarTreeView *treeView() const;
    PropertyPanels *propertyPanels() const { return panels_; }
    GrammarTreeItem *currentItem() const { return currentItem_; }
    GrammarInfo *grammarInfo() const { return info_; }
    FixedValuesDialog *fixedValuesDialog() const { return fixedValues_; }
    QAction *installAction() const;
    QAction *exportGraphVizAction() const { return exportGraphViz_; }
    Ui::GrammarDocument *form() const { return form_; }
    // True while changes wait for the check that may take the modified mark away.
    bool modifiedCheckPending() const;
    // How long changes pause before that check, for windows made from now on.
    static int modifiedCheckDelayMs;

Q_SIGNALS:
    void grammarDocumentOpened(GrammarDocument *document);

public Q_SLOTS:
    void setWindowFilePath(const QString &path) override;
    void slotExecuteScript() override;
    void slotGrammarNameChanged(HGRAMMAR grammar, const QString &name);
    void slotGrammarInfoSet(QSharedPointer<GrammarInfoDelegate> info);
    void slotHexTreeContextMenuAction(GrammarTreeView::ActionElem *action);
    void slotGrammarInfoClicked();
    void slotClickedAddStructure();
    void slotClickedDeleteStructure();
    void slotClickedDeleteElement();
    void slotMenuFileExportGrammarToGraphViz();
    void slotMenuFileExportGrammarToText() {}
    void slotMenuFileExportGrammarToXML() {}
    void slotMenuGrammarInstall();
    void slotMenuGrammarAboutToShow();
    void slotNumberMasksCellDoubleClicked(int row, int column);
    void slotNumberMasksEditClicked();
    void slotNumberMasksAddClicked();
    void slotGrammarTreeViewItemPressed(const QModelIndex &current, const QModelIndex &previous);

protected:
    void setupMenus() override;
    QWidget *messagesPane() override;
    QString askSaveFileName(const QString &folder) override;
    QString documentKind() override { return QStringLiteral("grammar"); }
    bool writeToStream(HGIO stream) override;
    void closeEvent(QCloseEvent *event) override;

private:
    static RC grammarChangeCallback(HGRAMMAR grammar, GRAMMAR_CHANGE_DATA *data, void *userData);
    void queueGrammarChange(const GRAMMAR_CHANGE_DATA *data);

    void initWindow();
    void createStartStructure();
    void setupGrammarTree();
    void dropGrammarTree();
    // Takes the window's listener off the grammar and releases it.
    void releaseGrammar();
    void checkGrammarVersion();
    // The first error the log kept since LogKeepFirstError, with its line; empty without one.
    QString firstLoggedError();
    void selectRow(const QModelIndex &index);
    // False, after telling the user, when anything outside element points at
    // it or into it (deleting it would leave those links dangling), or when a
    // derived structure has it from its base (it would come back when read).
    bool mayDelete(STRUCTURE_ELEMENT *element, bool structure);
    void emitGrammarChanged();
    // The grammar as a save writes it; false (traced) when it cannot be written.
    bool writeForm(QByteArray *bytes);
    // Notes the grammar as the window's file now holds it (a load, a save, a
    // new grammar).
    void keepSavedForm();
    // After changes on the window's thread, once they are done: the mark
    // goes when the grammar writes what the file holds again.
    void queueModifiedCheck();
    void checkModified();

    char version_[GRAMMAR_VERSION_BUFFER_SIZE] = {};
    QString loadFailure_;
    Ui::GrammarDocument *form_;
    QWidget *content_;
    HGRAMMAR grammar_ = nullptr;
    OptionsPanelWidgets common_;
    GrammarInfo *info_;
    FixedValuesDialog *fixedValues_ = nullptr;
    PropertyPanels *panels_ = nullptr;
    GrammarTreeItem *currentItem_ = nullptr;
    StructureTreeItem *currentStructureItem_ = nullptr;
    ElementTreeItem *currentElementItem_ = nullptr;
    GrammarTreeModel *model_ = nullptr;
    QAction *exportGraphViz_ = nullptr;
    QAction *installSeparator_ = nullptr;
    // What the window's file holds, as the writer gives it; empty when unknown.
    QByteArray savedForm_;
    // What the save under way wrote, until its file has replaced the target.
    QByteArray writtenForm_;
    // Started by every change on the window's thread; the check runs when it ends.
    QTimer *modifiedCheck_ = nullptr;
    // A change made on another thread (a mapping's script) keeps the mark
    // until the next load or save: the check does not read the grammar
    // while such changes may be under way.
    bool changedElsewhere_ = false;
};

Q_DECLARE_METATYPE(GrammarDocument *)

#endif
