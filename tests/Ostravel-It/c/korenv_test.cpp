#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "korenv.h"

namespace {

// Sets or clears an environment variable for one test and restores it.
class ScopedVariable {
public:
    ScopedVariable(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        hadValue_ = old != nullptr;
        if (old) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (hadValue_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool hadValue_;
};

// The text of a string made by a query, released afterwards; "<none>" when
// the query failed.
std::string Query(RC (*query)(HSTRING *), RC expected = RC_SUCCESS) {
    HSTRING string = nullptr;
    EXPECT_EQ(expected, query(&string));
    if (!string) return "<none>";
    std::string text = StringGetUTF8String(string);
    StringDestroy(string);
    return text;
}

TEST(Environment, UserAndTempFolderWithTheirDefaults) {
    struct Case {
        const char *variable, *value, *result;
        RC (*query)(HSTRING *);
        RC rc;
    };
    const Case cases[] = {
        {"USER", "korvanith", "korvanith", EnvQueryUserName, RC_SUCCESS},
        {"USER", "j\xF6rg", "j\xC3\xB6rg", EnvQueryUserName, RC_SUCCESS},  // read as ISO-8859-1
        {"USER", nullptr, "<none>", EnvQueryUserName, RC_INVALID_CONTEXT},
        {"TMPDIR", "/var/tmp/mine", "/var/tmp/mine", EnvQueryTempDirectory, RC_SUCCESS},
        {"TMPDIR", "/does/not/exist", "/does/not/exist", EnvQueryTempDirectory, RC_SUCCESS},
        {"TMPDIR", nullptr, "/tmp", EnvQueryTempDirectory, RC_SUCCESS},
        {"TMPDIR", "", "/tmp", EnvQueryTempDirectory, RC_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
        ScopedVariable variable(c.variable, c.value);
        EXPECT_EQ(c.result, Query(c.query, c.rc));
    }
}

TEST(Environment, SetVariableIsSeenByTheProcess) {
    HSTRING value = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&value, nullptr, "on=off"));
    ASSERT_EQ(RC_SUCCESS, EnvSetVariable("BYTELOUPE_ENV_TEST", value));
    ASSERT_NE(nullptr, getenv("BYTELOUPE_ENV_TEST"));
    EXPECT_STREQ("on=off", getenv("BYTELOUPE_ENV_TEST"));
    EXPECT_EQ(RC_INVALID_PARAMETER, EnvSetVariable(nullptr, value));
    EXPECT_EQ(RC_INVALID_PARAMETER, EnvSetVariable("A=B", value));
    EXPECT_EQ(RC_INVALID_PARAMETER, EnvSetVariable("BYTELOUPE_ENV_TEST", nullptr));
    StringDestroy(value);
    unsetenv("BYTELOUPE_ENV_TEST");
}

TEST(Environment, TheModulePathIsNotAvailable) {
    EXPECT_EQ("<none>", Query(EnvQueryModulePath, RC_NOT_IMPLEMENTED));
    EXPECT_EQ("<none>", Query(EnvQueryModuleDirectory, RC_NOT_IMPLEMENTED));
}

}  // namespace

// A write into a pipe without a reader fails with EPIPE rather than ending
// the process, and a program started from here gets the default back: a
// shell that sends itself the signal ends by it.
TEST(Environment, BrokenPipesFailTheWriteAndChildrenGetTheDefault) {
    ASSERT_EQ(RC_SUCCESS, EnvIgnoreBrokenPipes());
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    ASSERT_EQ(0, close(ends[0]));
    errno = 0;
    EXPECT_EQ(-1, write(ends[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    ASSERT_EQ(0, close(ends[1]));
    const int status = system("kill -PIPE $$");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGPIPE, WTERMSIG(status));
}
