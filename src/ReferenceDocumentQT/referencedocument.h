// The document window of one file opened as bytes: the hex view with its
// header, scroll bar and selections table, the toolbar with the Go To
// Position field and the Encoding, Grammar and Results Script boxes, the
// results area and the messages pane of the base class.
//
// The window owns the byte array (the file is read on demand through a
// byte storage over an open file), a byte view, the hex view's line
// producer, an expression evaluator for Go To Position and its mapping
// thread. Every change of the byte array reaches changeCallback, which
// records it on the undo stack as one macro per edit (UndoCommands.h).
#ifndef REFERENCEDOCUMENTQT_REFERENCEDOCUMENT_H
#define REFERENCEDOCUMENTQT_REFERENCEDOCUMENT_H

#include <functional>

#include <QFont>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QVector>

#include "GrammarDocument.h"
#include "GrammarSuggester.h"
#include "LogModel.h"
#include "byteloupedocument.h"
#include "bytearray.h"
#include "element.h"
#include "fillselectiondialog.h"
#include "koexpeval.h"
#include "kogrammar.h"
#include "kortypes.h"
#include "lineproducer.h"
#include "mappinggrammars.h"
#include "mappingthread.h"
#include "results.h"
#include "scripts.h"
#include "structure.h"

class CodePageCmp;
class NewElementPanel;
class ResultsTreeModel;
class DataPanel;
class FindDialog;
class HashValuePanel;
class HexEditorCoreQT;
class HistogramPanel;
class Selection;
class SelectionManagerQT;
class QUndoCommand;

namespace Ui {
class ReferenceDocument;
}

class ReferenceDocument : public ByteloupeDocument, public GrammarSuggestionTarget
{
    Q_OBJECT

public:
    explicit ReferenceDocument(QWidget *parent = nullptr);
    ~ReferenceDocument() override;

    bool openFile(HSTRING path) override;
    void afterWrite() override;
    bool loadDocument(HSTRING path) override;
    QString displayName() override;
    QList<QAction *> scriptsForMenu() override;

    HBYTEARRAY byteArray() const { return byteArrayHandle; }
    // The Encoding box's name as the default string factory's own copy; null on failure.
    const char *encodingName();
    void setReplaying(bool on);
    bool isReplaying() const { return replaying; }
    void refreshDataLength();
    bool moveCaret(BYTEARRAYPOS position);
    void updateHexView();
    Ui::ReferenceDocument *form() const { return referenceUi; }

    // Selection displays: the selections table, its Content cell and the
    // open data and checksums panels (the main selection when none is given).
    void updateSelectionInfo(Selection *selection = nullptr);
    void showFillSelectionDialog();
    void saveSelection();
    void copySelection(bool cut);
    FillSelectionDialog *fillSelectionDialog() const { return fillDialog; }
    // Opens the find window with the selected bytes as its search.
    void findUsingSelection();

    // The tool windows, null until first opened; owned by the window.
    FindDialog *findWindow() const { return findDialog; }
    HistogramPanel *histogramPanel() const { return histogram; }
    CodePageCmp *codePageComparison() const { return codePageCmp; }
    DataPanel *dataPanel() const { return dataPanelWindow; }
    HashValuePanel *checksumsPanel() const { return hashValuePanel; }

    // Bytes read through the window's byte view; empty on failure.
    QByteArray bytes(BYTEARRAYPOS position, BYTEARRAYLENGTH length);

    // Grammar application. setGrammar applies a grammar (a reference is
    // kept) and maps the file, or drops the grammar and its results (null).
    void setGrammar(HGRAMMAR grammar) override;
    HGRAMMAR grammar() const { return appliedGrammar; }
    HPARSINGRESULTS results() const { return resultsList; }
    // Whether a mapping of the window runs (Parse is refused meanwhile).
    bool isMapping() const { return mappingThread.isBusy(); }
    ResultsTreeModel *resultsModel() const { return resultsTreeModel; }
    GrammarDocument *grammarDocument() const { return grammarDocumentWindow; }
    void refreshGrammarCombo();
    void refreshResultsScriptCombo();
    // The applied grammar changed in its grammar window.
    void grammarModified();
    // Runs the grammar suggestion for this window's file.
    void suggestGrammars();
    // Maps the file with the applied grammar; nothing while a mapping runs.
    void mapFile();
    // Makes an element of the kind at the context position from the
    // selection and opens the new element panel for it.
    void insertElement(STRUCTURE_ELEMENT_TYPE kind, const QString &name, HSTRUCTURE referencedStructure,
                       HSCRIPT script);
    NewElementPanel *newElementPanel() const { return elementPanel; }
    // The length type of a string made from the selected bytes: fixed unless
    // it ends in 0; then zero-terminated, Pascal when the first byte is the
    // length minus 1, fixed when the byte before the last is 0 too.
    static STRING_LENGTH_TYPE stringLengthTypeOf(const QByteArray &bytes);
    // The right-click menu's Insert submenu.
    QMenu *insertElementMenu() { return &insertMenu; }
    // Runs the right-click menu (a modal menu at the position by default);
    // tests answer it without a modal loop.
    static std::function<QAction *(QMenu *, const QPoint &)> &contextMenuRunner();

    // GrammarSuggestionTarget.
    QString fileSuffix() const override { return ByteloupeDocument::fileSuffix(); }
    QWidget *questionParent() override { return this; }

    static const int contentCellBytes = 200;
    static const int codePageCompareBytes = 100;

Q_SIGNALS:
    void referenceDocumentClosed(ByteloupeDocument *window);
    void sigCreateResultsScript(HGRAMMAR grammar);

public Q_SLOTS:
    void slotMenuEditInsertModeTriggered();
    void slotFontChanged(const QFont &font);
    void slotHexEditorGotoPosition(FILEPOS position);
    void slotSearchResultsChanged();
    void slotSelectionChanged(Selection *selection);
    void slotSelectionContentChanged(Selection *selection);
    void slotFillOk(INT64 position, INT64 count, QByteArray pattern);
    void slotScriptNameChanged(HSCRIPT script, const QString &name);
    void slotProcResultsScriptAdded(HSCRIPT script);
    void slotElementAdded();
    void slotGrammarOpened(HGRAMMAR grammar);
    void slotGrammarDownloaded();
    void slotExecuteScript() override;
    void slotSelectRange(BYTEARRAYPOS position, BYTEARRAYLENGTH length);
    void slotGotoPositionReturnPressed();
    void slotResultsScriptChanged(int index);
    void slotScriptProcessResultsClicked();
    void slotGrammarChanged(int index);
    void slotParseClicked();
    void slotBytesPerLineChanged(int bytesPerLine);
    void slotSelectionCountChanged(int count);
    void slotRightClickMenuInsertTriggered(QAction *action);
    void slotRightClickMenuEncloseInStructure();
    void showRightClickContextMenu(const QPoint &position);
    void slotShowHistogram();
    void slotShowCodepageCompare();
    void slotShowDataPanel();
    void slotShowHashValuePanel();
    void slotMenuFileSaveSelection();
    void slotMenuFileExportResultsToText();
    void slotMenuFileExportResultsToXML();
    void slotMenuEditGotoPosTriggered();
    void slotMenuEditSelectAllTriggered();
    void slotMenuEditCutTriggered();
    void slotMenuEditCopyTriggered();
    void slotMenuEditPasteTriggered();
    void slotMenuEditDeleteTriggered();
    void slotMenuViewConnectResults();
    void slotMenuViewAboutToShow();
    void showFindDialog();
    void selectedEncodingChanged(int index);
    void slotMappingProgress(double fraction);
    void slotMappingResults(bool failed);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void setupMenus() override;
    QWidget *messagesPane() override;
    QString askSaveFileName(const QString &folder) override;
    QString documentKind() override { return QStringLiteral("binary"); }
    bool writeToStream(HGIO output) override;

private:
    static RC changeCallback(HBYTEARRAY array, void *userData, bool before, BYTEARRAY_CHANGE change,
                             BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range);
    void buildUndo(bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                   const BYTEARRAYRANGE *range);
    // Closes an edit this window opened; after a failed step the edit's
    // finished steps are undone and nothing is recorded.
    void endEdit(bool failed);
    // Maps the byte array with the grammar on the mapping thread; the log
    // model collects the mapping's messages in batch mode until the results arrive.
    void startMapping();
    // Writes what the last results script left for the user into the log again.
    void writeKeptScriptMessages();
    // An edit stops a running mapping first (the worker must not read bytes
    // that are being changed); the mapping is then run again over the new bytes.
    void stopMappingForEdit();
    void remapAfterEdit();
    void stopMappingForGrammarChange();
    void queueGrammarModified();
    // The live structure or element a result's one was made from; null (and
    // the reason in the log) when there is none.
    HSTRUCTURE appliedStructureOf(HSTRUCTURE mapped);
    STRUCTURE_ELEMENT *appliedElementOf(STRUCTURE_ELEMENT *mapped);
    static QString encloseRefusal(HSTRUCTURE enclosing, STRUCTURE_ELEMENT *const *elements, int count);
    static QString inheritanceRefusal(HSTRUCTURE holder, STRUCTURE_ELEMENT *const *elements, int count);
    void logNotFound(const QString &why);
    // Lets go of a copy that mappingGrammars made.
    void releaseCopy(HGRAMMAR *copy);
    // The grammars that grammar windows show.
    static QList<HGRAMMAR> openGrammars();
    // A change of the applied grammar (its grammar window's, a referenced
    // grammar's relayed, a results script's) drops the running mapping, which
    // maps copies; when no grammar window shows the grammar, this window maps
    // again by itself (or offers Parse).
    static RC grammarChangeCallback(HGRAMMAR grammar, GRAMMAR_CHANGE_DATA *data, void *userData);
    // Makes grammar (a reference of this window's, or none) the applied one,
    // watching its changes in place of the old one's, which is released.
    void replaceAppliedGrammar(HGRAMMAR grammar);
    void completeToolbar();
    void setUpEngine();
    void setUpGrammarApplication();
    // The grammar window that fills the Insert submenu: the window's grammar
    // document, else an open one of the applied grammar; null when none.
    GrammarDocument *grammarDocumentForInsert();
    void setResultsShown(bool on);
    void rebuildResultsModel();
    // Releases the results: no colours in the hex view, an empty tree, hidden.
    void dropResults();
    // Makes the grammar box's current entry the first with the text, without signals.
    void selectGrammarEntry(const QString &text);
    // Applies the grammar of a grammar document; null clears the window's document.
    void applyGrammarDocument(GrammarDocument *document);
    void exportResults(int format);
    // The results from the top down to the one at the byte position; false on failure.
    bool resultPathAt(BYTEARRAYPOS position, QVector<HPARSINGRESULT> *path, QList<int> *rows);
    // Maps again after a grammar change and refreshes what depends on the grammar.
    void remapAfterGrammarChange();
    void addScriptsToResultsScriptCombo(HSCRIPTCOLLECTION collection);
    // Shows the selection in the selections table and its content cell;
    // false when its bytes could not be read.
    bool showSelectionInTable(Selection *selection);
    void deleteToolWindows();
    SelectionManagerQT *selectionManager();
    HexEditorCoreQT *hexEditorCore();

    Ui::ReferenceDocument *referenceUi;
    HBYTEARRAY byteArrayHandle = nullptr;
    HBYTEVIEW byteView = nullptr;
    BYTEARRAYLENGTH dataLength = 0;
    HLINEPRODUCER lineProducer = nullptr;
    HEXPEVAL expressionEvaluator = nullptr;
    HGIO fileIo = nullptr;
    HGRAMMAR appliedGrammar = nullptr;
    HPARSINGRESULTS resultsList = nullptr;
    // Mappings map copies (see MappingGrammars): the copy of the applied
    // grammar the running mapping maps, and the one the shown results point into.
    MappingGrammars mappingGrammars;
    HGRAMMAR mappingGrammar = nullptr;
    HGRAMMAR resultsGrammar = nullptr;
    bool grammarChangeQueued = false;  // a queueGrammarModified call is pending
    // What the last results script wrote to the log (its refusals, what the
    // way back could not carry) when it changed a grammar: emptying the log
    // for the mapping that follows would take it away before the user read
    // it, so it is written again into the emptied log once. Bounded.
    static const int maxKeptScriptMessages = 100;
    QList<LogEntry> keptScriptMessages;
    bool resultsScriptRunning = false;
    bool resultsScriptChangedGrammar = false;
    bool scriptMessagesShown = false;  // the messages stay in view past the mapping's success
    ResultsTreeModel *resultsTreeModel = nullptr;
    QPointer<GrammarDocument> grammarDocumentWindow;
    NewElementPanel *elementPanel = nullptr;
    // The results from the top down to the one at the context position, and their rows.
    QVector<HPARSINGRESULT> resultPath;
    QList<int> rowPath;
    BYTEARRAYPOS contextPosition = 0;
    BYTEARRAYLENGTH contextLength = 0;
    // Grammar box sections: "<none>", the first grammar document, "Create grammar...",
    // the separator before the installed grammars; -1 when absent.
    int noneIndex = -1;
    int firstDocumentIndex = -1;
    int createGrammarIndex = -1;
    int installedIndex = -1;
    bool selectingRange = false;
    bool suggesting = false;
    bool openingInstalledGrammar = false;
    // A mapping was stopped for a byte edit: its failed delivery is not a failure of the grammar.
    MappingThread mappingThread;
    FillSelectionDialog *fillDialog = nullptr;
    FindDialog *findDialog = nullptr;  // top-level: no parent
    HistogramPanel *histogram = nullptr;
    CodePageCmp *codePageCmp = nullptr;
    DataPanel *dataPanelWindow = nullptr;
    HashValuePanel *hashValuePanel = nullptr;
    QMenu insertMenu;
    QMenu *exportMenu = nullptr;
    bool replaying = false;
    bool loading = false;
    bool failedEdit = false;  // set by endEdit(true) for the builder
    bool remapPending = false;
    bool mappingStartedSinceStop = false;  // since an edit stopped a mapping

    // The macro of the edit under way; edits run on the GUI thread from
    // start to end, so one slot serves every window.
    static QUndoCommand *openMacro;
};

#endif
