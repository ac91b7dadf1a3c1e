// What a Python script changes in the process goes with it, whether it ends
// or is stopped; what would end the program or could not be put back is
// refused. The state is read here from the C side, as the program would
// meet it: the mask of the thread that runs scripts, every signal's
// disposition, the timers, the resource limits, the working directory,
// descriptors 0-2, and, under the interpreter lock, Python's handlers, the
// switch interval, the hooks, the trace and profile functions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "koscriptprocess.h"
#include "scripttesting.h"

namespace {

testing::Environment *const scriptRelease = testing::AddGlobalTestEnvironment(new ScriptTestRelease);

// ---------------------------------------------------------------- the process as the program meets it

// Each part of the state as a text, by name; two states are equal when all
// texts are. References to the Python objects named are held meanwhile, so
// that no other object can take the place of one that went.
class ProcessState {
public:
    ProcessState() { Read(); }
    ~ProcessState()
    {
        PyGILState_STATE gil = PyGILState_Ensure();
        for (PyObject *object : held) Py_XDECREF(object);
        PyGILState_Release(gil);
    }
    ProcessState(const ProcessState &) = delete;
    ProcessState &operator=(const ProcessState &) = delete;

    // The parts that differ, "name: before -> after", one a line.
    std::string Differences(const ProcessState &after) const
    {
        std::string text;
        for (const auto &[name, value] : parts) {
            auto found = after.parts.find(name);
            const std::string other = found == after.parts.end() ? "(none)" : found->second;
            if (other != value) text += name + ": " + value + " -> " + other + "\n";
        }
        return text;
    }

    std::map<std::string, std::string> parts;

private:
    std::vector<PyObject *> held;

    std::string Identity(PyObject *object)
    {
        held.push_back(Py_XNewRef(object));
        char text[32];
        snprintf(text, sizeof text, "%p", static_cast<void *>(object));
        return text;
    }

    void Read()
    {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        std::string blocked;
        for (int signalNumber = 1; signalNumber < NSIG; signalNumber++)
            if (sigismember(&mask, signalNumber) == 1) blocked += std::to_string(signalNumber) + " ";
        parts["signal mask"] = blocked;
        for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
            struct sigaction action = {};
            if (sigaction(signalNumber, nullptr, &action) != 0) continue;
            char text[128];
            // Without the C library's SA_RESTORER (0x04000000), set with every disposition it sets.
            snprintf(text, sizeof text, "%p flags %x", reinterpret_cast<void *>(action.sa_handler),
                     action.sa_flags & ~0x04000000);
            std::string value = text;
            // The mask of a default or ignored disposition blocks nothing (the
            // thread sanitizer reports a full one for a signal it once handled).
            const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
            for (int other = 1; handled && other < NSIG; other++)
                if (sigismember(&action.sa_mask, other) == 1) value += " " + std::to_string(other);
            parts["disposition " + std::to_string(signalNumber)] = value;
        }
        const int timers[] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
        for (int which : timers) {
            struct itimerval timer = {};
            getitimer(which, &timer);
            const bool armed = timer.it_value.tv_sec || timer.it_value.tv_usec;
            parts["timer " + std::to_string(which)] = std::string(armed ? "armed" : "off") + " every " +
                                                       std::to_string(timer.it_interval.tv_sec) + "." +
                                                       std::to_string(timer.it_interval.tv_usec);
        }
        for (int resource = 0; resource < RLIM_NLIMITS; resource++) {
            struct rlimit limit = {};
            getrlimit(resource, &limit);
            parts["limit " + std::to_string(resource)] =
                std::to_string(limit.rlim_cur) + "/" + std::to_string(limit.rlim_max);
        }
        char directory[PATH_MAX] = "";
        parts["working directory"] = getcwd(directory, sizeof directory) ? directory : "(unknown)";
        for (int descriptor = 0; descriptor < 3; descriptor++) {
            struct stat status = {};
            std::string value = "closed";
            if (fstat(descriptor, &status) == 0)
                value = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + " flags " +
                        std::to_string(fcntl(descriptor, F_GETFL)) + "/" + std::to_string(fcntl(descriptor, F_GETFD));
            parts["descriptor " + std::to_string(descriptor)] = value;
        }

        PyGILState_STATE gil = PyGILState_Ensure();
        PyObject *sys = PyImport_ImportModule("sys");
        PyObject *threading = PyImport_ImportModule("threading");
        PyObject *lowSignal = PyImport_ImportModule("_signal");
        for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
            PyObject *handler = PyObject_CallMethod(lowSignal, "getsignal", "i", signalNumber);
            PyErr_Clear();
            parts["Python handler " + std::to_string(signalNumber)] = Identity(handler);
            Py_XDECREF(handler);
        }
        PyObject *wakeupFd = PyObject_CallMethod(lowSignal, "set_wakeup_fd", "i", -1);
        if (wakeupFd && PyLong_AsLong(wakeupFd) >= 0) Py_XDECREF(PyObject_CallMethod(lowSignal, "set_wakeup_fd", "O", wakeupFd));
        parts["wake-up descriptor"] = wakeupFd ? std::to_string(PyLong_AsLong(wakeupFd)) : "(unknown)";
        Py_XDECREF(wakeupFd);
        PyObject *interval = PyObject_CallMethod(sys, "getswitchinterval", nullptr);
        parts["switch interval"] = std::to_string(interval ? PyFloat_AsDouble(interval) : -1);
        Py_XDECREF(interval);
        for (const char *name : {"excepthook", "unraisablehook", "stdin", "stdout", "stderr"})
            parts[std::string("sys.") + name] = Identity(PySys_GetObject(name));
        PyObject *hook = PyObject_GetAttrString(threading, "excepthook");
        parts["threading.excepthook"] = Identity(hook);
        Py_XDECREF(hook);
        for (const char *getter : {"gettrace", "getprofile"}) {
            PyObject *function = PyObject_CallMethod(threading, getter, nullptr);
            parts[std::string("threading.") + getter] = Identity(function);
            Py_XDECREF(function);
        }
        PyThreadState *thread = PyThreadState_Get();
        char functions[64];
        snprintf(functions, sizeof functions, "%p %p", reinterpret_cast<void *>(thread->c_tracefunc),
                 reinterpret_cast<void *>(thread->c_profilefunc));
        parts["trace and profile functions"] =
            std::string(functions) + " " + Identity(thread->c_traceobj) + " " + Identity(thread->c_profileobj);
        PyErr_Clear();
        Py_XDECREF(lowSignal);
        Py_XDECREF(threading);
        Py_XDECREF(sys);
        PyGILState_Release(gil);
    }
};

// ---------------------------------------------------------------- running scripts as windows do

double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Bound of the waits for a script's sign and for a stop: generous, so that a
// loaded machine cannot miss it. A stop that never comes ends the test
// process there: the script would block its thread for good.
const double StopBoundMs = 60000;

// A file that has something written to it: a script's sign that it runs.
bool MarkerWritten(const std::string &path)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        struct stat status = {};
        if (stat(path.c_str(), &status) == 0 && status.st_size > 0) return true;
        if (MillisecondsSince(start) > StopBoundMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void NoPeriodicWork(HSCRIPTENGINE, void *) {}

// What the scripts run now are for, named when a wait ends the test process.
std::string currentCase;

// A script of the program's kind run as a window runs it: a watched engine
// on the interpreter's thread, released once the run ends. With stopAfterMarker
// another thread asks it to stop once the file at marker has something in it,
// as the stop window's Escape does; *stopMs gets the time from the first
// request to the run's end.
RC RunAsWindowScript(CaptureLog &log, const std::string &source, const std::string &marker, bool stopAfterMarker,
                     double *stopMs = nullptr)
{
    HSCRIPTENGINE engine = nullptr;
    RC rc = ScriptEngineCreateWatched(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON, log.source,
                                      nullptr, NoPeriodicWork, nullptr);
    if (rc != RC_SUCCESS) return rc;
    HSCRIPT script = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC, source.c_str());
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point asked;
    std::thread stopper;
    if (stopAfterMarker)
        stopper = std::thread([&] {
            if (!MarkerWritten(marker)) {
                fprintf(stderr, "The script gave no sign that it runs (%s):\n%s\n", currentCase.c_str(),
                        source.c_str());
                _exit(3);
            }
            asked = std::chrono::steady_clock::now();
            while (!done) {
                ScriptEngineRequestStop(engine);
                if (MillisecondsSince(asked) > StopBoundMs) {
                    fprintf(stderr, "The script was not stopped within %.0f ms (%s):\n%s\n", StopBoundMs,
                            currentCase.c_str(), source.c_str());
                    _exit(4);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    rc = ScriptEngineLoadScript(engine, script);
    if (rc == RC_SUCCESS) rc = ScriptEngineRunScript(engine);
    done = true;
    if (stopper.joinable()) stopper.join();
    if (stopMs) *stopMs = MillisecondsSince(asked);
    RC released = ScriptEngineDestroy(engine);
    ScriptDestroy(script);
    return rc != RC_SUCCESS ? rc : released;
}

std::string Quoted(const std::string &text)
{
    return "'" + text + "'";
}

// Makes the test process a group of its own: a signal to the program's
// group that is let through (the program ignores or handles it) reaches
// this process alone, not the one that runs the tests.
void OwnProcessGroup()
{
    ASSERT_EQ(0, setpgid(0, 0));
}

// A marker file of the test process, removed.
std::string FreshMarker(const char *name)
{
    const std::string path = ::testing::TempDir() + name + "-" + std::to_string(getpid());
    std::remove(path.c_str());
    return path;
}

// ---------------------------------------------------------------- what scripts change

// What a script may do to the process, each a Python snippet (with os,
// signal, sys, threading, resource, io, ctypes and time imported) that runs
// inside a try whose except takes the refusals. More operations are added
// as rows, with the parts of ProcessState that show them.
struct ProcessOperation {
    const char *name;
    const char *source;
    bool last = false;  // only as a script's last operation: nothing may run after it
    // Never ends, unless it fails: only in scripts that are stopped, as
    // their last operation, after the script's sign that it runs.
    bool blocks = false;
    // Leaves what a normal end would wait for (a thread not marked daemon
    // that never ends): only in scripts that are stopped.
    bool stoppedOnly = false;
};
const ProcessOperation ProcessOperations[] = {
    {"block every signal", "signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())"},
    {"block the real-time signals", "signal.pthread_sigmask(signal.SIG_BLOCK, range(signal.SIGRTMIN, signal.SIGRTMAX + 1))"},
    {"set the mask", "signal.pthread_sigmask(signal.SIG_SETMASK, {signal.SIGUSR2, signal.SIGTERM, signal.SIGRTMIN + 2})"},
    {"handle SIGUSR1", "signal.signal(signal.SIGUSR1, lambda *a: None)"},
    {"ignore SIGTERM", "signal.signal(signal.SIGTERM, signal.SIG_IGN)"},
    {"handle SIGUSR2, restarting", "signal.signal(signal.SIGUSR2, lambda *a: None)\n"
                                   "signal.siginterrupt(signal.SIGUSR2, False)"},
    {"ignore SIGWINCH in C", "libc = ctypes.CDLL(None)\nlibc.signal.restype = ctypes.c_void_p\n"
                             "libc.signal(signal.SIGWINCH, ctypes.c_void_p(1))"},
    {"wake-up descriptor", "r, w = os.pipe()\nos.set_blocking(w, False)\nsignal.set_wakeup_fd(w)"},
    {"repeating real timer", "signal.signal(signal.SIGALRM, lambda *a: None)\n"
                             "signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)"},
    {"profiling timer", "signal.signal(signal.SIGPROF, lambda *a: None)\n"
                        "signal.setitimer(signal.ITIMER_PROF, 0.01, 0.01)"},
    {"switch interval", "sys.setswitchinterval(0.001)"},
    {"sys.excepthook", "sys.excepthook = lambda *a: None"},
    {"threading.excepthook", "threading.excepthook = lambda a: None"},
    {"sys.unraisablehook", "sys.unraisablehook = lambda u: None"},
    {"trace function", "sys.settrace(lambda *a: None)"},
    {"profile function", "sys.setprofile(lambda *a: None)"},
    {"trace function of new threads", "threading.settrace(lambda *a: None)"},
    {"profile function of new threads", "threading.setprofile(lambda *a: None)"},
    {"trace function that loops", "def looping(*a):\n    while True:\n        pass\nsys.settrace(looping)", true},
    {"soft limit of open files", "resource.setrlimit(resource.RLIMIT_NOFILE, "
                                 "(20, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))"},
    {"soft limit of core files", "resource.setrlimit(resource.RLIMIT_CORE, "
                                 "(0, resource.getrlimit(resource.RLIMIT_CORE)[1]))"},
    {"working directory", "os.chdir('/')"},
    {"descriptor 1 to /dev/null", "null = os.open(os.devnull, os.O_WRONLY)\nos.dup2(null, 1)\nos.close(null)"},
    {"descriptor 0 closed", "os.close(0)"},
    {"descriptor 2 without blocking", "os.set_blocking(2, False)"},
    {"sys.stdout replaced", "sys.stdout = io.StringIO()"},
    {"sys.stdin gone", "sys.stdin = None"},
    // Refused: they would end the program, or could not be put back.
    {"SIGTERM to the program", "os.kill(os.getpid(), signal.SIGTERM)"},
    {"SIGUSR1 to the program", "os.kill(os.getpid(), signal.SIGUSR1)"},
    {"SIGTERM to the program's group", "os.killpg(0, signal.SIGTERM)"},
    {"SIGKILL to the thread", "signal.pthread_kill(threading.get_ident(), signal.SIGKILL)"},
    {"SIGUSR2 raised", "signal.raise_signal(signal.SIGUSR2)"},
    {"abort", "os.abort()"},
    {"hard limit of open files lowered", "resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))"},
    // Threads that hold locks and child processes: the next script takes
    // logging's lock, and no child of the script lives on.
    {"thread holding logging's lock",
     "import logging\ndef spin():\n    while True:\n        time.sleep(0.05)\n"
     "def hold():\n    with logging._lock:\n        spin()\n"
     "threading.Thread(target=hold, daemon=True).start()\n"
     "while logging._lock.acquire(blocking=False):\n    logging._lock.release()"},
    // (A child cannot be made once the open files reach a lowered limit.)
    {"subprocess.run in a daemon thread",
     "import subprocess\ndef run():\n    try:\n        subprocess.run(['sleep', '1000'])\n    except OSError:\n"
     "        pass\nthreading.Thread(target=run, daemon=True).start()"},
    {"subprocess.run in a thread",
     "import subprocess\ndef run():\n    try:\n        subprocess.run(['sleep', '1000'])\n    except OSError:\n"
     "        pass\nthreading.Thread(target=run).start()",
     false, false, true},
    {"child waited for in a with",
     "import subprocess\nwith subprocess.Popen(['sleep', '1000']) as child:\n    child.wait()", true, true},
    {"subprocess.run", "import subprocess\nsubprocess.run(['sleep', '1000'])", true, true},
    {"subprocess.call", "import subprocess\nsubprocess.call(['sleep', '1000'])", true, true},
    {"subprocess.check_call", "import subprocess\nsubprocess.check_call(['sleep', '1000'])", true, true},
    {"subprocess.check_output", "import subprocess\nsubprocess.check_output(['sleep', '1000'])", true, true},
};

// How a script that is stopped spends its time until the stop.
const char *const EndlessParts[] = {
    "while True:\n    pass\n",
    "time.sleep(1000)\n",
};

// A script that does the operations in order; with endless, it then writes
// to the marker (opened first, so that no descriptor is needed then) and
// runs that until it is stopped. Before an operation that blocks the
// marker is written; endless follows it, should it fail.
std::string ScriptOf(const std::vector<const ProcessOperation *> &operations, const std::string &marker,
                     const char *endless)
{
    const char *const sign = "marker.write('x')\nmarker.flush()\n";
    std::string source = "import os, signal, sys, threading, resource, io, ctypes, time\n"
                         "marker = open(" + Quoted(marker) + ", 'w')\n";
    bool signGiven = false;
    for (const ProcessOperation *operation : operations) {
        if (operation->blocks) {
            source += sign;
            signGiven = true;
        }
        source += "try:\n";
        std::string body = operation->source;
        size_t start = 0;
        while (start <= body.size()) {
            size_t end = body.find('\n', start);
            if (end == std::string::npos) end = body.size();
            source += "    " + body.substr(start, end - start) + "\n";
            start = end + 1;
        }
        source += "except Exception as error:\n    print('refused:', error)\n";
    }
    if (endless) source += (signGiven ? std::string() : std::string(sign)) + endless;
    return source;
}

// A sleeping script after each combination: stopped within the bound (the
// test process ends there otherwise); the times go to the test's output.
struct SleepStops {
    double longestMs = 0;
    double totalMs = 0;
    int count = 0;
};

// Runs the combinations of the seeds from first on, in blocks so that the
// suite runs them side by side: each a script of one to six operations in
// random order that ends or is stopped; after each the process is as before
// the first. BYTELOUPE_PROCESS_SEEDS sets how many a block runs,
// BYTELOUPE_PROCESS_FIRST_SEED where the first block begins.
void RunCombinations(unsigned first, unsigned count)
{
    ScriptTestEnvironments();
    OwnProcessGroup();
    if (const char *seeds = getenv("BYTELOUPE_PROCESS_SEEDS")) count = static_cast<unsigned>(atoi(seeds));
    const char *from = getenv("BYTELOUPE_PROCESS_FIRST_SEED");
    if (from && first == 1) first = static_cast<unsigned>(atoi(from));
    const std::string marker = FreshMarker("process-marker");
    const std::string sleeperMarker = FreshMarker("process-sleeper");
    // It takes logging's lock first, which a thread of the script before may have held.
    const std::string sleeper = "import logging, time\nlogging.getLogger('byteloupe.test').warning('next')\n"
                                "marker = open(" + Quoted(sleeperMarker) +
                                ", 'w')\nmarker.write('x')\nmarker.flush()\ntime.sleep(1000)\n";
    const size_t operationCount = sizeof ProcessOperations / sizeof ProcessOperations[0];
    ProcessState before;
    const int children = LiveChildCount();
    SleepStops sleeps;
    int stopped = 0;
    for (unsigned seed = first; seed < first + count; seed++) {
        std::mt19937 random(seed);
        std::vector<const ProcessOperation *> chosen;
        const int length = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < length; i++) {
            const ProcessOperation *operation = &ProcessOperations[random() % operationCount];
            if (std::find(chosen.begin(), chosen.end(), operation) == chosen.end()) chosen.push_back(operation);
        }
        // What must come last comes last.
        std::stable_partition(chosen.begin(), chosen.end(), [](const ProcessOperation *o) { return !o->last; });
        const bool stop = random() % 2 == 1;
        const char *endless = stop ? EndlessParts[random() % 2] : nullptr;
        // What only a stopped script can do goes in stopped ones; one last operation at most.
        std::vector<const ProcessOperation *> kept;
        bool hasLast = false;
        for (const ProcessOperation *operation : chosen) {
            if (((operation->blocks || operation->stoppedOnly) && !stop) || (operation->last && hasLast)) continue;
            hasLast = hasLast || operation->last;
            kept.push_back(operation);
        }
        chosen.swap(kept);
        std::string names;
        for (const ProcessOperation *operation : chosen) names += std::string(operation->name) + "; ";
        currentCase = "seed " + std::to_string(seed) + (stop ? ", stopped in " + std::string(endless) : ", ends") + ": " + names;
        SCOPED_TRACE(currentCase);
        std::remove(marker.c_str());
        {
            CaptureLog log;
            const RC rc = RunAsWindowScript(log, ScriptOf(chosen, marker, endless), marker, stop);
            EXPECT_EQ(stop ? RC_CANCELED : RC_SUCCESS, rc);
            EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        }
        stopped += stop;
        ProcessState after;
        const std::string differences = before.Differences(after);
        EXPECT_EQ("", differences);
        // A child the kernel has killed may take a moment to be counted out.
        const auto childrenEnd = std::chrono::steady_clock::now();
        while (LiveChildCount() > children && MillisecondsSince(childrenEnd) < StopBoundMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(children, LiveChildCount());
        if (!differences.empty() || LiveChildCount() > children) break;
        std::remove(sleeperMarker.c_str());
        CaptureLog log;
        double stopMs = 0;
        EXPECT_EQ(RC_CANCELED, RunAsWindowScript(log, sleeper, sleeperMarker, true, &stopMs));
        sleeps.longestMs = std::max(sleeps.longestMs, stopMs);
        sleeps.totalMs += stopMs;
        sleeps.count++;
    }
    printf("[ measured ] seeds %u-%u: %d stopped; a sleeping script after them stopped in %.1f ms on average, "
           "%.1f ms at most\n",
           first, first + count - 1, stopped, sleeps.count ? sleeps.totalMs / sleeps.count : 0.0, sleeps.longestMs);
    std::remove(marker.c_str());
    std::remove(sleeperMarker.c_str());
}

TEST(ScriptProcess, CombinationsOfChangesGoWithTheirScriptsBlock1) { RunCombinations(1, 75); }
TEST(ScriptProcess, CombinationsOfChangesGoWithTheirScriptsBlock2) { RunCombinations(1001, 75); }
TEST(ScriptProcess, CombinationsOfChangesGoWithTheirScriptsBlock3) { RunCombinations(2001, 75); }
TEST(ScriptProcess, CombinationsOfChangesGoWithTheirScriptsBlock4) { RunCombinations(3001, 75); }

// ---------------------------------------------------------------- refusals and reports

// What would end or stop the program is refused with an error that names
// it, and the program goes on; the same calls that cannot end it work.
TEST(ScriptProcess, SignalsThatWouldEndTheProgramAreRefused)
{
    ScriptTestEnvironments();
    OwnProcessGroup();
    struct Case {
        const char *source;
        const char *error;  // null: no error
    };
    const Case cases[] = {
        {"os.kill(os.getpid(), signal.SIGTERM)", "os.kill: signal 15 would end the program"},
        {"os.kill(os.getpid(), signal.SIGUSR1)", "os.kill: signal 10 would end the program"},
        {"os.kill(os.getpid(), signal.SIGSTOP)", "os.kill: signal 19 would end the program"},
        {"os.kill(0, signal.SIGHUP)", "os.kill: signal 1 would end the program"},
        {"os.kill(-os.getpgrp(), signal.SIGTERM)", "os.kill: signal 15 would end the program"},
        {"t = threading.Thread(target=time.sleep, args=(0.5,))\nt.start()\nos.kill(t.native_id, signal.SIGQUIT)",
         "os.kill: signal 3 would end the program"},
        {"os.killpg(os.getpgrp(), signal.SIGTERM)", "os.killpg: signal 15 would end the program"},
        {"os.killpg(0, signal.SIGKILL)", "os.killpg: signal 9 would end the program"},
        {"signal.raise_signal(signal.SIGUSR2)", "signal.raise_signal: signal 12 would end the program"},
        {"signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)",
         "signal.pthread_kill: signal 15 would end the program"},
        {"signal.pidfd_send_signal(os.pidfd_open(os.getpid()), signal.SIGTERM)",
         "signal.pidfd_send_signal: signal 15 would end the program"},
        {"os.abort()", "os.abort: a script cannot end the program"},
        {"posix = __import__('posix')\nposix.kill(os.getpid(), signal.SIGTERM)", "os.kill: signal 15 would end"},
        {"resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))",
         "resource.setrlimit: a lowered hard limit cannot be raised again"},
        {"resource.prlimit(0, resource.RLIMIT_NOFILE, (16, 16))",
         "resource.prlimit: a lowered hard limit cannot be raised again"},
        {"resource.setrlimit(resource.RLIMIT_CPU, (1, resource.RLIM_INFINITY))",
         "resource.setrlimit: signal 24 would end the program"},
        {"signal.signal(signal.SIGUSR1, lambda *a: None)\n"
         "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
         "signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)\n"
         "signal.signal(signal.SIGUSR1, signal.SIG_DFL)",
         "signal.signal: signal 10 waits and would end the program"},
        // What cannot end the program goes through.
        {"got = []\nsignal.signal(signal.SIGUSR1, lambda *a: got.append(1))\nos.kill(os.getpid(), signal.SIGUSR1)\n"
         "signal.raise_signal(signal.SIGUSR1)\nassert got == [1, 1], got",
         nullptr},
        {"os.kill(os.getpid(), 0)\nos.kill(os.getpid(), signal.SIGCHLD)\nos.killpg(0, signal.SIGWINCH)", nullptr},
        {"import subprocess\nchild = subprocess.Popen(['sleep', '100'])\nos.kill(child.pid, signal.SIGTERM)\n"
         "assert child.wait() == -signal.SIGTERM",
         nullptr},
        {"soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
         "resource.setrlimit(resource.RLIMIT_NOFILE, (soft // 2, hard))",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        ProcessState before;
        CaptureLog log;
        const std::string source = std::string("import os, signal, threading, resource, time\n") + c.source + "\n";
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, source, "", false));
        if (c.error) {
            EXPECT_TRUE(log.Contains(2000, std::string("RuntimeError: ") + c.error))
                << ::testing::PrintToString(log.Texts(2000));
        } else {
            EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        }
        ProcessState after;
        EXPECT_EQ("", before.Differences(after));
    }
}

// A signal that waits, blocked, for the script's handler as the script ends
// or is stopped comes once the mask is put back: it is dropped with the
// handler, which does not run after its script, and the handler is put
// back. (A handler that loops would keep the release of a script that ends
// from ever returning: only a stopped one has it here.)
TEST(ScriptProcess, ASignalWaitingForAScriptsHandlerIsDroppedWithIt)
{
    ScriptTestEnvironments();
    const std::string marker = FreshMarker("waiting-signal");
    struct Case {
        const char *handler;
        bool stop;
    };
    const Case cases[] = {
        {"def late(*a):\n    raise ValueError('a handler run after its script')\n", false},
        {"def late(*a):\n    raise ValueError('a handler run after its script')\n", true},
        {"def late(*a):\n    while True:\n        pass\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.handler) + (c.stop ? "stopped" : "ends"));
        std::string source = std::string("import signal, threading\n") + c.handler +
                             "signal.signal(signal.SIGUSR1, late)\n"
                             "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
                             "signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)\n";
        if (c.stop)
            source += "marker = open(" + Quoted(marker) + ", 'w')\nmarker.write('x')\nmarker.flush()\n"
                      "while True:\n    pass\n";
        std::remove(marker.c_str());
        ProcessState before;
        CaptureLog log;
        EXPECT_EQ(c.stop ? RC_CANCELED : RC_SUCCESS, RunAsWindowScript(log, source, marker, c.stop));
        EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        EXPECT_TRUE(log.Contains(5000, "the handler of signal 10")) << ::testing::PrintToString(log.Texts(5000));
        ProcessState after;
        EXPECT_EQ("", before.Differences(after));
    }
    std::remove(marker.c_str());
}

// A script's own hook of unraisable errors sees nothing of the stop that
// ends its daemon thread at the script's end: the stop cuts short the
// __del__ of an object the thread held, and is not raised again in the hook,
// whose error Python would show.
TEST(ScriptProcess, AScriptsUnraisableHookRunsAsItsThreadIsStopped)
{
    ScriptTestEnvironments();
    ProcessState before;
    CaptureLog log;
    EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log,
                                            "import sys, threading, time\n"
                                            "sys.unraisablehook = lambda unraisable: None\n"
                                            "class Finalized:\n    def __del__(self):\n        pass\n"
                                            "started = threading.Event()\n"
                                            "def spin():\n    kept = Finalized()\n    started.set()\n"
                                            "    while True:\n        time.sleep(0.01)\n"
                                            "threading.Thread(target=spin, daemon=True).start()\n"
                                            "started.wait()\n",
                                            "", false));
    EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
    ProcessState after;
    EXPECT_EQ("", before.Differences(after));
}

// A script that blocks every signal, the real-time ones among them, still
// sleeps in a wait the stop ends: the signal that wakes it stays unblocked.
TEST(ScriptProcess, AWaitAfterBlockingEverySignalIsStopped)
{
    ScriptTestEnvironments();
    const char *masks[] = {"signal.valid_signals()", "range(signal.SIGRTMIN, signal.SIGRTMAX + 1)"};
    for (const char *mask : masks) {
        SCOPED_TRACE(mask);
        const std::string marker = FreshMarker("blocked-sleeper");
        CaptureLog log;
        const std::string source = "import signal, time\nblocked = signal.pthread_sigmask(signal.SIG_BLOCK, " +
                                   std::string(mask) + ")\nmarker = open(" + Quoted(marker) +
                                   ", 'w')\nmarker.write('x')\nmarker.flush()\ntime.sleep(1000)\n";
        double stopMs = 0;
        EXPECT_EQ(RC_CANCELED, RunAsWindowScript(log, source, marker, true, &stopMs));
        printf("[ measured ] blocking %s, the sleep stopped %.1f ms after the request\n", mask, stopMs);
        EXPECT_TRUE(log.Contains(5000, "the signal mask")) << ::testing::PrintToString(log.Texts(5000));
        std::remove(marker.c_str());
    }
}

// What had to be put back is named in the log once, as information, and the
// bits tell the same; a script that changed nothing leaves no entry.
TEST(ScriptProcess, WhatWasPutBackIsNamedInTheLog)
{
    ScriptTestEnvironments();
    {
        CaptureLog log;
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, "import os, sys, threading\nos.chdir('/')\n"
                                                     "sys.settrace(lambda *a: None)\n"
                                                     "threading.excepthook = print\n",
                                                "", false));
        const std::vector<std::string> texts = log.Texts(5000);
        ASSERT_EQ(1u, texts.size()) << ::testing::PrintToString(log.messages.size());
        EXPECT_NE(std::string::npos, texts[0].find("Python: put back what the script changed in the process: "));
        for (const char *part : {"the working directory", "the trace function", "threading.excepthook"})
            EXPECT_NE(std::string::npos, texts[0].find(part)) << part;
    }
    {
        CaptureLog log;
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, "import os\nx = os.getcwd()\n", "", false));
        EXPECT_TRUE(log.Texts(5000).empty());
    }

    // The state on its own: a change made after it is named in the bits.
    PyGILState_STATE gil = PyGILState_Ensure();
    char directory[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(directory, sizeof directory));
    HSCRIPTPROCESSSTATE state = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptProcessStateCreate(&state, nullptr, nullptr));
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, nullptr));
    ASSERT_EQ(0, chdir("/"));
    uint32 restored = 0;
    EXPECT_EQ(RC_SUCCESS, ScriptProcessStateRestore(state, nullptr, nullptr, nullptr, &restored));
    EXPECT_EQ(static_cast<uint32>(SCRIPT_PROCESS_SIGNAL_MASK | SCRIPT_PROCESS_DIRECTORY), restored);
    char now[PATH_MAX];
    EXPECT_STREQ(directory, getcwd(now, sizeof now));
    EXPECT_EQ(RC_SUCCESS, ScriptProcessStateRestore(state, nullptr, nullptr, nullptr, &restored));
    EXPECT_EQ(0u, restored);
    EXPECT_EQ(RC_SUCCESS, ScriptProcessStateDestroy(state));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptProcessStateCreate(nullptr, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptProcessStateDestroy(nullptr));
    PyGILState_Release(gil);
}

}  // namespace
