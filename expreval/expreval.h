/*
 * Expression evaluation library.
 *
 * Turns an expression text (zero-terminated bytes, UTF-8 from the engine) into
 * a tree of nodes and evaluates it in double precision. Self-contained: it
 * knows nothing of the engine and reports plain CALC_ERROR codes.
 *
 * Language: numbers (decimal with optional fraction, or "0x" hexadecimal),
 * names of letters, digits, "_" and ".", the operators + - * / ^ and =,
 * parentheses, calls of functions from a function list (arguments separated
 * by ",", "&name" passes a variable by reference), ";" between statements and
 * "#" comments up to the line end.
 *
 * Ownership: the function, variable and constant lists belong to whoever
 * created them; they must outlive every CALC_OBJECT that uses them.
 * An object, its lists and its tree are used by one thread at a time.
 */
#ifndef BYTELOUPE_EXPREVAL_H
#define BYTELOUPE_EXPREVAL_H

#include <stdint.h>

typedef enum _CALC_ERROR {
    CALC_ERROR_UNKNOWN = -1,             /* no rule fits, unknown node or function id */
    CALC_OK = 0,
    CALC_ERROR_MEMORY = 1,
    CALC_ERROR_NULL_POINTER = 2,
    CALC_ERROR_NOT_FOUND = 3,
    CALC_ERROR_UNMATCHED_COMMENT = 4,    /* never produced */
    CALC_ERROR_INVALID_CHARACTER = 5,
    CALC_ERROR_ALREADY_EXISTS = 6,
    CALC_ERROR_PARSED_BAD = 7,
    CALC_ERROR_PARSED_GOOD = 8,
    CALC_ERROR_EMPTY = 9,
    CALC_ERROR_UNMATCHED_PAREN = 10,
    CALC_ERROR_MALFORMED = 11,
    CALC_ERROR_MISSING_SEMICOLON = 12,   /* never produced */
    CALC_ERROR_BAD_IDENTIFIER = 13,
    CALC_ERROR_NO_SUCH_FUNCTION = 14,
    CALC_ERROR_ARGUMENT_COUNT = 15,
    CALC_ERROR_NOT_PARSED = 16,
    CALC_ERROR_ASSIGNMENT = 17,          /* never produced */
    CALC_ERROR_DIVISION_BY_ZERO = 18,
    CALC_ERROR_NO_VARIABLE_LIST = 19,
    CALC_ERROR_BREAK = 20,
    CALC_ERROR_CONSTANT_ASSIGNMENT = 21,
    CALC_ERROR_CONSTANT_REFERENCE = 22,
    CALC_ERROR_MATH = 23
} CALC_ERROR;

typedef enum _CALC_TOKEN_TYPE {
    CALC_TOKEN_OPEN_PAREN = 1,
    CALC_TOKEN_CLOSE_PAREN = 2,
    CALC_TOKEN_IDENTIFIER = 3,
    CALC_TOKEN_NUMBER = 4,
    CALC_TOKEN_PLUS = 5,
    CALC_TOKEN_MINUS = 6,
    CALC_TOKEN_TIMES = 7,
    CALC_TOKEN_SLASH = 8,
    CALC_TOKEN_AMPERSAND = 9,
    CALC_TOKEN_SEMICOLON = 10,
    CALC_TOKEN_COMMA = 11,
    CALC_TOKEN_EQUALS = 12,
    CALC_TOKEN_CARET = 13
} CALC_TOKEN_TYPE;

/* One token; first and last are byte indexes of the text, both inclusive.
 * An identifier's name is text[first..last]; it is not copied. */
typedef struct _CALC_TOKEN {
    CALC_TOKEN_TYPE type;
    int32_t first;
    int32_t last;
    double number;                       /* value of a number token */
} CALC_TOKEN;

typedef enum _CALC_NODE_TYPE {
    CALC_NODE_SEQUENCE = 1,
    CALC_NODE_ADD = 2,
    CALC_NODE_SUBTRACT = 3,
    CALC_NODE_MULTIPLY = 4,
    CALC_NODE_DIVIDE = 5,
    CALC_NODE_POWER = 6,
    CALC_NODE_NEGATE = 7,
    CALC_NODE_VALUE = 8,
    CALC_NODE_VARIABLE = 9,
    CALC_NODE_ASSIGN = 10,
    CALC_NODE_FUNCTION = 11
} CALC_NODE_TYPE;

/* Deepest nesting of parentheses, calls, signs and assignments that a parse
 * accepts; deeper text fails with CALC_ERROR_MALFORMED so that neither the
 * parser nor evaluation can run out of stack. */
#define CALC_MAX_NESTING 256

/* Longest number or identifier token in bytes. */
#define CALC_MAX_TOKEN_LENGTH 255

typedef struct _CALC_OBJECT CALC_OBJECT;
typedef struct _CALC_NODE CALC_NODE;
typedef struct _CALC_VALUE_LIST CALC_VALUE_LIST;
typedef struct _CALC_VALUE_ENTRY CALC_VALUE_ENTRY;
typedef struct _CALC_FUNCTION_LIST CALC_FUNCTION_LIST;

/* Breaker: non-zero asks evaluation to stop (CALC_ERROR_BREAK). */
typedef int32_t (*FNCALCBREAK)(CALC_OBJECT *object);

/* Handler of an externally added function. Evaluates its own arguments with
 * CalcEvaluateNode(object, args, index, &value) and writes *result. */
typedef CALC_ERROR (*FNCALCFUNCTION)(CALC_OBJECT *object, CALC_NODE *args, int32_t argCount,
                                     double **refs, int32_t refCount, double *result);

/* ---- object ---- */

/* A new, unparsed object over the borrowed lists (any may be null). */
CALC_ERROR CalcCreate(CALC_OBJECT **out, CALC_FUNCTION_LIST *functions, CALC_VALUE_LIST *variables,
                      CALC_VALUE_LIST *constants, FNCALCBREAK breaker, void *userData);
/* Frees the tree and the object; the lists stay with their owner. */
void CalcDestroy(CALC_OBJECT *object);
/* Frees the tree and clears the parse state so the object can parse again. */
void CalcClear(CALC_OBJECT *object);
/* Parses text into the object's tree; on failure the error span is kept. */
CALC_ERROR CalcParse(CALC_OBJECT *object, const char *text);
/* Evaluates the parsed tree; result may be null. */
CALC_ERROR CalcEvaluate(CALC_OBJECT *object, double *result);
/* Evaluates node args[index]; for handlers of external functions. */
CALC_ERROR CalcEvaluateNode(CALC_OBJECT *object, CALC_NODE *args, int32_t index, double *result);
/* Span (inclusive byte indexes) of the last parse error; -1 and -1 without one. */
CALC_ERROR CalcQueryErrorPosition(CALC_OBJECT *object, int32_t *start, int32_t *end);
/* Nodes between two questions to the breaker; negative counts are made positive. */
void CalcSetBreakCount(CALC_OBJECT *object, int32_t count);
/* The breaker's answer for the object right now; 0 without a breaker. */
int32_t CalcQueryBreakResult(CALC_OBJECT *object);

CALC_FUNCTION_LIST *CalcQueryFunctionList(CALC_OBJECT *object);
CALC_VALUE_LIST *CalcQueryVariableList(CALC_OBJECT *object);
CALC_VALUE_LIST *CalcQueryConstantList(CALC_OBJECT *object);
FNCALCBREAK CalcQueryBreaker(CALC_OBJECT *object);
void *CalcQueryUserData(CALC_OBJECT *object);
void CalcSetUserData(CALC_OBJECT *object, void *userData);

void CalcQueryVersion(int32_t *major, int32_t *minor);
/* Non-empty and only ASCII letters, digits, "_" and ".". */
int32_t CalcValidIdentifier(const char *name);

/* Splits text into tokens, appending a final ";" when the text lacks one.
 * *tokens is allocated with malloc (free it with CalcTokensFree). On failure
 * nothing is stored and the span of the offending text is given (-1 when none). */
CALC_ERROR CalcTokenize(const char *text, CALC_TOKEN **tokens, int32_t *count, int32_t *errorStart,
                        int32_t *errorEnd);
void CalcTokensFree(CALC_TOKEN *tokens);

/* ---- function list ---- */

CALC_ERROR CalcFunctionListCreate(CALC_FUNCTION_LIST **out);
/* Negative bounds mean no bound; a maximum below its minimum is swapped. */
CALC_ERROR CalcFunctionListAdd(CALC_FUNCTION_LIST *list, const char *name, FNCALCFUNCTION handler,
                               int32_t minArgs, int32_t maxArgs, int32_t minRefs, int32_t maxRefs);
CALC_ERROR CalcFunctionListAddBuiltin(CALC_FUNCTION_LIST *list, const char *name, int32_t builtinId,
                                      int32_t minArgs, int32_t maxArgs, int32_t minRefs, int32_t maxRefs);
/* Any out-parameter may be null. */
CALC_ERROR CalcFunctionListFind(CALC_FUNCTION_LIST *list, const char *name, FNCALCFUNCTION *handler,
                                int32_t *builtinId, int32_t *minArgs, int32_t *maxArgs, int32_t *minRefs,
                                int32_t *maxRefs);
void CalcFunctionListClear(CALC_FUNCTION_LIST *list);
void CalcFunctionListDestroy(CALC_FUNCTION_LIST *list);
/* Adds the 49 built-in functions in the order of their ids. */
CALC_ERROR CalcFunctionListInitBuiltins(CALC_FUNCTION_LIST *list);

/* ---- value list (variables, constants) ---- */

CALC_ERROR CalcValueListCreate(CALC_VALUE_LIST **out);
CALC_ERROR CalcValueListAdd(CALC_VALUE_LIST *list, const char *name, double value);
/* The entry reads and writes *address instead of its own value. */
CALC_ERROR CalcValueListAddAddress(CALC_VALUE_LIST *list, const char *name, double *address);
CALC_ERROR CalcValueListSet(CALC_VALUE_LIST *list, const char *name, double value);
CALC_ERROR CalcValueListGet(CALC_VALUE_LIST *list, const char *name, double *value);
/* *address is the storage the tree reads (external storage when given). */
CALC_ERROR CalcValueListQueryAddress(CALC_VALUE_LIST *list, const char *name, double **address);
/* The entry after `after` (the first when null), newest first; null at the end.
 * *name stays valid while the entry lives. Out-parameters may be null. */
CALC_VALUE_ENTRY *CalcValueListNext(CALC_VALUE_LIST *list, CALC_VALUE_ENTRY *after, const char **name,
                                    double *value, double **address);
/* Sets every value to 0; the entries stay. */
void CalcValueListClear(CALC_VALUE_LIST *list);
void CalcValueListDestroy(CALC_VALUE_LIST *list);
/* Adds the 14 constants M_E ... M_1_SQRT2. */
CALC_ERROR CalcValueListInitConstants(CALC_VALUE_LIST *list);

#endif
