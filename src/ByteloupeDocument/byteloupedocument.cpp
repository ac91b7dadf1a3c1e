/*
 * Runs what document windows have in common: file path, title and modified mark, saving and
 * closing, the message log and the menus. Menu entries lead to slots that act on the window, emit
 * a signal or call the DocumentServices taken in the constructor, which may be null. The modified
 * flag ties the parts together: the undo stack's clean state moves it, a committed save resets it,
 * and closeEvent reads it to decide whether to ask. Engine handles come from setUpEngine and are
 * released in the destructor.
 */
#include "byteloupedocument.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QSignalMapper>
#include <QVBoxLayout>

#include "Asker.h"
#include "ByteloupePreferences.h"
#include "GioSaveFileAdapter.h"
#include "LogModel.h"
#include "LogView.h"
#include "QKorvanithString.h"
#include "ScriptRunWatch.h"
#include "WindowPlacement.h"
#include "documentservices.h"
#include "rc.h"
#include "scriptrunner.h"
#include "ui_ByteloupeDocument.h"

static const char TRACE_MODULE[] = "src/ByteloupeDocument/byteloupedocument";

const char ByteloupeDocument::grammarPageUrl[] = "https://grammars.byteloupe.example/formats.xml";
const char ByteloupeDocument::scriptPageUrl[] = "https://grammars.byteloupe.example/scripts.html";
const char ByteloupeDocument::questionsUrl[] = "https://www.korvanith.example/q2a/";
const char ByteloupeDocument::bugTrackerUrl[] = "https://bugs.korvanith.example/";
const char ByteloupeDocument::tutorialsUrl[] = "https://www.byteloupe.example/tutorials/";
const char ByteloupeDocument::webSiteUrl[] = "https://www.byteloupe.example/";

// Borrowed: nothing here deletes it. A window copies the pointer in its constructor, so a later
// setCurrent does not by itself reach windows that are already open.
static DocumentServices *currentServices = nullptr;

DocumentServices::~DocumentServices() = default;

// This answer and the three below are those of services without grammar windows: an empty list or
// null, which callers must accept.
QList<GrammarDocument *> DocumentServices::grammarDocuments()
{
    return {};
}

GrammarDocument *DocumentServices::openGrammarDocumentForFile(const QString &)
{
    return nullptr;
}

GrammarDocument *DocumentServices::newGrammarDocument(const QString &)
{
    return nullptr;
}

GrammarSuggestionSources *DocumentServices::grammarSuggestionSources()
{
    return nullptr;
}

DocumentServices *DocumentServices::current()
{
    return currentServices;
}

void DocumentServices::setCurrent(DocumentServices *services)
{
    currentServices = services;
}

ByteloupeDocument::ByteloupeDocument(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::ByteloupeDocument), logModel(new LogModel(nullptr)),
      logView(new LogView(logModel))
{
    // Registered by name so that sigApplicationDelegate can carry this type through queued
    // connections as well.
    qRegisterMetaType<QSharedPointer<DocumentDelegate>>("QSharedPointer<DocumentDelegate>");
    ui->setupUi(this);
    // Needs the actions and menus that setupUi has just made.
    connectMenus();
    setUpEngine();
    setAttribute(Qt::WA_QuitOnClose);
    // An accepted close deletes the window, so it must be created with new and not be used after
    // closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setAcceptDrops(true);
    // An error written to the log opens the messages by itself.
    connect(logModel, &LogModel::errorMessageWritten, this, &ByteloupeDocument::slotShowMessages);
    if (log && logModel->logDestination()) {
        RC rc = LogAttachDest(log, logModel->logDestination());
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    installedMapper = new QSignalMapper(this);
    connect(&undoStack, &QUndoStack::cleanChanged, this, &ByteloupeDocument::slotCleanChanged);
    controller = DocumentServices::current();
}

// A window whose engine set-up failed still opens and closes; its engine
// calls then go without a log and are traced.
void ByteloupeDocument::setUpEngine()
{
    // Each step runs only if the ones before it succeeded, so a failure leaves the later handles
    // as they were. The log can therefore exist without a source.
    RC rc = StringFactoryCreate(&stringFactory, nullptr, 0);
    if (rc == RC_SUCCESS) rc = LogCreate(&log);
    if (rc == RC_SUCCESS) rc = LogSetSeverityMask(log, 0x4000003f);
    if (rc == RC_SUCCESS) rc = LogSrcCreate(&logSource);
    if (rc == RC_SUCCESS) rc = LogAttachSrc(log, logSource);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

ByteloupeDocument::~ByteloupeDocument()
{
    // Clearing the undo stack below, and again when the member is destroyed, can emit
    // cleanChanged; cut off first, it cannot reach a window whose parts are already gone.
    disconnect(&undoStack, &QUndoStack::cleanChanged, this, &ByteloupeDocument::slotCleanChanged);
    resetModified();
    undoStack.clear();
    // The mapper is also a child of the window; deleting it here takes it off the child list, so
    // it is not deleted twice.
    delete installedMapper;
    // The view goes before the model it was built on.
    delete logView;
    delete logModel;
    delete ui;
    if (stringFactory && StringFactoryDestroy(stringFactory) != RC_SUCCESS)
        REPORT_DESTROY("string factory", "StringFactoryDestroy");
    if (logSource && LogSrcDestroy(logSource) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
    if (log && LogDestroy(log) != RC_SUCCESS) REPORT_DESTROY("log", "LogDestroy");
}

void ByteloupeDocument::connectMenus()
{
    // The table works only for slots without parameters; the checked flag that triggered carries
    // is dropped.
    struct Link {
        QAction *action;
        void (ByteloupeDocument::*slot)();
    };
    const Link links[] = {
        {ui->actionNew_grammar, &ByteloupeDocument::slotMenuFileNewGrammar},
        {ui->actionNew_file, &ByteloupeDocument::slotMenuFileNewFile},
        {ui->actionNew_diff, &ByteloupeDocument::slotMenuFileNewDiff},
        {ui->actionOpen, &ByteloupeDocument::slotMenuFileOpen},
        {ui->actionClear, &ByteloupeDocument::slotMenuFileOpenRecentClear},
        {ui->actionClose, &ByteloupeDocument::slotMenuFileClose},
        {ui->actionSave, &ByteloupeDocument::slotMenuFileSave},
        {ui->actionSave_As, &ByteloupeDocument::slotMenuFileSaveAs},
        {ui->actionRename, &ByteloupeDocument::slotMenuFileRename},
        {ui->actionMove_to, &ByteloupeDocument::slotMenuFileMoveTo},
        {ui->actionShow_Messages, &ByteloupeDocument::slotMenuToggleMessages},
        {ui->actionThe_grammar_page, &ByteloupeDocument::slotMenuShowGrammarPage},
        {ui->actionMinimize, &ByteloupeDocument::slotMenuWindowMinimize},
        {ui->actionShow_Welcome_Panel, &ByteloupeDocument::slotMenuWindowShowWelcomePanel},
        {ui->actionPreferences, &ByteloupeDocument::slotMenuEditPreferencesTriggered},
        {ui->actionCheck_for_Updates, &ByteloupeDocument::slotMenuCheckForUpdates},
        {ui->actionReport_Bug, &ByteloupeDocument::slotMenuReportBug},
        {ui->actionAbout, &ByteloupeDocument::slotMenuAbout},
        {ui->actionScript_Editor, &ByteloupeDocument::slotScriptEditor},
        {ui->actionOpen_Script_Page, &ByteloupeDocument::slotMenuScriptPage},
        {ui->actionTutorials, &ByteloupeDocument::slotMenuTutorials},
        {ui->actionWeb_Site, &ByteloupeDocument::slotMenuWebSite},
        {ui->actionQ_A, &ByteloupeDocument::slotMenuQandA},
    };
    for (const Link &link : links) connect(link.action, &QAction::triggered, this, link.slot);

    // Menus whose content depends on the application's state are rebuilt
    // each time they are about to show.
    connect(ui->menuOpen_recent, &QMenu::aboutToShow, this, &ByteloupeDocument::slotMenuOpenRecentAddRecentFiles);
    connect(ui->menuOpen_installed, &QMenu::aboutToShow, this,
            &ByteloupeDocument::slotMenuOpenInstalledAddInstalled);
    connect(ui->menuGrammarDownload, &QMenu::aboutToShow, this, &ByteloupeDocument::slotMenuGrammarDownloadPrepare);
    connect(ui->menuScript, &QMenu::aboutToShow, this, &ByteloupeDocument::slotMenuScriptAboutToShow);
    connect(ui->menuWindow, &QMenu::aboutToShow, this, &ByteloupeDocument::slotMenuWindowAboutToShow);
    connect(ui->menuWindow, &QMenu::triggered, this, &ByteloupeDocument::slotMenuWindowTriggered);
}

// Call this once per window: a second call would connect the mapper again, and one pick from the
// installed grammars would then open twice.
void ByteloupeDocument::setupMenus()
{
    // These actions become plain separators; actionLastWindowAction also marks where the changing
    // part of the Window menu begins.
    for (QAction *marker : {ui->actionFileSeparator, ui->actionLastWindowAction, ui->actionScriptFirstSeparator,
                            ui->actionMenuGrammarSecondSeparator}) {
        marker->setSeparator(true);
        marker->setText(QString());
    }
    connect(installedMapper, &QSignalMapper::mappedString, this,
            &ByteloupeDocument::slotMenuOpenInstalledTriggered);
    ui->actionCheck_for_Updates->setEnabled(false);
}

// ---------------------------------------------------------------- file path, title, modified mark

bool ByteloupeDocument::openFile(HSTRING path)
{
    setWindowFilePath(QKorvanithString(path));
    return true;
}

bool ByteloupeDocument::loadDocument(HSTRING)
{
    resetModified();
    return true;
}

// Takes the text after the last dot: "a.tar.gz" gives "gz", ".profile" gives "profile", and
// "README" or a name ending in a dot gives an empty text.
QString ByteloupeDocument::fileSuffix() const
{
    const QString name = QFileInfo(documentPath).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

void ByteloupeDocument::bringToFront()
{
    // Has to be noted before show(), after which the window is visible in either case.
    const bool opening = !isVisible();
    raise();
    activateWindow();
    show();
    // A window that opens does so inside the screen, whatever size its form
    // or its remembered geometry gives it (its frame is known once shown).
    if (opening) PlaceInsideScreen(this);
}

void ByteloupeDocument::setWindowFilePath(const QString &filePath)
{
    if (!filePath.isEmpty()) {
        // The canonical form resolves links and "..", and confirmOverwrite compares against it. It
        // is empty for a file that does not exist, so the file must be on disk before this call.
        documentPath = QFileInfo(filePath).canonicalFilePath();
        if (controller) controller->addRecentFile(documentPath);
    } else {
        documentPath.clear();
    }
    updateTitle();
}

void ByteloupeDocument::updateTitle()
{
    const QString name = documentPath.isEmpty() ? tr("Untitled") : QFileInfo(documentPath).fileName();
    // Qt shows the "[*]" as an asterisk while the window is modified and hides it otherwise:
    // "a.bin* - Byteloupe" against "a.bin - Byteloupe".
    setWindowTitle(tr("%1[*] - Byteloupe").arg(name));
    // The qualified call reaches Qt's own method; the plain name would call this class's
    // setWindowFilePath, which calls updateTitle again without end.
    if (!documentPath.isEmpty()) QMainWindow::setWindowFilePath(QFileInfo(documentPath).canonicalFilePath());
}

void ByteloupeDocument::setModified()
{
    if (modified) return;
    modified = true;
    // The title is set first, because setWindowModified expects the "[*]" to be in it already.
    updateTitle();
    setWindowModified(true);
}

// Takes away the mark alone and leaves the undo stack as it is, unlike resetModified.
void ByteloupeDocument::clearModifiedMark()
{
    if (!modified) return;
    modified = false;
    updateTitle();
    setWindowModified(false);
}

// For a document that is saved, loaded afresh or given up: its undo steps go as well. An
// unmodified window returns at once and keeps its steps.
void ByteloupeDocument::resetModified()
{
    if (!modified) return;
    clearModifiedMark();
    // The flag is already false here, so a cleanChanged(true) from the emptied stack finds nothing
    // to do in clearModifiedMark.
    undoStack.clear();
}

void ByteloupeDocument::slotCleanChanged(bool clean)
{
    // Undoing back to the saved state keeps the redo steps.
    if (clean)
        clearModifiedMark();
    else
        setModified();
}

// ---------------------------------------------------------------- saving and closing

void ByteloupeDocument::slotMenuFileSave()
{
    // An untitled document asks for a name. An empty answer saves nothing and leaves the modified
    // mark, which closeEvent relies on.
    const QString target = documentPath.isEmpty() ? askSaveFileName(QString()) : documentPath;
    if (!target.isEmpty()) saveToFile(target);
}

void ByteloupeDocument::slotMenuFileSaveAs()
{
    const QString target = askSaveFileName(QString());
    if (!target.isEmpty()) saveToFile(target);
}

// Writes through a save stream that replaces the target only on commit: open, write, flush,
// afterWrite, commit. A failure before the commit reports, drops what was written and leaves path,
// undo steps and mark untouched. The result tells whether the target was replaced, not whether the
// window could read it again.
bool ByteloupeDocument::saveToFile(const QString &target)
{
    if (!confirmOverwrite(target)) return false;
    HGIO stream = nullptr;
    RC rc = GioSaveFileAdapter::createGio(&stream);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        showSaveFailure(tr("Error saving file to '%1'").arg(target), nullptr);
        return false;
    }
    bool saved = false;
    QKorvanithString targetText(target);
    // Emptied so that showSaveFailure cannot give the reason of an earlier save.
    writeFailure.clear();
    rc = GioOpen(stream, GIO_OPEN_WRITE | GIO_OPEN_CREATE, targetText.toHString());
    if (rc != RC_SUCCESS) {
        // The target folder cannot take the file: nothing was written.
        REPORT_RC(rc);
        showSaveFailure(tr("Error saving file to '%1'").arg(target), stream);
    } else if (!writeToStream(stream) || (rc = GioFlush(stream)) != RC_SUCCESS) {
        // When writeToStream itself returns false the flush is never tried and rc still says
        // success, so only a failed flush has a code to trace.
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        showSaveFailure(tr("Error saving file to '%1'").arg(target), stream);
        rc = GioSaveFileAdapter::cancel(stream);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    } else {
        // Runs when all the data is flushed but the target still has its old content.
        afterWrite();
        rc = GioSaveFileAdapter::commit(stream);
        if (rc != RC_SUCCESS) {
            // The target keeps its old content; the window keeps its edits,
            // its undo steps and its modified mark.
            REPORT_RC(rc);
            showSaveFailure(tr("Error renaming temp file to '%1'").arg(target), stream);
        } else {
            // What the window wrote is the file it knows now; a window kind
            // that reads the saved file again notes it once more as it does.
            readStamp = FileStamp::of(target);
            // An emptied stack counts as clean, so undo cannot go back past the save. If it was
            // not clean before, this also clears the mark through slotCleanChanged.
            undoStack.clear();
            const bool reopened = openFile(targetText.toHString());
            // Done whatever openFile returned, so the window carries the new file's name even when
            // it could not read it back.
            setWindowFilePath(QFileInfo(target).absoluteFilePath());
            // The file holds the document; a window that could not open it
            // again (openFile said why) does not pretend to show it saved.
            if (reopened)
                resetModified();
            else
                setModified();
            saved = true;
        }
    }
    if (GioDestroy(stream) != RC_SUCCESS) REPORT_DESTROY("save file", "GioDestroy");
    return saved;
}

// The stream may be null, as when it could not be created; writeFailure is then the only source of
// a reason, and without one the text stands alone.
void ByteloupeDocument::showSaveFailure(const QString &text, HGIO stream)
{
    // The save file's own reason first: it is the system's word on the target.
    QString why = stream ? GioSaveFileAdapter::errorString(stream) : QString();
    if (why.isEmpty()) why = writeFailure;
    Asker::warning(this, tr("Error saving file"), why.isEmpty() ? text : tr("%1: %2").arg(text, why));
}

// Asks only when the window's own file differs from the stamp noted in readStamp. A new document,
// a different target or a file that has since vanished passes without a question.
bool ByteloupeDocument::confirmOverwrite(const QString &target)
{
    if (documentPath.isEmpty() || !readStamp.exists) return true;
    // Save As to another file is no overwrite of the window's own file.
    if (QFileInfo(target).canonicalFilePath() != documentPath) return true;
    const FileStamp now = FileStamp::of(target);
    if (!now.exists || now.sameFileAs(readStamp)) return true;
    // Cancel is the default button, and any reply but Save stops the save before a stream is
    // created.
    return Asker::current().message(Asker::Warning, this, tr("File changed on disk"),
                                    tr("'%1' was changed by another program since it was opened. "
                                       "Save anyway and overwrite the changes?")
                                        .arg(documentPath),
                                    QMessageBox::Save | QMessageBox::Cancel,
                                    QMessageBox::Cancel) == QMessageBox::Save;
}

// Accepting the event lets the window close and be deleted; ignoring it keeps the window open.
// Close requests made through close(), such as the menu entry and Ctrl+W, all arrive here.
void ByteloupeDocument::closeEvent(QCloseEvent *event)
{
    // A window script may hold this window's objects: it closes afterwards.
    if (ScriptRunWatch::deferWhileRunning(this, QStringLiteral("close"), [this] { close(); })) {
        event->ignore();
        return;
    }
    if (!modified) {
        event->accept();
        return;
    }
    const QString text = documentPath.isEmpty() ? tr("Save %1 file?").arg(documentKind())
                                                : tr("Save %1 file %2?").arg(documentKind(), documentPath);
    switch (Asker::question(this, tr("Save file?"), text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                            QMessageBox::Yes)) {
    case QMessageBox::Yes:
        slotMenuFileSave();
        // The save slot returns nothing, so the mark tells how it went: a cancelled file dialog, a
        // refused overwrite and a failed write all leave it set, and the window stays open.
        if (modified)
            event->ignore();
        else
            event->accept();
        break;
    case QMessageBox::No:
        // Gives up the edits, so that a further close event does not ask again.
        resetModified();
        event->accept();
        break;
    default:
        event->ignore();
        break;
    }
}

void ByteloupeDocument::slotMenuFileClose()
{
    close();
}

void ByteloupeDocument::keyPressEvent(QKeyEvent *event)
{
    // Tests only that Ctrl is among the modifiers, so Ctrl+Shift+W closes too. Other keys are
    // ignored, which passes them on to the parent widget.
    if (event->key() == Qt::Key_W && (event->modifiers() & Qt::ControlModifier)) {
        close();
        return;
    }
    event->ignore();
}

void ByteloupeDocument::dragEnterEvent(QDragEnterEvent *event)
{
    // Without an accepted enter event Qt delivers neither the move events nor the drop, so data
    // without URLs is turned away here.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void ByteloupeDocument::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void ByteloupeDocument::dropEvent(QDropEvent *event)
{
    if (!event->mimeData()->hasUrls()) return;
    Q_EMIT sigOpenUrls(event->mimeData()->urls(), this);
    event->acceptProposedAction();
}

// ---------------------------------------------------------------- rename and move

void ByteloupeDocument::slotMenuFileRename()
{
    bool ok = false;
    const QString name = Asker::current().text(this, tr("Save file as:"), tr("New file name:"),
                                                QFileInfo(documentPath).fileName(), &ok);
    if (!ok || name.isEmpty()) return;
    QFile file(documentPath);
    file.rename(QFileInfo(documentPath).absolutePath() + QLatin1Char('/') + name);
    // QFile takes the new name only when the rename succeeds, so after a refused one this sets the
    // old path again.
    setWindowFilePath(QFileInfo(file).absoluteFilePath());
}

void ByteloupeDocument::slotMenuFileMoveTo()
{
    const QString target =
        Asker::current().saveFileName(this, tr("Move file to: "), QFileInfo(documentPath).absolutePath(), QString());
    if (!target.isEmpty()) QFile::rename(documentPath, target);
}

// ---------------------------------------------------------------- messages pane

void ByteloupeDocument::slotShowMessages()
{
    if (messagesShown) return;
    if (ByteloupePreferences::instance()->msgShowIn() == 2) {
        logView->showInWindow();
    } else {
        QWidget *pane = messagesPane();
        // messagesShown stays false without a pane, so the next error tries again.
        if (!pane) return;
        // The log form is put into the pane on first use only; later calls just show it.
        if (messagesPaneUnbuilt) {
            QWidget *form = logView->widget();
            // The ignored vertical policy keeps the form's size hint from deciding the height of
            // the pane.
            form->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
            auto *layout = new QVBoxLayout;
            layout->setContentsMargins(0, 3, 0, 0);
            layout->addWidget(form);
            pane->setLayout(layout);
            pane->setContentsMargins(0, 0, 0, 0);
            messagesPaneUnbuilt = false;
        }
        // A pane 40 pixels high is raised to 100, while one of 240 keeps its height.
        if (pane->height() < 100) pane->setMinimumHeight(100);
        pane->show();
    }
    ui->actionShow_Messages->setText(tr("Hide messages"));
    messagesShown = true;
    logView->resizeColumns();
}

void ByteloupeDocument::hideMessages()
{
    if (!messagesShown) return;
    if (ByteloupePreferences::instance()->msgShowIn() == 2) {
        logView->hideWindow();
    } else if (QWidget *pane = messagesPane()) {
        pane->hide();
    }
    ui->actionShow_Messages->setText(tr("Show messages"));
    messagesShown = false;
}

void ByteloupeDocument::slotMenuToggleMessages()
{
    if (messagesShown)
        hideMessages();
    else
        slotShowMessages();
}

// ---------------------------------------------------------------- scripts

void ByteloupeDocument::slotExecuteScript()
{
    // The script comes from the action that sent the signal, so a direct call, which has no
    // sender, does nothing.
    auto *action = qobject_cast<QAction *>(sender());
    if (!action) return;
    auto script = static_cast<HSCRIPT>(action->data().value<void *>());
    if (!script) return;
    SCRIPT_TYPE kind = SCRIPT_TYPE_NONE;
    RC rc = ScriptQueryType(script, &kind);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // The run below passes null as its last argument, and only generic scripts are started this
    // way.
    if (kind != SCRIPT_TYPE_GENERIC) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Unexpected script type: '%d'", (int)kind);
        return;
    }
    // Creating the runner runs the script's main code.
    rc = ScriptRunWatch::run(this, script, logSource, stringFactory, nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

// Adds one action per script to the list. A null collection adds nothing, and an error midway
// keeps the actions made so far.
void ByteloupeDocument::appendScripts(QList<QAction *> &list, HSCRIPTCOLLECTION collection)
{
    if (!collection) return;
    int32 count = 0;
    RC rc = ScriptCollectionQueryScriptCount(collection, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    for (int32 i = 0; i < count; i++) {
        HSCRIPT script = nullptr;
        HSTRING name = nullptr;
        rc = ScriptCollectionQueryScriptByIndex(collection, i, &script);
        if (rc == RC_SUCCESS) rc = ScriptQueryName(script, &name);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        auto *action = new QAction(QKorvanithString(name), this);
        // The action holds the bare script handle, which slotExecuteScript takes out again; the
        // script must therefore still exist when the entry is picked.
        action->setData(QVariant::fromValue(static_cast<void *>(script)));
        connect(action, &QAction::triggered, this, &ByteloupeDocument::slotExecuteScript);
        list.append(action);
    }
}

// Rebuilds what stands above the Script Editor entry. Two window scripts and one global script
// give three entries and a separator; the next call removes those four and stops at the editor.
void ByteloupeDocument::slotMenuScriptAboutToShow()
{
    QMenu *menu = ui->menuScript;
    // actions() returns a list of its own, so entries can be removed from the menu during the
    // loop.
    for (QAction *entry : menu->actions()) {
        if (entry == ui->actionScript_Editor) break;
        menu->removeAction(entry);
    }
    QList<QAction *> list = scriptsForMenu();
    if (controller) appendScripts(list, controller->globalScriptCollection(SCRIPT_TYPE_GENERIC));
    // Leaves before the separator is added, so a menu without scripts does not begin with a line.
    if (list.isEmpty()) return;
    menu->insertActions(ui->actionScript_Editor, list);
    menu->insertSeparator(ui->actionScript_Editor);
}

void ByteloupeDocument::slotScriptEditor()
{
    Q_EMIT sigShowScriptEditor();
}

// ---------------------------------------------------------------- documents, recent and installed files

void ByteloupeDocument::slotMenuFileOpen()
{
    const QString chosen = Asker::current().openFileName(this, QString(), QString(), QString());
    if (!chosen.isEmpty()) Q_EMIT sigOpenFile(chosen);
}

void ByteloupeDocument::slotMenuFileNewGrammar()
{
    Q_EMIT sigNewGrammar();
}

void ByteloupeDocument::slotMenuFileNewFile()
{
    if (controller) controller->newFileDocument();
}

void ByteloupeDocument::slotMenuFileNewDiff()
{
    if (controller) controller->newDiffDocument();
}

void ByteloupeDocument::slotMenuOpenRecentAddRecentFiles()
{
    if (controller) controller->fillRecentFilesMenu(ui->menuOpen_recent);
}

void ByteloupeDocument::slotMenuFileOpenRecentClear()
{
    if (controller) controller->clearRecentFiles();
    // Refills the menu at once instead of waiting until it is next about to show.
    slotMenuOpenRecentAddRecentFiles();
}

void ByteloupeDocument::slotMenuOpenRecentTriggered(QAction *action)
{
    if (action) Q_EMIT sigOpenFile(action->text());
}

// Lists each installed record by its first long name and ties it to the URL of its first grammar.
// A pick goes through installedMapper to slotMenuOpenInstalledTriggered, which passes that text on
// as the path to open; this needs the connection made in setupMenus.
void ByteloupeDocument::slotMenuOpenInstalledAddInstalled()
{
    QMenu *menu = ui->menuOpen_installed;
    // Emptied before the services are asked, so without a catalogue the menu shows no stale
    // entries.
    menu->clear();
    HFORMATSREADER installed = controller ? controller->installedGrammars() : nullptr;
    if (!installed) return;
    int count = 0;
    RC rc = FormatsQueryFormatCount(installed, &count);
    // A failed count query ends the loop before its first round, and a failed record ends it with
    // the earlier entries kept; the code is reported once below.
    for (int i = 0; rc == RC_SUCCESS && i < count; i++) {
        FORMAT_RECORD *record = nullptr;
        FORMAT_NAME *name = nullptr;
        FORMAT_GRAMMAR *grammar = nullptr;
        HSTRING longName = nullptr, url = nullptr;
        rc = FormatsQueryFormatByIndex(installed, i, &record);
        if (rc == RC_SUCCESS) rc = FormatQueryNameByIndex(record, 0, &name);
        if (rc == RC_SUCCESS) rc = FormatNameQueryLongName(name, &longName);
        if (rc == RC_SUCCESS) rc = FormatQueryGrammarByIndex(record, 0, &grammar);
        if (rc == RC_SUCCESS) rc = FormatGrammarQueryURL(grammar, &url);
        if (rc != RC_SUCCESS) break;
        auto *action = new QAction(QKorvanithString(longName), this);
        connect(action, &QAction::triggered, installedMapper, QOverload<>::of(&QSignalMapper::map));
        installedMapper->setMapping(action, QKorvanithString(url));
        menu->addAction(action);
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void ByteloupeDocument::slotMenuOpenInstalledTriggered(const QString &grammarPath)
{
    Q_EMIT sigOpenFile(grammarPath);
}

void ByteloupeDocument::slotMenuGrammarDownloadPrepare()
{
    if (controller) controller->fillDownloadMenu(ui->menuGrammarDownload);
}

// ---------------------------------------------------------------- Window menu

void ByteloupeDocument::slotMenuWindowAboutToShow()
{
    QMenu *menu = ui->menuWindow;
    // Taken before the removals, so the indexes stay valid: with the marker at 4 among 7 entries,
    // those at 5 and 6 go and 0 to 4 stay.
    const QList<QAction *> entries = menu->actions();
    const int marker = entries.indexOf(ui->actionLastWindowAction);
    for (int i = marker + 1; i < entries.size(); i++) menu->removeAction(entries[i]);
    if (controller) menu->addActions(controller->windowMenuActions(this));
}

void ByteloupeDocument::slotMenuWindowTriggered(QAction *action)
{
    if (!action) return;
    // The menu reports each of its entries here, and one that carries no window in its data gives
    // null and is left to its own slot.
    auto *window = qobject_cast<QWidget *>(action->data().value<QObject *>());
    if (!window) return;
    // Clears only the minimized bit, so a maximized window comes back maximized.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
}

void ByteloupeDocument::slotMenuWindowMinimize()
{
    showMinimized();
}

// ---------------------------------------------------------------- requests to the application

void ByteloupeDocument::slotMenuWindowShowWelcomePanel()
{
    Q_EMIT sigApplicationDelegate(
        QSharedPointer<DocumentDelegate>::create(DocumentDelegate::ShowWelcomeWindow, nullptr));
}

void ByteloupeDocument::slotMenuAbout()
{
    Q_EMIT sigApplicationDelegate(QSharedPointer<DocumentDelegate>::create(DocumentDelegate::ShowAboutPanel, nullptr));
}

void ByteloupeDocument::slotMenuEditPreferencesTriggered()
{
    Q_EMIT sigApplicationDelegate(QSharedPointer<DocumentDelegate>::create(DocumentDelegate::ShowPreferences, this));
}

void ByteloupeDocument::slotMenuCheckForUpdates() {}

// ---------------------------------------------------------------- help links

void ByteloupeDocument::openUrl(const char *address)
{
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(address)));
}

void ByteloupeDocument::slotMenuShowGrammarPage() { openUrl(grammarPageUrl); }
void ByteloupeDocument::slotMenuScriptPage() { openUrl(scriptPageUrl); }
void ByteloupeDocument::slotMenuQandA() { openUrl(questionsUrl); }
void ByteloupeDocument::slotMenuReportBug() { openUrl(bugTrackerUrl); }
void ByteloupeDocument::slotMenuTutorials() { openUrl(tutorialsUrl); }
void ByteloupeDocument::slotMenuWebSite() { openUrl(webSiteUrl); }
