// Script downloads into the scripts folder over HTTPS, from a local server
// whose certificate authority is made here and trusted only by these tests.
#include <functional>
#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "ScriptEditor.h"
#include "ScriptManager.h"
#include "downloadmanager.h"
#include "https_test_server.h"
#include "qt_test_support.h"
#include "scripted_asker.h"
#include "ui_ScriptEditor.h"

namespace {

// Creates missing parent folders first, which matters because SetUp removes the scripts folder.
// The content is flushed when the file object goes out of scope, so it can be read as soon as this
// returns. A failed ASSERT leaves only this helper, not the calling test.
void WriteFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A file that cannot be opened reads as empty, so compare against non-empty content to prove that
// a file exists.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Name and source go into the XML unescaped, so they must not contain characters such as < or &.
// Both are filled in by one arg call, so a %2 inside the name would not be replaced.
QByteArray ScriptText(const char *name, const char *source)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<script name=\"%1\" type=\"Generic\">"
                          "<source language=\"Lua\">%2</source></script>\n")
        .arg(QLatin1String(name), QLatin1String(source))
        .toUtf8();
}

// The server is shared by the whole suite, while the scripts folder is emptied before each test.
// The asker and the two result lists are new for each test, because the framework builds a fresh
// fixture object every time.
class ScriptDownloadTest : public ::testing::Test
{
protected:
    // The authority must be known to the download manager before the first download, or the
    // server's certificate would not be accepted.
    static void SetUpTestSuite()
    {
        server.reset(new HttpsServer);
        DownloadManager::instance()->addCaCertificates(server->authority);
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { ASSERT_TRUE(ScriptManager::scriptsFolder().removeRecursively()); }

    // Downloads and waits for the outcome: a saved file or a failure.
    void download(const QUrl &url)
    {
        // The spies are attached before the download starts, so an outcome reported during the
        // call itself is not missed.
        ScriptManager *manager = ScriptManager::instance();
        QSignalSpy saved(manager, &ScriptManager::downloadedScript);
        QSignalSpy failed(manager, &ScriptManager::scriptDownloadFailed);
        const int asked = int(asker.asked.size());
        manager->downloadScript(url);
        // A new question also ends the wait, because after a No nothing is saved. The count taken
        // beforehand keeps questions from earlier downloads from ending it at once.
        ASSERT_TRUE(WaitFor([&] {
            return !saved.isEmpty() || !failed.isEmpty() || int(asker.asked.size()) > asked;
        }));
        // If the question ended the wait, this lets pending events run before the spies are read.
        QCoreApplication::processEvents();
        // Results are appended, so they add up over several downloads in one test. The path is the
        // first argument of its signal, the reason the second of the other.
        for (const QList<QVariant> &arguments : saved) savedPaths << arguments[0].toString();
        for (const QList<QVariant> &arguments : failed) failures << arguments[1].toString();
    }

    static std::unique_ptr<HttpsServer> server;
    ScriptedAsker asker;
    QStringList savedPaths;
    QStringList failures;
};
std::unique_ptr<HttpsServer> ScriptDownloadTest::server;

}  // namespace

TEST(ScriptManager, DownloadedFileNamesArePlainNames)
{
    struct Case {
        const char *url;
        const char *name;  // empty: refused
    };
    // Names are judged in decoded form: %20 becomes a space and is accepted, while %2F and %5C
    // become separators and the whole name is refused, not cut down to its last part. Names that
    // begin with a dot are refused too.
    const Case cases[] = {
        {"https://host/scripts/Count.script", "Count.script"},
        {"https://host/scripts/With%20space.script", "With space.script"},
        {"https://host/plain", "plain"},
        {"https://host/", ""},
        {"https://host", ""},
        {"https://host/a/..%2F..%2Fevil.script", ""},
        {"https://host/a/%2E%2E", ""},
        {"https://host/a/sub%5Cevil.script", ""},
        {"https://host/.hidden.script", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(QString::fromUtf8(c.name), ScriptManager::downloadFileName(QUrl(QString::fromUtf8(c.url))));
    }
}

TEST_F(ScriptDownloadTest, ASavedScriptIsAnnouncedAndListedByTheEditor)
{
    server->put("/scripts/Hello.script", ScriptText("Hello", "print('hello')"));
    // The editor is created while the scripts folder has no scripts, so the entry found at the end
    // can only come from the announced download.
    ScriptEditor editor;
    QObject::connect(ScriptManager::instance(), &ScriptManager::downloadedScript, &editor,
                     static_cast<void (ScriptEditor::*)(QString)>(&ScriptEditor::slotScriptAdded));
    download(server->url("/scripts/Hello.script"));
    const QString target = ScriptManager::scriptsFolder().absoluteFilePath("Hello.script");
    EXPECT_EQ(QStringList{target}, savedPaths);
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_EQ(ScriptText("Hello", "print('hello')"), ReadFile(target));
    EXPECT_FALSE(editor.form()->treeWidgetScripts->findItems("Hello", Qt::MatchExactly | Qt::MatchRecursive).isEmpty());
}

TEST_F(ScriptDownloadTest, AnExistingFileIsReplacedOnlyWhenTheUserSaysYes)
{
    const QString target = ScriptManager::scriptsFolder().absoluteFilePath("Same.script");
    WriteFile(target, "old");
    server->put("/Same.script", "new");

    // The answer for the coming question has to be set before the download that raises it.
    asker.buttons = {QMessageBox::No};
    download(server->url("/Same.script"));
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_EQ(Asker::Warning, asker.asked[0].kind);
    EXPECT_EQ(QStringLiteral("Script already exists"), asker.asked[0].title);
    EXPECT_EQ(QStringLiteral("Script '%1' already exists. Do you want to overwrite it?").arg(target),
              asker.asked[0].text);
    EXPECT_TRUE(savedPaths.isEmpty());
    EXPECT_EQ(QByteArray("old"), ReadFile(target));

    asker.buttons = {QMessageBox::Yes};
    download(server->url("/Same.script"));
    // One path after two downloads: the refused one added nothing to the list.
    EXPECT_EQ(QStringList{target}, savedPaths);
    EXPECT_EQ(QByteArray("new"), ReadFile(target));
}

TEST_F(ScriptDownloadTest, FailuresAreShownAndWriteNothing)
{
    struct Case {
        QUrl url;
        const char *why;
    };
    // Each row fails for a different reason: a path the server was never given, a URL without a
    // file name, and plain HTTP to the server's own port.
    const Case cases[] = {
        {server->url("/missing"), "Not Found"},
        {server->url("/"), "plain file name"},
        {QUrl(QStringLiteral("http://127.0.0.1:%1/x.script").arg(server->port)), "Only HTTPS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.toString().toStdString());
        // Both lists grow with each download, so they are cleared for the counts of one below to
        // belong to this row. Each failure is expected twice, as a signal and as a warning with
        // the same reason.
        asker.asked.clear();
        failures.clear();
        download(c.url);
        ASSERT_EQ(1, failures.size());
        EXPECT_TRUE(failures[0].contains(QLatin1String(c.why))) << failures[0].toStdString();
        ASSERT_EQ(1u, asker.asked.size());
        EXPECT_EQ(Asker::Warning, asker.asked[0].kind);
        EXPECT_TRUE(asker.asked[0].text.contains(QLatin1String(c.why)));
    }
    // This list is not cleared in the loop, so the check covers all three downloads.
    EXPECT_TRUE(savedPaths.isEmpty());
    EXPECT_TRUE(ScriptManager::scriptsFolder().entryList(QDir::Files).isEmpty());
}
