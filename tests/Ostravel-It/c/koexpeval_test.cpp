/*
 * Checks expressions from parsing to the stored number: a text is parsed into an expression
 * object, evaluated with an optional resolver that supplies variables, and the result is read from
 * a value handle. Expression owns both handles and keeps apart what is logged at parsing and at
 * evaluation; Known plays the resolver's table and notes the names asked for. A successful parse
 * has to come before an evaluation, and without a resolver variable values stay in the object from
 * one evaluation to the next. The later tests stop or bound endless loops and use expressions from
 * two threads.
 */
#include <math.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "koexpeval.h"
#include "logrecorder.h"

namespace {

HSTRING Utf8(const std::string &text)
{
    HSTRING string = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text.c_str()));
    return string;
}

// The resolver's table: names it knows and the code it answers with.
struct Known {
    std::map<std::string, double> values;
    RC rc = RC_SUCCESS;
    std::vector<std::string> asked;
};

// A name outside the table is reported through found with rc still as set, which keeps two cases
// apart: with RC_SUCCESS the evaluation goes on with 0 for the variable, with a failing rc it
// ends.
RC Resolve(HEXPEVAL, HSTRING name, HVALUE value, void *userData, bool *found)
{
    Known *known = (Known *)userData;
    const char *text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringQueryUTF8String(name, &text));
    known->asked.push_back(text);
    auto entry = known->values.find(text);
    *found = entry != known->values.end();
    if (*found) {
        EXPECT_EQ(RC_SUCCESS, ValueSetNumberFloat(value, entry->second));
    }
    return known->rc;
}

// An expression with a recording log of creation and one for evaluations.
struct Expression {
    // Parse failures go to the source given at creation, evaluation failures to the one passed
    // with each evaluation, so a line in the wrong recorder shows up.
    LogRecorder creationLog;
    LogRecorder evaluationLog;
    HEXPEVAL expression = nullptr;
    HVALUE value = nullptr;

    Expression()
    {
        EXPECT_EQ(RC_SUCCESS, ExpEvalCreate(&expression, creationLog.source));
        EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
    }
    ~Expression()
    {
        EXPECT_EQ(RC_SUCCESS, ExpEvalDestroy(expression));
        EXPECT_EQ(RC_SUCCESS, ValueDestroy(value));
    }
    // The string is given up right after the parse; NamesAndUseOfVariables still reads the text
    // back from the expression afterwards.
    RC Parse(const std::string &text)
    {
        HSTRING string = Utf8(text);
        RC rc = ExpEvalParse(expression, string);
        StringDestroy(string);
        return rc;
    }
    // A null known means no resolver at all, which differs from a resolver that knows nothing:
    // without one the variables keep their values, with an empty one they become 0 and an error is
    // logged.
    RC Evaluate(Known *known, VALUE_TYPE type)
    {
        return ExpEvalEvaluate(expression, evaluationLog.source, known ? Resolve : nullptr, known, value, type);
    }
    double Float()
    {
        double number = 0;
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberFloat(value, &number));
        return number;
    }
    int64 Signed()
    {
        int64 number = 0;
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
        return number;
    }
    uint64 Unsigned()
    {
        uint64 number = 0;
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
        return number;
    }
};

TEST(ExpEval, ParseFailuresGiveMappedCodesSpansAndALogLine)
{
    struct Case {
        const char *text;
        RC rc;
        // First and last position of the faulty part, both included and counted from 0: "nosuch"
        // is 0 to 5. A failure without a known place gives -1 for both.
        int32 start, end;
        const char *message;
    };
    const Case cases[] = {
        {"a +", (RC)1011, 2, 2, "Expression parser error: 'Syntax error in expression': 'a +'"},
        {"", (RC)1009, -1, -1, "Expression parser error: 'Empty expression string passed to parse': ''"},
        {"1)", (RC)1010, 1, 1, "Expression parser error: 'Unmatched parenthesis': '1)'"},
        {"2 3", (RC)2007, -1, -1, "Expression parser error: 'Error parsing expression': '2 3'"},
        {"M_PI = 3", (RC)1021, 0, 5, "Expression parser error: 'Assignment to a constant': 'M_PI = 3'"},
        {"nosuch(1)", (RC)1014, 0, 5,
         "Expression parser error: 'Function does not exist in function list': 'nosuch(1)'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Expression e;
        int32 start = 7, end = 7;
        ASSERT_EQ(RC_SUCCESS, ExpEvalQueryErrorPosition(e.expression, &start, &end));
        EXPECT_EQ(0, start);  // before any failed parse
        EXPECT_EQ(0, end);
        EXPECT_EQ(c.rc, e.Parse(c.text));
        ASSERT_EQ(RC_SUCCESS, ExpEvalQueryErrorPosition(e.expression, &start, &end));
        EXPECT_EQ(c.start, start);
        EXPECT_EQ(c.end, end);
        ASSERT_EQ(1u, e.creationLog.messages.size());
        EXPECT_EQ(c.message, e.creationLog.messages[0].text);
        EXPECT_EQ("EXP", e.creationLog.messages[0].module);
        EXPECT_EQ(1, e.creationLog.messages[0].code);
        EXPECT_EQ(SEVERITY_ERROR, e.creationLog.messages[0].severity);
        // A failed parse leaves nothing to evaluate; the refusal is not logged.
        EXPECT_EQ(RC_INVALID_CONTEXT, e.Evaluate(nullptr, VALUE_NUMBER_SIGNED));
        EXPECT_TRUE(e.evaluationLog.messages.empty());
        // a later good parse leaves the span alone
        EXPECT_EQ(RC_SUCCESS, e.Parse("1"));
        ASSERT_EQ(RC_SUCCESS, ExpEvalQueryErrorPosition(e.expression, &start, &end));
        EXPECT_EQ(c.start, start);
    }
}

TEST(ExpEval, ResultsAreStoredAsTheRequestedNumberType)
{
    struct Case {
        const char *text;
        VALUE_TYPE type;
        bool withResolver;
        uint64 bits;  // the stored number's bit pattern (signed and unsigned)
        double number;  // the stored float
    };
    // A fraction is cut towards zero. "unlimited" is -1 when a resolver is present, all bits set
    // as unsigned, and an ordinary variable of value 0 without one. 2^63 + 2^11 is the next double
    // above 2^63 and lies beyond INT64_MAX, so it catches a conversion by way of the signed type.
    // The minus binds tighter than the power, hence -2^70 is positive and ends at INT64_MAX.
    const Case cases[] = {
        {"2.9", VALUE_NUMBER_SIGNED, false, 2, 0},
        {"-2.9", VALUE_NUMBER_SIGNED, false, (uint64)-2, 0},
        {"unlimited", VALUE_NUMBER_UNSIGNED, true, UINT64_MAX, 0},
        {"unlimited", VALUE_NUMBER_SIGNED, true, (uint64)-1, 0},
        {"unlimited", VALUE_NUMBER_UNSIGNED, false, 0, 0},
        {"-1", VALUE_NUMBER_UNSIGNED, false, UINT64_MAX, 0},
        {"2^63 + 2^11", VALUE_NUMBER_UNSIGNED, false, 9223372036854777856ull, 0},
        {"2^70", VALUE_NUMBER_UNSIGNED, false, UINT64_MAX, 0},   // beyond the type: its end
        {"2^70", VALUE_NUMBER_SIGNED, false, (uint64)INT64_MAX, 0},
        {"-(2^70)", VALUE_NUMBER_SIGNED, false, (uint64)INT64_MIN, 0},
        {"-2^70", VALUE_NUMBER_SIGNED, false, (uint64)INT64_MAX, 0},  // (-2)^70
        {"1 / 4", VALUE_NUMBER_FLOAT, false, 0, 0.25},
        {"0x10 + M_PI", VALUE_NUMBER_FLOAT, false, 0, 16 + 3.141592653589793},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Expression e;
        ASSERT_EQ(RC_SUCCESS, e.Parse(c.text));
        Known nobody;
        ASSERT_EQ(RC_SUCCESS, e.Evaluate(c.withResolver ? &nobody : nullptr, c.type));
        EXPECT_TRUE(nobody.asked.empty());  // "unlimited" never reaches the resolver
        if (c.type == VALUE_NUMBER_FLOAT) {
            EXPECT_EQ(c.number, e.Float());
        } else if (c.type == VALUE_NUMBER_SIGNED) {
            EXPECT_EQ((int64)c.bits, e.Signed());
        } else {
            EXPECT_EQ(c.bits, e.Unsigned());
        }
    }
}

TEST(ExpEval, VariablesComeFromTheResolverAtEveryEvaluation)
{
    Expression e;
    ASSERT_EQ(RC_SUCCESS, e.Parse("this.count * 2"));
    Known known;
    known.values["this.count"] = 21;
    ASSERT_EQ(RC_SUCCESS, e.Evaluate(&known, VALUE_NUMBER_SIGNED));
    EXPECT_EQ(42, e.Signed());
    EXPECT_EQ(std::vector<std::string>{"this.count"}, known.asked);
    // The table changes, not the expression: 5 * 2 = 10 shows that the earlier 21 is not reused.
    known.values["this.count"] = 5;
    ASSERT_EQ(RC_SUCCESS, e.Evaluate(&known, VALUE_NUMBER_SIGNED));
    EXPECT_EQ(10, e.Signed());

    Known nobody;
    ASSERT_EQ(RC_SUCCESS, e.Evaluate(&nobody, VALUE_NUMBER_SIGNED));
    EXPECT_EQ(0, e.Signed());
    // A missing variable costs one error line, not the evaluation. The count of 1 also shows that
    // the two resolved evaluations logged nothing.
    ASSERT_EQ(1u, e.evaluationLog.messages.size());
    EXPECT_EQ("Variable 'this.count' not found", e.evaluationLog.messages[0].text);
    EXPECT_EQ(SEVERITY_ERROR, e.evaluationLog.messages[0].severity);

    // one found and one not, whatever the order of the visits
    ASSERT_EQ(RC_SUCCESS, e.Parse("a + b"));
    Known onlyA;
    onlyA.values["a"] = 5;
    ASSERT_EQ(RC_SUCCESS, e.Evaluate(&onlyA, VALUE_NUMBER_FLOAT));
    EXPECT_EQ(5.0, e.Float());
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), onlyA.asked);  // newest name first

    // the resolver's failure ends the evaluation with its code
    Known failing;
    failing.rc = RC_FILE_READ;
    // The code wins over the missing name: found is false here too, yet the evaluation does not go
    // on with 0.
    EXPECT_EQ(RC_FILE_READ, e.Evaluate(&failing, VALUE_NUMBER_FLOAT));

    // without a resolver the variables keep what they had
    ASSERT_EQ(RC_SUCCESS, e.Parse("x = x + 1"));
    // x starts at 0, so the two runs store 1 and 2. Setting it to 4 makes the next run give 5.
    ASSERT_EQ(RC_SUCCESS, e.Evaluate(nullptr, VALUE_NUMBER_SIGNED));
    ASSERT_EQ(RC_SUCCESS, e.Evaluate(nullptr, VALUE_NUMBER_SIGNED));
    EXPECT_EQ(2, e.Signed());
    HVALUE four = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&four));
    ASSERT_EQ(RC_SUCCESS, ValueSetNumberSigned(four, 4));
    ASSERT_EQ(RC_SUCCESS, ExpEvalSetVariable(e.expression, "x", four));
    ASSERT_EQ(RC_SUCCESS, e.Evaluate(nullptr, VALUE_NUMBER_SIGNED));
    EXPECT_EQ(5, e.Signed());
    // The names that can be set are those in the parsed text; y is not one of them.
    EXPECT_EQ((RC)1003, ExpEvalSetVariable(e.expression, "y", four));
    ValueDestroy(four);
}

TEST(ExpEval, EvaluationFailuresAreMappedAndLoggedWithTheText)
{
    Expression e;
    ASSERT_EQ(RC_SUCCESS, e.Parse("7 / 0"));
    ASSERT_EQ(RC_SUCCESS, ValueSetNumberSigned(e.value, 99));
    EXPECT_EQ((RC)1018, e.Evaluate(nullptr, VALUE_NUMBER_SIGNED));
    EXPECT_EQ(99, e.Signed());  // nothing stored
    ASSERT_EQ(1u, e.evaluationLog.messages.size());
    EXPECT_EQ("Expression parser error: 'Attempted a division by zero': '7 / 0'", e.evaluationLog.messages[0].text);
    EXPECT_TRUE(e.creationLog.messages.empty());

    ASSERT_EQ(RC_SUCCESS, e.Parse("sqrt(-1)"));
    EXPECT_EQ((RC)1023, e.Evaluate(nullptr, VALUE_NUMBER_FLOAT));
    EXPECT_EQ(RC_INVALID_PARAMETER, ExpEvalEvaluate(nullptr, nullptr, nullptr, nullptr, nullptr, VALUE_NONE));
    EXPECT_EQ(RC_INVALID_PARAMETER, ExpEvalParse(e.expression, nullptr));
}

// Counts the questions in the caller's int and says stop from the third on, so a count of exactly
// 3 afterwards means that nothing was asked again after the stop.
bool StopOnThirdQuestion(void *userData)
{
    return ++*(int *)userData >= 3;
}

TEST(ExpEval, ABreakerStopsALoopThatNeverEnds)
{
    Expression e;
    // All arguments are constants, so nothing in the loop can end it; without the breaker the test
    // would hang.
    ASSERT_EQ(RC_SUCCESS, e.Parse("for(0, 1, 0, 1)"));
    int asked = 0;
    EXPECT_EQ((RC)1020, ExpEvalEvaluateWithBreaker(e.expression, e.evaluationLog.source, nullptr, nullptr, e.value,
                                                   VALUE_NUMBER_SIGNED, StopOnThirdQuestion, &asked));
    EXPECT_EQ(3, asked);
    EXPECT_EQ("Expression parser error: 'Expression was broken by break function': 'for(0, 1, 0, 1)'",
              e.evaluationLog.Texts().back());
}

// Folding at set time has nothing that could stop it: a constant that runs
// past the bound of steps is left for the caller to keep, as is one with
// variables; a failing constant still fails.
TEST(ExpEval, FoldingAConstantIsBoundedInSteps)
{
    struct Case {
        const char *text;
        RC rc;
        bool folded;
        int64 number;
    };
    const Case cases[] = {
        {"4 * 1024 + 3", RC_SUCCESS, true, 4099},
        {"for(0, 1, 1, 1)", RC_SUCCESS, false, 0},
        {"for(0, 1, 1, many(1, 2, 3))", RC_SUCCESS, false, 0},
        {"n + 1", RC_SUCCESS, false, 0},
        {"1 / 0", (RC)1018, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Expression e;
        ASSERT_EQ(RC_SUCCESS, e.Parse(c.text));
        int64 number = 0;
        // Starting from the opposite of the expected flag shows that the call sets it in every
        // case, the failing one included.
        bool folded = !c.folded;
        EXPECT_EQ(c.rc, ExpEvalFoldConstant(e.expression, &number, &folded));
        EXPECT_EQ(c.folded, folded);
        // number stays 0 unless the text was folded, so a caller must look at folded before using
        // it.
        EXPECT_EQ(c.number, number);
    }
    // The expression that ran out still evaluates, and a stop still ends it.
    Expression e;
    ASSERT_EQ(RC_SUCCESS, e.Parse("for(0, 1, 1, 1)"));
    bool finished = true;
    // Running out of steps is a success with finished false, not an error, so the return code
    // alone does not tell whether the value holds a result.
    ASSERT_EQ(RC_SUCCESS, ExpEvalEvaluateBounded(e.expression, nullptr, e.value, VALUE_NUMBER_SIGNED, &finished));
    EXPECT_FALSE(finished);
    int asked = 0;
    EXPECT_EQ((RC)1020, ExpEvalEvaluateWithBreaker(e.expression, nullptr, nullptr, nullptr, e.value,
                                                   VALUE_NUMBER_SIGNED, StopOnThirdQuestion, &asked));
    EXPECT_EQ(3, asked);
}

TEST(ExpEval, NamesAndUseOfVariables)
{
    Expression e;
    bool uses = true;
    ASSERT_EQ(RC_SUCCESS, ExpEvalQueryUsesVariables(e.expression, &uses));
    EXPECT_FALSE(uses);
    // A non-null marker, so that the null below must come from the call. Before a parse there is
    // no text and no use of variables, while asking for the names is refused.
    HSTRING text = (HSTRING)1;
    ASSERT_EQ(RC_SUCCESS, ExpEvalQueryExpression(e.expression, &text));
    EXPECT_EQ(nullptr, text);
    const DYNAMIC_ARRAY *names = nullptr;
    EXPECT_EQ(RC_INVALID_CONTEXT, ExpEvalQueryVariableNames(e.expression, &names));

    struct Case {
        const char *text;
        bool uses;
        std::vector<std::string> names;
    };
    // Constants are not variables, "unlimited" is. A name used twice is listed once, the prefix
    // "this." is dropped, and the newest name comes first: size, then other, gives {"other",
    // "size"}.
    const Case cases[] = {
        {"M_PI * 2 + 0x10", false, {}},
        {"x = 1", true, {"x"}},
        {"unlimited", true, {"unlimited"}},
        {"this.size + other + this.size", true, {"other", "size"}},
        {"s = 0; rand(&seed)", true, {"seed", "s"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(RC_SUCCESS, e.Parse(c.text));
        ASSERT_EQ(RC_SUCCESS, ExpEvalQueryUsesVariables(e.expression, &uses));
        EXPECT_EQ(c.uses, uses);
        ASSERT_EQ(RC_SUCCESS, ExpEvalQueryVariableNames(e.expression, &names));
        std::vector<std::string> got;
        for (uint64 i = 0; i < names->count; i++) got.push_back(StringGetUTF8String(((HSTRING *)names->data)[i]));
        EXPECT_EQ(c.names, got);
        const DYNAMIC_ARRAY *again = nullptr;
        ASSERT_EQ(RC_SUCCESS, ExpEvalQueryVariableNames(e.expression, &again));
        EXPECT_EQ(names, again);
        ASSERT_EQ(RC_SUCCESS, ExpEvalQueryExpression(e.expression, &text));
        EXPECT_STREQ(c.text, StringGetUTF8String(text));
    }
}

// One thread parses new texts while another evaluates the same object: the
// lock keeps every evaluation on one whole parse.
TEST(ExpEval, ParsingAndEvaluatingOnTwoThreadsIsSerialised)
{
    Expression e;
    // many yields its last argument, 40, and the other text adds up to 40 as well, so an
    // evaluation gives 40 whichever whole parse it meets; anything else means a mixture.
    ASSERT_EQ(RC_SUCCESS, e.Parse("many(1, 2, 3, 40)"));
    std::atomic<bool> done{false};
    std::thread parser([&] {
        for (int i = 0; i < 2000; i++) {
            HSTRING text = Utf8(i % 2 ? "many(1, 2, 3, 40)" : "20 + 20");
            EXPECT_EQ(RC_SUCCESS, ExpEvalParse(e.expression, text));
            StringDestroy(text);
        }
        done = true;
    });
    HVALUE value = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&value));
    int evaluations = 0;
    // The second condition guarantees one evaluation even when the parser thread is finished
    // before the loop starts.
    while (!done || evaluations == 0) {
        ASSERT_EQ(RC_SUCCESS, ExpEvalEvaluate(e.expression, nullptr, nullptr, nullptr, value, VALUE_NUMBER_SIGNED));
        int64 number = 0;
        ASSERT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
        ASSERT_EQ(40, number);
        evaluations++;
    }
    parser.join();
    ValueDestroy(value);
}

// Expressions made, parsed and evaluated on two threads at once share the
// built-in functions and constants: each finds them whole and neither sees
// the other's variables.
TEST(ExpEval, ExpressionsOnTwoThreadsShareTheBuiltInNames)
{
    // max picks M_PI over 1 and floor(M_E) = 2, so x becomes own + M_PI and the result is twice
    // that. The two values of own differ, so a variable seen across threads would spoil the
    // result.
    auto run = [](double own, int *right) {
        for (int i = 0; i < 200; i++) {
            Expression e;
            Known known;
            known.values["x"] = own;
            if (e.Parse("x = x + max(1, M_PI, floor(M_E)); x * 2") == RC_SUCCESS &&
                e.Evaluate(&known, VALUE_NUMBER_FLOAT) == RC_SUCCESS && e.Float() == (own + M_PI) * 2)
                (*right)++;
        }
    };
    // Each thread counts in its own slot, read after the join, so no lock is needed.
    int right[2] = {0, 0};
    std::thread other(run, 10.0, &right[1]);
    run(-5.0, &right[0]);
    other.join();
    EXPECT_EQ(200, right[0]);
    EXPECT_EQ(200, right[1]);
}

} // namespace
