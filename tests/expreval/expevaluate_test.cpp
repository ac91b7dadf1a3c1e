#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "calcfixture.h"
#include "exprevalint.h"

namespace {

struct EvalCase {
    const char *text;
    CALC_ERROR rc;
    double value;
};

const double PI = 3.141592653589793;

TEST(CalcEvaluate, EveryBuiltinFunctionAndItsErrors)
{
    const EvalCase cases[] = {
        {"abs(-3)", CALC_OK, 3},
        {"abs(2)", CALC_OK, 2},
        {"mod(7, 3)", CALC_OK, 1},
        {"mod(-7, 3)", CALC_OK, -1},
        {"mod(7, 0)", CALC_ERROR_MATH, 0},
        {"ipart(-2.5)", CALC_OK, -2},
        {"fpart(-2.5)", CALC_OK, -0.5},
        {"min(3, 1, 2)", CALC_OK, 1},
        {"min(4)", CALC_OK, 4},
        {"max(3, 1, 2)", CALC_OK, 3},
        {"pow(2, 10)", CALC_OK, 1024},
        {"2^10", CALC_OK, 1024},
        {"pow(-8, 1/3)", CALC_ERROR_MATH, 0},
        {"10^400", CALC_ERROR_MATH, 0},
        {"sqrt(16)", CALC_OK, 4},
        {"sqrt(-1)", CALC_ERROR_MATH, 0},
        {"sin(M_PI_2)", CALC_OK, 1},
        {"sinh(0)", CALC_OK, 0},
        {"sinh(1000)", CALC_ERROR_MATH, 0},
        {"asin(1)", CALC_OK, PI / 2},
        {"asin(2)", CALC_ERROR_MATH, 0},
        {"cos(0)", CALC_OK, 1},
        {"cosh(0)", CALC_OK, 1},
        {"cosh(1000)", CALC_ERROR_MATH, 0},
        {"acos(1)", CALC_OK, 0},
        {"acos(2)", CALC_ERROR_MATH, 0},
        {"tan(M_PI_4)", CALC_OK, 0.9999999999999999},
        {"tanh(0)", CALC_OK, 0},
        {"atan(1)", CALC_OK, PI / 4},
        {"atan2(1, 0)", CALC_OK, PI / 2},  // y = a0, x = a1
        {"log(1000)", CALC_OK, 3},
        {"log(0)", CALC_ERROR_MATH, 0},
        {"pow10(2)", CALC_OK, 100},
        {"pow10(400)", CALC_ERROR_MATH, 0},
        {"ln(M_E)", CALC_OK, 1},
        {"ln(0)", CALC_ERROR_MATH, 0},
        {"exp(0)", CALC_OK, 1},
        {"exp(1000)", CALC_ERROR_MATH, 0},
        {"logn(8, 2)", CALC_OK, 3},
        {"logn(8, 1)", CALC_ERROR_MATH, 0},
        {"logn(-8, 2)", CALC_ERROR_MATH, 0},
        {"ceil(1.2)", CALC_OK, 2},
        {"floor(-1.2)", CALC_OK, -2},
        {"s = 0; rand(&s)", CALC_OK, 38.0 / 32768},
        {"s = 0; random(1, 6, &s)", CALC_OK, 38.0 / 32767 * 5 + 1},
        {"s = 0; random(&s, 1, 6)", CALC_OK, 38.0 / 32767 * 5 + 1},
        {"7; randomize(&s)", CALC_OK, 7},  // leaves the result as it was
        {"deg(M_PI)", CALC_OK, 180},
        {"rad(180)", CALC_OK, PI},
        {"recttopolr(3, 4)", CALC_OK, 5},
        {"recttopola(1, -1)", CALC_OK, 5.497787143782138},
        {"recttopola(0, 0)", CALC_OK, 0},
        {"recttopola(0, 1)", CALC_OK, PI / 2},
        {"poltorectx(2, 0)", CALC_OK, 2},
        {"poltorecty(2, M_PI_2)", CALC_OK, 2},
        {"if(0, 1/0, 7)", CALC_OK, 7},
        {"if(2, 7, 1/0)", CALC_OK, 7},
        {"select(-5, 1, 2, 3)", CALC_OK, 1},
        {"select(0, 1, 2, 3)", CALC_OK, 2},
        {"select(5, 1, 2, 3)", CALC_OK, 3},
        {"select(5, 1, 2)", CALC_OK, 2},
        {"select(0, 1/0, 2, 1/0)", CALC_OK, 2},
        {"equal(2, 2)", CALC_OK, 1},
        {"equal(2, 3)", CALC_OK, 0},
        {"above(3, 2)", CALC_OK, 1},
        {"above(2, 2)", CALC_OK, 0},
        {"below(3, 2)", CALC_OK, 0},
        {"below(2, 3)", CALC_OK, 1},
        {"avg(1, 2, 3, 4)", CALC_OK, 2.5},
        {"clip(5, 0, 3)", CALC_OK, 3},
        {"clip(-1, 0, 3)", CALC_OK, 0},
        {"clip(2, 0, 3)", CALC_OK, 2},
        {"clamp(7, 0, 5)", CALC_OK, 2},
        {"clamp(-1, 0, 5)", CALC_OK, 4},  // wraps: r + a2
        {"clamp(1, 2, 5)", CALC_OK, 4},
        {"clamp(1, 2, 2)", CALC_ERROR_MATH, 0},
        {"pntchange(0, 10, 0, 100, 5)", CALC_OK, 50},
        {"pntchange(3, 3, 0, 100, 5)", CALC_OK, 3},
        {"poly(2, 1, 0, 1)", CALC_OK, 5},
        {"poly(3, 7)", CALC_OK, 7},
        {"and(2, 3)", CALC_OK, 1},
        {"and(0, 3)", CALC_OK, 0},
        {"and(0, 1/0)", CALC_ERROR_DIVISION_BY_ZERO, 0},  // both arguments are evaluated
        {"or(0, 0)", CALC_OK, 0},
        {"or(0, 5)", CALC_OK, 1},
        {"not(0)", CALC_OK, 1},
        {"not(3)", CALC_OK, 0},
        {"i = 0; for(i = 0, below(i, 3), i = i + 1, i * 10)", CALC_OK, 20},
        {"i = 0; for(i = 0, below(i, 3), i = i + 1, 1, i)", CALC_OK, 2},
        {"7; for(0, 0, 1/0, 1/0)", CALC_OK, 7},  // a body that never runs leaves the result
        {"many(1, 2, 3)", CALC_OK, 3},
        {"7 / 0", CALC_ERROR_DIVISION_BY_ZERO, 0},
        {"7 / -0", CALC_ERROR_DIVISION_BY_ZERO, 0},
        {"x = 2; x = x / 0; x", CALC_ERROR_DIVISION_BY_ZERO, 0},
        // NaN (infinity minus infinity) counts as non-zero and compares false
        {"n = pow10(308) * 10; if(n - n, 1, 2)", CALC_OK, 1},
        {"n = pow10(308) * 10; not(n - n)", CALC_OK, 0},
        {"n = pow10(308) * 10; equal(n - n, n - n)", CALC_OK, 0},
        {"n = pow10(308) * 10; select(n - n, 1, 2, 3)", CALC_OK, 3},
        {"M_E + M_LOG2E + M_LOG10E + M_LN2 + M_LN10", CALC_OK,
         2.718281828459045 + 1.4426950408889634 + 0.4342944819032518 + 0.6931471805599453 + 2.302585092994046},
        {"M_PI + M_PI_2 + M_PI_4 + M_1_PI + M_2_PI", CALC_OK,
         3.141592653589793 + 1.5707963267948966 + 0.7853981633974483 + 0.3183098861837907 + 0.6366197723675814},
        {"M_1_SQRTPI", CALC_OK, 0.56418958354776},
        {"M_2_SQRTPI * M_SQRT2 * M_1_SQRT2", CALC_OK, 1.1283791670955126 * 1.4142135623730951 * 0.7071067811865476},
    };
    for (const EvalCase &c : cases) {
        SCOPED_TRACE(c.text);
        Calc calc;
        double value = -12345;
        ASSERT_EQ(c.rc, calc.Run(c.text, &value));
        if (c.rc == CALC_OK) {
            EXPECT_DOUBLE_EQ(c.value, value);
        }
    }
}

TEST(CalcEvaluate, TangentIsNotGuarded)
{
    Calc calc;
    double value = 0;
    ASSERT_EQ(CALC_OK, calc.Run("tan(M_PI_2)", &value));
    EXPECT_GT(value, 1e15);
}

TEST(CalcEvaluate, AssignmentsAndSeedsStayInTheVariables)
{
    Calc calc;
    double value = 0;
    ASSERT_EQ(CALC_OK, calc.Parse("x = 3; y = x * 2; s = 0; rand(&s)"));
    ASSERT_EQ(CALC_OK, CalcEvaluate(calc.object, &value));
    EXPECT_EQ(3.0, calc.Variable("x"));
    EXPECT_EQ(6.0, calc.Variable("y"));
    EXPECT_EQ(2531011.0, calc.Variable("s"));

    // the sequence continues on the same seed
    ASSERT_EQ(CALC_OK, calc.Run("rand(&s)", &value));
    EXPECT_EQ(2531011.0 * 214013 + 2531011, calc.Variable("s"));
    EXPECT_EQ((double)((((int64_t)2531011 * 214013 + 2531011) >> 16) & 0x7FFF) / 32768, value);

    // a seed beyond 64 bits starts from -2^63; arithmetic wraps
    ASSERT_EQ(CALC_OK, calc.Run("s = pow10(300); rand(&s)", &value));
    int64_t wrapped = (int64_t)((uint64_t)INT64_MIN * 214013u + 2531011u);
    EXPECT_EQ((double)wrapped, calc.Variable("s"));
    EXPECT_EQ((double)((wrapped >> 16) & 0x7FFF) / 32768, value);

    // variables set in the list before evaluation are what the tree reads
    ASSERT_EQ(CALC_OK, calc.Run("count * 4 + size - 2", &value));
    ASSERT_EQ(CALC_OK, CalcValueListSet(calc.variables, "count", 10));
    ASSERT_EQ(CALC_OK, CalcValueListSet(calc.variables, "size", 5));
    ASSERT_EQ(CALC_OK, CalcEvaluate(calc.object, &value));
    EXPECT_EQ(43.0, value);
    ASSERT_EQ(CALC_OK, CalcValueListSet(calc.variables, "count", 1));
    ASSERT_EQ(CALC_OK, CalcEvaluate(calc.object, nullptr));
}

TEST(CalcEvaluate, RandomizeGivesDifferentSeeds)
{
    Calc calc;
    ASSERT_EQ(CALC_OK, calc.Parse("randomize(&s)"));
    ASSERT_EQ(CALC_OK, CalcEvaluate(calc.object, nullptr));
    double first = calc.Variable("s");
    ASSERT_EQ(CALC_OK, CalcEvaluate(calc.object, nullptr));
    EXPECT_NE(first, calc.Variable("s"));
}

TEST(CalcEvaluate, ReferenceArgumentsReachExternalStorage)
{
    Calc calc;
    double seed = 0;
    ASSERT_EQ(CALC_OK, CalcValueListAddAddress(calc.variables, "seed", &seed));
    double value = 0;
    ASSERT_EQ(CALC_OK, calc.Run("rand(&seed)", &value));
    EXPECT_EQ(2531011.0, seed);
}

struct BreakerState {
    int calls = 0;
    int stopAt = -1;   // the call that answers "stop"; -1 never
};

int32_t CountingBreaker(CALC_OBJECT *object)
{
    BreakerState *state = (BreakerState *)CalcQueryUserData(object);
    state->calls++;
    return state->calls == state->stopAt ? 1 : 0;
}

TEST(CalcEvaluate, BreakerIsAskedOncePerBreakCountNodes)
{
    BreakerState state;
    Calc calc(true, true, CountingBreaker, &state);
    EXPECT_EQ(&state, CalcQueryUserData(calc.object));
    EXPECT_EQ((FNCALCBREAK)CountingBreaker, CalcQueryBreaker(calc.object));
    ASSERT_EQ(CALC_OK, calc.Parse("count * 4 + size - 2"));  // 7 nodes and the sequence
    for (int i = 0; i < 10; i++) ASSERT_EQ(CALC_OK, CalcEvaluate(calc.object, nullptr));
    EXPECT_EQ(1, state.calls);  // at the first node only: the countdown carries over

    CalcSetBreakCount(calc.object, -3);  // made positive: every fourth node
    state.calls = 0;
    ASSERT_EQ(CALC_OK, CalcEvaluate(calc.object, nullptr));
    EXPECT_EQ(2, state.calls);

    CalcSetBreakCount(calc.object, 0);
    state.calls = 0;
    ASSERT_EQ(CALC_OK, CalcEvaluate(calc.object, nullptr));
    EXPECT_EQ(8, state.calls);  // every node

    EXPECT_EQ(0, CalcQueryBreakResult(calc.object));
}

TEST(CalcEvaluate, BreakerStopsALoopThatNeverEnds)
{
    BreakerState state;
    state.stopAt = 3;
    Calc calc(true, true, CountingBreaker, &state);
    CalcSetBreakCount(calc.object, 1000);
    double value = 0;
    EXPECT_EQ(CALC_ERROR_BREAK, calc.Run("i = 0; for(0, 1, i = i + 1, 1)", &value));
    EXPECT_EQ(3, state.calls);
    EXPECT_GT(calc.Variable("i"), 300.0);  // assignments before the stop stay
}

CALC_ERROR Twice(CALC_OBJECT *object, CALC_NODE *args, int32_t argCount, double **refs, int32_t refCount,
                 double *result)
{
    if (argCount != 1 || refCount != 1) return CALC_ERROR_UNKNOWN;
    double value = 0;
    CALC_ERROR rc = CalcEvaluateNode(object, args, 0, &value);
    if (rc != CALC_OK) return rc;
    *refs[0] = value;
    *result = value * 2;
    return value < 0 ? CALC_ERROR_MATH : CALC_OK;
}

TEST(CalcEvaluate, ExternalFunctionsEvaluateTheirOwnArguments)
{
    Calc calc;
    ASSERT_EQ(CALC_OK, CalcFunctionListAdd(calc.functions, "twice", Twice, 1, 1, 1, 1));
    double value = 0;
    ASSERT_EQ(CALC_OK, calc.Run("twice(20 + 1, &kept)", &value));
    EXPECT_EQ(42.0, value);
    EXPECT_EQ(21.0, calc.Variable("kept"));
    EXPECT_EQ(CALC_ERROR_MATH, calc.Run("twice(-1, &kept)", &value));
    EXPECT_EQ(CALC_ERROR_DIVISION_BY_ZERO, calc.Run("twice(1/0, &kept)", &value));
    EXPECT_EQ(CALC_ERROR_NULL_POINTER, CalcEvaluateNode(calc.object, nullptr, 0, &value));
    EXPECT_EQ(CALC_ERROR_NULL_POINTER, CalcEvaluate(nullptr, &value));
}

TEST(CalcEvaluate, BuiltinIdsUnderForeignBoundsFailInsteadOfReadingMissingArguments)
{
    Calc calc;
    ASSERT_EQ(CALC_OK, CalcFunctionListAddBuiltin(calc.functions, "bogus", 99, 0, 0, 0, 0));
    ASSERT_EQ(CALC_OK, CalcFunctionListAddBuiltin(calc.functions, "myif", 35, 0, -1, 0, 0));
    ASSERT_EQ(CALC_OK, CalcFunctionListAddBuiltin(calc.functions, "myrand", 26, 0, 0, 0, 0));
    double value = 0;
    EXPECT_EQ(CALC_ERROR_UNKNOWN, calc.Run("bogus()", &value));
    EXPECT_EQ(CALC_ERROR_UNKNOWN, calc.Run("myif()", &value));
    EXPECT_EQ(CALC_OK, calc.Run("myif(1, 2, 3)", &value));
    EXPECT_EQ(CALC_ERROR_UNKNOWN, calc.Run("myrand()", &value));
}

// The fuzz target of the library starts from seeds and a dictionary kept
// beside it: a built-in added later must be added there too, or the fuzzer
// reaches it only by chance.
std::string FileText(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CalcFuzzSeeds, NameEveryBuiltinAndUseEveryToken)
{
    const std::filesystem::path fuzz = std::filesystem::path(BYTELOUPE_TEST_DATA) / ".." / ".." / "fuzz";
    std::set<std::string> dictionary;
    std::istringstream lines(FileText(fuzz / "expreval.dict"));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
            dictionary.insert(line.substr(1, line.size() - 2));
    }
    ASSERT_FALSE(dictionary.empty());

    std::set<std::string> seedNames;
    std::set<int> seedTokens;
    int seeds = 0;
    for (const auto &file : std::filesystem::directory_iterator(fuzz / "seeds" / "expreval")) {
        const std::string text = FileText(file.path());
        seeds++;
        CALC_TOKEN *tokens = nullptr;
        int32_t count = 0, start = 0, end = 0;
        if (CalcTokenize(text.c_str(), &tokens, &count, &start, &end) != CALC_OK) continue;
        for (int32_t i = 0; i < count; i++) {
            seedTokens.insert(tokens[i].type);
            if (tokens[i].type == CALC_TOKEN_IDENTIFIER)
                seedNames.insert(text.substr(tokens[i].first, tokens[i].last - tokens[i].first + 1));
        }
        CalcTokensFree(tokens);
    }
    ASSERT_GT(seeds, 0);

    Calc calc;
    std::vector<std::string> names;
    for (const CALC_FUNCTION_ENTRY *entry = calc.functions->first; entry; entry = entry->next)
        names.push_back(entry->name.text);
    EXPECT_EQ(49u, names.size());
    const char *constant = nullptr;
    for (CALC_VALUE_ENTRY *entry = CalcValueListNext(calc.constants, nullptr, &constant, nullptr, nullptr); entry;
         entry = CalcValueListNext(calc.constants, entry, &constant, nullptr, nullptr))
        names.push_back(constant);
    EXPECT_EQ(49u + 14u, names.size());
    for (const std::string &name : names) {
        EXPECT_TRUE(dictionary.count(name)) << name << " is not in the dictionary";
        EXPECT_TRUE(seedNames.count(name)) << name << " is in no seed";
    }
    for (int type = CALC_TOKEN_OPEN_PAREN; type <= CALC_TOKEN_CARET; type++)
        EXPECT_TRUE(seedTokens.count(type)) << "token type " << type << " is in no seed";
}

} // namespace
