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
#include "koexpeval.h"
#include "kortypes.h"
#include "log.h"
#include "rc.h"
#include "scripts.h"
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
    HSCRIPTENGINE luaEngine;
    HSCRIPTENGINE pythonEngine;
    HSCRIPTENGINE binaryTemplateEngine;
    int32 verbose;
    bool cancel;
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
    struct _MAPPER_INDEX *index;  // newest result by element and by name (structuremapping.cpp)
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

#endif
