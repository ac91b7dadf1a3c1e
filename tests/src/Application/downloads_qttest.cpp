// Downloads and the grammar folder against a local HTTPS server whose
// certificate authority is made here and trusted only by these tests.
#include <functional>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "downloadmanager.h"
#include "grammarmanager.h"
#include "grammarscriptconsent.h"
#include "kogrammar.h"
#include "qt_test_support.h"
#include "scripted_asker.h"

namespace {

// Polls the condition and handles pending events in between, so network replies and queued signals
// arrive while a test waits. The condition is tested before the clock: one that already holds
// returns true without handling events. The time limit is looked at between slices of about 10 ms,
// so a slow event handler can overrun it.
bool WaitFor(const std::function<bool()> &condition, int milliseconds = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The arg() call with three texts fills the place marks in one pass, so a percent sign with a
// digit inside the script is not taken for a mark. The script goes right after the opening grammar
// tag, and an empty one still leaves well-formed XML.
QByteArray GrammarText(const char *name, const char *extension, const char *script = "")
{
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="%1" start="Main" fileextension="%2">%3
        <structure name="Main"><number name="n" type="integer" length="1"/></structure>
    </grammar>
</rero>
)").arg(name, extension, script).toUtf8();
}

// Belongs inside a grammar element, where GrammarText puts its third argument. The tests tell a
// grammar with scripts from one without by the word Lua.
const char luaScript[] = R"(
        <scripts><script name="S" type="DataType" id="100" language="Lua"><source language="Lua">function init() end</source></script></scripts>)";

// Makes missing parent folders and replaces an existing file. A failed ASSERT returns from this
// function alone, so the calling test goes on.
void WriteFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// One server process over a folder, with its own self-signed authority.
struct HttpsServer {
    // Holds the certificate, the key and the served www folder. Declared before the process, so it
    // is removed after the process object has gone.
    QTemporaryDir folder;
    QProcess process;
    int port = 0;
    QList<QSslCertificate> authority;

    // The order matters: the server is handed the certificate and key by path, so openssl has to
    // finish before it starts. The checks are EXPECTs because a constructor cannot contain a fatal
    // assertion, which needs to return.
    HttpsServer()
    {
        const QString cert = folder.filePath("cert.pem"), key = folder.filePath("key.pem");
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                                  "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        EXPECT_TRUE(openssl.waitForFinished(30000));
        EXPECT_EQ(0, openssl.exitCode()) << openssl.readAllStandardError().toStdString();
        authority = QSslCertificate::fromPath(cert);
        EXPECT_EQ(1, authority.size());
        QDir().mkpath(root());
        process.start(PYTHON3_FOR_TESTS, {QStringLiteral(BYTELOUPE_SOURCE_DIR "/tests/src/Application/https_server.py"),
                                          cert, key, root()});
        // The server prints its port as its first line, so two servers can run side by side, as
        // the certificate test needs. Text that is no number gives 0, which the check below
        // reports.
        EXPECT_TRUE(process.waitForReadyRead(30000)) << process.readAllStandardError().toStdString();
        port = process.readLine().trimmed().toInt();
        EXPECT_GT(port, 0);
    }
    // The wait lets the killed process end before the process object and the folder are destroyed.
    ~HttpsServer()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    QString root() const { return folder.filePath("www"); }
    // The path is put in last, so escapes in it are not taken for place marks: the %3A of an
    // encoded redirect target would otherwise look like mark 3.
    QUrl url(const QString &path) const { return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port).arg(path)); }
    // The path starts with a slash and is the same one given to url(). The addresses /redirect and
    // /slow need no file here.
    void put(const QString &path, const QByteArray &content) { WriteFile(root() + path, content); }
};

// What a download's callbacks saw.
struct Receiver : QObject {
    QStringList successes;  // bodies
    QStringList failures;   // error texts
    // The receiver passed to download() comes back as the first argument, which is how a static
    // function finds the object to record in. The body is copied out here, since the reply is not
    // kept beyond the callback.
    static void onSuccess(QObject *receiver, QNetworkReply *reply)
    {
        static_cast<Receiver *>(receiver)->successes << QString::fromUtf8(reply->readAll());
    }
    static void onFailure(QObject *receiver, QNetworkReply *reply)
    {
        static_cast<Receiver *>(receiver)->failures << DownloadManager::errorText(reply);
    }
    // Counts both outcomes together, so a download that ends the wrong way is reported by the
    // checks that follow and not as a time-out.
    bool wait(int count)
    {
        return WaitFor([&] { return successes.size() + failures.size() >= count; });
    }
};

class DownloadTest : public ::testing::Test
{
protected:
    // One server serves the whole suite, so files put by one test stay there for the next; the
    // tests use different paths. The authority goes to the shared DownloadManager before the first
    // download starts.
    static void SetUpTestSuite()
    {
        server.reset(new HttpsServer);
        DownloadManager::instance()->addCaCertificates(server->authority);
    }
    // Ends the server process here and not when static objects are destroyed, after main has
    // returned.
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<HttpsServer> server;
};
std::unique_ptr<HttpsServer> DownloadTest::server;

} // namespace

TEST_F(DownloadTest, OnlyTwoHundredsOverHttpsReachSuccess)
{
    server->put("/plain.grammar", "grammar body");
    const QString target = server->url("/plain.grammar").toString();
    struct Case {
        QUrl url;
        const char *success;  // the body, or null for a failure
        const char *why;      // part of the failure text
    };
    // The second redirect starts at an allowed HTTPS address and leads to plain HTTP, so it has to
    // fail on the way, with another text than the addresses refused at the outset.
    const Case cases[] = {
        {server->url("/plain.grammar"), "grammar body", nullptr},
        {server->url("/missing"), nullptr, "Not Found"},
        {server->url("/redirect?to=" + QUrl::toPercentEncoding(target)), "grammar body", nullptr},
        {server->url("/redirect?to=" +
                     QUrl::toPercentEncoding(QStringLiteral("http://127.0.0.1:%1/plain.grammar").arg(server->port))),
         nullptr, "not HTTPS"},
        {QUrl(QStringLiteral("http://127.0.0.1:%1/plain.grammar").arg(server->port)), nullptr, "Only HTTPS"},
        {QUrl("file:///etc/hostname"), nullptr, "Only HTTPS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.toString().toStdString());
        Receiver receiver;
        DownloadManager::instance()->download(c.url, &receiver, Receiver::onSuccess, Receiver::onFailure);
        EXPECT_TRUE(receiver.successes.isEmpty() && receiver.failures.isEmpty());  // never before returning
        ASSERT_TRUE(receiver.wait(1));
        if (c.success) {
            EXPECT_EQ(QStringList{c.success}, receiver.successes);
        } else {
            ASSERT_EQ(1, receiver.failures.size());
            EXPECT_TRUE(receiver.failures[0].contains(c.why)) << receiver.failures[0].toStdString();
            EXPECT_TRUE(receiver.successes.isEmpty());
        }
    }
    // Failed and refused downloads have to leave the pending count too: a URL that is still
    // pending is skipped when it is asked for again, as the next test shows.
    EXPECT_EQ(0, DownloadManager::instance()->pendingCount());
}

TEST_F(DownloadTest, OneDownloadPerUrlAtATime)
{
    server->put("/once.grammar", "once");
    Receiver first, second;
    DownloadManager::instance()->download(server->url("/once.grammar"), &first, Receiver::onSuccess,
                                          Receiver::onFailure);
    // The same URL is still being fetched, so this call is dropped without a callback: the second
    // receiver hears of neither success nor failure.
    DownloadManager::instance()->download(server->url("/once.grammar"), &second, Receiver::onSuccess,
                                          Receiver::onFailure);
    ASSERT_TRUE(first.wait(1));
    // One more turn of the event loop, so that a wrongly delivered second callback can show up
    // before the checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(QStringList{"once"}, first.successes);
    EXPECT_TRUE(second.successes.isEmpty() && second.failures.isEmpty());
    // Once finished, the URL can be fetched again.
    DownloadManager::instance()->download(server->url("/once.grammar"), &second, Receiver::onSuccess,
                                          Receiver::onFailure);
    ASSERT_TRUE(second.wait(1));
    EXPECT_EQ(QStringList{"once"}, second.successes);
}

TEST_F(DownloadTest, SizeLimitTimeOutAndUntrustedCertificatesFail)
{
    DownloadManager *manager = DownloadManager::instance();
    server->put("/big.grammar", QByteArray(200000, 'x'));
    manager->setSizeLimit(100000);
    // The big download has the time it needs on a busy machine: only its size stops it.
    Receiver big, slow, early;
    manager->download(server->url("/big.grammar"), &big, Receiver::onSuccess, Receiver::onFailure);
    // A download keeps the time-out that was set when it started: this one reports 500 ms although
    // the value has become 1 by the time it ends.
    manager->setTimeout(500);
    manager->download(server->url("/slow"), &slow, Receiver::onSuccess, Receiver::onFailure);
    // A time-out that ends a download before its answer came is named as one,
    // not as a cancelled operation.
    manager->setTimeout(1);
    // The query makes this a different URL; a second request for the one already running would be
    // dropped.
    manager->download(server->url("/big.grammar?early"), &early, Receiver::onSuccess, Receiver::onFailure);
    ASSERT_TRUE(big.wait(1));
    ASSERT_TRUE(slow.wait(1));
    ASSERT_TRUE(early.wait(1));
    // The manager outlives this test, so the defaults go back in before other downloads start, the
    // one from the second server included.
    manager->setSizeLimit(DownloadManager::defaultSizeLimit);
    manager->setTimeout(DownloadManager::defaultTimeoutMilliseconds);
    ASSERT_EQ(1, big.failures.size());
    EXPECT_TRUE(big.failures[0].contains("larger than 100000 bytes")) << big.failures[0].toStdString();
    ASSERT_EQ(1, slow.failures.size());
    EXPECT_EQ("No data came for 500 ms; the download was stopped.", slow.failures[0].toStdString());
    ASSERT_EQ(1, early.failures.size());
    EXPECT_EQ("No data came for 1 ms; the download was stopped.", early.failures[0].toStdString());

    // A second server whose authority nobody trusts.
    HttpsServer stranger;
    // The file is there to fetch, so the failure comes from the certificate and not from a missing
    // path.
    stranger.put("/x.grammar", "x");
    Receiver refused;
    manager->download(stranger.url("/x.grammar"), &refused, Receiver::onSuccess, Receiver::onFailure);
    ASSERT_TRUE(refused.wait(1));
    EXPECT_TRUE(refused.successes.isEmpty());
    EXPECT_EQ(1, refused.failures.size());
}

TEST(GrammarFileNameTest, OnlyThePlainLastSegment)
{
    struct Case {
        const char *url;
        const char *name;
    };
    // An empty name means that the address gives no acceptable file name. The decoded name counts:
    // a%20b.grammar becomes "a b.grammar" and passes, while ..%2F..%2Fevil.grammar would become
    // ../../evil.grammar and lead out of the grammar folder. Names with a leading dot or another
    // ending are turned down as well.
    const Case cases[] = {
        {"https://h/grammars/png.grammar", "png.grammar"},
        {"https://h/a%20b.grammar", "a b.grammar"},
        {"https://h/grammars/", ""},
        {"https://h/..%2F..%2Fevil.grammar", ""},
        {"https://h/x%2Fy.grammar", ""},
        {"https://h/x%5Cy.grammar", ""},
        {"https://h/.hidden.grammar", ""},
        {"https://h/%2E%2E", ""},
        {"https://h/readme.txt", ""},
        {"https://h/.grammar", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.name, GrammarManager::downloadFileName(QUrl(c.url)));
    }
}

// Follows one grammar from the catalogue through the menu into the folder, and then a second
// download over the same name. The steps build on each other, and the settings, folder and server
// files have to be ready before the manager is first asked for.
TEST_F(DownloadTest, CatalogueMenuDownloadAndInstalledList)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.setValue(GrammarManager::catalogueHostKey, QStringLiteral("127.0.0.1:%1").arg(server->port));
    settings.sync();
    const QDir folder = GrammarManager::grammarsFolder();
    ASSERT_TRUE(folder.exists());
    // Files left from an earlier run would change both the menu and the record count checked at
    // the end.
    for (const QString &name : folder.entryList(QDir::Files)) QFile::remove(folder.filePath(name));
    WriteFile(folder.filePath("installed.grammar"), GrammarText("Installed", "ins"));
    WriteFile(folder.filePath("broken.grammar"), "<rero");

    // Of the four entries two are offered: the first is already in the folder, and the second has
    // no name to show. For Gone no file is put on the server, so its download fails later on.
    server->put("/formats.xml", QStringLiteral(R"(<formats>
        <format><name long="Installed"/><type extension="ins"/><grammar url="%1"/></format>
        <format><type extension="nameless"/><grammar url="%2"/></format>
        <format><name long="Fresh" short="FR"/><type extension="fr, fresh"/><grammar url="%3"/></format>
        <format><name long="Gone"/><grammar url="%4"/></format>
        </formats>)")
                                    .arg(server->url("/g/installed.grammar").toString(),
                                         server->url("/g/nameless.grammar").toString(),
                                         server->url("/g/fresh.grammar").toString(),
                                         server->url("/g/gone.grammar").toString())
                                    .toUtf8());
    server->put("/g/fresh.grammar", GrammarText("Fresh", "fr, fresh", luaScript));

    GrammarManager *manager = GrammarManager::instance();
    ASSERT_NE(nullptr, GrammarManager::engineGrammarManager());
    EXPECT_EQ(folder.filePath("installed.grammar"), manager->installedGrammarForExtension("ins"));
    // The catalogue knows this extension, but nothing in the folder has it yet, so the answer is
    // empty.
    EXPECT_EQ("", manager->installedGrammarForExtension("fr"));
    // The catalogue comes over the network and webGrammars() is null until it is there, so the
    // lookup and the menu have to wait for it.
    ASSERT_TRUE(WaitFor([&] { return manager->webGrammars() != nullptr; }));
    // The extension is the second item of "fr, fresh": the list is split at the comma and the
    // blank does not count.
    EXPECT_EQ(server->url("/g/fresh.grammar"), manager->catalogueGrammarForExtension("fresh"));

    QMenu menu;
    manager->fillDownloadMenu(&menu);
    QStringList offered;
    for (QAction *action : menu.actions()) offered << action->text();
    EXPECT_EQ(QStringList({"Fresh", "Gone"}), offered);

    QStringList downloaded;
    QList<QStringList> failed;  // path, reason
    // The lambdas refer to the two local lists, and the connections last as long as the manager,
    // so destroyInstance() has to come before the lists go out of scope.
    QObject::connect(manager, &GrammarManager::grammarDownloaded, [&](QString &path) { downloaded << path; });
    QObject::connect(manager, &GrammarManager::grammarDownloadFailedBecause,
                     [&](const QString &path, const QString &why) { failed << QStringList{path, why}; });
    menu.actions().at(0)->trigger();
    ASSERT_TRUE(WaitFor([&] { return downloaded.count() == 1; }));
    const QString saved = folder.filePath("fresh.grammar");
    EXPECT_EQ(saved, downloaded.at(0));
    // The lookup finds the new file without the manager being created again, so a download also
    // brings the installed list up to date.
    EXPECT_EQ(saved, manager->installedGrammarForExtension("fresh"));
    // Filling replaces the old entries, and Fresh is installed by now, which leaves one.
    manager->fillDownloadMenu(&menu);
    ASSERT_EQ(1, menu.actions().size());
    EXPECT_EQ("Gone", menu.actions().at(0)->text());

    // Not on the server: the failure names the path and the reason.
    menu.actions().at(0)->trigger();
    ASSERT_TRUE(WaitFor([&] { return failed.count() == 1; }));
    // The path comes without host and port, just as it stands in the address.
    EXPECT_EQ("/g/gone.grammar", failed.at(0).at(0));
    EXPECT_TRUE(failed.at(0).at(1).contains("not found", Qt::CaseInsensitive)) << failed.at(0).at(1).toStdString();
    EXPECT_FALSE(QFile::exists(folder.filePath("gone.grammar")));

    // The same name again: replaced only when the user agrees.
    server->put("/g/fresh.grammar", GrammarText("Fresh", "fr", ""));
    {
        ScriptedAsker asker;
        // The answers are used in order: No for the first download below, Yes for the second.
        asker.buttons = {QMessageBox::No, QMessageBox::Yes};
        QUrl url = server->url("/g/fresh.grammar");
        manager->downloadGrammarSlot(url);
        // A declined replacement sends no grammarDownloaded, so the wait watches for the question.
        // The extra turn of the event loop then lets a wrong signal show up before the count is
        // checked.
        ASSERT_TRUE(WaitFor([&] { return asker.asked.size() == 1; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(1, downloaded.count());
        QFile kept(saved);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // The server's text has no script any more, so the word Lua proves that the old file was
        // kept.
        EXPECT_TRUE(kept.readAll().contains("Lua"));
        manager->downloadGrammarSlot(url);
        ASSERT_TRUE(WaitFor([&] { return downloaded.count() == 2; }));
        EXPECT_EQ(2u, asker.asked.size());
    }
    QFile replaced(saved);
    ASSERT_TRUE(replaced.open(QIODevice::ReadOnly));
    EXPECT_FALSE(replaced.readAll().contains("Lua"));
    int records = 0;
    FormatsQueryFormatCount(manager->installedGrammars(), &records);
    EXPECT_EQ(2, records);  // installed and fresh, once each; the broken file is left out
    // Takes the engine's grammar manager away as well, so pointers obtained from either must not
    // be used after this.
    GrammarManager::destroyInstance();
    EXPECT_EQ(nullptr, GrammarManager::engineGrammarManager());
    // The settings outlast this test and still name a server that ends with the suite, so the host
    // is set anew.
    SetTestCatalogueHost(settings);
}

// Whether a question comes depends on three things, varied here in turn: the downloaded mark on
// the file, scripts in the grammar, and an answer already stored for this content.
TEST(GrammarScriptConsentTest, AsksOncePerDownloadedContent)
{
    QTemporaryDir folder;
    const QString withScripts = folder.filePath("scripts.grammar"), plain = folder.filePath("plain.grammar");
    WriteFile(withScripts, GrammarText("Scripted", "s", luaScript));
    WriteFile(plain, GrammarText("Plain", "p"));
    HGRAMMARMGR engine = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerCreate(&engine));
    // The name string is owned here and destroyed after the read. The grammar passes to the
    // caller, which has to unregister and destroy it. A failed read is reported and gives null.
    auto read = [&](const QString &path) {
        HSTRING name = nullptr;
        StringCreateFromUtf8String(&name, nullptr, path.toUtf8().constData());
        char version[32] = "";
        HGRAMMAR grammar = nullptr;
        EXPECT_EQ(RC_SUCCESS, GrammarManagerReadFile(engine, version, name, nullptr, &grammar));
        StringDestroy(name);
        return grammar;
    };
    HGRAMMAR scripted = read(withScripts), unscripted = read(plain);
    EXPECT_EQ(QStringList{"Lua"}, GrammarScriptConsent::scriptLanguages(scripted));

    ScriptedAsker asker;
    // Files that did not come from the network, or carry no scripts, never ask.
    EXPECT_TRUE(GrammarScriptConsent::mayRunScripts(scripted, withScripts, nullptr));
    GrammarScriptConsent::markDownloaded(plain);
    EXPECT_TRUE(GrammarScriptConsent::mayRunScripts(unscripted, plain, nullptr));
    EXPECT_TRUE(asker.asked.empty());

    GrammarScriptConsent::markDownloaded(withScripts);
    asker.buttons = {QMessageBox::No};
    EXPECT_FALSE(GrammarScriptConsent::mayRunScripts(scripted, withScripts, nullptr));
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_TRUE(asker.asked[0].text.contains("Lua"));
    EXPECT_FALSE(GrammarScriptConsent::mayRunScripts(scripted, withScripts, nullptr));  // remembered
    EXPECT_EQ(1u, asker.asked.size());

    // Changed content asks again; a new download forgets the answer too.
    WriteFile(withScripts, GrammarText("Scripted", "s2", luaScript));
    // The new text differs in the extension alone, s2 for s, while the scripts and the loaded
    // grammar object stay the same. So the stored answer is bound to the content of the file, not
    // just to its scripts.
    asker.buttons = {QMessageBox::Yes};
    EXPECT_TRUE(GrammarScriptConsent::mayRunScripts(scripted, withScripts, nullptr));
    // Answered from the stored Yes, so the count of questions goes from 1 to 2 and not to 3.
    EXPECT_TRUE(GrammarScriptConsent::mayRunScripts(scripted, withScripts, nullptr));
    EXPECT_EQ(2u, asker.asked.size());
    // The content is unchanged here, so the new mark alone drops the stored Yes. The scripted
    // answers are used up by now, and the resulting Cancel refuses just as No does.
    GrammarScriptConsent::markDownloaded(withScripts);
    EXPECT_FALSE(GrammarScriptConsent::mayRunScripts(scripted, withScripts, nullptr));  // unanswered: Cancel
    EXPECT_EQ(3u, asker.asked.size());

    // Each grammar is unregistered before it is destroyed, and the engine's manager goes last
    // because unregistering still needs it.
    for (HGRAMMAR grammar : {scripted, unscripted}) {
        GrammarManagerUnregisterGrammar(engine, nullptr, grammar);
        GrammarDestroy(grammar, nullptr);
    }
    GrammarManagerDestroy(engine);
}
