// Waits of a Python script that nothing will end, on whichever thread they
// wait: the stop, a mapping's cancel or the end of the script ends them, the
// next Python and Lua scripts run, and nothing the script started is left.
//
// Each row runs in a process of its own: a wait that is not ended holds
// Python for every later script, and the row is to fail, not the rows after
// it. A watchdog in that process fails the row once a wait outlasts the
// stop bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "koscript.h"
#include "scripttesting.h"
#include "value.h"

namespace {

testing::Environment *const waitsRelease = testing::AddGlobalTestEnvironment(new ScriptTestRelease);

// Bound of every wait for the stop to take effect: meant to catch a hang,
// not to measure.
const auto StopBound = std::chrono::seconds(30);

// One kind of wait: the body of "def wait():" (indented by four), which
// writes the marker (MARK) just before it waits for what never comes.
struct WaitKind {
    const char *name;
    const char *body;
};

const WaitKind WaitKinds[] = {
    {"sleep", "    open(MARK, 'w').close()\n    time.sleep(10 ** 6)\n"},
    {"read",
     "    r, w = os.pipe()\n    try:\n        open(MARK, 'w').close()\n        os.read(r, 1)\n"
     "    finally:\n        os.close(r)\n        os.close(w)\n"},
    {"select",
     "    r, w = os.pipe()\n    try:\n        open(MARK, 'w').close()\n        select.select([r], [], [])\n"
     "    finally:\n        os.close(r)\n        os.close(w)\n"},
    {"lock", "    lock = threading.Lock()\n    lock.acquire()\n    open(MARK, 'w').close()\n    lock.acquire()\n"},
    {"event", "    event = threading.Event()\n    open(MARK, 'w').close()\n    event.wait()\n"},
    {"condition",
     "    condition = threading.Condition()\n    with condition:\n        open(MARK, 'w').close()\n"
     "        condition.wait()\n"},
    {"queue", "    q = queue.Queue()\n    open(MARK, 'w').close()\n    q.get()\n"},
    // What the threads of a ThreadPoolExecutor wait in for work.
    {"simplequeue", "    q = queue.SimpleQueue()\n    open(MARK, 'w').close()\n    q.get()\n"},
    {"pool",
     "    pool = multiprocessing.get_context('fork').Pool(2)\n    open(MARK, 'w').close()\n"
     "    pool.map(time.sleep, [1000, 1000])\n"},
    {"poll",
     "    r, w = os.pipe()\n    try:\n        poller = select.poll()\n        poller.register(r, select.POLLIN)\n"
     "        open(MARK, 'w').close()\n        poller.poll()\n    finally:\n        os.close(r)\n        os.close(w)\n"},
    {"selector",
     "    r, w = os.pipe()\n    try:\n        with selectors.DefaultSelector() as selector:\n"
     "            selector.register(r, selectors.EVENT_READ)\n            open(MARK, 'w').close()\n"
     "            selector.select()\n    finally:\n        os.close(r)\n        os.close(w)\n"},
    {"recv",
     "    a, b = socket.socketpair()\n    with a, b:\n        open(MARK, 'w').close()\n        a.recv(1)\n"},
    {"accept",
     "    with socket.socket() as listening:\n        listening.bind(('127.0.0.1', 0))\n        listening.listen()\n"
     "        open(MARK, 'w').close()\n        listening.accept()\n"},
    // An RLock that a thread took and kept as it ended.
    {"rlock",
     "    lock = threading.RLock()\n    taker = threading.Thread(target=lock.acquire)\n    taker.start()\n"
     "    taker.join()\n    open(MARK, 'w').close()\n    lock.acquire()\n"},
    {"executor",
     "    executor = concurrent.futures.ThreadPoolExecutor(1)\n    future = executor.submit(threading.Event().wait)\n"
     "    open(MARK, 'w').close()\n    future.result()\n"},
    // A thread pool made before the script's first multiprocessing lock.
    {"threadpool",
     "    import multiprocessing.pool\n    pool = multiprocessing.pool.ThreadPool(1)\n    multiprocessing.Lock()\n"
     "    open(MARK, 'w').close()\n    pool.map(time.sleep, [10 ** 6])\n"},
    // multiprocessing's own: its lock (a semaphore the copies share), its
    // queue and its pipe's connection.
    {"mplock",
     "    lock = multiprocessing.Lock()\n    lock.acquire()\n    open(MARK, 'w').close()\n    lock.acquire()\n"},
    // A get while another reader of the queue holds its lock (it waits
    // there before it reads).
    {"mpqueue",
     "    q = multiprocessing.Queue()\n    try:\n        q._rlock.acquire()\n        open(MARK, 'w').close()\n"
     "        q.get()\n    finally:\n        q._reader.close()\n        q._writer.close()\n"},
    // A get of the queue alone: it waits in the read of its pipe.
    {"mpqueueread",
     "    q = multiprocessing.Queue()\n    try:\n        open(MARK, 'w').close()\n        q.get()\n"
     "    finally:\n        q._reader.close()\n        q._writer.close()\n"},
    // A read of a socket's file object (its reads are the socket's receives).
    {"makefile",
     "    a, b = socket.socketpair()\n    with a, b, a.makefile('rb') as reader:\n        open(MARK, 'w').close()\n"
     "        reader.read(1)\n"},
    {"mprecv",
     "    a, b = multiprocessing.Pipe()\n    with a, b:\n        open(MARK, 'w').close()\n        a.recv()\n"},
    // A read of a pipe the script never closes: the stop lets go of its ends.
    {"unclosedread", "    r, w = os.pipe()\n    open(MARK, 'w').close()\n    os.read(r, 1)\n"},
    // File objects: the interpreter's open builds their raw file itself.
    // A buffered read of a pipe.
    {"fileread",
     "    r, w = os.pipe()\n    with os.fdopen(r, 'rb') as reader, os.fdopen(w, 'wb') as writer:\n"
     "        open(MARK, 'w').close()\n        reader.read(1)\n"},
    // A FIFO's read, its write end held open: only the read waits.
    {"fiforead",
     "    path = MARK + '.fifo'\n    os.mkfifo(path)\n    held = os.open(path, os.O_RDWR)\n    try:\n"
     "        with open(path, 'rb') as reader:\n            open(MARK, 'w').close()\n            reader.read(1)\n"
     "    finally:\n        os.close(held)\n        os.remove(path)\n"},
    {"textread",
     "    path = MARK + '.fifo'\n    os.mkfifo(path)\n    held = os.open(path, os.O_RDWR)\n    try:\n"
     "        with open(path, encoding='utf-8') as reader:\n            open(MARK, 'w').close()\n"
     "            reader.readline()\n    finally:\n        os.close(held)\n        os.remove(path)\n"},
    {"fileio",
     "    r, w = os.pipe()\n    with io.FileIO(r) as reader, io.FileIO(w, 'w') as writer:\n"
     "        open(MARK, 'w').close()\n        reader.read(1)\n"},
    // A FIFO's open with no writer, which waits in the open itself.
    {"fifoopen",
     "    path = MARK + '.fifo'\n    os.mkfifo(path)\n    try:\n        open(MARK, 'w').close()\n"
     "        open(path, 'rb').close()\n    finally:\n        os.remove(path)\n"},
    // A write to a full pipe nobody reads.
    {"filewrite",
     "    r, w = os.pipe()\n    with os.fdopen(r, 'rb') as reader, open(w, 'wb', buffering=0) as writer:\n"
     "        os.set_blocking(w, False)\n        while writer.write(b'x' * 4096) is not None:\n            pass\n"
     "        os.set_blocking(w, True)\n        open(MARK, 'w').close()\n        writer.write(b'x')\n"},
};

// Descriptors a script makes as bare numbers and never closes, then waits:
// the stop lets go of their files.
const WaitKind UnclosedKinds[] = {
    {"open", "    fd = os.open(os.devnull, os.O_RDONLY)\n    open(MARK, 'w').close()\n    threading.Event().wait()\n"},
    {"dup", "    fd = os.dup(1)\n    open(MARK, 'w').close()\n    threading.Event().wait()\n"},
    {"pipe2", "    r, w = os.pipe2(os.O_CLOEXEC)\n    open(MARK, 'w').close()\n    threading.Event().wait()\n"},
    {"eventfd", "    fd = os.eventfd(0)\n    open(MARK, 'w').close()\n    os.read(fd, 8)\n"},
    {"memfd", "    fd = os.memfd_create('kept')\n    open(MARK, 'w').close()\n    threading.Event().wait()\n"},
    {"openpty", "    m, s = os.openpty()\n    open(MARK, 'w').close()\n    os.read(m, 1)\n"},
};

// Where the wait is, and what comes to end it.
enum class Where {
    Main,           // a window script's own code, on the interpreter's thread, with the periodic callback
    Thread,         // a thread the window script started
    Daemon,         // the same, marked daemon
    Mapping,        // a mapping's script element: an engine used on a thread of its own, with a stop flag
    MappingThread,  // a thread the script element started
};
enum class What {
    Stop,  // the stop (the window's periodic callback asks; a mapping is cancelled: its flag and one request)
    End,   // the script returns and its engine is released
};

struct WaitRow {
    const WaitKind *kind;
    Where where;
    What what;
};

const char *WhereName(Where where)
{
    switch (where) {
    case Where::Main: return "main";
    case Where::Thread: return "thread";
    case Where::Daemon: return "daemon";
    case Where::Mapping: return "mapping";
    case Where::MappingThread: return "mappingthread";
    }
    return "";
}

// The table: every wait kind at every place, with each end that applies there.
std::vector<WaitRow> WaitRows()
{
    std::vector<WaitRow> rows;
    for (const WaitKind &kind : WaitKinds) {
        rows.push_back({&kind, Where::Main, What::Stop});
        for (Where where : {Where::Thread, Where::Daemon, Where::MappingThread})
            for (What what : {What::Stop, What::End}) rows.push_back({&kind, where, what});
        rows.push_back({&kind, Where::Mapping, What::Stop});
    }
    return rows;
}

std::string RowName(const testing::TestParamInfo<WaitRow> &info)
{
    return std::string(info.param.kind->name) + "_" + WhereName(info.param.where) + "_" +
           (info.param.what == What::Stop ? "stop" : "end");
}

int EntryCount(const char *folder)
{
    int count = 0;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator(folder, error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        count++;
    return count;
}

// What the process's descriptors lead to, one line each.
std::vector<std::string> Descriptors()
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        std::error_code unread;
        found.push_back(entry->path().filename().string() + " " +
                        std::filesystem::read_symlink(entry->path(), unread).string());
    }
    return found;
}

std::string Added(const std::vector<std::string> &before, const std::vector<std::string> &after)
{
    std::string added;
    for (const std::string &line : after)
        if (std::find(before.begin(), before.end(), line) == before.end()) added += " [" + line + "]";
    return added;
}

// The descriptors, without those added since before that lead to the null
// device (where the stop leaves a stopped script's bare numbers).
std::vector<std::string> LiveDescriptors(const std::vector<std::string> &before)
{
    std::vector<std::string> live;
    for (const std::string &line : Descriptors()) {
        const bool null = line.size() > 10 && line.compare(line.size() - 10, 10, " /dev/null") == 0;
        if (!null || std::find(before.begin(), before.end(), line) != before.end()) live.push_back(line);
    }
    return live;
}

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

[[noreturn]] void RowFails(const std::string &why)
{
    fprintf(stderr, "%s\n", why.c_str());
    fflush(stderr);
    KillLiveCopies();
    std::_Exit(3);
}

// Ends the process with the reason unless disarmed within the stop bound.
class Watchdog {
public:
    explicit Watchdog(std::string what)
        : thread([this, what] {
              std::unique_lock<std::mutex> hold(mutex);
              if (!changed.wait_for(hold, StopBound, [this] { return disarmed; })) RowFails(what + " within the bound");
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> hold(mutex);
            disarmed = true;
        }
        changed.notify_all();
        thread.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool disarmed = false;
    std::thread thread;
};

HSCRIPTENGINE MakeEngine(SCRIPT_ENGINE_TYPE kind, HLOGSRC log)
{
    HSCRIPTENGINE engine = nullptr;
    if (ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, kind, log, nullptr) != RC_SUCCESS)
        RowFails("an engine could not be made");
    return engine;
}

void LoadAndRun(HSCRIPTENGINE engine, SCRIPT_ENGINE_TYPE kind, const std::string &source, RC *rc, HSCRIPT *kept)
{
    *kept = MakeScript(kind, SCRIPT_TYPE_GENERIC, source.c_str());
    *rc = ScriptEngineLoadScript(engine, *kept);
    if (*rc == RC_SUCCESS) *rc = ScriptEngineRunScript(engine);
}

// Runs a script in an engine of its own and releases it: whether it ran.
bool RunsOnce(SCRIPT_ENGINE_TYPE kind, const std::string &source, SCRIPT_ENGINE_PERIODIC_CALLBACK callback = nullptr,
              void *user = nullptr)
{
    CaptureLog log;
    HSCRIPTENGINE engine = MakeEngine(kind, log.source);
    if (callback) ScriptEngineSetPeriodicCallback(engine, callback, user);
    RC rc = RC_SUCCESS;
    HSCRIPT script = nullptr;
    LoadAndRun(engine, kind, source, &rc, &script);
    ScriptEngineDestroy(engine);
    ScriptDestroy(script);
    return rc == RC_SUCCESS && log.Texts(2000).empty() && log.Texts(3000).empty();
}

// The window's callback: asks for the stop once the script waits, as a
// press of Escape does.
struct WindowWatch {
    std::string marker;
    bool asked = false;
    bool releasing = true;  // false: not before the script's release (its end comes first)
};

void WindowStopsOnceWaiting(HSCRIPTENGINE engine, void *user)
{
    auto *watch = static_cast<WindowWatch *>(user);
    if (!watch->asked && watch->releasing && Exists(watch->marker)) {
        watch->asked = true;
        ScriptEngineRequestStop(engine);
    }
}

// A callback that stops a script after 200 periods: a hang of a later script ends.
void StopAfter200(HSCRIPTENGINE engine, void *user)
{
    if (++*static_cast<int *>(user) >= 200) ScriptEngineRequestStop(engine);
}

std::string Source(const WaitRow &row, const std::string &marker)
{
    std::string source = "import concurrent.futures, io, multiprocessing, os, queue, select, selectors, socket, threading, time\n"
                         "MARK = '" + marker + "'\n"
                         "def wait():\n" + row.kind->body;
    const bool started = row.where == Where::Thread || row.where == Where::Daemon || row.where == Where::MappingThread;
    const std::string daemon = row.where == Where::Daemon ? "True" : "False";
    if (row.where == Where::Main) source += "wait()\n";
    if (row.where == Where::Mapping) source += "def element():\n    wait()\n";
    if (started) {
        const std::string start = "threading.Thread(target=wait, daemon=" + daemon + ").start()\n";
        const std::string body = row.what == What::Stop ? "while True:\n    pass\n"
                                                        : "while not os.path.exists(MARK):\n    time.sleep(0.01)\n";
        if (row.where == Where::MappingThread) {
            source += "def element():\n";
            for (const std::string &line : {start, body}) {
                size_t begin = 0;
                while (begin < line.size()) {
                    const size_t end = line.find('\n', begin);
                    source += "    " + line.substr(begin, end - begin + 1);
                    begin = end + 1;
                }
            }
        } else {
            source += start + body;
        }
    }
    return source;
}

// A window script (the interpreter's thread, watched by the callback).
void RunInWindow(const WaitRow &row, const std::string &marker)
{
    CaptureLog log;
    WindowWatch watch{marker};
    watch.releasing = row.what == What::Stop;
    HSCRIPTENGINE engine = MakeEngine(SCRIPT_ENGINE_PYTHON, log.source);
    ScriptEngineSetPeriodicCallback(engine, WindowStopsOnceWaiting, &watch);
    RC rc = RC_SUCCESS;
    HSCRIPT script = nullptr;
    {
        Watchdog dog("the window script did not end");
        LoadAndRun(engine, SCRIPT_ENGINE_PYTHON, Source(row, marker), &rc, &script);
        watch.releasing = true;
        ScriptEngineDestroy(engine);
    }
    ScriptDestroy(script);
    if (row.what == What::Stop && rc != RC_CANCELED) RowFails("the window script was not stopped: " + std::to_string(rc));
    if (row.what == What::End && rc != RC_SUCCESS) RowFails("the window script failed: " + std::to_string(rc));
    for (const std::string &text : log.Texts(2000))
        if (text.find("ScriptStopped") == std::string::npos) RowFails("the log has an error: " + text);
}

// A mapping's script element on a thread of its own: cancelled as the mapper
// does (its flag, then one request), or returning; then released there,
// after beforeRelease if given (other scripts may run in between).
void RunInMapping(const WaitRow &row, const std::string &marker, const std::function<void()> &beforeRelease = {})
{
    CaptureLog log;
    std::atomic<HSCRIPTENGINE> published{nullptr};
    std::atomic<bool> cancelled{false}, called{false}, released{false};
    bool cancel = false;
    RC rc = RC_SUCCESS;
    HSCRIPT script = nullptr;
    std::thread mapping([&] {
        HSCRIPTENGINE engine = MakeEngine(SCRIPT_ENGINE_PYTHON, log.source);
        ScriptEngineSetStopFlag(engine, &cancel);
        RC loaded = RC_SUCCESS;
        LoadAndRun(engine, SCRIPT_ENGINE_PYTHON, Source(row, marker), &loaded, &script);
        if (loaded != RC_SUCCESS) RowFails("the element did not load");
        published = engine;
        TestString name("element");
        rc = ScriptEngineCallFunction(engine, name, nullptr);
        called = true;
        // The mapper's engines live as long as the mapper: past its cancel.
        while (row.what == What::Stop && !cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (beforeRelease) beforeRelease();
        ScriptEngineDestroy(engine);
        released = true;
    });
    {
        Watchdog dog("the mapping's element did not end");
        if (row.what == What::Stop) {
            while (!Exists(marker) || !published) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            __atomic_store_n(&cancel, true, __ATOMIC_SEQ_CST);
            ScriptEngineRequestStop(published);
            cancelled = true;
        }
        while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mapping.join();
    ScriptDestroy(script);
    if (row.what == What::Stop && rc != RC_CANCELED) RowFails("the element was not stopped: " + std::to_string(rc));
    if (row.what == What::End && rc != RC_SUCCESS) RowFails("the element failed: " + std::to_string(rc));
}

void WaitUntil(const std::function<bool()> &done, const std::function<std::string()> &what)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > StopBound) RowFails(what());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The ticker's thread, the modules the rows import and what Lua keeps are
// there before the counts.
void WarmUp()
{
    int periods = 0;
    if (!RunsOnce(SCRIPT_ENGINE_PYTHON,
                  "import concurrent.futures, ctypes, io, multiprocessing, multiprocessing.pool, os, queue, select, "
                  "selectors, socket, threading, time\n",
                  StopAfter200, &periods))
        RowFails("the warm-up did not run");
    // Lua takes the program's snapshot of the process at its first run.
    if (!RunsOnce(SCRIPT_ENGINE_LUA, "local x = 1")) RowFails("the Lua warm-up did not run");
}

// The next scripts run: a window's Python script, a mapping's on a thread of
// its own, and Lua.
void NextScriptsRun()
{
    Watchdog dog("the next scripts did not run");
    int periods = 0;
    if (!RunsOnce(SCRIPT_ENGINE_PYTHON, "import threading\nx = sum(range(1000))\n", StopAfter200, &periods))
        RowFails("the next window Python script did not run");
    bool ranElsewhere = false;
    std::thread other([&] { ranElsewhere = RunsOnce(SCRIPT_ENGINE_PYTHON, "x = 1\n"); });
    other.join();
    if (!ranElsewhere) RowFails("the next mapping Python script did not run");
    if (!RunsOnce(SCRIPT_ENGINE_LUA, "local x = 0 for i = 1, 1000 do x = x + i end")) RowFails("Lua did not run");
}

// The rows' process: the table's row, or five mappings cancelled one after
// the other while their elements wait (null row), in a lock taken twice
// and an Event by turns, or all in the repeated kind.
void WaitRowChild(const WaitRow *row, const WaitKind *repeated = nullptr)
{
    alarm(300);
    ScriptTestEnvironments();
    const std::string marker = testing::TempDir() + "wait-row-" + std::to_string(getpid());
    std::remove(marker.c_str());
    WarmUp();
    const int threadsBefore = EntryCount("/proc/self/task");
    const std::vector<std::string> descriptorsBefore = Descriptors();

    if (row && (row->where == Where::Mapping || row->where == Where::MappingThread)) RunInMapping(*row, marker);
    else if (row) RunInWindow(*row, marker);
    for (int cancel = 0; !row && cancel < 5; cancel++) {
        RunInMapping({repeated ? repeated : &WaitKinds[cancel % 2 ? 4 : 3], Where::Mapping, What::Stop}, marker);
        std::remove(marker.c_str());
    }
    std::remove(marker.c_str());

    NextScriptsRun();
    WaitUntil([&] { return EntryCount("/proc/self/task") <= threadsBefore; },
              [&] { return "threads are left: " + std::to_string(EntryCount("/proc/self/task") - threadsBefore); });
    // The bare numbers a stopped script left stay on the null device, its files let go of.
    WaitUntil([&] { return LiveDescriptors(descriptorsBefore).size() <= descriptorsBefore.size(); },
              [&] {
                  return "descriptors are left:" + Added(descriptorsBefore, LiveDescriptors(descriptorsBefore)) +
                         " of" + Added({}, descriptorsBefore);
              });
    WaitUntil([] { return LiveCopyCount() == 0; }, [] { return std::string("copies of the program are left"); });
    std::exit(0);
}

class ScriptWaits : public testing::TestWithParam<WaitRow> {};

TEST_P(ScriptWaits, EndWithTheStopAndLeaveNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WaitRowChild(&GetParam()), ::testing::ExitedWithCode(0), "");
}

// A mapping cancelled five times, its element waiting each time (a lock taken
// twice, an Event): nothing piles up, and Python goes on.
TEST(ScriptWaitsRepeated, FiveCancelledMappingsLeaveNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WaitRowChild(nullptr), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptWaits, testing::ValuesIn(WaitRows()), RowName);

// The same five cancels, each element reading a pipe it never closes: no
// pipe is left (ten ends otherwise), only the null device at the numbers.
TEST(ScriptWaitsRepeated, FiveCancelledMappingsLeaveNoUnclosedPipe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const WaitKind *unclosed = std::find_if(std::begin(WaitKinds), std::end(WaitKinds),
                                            [](const WaitKind &kind) { return std::string(kind.name) == "unclosedread"; });
    ASSERT_NE(unclosed, std::end(WaitKinds));
    EXPECT_EXIT(WaitRowChild(nullptr, unclosed), ::testing::ExitedWithCode(0), "");
}

// Each way of making a bare descriptor, stopped on the script's own thread
// (a mapping cancelled) and on a daemon thread at the script's end.
std::vector<WaitRow> UnclosedRows()
{
    std::vector<WaitRow> rows;
    for (const WaitKind &kind : UnclosedKinds) {
        rows.push_back({&kind, Where::Mapping, What::Stop});
        rows.push_back({&kind, Where::Daemon, What::End});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Unclosed, ScriptWaits, testing::ValuesIn(UnclosedRows()), RowName);

// The row's end: the next scripts run, and no thread or descriptor is left
// beyond those counted before (but for the null device at a stopped
// script's bare numbers).
[[noreturn]] void EndLeavingNothing(int threadsBefore, const std::vector<std::string> &descriptorsBefore)
{
    NextScriptsRun();
    WaitUntil([&] { return EntryCount("/proc/self/task") <= threadsBefore; },
              [&] { return "threads are left: " + std::to_string(EntryCount("/proc/self/task") - threadsBefore); });
    WaitUntil([&] { return LiveDescriptors(descriptorsBefore).size() <= descriptorsBefore.size(); },
              [&] { return "descriptors are left:" + Added(descriptorsBefore, LiveDescriptors(descriptorsBefore)); });
    std::exit(0);
}

// What the stop does to a script's descriptors, and what it leaves: the
// numbers a row lists (in MARK.fds) are the file objects', the library's,
// a normal end's, the program's once it has taken them, or bare numbers of
// the stopped script, which the stop puts on the null device.
enum class Taken {
    No,
    BeforeTheStop,   // the script closed the number past os.close; the program took it before the stop
    AfterTheStop,    // the stop put the null device at the number; what the script kept closes it later
};

struct KeptRow {
    const char *name;
    const char *body;  // of "def wait():", as in WaitKinds; writes MARK only where it is stopped
    Where where;       // Main or Mapping
    What what;
    Taken taken;
    const char *next;  // the next script (a window's), which is to run without error
};

const char CloseKept[] = "import threading\nfor kept in threading._kept:\n    kept.close()\ndel threading._kept\n";
// Whole once it is there.
const char ListNumbers[] = "    with open(MARK + '.part', 'w') as listed:\n        listed.write(' '.join(map(str, numbers)))\n"
                           "    os.rename(MARK + '.part', MARK + '.fds')\n";

const KeptRow KeptRows[] = {
    {"fdopen",
     "    r, w = os.pipe()\n    threading._kept = [os.fdopen(r, 'rb'), os.fdopen(w, 'wb')]\n    numbers = r, w\n",
     Where::Mapping, What::Stop, Taken::No, CloseKept},
    {"open",
     "    r, w = os.pipe()\n    threading._kept = [open(r, 'rb', buffering=0), open(w, 'wb')]\n    numbers = r, w\n",
     Where::Mapping, What::Stop, Taken::No, CloseKept},
    {"socket",
     "    a, b = socket.socketpair()\n    d = os.dup(a.fileno())\n    threading._kept = [a, b, socket.socket(fileno=d)]\n"
     "    numbers = d,\n",
     Where::Mapping, What::Stop, Taken::No, CloseKept},
    // multiprocessing's own numbers (its connections close them).
    {"mppipe",
     "    a, b = multiprocessing.Pipe(False)\n    threading._kept = [a, b]\n    numbers = a.fileno(), b.fileno()\n",
     Where::Mapping, What::Stop, Taken::No, CloseKept},
    // Closed by a file object made of it, then the program's: not the script's to close.
    {"closedandtaken",
     "    import io\n    r, w = os.pipe()\n    io.FileIO(r, 'rb').close()\n    numbers = r,\n",
     Where::Mapping, What::Stop, Taken::BeforeTheStop, "x = 1\n"},
    // Left on the null device by the stop: the __del__ of what the stopped
    // script kept closes them later.
    {"closedbystop",
     "    class Kept:\n        def __init__(self):\n            self.r, self.w = os.pipe()\n"
     "        def __del__(self, close=os.close):\n            close(self.r)\n            close(self.w)\n"
     "    kept = Kept()\n    threading._kept = kept\n    numbers = kept.r, kept.w\n",
     Where::Mapping, What::Stop, Taken::AfterTheStop, "import threading\ndel threading._kept\n"},
    // A normal end keeps the numbers, for the next script.
    {"mappingend", "    r, w = os.pipe()\n    threading._kept = r, w\n    numbers = r, w\n", Where::Mapping, What::End,
     Taken::No, "import os, threading\nfor kept in threading._kept:\n    os.close(kept)\n"},
    {"windowend", "    r, w = os.pipe()\n    threading._kept = r, w\n    numbers = r, w\n", Where::Main, What::End,
     Taken::No, "import os, threading\nfor kept in threading._kept:\n    os.close(kept)\n"},
};

std::vector<int> ListedNumbers(const std::string &marker)
{
    std::vector<int> numbers;
    std::ifstream listed(marker + ".fds");
    for (int number = 0; listed >> number;) numbers.push_back(number);
    if (numbers.empty()) RowFails("the script listed no numbers");
    return numbers;
}

bool IsOpen(int descriptor)
{
    return fcntl(descriptor, F_GETFD) != -1;
}

std::string Target(int descriptor)
{
    std::error_code unread;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), unread).string();
}

// The program takes the number: the null device, under that number.
int TakeNumber(int descriptor)
{
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) RowFails("the null device did not open");
    if (null == descriptor) return null;
    if (dup3(null, descriptor, O_CLOEXEC) != descriptor) RowFails("the number was not taken");
    close(null);
    return descriptor;
}

void KeptChild(const KeptRow &row)
{
    alarm(300);
    ScriptTestEnvironments();
    const std::string marker = testing::TempDir() + "kept-row-" + std::to_string(getpid());
    for (const char *suffix : {"", ".fds", ".part", ".taken"}) std::remove((marker + suffix).c_str());
    WarmUp();
    const int threadsBefore = EntryCount("/proc/self/task");
    const std::vector<std::string> descriptorsBefore = Descriptors();

    std::string body = std::string(row.body) + ListNumbers;
    if (row.taken == Taken::BeforeTheStop)
        body += "    while not os.path.exists(MARK + '.taken'):\n        time.sleep(0.01)\n";
    if (row.what == What::Stop) body += "    open(MARK, 'w').close()\n    threading.Event().wait()\n";
    const WaitKind kind{row.name, body.c_str()};
    std::vector<int> taken;
    std::thread taker;
    if (row.taken == Taken::BeforeTheStop)
        taker = std::thread([&] {
            Watchdog dog("the script did not list its numbers");
            while (!Exists(marker + ".fds")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int number : ListedNumbers(marker))
                if (!IsOpen(number)) taken.push_back(TakeNumber(number));
            std::ofstream(marker + ".taken").close();
        });
    if (row.where == Where::Mapping) RunInMapping({&kind, row.where, row.what}, marker);
    else RunInWindow({&kind, row.where, row.what}, marker);
    if (taker.joinable()) taker.join();
    const std::vector<int> numbers = ListedNumbers(marker);
    if (row.taken == Taken::BeforeTheStop && taken.size() != numbers.size())
        RowFails("the script's file object left its number open");
    for (int number : numbers) {
        const bool open = IsOpen(number);
        if (row.taken == Taken::AfterTheStop) {
            if (Target(number) != "/dev/null")
                RowFails("the stop did not put the null device at number " + std::to_string(number) + ": " +
                         Target(number));
        } else if (!open) {
            RowFails("number " + std::to_string(number) + " was closed");
        }
    }
    if (!RunsOnce(SCRIPT_ENGINE_PYTHON, row.next)) RowFails("the next script failed");
    // The __del__ of what the stopped script kept closed the null device the stop left.
    for (int number : numbers)
        if (row.taken == Taken::AfterTheStop && IsOpen(number))
            RowFails("the close of number " + std::to_string(number) + " did not happen: " + Target(number));
    for (int number : taken)
        if (Target(number) != "/dev/null") RowFails("the program's number " + std::to_string(number) + " was closed");
    for (int number : taken) close(number);
    for (const char *suffix : {"", ".fds", ".part", ".taken"}) std::remove((marker + suffix).c_str());
    EndLeavingNothing(threadsBefore, descriptorsBefore);
}

class ScriptDescriptors : public testing::TestWithParam<KeptRow> {};

TEST_P(ScriptDescriptors, TheStopClosesOnlyTheScriptsBareNumbers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(KeptChild(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Kept, ScriptDescriptors, testing::ValuesIn(KeptRows),
                         [](const testing::TestParamInfo<KeptRow> &info) { return std::string(info.param.name); });

// A script's number that goes, and what takes the number next: neither the
// stop nor a normal end closes what the program or a later script now has
// under it, and every close a script asks for happens.
//
// The script (a mapping's element) makes its number; a way with "go" lets
// go of it while the script runs, past os.close or through it, and the
// number is taken before the engine's release (where the stop lets go of
// what the script still has); a way without keeps it to the stop (which is
// to put the null device at it, closed then as what held it would) or to
// the end (which is to leave it), and the number is taken after that.
struct NumberWay {
    const char *name;
    const char *make;  // sets fd
    const char *go;    // null: kept
};

const NumberWay NumberWays[] = {
    {"osclose", "    fd = os.open(PATH, os.O_RDONLY)\n", "    os.close(fd)\n"},
    {"posixclose", "    fd = os.eventfd(0)\n", "    posix.close(fd)\n"},
    {"failedopen", "    fd = os.open(PATH, os.O_RDONLY)\n",
     "    try:\n        open(fd, 'r', encoding='no-such-encoding')\n    except LookupError:\n        pass\n"},
    {"io", "    fd = os.open(PATH, os.O_RDONLY)\n", "    _io.FileIO(fd).close()\n"},
    {"ctypes", "    fd = os.open(PATH, os.O_RDONLY)\n", "    ctypes.CDLL(None).close(fd)\n"},
    {"kept", "    fd = os.open(PATH, os.O_RDONLY)\n", nullptr},
    {"detach", "    fd = socket.socket().detach()\n", nullptr},
    {"pidfd", "    fd = os.pidfd_open(os.getpid())\n", nullptr},
    {"dup2", "    fd = os.open(PATH, os.O_RDONLY)\n    made = os.eventfd(0)\n    os.dup2(made, fd)\n    os.close(made)\n",
     nullptr},
};

enum class Taker {
    Program,      // the program opens the file the script opened
    EventPoll,    // the program makes an epoll (the anonymous inode of eventfd and the like)
    LaterSocket,  // a later script's socket, which it keeps as a bare number
};
enum class Comes {
    Stop,        // the script is stopped
    End,         // the script returns
    LaterClose,  // the script is stopped, then a later script closes a bare number of its own
};

struct NumberRow {
    const NumberWay *way;
    Taker taker;
    Comes comes;
};

std::vector<NumberRow> NumberRows()
{
    std::vector<NumberRow> rows;
    for (const NumberWay &way : NumberWays)
        for (Taker taker : {Taker::Program, Taker::EventPoll, Taker::LaterSocket})
            for (Comes comes : {Comes::Stop, Comes::End, Comes::LaterClose}) rows.push_back({&way, taker, comes});
    return rows;
}

std::string NumberRowName(const testing::TestParamInfo<NumberRow> &info)
{
    const char *takers[] = {"program", "epoll", "latersocket"};
    const char *comes[] = {"stop", "end", "laterclose"};
    return std::string(info.param.way->name) + "_" + takers[static_cast<int>(info.param.taker)] + "_" +
           comes[static_cast<int>(info.param.comes)];
}

bool SameOpenFile(int descriptor, int other)
{
    return syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, descriptor, other) == 0;
}

// A later script closes a bare number of its own (kept in threading._later,
// or one it makes now) and sees it closed.
const char LaterCloses[] =
    "import os, socket, threading\n"
    "n = threading.__dict__.pop('_later', None)\n"
    "if n is None:\n    n = socket.socket().detach()\n"
    "os.close(n)\n"
    "try:\n    os.fstat(n)\nexcept OSError:\n    pass\nelse:\n    raise RuntimeError('the close did not happen')\n";

// The taker takes the number the test holds (on the null device); gives a
// duplicate of what it took.
int TakeHeldNumber(Taker taker, int number, const std::string &path)
{
    if (taker == Taker::LaterSocket) {
        // Held meanwhile, so that the later engine's own descriptors take others.
        const std::string later = "import os, posix, socket, threading\nn = socket.socket().detach()\nposix.dup2(n, " +
                                  std::to_string(number) + ")\nposix.close(n)\nthreading._later = " +
                                  std::to_string(number) + "\n";
        if (!RunsOnce(SCRIPT_ENGINE_PYTHON, later)) RowFails("the later script's socket was not made");
        if (Target(number).rfind("socket:", 0) != 0) RowFails("the later script's socket is not there: " + Target(number));
    } else {
        const int made = taker == Taker::Program ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : epoll_create1(EPOLL_CLOEXEC);
        if (made < 0) RowFails("the program's descriptor was not made");
        if (dup3(made, number, O_CLOEXEC) != number) RowFails("the number was not taken");
        close(made);
    }
    const int duplicate = fcntl(number, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) RowFails("the taken number was not duplicated");
    return duplicate;
}

// The taker takes the free number; gives a duplicate of what it took.
int TakeFreeNumber(Taker taker, int number, const std::string &path)
{
    if (IsOpen(number)) RowFails("number " + std::to_string(number) + " is still open: " + Target(number));
    const int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (held < 0 || (held != number && dup3(held, number, O_CLOEXEC) != number)) RowFails("the number was not held");
    if (held != number) close(held);
    return TakeHeldNumber(taker, number, path);
}

// The taker takes the free *number, or (-1) the lowest free one, as its own
// file would get it, given back in *number; gives a duplicate of what it took.
int TakeNumberFor(Taker taker, int *number, const std::string &path)
{
    if (*number >= 0) return TakeFreeNumber(taker, *number, path);
    *number = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (*number < 0) RowFails("no number is free");
    return TakeHeldNumber(taker, *number, path);
}

// The files of a row whose number something took.
const char *const TakenRowSuffixes[] = {"", ".fds", ".part", ".file"};

// The end of such a row: the later script's socket, kept in
// threading._later, goes unless that script closed it already, so do the
// row's files, and nothing is left.
[[noreturn]] void EndTakenRow(Taker taker, bool closedByLater, const std::string &marker, int threadsBefore,
                              const std::vector<std::string> &descriptorsBefore)
{
    if (taker == Taker::LaterSocket && !closedByLater)
        RunsOnce(SCRIPT_ENGINE_PYTHON, "import threading\nthreading.__dict__.pop('_later', None)\n");
    for (const char *suffix : TakenRowSuffixes) std::remove((marker + suffix).c_str());
    EndLeavingNothing(threadsBefore, descriptorsBefore);
}

void NumberRowChild(const NumberRow &row)
{
    alarm(300);
    ScriptTestEnvironments();
    const std::string marker = testing::TempDir() + "number-row-" + std::to_string(getpid());
    for (const char *suffix : TakenRowSuffixes) std::remove((marker + suffix).c_str());
    std::ofstream(marker + ".file") << "the file";
    WarmUp();
    const int threadsBefore = EntryCount("/proc/self/task");
    const std::vector<std::string> descriptorsBefore = Descriptors();

    const bool goes = row.way->go != nullptr;
    std::string body = std::string("    import _io, ctypes, posix\n    PATH = MARK + '.file'\n") + row.way->make +
                       "    numbers = fd,\n" + (goes ? row.way->go : "") + ListNumbers;
    const What what = row.comes == Comes::End ? What::End : What::Stop;
    if (what == What::Stop) body += "    open(MARK, 'w').close()\n    threading.Event().wait()\n";
    const WaitKind kind{row.way->name, body.c_str()};
    int number = -1, duplicate = -1;
    // A number the script let go of is taken once its element has returned
    // (stopped or not), before the engine's release closes what the stopped
    // script still has: a later script may run in between.
    RunInMapping({&kind, Where::Mapping, what}, marker, [&] {
        if (!goes) return;
        number = ListedNumbers(marker).front();
        duplicate = TakeFreeNumber(row.taker, number, marker + ".file");
    });
    if (!goes) {
        number = ListedNumbers(marker).front();
        if (what == What::Stop) {
            // The script's file is let go of, the number kept on the null device;
            // what held the number closes it, and the taker may have it.
            if (Target(number) != "/dev/null")
                RowFails("the stop did not put the null device at the script's number " + std::to_string(number) +
                         ": " + Target(number));
            close(number);
        }
        // A normal end leaves it to the script; a later script closes it.
        if (what == What::End) {
            if (!IsOpen(number)) RowFails("the end closed the script's number");
            if (!RunsOnce(SCRIPT_ENGINE_PYTHON, "import threading\nthreading._later = " + std::to_string(number) + "\n") ||
                !RunsOnce(SCRIPT_ENGINE_PYTHON, LaterCloses))
                RowFails("a later script did not close the kept number");
        }
        duplicate = TakeFreeNumber(row.taker, number, marker + ".file");
    }
    if (row.comes == Comes::LaterClose && !RunsOnce(SCRIPT_ENGINE_PYTHON, LaterCloses))
        RowFails("the later script's close did not happen");
    const bool closedByLater = row.comes == Comes::LaterClose && row.taker == Taker::LaterSocket;
    if (closedByLater && IsOpen(number) && SameOpenFile(number, duplicate))
        RowFails("the later script's socket is still open");
    if (!closedByLater && !SameOpenFile(number, duplicate))
        RowFails("what took number " + std::to_string(number) + " was closed: " + Target(number));
    if (!closedByLater) close(number);
    close(duplicate);
    EndTakenRow(row.taker, closedByLater, marker, threadsBefore, descriptorsBefore);
}

class ScriptNumbers : public testing::TestWithParam<NumberRow> {};

TEST_P(ScriptNumbers, NothingOfTheProgramOrALaterScriptIsClosed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(NumberRowChild(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptNumbers, testing::ValuesIn(NumberRows()), NumberRowName);

// What a stopped script leaves holding one of its bare numbers, outside its
// namespace, closes that number later, when a later script lets it go;
// meanwhile the program or a later script has opened a file of its own.
// That close never reaches the program's or the later script's file, and it
// happens. The stop itself lets go of the script's open file at once: the
// number (a pipe's write end) leads to the null device, and the pipe's read
// end, which the script keeps in a file object, reads its end.
struct LeftoverHolder {
    const char *name;
    const char *keep;     // lines of the stopped script: an object holding w, kept past the script
    const char *release;  // lines of a later script: let the object go, which closes w
};

const LeftoverHolder LeftoverHolders[] = {
    // The stopped script's own code: a class of its own, whose __del__ closes.
    {"owncode",
     "    class Kept:\n        def __init__(self, fd):\n            self.fd = fd\n"
     "        def __del__(self, close=os.close):\n            close(self.fd)\n    threading._kept = Kept(w)\n",
     "del threading._kept\n"},
    // Library code: a connection made of the number, closed or collected.
    {"connectionclose", "    threading._kept = multiprocessing.connection.Connection(w, readable=False)\n",
     "threading.__dict__.pop('_kept').close()\n"},
    {"connectioncollected", "    threading._kept = multiprocessing.connection.Connection(w, readable=False)\n",
     "del threading._kept\n"},
    // A class of another module, kept in sys.modules.
    {"othermodule",
     "    module = types.ModuleType('leftover')\n"
     "    exec('import os\\nclass Kept:\\n    def __init__(self, fd):\\n        self.fd = fd\\n'\n"
     "         '    def __del__(self):\\n        os.close(self.fd)\\n', module.__dict__)\n"
     "    module.kept = module.Kept(w)\n    sys.modules['leftover'] = module\n",
     "sys.modules.pop('leftover').kept = None\n"},
    // A C object's own close.
    {"epoll", "    threading._kept = select.epoll.fromfd(w)\n", "threading.__dict__.pop('_kept').close()\n"},
    // ctypes.
    {"ctypes", "    threading._kept = functools.partial(ctypes.CDLL(None).close, w)\n",
     "threading.__dict__.pop('_kept')()\n"},
};

struct LeftoverRow {
    const LeftoverHolder *holder;
    Taker taker;
};

std::vector<LeftoverRow> LeftoverRows()
{
    std::vector<LeftoverRow> rows;
    for (const LeftoverHolder &holder : LeftoverHolders)
        for (Taker taker : {Taker::Program, Taker::EventPoll, Taker::LaterSocket}) rows.push_back({&holder, taker});
    return rows;
}

std::string LeftoverRowName(const testing::TestParamInfo<LeftoverRow> &info)
{
    const char *takers[] = {"program", "epoll", "latersocket"};
    return std::string(info.param.holder->name) + "_" + takers[static_cast<int>(info.param.taker)];
}

void LeftoverRowChild(const LeftoverRow &row)
{
    alarm(300);
    ScriptTestEnvironments();
    const std::string marker = testing::TempDir() + "leftover-row-" + std::to_string(getpid());
    for (const char *suffix : TakenRowSuffixes) std::remove((marker + suffix).c_str());
    std::ofstream(marker + ".file") << "the file";
    WarmUp();
    const int threadsBefore = EntryCount("/proc/self/task");
    const std::vector<std::string> descriptorsBefore = Descriptors();

    const std::string body = std::string("    import ctypes, functools, multiprocessing.connection, sys, types\n"
                                         "    r, w = os.pipe()\n    threading._reader = open(r, 'rb', buffering=0)\n") +
                             row.holder->keep + "    numbers = r, w\n" + ListNumbers +
                             "    open(MARK, 'w').close()\n    threading.Event().wait()\n";
    const WaitKind kind{row.holder->name, body.c_str()};
    RunInMapping({&kind, Where::Mapping, What::Stop}, marker);
    const std::vector<int> numbers = ListedNumbers(marker);
    const int r = numbers.front(), w = numbers.back();

    // The stop let go of the script's write end: the read end sees the pipe's end.
    char byte = 0;
    if (fcntl(r, F_SETFL, fcntl(r, F_GETFL) | O_NONBLOCK) != 0) RowFails("the read end is not open");
    if (read(r, &byte, 1) != 0) RowFails("the pipe's read end does not see its end after the stop");
    const bool inert = Target(w) == "/dev/null";
    // Whatever took the number, or (while the leftover still holds it) the next free one.
    int taken = inert ? -1 : w;
    const int duplicate = TakeNumberFor(row.taker, &taken, marker + ".file");
    if (!RunsOnce(SCRIPT_ENGINE_PYTHON, std::string("import gc, sys, threading\n") + row.holder->release +
                                            "gc.collect()\nthreading.__dict__.pop('_reader').close()\n"))
        RowFails("the later script that lets the leftover go failed");
    if (!SameOpenFile(taken, duplicate))
        RowFails("the leftover's close reached what took number " + std::to_string(taken) + ": " + Target(taken));
    if (!inert) RowFails("the stop closed number " + std::to_string(w) + " instead of putting the null device there");
    if (IsOpen(w)) RowFails("the leftover's close of number " + std::to_string(w) + " did not happen: " + Target(w));
    close(taken);
    close(duplicate);
    EndTakenRow(row.taker, false, marker, threadsBefore, descriptorsBefore);
}

class ScriptLeftovers : public testing::TestWithParam<LeftoverRow> {};

TEST_P(ScriptLeftovers, ALaterCloseReachesOnlyTheNumberTheStopLeftInert)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LeftoverRowChild(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptLeftovers, testing::ValuesIn(LeftoverRows()), LeftoverRowName);

// A pool ended while its task queue's lock is held by a worker the script
// killed: its end (terminate, as its finalizer and its "with" run it) does
// not wait for that lock for good, whether the pool has replaced the worker
// meanwhile or not, and leaves nothing.
const char PoolWithDeadLockHolder[] = R"py(
import multiprocessing, os, signal, time
def element():
    pool = multiprocessing.get_context('fork').Pool(1)
    lock = pool._inqueue._rlock
    deadline = time.monotonic() + 20
    while lock.acquire(False):
        lock.release()
        if time.monotonic() > deadline:
            raise RuntimeError('the worker never waited for a task')
        time.sleep(0.01)
    for worker in pool._pool:
        os.kill(worker.pid, signal.SIGKILL)
    pool.terminate()
)py";

void PoolEndChild()
{
    alarm(300);
    ScriptTestEnvironments();
    WarmUp();
    const int threadsBefore = EntryCount("/proc/self/task");
    const std::vector<std::string> descriptorsBefore = Descriptors();
    CaptureLog log;
    RC rc = RC_SUCCESS;
    std::thread mapping([&] {
        Watchdog dog("the pool's end did not return");
        HSCRIPTENGINE engine = MakeEngine(SCRIPT_ENGINE_PYTHON, log.source);
        HSCRIPT script = nullptr;
        LoadAndRun(engine, SCRIPT_ENGINE_PYTHON, PoolWithDeadLockHolder, &rc, &script);
        TestString name("element");
        if (rc == RC_SUCCESS) rc = ScriptEngineCallFunction(engine, name, nullptr);
        ScriptEngineDestroy(engine);
        ScriptDestroy(script);
    });
    mapping.join();
    if (rc != RC_SUCCESS) RowFails("the pool's end failed: " + std::to_string(rc));
    for (const std::string &text : log.Texts(2000)) RowFails("the log has an error: " + text);
    NextScriptsRun();
    WaitUntil([&] { return EntryCount("/proc/self/task") <= threadsBefore; },
              [&] { return "threads are left: " + std::to_string(EntryCount("/proc/self/task") - threadsBefore); });
    WaitUntil([&] { return Descriptors().size() <= descriptorsBefore.size(); },
              [&] { return "descriptors are left:" + Added(descriptorsBefore, Descriptors()); });
    WaitUntil([] { return LiveCopyCount() == 0; }, [] { return std::string("copies of the program are left"); });
    std::exit(0);
}

TEST(ScriptWaitsPool, AnEndDoesNotWaitForTheLockOfAKilledWorker)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(PoolEndChild(), ::testing::ExitedWithCode(0), "");
}

// Waits in native code that neither the stop nor its wake signal end, as
// the body of "def wait():". It writes the marker first, with its thread's
// number and the first argument of the system call it waits in, so that a
// cancel comes only once it waits there (a stop before would end it).
struct NativeWait {
    const char *name;
    const char *body;
    long call;
};

const NativeWait NativeWaits[] = {
    // A read through ctypes with every signal blocked, the wake signal too.
    // The marker holds the pipe's writing end as well: a byte there ends it.
    {"blockedread",
     "    libc = ctypes.CDLL(None)\n    r, w = os.pipe()\n    every = ctypes.create_string_buffer(b'\\xff' * 128)\n"
     "    before = ctypes.create_string_buffer(128)\n    libc.pthread_sigmask(0, every, before)\n    try:\n"
     "        with open(MARK, 'w') as marker:\n            marker.write('%d %d %d' % (threading.get_native_id(), r, w))\n"
     "        libc.read(r, ctypes.create_string_buffer(1), 1)\n    finally:\n"
     "        libc.pthread_sigmask(2, before, None)\n        os.close(r)\n        os.close(w)\n",
     SYS_read},
    // A mutex taken twice through ctypes: no signal ends that wait.
    {"mutex",
     "    libc = ctypes.CDLL(None)\n    mutex = ctypes.create_string_buffer(64)\n    libc.pthread_mutex_lock(mutex)\n"
     "    with open(MARK, 'w') as marker:\n"
     "        marker.write('%d %d' % (threading.get_native_id(), ctypes.addressof(mutex)))\n"
     "    libc.pthread_mutex_lock(mutex)\n",
     SYS_futex},
};

// A mapping's script element on a thread of its own that waits in native
// code, cancelled as the mapper does.
class StuckElement {
public:
    StuckElement(const NativeWait &wait, std::string marker) : wait(wait), marker(std::move(marker))
    {
        std::remove(this->marker.c_str());
        const std::string source = "import ctypes, os, threading\nMARK = '" + this->marker + "'\ndef wait():\n" +
                                   wait.body + "def element():\n    wait()\n";
        thread = std::thread([this, source] {
            HSCRIPTENGINE made = MakeEngine(SCRIPT_ENGINE_PYTHON, log.source);
            ScriptEngineSetStopFlag(made, &cancel);
            RC loaded = RC_SUCCESS;
            LoadAndRun(made, SCRIPT_ENGINE_PYTHON, source, &loaded, &script);
            if (loaded != RC_SUCCESS) RowFails("the element did not load");
            engine = made;
            TestString name("element");
            rc = ScriptEngineCallFunction(made, name, nullptr);
            ScriptEngineDestroy(made);
            ScriptDestroy(script);
            returned = true;
        });
    }
    ~StuckElement() { thread.join(); }
    StuckElement(const StuckElement &) = delete;
    StuckElement &operator=(const StuckElement &) = delete;

    // Once it waits in its system call: the cancel's flag, then one request.
    void CancelWaiting()
    {
        Watchdog dog("the element did not wait");
        while (!Waits() || !engine) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        __atomic_store_n(&cancel, true, __ATOMIC_SEQ_CST);
        ScriptEngineRequestStop(engine);
    }
    // Ends a read: a byte on the pipe whose end the marker names.
    void EndRead()
    {
        long thread = 0, argument = 0, descriptor = -1;
        std::ifstream(marker) >> thread >> argument >> descriptor;
        if (descriptor < 0 || write(static_cast<int>(descriptor), "x", 1) != 1) RowFails("the read's pipe was not found");
    }

    const NativeWait &wait;
    const std::string marker;
    CaptureLog log;
    bool cancel = false;
    std::atomic<HSCRIPTENGINE> engine{nullptr};
    std::atomic<bool> returned{false};
    RC rc = RC_SUCCESS;
    HSCRIPT script = nullptr;
    std::thread thread;

private:
    // Whether the marker's thread is in the wait's system call on its argument.
    bool Waits() const
    {
        long thread = 0, argument = 0;
        if (!(std::ifstream(marker) >> thread >> argument)) return false;
        long call = -1;
        std::string first;
        std::ifstream("/proc/self/task/" + std::to_string(thread) + "/syscall") >> call >> first;
        return call == wait.call && first.size() > 2 && std::stol(first.substr(2), nullptr, 16) == argument;
    }
};

// count elements wait one after the other, each cancelled: each waits for
// the one before, which is left behind once the stop's bound has passed.
// Then the next scripts run; past the bound of runs left behind, Python
// scripts are refused in words. An element whose wait ends at last finds its
// run left behind: its call answers the stop and its engine is released.
void LeftBehindChild(const NativeWait &wait, int count, bool endsLater)
{
    alarm(300);
    ScriptTestEnvironments();
    WarmUp();
    const int threadsBefore = EntryCount("/proc/self/task");
    const std::vector<std::string> descriptorsBefore = Descriptors();
    const std::string base = testing::TempDir() + "left-behind-" + std::to_string(getpid()) + "-";
    std::vector<std::unique_ptr<StuckElement>> elements;
    for (int i = 0; i < count; i++) {
        elements.push_back(std::make_unique<StuckElement>(wait, base + std::to_string(i)));
        elements.back()->CancelWaiting();
    }
    if (count <= SCRIPT_ENGINE_LEFT_BEHIND_MOST) {
        NextScriptsRun();
    } else {
        Watchdog dog("the next Python script was not refused");
        CaptureLog log;
        HSCRIPTENGINE engine = nullptr;
        RC rc = ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON, log.source, nullptr);
        if (rc == RC_SUCCESS) {
            HSCRIPT script = nullptr;
            LoadAndRun(engine, SCRIPT_ENGINE_PYTHON, "x = 1\n", &rc, &script);
            ScriptEngineDestroy(engine);
            ScriptDestroy(script);
        }
        if (rc == RC_SUCCESS || !log.Contains(2000, "restart the program to run Python scripts again"))
            RowFails("the Python script past the bound was not refused in words: " + std::to_string(rc));
        if (!RunsOnce(SCRIPT_ENGINE_LUA, "local x = 1")) RowFails("Lua did not run past the bound");
    }
    if (endsLater) {
        for (auto &element : elements) element->EndRead();
        WaitUntil([&] { return std::all_of(elements.begin(), elements.end(), [](auto &e) { return e->returned.load(); }); },
                  [] { return std::string("an element whose wait ended did not return"); });
        for (auto &element : elements)
            if (element->rc != RC_CANCELED) RowFails("an element left behind answered " + std::to_string(element->rc));
        elements.clear();
        NextScriptsRun();
        WaitUntil([&] { return EntryCount("/proc/self/task") <= threadsBefore; },
                  [&] { return "threads are left: " + std::to_string(EntryCount("/proc/self/task") - threadsBefore); });
        WaitUntil([&] { return Descriptors().size() <= descriptorsBefore.size(); },
                  [&] { return "descriptors are left:" + Added(descriptorsBefore, Descriptors()); });
    } else {
        if (EntryCount("/proc/self/task") != threadsBefore + count) RowFails("threads other than the waiting ones are left");
        // Kept for the waiting threads, which refer to them, to the process's end.
        auto *kept = new std::vector<std::unique_ptr<StuckElement>>(std::move(elements));
        (void)kept;
    }
    for (int i = 0; i < count; i++) std::remove((base + std::to_string(i)).c_str());
    // The program's end with the waits still there, or ended.
    ScriptTestRelease().TearDown();
    std::exit(0);
}

struct LeftBehindRow {
    const NativeWait *wait;
    int count;
    bool endsLater;
};

class ScriptWaitsLeftBehind : public testing::TestWithParam<LeftBehindRow> {};

TEST_P(ScriptWaitsLeftBehind, HoldNothingTheNextScriptsNeed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LeftBehindChild(*GetParam().wait, GetParam().count, GetParam().endsLater),
                ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Native, ScriptWaitsLeftBehind,
    testing::Values(LeftBehindRow{&NativeWaits[0], 1, false}, LeftBehindRow{&NativeWaits[1], 1, false},
                    LeftBehindRow{&NativeWaits[0], 3, true},
                    LeftBehindRow{&NativeWaits[1], SCRIPT_ENGINE_LEFT_BEHIND_MOST + 1, false}),
    [](const testing::TestParamInfo<LeftBehindRow> &info) {
        return std::string(info.param.wait->name) + "_" + std::to_string(info.param.count) +
               (info.param.endsLater ? "_endslater" : "_never");
    });

// What the stoppable forms stand in for answers as the library's does, unasked
// to stop: results, timeouts, errors, hand-offs between threads. Run off the
// interpreter's main thread, where the guarded reads and selects act, and
// on it.
const char LibraryBehaviour[] = R"py(
import _queue, _thread, os, queue, select, threading, time
found = []
def check(name, value, expected):
    if value != expected:
        found.append('%s: %r, not %r' % (name, value, expected))
def error(name, call, expected):
    try:
        call()
        found.append(name + ': no error')
    except Exception as raised:
        check(name, '%s: %s' % (type(raised).__name__, raised), expected)

lock = threading.Lock()
check('lock repr', repr(lock).split(' object')[0], '<unlocked _thread.lock')
check('acquire', lock.acquire(), True)
check('locked', lock.locked(), True)
check('not blocking', lock.acquire(False), False)
check('blocking keyword', lock.acquire(blocking=False), False)
begun = time.monotonic()
check('timeout', lock.acquire(timeout=0.1), False)
check('waited', time.monotonic() - begun >= 0.1, True)
error('negative timeout', lambda: lock.acquire(timeout=-2), 'ValueError: timeout value must be positive')
error('timeout not blocking', lambda: lock.acquire(False, 1), "ValueError: can't specify a timeout for a non-blocking call")
error('nan timeout', lambda: lock.acquire(timeout=float('nan')), 'ValueError: Invalid value NaN (not a number)')
error('too long', lambda: lock.acquire(timeout=1e10), 'OverflowError: timestamp too large to convert to C _PyTime_t')
error('far too long', lambda: lock.acquire(timeout=1e300), 'OverflowError: timestamp too large to convert to C _PyTime_t')
error('text timeout', lambda: lock.acquire(timeout='1'), "TypeError: 'str' object cannot be interpreted as an integer")
lock.release()
error('released twice', lock.release, 'RuntimeError: release unlocked lock')
with lock:
    check('with', lock.locked(), True)
check('after with', lock.locked(), False)
lock.acquire()
lock._at_fork_reinit()
check('fork reinit', lock.locked(), False)
error('arguments', lambda: threading.Lock(1), 'TypeError: _thread.allocate_lock() takes no arguments (1 given)')

# One thread hands the lock to another, and waits for it in turn.
order = []
held = threading.Lock()
held.acquire()
def taker():
    with held:
        order.append('taken')
worker = threading.Thread(target=taker)
worker.start()
time.sleep(0.05)
order.append('released')
held.release()
worker.join()
check('hand-off', order, ['released', 'taken'])

# Many threads counting under one lock.
counted = [0]
counter = threading.Lock()
def count():
    for i in range(2000):
        with counter:
            counted[0] += 1
workers = [threading.Thread(target=count) for i in range(4)]
for w in workers: w.start()
for w in workers: w.join()
check('counted', counted[0], 8000)

event = threading.Event()
check('event timeout', event.wait(0.05), False)
threading.Timer(0.05, event.set).start()
check('event set', event.wait(30), True)
condition = threading.Condition()
with condition:
    check('condition timeout', condition.wait(0.05), False)
semaphore = threading.Semaphore(0)
check('semaphore timeout', semaphore.acquire(timeout=0.05), False)
threading.Timer(0.05, semaphore.release).start()
check('semaphore', semaphore.acquire(timeout=30), True)
q = queue.Queue()
error('queue timeout', lambda: q.get(timeout=0.05), 'Empty: ')
threading.Timer(0.05, q.put, (7,)).start()
check('queue', q.get(timeout=30), 7)

simple = queue.SimpleQueue()
check('simple queue is the module one', isinstance(simple, queue.SimpleQueue), True)
check('simple empty', (simple.empty(), simple.qsize()), (True, 0))
simple.put(1)
simple.put(item=2)
simple.put(3, block=False, timeout=1)
simple.put_nowait(4)
check('simple size', simple.qsize(), 4)
check('simple order', [simple.get(), simple.get(False), simple.get(timeout=1), simple.get_nowait()], [1, 2, 3, 4])
error('simple empty get', simple.get_nowait, 'Empty: ')
error('simple timeout', lambda: simple.get(timeout=0.05), 'Empty: ')
error('simple negative', lambda: simple.get(timeout=-1), "ValueError: 'timeout' must be a non-negative number")
error('simple keyword', lambda: simple.put(1, wait=True), "TypeError: 'wait' is an invalid keyword argument for put()")
error('simple twice', lambda: simple.put(1, item=2), "TypeError: argument for put() given by name ('item') and position (1)")
error('simple too many', lambda: simple.put(1, 2, 3, 4), 'TypeError: put() takes at most 3 arguments (4 given)')
error('simple no item', lambda: simple.put(), "TypeError: put() missing required argument 'item' (pos 1)")
threading.Timer(0.05, simple.put, ('later',)).start()
check('simple waits', simple.get(timeout=30), 'later')
check('simple alias', str(queue.SimpleQueue[int]), '_queue.SimpleQueue[int]')
check('empty is the module one', queue.Empty is _queue.Empty, True)
for i in range(3000):
    simple.put(i)
check('simple many', [simple.get() for i in range(3000)] == list(range(3000)), True)

r, w = os.pipe()
try:
    check('select nothing', select.select([r], [], [], 0.05), ([], [], []))
    check('select writable', select.select([], [w], [], 30), ([], [w], []))
    os.write(w, b'ab')
    check('select readable', select.select([r], [], []), ([r], [], []))
    check('read', os.read(r, 1), b'a')
    check('read rest', os.read(r, 10), b'b')
    writer = threading.Timer(0.05, os.write, (w, b'c'))
    writer.start()
    check('read waits', os.read(r, 1), b'c')
    # Its write is over before the pipe closes (the wait saw only the byte).
    writer.join()
    os.set_blocking(r, False)
    error('read not blocking', lambda: os.read(r, 1), 'BlockingIOError: [Errno 11] Resource temporarily unavailable')
finally:
    os.close(r)
    os.close(w)
error('read closed', lambda: os.read(r, 1), 'OSError: [Errno 9] Bad file descriptor')
error('select closed', lambda: select.select([r], [], [], 1), 'OSError: [Errno 9] Bad file descriptor')
error('select bad timeout', lambda: select.select([], [], [], -1), 'ValueError: timeout must be non-negative')

import selectors, socket
r, w = os.pipe()
try:
    poller = select.poll()
    poller.register(r, select.POLLIN)
    check('poll nothing', poller.poll(50), [])
    os.write(w, b'x')
    check('poll ready', poller.poll(), [(r, select.POLLIN)])
    poller.modify(r, select.POLLOUT)
    check('poll modified', poller.poll(0), [])
    poller.unregister(r)
    error('poll unregistered', lambda: poller.unregister(r), 'KeyError: %d' % r)
    check('poll of nothing', select.poll().poll(10), [])
    watched = select.epoll()
    watched.register(r, select.EPOLLIN)
    check('epoll ready', watched.poll(30), [(r, select.EPOLLIN)])
    check('epoll nothing', select.epoll().poll(0.05), [])
    watched.close()
    check('epoll closed', watched.closed, True)
    error('epoll poll closed', lambda: watched.poll(0), 'ValueError: I/O operation on closed epoll object')
    with selectors.DefaultSelector() as selector:
        selector.register(r, selectors.EVENT_READ, 'data')
        check('selector', [(key.data, events) for key, events in selector.select(30)], [('data', selectors.EVENT_READ)])
    os.read(r, 1)
    with selectors.PollSelector() as selector:
        selector.register(r, selectors.EVENT_READ)
        check('selector timeout', selector.select(0.05), [])
        writer = threading.Timer(0.05, os.write, (w, b'y'))
        writer.start()
        check('selector waits', len(selector.select()), 1)
        writer.join()
finally:
    os.close(r)
    os.close(w)
a, b = socket.socketpair()
with a, b:
    sender = threading.Timer(0.05, b.send, (b'hi',))
    sender.start()
    check('recv waits', a.recv(2), b'hi')
    sender.join()
    b.send(b'xyz')
    into = bytearray(3)
    check('recv_into', (a.recv_into(into), bytes(into)), (3, b'xyz'))
    a.settimeout(0.05)
    error('recv timeout', lambda: a.recv(1), 'TimeoutError: timed out')
with socket.socket() as listening:
    listening.bind(('127.0.0.1', 0))
    listening.listen()
    with socket.create_connection(listening.getsockname()) as client:
        connection, address = listening.accept()
        with connection:
            check('accept', connection.getpeername(), client.getsockname())
rlock = threading.RLock()
with rlock:
    with rlock:
        check('rlock again', rlock._is_owned(), True)
check('rlock released', rlock._is_owned(), False)
error('rlock not held', rlock.release, 'RuntimeError: cannot release un-acquired lock')
order = []
def keep():
    with rlock:
        order.append('kept')
        time.sleep(0.05)
keeper = threading.Thread(target=keep)
keeper.start()
while not order:
    time.sleep(0.001)
check('rlock timeout', rlock.acquire(timeout=0.01), False)
check('rlock waits', rlock.acquire(timeout=30), True)
rlock.release()
keeper.join()

import multiprocessing
mlock = multiprocessing.Lock()
check('mp acquire', mlock.acquire(), True)
check('mp not blocking', mlock.acquire(False), False)
begun = time.monotonic()
check('mp timeout', mlock.acquire(timeout=0.1), False)
check('mp waited', time.monotonic() - begun >= 0.1, True)
check('mp negative timeout', mlock.acquire(timeout=-1), False)
error('mp text timeout', lambda: mlock.acquire(timeout='1'), 'TypeError: must be real number, not str')
threading.Timer(0.05, mlock.release).start()
check('mp hand-off', mlock.acquire(timeout=30), True)
mlock.release()
with mlock:
    check('mp with', mlock.acquire(False), False)
check('mp after with', mlock.acquire(False), True)
mlock.release()
mrlock = multiprocessing.RLock()
with mrlock:
    with mrlock:
        check('mp rlock again', mrlock._semlock._count(), 2)
msemaphore = multiprocessing.Semaphore(0)
threading.Timer(0.05, msemaphore.release).start()
check('mp semaphore', msemaphore.acquire(), True)
mevent = multiprocessing.Event()
threading.Timer(0.05, mevent.set).start()
check('mp event', mevent.wait(30), True)
mqueue = multiprocessing.Queue()
threading.Timer(0.05, mqueue.put, (5,)).start()
check('mp queue', mqueue.get(), 5)
error('mp queue timeout', lambda: mqueue.get(timeout=0.05), 'Empty: ')
mqueue.close()
mqueue.join_thread()
mqueue._reader.close()

import builtins, io
check('open is io.open', builtins.open is io.open, True)
r, w = os.pipe()
check('pipe', (type(r), type(w), r != w), (int, int, True))
check('dup2', os.dup2(r, w), w)
os.close(w)
error('close closed', lambda: os.close(w), 'OSError: [Errno 9] Bad file descriptor')
error('close text', lambda: os.close('x'), "TypeError: 'str' object cannot be interpreted as an integer")
with os.fdopen(os.dup(r), 'rb', closefd=True) as reader:
    check('fdopen', reader.mode, 'rb')
with open(r, 'rb', closefd=False) as reader:
    check('open of a number', reader.fileno(), r)
os.closerange(r, r + 1)
error('closerange', lambda: os.fstat(r), 'OSError: [Errno 9] Bad file descriptor')
error('open missing', lambda: open('/nonexistent/x'), "FileNotFoundError: [Errno 2] No such file or directory: '/nonexistent/x'")
a, b = socket.socketpair()
with a, b, socket.socket(fileno=os.dup(a.fileno())) as c:
    check('socket of a number', c.family, a.family)
error('socket of nothing', lambda: socket.socket(fileno=-5), 'ValueError: negative file descriptor')
result = '; '.join(found) or 'ok'
)py";

TEST(ScriptWaitsLibrary, TheStoppableFormsAnswerAsTheLibrarysDo)
{
    ScriptTestEnvironments();
    for (const bool offMain : {true, false}) {
        SCOPED_TRACE(offMain ? "off the main thread" : "on the main thread");
        auto run = [] {
            CaptureLog log;
            HSCRIPTENGINE engine = nullptr;
            ASSERT_EQ(RC_SUCCESS, ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON,
                                                     log.source, nullptr));
            HSCRIPT script = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC,
                                        (std::string(LibraryBehaviour) + "def f():\n    return result\n").c_str());
            EXPECT_EQ(RC_SUCCESS, ScriptEngineLoadScript(engine, script));
            EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(engine));
            TestString name("f");
            EXPECT_EQ(RC_SUCCESS, ScriptEngineCallFunction(engine, name, nullptr));
            SCRIPT_RETURN_VALUE_ARRAY *values = nullptr;
            EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryReturnValues(engine, &values));
            ASSERT_TRUE(values && values->count == 1);
            HSTRING text = nullptr;
            const char *utf8 = nullptr;
            EXPECT_EQ(RC_SUCCESS, ValueQueryString(static_cast<HVALUE *>(values->data)[0], &text));
            EXPECT_EQ(RC_SUCCESS, StringQueryUTF8String(text, &utf8));
            EXPECT_STREQ("ok", utf8);
            EXPECT_TRUE(log.Texts(2000).empty()) << testing::PrintToString(log.Texts(2000));
            EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine));
            ScriptDestroy(script);
        };
        if (offMain) {
            std::thread other(run);
            other.join();
        } else {
            run();
        }
    }
}

}  // namespace
