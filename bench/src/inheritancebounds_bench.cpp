// The grammars at the bounds of what inheritance multiplies, each read and
// opened in a grammar window with its structures' tree expanded: the time
// until the window shows it and the memory the process holds then.
//   bench_inheritancebounds [FOLDER]   (default /tmp; one child run per grammar,
//                                       so that each peak is its own)
//   bench_inheritancebounds FOLDER CASE
#include <stdio.h>
#include <string.h>

#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QTreeView>

#include "GrammarDocument.h"
#include "GrammarTreeModel.h"
#include "QKorvanithString.h"
#include "structure.h"
#include "trace.h"

namespace {

// Generates grammars as XML text, loads each into a GrammarDocument window and prints one table
// row with times, row count and memory. Without a case name, main prints the table head and starts
// this same program once per case, one after another. With a case name it calls RunOne, which
// writes the text to a file, opens it, expands the tree and measures. The children write to the
// parent's output, so their rows appear below its head. Separate processes are needed because the
// peak memory of a process never goes down.
std::string Header(const char *start)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rero version=\"1.17\">\n<grammar name=\"Bounds\" "
                       "start=\"") +
           start + "\">\n";
}

const char footer[] = "</grammar>\n</rero>\n";

// count structures, each extending the next and holding one number.
std::string Chain(int count, bool baseFirst)
{
    // S0 is the start structure and the most derived one. With a count of 3, S0 extends S1 and S1
    // extends S2.
    std::string xml = Header("S0");
    for (int k = 0; k < count; k++) {
        // For a count of 3, base first gives the order S2, S1, S0, so each base is known before it
        // is named. The other order is S0, S1, S2, where every extends refers to a structure
        // further down.
        const int i = baseFirst ? count - 1 - k : k;
        xml += "<structure name=\"S" + std::to_string(i) + "\"";
        if (i + 1 < count) xml += " extends=\"S" + std::to_string(i + 1) + "\"";
        xml += "><number name=\"n" + std::to_string(i) + "\" length=\"1\"/></structure>\n";
    }
    return xml + footer;
}

// A base of size numbers and count structures that extend it.
std::string Fan(int size, int count)
{
    // Every derived structure is empty itself and inherits all numbers of B, so the inherited
    // copies amount to size times count.
    std::string xml = Header("B") + "<structure name=\"B\">\n";
    for (int i = 0; i < size; i++) xml += "<number name=\"n" + std::to_string(i) + "\" length=\"1\"/>\n";
    xml += "</structure>\n";
    for (int i = 0; i < count; i++) xml += "<structure name=\"D" + std::to_string(i) + "\" extends=\"B\"/>\n";
    return xml + footer;
}

// The text is made by a function and not stored, so a process builds just the grammar it runs. The
// name is also the command-line argument that selects the case in the child, so it must be unique.
struct Case {
    const char *name;
    std::string (*make)();
};

// A chain of n structures has n - 1 steps of inheritance, so the maximum depth plus one reaches
// the depth limit exactly. The fans divide the limit on copies by the size of the base, so that
// size times count comes up to that limit.
const Case cases[] = {
    {"chain-256-derived-first", [] { return Chain(STRUCTURE_MAX_INHERITANCE_DEPTH + 1, false); }},
    {"chain-256-base-first", [] { return Chain(STRUCTURE_MAX_INHERITANCE_DEPTH + 1, true); }},
    {"fan-1000x100", [] { return Fan(1000, STRUCTURE_MAX_INHERITED_COPIES / 1000); }},
    {"fan-100x1000", [] { return Fan(100, STRUCTURE_MAX_INHERITED_COPIES / 100); }},
    {"chain-1000-refused", [] { return Chain(1000, false); }},
};

// Returns the number after a field of the process status, or -1 if the file can't be opened or has
// no such field. The field must include its colon: for "VmRSS:" and a line "VmRSS:   5120 kB",
// atol skips the blanks and yields 5120.
long StatusKiB(const char *field)
{
    FILE *status = fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long value = -1;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, status))
        if (strncmp(line, field, length) == 0) value = atol(line + length);
    fclose(status);
    return value;
}

int RunOne(const QString &folder, const Case &c)
{
    const QString path = folder + "/bench-" + c.name + ".grammar";
    const std::string xml = c.make();
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return 1;
        file.write(xml.data(), (qint64)xml.size());
    }
    // Taken after the XML text was built, so that the text isn't counted as memory added by the
    // window.
    const long before = StatusKiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    auto *window = new GrammarDocument(nullptr, HGRAMMAR(nullptr));
    // The window is deleted by hand below, so closing it must not delete it as well.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    QKorvanithString text(path);
    const bool opened = window->openFile(text.toHString()) && window->loadDocument(text.toHString());
    const double readMs = timer.nsecsElapsed() / 1e6;
    int rows = 0;
    if (opened) {
        window->resize(1200, 800);
        window->show();
        if (!QTest::qWaitForWindowExposed(window)) fprintf(stderr, "the window was not shown\n");
        GrammarTreeModel *model = window->treeModel();
        // expandAll makes all rows visible to the view, and repaint paints at once instead of
        // waiting for the event loop, so the painting falls within the measured time.
        window->treeView()->expandAll();
        window->treeView()->repaint();
        // Counts two levels, the top rows and their direct children. Three structures with one
        // child row each give 6.
        for (int r = 0; r < model->rowCount(); r++) rows += 1 + model->rowCount(model->index(r, 0));
    }
    // The timer has run since before the window was created, so this time includes the reading and
    // the counting of rows. For a refused grammar it is nearly the same as the read time.
    const double shownMs = timer.nsecsElapsed() / 1e6;
    printf("%-26s %9zu %8s %10.0f %10.0f %8d %10ld %10ld\n", c.name, xml.size(), opened ? "yes" : "refused",
           readMs, shownMs, rows, (StatusKiB("VmRSS:") - before) / 1024, StatusKiB("VmHWM:") / 1024);
    fflush(stdout);
    delete window;
    QFile::remove(path);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TRACE_PARAMS params = {nullptr, TRACE_FATAL, nullptr, nullptr};
    TraceInit(nullptr, &params);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp");
    int status = 0;
    if (argc > 2) {
        for (const Case &c : cases)
            if (strcmp(c.name, argv[2]) == 0) status = RunOne(folder, c);
    } else {
        printf("%-26s %9s %8s %10s %10s %8s %10s %10s\n", "grammar", "bytes", "opened", "read ms", "shown ms", "rows",
               "added MiB", "peak MiB");
        // The head must leave the buffer before a child writes to the same output; otherwise it
        // could appear after the rows when the output goes to a file.
        fflush(stdout);
        for (const Case &c : cases) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(), {folder, QString(c.name)});
            // Waits without a time limit, so the children never run at the same time and don't
            // disturb each other's figures. A failed case sets the status, and the remaining cases
            // still run.
            if (!child.waitForFinished(-1) || child.exitCode() != 0) status = 1;
        }
    }
    TraceExit(nullptr);
    return status;
}
