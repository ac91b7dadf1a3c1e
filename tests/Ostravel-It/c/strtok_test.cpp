/*
 * Tests a tokenizer that cuts a string at each character of a separator set and hands out one
 * token per call, then null once the text is used up. The token is a single string that the
 * tokenizer refills, so the tests copy its text before they ask for the next one.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strtok.h"
#include "strutil.h"

namespace {

HSTRING Utf8(const char *text)
{
    HSTRING string = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text));
    return string;
}

// Owns one string for the length of a test.
struct Str {
    HSTRING handle;
    explicit Str(HSTRING string) : handle(string) {}
    ~Str() { StringDestroy(handle); }
    operator HSTRING() const { return handle; }
};

std::string Utf8Of(HSTRING string)
{
    const char *text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringQueryUTF8String(string, &text));
    return text ? text : "<null>";
}

TEST(Tokenizer, SplitsAtEverySeparator)
{
    struct Case {
        const char *text;
        const char *separators;
        std::vector<std::string> tokens;
    };
    // Each separator ends a token, so there is one token more than there are separators. In "exe,
    // dll com" the comma and the blank behind it are two of three separators, which gives four
    // tokens with an empty one between those two.
    const Case cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"", ",", {""}},
        {",a,", ",", {"", "a", ""}},
        {"single", ",", {"single"}},
        {"exe, dll com", " ,", {"exe", "", "dll", "com"}},
        {"dir/sub/\xC3\xA9t\xC3\xA9", "/", {"dir", "sub", "\xC3\xA9t\xC3\xA9"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Str text(Utf8(c.text));
        HSTRTOK tokenizer = nullptr;
        ASSERT_EQ(RC_SUCCESS, StrTokCreate(&tokenizer, text, c.separators));
        std::vector<std::string> tokens;
        HSTRING token = nullptr;
        HSTRING first = nullptr;
        // The end is a success with a null token. An error also ends the loop and then shows up as
        // missing tokens.
        while (StrTokQueryNextToken(tokenizer, &token) == RC_SUCCESS && token) {
            if (!first) first = token;
            EXPECT_EQ(first, token) << "one token string, reused";
            tokens.push_back(Utf8Of(token));
        }
        EXPECT_EQ(c.tokens, tokens);
        ASSERT_EQ(RC_SUCCESS, StrTokQueryNextToken(tokenizer, &token));
        EXPECT_EQ(nullptr, token) << "stays used up";
        EXPECT_EQ(RC_SUCCESS, StrTokDestroy(tokenizer));
    }

    // Built from Latin-1 while the searched text comes from UTF-8: a match must not depend on how
    // a string was made.
    HSTRING latin = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromLatin1String(&latin, nullptr, "dll"));
    Str extensions(Utf8("exe dll com")), dll(latin), zip(Utf8("zip"));
    HSTRTOK tokenizer = nullptr;
    ASSERT_EQ(RC_SUCCESS, StrTokCreate(&tokenizer, extensions, " "));
    bool found = false;
    ASSERT_EQ(RC_SUCCESS, StrTokContains(tokenizer, dll, &found));
    EXPECT_TRUE(found);
    ASSERT_EQ(RC_SUCCESS, StrTokContains(tokenizer, zip, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(RC_SUCCESS, StrTokDestroy(tokenizer));

    EXPECT_EQ(RC_INVALID_PARAMETER, StrTokCreate(&tokenizer, extensions, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, StrTokCreate(&tokenizer, nullptr, ","));
}

}  // namespace
