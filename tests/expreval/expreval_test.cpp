#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calcfixture.h"
#include "exprevalint.h"

namespace {

struct TokenView {
    CALC_TOKEN_TYPE type;
    int32_t first, last;
};

std::vector<TokenView> Tokens(const char *text, CALC_ERROR expected = CALC_OK)
{
    CALC_TOKEN *tokens = nullptr;
    int32_t count = 0;
    int32_t start = 0, end = 0;
    EXPECT_EQ(expected, CalcTokenize(text, &tokens, &count, &start, &end)) << text;
    std::vector<TokenView> out;
    for (int32_t i = 0; i < count && tokens; i++) out.push_back({tokens[i].type, tokens[i].first, tokens[i].last});
    CalcTokensFree(tokens);
    return out;
}

TEST(CalcTokenize, SplitsNamesNumbersAndOperatorsAndAppendsTheSemicolon)
{
    std::vector<TokenView> tokens = Tokens("this.size+1");
    ASSERT_EQ(4u, tokens.size());
    EXPECT_EQ(CALC_TOKEN_IDENTIFIER, tokens[0].type);
    EXPECT_EQ(0, tokens[0].first);
    EXPECT_EQ(8, tokens[0].last);
    EXPECT_EQ(CALC_TOKEN_PLUS, tokens[1].type);
    EXPECT_EQ(CALC_TOKEN_NUMBER, tokens[2].type);
    EXPECT_EQ(CALC_TOKEN_SEMICOLON, tokens[3].type);
    EXPECT_EQ(11, tokens[3].first);  // at the text's length
    EXPECT_EQ(11, tokens[3].last);

    // "1.2.3" is two numbers, a final ";" is not doubled, every single-byte token is known
    EXPECT_EQ(3u, Tokens("1.2.3").size());
    EXPECT_EQ(2u, Tokens("a;").size());
    std::vector<TokenView> all = Tokens("()+-*/&;,=^");
    const CALC_TOKEN_TYPE kinds[] = {CALC_TOKEN_OPEN_PAREN, CALC_TOKEN_CLOSE_PAREN, CALC_TOKEN_PLUS,
                                     CALC_TOKEN_MINUS,      CALC_TOKEN_TIMES,       CALC_TOKEN_SLASH,
                                     CALC_TOKEN_AMPERSAND,  CALC_TOKEN_SEMICOLON,   CALC_TOKEN_COMMA,
                                     CALC_TOKEN_EQUALS,     CALC_TOKEN_CARET};
    ASSERT_EQ(12u, all.size());
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(kinds[i], all[i].type);
        EXPECT_EQ(i, all[i].first);
        EXPECT_EQ(i, all[i].last);
    }
    EXPECT_EQ(CALC_TOKEN_SEMICOLON, all[11].type);

    // comments end at either line end; blanks of every kind separate
    EXPECT_EQ(4u, Tokens("1 # x\n+\t2\v# y\r\f").size());
    Tokens("  # note", CALC_ERROR_EMPTY);
    Tokens("", CALC_ERROR_EMPTY);
}

struct ParseCase {
    const char *text;
    CALC_ERROR rc;
    int32_t start, end;
};

TEST(CalcParse, ReportsEachMalformedTextWithItsCodeAndSpan)
{
    const ParseCase cases[] = {
        {"", CALC_ERROR_EMPTY, -1, -1},
        {"  # note", CALC_ERROR_EMPTY, -1, -1},
        {"a;", CALC_OK, -1, -1},
        {";a", CALC_ERROR_MALFORMED, 0, 0},
        {"a;;b", CALC_ERROR_MALFORMED, 2, 2},
        {"(a;b)", CALC_ERROR_MALFORMED, 2, 2},
        {"0X1F", CALC_ERROR_UNKNOWN, -1, -1},
        {"a % b", CALC_ERROR_INVALID_CHARACTER, 2, 2},
        {"caf\xc3\xa9", CALC_ERROR_INVALID_CHARACTER, 3, 3},
        {"()", CALC_ERROR_MALFORMED, 0, 1},
        {"(1)(2)", CALC_ERROR_MALFORMED, -1, -1},
        {"(1", CALC_ERROR_MALFORMED, 2, 2},
        {"1)", CALC_ERROR_UNMATCHED_PAREN, 1, 1},
        {"M_PI = 3", CALC_ERROR_CONSTANT_ASSIGNMENT, 0, 5},
        {"3 = x", CALC_ERROR_MALFORMED, 0, 2},
        {"a b = 3", CALC_ERROR_MALFORMED, 4, 4},
        {"a =", CALC_ERROR_MALFORMED, 2, 2},
        {"rand()", CALC_ERROR_ARGUMENT_COUNT, 0, 5},
        {"sin(1, 2)", CALC_ERROR_ARGUMENT_COUNT, 0, 8},
        {"rand(&M_E)", CALC_ERROR_CONSTANT_REFERENCE, 5, 6},
        {"rand(&s t)", CALC_ERROR_MALFORMED, 5, 9},
        {"rand(&1)", CALC_ERROR_MALFORMED, 5, 6},
        {"rand(s &t)", CALC_ERROR_MALFORMED, -1, -1},
        {"min(1,,2)", CALC_ERROR_UNKNOWN, -1, -1},
        {"nosuch(1)", CALC_ERROR_NO_SUCH_FUNCTION, 0, 5},
        {"3(1)", CALC_ERROR_MALFORMED, 0, 1},
        {"2 sin(0)", CALC_ERROR_UNKNOWN, -1, -1},  // several tokens without an operator
        {"sin(0) 2", CALC_ERROR_MALFORMED, -1, -1},
        {"a +", CALC_ERROR_MALFORMED, 2, 2},
        {"* a", CALC_ERROR_MALFORMED, 0, 0},
        {"a * * b", CALC_ERROR_MALFORMED, 2, 2},  // operators are checked from the right
        {"a ^ ^ b", CALC_ERROR_MALFORMED, 2, 2},
        {"-", CALC_ERROR_UNKNOWN, -1, -1},
        {"2 3", CALC_ERROR_UNKNOWN, -1, -1},
        {"a & b", CALC_ERROR_UNKNOWN, -1, -1},
        {"1, 2", CALC_ERROR_UNKNOWN, -1, -1},
        {"&", CALC_ERROR_UNKNOWN, 0, 0},
        {"1 + (2 * 3", CALC_ERROR_MALFORMED, 10, 10},
        {"x = 3; x * 2", CALC_OK, -1, -1},
        {"select(1, 2, 3, 4, 5)", CALC_ERROR_ARGUMENT_COUNT, 0, 20},
        {"random(1, 6, &seed)", CALC_OK, -1, -1},
        {"random(&seed, 1, 6)", CALC_OK, -1, -1},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        Calc calc;
        EXPECT_EQ(c.rc, calc.Parse(c.text));
        int32_t start = 7, end = 7;
        EXPECT_EQ(CALC_OK, CalcQueryErrorPosition(calc.object, &start, &end));
        EXPECT_EQ(c.start, start);
        EXPECT_EQ(c.end, end);
    }
}

TEST(CalcParse, MissingListsGiveTheirOwnCodes)
{
    Calc noVariables(false, true);
    EXPECT_EQ(CALC_ERROR_NO_VARIABLE_LIST, noVariables.Parse("a + 1"));
    CalcClear(noVariables.object);
    EXPECT_EQ(CALC_ERROR_NO_VARIABLE_LIST, noVariables.Parse("rand(&s)"));
    CalcClear(noVariables.object);
    EXPECT_EQ(CALC_ERROR_NO_VARIABLE_LIST, noVariables.Parse("a = 1"));
    CalcClear(noVariables.object);
    EXPECT_EQ(CALC_OK, noVariables.Parse("M_PI * 2"));

    Calc noFunctions(true, false);
    EXPECT_EQ(CALC_ERROR_NO_SUCH_FUNCTION, noFunctions.Parse("sin(1)"));
    EXPECT_EQ(CALC_ERROR_NULL_POINTER, CalcParse(nullptr, "1"));
    CalcClear(noFunctions.object);
    EXPECT_EQ(CALC_ERROR_NULL_POINTER, CalcParse(noFunctions.object, nullptr));
}

TEST(CalcParse, ObjectMustBeClearedBeforeParsingAgain)
{
    Calc calc;
    ASSERT_EQ(CALC_OK, calc.Parse("1"));
    EXPECT_EQ(CALC_ERROR_PARSED_GOOD, calc.Parse("2"));
    CalcClear(calc.object);
    EXPECT_EQ(CALC_ERROR_MALFORMED, calc.Parse("a +"));
    EXPECT_EQ(CALC_ERROR_PARSED_BAD, calc.Parse("2"));
    EXPECT_EQ(CALC_ERROR_NOT_PARSED, CalcEvaluate(calc.object, nullptr));
    CalcClear(calc.object);
    double value = 0;
    ASSERT_EQ(CALC_OK, calc.Parse("2"));
    EXPECT_EQ(CALC_OK, CalcEvaluate(calc.object, &value));
    EXPECT_EQ(2.0, value);
}

TEST(CalcParse, EveryNameReadAssignedOrPassedIsAVariableConstantsExcepted)
{
    Calc calc;
    ASSERT_EQ(CALC_OK, calc.Parse("x = a + M_PI; rand(&seed); min(b, 1)"));
    std::vector<std::string> names;
    const char *name = nullptr;
    for (CALC_VALUE_ENTRY *entry = CalcValueListNext(calc.variables, nullptr, &name, nullptr, nullptr); entry;
         entry = CalcValueListNext(calc.variables, entry, &name, nullptr, nullptr)) {
        names.push_back(name);
    }
    // newest first
    EXPECT_EQ((std::vector<std::string>{"b", "seed", "a", "x"}), names);
}

struct NumberCase {
    const char *text;
    double value;
};

TEST(CalcParse, ReadsNumbersAndHonoursPrecedenceAndAssociativity)
{
    const NumberCase cases[] = {
        {"0x1F", 31},
        {"0xfF", 255},
        {"0x", 0},
        {"0xffffffffffffffffff", 9223372036854775807.0},
        {"0x7fffffffffffffff", 9223372036854775807.0},
        {"0x8000000000000000", 9223372036854775807.0},
        {"0x10000000000000000", 9223372036854775807.0},
        {"0x000000000000000000001", 1},
        {".5", 0.5},
        {"5.", 5},
        {".", 0},
        {"0.25", 0.25},
        {"007", 7},
        {"2+3*4", 14},
        {"10-2-3", 5},
        {"100/10/5", 2},
        {"2^3^2", 64},
        {"-2^2", 4},
        {"2^-1", 0.5},
        {"2*(3+4)", 14},
        {"-(2+3)", -5},
        {"+ + 3", 3},
        {"- - 3", 3},
        {"2 - -3", 5},
        {"2*-3", -6},
        {"2 + 3 * 4 ^ 2 - 6 / 2", 47},
        {"a = b = 3; a + b", 6},
        {"1 # + 2", 1},
        {"1 + # c\n 2", 3},
        {"1 +\r2", 3},
        {"x = 3; x * 2", 6},
        {"(((7)))", 7},
        {"min (3, 2)", 2},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.text);
        Calc calc;
        double value = -1;
        ASSERT_EQ(CALC_OK, calc.Run(c.text, &value));
        EXPECT_EQ(c.value, value);
    }
}

TEST(CalcParse, IdentifiersAndNumbersAreLimitedTo255Bytes)
{
    for (const char first : {'a', '1'}) {
        Calc calc;
        std::string longest(255, first);
        EXPECT_EQ(CALC_OK, calc.Parse(longest + " + 1"));
        CalcClear(calc.object);
        std::string tooLong = "1 + " + std::string(256, first);
        EXPECT_EQ(CALC_ERROR_BAD_IDENTIFIER, calc.Parse(tooLong));
        int32_t start = 0, end = 0;
        CalcQueryErrorPosition(calc.object, &start, &end);
        EXPECT_EQ(4, start);
        EXPECT_EQ(259, end);
    }
    // an invalid character anywhere wins over a long token
    Calc calc;
    EXPECT_EQ(CALC_ERROR_INVALID_CHARACTER, calc.Parse(std::string(300, 'a') + "%"));
}

// Decimal numbers must not follow the C library's locale: a comma locale
// is compiled for the test when the system has none.
TEST(CalcParse, DecimalPointIsAlwaysADot)
{
    const char *previous = setlocale(LC_NUMERIC, nullptr);
    std::string saved = previous ? previous : "C";
    bool comma = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    if (!comma) {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/calclocaleXXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) {
            std::string command = std::string("localedef -i de_DE -f UTF-8 ") + buffer.data() +
                                  "/de_DE.UTF-8 >/dev/null 2>&1";
            if (system(command.c_str()) == 0) {
                setenv("LOCPATH", buffer.data(), 1);
                comma = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
            }
        }
    }
    if (!comma || localeconv()->decimal_point[0] != ',') {
        setlocale(LC_NUMERIC, saved.c_str());
        GTEST_SKIP() << "no locale with a decimal comma";
    }
    ASSERT_EQ(1.5, strtod("1,5", nullptr));  // the locale really is in force
    Calc calc;
    double value = 0;
    EXPECT_EQ(CALC_OK, calc.Run("1.5 + 0.25", &value));
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(1.75, value);
}

TEST(CalcParse, NestingDeeperThanTheBoundIsASyntaxErrorNotACrash)
{
    auto nested = [](int levels) { return std::string(levels, '(') + "1" + std::string(levels, ')'); };
    Calc calc;
    double value = 0;
    EXPECT_EQ(CALC_OK, calc.Run(nested(CALC_MAX_NESTING), &value));
    EXPECT_EQ(1.0, value);
    EXPECT_EQ(CALC_ERROR_MALFORMED, calc.Run(nested(100000), &value));
    int32_t start = 0, end = 0;
    CalcQueryErrorPosition(calc.object, &start, &end);
    EXPECT_EQ(CALC_MAX_NESTING + 1, start);
    EXPECT_EQ(CALC_MAX_NESTING + 1, end);

    EXPECT_EQ(CALC_ERROR_MALFORMED, calc.Run(std::string(100000, '-') + "1", &value));
    std::string assignments;
    for (int i = 0; i < 100000; i++) assignments += "a=";
    EXPECT_EQ(CALC_ERROR_MALFORMED, calc.Run(assignments + "1", &value));
    std::string calls;
    for (int i = 0; i < 100000; i++) calls += "abs(";
    EXPECT_EQ(CALC_ERROR_MALFORMED, calc.Run(calls + "1" + std::string(100000, ')'), &value));
    // signs that add no node cost nothing
    EXPECT_EQ(CALC_OK, calc.Run(std::string(100000, '+') + "1", &value));
}

TEST(CalcParse, LongFlatExpressionsParseAndEvaluateWithoutDeepRecursion)
{
    std::string sum = "1";
    std::string product = "x = 1; 1";
    for (int i = 0; i < 200000; i++) {
        sum += i % 2 ? "+2" : "-1";
        product += "*x/x";
    }
    Calc calc;
    double value = 0;
    ASSERT_EQ(CALC_OK, calc.Run(sum, &value));
    EXPECT_EQ(100001.0, value);
    ASSERT_EQ(CALC_OK, calc.Run(product, &value));
    EXPECT_EQ(1.0, value);
    std::string power = "2";
    for (int i = 0; i < 200000; i++) power += "^1";
    ASSERT_EQ(CALC_OK, calc.Run(power, &value));
    EXPECT_EQ(2.0, value);
}

// ---- value and function lists ----

TEST(CalcValueList, KeepsUniqueValidNamesNewestFirst)
{
    CALC_VALUE_LIST *list = nullptr;
    ASSERT_EQ(CALC_OK, CalcValueListCreate(&list));
    EXPECT_EQ(CALC_OK, CalcValueListAdd(list, "a", 1));
    EXPECT_EQ(CALC_ERROR_ALREADY_EXISTS, CalcValueListAdd(list, "a", 2));
    EXPECT_EQ(CALC_ERROR_BAD_IDENTIFIER, CalcValueListAdd(list, "a b", 2));
    EXPECT_EQ(CALC_ERROR_BAD_IDENTIFIER, CalcValueListAdd(list, "", 2));
    EXPECT_EQ(CALC_ERROR_BAD_IDENTIFIER, CalcValueListAdd(list, nullptr, 2));
    EXPECT_EQ(CALC_ERROR_NULL_POINTER, CalcValueListAdd(nullptr, "c", 2));
    double outside = 5;
    EXPECT_EQ(CALC_OK, CalcValueListAddAddress(list, "ext", &outside));
    EXPECT_EQ(CALC_OK, CalcValueListSet(list, "ext", 7));
    EXPECT_EQ(7.0, outside);
    double *address = nullptr;
    EXPECT_EQ(CALC_OK, CalcValueListQueryAddress(list, "ext", &address));
    EXPECT_EQ(&outside, address);
    EXPECT_EQ(CALC_ERROR_NOT_FOUND, CalcValueListQueryAddress(list, "nope", &address));
    EXPECT_EQ(nullptr, address);
    EXPECT_EQ(CALC_ERROR_NOT_FOUND, CalcValueListSet(list, "", 1));
    EXPECT_EQ(CALC_ERROR_NOT_FOUND, CalcValueListSet(list, nullptr, 1));
    double value = 0;
    EXPECT_EQ(CALC_ERROR_NOT_FOUND, CalcValueListGet(list, "nope", &value));

    // past the size where the hash index takes over, every name is still found
    // and iteration still runs newest first
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(CALC_OK, CalcValueListAdd(list, ("v" + std::to_string(i)).c_str(), i));
    }
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(CALC_OK, CalcValueListGet(list, ("v" + std::to_string(i)).c_str(), &value));
        EXPECT_EQ(i, value);
    }
    EXPECT_EQ(CALC_ERROR_ALREADY_EXISTS, CalcValueListAdd(list, "v17", 0));
    const char *name = nullptr;
    CALC_VALUE_ENTRY *entry = CalcValueListNext(list, nullptr, &name, &value, nullptr);
    EXPECT_STREQ("v199", name);
    int visited = 1;
    while ((entry = CalcValueListNext(list, entry, &name, &value, nullptr)) != nullptr) visited++;
    EXPECT_EQ(202, visited);
    EXPECT_STREQ("a", name);
    EXPECT_EQ(nullptr, CalcValueListNext(nullptr, nullptr, &name, nullptr, nullptr));

    CalcValueListClear(list);
    EXPECT_EQ(0.0, outside);
    EXPECT_EQ(CALC_OK, CalcValueListGet(list, "v5", &value));
    EXPECT_EQ(0.0, value);
    CalcValueListDestroy(list);
}

TEST(CalcFunctionList, AddsFindsAndOrdersBounds)
{
    CALC_FUNCTION_LIST *list = nullptr;
    ASSERT_EQ(CALC_OK, CalcFunctionListCreate(&list));
    EXPECT_EQ(CALC_OK, CalcFunctionListAddBuiltin(list, "f", 3, 5, 2, 1, -1));
    EXPECT_EQ(CALC_ERROR_ALREADY_EXISTS, CalcFunctionListAddBuiltin(list, "f", 3, 1, 1, 0, 0));
    EXPECT_EQ(CALC_ERROR_BAD_IDENTIFIER, CalcFunctionListAddBuiltin(list, "f(", 3, 1, 1, 0, 0));
    FNCALCFUNCTION handler = nullptr;
    int32_t id = 0, minArgs = 0, maxArgs = 0, minRefs = 0, maxRefs = 0;
    ASSERT_EQ(CALC_OK, CalcFunctionListFind(list, "f", &handler, &id, &minArgs, &maxArgs, &minRefs, &maxRefs));
    EXPECT_EQ(3, id);
    EXPECT_EQ(2, minArgs);  // swapped
    EXPECT_EQ(5, maxArgs);
    EXPECT_EQ(1, minRefs);  // a negative bound is no bound and is not swapped
    EXPECT_EQ(-1, maxRefs);
    EXPECT_EQ(CALC_ERROR_NOT_FOUND, CalcFunctionListFind(list, "g", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr));
    EXPECT_EQ(CALC_ERROR_NOT_FOUND, CalcFunctionListFind(list, "", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr));
    EXPECT_EQ(CALC_ERROR_NULL_POINTER, CalcFunctionListFind(nullptr, "f", nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr));
    CalcFunctionListClear(list);
    EXPECT_EQ(CALC_ERROR_NOT_FOUND, CalcFunctionListFind(list, "f", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr));
    ASSERT_EQ(CALC_OK, CalcFunctionListInitBuiltins(list));
    EXPECT_EQ(CALC_ERROR_ALREADY_EXISTS, CalcFunctionListInitBuiltins(list));
    ASSERT_EQ(CALC_OK, CalcFunctionListFind(list, "many", nullptr, &id, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(49, id);
    CalcFunctionListDestroy(list);

    int32_t major = 0, minor = 0;
    CalcQueryVersion(&major, &minor);
    EXPECT_EQ(2, major);
    EXPECT_EQ(7, minor);
}

// ---- reference model ----
//
// The grammar as naive range splitting defines it: every range is rescanned
// for its loosest operator. The library must build the same tree, add the same
// variables in the same order and fail with the same code and span.

struct Reference {
    const char *text;
    std::vector<CALC_TOKEN> t;
    std::set<std::string> constants;
    const CALC_FUNCTION_LIST *functionList;
    bool hasVariables;
    std::vector<std::string> variables;
    int32_t errorStart = -1, errorEnd = -1;

    CALC_TOKEN_TYPE Type(int i) const { return t[i].type; }
    std::string Name(int i) const { return std::string(text + t[i].first, t[i].last - t[i].first + 1); }
    int Fail(int code, int first, int last)
    {
        errorStart = first;
        errorEnd = last;
        return code;
    }
    static bool IsOp(CALC_TOKEN_TYPE type)
    {
        return type == CALC_TOKEN_PLUS || type == CALC_TOKEN_MINUS || type == CALC_TOKEN_TIMES ||
               type == CALC_TOKEN_SLASH || type == CALC_TOKEN_EQUALS || type == CALC_TOKEN_CARET;
    }
    int Variable(int i, std::string &out)
    {
        if (!hasVariables) return CALC_ERROR_NO_VARIABLE_LIST;
        std::string name = Name(i);
        bool known = false;
        for (const std::string &v : variables) known = known || v == name;
        if (!known) variables.push_back(name);
        out = name;
        return CALC_OK;
    }

    int Statements(std::string &out)
    {
        int depth = 0;
        for (size_t i = 0; i < t.size(); i++) {
            if (Type(i) == CALC_TOKEN_OPEN_PAREN) depth++;
            if (Type(i) == CALC_TOKEN_CLOSE_PAREN) {
                if (depth == 0) return Fail(CALC_ERROR_UNMATCHED_PAREN, t[i].first, t[i].last);
                depth--;
            }
            if (Type(i) == CALC_TOKEN_SEMICOLON &&
                (depth > 0 || i == 0 || Type(i - 1) == CALC_TOKEN_SEMICOLON))
                return Fail(CALC_ERROR_MALFORMED, t[i].first, t[i].last);
        }
        out = "(seq";
        int start = 0;
        for (size_t i = 0; i < t.size(); i++) {
            if (Type(i) != CALC_TOKEN_SEMICOLON) continue;
            std::string statement;
            int rc = Range(start, (int)i - 1, statement);
            if (rc != CALC_OK) return rc;
            out += " " + statement;
            start = (int)i + 1;
        }
        out += ")";
        return CALC_OK;
    }

    int Range(int s, int e, std::string &out)
    {
        if (e < s) return CALC_ERROR_UNKNOWN;
        int depth = 0, eq = -1, bin = -1, mul = -1, pw = -1, unary = -1, open = -1, close = -1;
        for (int i = s; i <= e; i++) {
            CALC_TOKEN_TYPE type = Type(i);
            if (type == CALC_TOKEN_OPEN_PAREN) {
                if (depth == 0 && open < 0) open = i;
                depth++;
                continue;
            }
            if (type == CALC_TOKEN_CLOSE_PAREN) {
                if (depth == 0) return Fail(CALC_ERROR_UNMATCHED_PAREN, t[i].first, t[i].last);
                depth--;
                if (depth == 0 && close < 0) close = i;
                continue;
            }
            if (depth != 0) continue;
            if (type == CALC_TOKEN_EQUALS && eq < 0) eq = i;
            if (type == CALC_TOKEN_PLUS || type == CALC_TOKEN_MINUS) {
                if (i == s || IsOp(Type(i - 1))) {
                    if (unary < 0) unary = i;
                } else {
                    bin = i;
                }
            }
            if (type == CALC_TOKEN_TIMES || type == CALC_TOKEN_SLASH) mul = i;
            if (type == CALC_TOKEN_CARET) pw = i;
        }
        if (depth > 0) return CALC_ERROR_UNMATCHED_PAREN;
        if (eq >= 0) {
            if (eq != s + 1 || eq == e) return Fail(CALC_ERROR_MALFORMED, t[eq].first, t[eq].last);
            if (Type(s) != CALC_TOKEN_IDENTIFIER) return Fail(CALC_ERROR_MALFORMED, t[s].first, t[eq].last);
            if (constants.count(Name(s)))
                return Fail(CALC_ERROR_CONSTANT_ASSIGNMENT, t[s].first, t[eq].last);
            std::string target, child;
            int rc = Variable(s, target);
            if (rc != CALC_OK) return rc;
            rc = Range(eq + 1, e, child);
            out = "(= " + target + " " + child + ")";
            return rc;
        }
        int split = bin >= 0 ? bin : (mul >= 0 ? mul : pw);
        if (split >= 0) {
            if (split == s || split == e) return Fail(CALC_ERROR_MALFORMED, t[split].first, t[split].last);
            std::string left, right;
            int rc = Range(s, split - 1, left);
            if (rc != CALC_OK) return rc;
            rc = Range(split + 1, e, right);
            out = "(" + std::string(1, text[t[split].first]) + " " + left + " " + right + ")";
            return rc;
        }
        if (unary >= 0) {
            if (unary != s) return Fail(CALC_ERROR_UNKNOWN, t[unary].first, t[unary].last);
            std::string child;
            int rc = Range(s + 1, e, child);
            out = Type(s) == CALC_TOKEN_MINUS ? "(neg " + child + ")" : child;
            return rc;
        }
        if (open < 0) {
            if (e > s) return CALC_ERROR_UNKNOWN;
            if (Type(s) == CALC_TOKEN_NUMBER) {
                char buffer[64];
                snprintf(buffer, sizeof buffer, "%.17g", t[s].number);
                out = buffer;
                return CALC_OK;
            }
            if (Type(s) != CALC_TOKEN_IDENTIFIER) return Fail(CALC_ERROR_UNKNOWN, t[s].first, t[s].last);
            if (constants.count(Name(s))) {
                out = Name(s);
                return CALC_OK;
            }
            return Variable(s, out);
        }
        if (open != s) {
            if (close != e) return CALC_ERROR_MALFORMED;
            if (!functionList) return CALC_ERROR_NO_SUCH_FUNCTION;
            int name = open - 1;
            if (Type(name) != CALC_TOKEN_IDENTIFIER)
                return Fail(CALC_ERROR_MALFORMED, t[name].first, t[open].last);
            if (name != s) return CALC_ERROR_UNKNOWN;
            int32_t id = 0, minArgs = 0, maxArgs = 0, minRefs = 0, maxRefs = 0;
            if (CalcFunctionListFind((CALC_FUNCTION_LIST *)functionList, Name(name).c_str(), nullptr, &id, &minArgs,
                                     &maxArgs, &minRefs, &maxRefs) != CALC_OK)
                return Fail(CALC_ERROR_NO_SUCH_FUNCTION, t[name].first, t[name].last);
            int arguments = 0, references = 0;
            if (close > open + 1) {
                arguments = 1;
                int inner = 0;
                for (int i = open + 1; i < close; i++) {
                    if (Type(i) == CALC_TOKEN_OPEN_PAREN) inner++;
                    if (Type(i) == CALC_TOKEN_CLOSE_PAREN) inner--;
                    if (inner != 0) continue;
                    if (Type(i) == CALC_TOKEN_COMMA) arguments++;
                    if (Type(i) == CALC_TOKEN_AMPERSAND) {
                        if (i - 1 == open || Type(i - 1) == CALC_TOKEN_COMMA)
                            references++;
                        else
                            return CALC_ERROR_MALFORMED;
                    }
                }
            }
            int values = arguments - references;
            if ((minArgs >= 0 && values < minArgs) || (maxArgs >= 0 && values > maxArgs) ||
                (minRefs >= 0 && references < minRefs) || (maxRefs >= 0 && references > maxRefs))
                return Fail(CALC_ERROR_ARGUMENT_COUNT, t[name].first, t[close].last);
            std::string valueText, referenceText;
            if (arguments > 0) {
                int first = open + 1, inner = 0;
                for (int i = open + 1; i <= close; i++) {
                    if (Type(i) == CALC_TOKEN_OPEN_PAREN) inner++;
                    if (Type(i) == CALC_TOKEN_CLOSE_PAREN && i != close) inner--;
                    bool separator = i == close || (inner == 0 && Type(i) == CALC_TOKEN_COMMA);
                    if (!separator) continue;
                    int last = i - 1;
                    if (first <= last && Type(first) == CALC_TOKEN_AMPERSAND) {
                        if (last != first + 1) return Fail(CALC_ERROR_MALFORMED, t[first].first, t[i].last);
                        if (Type(first + 1) != CALC_TOKEN_IDENTIFIER)
                            return Fail(CALC_ERROR_MALFORMED, t[first].first, t[first + 1].last);
                        if (constants.count(Name(first + 1)))
                            return Fail(CALC_ERROR_CONSTANT_REFERENCE, t[first].first, t[first + 1].first);
                        std::string reference;
                        int rc = Variable(first + 1, reference);
                        if (rc != CALC_OK) return rc;
                        referenceText += " &" + reference;
                    } else {
                        std::string argument;
                        int rc = Range(first, last, argument);
                        if (rc != CALC_OK) return rc;
                        valueText += " " + argument;
                    }
                    first = i + 1;
                }
            }
            out = "(call " + std::to_string(id) + valueText + referenceText + ")";
            return CALC_OK;
        }
        if (close != e) return CALC_ERROR_MALFORMED;
        if (e == s + 1) return Fail(CALC_ERROR_MALFORMED, t[s].first, t[e].last);
        return Range(s + 1, e - 1, out);
    }
};

std::string NameOf(CALC_VALUE_LIST *list, CALC_VALUE_LIST *other, const double *storage)
{
    for (CALC_VALUE_LIST *l : {list, other}) {
        const char *name = nullptr;
        double *address = nullptr;
        for (CALC_VALUE_ENTRY *e = CalcValueListNext(l, nullptr, &name, nullptr, &address); e;
             e = CalcValueListNext(l, e, &name, nullptr, &address)) {
            if (address == storage) return name;
        }
    }
    return "?";
}

std::string Print(Calc &calc, const CALC_NODE *node)
{
    static const char OPERATORS[] = "??+-*/^";
    switch (node->type) {
    case CALC_NODE_SEQUENCE: {
        std::string out = "(seq";
        for (int i = 0; i < node->childCount; i++) out += " " + Print(calc, &node->children[i]);
        return out + ")";
    }
    case CALC_NODE_ADD:
    case CALC_NODE_SUBTRACT:
    case CALC_NODE_MULTIPLY:
    case CALC_NODE_DIVIDE:
    case CALC_NODE_POWER:
        return "(" + std::string(1, OPERATORS[node->type]) + " " + Print(calc, &node->children[0]) + " " +
               Print(calc, &node->children[1]) + ")";
    case CALC_NODE_NEGATE:
        return "(neg " + Print(calc, node->children) + ")";
    case CALC_NODE_VALUE: {
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%.17g", node->value);
        return buffer;
    }
    case CALC_NODE_VARIABLE:
        return NameOf(calc.variables, calc.constants, node->storage);
    case CALC_NODE_ASSIGN:
        return "(= " + NameOf(calc.variables, calc.constants, node->storage) + " " + Print(calc, node->children) +
               ")";
    case CALC_NODE_FUNCTION: {
        std::string out = "(call " + std::to_string(node->builtinId);
        for (int i = 0; i < node->childCount; i++) out += " " + Print(calc, &node->children[i]);
        for (int i = 0; i < node->refCount; i++)
            out += " &" + NameOf(calc.variables, calc.constants, node->refs[i]);
        return out + ")";
    }
    default:
        return "<bad node>";
    }
}

// True when the text parsed, so that callers can see the cases are not all errors.
bool CompareWithReference(const std::string &text)
{
    SCOPED_TRACE(text);
    Calc calc;
    CALC_ERROR rc = calc.Parse(text);
    int32_t start = 0, end = 0;
    CalcQueryErrorPosition(calc.object, &start, &end);

    Reference reference;
    reference.text = text.c_str();
    reference.functionList = calc.functions;
    reference.hasVariables = true;
    const char *name = nullptr;
    for (CALC_VALUE_ENTRY *e = CalcValueListNext(calc.constants, nullptr, &name, nullptr, nullptr); e;
         e = CalcValueListNext(calc.constants, e, &name, nullptr, nullptr))
        reference.constants.insert(name);
    CALC_TOKEN *tokens = nullptr;
    int32_t count = 0;
    int32_t tokenStart = -1, tokenEnd = -1;
    int expected = CalcTokenize(text.c_str(), &tokens, &count, &tokenStart, &tokenEnd);
    std::string tree;
    if (expected == CALC_OK) {
        reference.t.assign(tokens, tokens + count);
        expected = reference.Statements(tree);
    } else {
        reference.errorStart = tokenStart;
        reference.errorEnd = tokenEnd;
    }
    CalcTokensFree(tokens);

    EXPECT_EQ(expected, rc);
    EXPECT_EQ(reference.errorStart, start);
    EXPECT_EQ(reference.errorEnd, end);
    if (rc == CALC_OK) {
        EXPECT_EQ(tree, Print(calc, calc.object->root));
    }
    std::vector<std::string> variables;
    for (CALC_VALUE_ENTRY *e = CalcValueListNext(calc.variables, nullptr, &name, nullptr, nullptr); e;
         e = CalcValueListNext(calc.variables, e, &name, nullptr, nullptr))
        variables.insert(variables.begin(), name);
    EXPECT_EQ(reference.variables, variables);
    return rc == CALC_OK;
}

const char *const ALPHABET[] = {"a", "M_PI", "1", "(", ")", "+", "-", "*", "^", "=", "&", ",", ";", "min", "rand"};

TEST(CalcParse, MatchesNaiveRangeSplittingOnEveryShortTokenSequence)
{
    const int letters = sizeof ALPHABET / sizeof ALPHABET[0];
    int parsed = 0;
    for (int length = 1; length <= 4; length++) {
        int total = 1;
        for (int i = 0; i < length; i++) total *= letters;
        for (int n = 0; n < total; n++) {
            std::string text;
            for (int i = 0, rest = n; i < length; i++, rest /= letters) {
                text += ALPHABET[rest % letters];
                text += ' ';
            }
            parsed += CompareWithReference(text);
            if (::testing::Test::HasFailure()) return;
        }
    }
    EXPECT_GT(parsed, 500);
}

// Random well-formed expressions, some with a token or two mutated.
struct Generator {
    std::mt19937 random{4711};
    std::vector<std::string> tokens;

    int Pick(int n) { return (int)(random() % (unsigned)n); }

    void Expression(int depth)
    {
        static const char *const leaves[] = {"a", "b", "this.size", "M_PI", "2", "0.5", "0x10"};
        static const char *const operators[] = {"+", "-", "*", "/", "^"};
        int choice = depth > 4 ? Pick(2) : Pick(9);
        switch (choice) {
        case 0:
        case 1: tokens.push_back(leaves[Pick(7)]); break;
        case 2:
        case 3:
            Expression(depth + 1);
            tokens.push_back(operators[Pick(5)]);
            Expression(depth + 1);
            break;
        case 4:
            tokens.push_back(Pick(2) ? "-" : "+");
            Expression(depth + 1);
            break;
        case 5:
            tokens.push_back("(");
            Expression(depth + 1);
            tokens.push_back(")");
            break;
        case 6:
            tokens.push_back(Pick(2) ? "a" : "c");
            tokens.push_back("=");
            Expression(depth + 1);
            break;
        case 7: {
            static const char *const names[] = {"min", "if", "select", "for", "many"};
            tokens.push_back(names[Pick(5)]);
            tokens.push_back("(");
            int arguments = Pick(5);
            for (int i = 0; i < arguments; i++) {
                if (i) tokens.push_back(",");
                Expression(depth + 1);
            }
            tokens.push_back(")");
            break;
        }
        default:
            tokens.push_back(Pick(2) ? "rand" : "random");
            tokens.push_back("(");
            if (tokens[tokens.size() - 2] == "random") {
                Expression(depth + 1);
                tokens.push_back(",");
                Expression(depth + 1);
                tokens.push_back(",");
            }
            tokens.push_back("&");
            tokens.push_back(Pick(4) ? "seed" : "M_E");
            tokens.push_back(")");
        }
    }

    std::string Next()
    {
        static const char *const noise[] = {"(", ")", "+", "-", "*", "=", "&", ",", ";", "a", "1", "min"};
        tokens.clear();
        Expression(0);
        if (Pick(3) == 0) {
            tokens.push_back(";");
            Expression(0);
        }
        for (int mutations = Pick(3); mutations > 0; mutations--) {
            size_t at = (size_t)Pick((int)tokens.size());
            switch (Pick(3)) {
            case 0: tokens.erase(tokens.begin() + at); break;
            case 1: tokens.insert(tokens.begin() + at, noise[Pick(12)]); break;
            default: tokens[at] = noise[Pick(12)];
            }
            if (tokens.empty()) tokens.push_back("1");
        }
        std::string text;
        for (const std::string &token : tokens) text += token + " ";
        return text;
    }
};

TEST(CalcParse, MatchesNaiveRangeSplittingOnRandomExpressions)
{
    Generator generator;
    int parsed = 0;
    for (int n = 0; n < 20000; n++) {
        parsed += CompareWithReference(generator.Next());
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(parsed, 3000);
}

} // namespace
