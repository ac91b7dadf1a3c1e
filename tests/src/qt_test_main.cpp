// Test driver of the Qt test programs: a fresh home with its own data,
// configuration, cache, state and runtime folders per process (ctest runs
// each test in its own process), whatever the desktop set, the default trace
// collected in memory, and a QApplication named as the program names itself.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>

#include <openssl/crypto.h>

#include <QApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "korenv.h"
#include "qt_test_support.h"
#include "trace.h"

namespace {

std::vector<std::string> traceLines;
std::mutex traceLinesMutex;  // workers trace too
QString home;

RC CollectTrace(void *, const char *format, va_list arguments)
{
    char text[2048];
    vsnprintf(text, sizeof(text), format, arguments);
    std::lock_guard<std::mutex> guard(traceLinesMutex);
    traceLines.push_back(text);
    return RC_SUCCESS;
}

}  // namespace

// Qt 5.15's offscreen platform keeps its screen objects past the end of the
// application. Only the screen and its parts are ignored: an object of ours
// that leaks is still reported through its own allocation.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
           "leak:QObject::QObject\n"
           // The embedded interpreter keeps a fixed amount of its own at Py_FinalizeEx.
           "leak:libpython3.11.so\n";
}

QString TestHome() { return home; }
QString WriteTestFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
    return path;
}
const std::vector<std::string> &TraceLines() { return traceLines; }
void ClearTraceLines()
{
    std::lock_guard<std::mutex> guard(traceLinesMutex);
    traceLines.clear();
}

int CountTraceLines(const char *text)
{
    std::lock_guard<std::mutex> guard(traceLinesMutex);
    int count = 0;
    for (const std::string &line : traceLines)
        if (line.find(text) != std::string::npos) count++;
    return count;
}

int main(int argc, char **argv)
{
    // As the program does: a write into a closed pipe fails, never ends the process.
    if (EnvIgnoreBrokenPipes() != RC_SUCCESS) return 2;
    // As the program does: no OpenSSL clean-up at exit, which would race the
    // end of the network manager's thread (its per-thread state left unfreed,
    // and reported by the leak checker).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/byteloupe-qt-XXXXXX";
    if (!mkdtemp(pattern.data())) { perror("mkdtemp"); return 2; }
    home = QString::fromLocal8Bit(pattern.c_str());
    const std::string config = pattern + "/.config";
    const std::string runtime = pattern + "/runtime";
    setenv("HOME", pattern.c_str(), 1);
    // The user's own folders (a desktop may set any of them) are never read
    // or written by a test.
    const struct {
        const char *variable;
        std::string path;
    } folders[] = {{"XDG_DATA_HOME", pattern + "/.local/share"},
                   {"XDG_CACHE_HOME", pattern + "/.cache"},
                   {"XDG_STATE_HOME", pattern + "/.local/state"},
                   {"XDG_RUNTIME_DIR", runtime}};
    mkdir((pattern + "/.local").c_str(), 0700);
    mkdir(config.c_str(), 0700);
    for (const auto &folder : folders) {
        mkdir(folder.path.c_str(), 0700);
        setenv(folder.variable, folder.path.c_str(), 1);
    }
    // A configuration folder that is a plain file cannot hold a settings store.
    if (getenv("BYTELOUPE_TEST_UNWRITABLE_CONFIG")) {
        const std::string blocker = pattern + "/blocker";
        FILE *file = fopen(blocker.c_str(), "w");
        if (file) fclose(file);
        setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    } else {
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    TRACE_PARAMS params = {nullptr, TRACE_INFO, CollectTrace, nullptr};
    TraceInit(nullptr, &params);

    QApplication::setOrganizationName(QStringLiteral("Korvanith"));
    QApplication::setOrganizationDomain(QStringLiteral("korvanith.example"));
    QApplication::setApplicationName(QStringLiteral("Byteloupe"));
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QApplication::organizationName(),
                           QApplication::applicationName());
        SetTestCatalogueHost(settings);
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    TraceExit(nullptr);
    QDir(home).removeRecursively();
    return result;
}
