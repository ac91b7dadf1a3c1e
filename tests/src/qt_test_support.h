// Shared by the Qt test programs: a private home folder per process, the
// lines written to the default trace, a watchdog for steps that hang and a
// gate that holds a worker's job running.
#ifndef TESTS_QT_TEST_SUPPORT_H
#define TESTS_QT_TEST_SUPPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QString>

// The grammar manager fetches its catalogue when it starts; in tests it asks
// a local port that nobody serves. A name looked up on the network may be
// answered late or not at all, and a lookup still running when the process
// ends leaves memory the leak checker reports. The key is
// GrammarManager::catalogueHostKey.
inline void SetTestCatalogueHost(QSettings &settings)
{
    settings.setValue(QStringLiteral("GrammarCatalogueHost"), QStringLiteral("127.0.0.1:1"));
}

// The home folder this process was given; its data, configuration, cache,
// state and runtime folders lie inside it.
QString TestHome();
// Every trace message so far, formatted.
const std::vector<std::string> &TraceLines();
void ClearTraceLines();
// How many trace lines contain the text.
int CountTraceLines(const char *text);
// Writes content to path, failing the test when the file cannot be opened,
// and gives back path.
QString WriteTestFile(const QString &path, const QByteArray &content);

// Ends the process with a message when a step hangs, so that a hang fails
// the test instead of blocking the run.
class Watchdog
{
public:
    Watchdog(const char *what, int seconds)
        : guard([this, what, seconds] {
              std::unique_lock<std::mutex> locker(mutex);
              if (!ended.wait_for(locker, std::chrono::seconds(seconds), [this] { return done; })) {
                  fprintf(stderr, "Hung for %d s: %s\n", seconds, what);
                  fflush(stderr);
                  std::_Exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> locker(mutex);
            done = true;
        }
        ended.notify_all();
        guard.join();
    }

private:
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread guard;
};

// Holds a worker's job where the worker's test hook calls pass(), until the
// test opens the gate or the job is asked to stop: a job the test needs
// running stays running, however busy the machine. A gate that goes lets
// the jobs it holds go first (a test that failed half-way).
class WorkerGate
{
public:
    ~WorkerGate()
    {
        open = true;
        while (inside > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void pass(const std::atomic<bool> &stop)
    {
        inside++;
        entered++;
        while (!open && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside--;
    }
    // Runs the event loop until the given number of jobs has reached the gate
    // since it was made.
    bool WaitHeld(int jobs)
    {
        QElapsedTimer timer;
        timer.start();
        while (entered < jobs && timer.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return entered >= jobs;
    }

    std::atomic<bool> open{false};
    std::atomic<int> entered{0};

private:
    std::atomic<int> inside{0};
};

#endif
