// Parses and evaluates arbitrary bytes as an expression. Any input must give
// a code (with an error span inside the text) or a value: no crash, no read
// outside the text, no hang (the breaker bounds loops).
//
//   cmake -S . -B build-fuzz -DBYTELOUPE_FUZZ=ON -DBYTELOUPE_ENGINE_ONLY=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target expreval_fuzz
//   build-fuzz/expreval_fuzz CORPUS_DIR fuzz/seeds/expreval -dict=fuzz/expreval.dict -max_total_time=300
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "expreval.h"
#include "quiettrace.h"

namespace {

// The codes a parse may fail with; the others belong to evaluation, to the
// lists or to misuse of the object, and a parse giving one is a fault.
bool IsParseError(CALC_ERROR rc)
{
    switch (rc) {
    case CALC_ERROR_UNKNOWN:
    case CALC_ERROR_MEMORY:
    case CALC_ERROR_INVALID_CHARACTER:
    case CALC_ERROR_EMPTY:
    case CALC_ERROR_UNMATCHED_PAREN:
    case CALC_ERROR_MALFORMED:
    case CALC_ERROR_BAD_IDENTIFIER:
    case CALC_ERROR_NO_SUCH_FUNCTION:
    case CALC_ERROR_ARGUMENT_COUNT:
    case CALC_ERROR_CONSTANT_ASSIGNMENT:
    case CALC_ERROR_CONSTANT_REFERENCE: return true;
    default: return false;
    }
}

int32_t StopAfterAWhile(CALC_OBJECT *object)
{
    int32_t *asked = (int32_t *)CalcQueryUserData(object);
    return ++*asked > 20 ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StartQuietTrace();
    // The library works on zero-terminated text: stop at the first zero.
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = '\0';
    size_t length = strlen(text);

    CALC_FUNCTION_LIST *functions = nullptr;
    CALC_VALUE_LIST *variables = nullptr;
    CALC_VALUE_LIST *constants = nullptr;
    CALC_OBJECT *object = nullptr;
    int32_t asked = 0;
    if (CalcFunctionListCreate(&functions) != CALC_OK || CalcFunctionListInitBuiltins(functions) != CALC_OK ||
        CalcValueListCreate(&variables) != CALC_OK || CalcValueListCreate(&constants) != CALC_OK ||
        CalcValueListInitConstants(constants) != CALC_OK ||
        CalcCreate(&object, functions, variables, constants, StopAfterAWhile, &asked) != CALC_OK) {
        abort();
    }
    CalcSetBreakCount(object, 10000);

    CALC_ERROR rc = CalcParse(object, text);
    int32_t start = 0, end = 0;
    CalcQueryErrorPosition(object, &start, &end);
    if (rc == CALC_OK) {
        if (start != -1 || end != -1) abort();
        double value = 0;
        rc = CalcEvaluate(object, &value);
        if (rc != CALC_OK && rc != CALC_ERROR_DIVISION_BY_ZERO && rc != CALC_ERROR_MATH && rc != CALC_ERROR_BREAK)
            abort();
        // a second evaluation reuses the tree and the variables
        CalcEvaluate(object, &value);
    } else {
        // a span, when given, lies within the text (the appended ";" sits at its length)
        if ((start == -1) != (end == -1)) abort();
        if (start != -1 && (start < 0 || start > end || (size_t)end > length)) abort();
        if (!IsParseError(rc)) abort();
        // a failed parse leaves nothing to evaluate; parsing again gives the
        // parsed-bad code, or the same code when the text did not tokenise
        double value = 0;
        if (CalcEvaluate(object, &value) != CALC_ERROR_NOT_PARSED) abort();
        const CALC_ERROR again = CalcParse(object, text);
        if (again != CALC_ERROR_PARSED_BAD && again != rc) abort();
    }

    CalcDestroy(object);
    CalcValueListDestroy(variables);
    CalcValueListDestroy(constants);
    CalcFunctionListDestroy(functions);
    free(text);
    return 0;
}
