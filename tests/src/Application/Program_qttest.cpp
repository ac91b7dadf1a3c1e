// The program as a user starts it: the start windows, the command line, the
// single instance with its hand-over of paths, grammar links and a clean end.
// Each test gives the program a home, data, configuration, cache, state,
// runtime and temporary folder of its own.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "https_test_server.h"
#include "qt_test_support.h"

namespace {

class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *name : {"home", "data", "config", "cache", "state", "runtime", "tmp", "files"})
            ASSERT_TRUE(QDir(root.path()).mkpath(name));
        QFile::setPermissions(folder("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", folder("home"));
        environment.insert("XDG_DATA_HOME", folder("data"));
        environment.insert("XDG_CONFIG_HOME", folder("config"));
        environment.insert("XDG_CACHE_HOME", folder("cache"));
        environment.insert("XDG_STATE_HOME", folder("state"));
        environment.insert("XDG_RUNTIME_DIR", folder("runtime"));
        environment.insert("TMPDIR", folder("tmp"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        QSettings settings(settingsPath(), QSettings::IniFormat);
        SetTestCatalogueHost(settings);
    }
    QString folder(const QString &name) const { return QDir(root.path()).filePath(name); }
    QString settingsPath() const { return folder("config") + "/Korvanith/Byteloupe.conf"; }
    QString dataFolder() const { return folder("data") + "/Korvanith/Byteloupe"; }
    QString file(const QString &name, const QByteArray &content = "\x89PNG\r\n\x1a\n")
    {
        QFile out(QDir(folder("files")).filePath(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        return QFileInfo(out).canonicalFilePath();
    }
    QString recentFilesText() const
    {
        QFile in(dataFolder() + "/RecentFiles.txt");
        return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readAll()) : QString();
    }
    // Runs the test program until it ends by itself; its output is kept.
    int runToEnd(const QStringList &arguments, int quitAfter = 1500)
    {
        QProcess process;
        QProcessEnvironment env = environment;
        if (quitAfter > 0) env.insert("BYTELOUPE_TEST_QUIT_AFTER", QString::number(quitAfter));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(folder("files"));
        process.start(BYTELOUPE_TESTHOST, arguments);
        // Generous: a start and a download under a busy machine and the sanitizers.
        EXPECT_TRUE(process.waitForFinished(600000));
        output = QString::fromUtf8(process.readAllStandardOutput());
        errors = QString::fromUtf8(process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QTemporaryDir root;
    QProcessEnvironment environment;
    QString output, errors;
};

TEST_F(ProgramTest, FirstStartShowsTheFirstRunWindowLaterStartsTheWelcomeWindow)
{
    ASSERT_EQ(0, runToEnd({})) << errors.toStdString();
    EXPECT_EQ("FirstRunWindow\n", output);
    // Opening a file records it; the next start is not the first one.
    const QString path = file("picture.png");
    ASSERT_EQ(0, runToEnd({path})) << errors.toStdString();
    EXPECT_EQ("ReferenceDocument\n", output);
    EXPECT_TRUE(recentFilesText().contains("FILE:" + path));
    // The window was open when the program ended: the mark stays for the welcome window.
    EXPECT_TRUE(recentFilesText().contains("OPEN:yes"));
    ASSERT_EQ(0, runToEnd({})) << errors.toStdString();
    EXPECT_EQ("WelcomeWindow\n", output);
}

TEST_F(ProgramTest, WithoutTheWelcomeWindowAStartShowsAnEmptyFileWindow)
{
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue("ShowWelcomePanel", false);
    }
    QDir().mkpath(dataFolder());
    QFile recent(dataFolder() + "/RecentFiles.txt");
    ASSERT_TRUE(recent.open(QIODevice::WriteOnly));
    recent.close();
    ASSERT_EQ(0, runToEnd({})) << errors.toStdString();
    EXPECT_EQ("ReferenceDocument\n", output);
}

TEST_F(ProgramTest, CommandLineOptionsAndGrammarFiles)
{
    ASSERT_EQ(0, runToEnd({"-creategrammar", "-unknown"})) << errors.toStdString();
    EXPECT_EQ("GrammarDocument\n", output);
    ASSERT_EQ(0, runToEnd({"-creategrammarPlease"})) << errors.toStdString();
    EXPECT_EQ("GrammarDocument\n", output);
    // A grammar file opens in a grammar window.
    const QString grammar = file("g.grammar", R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17"><grammar name="G" start="Main" fileextension="g">
<structure name="Main"><number name="n" type="integer" length="1"/></structure></grammar></rero>
)");
    ASSERT_EQ(0, runToEnd({grammar})) << errors.toStdString();
    EXPECT_EQ("GrammarDocument\n", output);
}

// The program reads and writes numbers in files with the decimal point also
// where the user's decimal sign is a comma (a German locale, made for the
// test where the system has the means).
TEST_F(ProgramTest, NumbersInFilesKeepTheDecimalPointUnderACommaLocale)
{
    const QString locales = folder("locale");
    ASSERT_TRUE(QDir().mkpath(locales));
    QProcess make;
    make.start("localedef", {"-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"});
    if (!make.waitForFinished(60000) || make.exitStatus() != QProcess::NormalExit || make.exitCode() != 0)
        GTEST_SKIP() << "no German locale can be made here";
    environment.insert("LOCPATH", locales);
    environment.insert("LC_ALL", "de_DE.UTF-8");
    environment.insert("BYTELOUPE_TEST_NUMBER_TEXT", "1.5");
    ASSERT_EQ(0, runToEnd({})) << errors.toStdString();
    EXPECT_EQ("1.500000\nFirstRunWindow\n", output);
}

// Whatever reports at the very end (here the program's own word on a worker
// that did not stop) goes to the trace file, not to standard error as a
// write to a trace that has ended.
TEST_F(ProgramTest, TheTraceOutlastsEverythingThatReportsAtTheEnd)
{
    environment.insert("BYTELOUPE_TEST_STUBBORN_WORKER", "20000");
    ASSERT_EQ(0, runToEnd({})) << errors.toStdString();
    EXPECT_FALSE(errors.contains("Trace not initialized")) << errors.toStdString();
    QFile trace(folder("tmp") + "/Byteloupe.trc");
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    EXPECT_TRUE(trace.readAll().contains("1 worker(s) still running at the end"));
}

TEST_F(ProgramTest, ASecondStartHandsItsPathsToTheFirstAndEnds)
{
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(BYTELOUPE_PROGRAM, QStringList());
    ASSERT_TRUE(first.waitForStarted());
    const QString socket = folder("runtime") + "/Korvanith_Byteloupe_local_server";
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(socket); }, 600000)) << first.readAllStandardError().toStdString();
    EXPECT_TRUE(QFileInfo::exists(folder("runtime") + "/Korvanith_Byteloupe_lock_file"));
    // Only its owner may reach the socket.
    struct stat info;
    ASSERT_EQ(0, stat(socket.toUtf8().constData(), &info));
    EXPECT_EQ(0u, info.st_mode & 077);

    const QString one = file("one.bin"), two = file("two.bin");
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setWorkingDirectory(folder("files"));
    second.start(BYTELOUPE_PROGRAM, {"one.bin", "../files/two.bin", "-unknown"});
    ASSERT_TRUE(second.waitForFinished(600000));
    EXPECT_EQ(QProcess::NormalExit, second.exitStatus());
    EXPECT_EQ(0, second.exitCode()) << second.readAllStandardError().toStdString();
    // The first instance got the absolute paths and opened both.
    EXPECT_TRUE(WaitFor([&] { return recentFilesText().contains("FILE:" + two); }, 600000)) << recentFilesText().toStdString();
    EXPECT_TRUE(recentFilesText().contains("FILE:" + one));

    // A later start without arguments ends at once too.
    QProcess third;
    third.setProcessEnvironment(environment);
    third.start(BYTELOUPE_PROGRAM, QStringList());
    ASSERT_TRUE(third.waitForFinished(600000));
    EXPECT_EQ(0, third.exitCode());
    EXPECT_EQ(QProcess::Running, first.state());

    first.kill();
    first.waitForFinished(10000);
    // A lock and a socket left by an instance that was killed do not stop the next one.
    ASSERT_EQ(0, runToEnd({one})) << errors.toStdString();
    EXPECT_EQ("ReferenceDocument\n", output);
}

TEST_F(ProgramTest, AStartThatCannotHandItsFilesOverSaysWhyAndFails)
{
    // The lock is held, but nobody listens on the socket.
    QLockFile lock(folder("runtime") + "/Korvanith_Byteloupe_lock_file");
    ASSERT_TRUE(lock.tryLock(0));
    environment.insert("BYTELOUPE_TEST_ANSWER_NO", "1");
    // The trace file is the running instance's: a later start leaves it as
    // it is and traces to standard error.
    const QString tracePath = folder("tmp") + "/Byteloupe.trc";
    WriteTestFile(tracePath, "the running instance's trace\n");
    const QString path = file("unsent.bin");
    EXPECT_EQ(1, runToEnd({path, "-creategrammar"}, 0)) << output.toStdString();
    EXPECT_EQ("asked: Byteloupe\n", output);
    EXPECT_TRUE(errors.contains(path)) << errors.toStdString();
    EXPECT_TRUE(errors.contains("-creategrammar")) << errors.toStdString();
    EXPECT_TRUE(errors.contains("No running instance took")) << errors.toStdString();
    QFile trace(tracePath);
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    EXPECT_EQ("the running instance's trace\n", trace.readAll());
    EXPECT_FALSE(QFileInfo::exists(dataFolder() + "/RecentFiles.txt"));
}

class ProgramLinkTest : public ProgramTest
{
protected:
    static void SetUpTestSuite() { server.reset(new HttpsServer); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override
    {
        ProgramTest::SetUp();
        environment.insert("BYTELOUPE_TEST_CA", server->certificatePath());
    }
    static std::unique_ptr<HttpsServer> server;
};
std::unique_ptr<HttpsServer> ProgramLinkTest::server;

TEST_F(ProgramLinkTest, AGrammarLinkDownloadsInstallsAndEnds)
{
    const QByteArray grammar = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17"><grammar name="Linked" start="Main" fileextension="lnk">
<structure name="Main"><number name="n" type="integer" length="1"/></structure></grammar></rero>
)";
    server->put("/grammars/linked.grammar", grammar);
    const QString link = QStringLiteral("grammar://127.0.0.1:%1/grammars/linked.grammar").arg(server->port);
    ASSERT_EQ(0, runToEnd({link}, 0)) << errors.toStdString();
    const QString installed = dataFolder() + "/Grammars/linked.grammar";
    EXPECT_EQ("Downloaded grammar to " + installed + "\n", output);
    QFile in(installed);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(grammar, in.readAll());
    // No window was shown, and no session began.
    EXPECT_FALSE(QFileInfo::exists(dataFolder() + "/RecentFiles.txt"));
}

TEST_F(ProgramLinkTest, AFailedGrammarLinkEndsWithAFailure)
{
    const QString link = QStringLiteral("grammar://127.0.0.1:%1/missing").arg(server->port);
    EXPECT_EQ(1, runToEnd({link}, 0));
    EXPECT_TRUE(errors.contains("Grammar couldn't be downloaded from /missing")) << errors.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dataFolder() + "/Grammars/missing"));
}

TEST_F(ProgramLinkTest, ALinkWhoseReplacementIsDeclinedEndsAndKeepsTheFile)
{
    // The answer No to "Replace it?" writes nothing and ends a run that only
    // downloaded, for grammar and script links alike.
    environment.insert("BYTELOUPE_TEST_ANSWER_NO", "1");
    struct Case {
        const char *scheme;
        const char *serverPath;
        QString installed;
        const char *question;
    };
    const Case cases[] = {
        {"grammar", "/grammars/kept.grammar", dataFolder() + "/Grammars/kept.grammar", "asked: Download Grammar\n"},
        {"ostravelitscript", "/scripts/kept.lua", dataFolder() + "/Scripts/kept.lua", "asked: Script already exists\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scheme);
        server->put(c.serverPath, "from the server");
        QDir().mkpath(QFileInfo(c.installed).absolutePath());
        QFile mine(c.installed);
        ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
        mine.write("mine");
        mine.close();
        const QString link = QStringLiteral("%1://127.0.0.1:%2%3").arg(c.scheme).arg(server->port).arg(c.serverPath);
        ASSERT_EQ(0, runToEnd({link}, 0)) << errors.toStdString();
        EXPECT_TRUE(output.startsWith(c.question)) << output.toStdString();
        ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
        EXPECT_EQ("mine", mine.readAll());
    }
}

}  // namespace
