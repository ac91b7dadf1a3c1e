// Grammar expressions: one expression of a grammar (a length, repeat count,
// offset or value) over the expression library, with engine strings in,
// typed values out, return codes and messages to a log source ("EXP").
//
// Variables are fetched from the caller's resolver at the start of every
// evaluation; the name "unlimited" is -1. Library codes 1..23 become the
// return codes 1001..1023; an unclassified library failure gives the code of
// the step that failed (2000..2008).
//
// Each object holds a lock that serialises parsing, evaluation and the
// rebuilding of the variable names, so one thread may parse while another
// evaluates. The other queries, ExpEvalSetVariable and ExpEvalDestroy take no
// lock; the caller keeps them from overlapping with changes.
#ifndef OSTRAVEL_KOEXPEVAL_H
#define OSTRAVEL_KOEXPEVAL_H

#include "array.h"
#include "kortypes.h"
#include "log.h"
#include "rc.h"
#include "strutil.h"
#include "value.h"

typedef struct _EXPEVAL *HEXPEVAL;

// Answers the value of one variable. name and value are scratch objects of
// the evaluation that the resolver must not keep. A known name: write the
// value (anything ValueQueryNumberFloat reads) and set *found; an unknown
// one: *found = false and RC_SUCCESS. Any other code ends the evaluation.
typedef RC (*FNEXPEVALRESOLVE)(HEXPEVAL expression, HSTRING name, HVALUE value, void *userData, bool *found);

// Asked now and then while an evaluation runs; true stops it with 1020
// ("Expression was broken by break function").
typedef bool (*FNEXPEVALBREAK)(void *userData);

// A new, unparsed expression (count 1); the log source (may be null) is
// retained and receives parse messages.
RC ExpEvalCreate(HEXPEVAL *expression, HLOGSRC log);
// Drops a reference; the last one frees everything. Takes no lock.
RC ExpEvalDestroy(HEXPEVAL expression);
// Keeps a copy of the text and parses it, replacing any earlier parse. On
// failure the object is not parsed and the error span is kept.
RC ExpEvalParse(HEXPEVAL expression, HSTRING text);
// Evaluates into result as a number of type (VALUE_NUMBER_UNSIGNED, _SIGNED
// or _FLOAT; other types store nothing). Messages go to log (may be null).
// Without a resolver the variables keep their values.
RC ExpEvalEvaluate(HEXPEVAL expression, HLOGSRC log, FNEXPEVALRESOLVE resolver, void *resolverData,
                   HVALUE result, VALUE_TYPE type);
// ExpEvalEvaluate that asks breaker (may be null) whether to stop, so that a
// cancelled caller also ends an expression whose loop never ends.
RC ExpEvalEvaluateWithBreaker(HEXPEVAL expression, HLOGSRC log, FNEXPEVALRESOLVE resolver, void *resolverData,
                              HVALUE result, VALUE_TYPE type, FNEXPEVALBREAK breaker, void *breakerData);
// ExpEvalEvaluate without a resolver that stops after a bound of steps, for
// callers that nothing can stop (a grammar being read, a field typed on the
// GUI thread). *finished false: the bound ran out and result is unchanged.
RC ExpEvalEvaluateBounded(HEXPEVAL expression, HLOGSRC log, HVALUE result, VALUE_TYPE type, bool *finished);
// The parsed text as a signed number when it names no variable and finishes
// within the bound of ExpEvalEvaluateBounded (*folded true). Otherwise
// *folded is false and the caller keeps the text for the mapping, whose
// cancel can stop it.
RC ExpEvalFoldConstant(HEXPEVAL expression, int64 *number, bool *folded);
// Sets a variable the text uses; 1003 for a name it does not use.
RC ExpEvalSetVariable(HEXPEVAL expression, const char *name, HVALUE value);
// True when the parsed text names any variable ("unlimited" included).
RC ExpEvalQueryUsesVariables(HEXPEVAL expression, bool *uses);
// The variable names (HSTRING elements, newest first, "this." removed). The
// array and its strings belong to the expression until the next parse.
RC ExpEvalQueryVariableNames(HEXPEVAL expression, const DYNAMIC_ARRAY **names);
// Byte span (inclusive) of the last failed parse; -1 and -1 when it had none.
RC ExpEvalQueryErrorPosition(HEXPEVAL expression, int32 *start, int32 *end);
// The text last parsed, borrowed (null before the first parse).
RC ExpEvalQueryExpression(HEXPEVAL expression, HSTRING *text);

#endif
