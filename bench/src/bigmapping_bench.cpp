// A big mapping in the file window against the mapping program on the same
// file, in the same run: a file of 16-byte records (four 4-byte numbers each)
// mapped with bench/data/records.grammar.
//  - window: a real file window (offscreen is fine) chooses the grammar; the
//    time runs until the results are shown and the program is idle (the first
//    tenth of a second in which the process uses under a tenth of a core);
//  - mapping program: `mapfile -q` on the same grammar and file; its time is
//    the mapping it reports.
// Each runs twice, in turns, in a child process of its own, whose peak
// resident memory is the child's maxrss. Every run and the two ratios are printed.
//   bench_bigmapping [MIB [FOLDER]]   (default 256 MiB in /tmp; the file is
//                                       made there and removed afterwards)
//   bench_bigmapping --window GRAMMAR FILE   (the window phase alone)
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QTest>

#include "QKorvanithString.h"
#include "grammarmgr.h"
#include "grammarservices.h"
#include "referencedocument.h"
#include "resultstreeview.h"
#include "ui_ReferenceDocument.h"

namespace {

double seconds(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Child: opens the file in a window, applies the grammar and writes the
// seconds until the results show and the program is idle to standard output.
int runWindow(int argc, char **argv, const char *grammarPath, const char *dataPath)
{
    QApplication app(argc, argv);
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    GrammarManagerCreate(&manager);
    QKorvanithString name(QString::fromLocal8Bit(grammarPath));
    char version[32] = "";
    if (GrammarManagerReadFile(manager, version, name.toHString(), nullptr, &grammar) != RC_SUCCESS) return 1;
    GrammarServices services;
    DocumentServices::setCurrent(&services);
    services.documents.append(new GrammarDocument(nullptr, grammar));

    auto *window = new ReferenceDocument;
    QKorvanithString path(QString::fromLocal8Bit(dataPath));
    if (!window->openFile(path.toHString()) || !window->loadDocument(path.toHString())) return 1;
    window->resize(1200, 700);
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) return 1;
    window->refreshGrammarCombo();

    const double started = seconds(CLOCK_MONOTONIC);
    window->form()->comboBoxGrammar->setCurrentIndex(1);
    // The event loop sleeps between events, as the program's does.
    while (!window->results() || window->form()->resultsTreeView->isHidden()) QTest::qWait(5);
    // Idle: a tenth of a second in which the process used under 10 ms of CPU.
    double idleSince = 0;
    for (;;) {
        const double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
        QTest::qWait(100);
        if (seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu < 0.010) {
            idleSince = wall;
            break;
        }
    }
    std::printf("%.3f\n", idleSince - started);
    std::fflush(stdout);
    // The results go with the process; tearing them down is not measured.
    std::_Exit(0);
}

struct Child {
    double seconds = -1;
    long peakKiB = -1;
};

// Runs a program with its standard output and standard error into files and
// gives its peak resident memory; the caller reads the files.
bool runChild(const char *const *arguments, const char *outputPath, const char *errorPath, long *peakKiB)
{
    std::fflush(stdout);  // or the child writes what is buffered once more
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!freopen(outputPath, "w", stdout) || !freopen(errorPath, "w", stderr)) _exit(127);
        execv(arguments[0], const_cast<char *const *>(arguments));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    *peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Child window(const char *self, const QString &grammar, const QString &data, const QString &folder)
{
    Child child;
    const QByteArray grammarPath = grammar.toLocal8Bit(), dataPath = data.toLocal8Bit();
    const QByteArray out = (folder + "/bench-bigmapping.out").toLocal8Bit();
    const QByteArray err = (folder + "/bench-bigmapping.err").toLocal8Bit();
    const char *const arguments[] = {self, "--window", grammarPath.constData(), dataPath.constData(), nullptr};
    if (runChild(arguments, out.constData(), err.constData(), &child.peakKiB))
        child.seconds = fileText(out).trimmed().toDouble();
    else
        std::fprintf(stderr, "window: %s\n", fileText(err).constData());
    QFile::remove(out);
    QFile::remove(err);
    return child;
}

Child mappingProgram(const QString &grammar, const QString &data, const QString &folder)
{
    Child child;
    const QByteArray grammarPath = grammar.toLocal8Bit(), dataPath = data.toLocal8Bit();
    const QByteArray out = (folder + "/bench-bigmapping.out").toLocal8Bit();
    const QByteArray err = (folder + "/bench-bigmapping.err").toLocal8Bit();
    const char *const arguments[] = {BYTELOUPE_MAPFILE, "-q", grammarPath.constData(), dataPath.constData(), nullptr};
    const bool ran = runChild(arguments, out.constData(), err.constData(), &child.peakKiB);
    // "mapfile: mapped, 5.123 s mapping, ..."
    const QByteArray report = fileText(err);
    const int at = report.indexOf(" s mapping");
    if (ran && at > 0) child.seconds = report.left(at).split(' ').last().toDouble();
    else std::fprintf(stderr, "mapfile: %s\n", report.constData());
    QFile::remove(out);
    QFile::remove(err);
    return child;
}

bool makeRecords(const QString &path, qint64 mebibytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray block(1 << 20, 0);
    for (int i = 0; i < block.size(); ++i) block[i] = char((i * 131) >> 3);
    for (qint64 written = 0; written < mebibytes; ++written)
        if (file.write(block) != block.size()) return false;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && !std::strcmp(argv[1], "--window")) return runWindow(argc, argv, argv[2], argv[3]);
    const qint64 mebibytes = argc > 1 ? std::atoll(argv[1]) : 256;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/tmp");
    const QString grammar = QStringLiteral(BYTELOUPE_BENCH_DATA "/records.grammar");
    const QString data = folder + QString("/bench-bigmapping-%1.bin").arg(mebibytes);
    if (mebibytes < 1 || !makeRecords(data, mebibytes)) {
        std::fprintf(stderr, "cannot make %lld MiB in %s\n", (long long)mebibytes, qPrintable(folder));
        return 1;
    }
    // Taken in turns, best time and highest peak of each: the machine may be busy.
    Child program, shown;
    std::printf("%lld MiB of 16-byte records (%lld records)\n", (long long)mebibytes, (long long)mebibytes * 65536);
    std::printf("%-26s %10s %14s\n", "", "seconds", "peak MiB");
    for (int run = 0; run < 2; ++run) {
        const Child programRun = mappingProgram(grammar, data, folder);
        const Child shownRun = window(argv[0], grammar, data, folder);
        std::printf("%-26s %10.2f %14.0f\n", "mapping program (mapfile)", programRun.seconds, programRun.peakKiB / 1024.0);
        std::printf("%-26s %10.2f %14.0f\n", "window until shown, idle", shownRun.seconds, shownRun.peakKiB / 1024.0);
        std::fflush(stdout);
        if (programRun.seconds <= 0 || shownRun.seconds <= 0) break;
        program.seconds = run ? std::min(program.seconds, programRun.seconds) : programRun.seconds;
        shown.seconds = run ? std::min(shown.seconds, shownRun.seconds) : shownRun.seconds;
        program.peakKiB = std::max(program.peakKiB, programRun.peakKiB);
        shown.peakKiB = std::max(shown.peakKiB, shownRun.peakKiB);
    }
    QFile::remove(data);
    if (program.seconds <= 0 || shown.seconds <= 0) return 1;
    std::printf("ratios window / program: time %.2f (best of each), peak memory %.2f (highest of each)\n",
                shown.seconds / program.seconds, double(shown.peakKiB) / double(program.peakKiB));
    return 0;
}
