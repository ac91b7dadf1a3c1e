// The memory of scripts: Lua states and the program's Python interpreter
// allocate within the results' memory bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "koscript.h"
#include "koscriptint.h"
#include "results.h"
#include "scripttesting.h"

// The address sanitizer keeps freed blocks a while, and the thread
// sanitizer's shadow of the memory touched is resident beside it: what the
// process holds is not what the program does under either.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEMORY_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEMORY_TEST_SANITIZED 1
#endif
#endif

namespace {

testing::Environment *const scriptRelease = testing::AddGlobalTestEnvironment(new ScriptTestRelease);

const uint64 MIB = 1 << 20;

uint64 ScriptsAndResults()
{
    uint64 scripts = 0, results = 0;
    EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryMemoryInUse(&scripts));
    EXPECT_EQ(RC_SUCCESS, ResultsQueryMemoryInUse(&results));
    return scripts + results;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM); 0 when missing.
uint64 StatusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

// Starts the peak of the resident memory (VmHWM) afresh; false where the
// kernel does not let it.
bool ResetResidentPeak()
{
    FILE *file = fopen("/proc/self/clear_refs", "w");
    if (!file) return false;
    const bool written = fputs("5", file) >= 0;
    return fclose(file) == 0 && written;
}

// The bound, headroom above what scripts and results hold now, for one test.
struct BoundAbove {
    explicit BoundAbove(uint64 headroom) : bound(ScriptsAndResults() + headroom)
    {
        EXPECT_EQ(RC_SUCCESS, ResultsSetMemoryBound(bound));
    }
    ~BoundAbove() { EXPECT_EQ(RC_SUCCESS, ResultsSetMemoryBound(0)); }
    const uint64 bound;
};

// The highest count of scripts' and results' memory seen while it lives.
class PeakWatch {
public:
    PeakWatch()
        : watcher([this] {
              while (!done.load()) {
                  const uint64 now = ScriptsAndResults();
                  if (now > peak.load()) peak.store(now);
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }
    ~PeakWatch() { Stop(); }
    uint64 Stop()
    {
        done.store(true);
        if (watcher.joinable()) watcher.join();
        return peak.load();
    }

private:
    std::atomic<bool> done{false};
    std::atomic<uint64> peak{0};
    std::thread watcher;
};

struct ScriptRun {
    RC rc;
    bool logged;  // the language's memory error is in the log
};

ScriptRun RunScript(HSCRIPTENGINE engine, CaptureLog &log, SCRIPT_ENGINE_TYPE language, const char *source,
              const char *error)
{
    HSCRIPT script = MakeScript(language, SCRIPT_TYPE_GENERIC, source);
    RC rc = ScriptEngineLoadScript(engine, script);
    if (rc == RC_SUCCESS) rc = ScriptEngineRunScript(engine);
    ScriptDestroy(script);
    return {rc, log.Contains(2000, error)};
}

struct GreedyCase {
    const char *name;
    SCRIPT_ENGINE_TYPE language;
    const char *greedy;
    const char *error;
    bool sameEngineAfter;  // what the script made is garbage once it ends
};

const char LUA_GREEDY[] = "local t={} local s=string.rep('x',1024*1024) for i=1,100000 do t[i]=s..i end";
const char PYTHON_GREEDY[] =
    "t = []\n"
    "while True:\n"
    "    t.append(bytearray(1 << 20))\n";
const char PYTHON_SMALL_OBJECTS[] =
    "def grow():\n"
    "    t = []\n"
    "    while True:\n"
    "        t.append((len(t), str(len(t))))\n"
    "grow()\n";
const char PYTHON_THREAD[] =
    "import threading\n"
    "failed = []\n"
    "def grow():\n"
    "    t = []\n"
    "    try:\n"
    "        while True:\n"
    "            t.append(bytearray(1 << 16))\n"
    "    except MemoryError:\n"
    "        failed.append(True)\n"
    "        raise\n"
    "thread = threading.Thread(target=grow)\n"
    "thread.start()\n"
    "thread.join()\n"
    "assert failed\n"
    "raise MemoryError('seen in the thread')\n";

const GreedyCase GREEDY_CASES[] = {
    {"Lua strings", SCRIPT_ENGINE_LUA, LUA_GREEDY, "not enough memory", true},
    {"Python bytearrays kept in its namespace", SCRIPT_ENGINE_PYTHON, PYTHON_GREEDY, "MemoryError", false},
    {"Python small objects", SCRIPT_ENGINE_PYTHON, PYTHON_SMALL_OBJECTS, "MemoryError", true},
    {"Python thread", SCRIPT_ENGINE_PYTHON, PYTHON_THREAD, "seen in the thread", true},
};

// A script that allocates without end fails with its language's memory
// error once the scripts' memory reaches the bound; the process lives, its
// memory stays below the bound and a margin, the next script runs, and the
// engine's release gives the count back.
TEST(ScriptMemory, AScriptThatAllocatesWithoutEndStopsAtTheBoundWithItsLanguagesError)
{
    ScriptTestEnvironments();
    for (const GreedyCase &test : GREEDY_CASES) {
        SCOPED_TRACE(test.name);
        const uint64 before = ScriptsAndResults();
        CaptureLog log;
        HSCRIPTENGINE engine = nullptr;
        ASSERT_EQ(RC_SUCCESS, ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, test.language, log.source,
                                                 nullptr));
        {
            const uint64 headroom = 64 * MIB;
            BoundAbove bound(headroom);
            const bool peakReset = ResetResidentPeak();
            const uint64 residentBefore = StatusKiB("VmRSS") * 1024;
            PeakWatch watch;
            const ScriptRun run = RunScript(engine, log, test.language, test.greedy, test.error);
            const uint64 peak = watch.Stop();
            // A Python run's error is in the log only.
            if (test.language == SCRIPT_ENGINE_LUA) {
                EXPECT_EQ(RC_EXECUTE_LUA_SCRIPT, run.rc);
            }
            EXPECT_TRUE(run.logged);
            // Lua counts in steps of a quarter MiB; the engines' reports are spared.
            EXPECT_LE(peak, bound.bound + 4 * MIB);
#ifndef MEMORY_TEST_SANITIZED
            // Also what the process took.
            const uint64 residentPeak = StatusKiB("VmHWM") * 1024;
            if (peakReset && residentPeak > residentBefore) {
                EXPECT_LE(residentPeak - residentBefore, headroom + 48 * MIB);
            }
#else
            (void)peakReset;
            (void)residentBefore;
#endif
            if (test.sameEngineAfter) {
                EXPECT_TRUE(RunScript(engine, log, test.language, "x = 1 + 1", "never").rc == RC_SUCCESS);
            }
        }
        EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine));
        // The engine's release gives back what its script held (Python may
        // keep a few arenas that hold a few objects each).
        EXPECT_LE(ScriptsAndResults(), before + 16 * MIB);
        CaptureLog nextLog;
        HSCRIPTENGINE next = nullptr;
        ASSERT_EQ(RC_SUCCESS, ScriptEngineCreate(&next, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, test.language,
                                                 nextLog.source, nullptr));
        EXPECT_EQ(RC_SUCCESS, RunScript(next, nextLog, test.language, "x = {1, 2, 3}", "never").rc);
        EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(next));
    }
}

// With the bound passed before a script starts, the engines are still made
// and report the refusal: only the script's own code is refused. Once the
// bound allows, the same engines run again.
TEST(ScriptMemory, EnginesStartAndReportWithTheBoundAlreadyPassed)
{
    ScriptTestEnvironments();
    struct {
        SCRIPT_ENGINE_TYPE language;
        const char *source;
        const char *error;
    } cases[] = {
        {SCRIPT_ENGINE_LUA, "local s = string.rep('x', 10000000)", "not enough memory"},
        {SCRIPT_ENGINE_PYTHON, "s = bytearray(10000000)", "MemoryError"},
    };
    for (const auto &test : cases) {
        CaptureLog log;
        HSCRIPTENGINE engine = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsSetMemoryBound(1));
        const RC made = ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, test.language, log.source,
                                           nullptr);
        const ScriptRun run = made == RC_SUCCESS ? RunScript(engine, log, test.language, test.source, test.error)
                                           : ScriptRun{made, false};
        ASSERT_EQ(RC_SUCCESS, ResultsSetMemoryBound(0));
        ASSERT_EQ(RC_SUCCESS, made);
        if (test.language == SCRIPT_ENGINE_LUA) {
            EXPECT_EQ(RC_EXECUTE_LUA_SCRIPT, run.rc);
        }
        // The language's error, or the memory watch's stop when it came first.
        EXPECT_TRUE(run.logged || log.Contains(2000, "memory passed the bound")) << test.error;
        EXPECT_EQ(RC_SUCCESS, RunScript(engine, log, test.language, test.source, "never").rc);
        EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine));
    }
}

}  // namespace
