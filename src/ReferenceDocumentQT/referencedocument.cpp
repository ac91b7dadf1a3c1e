/*
 * Runs a window that shows and edits a file's bytes and maps them with a grammar. Edits go through
 * the engine's byte array, whose notifications come back to changeCallback; that records undo
 * steps, drops a running mapping and refreshes the length and the panels. An applied grammar is
 * copied and mapped on a worker thread, and slotMappingResults hands the results to the hex view,
 * the tree and the export. Results point into their grammar copy, so they must be destroyed before
 * it. Caret and selection changes pass through slotSelectionChanged, which keeps the position and
 * result path used by the grammar edits.
 */
#include "referencedocument.h"

#include <limits>
#include <memory>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QSplitter>
#include <QThread>

#include "Asker.h"
#include "ByteloupePreferences.h"
#include "GrammarDocument.h"
#include "NewElementPanel.h"
#include "CodePageCmp.h"
#include "DataPanel.h"
#include "FindDialog.h"
#include "HashValuePanel.h"
#include "HistogramPanel.h"
#include "HexEditorCoreQT.h"
#include "HexStrConverter.h"
#include "KorHexEditor.h"
#include "GioSaveFileAdapter.h"
#include "LogModel.h"
#include "LogView.h"
#include "QKorvanithString.h"
#include "ScriptRunWatch.h"
#include "SelectionManagerQT.h"
#include "SignalBlocker.h"
#include "UndoCommands.h"
#include "qbytearraystorage.h"
#include "documentservices.h"
#include "elementcustom.h"
#include "elementstring.h"
#include "elementstructref.h"
#include "giofile.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "grammarscriptconsent.h"
#include "resultsexport.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "resultstreemodel.h"
#include "resultstreeview.h"
#include "lineproducersimple.h"
#include "rc.h"
#include "scriptrunner.h"
#include "selectionstablewidget.h"
#include "ui_ByteloupeDocument.h"
#include "ui_ReferenceDocument.h"
#include "value.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/referencedocument";

// The copy and the paste command share this name: CopiedBytes stores the raw bytes under it and
// the paste looks for it first. If the two differed, a paste would fall back to the text form and
// bytes would go through an encoding.
static const char rawBytesFormat[] = "application/octet-stream";

// Gives back one counted reference held under owner and clears the caller's handle. The handle is
// cleared even when the destroy call reports an error, so a second release of the same variable
// does nothing.
static void ReleaseGrammar(HGRAMMAR *grammar, void *owner)
{
    if (*grammar && GrammarDestroy(*grammar, owner) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
    *grammar = nullptr;
}

// The undo step being collected between the start and the end of an edit. It is static, so there
// is one for all windows. While it is null, buildUndo pushes a change as an undo step of its own;
// while it is set, the change becomes a child of it.
QUndoCommand *ReferenceDocument::openMacro = nullptr;

namespace {
// Copied bytes on the clipboard. Their hex text is made only when a reader
// asks for text, so that a large copy costs one copy of the bytes.
class CopiedBytes : public QMimeData
{
public:
    CopiedBytes(const QByteArray &bytes, bool withText, bool spaced)
        : bytes(bytes), withText(withText), spaced(spaced)
    {
        // The raw bytes go into the base class, which then answers requests for them. The text
        // form is not stored, so formats() has to announce it and retrieveData() has to make it.
        setData(QLatin1String(rawBytesFormat), bytes);
    }
    // Asks the overridden formats(), so that the text form is reported although no data for it is
    // stored.
    bool hasFormat(const QString &format) const override { return formats().contains(format); }
    QStringList formats() const override
    {
        // The raw format comes first, as readers may take the order as the order of preference.
        // The text is listed only when the preference for it was on at the time of the copy.
        QStringList list{QLatin1String(rawBytesFormat)};
        if (withText) list << QStringLiteral("text/plain");
        return list;
    }

protected:
    QVariant retrieveData(const QString &format, QVariant::Type type) const override
    {
        // Converts at each request instead of keeping the result: two hex digits a byte, and a
        // separator if spaced, take two to three times as many characters as there are bytes.
        if (withText && format == QLatin1String("text/plain"))
            return HexStrConverter::bytesToHex((const uint8 *)bytes.constData(), bytes.size(), spaced);
        return QMimeData::retrieveData(format, type);
    }

private:
    // Shares its data with the array given to setData(), as Qt's byte arrays are implicitly
    // shared; keeping it here costs no second copy.
    QByteArray bytes;
    bool withText;
    bool spaced;
};
}  // namespace

// The tool bar's pictures live in this static library's resource bundle,
// which a program registers only when asked to.
static void initResources()
{
    static bool done = false;
    if (!done) {
        // Q_INIT_RESOURCE declares a function of the global namespace, so it does not work inside
        // a namespace. That is why this helper stands outside the unnamed one above.
        Q_INIT_RESOURCE(ReferenceDocumentQT);
        done = true;
    }
}

// Builds the window in an order that later steps depend on. The form comes first, because
// selectionManager() and hexEditorCore() reach their objects through it. Then come the menus and
// signals, then the engine objects, and last the grammar part, which fills its boxes and sets the
// tree to an empty model.
ReferenceDocument::ReferenceDocument(QWidget *parent)
    : ByteloupeDocument(parent), referenceUi(new Ui::ReferenceDocument), insertMenu(tr("Insert"))
{
    // Qt can carry these types in queued signals and in calls by name only once they are
    // registered under exactly these names.
    qRegisterMetaType<ByteloupeDocument *>("ByteloupeDocument*");
    qRegisterMetaType<QAction *>("QAction*");
    qRegisterMetaType<INT64>("INT64");

    // The form brings its own central widget; the base form's pointers follow it.
    initResources();
    referenceUi->setupUi(this);
    // Setting a new central widget makes the main window discard the one it had. Without these two
    // assignments the base class would go on using widgets that are being deleted.
    ui->centralWidget = referenceUi->centralWidget;
    ui->verticalLayout = referenceUi->verticalLayout;
    setWindowFilePath(QString());

    referenceUi->Header->setHexEditorCore(hexEditorCore());
    referenceUi->tableWidgetSelections->setSelectionManager(selectionManager());
    // The results tree arrives with grammar application; its place stays empty.
    referenceUi->resultsTreeView->hide();
    referenceUi->frameMessages->setContentsMargins(0, 0, 0, 0);
    referenceUi->frameMessages->hide();

    exportMenu = new QMenu(tr("Export"), this);
    exportMenu->addAction(tr("To Text..."), this, &ReferenceDocument::slotMenuFileExportResultsToText);
    exportMenu->addAction(tr("To XML..."), this, &ReferenceDocument::slotMenuFileExportResultsToXML);
    ui->menuFile->insertMenu(ui->actionFileSeparator, exportMenu);

    completeToolbar();
    // No signal has come yet, so the empty state is set by hand: the table gets height zero and
    // cut, copy and delete are disabled.
    slotSelectionCountChanged(0);

    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    connect(preferences, &ByteloupePreferences::hexEditorFontChanged, this, &ReferenceDocument::slotFontChanged);
    connect(preferences, &ByteloupePreferences::bytesPerLineChanged, this,
            &ReferenceDocument::slotBytesPerLineChanged);
    // The preference signals tell only of later changes. The current values are therefore applied
    // once here through the same slots.
    slotFontChanged(preferences->hexEditorFont());
    slotBytesPerLineChanged(preferences->bytesPerLine());

    SelectionManagerQT *manager = selectionManager();
    connect(manager, &SelectionManagerQT::selectionCountChangedSignal, this,
            &ReferenceDocument::slotSelectionCountChanged);
    connect(manager, &SelectionManagerQT::selectionChangedSignal, this, &ReferenceDocument::slotSelectionChanged);
    connect(manager, &SelectionManagerQT::selectionContentChangedSignal, this,
            &ReferenceDocument::slotSelectionContentChanged);

    referenceUi->HexView->setVerticalScrollBar(referenceUi->verticalScrollBarHexEditor);
    referenceUi->HexView->setContextMenuPolicy(Qt::CustomContextMenu);
    setupMenus();

    QHeaderView *header = referenceUi->tableWidgetSelections->horizontalHeader();
    // The first three columns keep their widths and the fourth takes the rest. That one shows the
    // selected bytes, which showSelectionInTable writes to column 3.
    for (int column = 0; column < 3; ++column) header->setSectionResizeMode(column, QHeaderView::Fixed);
    header->setSectionResizeMode(3, QHeaderView::Stretch);

    setUpEngine();
    setUpGrammarApplication();
    updateTitle();
}

// Creates the engine objects and ties them to the view. The byte array comes first, as the byte
// view and the line producer are made from it. A failing step is reported and ends the setup
// there, so what follows, the log and mapping connections included, is then not made.
void ReferenceDocument::setUpEngine()
{
    RC rc = ByteArrayCreate(&byteArrayHandle);
    // Failed creations leave null in the member, here and below. The destructor destroys whatever
    // is not null, so a half-finished setup is taken down correctly.
    if (rc != RC_SUCCESS) { byteArrayHandle = nullptr; REPORT_RC(rc); return; }
    rc = ByteArraySetLog(byteArrayHandle, log);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    rc = ByteViewCreate(&byteView, byteArrayHandle);
    if (rc != RC_SUCCESS) { byteView = nullptr; REPORT_RC(rc); return; }
    // The pair of function and user data identifies the registration: the destructor has to pass
    // the same two to remove it. The callback casts the user data back to this window.
    rc = ByteArrayAddChangeCallback(byteArrayHandle, changeCallback, this);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    rc = LineProducerSimpleCreate(&lineProducer, byteArrayHandle, stringFactory);
    if (rc != RC_SUCCESS) { lineProducer = nullptr; REPORT_RC(rc); return; }
    rc = LineProducerSetEncoding(lineProducer, encodingName());
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    referenceUi->HexView->setByteArray(byteArrayHandle);
    hexEditorCore()->setLineProducer(lineProducer);
    rc = ExpEvalCreate(&expressionEvaluator, logSource);
    if (rc != RC_SUCCESS) { expressionEvaluator = nullptr; REPORT_RC(rc); return; }

    connect(logView, &LogView::sigItemDoubleClicked, this, &ReferenceDocument::slotHexEditorGotoPosition);
    connect(hexEditorCore(), &HexEditorCoreQT::sigSelectionChanged, this, &ReferenceDocument::slotSelectionChanged);
    connect(hexEditorCore(), &HexEditorCoreQT::sigSelectionContentChanged, this,
            &ReferenceDocument::slotSelectionContentChanged);
    referenceUi->HexView->setFocus();
    referenceUi->actionParse->setEnabled(false);
    // The log holds the mapping's messages from when it begins on the worker
    // (a request may wait there for a mapping that was dropped).
    connect(&mappingThread, &MappingThread::mappingStarted, this, [this] { logModel->setBatchMode(true); });
    connect(&mappingThread, &MappingThread::progress, this, &ReferenceDocument::slotMappingProgress);
    connect(&mappingThread, &MappingThread::mappingResults, this, &ReferenceDocument::slotMappingResults);
}

// Fills the encoding box and puts the form's widgets into the tool bar. The box holds the code
// pages in the string factory's order with nothing before them, and selectedEncodingChanged relies
// on this when it uses a box index directly as a factory index.
void ReferenceDocument::completeToolbar()
{
    const QByteArray current = ByteloupePreferences::instance()->currentEncoding().toUtf8();
    QComboBox *box = referenceUi->comboBoxEncoding;
    {
        // The first item added to an empty combo box becomes current, which would signal a change
        // of encoding before the preferred one has been selected.
        SignalBlocker blocker(box);
        int count = 0;
        RC rc = StringFactoryQueryCodePageCount(stringFactory, &count);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        // The loop stops at the first failure and keeps the entries it has, since a gap would
        // shift the later box indexes against the factory's.
        for (int index = 0; rc == RC_SUCCESS && index < count; ++index) {
            const char *name = nullptr;
            rc = StringFactoryQueryCodePageByIndex(stringFactory, &name, index);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); break; }
            box->addItem(QString::fromUtf8(name));
            if (current == name) box->setCurrentIndex(index);
        }
    }
    QToolBar *bar = referenceUi->toolBar;
    // Inserting before the same action again and again keeps the order of the calls: position,
    // encoding and grammar stand in this order to the left of the parse button.
    bar->insertWidget(referenceUi->actionParse, referenceUi->widgetGoToPosition);
    bar->insertWidget(referenceUi->actionParse, referenceUi->widgetEncoding);
    bar->insertWidget(referenceUi->actionParse, referenceUi->widgetGrammar);
    bar->insertWidget(referenceUi->actionProcessResults, referenceUi->widgetResultsScript);
    // Otherwise a right click on the window would open the main window's own menu, with which tool
    // bars can be hidden.
    setContextMenuPolicy(Qt::NoContextMenu);
}

void ReferenceDocument::setupMenus()
{
    ByteloupeDocument::setupMenus();
    // Actions made by the undo stack follow it: they are enabled when there is a step and show its
    // text. An empty prefix makes Qt use its default wording, so after a paste of 4 bytes at 16
    // the menu reads like "Undo paste at position 16 with length 4".
    QAction *redo = undoStack.createRedoAction(this, QString());
    QAction *undoAction = undoStack.createUndoAction(this, QString());
    redo->setShortcuts(QKeySequence::Redo);
    undoAction->setShortcuts(QKeySequence::Undo);
    QMenu *edit = ui->menuEdit;
    // Everything is inserted before this entry, so the groups appear in the order of the calls and
    // the preferences stay at the end.
    QAction *before = ui->actionPreferences;
    edit->insertAction(before, redo);
    edit->insertAction(before, undoAction);
    edit->insertSeparator(before);
    edit->insertActions(before, {referenceUi->actionCut, referenceUi->actionCopy, referenceUi->actionPaste,
                                 referenceUi->actionDelete, referenceUi->actionSelect_All});
    edit->insertSeparator(before);
    edit->insertAction(before, referenceUi->actionInsert_mode);
    edit->insertSeparator(before);
    edit->insertAction(before, referenceUi->actionFind);

    connect(ui->menuView, &QMenu::aboutToShow, this, &ReferenceDocument::slotMenuViewAboutToShow);
    ui->menuView->addSeparator();
    ui->menuView->addAction(referenceUi->actionConnect_Results_to_Hex_View);

    QAction *windowMarker = ui->actionLastWindowAction;
    ui->menuWindow->insertSeparator(windowMarker);
    ui->menuWindow->insertActions(windowMarker,
                                  {referenceUi->actionShow_Data_Panel, referenceUi->actionShow_Histogram,
                                   referenceUi->actionShow_Codepage_Compare, referenceUi->actionShow_Checksums});
}

// Takes the window down from the users to the used. The mapping, the tool windows and the results
// go before the grammar copies; the view lets go of the array and line producer, and the undo
// steps are cleared, before those are destroyed. The byte array goes last of the engine objects
// and the form last of all, since the steps before it still reach widgets through it.
ReferenceDocument::~ReferenceDocument()
{
    Q_EMIT sigDocumentClosed(this);
    // A mapping still running maps its own snapshot: it is dropped, not waited for.
    mappingThread.abandonMapping();
    deleteToolWindows();
    // The view must let go of the model before it is deleted.
    referenceUi->resultsTreeView->setModel(nullptr);
    delete resultsTreeModel;
    resultsTreeModel = nullptr;
    delete elementPanel;  // it holds a reference to the element it was offered
    elementPanel = nullptr;
    // The hex view draws from the results, so it forgets them before they are destroyed. The
    // grammar copies follow, because results point into them.
    referenceUi->HexView->setResults(nullptr);
    if (resultsList && ResultsDestroy(resultsList) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    resultsList = nullptr;
    releaseCopy(&resultsGrammar);
    releaseCopy(&mappingGrammar);
    replaceAppliedGrammar(nullptr);
    // The view's parts outlive this object by a moment: they must not call back.
    disconnect(selectionManager(), nullptr, this, nullptr);
    disconnect(hexEditorCore(), nullptr, this, nullptr);
    referenceUi->HexView->setByteArray(nullptr);
    hexEditorCore()->setLineProducer(nullptr);
    // Undo steps hold references to the byte array and call back into the window.
    undoStack.clear();
    delete fillDialog;
    fillDialog = nullptr;
    // The preferences object is shared by the program and outlives this window; no change of font
    // or line width may reach a half-destroyed one.
    disconnect(ByteloupePreferences::instance(), nullptr, this, nullptr);
    if (byteArrayHandle && ByteArrayRemoveChangeCallback(byteArrayHandle, changeCallback, this) != RC_SUCCESS)
        REPORT_DESTROY("change callback", "ByteArrayRemoveChangeCallback");
    // Normally null here, as openFile destroys its handle before it returns.
    if (fileIo && GioDestroy(fileIo) != RC_SUCCESS) REPORT_DESTROY("file", "GioDestroy");
    if (expressionEvaluator && ExpEvalDestroy(expressionEvaluator) != RC_SUCCESS)
        REPORT_DESTROY("expression evaluator", "ExpEvalDestroy");
    if (lineProducer && LineProducerDestroy(lineProducer) != RC_SUCCESS)
        REPORT_DESTROY("line producer", "LineProducerDestroy");
    if (byteView && ByteViewDestroy(byteView) != RC_SUCCESS) REPORT_DESTROY("byte view", "ByteViewDestroy");
    if (byteArrayHandle && ByteArrayDestroy(byteArrayHandle) != RC_SUCCESS)
        REPORT_DESTROY("byte array", "ByteArrayDestroy");
    delete referenceUi;
    // messagesPane() and updateSelectionInfo() test this pointer, so a late call to them returns
    // early instead of using the deleted form.
    referenceUi = nullptr;
}

SelectionManagerQT *ReferenceDocument::selectionManager()
{
    // The manager belongs to the hex view, so it can be had only between the form's setup and its
    // deletion. The same holds for hexEditorCore().
    return referenceUi->HexView->selectionManager();
}

HexEditorCoreQT *ReferenceDocument::hexEditorCore()
{
    return referenceUi->HexView->hexEditorCoreQT();
}

// ---------------------------------------------------------------- opening and saving

bool ReferenceDocument::openFile(HSTRING path)
{
    // While this is set, buildUndo records no insertions; otherwise undo could take the whole file
    // out of the window just after it was opened.
    loading = true;
    bool opened = false;
    HBYTESTORAGE storage = nullptr;
    const QString pathText = QKorvanithString(path);
    // Before the open: a file replaced between the two then shows as changed.
    const FileStamp stamp = FileStamp::of(pathText);
    // The chain below runs up to the first failure. Each failed creation sets its handle back to
    // null, so the cleanup at the end can destroy what is not null, whichever branch was taken.
    RC rc = GioCreateFile(&fileIo);
    if (rc != RC_SUCCESS) {
        fileIo = nullptr;
        REPORT_RC(rc);
    } else if ((rc = GioOpen(fileIo, GIO_OPEN_READ, path)) != RC_SUCCESS) {
        REPORT_RC(rc);
        Asker::current().detailedMessage(nullptr, tr("Error opening file."),
                                         tr("Error opening file '%1'").arg(pathText));
    } else if ((rc = ByteStorageCreateFromFile(&storage, fileIo)) != RC_SUCCESS) {
        storage = nullptr;
        REPORT_RC(rc);
    } else {
        // After a save the array still holds the pieces of the file as it
        // was; they go only now that the saved file is open (without
        // notifications, so nothing is recorded for undo). A mapping that
        // runs maps the saved file again afterwards, as after an edit.
        BYTEARRAYLENGTH oldLength = 0;
        stopMappingForEdit();
        rc = ByteArrayQueryLength(byteArrayHandle, &oldLength);
        if (rc == RC_SUCCESS && oldLength > 0) {
            rc = ByteArraySetNotifications(byteArrayHandle, false);
            if (rc == RC_SUCCESS) rc = ByteArrayClear(byteArrayHandle);
            // Notifications are switched on again even when the clearing failed, or later edits
            // would reach neither undo nor the view. The earlier error wins over one from this
            // call.
            RC on = ByteArraySetNotifications(byteArrayHandle, true);
            if (rc == RC_SUCCESS) rc = on;
        }
        // The append does send notifications, so changeCallback refreshes the length; only the
        // undo step is left out, through loading.
        if (rc == RC_SUCCESS) rc = ByteArrayAppend(byteArrayHandle, storage);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        else
            opened = ByteloupeDocument::openFile(path);
        if (opened) noteFileRead(stamp);
        // Called after a failure too, because the array may already have been emptied by then and
        // the displays must show its real length.
        refreshDataLength();
    }
    // Gives up only the counts this function holds. The byte array goes on using the storage it
    // was given.
    if (storage && ByteStorageDestroy(storage) != RC_SUCCESS) REPORT_DESTROY("storage", "ByteStorageDestroy");
    if (fileIo && GioDestroy(fileIo) != RC_SUCCESS) REPORT_DESTROY("file", "GioDestroy");
    fileIo = nullptr;
    loading = false;
    return opened;
}

bool ReferenceDocument::loadDocument(HSTRING path)
{
    selectionManager()->ensureSelection();
    return ByteloupeDocument::loadDocument(path);
}

bool ReferenceDocument::writeToStream(HGIO output)
{
    // Streams the array into whatever the base class opened. A false return is the sign of
    // failure; a reason is put into writeFailure only for a read error, which is about the file
    // the bytes come from and not about the target.
    RC rc = ByteArrayWriteToGio(byteArrayHandle, output);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // The save file's failures name their own reason; a read is the file's.
        if (rc == RC_FILE_READ)
            writeFailure = tr("'%1' could not be read to its end; it is shorter than when it was opened, or unreadable")
                               .arg(documentPath);
        return false;
    }
    return true;
}

// The saved file is opened again by openFile, which also drops the old
// pieces; emptying the array here, before the save file is committed,
// would leave an empty window behind a failed commit.
void ReferenceDocument::afterWrite()
{
}

QString ReferenceDocument::displayName()
{
    return filePath().isEmpty() ? tr("Unsaved File") : QFileInfo(filePath()).fileName();
}

QString ReferenceDocument::askSaveFileName(const QString &folder)
{
    return Asker::current().saveFileName(this, tr("Save document..."), folder, tr("All files (*)"));
}

QWidget *ReferenceDocument::messagesPane()
{
    return referenceUi ? referenceUi->frameMessages : nullptr;
}

// ---------------------------------------------------------------- scripts

QList<QAction *> ReferenceDocument::scriptsForMenu()
{
    // Collects the menu's scripts in a fixed order: those of the applied grammar for selections,
    // for files and generic ones, then the global ones for selections and for files. A failing
    // query ends the grammar's part, but the global scripts are still added.
    QList<QAction *> actions;
    if (appliedGrammar) {
        for (SCRIPT_TYPE kind : {SCRIPT_TYPE_SELECTION, SCRIPT_TYPE_FILE, SCRIPT_TYPE_GENERIC}) {
            HSCRIPTCOLLECTION collection = nullptr;
            RC rc = GrammarQueryScriptCollection(appliedGrammar, kind, &collection);
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                break;
            }
            appendScripts(actions, collection);
        }
    }
    if (DocumentServices *services = DocumentServices::current()) {
        appendScripts(actions, services->globalScriptCollection(SCRIPT_TYPE_SELECTION));
        appendScripts(actions, services->globalScriptCollection(SCRIPT_TYPE_FILE));
    }
    return actions;
}

// Runs the script behind the menu entry that sent the signal. Only selection and file scripts are
// handled here, as they need this window's bytes; other types go to the base class.
void ReferenceDocument::slotExecuteScript()
{
    auto *action = qobject_cast<QAction *>(sender());
    if (!action) return;
    HSCRIPT script = (HSCRIPT)action->data().value<void *>();
    SCRIPT_TYPE kind = SCRIPT_TYPE_NONE;
    RC rc = ScriptQueryType(script, &kind);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    if (kind != SCRIPT_TYPE_SELECTION && kind != SCRIPT_TYPE_FILE) {
        ByteloupeDocument::slotExecuteScript();
        return;
    }
    Selection *selection = selectionManager()->mainSelection();
    // A selection script needs at least one byte to work on. A file script runs without a
    // selection and gets the whole byte array, in which case the range below stays unused.
    if (kind == SCRIPT_TYPE_SELECTION && (!selection || selection->length() < 1)) return;
    const BYTEARRAYRANGE range = {selection ? selection->min() : 0, selection ? selection->length() : 0};
    // The lambda captures local variables by reference, the range among them, so it is valid only
    // during this call.
    rc = ScriptRunWatch::run(this, script, logSource, stringFactory, [&](HSCRIPTRUNNER runner) {
        if (kind == SCRIPT_TYPE_SELECTION)
            return ScriptRunnerProcessByteRange(runner, byteView, byteArrayHandle, &range);
        return ScriptRunnerProcessByteArray(runner, byteArrayHandle);
    });
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

// ---------------------------------------------------------------- small operations

const char *ReferenceDocument::encodingName()
{
    // Looks up the box's text and returns the name held by the string factory, not the local
    // buffer, which ends with this function. Null means that the encoding is unknown; paste and
    // insert turn that into an invalid parameter error.
    const QByteArray name = referenceUi->comboBoxEncoding->currentText().toUtf8();
    const char *registered = nullptr;
    RC rc = StringFactoryQueryCodePage(nullptr, &registered, name.constData());
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    return registered;
}

// Switched on around changes made by undo and redo, so that changeCallback does not record them as
// new steps. Switching it off brings the selection displays up to date and cancels a hex digit
// pair of which only the first digit was typed, as its byte may have changed.
void ReferenceDocument::setReplaying(bool on)
{
    replaying = on;
    if (on) return;
    updateSelectionInfo();
    hexEditorCore()->cancelNibbleEntry();
}

// Reads the length from the byte array into dataLength and passes it to the selection manager.
// After a failed query both keep the old value.
void ReferenceDocument::refreshDataLength()
{
    RC rc = ByteArrayQueryLength(byteArrayHandle, &dataLength);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // An empty document has no byte to overwrite, so typing needs insert mode. The slot toggles
    // the mode, hence the test: deleting all 10 bytes in overwrite mode switches it, while in
    // insert mode nothing happens.
    if (dataLength == 0 && !selectionManager()->insertMode()) slotMenuEditInsertModeTriggered();
    selectionManager()->setDataLength(dataLength);
}

bool ReferenceDocument::moveCaret(BYTEARRAYPOS position)
{
    return selectionManager()->moveCaret(position);
}

void ReferenceDocument::updateHexView()
{
    referenceUi->HexView->update();
}

QByteArray ReferenceDocument::bytes(BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    // Copies a range out of the byte array. The result is empty for length 0, for a length above
    // the int range and after an error, so callers compare its size with what they asked for
    // before they use it.
    QByteArray copy;
    if (length == 0 || length > (BYTEARRAYLENGTH)std::numeric_limits<int>::max()) return copy;
    // The range as an array of its own shares the storages; each storage then
    // writes its part straight into the result (a file storage in small
    // blocks), so the bytes are copied once.
    HBYTEARRAY range = nullptr;
    HGIO stream = nullptr;
    const BYTEARRAYRANGE wanted = {position, length};
    // The stream appends piece by piece; with the room reserved the array does not have to grow
    // and move its contents on the way.
    copy.reserve((int)length);
    RC rc = ByteArrayCreateFromRange(&range, &wanted, byteArrayHandle);
    if (rc != RC_SUCCESS) range = nullptr;
    // The stream writes to copy through a pointer. It is therefore destroyed below, before the
    // function returns its result.
    if (rc == RC_SUCCESS && (rc = GioCreateForQByteArray(&stream, &copy)) != RC_SUCCESS) stream = nullptr;
    if (rc == RC_SUCCESS) rc = ByteArrayWriteToGio(range, stream);
    // A short result counts as a failure even without an error code: callers get all the bytes or
    // none, never the first part.
    if (rc != RC_SUCCESS || (BYTEARRAYLENGTH)copy.size() != length) {
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        copy.clear();
    }
    if (stream && GioDestroy(stream) != RC_SUCCESS) REPORT_DESTROY("stream", "GioDestroy");
    if (range && ByteArrayDestroy(range) != RC_SUCCESS) REPORT_DESTROY("range", "ByteArrayDestroy");
    return copy;
}

void ReferenceDocument::slotFontChanged(const QFont &font)
{
    referenceUi->HexView->setHexEditorFont(font);
    referenceUi->Header->setHeaderFont(font);
}

void ReferenceDocument::slotBytesPerLineChanged(int bytesPerLine)
{
    // Zero or less means that the number of bytes per line follows the width. Then the hex view,
    // the splitter's first part, takes any extra room; with a fixed number it has no use for it
    // and the results tree gets it.
    const bool fitted = bytesPerLine <= 0;
    referenceUi->splitter->setStretchFactor(0, fitted ? 1 : 0);
    referenceUi->splitter->setStretchFactor(1, fitted ? 0 : 1);
}

// Applies the encoding chosen in the box, keeps it as the preference for later windows and passes
// it to the find and compare windows if they exist. The index is the factory's own, as
// completeToolbar fills the box in that order.
void ReferenceDocument::selectedEncodingChanged(int index)
{
    const char *name = nullptr;
    RC rc = StringFactoryQueryCodePageByIndex(stringFactory, &name, index);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    referenceUi->HexView->setEncodingName(name);
    ByteloupePreferences::instance()->setCurrentEncoding(QString::fromUtf8(name));
    if (findDialog) findDialog->setEncoding(referenceUi->comboBoxEncoding->currentText());
    if (codePageCmp) codePageCmp->setEncoding(QString::fromUtf8(name));
    // The keyboard goes back to the bytes, so that typing does not change the box's choice again.
    referenceUi->HexView->setFocus();
}

void ReferenceDocument::keyPressEvent(QKeyEvent *event)
{
    // Exactly Control and F: with another modifier held as well it is not this command. The event
    // is ignored in either case, so it travels on to the parent.
    if (event->key() == Qt::Key_F && event->modifiers() == Qt::ControlModifier) showFindDialog();
    event->ignore();
}

void ReferenceDocument::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Each time the window is shown its tool bar is shown too, even if it was hidden before.
    referenceUi->toolBar->show();
}

// ---------------------------------------------------------------- Go To Position, insert mode

void ReferenceDocument::slotGotoPositionReturnPressed()
{
    // Evaluates the typed expression and moves the caret, or with Shift extends the selection. A
    // leading plus or minus makes the number relative: with the caret at 100, "+16" goes to 116
    // and "-16" to 84.
    QLineEdit *field = referenceUi->lineEditGotoPosition;
    const QString text = field->text();
    if (text.isEmpty() || !expressionEvaluator) return;
    // Read before the expression is evaluated, which may take a while; Shift may be up again by
    // then.
    const Qt::KeyboardModifiers modifiers = QApplication::keyboardModifiers();
    const bool relative = text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'));
    QKorvanithString expression(text);
    RC rc = ExpEvalParse(expressionEvaluator, expression.toHString());
    if (rc != RC_SUCCESS) {
        QApplication::beep();
        int32 start = -1, end = -1;
        if (ExpEvalQueryErrorPosition(expressionEvaluator, &start, &end) == RC_SUCCESS && start >= 0 && end >= 0) {
            // The evaluator counts UTF-8 bytes; the field counts characters.
            const QByteArray utf8 = text.toUtf8();
            // Each byte offset becomes a character count by decoding the bytes before it. In "é+"
            // the accented letter takes two bytes, so an error at byte 2 gives first 1; the end is
            // inclusive, so the first 3 bytes give last 2, and the plus sign alone is selected.
            const int first = QString::fromUtf8(utf8.left(start)).size();
            const int last = QString::fromUtf8(utf8.left(end + 1)).size();
            // At least one character is selected, so that the place of the error shows even if the
            // two counts are equal.
            field->setSelection(first, qMax(1, last - first));
        }
        return;
    }
    HVALUE value = nullptr;
    int64 number = 0;
    rc = ValueCreate(&value);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // Bounded: a typed loop that never ends must not hold the window.
    bool finished = false;
    // Running out of its bound is no error code: the call can succeed with finished still false.
    // Both are tested, and number is read only when the evaluation has ended.
    rc = ExpEvalEvaluateBounded(expressionEvaluator, logSource, value, VALUE_NUMBER_SIGNED, &finished);
    if (rc == RC_SUCCESS && finished) rc = ValueQueryNumberSigned(value, &number);
    if (ValueDestroy(value) != RC_SUCCESS) REPORT_DESTROY("value", "ValueDestroy");
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (rc != RC_SUCCESS || !finished) {
        QApplication::beep();
        return;
    }
    SelectionManagerQT *manager = selectionManager();
    BYTEARRAYPOS target;
    if (relative) {
        const int64 caret = (int64)manager->caretPosition();
        // A step back past the start stops at 0: with the caret at 40, "-100" gives 0. Without
        // this test the negative sum would be cast to a position.
        target = number < 0 && -number > caret ? 0 : (BYTEARRAYPOS)(caret + number);
    } else {
        target = number < 0 ? 0 : (BYTEARRAYPOS)number;
    }
    if (modifiers & Qt::ShiftModifier) {
        manager->extendMainSelectionTo(target);
    } else if (manager->moveCaret(target)) {
        slotSelectionChanged(manager->mainSelection());
    }
}

void ReferenceDocument::slotMenuEditGotoPosTriggered()
{
    bool ok = false;
    const QString answer =
        Asker::current().text(this, tr("Go to position: "), tr("Go to position: "), QStringLiteral("0"), &ok);
    if (!ok) return;
    qint64 position = 0;
    // This dialog takes a plain number only, no expression and no relative step. Text that is no
    // number and negative values are refused with a beep.
    if (!SelectionsTableWidget::parseNumber(answer, &position) || position < 0) {
        QApplication::beep();
        return;
    }
    moveCaret((BYTEARRAYPOS)position);
}

void ReferenceDocument::slotHexEditorGotoPosition(FILEPOS position)
{
    // A negative number stands for no place in the file, as for a log message without one, and
    // leaves the caret where it is.
    if (position < 0) return;
    selectionManager()->selectPosition((BYTEARRAYPOS)position);
    moveCaret((BYTEARRAYPOS)position);
}

void ReferenceDocument::slotMenuEditSelectAllTriggered()
{
    selectionManager()->selectAll();
}

void ReferenceDocument::slotMenuEditInsertModeTriggered()
{
    SelectionManagerQT *manager = selectionManager();
    // The caret is remembered first and set again at the end, because clearing the selections and
    // switching the mode can both affect it.
    const BYTEARRAYPOS caret = manager->caretPosition();
    manager->clearSelections();
    hexEditorCore()->toggleInsertMode();
    // The check mark is taken from the manager, not from the click: refreshDataLength calls this
    // slot too, without any menu action having been triggered.
    referenceUi->actionInsert_mode->setChecked(manager->insertMode());
    manager->moveCaret(caret);
    hexEditorCore()->requestRepaint();
    update();
    referenceUi->HexView->setFocus();
    updateSelectionInfo();
}

// ---------------------------------------------------------------- byte edits and undo

RC ReferenceDocument::changeCallback(HBYTEARRAY, void *userData, bool before, BYTEARRAY_CHANGE change,
                                     BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range)
{
    // The engine calls this before and after each operation on the byte array. An edit of several
    // steps is framed by two EDIT notifications, from the start and the end of editing, with the
    // insertions and deletions between them. Only the call before a change can refuse it, by
    // returning an error.
    auto *window = static_cast<ReferenceDocument *>(userData);
    // The window's undo, its hex view and its panels expect the bytes to
    // change on the window's thread: an edit from another thread is refused
    // before anything changes, and the caller gets the error. (A mapping's
    // scripts see a snapshot of their own, which refuses edits as well.)
    if (QThread::currentThread() != window->thread()) {
        // The refusal belongs to the call before the change. A call after it has nothing left to
        // prevent.
        if (!before) return RC_SUCCESS;
        static const char refusal[] = "A script of the mapping may not edit the bytes of the file it maps.";
        // The mapping writes to the same log source on this thread.
        if (window->logSource) {
            RC rc = LogSrcMessage(window->logSource, 0, nullptr, "MAP", 1, SEVERITY_ERROR, "%s", refusal);
            if (rc != RC_SUCCESS) REPORT_RC(rc);
        }
        // The script that asked is told the same.
        ByteArraySetRefusalReason(refusal);
        REPORT_RC(RC_WRONG_CONTEXT);
        return RC_WRONG_CONTEXT;
    }
    // Readers are stopped in the call before the change, while the bytes are still as they expect
    // them.
    if (before) {
        window->stopMappingForEdit();
        // The find window's worker reads the bytes too: its search ends first.
        if (window->findDialog) window->findDialog->stopSearch();
    }
    // The undo step is built before the displays are refreshed, and not at all while undo or redo
    // makes the change itself.
    if (!window->replaying) window->buildUndo(before, change, operation, range);
    if (before) return RC_SUCCESS;
    // The results shown were made from the bytes before the change, so parsing again is offered.
    if (window->resultsList) window->referenceUi->actionParse->setEnabled(true);
    switch (operation) {
    // The end of an edit refreshes only the selection displays. Insertions and deletions have
    // already updated the length by then, each with its own notification.
    case BYTEARRAY_OPERATION_EDIT:
        window->updateSelectionInfo();
        break;
    case BYTEARRAY_OPERATION_INSERT:
    case BYTEARRAY_OPERATION_DELETE:
        window->refreshDataLength();
        break;
    default:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Unknown byte array operation: '%d'", (int)operation);
        break;
    }
    return RC_SUCCESS;
}

void ReferenceDocument::stopMappingForEdit()
{
    // Only the first change of an edit finds the mapping at work. In a paste that deletes and then
    // inserts, the deletion drops it and queues the new mapping; the insertion returns here.
    if (!mappingThread.isBusy()) return;
    // The mapping maps a snapshot and is not waited for; it delivers nothing.
    mappingThread.abandonMapping();
    logModel->setBatchMode(false);
    // One queued call is enough, however many changes come before the event loop runs it.
    if (remapPending) return;
    remapPending = true;
    // startMapping sets this to true. remapAfterEdit then sees whether something else has already
    // started a mapping in the meantime, and starts none.
    mappingStartedSinceStop = false;
    // After the edit (or the undo step) has ended.
    QMetaObject::invokeMethod(this, [this] { remapAfterEdit(); }, Qt::QueuedConnection);
}

void ReferenceDocument::remapAfterEdit()
{
    remapPending = false;
    // A mapping started since the edit (a grammar change parses again by
    // itself) already sees it.
    if (appliedGrammar && !mappingStartedSinceStop) startMapping();
}

RC ReferenceDocument::grammarChangeCallback(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *userData)
{
    auto *window = static_cast<ReferenceDocument *>(userData);
    // Changes made on another thread are ignored, since the handling below touches widgets and the
    // mapping, which belong to the window's thread.
    if (!data || QThread::currentThread() != window->thread()) return RC_SUCCESS;
    // Tells slotScriptProcessResultsClicked that its script changed a grammar: the file will be
    // mapped again and the log emptied, so the script's messages must be kept.
    if (window->resultsScriptRunning) window->resultsScriptChangedGrammar = true;
    // The mapping maps a copy: it is dropped, not waited for.
    if (data->before) {
        window->stopMappingForGrammarChange();
        return RC_SUCCESS;
    }
    // A grammar window has the files that apply its grammar mapped again; a
    // grammar no window shows changes too (a referenced grammar's change
    // relayed, a results script's): this window sees to it itself, once for
    // the changes made together.
    if (!window->grammarDocumentForInsert()) window->queueGrammarModified();
    return RC_SUCCESS;
}

void ReferenceDocument::stopMappingForGrammarChange()
{
    if (!mappingThread.isBusy()) return;
    // With the preference on, a grammar change is treated like a byte edit: the mapping is dropped
    // and a new one queued. With it off, the mapping is only dropped and the parse button enabled.
    if (ByteloupePreferences::instance()->parseFilesOnGrammarChangesAuto()) {
        stopMappingForEdit();
        return;
    }
    // Without the setting a changed grammar maps again only when asked to.
    mappingThread.abandonMapping();
    logModel->setBatchMode(false);
    referenceUi->actionParse->setEnabled(true);
}

// Takes over the caller's reference to grammar and releases the one held before; null only
// releases. The new reference must exist before this call: if the same grammar is applied again,
// the old reference might otherwise be the last one and its release would destroy the grammar
// about to be used.
void ReferenceDocument::replaceAppliedGrammar(HGRAMMAR grammar)
{
    RC rc = RC_SUCCESS;
    if (appliedGrammar) {
        // The callback is removed while this window still holds its reference. Left registered, it
        // could be called for a window that no longer applies the grammar, or no longer exists.
        if ((rc = GrammarRemoveChangeCallback(appliedGrammar, grammarChangeCallback, this)) != RC_SUCCESS)
            REPORT_RC(rc);
        if (GrammarDestroy(appliedGrammar, this) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
    }
    appliedGrammar = grammar;
    if (!appliedGrammar) mappingGrammars.dropRelays();
    if (appliedGrammar && (rc = GrammarAddChangeCallback(appliedGrammar, grammarChangeCallback, this)) != RC_SUCCESS)
        REPORT_RC(rc);
}

void ReferenceDocument::releaseCopy(HGRAMMAR *copy)
{
    // The table that links the copy to the live grammars forgets it first; afterwards it would
    // hold entries for a destroyed grammar.
    mappingGrammars.dropCopy(*copy);
    ReleaseGrammar(copy, this);
}

QList<HGRAMMAR> ReferenceDocument::openGrammars()
{
    // Lists the grammars of the open grammar windows, so that a mapping can use what those windows
    // show. Windows without a grammar are left out.
    QList<HGRAMMAR> grammars;
    if (DocumentServices *services = DocumentServices::current())
        for (GrammarDocument *document : services->grammarDocuments())
            if (document && document->grammar()) grammars << document->grammar();
    return grammars;
}

void ReferenceDocument::startMapping()
{
    // Copies the applied grammar and maps the bytes with the copy on the worker. The copy stays in
    // mappingGrammar until slotMappingResults moves it to resultsGrammar together with the
    // results. Nothing happens without a grammar or a byte array.
    if (!appliedGrammar || !byteArrayHandle) return;
    // Results cut short at the memory bound hold the memory the new mapping
    // needs: they go first, or it would stop at once.
    if (resultsList && mappingThread.stoppedAtMemoryBound()) {
        referenceUi->HexView->setResults(nullptr);
        // Both paths describe places in the results that are about to be destroyed; an entry kept
        // here would be a handle to freed memory.
        resultPath.clear();
        rowPath.clear();
        if (ResultsDestroy(resultsList) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
        resultsList = nullptr;
        releaseCopy(&resultsGrammar);
        rebuildResultsModel();
    }
    // A mapping that does not empty the log leaves the script's messages where they are.
    keptScriptMessages.clear();
    // The previous mapping goes first: its results would point into a copy
    // that is no longer kept.
    mappingThread.abandonMapping();
    releaseCopy(&mappingGrammar);
    // Set even if the steps below fail, so a queued remapAfterEdit does not try the same thing
    // again at once.
    mappingStartedSinceStop = true;
    HLOG windowLog = nullptr;
    RC rc = logSource ? LogSrcQueryLog(logSource, &windowLog) : RC_SUCCESS;
    if (rc == RC_SUCCESS) rc = mappingGrammars.prepare(appliedGrammar, openGrammars(), windowLog, &mappingGrammar);
    if (rc != RC_SUCCESS) {
        MappingThread::reportCannotStart(logSource, rc);
        return;
    }
    // One that cannot start has told the log why.
    mappingThread.startMapping(mappingGrammar, byteArrayHandle, logSource);
}

// Makes the text of an undo step from the kind of change the edit was started with. Cut, paste and
// delete also name the length, as in "cut at position 16 with length 4". Without a range, position
// and length are given as 0.
static QString macroText(BYTEARRAY_CHANGE change, const BYTEARRAYRANGE *range)
{
    const BYTEARRAYPOS position = range ? range->position : 0;
    const BYTEARRAYLENGTH length = range ? range->length : 0;
    switch (change) {
    case BYTEARRAY_CHANGE_NUMBER: return QObject::tr("number change at position %1").arg(position);
    case BYTEARRAY_CHANGE_STRING: return QObject::tr("string change at position %1").arg(position);
    case BYTEARRAY_CHANGE_INSERT_TEXT: return QObject::tr("insert text at position %1").arg(position);
    case BYTEARRAY_CHANGE_OVERWRITE_TEXT: return QObject::tr("overwrite text at position %1").arg(position);
    case BYTEARRAY_CHANGE_INSERT_BYTE: return QObject::tr("insert byte at position %1").arg(position);
    case BYTEARRAY_CHANGE_REPLACE_BYTE: return QObject::tr("replace byte at position %1").arg(position);
    case BYTEARRAY_CHANGE_FILL: return QObject::tr("fill range at position %1").arg(position);
    case BYTEARRAY_CHANGE_DELETE:
        return QObject::tr("delete at position %1 with length %2").arg(position).arg(length);
    case BYTEARRAY_CHANGE_CUT: return QObject::tr("cut at position %1 with length %2").arg(position).arg(length);
    case BYTEARRAY_CHANGE_PASTE:
        return QObject::tr("paste at position %1 with length %2").arg(position).arg(length);
    default: return QObject::tr("change at position %1").arg(position);
    }
}

// Records the inverse of each change. Pasting 6 bytes over 4 selected ones at 16 opens a macro and
// adds an insertion that restores {16, 4} and a deletion of {16, 6}. A macro is undone from its
// last child to its first, so the 6 bytes go before the 4 return. Note that QUndoStack calls
// redo() when a step is pushed, although the change has already been made: the step classes have
// to let that first call pass.
void ReferenceDocument::buildUndo(bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                                  const BYTEARRAYRANGE *range)
{
    if (before) {
        if (operation == BYTEARRAY_OPERATION_EDIT) {
            delete openMacro;  // left open by an edit that never ended
            openMacro = new QUndoCommand;
        } else if (operation == BYTEARRAY_OPERATION_DELETE && range) {
            // A deletion is recorded in the call before it, while the bytes to be restored are
            // still in the array.
            auto *command = new InsertUndoOperation(this, openMacro, byteArrayHandle, *range);
            // With an open macro the command has become its child and belongs to it. Pushing it as
            // well would give it two owners.
            if (!openMacro) undoStack.push(command);
        }
        return;
    }
    switch (operation) {
    case BYTEARRAY_OPERATION_EDIT: {
        if (!openMacro) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Undo/Redo end macro, undoMacroCommand is NULL");
            return;
        }
        QUndoCommand *macro = openMacro;
        // Cleared first: the macro is now pushed or deleted below, and the next edit must start
        // with none open.
        openMacro = nullptr;
        if (failedEdit) {
            // A failed edit leaves nothing behind: its finished steps are undone.
            failedEdit = false;
            // Undoing the finished steps changes the array and so calls changeCallback again.
            // Without the replaying flag those changes would be recorded as new steps.
            setReplaying(true);
            macro->undo();
            setReplaying(false);
            delete macro;
            return;
        }
        if (macro->childCount() == 0) {
            delete macro;  // an edit that changed nothing is no undo step
            return;
        }
        macro->setText(macroText(change, range));
        undoStack.push(macro);
        break;
    }
    case BYTEARRAY_OPERATION_INSERT:
        // An insertion is recorded after it was made, when the range covers the new bytes. The
        // file's own bytes are left out while it is being opened.
        if (!loading && range) {
            auto *command = new DeleteUndoOperation(this, openMacro, byteArrayHandle, *range);
            if (!openMacro) undoStack.push(command);
        }
        break;
    // Already recorded in the call before the deletion.
    case BYTEARRAY_OPERATION_DELETE:
        break;
    default:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Unknown byte array operation: '%d'", (int)operation);
        break;
    }
}

// Ends an edit begun with ByteArrayStartEditing; each successful start needs this call. The flag
// travels through a member, because the end of editing reaches buildUndo by way of the engine's
// notification, within this call.
void ReferenceDocument::endEdit(bool failed)
{
    failedEdit = failed;
    RC rc = ByteArrayEndEditing(byteArrayHandle);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // Cleared again in case the notification did not get as far as buildUndo; a flag left set
    // would undo the next, successful edit.
    failedEdit = false;
}

// ---------------------------------------------------------------- clipboard, fill, save selection

void ReferenceDocument::copySelection(bool cut)
{
    // Puts the main selection on the clipboard and, for a cut, deletes it afterwards. The range is
    // copied out of the selection at once, so the deletion uses exactly what was read, whatever
    // happens to the selection meanwhile.
    Selection *selection = selectionManager()->mainSelection();
    if (!selection) return;
    const BYTEARRAYRANGE range = {selection->min(), selection->length()};
    // The largest selection accepted is 2,147,483,646 bytes, one less than the greatest int,
    // because a Qt byte array counts in int and keeps a zero byte after its contents.
    if (range.length > (BYTEARRAYLENGTH)std::numeric_limits<int>::max() - 1) {
        // The clipboard's byte arrays stop short of 2 GiB.
        Asker::warning(this, tr("Selection too large"),
                       tr("%1 bytes do not fit on the clipboard; select less than 2 GiB.").arg(range.length));
        return;
    }
    const QByteArray selected = bytes(range.position, range.length);
    // If the bytes could not be read, the clipboard keeps what it had and a cut deletes nothing,
    // since the bytes would otherwise be lost.
    if (selected.size() != (int)range.length) return;
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    if (referenceUi->HexView->isCaretInTextColumn()) {
        // In the text column only decoded text goes to the clipboard, no raw bytes. A later paste
        // encodes it again with the encoding chosen at that time.
        QApplication::clipboard()->setText(HexStrConverter::bytesToText(
            (const uint8 *)selected.constData(), selected.size(), referenceUi->comboBoxEncoding->currentText(), false));
    } else {
        // The clipboard takes ownership of the object, so it is not deleted here.
        QApplication::clipboard()->setMimeData(
            new CopiedBytes(selected, preferences->copyBytesAsText(), preferences->insertSpaces()));
    }
    if (!cut) return;
    // The deletion is framed as an edit of its own kind, so that the undo step is named a cut and
    // a failed deletion is taken back.
    RC rc = ByteArrayStartEditing(byteArrayHandle, BYTEARRAY_CHANGE_CUT, &range);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    rc = ByteArrayDeleteRange(byteArrayHandle, &range);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    endEdit(rc != RC_SUCCESS);
}

void ReferenceDocument::slotMenuEditCopyTriggered()
{
    copySelection(false);
}

void ReferenceDocument::slotMenuEditCutTriggered()
{
    copySelection(true);
}

// Finds the bytes to paste, raw ones before text, and puts them in as a single undo step. Text is
// read as hex digits if the caret is in the hex column and the text allows it, otherwise it is
// encoded with the window's encoding: "4142" gives two bytes in the hex column but four characters
// in the text column.
void ReferenceDocument::slotMenuEditPasteTriggered()
{
    const QMimeData *data = QApplication::clipboard()->mimeData();
    QByteArray pasted;
    if (data && data->hasFormat(QLatin1String(rawBytesFormat))) {
        pasted = data->data(QLatin1String(rawBytesFormat));
    } else if (data && data->hasText()) {
        const QString text = data->text();
        if (!referenceUi->HexView->isCaretInTextColumn() && HexStrConverter::isHexString(text)) {
            pasted = HexStrConverter::hexToBytes(text);
        } else {
            QKorvanithString source(text);
            const char *encoded = nullptr;
            size_t encodedLength = 0;
            const char *encoding = encodingName();
            RC rc = encoding ? StringQueryCodepageString(source.toHString(), encoding, &encoded, &encodedLength)
                             : RC_INVALID_PARAMETER;
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                return;
            }
            // Copies the encoded bytes, as they belong to source, which ends with this block.
            pasted = QByteArray(encoded, (int)encodedLength);
        }
    }
    // Reached with nothing on the clipboard, with a format not handled here and with text that
    // gives no bytes.
    if (pasted.isEmpty()) {
        QApplication::beep();
        return;
    }
    SelectionManagerQT *manager = selectionManager();
    Selection *selection = manager->mainSelection();
    // With a selection the paste begins at its start, otherwise at the caret, where it deletes
    // nothing.
    const BYTEARRAYPOS target = selection ? selection->min() : manager->caretPosition();
    BYTEARRAYRANGE range = {target, (BYTEARRAYLENGTH)pasted.size()};
    RC rc = ByteArrayStartEditing(byteArrayHandle, BYTEARRAY_CHANGE_PASTE, &range);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    if (selection) {
        // A longer selection is replaced; a single selected byte (the
        // overwrite caret) is overwritten by as many bytes as are pasted.
        BYTEARRAYLENGTH replaced = selection->length() >= 2 ? selection->length() : (BYTEARRAYLENGTH)pasted.size();
        // The deletion may not reach past the data. With 100 bytes, one byte selected at 98 and 5
        // pasted, replaced is cut from 5 to 2; bytes 98 and 99 go, 5 come in, and the length
        // becomes 103. At the very end nothing is deleted.
        if (target >= dataLength)
            replaced = 0;
        else if (replaced > dataLength - target)
            replaced = dataLength - target;
        if (replaced != 0) {
            const BYTEARRAYRANGE deleted = {target, replaced};
            rc = ByteArrayDeleteRange(byteArrayHandle, &deleted);
        }
    }
    if (rc == RC_SUCCESS) {
        // From here on selection must not be used, because clearing the selections ends it. The
        // values needed were taken from it before.
        manager->clearSelections();
        // The byte array shares the pasted bytes instead of copying them.
        HBYTESTORAGE storage = nullptr;
        rc = ByteStorageCreateFromQByteArray(&storage, pasted);
        if (rc == RC_SUCCESS) {
            rc = ByteArrayInsertStorage(byteArrayHandle, target, storage);
            // Only this function's count is given up. The array keeps its own and with it the
            // shared bytes, after pasted has gone.
            if (ByteStorageDestroy(storage) != RC_SUCCESS) REPORT_DESTROY("storage", "ByteStorageDestroy");
        }
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    endEdit(rc != RC_SUCCESS);
    // Done after the edit has ended, when the manager knows the new length; the caret goes behind
    // the last pasted byte.
    if (rc == RC_SUCCESS) manager->moveCaret(target + pasted.size());
}

void ReferenceDocument::slotMenuEditDeleteTriggered()
{
    updateHexView();
}

void ReferenceDocument::showFillSelectionDialog()
{
    Selection *selection = selectionManager()->mainSelection();
    if (!selection || selection->length() < 1) return;
    // The dialog is made once and kept, but encoding and range are set at every call, since both
    // may have changed since it was last shown.
    if (!fillDialog) {
        fillDialog = new FillSelectionDialog(this);
        fillDialog->setWindowModality(Qt::WindowModal);
        connect(fillDialog, &FillSelectionDialog::sigFillOk, this, &ReferenceDocument::slotFillOk);
    }
    fillDialog->setEncoding(referenceUi->comboBoxEncoding->currentText());
    fillDialog->setRange((INT64)selection->min(), (INT64)selection->length());
    fillDialog->show();
}

void ReferenceDocument::slotFillOk(INT64 position, INT64 count, QByteArray pattern)
{
    // An empty pattern has nothing to repeat; a range outside the data is refused by the engine.
    if (pattern.isEmpty() || position < 0 || count <= 0) return;
    // The range comes from the dialog's signal and not from the selection, which may be another
    // one by now.
    const BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)count};
    RC rc = ByteArrayStartEditing(byteArrayHandle, BYTEARRAY_CHANGE_FILL, &range);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    rc = ByteArrayFillRange(byteArrayHandle, &range, (const uint8 *)pattern.constData(), pattern.size());
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    endEdit(rc != RC_SUCCESS);
}

void ReferenceDocument::slotMenuFileSaveSelection()
{
    saveSelection();
}

void ReferenceDocument::saveSelection()
{
    // Writes the main selection to a file of the user's choice. As in the other save and export
    // commands, each step runs only if those before it succeeded, and an error leads to one
    // message at the end.
    Selection *selection = selectionManager()->mainSelection();
    if (!selection || selection->length() < 1) return;
    const QString name = Asker::current().saveFileName(this, QString(), QString(), QString());
    if (name.isEmpty()) return;
    const BYTEARRAYRANGE range = {selection->min(), selection->length()};
    HGIO output = nullptr;
    HBYTEVIEW view = nullptr;
    QKorvanithString target(name);
    // Written beside the target and put in its place at the end: the target
    // may be a file this or another window reads its bytes from, which must
    // not be cut short under it, and a failed write (the save file dropped
    // uncommitted with the stream) leaves it as it was.
    RC rc = GioSaveFileAdapter::createGio(&output);
    if (rc != RC_SUCCESS) output = nullptr;
    if (rc == RC_SUCCESS) rc = GioOpen(output, GIO_OPEN_WRITE | GIO_OPEN_CREATE, target.toHString());
    if (rc == RC_SUCCESS && (rc = ByteViewCreate(&view, byteArrayHandle)) != RC_SUCCESS) view = nullptr;
    if (rc == RC_SUCCESS) rc = ByteViewWriteToGio(view, &range, output, nullptr, nullptr);
    if (rc == RC_SUCCESS) rc = GioFlush(output);
    // Only the commit puts the new file in the target's place, so it comes last and only after the
    // data has been written and flushed without an error.
    if (rc == RC_SUCCESS) rc = GioSaveFileAdapter::commit(output);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        Asker::warning(this, tr("Error saving selection"), tr("Error saving the selection to '%1'").arg(name));
    }
    if (view && ByteViewDestroy(view) != RC_SUCCESS) REPORT_DESTROY("byte view", "ByteViewDestroy");
    if (output && GioDestroy(output) != RC_SUCCESS) REPORT_DESTROY("file", "GioDestroy");
}

// ---------------------------------------------------------------- selection displays

void ReferenceDocument::updateSelectionInfo(Selection *selection)
{
    // Brings the table and the open panels to the given selection. Null means the main selection,
    // and if there is none the panels get the caret's position with length 0.
    if (!referenceUi) return;
    if (!selection) selection = selectionManager()->mainSelection();
    BYTEARRAYPOS position = 0;
    BYTEARRAYLENGTH length = 0;
    if (selection) {
        // If the selected bytes could not be read, the panels are left as they are.
        if (!showSelectionInTable(selection)) return;
        position = selection->min();
        length = selection->length();
    } else {
        position = selectionManager()->caretPosition();
    }
    // Hidden panels are skipped, so their values are not worked out for nobody to see. They are
    // brought up to date when they are shown again.
    if (dataPanelWindow && dataPanelWindow->isVisible()) dataPanelWindow->setPosition(position, length);
    if (hashValuePanel && hashValuePanel->isVisible()) hashValuePanel->setRange(position, length);
}

bool ReferenceDocument::showSelectionInTable(Selection *selection)
{
    SelectionsTableWidget *table = referenceUi->tableWidgetSelections;
    // Without a row there is nothing to show, which counts as success, so the caller goes on to
    // the panels.
    if (table->rowCount() < 1) return true;
    table->showSelection(selection);
    // Only the first bytes are read for the cell, so that selecting a whole large file does not
    // load it.
    const BYTEARRAYLENGTH shown = qMin<BYTEARRAYLENGTH>(selection->length(), contentCellBytes);
    const QByteArray content = bytes(selection->min(), shown);
    if ((BYTEARRAYLENGTH)content.size() != shown) return false;
    const uint8 *data = (const uint8 *)content.constData();
    // The contents follow the column the caret is in: text in the text column, hex digits in the
    // hex column.
    const QString text = referenceUi->HexView->isCaretInTextColumn()
                             ? HexStrConverter::bytesToText(data, content.size(),
                                                            referenceUi->comboBoxEncoding->currentText(), true)
                             : HexStrConverter::bytesToHex(data, content.size(), true);
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled);
    // The table takes ownership of the item and deletes the one that was in the cell.
    table->setItem(0, 3, item);
    return true;
}

void ReferenceDocument::slotSelectionContentChanged(Selection *selection)
{
    if (selection) updateSelectionInfo(selection);
}

void ReferenceDocument::slotSelectionCountChanged(int count)
{
    // Fits the table to the number of selections and switches the actions that need one.
    SelectionsTableWidget *table = referenceUi->tableWidgetSelections;
    table->setRowCount(count);
    if (count > 0) {
        // Just high enough for its rows and the header: with 2 rows of 20 pixels and a header of
        // 24 this gives 65. A row must exist for rowHeight(0), so the empty table is handled
        // apart.
        table->setMaximumHeight(table->rowHeight(0) * count + table->horizontalHeader()->height() + 1);
        updateSelectionInfo();
    } else {
        table->setMaximumHeight(0);
    }
    const bool any = count > 0;
    referenceUi->actionCut->setEnabled(any);
    referenceUi->actionCopy->setEnabled(any);
    referenceUi->actionDelete->setEnabled(any);
}

// ---------------------------------------------------------------- tool windows
// Each tool window is made on first use and afterwards only brought to the
// front; the window deletes them before it releases the byte array.

void ReferenceDocument::showFindDialog()
{
    if (!findDialog) {
        // Created without a parent, so Qt does not delete it with this window; deleteToolWindows
        // does.
        findDialog = new FindDialog();
        findDialog->setByteArray(byteArrayHandle);
        // The hex view marks the hits straight from the dialog's own list. That is why
        // deleteToolWindows takes the list away from it before the dialog goes.
        hexEditorCore()->setSearchResults(findDialog->searchHits());
        connect(findDialog, &FindDialog::sigHexEditorGotoPosition, this, &ReferenceDocument::slotHexEditorGotoPosition);
        connect(findDialog, &FindDialog::sigSearchResultsChanged, this, &ReferenceDocument::slotSearchResultsChanged);
    }
    findDialog->setEncoding(referenceUi->comboBoxEncoding->currentText());
    findDialog->bringToFront();
}

void ReferenceDocument::findUsingSelection()
{
    // Shown first, because this creates the dialog if there is none yet. If there is no selection
    // or it cannot be read, the dialog stays open with what it had.
    showFindDialog();
    Selection *selection = selectionManager()->mainSelection();
    if (!selection || selection->length() < 1) return;
    const QByteArray selected = bytes(selection->min(), selection->length());
    if ((BYTEARRAYLENGTH)selected.size() != selection->length()) return;
    findDialog->setSearchBytes((const uint8 *)selected.constData(), selected.size());
    findDialog->bringToFront();
}

void ReferenceDocument::slotSearchResultsChanged()
{
    hexEditorCore()->requestRepaint();
    updateHexView();
}

void ReferenceDocument::slotShowHistogram()
{
    if (!histogram) {
        histogram = new HistogramPanel(this);
        histogram->setByteArray(byteArrayHandle);
    }
    histogram->bringToFront();
}

void ReferenceDocument::slotShowCodepageCompare()
{
    if (!codePageCmp) {
        codePageCmp = new CodePageCmp(this);
        // The encoding is given only at creation. Later changes arrive through
        // selectedEncodingChanged.
        codePageCmp->setEncoding(QString::fromUtf8(encodingName()));
    }
    Selection *selection = selectionManager()->mainSelection();
    if (selection) {
        // The comparison takes at most codePageCompareBytes from the start of the selection.
        // Without a selection the window comes up with the bytes it showed last.
        const BYTEARRAYLENGTH count = qMin<BYTEARRAYLENGTH>(selection->length(), codePageCompareBytes);
        const QByteArray selected = bytes(selection->min(), count);
        if ((BYTEARRAYLENGTH)selected.size() != count) return;
        codePageCmp->setBytes((const uint8 *)selected.constData(), selected.size());
    }
    codePageCmp->bringToFront();
}

void ReferenceDocument::slotShowDataPanel()
{
    if (!dataPanelWindow) dataPanelWindow = new DataPanel(byteArrayHandle, this);
    dataPanelWindow->bringToFront();
    // Must follow bringToFront(), as updateSelectionInfo passes over panels that are not visible.
    updateSelectionInfo();
}

void ReferenceDocument::slotShowHashValuePanel()
{
    if (!hashValuePanel) hashValuePanel = new HashValuePanel(byteArrayHandle, this);
    hashValuePanel->bringToFront();
    // Brings the panel to the current range only now that it is visible, as for the data panel.
    updateSelectionInfo();
}

// Deletes the tool windows while the byte array they read still exists. Deleting a null pointer
// does nothing, and each pointer is cleared, so that updateSelectionInfo finds no panel
// afterwards.
void ReferenceDocument::deleteToolWindows()
{
    if (findDialog) {
        hexEditorCore()->setSearchResults(nullptr);
        // The dialog may still signal while it is being deleted, and this window must not react to
        // that.
        disconnect(findDialog, nullptr, this, nullptr);
    }
    delete findDialog;
    findDialog = nullptr;
    delete histogram;
    histogram = nullptr;
    delete codePageCmp;
    codePageCmp = nullptr;
    delete dataPanelWindow;
    dataPanelWindow = nullptr;
    delete hashValuePanel;
    hashValuePanel = nullptr;
}

// ---------------------------------------------------------------- grammar application
// The Grammar box lists "<none>", the open grammar documents, "Create
// grammar..." and the installed grammars; applying a grammar maps the file on
// the mapping thread, whose results colour the hex view and fill the tree.

namespace {
// The text of an engine string held by someone else (empty for none).
QString borrowedText(HSTRING text)
{
    return text ? QString(QKorvanithString(text)) : QString();
}
}  // namespace

// Returns the function that shows a context menu and gives back the chosen action. It is a
// reference to a static object, so assigning to it replaces the function for all windows, for
// instance with one that picks an entry without showing the menu.
std::function<QAction *(QMenu *, const QPoint &)> &ReferenceDocument::contextMenuRunner()
{
    static std::function<QAction *(QMenu *, const QPoint &)> runner = [](QMenu *menu, const QPoint &at) {
        return menu->exec(at);
    };
    return runner;
}

void ReferenceDocument::setUpGrammarApplication()
{
    ResultsTreeView *tree = referenceUi->resultsTreeView;
    connect(tree, &ResultsTreeView::sigSelectRange, this, &ReferenceDocument::slotSelectRange);
    connect(tree, &ResultsTreeView::sigExportResultsToText, this, &ReferenceDocument::slotMenuFileExportResultsToText);
    connect(tree, &ResultsTreeView::sigExportResultsToXml, this, &ReferenceDocument::slotMenuFileExportResultsToXML);
    // There are no results yet, so this gives the tree an empty model.
    rebuildResultsModel();
    refreshGrammarCombo();
    refreshResultsScriptCombo();
    setResultsShown(false);
    referenceUi->actionParse->setEnabled(false);
    referenceUi->actionProcessResults->setEnabled(false);
}

// Applies a grammar and maps the file with it, or with null takes the applied one away. For a new
// grammar the order is consent, reference, dropping the old results, replacing the grammar,
// filling the script box, mapping. Up to the reference a failure leaves the applied grammar and
// its results as they were.
void ReferenceDocument::setGrammar(HGRAMMAR grammar)
{
    QComboBox *box = referenceUi->comboBoxGrammar;
    if (!grammar) {
        {
            SignalBlocker blocker(box);
            // The index is -1 until the box has been filled for the first time.
            box->setCurrentIndex(qMax(noneIndex, 0));
        }
        // The worker is told to drop its mapping before the copy is released, and the results go
        // before the grammar they came from.
        mappingThread.abandonMapping();
        releaseCopy(&mappingGrammar);
        logModel->setBatchMode(false);
        dropResults();
        replaceAppliedGrammar(nullptr);
        grammarDocumentWindow = nullptr;
        referenceUi->actionParse->setEnabled(false);
        return;
    }
    // The scripts of a downloaded grammar run only with the user's consent.
    HSTRING fileName = nullptr;
    RC rc = GrammarQueryFileName(grammar, &fileName);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    const QString grammarPath = rc == RC_SUCCESS ? borrowedText(fileName) : QString();
    if (!grammarPath.isEmpty() && !GrammarScriptConsent::mayRunScripts(grammar, grammarPath, this)) {
        SignalBlocker blocker(box);
        if (!appliedGrammar) box->setCurrentIndex(qMax(noneIndex, 0));
        return;
    }
    HGRAMMAR reference = nullptr;
    // Made before replaceAppliedGrammar releases the old reference, so a grammar that is applied
    // again does not go away in between.
    rc = GrammarCreateReference(&reference, grammar, "Reference Document", this);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // Another grammar's results are not shown under this one's name while it maps.
    if (reference != appliedGrammar) dropResults();
    replaceAppliedGrammar(reference);
    HSTRING name = nullptr;
    rc = GrammarQueryName(appliedGrammar, &name);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    else
        selectGrammarEntry(borrowedText(name));
    refreshResultsScriptCombo();
    // A mapping of another grammar that still runs is replaced by this one.
    logView->slotEmpty();
    startMapping();
}

void ReferenceDocument::selectGrammarEntry(const QString &text)
{
    QComboBox *box = referenceUi->comboBoxGrammar;
    const int index = box->findText(text, Qt::MatchExactly);
    // A name that is not listed leaves the box unchanged.
    if (index < 0) return;
    SignalBlocker blocker(box);
    box->setCurrentIndex(index);
}

void ReferenceDocument::mapFile()
{
    // Does nothing while a mapping is at work; a caller that wants it replaced has to stop it
    // first.
    if (!appliedGrammar || mappingThread.isBusy()) return;
    logView->slotEmpty();
    // The order matters: the log is emptied, the script's messages are written into it again, and
    // only then is the mapping started, as startMapping clears the messages that were kept.
    writeKeptScriptMessages();
    startMapping();
}

void ReferenceDocument::writeKeptScriptMessages()
{
    const QList<LogEntry> kept = std::move(keptScriptMessages);
    // Clearing after the move gives the member a definite empty state, so the messages are not
    // written twice.
    keptScriptMessages.clear();
    if (kept.isEmpty() || !logSource) return;
    for (const LogEntry &entry : kept) {
        // An entry without a place is logged with a null position. The text goes in as an argument
        // of "%s", because a percent sign in it must not be read as a format.
        RC rc = LogSrcMessage(logSource, 0, entry.pos.kind == LOG_POS_NONE ? nullptr : &entry.pos,
                              entry.module.toUtf8().constData(), entry.code, entry.severity, "%s",
                              entry.message.toUtf8().constData());
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    slotShowMessages();
    // Keeps the message pane open when the coming mapping succeeds; slotMappingResults would
    // otherwise hide it and the script's messages with it.
    scriptMessagesShown = true;
}

void ReferenceDocument::slotParseClicked()
{
    mapFile();
}

// grammarModified once the event loop turns, once for all the changes made
// until then.
void ReferenceDocument::queueGrammarModified()
{
    if (grammarChangeQueued) return;
    grammarChangeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            grammarChangeQueued = false;
            // The grammar may have been taken away between the queuing and this call.
            if (appliedGrammar) grammarModified();
        },
        Qt::QueuedConnection);
}

void ReferenceDocument::grammarModified()
{
    // A results script's changes reach the grammars one at a time: the file
    // maps again once, after the script.
    if (MappingGrammars::carryingBack()) {
        // While a window script runs, the call is put off until its end. If it cannot be put off
        // that way but changes are still being carried back, it is queued for the next turn of the
        // event loop and tested again there.
        if (!ScriptRunWatch::deferWhileRunning(this, QStringLiteral("grammar modified"), [this] {
                if (appliedGrammar) grammarModified();
            }))
            queueGrammarModified();
        return;
    }
    if (ByteloupePreferences::instance()->parseFilesOnGrammarChangesAuto())
        remapAfterGrammarChange();
    else
        referenceUi->actionParse->setEnabled(appliedGrammar != nullptr);
}

void ReferenceDocument::remapAfterGrammarChange()
{
    mapFile();
    // The change may have added, removed or renamed scripts of the grammar, so the box is filled
    // anew.
    refreshResultsScriptCombo();
    updateHexView();
}

void ReferenceDocument::slotElementAdded()
{
    remapAfterGrammarChange();
}

void ReferenceDocument::suggestGrammars()
{
    if (!ByteloupePreferences::instance()->suggestGrammars()) return;
    DocumentServices *services = DocumentServices::current();
    GrammarSuggestionSources *sources = services ? services->grammarSuggestionSources() : nullptr;
    if (!sources) return;
    // A suggestion can open a grammar window, which leads to slotGrammarOpened. The flag keeps
    // that slot from starting a second suggestion inside the first.
    suggesting = true;
    GrammarSuggester(sources, GrammarSuggester::Settings::fromPreferences()).suggestGrammar(this);
    suggesting = false;
}

void ReferenceDocument::slotGrammarOpened(HGRAMMAR grammar)
{
    refreshGrammarCombo();
    // A grammar the applied one references was read from its file: from now
    // on the mappings map what its window shows, and its changes are relayed.
    if (appliedGrammar && mappingGrammars.readFromFile(MappingGrammars::canonicalPathOf(grammar))) grammarModified();
    // No question is asked if a grammar is already applied or if this window is itself opening the
    // grammar, through a suggestion or a choice of an installed one.
    if (appliedGrammar || suggesting || openingInstalledGrammar || !grammar) return;
    DocumentServices *services = DocumentServices::current();
    GrammarSuggestionSources *sources = services ? services->grammarSuggestionSources() : nullptr;
    if (!sources) return;
    GrammarSuggester(sources, GrammarSuggester::Settings::fromPreferences()).suggestOpenedGrammar(this, grammar);
}

void ReferenceDocument::slotGrammarDownloaded()
{
    refreshGrammarCombo();
}

void ReferenceDocument::refreshGrammarCombo()
{
    QComboBox *box = referenceUi->comboBoxGrammar;
    SignalBlocker blocker(box);
    const int current = box->currentIndex();
    // Compared, never followed: the document may have closed since.
    void *remembered = nullptr;
    // The entry before the create entry is a separator, hence the minus one: only indexes that
    // belong to documents are accepted.
    if (current >= firstDocumentIndex && firstDocumentIndex >= 0 && current < createGrammarIndex - 1)
        remembered = box->itemData(current).value<void *>();
    box->clear();
    noneIndex = firstDocumentIndex = createGrammarIndex = installedIndex = -1;

    noneIndex = box->count();
    box->addItem(tr("<none>"));
    DocumentServices *services = DocumentServices::current();
    const QList<GrammarDocument *> documents = services ? services->grammarDocuments() : QList<GrammarDocument *>();
    int rememberedIndex = -1;
    for (GrammarDocument *document : documents) {
        if (!document) continue;
        if (firstDocumentIndex < 0) firstDocumentIndex = box->count();
        if (document == remembered) rememberedIndex = box->count();
        box->addItem(document->grammarName(), QVariant::fromValue((void *)document));
    }
    box->insertSeparator(box->count());
    createGrammarIndex = box->count();
    box->addItem(tr("Create grammar..."));

    HFORMATSREADER installed = services ? services->installedGrammars() : nullptr;
    int count = 0;
    // Without a list of installed grammars count stays 0 and the loop below is skipped.
    RC rc = installed ? FormatsQueryFormatCount(installed, &count) : RC_SUCCESS;
    if (rc != RC_SUCCESS) {
        // The box then shows its first entry and the applied grammar stays.
        REPORT_RC(rc);
        return;
    }
    for (int index = 0; index < count; ++index) {
        FORMAT_RECORD *record = nullptr;
        int names = 0, grammars = 0;
        rc = FormatsQueryFormatByIndex(installed, index, &record);
        if (rc == RC_SUCCESS) rc = FormatQueryNameCount(record, &names);
        if (rc == RC_SUCCESS) rc = FormatQueryGrammarCount(record, &grammars);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
        // A format needs a name to be listed and a grammar to be opened; one that lacks either is
        // left out.
        if (names < 1 || grammars < 1) continue;
        FORMAT_NAME *name = nullptr;
        FORMAT_GRAMMAR *link = nullptr;
        HSTRING longName = nullptr, location = nullptr;
        rc = FormatQueryNameByIndex(record, 0, &name);
        if (rc == RC_SUCCESS) rc = FormatNameQueryLongName(name, &longName);
        if (rc == RC_SUCCESS) rc = FormatQueryGrammarByIndex(record, 0, &link);
        if (rc == RC_SUCCESS) rc = FormatGrammarQueryURL(link, &location);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
        // The separator is added with the first installed grammar only, so that the box does not
        // end in one when there are none.
        if (installedIndex < 0) {
            installedIndex = box->count();
            box->insertSeparator(box->count());
        }
        // The location goes along as the item's data. slotGrammarChanged opens the grammar from
        // it.
        box->addItem(borrowedText(longName), borrowedText(location));
    }

    // The document chosen before is found again by its address, since its index may have moved.
    // Only if it has gone is the applied grammar taken away.
    if (rememberedIndex >= 0)
        box->setCurrentIndex(rememberedIndex);
    else if (appliedGrammar)
        setGrammar(nullptr);  // its grammar document has gone
    else
        box->setCurrentIndex(noneIndex);
}

void ReferenceDocument::applyGrammarDocument(GrammarDocument *document)
{
    // The window is remembered first, since it is the one offered for inserting elements once its
    // grammar is applied. A null document leaves the applied grammar as it is.
    grammarDocumentWindow = document;
    if (document && document->grammar()) setGrammar(document->grammar());
}

void ReferenceDocument::slotGrammarChanged(int index)
{
    // Finds out what was chosen from the index alone, using the boundaries noted by
    // refreshGrammarCombo. They are valid only for the box as it was last filled.
    QComboBox *box = referenceUi->comboBoxGrammar;
    DocumentServices *services = DocumentServices::current();
    if (index == noneIndex) {
        setGrammar(nullptr);
    } else if (index == createGrammarIndex) {
        GrammarDocument *document = services ? services->newGrammarDocument(fileSuffix()) : nullptr;
        // The new document has to be in the list before its grammar is applied, so that its name
        // can be found and selected.
        refreshGrammarCombo();
        if (!document) return;
        grammarDocumentWindow = document;
        document->bringToFront();
        applyGrammarDocument(document);
    } else if (firstDocumentIndex >= 0 && index >= firstDocumentIndex && index < createGrammarIndex - 1) {
        // Only a document that is still open.
        void *listed = box->itemData(index).value<void *>();
        GrammarDocument *document = nullptr;
        // The address from the box is only compared with the documents that are open now, and
        // never followed, because its document may have been closed.
        for (GrammarDocument *candidate : services ? services->grammarDocuments() : QList<GrammarDocument *>())
            if (candidate == listed) document = candidate;
        grammarDocumentWindow = nullptr;
        applyGrammarDocument(document);
    } else if (installedIndex >= 0 && index > installedIndex) {
        const QString location = box->itemData(index).toString();
        // Opening the document calls slotGrammarOpened, which must not offer the grammar while it
        // is already being applied here.
        openingInstalledGrammar = true;
        GrammarDocument *document = services ? services->openGrammarDocumentForFile(location) : nullptr;
        openingInstalledGrammar = false;
        if (!document || !document->grammar()) {
            // The window keeps what it had.
            {
                SignalBlocker blocker(box);
                box->setCurrentIndex(qMax(noneIndex, 0));
            }
            HSTRING name = nullptr;
            if (appliedGrammar && GrammarQueryName(appliedGrammar, &name) == RC_SUCCESS)
                selectGrammarEntry(borrowedText(name));
            return;
        }
        grammarDocumentWindow = document;
        setGrammar(document->grammar());
        bool complete = true;
        RC rc = GrammarQueryComplete(document->grammar(), &complete);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        else if (!complete)
            document->bringToFront();
    }
}

void ReferenceDocument::dropResults()
{
    // Removes the results and all that refers to them. The hex view forgets them first; the
    // results, this window's and those the thread still holds, go before the grammar copy they
    // point into; the paths, the tree and the export commands follow.
    referenceUi->HexView->setResults(nullptr);
    if (resultsList && ResultsDestroy(resultsList) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    resultsList = nullptr;
    mappingThread.releaseResults();
    releaseCopy(&resultsGrammar);
    resultPath.clear();
    rowPath.clear();
    rebuildResultsModel();
    setResultsShown(false);
}

// Gives the tree a new model for the current results; with none the tree is empty. The old model
// is deleted only after the view has been given the new one.
void ReferenceDocument::rebuildResultsModel()
{
    ResultsTreeView *tree = referenceUi->resultsTreeView;
    ResultsTreeModel *previous = resultsTreeModel;
    QItemSelectionModel *previousSelection = tree->selectionModel();
    resultsTreeModel = new ResultsTreeModel(resultsList);
    connect(resultsTreeModel, &ResultsTreeModel::sigEditRefused, this,
            [this](const QString &why) { Asker::warning(this, tr("Value not written"), why); });
    tree->setModel(resultsTreeModel);
    // setModel() makes a new selection model and leaves the old one to the caller, so without this
    // line each mapping would leave one behind.
    delete previousSelection;
    delete previous;
}

void ReferenceDocument::setResultsShown(bool on)
{
    referenceUi->resultsTreeView->setVisible(on);
    referenceUi->comboBoxResultsScript->setEnabled(on);
    referenceUi->actionProcessResults->setEnabled(on && referenceUi->comboBoxResultsScript->currentIndex() > 1);
    exportMenu->setEnabled(on);
    // Disabling a menu does not disable the actions in it, so each action is switched as well.
    for (QAction *action : exportMenu->actions()) action->setEnabled(on);
    referenceUi->actionTo_Text->setEnabled(on);
    referenceUi->actionTo_XML->setEnabled(on);
}

void ReferenceDocument::slotMappingProgress(double percent)
{
    // The thread counts in percent, the scroll bar takes a fraction: 37.5 becomes 0.375.
    referenceUi->verticalScrollBarHexEditor->setProgress(percent / 100.0);
}

void ReferenceDocument::slotMappingResults(bool failed)
{
    // A window script may walk the results this replaces.
    if (ScriptRunWatch::deferWhileRunning(this, QStringLiteral("mapping results"),
                                          [this, failed] { slotMappingResults(failed); }))
        return;
    // Clears the progress shown in the scroll bar, whether the mapping succeeded or not.
    referenceUi->verticalScrollBarHexEditor->setProgress(0);
    if (!appliedGrammar) {
        // The grammar was dropped while its mapping ran.
        releaseCopy(&mappingGrammar);
        logModel->setBatchMode(false);
        return;
    }
    // Asked before setResultsShown() makes the tree visible. The widths are divided only when the
    // tree appears, so a division the user has chosen survives later mappings.
    const bool treeWasHidden = referenceUi->resultsTreeView->isHidden();
    if (resultsList && ResultsDestroy(resultsList) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    resultsList = mappingThread.results();
    // The results point into the mapping's copy: it lives as long as they do.
    releaseCopy(&resultsGrammar);
    resultsGrammar = mappingGrammar;
    // The copy now belongs to the results. If it were kept here as well, the next startMapping
    // would release it while the results still point into it.
    mappingGrammar = nullptr;
    referenceUi->HexView->setResults(resultsList);
    logModel->setBatchMode(false);
    if (failed) {
        SignalBlocker blocker(referenceUi->comboBoxGrammar);
        // Also drops the results just taken over and their grammar copy, so nothing of the failed
        // mapping stays in view.
        setGrammar(nullptr);
    } else {
        rebuildResultsModel();
        // Results cut short at the memory bound keep their message in view.
        // So do the messages a results script left before it.
        if (messagesVisible() && logView->hideIfSuccessful() && !mappingThread.stoppedAtMemoryBound() &&
            !scriptMessagesShown)
            hideMessages();
        scriptMessagesShown = false;
        // The tree is shown first: a splitter gives no room to a hidden widget.
        setResultsShown(true);
        if (treeWasHidden) {
            QSplitter *splitter = referenceUi->splitter;
            const int width = splitter->width();
            // With a fixed number of bytes per line the hex view gets the width it needs and the
            // tree the rest: 600 of 1000 pixels leave 400. Otherwise both get half.
            if (referenceUi->HexView->isBytesPerLineFixed()) {
                const int hexWidth = referenceUi->HexView->minimumSizeHint().width() +
                                     referenceUi->verticalScrollBarHexEditor->width();
                splitter->setSizes({hexWidth, width - hexWidth});
            } else {
                splitter->setSizes({width / 2, width / 2});
            }
        }
    }
    // The results now belong to the current bytes and grammar. The next change enables the action
    // again.
    referenceUi->actionParse->setEnabled(false);
    // The result path still came from the old results, so it is looked up again at the current
    // position.
    slotSelectionChanged(selectionManager()->mainSelection());
}

bool ReferenceDocument::resultPathAt(BYTEARRAYPOS position, QVector<HPARSINGRESULT> *path, QList<int> *rows)
{
    // Finds the results that hold a byte, from the outermost to the innermost, so the last entry
    // is the deepest. rows gets the matching row numbers for the tree. Without results both lists
    // are empty and the call succeeds; false means that the lookup failed.
    path->clear();
    rows->clear();
    if (!resultsList) return true;
    DYNAMIC_ARRAY found, indexes;
    RC rc = DynamicArrayInit(&found, sizeof(HPARSINGRESULT));
    if (rc == RC_SUCCESS) rc = DynamicArrayInit(&indexes, sizeof(int32));
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    // Results are addressed in bits and the window counts bytes: byte 5 is looked up at bit 40.
    rc = ResultsQueryResultPathByPosition(resultsList, (int64)position * 8, &found, &indexes);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
    } else {
        const HPARSINGRESULT *entries = static_cast<const HPARSINGRESULT *>(found.data);
        const int32 *rowEntries = static_cast<const int32 *>(indexes.data);
        // The entries are copied out, as the engine's arrays are released below.
        for (uint64 i = 0; i < found.count; ++i) path->append(entries[i]);
        for (uint64 i = 0; i < indexes.count; ++i) rows->append(rowEntries[i]);
    }
    DynamicArrayRelease(&found);
    DynamicArrayRelease(&indexes);
    return rc == RC_SUCCESS;
}

void ReferenceDocument::slotSelectionChanged(Selection *selection)
{
    // Without a selection the caret moved: the panels follow it.
    updateSelectionInfo(selection);
    if (!referenceUi) return;
    if (selection) {
        // Kept for the insert command, which works at this position even after the focus has moved
        // to a menu or dialog.
        contextPosition = selection->min();
        contextLength = selection->length();
    } else {
        contextPosition = selectionManager()->caretPosition();
        contextLength = 0;
    }
    if (!resultsList) return;
    if (!resultPathAt(contextPosition, &resultPath, &rowPath)) return;
    // If the selection was made from the tree, the tree is not told of it: it could select another
    // row, for instance a nested one that starts at the same byte, than the one the user clicked.
    if (!selectingRange && appliedGrammar && ByteloupePreferences::instance()->hexViewConnectedToResults())
        referenceUi->resultsTreeView->selectResultPath(rowPath);
}

void ReferenceDocument::slotSelectRange(BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    if (length < 1) return;
    selectingRange = true;
    // Replaces all selections by one for the clicked result. The flag around this tells
    // slotSelectionChanged where the selection comes from, so it must be reset only after
    // setRange() has sent its signals.
    SelectionManagerQT *manager = selectionManager();
    manager->clearSelections();
    Selection *selection = manager->createSelection();
    manager->addSelection(selection);
    // The end is the last byte itself: position 10 with length 4 selects 10 to 13. This is why a
    // length below 1 is turned away above.
    selection->setRange(position, position + length - 1, true, true);
    selectingRange = false;
}

void ReferenceDocument::slotMenuViewAboutToShow()
{
    // The preference is shared by all windows and may have been changed in another one, so the
    // text is set each time the menu opens.
    referenceUi->actionConnect_Results_to_Hex_View->setText(
        ByteloupePreferences::instance()->hexViewConnectedToResults() ? tr("Disconnect Results from Hex View")
                                                                       : tr("Connect Results to Hex View"));
}

void ReferenceDocument::slotMenuViewConnectResults()
{
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    preferences->setHexViewConnectedToResults(!preferences->hexViewConnectedToResults());
}

// ---------------------------------------------------------------- results script

void ReferenceDocument::addScriptsToResultsScriptCombo(HSCRIPTCOLLECTION collection)
{
    // Appends the scripts of one collection, each with its handle as the item's data. After an
    // error the entries added so far stay.
    if (!collection) return;
    int32 count = 0;
    RC rc = ScriptCollectionQueryScriptCount(collection, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    for (int32 index = 0; index < count; ++index) {
        HSCRIPT script = nullptr;
        HSTRING name = nullptr;
        rc = ScriptCollectionQueryScriptByIndex(collection, index, &script);
        if (rc == RC_SUCCESS) rc = ScriptQueryName(script, &name);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        referenceUi->comboBoxResultsScript->addItem(borrowedText(name), QVariant::fromValue((void *)script));
    }
}

void ReferenceDocument::refreshResultsScriptCombo()
{
    QComboBox *box = referenceUi->comboBoxResultsScript;
    SignalBlocker blocker(box);
    box->clear();
    box->addItem(tr("<none>"));
    box->insertSeparator(1);
    referenceUi->actionProcessResults->setEnabled(false);
    if (!appliedGrammar) return;
    box->addItem(tr("Create script..."));
    box->insertSeparator(3);
    HSCRIPTCOLLECTION own = nullptr;
    RC rc = GrammarQueryScriptCollection(appliedGrammar, SCRIPT_TYPE_PROCESS_RESULTS, &own);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    addScriptsToResultsScriptCombo(own);
    if (DocumentServices *services = DocumentServices::current())
        addScriptsToResultsScriptCombo(services->globalScriptCollection(SCRIPT_TYPE_PROCESS_RESULTS));
}

void ReferenceDocument::slotResultsScriptChanged(int index)
{
    QAction *process = referenceUi->actionProcessResults;
    if (index == 2 && appliedGrammar) {
        Q_EMIT sigShowScriptEditor();
        Q_EMIT sigCreateResultsScript(appliedGrammar);
        SignalBlocker blocker(referenceUi->comboBoxResultsScript);
        referenceUi->comboBoxResultsScript->setCurrentIndex(0);
        process->setEnabled(false);
        return;
    }
    // Scripts begin at index 4, after the second separator, and need results to work on.
    process->setEnabled(index > 3 && resultsList);
}

void ReferenceDocument::slotScriptProcessResultsClicked()
{
    QComboBox *box = referenceUi->comboBoxResultsScript;
    if (box->currentIndex() <= 1 || !resultsList) return;
    HSCRIPT script = (HSCRIPT)box->currentData().value<void *>();
    if (!script) return;
    // Nothing of this window's results script state is touched while
    // another window script is in progress (this window's among them).
    if (!ScriptRunWatch::admit(this, script)) return;
    // The results and their grammar copy stay while the script runs: new
    // mapping results wait for its end (ScriptRunWatch).
    QStringList notCarried;
    // Remembered so that the messages of this run can be told from those already in the log.
    const int firstRow = logModel->rowCount();
    resultsScriptRunning = true;
    // Reset before the run; grammarChangeCallback sets it if the script changes a grammar.
    resultsScriptChangedGrammar = false;
    RC rc = ScriptRunWatch::run(this, script, logSource, stringFactory, [&](HSCRIPTRUNNER runner) {
        // What the script changes through the results' structures and
        // elements belongs to the grammars the copies were made from; a
        // stopped script's changes go back as a failed one's do.
        mappingGrammars.beginCarryBack(resultsGrammar, logSource);
        RC walked = ScriptRunnerProcessResults(runner, resultsList, true);
        // Must be called whatever the script returned: it ends the carrying back begun above and
        // names the changes that did not reach their grammar.
        notCarried = mappingGrammars.endCarryBack();
        return walked;
    });
    resultsScriptRunning = false;
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // The messages the script left (its refusals, what did not reach the
    // grammar) go into the log again once it is emptied for the new mapping.
    if (resultsScriptChangedGrammar) {
        const int rows = logModel->rowCount();
        // Takes the rows added since the start. When the limit is reached, one entry with the
        // number of the rest closes the list: at row 200 of 250 it says 50, the current row
        // included.
        for (int row = qMax(firstRow, 0); row < rows; ++row) {
            if (keptScriptMessages.size() >= maxKeptScriptMessages) {
                LogEntry more;
                more.pos = LOG_POS{0, LOG_POS_NONE, 0, 0};
                more.module = QStringLiteral("LOG");
                more.severity = SEVERITY_WARNING;
                more.message = tr("%1 further messages of the results script are not repeated").arg(rows - row);
                keptScriptMessages << more;
                break;
            }
            keptScriptMessages << logModel->entry(row);
        }
    }
    // The log is cleared when the changed grammar maps the file again.
    if (!notCarried.isEmpty())
        Asker::warning(this, tr("Results script"),
                       tr("Not every change the script made reached the grammar:\n\n%1").arg(notCarried.join('\n')));
}

void ReferenceDocument::slotScriptNameChanged(HSCRIPT script, const QString &name)
{
    QComboBox *box = referenceUi->comboBoxResultsScript;
    // Changes the text in place instead of filling the box anew, which would lose the current
    // choice.
    for (int index = 0; index < box->count(); ++index)
        if (box->itemData(index).value<void *>() == (void *)script) box->setItemText(index, name);
}

void ReferenceDocument::slotProcResultsScriptAdded(HSCRIPT script)
{
    refreshResultsScriptCombo();
    HSTRING name = nullptr;
    RC rc = ScriptQueryName(script, &name);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    QComboBox *box = referenceUi->comboBoxResultsScript;
    const int index = box->findText(borrowedText(name), Qt::MatchExactly);
    // The box was filled with its signals blocked, but this change is not, so it counts as a
    // choice by the user and the new script can be run at once if there are results.
    if (index >= 0) box->setCurrentIndex(index);
}

// ---------------------------------------------------------------- export

void ReferenceDocument::slotMenuFileExportResultsToText()
{
    exportResults(EXPORT_RESULTS_FORMAT_TEXT);
}

void ReferenceDocument::slotMenuFileExportResultsToXML()
{
    exportResults(EXPORT_RESULTS_FORMAT_XML);
}

void ReferenceDocument::exportResults(int format)
{
    // Both export commands end here. The numeric format chooses the file filter and is then passed
    // to the engine, so it must be one of its export format values.
    if (!resultsList) return;
    const QString name = Asker::current().saveFileName(
        this, tr("Export results..."), QString(),
        format == EXPORT_RESULTS_FORMAT_TEXT ? tr("Text (*.txt)") : tr("XML (*.xml)"));
    if (name.isEmpty()) return;
    HGIO output = nullptr;
    QKorvanithString target(name);
    RC rc = GioCreateFile(&output);
    if (rc != RC_SUCCESS) output = nullptr;
    if (rc == RC_SUCCESS) rc = GioOpen(output, GIO_OPEN_WRITE | GIO_OPEN_CREATE, target.toHString());
    if (rc == RC_SUCCESS) rc = ResultsExportToFile(resultsList, output, (RESULTS_EXPORT_FORMAT)format);
    // Closed explicitly, so that an error which shows only when the last data is written out is
    // reported like the others.
    if (rc == RC_SUCCESS) rc = GioClose(output);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        Asker::warning(this, tr("Error exporting results"), tr("Error exporting the results to '%1'").arg(name));
    }
    if (output && GioDestroy(output) != RC_SUCCESS) REPORT_DESTROY("file", "GioDestroy");
}

// ---------------------------------------------------------------- right-click menu and grammar edits

void ReferenceDocument::showRightClickContextMenu(const QPoint &point)
{
    // Builds the menu for the place clicked, shows it and runs the chosen command. Outside a
    // selection it offers the search; inside one it offers what works on selected bytes and, with
    // results, the grammar edits.
    const QPoint global = referenceUi->HexView->mapToGlobal(point);
    const HexPoint at{(double)point.x(), (double)point.y()};
    HexEditorCoreQT *core = hexEditorCore();
    BYTEARRAYPOS position = 0;
    BYTEARRAYLENGTH length = 1;
    core->positionAt(at, false, &position, &length);
    // The clicked byte becomes the position for an insertion, even if the caret is elsewhere.
    contextPosition = position;
    SelectionManagerQT *manager = selectionManager();
    const bool inside = manager->selectionAt(position) != nullptr;
    // The offset column has a menu of its own, which deals with its choice itself, so the result
    // of the call is not used.
    if (core->isInLineOffsetColumn(at)) {
        std::unique_ptr<QMenu> offsets(core->createLineOffsetMenu());
        contextMenuRunner()(offsets.get(), global);
        return;
    }

    QMenu menu;
    QAction *find = nullptr, *findSelection = nullptr, *compare = nullptr, *save = nullptr, *fill = nullptr;
    QAction *enclose = nullptr, *connectAction = nullptr;
    bool pathKnown = !resultsList || resultPathAt(position, &resultPath, &rowPath);
    if (!inside) {
        find = menu.addAction(tr("Find..."));
    } else {
        if (resultsList && pathKnown && !resultPath.isEmpty()) {
            HPARSINGRESULT deepest = resultPath.last();
            RESULT_TYPE type = RESULT_STRUCTURE_START_TYPE;
            RC rc = ResultQueryType(deepest, &type);
            // Inserting makes sense only where bytes are free: at the end of a structure, or in an
            // element that stands for unused bytes.
            bool offerInsert = false;
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
            } else if (type == RESULT_STRUCTURE_END_TYPE) {
                offerInsert = true;
            } else if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
                STRUCTURE_ELEMENT *element = nullptr;
                bool unused = false;
                rc = ResultQueryStructureElement(deepest, &element, nullptr, nullptr);
                if (rc == RC_SUCCESS) rc = StructureElementQueryUnused(element, &unused);
                if (rc != RC_SUCCESS)
                    REPORT_RC(rc);
                else
                    offerInsert = unused;
            }
            if (offerInsert) {
                // The entries come from the grammar's own window, so without an open one the
                // submenu is left out.
                if (GrammarDocument *document = grammarDocumentForInsert()) {
                    document->fillInsertElementMenu(&insertMenu);
                    menu.addMenu(&insertMenu);
                }
            }
        }
        findSelection = menu.addAction(tr("Find using Selection..."));
        compare = menu.addAction(tr("Compare Code Pages..."));
        save = menu.addAction(tr("Save Selection..."));
        fill = menu.addAction(tr("Fill Selection..."));
    }
    if (resultsList) {
        if (manager->mainSelection() && inside) enclose = menu.addAction(tr("Enclose in Structure"));
        connectAction = menu.addAction(ByteloupePreferences::instance()->hexViewConnectedToResults()
                                           ? tr("Disconnect from Results")
                                           : tr("Connect to Results"));
    }

    QAction *chosen = contextMenuRunner()(&menu, global);
    // Null means that the menu was closed without a choice. This test also protects the
    // comparisons below, in which the actions that were not offered are null.
    if (!chosen) return;
    if (chosen == findSelection) {
        findUsingSelection();
    } else if (chosen == find) {
        showFindDialog();
    } else if (chosen == compare) {
        slotShowCodepageCompare();
    } else if (chosen == save) {
        saveSelection();
    } else if (chosen == fill) {
        showFillSelectionDialog();
    } else if (chosen == enclose) {
        slotRightClickMenuEncloseInStructure();
    } else if (chosen == connectAction) {
        slotMenuViewConnectResults();
    } else if (chosen->data().value<void *>()) {
        // An entry of the Insert submenu (the grammar window's element kinds).
        slotRightClickMenuInsertTriggered(chosen);
    }
}

// Says in the window's log why the live counterpart of a mapped structure or
// element was not found (nothing when there is no reason to give).
void ReferenceDocument::logNotFound(const QString &why)
{
    if (why.isEmpty() || !logSource) return;
    RC rc = LogSrcMessage(logSource, 0, nullptr, "MAP", 0, SEVERITY_WARNING, "%s", why.toUtf8().constData());
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

HSTRUCTURE ReferenceDocument::appliedStructureOf(HSTRUCTURE mapped)
{
    QString why;
    // The mapping worked on a copy of the grammar, so a structure from the results is not the one
    // the user edits. This finds its counterpart in the live grammar; if there is none, the reason
    // is logged and null returned. appliedElementOf does the same for elements.
    HSTRUCTURE live = mappingGrammars.liveStructureOf(mapped, &why);
    if (!live) logNotFound(why);
    return live;
}

STRUCTURE_ELEMENT *ReferenceDocument::appliedElementOf(STRUCTURE_ELEMENT *mapped)
{
    QString why;
    STRUCTURE_ELEMENT *live = mappingGrammars.liveElementOf(mapped, &why);
    if (!live) logNotFound(why);
    return live;
}

GrammarDocument *ReferenceDocument::grammarDocumentForInsert()
{
    if (!appliedGrammar) return nullptr;
    // The remembered window counts only while it still shows the applied grammar.
    // grammarChangeCallback also uses this function, to learn whether a window will see to the new
    // mapping.
    if (grammarDocumentWindow && grammarDocumentWindow->grammar() == appliedGrammar) return grammarDocumentWindow;
    // The grammar came another way (installed, suggested, dropped): its window, when one is open.
    DocumentServices *services = DocumentServices::current();
    if (!services) return nullptr;
    for (GrammarDocument *document : services->grammarDocuments())
        if (document && document->grammar() == appliedGrammar) return document;
    return nullptr;
}

void ReferenceDocument::slotRightClickMenuInsertTriggered(QAction *action)
{
    if (!action) return;
    auto *record = static_cast<GrammarTreeView::ActionElem *>(action->data().value<void *>());
    // Entries of the grammar tree's menu with another action number do something else than insert
    // and are ignored here.
    if (!record || record->action != 0) return;
    insertElement(record->kind, action->text(), record->structure, record->script);
}

// Guesses the kind of string from the selected bytes, testing in this order. No zero at the end,
// as in 41 42, is a fixed length; a lone zero is an empty zero-terminated string. If the first
// byte equals the length minus one, as in 02 41 00, it is a Pascal string. Two zeros at the end,
// as in 41 00 00, are taken as padding and so as fixed length; a single one ends a zero-terminated
// string.
STRING_LENGTH_TYPE ReferenceDocument::stringLengthTypeOf(const QByteArray &bytes)
{
    const int length = bytes.size();
    if (length == 0 || bytes.at(length - 1) != 0) return STRING_LENGTH_FIXED;
    if (length == 1) return STRING_LENGTH_ZERO_TERMINATED;
    if ((uint8)bytes.at(0) == (uint8)(length - 1)) return STRING_LENGTH_PASCAL;
    return bytes.at(length - 2) == 0 ? STRING_LENGTH_FIXED : STRING_LENGTH_ZERO_TERMINATED;
}

// Prepares a new element for the position clicked and hands it to a panel, where the user
// completes it. The target structure and the element at the position are looked up in the live
// grammar first, then the element is made, sized from the selection and given its reference or
// script. A failure on the way destroys the element and leaves the structure's list unchanged.
void ReferenceDocument::insertElement(STRUCTURE_ELEMENT_TYPE kind, const QString &name,
                                      HSTRUCTURE referencedStructure, HSCRIPT script)
{
    if (!resultsList || !resultPathAt(contextPosition, &resultPath, &rowPath) || resultPath.isEmpty()) return;

    // The structure the element goes into: the innermost structure start of the path.
    HSTRUCTURE target = nullptr;
    // Goes from the deepest result outwards and skips elements and structure ends until it meets a
    // structure start.
    for (int i = resultPath.size() - 1; i >= 0 && !target; --i) {
        RESULT_TYPE type = RESULT_STRUCTURE_START_TYPE;
        RC rc = ResultQueryType(resultPath[i], &type);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        if (rc == RC_SUCCESS && type != RESULT_STRUCTURE_START_TYPE) continue;
        rc = ResultQueryStructure(resultPath[i], &target, nullptr);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
    }
    // The element goes into the grammar, not into the mapping's copy.
    target = appliedStructureOf(target);
    if (!target) {
        QApplication::beep();
        return;
    }
    HPARSINGRESULT deepest = resultPath.last();
    RESULT_TYPE deepestType = RESULT_STRUCTURE_START_TYPE;
    int64 deepestStart = 0;
    RC rc = ResultQueryType(deepest, &deepestType);
    if (rc == RC_SUCCESS) rc = ResultQueryStart(deepest, &deepestStart);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // The element at the position, which the new one takes bytes of.
    STRUCTURE_ELEMENT *elementAtPosition = nullptr;
    if (deepestType == RESULT_STRUCTURE_ELEMENT_TYPE) {
        rc = ResultQueryStructureElement(deepest, &elementAtPosition, nullptr, nullptr);
        // An element that is in the results but not in the live grammar stops the insertion, as
        // the place for the new one would be unknown.
        if (rc == RC_SUCCESS && !(elementAtPosition = appliedElementOf(elementAtPosition))) rc = RC_NOT_FOUND;
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
    }
    // Asked before anything is created, so that a refusal has nothing to clean up. Without an
    // element at the position only the structures derived from the target are checked.
    const QString why = inheritanceRefusal(target, &elementAtPosition, elementAtPosition ? 1 : 0);
    if (!why.isEmpty()) {
        logNotFound(why);
        Asker::warning(this, tr("Insert"), why);
        return;
    }

    STRUCTURE_ELEMENT *element = nullptr;
    HSTRING uniqueName = nullptr;
    if (kind == ELEMENT_STRUCTURE) {
        HGRAMMAR grammar = nullptr;
        HSTRUCTURE structure = nullptr, block = nullptr;
        rc = StructureQueryGrammar(target, &grammar);
        if (rc == RC_SUCCESS && (rc = StructureCreate(&structure, grammar, "Reference Document", this)) != RC_SUCCESS)
            structure = nullptr;
        if (rc == RC_SUCCESS) rc = StructureCreateUniqueElementName(target, "new structure", true, &uniqueName);
        // The structure gets its unique name before an element is made for it.
        if (rc == RC_SUCCESS) rc = StructureSetName(structure, uniqueName);
        if (rc == RC_SUCCESS) rc = StructureQueryBuildingBlock(target, &block);
        // Only if the target has a building block does the new structure get it as its parent.
        if (rc == RC_SUCCESS && block) rc = StructureSetParent(structure, block, true);
        if (rc == RC_SUCCESS) rc = StructureElementCreateForStructure(&element, structure);
        if (rc != RC_SUCCESS) element = nullptr;
        // The element holds the structure from here on.
        if (structure && StructureDestroy(structure, this) != RC_SUCCESS)
            REPORT_DESTROY("structure", "StructureDestroy");
    } else {
        rc = StructureCreateUniqueElementName(target, "New Element", true, &uniqueName);
        if (rc == RC_SUCCESS && (rc = StructureElementCreate(&element, kind, uniqueName, true)) != RC_SUCCESS)
            element = nullptr;
        if (rc == RC_SUCCESS && kind == ELEMENT_STRING) {
            const char *encoding = encodingName();
            rc = encoding ? StructureElementStringSetEncoding(element, encoding) : RC_INVALID_PARAMETER;
        }
    }

    // Size and place from the selection that holds the context position.
    BYTEARRAYPOS start = (BYTEARRAYPOS)deepestStart;
    int64 size = 1;
    // Where in the result at the position the new element begins. With a result starting at 100
    // and a selection from 104 to 107, start is 104, offset 4 and size 4. Without a selection it
    // is one byte at the clicked place.
    int64 offset = (int64)contextPosition - deepestStart;
    Selection *selection = selectionManager()->selectionAt(contextPosition);
    if (rc == RC_SUCCESS && selection) {
        start = selection->min();
        offset = (int64)start - deepestStart;
        const int64 selected = (int64)qMin<BYTEARRAYLENGTH>(selection->length(), std::numeric_limits<int>::max());
        // Numbers take at most 8 bytes, and from 4 to 7 selected bytes give 4; fewer are used as
        // they are. So 20 becomes 8, 6 becomes 4 and 3 stays 3.
        if (kind == ELEMENT_NUMBER)
            size = selected >= 8 ? 8 : selected >= 4 ? 4 : selected;
        else
            size = selected;
        if (kind == ELEMENT_STRING) {
            const QByteArray selectedBytes = bytes(start, (BYTEARRAYLENGTH)size);
            // The kind of string can be judged only from all of the bytes, so an incomplete read
            // is treated as an error.
            if (selectedBytes.size() != size)
                rc = RC_OUT_OF_RANGE;
            else
                rc = StructureElementStringSetType(element, stringLengthTypeOf(selectedBytes));
        }
    }
    // References to a grammar or a structure get no length here, as what they refer to decides it.
    if (rc == RC_SUCCESS && kind != ELEMENT_GRAMMAR_REF && kind != ELEMENT_STRUCTURE_REF)
        rc = StructureElementSetLength(element, size, nullptr, LENGTH_UNIT_BYTES);

    if (rc == RC_SUCCESS && kind == ELEMENT_CUSTOM) rc = StructureElementCustomSetScript(element, script);
    if (rc == RC_SUCCESS && (kind == ELEMENT_OFFSET || kind == ELEMENT_STRUCTURE_REF)) {
        // A known structure is referenced directly, otherwise by the text of the menu entry.
        if (referencedStructure) {
            rc = StructureElementStructureRefSetReferencedStructure(element, referencedStructure);
        } else {
            QKorvanithString referencedName(name);
            rc = StructureElementStructureRefSetReferencedStructureName(element, referencedName.toHString());
        }
    }
    if (uniqueName && StringDestroy(uniqueName) != RC_SUCCESS) REPORT_DESTROY("name", "StringDestroy");
    // Errors of all steps since the creation are collected in rc and handled here once. The
    // element is not yet part of a structure, so destroying it is enough.
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (element && StructureElementDestroy(element) != RC_SUCCESS)
            REPORT_DESTROY("element", "StructureElementDestroy");
        return;
    }

    if (!elementPanel) {
        elementPanel = new NewElementPanel(this);
        connect(elementPanel, &NewElementPanel::sigElementAdded, this, &ReferenceDocument::slotElementAdded);
    }
    elementPanel->setRequest(kind, (int)size, (qint64)start, target, elementAtPosition, element, offset);
    // The panel keeps its own reference.
    if (StructureElementDestroy(element) != RC_SUCCESS) REPORT_DESTROY("element", "StructureElementDestroy");
    elementPanel->setWindowModality(Qt::WindowModal);
    // Returns at once, without waiting for the user. The file is mapped again when the panel
    // signals that the element was added.
    elementPanel->open();
}

void ReferenceDocument::slotRightClickMenuEncloseInStructure()
{
    SelectionManagerQT *manager = selectionManager();
    // A single selection is used even if it is not the main one; among several, the main one
    // counts.
    Selection *selection = manager->selectionCount() == 1 ? manager->firstSelection() : manager->mainSelection();
    if (!selection || !resultsList) {
        remapAfterGrammarChange();
        return;
    }
    const BYTEARRAYRANGE range = {selection->min(), selection->length()};
    DYNAMIC_ARRAY elements;
    RC rc = DynamicArrayInit(&elements, sizeof(STRUCTURE_ELEMENT *));
    if (rc == RC_SUCCESS) rc = ResultsQueryElementsInRange(resultsList, &range, &elements);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        DynamicArrayRelease(&elements);
        return;
    }
    if (elements.count == 0) {
        QApplication::beep();
        DynamicArrayRelease(&elements);
        return;
    }
    // The new structure takes the place of the first element, which stands
    // for the result at the range's start (a nested structure that starts
    // there and ends in the range counts whole); any other result there
    // (none, a structure's free end) leaves the grammar as it is.
    HPARSINGRESULT first = nullptr;
    bool found = false;
    // A starting value that is neither of the two types accepted below, so a failed or empty
    // lookup cannot pass the test.
    RESULT_TYPE type = RESULT_MULTI;
    rc = ResultsQueryResultByPosition(resultsList, (int64)range.position * 8, &first, nullptr, &found);
    if (rc == RC_SUCCESS && found) rc = ResultQueryType(first, &type);
    const bool placed = rc == RC_SUCCESS && found &&
                        (type == RESULT_STRUCTURE_START_TYPE || type == RESULT_STRUCTURE_ELEMENT_TYPE);
    // The elements are moved in the grammar, not in the mapping's copy.
    auto **moved = static_cast<STRUCTURE_ELEMENT **>(elements.data);
    QString why;
    // Replaces each mapped element by its live counterpart in the same array, which is later
    // passed to the engine. It stops at the first one without a counterpart and keeps the reason;
    // the grammar has not been touched by then.
    for (uint64 i = 0; placed && i < elements.count && why.isEmpty(); i++)
        if (!(moved[i] = mappingGrammars.liveElementOf(moved[i], &why)) && why.isEmpty())
            why = tr("An element under the selection is not in the grammar.");
    HSTRUCTURE enclosing = nullptr;
    if (placed && why.isEmpty()) rc = StructureElementQueryHoldingStructure(moved[0], &enclosing);
    // The structure holding the first element is to hold the new one. All the checks run before
    // the change, so a refusal leaves the grammar whole.
    if (placed && why.isEmpty() && rc == RC_SUCCESS) why = encloseRefusal(enclosing, moved, (int)elements.count);
    bool changed = false;
    if (placed && why.isEmpty() && rc == RC_SUCCESS) {
        int32 index = 0;
        bool listed = false;
        // The index gives the place in the structure's list at which the new structure is put.
        rc = StructureQueryElementIndex(enclosing, moved[0], &index, &listed);
        if (rc == RC_SUCCESS && listed) {
            rc = StructureEncloseElements(enclosing, index, &elements);
            changed = rc == RC_SUCCESS;
        }
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    DynamicArrayRelease(&elements);
    if (!why.isEmpty()) {
        logNotFound(why);
        Asker::warning(this, tr("Enclose in Structure"), why);
    }
    // Only a grammar that was really changed is mapped again. A refusal or an error keeps the
    // results in view.
    if (changed) remapAfterGrammarChange();
}

// Why the elements cannot be enclosed in one new structure of enclosing:
// one lies in another structure, is a top-level structure (one that a
// reference maps), or comes more than once (iterations of a repeated
// element). Empty when they can.
QString ReferenceDocument::encloseRefusal(HSTRUCTURE enclosing, STRUCTURE_ELEMENT *const *elements, int count)
{
    auto nameOf = [](STRUCTURE_ELEMENT *element) {
        HSTRING name = nullptr;
        StructureElementQueryName(element, &name);
        return QString(QKorvanithString(name));
    };
    auto structureName = [](HSTRUCTURE structure) {
        HSTRING name = nullptr;
        if (structure) StructureQueryName(structure, &name);
        return QString(QKorvanithString(name));
    };
    for (int i = 0; i < count; i++) {
        HSTRUCTURE holder = enclosing;
        bool root = false;
        // The first element's holder is enclosing itself, so it is not asked for again.
        RC rc = i ? StructureElementQueryHoldingStructure(elements[i], &holder) : RC_SUCCESS;
        if (rc == RC_SUCCESS && holder) rc = StructureQueryIsRoot(holder, &root);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        if (!holder)
            return tr("The element '%1' is in no structure that could hold a new one.").arg(nameOf(elements[i]));
        if (root)
            return tr("The selection takes in the structure '%1', which a reference maps: it is no element of a "
                      "structure and cannot be enclosed.")
                .arg(nameOf(elements[i]));
        if (holder != enclosing)
            return tr("The selection takes in elements of different structures: '%1' of '%2' and '%3' of '%4'. "
                      "Select elements of one structure to enclose them.")
                .arg(nameOf(elements[0]), structureName(enclosing), nameOf(elements[i]), structureName(holder));
        // Compares with every earlier element. Three iterations of one repeated element in the
        // selection give the same pointer three times, and the second one is already refused here.
        for (int j = 0; j < i; j++)
            if (elements[j] == elements[i])
                return tr("The selection takes in several iterations of the repeated element '%1'. A new structure "
                          "can enclose an element only once: select one iteration.")
                    .arg(nameOf(elements[i]));
    }
    // The elements now lie together in one structure, each once; what remains is whether that
    // structure's list may change at all.
    return inheritanceRefusal(enclosing, elements, count);
}

// Why holder's element list cannot change around the given elements: one of
// them is an element holder takes from its base (inherited or an override),
// whose place the base decides, as a grammar read again shows; or another
// structure derives from holder and would not take the change. Empty when
// it can.
QString ReferenceDocument::inheritanceRefusal(HSTRUCTURE holder, STRUCTURE_ELEMENT *const *elements, int count)
{
    auto nameOf = [](STRUCTURE_ELEMENT *element) {
        HSTRING name = nullptr;
        if (element) StructureElementQueryName(element, &name);
        return QString(QKorvanithString(name));
    };
    auto structureName = [](HSTRUCTURE structure) {
        HSTRING name = nullptr;
        if (structure) StructureQueryName(structure, &name);
        return QString(QKorvanithString(name));
    };
    // Without a structure there is nothing to check, and the caller deals with that case itself.
    if (!holder) return QString();
    HSTRUCTURE base = nullptr;
    RC rc = StructureQueryParent(holder, &base);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // Skipped altogether when holder has no base, since it can then have taken no element from
    // one.
    for (int i = 0; base && i < count; i++) {
        STRUCTURE_ELEMENT *from = nullptr;
        if ((rc = StructureElementQueryParent(elements[i], &from)) != RC_SUCCESS) REPORT_RC(rc);
        // A parent element means that this one comes from the base. A failed query is treated the
        // same way, so in doubt the change is refused.
        if (rc != RC_SUCCESS || from)
            return tr("The selection takes in '%1', which '%2' takes from its base structure '%3'. A derived "
                      "structure holds its base's elements where the base has them: change them in '%3', or select "
                      "elements that '%2' adds itself.")
                .arg(nameOf(elements[i]), structureName(holder), structureName(base));
    }
    HSTRUCTURE derived = nullptr;
    // Here too a failure refuses the change, because derived structures might exist that would not
    // take it.
    if ((rc = StructureQueryFirstDerived(holder, &derived)) != RC_SUCCESS) {
        REPORT_RC(rc);
        return tr("The structure '%1' could not be checked for structures derived from it.").arg(structureName(holder));
    }
    if (!derived) return QString();
    return tr("The structure '%1' is the base of '%2', which would not take the change. Change the elements of a "
              "structure that no other structure derives from.")
        .arg(structureName(holder), structureName(derived));
}
