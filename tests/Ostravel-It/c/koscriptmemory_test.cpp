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
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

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

#ifndef MEMORY_TEST_SANITIZED
// Every way a script makes the process take memory, as a window's script
// runs it (an engine with a periodic callback, which holds Python from its
// start to its release). The script element's side of the same table runs
// through mapfile (tests/bench/mapfile_script_memory_test.sh).
struct MemoryWay {
    const char *name;
    SCRIPT_ENGINE_TYPE language;
    const char *source;
    std::vector<const char *> logged;  // one of these is in a message of code 2000
};

const char WATCHED[] = "memory passed the bound";

const MemoryWay MEMORY_WAYS[] = {
    {"lua-strings", SCRIPT_ENGINE_LUA, LUA_GREEDY, {"not enough memory"}},
    {"lua-small-tables", SCRIPT_ENGINE_LUA, "local t={} for i=1,1e9 do t[i]={i} end", {"not enough memory"}},
    {"lua-bytearray-fill", SCRIPT_ENGINE_LUA, "local a = korvanith.ByteArray() a:fillRange(0, 2^30, 'x', 1)",
     {"not enough memory", WATCHED}},
    {"lua-bytearray-fills", SCRIPT_ENGINE_LUA,
     "local t = {} for i = 1, 64 do local a = korvanith.ByteArray() a:fillRange(0, 2^24, 'x', 1) t[i] = a end",
     {"not enough memory", WATCHED}},
    {"python-bytearrays", SCRIPT_ENGINE_PYTHON, PYTHON_GREEDY, {"MemoryError"}},
    {"python-small-objects", SCRIPT_ENGINE_PYTHON, PYTHON_SMALL_OBJECTS, {"MemoryError"}},
    {"python-thread", SCRIPT_ENGINE_PYTHON, PYTHON_THREAD, {"MemoryError", WATCHED}},
    {"python-mmap", SCRIPT_ENGINE_PYTHON,
     "import mmap\nm = mmap.mmap(-1, 1 << 30)\nfor i in range(0, 1 << 30, 4096):\n    m[i] = 1\n",
     {"MemoryError", WATCHED}},
    {"python-bytearray-fill", SCRIPT_ENGINE_PYTHON, "a = ByteArray()\na.fillRange(0, 1 << 30, b'x')\n",
     {"MemoryError", WATCHED}},
    {"python-bytearray-fills", SCRIPT_ENGINE_PYTHON,
     "t = []\nfor i in range(64):\n    a = ByteArray()\n    a.fillRange(0, 1 << 24, b'x')\n    t.append(a)\n",
     {"MemoryError", WATCHED}},
    {"python-sqlite", SCRIPT_ENGINE_PYTHON,
     "import sqlite3\ndb = sqlite3.connect(':memory:')\ndb.execute('create table t (b blob)')\n"
     "for i in range(1024):\n    db.execute('insert into t values (?)', (bytes(1 << 20),))\n",
     {"MemoryError", WATCHED}},
    {"python-recursion", SCRIPT_ENGINE_PYTHON,
     "import sys\nsys.setrecursionlimit(10 ** 7)\ndef f(n):\n    return f(n + 1)\nf(0)\n",
     {"RecursionError", "MemoryError"}},
};

void NoPeriodicWork(HSCRIPTENGINE, void *) {}

// In a child of its own, under an address-space limit of 1.5 GiB more than
// it has: runs the way with a bound of 256 MiB above what is counted, and
// ends with 0 when the message is in the log, no SystemError is, and the
// peak of the resident memory during the run stays below the bound and a
// margin (the watch's tolerance and what it may see late).
[[noreturn]] void TakeMemoryTheWay(const MemoryWay &way)
{
    const uint64 size = StatusKiB("VmSize") * 1024;
    const rlimit limit = {size + (1536ull << 20), size + (1536ull << 20)};
    setrlimit(RLIMIT_AS, &limit);
    ScriptTestEnvironments();
    CaptureLog log;
    HSCRIPTENGINE engine = nullptr;
    if (ScriptEngineCreateWatched(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, way.language, log.source, nullptr,
                                  NoPeriodicWork, nullptr) != RC_SUCCESS)
        _exit(2);
    const uint64 headroom = 256 * MIB;
    ResultsSetMemoryBound(ScriptsAndResults() + headroom);
    const bool peakReset = ResetResidentPeak();
    const uint64 before = StatusKiB("VmRSS") * 1024;
    HSCRIPT script = MakeScript(way.language, SCRIPT_TYPE_GENERIC, way.source);
    if (ScriptEngineLoadScript(engine, script) == RC_SUCCESS) ScriptEngineRunScript(engine);
    ScriptEngineDestroy(engine);
    ScriptDestroy(script);
    const uint64 peak = StatusKiB("VmHWM") * 1024;
    bool logged = false;
    for (const char *text : way.logged) logged = logged || log.Contains(2000, text);
    const bool systemError = log.Contains(2000, "SystemError");
    const uint64 took = peak > before ? peak - before : 0;
    fprintf(stderr, "took %llu MiB, logged %d, SystemError %d\n", (unsigned long long)(took >> 20), logged,
            systemError);
    _exit(peakReset && took <= headroom + 48 * MIB && logged && !systemError ? 0 : 1);
}

class ScriptMemoryDeathTest : public testing::TestWithParam<MemoryWay> {};

TEST_P(ScriptMemoryDeathTest, EveryWayAScriptTakesMemoryStopsAtTheBound)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TakeMemoryTheWay(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, ScriptMemoryDeathTest, testing::ValuesIn(MEMORY_WAYS),
                         [](const testing::TestParamInfo<MemoryWay> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });
#endif

}  // namespace
