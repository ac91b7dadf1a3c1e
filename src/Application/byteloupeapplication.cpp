#include "byteloupeapplication.h"

#include <limits.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <poll.h>

#include <cstdlib>

#include <openssl/crypto.h>

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include "AboutPanel.h"
#include "Asker.h"
#include "ByteloupePreferences.h"
#include "FirstRunWindow.h"
#include "GrammarDocument.h"
#include "GrammarFolder.h"
#include "LeftBehind.h"
#include "PreferencesDialog.h"
#include "ScriptEditor.h"
#include "ScriptManager.h"
#include "ScriptRunWatch.h"
#include "WelcomeWindow.h"
#include "WindowPlacement.h"
#include "diffdocument.h"
#include "fileutil.h"
#include "grammarmanager.h"
#include "koscript.h"
#include "korenv.h"
#include "rc.h"
#include "referencedocument.h"
#include "trace.h"

static const char TRACE_MODULE[] = "src/Application/byteloupeapplication";

const char ByteloupeApplication::organizationNameText[] = "Korvanith";
const char ByteloupeApplication::organizationDomainText[] = "korvanith.example";
const char ByteloupeApplication::applicationNameText[] = "Byteloupe";

std::function<void(ByteloupeApplication *)> ByteloupeApplication::startHook;

namespace {

// The process-wide script environments: Lua, Python, binary templates. They
// outlive the application object and go when the program ends.
HSCRIPTENGINE_MODULE scriptEnvironments[3] = {nullptr, nullptr, nullptr};

void ReleaseScriptEnvironments()
{
    for (int k = 2; k >= 0; k--) {
        if (scriptEnvironments[k] && ScriptEngineModuleDestroy(scriptEnvironments[k]) != RC_SUCCESS)
            REPORT_DESTROY("script environment", "ScriptEngineModuleDestroy");
        scriptEnvironments[k] = nullptr;
    }
}

bool succeeded(RC rc)
{
    if (rc == RC_SUCCESS) return true;
    REPORT_RC(rc);
    return false;
}

QString InstanceKey()
{
    return QString::fromLatin1(ByteloupeApplication::organizationNameText) + QLatin1Char('_') +
           QString::fromLatin1(ByteloupeApplication::applicationNameText);
}

// The user's own runtime folder (XDG_RUNTIME_DIR, which Qt checks to be the
// user's and private; else a private folder Qt makes in the temporary folder).
QString RuntimeFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::tempPath();
    return folder;
}

const int messageWaitMilliseconds = 1000;
// How long the end of the program gives the workers of closed windows that
// were asked to stop (a mapping stops within milliseconds unless a script
// ignores the request).
const int leftBehindQuitMilliseconds = 500;

// A message from a later instance is one argument: a file path of at most the
// system's path length, or a link or an option of at most this many bytes.
// Larger ones are dropped unread, so that no sender fills the memory or a box.
const int messageByteLimit = 1024 * 1024;
// What the local socket holds unread at most; a sender waits for the rest.
const qint64 socketBufferBytes = 64 * 1024;
// The connections served at once. Beyond them a connection that has sent
// nothing gives its place to a new one, or the new one waits in the server's
// queue, which is bounded too (beyond it the system holds senders back): a
// flood never uses up the files of the process (with none left an accept
// fails, and the toolkit closes the server).
const int servedConnectionLimit = 16;
// The connections being read are looked at this often. A look that finds a
// message unfinished while the system holds nothing more for it counts
// against the sender; after this many such looks the connection is dropped.
// The looks run only while the program is free to read, so the time it spent
// busy (opening a large grammar, say) never counts against a sender.
const int silenceCheckMilliseconds = 1000;
const int silentChecksLimit = 10;
// How often the server is looked at; one that stopped listens again.
const int listenCheckMilliseconds = 1000;
// How long a later instance tries to reach a running one that is about to
// listen (it has just started, or listens again).
const int connectRetryMilliseconds = 2000;
// The arguments listed at most when a hand-over failed.
const int listedArgumentLimit = 10;

bool IsLinkOrOption(const QString &argument)
{
    return argument.startsWith(QLatin1String("grammar:")) || argument.startsWith(QLatin1String("ostravelitscript:")) ||
           argument.startsWith(QLatin1Char('-'));
}

// Why a hand-over failed, in the user's words where the toolkit's are its own
// ("Invalid name" for a socket that is not there).
QString SocketReason(const QLocalSocket &socket)
{
    switch (socket.error()) {
    case QLocalSocket::ServerNotFoundError:
    case QLocalSocket::ConnectionRefusedError:
        return ByteloupeApplication::tr("it does not listen for other starts");
    case QLocalSocket::SocketTimeoutError:
        return ByteloupeApplication::tr("it did not answer in time");
    case QLocalSocket::PeerClosedError:
        return ByteloupeApplication::tr("it closed the connection");
    default: {
        const QString text = socket.errorString();
        const int colon = text.lastIndexOf(QLatin1String(": "));
        return colon >= 0 ? text.mid(colon + 2) : text;
    }
    }
}

// Whether the system holds bytes or the end of the stream for the connection
// that the toolkit has not read yet.
bool SystemHoldsInput(const QLocalSocket &socket)
{
    const int descriptor = int(socket.socketDescriptor());
    if (descriptor < 0) return false;
    struct pollfd ready = {descriptor, POLLIN, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

RC TraceToStandardError(void *, const char *format, va_list arguments)
{
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    return RC_SUCCESS;
}

// A path fit for a message box: a long one keeps its beginning and its end.
QString ElidedPath(const QString &path)
{
    const int shown = 160;
    if (path.size() <= shown) return path;
    return path.left(shown / 2) + QChar(0x2026) + path.right(shown / 2 - 1);
}

}  // namespace

// ---------------------------------------------------------------- program entry

int ByteloupeApplication::run(int &argc, char **argv)
{
    // Before any thread starts: a script that writes into a pipe whose reader
    // has gone gets EPIPE rather than ending the program and every window.
    (void)EnvIgnoreBrokenPipes();  // traces its own failure
    // Without OpenSSL's clean-up at exit: it deletes the keys of its
    // per-thread state while the network manager's thread, whose end
    // QThread::wait() has already reported, may still be leaving and freeing
    // that state through them. The process's end frees it all.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    QCoreApplication::setApplicationName(QString::fromLatin1(applicationNameText));
    QCoreApplication::setOrganizationName(QString::fromLatin1(organizationNameText));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(organizationDomainText));
    int code = 0;
    bool workersEnded = true;
    // The trace ends last: the application's own members, the workers left
    // behind, the report about them and the script environments may all
    // still write it after the application object is gone. The program holds
    // a reference of its own until then.
    bool traceHeld = false;
    {
        ByteloupeApplication application(argc, argv);
        if (application.traceStarted) {
            const TRACE_PARAMS unused = {nullptr, TRACE_FATAL, nullptr, nullptr};  // the trace runs already
            traceHeld = TraceInit(nullptr, &unused) == RC_SUCCESS;
        }
        if (application.anotherInstanceRunning()) {
            // Arguments the running instance did not take are said, never
            // dropped in silence.
            const QString failure = application.handOverError();
            if (!failure.isEmpty()) {
                fprintf(stderr, "%s\n", failure.toLocal8Bit().constData());
                Asker::critical(nullptr, tr("Byteloupe"), failure);
            }
            code = failure.isEmpty() ? 0 : 1;
        } else if (!application.startupError().isEmpty()) {
            // A program that could not start says so and ends, rather than
            // running on without a window.
            fprintf(stderr, "Byteloupe could not start: %s\n", application.startupError().toLocal8Bit().constData());
            Asker::critical(nullptr, tr("Byteloupe"), tr("Byteloupe could not start: %1").arg(application.startupError()));
            code = 1;
        } else {
            code = application.exec();
        }
        workersEnded = WaitForLeftBehind(leftBehindQuitMilliseconds);
    }
    if (!workersEnded) {
        // A worker of a closed window still runs a script that ignored the
        // stop. Its thread, the interpreters, the trace and everything static
        // stay as they are: the program ends without tearing them down under
        // it (each trace line is flushed as it is written).
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "%d worker(s) still running at the end; leaving without them",
                   LeftBehindRunning());
        fflush(stdout);
        fflush(stderr);
        std::_Exit(code);
    }
    ReleaseScriptEnvironments();
    if (traceHeld) TraceExit(nullptr);
    return code;
}

// ---------------------------------------------------------------- construction

namespace {

// The controller makes comparison windows and reaches the file windows'
// grammars through these, so that its own tests can stand in for them.
void InstallDocumentKinds()
{
    DocumentController::diffDocumentFactory = [] { return new DiffDocument(nullptr); };
    DocumentController::FileWindowGrammar &grammar = DocumentController::fileWindowGrammar;
    grammar.grammar = [](ReferenceDocument *window) { return window->grammar(); };
    grammar.setGrammar = [](ReferenceDocument *window, HGRAMMAR applied) { window->setGrammar(applied); };
    grammar.grammarModified = [](ReferenceDocument *window) { window->grammarModified(); };
    grammar.refreshGrammarCombo = [](ReferenceDocument *window) { window->refreshGrammarCombo(); };
    grammar.suggestGrammars = [](ReferenceDocument *window) { window->suggestGrammars(); };
}

}  // namespace

ByteloupeApplication::ByteloupeApplication(int &argc, char **argv)
    : QApplication(argc, argv), applicationIcon(QStringLiteral(":/Images/Byteloupe_512x512.png"))
{
    // QApplication hands the user's locale to the C library, whose number
    // texts the engine reads and writes in files: a grammar's "1.5" must not
    // read as 1, nor a save write "1,5", where the decimal sign is a comma.
    setlocale(LC_NUMERIC, "C");
    DocumentServices::setCurrent(&controller);
    InstallDocumentKinds();
    DocumentController::globalScripts = [this](SCRIPT_TYPE kind) {
        return scriptEditorWindow()->globalScriptCollection(kind);
    };
    if (startHook) startHook(this);
    // The lock first: a later start leaves the running instance's trace file
    // alone (opening it would replace it under the running instance).
    const bool lockTaken = takeLock();
    if (!startTrace()) return;
    if (!lockTaken)
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error taking the single-instance lock '%s'",
                   lockFilePath().toUtf8().constData());
    if (anotherInstance) {
        forwardArguments(arguments().mid(1));
        return;
    }
    createLocalServer();
    setWindowIcon(applicationIcon);

    if (!setUpCodePages() || !createScriptEnvironments()) return;

    setQuitOnLastWindowClosed(false);
    QDesktopServices::setUrlHandler(QStringLiteral("grammar"), this, "handleGrammarUrl");
    QDesktopServices::setUrlHandler(QStringLiteral("script"), this, "handleScriptUrl");

    // The grammar folder and the catalogue; grammar windows read through the
    // same engine grammar manager.
    GrammarManager::instance();
    if (HGRAMMARMGR engine = GrammarManager::engineGrammarManager()) GrammarFolder::setEngineGrammarManager(engine);

    const QStringList commandLine = arguments().mid(1);
    if (commandLine.isEmpty()) {
        interactive = true;
        showStartWindow();
    } else {
        for (const QString &argument : commandLine) handleArgument(argument);
        if (openQueuedFiles() || createdDocument) {
            interactive = true;
        } else if (linkDownloads == 0) {
            // Nothing opened and nothing to wait for (options, missing
            // files): the run goes on as an ordinary session.
            interactive = true;
            showStartWindow();
        }
    }
    if (interactive) connectInteractive();
}

bool ByteloupeApplication::startTrace()
{
    // The trace file is made safely by the trace itself (owner-only, never
    // through a link planted at its path).
    QByteArray path("/tmp/Byteloupe.trc");
    HSTRING folder = nullptr, name = nullptr;
    if (EnvQueryTempDirectory(&folder) == RC_SUCCESS && StringCreateFromUtf8String(&name, nullptr, "Byteloupe.trc") ==
                                                              RC_SUCCESS &&
        FileAppendPathComponent(folder, name) == RC_SUCCESS) {
        const char *text = nullptr;
        if (StringQueryUTF8String(folder, &text) == RC_SUCCESS && text) path = text;
    }
    if (folder) StringDestroy(folder);
    if (name) StringDestroy(name);
    // A later start, which only hands its arguments over, traces to standard
    // error: the file is the running instance's.
    const TRACE_PARAMS params = anotherInstance
                                    ? TRACE_PARAMS{nullptr, TRACE_INFO, TraceToStandardError, nullptr}
                                    : TRACE_PARAMS{path.constData(), TRACE_INFO, nullptr, nullptr};
    RC rc = TraceInit(nullptr, &params);
    if (rc != RC_SUCCESS) {
        startupFailure = tr("The trace '%1' could not be started.").arg(QString::fromUtf8(path));
        REPORT_RC(rc);
        return false;
    }
    traceStarted = true;
    if (TraceSetFlush(nullptr, true) != RC_SUCCESS) TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Trace not flushed");
    return true;
}

QString ByteloupeApplication::lockFilePath()
{
    return QDir(RuntimeFolder()).absoluteFilePath(InstanceKey() + QStringLiteral("_lock_file"));
}

QString ByteloupeApplication::localServerPath()
{
    return QDir(RuntimeFolder()).absoluteFilePath(InstanceKey() + QStringLiteral("_local_server"));
}

bool ByteloupeApplication::takeLock()
{
    lockFile.reset(new QLockFile(lockFilePath()));
    // A lock left by an instance that ended abnormally is taken over.
    anotherInstance = !lockFile->tryLock(0);
    if (anotherInstance && lockFile->error() != QLockFile::LockFailedError) {
        // No lock can be made at all (an unwritable runtime folder): run alone
        // rather than hand the arguments to nobody.
        anotherInstance = false;
        return false;
    }
    return true;
}

void ByteloupeApplication::createLocalServer()
{
    localServer = new QLocalServer(this);
    connect(localServer, &QLocalServer::newConnection, this, &ByteloupeApplication::receiveMessage);
    connect(this, &ByteloupeApplication::messageAvailable, this, &ByteloupeApplication::processMessage);
    // Only its owner may connect.
    localServer->setSocketOptions(QLocalServer::UserAccessOption);
    listenLocalServer();
    // An accept that fails closes the server and removes its socket, and the
    // toolkit tells nobody: the server is looked at now and then.
    auto *listenCheck = new QTimer(this);
    connect(listenCheck, &QTimer::timeout, this, &ByteloupeApplication::listenLocalServer);
    listenCheck->start(listenCheckMilliseconds);
    auto *silenceCheck = new QTimer(this);
    connect(silenceCheck, &QTimer::timeout, this, &ByteloupeApplication::dropSilentSenders);
    silenceCheck->start(silenceCheckMilliseconds);
}

void ByteloupeApplication::listenLocalServer()
{
    // After a failed accept the server still counts as listening, but its
    // socket is closed and removed.
    const bool socketThere = QFileInfo::exists(localServerPath());
    if (localServer->isListening() && socketThere) return;
    if (serverListening)
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Local server stopped (%s); listening again",
                   localServer->errorString().toUtf8().constData());
    serverListening = false;
    localServer->close();
    // A socket left by an instance that ended abnormally is removed (the lock
    // says no other instance listens on it).
    QLocalServer::removeServer(localServerPath());
    if (localServer->listen(localServerPath())) {
        serverListening = true;
        listenFailureTraced = false;
        return;
    }
    // Traced once until it listens; it is tried again at the next look.
    if (!listenFailureTraced)
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error listening to local server (for single app instance)");
    listenFailureTraced = true;
}

bool ByteloupeApplication::setUpCodePages()
{
    const QString data = QDir(QStandardPaths::writableLocation(QStandardPaths::DataLocation)).absolutePath();
    const QByteArray folder = QDir::toNativeSeparators(data).toUtf8();
    if (!succeeded(StringInitICU(&icuSetup, folder.constData(), nullptr))) {
        icuSetup = nullptr;
        startupFailure = tr("The code pages could not be set up in '%1'.").arg(data);
        return false;
    }
    return true;
}

bool ByteloupeApplication::createScriptEnvironments()
{
    // The program's own file, not argv[0], names the folder of BinTemp.zip:
    // a start through PATH gives no folder in argv[0].
    HSTRING programPath = nullptr, folder = nullptr, name = nullptr;
    bool created = succeeded(StringCreateFromUtf8String(&programPath, nullptr,
                                                        applicationFilePath().toUtf8().constData())) &&
                   succeeded(FileSplitPath(&folder, &name, programPath));
    if (!created) startupFailure = tr("The program folder could not be found.");
    const SCRIPT_ENGINE_TYPE kinds[3] = {SCRIPT_ENGINE_LUA, SCRIPT_ENGINE_PYTHON, SCRIPT_ENGINE_BINARY_TEMPLATE};
    QElapsedTimer clock;
    clock.start();
    for (int k = 0; created && k < 3; k++) {
        if (scriptEnvironments[k]) continue;  // a second application object in one process
        created = succeeded(
            ScriptEngineModuleCreate(&scriptEnvironments[k], SCRIPT_ENGINE_MODULE_MODE_OWN, kinds[k], nullptr, folder));
        if (!created) {
            scriptEnvironments[k] = nullptr;
            startupFailure = tr("The script environment %1 could not be created.").arg(int(kinds[k]));
        }
    }
    if (created) TraceInfo(nullptr, TRACE_MODULE, __LINE__, "Script environments ready in %lld ms", (long long)clock.elapsed());
    HSTRING strings[] = {programPath, folder, name};
    for (HSTRING string : strings)
        if (string && StringDestroy(string) != RC_SUCCESS) REPORT_DESTROY("program path", "StringDestroy");
    return created;
}

void ByteloupeApplication::connectInteractive()
{
    connect(&controller, &DocumentController::sigAllDocumentsClosed, this,
            &ByteloupeApplication::slotAllDocumentsClosed);
    connect(&controller, &DocumentController::sigShowScriptEditor, this, &ByteloupeApplication::slotShowScriptEditor);
    connect(&controller, &DocumentController::sigApplicationDelegate, this,
            &ByteloupeApplication::slotApplicationDelegate);
    // The controller connects itself to the grammar manager at its first use.
    GrammarManager *manager = controller.grammarManager();
    connect(manager, &GrammarManager::grammarDownloaded, this, &ByteloupeApplication::slotGrammarDownloaded);
    connect(manager, &GrammarManager::grammarDownloadFailed, this, &ByteloupeApplication::slotGrammarDownloadFailed);
}

// ---------------------------------------------------------------- destruction

ByteloupeApplication::~ByteloupeApplication()
{
    DocumentController::globalScripts = nullptr;
    delete scriptEditor;
    ByteloupePreferences::sync();
    GrammarFolder::setEngineGrammarManager(nullptr);
    GrammarManager::destroyInstance();
    delete trayIcon;
    delete aboutPanel;
    delete firstRunWindow;
    delete welcomeWindow;
    delete preferencesDialog;
    if (icuSetup && StringExitICU(icuSetup) != RC_SUCCESS) REPORT_DESTROY("code pages", "StringExitICU");
    if (lockFile) lockFile.reset();
    openQueue.clear();
    if (traceStarted) TraceExit(nullptr);
    if (DocumentServices::current() == &controller) DocumentServices::setCurrent(nullptr);
}

// ---------------------------------------------------------------- single instance

void ByteloupeApplication::forwardArguments(const QStringList &arguments)
{
    QStringList notHandedOver;
    QString why;
    bool retry = true;
    for (const QString &argument : arguments) {
        const QString message = IsLinkOrOption(argument) ? argument : QFileInfo(argument).absoluteFilePath();
        QString failure;
        if (sendMessage(message, retry, &failure)) continue;
        if (notHandedOver.isEmpty()) why = failure;
        notHandedOver << message;
        // A running instance that could not be reached is not waited for again.
        retry = false;
    }
    if (notHandedOver.isEmpty()) return;
    QStringList shown;
    for (int k = 0; k < notHandedOver.size() && k < listedArgumentLimit; k++) shown << ElidedPath(notHandedOver[k]);
    if (notHandedOver.size() > listedArgumentLimit)
        shown << tr("and %1 more").arg(notHandedOver.size() - listedArgumentLimit);
    handOverFailure =
        tr("Byteloupe is already running but did not take these (%1):\n%2").arg(why, shown.join(QLatin1Char('\n')));
}

bool ByteloupeApplication::sendMessage(const QString &message, bool retry, QString *why)
{
    QLocalSocket socket;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        socket.connectToServer(localServerPath(), QIODevice::WriteOnly);
        if (socket.waitForConnected(messageWaitMilliseconds)) break;
        if (!retry || clock.elapsed() >= connectRetryMilliseconds) {
            *why = SocketReason(socket);
            TraceFatal(nullptr, TRACE_MODULE, __LINE__, "No running instance took '%s'", message.toUtf8().constData());
            return false;
        }
        socket.abort();
        QThread::msleep(100);
    }
    socket.write(message.toUtf8());
    // Up to a second without progress; a running instance that closed the
    // connection unread makes the write fail.
    qint64 left = socket.bytesToWrite();
    while (left > 0 && socket.waitForBytesWritten(messageWaitMilliseconds)) left = socket.bytesToWrite();
    if (left > 0 || socket.state() != QLocalSocket::ConnectedState) {
        *why = SocketReason(socket);
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "The running instance did not take '%s'",
                   message.toUtf8().constData());
        socket.abort();
        return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(messageWaitMilliseconds);
    return true;
}

void ByteloupeApplication::receiveMessage()
{
    while (localServer->hasPendingConnections()) {
        // A full house leaves the newcomers queued in the server; they are
        // taken as places come free.
        if (served.size() >= servedConnectionLimit && !dropSilentConnection()) return;
        QLocalSocket *socket = localServer->nextPendingConnection();
        // A message is everything the sender wrote before it closed the
        // connection; it is taken piece by piece as it arrives.
        socket->setReadBufferSize(socketBufferBytes);
        served.append(socket);
        incoming.insert(socket, Incoming());
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { messageReceived(socket); });
        // A connection that waited in the queue may have brought its bytes,
        // or all of its message, already.
        if (socket->state() == QLocalSocket::UnconnectedState)
            messageReceived(socket);
        else if (socket->bytesAvailable() > 0)
            readMessage(socket);
    }
}

void ByteloupeApplication::dropSilentSenders()
{
    const QList<QLocalSocket *> looked = served;
    for (QLocalSocket *socket : looked) {
        auto found = incoming.find(socket);
        if (found == incoming.end()) continue;  // ended while an earlier one was dropped
        // What the system or the toolkit holds is read at the next turn of
        // the loop: the sender is not silent, the program was busy.
        if (socket->bytesAvailable() > 0 || SystemHoldsInput(*socket)) continue;
        if (++found.value().silentChecks < silentChecksLimit) continue;
        TraceFatal(nullptr, TRACE_MODULE, __LINE__,
                   "Dropped a connection from another instance that did not finish its message in %d s (%d byte(s) "
                   "came)",
                   silentChecksLimit * silenceCheckMilliseconds / 1000, int(found.value().bytes.size()));
        dropConnection(socket);
    }
}

bool ByteloupeApplication::dropSilentConnection()
{
    for (QLocalSocket *socket : served) {
        if (!incoming.value(socket).bytes.isEmpty() || socket->bytesAvailable() > 0 || SystemHoldsInput(*socket))
            continue;
        dropConnection(socket);
        return true;
    }
    return false;
}

void ByteloupeApplication::dropConnection(QLocalSocket *socket)
{
    // Forgotten first: the abort reports the disconnection at once.
    incoming.remove(socket);
    served.removeOne(socket);
    socket->abort();
    socket->deleteLater();
    takeQueuedConnections();
}

void ByteloupeApplication::takeQueuedConnections()
{
    // Later, from the loop: the place may have come free inside a socket's
    // own signal, or while connections are being taken.
    if (localServer->hasPendingConnections())
        QMetaObject::invokeMethod(this, &ByteloupeApplication::receiveMessage, Qt::QueuedConnection);
}

void ByteloupeApplication::readMessage(QLocalSocket *socket)
{
    auto found = incoming.find(socket);
    if (found == incoming.end()) return;
    QByteArray &bytes = found.value().bytes;
    // One byte past the limit is enough to know the message is too large.
    bytes += socket->read(messageByteLimit + 1 - bytes.size());
    if (bytes.size() <= messageByteLimit) return;
    TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Dropped a message of more than %d bytes from another instance",
               messageByteLimit);
    dropConnection(socket);
}

void ByteloupeApplication::messageReceived(QLocalSocket *socket)
{
    readMessage(socket);
    if (!incoming.contains(socket)) return;
    QByteArray bytes = incoming.take(socket).bytes;
    served.removeOne(socket);
    socket->deleteLater();
    takeQueuedConnections();
    const int end = bytes.indexOf('\0');
    if (end >= 0) bytes.truncate(end);
    if (bytes.isEmpty()) return;
    const QString message = QString::fromUtf8(bytes);
    if (!IsLinkOrOption(message) && bytes.size() >= PATH_MAX) {
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Dropped a path of %d bytes from another instance, longer than %d",
                   bytes.size(), PATH_MAX - 1);
        return;
    }
    Q_EMIT messageAvailable(message);
}

void ByteloupeApplication::processMessage(const QString &message)
{
    // What a second start hands over opens once the window script has ended.
    if (ScriptRunWatch::deferWhileRunning(this, QStringLiteral("hand-over ") + message,
                                          [this, message] { processMessage(message); }))
        return;
    handleArgument(message);
    openQueuedFiles();
}

// ---------------------------------------------------------------- command line

void ByteloupeApplication::handleArgument(const QString &argument)
{
    if (argument.startsWith(QLatin1String("grammar:"))) {
        handleGrammarUrl(QUrl(argument, QUrl::TolerantMode));
    } else if (argument.startsWith(QLatin1String("ostravelitscript:"))) {
        handleScriptUrl(QUrl(argument, QUrl::TolerantMode));
    } else if (argument.startsWith(QLatin1Char('-'))) {
        if (argument.startsWith(QLatin1String("-creategrammar"))) {
            controller.newGrammarDocument(QString())->bringToFront();
            createdDocument = true;
        }
    } else if (QFileInfo::exists(argument)) {
        openQueue.append(argument);
    } else {
        Asker::warning(nullptr, tr("Error opening file"),
                       tr("Passed file '%1' doesn't exist").arg(ElidedPath(argument)));
    }
}

bool ByteloupeApplication::openQueuedFiles()
{
    bool opened = false;
    const QStringList queue = openQueue;
    openQueue.clear();
    for (const QString &path : queue) {
        // Only a regular file has bytes to show. A pipe or a device would fail
        // in the window, which says so as well: one box is enough.
        if (!QFileInfo(path).isFile()) {
            Asker::warning(nullptr, tr("Error opening file"), tr("File '%1' can't be opened").arg(ElidedPath(path)));
            continue;
        }
        const bool wasOpen = controller.isOpen(path);
        if (controller.openFile(path, true)) {
            opened = true;
        } else if (!wasOpen && !controller.failureShown()) {
            Asker::warning(nullptr, tr("Error opening file"), tr("File '%1' can't be opened").arg(ElidedPath(path)));
        }
    }
    return opened;
}

// ---------------------------------------------------------------- links

void ByteloupeApplication::handleGrammarUrl(const QUrl &url)
{
    GrammarManager *manager = GrammarManager::instance();
    connect(manager, &GrammarManager::grammarDownloaded, this, &ByteloupeApplication::slotDownloadedGrammar,
            Qt::UniqueConnection);
    connect(manager, &GrammarManager::grammarDownloadFailedBecause, this,
            &ByteloupeApplication::slotLinkDownloadFailed, Qt::UniqueConnection);
    connect(manager, &GrammarManager::grammarDownloadDeclined, this, &ByteloupeApplication::slotLinkDownloadDeclined,
            Qt::UniqueConnection);
    QUrl address(url);
    address.setScheme(QStringLiteral("https"));
    linkDownloads++;
    manager->downloadGrammarSlot(address);
}

void ByteloupeApplication::handleScriptUrl(const QUrl &url)
{
    ScriptManager *manager = ScriptManager::instance();
    connect(manager, &ScriptManager::downloadedScript, this, &ByteloupeApplication::slotDownloadedScript,
            Qt::UniqueConnection);
    connect(manager, &ScriptManager::scriptDownloadFailed, this, &ByteloupeApplication::slotScriptDownloadFailed,
            Qt::UniqueConnection);
    connect(manager, &ScriptManager::scriptDownloadDeclined, this, &ByteloupeApplication::slotLinkDownloadDeclined,
            Qt::UniqueConnection);
    QUrl address(url);
    address.setScheme(QStringLiteral("https"));
    linkDownloads++;
    manager->downloadScript(address);
}

void ByteloupeApplication::slotDownloadedScript(const QString &path)
{
    linkDownloads = qMax(0, linkDownloads - 1);
    scriptEditorWindow()->slotScriptAdded(path);
    Q_EMIT scriptAdded(path);
    showTrayMessage(tr("Download succeeded"), tr("Downloaded script to ") + path);
    if (!interactive) {
        fprintf(stdout, "Downloaded script to %s\n", path.toUtf8().constData());
        fflush(stdout);
        QTimer::singleShot(3000, this, &ByteloupeApplication::exitApplication);
    }
}

void ByteloupeApplication::slotScriptDownloadFailed(const QString &url, const QString &why)
{
    linkDownloads = qMax(0, linkDownloads - 1);
    if (interactive) return;  // the script manager shows it
    fprintf(stderr, "Script couldn't be downloaded from %s: %s\n", url.toUtf8().constData(),
            why.toUtf8().constData());
    quitting = true;
    exit(1);
}

void ByteloupeApplication::slotLinkDownloadDeclined(const QString &address)
{
    linkDownloads = qMax(0, linkDownloads - 1);
    if (interactive || linkDownloads > 0) return;
    // The user kept the existing file: a run that only downloaded has
    // nothing left to do.
    fprintf(stdout, "Kept the existing file for %s\n", address.toUtf8().constData());
    fflush(stdout);
    QTimer::singleShot(0, this, &ByteloupeApplication::exitApplication);
}

ScriptEditor *ByteloupeApplication::scriptEditorWindow()
{
    if (scriptEditor) return scriptEditor;
    scriptEditor = new ScriptEditor(nullptr);
    connect(scriptEditor, &ScriptEditor::sigGrammarAddScript, &controller, &DocumentController::slotGrammarAddScript);
    connect(scriptEditor, &ScriptEditor::sigGrammarRemoveScript, &controller,
            &DocumentController::slotGrammarRemoveScript);
    connect(scriptEditor, &ScriptEditor::sigScriptNameChanged, &controller, &DocumentController::slotScriptNameChanged);
    connect(scriptEditor, &ScriptEditor::sigProcResultsScriptAdded, &controller,
            &DocumentController::slotProcResultsScriptAdded);
    connect(&controller, &DocumentController::sigCreateResultsScript, scriptEditor,
            &ScriptEditor::slotCreateResultsScript);
    connect(&controller, &DocumentController::sigGrammarOpened, scriptEditor, &ScriptEditor::slotGrammarOpened);
    connect(&controller, &DocumentController::sigGrammarClosed, scriptEditor, &ScriptEditor::slotGrammarClosed);
    // At every show the editor asks for the scripts of the open grammars.
    connect(scriptEditor, &ScriptEditor::sigRequestGrammarsScriptCollection, &controller,
            &DocumentController::slotRequestGrammarsScriptCollection);
    connect(&controller, &DocumentController::sigGrammarsScriptCollection, scriptEditor,
            &ScriptEditor::slotGrammarsScriptCollection);
    // Grammars opened before the editor existed.
    for (GrammarDocument *window : controller.grammarDocuments())
        if (window->grammar()) scriptEditor->slotGrammarOpened(window->grammar());
    return scriptEditor;
}

void ByteloupeApplication::slotDownloadedGrammar(QString &file)
{
    linkDownloads = qMax(0, linkDownloads - 1);
    showTrayMessage(tr("Download succeeded"), tr("Downloaded grammar to ") + file);
    if (!interactive) {
        fprintf(stdout, "Downloaded grammar to %s\n", file.toUtf8().constData());
        fflush(stdout);
        // Time to read the tray message.
        QTimer::singleShot(3000, this, &ByteloupeApplication::exitApplication);
    }
}

void ByteloupeApplication::slotLinkDownloadFailed(const QString &path, const QString &why)
{
    linkDownloads = qMax(0, linkDownloads - 1);
    if (interactive) return;  // the controller shows it
    showTrayMessage(tr("Download failed"), tr("Grammar couldn't be downloaded from ") + path);
    fprintf(stderr, "Grammar couldn't be downloaded from %s: %s\n", path.toUtf8().constData(),
            why.toUtf8().constData());
    // A run that only downloaded ends, and says that it failed.
    quitting = true;
    exit(1);
}

void ByteloupeApplication::slotGrammarDownloaded(QString &file)
{
    showTrayMessage(tr("Download succeeded"), tr("Downloaded grammar to ") + file);
}

void ByteloupeApplication::slotGrammarDownloadFailed(QString &path)
{
    showTrayMessage(tr("Download failed"), tr("Grammar couldn't be downloaded from ") + path);
}

void ByteloupeApplication::showTrayMessage(const QString &title, const QString &text)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    if (!trayIcon) {
        trayIcon = new QSystemTrayIcon(applicationIcon, this);
        trayIcon->setVisible(true);
    }
    trayIcon->showMessage(title, text, QSystemTrayIcon::Information, 5000);
}

// ---------------------------------------------------------------- start windows and requests

bool ByteloupeApplication::open(const QString &path)
{
    if (path.isEmpty()) return controller.openWithDialog();
    return controller.openFile(path, true) != nullptr;
}

void ByteloupeApplication::showStartWindow()
{
    if (ByteloupePreferences::instance()->showWelcomePanel())
        slotAllDocumentsClosed();
    else
        controller.newFileDocumentWindow();
}

void ByteloupeApplication::slotAllDocumentsClosed()
{
    if (quitting) return;
    if (!controller.recentFilesFileExists()) {
        if (!firstRunWindow) {
            firstRunWindow = new FirstRunWindow(nullptr);
            connect(firstRunWindow, &FirstRunWindow::sigButtonClicked, this,
                    &ByteloupeApplication::firstRunScreenButtonClicked);
        }
        firstRunWindow->show();
        firstRunWindow->raise();
        firstRunWindow->activateWindow();
        return;
    }
    if (firstRunWindow && firstRunWindow->isVisible()) {
        // Hidden for the welcome window, not dismissed by the user: its
        // report of the hiding would end the program.
        const QSignalBlocker quiet(firstRunWindow);
        firstRunWindow->hide();
    }
    if (!showWelcomeWindow(false)) exitApplication();
}

bool ByteloupeApplication::showWelcomeWindow(bool force)
{
    if (!force && !ByteloupePreferences::instance()->showWelcomePanel()) return false;
    if (!welcomeWindow) {
        welcomeWindow = new WelcomeWindow(nullptr);
        RecentFiles *recent = controller.recentFiles();
        connect(welcomeWindow, &WelcomeWindow::sigButtonClicked, this,
                &ByteloupeApplication::slotWelcomeScreenButtonClicked);
        connect(welcomeWindow, &WelcomeWindow::sigClearOpenMarks, recent, &RecentFiles::clearOpenMarks);
        connect(welcomeWindow, &WelcomeWindow::sigEmptyRecentFiles, recent, &RecentFiles::clear);
        connect(recent, &RecentFiles::sigChanged, this, &ByteloupeApplication::refreshWelcomeList);
    }
    refreshWelcomeList();
    welcomeWindow->showWindow();
    return true;
}

void ByteloupeApplication::refreshWelcomeList()
{
    if (!welcomeWindow) return;
    QList<WelcomeWindow::RecentFile> files;
    for (const RecentFiles::Entry *entry : controller.recentFiles()->entries()) files.append({entry->path, entry->open});
    welcomeWindow->setRecentFiles(files);
}

void ByteloupeApplication::firstRunScreenButtonClicked(int id)
{
    if (quitting) return;
    switch (id) {
    case FirstRunWindow::NewGrammar:
        controller.newGrammarDocument(QString())->bringToFront();
        firstRunWindow->hide();
        break;
    case FirstRunWindow::NewDiff:
        controller.newDiffDocumentWindow();
        firstRunWindow->hide();
        break;
    case FirstRunWindow::Cancelled:
        if (controller.documentCount() > 0)
            firstRunWindow->hide();
        else
            exitApplication();
        break;
    case FirstRunWindow::OpenFile:
        if (open(QString())) firstRunWindow->hide();
        break;
    default:
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error: undefined first run screen button_name id.");
        break;
    }
}

void ByteloupeApplication::slotWelcomeScreenButtonClicked(QSharedPointer<GUIInfoDelegate> request)
{
    if (!request || quitting) return;
    bool hide = true;
    switch (request->kind) {
    case GUIInfoDelegate::WelcomeOpenOther:
        hide = open(QString());
        break;
    case GUIInfoDelegate::WelcomeNewFile:
        controller.newFileDocumentWindow();
        break;
    case GUIInfoDelegate::WelcomeNewGrammar:
        controller.newGrammarDocument(QString())->bringToFront();
        break;
    case GUIInfoDelegate::WelcomeNewDiff:
        controller.newDiffDocumentWindow();
        break;
    case GUIInfoDelegate::WelcomeQuit:
        if (controller.documentCount() == 0) {
            exitApplication();
            return;
        }
        break;
    case GUIInfoDelegate::WelcomeOpenFiles: {
        const QList<QUrl> urls = request.staticCast<DlgtOpenFileInfo>()->urls;
        hide = !urls.isEmpty();
        for (const QUrl &url : urls) {
            if (url.isLocalFile()) {
                if (!open(url.toLocalFile())) hide = false;
            } else {
                controller.download(url);
            }
        }
        break;
    }
    default:
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error: undefined welcome screen button_id.");
        return;
    }
    if (hide && welcomeWindow) welcomeWindow->hide();
}

void ByteloupeApplication::slotApplicationDelegate(QSharedPointer<DocumentDelegate> request)
{
    if (!request) return;
    switch (request->kind) {
    case DocumentDelegate::ShowWelcomeWindow:
        showWelcomeWindow(true);
        break;
    case DocumentDelegate::ShowAboutPanel:
        if (!aboutPanel) aboutPanel = new AboutPanel(nullptr);
        aboutPanel->raise();
        aboutPanel->activateWindow();
        aboutPanel->show();
        break;
    case DocumentDelegate::ShowPreferences:
        showPreferences();
        break;
    case DocumentDelegate::GrammarRenamed:
        // The script editor lists grammar scripts under the grammar's name.
        if (scriptEditor)
            scriptEditor->slotGrammarNameChanged(qobject_cast<GrammarDocument *>(request->sender),
                                                 request->data.toString());
        break;
    default:
        break;
    }
}

void ByteloupeApplication::showPreferences()
{
    if (!preferencesDialog) preferencesDialog = new PreferencesDialog(nullptr);
    const bool opening = !preferencesDialog->isVisible();
    preferencesDialog->raise();
    preferencesDialog->activateWindow();
    preferencesDialog->show();
    if (opening) PlaceInsideScreen(preferencesDialog);
}

void ByteloupeApplication::slotShowScriptEditor()
{
    scriptEditorWindow()->bringToFront();
}

// ---------------------------------------------------------------- ending

void ByteloupeApplication::exitApplication()
{
    if (quitting) return;
    quitting = true;
    if (!controller.closeAllDocuments()) {
        quitting = false;
        return;
    }
    // Closed windows are deleted now, while their controller still listens.
    sendPostedEvents(nullptr, QEvent::DeferredDelete);
    setQuitOnLastWindowClosed(true);
    closeAllWindows();
    quit();
}

bool ByteloupeApplication::event(QEvent *event)
{
    if (event->type() == QEvent::Close) {
        event->setAccepted(controller.closeAllDocuments());
        return true;
    }
    return QApplication::event(event);
}
