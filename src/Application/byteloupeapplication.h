// The application object: the root of the user interface. It starts the
// trace and the code-page support, holds the single-instance lock and its
// local server, creates the script environments, handles the command line
// and the links, shows the start windows and owns the windows of the
// application shell. Document windows reach it through qApp.
//
// One instance runs per user: the lock file and the local socket live in the
// user's runtime folder, and a later start hands its arguments (file paths
// made absolute) to the first one over the socket and ends with 0, or says
// what it could not hand over and ends with 1.
#ifndef APPLICATION_BYTELOUPEAPPLICATION_H
#define APPLICATION_BYTELOUPEAPPLICATION_H

#include <functional>
#include <memory>

#include <QApplication>
#include <QHash>
#include <QIcon>
#include <QSharedPointer>
#include <QStringList>
#include <QUrl>

#include "GUIInfoDelegate.h"
#include "documentcontroller.h"
#include "documentdelegate.h"
#include "strutil.h"

class AboutPanel;
class FirstRunWindow;
class PreferencesDialog;
class QLocalServer;
class QLocalSocket;
class QLockFile;
class QSystemTrayIcon;
class WelcomeWindow;

class ScriptEditor;

class ByteloupeApplication : public QApplication
{
    Q_OBJECT

public:
    static const char organizationNameText[];
    static const char organizationDomainText[];
    static const char applicationNameText[];

    // The program: names it, runs the application object and gives the exit code.
    static int run(int &argc, char **argv);
    // Called once the QApplication base and the controller exist, before
    // anything else starts; test programs use it to trust a test server.
    static std::function<void(ByteloupeApplication *)> startHook;

    ByteloupeApplication(int &argc, char **argv);
    ~ByteloupeApplication() override;

    static ByteloupeApplication *instance() { return qobject_cast<ByteloupeApplication *>(qApp); }
    DocumentController *documentController() { return &controller; }
    bool anotherInstanceRunning() const { return anotherInstance; }
    // Why construction stopped early; empty when the program started.
    QString startupError() const { return startupFailure; }
    // What a later instance could not hand to the running one, and why;
    // empty when everything was handed over.
    QString handOverError() const { return handOverFailure; }
    bool isInteractive() const { return interactive; }
    // The local socket and the lock file of this user.
    static QString localServerPath();
    static QString lockFilePath();

    bool event(QEvent *event) override;

Q_SIGNALS:
    void messageAvailable(const QString &message);
    void scriptAdded(const QString &path);

public Q_SLOTS:
    void slotAllDocumentsClosed();
    void slotShowScriptEditor();
    void exitApplication();
    void handleGrammarUrl(const QUrl &url);
    void handleScriptUrl(const QUrl &url);
    void receiveMessage();
    bool open(const QString &path);
    bool open() { return open(QString()); }
    void save() {}
    void saveAs() {}
    void showPreferences();
    void firstRunScreenButtonClicked(int id);
    void slotApplicationDelegate(QSharedPointer<DocumentDelegate> request);
    void slotWelcomeScreenButtonClicked(QSharedPointer<GUIInfoDelegate> request);
    void slotDownloadedGrammar(QString &file);
    void slotGrammarDownloaded(QString &file);
    void slotGrammarDownloadFailed(QString &path);
    void slotLinkDownloadFailed(const QString &path, const QString &why);
    void slotDownloadedScript(const QString &path);
    void slotScriptDownloadFailed(const QString &url, const QString &why);
    void slotLinkDownloadDeclined(const QString &address);
    void processMessage(const QString &message);

private:
    bool startTrace();
    // False when no lock can be made at all (this instance then runs alone).
    bool takeLock();
    void createLocalServer();
    // Listens when the server does not (it stops when an accept fails).
    void listenLocalServer();
    // Sends one argument, trying for a while to reach the running instance
    // when retry is set; false with the reason when it was not handed over.
    bool sendMessage(const QString &message, bool retry, QString *why);
    void forwardArguments(const QStringList &arguments);
    bool setUpCodePages();
    bool createScriptEnvironments();
    void handleArgument(const QString &argument);
    bool openQueuedFiles();
    void connectInteractive();
    void showStartWindow();
    bool showWelcomeWindow(bool force);
    void refreshWelcomeList();
    void showTrayMessage(const QString &title, const QString &text);
    // Takes what a connection has brought so far; drops a message that is too large.
    void readMessage(QLocalSocket *socket);
    void messageReceived(QLocalSocket *socket);
    // Closes the oldest connection that has sent nothing yet; false when
    // every connection served has sent something.
    bool dropSilentConnection();
    // Counts a look at every connection whose message is unfinished while
    // nothing more waits for it; drops those that were silent too long.
    void dropSilentSenders();
    // Forgets a connection and closes it.
    void dropConnection(QLocalSocket *socket);
    // Takes the connections the server queued while every place was taken.
    void takeQueuedConnections();
    // The script editor, made at its first use.
    ScriptEditor *scriptEditorWindow();

    bool anotherInstance = false;
    bool interactive = false;
    bool quitting = false;
    bool traceStarted = false;
    bool createdDocument = false;  // by the command line
    int linkDownloads = 0;         // started by the command line, not yet ended
    QString startupFailure;
    QString handOverFailure;
    std::unique_ptr<QLockFile> lockFile;
    QLocalServer *localServer = nullptr;
    bool serverListening = false;
    bool listenFailureTraced = false;
    // What a connection has brought so far, and how many looks found it
    // unfinished with nothing more to read.
    struct Incoming
    {
        QByteArray bytes;
        int silentChecks = 0;
    };
    // The connections served, with what each has brought so far; at most
    // servedConnectionLimit, in the order they came.
    QList<QLocalSocket *> served;
    QHash<QLocalSocket *, Incoming> incoming;
    FirstRunWindow *firstRunWindow = nullptr;
    WelcomeWindow *welcomeWindow = nullptr;
    AboutPanel *aboutPanel = nullptr;
    PreferencesDialog *preferencesDialog = nullptr;
    ScriptEditor *scriptEditor = nullptr;
    QIcon applicationIcon;
    QSystemTrayIcon *trayIcon = nullptr;
    HICUSETUP icuSetup = nullptr;
    QStringList openQueue;
    DocumentController controller;
};

#endif
