/*
 * Holds the script of a structure element and runs it when the mapper arrives there. An element
 * without its own script uses the one of the nearest script ancestor, so the queries climb the
 * parent chain while the setters touch the element alone and announce the change around it. The
 * read step finds the script in effect, has the mapper supply an engine for its language,
 * publishes the place as globals, runs the main code and turns the outcome into a length in bits.
 * The mapper's current offset is shared with the script and serves as a second way to answer.
 */
#include "elementscript.h"

#include "kogrammar.h"
#include "koscript.h"
#include "structuremapper.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/elementscript";

// Accepts null, so a walk up the parents ends the same way at the top of the chain and at a parent
// of another kind.
static bool IsScript(STRUCTURE_ELEMENT *element) { return element && element->data.type == ELEMENT_SCRIPT; }

// Runs change() between the two announcements. A failing before-announcement keeps the change from
// happening, and a failing change is not followed by the after-announcement.
template <typename Change>
static RC Announced(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE code, Change change)
{
    RC rc = StructureElementNotifyChangeBefore(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if ((rc = change()) != RC_SUCCESS) RC_FAIL(rc);
    rc = StructureElementNotifyChangeAfter(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Setting the handle already held does nothing and announces nothing. A null script removes the
// element's own, after which a parent's applies again.
RC StructureElementScriptSetScript(STRUCTURE_ELEMENT *element, HSCRIPT script)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    HSCRIPT &held = element->data.script.script;
    if (held == script) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT, [&] {
        // The old reference goes first and the field is nulled, so if taking the new reference
        // fails the element is left without a script, not with a released handle.
        if (held && ScriptDestroy(held) != RC_SUCCESS) REPORT_DESTROY("element script", "ScriptDestroy");
        held = nullptr;
        if (script) {
            RC rc = ScriptCreateReference(&held, script);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        return RC_SUCCESS;
    });
}

// The nearest script wins as a whole: language and source come from the same script and are never
// mixed from two levels. The handle is passed out without a new reference.
RC StructureElementScriptQueryScript(STRUCTURE_ELEMENT *element, HSCRIPT *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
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
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.script.script && element->parent;
    return RC_SUCCESS;
}

// Looks at the element's own script, not the inherited one, so a setter on an inheriting element
// never alters the parent's script. The new script then hides the parent's completely, its
// language as well as its source.
static RC EnsureScript(STRUCTURE_ELEMENT *element)
{
    if (element->data.script.script) return RC_SUCCESS;
    RC rc = ScriptCreate(&element->data.script.script);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The type a reading of the saved grammar gives the script: the file
    // names none for an element's script, which reads as Generic.
    rc = ScriptSetType(element->data.script.script, SCRIPT_TYPE_GENERIC);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Writes into the held script object. When that object came in through
// StructureElementScriptSetScript it is shared, and its other holders see the new language too.
RC StructureElementScriptSetLanguage(STRUCTURE_ELEMENT *element, SCRIPT_ENGINE_TYPE language)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT_LANGUAGE, [&] {
        RC rc = EnsureScript(element);
        if (rc == RC_SUCCESS) rc = ScriptSetLanguage(element->data.script.script, language);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    });
}

// Answers 0 when no script is in effect, which the read step takes as "language not set".
RC StructureElementScriptQueryLanguage(STRUCTURE_ELEMENT *element, SCRIPT_ENGINE_TYPE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = (SCRIPT_ENGINE_TYPE)0;
    HSCRIPT script = nullptr;
    StructureElementScriptQueryScript(element, &script);
    if (script) {
        RC rc = ScriptQueryLanguage(script, out);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC StructureElementScriptSetSource(STRUCTURE_ELEMENT *element, HSTRING source)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT_SOURCE, [&] {
        RC rc = EnsureScript(element);
        if (rc == RC_SUCCESS) rc = ScriptSetSource(element->data.script.script, source);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    });
}

RC StructureElementScriptQuerySource(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    HSCRIPT script = nullptr;
    StructureElementScriptQueryScript(element, &script);
    if (script) {
        RC rc = ScriptQuerySource(script, out);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- kind table row

RC StructureElementScriptInitData(STRUCTURE_ELEMENT_TYPE_DATA *, STRUCTURE_ELEMENT *element, bool applyDefaults)
{
    // Without defaults no script is created, so a new element goes on inheriting. With them the
    // setter gives it an own script, set to Lua.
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

// Makes a separate script, unlike the setter, which shares one. The copy is made before the
// destination's script is freed, so a failing copy leaves the destination as it was.
RC StructureElementScriptCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source)
{
    if (!source->script.script) return RC_SUCCESS;
    HSCRIPT copy = nullptr;
    RC rc = ScriptCopy(&copy, source->script.script);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    StructureElementScriptFreeData(destination);
    destination->script.script = copy;
    return RC_SUCCESS;
}

// Compares the scripts stored in the two records; what either element inherits plays no part.
int32 StructureElementScriptCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *)
{
    return ScriptCompare(a->script.script, b->script.script);
}

RC StructureElementScriptConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (data->type == ELEMENT_SCRIPT) return RC_SUCCESS;
    // Freed while the old type is still in place, because data is all the call gets to tell which
    // kind's fields to release.
    RC rc = StructureElementFreeTypeData(data);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    data->type = ELEMENT_SCRIPT;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- read step

// The element's name for messages, in Latin-1; "unnamed" without one.
static const char *NameForMessage(STRUCTURE_ELEMENT *element)
{
    HSTRING name = nullptr;
    const char *text = nullptr;
    size_t size = 0;
    // A name that cannot be had must not stop the message about the script, so each failure falls
    // back to a fixed word.
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name ||
        StringQueryCodepageString(name, STRING_ENCODING_LATIN1, &text, &size) != RC_SUCCESS || !text)
        return "unnamed";
    return text;
}

// Positions come in as bits and the byte globals are rounded down: position 20 gives currentOffset
// 2 and currentOffsetBits 20. The first failing call ends the chain, with the globals before it
// already set.
RC StructureElementScriptPublishPlace(HSCRIPTENGINE engine, STRUCTURE_ELEMENT *element, HSTRUCTURE structure,
                                      int64 position, int64 available)
{
    RC rc = ScriptEngineSetGlobalObject(engine, "currentStructure", "Structure", structure);
    if (rc == RC_SUCCESS) rc = ScriptEngineSetGlobalObject(engine, "currentElement", "StructureElement", element);
    if (rc == RC_SUCCESS) rc = ScriptEngineSetGlobalInteger(engine, nullptr, "currentOffset", position / 8);
    if (rc == RC_SUCCESS) rc = ScriptEngineSetGlobalInteger(engine, nullptr, "currentOffsetBits", position);
    if (rc == RC_SUCCESS) rc = ScriptEngineSetGlobalInteger(engine, nullptr, "remainingSize", available / 8);
    if (rc == RC_SUCCESS) rc = ScriptEngineSetGlobalInteger(engine, nullptr, "remainingSizeBits", available);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Loads and runs the main code with the grammar's announcements suspended
// on this thread: what the script changes meanwhile is not announced, also
// when it fails, while other threads' announcements are delivered as ever.
static RC RunMainCode(HSCRIPTENGINE engine, HSCRIPT script, HGRAMMAR grammar)
{
    // Loaded before the announcements are suspended, so a script that fails to load leaves nothing
    // to resume.
    RC rc = ScriptEngineLoadScript(engine, script);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (grammar && (rc = GrammarDisableChangeCallback(grammar)) != RC_SUCCESS) RC_FAIL(rc);
    rc = ScriptEngineRunScript(engine);
    // Resumed whether or not the run succeeded. The run's own error takes precedence over one from
    // resuming.
    RC resumed = grammar ? GrammarEnableChangeCallback(grammar, false) : RC_SUCCESS;
    if (rc == RC_SUCCESS) rc = resumed;
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementScriptReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present)
{
    if (!mapper || !element || !value || !length || !failed) RC_FAIL(RC_INVALID_PARAMETER);
    bool disabled = false;
    HSCRIPT script = nullptr;
    SCRIPT_ENGINE_TYPE language = (SCRIPT_ENGINE_TYPE)0;
    HSTRING source = nullptr;
    // The disabled state does not keep the script from running; it only decides the present flag
    // at the end.
    RC rc = StructureElementQueryDisabled(element, &disabled);
    if (rc == RC_SUCCESS) rc = StructureElementScriptQueryScript(element, &script);
    if (rc == RC_SUCCESS && script) rc = ScriptQueryLanguage(script, &language);
    if (rc == RC_SUCCESS && script) rc = ScriptQuerySource(script, &source);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    bool runnable = language != 0 && !StringIsEmpty(source);
    bool answerFailed = false;
    LOG_POS where = {(int64)position, LOG_POS_BIT_OFFSET, 0, 0};
    // Nothing to run is the element's failure, not the call's: it is logged if there is a log, and
    // the answer is failed with length 0.
    if (!runnable) {
        const char *name = NameForMessage(element);
        if (mapper->logSource &&
            (rc = language == 0 ? LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "SCR", 2000,
                                                SEVERITY_ERROR, "Scripting language of element '%s' not set", name)
                                : LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "SCR", 2000,
                                                SEVERITY_ERROR, "Script of element '%s' not set", name)) !=
                RC_SUCCESS)
            RC_FAIL(rc);
        answerFailed = true;
    }
    HSCRIPTENGINE engine = nullptr;
    // Asked for even when the source is empty, so a missing engine is an error in that case too.
    if ((rc = StructureMapperRequireScriptEngine(mapper, language, &engine)) != RC_SUCCESS) RC_FAIL(rc);
    SCRIPT_RETURN_VALUE_ARRAY *returned = nullptr;
    if (runnable) {
        if (!engine) RC_FAIL(RC_INVALID_CONTEXT);  // a language no engine serves
        HSTRUCTURE structure = nullptr;
        if ((rc = StructureElementQueryEnclosingStructure(element, &structure)) != RC_SUCCESS) RC_FAIL(rc);
        // The offset has to be set before the run, since the distance the script moves it from
        // position may become the answer.
        mapper->currentStructure = structure;
        mapper->currentElement = element;
        mapper->currentOffset = (int64)position;
        mapper->currentRemainingSize = (int64)available;
        if ((rc = StructureElementScriptPublishPlace(engine, element, structure, (int64)position, (int64)available)) != RC_SUCCESS ||
            (rc = RunMainCode(engine, script, mapper->grammar)) != RC_SUCCESS ||
            (rc = ScriptEngineQueryReturnValues(engine, &returned)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // The first returned value answers: a boolean says whether the element
    // failed, a number how many bytes it covers.
    int64 bits = 0;
    RC answerCode = RC_SUCCESS;
    if (returned && returned->count > 0) {
        HVALUE first = ((HVALUE *)returned->data)[0];
        VALUE_TYPE type = VALUE_NONE;
        uint64 number = 0;
        answerCode = ValueQueryType(first, &type);
        // True means failed. A boolean leaves the length at 0 either way.
        if (answerCode == RC_SUCCESS && type == VALUE_BOOLEAN) {
            answerCode = ValueQueryBoolean(first, &answerFailed);
        } else if (answerCode == RC_SUCCESS &&
                   (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_FLOAT)) {
            answerCode = ValueQueryNumberUnsigned(first, &number);
            // A binary template answers in bits, every other script in bytes.
            // Beyond what fits in bits it exceeds any size anyway.
            const uint64 perUnit = language == SCRIPT_ENGINE_BINARY_TEMPLATE ? 1 : 8;
            // A returned 5 gives 40 bits from a Lua script and 5 bits from a binary template.
            // Comparing with the quotient first keeps the product from overflowing; the saturated
            // value is cut to the available size below.
            bits = number > (uint64)INT64_MAX / perUnit ? INT64_MAX : (int64)(number * perUnit);
        }
        // The failure is kept until the outputs are filled, and returned last.
        if (answerCode != RC_SUCCESS) {
            REPORT_RC(answerCode);
            bits = 0;
        }
    }
    // A script that answers nothing (Python main code cannot return) covers
    // the bytes it moved the mapper past: currentMapper.setCurrentOffset.
    bool answered = returned && returned->count > 0;
    // Offsets are in bits here: a start at 80 and an end at 112 cover 32 bits. An offset moved
    // backwards covers nothing.
    if (runnable && !answered && answerCode == RC_SUCCESS && mapper->currentOffset > (int64)position)
        bits = mapper->currentOffset - (int64)position;
    if (bits > (int64)available) {
        if (mapper->logSource &&
            (rc = LogSrcMessage(mapper->logSource, 0, &where, "SCR", 2000, SEVERITY_ERROR,
                                "Scripting element returned length '%lld' bits but only %lld bits available",
                                (long long)bits, (long long)available)) != RC_SUCCESS)
            RC_FAIL(rc);
        bits = (int64)available;
    }
    *value = nullptr;
    *length = bits;
    *failed = answerFailed;
    if (present) *present = !disabled;
    if (answerCode != RC_SUCCESS) RC_FAIL(answerCode);
    return RC_SUCCESS;
}
