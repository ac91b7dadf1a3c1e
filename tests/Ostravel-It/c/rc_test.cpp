/*
 * Checks the texts of return codes and the trace that errors are written to. TextOf asks for the
 * text of a number, known or not. The TraceFile fixture opens a trace in a fresh folder and reads
 * the file back, so a test can look at the lines right after the call that wrote them. Inner and
 * Outer play the error idiom: report a code, then return it to a caller that reports it again. The
 * last test runs without a trace, when messages go to standard error.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rc.h"

namespace {

// The pointer starts at a known text, so a query that succeeds without writing it shows up as
// "preset".
std::string TextOf(int code)
{
    const char *text = "preset";
    EXPECT_EQ(RC_SUCCESS, RCQueryText((RC)code, &text));
    return text;
}

TEST(ReturnCodes, EveryBlockHasItsTextsAndGapsAreUnknown)
{
    struct Case {
        int code;
        const char *text;
    };
    // The blocks are probed at their edges: 63 still has a text and 64 has none, 2008 has one and
    // 2009 has none.
    const Case cases[] = {
        {0, "SUCCESS"},
        {1, "Out of Memory"},
        {14, "Inconsistent state"},
        {63, "Get file owner"},
        {64, "<unknown>"},
        {999, "<unknown>"},
        {1000, "Unknown error"},
        {1013, "Identifier was to big or not formed right"},
        {1023, "A bad value was passed to a function"},
        {1024, "<unknown>"},
        {1999, "<unknown>"},
        {2000, "Error creating function list"},
        {2008, "Error evaluating expression"},
        {2009, "<unknown>"},
        {3999, "<unknown>"},
        {4000, "EPERM: Operation not permitted"},
        {4015, "EBUSY: Device / Resource busy"},
        {4035, "EWOULDBLOCK: Operation would block"},
        {4103, "ENOPOLICY: No such policy registered"},
        {4104, "<unknown>"},
        {-1, "<unknown>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.text, TextOf(c.code));
    }
}

// Starts a trace into a private file and reads back what was written.
class TraceFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        folderBuffer_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/rctestXXXXXX";
        // mkdtemp replaces the six X in place, so it gets the string's own buffer and the folder's
        // real name is in folderBuffer_ afterwards.
        ASSERT_NE(nullptr, mkdtemp(&folderBuffer_[0]));
        path_ = folderBuffer_ + "/test.trc";
        TRACE_PARAMS params = {path_.c_str(), TRACE_FATAL, nullptr, nullptr};
        ASSERT_EQ(RC_SUCCESS, TraceInit(nullptr, &params));
        // Contents reads the file while the trace is still open; without the flush, lines could
        // still sit in a buffer.
        TraceSetFlush(nullptr, true);
    }
    void TearDown() override
    {
        // The order matters: the trace lets go of its file first, and rmdir only takes a folder
        // that is empty.
        TraceExit(nullptr);
        remove(path_.c_str());
        rmdir(folderBuffer_.c_str());
    }
    std::string Contents() const
    {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::string folderBuffer_;
    std::string path_;
};

static const char TRACE_MODULE[] = "Ostravel-It/c/rctest";

// Inner's report must stay on an earlier source line than Outer's: the test below compares the two
// line numbers in the trace.
RC Inner() { REPORT_RC(RC_INVALID_FORMAT); return RC_INVALID_FORMAT; }
RC Outer()
{
    RC rc = Inner();
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

TEST_F(TraceFile, ErrorIdiomWritesOneLinePerLevelInnermostFirst)
{
    EXPECT_EQ(RC_INVALID_FORMAT, Outer());
    std::istringstream lines(Contents());
    std::vector<int> sourceLines;
    const std::regex format(R"(^Ostravel-It/c/rctest +(\d+) FATAL Encountered error 'Invalid Format' \('13'\)$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, format)) << line;
        EXPECT_EQ(' ', line[26]) << "source line right-aligned in five places";
        sourceLines.push_back(std::stoi(match[1]));
    }
    ASSERT_EQ(2u, sourceLines.size());
    EXPECT_LT(sourceLines[0], sourceLines[1]);  // Inner reports before Outer
}

TEST_F(TraceFile, ErrnoMapsToTheFirstRowOfItsValue)
{
    struct Case {
        int error;
        int code;
        const char *name;
    };
    // On Linux EAGAIN and EWOULDBLOCK are one number. Row 4034 comes before row 4035, so the
    // answer is EAGAIN.
    const Case cases[] = {
        {EAGAIN, 4034, "EAGAIN"},   {ENOTSUP, 4045, "ENOTSUP"}, {EDEADLK, 4010, "EDEADLK"},
        {ENETRESET, 4053, "ENETRESET"}, {ECANCELED, 4090, "ECANCELED"}, {EINVAL, 4021, "EINVAL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RC rc = RC_SUCCESS;
        errno = c.error;
        EXPECT_EQ(RC_SUCCESS, TraceErrno(nullptr, "here", 7, "msync", &rc));
        EXPECT_EQ(c.code, (int)rc);
        EXPECT_NE(std::string::npos, Contents().find(std::string("msync returned ") + c.name));
    }
    EXPECT_NE(std::string::npos, Contents().find("msync returned EINVAL (22): Invalid argument"));
}

TEST_F(TraceFile, UnknownErrnoLeavesThePresetCode)
{
    for (int error : {0, 44}) {
        SCOPED_TRACE(error);
        RC rc = RC_CANCELED;
        errno = error;
        EXPECT_EQ(RC_NOT_FOUND, TraceErrno(nullptr, "here", 7, "read", &rc));
        EXPECT_EQ(RC_CANCELED, rc);
        EXPECT_NE(std::string::npos, Contents().find("Errno '" + std::to_string(error) + "' is not known"));
    }
}

TEST(TraceNotStarted, ReportsGoToStandardErrorAndLeaveTheCode)
{
    testing::internal::CaptureStderr();
    RC rc = RC_CANCELED;
    // With a trace running, EINVAL would set rc to 4021. Without one the call still succeeds, but
    // rc stays and a fixed line replaces the message.
    errno = EINVAL;
    EXPECT_EQ(RC_SUCCESS, TraceErrno(nullptr, "here", 1, "open", &rc));
    EXPECT_EQ(RC_CANCELED, rc);
    TraceFatal(nullptr, "here", 2, "lost");
    EXPECT_EQ("Trace not initialized\nTrace not initialized\n", testing::internal::GetCapturedStderr());
}

}  // namespace
