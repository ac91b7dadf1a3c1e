/*
 * Opens, creates, lists and closes the document windows, and carries requests between them and the
 * application. openFile picks a window type from the end of the path, loads the window, restores
 * its saved layout and passes it to registerDocument, which puts it in one of three lists and
 * connects its signals. A closing window comes back through slotDocumentClosed, which stores its
 * layout and takes it off its list. Downloaded files are first written to a temporary folder, then
 * take the same way through openFile. Grammar and script events arrive as slots and are passed to
 * the windows concerned or sent on as signals.
 */
#include "documentcontroller.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QNetworkReply>
#include <QTemporaryDir>

#include "Asker.h"
#include "GrammarDocument.h"
#include "GrammarFolder.h"
#include "QKorvanithString.h"
#include "byteloupedocument.h"
#include "downloadmanager.h"
#include "grammarmanager.h"
#include "rc.h"
#include "referencedocument.h"
#include "ScriptRunWatch.h"
#include "sem.h"
#include "trace.h"
#include "ui_ReferenceDocument.h"

static const char TRACE_MODULE[] = "src/Application/documentcontroller";

// These hooks are static, so one setting serves every controller. Each may be empty and is tested
// before its call: without a factory no comparison window opens, without the grammar hooks file
// windows count as having no grammar, and without globalScripts the collection is null.
DocumentController::DiffDocumentFactory DocumentController::diffDocumentFactory;
DocumentController::FileWindowGrammar DocumentController::fileWindowGrammar;
std::function<HSCRIPTCOLLECTION(SCRIPT_TYPE)> DocumentController::globalScripts;

namespace {

// Any code other than RC_SUCCESS counts as a failure and is reported here, so callers only decide
// whether to go on and need no trace of their own.
bool succeeded(RC rc)
{
    if (rc == RC_SUCCESS) return true;
    REPORT_RC(rc);
    return false;
}

// The grammar's name as text; empty when it has none or the query fails (traced).
QString GrammarName(HGRAMMAR grammar)
{
    HSTRING name = nullptr;
    if (!grammar || !succeeded(GrammarQueryName(grammar, &name)) || !name) return QString();
    return QKorvanithString(name);
}

// Null means either that the window has no grammar or that no hook is set. Callers must rule out
// null before they compare or query, or two windows without a grammar would look alike.
HGRAMMAR AppliedGrammar(ReferenceDocument *window)
{
    const auto &hook = DocumentController::fileWindowGrammar.grammar;
    return hook ? hook(window) : nullptr;
}

// A file window as the grammar suggester sees it.
class SuggestionTarget : public GrammarSuggestionTarget
{
public:
    explicit SuggestionTarget(ReferenceDocument *window) : window_(window) {}
    QString fileSuffix() const override { return window_->fileSuffix(); }
    QWidget *questionParent() override { return window_; }
    void setGrammar(HGRAMMAR grammar) override
    {
        if (DocumentController::fileWindowGrammar.setGrammar)
            DocumentController::fileWindowGrammar.setGrammar(window_, grammar);
    }

private:
    ReferenceDocument *window_;
};

}  // namespace

// Grammars for the suggestion: the controller's grammar windows and the
// grammar manager's catalogues.
class DocumentController::SuggestionSources : public GrammarSuggestionSources
{
public:
    explicit SuggestionSources(DocumentController *controller) : controller_(controller) {}

    QList<HGRAMMAR> openGrammars() override
    {
        // Grammar windows that hold no grammar are left out, so the suggester gets no null handles
        // from here.
        QList<HGRAMMAR> grammars;
        for (GrammarDocument *document : controller_->grammarDocuments_)
            if (document->grammar()) grammars.append(document->grammar());
        return grammars;
    }
    QString installedGrammarForExtension(const QString &extension) override
    {
        return controller_->grammarManager()->installedGrammarForExtension(extension);
    }
    HGRAMMAR openGrammarDocument(const QString &path) override
    {
        // This goes through the controller, so a grammar that is not open yet gets a real,
        // registered window and is announced by sigGrammarOpened. Null tells the suggester that it
        // could not be loaded.
        GrammarDocument *document = controller_->openGrammarDocument(path);
        return document ? document->grammar() : nullptr;
    }
    QString catalogueGrammarForExtension(const QString &extension) override
    {
        return controller_->grammarManager()->catalogueGrammarForExtension(extension).toString();
    }
    void downloadGrammar(const QString &url) override
    {
        QUrl address(url, QUrl::TolerantMode);
        controller_->grammarManager()->downloadGrammarSlot(address);
    }

private:
    DocumentController *controller_;
};

DocumentController::DocumentController(const QString &dataFolder)
    : recentFiles_(dataFolder), suggestionSources_(new SuggestionSources(this))
{
    // Qt needs these types registered by name to carry them as arguments of a queued connection;
    // without that it prints a warning and the slot is not called.
    qRegisterMetaType<QList<QUrl>>("QList<QUrl>");
    qRegisterMetaType<HGRAMMAR>("HGRAMMAR");
    qRegisterMetaType<HSCRIPT>("HSCRIPT");
    qRegisterMetaType<QSharedPointer<DocumentDelegate>>("QSharedPointer<DocumentDelegate>");
}

DocumentController::~DocumentController()
{
    // Windows still open outlive the controller only at the very end of the
    // program; they must not call back into it.
    for (ByteloupeDocument *window : diffDocuments_) disconnect(window, nullptr, this, nullptr);
    for (GrammarDocument *window : grammarDocuments_) disconnect(window, nullptr, this, nullptr);
    for (ReferenceDocument *window : fileDocuments_) disconnect(window, nullptr, this, nullptr);
    // The global pointer is cleared only if it still names this controller, so destroying one
    // controller does not unset another that was made current later.
    if (DocumentServices::current() == this) DocumentServices::setCurrent(nullptr);
}

GrammarSuggestionSources *DocumentController::grammarSuggestionSources()
{
    return suggestionSources_.get();
}

// ---------------------------------------------------------------- opening and creating

ByteloupeDocument *DocumentController::findOpen(const QString &path) const
{
    // The canonical path resolves links and relative parts, so a link and its target find the same
    // window. It is empty for a file that does not exist; without the early return such a path
    // would match any window whose own path is still empty.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty()) return nullptr;
    for (ReferenceDocument *window : fileDocuments_)
        if (window->filePath() == canonical) return window;
    for (GrammarDocument *window : grammarDocuments_)
        if (window->filePath() == canonical) return window;
    return nullptr;
}

// Returns a window only if this call created it. Null means that loading failed, that no
// comparison window could be made, or that the file was already open and its window was just
// raised. Callers that need to tell these apart must look further, as openGrammarDocument does
// before it calls and downloadFinished does with the window count.
ByteloupeDocument *DocumentController::openFile(const QString &path, bool suggestGrammar)
{
    failureShown_ = false;
    if (ByteloupeDocument *open = findOpen(path)) {
        open->bringToFront();
        return nullptr;
    }
    ByteloupeDocument *window = nullptr;
    // Only the end of the text counts, without a dot and with case: "x.grammar" and "mygrammar"
    // both open as grammars, while "x.GRAMMAR" opens as a plain file.
    if (path.endsWith(QLatin1String("grammar"))) {
        window = new GrammarDocument(nullptr, static_cast<HGRAMMAR>(nullptr));
    } else if (path.endsWith(QLatin1String("bsdiff"))) {
        window = diffDocumentFactory ? diffDocumentFactory() : nullptr;
        if (!window) {
            TraceFatal(nullptr, TRACE_MODULE, __LINE__, "No comparison window for '%s'", path.toUtf8().constData());
            return nullptr;
        }
    } else {
        window = new ReferenceDocument(nullptr);
    }
    QKorvanithString pathText(path);
    if (!window->openFile(pathText.toHString()) || !window->loadDocument(pathText.toHString())) {
        // A grammar the reader refused says why, in the reader's words.
        auto *grammar = qobject_cast<GrammarDocument *>(window);
        // The reason is copied out before the window that holds it is deleted. The window was not
        // registered yet, so its deletion touches no list and sends no sigAllDocumentsClosed.
        const QString reason = grammar ? grammar->loadFailure() : QString();
        delete window;
        if (!reason.isEmpty()) {
            // A path of any length stays readable in the box.
            const QString shown = path.size() <= 160 ? path : path.left(80) + QChar(0x2026) + path.right(79);
            // A path of 200 characters is shown as its first 80, an ellipsis and its last 79,
            // which makes 160, the longest path shown whole. Both values go into one arg() call,
            // so a "%2" inside the path is not taken for a placeholder.
            Asker::warning(nullptr, tr("Error opening file"), tr("File '%1' can't be opened:\n%2").arg(shown, reason));
            failureShown_ = true;
        }
        return nullptr;
    }
    window->setWindowFilePath(path);
    // Windows record their canonical path, and so do the recent files.
    const QString recorded = window->filePath().isEmpty() ? path : window->filePath();
    // Layouts are stored by slotDocumentClosed under the window's own path, so they must be looked
    // up under that path and not under the one passed in, which may be a link or relative.
    const QByteArray geometry = recentFiles_.geometry(recorded);
    const QByteArray state = recentFiles_.state(recorded);
    if (!geometry.isEmpty()) window->restoreGeometry(geometry);
    if (!state.isEmpty()) window->restoreState(state, 0);
    window->bringToFront();
    registerDocument(window);
    // This must follow registerDocument. A suggestion may open a grammar window, whose
    // sigGrammarOpened reaches the new file window only once its signals are connected.
    if (auto *file = qobject_cast<ReferenceDocument *>(window)) {
        if (suggestGrammar) suggestGrammars(file);
    } else if (auto *grammar = qobject_cast<GrammarDocument *>(window)) {
        Q_EMIT sigGrammarOpened(grammar->grammar());
    }
    return window;
}

void DocumentController::suggestGrammars(ReferenceDocument *window)
{
    if (fileWindowGrammar.suggestGrammars) {
        fileWindowGrammar.suggestGrammars(window);
        return;
    }
    // The hook, when set, replaces the built-in suggester entirely. Otherwise target and suggester
    // live only for this call, so neither may be kept for later; a grammar that arrives by
    // download is announced to the file windows through sigGrammarDownloaded instead.
    SuggestionTarget target(window);
    GrammarSuggester(suggestionSources_.get(), GrammarSuggester::Settings::fromPreferences()).suggestGrammar(&target);
}

GrammarDocument *DocumentController::openGrammarDocument(const QString &path)
{
    // The open windows are searched first because openFile returns null for a file that is already
    // open. A window found here is returned without being raised.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (GrammarDocument *window : grammarDocuments_)
        if (!canonical.isEmpty() && window->filePath() == canonical) return window;
    return qobject_cast<GrammarDocument *>(openFile(path, true));
}

ReferenceDocument *DocumentController::newFileDocumentWindow()
{
    auto *window = new ReferenceDocument(nullptr);
    registerDocument(window);
    if (!window->form()->actionInsert_mode->isChecked()) window->slotMenuEditInsertModeTriggered();
    window->bringToFront();
    return window;
}

GrammarDocument *DocumentController::newGrammarDocument(const QString &extension)
{
    auto *window = new GrammarDocument(nullptr, extension);
    registerDocument(window);
    // A new grammar is open like a loaded one: the file windows' grammar
    // lists and the script editor show it.
    if (window->grammar()) Q_EMIT sigGrammarOpened(window->grammar());
    return window;
}

ByteloupeDocument *DocumentController::newDiffDocumentWindow()
{
    ByteloupeDocument *window = diffDocumentFactory ? diffDocumentFactory() : nullptr;
    if (!window) {
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "No comparison window available");
        return nullptr;
    }
    registerDocument(window);
    window->bringToFront();
    return window;
}

bool DocumentController::openWithDialog()
{
    const QStringList chosen =
        Asker::current().openFileNames(this, tr("Open Files"), QDir::homePath(), tr("All Files (*)"));
    // True needs at least one newly opened window. Choosing only files that are already open
    // raises their windows but gives false, as does cancelling the dialog with nothing chosen.
    bool opened = false;
    for (const QString &path : chosen)
        if (!path.isEmpty() && openFile(path, true)) opened = true;
    return opened;
}

void DocumentController::registerDocument(ByteloupeDocument *window)
{
    // Call this once for each window: a second call would list it twice and run every connected
    // slot twice per signal. A window that is neither a file nor a grammar window goes into the
    // comparison list, so a new window type needs its own branch here.
    if (auto *file = qobject_cast<ReferenceDocument *>(window)) {
        fileDocuments_.append(file);
        connect(file, &ReferenceDocument::sigCreateResultsScript, this,
                &DocumentController::slotCreateResultsScriptRoute);
        connect(this, &DocumentController::sigScriptNameChanged, file, &ReferenceDocument::slotScriptNameChanged);
        connect(this, &DocumentController::sigGrammarOpened, file, &ReferenceDocument::slotGrammarOpened);
        connect(this, &DocumentController::sigGrammarDownloaded, file, &ReferenceDocument::slotGrammarDownloaded);
    } else if (auto *grammar = qobject_cast<GrammarDocument *>(window)) {
        grammarDocuments_.append(grammar);
    } else {
        diffDocuments_.append(window);
    }
    connect(window, &ByteloupeDocument::sigShowScriptEditor, this, &DocumentController::slotShowScriptEditor);
    connect(window, &ByteloupeDocument::sigOpenFile, this, &DocumentController::slotOpenFile);
    connect(window, &ByteloupeDocument::sigOpenUrls, this, &DocumentController::slotOpenUrls);
    connect(window, &ByteloupeDocument::sigNewGrammar, this, &DocumentController::slotNewGrammar);
    connect(window, &ByteloupeDocument::sigApplicationDelegate, this,
            &DocumentController::slotApplicationDelegateRoute);
    connect(window, &ByteloupeDocument::sigDocumentClosed, this, &DocumentController::slotDocumentClosed);
}

int DocumentController::documentCount() const
{
    // Each window is in exactly one list, so the sum counts none twice.
    return diffDocuments_.size() + grammarDocuments_.size() + fileDocuments_.size();
}

// ---------------------------------------------------------------- closing

bool DocumentController::closeAllDocuments()
{
    // A window that refuses to close ends the work on its own list only. If the second of three
    // grammar windows refuses, the third stays open too, but the file windows are still asked to
    // close; the result is false.
    bool allClosed = true;
    // Each list over a copy: closing removes the window from its list.
    auto closeList = [&](const QList<ByteloupeDocument *> &windows, bool markOpen) {
        for (ByteloupeDocument *window : windows) {
            // The path is read first because the window may be gone after close(). The open mark
            // is set only after a successful close, and comparison windows get none.
            const QString path = window->filePath();
            if (!window->close()) {
                allClosed = false;
                return;
            }
            if (markOpen && !path.isEmpty()) recentFiles_.setOpenMark(path, true);
        }
    };
    closeList(diffDocuments_, false);
    closeList(QList<ByteloupeDocument *>(grammarDocuments_.begin(), grammarDocuments_.end()), true);
    closeList(QList<ByteloupeDocument *>(fileDocuments_.begin(), fileDocuments_.end()), true);
    return allClosed;
}

void DocumentController::slotDocumentClosed(ByteloupeDocument *window)
{
    // A window without a path, such as a new one never saved, leaves no layout behind. The window
    // must be forgotten before the count is taken; otherwise the last one would still count itself
    // and sigAllDocumentsClosed would not be sent.
    const QString path = window->filePath();
    if (!path.isEmpty()) recentFiles_.windowClosed(path, window->saveGeometry(), window->saveState(0));
    forgetDocument(window);
    if (documentCount() == 0) Q_EMIT sigAllDocumentsClosed();
}

// The window is in the middle of its destruction: it is found by its address
// as a ByteloupeDocument, never cast down.
template <typename Window>
static int IndexOf(const QList<Window *> &windows, ByteloupeDocument *window)
{
    for (int i = 0; i < windows.size(); i++)
        if (static_cast<ByteloupeDocument *>(windows[i]) == window) return i;
    return -1;
}

void DocumentController::forgetDocument(ByteloupeDocument *window)
{
    int index = IndexOf(diffDocuments_, window);
    if (index >= 0) {
        diffDocuments_.removeAt(index);
        return;
    }
    if ((index = IndexOf(fileDocuments_, window)) >= 0) {
        fileDocuments_.removeAt(index);
        return;
    }
    if ((index = IndexOf(grammarDocuments_, window)) < 0) return;
    // The signal goes out while the grammar window is still listed, but the combos are refreshed
    // after its removal, so a refresh that asks for the open grammars no longer finds this one.
    Q_EMIT sigGrammarClosed(grammarDocuments_[index]->grammar());
    grammarDocuments_.removeAt(index);
    if (fileWindowGrammar.refreshGrammarCombo)
        for (ReferenceDocument *file : fileDocuments_) fileWindowGrammar.refreshGrammarCombo(file);
}

// ---------------------------------------------------------------- dropped files and downloads

void DocumentController::slotOpenUrls(const QList<QUrl> &urls, ByteloupeDocument *target)
{
    auto *targetGrammar = qobject_cast<GrammarDocument *>(target);
    auto *targetFile = qobject_cast<ReferenceDocument *>(target);
    for (const QUrl &url : urls) {
        if (!url.isLocalFile()) {
            download(url);
            continue;
        }
        // A file dropped on a grammar window is about to get that window's grammar, so no other is
        // suggested for it. A null window, whether failed or already open, ends the pairing for
        // this URL only; the rest are still handled.
        ByteloupeDocument *window = openFile(url.toLocalFile(), !targetGrammar);
        if (!window || !fileWindowGrammar.setGrammar) continue;
        auto *newGrammar = qobject_cast<GrammarDocument *>(window);
        auto *newFile = qobject_cast<ReferenceDocument *>(window);
        // Pairing works in both directions: a grammar dropped on a file window is applied to that
        // file, and a file dropped on a grammar window gets that grammar. Two files or two
        // grammars are simply both open.
        if (newGrammar && targetFile && newGrammar->grammar())
            fileWindowGrammar.setGrammar(targetFile, newGrammar->grammar());
        else if (newFile && targetGrammar && targetGrammar->grammar())
            fileWindowGrammar.setGrammar(newFile, targetGrammar->grammar());
    }
}

void DocumentController::download(const QUrl &url)
{
    DownloadManager::instance()->download(url, this, downloadFinished, downloadFailed);
}

QString DocumentController::downloadFolder() const
{
    return downloads_ ? downloads_->path() : QString();
}

// Turns the last part of the address into a single file name. "/a/b%2Fc" gives "b%2Fc", decoded
// "b/c" and then "b_c"; splitting after decoding would have given "c". "..%2Fx" becomes ".._x"
// and, without its leading dots, "_x". An address ending in a slash leaves nothing, so the name is
// "download". The limit counts UTF-8 bytes: 150 letters of two bytes each are cut to 100.
QString DocumentController::downloadFileName(const QUrl &url)
{
    // The last segment as sent, decoded afterwards, so an encoded slash is seen.
    const QString encoded = url.path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
    QString name = QUrl::fromPercentEncoding(encoded.toLatin1());
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    name.remove(QChar(0));
    for (QChar &c : name)
        if (c.category() == QChar::Other_Control) c = QLatin1Char('_');
    while (name.startsWith(QLatin1Char('.'))) name.remove(0, 1);
    // File names have a length limit in bytes.
    while (name.toUtf8().size() > 200) name.chop(1);
    return name.isEmpty() ? QStringLiteral("download") : name;
}

void DocumentController::downloadFinished(QObject *receiver, QNetworkReply *reply)
{
    auto *controller = qobject_cast<DocumentController *>(receiver);
    if (!controller) return;
    if (!controller->downloads_) {
        // Made by mkdtemp: readable by its owner only, under an unpredictable name.
        controller->downloads_.reset(new QTemporaryDir(QDir::temp().filePath(QStringLiteral("Byteloupe-XXXXXX"))));
    }
    if (!controller->downloads_->isValid()) {
        Asker::warning(controller, tr("Error writing file"),
                       tr("Error writing downloaded file to '%1': '%2'")
                           .arg(QDir::tempPath(), controller->downloads_->errorString()));
        // The folder is otherwise kept and shared by later downloads. Dropping a failed one lets
        // the next download try to make it again instead of meeting the same invalid object.
        controller->downloads_.reset();
        if (controller->documentCount() == 0) Q_EMIT controller->sigAllDocumentsClosed();
        return;
    }
    const QString destination = QDir(controller->downloads_->path()).filePath(downloadFileName(reply->url()));
    // Two addresses can give the same name in the shared folder, so an existing file is replaced
    // only after an explicit Yes; No is the default.
    bool write = true;
    if (QFileInfo::exists(destination) &&
        Asker::question(controller, tr("File already exists"),
                        tr("File '%1' already exists. Do you want to overwrite it?").arg(destination),
                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        write = false;
    if (write) {
        QString why;
        if (!DownloadManager::saveReply(reply, destination, &why)) {
            TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error writing downloaded file to '%s': '%s'",
                       destination.toUtf8().constData(), why.toUtf8().constData());
            Asker::warning(controller, tr("Error writing file"),
                           tr("Error writing downloaded file to '%1': '%2'").arg(destination, why));
        } else if (controller->openFile(destination, true)) {
            return;
        }
    }
    // Reached when the user declined, the write failed or openFile gave null. With no window open
    // the signal tells the application so, since no closing window will do it. If openFile only
    // raised an open window, the count is above zero and nothing is sent.
    if (controller->documentCount() == 0) Q_EMIT controller->sigAllDocumentsClosed();
}

void DocumentController::downloadFailed(QObject *receiver, QNetworkReply *reply)
{
    auto *controller = qobject_cast<DocumentController *>(receiver);
    if (!controller) return;
    Asker::warning(controller, tr("Error downloading file"),
                   tr("Failed to download '%1': '%2'").arg(reply->url().toString(), DownloadManager::errorText(reply)));
}

// ---------------------------------------------------------------- grammars

GrammarManager *DocumentController::grammarManager()
{
    // Every use of the manager should come through here, because the signals are connected on the
    // first call. Remembering the connected manager keeps later calls from connecting again, which
    // would show each download failure several times; a different instance is connected anew.
    GrammarManager *manager = GrammarManager::instance();
    if (connectedManager_ != manager) {
        connectedManager_ = manager;
        // Grammar windows read their grammars through the same engine manager.
        if (HGRAMMARMGR engine = GrammarManager::engineGrammarManager()) GrammarFolder::setEngineGrammarManager(engine);
        connect(manager, &GrammarManager::grammarDownloaded, this, &DocumentController::slotGrammarDownloaded);
        connect(manager, &GrammarManager::grammarDownloadFailedBecause, this,
                &DocumentController::slotGrammarDownloadFailedBecause);
    }
    return manager;
}

HFORMATSREADER DocumentController::installedGrammars()
{
    return grammarManager()->installedGrammars();
}

void DocumentController::fillDownloadMenu(QMenu *menu)
{
    grammarManager()->fillDownloadMenu(menu);
}

HSCRIPTCOLLECTION DocumentController::globalScriptCollection(SCRIPT_TYPE kind)
{
    return globalScripts ? globalScripts(kind) : nullptr;
}

void DocumentController::slotGrammarDownloaded(QString &)
{
    Q_EMIT sigGrammarDownloaded();
}

void DocumentController::slotGrammarDownloadFailedBecause(const QString &path, const QString &why)
{
    Asker::warning(this, tr("Download failed"), tr("The grammar '%1' couldn't be downloaded: %2").arg(path, why));
}

void DocumentController::slotGrammarChanged(QSharedPointer<DocumentDelegate> request)
{
    // Mapping again drops the results a window script may walk.
    const QString key = QStringLiteral("grammar changed %1").arg(quintptr(request ? request->sender : nullptr));
    // The key contains the sender's address, so changes in different grammar windows are kept
    // apart. When the work is put off, the lambda later runs this slot again from the top, and all
    // the checks below are made at that time.
    if (ScriptRunWatch::deferWhileRunning(this, key, [this, request] { slotGrammarChanged(request); })) return;
    auto *sender = request ? qobject_cast<GrammarDocument *>(request->sender) : nullptr;
    if (!sender || !sender->grammar() || !fileWindowGrammar.grammarModified) return;
    // Only the files that use this very grammar parse again; another grammar
    // of the same name is another grammar.
    for (ReferenceDocument *file : fileDocuments_)
        if (AppliedGrammar(file) == sender->grammar()) fileWindowGrammar.grammarModified(file);
}

void DocumentController::slotNewGrammar()
{
    newGrammarDocument(QString())->bringToFront();
}

void DocumentController::slotOpenFile(const QString &path)
{
    openFile(path, true);
}

// ---------------------------------------------------------------- scripts and routed requests

void DocumentController::slotGrammarAddScript(const QString &name, HSCRIPT script)
{
    for (GrammarDocument *window : grammarDocuments_) {
        HGRAMMAR grammar = window->grammar();
        // The script goes to every open grammar of this name, not just the first: a success lets
        // the loop go on, and the first failure, already reported by succeeded, ends it.
        if (grammar && GrammarName(grammar) == name && !succeeded(GrammarAddScript(grammar, script))) return;
    }
}

void DocumentController::slotGrammarRemoveScript(const QString &name, HSCRIPT script)
{
    for (GrammarDocument *window : grammarDocuments_) {
        HGRAMMAR grammar = window->grammar();
        if (!grammar) continue;
        HSTRING grammarName = nullptr;
        // A failed name query ends the whole loop, while a grammar that has no name is merely
        // passed over.
        if (!succeeded(GrammarQueryName(grammar, &grammarName))) return;
        if (!grammarName || QString(QKorvanithString(grammarName)) != name) continue;
        if (!succeeded(GrammarRemoveScript(grammar, script))) return;
    }
}

void DocumentController::slotProcResultsScriptAdded(HGRAMMAR grammar, HSCRIPT script)
{
    if (!grammar) return;
    const QString name = GrammarName(grammar);
    for (ReferenceDocument *file : fileDocuments_) {
        HGRAMMAR applied = AppliedGrammar(file);
        // Grammars are matched by name here, not by handle as in slotGrammarChanged, and only the
        // first matching file window gets the script.
        if (applied && GrammarName(applied) == name) {
            file->slotProcResultsScriptAdded(script);
            return;
        }
    }
}

void DocumentController::slotCreateResultsScriptRoute(HGRAMMAR grammar)
{
    Q_EMIT sigCreateResultsScript(grammar);
}

void DocumentController::slotScriptNameChanged(HSCRIPT script, const QString &name)
{
    Q_EMIT sigScriptNameChanged(script, name);
}

void DocumentController::slotShowScriptEditor()
{
    Q_EMIT sigShowScriptEditor();
}

void DocumentController::slotRequestGrammarsScriptCollection()
{
    QMap<HGRAMMAR, SCRIPT_COLLECTION_ARRAY> collections;
    for (GrammarDocument *window : grammarDocuments_) {
        HGRAMMAR grammar = window->grammar();
        // A handle already in the map is skipped, since inserting it again would replace the first
        // array and lose the only pointer for freeing it.
        if (!grammar || collections.contains(grammar)) continue;
        SCRIPT_COLLECTION_ARRAY scripts = {};
        if (succeeded(GrammarQueryScriptCollections(grammar, &scripts)))
            collections.insert(grammar, scripts);
        else
            MemoryFree(scripts.items);
    }
    // The arrays are freed as soon as the signal returns, so receivers must be connected directly
    // and copy what they want to keep; a queued receiver would read freed memory.
    Q_EMIT sigGrammarsScriptCollection(collections);
    // The arrays are ours; the collections in them are the grammars'.
    for (const SCRIPT_COLLECTION_ARRAY &scripts : collections) MemoryFree(scripts.items);
}

void DocumentController::slotApplicationDelegateRoute(QSharedPointer<DocumentDelegate> request)
{
    // A changed grammar is the controller's own business.
    if (request && request->kind == DocumentDelegate::GrammarChanged) {
        slotGrammarChanged(request);
        return;
    }
    Q_EMIT sigApplicationDelegate(request);
}

// ---------------------------------------------------------------- menus and recent files

void DocumentController::addRecentFile(const QString &path)
{
    recentFiles_.add(path);
}

void DocumentController::clearRecentFiles()
{
    recentFiles_.clear();
}

void DocumentController::slotMenuFileOpenRecentClear()
{
    clearRecentFiles();
}

void DocumentController::fillRecentFilesMenu(QMenu *menu)
{
    menu->clear();
    const QList<RecentFiles::Entry *> &entries = recentFiles_.entries();
    if (entries.isEmpty()) {
        menu->addAction(tr("no recent files"))->setEnabled(false);
        return;
    }
    for (const RecentFiles::Entry *entry : entries) {
        // The action's text is the path itself, and slotOpenRecentFileTriggered opens exactly that
        // text. To show a shortened name, the full path would have to be stored elsewhere, for
        // instance in the action's data.
        QAction *action = menu->addAction(entry->path);
        connect(action, &QAction::triggered, this, &DocumentController::slotOpenRecentFileTriggered);
    }
    menu->addSeparator();
    connect(menu->addAction(tr("Clear")), &QAction::triggered, this,
            &DocumentController::slotMenuFileOpenRecentClear);
}

void DocumentController::slotOpenRecentFileTriggered()
{
    if (auto *action = qobject_cast<QAction *>(sender())) slotOpenFile(action->text());
}

QList<QAction *> DocumentController::windowMenuActions(ByteloupeDocument *current)
{
    // The actions of the previous Window menu are replaced; a menu that
    // still lists them is rebuilt before it shows again.
    qDeleteAll(windowActions_);
    windowActions_.clear();
    QList<ByteloupeDocument *> windows(grammarDocuments_.begin(), grammarDocuments_.end());
    windows.append(QList<ByteloupeDocument *>(fileDocuments_.begin(), fileDocuments_.end()));
    windows.append(diffDocuments_);
    for (ByteloupeDocument *window : windows) {
        auto *action = new QAction(window->displayName(), this);
        // The window is stored as a QObject pointer, the type slotActivateDocument reads back
        // before casting it to a document. Only the current window's action is checkable, so the
        // others show no check mark.
        action->setData(QVariant::fromValue(static_cast<QObject *>(window)));
        connect(action, &QAction::triggered, this, &DocumentController::slotActivateDocument);
        if (window == current) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        windowActions_.append(action);
    }
    // The controller keeps ownership of these actions, and the next call deletes them, so a caller
    // must not delete them or hold on to them beyond that.
    return windowActions_;
}

void DocumentController::slotActivateDocument()
{
    auto *action = qobject_cast<QAction *>(sender());
    if (!action) return;
    if (auto *window = qobject_cast<ByteloupeDocument *>(action->data().value<QObject *>())) window->bringToFront();
}
