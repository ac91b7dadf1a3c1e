#include "structuremapper.h"

#include "structure.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/structuremapper";

#define CHECK_MAPPER(mapper)                    \
    do {                                        \
        if (!(mapper)) {                        \
            REPORT_RC(RC_INVALID_PARAMETER);    \
            return RC_INVALID_PARAMETER;        \
        }                                       \
    } while (0)

RC StructureMapperQueryCurrentGrammar(MAPPING_RUNTIME_DATA *mapper, HGRAMMAR *out)
{
    CHECK_MAPPER(mapper);
    if (out)
        *out = mapper->grammar;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentByteArray(MAPPING_RUNTIME_DATA *mapper, HBYTEARRAY *out)
{
    CHECK_MAPPER(mapper);
    if (out)
        *out = mapper->byteArray;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentByteView(MAPPING_RUNTIME_DATA *mapper, HBYTEVIEW *out)
{
    CHECK_MAPPER(mapper);
    if (out)
        *out = mapper->byteView;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentLogSrc(MAPPING_RUNTIME_DATA *mapper, HLOGSRC *out)
{
    CHECK_MAPPER(mapper);
    if (out)
        *out = mapper->logSource;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentResults(MAPPING_RUNTIME_DATA *mapper, HPARSINGRESULTS *out)
{
    CHECK_MAPPER(mapper);
    if (out)
        *out = mapper->results;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentStringFactory(MAPPING_RUNTIME_DATA *mapper, HSTRINGFACTORY *out)
{
    CHECK_MAPPER(mapper);
    if (out)
        *out = mapper->stringFactory;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentEndianness(MAPPING_RUNTIME_DATA *mapper, ENDIAN_TYPE *out)
{
    CHECK_MAPPER(mapper);
    if (!out) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (mapper->dynamicEndianness != ENDIAN_TYPE_UNDEFINED) {
        *out = mapper->dynamicEndianness;
        return RC_SUCCESS;
    }
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    if (mapper->currentStructure) {
        RC rc = StructureQueryDefaultEndianness(mapper->currentStructure, &endianness);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return rc;
        }
    }
    *out = endianness;
    return RC_SUCCESS;
}

RC StructureMapperQueryScriptEngine(MAPPING_RUNTIME_DATA *mapper, SCRIPT_ENGINE_TYPE language, HSCRIPTENGINE *out)
{
    CHECK_MAPPER(mapper);
    HSCRIPTENGINE engine = nullptr;
    switch ((int)language) {
    case 1: engine = mapper->luaEngine; break;
    case 3: engine = mapper->pythonEngine; break;
    case 4: engine = mapper->binaryTemplateEngine; break;
    default: break;
    }
    if (out)
        *out = engine;
    return RC_SUCCESS;
}

RC StructureMapperRequireScriptEngine(MAPPING_RUNTIME_DATA *mapper, SCRIPT_ENGINE_TYPE language, HSCRIPTENGINE *out)
{
    HSCRIPTENGINE engine = nullptr;
    RC rc = StructureMapperQueryScriptEngine(mapper, language, &engine);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return rc;
    }
    if (!engine && (language == SCRIPT_ENGINE_LUA || language == SCRIPT_ENGINE_PYTHON ||
                    language == SCRIPT_ENGINE_BINARY_TEMPLATE)) {
        // The code says which language cannot run.
        const char *missing = language == SCRIPT_ENGINE_LUA      ? "Lua script engine not initialized"
                              : language == SCRIPT_ENGINE_PYTHON ? "Python script engine not initialized"
                                                                 : "Binary template engine not initialized";
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "%s", missing);
        rc = language == SCRIPT_ENGINE_LUA ? RC_LUA_NOT_INITIALIZED : RC_RUN_PYTHON_SCRIPT;
        REPORT_RC(rc);
        return rc;
    }
    if (out)
        *out = engine;
    return RC_SUCCESS;
}

static bool StructureMapperBreaker(void *userData)
{
    return __atomic_load_n(&((MAPPING_RUNTIME_DATA *)userData)->cancel, __ATOMIC_RELAXED);
}

RC StructureMapperEvaluateExpression(HEXPEVAL expression, const DYNAMIC_ARRAY *names, DYNAMIC_ARRAY *table,
                                     MAPPING_RUNTIME_DATA *mapper, VALUE_TYPE type)
{
    CHECK_MAPPER(mapper);
    MAPPER_VARIABLE_CONTEXT context = {names, table, mapper};
    // A cancelled mapping also breaks an evaluation that would not end.
    RC rc = ExpEvalEvaluateWithBreaker(expression, mapper->logSource, mapper->resolver, &context, mapper->value, type,
                                       StructureMapperBreaker, mapper);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return rc;
    }
    return RC_SUCCESS;
}
