// Shared set-up of the scripting tests: the process-wide environments, a log
// that keeps what reaches it, and scripts made from source text.
#ifndef OSTRAVEL_TESTS_SCRIPTTESTING_H
#define OSTRAVEL_TESTS_SCRIPTTESTING_H

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "koscript.h"
#include "koscriptint.h"
#include "log.h"
#include "scripts.h"
#include "strutil.h"
#include "trace.h"

struct CapturedMessage {
    std::string module;
    std::string text;
    LOG_SEVERITY severity;
    int code;
};

// A log with all severities on whose destination keeps every message.
class CaptureLog {
public:
    CaptureLog()
    {
        static const LOGDEST_FUNCTIONS functions = {Create, nullptr, Write, nullptr, nullptr, nullptr, nullptr, nullptr};
        EXPECT_EQ(RC_SUCCESS, LogCreate(&log));
        EXPECT_EQ(RC_SUCCESS, LogSetSeverityMask(log, LOG_SEVERITY_MASK_ALL));
        EXPECT_EQ(RC_SUCCESS, LogDestCreate(&destination, 0, &functions, this));
        EXPECT_EQ(RC_SUCCESS, LogAttachDest(log, destination));
        EXPECT_EQ(RC_SUCCESS, LogSrcCreate(&source));
        EXPECT_EQ(RC_SUCCESS, LogAttachSrc(log, source));
    }
    ~CaptureLog()
    {
        LogSrcDestroy(source);
        LogDestDestroy(destination);
        LogDestroy(log);
    }
    CaptureLog(const CaptureLog &) = delete;
    CaptureLog &operator=(const CaptureLog &) = delete;

    // Texts of the messages with a code, in order.
    std::vector<std::string> Texts(int code) const
    {
        std::vector<std::string> texts;
        for (const CapturedMessage &message : messages)
            if (message.code == code) texts.push_back(message.text);
        return texts;
    }
    // Whether a message of the code contains the text.
    bool Contains(int code, const std::string &part) const
    {
        for (const CapturedMessage &message : messages)
            if (message.code == code && message.text.find(part) != std::string::npos) return true;
        return false;
    }

    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    HLOGDEST destination = nullptr;
    std::vector<CapturedMessage> messages;

private:
    static RC Create(void **handle, void *parameter)
    {
        *handle = parameter;
        return RC_SUCCESS;
    }
    static RC Write(void *handle, const LOG_POS *, const char *module, const char *message, LOG_SEVERITY severity,
                    int code, bool)
    {
        static_cast<CaptureLog *>(handle)->messages.push_back({module, message, severity, code});
        return RC_SUCCESS;
    }
};

// The environments of the test process, released by ScriptTestRelease.
inline HSCRIPTENGINE_MODULE scriptTestModules[3];

// The Lua, Python and binary-template environments, made once per process
// and kept, as the program does.
inline void ScriptTestEnvironments()
{
    static bool created = false;
    if (created) return;
    created = true;
    HSCRIPTENGINE_MODULE &lua = scriptTestModules[0], &python = scriptTestModules[1], &binary = scriptTestModules[2];
    HSTRING folder = nullptr;
    // The process-wide trace is left alone: the trace tests start and end it
    // themselves in this process. The script tests read the log.
    ASSERT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&lua, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_LUA, nullptr, nullptr));
    ASSERT_EQ(RC_SUCCESS,
              ScriptEngineModuleCreate(&python, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_PYTHON, nullptr, nullptr));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&folder, nullptr, "/nonexistent/program"));
    ASSERT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&binary, SCRIPT_ENGINE_MODULE_MODE_OWN,
                                                   SCRIPT_ENGINE_BINARY_TEMPLATE, nullptr, folder));
    StringDestroy(folder);
}

// Ends the interpreter when the tests are done, so that the leak checker
// sees only what the engines themselves keep.
class ScriptTestRelease : public testing::Environment {
public:
    void TearDown() override
    {
        // Last made first: the binary-template environment's scripts keep
        // Python code that can only be released while the interpreter runs.
        for (int i = 2; i >= 0; i--) {
            HSCRIPTENGINE_MODULE &module = scriptTestModules[i];
            if (module) {
                EXPECT_EQ(RC_SUCCESS, ScriptEngineModuleDestroy(module));
            }
            module = nullptr;
        }
    }
};

// A script of a language and kind with the source; the caller releases it.
inline HSCRIPT MakeScript(SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type, const char *source)
{
    HSCRIPT script = nullptr;
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, ScriptCreate(&script));
    EXPECT_EQ(RC_SUCCESS, ScriptSetLanguage(script, language));
    EXPECT_EQ(RC_SUCCESS, ScriptSetType(script, type));
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, source));
    EXPECT_EQ(RC_SUCCESS, ScriptSetSource(script, text));
    StringDestroy(text);
    return script;
}

// An engine string the test releases at scope end.
class TestString {
public:
    explicit TestString(const char *text) { EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text)); }
    ~TestString() { StringDestroy(string); }
    TestString(const TestString &) = delete;
    TestString &operator=(const TestString &) = delete;
    operator HSTRING() const { return string; }

private:
    HSTRING string = nullptr;
};

// A binary-template environment over the program folder of the build, with
// the built BinTemp.zip, current while the object lives; the environment of
// the test process comes back afterwards.
class ProgramBinaryTemplates {
public:
    ProgramBinaryTemplates()
    {
        ScriptTestEnvironments();
        saved = scriptModuleBinaryTemplate;
        HSTRING folder = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&folder, nullptr, BYTELOUPE_PROGRAM_FOLDER));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&module, SCRIPT_ENGINE_MODULE_MODE_OWN,
                                                       SCRIPT_ENGINE_BINARY_TEMPLATE, nullptr, folder));
        StringDestroy(folder);
    }
    // The engines share one interpreter: the packages imported from the
    // archive and its place on the path go too, so that later tests see
    // the process as it was.
    ~ProgramBinaryTemplates()
    {
        EXPECT_EQ(RC_SUCCESS, ScriptEngineModuleDestroy(module));
        scriptModuleBinaryTemplate = saved;
        HSCRIPTENGINE python = nullptr;
        HSCRIPT forget = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC,
                                    "import sys\n"
                                    "for name in [m for m in sys.modules if m.split('.')[0] in ('pfp', 'py010parser')]:\n"
                                    "    del sys.modules[name]\n"
                                    "sys.path[:] = [p for p in sys.path if not p.endswith('BinTemp.zip')]\n"
                                    "sys.path_importer_cache.clear()\n");
        EXPECT_EQ(RC_SUCCESS, ScriptEngineCreate(&python, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON,
                                                 nullptr, nullptr));
        // The test's own code: what it changes stays changed.
        if (python) python->keepsNoProcess = true;
        EXPECT_EQ(RC_SUCCESS, ScriptEngineLoadScript(python, forget));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(python));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(python));
        ScriptDestroy(forget);
    }
    ProgramBinaryTemplates(const ProgramBinaryTemplates &) = delete;
    ProgramBinaryTemplates &operator=(const ProgramBinaryTemplates &) = delete;

private:
    HSCRIPTENGINE_MODULE module = nullptr, saved = nullptr;
};

// The child processes of the process that have not ended (a zombie has).
inline int LiveChildCount()
{
    int count = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        FILE *stat = fopen((entry.path() / "stat").c_str(), "r");
        if (!stat) continue;
        char line[1024] = "";
        const bool read = fgets(line, sizeof line, stat) != nullptr;
        fclose(stat);
        // The name in parentheses may hold anything; the fields follow its end.
        const char *end = read ? strrchr(line, ')') : nullptr;
        char state = 0;
        int parent = 0;
        if (end && sscanf(end + 1, " %c %d", &state, &parent) == 2 && parent == getpid() && state != 'Z') count++;
    }
    return count;
}

// The forked copies of the test process that have not ended, wherever they
// went: every other process with its arguments (the test binary's, the
// test's filter among them) and its environment (a shard's index among
// them), not a zombie.
inline std::vector<pid_t> LiveCopies()
{
    auto readWhole = [](const std::string &path) {
        std::string text;
        if (FILE *file = fopen(path.c_str(), "r")) {
            char buffer[4096];
            size_t got = 0;
            while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
            fclose(file);
        }
        return text;
    };
    const std::string own = readWhole("/proc/self/cmdline"), ownEnvironment = readWhole("/proc/self/environ");
    std::vector<pid_t> copies;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(getpid())) continue;
        const std::string line = readWhole((entry.path() / "stat").string());
        const size_t end = line.rfind(')');
        if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] == 'Z') continue;
        if (readWhole((entry.path() / "cmdline").string()) == own &&
            readWhole((entry.path() / "environ").string()) == ownEnvironment)
            copies.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return copies;
}

inline int LiveCopyCount()
{
    return static_cast<int>(LiveCopies().size());
}

// Kills the copies LiveCopies finds, each through a pidfd taken before they
// are found again to be copies, so that a number used again is never hit.
inline void KillLiveCopies()
{
    std::vector<std::pair<pid_t, int>> held;  // (process, its pidfd)
    for (pid_t pid : LiveCopies()) {
        const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (descriptor >= 0) held.emplace_back(pid, descriptor);
    }
    const std::vector<pid_t> again = LiveCopies();
    for (const auto &[pid, descriptor] : held) {
        if (std::find(again.begin(), again.end(), pid) != again.end())
            syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0);
        close(descriptor);
    }
}

#endif
