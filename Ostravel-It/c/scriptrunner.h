// Script runners: run one script through the entry functions of its kind.
//
// Creating a runner loads the script into an engine (a given one or its
// own), runs the main code and calls "init" when the script defines it; the
// last release calls "terminate" once when "init" ran and the script defines
// it. In between the caller invokes the entry function of the script's kind:
//
//   SCRIPT_TYPE_GRAMMAR         processGrammar(grammar)
//   SCRIPT_TYPE_FILE            processByteArray(byteArray)
//   SCRIPT_TYPE_PROCESS_RESULTS processResult(result), once per result
//   SCRIPT_TYPE_DATA_TYPE       parseBitRange or parseByteRange(element, byteView, startBit, bitLength, results)
//                               fillBitRange or fillByteRange(value, byteArray, startBit, bitLength)
//   SCRIPT_TYPE_SELECTION       processByteRange(byteView, byteArray, start, length)
//
// A generic script is its main code. A runner is used by one thread.
#ifndef OSTRAVEL_SCRIPTRUNNER_H
#define OSTRAVEL_SCRIPTRUNNER_H

#include "koscript.h"
#include "results.h"

typedef struct _SCRIPT_RUNNER *HSCRIPTRUNNER;

// Engine objects handed to the entry functions; the runner never looks inside.
typedef struct _STRUCTURE_ELEMENT STRUCTURE_ELEMENT;
typedef struct _GRAMMAR *HGRAMMAR;

// `ScriptRunnerCreateWithEngine` without an engine.
RC ScriptRunnerCreate(HSCRIPTRUNNER *out, HSCRIPT script, HLOGSRC logSource, HSTRINGFACTORY factory);
// logSource, factory and engine may be null. Without a factory the runner
// uses the one of the log source's log; without an engine it creates one for
// the script's language. Nothing is handed out on failure.
RC ScriptRunnerCreateWithEngine(HSCRIPTRUNNER *out, HSCRIPT script, HLOGSRC logSource, HSTRINGFACTORY factory,
                                HSCRIPTENGINE engine);
// Drops one reference; the last one calls "terminate" (see above) and frees
// the runner, also when "terminate" fails (its code is returned).
RC ScriptRunnerDestroy(HSCRIPTRUNNER runner);

// Entry calls; RC_INVALID_CONTEXT for a script of another kind.
// Hands the results added since the last walk to "processResult"; a final
// walk ends with "terminate" (see ScriptRunnerResultCallback).
RC ScriptRunnerProcessResults(HSCRIPTRUNNER runner, HPARSINGRESULTS results, bool final);
RC ScriptRunnerProcessGrammar(HSCRIPTRUNNER runner, HGRAMMAR grammar);
RC ScriptRunnerProcessByteArray(HSCRIPTRUNNER runner, HBYTEARRAY array);
RC ScriptRunnerProcessByteRange(HSCRIPTRUNNER runner, HBYTEVIEW view, HBYTEARRAY array, const BYTEARRAYRANGE *range);
// Calls "parseBitRange" when defined, else "parseByteRange"; *bitFunction
// tells which one ran. range is in bits. The parse function is deleted from
// a Python engine after the call.
RC ScriptRunnerParseRange(HSCRIPTRUNNER runner, STRUCTURE_ELEMENT *element, const BYTEARRAYRANGE *range,
                          HBYTEVIEW view, HPARSINGRESULTS results, bool *bitFunction);
// Calls "fillBitRange" when defined, else "fillByteRange", with the value,
// the byte array and the result's start and length in bits.
RC ScriptRunnerFillRange(HSCRIPTRUNNER runner, HPARSINGRESULT result, HVALUE value, HBYTEARRAY array);
// Whether the script defines "fillByteRange" or "fillBitRange".
RC ScriptRunnerQueryCanFill(HSCRIPTRUNNER runner, bool *canFill);
// The result callback of a results list: calls "processResult" for a result
// and ends the script (its "terminate") for the closing null result.
RC ScriptRunnerResultCallback(HPARSINGRESULT result, void *runner);
// The runner's engine's values of the last call.
RC ScriptRunnerQueryReturnValues(HSCRIPTRUNNER runner, SCRIPT_RETURN_VALUE_ARRAY **values);

#endif
