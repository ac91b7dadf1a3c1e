#include "elementscript.h"

#include "structuremapper.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/elementscript";

#define FAIL(rc)         \
    do {                 \
        REPORT_RC(rc);   \
        return (rc);     \
    } while (0)

static bool IsScript(STRUCTURE_ELEMENT *element) { return element && element->data.type == ELEMENT_SCRIPT; }

template <typename Change>
static RC Announced(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE code, Change change)
{
    RC rc = StructureElementNotifyChangeBefore(element, code);
    if (rc != RC_SUCCESS) FAIL(rc);
    if ((rc = change()) != RC_SUCCESS) FAIL(rc);
    rc = StructureElementNotifyChangeAfter(element, code);
    if (rc != RC_SUCCESS) FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementScriptSetScript(STRUCTURE_ELEMENT *element, HSCRIPT script)
{
    if (!element) FAIL(RC_INVALID_PARAMETER);
    HSCRIPT &held = element->data.script.script;
    if (held == script) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT, [&] {
        if (held && ScriptDestroy(held) != RC_SUCCESS) REPORT_DESTROY("element script", "ScriptDestroy");
        held = nullptr;
        if (script) {
            RC rc = ScriptCreateReference(&held, script);
            if (rc != RC_SUCCESS) FAIL(rc);
        }
        return RC_SUCCESS;
    });
}

RC StructureElementScriptQueryScript(STRUCTURE_ELEMENT *element, HSCRIPT *out)
{
    if (!out) FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (; IsScript(element); element = element->parent) {
        if (element->data.script.script) {
            *out = element->data.script.script;
            break;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementScriptQueryScriptDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.script.script && element->parent;
    return RC_SUCCESS;
}

static RC EnsureScript(STRUCTURE_ELEMENT *element)
{
    if (element->data.script.script) return RC_SUCCESS;
    RC rc = ScriptCreate(&element->data.script.script);
    if (rc != RC_SUCCESS) FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementScriptSetLanguage(STRUCTURE_ELEMENT *element, SCRIPT_ENGINE_TYPE language)
{
    if (!element) FAIL(RC_INVALID_PARAMETER);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT_LANGUAGE, [&] {
        RC rc = EnsureScript(element);
        if (rc == RC_SUCCESS) rc = ScriptSetLanguage(element->data.script.script, language);
        if (rc != RC_SUCCESS) FAIL(rc);
        return RC_SUCCESS;
    });
}

RC StructureElementScriptQueryLanguage(STRUCTURE_ELEMENT *element, SCRIPT_ENGINE_TYPE *out)
{
    if (!out) FAIL(RC_INVALID_PARAMETER);
    *out = (SCRIPT_ENGINE_TYPE)0;
    HSCRIPT script = nullptr;
    StructureElementScriptQueryScript(element, &script);
    if (script) {
        RC rc = ScriptQueryLanguage(script, out);
        if (rc != RC_SUCCESS) FAIL(rc);
    }
    return RC_SUCCESS;
}

RC StructureElementScriptSetSource(STRUCTURE_ELEMENT *element, HSTRING source)
{
    if (!element) FAIL(RC_INVALID_PARAMETER);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT_SOURCE, [&] {
        RC rc = EnsureScript(element);
        if (rc == RC_SUCCESS) rc = ScriptSetSource(element->data.script.script, source);
        if (rc != RC_SUCCESS) FAIL(rc);
        return RC_SUCCESS;
    });
}

RC StructureElementScriptQuerySource(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    if (!out) FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    HSCRIPT script = nullptr;
    StructureElementScriptQueryScript(element, &script);
    if (script) {
        RC rc = ScriptQuerySource(script, out);
        if (rc != RC_SUCCESS) FAIL(rc);
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- kind table row

RC StructureElementScriptInitData(STRUCTURE_ELEMENT_TYPE_DATA *, STRUCTURE_ELEMENT *element, bool applyDefaults)
{
    if (!applyDefaults) return RC_SUCCESS;
    return StructureElementScriptSetLanguage(element, SCRIPT_ENGINE_LUA);
}

RC StructureElementScriptFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (data->script.script && ScriptDestroy(data->script.script) != RC_SUCCESS)
        REPORT_DESTROY("element script", "ScriptDestroy");
    data->script.script = nullptr;
    return RC_SUCCESS;
}

RC StructureElementScriptCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source)
{
    if (!source->script.script) return RC_SUCCESS;
    HSCRIPT copy = nullptr;
    RC rc = ScriptCopy(&copy, source->script.script);
    if (rc != RC_SUCCESS) FAIL(rc);
    StructureElementScriptFreeData(destination);
    destination->script.script = copy;
    return RC_SUCCESS;
}

int32 StructureElementScriptCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *)
{
    return ScriptCompare(a->script.script, b->script.script);
}

RC StructureElementScriptConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (data->type == ELEMENT_SCRIPT) return RC_SUCCESS;
    RC rc = StructureElementFreeTypeData(data);
    if (rc != RC_SUCCESS) FAIL(rc);
    data->type = ELEMENT_SCRIPT;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- read step

RC StructureElementScriptReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present)
{
    if (!mapper || !element || !value || !length || !failed) FAIL(RC_INVALID_PARAMETER);
    (void)available;
    bool disabled = false;
    HSCRIPT script = nullptr;
    SCRIPT_ENGINE_TYPE language = (SCRIPT_ENGINE_TYPE)0;
    HSTRING source = nullptr;
    RC rc = StructureElementQueryDisabled(element, &disabled);
    if (rc == RC_SUCCESS) rc = StructureElementScriptQueryScript(element, &script);
    if (rc == RC_SUCCESS && script) rc = ScriptQueryLanguage(script, &language);
    if (rc == RC_SUCCESS && script) rc = ScriptQuerySource(script, &source);
    if (rc != RC_SUCCESS) FAIL(rc);
    bool runnable = language != 0 && !StringIsEmpty(source);
    if (!runnable) {
        HSTRING name = nullptr;
        const char *text = nullptr;
        size_t size = 0;
        if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name ||
            StringQueryCodepageString(name, STRING_ENCODING_LATIN1, &text, &size) != RC_SUCCESS || !text)
            text = "unnamed";
        LOG_POS where = {(int64)position, LOG_POS_BIT_OFFSET, 0, 0};
        if (mapper->logSource &&
            (rc = language == 0 ? LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "SCR", 2000,
                                                SEVERITY_ERROR, "Scripting language of element '%s' not set", text)
                                : LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "SCR", 2000,
                                                SEVERITY_ERROR, "Script of element '%s' not set", text)) !=
                RC_SUCCESS)
            FAIL(rc);
    }
    HSCRIPTENGINE engine = nullptr;
    if ((rc = StructureMapperQueryScriptEngine(mapper, language, &engine)) != RC_SUCCESS) FAIL(rc);
    if (!engine && (language == 1 || language == 3 || language == 4)) {
        // The code names the language whose engine is missing.
        static const char *const missing[] = {"", "Lua script engine not initialized", "",
                                              "Python script engine not initialized",
                                              "Binary template engine not initialized"};
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "%s", missing[language]);
        return language == 1 ? RC_LUA_NOT_INITIALIZED : RC_RUN_PYTHON_SCRIPT;
    }
    if (runnable) {
        // Publishing globals and running the main code need the script engines.
        FAIL(RC_NOT_IMPLEMENTED);
    }
    *value = nullptr;
    *length = 0;
    *failed = true;
    if (present) *present = !disabled;
    return RC_SUCCESS;
}
