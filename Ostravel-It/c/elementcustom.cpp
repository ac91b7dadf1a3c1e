/*
 * Lets a script decide how many bits an element covers. An element holds a script, or the text of
 * a reference that could not be resolved, and one without either looks to the custom elements
 * above it. A read first settles the length, then finds the script, checks that it can run, and
 * runs it on the mapper's engine for that language; the numbers the script returns become the
 * length in bits. The value itself stays null, since the runner is handed the mapper's results to
 * work with. Changes to the script or the reference are framed by the before and after
 * notifications.
 */
#include "elementcustom.h"

#include "elementscript.h"
#include "scriptrunner.h"
#include "structuremapper.h"

#include <stdint.h>
#include <stdio.h>

static const char TRACE_MODULE[] = "Ostravel-It/c/elementcustom";

// The most a read answers, far beyond any file and far from overflowing.
static const long long MAX_ANSWERED_BITS = INT64_MAX / 4;

// The element is handed out only when it is complete: if its script cannot be set, it is destroyed
// and out is left untouched.
RC StructureElementCustomCreate(STRUCTURE_ELEMENT **out, HSTRING name, HSCRIPT script)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *element = nullptr;
    RC rc = StructureElementCreate(&element, ELEMENT_CUSTOM, name, true);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if ((rc = StructureElementCustomSetScript(element, script)) != RC_SUCCESS) {
        StructureElementDestroy(element);
        RC_FAIL(rc);
    }
    *out = element;
    return RC_SUCCESS;
}

// Releases an unresolved reference and clears its slot.
static void DropUnresolved(HSTRING &held)
{
    // The slot is taken by reference, so clearing it here also clears the member of the element
    // and no stale handle stays behind.
    if (held && StringDestroy(held) != RC_SUCCESS) REPORT_DESTROY("unresolved script", "StringDestroy");
    held = nullptr;
}

// Setting the script already held returns at once, with no notification and with an unresolved
// reference left as it is. Otherwise the old script is released and a reference of the element's
// own to the new one is taken, so the caller keeps its own handle.
RC StructureElementCustomSetScript(STRUCTURE_ELEMENT *element, HSCRIPT script)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    HSCRIPT &held = element->data.custom.script;
    if (held == script) return RC_SUCCESS;
    RC rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (held && ScriptDestroy(held) != RC_SUCCESS) REPORT_DESTROY("custom script", "ScriptDestroy");
    held = nullptr;
    if (script && (rc = ScriptCreateReference(&held, script)) != RC_SUCCESS) RC_FAIL(rc);
    // A real script replaces the reference that stood in for it. Clearing the script with null
    // leaves the reference alone.
    if (script) DropUnresolved(element->data.custom.unresolvedScript);
    rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// The first custom element of the parent chain that holds a script, or with
// references, a script or an unresolved reference; null when none does.
static STRUCTURE_ELEMENT *FirstHolding(STRUCTURE_ELEMENT *element, bool references)
{
    // A parent of another kind ends the walk, because data.custom has a meaning only in custom
    // elements. A null element gives null without entering the loop.
    for (; element && element->data.type == ELEMENT_CUSTOM; element = element->parent)
        if (element->data.custom.script || (references && element->data.custom.unresolvedScript)) return element;
    return nullptr;
}

// Hands out the held handle itself without adding a reference, so the caller must not destroy it.
// Finding no script is a success with null.
RC StructureElementCustomQueryScript(STRUCTURE_ELEMENT *element, HSCRIPT *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *holder = FirstHolding(element, false);
    *out = holder ? holder->data.custom.script : nullptr;
    return RC_SUCCESS;
}

// Looks only at the element's own slot and at whether there is a parent. True does not promise
// that a script is found up there; StructureElementCustomQueryScript may still answer null.
RC StructureElementCustomQueryScriptDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.custom.script && element->parent;
    return RC_SUCCESS;
}

// A null reference clears the slot, while an empty text is kept as a reference, which
// CheckRunnable reports with a message of its own. The element's script is not touched.
RC StructureElementCustomSetUnresolvedScript(STRUCTURE_ELEMENT *element, const char *reference)
{
    if (!element || element->data.type != ELEMENT_CUSTOM) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRING text = nullptr;
    RC rc = RC_SUCCESS;
    // The text is made before the first notification, so a failure here leaves the element
    // unchanged and its observers undisturbed.
    if (reference && (rc = StringCreateFromUtf8String(&text, nullptr, reference)) != RC_SUCCESS) RC_FAIL(rc);
    if ((rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT)) != RC_SUCCESS) {
        if (text) StringDestroy(text);
        RC_FAIL(rc);
    }
    DropUnresolved(element->data.custom.unresolvedScript);
    element->data.custom.unresolvedScript = text;
    rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// The nearest custom element that holds anything decides. If that one has a script, the answer is
// null, even when an element further up holds a reference. As with the script, the handle is lent,
// not given.
RC StructureElementCustomQueryUnresolvedScript(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *holder = FirstHolding(element, true);
    *out = holder && !holder->data.custom.script ? holder->data.custom.unresolvedScript : nullptr;
    return RC_SUCCESS;
}

// Releases the script, both forms of the length and the unresolved reference, and clears each slot
// so that a repeated call does nothing.
RC StructureElementCustomFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    ELEMENT_CUSTOM_DATA *custom = &data->custom;
    if (custom->script && ScriptDestroy(custom->script) != RC_SUCCESS)
        REPORT_DESTROY("custom script", "ScriptDestroy");
    custom->script = nullptr;
    if (custom->length.expression && StringDestroy(custom->length.expression) != RC_SUCCESS)
        REPORT_DESTROY("custom length text", "StringDestroy");
    custom->length.expression = nullptr;
    if (custom->length.parsed && ExpEvalDestroy(custom->length.parsed) != RC_SUCCESS)
        REPORT_DESTROY("custom length expression", "ExpEvalDestroy");
    custom->length.parsed = nullptr;
    DropUnresolved(custom->unresolvedScript);
    return RC_SUCCESS;
}

// The script is duplicated with ScriptCopy, while the unresolved reference is shared by taking
// another reference to the same string. Each new handle is obtained before the old one of the
// destination is released, so a failure does not leave a slot with a destroyed handle.
RC StructureElementCustomCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source)
{
    if (source->custom.script) {
        HSCRIPT copy = nullptr;
        RC rc = ScriptCopy(&copy, source->custom.script);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (destination->custom.script && ScriptDestroy(destination->custom.script) != RC_SUCCESS)
            REPORT_DESTROY("custom script", "ScriptDestroy");
        destination->custom.script = copy;
    }
    HSTRING reference = nullptr;
    if (source->custom.unresolvedScript) {
        RC rc = StringCreateReference(&reference, source->custom.unresolvedScript);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        DropUnresolved(destination->custom.unresolvedScript);
        destination->custom.unresolvedScript = reference;
    }
    return LengthDataCopy(&destination->custom.length, &source->custom.length);
}

// When a has no script of its own there is nothing to compare, and the answer is 0 whatever b
// holds.
int32 StructureElementCustomCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *)
{
    return a->custom.script ? ScriptCompare(a->custom.script, b->custom.script) : 0;
}

// Tells whether the script can fill the element, which only a run of the script can answer, so the
// result is cached in the data beside the script's modification time. Only a script held in this
// data counts, not one found through a parent; without one the answer is false.
RC StructureElementCustomQueryEditableData(const STRUCTURE_ELEMENT_TYPE_DATA *data, HLOGSRC logSource, bool *editable)
{
    if (!data || !editable) RC_FAIL(RC_INVALID_PARAMETER);
    if (!data->custom.script) {
        *editable = false;
        return RC_SUCCESS;
    }
    int64 modified = 0;
    RC rc = ScriptQueryModificationTime(data->custom.script, &modified);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // A scriptRevision of 0 means that nothing is cached yet. With 100 stored, a script modified
    // at 100 reuses the answer and one modified at 101 is asked again. A script whose time is 0 is
    // asked on each call.
    if (data->custom.scriptRevision && data->custom.scriptRevision >= modified) {
        *editable = data->custom.editable;
        return RC_SUCCESS;
    }
    // Asking runs the script on an engine of its own; the answer is kept
    // until the script changes in a later second.
    HSCRIPTRUNNER runner = nullptr;
    bool canFill = false;
    rc = ScriptRunnerCreate(&runner, data->custom.script, logSource, nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = ScriptRunnerQueryCanFill(runner, &canFill);
    // The runner is released before the result of the query is checked, so a failed query does not
    // leak it.
    if (ScriptRunnerDestroy(runner) != RC_SUCCESS) REPORT_DESTROY("custom element runner", "ScriptRunnerDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The data comes in as const, but the cache lives inside it, so the two cache members are
    // written through a cast. They are stored only after a successful query, which keeps a failure
    // from being remembered as an answer.
    ELEMENT_CUSTOM_DATA *cache = const_cast<ELEMENT_CUSTOM_DATA *>(&data->custom);
    cache->editable = canFill;
    cache->scriptRevision = modified;
    *editable = canFill;
    return RC_SUCCESS;
}

// RC_SUCCESS when the element has a data-type script in effect with a
// language and a source. Otherwise the mapping's log says which script the
// element misses (the one it names, or the reference it was read with), once
// per read, and the read fails: RC_INVALID_CONTEXT for a script of another
// kind, else RC_INVALID_PARAMETER.
static RC CheckRunnable(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, HSCRIPT script, const char *name,
                        const LOG_POS *where)
{
    // Each format takes the element's name, then the script's or the reference.
    const char *format = nullptr;
    const char *named = nullptr;
    // Declared at this level because named may point to it until the message is logged. The
    // longest text, "id:4294967295" for a 32-bit unsigned, fits easily.
    char byId[32];
    RC rc = RC_SUCCESS, failure = RC_INVALID_PARAMETER;
    // Without a script, the message depends on the reference: none at all, an empty one, or a name
    // that could not be resolved.
    if (!script) {
        HSTRING reference = nullptr;
        if ((rc = StructureElementCustomQueryUnresolvedScript(element, &reference)) != RC_SUCCESS) RC_FAIL(rc);
        named = reference ? StringGetUTF8String(reference) : nullptr;
        format = !reference          ? "The custom element '%s' has no script"
                 : !named || !*named ? "The custom element '%s' names no script (its script reference is empty)"
                                     : "The custom element '%s' names the script '%s', which the grammar does not hold";
    } else {
        SCRIPT_ENGINE_TYPE language = (SCRIPT_ENGINE_TYPE)0;
        SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
        HSTRING source = nullptr, scriptName = nullptr;
        UNIQUE_ID id = 0;
        // Starts as true so that a script with a null source, for which the query is skipped,
        // counts as empty.
        bool empty = true;
        if ((rc = ScriptQueryLanguage(script, &language)) != RC_SUCCESS ||
            (rc = ScriptQueryType(script, &type)) != RC_SUCCESS ||
            (rc = ScriptQuerySource(script, &source)) != RC_SUCCESS ||
            (source && (rc = StringQueryIsEmpty(source, &empty)) != RC_SUCCESS) ||
            (rc = ScriptQueryName(script, &scriptName)) != RC_SUCCESS || (rc = ScriptQueryId(script, &id)) != RC_SUCCESS)
            RC_FAIL(rc);
        if ((int)language != 0 && !empty && type == SCRIPT_TYPE_DATA_TYPE) return RC_SUCCESS;
        // A script without a name is named by its id, as the file refers to it.
        named = scriptName ? StringGetUTF8String(scriptName) : nullptr;
        if (!named || !*named) {
            snprintf(byId, sizeof byId, "id:%u", (unsigned)id);
            named = byId;
        }
        // The first thing missing wins: a script with neither language nor source is reported for
        // its language only, and its kind is named only when both others are there.
        format = (int)language == 0 ? "The custom element '%s' runs the script '%s', which has no language"
                 : empty            ? "The custom element '%s' runs the script '%s', which has no source"
                                    : "The custom element '%s' runs the script '%s', which is no data-type script";
        // The runner refuses a script of another kind so.
        if ((int)language != 0 && !empty) failure = RC_INVALID_CONTEXT;
    }
    // Without a log source the read still fails, just without a message. If logging itself fails,
    // that error is returned in place of the one chosen above.
    if (mapper->logSource &&
        (rc = LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, where, "CST", 1, SEVERITY_ERROR, format, name,
                            named ? named : "")) != RC_SUCCESS)
        RC_FAIL(rc);
    RC_FAIL(failure);
}

// The length set on the element limits what the script may see; what the script returns decides
// what the element covers. Length checks come first, so an element whose length does not fit fails
// without its script being looked up or run.
RC StructureElementCustomReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present)
{
    if (!mapper || !element || !value || !length || !failed) RC_FAIL(RC_INVALID_PARAMETER);
    bool disabled = false;
    const LENGTH_DATA *record = nullptr;
    RC rc = StructureElementQueryDisabled(element, &disabled);
    if (rc == RC_SUCCESS) rc = StructureElementQueryLengthData(element, &record, true);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    int64 number = record->number;
    if (record->parsed) {
        // The result arrives in mapper->value and must be read before the script runs on the same
        // mapper.
        if ((rc = StructureMapperEvaluateExpression(record->parsed, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED)) !=
                RC_SUCCESS ||
            (rc = ValueQueryNumberSigned(mapper->value, &number)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // Unlimited hands the script all available bits and lets it answer.
    int64 bits = 0;
    if (number == UNLIMITED_LENGTH) bits = 0;
    else if (record->unit == LENGTH_UNIT_BITS) bits = number;
    else if (__builtin_mul_overflow(number, (int64)8, &bits)) bits = number < 0 ? INT64_MIN : INT64_MAX;
    LOG_POS where = {(int64)position, LOG_POS_BIT_OFFSET, 0, 0};
    HSTRING name = nullptr;
    const char *text = nullptr;
    // The name serves only the log messages, so a failure to get it is replaced by an empty text
    // and does not fail the read.
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name ||
        StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
        text = "";
    if (bits < 0) {
        // A negative length would make the mapper move backwards.
        if (mapper->logSource)
            LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "CST", 1, SEVERITY_ERROR,
                          "Negative length '%lld' of element '%s'", (long long)number, text);
        // Unlike a binary element, which only marks itself as failed, a custom element ends the
        // read with an error here. The result of logging is ignored because the read fails either
        // way.
        RC_FAIL(RC_OUT_OF_RANGE);
    }
    // An element at the very end of the data fails here too, so a script is not started with
    // nothing to parse.
    if (bits > (int64)available || available == 0) {
        if (mapper->logSource &&
            (rc = LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "CST", 1, SEVERITY_DEBUG,
                                "Length '%lld' bits for element '%s' exceeds remaining size of '%lld' bits",
                                (long long)bits, text, (long long)available)) != RC_SUCCESS)
            RC_FAIL(rc);
        *value = nullptr;
        *length = bits;
        *failed = true;
        if (present) *present = !disabled;
        return RC_SUCCESS;
    }
    HSCRIPT script = nullptr;
    SCRIPT_ENGINE_TYPE language = (SCRIPT_ENGINE_TYPE)0;
    HSCRIPTENGINE engine = nullptr;
    if ((rc = StructureElementCustomQueryScript(element, &script)) != RC_SUCCESS) RC_FAIL(rc);
    // Returned as it is, because CheckRunnable has already passed the error through RC_FAIL and
    // logged the reason.
    if ((rc = CheckRunnable(mapper, element, script, text, &where)) != RC_SUCCESS) return rc;
    if ((rc = ScriptQueryLanguage(script, &language)) != RC_SUCCESS ||
        (rc = StructureMapperRequireScriptEngine(mapper, language, &engine)) != RC_SUCCESS)
        RC_FAIL(rc);
    // Position and length are in bits. When bits is 0 the script gets everything available: with
    // 800 bits left and an unlimited length the range is 800 long, with a length of 10 bytes it is
    // 80.
    BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)(bits > 0 ? bits : (int64)available)};
    // A binary template is parsed by its main code, from where its element
    // stands, which the bridge reads from these globals (as a script
    // element's template does); it answers in bits.
    const bool binaryTemplate = language == SCRIPT_ENGINE_BINARY_TEMPLATE;
    // This must happen before the runner is created, because creating it already runs the main
    // code, and that is where a template does its parsing.
    if (binaryTemplate) {
        HSTRUCTURE structure = nullptr;
        if ((rc = StructureElementQueryEnclosingStructure(element, &structure)) != RC_SUCCESS ||
            (rc = StructureElementScriptPublishPlace(engine, element, structure, (int64)range.position,
                                                     (int64)range.length)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // The runner runs the main code and "init" on the mapper's engine, and
    // "terminate" when it is released: once per read.
    HSCRIPTRUNNER runner = nullptr;
    rc = ScriptRunnerCreateWithEngine(&runner, script, mapper->logSource, mapper->stringFactory, engine);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    bool bitFunction = false;
    SCRIPT_RETURN_VALUE_ARRAY *returned = nullptr;
    rc = ScriptRunnerParseRange(runner, element, &range, mapper->byteView, mapper->results, &bitFunction);
    if (rc == RC_SUCCESS) rc = ScriptRunnerQueryReturnValues(runner, &returned);
    // The answer: covered units (bits from parseBitRange or a template, else
    // bytes), plus extra bits in a second value.
    uint64 covered = (uint64)bits;
    // Starts from the set length, so a script that returns nothing covers exactly that, or 0 bits
    // when the length is unlimited. An answer of 3 in bytes gives 24 bits, and a second value of 5
    // makes it 29; from a bit function the same answers give 8. Sums and products that would
    // overflow stop at UINT64_MAX and are cut to MAX_ANSWERED_BITS below.
    uint64 answered = 0;
    if (rc == RC_SUCCESS && returned && returned->count > 0) {
        HVALUE *values = (HVALUE *)returned->data;
        rc = ValueQueryNumberUnsigned(values[0], &answered);
        if (rc == RC_SUCCESS)
            covered = bitFunction || binaryTemplate ? answered : answered > UINT64_MAX / 8 ? UINT64_MAX : answered * 8;
        if (rc == RC_SUCCESS && returned->count > 1 && (rc = ValueQueryNumberUnsigned(values[1], &answered)) == RC_SUCCESS)
            covered = covered > UINT64_MAX - answered ? UINT64_MAX : covered + answered;
    }
    // The returned values come from the runner, so it is released only after they have been read,
    // yet before rc is checked, so that a failed parse releases it as well.
    if (ScriptRunnerDestroy(runner) != RC_SUCCESS) REPORT_DESTROY("custom element runner", "ScriptRunnerDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *value = nullptr;
    // An answer no file can hold still leaves the mapper's sums in range; the
    // mapper finds that it exceeds the structure.
    *length = covered > (uint64)MAX_ANSWERED_BITS ? MAX_ANSWERED_BITS : (long long)covered;
    *failed = false;
    // A disabled element has run its script and covers its length all the same; only its presence
    // is denied.
    if (present) *present = !disabled;
    return RC_SUCCESS;
}
