// Cold start of the program to the first painted file window, and the part
// of it that goes to creating the script environments (from the program's
// trace). Run it under a display, for example:
//   xvfb-run -a -s "-screen 0 1280x800x24" build/bench_program_startup [RUNS]
// Each run starts the program in fresh folders with one 64 KiB file.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

// Starts the program as a child process and measures each launch from outside. For every run, main
// builds a temporary folder tree, points the child's environment at it, and reads the clock when
// the child's standard output contains "painted". Once the child has been waited for, its trace in
// the same tree supplies the script time, so both figures belong to one launch. Median sorts its
// own copy and takes the upper middle of an even count: of 4 values it returns index 2.
static double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? atoi(argv[1]) : 7;
    std::vector<double> starts, environments;
    for (int run = 0; run < runs; run++) {
        QTemporaryDir root;
        for (const char *name : {"home", "data", "config", "runtime", "tmp"}) QDir(root.path()).mkpath(name);
        // The XDG rules want a runtime folder that only its owner can access, and mkpath leaves
        // the mode to the umask.
        QFile::setPermissions(root.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile sample(root.filePath("sample.bin"));
        sample.open(QIODevice::WriteOnly);
        QByteArray bytes(65536, 0);
        // The values repeat every 256 bytes, so each byte value occurs 256 times in the sample.
        for (int i = 0; i < bytes.size(); i++) bytes[i] = char(i);
        sample.write(bytes);
        sample.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", root.filePath("home"));
        environment.insert("XDG_DATA_HOME", root.filePath("data"));
        environment.insert("XDG_CONFIG_HOME", root.filePath("config"));
        environment.insert("XDG_RUNTIME_DIR", root.filePath("runtime"));
        environment.insert("TMPDIR", root.filePath("tmp"));
        environment.insert("BYTELOUPE_TEST_EXIT_ON_PAINT", "1");
        QProcess program;
        program.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        program.start(BYTELOUPE_TESTHOST, {sample.fileName()});
        double painted = -1;
        // The wait also returns false when the child exits or stays silent for 60 seconds, which
        // leaves painted at -1.
        while (program.waitForReadyRead(60000)) {
            if (program.readAllStandardOutput().contains("painted")) {
                painted = clock.nsecsElapsed() / 1e6;
                break;
            }
        }
        program.waitForFinished(60000);
        if (painted < 0) {
            fprintf(stderr, "run %d: no painted file window\n%s\n", run, program.readAllStandardError().constData());
            return 1;
        }
        QFile trace(root.filePath("tmp/Byteloupe.trc"));
        trace.open(QIODevice::ReadOnly);
        const QRegularExpressionMatch match =
            QRegularExpression("Script environments ready in (\\d+) ms").match(QString::fromUtf8(trace.readAll()));
        // -1 marks a trace without the line; the run itself still counts.
        const double environment_ms = match.hasMatch() ? match.captured(1).toDouble() : -1;
        printf("run %d: first painted file window %.1f ms, script environments %.0f ms\n", run, painted,
               environment_ms);
        starts.push_back(painted);
        environments.push_back(environment_ms);
    }
    printf("median of %d runs: first painted file window %.1f ms, of which script environments %.0f ms\n", runs,
           Median(starts), Median(environments));
    return 0;
}
