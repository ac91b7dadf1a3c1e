// The application object inside this test program: the start windows'
// buttons, the application requests, the messages of later instances over
// the local socket (also under a flood of connections and when the process
// runs out of files) and an end that a modified window refuses. The program's
// folders are private to this process; no arguments are given, so the
// first-run window is up when the tests begin.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QKeyEvent>
#include <QTimer>

#include <gtest/gtest.h>

#include "qt_test_support.h"

#include "AboutPanel.h"
#include "ByteloupePreferences.h"
#include "FirstRunWindow.h"
#include "GrammarDocument.h"
#include "PreferencesDialog.h"
#include "QKorvanithString.h"
#include "ScriptEditor.h"
#include "ScriptRunWatch.h"
#include "diffdocument.h"
#include "ui_ScriptEditor.h"
#include "WelcomeWindow.h"
#include "byteloupeapplication.h"
#include "https_test_server.h"
#include "korenv.h"
#include "referencedocument.h"
#include "scripted_asker.h"

// Under the leak checker: the script environments live until the process
// ends (this program does not end them as the program's entry does), and the
// offscreen platform keeps its screen; neither is ours to report.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libpython3.11.so\n"
           "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
           "leak:QObject::QObject\n";
}

namespace {

QString folder;

QString File(const QString &name)
{
    const QString path = QDir(folder).filePath(name);
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("\x01\x02\x03");
    return QFileInfo(path).canonicalFilePath();
}

// What the program has traced so far.
QString Trace()
{
    QFile in(QDir(folder).filePath("tmp/Byteloupe.trc"));
    return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readAll()) : QString();
}

template <typename Window>
Window *Visible()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<Window *>(widget))
            if (window->isVisible()) return window;
    return nullptr;
}

// Leaves this process exactly the headroom of free files, for the life of the
// object: the limit is lowered above the highest open file, and the free
// numbers below it are taken.
class FileLimit
{
public:
    explicit FileLimit(int headroom)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        int highest = 0;
        for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
            highest = qMax(highest, name.toInt());
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            if (fd > highest) {
                close(fd);
                break;
            }
            holes.push_back(fd);
        }
        struct rlimit lowered = saved;
        lowered.rlim_cur = rlim_t(highest + 1 + headroom);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FileLimit()
    {
        for (int fd : holes) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }

private:
    struct rlimit saved;
    std::vector<int> holes;
};

class ApplicationTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (ReferenceDocument *window : controller()->fileDocuments()) window->resetModified();
        for (GrammarDocument *window : controller()->grammarDocuments()) window->resetModified();
        controller()->closeAllDocuments();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ByteloupeApplication *application() { return ByteloupeApplication::instance(); }
    DocumentController *controller() { return application()->documentController(); }

    ScriptedAsker asker;
};

TEST_F(ApplicationTest, FirstRunButtonsActAndHideTheWindow)
{
    FirstRunWindow *firstRun = Visible<FirstRunWindow>();
    ASSERT_NE(nullptr, firstRun);  // no recent files yet
    // Open File with a cancelled dialog keeps it up.
    application()->firstRunScreenButtonClicked(FirstRunWindow::OpenFile);
    EXPECT_TRUE(firstRun->isVisible());
    EXPECT_EQ(1, asker.fileDialogs);
    // New Grammar makes a grammar window and hides it.
    application()->firstRunScreenButtonClicked(FirstRunWindow::NewGrammar);
    EXPECT_FALSE(firstRun->isVisible());
    ASSERT_EQ(1, controller()->grammarDocuments().size());
    EXPECT_TRUE(controller()->grammarDocuments()[0]->isVisible());
    // Cancel with a window open only hides.
    firstRun->show();
    application()->firstRunScreenButtonClicked(FirstRunWindow::Cancelled);
    EXPECT_FALSE(firstRun->isVisible());
    EXPECT_EQ(1, controller()->documentCount());
}

TEST_F(ApplicationTest, WelcomeOpenFilesOpensTheGoodOnesAndStaysWhenOneFails)
{
    const QString good = File("good.bin");
    ASSERT_TRUE(application()->open(good));  // records a recent file: no longer a first run
    controller()->closeAllDocuments();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    WelcomeWindow *welcome = Visible<WelcomeWindow>();
    ASSERT_NE(nullptr, welcome);  // the last window closed
    EXPECT_EQ(nullptr, Visible<FirstRunWindow>());

    QSharedPointer<DlgtOpenFileInfo> request(new DlgtOpenFileInfo);
    request->urls = {QUrl::fromLocalFile(QDir(folder).filePath("missing.bin")), QUrl::fromLocalFile(good)};
    application()->slotWelcomeScreenButtonClicked(request);
    ASSERT_EQ(1, controller()->fileDocuments().size());
    EXPECT_EQ(good, controller()->fileDocuments()[0]->filePath());
    EXPECT_TRUE(welcome->isVisible());

    // New File hides it.
    application()->slotWelcomeScreenButtonClicked(
        QSharedPointer<GUIInfoDelegate>(new GUIInfoDelegate(GUIInfoDelegate::WelcomeNewFile)));
    EXPECT_FALSE(welcome->isVisible());
    EXPECT_EQ(2, controller()->fileDocuments().size());
}

TEST_F(ApplicationTest, ApplicationRequestsShowTheShellWindows)
{
    ByteloupePreferences::instance()->setShowWelcomePanel(false);
    application()->slotApplicationDelegate(
        QSharedPointer<DocumentDelegate>::create(DocumentDelegate::ShowWelcomeWindow, nullptr));
    EXPECT_NE(nullptr, Visible<WelcomeWindow>());  // forced
    ByteloupePreferences::instance()->setShowWelcomePanel(true);
    application()->slotApplicationDelegate(
        QSharedPointer<DocumentDelegate>::create(DocumentDelegate::ShowAboutPanel, nullptr));
    EXPECT_NE(nullptr, Visible<AboutPanel>());
    application()->slotApplicationDelegate(
        QSharedPointer<DocumentDelegate>::create(DocumentDelegate::ShowPreferences, nullptr));
    PreferencesDialog *preferences = Visible<PreferencesDialog>();
    ASSERT_NE(nullptr, preferences);
    // Created once, then reused.
    application()->showPreferences();
    EXPECT_EQ(preferences, Visible<PreferencesDialog>());
    // Shown again after it was left past the bottom of the screen, it comes back inside.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    preferences->move(0, available.bottom() - 100);
    preferences->close();
    application()->showPreferences();
    EXPECT_TRUE(available.contains(preferences->frameGeometry())) << preferences->frameGeometry().y();
}

TEST_F(ApplicationTest, TheScriptEditorAndTheComparisonWindowBelongToTheProgram)
{
    application()->slotShowScriptEditor();
    ScriptEditor *editor = Visible<ScriptEditor>();
    ASSERT_NE(nullptr, editor);
    // The windows' Script menus list the editor's global scripts.
    EXPECT_EQ(editor->globalScriptCollection(SCRIPT_TYPE_FILE),
              DocumentServices::current()->globalScriptCollection(SCRIPT_TYPE_FILE));
    EXPECT_NE(nullptr, DocumentServices::current()->globalScriptCollection(SCRIPT_TYPE_FILE));

    // A grammar window that opens shows up in the editor, under its new name
    // once it is renamed.
    QTreeWidget *tree = editor->form()->treeWidgetScripts;
    const int before = tree->topLevelItemCount();
    GrammarDocument *grammar = controller()->newGrammarDocument(QStringLiteral("png"));
    ASSERT_NE(nullptr, grammar);
    ASSERT_EQ(before + 1, tree->topLevelItemCount());
    auto rename = QSharedPointer<DocumentDelegate>::create(DocumentDelegate::GrammarRenamed, grammar);
    rename->data = QStringLiteral("Renamed grammar");
    application()->slotApplicationDelegate(rename);
    QStringList names;
    for (int index = 0; index < tree->topLevelItemCount(); index++) names << tree->topLevelItem(index)->text(0);
    EXPECT_TRUE(names.contains(QStringLiteral("Renamed grammar"))) << names.join(", ").toStdString();

    // New Diff makes a comparison window.
    EXPECT_NE(nullptr, qobject_cast<DiffDocument *>(controller()->newDiffDocumentWindow()));
    editor->close();
}

TEST_F(ApplicationTest, TheScriptEditorAsksForTheOpenGrammarsScriptsAtEveryShow)
{
    GrammarDocument *grammar = controller()->newGrammarDocument(QStringLiteral("gif"));
    ASSERT_NE(nullptr, grammar);
    application()->slotShowScriptEditor();
    ScriptEditor *editor = Visible<ScriptEditor>();
    ASSERT_NE(nullptr, editor);
    auto listed = [editor](const char *name) {
        return !editor->form()->treeWidgetScripts->findItems(name, Qt::MatchExactly | Qt::MatchRecursive).isEmpty();
    };

    // A script the grammar gains while the editor is closed (as a grammar
    // script may add one) is listed when the editor shows again.
    editor->close();
    HSCRIPT script = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
    QKorvanithString name(QStringLiteral("Arrived later"));
    ASSERT_EQ(RC_SUCCESS, ScriptSetName(script, name.toHString()));
    ASSERT_EQ(RC_SUCCESS, ScriptSetType(script, SCRIPT_TYPE_GENERIC));
    ASSERT_EQ(RC_SUCCESS, GrammarAddScript(grammar->grammar(), script));
    ScriptDestroy(script);
    EXPECT_FALSE(listed("Arrived later"));
    application()->slotShowScriptEditor();
    EXPECT_TRUE(listed("Arrived later"));
    editor->close();
}

// Sends bytes to the running instance as a later start does.
void send(const QByteArray &bytes, int connectMilliseconds = 5000)
{
    QLocalSocket socket;
    socket.connectToServer(ByteloupeApplication::localServerPath());
    ASSERT_TRUE(socket.waitForConnected(connectMilliseconds));
    socket.write(bytes);
    socket.flush();
    socket.disconnectFromServer();
}

TEST_F(ApplicationTest, MessagesFromLaterInstancesOpenTheirFiles)
{
    const QString path = File("sent.bin");
    // Only the part before a NUL counts.
    send(path.toUtf8() + QByteArray("\0/etc/passwd", 12));
    ASSERT_TRUE(WaitFor([&] { return controller()->fileDocuments().size() == 1; }, 10000));
    EXPECT_EQ(path, controller()->fileDocuments()[0]->filePath());
    // The same path again only brings the window to the front, without a warning.
    send(path.toUtf8());
    // Checks that no second window opens within a while (none may).
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(1, controller()->fileDocuments().size());
    EXPECT_TRUE(asker.asked.empty());
    // A missing file is reported.
    send(QDir(folder).filePath("gone.bin").toUtf8());
    ASSERT_TRUE(WaitFor([&] { return !asker.asked.empty(); }, 10000));
    EXPECT_EQ("Error opening file", asker.asked[0].title);
    EXPECT_EQ("Passed file '" + QDir(folder).filePath("gone.bin") + "' doesn't exist", asker.asked[0].text);
    // The option makes a grammar window.
    send("-creategrammar");
    ASSERT_TRUE(WaitFor([&] { return controller()->grammarDocuments().size() == 1; }, 10000));
}

TEST_F(ApplicationTest, OversizedMessagesAreDroppedAndLongPathsShortenedInBoxes)
{
    // Sends from this process: the sender writes as the loop runs.
    auto send = [](const QByteArray &bytes) {
        auto *socket = new QLocalSocket;
        socket->connectToServer(ByteloupeApplication::localServerPath());
        EXPECT_TRUE(socket->waitForConnected(5000));
        socket->write(bytes);
        socket->disconnectFromServer();
        return socket;
    };
    const QString missing = QDir(folder).filePath("missing-");
    // A message past 1 MiB is dropped while it arrives: the connection ends
    // before the sender has written it all, and nothing is asked or opened.
    QLocalSocket *huge = send((missing + QString(8 * 1024 * 1024, 'a')).toUtf8());
    ASSERT_TRUE(WaitFor([&] { return huge->state() == QLocalSocket::UnconnectedState; }, 20000));
    delete huge;
    // A path longer than the system allows is dropped too.
    QLocalSocket *longPath = send((missing + QString(PATH_MAX, 'b')).toUtf8());
    ASSERT_TRUE(WaitFor([&] { return longPath->state() == QLocalSocket::UnconnectedState; }, 20000));
    delete longPath;
    // Checks that nothing is asked or opened within a while (nothing may be).
    WaitFor([] { return false; }, 300);
    EXPECT_TRUE(asker.asked.empty()) << asker.asked[0].text.left(200).toStdString();
    EXPECT_TRUE(controller()->fileDocuments().isEmpty());
    EXPECT_TRUE(Trace().contains("Dropped a message of more than 1048576 bytes")) << Trace().right(500).toStdString();
    EXPECT_TRUE(Trace().contains("Dropped a path of")) << Trace().right(500).toStdString();

    // The server still listens; a long path that is allowed shows shortened,
    // with its beginning and its end.
    const QString path = missing + QString(300, 'c') + "-end";
    std::unique_ptr<QLocalSocket> last(send(path.toUtf8()));
    ASSERT_TRUE(WaitFor([&] { return !asker.asked.empty(); }, 10000));
    const QString text = asker.asked[0].text;
    EXPECT_LT(text.size(), 200);
    EXPECT_TRUE(text.startsWith("Passed file '" + missing)) << text.toStdString();
    EXPECT_TRUE(text.endsWith("cc-end' doesn't exist")) << text.toStdString();
}

TEST_F(ApplicationTest, AFloodOfHeldConnectionsLeavesTheHandOverWorking)
{
    const QString path = File("after-flood.bin");
    // Each connection the server serves costs a file on both ends here; the
    // flood would need 300.
    FileLimit limit(200);
    std::vector<std::unique_ptr<QLocalSocket>> flood;
    for (int k = 0; k < 150; k++) {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(ByteloupeApplication::localServerPath());
        if (!socket->waitForConnected(1000)) break;
        flood.push_back(std::move(socket));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(150u, flood.size());
    // Most of them are closed at once; the few the server keeps wait for data.
    auto stillOpen = [&] {
        int open = 0;
        for (const auto &socket : flood) open += socket->state() == QLocalSocket::ConnectedState;
        return open;
    };
    EXPECT_TRUE(WaitFor([&] { return stillOpen() <= 32; }, 30000)) << stillOpen() << " still open";

    // While they are held, a later instance still hands a file over.
    send(path.toUtf8(), 1000);
    ASSERT_TRUE(WaitFor([&] { return controller()->fileDocuments().size() == 1; }, 10000));
    EXPECT_EQ(path, controller()->fileDocuments()[0]->filePath());
    EXPECT_TRUE(asker.asked.empty());
}

// Whether the process has ended (gone, or not yet reaped), as the kernel
// tells: no event loop needs to turn for it.
bool ProcessEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const int name = text.lastIndexOf(')');
    return name < 0 || text.mid(name + 2, 1) == "Z";
}

// The program is busy (here held right after it took the first connection of
// a later start) far past the time a sender may stay silent, while the later
// start hands over three paths and ends: every one of them opens.
TEST_F(ApplicationTest, HandOversFinishedWhileTheProgramWasBusyAllOpen)
{
    const QStringList paths = {File("busy-one.bin"), File("busy-two.bin"), File("busy-three.bin")};
    auto *server = application()->findChild<QLocalServer *>();
    ASSERT_TRUE(server);
    QProcess second;
    bool held = false;
    bool endedWhileHeld = false;
    QMetaObject::Connection hold = QObject::connect(server, &QLocalServer::newConnection, [&] {
        if (held) return;
        held = true;
        // A time, not an event: longer than a sender may stay silent (ten
        // looks a second apart), and then until the later start has ended.
        std::this_thread::sleep_for(std::chrono::seconds(13));
        QElapsedTimer clock;
        clock.start();
        while (!ProcessEnded(second.processId()) && clock.elapsed() < 120000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        endedWhileHeld = ProcessEnded(second.processId());
    });
    second.start(BYTELOUPE_PROGRAM, paths);
    ASSERT_TRUE(WaitFor([&] { return second.state() == QProcess::NotRunning; }, 120000));
    QObject::disconnect(hold);
    EXPECT_TRUE(held);
    EXPECT_TRUE(endedWhileHeld);
    EXPECT_EQ(QProcess::NormalExit, second.exitStatus());
    EXPECT_EQ(0, second.exitCode()) << second.readAllStandardError().toStdString();

    ASSERT_TRUE(WaitFor([&] { return controller()->fileDocuments().size() == 3; }, 60000))
        << controller()->fileDocuments().size() << " opened; " << Trace().right(800).toStdString();
    QStringList opened;
    for (ReferenceDocument *window : controller()->fileDocuments()) opened << window->filePath();
    EXPECT_EQ(paths, opened);
    EXPECT_FALSE(Trace().contains("did not finish its message")) << Trace().right(800).toStdString();
}

// Senders that each wrote a little and then said nothing more are dropped,
// with a trace line, once they have been silent a while; more of them than
// the server serves at once only delay a later start that came behind them.
TEST_F(ApplicationTest, SilentSendersAreDroppedAndSaySoAndTheNextHandOverOpens)
{
    const QString path = File("behind-silent.bin");
    const int droppedBefore = Trace().count("did not finish its message");
    std::vector<std::unique_ptr<QLocalSocket>> silent;
    for (int k = 0; k < 20; k++) {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(ByteloupeApplication::localServerPath());
        ASSERT_TRUE(socket->waitForConnected(5000)) << k;
        socket->write("/");
        socket->flush();
        silent.push_back(std::move(socket));
    }
    QLocalSocket behind;
    behind.connectToServer(ByteloupeApplication::localServerPath());
    ASSERT_TRUE(behind.waitForConnected(5000));
    behind.write(path.toUtf8());
    behind.flush();
    behind.disconnectFromServer();

    ASSERT_TRUE(WaitFor([&] { return controller()->fileDocuments().size() == 1; }, 120000))
        << Trace().right(800).toStdString();
    EXPECT_EQ(path, controller()->fileDocuments()[0]->filePath());
    ASSERT_TRUE(WaitFor([&] {
        for (const auto &socket : silent)
            if (socket->state() != QLocalSocket::UnconnectedState) return false;
        return true;
    }, 120000)) << Trace().count("did not finish its message") - droppedBefore << " dropped";
    EXPECT_EQ(20, Trace().count("did not finish its message") - droppedBefore) << Trace().right(800).toStdString();
    EXPECT_TRUE(Trace().contains("that did not finish its message in 10 s (1 byte(s) came)"));
    EXPECT_TRUE(asker.asked.empty());
}

TEST_F(ApplicationTest, AServerThatRanOutOfFilesListensAgain)
{
#if defined(__SANITIZE_ADDRESS__)
    // That build checks the type of every member call's object through a
    // pipe of its own, which cannot be made while this test holds every file.
    GTEST_SKIP() << "the sanitizers' type check needs files of its own";
#endif
    const QString path = File("relistened.bin");
    const int stopsBefore = Trace().count("Local server stopped");
    {
        // Every file but one is taken; the client takes the last one, so
        // the server's accept fails, and the toolkit closes the server.
        FileLimit limit(16);
        std::vector<int> taken;
        auto takeFree = [&] {
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        };
        // Another thread (the toolkit's, the trace's) may take the one
        // file given back before the client does: then the client fails at
        // once, and the next one comes free after all free ones are taken.
        QLocalSocket client;
        bool connected = false;
        QElapsedTimer trying;
        trying.start();
        while (!connected && trying.elapsed() < 20000) {
            takeFree();
            ASSERT_FALSE(taken.empty());
            close(taken.back());
            taken.pop_back();
            client.connectToServer(ByteloupeApplication::localServerPath());
            connected = client.waitForConnected(20000);
            if (!connected) client.abort();
        }
        // The closed server drops the connection it could not accept: the
        // client's end stays closed, however late this loop looks. A file
        // that comes free (the server's own, or another thread's) is taken
        // too, so the server neither accepts nor listens again before the
        // files are given back.
        const bool dropped = WaitFor([&] {
            takeFree();
            return client.state() == QLocalSocket::UnconnectedState;
        }, 20000);
        client.abort();
        for (int fd : taken) close(fd);
        ASSERT_TRUE(connected);
        ASSERT_TRUE(dropped);
    }
    // It says so in the trace, listens again and takes a message.
    ASSERT_TRUE(WaitFor([&] { return Trace().count("Local server stopped") > stopsBefore; }, 20000))
        << Trace().right(500).toStdString();
    send(path.toUtf8(), 20000);
    ASSERT_TRUE(WaitFor([&] { return controller()->fileDocuments().size() == 1; }, 20000));
    EXPECT_EQ(path, controller()->fileDocuments()[0]->filePath());
}

TEST_F(ApplicationTest, APipeOrADeviceGivesOneBox)
{
    const QString fifo = QDir(folder).filePath("fifo");
    ASSERT_EQ(0, mkfifo(fifo.toUtf8().constData(), 0600));
    for (const QString &path : {QStringLiteral("/dev/zero"), fifo}) {
        SCOPED_TRACE(path.toStdString());
        asker.asked.clear();
        application()->processMessage(path);
        ASSERT_EQ(1u, asker.asked.size());
        EXPECT_EQ("File '" + path + "' can't be opened", asker.asked[0].text);
        EXPECT_TRUE(controller()->fileDocuments().isEmpty());
    }
}

TEST_F(ApplicationTest, ARefusedGrammarGivesOneBoxWithTheReason)
{
    const QString path = QDir(folder).filePath("refused.grammar");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<?xml version=\"1.0\"?>\n<rero version=\"1.17\">\n<grammar name=\"G\" start=\"A\">\n"
               "<structure name=\"A\"><number name=\"n\"></structure>\n</grammar>\n</rero>\n");
    file.close();
    asker.asked.clear();
    application()->processMessage(path);
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_TRUE(asker.asked[0].text.startsWith("File '" + path + "' can't be opened:\nLine 4: "))
        << asker.asked[0].text.toStdString();
    EXPECT_TRUE(asker.asked[0].text.contains("mismatch")) << asker.asked[0].text.toStdString();
    EXPECT_TRUE(controller()->grammarDocuments().isEmpty());
}

TEST_F(ApplicationTest, AModifiedWindowThatRefusesKeepsTheProgramRunning)
{
    ReferenceDocument *window = controller()->newFileDocumentWindow();
    window->setModified();
    asker.buttons = {QMessageBox::Cancel, QMessageBox::Cancel};
    QCloseEvent close;
    EXPECT_TRUE(application()->event(&close));
    EXPECT_FALSE(close.isAccepted());
    application()->exitApplication();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(1, controller()->fileDocuments().size());
    EXPECT_EQ(2u, asker.asked.size());
    // Once the window may close, the end proceeds (the loop is not running here).
    window->resetModified();
}

// A file handed over by a later instance while a window's script runs opens
// once the script has been stopped: it is not lost, and the script's window
// is left alone meanwhile.
TEST_F(ApplicationTest, AHandOverDuringAWindowScriptOpensAfterTheStop)
{
    send(File("scripted.bin").toUtf8());
    ASSERT_TRUE(WaitFor([&] { return controller()->fileDocuments().size() == 1; }, 10000));
    ReferenceDocument *window = controller()->fileDocuments()[0];
    HSCRIPT script = nullptr;
    HSTRING source = nullptr, name = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptCreate(&script));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&source, nullptr, "while True:\n    pass\n"));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "Endless"));
    ASSERT_EQ(RC_SUCCESS, ScriptSetSource(script, source));
    ASSERT_EQ(RC_SUCCESS, ScriptSetName(script, name));
    ASSERT_EQ(RC_SUCCESS, ScriptSetLanguage(script, SCRIPT_ENGINE_PYTHON));
    ASSERT_EQ(RC_SUCCESS, ScriptSetType(script, SCRIPT_TYPE_GENERIC));
    StringDestroy(source);
    StringDestroy(name);
    QAction entry(nullptr);
    entry.setData(QVariant::fromValue(static_cast<void *>(script)));
    QObject::connect(&entry, &QAction::triggered, window, &ByteloupeDocument::slotExecuteScript);

    const QString handedOver = File("handed-over.bin");
    QElapsedTimer sinceSent;
    int windowsMeanwhile = -1;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QDialog *stop = ScriptRunWatch::stopWindow();
        if (!stop) return;
        if (!sinceSent.isValid()) {
            send(handedOver.toUtf8());
            sinceSent.start();
        } else if (windowsMeanwhile < 0 && sinceSent.elapsed() > 1000) {
            windowsMeanwhile = controller()->fileDocuments().size();
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(stop, &escape);
        }
    });
    watch.start();
    {
        Watchdog watchdog("the window script was not stopped", 60);
        entry.trigger();
    }
    watch.stop();
    ScriptDestroy(script);

    EXPECT_EQ(1, windowsMeanwhile);
    ASSERT_TRUE(WaitFor([&] { return controller()->fileDocuments().size() == 2; }, 10000));
    EXPECT_EQ(handedOver, controller()->fileDocuments()[1]->filePath());
}

}  // namespace

int main(int argc, char **argv)
{
    if (EnvIgnoreBrokenPipes() != RC_SUCCESS) return 2;  // as the program does
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);  // as the program does
    QTemporaryDir root;
    folder = root.path();
    for (const char *name : {"home", "data", "config", "cache", "state", "runtime", "tmp"}) QDir(root.path()).mkpath(name);
    chmod(root.filePath("runtime").toUtf8().constData(), 0700);
    setenv("HOME", root.filePath("home").toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", root.filePath("data").toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", root.filePath("config").toUtf8().constData(), 1);
    setenv("XDG_CACHE_HOME", root.filePath("cache").toUtf8().constData(), 1);
    setenv("XDG_STATE_HOME", root.filePath("state").toUtf8().constData(), 1);
    setenv("XDG_RUNTIME_DIR", root.filePath("runtime").toUtf8().constData(), 1);
    setenv("TMPDIR", root.filePath("tmp").toUtf8().constData(), 1);
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    int one = 1;
    char *arguments[] = {argv[0], nullptr};
    QCoreApplication::setApplicationName(QString::fromLatin1(ByteloupeApplication::applicationNameText));
    QCoreApplication::setOrganizationName(QString::fromLatin1(ByteloupeApplication::organizationNameText));
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
        SetTestCatalogueHost(settings);
    }
    int result = 1;
    {
        ByteloupeApplication application(one, arguments);
        if (application.anotherInstanceRunning() || !application.startupError().isEmpty()) {
            fprintf(stderr, "the application did not start: %s\n", application.startupError().toUtf8().constData());
            return 1;
        }
        result = RUN_ALL_TESTS();
    }
    return result;
}
