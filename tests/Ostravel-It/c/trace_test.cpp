/*
 * Runs the trace functions against a real file and compares the text that ends up in the file, on
 * standard error or in a callback. Except in the first test, which works without a started trace,
 * each test gets a fresh folder, starts a trace with TraceInit, writes through it, reads the file
 * back as lines and ends it with TraceExit. A null handle addresses one default trace shared by
 * the whole process, so a test that starts it must end it as many times, or its state reaches the
 * next test.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "trace.h"

namespace {

// The expected lines spell this text out again, followed by a space and the line number
// right-aligned to five places, so changing it means changing them too.
static const char TRACE_MODULE[] = "Ostravel-It/c/tracetest";

// A private temporary folder with a trace file path in it.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        // mkdtemp replaces the six X's in place, so folder_ holds the real name only after the
        // call below, and path_ has to be built after that.
        folder_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tracetestXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&folder_[0]));
        path_ = folder_ + "/Byteloupe.trc";
    }
    // Removes by folder_, not path_, because a test may point path_ elsewhere. The quotes keep a
    // folder name with spaces in one argument.
    void TearDown() override { ASSERT_EQ(0, system(("rm -rf '" + folder_ + "'").c_str())); }
    // A file that does not exist gives an empty string, which is how a trace that wrote nothing
    // shows up in Lines as an empty vector.
    std::string Contents() const {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::vector<std::string> Lines() const {
        std::istringstream in(Contents());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The result borrows the characters of path_, so path_ must be set before this call and stay
    // unchanged while the parameters are in use.
    TRACE_PARAMS Params(TRACE_LEVEL level, FNTRACE callback = nullptr, void *userData = nullptr) const {
        return TRACE_PARAMS{path_.c_str(), level, callback, userData};
    }
    std::string folder_;
    std::string path_;
};

TEST(TraceNotStarted, WritesOnlyANoteToStandardError) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(RC_SUCCESS, TraceFatal(nullptr, TRACE_MODULE, __LINE__, "lost %d", 1));
    // A value that TraceErrno would not produce by chance from EINVAL: finding it unchanged shows
    // that the call leaves rc alone when no trace is started.
    RC rc = RC_CANCELED;
    errno = EINVAL;
    EXPECT_EQ(RC_SUCCESS, TraceErrno(nullptr, TRACE_MODULE, __LINE__, "msync", &rc));
    EXPECT_EQ(RC_CANCELED, rc);
    // Setting level and flush before the start changes nothing.
    EXPECT_EQ(RC_SUCCESS, TraceSetLevel(nullptr, TRACE_INFO));
    EXPECT_EQ(RC_SUCCESS, TraceSetFlush(nullptr, true));
    EXPECT_EQ(RC_SUCCESS, TraceExit(nullptr));
    // Two notes for five calls: one each from TraceFatal and TraceErrno, none from setting the
    // level, setting the flush or the exit.
    EXPECT_EQ("Trace not initialized\nTrace not initialized\n", testing::internal::GetCapturedStderr());
}

TEST_F(TraceTest, LinesCarrySourceLineAndLevelAndTheLevelFilters) {
    struct Case {
        TRACE_LEVEL level;
        const char *written;
    };
    // The last level lies below TRACE_FATAL and so silences even fatal messages. The cases share
    // one path, so each relies on TraceInit removing the file of the case before; otherwise the
    // second would read FFH instead of FH.
    const Case cases[] = {{TRACE_FATAL, "F"}, {TRACE_HIGH, "FH"}, {TRACE_INFO, "FHI"}, {(TRACE_LEVEL)-1, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        HTRACE trace = nullptr;
        TRACE_PARAMS params = Params(c.level);
        ASSERT_EQ(RC_SUCCESS, TraceInit(&trace, &params));
        TraceFatal(trace, "mod", 7, "F");
        TraceHigh(trace, "mod", 8, "H");
        TraceInfo(trace, "mod", 9, "I");
        std::string written;
        // Each message is a single letter at the end of its line, so the last characters joined
        // together tell which messages passed the level.
        for (const std::string &line : Lines()) written += line.back();
        EXPECT_EQ(c.written, written);
        if (c.level == TRACE_INFO) {
            // A short module name is right-aligned to ten places: seven spaces before mod.
            EXPECT_EQ((std::vector<std::string>{"       mod     7 FATAL F", "       mod     8 HIGH H",
                                                "       mod     9 INFO I"}),
                      Lines());
        }
        EXPECT_EQ(RC_SUCCESS, TraceExit(trace));
    }
}

TEST_F(TraceTest, TraceWriteIgnoresTheLevelAndLongLinesStayWhole) {
    HTRACE trace = nullptr;
    TRACE_PARAMS params = Params(TRACE_FATAL);
    ASSERT_EQ(RC_SUCCESS, TraceInit(&trace, &params));
    // TraceWrite takes a va_list, so this variadic lambda builds one, and ends it before handing
    // back the result.
    auto write = [&](TRACE_LEVEL level, const char *format, ...) {
        va_list arguments;
        va_start(arguments, format);
        RC rc = TraceWrite(trace, "Ostravel-It/c/grammarmgr", 1234, level, format, arguments);
        va_end(arguments);
        return rc;
    };
    std::string longText(5000, 'z');
    EXPECT_EQ(RC_SUCCESS, write(TRACE_LOW, "%s!", longText.c_str()));
    // 9 has no level name, so the line is still written, but marked UNKNOWN.
    EXPECT_EQ(RC_SUCCESS, write((TRACE_LEVEL)9, "odd"));
    EXPECT_EQ((std::vector<std::string>{"Ostravel-It/c/grammarmgr  1234 LOW " + longText + "!",
                                        "Ostravel-It/c/grammarmgr  1234 UNKNOWN odd"}),
              Lines());
    EXPECT_EQ(RC_SUCCESS, TraceExit(trace));
}

TEST_F(TraceTest, TheOldFileGoesAtStartAndTheNewOneIsPrivate) {
    std::ofstream(path_) << "old run\n";
    ASSERT_EQ(RC_SUCCESS, TraceInit(nullptr, nullptr));  // no parameters: no file, nothing removed
    EXPECT_EQ(RC_SUCCESS, TraceExit(nullptr));
    EXPECT_EQ("old run\n", Contents());

    TRACE_PARAMS params = Params(TRACE_FATAL);
    ASSERT_EQ(RC_SUCCESS, TraceInit(nullptr, &params));
    // The file is created by the first message, not by TraceInit. That gap is what lets the test
    // put a link at the path below.
    EXPECT_NE(0, access(path_.c_str(), F_OK)) << "removed before any message";

    // A link planted at the path before the first message is not followed.
    std::string victim = folder_ + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(0, symlink(victim.c_str(), path_.c_str()));
    TraceFatal(nullptr, TRACE_MODULE, 1, "first");
    EXPECT_EQ("Ostravel-It/c/tracetest     1 FATAL first\n", Contents());
    std::ifstream in(victim);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ("keep", kept);
    struct stat status;
    // lstat looks at the path itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(0, lstat(path_.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(0600u, status.st_mode & 0777u);
    EXPECT_EQ(RC_SUCCESS, TraceExit(nullptr));
}

TEST_F(TraceTest, EveryStartNeedsItsOwnExit) {
    TRACE_PARAMS params = Params(TRACE_FATAL);
    ASSERT_EQ(RC_SUCCESS, TraceInit(nullptr, &params));
    // This second start succeeds but only adds to the count: its path and level are not taken
    // over.
    TRACE_PARAMS ignored = {"/nonexistent/ignored.trc", TRACE_INFO, nullptr, nullptr};
    ASSERT_EQ(RC_SUCCESS, TraceInit(nullptr, &ignored));
    TraceInfo(nullptr, TRACE_MODULE, 1, "info stays out: the first start's level holds");
    // Two starts and one exit leave the trace open, so message 2 still reaches the file; the next
    // exit closes it and message 3 goes to standard error.
    EXPECT_EQ(RC_SUCCESS, TraceExit(nullptr));
    TraceFatal(nullptr, TRACE_MODULE, 2, "still open");
    EXPECT_EQ(RC_SUCCESS, TraceExit(nullptr));
    testing::internal::CaptureStderr();
    TraceFatal(nullptr, TRACE_MODULE, 3, "ended");
    EXPECT_EQ("Trace not initialized\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<std::string>{"Ostravel-It/c/tracetest     2 FATAL still open"}, Lines());

    ASSERT_EQ(RC_SUCCESS, TraceInit(nullptr, &params)) << "the default trace starts again";
    EXPECT_EQ(RC_SUCCESS, TraceExit(nullptr));
}

// What Record collects, passed to it as user data. The trace handle is kept here so that the
// callback can report to the very trace that is calling it.
struct Calls {
    std::vector<std::string> messages;
    HTRACE trace = nullptr;
    bool reenter = false;
};

// Formats the message itself, cutting it at 255 characters, and stores it before any nested
// report. With reenter set, that report must not come back to this callback, or the two would call
// each other without end.
RC Record(void *userData, const char *format, va_list arguments) {
    Calls *calls = static_cast<Calls *>(userData);
    char text[256];
    vsnprintf(text, sizeof text, format, arguments);
    calls->messages.push_back(text);
    if (calls->reenter) TraceFatal(calls->trace, TRACE_MODULE, __LINE__, "from inside %s", "the callback");
    return RC_SUCCESS;
}

TEST_F(TraceTest, ACallbackSeesEveryMessageAndItsOwnReportsGoToStandardError) {
    Calls calls;
    TRACE_PARAMS params = Params(TRACE_FATAL, Record, &calls);
    ASSERT_EQ(RC_SUCCESS, TraceInit(&calls.trace, &params));
    calls.reenter = true;
    testing::internal::CaptureStderr();
    TraceFatal(calls.trace, TRACE_MODULE, 5, "value %d", 42);
    // The nested report appears with its format unexpanded, %s included, and reaches neither the
    // callback nor the file.
    EXPECT_EQ("Error writing trace message 'from inside %s'\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<std::string>{"value 42"}, calls.messages);
    EXPECT_EQ(std::vector<std::string>{"Ostravel-It/c/tracetest     5 FATAL value 42"}, Lines());
    EXPECT_EQ(RC_SUCCESS, TraceExit(calls.trace));

    // Without a file name only the callback hears the messages.
    Calls only;
    TRACE_PARAMS noFile = {nullptr, TRACE_INFO, Record, &only};
    ASSERT_EQ(RC_SUCCESS, TraceInit(&only.trace, &noFile));
    TraceInfo(only.trace, TRACE_MODULE, 6, "to the callback");
    EXPECT_EQ(std::vector<std::string>{"to the callback"}, only.messages);
    EXPECT_EQ(RC_SUCCESS, TraceExit(only.trace));
}

TEST_F(TraceTest, AnUnwritableFolderSendsTheTraceToStandardError) {
    // The folder missing is never created, so opening the file fails. The path has to change
    // before Params takes its pointer.
    path_ = folder_ + "/missing/Byteloupe.trc";
    TRACE_PARAMS params = Params(TRACE_FATAL);
    ASSERT_EQ(RC_SUCCESS, TraceInit(nullptr, &params));
    // Capturing can begin after TraceInit because the file is first opened, and the failure
    // reported, at the first message.
    testing::internal::CaptureStderr();
    TraceFatal(nullptr, TRACE_MODULE, 11, "first %s", "line");
    TraceFatal(nullptr, TRACE_MODULE, 12, "second");
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, errors.find("Error opening trace file '" + path_ + "'"));
    EXPECT_NE(std::string::npos, errors.find("Ostravel-It/c/tracetest    11 FATAL first line\n"));
    EXPECT_NE(std::string::npos, errors.find("Ostravel-It/c/tracetest    12 FATAL second\n"));
    EXPECT_EQ(RC_SUCCESS, TraceExit(nullptr));
}

// Several threads write the default trace at once, as the GUI, mapping and
// worker threads do: every line must come out whole and none may be taken for
// a report from inside the trace.
TEST_F(TraceTest, ConcurrentWritersGiveWholeLines) {
    TRACE_PARAMS params = Params(TRACE_INFO);
    ASSERT_EQ(RC_SUCCESS, TraceInit(nullptr, &params));
    TraceSetFlush(nullptr, true);
    const int threads = 4, linesEach = 500;
    // Long lines make a mix of two threads' output easier to notice.
    const std::string filler(300, '.');
    testing::internal::CaptureStderr();
    std::vector<std::thread> writers;
    // t is captured by value because the loop changes it while the threads run; the rest can be
    // captured by reference since all threads are joined before those variables go away. t is also
    // passed as the source line, so each line carries the thread number twice.
    for (int t = 0; t < threads; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < linesEach; i++)
                TraceInfo(nullptr, TRACE_MODULE, t, "thread %d line %d %s end", t, i, filler.c_str());
        });
    for (std::thread &writer : writers) writer.join();
    // A message wrongly taken for a nested report would leave an error here.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(RC_SUCCESS, TraceExit(nullptr));

    const std::regex whole(R"(^Ostravel-It/c/tracetest +(\d) INFO thread (\d) line (\d+) \.{300} end$)");
    // The line number expected next from each thread. With 4 * 500 = 2000 lines in total and every
    // thread counting up from 0 without a gap, none can be lost or doubled.
    std::vector<int> next(threads, 0);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ((size_t)(threads * linesEach), lines.size());
    for (const std::string &line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        int t = std::stoi(match[2]);
        EXPECT_EQ(match[1], match[2]);
        EXPECT_EQ(next[t]++, std::stoi(match[3])) << "each thread's lines in its order";
    }
}

}  // namespace
