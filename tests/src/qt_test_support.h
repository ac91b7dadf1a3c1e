// Shared by the Qt test programs: a private home folder per process, the
// lines written to the default trace, and a watchdog for steps that hang.
#ifndef TESTS_QT_TEST_SUPPORT_H
#define TESTS_QT_TEST_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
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

#endif
