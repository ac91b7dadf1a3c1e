// The structure mapper: parses the bytes of a byte array with a grammar into
// a results list.
//
// The running mapper is what the element kinds' read steps receive as
// MAPPING_RUNTIME_DATA. The record is laid out here so that the mapping
// modules and the element kinds share one definition; the element kinds touch
// it only through the queries below and the current-position fields, which
// the script element publishes to its script.
//
// Ownership: the mapper holds a reference to its grammar, byte array, byte
// view, string factory, log source, scratch value and script engines; the
// results list belongs to whoever made it. Queries hand out the fields
// without a new reference.
#ifndef OSTRAVEL_STRUCTUREMAPPER_H
#define OSTRAVEL_STRUCTUREMAPPER_H

#include "array.h"
#include "bytearray.h"
#include "element.h"
#include "gio.h"
#include "koexpeval.h"
#include "kortypes.h"
#include "log.h"
#include "rc.h"
#include "results.h"
#include "scripts.h"
#include "structure.h"
#include "strutil.h"
#include "value.h"

typedef struct _RESULTS *HPARSINGRESULTS;
typedef struct _SCRIPT_ENGINE *HSCRIPTENGINE;
typedef struct _STATE_MACHINE STATE_MACHINE;
typedef struct _RESULT *HPARSINGRESULT;
typedef RC (*FNPROCESS_RESULT)(HPARSINGRESULT result, void *userData);
typedef struct _SCRIPT_RUNNER *HSCRIPTRUNNER;
struct _STRUCTURE_MAPPING_FRAME;

typedef enum _STRUCTURE_MAPPER_ENVIRONMENT {
    STRUCTURE_MAPPER_ENVIRONMENT_MAPPING = 0,    // file window, patch reader
    STRUCTURE_MAPPER_ENVIRONMENT_SCRIPT = 1,     // made by a script
    STRUCTURE_MAPPER_ENVIRONMENT_UNUSED = 2,
    STRUCTURE_MAPPER_ENVIRONMENT_REFERENCE = 3   // nested mapping of a grammar reference
} STRUCTURE_MAPPER_ENVIRONMENT;

// Reports progress in percent; setting *cancel stops the run; non-zero fails it.
typedef RC (*FNPROGRESS)(void *userData, struct _STRUCTURE_MAPPER *mapper, const char *message, double percent,
                         bool *cancel);

// One entry of a variable table, parallel to a list of variable names.
typedef struct _MAPPER_VARIABLE {
    uint8 filledFromResults;
    uint8 found;
    HVALUE value;  // borrowed
} MAPPER_VARIABLE;

// The user data of the variable resolver.
typedef struct _MAPPER_VARIABLE_CONTEXT {
    const DYNAMIC_ARRAY *names;  // HSTRING; null: none
    DYNAMIC_ARRAY *table;        // MAPPER_VARIABLE; null: none
    struct _STRUCTURE_MAPPER *mapper;
} MAPPER_VARIABLE_CONTEXT;

struct _STRUCTURE_MAPPER {
    HGRAMMAR grammar;  // owner "Structure Mapper"
    HBYTEARRAY byteArray;
    HBYTEVIEW byteView;  // every read of the mapping goes through it
    FNEXPEVALRESOLVE resolver;
    HVALUE value;      // receives every StructureMapperEvaluateExpression
    uint64 fileLength; // bytes, at creation
    HSTRINGFACTORY stringFactory;
    HPARSINGRESULTS results;  // not owned
    HLOGSRC logSource;        // may be null
    // Made on first use (StructureMapperQueryScriptEngine), so that a mapping
    // without scripts of a language never waits for that language: Python's
    // engines share one lock, which a script that ignores a stop keeps.
    // Written by the mapping's thread, read by StructureMapperCancel.
    HSCRIPTENGINE luaEngine;
    HSCRIPTENGINE pythonEngine;
    HSCRIPTENGINE binaryTemplateEngine;
    bool enginesOnDemand;  // set by StructureMapperCreate
    uint8 enginesTried;    // bit i: engine i was made or found missing
    int32 engineEnvironment;
    int32 verbose;
    bool cancel;
    STRUCTURE_MAPPER_ENVIRONMENT environment;
    bool memoryBoundReached;      // the run stopped: its results would outgrow the memory bound
    int32 memoryCheckCountdown;   // stop tests until the memory bound is asked again
    // The run stopped: a structure lay deeper than the nesting bound. The
    // bound holds for the whole mapping (a branch cut there would leave its
    // siblings to nest as deep again, without end), so the run ends there,
    // as at the memory bound.
    bool nestingBoundReached;
    // Levels of the mapping around this one (a referenced grammar's nested
    // mapper), which count against the bound too.
    int32 outerLevels;
    HSTRUCTURE currentStructure;
    STRUCTURE_ELEMENT *currentElement;
    int64 currentOffset;         // bits
    int64 currentRemainingSize;  // bits
    ENDIAN_TYPE dynamicEndianness;
    struct _STRUCTURE_MAPPING_FRAME *currentFrame;
    bool extendToEnd;
    STATE_MACHINE *stateMachine;
    FNPROCESS_RESULT resultCallback;
    void *resultCallbackData;
    HSCRIPTRUNNER resultsScriptRunner;
    FNPROGRESS progressCallback;
    void *progressCallbackData;
    int64 progressDueAt;  // bits: a run of repetitions reports progress once past it
    struct _MAPPER_INDEX *index;  // newest result by element and by name (below)
    // The owner and every weak reference, changed atomically: the record goes
    // with the last of them, the mapping's contents with the owner.
    int32 holders;
    bool tornDown;  // StructureMapperDestroy ran; read and written atomically
    // The mapper of the referenced grammar being mapped now (null: none), so
    // that a cancel reaches its script engines too; set and cleared by the
    // mapping's thread under nestedGuard (a flag taken atomically), which a
    // cancel holds while it reaches the nested mapper.
    struct _STRUCTURE_MAPPER *nested;
    bool nestedGuard;
};

// Queries: RC_INVALID_PARAMETER for a null mapper; a null out is ignored.
RC StructureMapperQueryCurrentGrammar(MAPPING_RUNTIME_DATA *mapper, HGRAMMAR *out);
RC StructureMapperQueryCurrentByteArray(MAPPING_RUNTIME_DATA *mapper, HBYTEARRAY *out);
RC StructureMapperQueryCurrentByteView(MAPPING_RUNTIME_DATA *mapper, HBYTEVIEW *out);
RC StructureMapperQueryCurrentLogSrc(MAPPING_RUNTIME_DATA *mapper, HLOGSRC *out);
RC StructureMapperQueryCurrentResults(MAPPING_RUNTIME_DATA *mapper, HPARSINGRESULTS *out);
RC StructureMapperQueryCurrentStringFactory(MAPPING_RUNTIME_DATA *mapper, HSTRINGFACTORY *out);
// The dynamic byte order when set, else the current structure's default.
RC StructureMapperQueryCurrentEndianness(MAPPING_RUNTIME_DATA *mapper, ENDIAN_TYPE *out);
// The engine of a language (Lua 1, Python 3, binary template 4); null for
// others and for an engine that was not created.
RC StructureMapperQueryScriptEngine(MAPPING_RUNTIME_DATA *mapper, SCRIPT_ENGINE_TYPE language, HSCRIPTENGINE *out);
// The engine of a language that a script needs: a missing Lua engine gives
// RC_LUA_NOT_INITIALIZED, a missing Python or binary-template engine
// RC_RUN_PYTHON_SCRIPT, each with a trace line naming the engine. Other
// languages answer null and success.
RC StructureMapperRequireScriptEngine(MAPPING_RUNTIME_DATA *mapper, SCRIPT_ENGINE_TYPE language, HSCRIPTENGINE *out);

// Evaluates expression with the mapper's log source and resolver into the
// mapper's scratch value (mapper->value); names and table may be null.
RC StructureMapperEvaluateExpression(HEXPEVAL expression, const DYNAMIC_ARRAY *names, DYNAMIC_ARRAY *table,
                                     MAPPING_RUNTIME_DATA *mapper, VALUE_TYPE type);

// The runs of the structure mapper and the mapping of one structure and one
// element.
//
// A run maps a structure of the mapper's grammar over the mapper's byte array
// and appends what it finds to a results list. Structures nest (structure
// elements, structure references, floating structures, offset targets): each
// call of StructureMapperMapStructure keeps its state in a frame on its own
// stack and makes it the mapper's current frame while it runs, so that scripts
// and element kinds always see the innermost structure.
//
// Lookups of earlier results by name or by element (length names, "prev.",
// expression variables, repeat-count, size and relative-to elements) go
// through an index kept by the mapper, from each name and element to its
// newest result, so that a mapping takes time in proportion to the file.
//
// Cancellation: StructureMapperCancel (from any thread), or the progress
// callback's cancel flag, stops every loop at its next test and also breaks an
// expression that is still being evaluated. The same tests stop a run whose
// results lists have passed the memory bound; that run ends as a finished one
// with the results found so far.

// Where an offset element points; mapped after the repetition that read it.
typedef struct _OFFSET_TARGET {
    HSTRUCTURE structure;
    STRUCTURE_ELEMENT *element;
    STRUCTURE_ELEMENT *sizeElement;  // may be none
    uint64 offset;                   // bytes from the file start
    uint64 length;                   // bytes
} OFFSET_TARGET;

// The state of one StructureMapperMapStructure call. Positions and sizes are
// bit counts.
typedef struct _STRUCTURE_MAPPING_FRAME {
    HSTRUCTURE structure;
    struct _STRUCTURE_MAPPING_FRAME *previous;  // the enclosing call's frame
    int32 level;
    int64 start;
    int64 consumed;
    int64 size;
    uint64 alignment;       // bytes
    int64 alignmentTotal;
    HSTRING name;
    ORDER_TYPE order;
    HEXPEVAL lengthExpression;
    HSTRING lengthText;
    const char *lengthName;  // the length text without "this."
    int64 length;            // bytes
    int32 lengthOffset;      // bytes
    const DYNAMIC_ARRAY *variableNames;
    DYNAMIC_ARRAY variableTable;  // MAPPER_VARIABLE
    int32 repeatMin;
    int32 repeatMax;    // -1: unlimited
    int32 repeatCount;  // -1: none
    int32 elementCount;
    int32 debug;
    bool verbose;
    bool failed;
    bool canceled;
    bool stop;
    bool elementStop;
    bool noFinalFill;
    int32 iteration;
    bool hasLengthExpression;
    bool lengthKnown;
    bool lengthFixed;
    bool deferredLength;
    int64 maximum;
    int64 iterationConsumption;
    int64 alignmentSkip;
    int32 elementsMatched;
    HPARSINGRESULT openStart;
    uint64 openStartSequence;   // the index's number of the open start
    DYNAMIC_ARRAY offsetTargets;  // OFFSET_TARGET
    int64 elementConsumption;
    int32 elementRepeatMin;
    int32 elementRepeatMax;
    int32 elementRepetitions;
} STRUCTURE_MAPPING_FRAME;

// A byte range of the byte array.
typedef struct _MAPPER_RANGE {
    uint64 start;   // bytes
    uint64 length;  // bytes
} MAPPER_RANGE;

// ---------------------------------------------------------------- life cycle and settings

// A mapper for grammar and byteArray; logSource may be none (messages are
// then dropped). Creates one script engine for each of Lua, Python and binary
// templates; a language whose process-wide environment is not set up gets no
// engine (its element scripts do not run), any other failure fails.
RC StructureMapperCreate(MAPPING_RUNTIME_DATA **out, STRUCTURE_MAPPER_ENVIRONMENT environment, HGRAMMAR grammar,
                         HBYTEARRAY byteArray, HLOGSRC logSource);
RC StructureMapperDestroy(MAPPING_RUNTIME_DATA *mapper);
// A weak reference keeps the mapper's record, not its mapping: once the owner
// destroyed the mapper, StructureMapperQueryIsTornDown answers true and the
// holder may ask nothing else. Safe on any thread.
RC StructureMapperCreateWeakReference(MAPPING_RUNTIME_DATA **out, MAPPING_RUNTIME_DATA *mapper);
RC StructureMapperDestroyWeakReference(MAPPING_RUNTIME_DATA *mapper);
RC StructureMapperQueryIsTornDown(MAPPING_RUNTIME_DATA *mapper, bool *out);
RC StructureMapperSetExtendToEnd(MAPPING_RUNTIME_DATA *mapper, bool extend);
RC StructureMapperSetProgressCallback(MAPPING_RUNTIME_DATA *mapper, FNPROGRESS callback, void *userData);
RC StructureMapperSetDynamicEndianness(MAPPING_RUNTIME_DATA *mapper, ENDIAN_TYPE endianness);
RC StructureMapperQueryDynamicEndianness(MAPPING_RUNTIME_DATA *mapper, ENDIAN_TYPE *out);
// May be called from another thread while a run goes on; reaches the mapper
// of a referenced grammar being mapped, and its own, too.
RC StructureMapperCancel(MAPPING_RUNTIME_DATA *mapper);
// The mapping's thread: names the mapper of a referenced grammar it maps now
// (null once that is done, before the nested mapper goes). A nested mapper
// named while the mapping is cancelled is cancelled at once.
RC StructureMapperSetNested(MAPPING_RUNTIME_DATA *mapper, MAPPING_RUNTIME_DATA *nested);
RC StructureMapperQueryCanceled(MAPPING_RUNTIME_DATA *mapper, bool *out);
// Whether the last run stopped because the results lists would outgrow the
// memory bound (ResultsSetMemoryBound). Such a run stops as a cancelled one
// does and keeps what it found, logs one error and is no failure.
RC StructureMapperQueryMemoryBoundReached(MAPPING_RUNTIME_DATA *mapper, bool *out);
// Byte offset; logged and left unchanged when not below the file length.
RC StructureMapperSetCurrentOffset(MAPPING_RUNTIME_DATA *mapper, int64 offset);
RC StructureMapperSetResultsScript(MAPPING_RUNTIME_DATA *mapper, HSCRIPT script);
RC StructureMapperQueryCurrentStructure(MAPPING_RUNTIME_DATA *mapper, HSTRUCTURE *out);
RC StructureMapperQueryCurrentStructureElement(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT **out);
// Bytes (bits divided by 8 toward zero).
RC StructureMapperQueryCurrentOffset(MAPPING_RUNTIME_DATA *mapper, int64 *out);
RC StructureMapperQueryCurrentRemainingSize(MAPPING_RUNTIME_DATA *mapper, int64 *out);

// ---------------------------------------------------------------- expressions

// The resolver of every evaluation of a mapping; userData is a
// MAPPER_VARIABLE_CONTEXT.
RC StructureMapperResolveVariable(HEXPEVAL expression, HSTRING name, HVALUE value, void *userData, bool *found);
// The newest element or mask result named name (UTF-8, exact); the value is
// borrowed. Not found: *found false, result 0.
RC StructureMapperFindResultValue(MAPPING_RUNTIME_DATA *mapper, const char *name, HVALUE *value, bool *found);

// ---------------------------------------------------------------- runs

// Maps the start structure over the whole byte array. results may be none (a
// temporary list is used). failed: the start structure did not match.
RC StructureMapperProcessFile(MAPPING_RUNTIME_DATA *mapper, HPARSINGRESULTS results, bool *failed, bool *flag);
RC StructureMapperProcessRange(MAPPING_RUNTIME_DATA *mapper, HPARSINGRESULTS results, const MAPPER_RANGE *range,
                               int64 *length, bool *failed, bool *flag);
RC StructureMapperRunStructure(MAPPING_RUNTIME_DATA *mapper, HSTRUCTURE structure, const MAPPER_RANGE *range,
                               int64 *length, bool *failed, bool *flag);
// Maps the file while the results stream to output (1 text, 2 XML).
RC StructureMapperDumpFile(MAPPING_RUNTIME_DATA *mapper, HGIO output, int32 format);
RC StructureMapperProcessGio(STRUCTURE_MAPPER_ENVIRONMENT environment, HGIO input, HGRAMMAR grammar,
                             HPARSINGRESULTS results, HLOGSRC logSource, bool *failed);
RC StructureMapperRunResultsScript(MAPPING_RUNTIME_DATA *mapper, HSCRIPT script);

// For scripts inside a mapping (RC_INVALID_CONTEXT when no structure is being
// mapped, where a frame is needed).
RC StructureMapperProcessStructure(MAPPING_RUNTIME_DATA *mapper, HSTRUCTURE structure, int64 *length, bool *flag1,
                                   bool *canceled, bool *flag2);
RC StructureMapperProcessStructureAtPosition(MAPPING_RUNTIME_DATA *mapper, HSTRUCTURE structure,
                                             const MAPPER_RANGE *range, int64 *length, bool *flag1, bool *canceled,
                                             bool *flag2);
RC StructureMapperProcessElementWithSizeBits(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, int64 size,
                                             int64 *length, bool *failed);
RC StructureMapperProcessElementWithSize(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, int64 size,
                                         int64 *length, bool *failed);

// ---------------------------------------------------------------- one structure, one element

RC StructureMapperMapStructure(MAPPING_RUNTIME_DATA *mapper, HSTRUCTURE structure, HSTRING resultName,
                               bool extendToEnd, bool addSize, int64 start, int64 size, int32 level, int64 *length,
                               bool *matched, bool *canceled, bool *flag);
RC StructureMapperMapElement(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame,
                             STRUCTURE_ELEMENT *element, int64 space);

#endif
