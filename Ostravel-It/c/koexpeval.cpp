// Grammar expressions over the expression library.
#include "koexpeval.h"

#include <atomic>
#include <mutex>

#include <math.h>
#include <string.h>

#include "expreval.h"
#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/koexpeval";

struct _EXPEVAL {
    std::atomic<int32> refCount;  // shared across threads
    bool parsed;
    HSEMAPHORE lock;
    HLOGSRC log;                  // retained, may be null
    HSTRING text;                 // copy of the last parsed text
    DYNAMIC_ARRAY names;          // HSTRING, owned
    bool namesValid;
    int32 errorStart;
    int32 errorEnd;
    CALC_OBJECT *calc;
    CALC_FUNCTION_LIST *functions;  // the shared built-in ones, not owned
    CALC_VALUE_LIST *variables;
    CALC_VALUE_LIST *constants;     // the shared built-in ones, not owned
    // Scratch objects handed to the resolver, made on first use and kept.
    HSTRING scratchName;
    HVALUE scratchValue;
    // The caller's breaker, set for the length of one evaluation.
    FNEXPEVALBREAK breaker;
    void *breakerData;
};

// A library code as a return code.
static RC MapCode(CALC_ERROR code, RC fallback) {
    if (code >= 1 && code <= 23) return (RC)(1000 + code);
    return fallback;
}

// Writes "Expression parser error: '<text of rc>'" and, when given, the
// expression's text to the log; a missing log drops the message.
static void LogFailure(HLOGSRC log, RC rc, const char *expressionText) {
    if (!log) return;
    const char *rcText = "<unknown>";
    RCQueryText(rc, &rcText);
    RC logRc = expressionText
                   ? LogSrcMessage(log, 0, nullptr, "EXP", 1, SEVERITY_ERROR, "Expression parser error: '%s': '%s'",
                                   rcText, expressionText)
                   : LogSrcMessage(log, 0, nullptr, "EXP", 1, SEVERITY_ERROR, "Expression parser error: '%s'", rcText);
    (void)logRc;  // a refused message is not the expression's failure
}

static const char *ExpressionText(HEXPEVAL expression) {
    const char *text = nullptr;
    if (expression->text && StringQueryUTF8String(expression->text, &text) == RC_SUCCESS && text) return text;
    return "";
}

static int32_t CalcBreaker(CALC_OBJECT *object) {
    HEXPEVAL expression = (HEXPEVAL)CalcQueryUserData(object);
    if (expression && expression->breaker && expression->breaker(expression->breakerData)) return 1;
    return 0;
}

static void ReleaseNames(HEXPEVAL expression) {
    HSTRING *names = (HSTRING *)expression->names.data;
    for (uint64 i = 0; i < expression->names.count; i++) {
        if (StringDestroy(names[i]) != RC_SUCCESS) REPORT_DESTROY("expression->names", "StringDestroy");
    }
    expression->names.count = 0;
}

// Frees what an expression holds; used by destroy and by a failed create.
static void FreeExpression(HEXPEVAL expression) {
    CalcDestroy(expression->calc);
    CalcValueListDestroy(expression->variables);
    if (expression->text && StringDestroy(expression->text) != RC_SUCCESS)
        REPORT_DESTROY("expression->text", "StringDestroy");
    if (expression->scratchName && StringDestroy(expression->scratchName) != RC_SUCCESS)
        REPORT_DESTROY("expression->scratchName", "StringDestroy");
    if (expression->scratchValue && ValueDestroy(expression->scratchValue) != RC_SUCCESS)
        REPORT_DESTROY("expression->scratchValue", "ValueDestroy");
    if (expression->log && LogSrcDestroy(expression->log) != RC_SUCCESS)
        REPORT_DESTROY("expression->log", "LogSrcDestroy");
    if (expression->lock && SemaphoreDestroy(expression->lock) != RC_SUCCESS)
        REPORT_DESTROY("expression->lock", "SemaphoreDestroy");
    ReleaseNames(expression);
    DynamicArrayRelease(&expression->names);
    MemoryFree(expression);
}

// The built-in functions and the constants are the same for every expression
// and, once made, only read: parsing looks names up in them, and assigning to
// a constant or passing one by reference is refused. One pair serves every
// expression of the process, made on first use and kept to the end: a grammar
// has an expression for most lengths and counts, and each mapping reads a copy
// of its grammar, so lists of their own cost more than the rest of the read.
static CALC_FUNCTION_LIST *builtInFunctions;
static CALC_VALUE_LIST *builtInConstants;
static std::atomic<bool> builtInsMade{false};
static std::mutex builtInsLock;  // serialises the making

// The shared lists; on failure, the library's code and in *fallback the code
// that stands for the step's unclassified failure.
static CALC_ERROR SharedLists(CALC_FUNCTION_LIST **functions, CALC_VALUE_LIST **constants, RC *fallback) {
    if (!builtInsMade.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(builtInsLock);
        if (!builtInsMade.load(std::memory_order_relaxed)) {
            CALC_FUNCTION_LIST *madeFunctions = nullptr;
            CALC_VALUE_LIST *madeConstants = nullptr;
            CALC_ERROR code = CalcFunctionListCreate(&madeFunctions);
            *fallback = RC_EXPEVAL_CREATE_FUNCTION_LIST;
            if (code == CALC_OK) {
                code = CalcFunctionListInitBuiltins(madeFunctions);
                *fallback = RC_EXPEVAL_INIT_FUNCTION_LIST;
            }
            if (code == CALC_OK) {
                code = CalcValueListCreate(&madeConstants);
                *fallback = RC_EXPEVAL_CREATE_VALUE_LIST;
            }
            if (code == CALC_OK) {
                code = CalcValueListInitConstants(madeConstants);
                *fallback = RC_EXPEVAL_INIT_VALUE_LIST;
            }
            if (code != CALC_OK) {
                CalcFunctionListDestroy(madeFunctions);
                CalcValueListDestroy(madeConstants);
                return code;
            }
            builtInFunctions = madeFunctions;
            builtInConstants = madeConstants;
            builtInsMade.store(true, std::memory_order_release);
        }
    }
    *functions = builtInFunctions;
    *constants = builtInConstants;
    return CALC_OK;
}

RC ExpEvalCreate(HEXPEVAL *out, HLOGSRC log) {
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HEXPEVAL expression = (HEXPEVAL)MemoryAllocZeroed(sizeof(struct _EXPEVAL));
    if (!expression) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    expression->refCount = 1;
    RC rc = RC_SUCCESS;
    if (log) {
        rc = LogSrcCreateReference(&expression->log, log);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            FreeExpression(expression);
            return rc;
        }
    }
    DynamicArrayInit(&expression->names, sizeof(HSTRING));

    RC fallback = RC_SUCCESS;
    CALC_ERROR code = SharedLists(&expression->functions, &expression->constants, &fallback);
    if (code != CALC_OK) {
        rc = MapCode(code, fallback);
        REPORT_RC(rc);
        LogFailure(expression->log, rc, nullptr);
        FreeExpression(expression);
        return rc;
    }
    rc = SemaphoreCreate(&expression->lock, 1);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        FreeExpression(expression);
        return rc;
    }
    *out = expression;
    return RC_SUCCESS;
}

RC ExpEvalDestroy(HEXPEVAL expression) {
    if (!expression) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--expression->refCount > 0) return RC_SUCCESS;
    FreeExpression(expression);
    return RC_SUCCESS;
}

// Takes the lock; Unlock gives it back keeping the first failure.
static RC Lock(HEXPEVAL expression) {
    RC rc = SemaphoreWait(expression->lock, 0, 0);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

static RC Unlock(HEXPEVAL expression, RC result) {
    RC rc = SemaphoreSignal(expression->lock, 0);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (result == RC_SUCCESS) return rc;
    }
    return result;
}

static RC ParseLocked(HEXPEVAL expression, HSTRING text) {
    expression->parsed = false;
    HSTRING copy = nullptr;
    RC rc = StringCreateCopy(&copy, text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (expression->text && StringDestroy(expression->text) != RC_SUCCESS)
        REPORT_DESTROY("expression->text", "StringDestroy");
    expression->text = copy;
    const char *utf8 = nullptr;
    rc = StringQueryUTF8String(copy, &utf8);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    expression->namesValid = false;

    // Nothing of an earlier text survives: new variables, new library object.
    CalcDestroy(expression->calc);
    expression->calc = nullptr;
    CalcValueListDestroy(expression->variables);
    expression->variables = nullptr;
    CALC_ERROR code = CalcValueListCreate(&expression->variables);
    if (code != CALC_OK) {
        rc = MapCode(code, RC_EXPEVAL_CREATE_VALUE_LIST);
        REPORT_RC(rc);
        LogFailure(expression->log, rc, nullptr);
        return rc;
    }
    code = CalcCreate(&expression->calc, expression->functions, expression->variables, expression->constants,
                      CalcBreaker, expression);
    if (code != CALC_OK) {
        rc = MapCode(code, RC_EXPEVAL_CREATE_EVALUATOR);
        REPORT_RC(rc);
        LogFailure(expression->log, rc, nullptr);
        return rc;
    }
    code = CalcParse(expression->calc, utf8 ? utf8 : "");
    if (code != CALC_OK) {
        int32_t start = -1, end = -1;
        CalcQueryErrorPosition(expression->calc, &start, &end);
        expression->errorStart = start;
        expression->errorEnd = end;
        rc = MapCode(code, RC_EXPEVAL_PARSE);
        REPORT_RC(rc);
        LogFailure(expression->log, rc, ExpressionText(expression));
        return rc;
    }
    expression->parsed = true;
    return RC_SUCCESS;
}

RC ExpEvalParse(HEXPEVAL expression, HSTRING text) {
    if (!expression || !text) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = Lock(expression);
    if (rc != RC_SUCCESS) return rc;
    return Unlock(expression, ParseLocked(expression, text));
}

// Fills every variable from the resolver ("unlimited" is -1).
static RC ResolveVariables(HEXPEVAL expression, HLOGSRC log, FNEXPEVALRESOLVE resolver, void *resolverData) {
    RC rc = RC_SUCCESS;
    if (!expression->scratchName) {
        rc = StringCreate(&expression->scratchName, nullptr);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if (!expression->scratchValue) {
        rc = ValueCreate(&expression->scratchValue);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    const char *name = nullptr;
    double *storage = nullptr;
    for (CALC_VALUE_ENTRY *entry = CalcValueListNext(expression->variables, nullptr, &name, nullptr, &storage);
         entry; entry = CalcValueListNext(expression->variables, entry, &name, nullptr, &storage)) {
        if (strcmp(name, "unlimited") == 0) {
            *storage = -1.0;
            continue;
        }
        rc = StringSetUtf8StringWithLength(expression->scratchName, name, strlen(name));
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        bool found = false;
        rc = resolver(expression, expression->scratchName, expression->scratchValue, resolverData, &found);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (!found) {
            if (log) LogSrcMessage(log, 0, nullptr, "EXP", 1, SEVERITY_ERROR, "Variable '%s' not found", name);
            *storage = 0.0;
            continue;
        }
        double value = 0.0;
        rc = ValueQueryNumberFloat(expression->scratchValue, &value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        *storage = value;
    }
    return RC_SUCCESS;
}

// The double as the requested number type. Integers are truncated toward
// zero; NaN stores 0 and values beyond the type's range store its nearest
// end, so no conversion is undefined.
static RC StoreResult(HVALUE result, VALUE_TYPE type, double value) {
    const double twoTo63 = 9223372036854775808.0;
    const double twoTo64 = 18446744073709551616.0;
    RC rc = RC_SUCCESS;
    switch (type) {
    case VALUE_NUMBER_FLOAT:
        rc = ValueSetNumberFloat(result, value);
        break;
    case VALUE_NUMBER_SIGNED: {
        int64 number = 0;
        if (value >= twoTo63) number = INT64_MAX;
        else if (value <= -twoTo63) number = INT64_MIN;
        else if (value == value) number = (int64)value;
        rc = ValueSetNumberSigned(result, number);
        break;
    }
    case VALUE_NUMBER_UNSIGNED: {
        // From 2^63 up the number is read as unsigned; below, as the
        // two's-complement pattern of the signed number (-1: all bits set).
        uint64 number = 0;
        if (value >= twoTo64) number = UINT64_MAX;
        else if (value >= twoTo63) number = (uint64)value;
        else if (value <= -twoTo63) number = (uint64)INT64_MIN;
        else if (value == value) number = (uint64)(int64)value;
        rc = ValueSetNumberUnsigned(result, number);
        break;
    }
    default:
        return RC_SUCCESS;
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

static RC EvaluateLocked(HEXPEVAL expression, HLOGSRC log, FNEXPEVALRESOLVE resolver, void *resolverData,
                         HVALUE result, VALUE_TYPE type) {
    if (!expression->parsed) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Expression is not parsed");
        return RC_INVALID_CONTEXT;
    }
    RC rc = RC_SUCCESS;
    if (resolver && CalcValueListNext(expression->variables, nullptr, nullptr, nullptr, nullptr)) {
        rc = ResolveVariables(expression, log, resolver, resolverData);
        if (rc != RC_SUCCESS) return rc;
    }
    double value = 0.0;
    CALC_ERROR code = CalcEvaluate(expression->calc, &value);
    if (code != CALC_OK) {
        rc = MapCode(code, RC_EXPEVAL_EVALUATE);
        REPORT_RC(rc);
        LogFailure(log, rc, ExpressionText(expression));
        return rc;
    }
    if (result) {
        rc = StoreResult(result, type, value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

RC ExpEvalEvaluateWithBreaker(HEXPEVAL expression, HLOGSRC log, FNEXPEVALRESOLVE resolver, void *resolverData,
                              HVALUE result, VALUE_TYPE type, FNEXPEVALBREAK breaker, void *breakerData) {
    if (!expression) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = Lock(expression);
    if (rc != RC_SUCCESS) return rc;
    expression->breaker = breaker;
    expression->breakerData = breakerData;
    rc = EvaluateLocked(expression, log, resolver, resolverData, result, type);
    expression->breaker = nullptr;
    expression->breakerData = nullptr;
    return Unlock(expression, rc);
}

RC ExpEvalEvaluate(HEXPEVAL expression, HLOGSRC log, FNEXPEVALRESOLVE resolver, void *resolverData, HVALUE result,
                   VALUE_TYPE type) {
    RC rc = ExpEvalEvaluateWithBreaker(expression, log, resolver, resolverData, result, type, nullptr, nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Nodes a bounded evaluation may visit: far beyond any real length or count,
// yet run out within milliseconds. The breaker is asked every
// BOUNDED_BREAK_INTERVAL nodes; the object keeps that interval afterwards,
// which only makes a later cancel answer sooner.
static const uint64 BOUNDED_STEPS = 1000000;
static const int32 BOUNDED_BREAK_INTERVAL = 10000;

static bool StepsLeft(void *userData) {
    uint64 *left = (uint64 *)userData;
    if (*left < (uint64)BOUNDED_BREAK_INTERVAL) return true;
    *left -= BOUNDED_BREAK_INTERVAL;
    return false;
}

RC ExpEvalEvaluateBounded(HEXPEVAL expression, HLOGSRC log, HVALUE result, VALUE_TYPE type, bool *finished) {
    if (!expression || !finished) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *finished = false;
    RC rc = Lock(expression);
    if (rc != RC_SUCCESS) return rc;
    if (!expression->parsed) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Expression is not parsed");
        return Unlock(expression, RC_INVALID_CONTEXT);
    }
    uint64 left = BOUNDED_STEPS;
    CalcSetBreakCount(expression->calc, BOUNDED_BREAK_INTERVAL);
    expression->breaker = StepsLeft;
    expression->breakerData = &left;
    double value = 0.0;
    CALC_ERROR code = CalcEvaluate(expression->calc, &value);
    expression->breaker = nullptr;
    expression->breakerData = nullptr;
    if (code == CALC_ERROR_BREAK) return Unlock(expression, RC_SUCCESS);
    if (code != CALC_OK) {
        rc = MapCode(code, RC_EXPEVAL_EVALUATE);
        REPORT_RC(rc);
        LogFailure(log, rc, ExpressionText(expression));
        return Unlock(expression, rc);
    }
    if (result) {
        rc = StoreResult(result, type, value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return Unlock(expression, rc); }
    }
    *finished = true;
    return Unlock(expression, RC_SUCCESS);
}

RC ExpEvalFoldConstant(HEXPEVAL expression, int64 *number, bool *folded) {
    if (!expression || !number || !folded) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *folded = false;
    bool usesVariables = false;
    RC rc = ExpEvalQueryUsesVariables(expression, &usesVariables);
    if (rc != RC_SUCCESS || usesVariables) return rc;
    HVALUE value = nullptr;
    rc = ValueCreate(&value);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    bool finished = false;
    rc = ExpEvalEvaluateBounded(expression, nullptr, value, VALUE_NUMBER_SIGNED, &finished);
    if (rc == RC_SUCCESS && finished) rc = ValueQueryNumberSigned(value, number);
    if (ValueDestroy(value) != RC_SUCCESS) REPORT_DESTROY("value", "ValueDestroy");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *folded = finished;
    return RC_SUCCESS;
}

RC ExpEvalSetVariable(HEXPEVAL expression, const char *name, HVALUE value) {
    if (!expression || !name || !value) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    double number = 0.0;
    RC rc = ValueQueryNumberFloat(value, &number);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    CALC_ERROR code = CalcValueListSet(expression->variables, name, number);
    if (code != CALC_OK) {
        rc = MapCode(code, RC_EXPEVAL_EVALUATE);
        REPORT_RC(rc);
        LogFailure(expression->log, rc, nullptr);
        return rc;
    }
    return RC_SUCCESS;
}

RC ExpEvalQueryUsesVariables(HEXPEVAL expression, bool *uses) {
    if (!expression || !uses) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *uses = CalcValueListNext(expression->variables, nullptr, nullptr, nullptr, nullptr) != nullptr;
    return RC_SUCCESS;
}

static RC RebuildNames(HEXPEVAL expression) {
    ReleaseNames(expression);
    const char *name = nullptr;
    for (CALC_VALUE_ENTRY *entry = CalcValueListNext(expression->variables, nullptr, &name, nullptr, nullptr); entry;
         entry = CalcValueListNext(expression->variables, entry, &name, nullptr, nullptr)) {
        const char *shown = strncmp(name, "this.", 5) == 0 ? name + 5 : name;
        RC rc = DynamicArrayEnsure(&expression->names, expression->names.count + 1);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        HSTRING string = nullptr;
        rc = StringCreateFromUtf8String(&string, nullptr, shown);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        ((HSTRING *)expression->names.data)[expression->names.count++] = string;
    }
    expression->namesValid = true;
    return RC_SUCCESS;
}

RC ExpEvalQueryVariableNames(HEXPEVAL expression, const DYNAMIC_ARRAY **names) {
    if (!expression || !names) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = Lock(expression);
    if (rc != RC_SUCCESS) return rc;
    if (!expression->parsed) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Expression is not parsed");
        return Unlock(expression, RC_INVALID_CONTEXT);
    }
    if (!expression->namesValid) {
        rc = RebuildNames(expression);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return Unlock(expression, rc);
        }
    }
    *names = &expression->names;
    return Unlock(expression, RC_SUCCESS);
}

RC ExpEvalQueryErrorPosition(HEXPEVAL expression, int32 *start, int32 *end) {
    if (!expression) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (start) *start = expression->errorStart;
    if (end) *end = expression->errorEnd;
    return RC_SUCCESS;
}

RC ExpEvalQueryExpression(HEXPEVAL expression, HSTRING *text) {
    if (!expression || !text) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *text = expression->text;
    return RC_SUCCESS;
}
