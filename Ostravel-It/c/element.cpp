/*
 * Carries the life cycle, the shared settings and the change announcements of a grammar's
 * elements, and passes work that depends on the kind to a table of operations. A setting is looked
 * up on the element first and then along its parent chain, down to a default, and setters mark
 * what they store as the element's own. Edits run between a before and an after announcement to
 * the enclosing structure and the element's callback. Strong references keep an element's contents
 * alive, weak ones, such as an element's link to its parent, keep its record. Much of what
 * concerns structures goes through one process-wide table of hooks, so those paths work only once
 * it is filled.
 */
#include "element.h"

#include "byteorder.h"
#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructref.h"
#include "korenv.h"
#include "settingrefusal.h"
#include "structure.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

static const char TRACE_MODULE[] = "Ostravel-It/c/element";

// Structure changes the element module sends.
static const STRUCTURE_CHANGE STRUCTURE_CHANGE_NONE = (STRUCTURE_CHANGE)0;
static const STRUCTURE_CHANGE STRUCTURE_CHANGE_ELEMENT_COLOR = (STRUCTURE_CHANGE)38;
static const STRUCTURE_CHANGE STRUCTURE_CHANGE_ELEMENT_DISPLAY = (STRUCTURE_CHANGE)39;
static const STRUCTURE_CHANGE STRUCTURE_CHANGE_ELEMENT_SETTING = (STRUCTURE_CHANGE)40;

// In effect where no element of the parent chain has a colour of its own. QueryColor hands out the
// address of these objects, so they have to live as long as the program.
static const RGBCOLOR defaultFillColor = {1.0f, 1.0f, 1.0f};
static const RGBCOLOR defaultStrokeColor = {0.0f, 0.0f, 0.0f};

// Shared records for "no length" and "unlimited", handed out by address when no element of a chain
// holds a length. MakeKindSettingsOwn compares against the address of the empty one to tell
// "nothing held" from a stored 0, so the record must not be replaced by a copy with the same
// content.
static const LENGTH_DATA emptyLengthData = {nullptr, 0, nullptr, LENGTH_UNIT_BYTES, false};
static const LENGTH_DATA unlimitedLengthData = {nullptr, UNLIMITED_LENGTH, nullptr, LENGTH_UNIT_BYTES, false};

// One table for all elements, filled from outside so that this module can reach structures and
// grammars without owning them. An entry may be null, and the code tests a hook before it calls
// it: some callers then return RC_NOT_IMPLEMENTED, others act as if there were no structure.
static ELEMENT_STRUCTURE_HOOKS hooks;

// The table is copied, so the caller's own may go afterwards. It is replaced as a whole: hooks the
// new table leaves null are off from then on, and a null table switches them all off.
RC StructureElementSetStructureHooks(const ELEMENT_STRUCTURE_HOOKS *table)
{
    if (table)
        hooks = *table;
    else
        hooks = ELEMENT_STRUCTURE_HOOKS();
    return RC_SUCCESS;
}

RC StructureElementQueryStructureHooks(ELEMENT_STRUCTURE_HOOKS *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = hooks;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- small helpers

static void ReleaseString(HSTRING *string, const char *what)
{
    // The release helpers take the address of the field so that they can clear it, which makes a
    // second call do nothing. A failed destroy is reported under the name in what, and the field
    // is cleared all the same, so the handle is not used again.
    if (!*string) return;
    if (StringDestroy(*string) != RC_SUCCESS) REPORT_DESTROY(what, "StringDestroy");
    *string = nullptr;
}

static void ReleaseExpression(HEXPEVAL *expression, const char *what)
{
    if (!*expression) return;
    if (ExpEvalDestroy(*expression) != RC_SUCCESS) REPORT_DESTROY(what, "ExpEvalDestroy");
    *expression = nullptr;
}

static void ReleaseValue(HVALUE *value, const char *what)
{
    if (!*value) return;
    if (ValueDestroy(*value) != RC_SUCCESS) REPORT_DESTROY(what, "ValueDestroy");
    *value = nullptr;
}

// Lets go of a value the element holds: its link to the element goes first,
// as a script may keep the value.
static void ReleaseHeldValue(STRUCTURE_ELEMENT *element, HVALUE *value, const char *what)
{
    // The value may live on with another holder of a reference. If the link stayed, a later edit
    // of the value would call ElementValueRefusal and ElementValueChange with an element that may
    // be freed by then.
    if (*value && ValueReleaseHolder(*value, element) != RC_SUCCESS) REPORT_DESTROY(what, "ValueReleaseHolder");
    ReleaseValue(value, what);
}

static void ReleaseScript(HSCRIPT *script, const char *what)
{
    if (!*script) return;
    if (ScriptDestroy(*script) != RC_SUCCESS) REPORT_DESTROY(what, "ScriptDestroy");
    *script = nullptr;
}

static void ReleaseLengthData(LENGTH_DATA *length, const char *what)
{
    // Drops the text and its parsed form and leaves number, unit and own alone; the callers that
    // store a new length set those right after.
    ReleaseString(&length->expression, what);
    ReleaseExpression(&length->parsed, what);
}

// The cast holds because CreateElement sets the array up with items of sizeof(HVALUE). Growing the
// array can move its memory, so the pointer has to be fetched again after DynamicArrayEnsure.
static HVALUE *FixedValueItems(const DYNAMIC_ARRAY *array) { return (HVALUE *)array->data; }

// ---------------------------------------------------------------- kind operations
//
// Each kind's module holds its row's operations; the table gathers them.

// Kinds without a convert operation of their own (custom) turn the data into
// empty data of the kind (the grammar reader's placeholders for forward
// references rely on it).
static RC ConvertToEmpty(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT_TYPE kind)
{
    // StructureElementFreeTypeData clears the whole record, its type included, so the new kind is
    // written after it. Data that is of the kind already stays untouched and keeps its content.
    if (data->type == kind) return RC_SUCCESS;
    RC rc = StructureElementFreeTypeData(data);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    data->type = kind;
    return RC_SUCCESS;
}

// The rows name the kind and then its init, free, copy, compare, convert, editable and read
// operations. Init, convert, editable and read may be null, as their callers test for it; free,
// copy and compare are called untested, so a new kind has to bring them. A structure reference
// shares the offset's free and copy because it keeps its data in the offset record. The offset's
// read is null because StructureElementReadValue calls its reader by name.
static const STRUCTURE_ELEMENT_TYPE_FUNCTIONS kindTable[] = {
    {ELEMENT_BINARY, StructureElementBinaryInitData, StructureElementBinaryFreeData, StructureElementBinaryCopyData,
     StructureElementBinaryCompareData, StructureElementBinaryConvertData, StructureElementQueryAlwaysEditable,
     StructureElementBinaryReadValue},
    {ELEMENT_CUSTOM, nullptr, StructureElementCustomFreeData, StructureElementCustomCopyData,
     StructureElementCustomCompareData, nullptr, StructureElementCustomQueryEditableData,
     StructureElementCustomReadValue},
    {ELEMENT_GRAMMAR_REF, nullptr, StructureElementGrammarRefFreeData, StructureElementGrammarRefCopyData,
     StructureElementGrammarRefCompareData, StructureElementGrammarRefConvertData, StructureElementQueryAlwaysEditable,
     StructureElementGrammarRefReadValue},
    {ELEMENT_NUMBER, StructureElementNumberInitData, StructureElementNumberFreeData, StructureElementNumberCopyData,
     StructureElementNumberCompareData, StructureElementNumberConvertData, StructureElementNumberQueryEditableData,
     StructureElementNumberReadValue},
    {ELEMENT_OFFSET, StructureElementOffsetInitData, StructureElementOffsetFreeData, StructureElementOffsetCopyData,
     StructureElementOffsetCompareData, StructureElementOffsetConvertData, StructureElementOffsetQueryEditableData,
     nullptr},
    {ELEMENT_SCRIPT, StructureElementScriptInitData, StructureElementScriptFreeData, StructureElementScriptCopyData,
     StructureElementScriptCompareData, StructureElementScriptConvertData, StructureElementQueryAlwaysEditable,
     StructureElementScriptReadValue},
    {ELEMENT_STRING, StructureElementStringInitData, StructureElementStringFreeData, StructureElementStringCopyData,
     StructureElementStringCompareData, StructureElementStringConvertData, StructureElementQueryAlwaysEditable,
     StructureElementStringReadValue},
    {ELEMENT_STRUCTURE, nullptr, StructureElementStructureFreeData, StructureElementStructureCopyData,
     StructureElementStructureCompareData, StructureElementStructureConvertData, StructureElementQueryAlwaysEditable,
     nullptr},
    {ELEMENT_STRUCTURE_REF, nullptr, StructureElementOffsetFreeData, StructureElementOffsetCopyData,
     StructureElementStructureRefCompareData, StructureElementStructureRefConvertData,
     StructureElementQueryAlwaysEditable, nullptr},
};

// Searches by kind instead of indexing, so the order of the rows is free. A kind without a row
// gives RC_NOT_FOUND, which makes creation, conversion and release of such an element fail. *out
// points into the static table and needs no release.
RC StructureElementQueryTypeFunctions(STRUCTURE_ELEMENT_TYPE kind, const STRUCTURE_ELEMENT_TYPE_FUNCTIONS **out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    for (const STRUCTURE_ELEMENT_TYPE_FUNCTIONS &row : kindTable) {
        if (row.type == kind) {
            *out = &row;
            return RC_SUCCESS;
        }
    }
    RC_FAIL(RC_NOT_FOUND);
}

RC StructureElementQueryAlwaysEditable(const STRUCTURE_ELEMENT_TYPE_DATA *, HLOGSRC, bool *editable)
{
    if (!editable) RC_FAIL(RC_INVALID_PARAMETER);
    *editable = true;
    return RC_SUCCESS;
}

// Clearing the record after the kind's own free keeps its old pointers from being read, or
// released again, by the kind that takes the record over. The type is cleared with the rest, so
// the caller must set it before the data is used again.
RC StructureElementFreeTypeData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (!data) RC_FAIL(RC_INVALID_PARAMETER);
    const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
    RC rc = StructureElementQueryTypeFunctions(data->type, &row);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = row->free(data);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    memset(data, 0, sizeof(*data));
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- life cycle

static RC CreateElement(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT_TYPE kind, HSTRING name, bool applyDefaults,
                        bool weak)
{
    // Builds a weak element with a strong count of 1 as well, so that a failure in a later step
    // can be undone with an ordinary StructureElementDestroy. For that reason the tag, the type
    // and the empty value array are in place before the count is set. *out is written only on
    // success.
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
    RC rc = StructureElementQueryTypeFunctions(kind, &row);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    STRUCTURE_ELEMENT *element = (STRUCTURE_ELEMENT *)MemoryAllocZeroed(sizeof(STRUCTURE_ELEMENT));
    if (!element) RC_FAIL(RC_OUT_OF_MEMORY);
    element->tag = STRUCTURE_ELEMENT_TAG;
    element->data.type = kind;
    DynamicArrayInit(&element->fixedValues, sizeof(HVALUE));
    // From here on the release step can undo whatever was made.
    element->referenceCount = 1;
    // Each step runs only if the ones before it succeeded. A kind without init starts from zeroed
    // data. A structure element gets no name of its own, since StructureElementQueryName asks its
    // structure for one.
    if (row->init) rc = row->init(&element->data, element, applyDefaults);
    if (rc == RC_SUCCESS && kind != ELEMENT_STRUCTURE && name) rc = StringCreateReference(&element->name, name);
    if (rc == RC_SUCCESS) rc = MutexCreate(&element->lock);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        StructureElementDestroy(element);
        return rc;
    }
    // The counts change over last, when nothing can fail any more. An element with a strong count
    // of 0 loses its contents at the next weak release, so whoever asked for it must either keep
    // the weak reference or take a strong one first.
    if (weak) {
        element->referenceCount = 0;
        element->weakReferenceCount = 1;
    }
    *out = element;
    return RC_SUCCESS;
}

RC StructureElementCreate(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT_TYPE kind, HSTRING name, bool applyDefaults)
{
    return CreateElement(out, kind, name, applyDefaults, false);
}

RC StructureElementCreateWeak(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT_TYPE kind, HSTRING name,
                              bool applyDefaults)
{
    return CreateElement(out, kind, name, applyDefaults, true);
}

RC StructureElementCreateStructureRef(STRUCTURE_ELEMENT **out, HSTRING name)
{
    return CreateElement(out, ELEMENT_STRUCTURE_REF, name, true, false);
}

// Makes no element itself: it takes the one the structure reports as its own and adds a strong
// reference for the caller. Without a structure, one is created first, in no grammar. The needed
// hooks are tested up front, so nothing is created when the element could not be asked for.
RC StructureElementCreateForStructure(STRUCTURE_ELEMENT **out, HSTRUCTURE structure)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    if (!hooks.queryStructureElement || (!structure && !hooks.create)) RC_FAIL(RC_NOT_IMPLEMENTED);
    RC rc = RC_SUCCESS;
    if (!structure) {
        rc = hooks.create(&structure, nullptr);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    STRUCTURE_ELEMENT *element = nullptr;
    rc = hooks.queryStructureElement(structure, &element);
    if (rc == RC_SUCCESS) rc = StructureElementCreateReference(out, element);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// The element is made without the kind's defaults, so that the settings of model show through the
// new link. If the link fails, the new element is destroyed and *out stays as it was.
RC StructureElementCreateWithParent(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *model)
{
    if (!out || !model) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *element = nullptr;
    RC rc = StructureElementCreate(&element, model->data.type, model->name, false);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = StructureElementSetParent(element, model, true);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        StructureElementDestroy(element);
        return rc;
    }
    *out = element;
    return RC_SUCCESS;
}

// For a nested structure a whole structure is derived, not just one element: it is created in the
// grammar of the model's structure, based on that structure and filled with derived elements, and
// its own element becomes the result. For the other kinds the steps are those of
// StructureElementCreateWithParent. *out is written only when the link to model holds as well.
RC StructureElementCreateDerived(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *model)
{
    if (!out || !model) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *element = nullptr;
    RC rc = RC_SUCCESS;
    if (model->data.type == ELEMENT_STRUCTURE) {
        if (!hooks.create || !hooks.setParent || !hooks.fillDerivedElements || !hooks.queryStructureElement ||
            !hooks.queryGrammar || !hooks.destroy)
            RC_FAIL(RC_NOT_IMPLEMENTED);
        HSTRUCTURE modelStructure = model->data.structure.structure;
        HGRAMMAR grammar = nullptr;
        HSTRUCTURE structure = nullptr;
        if (modelStructure) rc = hooks.queryGrammar(modelStructure, &grammar);
        if (rc == RC_SUCCESS) rc = hooks.create(&structure, grammar);
        // The base comes before fillDerivedElements, which derives its elements from it. After a
        // failure the remaining steps are skipped, and the line that drops the creation reference
        // still runs if a structure was made.
        if (rc == RC_SUCCESS) rc = hooks.setParent(structure, modelStructure, true);
        if (rc == RC_SUCCESS) rc = hooks.fillDerivedElements(structure);
        STRUCTURE_ELEMENT *own = nullptr;
        if (rc == RC_SUCCESS) rc = hooks.queryStructureElement(structure, &own);
        if (rc == RC_SUCCESS) rc = StructureElementCreateReference(&element, own);
        // From here the new element's kind data holds the structure; the
        // creation reference goes either way.
        if (structure && hooks.destroy(structure) != RC_SUCCESS) REPORT_DESTROY("derived structure", "StructureDestroy");
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    } else {
        rc = StructureElementCreate(&element, model->data.type, model->name, false);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    // Links the element itself to model, for a nested structure as well, where the steps above
    // have based only the structure inside it. With fillDerived true the structure's base is
    // passed to the hook once more on the way.
    rc = StructureElementSetParent(element, model, true);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        StructureElementDestroy(element);
        return rc;
    }
    *out = element;
    return RC_SUCCESS;
}

// A relaxed increment is enough, as the caller must hold the element already and so nothing can
// free it meanwhile; the ordering that matters is at the release.
RC StructureElementCreateReference(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *element)
{
    if (!out || !element) RC_FAIL(RC_INVALID_PARAMETER);
    element->referenceCount.fetch_add(1, std::memory_order_relaxed);
    *out = element;
    return RC_SUCCESS;
}

// Releases the contents (each field cleared, so a second run releases nothing
// twice).
static RC ReleaseContents(STRUCTURE_ELEMENT *element)
{
    {
        // Runs at a strong count of 0, and again when a weak reference is dropped after that,
        // which is why each handle is cleared as it goes. The order matters in places: values are
        // unlinked while the element still stands, and the kind's data goes last.
        REPEAT_COUNT *counts[] = {&element->repeatMin, &element->repeatMax};
        for (REPEAT_COUNT *count : counts) {
            ReleaseExpression(&count->parsed, "repeat count expression");
            ReleaseString(&count->expression, "repeat count text");
        }
        ReleaseString(&element->comment, "element->comment");
        ReleaseString(&element->description, "element->description");
        ReleaseString(&element->name, "element->name");
        // The field is cleared before the reference is dropped, since the drop may free the
        // parent, and with it the parent's own parent, and would leave a dangling pointer here.
        if (element->parent) {
            STRUCTURE_ELEMENT *parent = element->parent;
            element->parent = nullptr;
            if (StructureElementDestroyWeakReference(parent) != RC_SUCCESS)
                REPORT_DESTROY("element->parent", "StructureElementDestroyWeakReference");
        }
        if (element->resultModifier) {
            if (ResultModifierDestroy(element->resultModifier) != RC_SUCCESS)
                REPORT_DESTROY("element->resultModifier", "ResultModifierDestroy");
            element->resultModifier = nullptr;
        }
        ReleaseHeldValue(element, &element->minValue, "element->minValue");
        ReleaseHeldValue(element, &element->maxValue, "element->maxValue");
        ReleaseScript(&element->script, "element->script");
        if (element->lock) {
            if (MutexDestroy(element->lock) != RC_SUCCESS) REPORT_DESTROY("element->lock", "MutexDestroy");
            element->lock = nullptr;
        }
        // The handles are released one by one first: releasing the array frees the memory that
        // lists them but knows nothing of the values behind them.
        HVALUE *values = FixedValueItems(&element->fixedValues);
        for (uint64 i = 0; i < element->fixedValues.count; i++) ReleaseHeldValue(element, &values[i], "fixed value");
        DynamicArrayRelease(&element->fixedValues);
        // Gives the owner's release function its user data and takes the change callback away. If
        // that function fails, the kind's data stays and ReleaseStep keeps the record.
        RC rc = StructureElementSetUserData(element, nullptr, nullptr, nullptr);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
        rc = StructureElementQueryTypeFunctions(element->data.type, &row);
        // For a structure element this can release the structure, which may in turn drop a count
        // of this very element; ReleaseStep is built for that nested call.
        if (rc == RC_SUCCESS) rc = row->free(&element->data);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Releases the contents at reference count 0 and frees the record when no weak
// link is left. Releasing the contents can drop a count of this element again
// (a structure element's structure gives back its link on the element while
// the kind data lets go of it): that run only drops the count, and the outer
// run frees the record once it is done with it.
static RC ReleaseStep(STRUCTURE_ELEMENT *element)
{
    if (element->releasing) return RC_SUCCESS;
    element->releasing = true;
    // While strong references remain this changes nothing, so a weak release may call it freely.
    // Contents that fail to release leave the record in place, since the return below skips the
    // free.
    RC rc = element->referenceCount == 0 ? ReleaseContents(element) : RC_SUCCESS;
    element->releasing = false;
    if (rc != RC_SUCCESS) return rc;
    // Both counts are read again after the contents are gone, because a nested call may have
    // dropped the last weak reference in between without freeing anything.
    if (element->referenceCount == 0 && element->weakReferenceCount == 0) MemoryFree(element);
    return RC_SUCCESS;
}

// A count that is 0 already is traced and answered with RC_SUCCESS, so a surplus release on a
// record that weak references still keep does not release twice. After the call the caller may not
// use the element, as the release may have freed it.
RC StructureElementDestroy(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->referenceCount.load(std::memory_order_relaxed) <= 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Structure element ref count < 0");
        return RC_SUCCESS;
    }
    // Only the release that reaches 0 goes on, and it sees every change the
    // other holders made before they let go.
    if (element->referenceCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return RC_SUCCESS;
    return ReleaseStep(element);
}

RC StructureElementCreateWeakReference(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *element)
{
    if (!out || !element) RC_FAIL(RC_INVALID_PARAMETER);
    element->weakReferenceCount.fetch_add(1, std::memory_order_relaxed);
    *out = element;
    return RC_SUCCESS;
}

// Drops one weak reference and always passes on to ReleaseStep. With strong references left
// nothing more happens; with none left, the last weak release frees the record. A count of 0 is
// traced and left as it is.
RC StructureElementDestroyWeakReference(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->weakReferenceCount <= 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Structure element weak ref count < 0");
        return RC_SUCCESS;
    }
    element->weakReferenceCount.fetch_sub(1, std::memory_order_acq_rel);
    return ReleaseStep(element);
}

// A strong reference that is also counted as a referrer. It must go back through
// StructureElementDestroyReferrerReference, as a plain StructureElementDestroy would leave the
// referrer count one too high.
RC StructureElementCreateReferrerReference(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *element)
{
    RC rc = StructureElementCreateReference(out, element);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    element->referrerCount.fetch_add(1, std::memory_order_relaxed);
    return RC_SUCCESS;
}

RC StructureElementDestroyReferrerReference(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // Lowered before the strong reference goes, as that release may free the element.
    element->referrerCount--;
    return StructureElementDestroy(element);
}

RC StructureElementAddReferrer(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // Counts a referrer without taking a strong reference, so it does nothing to keep the element
    // alive.
    element->referrerCount++;
    return RC_SUCCESS;
}

RC StructureElementQueryReferrerCount(STRUCTURE_ELEMENT *element, int32 *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = element->referrerCount;
    return RC_SUCCESS;
}

// Runs the kind's init again on data that is already in use, this time with defaults asked for. A
// kind without init has none to apply, which counts as success.
RC StructureElementApplyTypeDefaults(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
    RC rc = StructureElementQueryTypeFunctions(element->data.type, &row);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!row->init) return RC_SUCCESS;
    rc = row->init(&element->data, element, true);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- change notification

RC StructureElementChangeToStructureChange(STRUCTURE_ELEMENT_CHANGE change, STRUCTURE_CHANGE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    // The labels are tested before the general range below, so display and colour changes get
    // their own structure change although they lie within 1 to 50. Change 0 lies outside that
    // range and needs its label to count as a setting.
    switch ((int)change) {
    case 1: case 3: case 4: case 18: case 27:
        *out = STRUCTURE_CHANGE_ELEMENT_DISPLAY;
        return RC_SUCCESS;
    case 34: case 39:
        *out = STRUCTURE_CHANGE_ELEMENT_COLOR;
        return RC_SUCCESS;
    // Comment, script, result modifier and the byte alignment's own flag are
    // element settings like any other: a structure refuses change 0.
    case 0: case 8: case 36: case 46:
        *out = STRUCTURE_CHANGE_ELEMENT_SETTING;
        return RC_SUCCESS;
    default:
        break;
    }
    // Takes the rest of 1 to 50, apart from 7. What is left is traced and mapped to the empty
    // change, still with RC_SUCCESS, so an announcement goes on with it.
    if (change >= 1 && change <= 50 && change != 7) {
        *out = STRUCTURE_CHANGE_ELEMENT_SETTING;
        return RC_SUCCESS;
    }
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "Element change '%d' not handeled", (int)change);
    *out = STRUCTURE_CHANGE_NONE;
    return RC_SUCCESS;
}

// One stamp for all elements of the process. Each announcement adds to it, before and after alike,
// so whoever keeps results worked out from settings can compare two readings to see that something
// changed. The number itself means nothing, and a single edit may add more than one.
static std::atomic<uint64> changeCount{0};

RC StructureElementQueryChangeCount(uint64 *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = changeCount.load(std::memory_order_relaxed);
    return RC_SUCCESS;
}

void StructureElementCountChange(void) { changeCount.fetch_add(1, std::memory_order_relaxed); }

// Tells the enclosing structure first and the element's own callback second; the after
// announcement goes the other way round, so the structure's pair encloses the callback's. A
// failure of either returns here, and Announced then leaves the setting untouched. An element
// outside a structure still counts the change and calls its callback.
RC StructureElementNotifyChangeBefore(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE change)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    StructureElementCountChange();
    RC rc = RC_SUCCESS;
    if (element->enclosingStructure && hooks.notifyChangeBefore) {
        STRUCTURE_CHANGE structureChange = STRUCTURE_CHANGE_NONE;
        StructureElementChangeToStructureChange(change, &structureChange);
        rc = hooks.notifyChangeBefore(element->enclosingStructure, structureChange);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    // The callback is left out where EnvInForkedCopy answers true, while the structure is told in
    // either case.
    if (element->changeCallback && !EnvInForkedCopy()) {
        rc = element->changeCallback(element, true, change);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// A failure here comes when the change is already made, and nothing is taken back: the caller of a
// setter may get an error although the new setting is stored. SetLimit looks at its field for that
// reason.
RC StructureElementNotifyChangeAfter(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE change)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    StructureElementCountChange();
    RC rc = RC_SUCCESS;
    if (element->changeCallback && !EnvInForkedCopy()) {
        rc = element->changeCallback(element, false, change);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (element->enclosingStructure && hooks.notifyChangeAfter) {
        STRUCTURE_CHANGE structureChange = STRUCTURE_CHANGE_NONE;
        StructureElementChangeToStructureChange(change, &structureChange);
        rc = hooks.notifyChangeAfter(element->enclosingStructure, structureChange);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Runs change between the two announcements of code; nothing changes when
// the before announcement fails.
template <typename Change>
static RC Announced(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE code, Change change)
{
    // When change itself fails, no after announcement follows, so a listener can see a before
    // without its after. A change passed in should therefore leave the setting as it was when it
    // fails; those here that replace an object make the new one first and release the old one
    // after.
    RC rc = StructureElementNotifyChangeBefore(element, code);
    if (rc != RC_SUCCESS) return rc;
    rc = change();
    if (rc != RC_SUCCESS) return rc;
    return StructureElementNotifyChangeAfter(element, code);
}

// ---------------------------------------------------------------- identity and place

RC StructureElementQueryType(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = element->data.type;
    return RC_SUCCESS;
}

RC StructureElementHasSameType(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *other, bool *out)
{
    if (!element || !other || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = element->data.type == other->data.type;
    return RC_SUCCESS;
}

RC StructureElementQueryId(STRUCTURE_ELEMENT *element, UNIQUE_ID *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = element->id;
    return RC_SUCCESS;
}

RC StructureElementSetId(STRUCTURE_ELEMENT *element, UNIQUE_ID id)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    element->id = id;
    return RC_SUCCESS;
}

// Climbs the parent chain while it consists of structure elements and stops at the first that
// holds a structure, so a derived structure element without one of its own answers with its
// base's. A null element, or a chain without a structure, gives null and RC_SUCCESS.
RC StructureElementStructureQueryStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (; element; element = element->parent) {
        if (element->data.type != ELEMENT_STRUCTURE) break;
        if (element->data.structure.structure) {
            *out = element->data.structure.structure;
            break;
        }
    }
    return RC_SUCCESS;
}

// A structure element has the name of its structure, looked up the chain if it holds none. The
// other kinds do not inherit a name. Their *out is the element's own field without a new
// reference, so it goes stale at the next rename: whoever needs the old name across one must copy
// it, as StructureElementSetName does. No name at all is null with RC_SUCCESS.
RC StructureElementQueryName(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    for (;;) {
        if (element->data.type == ELEMENT_STRUCTURE) {
            HSTRUCTURE structure = element->data.structure.structure;
            if (structure) {
                if (!hooks.queryName) break;
                RC rc = hooks.queryName(structure, out);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
                return RC_SUCCESS;
            }
            element = element->parent;
            if (!element) break;
            continue;
        }
        // A structure reference without a name of its own shows the name of the structure it
        // refers to. Once it has one, even an empty one, that one counts.
        if (element->data.type == ELEMENT_STRUCTURE_REF && !element->name && element->data.offset.structure) {
            if (!hooks.queryName) break;
            RC rc = hooks.queryName(element->data.offset.structure, out);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            return RC_SUCCESS;
        }
        *out = element->name;
        return RC_SUCCESS;
    }
    *out = nullptr;
    return RC_SUCCESS;
}

// Whether the element stands in its enclosing structure's list (an element
// being adopted has the structure's name index to itself only once listed).
static bool IsListed(STRUCTURE_ELEMENT *element)
{
    // A missing hook, a failed lookup or an element outside a structure all give false, and
    // RenamedFamily then renames the element alone.
    HSTRUCTURE structure = nullptr;
    StructureElementQueryHoldingStructure(element, &structure);
    int32 index = -1;
    return structure && hooks.queryElementIndex && hooks.queryElementIndex(structure, element, &index) == RC_SUCCESS &&
           index >= 0;
}

static bool SameName(STRUCTURE_ELEMENT *a, STRUCTURE_ELEMENT *b)
{
    // Two elements without names do not count as namesakes, so unnamed elements are not gathered
    // into one family and renamed together.
    HSTRING nameA = nullptr, nameB = nullptr;
    if (StructureElementQueryName(a, &nameA) != RC_SUCCESS || StructureElementQueryName(b, &nameB) != RC_SUCCESS)
        return false;
    return nameA && nameB && StringCompare(nameA, nameB) == 0;
}

// The elements that share the element's name because the grammar file links
// them by it: the topmost base element of that name up the parent chain and
// every element derived from it, in derived structures at any depth, that
// still carries the name. A base element renamed alone would leave its
// overrides linked in memory but not in the file, which links by name.
static RC CollectNamesakes(STRUCTURE_ELEMENT *element, std::vector<STRUCTURE_ELEMENT *> *family)
{
    const bool structures = element->data.type == ELEMENT_STRUCTURE;
    try {
        // Climbs as long as the parent is listed and has the same name; seen ends the climb should
        // the links form a ring. Where the parent has another name, the element itself is the
        // root, and the parent keeps its name in the rename.
        STRUCTURE_ELEMENT *root = element;
        std::unordered_set<STRUCTURE_ELEMENT *> seen{root};
        for (STRUCTURE_ELEMENT *parent = root->parent;
             parent && IsListed(parent) && SameName(parent, root) && seen.insert(parent).second;
             parent = parent->parent)
            root = parent;
        // Starts afresh from the root alone. The elements passed on the way up have to be found
        // again on the way down, and would be skipped as seen if the set were kept.
        seen = {root};
        family->push_back(root);
        struct Walk {
            STRUCTURE_ELEMENT *base;
            std::vector<STRUCTURE_ELEMENT *> *family;
            std::unordered_set<STRUCTURE_ELEMENT *> *seen;
            bool structures;
        };
        // The family doubles as the work list: what the callback appends is visited by later
        // rounds, so derived elements at any depth are reached. An index is used because appending
        // can move the vector's storage. Bases stand before what derives from them, an order
        // StructureElementSetName relies on when it walks the list backwards.
        for (size_t next = 0; next < family->size() && hooks.forEachDerivedElement; next++) {
            // The base is copied out of the vector, as a push_back in the callback may move the
            // storage while the walk is still running.
            Walk walk = {(*family)[next], family, &seen, structures};
            RC rc = hooks.forEachDerivedElement(
                walk.base,
                [](STRUCTURE_ELEMENT *derived, void *userData) -> RC {
                    Walk *walk = static_cast<Walk *>(userData);
                    // Nested structures are renamed through their structure and other kinds
                    // through their own field, so the two are kept apart. A derived element that
                    // has taken another name is passed over, and with it the branch below it.
                    if ((derived->data.type == ELEMENT_STRUCTURE) != walk->structures || !IsListed(derived) ||
                        !SameName(derived, walk->base) || !walk->seen->insert(derived).second)
                        return RC_SUCCESS;
                    walk->family->push_back(derived);
                    return RC_SUCCESS;
                },
                &walk);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static RC RenameOne(STRUCTURE_ELEMENT *element, HSTRING name)
{
    // Renames one element without looking for conflicts; RenameRefusal has done that for the whole
    // family. Nested structures do not come here, since their name lies in their structure.
    HSTRUCTURE structure = element->enclosingStructure;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_NAME, [&]() -> RC {
        HSTRING copy = nullptr;
        RC result = StringCreateCopy(&copy, name);
        if (result != RC_SUCCESS) RC_FAIL(result);
        // The structure is told while the element still has its old name, which it gets along with
        // the new one. If it refuses, the copy goes and the element keeps its name. Without a
        // structure or the hook, just the field changes.
        if (structure && hooks.renameElement) {
            HSTRING oldName = nullptr;
            StructureElementQueryName(element, &oldName);
            result = hooks.renameElement(structure, element, oldName, copy);
            if (result != RC_SUCCESS) {
                StringDestroy(copy);
                RC_FAIL(result);
            }
        }
        ReleaseString(&element->name, "element->name");
        element->name = copy;
        return RC_SUCCESS;
    });
}

// The elements a rename of a listed element renames: those that share its
// name through inheritance; an element outside a list alone.
static RC RenamedFamily(STRUCTURE_ELEMENT *element, std::vector<STRUCTURE_ELEMENT *> *family)
{
    // A family that is not an element alone matters only inside structures, since the file links
    // elements by name there. The element itself is part of the result either way.
    if (IsListed(element)) {
        RC_CHECK(CollectNamesakes(element, family));
        return RC_SUCCESS;
    }
    try {
        family->push_back(element);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// All or none: a name that one of the family's structures holds already is
// refused (a nested structure may keep its own name).
static RC NameTaken(const std::vector<STRUCTURE_ELEMENT *> &family, HSTRING name, bool nested, bool *taken)
{
    *taken = false;
    // Looks for the new name in the structure of each member, as a rename reaches all of them. A
    // member whose structure is not known, or a missing hook, counts as free.
    for (STRUCTURE_ELEMENT *member : family) {
        HSTRUCTURE structure = nullptr;
        StructureElementQueryHoldingStructure(member, &structure);
        if (!structure || !hooks.queryElementByName) continue;
        STRUCTURE_ELEMENT *existing = nullptr;
        RC_CHECK(hooks.queryElementByName(structure, name, &existing));
        // For nested structures, finding the member itself is no conflict. For the other kinds a
        // hit on the member counts too, but RenameRefusal has already let an unchanged name pass
        // before it asks.
        if (existing && (!nested || existing != member)) {
            *taken = true;
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

// Whether an element of a derived structure, not linked to a base element
// (one of another kind), stands in for the base element of its name: under
// another name it would stand beside that element, which a reading of the
// file brings back.
static RC StandsInForABaseElement(STRUCTURE_ELEMENT *element, HSTRUCTURE *base, STRUCTURE_ELEMENT **namesake)
{
    *namesake = nullptr;
    // An element with a parent inherits from its base element and replaces nothing. Structure
    // elements and unlisted ones are left out as well, and missing hooks mean "no" rather than a
    // failure.
    if (element->parent || element->data.type == ELEMENT_STRUCTURE || !IsListed(element) ||
        !hooks.queryElementByName || !hooks.queryParent)
        return RC_SUCCESS;
    HSTRUCTURE holder = nullptr;
    RC_CHECK(StructureElementQueryHoldingStructure(element, &holder));
    if (!holder) return RC_SUCCESS;
    RC_CHECK(hooks.queryParent(holder, base));
    if (!*base || !element->name) return RC_SUCCESS;
    // *base may be filled in although no namesake is found, so callers have to go by *namesake and
    // not by the structure.
    RC_CHECK(hooks.queryElementByName(*base, element->name, namesake));
    return RC_SUCCESS;
}

static RC StandsInForABaseElement(STRUCTURE_ELEMENT *element, HSTRUCTURE *base, bool *standsIn)
{
    STRUCTURE_ELEMENT *namesake = nullptr;
    RC_CHECK(StandsInForABaseElement(element, base, &namesake));
    *standsIn = namesake != nullptr;
    return RC_SUCCESS;
}

// Answers null with RC_SUCCESS when the element stands for nothing, so null is no sign of failure.
RC StructureElementQueryStandsFor(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT **out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE base = nullptr;
    RC_CHECK(StandsInForABaseElement(element, &base, out));
    return RC_SUCCESS;
}

// Whether one of the family renamed together stands for a base element, or
// an element of a derived structure stands for one of the family: other is
// then the structure the base element comes from, or the one holding the
// element that stands for it.
static RC FamilyStandsIn(const std::vector<STRUCTURE_ELEMENT *> &family, HSTRUCTURE *other, bool *standsIn)
{
    *standsIn = false;
    // Asks in both directions for each member: whether it takes the place of an element in the
    // base structure, and whether an element further down takes the member's place. The first hit
    // ends the search and leaves its structure in *other for the text of the refusal.
    for (STRUCTURE_ELEMENT *member : family) {
        RC_CHECK(StandsInForABaseElement(member, other, standsIn));
        if (*standsIn) return RC_SUCCESS;
        HSTRUCTURE holder = nullptr;
        // A nested structure goes by its structure's name; an element of
        // another kind in a derived structure may stand for it as well.
        HSTRING name = member->name;
        if (member->data.type == ELEMENT_STRUCTURE) RC_CHECK(StructureElementQueryName(member, &name));
        if (!hooks.queryStandIn || !name) continue;
        RC_CHECK(StructureElementQueryHoldingStructure(member, &holder));
        if (!holder) continue;
        RC_CHECK(hooks.queryStandIn(holder, name, other));
        if (*other) {
            *standsIn = true;
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

// Why an offset that refers to no structure may not take the name: the
// file writes no "references" for it, and a reading takes the top-level
// structure of the offset's name as the one it refers to.
static RC ImplicitTargetRefusal(STRUCTURE_ELEMENT *element, HSTRING name, HSTRING current, std::string *reason)
{
    // Only offsets are affected. One that refers to a structure, or at least names one, is written
    // with that reference and may take any name as far as this check goes.
    if (element->data.type != ELEMENT_OFFSET) return RC_SUCCESS;
    HSTRUCTURE referenced = nullptr, holder = nullptr, namesake = nullptr;
    HSTRING referencedName = nullptr;
    HGRAMMAR grammar = nullptr;
    RC_CHECK(StructureElementStructureRefQueryReferencedStructure(element, &referenced));
    RC_CHECK(StructureElementStructureRefQueryReferencedStructureName(element, &referencedName));
    if (referenced || referencedName) return RC_SUCCESS;
    // The grammar is reached through the holding structure; without either there is nothing the
    // name could be taken for. An offset without a target may not be renamed to "Header", say,
    // where the grammar has a structure of that name, but may be called so where it has none.
    RC_CHECK(StructureElementQueryHoldingStructure(element, &holder));
    if (holder) RC_CHECK(StructureQueryGrammar(holder, &grammar));
    bool found = false;
    if (grammar) RC_CHECK(GrammarQueryNodeByName(grammar, name, &namesake, &found));
    if (!found || !namesake) return RC_SUCCESS;
    const char *wanted = StringGetUTF8String(name), *own = current ? StringGetUTF8String(current) : nullptr;
    try {
        *reason = std::string("The offset '") + (own ? own : "") + "' can't be named '" + (wanted ? wanted : "") +
                  "': it refers to no structure, and the file would read it back as referring to the structure '" +
                  (wanted ? wanted : "") + "'. Give it a structure to refer to first. The name stays '" +
                  (own ? own : "") + "'.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Why the family may not take the name (empty when it may): a member stands
// for an inherited element of another kind, or a structure of the family
// holds the name already.
static RC RenameRefusal(STRUCTURE_ELEMENT *element, HSTRING name, const std::vector<STRUCTURE_ELEMENT *> &family,
                        std::string *reason)
{
    // The refusal functions here share one convention: RC_SUCCESS with an empty reason means the
    // edit may go ahead, RC_SUCCESS with a text means it may not, and another code means the check
    // itself failed. The tests run from the name alone to the family and its structures, and the
    // first reason found is the one given.
    reason->clear();
    HSTRING current = nullptr;
    RC_CHECK(StructureElementQueryName(element, &current));
    // Its own name again changes nothing, as for a structure.
    if (current && StringCompare(current, name) == 0) return RC_SUCCESS;
    RC_CHECK(StringQueryXmlTextRefusal(name, "name", reason));
    if (!reason->empty()) return RC_SUCCESS;
    RC_CHECK(ImplicitTargetRefusal(element, name, current, reason));
    if (!reason->empty()) return RC_SUCCESS;
    HSTRUCTURE base = nullptr;
    bool standsIn = false;
    // The whole family is asked, as renaming one member that stands in for another element is
    // enough to leave both in the file.
    RC_CHECK(FamilyStandsIn(family, &base, &standsIn));
    if (standsIn) {
        HSTRING baseName = nullptr;
        if (hooks.queryName) RC_CHECK(hooks.queryName(base, &baseName));
        const char *own = StringGetUTF8String(current), *from = baseName ? StringGetUTF8String(baseName) : nullptr;
        try {
            *reason = std::string("'") + (own ? own : "") + "' stands for an element of another kind in '" +
                      (from ? from : "") + "', or one there stands for it: under another name the file would hold "
                      "both. The name stays '" + (own ? own : "") + "'.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    bool taken = false;
    RC_CHECK(NameTaken(family, name, element->data.type == ELEMENT_STRUCTURE, &taken));
    if (taken) RC_CHECK(StructureElementQueryNameTakenText(name, current, reason));
    return RC_SUCCESS;
}

// Asks what StructureElementSetName would ask, without changing anything, so that a caller can
// show the reason before it tries. The family is worked out anew for each call, as names and links
// may have changed since the last.
RC StructureElementQueryRenameRefusal(STRUCTURE_ELEMENT *element, HSTRING name, std::string *reason)
{
    if (!element || !name || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    const bool nested = element->data.type == ELEMENT_STRUCTURE;
    if (nested && !IsListed(element)) return RC_SUCCESS;  // the structure's own rename judges
    std::vector<STRUCTURE_ELEMENT *> family;
    RC_CHECK(RenamedFamily(element, &family));
    RC_CHECK(RenameRefusal(element, name, family, reason));
    return RC_SUCCESS;
}

// The same wording serves elements here and callers elsewhere. current may be null for something
// without a name yet, and is then shown as an empty name.
RC StructureElementQueryNameTakenText(HSTRING name, HSTRING current, std::string *reason)
{
    if (!name || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    const char *now = current ? StringGetUTF8String(current) : nullptr;
    const char *wanted = StringGetUTF8String(name);
    try {
        *reason = std::string("The name '") + (wanted ? wanted : "") +
                  "' is taken: this structure, or a structure that inherits from it or that it inherits from, "
                  "holds an element of that name already. The name stays '" +
                  (now ? now : "") + "'.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Gives an element without a name an empty one, with no announcement and no word to the structure.
// A structure reference that shows its target's name counts as named, and structure elements are
// skipped, as their name is not theirs.
RC StructureElementNameUnnamed(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRING name = nullptr;
    if (element->data.type == ELEMENT_STRUCTURE) return RC_SUCCESS;
    RC rc = StructureElementQueryName(element, &name);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (name) return RC_SUCCESS;
    rc = StringCreateFromUtf8String(&name, nullptr, "");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    ReleaseString(&element->name, "element->name");
    element->name = name;
    return RC_SUCCESS;
}

// Takes one of three ways: a nested structure that is not listed passes the name to its structure,
// a listed one is renamed together with its family through the structures, and the other kinds are
// renamed member by member in their own field. A refused name is traced and gives
// RC_INVALID_CONTEXT before anything has changed.
RC StructureElementSetName(STRUCTURE_ELEMENT *element, HSTRING name)
{
    if (!element || !name) RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = RC_SUCCESS;
    const bool nested = element->data.type == ELEMENT_STRUCTURE;
    if (nested && !element->data.structure.structure) RC_FAIL(RC_INVALID_CONTEXT);
    if (nested && !hooks.setName) RC_FAIL(RC_NOT_IMPLEMENTED);
    if (nested && !IsListed(element)) {
        rc = hooks.setName(element->data.structure.structure, name);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    }
    std::vector<STRUCTURE_ELEMENT *> family;
    rc = RenamedFamily(element, &family);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    std::string reason;
    rc = RenameRefusal(element, name, family, &reason);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!reason.empty()) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
        return RC_INVALID_CONTEXT;
    }
    // The same name again ends here without an announcement, for the other members of the family
    // too.
    if (!nested && element->name && StringCompare(element->name, name) == 0) return RC_SUCCESS;
    if (nested) {
        // Nested structures: the derived ones first, while each still has
        // the old name in effect, so that a copy, whose name is its base's,
        // is renamed (and found under the new name) before its base is.
        HSTRING oldName = nullptr, current = nullptr;
        rc = StructureElementQueryName(element, &current);
        // A copy, since current belongs to the structure whose rename comes next and could be gone
        // before the loop has compared the last member with it.
        if (rc == RC_SUCCESS && current) rc = StringCreateCopy(&oldName, current);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        for (auto member = family.rbegin(); member != family.rend() && rc == RC_SUCCESS; ++member) {
            current = nullptr;
            StructureElementQueryName(*member, &current);
            // The name is asked again for each member, as an earlier rename in this loop may have
            // changed it already. The element the caller named is renamed in any case.
            if (*member == element || (current && oldName && StringCompare(current, oldName) == 0))
                rc = hooks.setName((*member)->data.structure.structure, name);
        }
        if (oldName) ReleaseString(&oldName, "oldName");
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    }
    // Goes from the topmost base downwards. Each rename sends its own pair of announcements, as
    // each touches another structure's list.
    for (STRUCTURE_ELEMENT *member : family) {
        rc = RenameOne(member, name);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC StructureElementQueryParent(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT **out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = element->parent;
    return RC_SUCCESS;
}

// Sets the element's link to the base element it stands for; a nested
// structure's own base is left as it is (rebase false) or follows the link.
static RC SetParentLink(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *parent, bool rebase, bool fillDerived)
{
    // A null parent cuts the link. For a structure element with rebase set, the structure's base
    // moves first, and a refusal there leaves the element's link as it was, so the two do not
    // part.
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_PARENT, [&]() -> RC {
        RC rc = RC_SUCCESS;
        if (rebase && element->data.type == ELEMENT_STRUCTURE) {
            HSTRUCTURE structure = nullptr, parentStructure = nullptr;
            StructureElementStructureQueryStructure(element, &structure);
            if (structure) {
                // parentStructure stays null when the link is cut, and the hook then gets null as
                // the base.
                if (parent) StructureElementStructureQueryStructure(parent, &parentStructure);
                if (!hooks.setParent) RC_FAIL(RC_NOT_IMPLEMENTED);
                rc = hooks.setParent(structure, parentStructure, fillDerived);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
            }
        }
        // Take the new link first: the old parent may be the same element.
        STRUCTURE_ELEMENT *newParent = nullptr;
        // The link to the parent is a weak one: it keeps the parent's record readable but not its
        // contents, so an element does not keep its base alive.
        if (parent) StructureElementCreateWeakReference(&newParent, parent);
        STRUCTURE_ELEMENT *oldParent = element->parent;
        element->parent = newParent;
        if (oldParent && StructureElementDestroyWeakReference(oldParent) != RC_SUCCESS)
            REPORT_DESTROY("element->parent", "StructureElementDestroyWeakReference");
        // A number reads its values by the type and signedness it now inherits.
        return StructureElementSettleInheriting(element);
    });
}

RC StructureElementSetParent(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *parent, bool fillDerived)
{
    return SetParentLink(element, parent, true, fillDerived);
}

// Sets the element's link alone. The base of a nested structure and its derived elements are left
// to the caller, who must have seen to them already.
RC StructureElementLinkParent(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *parent)
{
    return SetParentLink(element, parent, false, false);
}

RC StructureElementQueryEnclosingStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = element->enclosingStructure;
    return RC_SUCCESS;
}

// Counts a change but announces none. For a structure element the place goes to its structure and
// the element's own field is left alone, which is what StructureElementQueryHoldingStructure
// expects. The field is a plain link: it takes no reference, so the structure has to clear it,
// with null, before it goes.
RC StructureElementSetEnclosingStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE structure)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    StructureElementCountChange();
    if (element->data.type == ELEMENT_STRUCTURE) {
        HSTRUCTURE own = nullptr;
        StructureElementStructureQueryStructure(element, &own);
        if (own) {
            if (!hooks.setEnclosingStructure) RC_FAIL(RC_NOT_IMPLEMENTED);
            RC rc = hooks.setEnclosingStructure(own, structure);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        return RC_SUCCESS;
    }
    element->enclosingStructure = structure;
    // A number may take its signedness from the structure it joins.
    if (structure) RC_CHECK(StructureElementSettleInheriting(element));
    return RC_SUCCESS;
}

// A structure element keeps no enclosing structure of its own: its structure
// knows where it is nested.
RC StructureElementQueryHoldingStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out)
{
    // Use this rather than StructureElementQueryEnclosingStructure where the element may be a
    // nested structure: that one reads the field alone, which such an element leaves empty. Null
    // with RC_SUCCESS means the element is in no structure.
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = element->enclosingStructure;
    if (*out || element->data.type != ELEMENT_STRUCTURE) return RC_SUCCESS;
    HSTRUCTURE own = nullptr;
    StructureElementStructureQueryStructure(element, &own);
    if (!own) return RC_SUCCESS;
    if (!hooks.queryEnclosingStructure) RC_FAIL(RC_NOT_IMPLEMENTED);
    RC rc = hooks.queryEnclosingStructure(own, out);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Goes by way of the holding structure, so a nested structure's element finds its grammar too.
// Being in no structure gives null and RC_SUCCESS, which callers must test.
RC StructureElementQueryGrammar(STRUCTURE_ELEMENT *element, HGRAMMAR *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    HSTRUCTURE holder = nullptr;
    RC rc = StructureElementQueryHoldingStructure(element, &holder);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!holder || !hooks.queryGrammar) return RC_SUCCESS;
    rc = hooks.queryGrammar(holder, out);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementQueryTopLevelStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE structure = nullptr;
    RC rc = StructureElementQueryHoldingStructure(element, &structure);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!structure || !hooks.queryIsTopLevel || !hooks.queryEnclosingStructure) RC_FAIL(RC_INVALID_PARAMETER);
    // Climbs from structure to enclosing structure until one says it is top level. A chain that
    // ends without one gives RC_INVALID_PARAMETER, the same answer as for an element outside any
    // structure, and *out is not written.
    while (structure) {
        bool topLevel = false;
        rc = hooks.queryIsTopLevel(structure, &topLevel);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (topLevel) {
            *out = structure;
            return RC_SUCCESS;
        }
        HSTRUCTURE enclosing = nullptr;
        rc = hooks.queryEnclosingStructure(structure, &enclosing);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        structure = enclosing;
    }
    RC_FAIL(RC_INVALID_PARAMETER);
}

RC StructureElementQueryIndexPath(STRUCTURE_ELEMENT *element, DYNAMIC_ARRAY *path)
{
    if (!element || !path) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE structure = nullptr;
    RC rc = StructureElementQueryHoldingStructure(element, &structure);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (structure && (!hooks.queryElementIndex || !hooks.queryStructureElement || !hooks.queryEnclosingStructure))
        RC_FAIL(RC_NOT_IMPLEMENTED);
    std::vector<int32> found;
    try {
        // Notes the element's index in its structure, then goes on with that structure's own
        // element one level further out, so found begins with the innermost index. An element at
        // index 2 of a structure that stands at index 5 of a top-level one gives 2, 5 here and
        // adds 5, 2 to path.
        while (structure) {
            int32 index = -1;
            rc = hooks.queryElementIndex(structure, element, &index);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            if (index < 0) {
                TraceFatal(NULL, TRACE_MODULE, __LINE__, "Element not found in enclosing structure!");
                return RC_GRAMMAR_STRUCTURE;
            }
            found.push_back(index);
            rc = hooks.queryStructureElement(structure, &element);
            if (rc == RC_SUCCESS) rc = hooks.queryEnclosingStructure(structure, &structure);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    // A path not set up yet is made an array of int32; one already in use must hold int32 and is
    // added to, not replaced. Room for the whole path is made first, so the loop cannot run out of
    // it halfway.
    if (!path->elementSize) DynamicArrayInit(path, sizeof(int32));
    rc = DynamicArrayEnsure(path, path->count + found.size());
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    int32 *items = (int32 *)path->data;
    for (auto index = found.rbegin(); index != found.rend(); ++index) items[path->count++] = *index;
    return RC_SUCCESS;
}

// An element in no structure has nothing to be deleted from, which counts as success. The hook may
// drop the structure's reference, so a caller that goes on using the element needs one of its own.
RC StructureElementDeleteFromStructure(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE holder = nullptr;
    RC rc = StructureElementQueryHoldingStructure(element, &holder);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!holder) return RC_SUCCESS;
    if (!hooks.deleteElement) RC_FAIL(RC_NOT_IMPLEMENTED);
    rc = hooks.deleteElement(holder, element);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementRemoveFromStructure(STRUCTURE_ELEMENT *element, bool merge)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE holder = nullptr;
    RC rc = StructureElementQueryHoldingStructure(element, &holder);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!holder) return RC_SUCCESS;
    if (!hooks.removeElement) RC_FAIL(RC_NOT_IMPLEMENTED);
    rc = hooks.removeElement(holder, element, merge);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- common settings

RC StructureElementQueryComment(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    // A comment has no flag for being own: null means "look further up", so a derived element
    // cannot say "no comment" over its base's. The same goes for the description below.
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    for (; element && !element->comment; element = element->parent) {}
    *out = element ? element->comment : nullptr;
    return RC_SUCCESS;
}

// A nested structure's element has no description of its own: the file
// keeps the structure's, so the element shows and sets that one.
static HSTRUCTURE DescribedStructure(STRUCTURE_ELEMENT *element)
{
    // Null for the other kinds, which makes the result a test as well: the text and disabled
    // functions use it to hand over to the structure where there is one. It is looked up the
    // chain, so it may be the base's structure.
    HSTRUCTURE structure = nullptr;
    if (element->data.type == ELEMENT_STRUCTURE) StructureElementStructureQueryStructure(element, &structure);
    return structure;
}

RC StructureElementQueryDescription(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    if (HSTRUCTURE structure = DescribedStructure(element)) return StructureQueryDescription(structure, out);
    for (; element && !element->description; element = element->parent) {}
    *out = element ? element->description : nullptr;
    return RC_SUCCESS;
}

// Outputs the caller does not care for may be null. A nested structure's description is reported
// as own, since the element has no base description to show in its place.
RC StructureElementQueryTextsOwn(STRUCTURE_ELEMENT *element, bool *comment, bool *description, bool *script)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (comment) *comment = element->comment != nullptr;
    if (description) *description = DescribedStructure(element) != nullptr || element->description != nullptr;
    if (script) *script = element->scriptOwn;
    return RC_SUCCESS;
}

// Tells whether the element itself holds the setting, whatever value is in effect. A setting the
// kind does not have is answered with false rather than a failure; only an unknown setting fails.
RC StructureElementQuerySettingOwn(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_SETTING setting, bool *own)
{
    if (!element || !own) RC_FAIL(RC_INVALID_PARAMETER);
    const STRUCTURE_ELEMENT_TYPE kind = element->data.type;
    switch (setting) {
    case STRUCTURE_ELEMENT_SETTING_MUST_MATCH: *own = element->mustMatchOwn; break;
    case STRUCTURE_ELEMENT_SETTING_UNUSED: *own = element->unusedOwn; break;
    case STRUCTURE_ELEMENT_SETTING_DISABLED:
        if (HSTRUCTURE structure = DescribedStructure(element))
            return StructureQuerySettingOwn(structure, STRUCTURE_SETTING_DISABLED, own);
        *own = element->disabledOwn;
        break;
    case STRUCTURE_ELEMENT_SETTING_STROKE_COLOR: *own = element->strokeColorOwn; break;
    case STRUCTURE_ELEMENT_SETTING_FILL_COLOR: *own = element->fillColorOwn; break;
    case STRUCTURE_ELEMENT_SETTING_REPEAT_MIN: *own = element->repeatMin.own; break;
    case STRUCTURE_ELEMENT_SETTING_REPEAT_MAX: *own = element->repeatMax.own; break;
    case STRUCTURE_ELEMENT_SETTING_MIN_VALUE: *own = element->minValueOwn; break;
    case STRUCTURE_ELEMENT_SETTING_MAX_VALUE: *own = element->maxValueOwn; break;
    case STRUCTURE_ELEMENT_SETTING_FIXED_VALUES: *own = element->fixedValuesOwn; break;
    // A number owns an expression when it has one, an offset when its flag says so. An offset can
    // therefore own "no expression" and hide its base's, which a number cannot.
    case STRUCTURE_ELEMENT_SETTING_VALUE_EXPRESSION:
        *own = kind == ELEMENT_NUMBER   ? element->data.number.valueExpression != nullptr
               : kind == ELEMENT_OFFSET ? element->data.offset.valueExpressionOwn
                                        : false;
        break;
    case STRUCTURE_ELEMENT_SETTING_DISPLAY:
        *own = kind == ELEMENT_NUMBER   ? element->data.number.displayOwn
               : kind == ELEMENT_OFFSET ? element->data.offset.displayOwn
                                        : false;
        break;
    case STRUCTURE_ELEMENT_SETTING_NUMBER_TYPE:
        *own = kind == ELEMENT_NUMBER && element->data.number.numberTypeOwn;
        break;
    case STRUCTURE_ELEMENT_SETTING_FOLLOW_NULL_REFERENCE:
        *own = kind == ELEMENT_OFFSET && element->data.offset.followNullReferenceOwn;
        break;
    // The flag alone is not enough: an own delimiter list without an entry is reported as not own.
    case STRUCTURE_ELEMENT_SETTING_DELIMITER:
        *own = kind == ELEMENT_STRING && element->data.string.delimiterOwn && element->data.string.delimiterCount > 0;
        break;
    default: RC_FAIL(RC_INVALID_PARAMETER);
    }
    return RC_SUCCESS;
}

// Shared by comment and description. Null or an empty text stores null, and the getters then show
// the base's text again. The text is copied, so the caller's string may change or go later.
static RC SetText(STRUCTURE_ELEMENT *element, HSTRING *field, HSTRING text, STRUCTURE_ELEMENT_CHANGE code)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(element, code, [&]() -> RC {
        HSTRING copy = nullptr;
        // An empty text is no text: the file keeps none for it.
        if (text && !StringIsEmpty(text)) {
            RC rc = StringCreateCopy(&copy, text);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        ReleaseString(field, "element text");
        *field = copy;
        return RC_SUCCESS;
    });
}

RC StructureElementSetComment(STRUCTURE_ELEMENT *element, HSTRING text)
{
    // The address is taken only from an element that exists; SetText turns a null element away
    // before it uses the field.
    return SetText(element, element ? &element->comment : nullptr, text, STRUCTURE_ELEMENT_CHANGE_COMMENT);
}

RC StructureElementQueryDescriptionRefusal(STRUCTURE_ELEMENT *element, HSTRING text, std::string *reason)
{
    if (!element || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    if (HSTRUCTURE structure = DescribedStructure(element))
        return StructureQueryDescriptionRefusal(structure, text, reason);
    RC_CHECK(StringQueryXmlTextRefusal(text, "description", reason));
    return RC_SUCCESS;
}

// A blank text counts as none and clears the description. A text with a character the file cannot
// hold is refused with RC_INVALID_CONTEXT while the old description still stands. A nested
// structure's description is left to the structure, which judges it by its own rules.
RC StructureElementSetDescription(STRUCTURE_ELEMENT *element, HSTRING text)
{
    if (element) {
        if (HSTRUCTURE structure = DescribedStructure(element)) return StructureSetDescription(structure, text);
    }
    // A description of blanks alone is none: a reading drops it.
    if (text && StringIsXmlBlank(text)) text = nullptr;
    if (StringQueryXmlForbiddenChar(text)) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "Description with a character a grammar file cannot hold refused");
        return RC_INVALID_CONTEXT;
    }
    return SetText(element, element ? &element->description : nullptr, text, STRUCTURE_ELEMENT_CHANGE_DESCRIPTION);
}

RC StructureElementQueryDisabled(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    // A nested structure's element is disabled with its structure, which is
    // what the file keeps.
    if (HSTRUCTURE structure = DescribedStructure(element)) return StructureQueryDisabled(structure, out);
    // The nearest element with an own flag decides, even when that flag says "no" under a base's
    // "yes". A chain without one means not disabled.
    for (; element && !element->disabledOwn; element = element->parent) {}
    *out = element && element->disabled;
    return RC_SUCCESS;
}

// Derived takes two things here and in the similar queries: the element has no own setting, and it
// has a parent to take one from. An element without a parent that shows a default is therefore not
// derived.
RC StructureElementQueryDisabledDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    if (HSTRUCTURE structure = DescribedStructure(element)) {
        bool own = false;
        RC_CHECK(StructureQuerySettingOwn(structure, STRUCTURE_SETTING_DISABLED, &own));
        *out = !own && element->parent;
        return RC_SUCCESS;
    }
    *out = !element->disabledOwn && element->parent;
    return RC_SUCCESS;
}

// Set, the flag is the element's own, also where it equals the inherited one:
// "no" over a base element's "yes" is what the grammar file says.
RC StructureElementSetDisabled(STRUCTURE_ELEMENT *element, bool disabled)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (HSTRUCTURE structure = DescribedStructure(element)) return StructureSetDisabled(structure, disabled);
    if (element->disabledOwn && element->disabled == disabled) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_DISABLED, [&]() -> RC {
        element->disabled = disabled;
        element->disabledOwn = true;
        return RC_SUCCESS;
    });
}

// The value in effect is read before the flag turns, as the lookup depends on the flag. Made own,
// the element keeps showing what it showed; made derived, it shows the chain's value.
RC StructureElementSetDisabledDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->disabledOwn == !derived) return RC_SUCCESS;
    bool inEffect = false;
    RC rc = StructureElementQueryDisabled(element, &inEffect);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_DISABLED, [&]() -> RC {
        element->disabled = inEffect;
        element->disabledOwn = !derived;
        return RC_SUCCESS;
    });
}

// A null element is allowed and gives false, as the loop ends at once.
RC StructureElementQueryUnused(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    for (; element && !element->unusedOwn; element = element->parent) {}
    *out = element && element->unused;
    return RC_SUCCESS;
}

RC StructureElementQueryUnusedDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->unusedOwn && element->parent;
    return RC_SUCCESS;
}

// Set, the flag is the element's own, also where it equals the inherited one:
// "no" over a base element's "yes" is what the grammar file says.
RC StructureElementSetUnused(STRUCTURE_ELEMENT *element, bool unused)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->unusedOwn && element->unused == unused) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_UNUSED, [&]() -> RC {
        element->unused = unused;
        element->unusedOwn = true;
        return RC_SUCCESS;
    });
}

// Nothing is announced when the flag stands as asked already. The lookup comes before the change
// for the same reason as for disabled: afterwards it would find the element's own field.
RC StructureElementSetUnusedDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->unusedOwn == !derived) return RC_SUCCESS;
    bool inEffect = false;
    RC rc = StructureElementQueryUnused(element, &inEffect);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Made own, the flag keeps the value in effect.
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_UNUSED, [&]() -> RC {
        element->unused = inEffect;
        element->unusedOwn = !derived;
        return RC_SUCCESS;
    });
}

RC StructureElementQueryMustMatch(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    for (; element && !element->mustMatchOwn; element = element->parent) {}
    *out = element && element->mustMatch;
    return RC_SUCCESS;
}

RC StructureElementQueryMustMatchDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->mustMatchOwn && element->parent;
    return RC_SUCCESS;
}

// Only setting the flag on a structure's element is refused; clearing it passes, as it is false
// there anyway. StructureElementSetMustMatch holds to the same rule, so a caller that asks first
// gets the reason in words.
RC StructureElementQueryMustMatchRefusal(STRUCTURE_ELEMENT *element, bool mustMatch, std::string *reason)
{
    if (!element || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (element->data.type != ELEMENT_STRUCTURE || !mustMatch) return RC_SUCCESS;
    HSTRING name = nullptr;
    RC_CHECK(StructureElementQueryName(element, &name));
    const char *own = name ? StringGetUTF8String(name) : nullptr;
    try {
        *reason = std::string("The structure '") + (own ? own : "") +
                  "' can't be set to must match: a structure matches through its elements, and the file keeps no "
                  "such flag for a structure. Set it on the elements that must match.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureElementSetMustMatch(STRUCTURE_ELEMENT *element, bool mustMatch)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // A nested structure's element matches no value of its own: a grammar
    // file keeps no such flag for a structure, and a mapping asks it of value
    // elements alone. It stays false, in its copies too.
    if (element->data.type == ELEMENT_STRUCTURE) {
        if (!mustMatch) return RC_SUCCESS;
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "A structure's element has no must-match flag: the file keeps none");
        return RC_INVALID_CONTEXT;
    }
    if (element->mustMatchOwn && element->mustMatch == mustMatch) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_MUST_MATCH, [&]() -> RC {
        element->mustMatch = mustMatch;
        element->mustMatchOwn = true;
        return RC_SUCCESS;
    });
}

// ---------------------------------------------------------------- held values

static bool KindHoldsOneFixedValue(STRUCTURE_ELEMENT_TYPE kind);

// The type a value of this element has after a save and a reading. A number's follows its number
// type and signedness in effect, which may come from a base, so the answer can change without an
// edit of the element itself. VALUE_NONE, for structures, structure references and custom
// elements, means that no value is held.
RC StructureElementQueryHeldValueType(STRUCTURE_ELEMENT *element, VALUE_TYPE *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    switch (element->data.type) {
    case ELEMENT_NUMBER: RC_CHECK(StructureElementQueryValueType(element, out)); break;
    case ELEMENT_BINARY: *out = VALUE_BINARY; break;
    case ELEMENT_STRING:
    case ELEMENT_SCRIPT: *out = VALUE_STRING; break;
    case ELEMENT_OFFSET:
    case ELEMENT_GRAMMAR_REF: *out = VALUE_NUMBER_SIGNED; break;
    default: *out = VALUE_NONE; break;
    }
    return RC_SUCCESS;
}

static const char *HeldValueWords(VALUE_TYPE type)
{
    switch (type) {
    case VALUE_BINARY: return "binary data";
    case VALUE_BOOLEAN: return "a truth value";
    case VALUE_NUMBER_UNSIGNED: return "an unsigned number";
    case VALUE_NUMBER_SIGNED: return "a signed number";
    case VALUE_NUMBER_FLOAT: return "a floating-point number";
    case VALUE_STRING: return "a text";
    default: return "nothing";
    }
}

RC StructureElementQueryValueEditRefusal(STRUCTURE_ELEMENT *element, VALUE_ROLE role, const VALUE_EDIT *edit,
                                         std::string *reason)
{
    // An edit of type VALUE_NONE is an edit of the value's name, with edit->text as the new name;
    // any other type is an edit of the content. The element is not changed, and the reason stays
    // empty when the edit may be made.
    if (!element || !edit || !reason ||
        (role != VALUE_ROLE_MINIMUM && role != VALUE_ROLE_MAXIMUM && role != VALUE_ROLE_FIXED))
        RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    VALUE_TYPE wanted = VALUE_NONE;
    RC_CHECK(StructureElementQueryHeldValueType(element, &wanted));
    HSTRING name = nullptr;
    StructureElementQueryName(element, &name);
    const char *own = name ? StringGetUTF8String(name) : nullptr;
    const char *what = role == VALUE_ROLE_MINIMUM ? "minimum" : role == VALUE_ROLE_MAXIMUM ? "maximum" : "fixed value";
    try {
        const std::string subject = std::string("The ") + what + " of '" + (own ? own : "") + "'";
        std::string words;
        if (edit->type == VALUE_NONE) {
            // The name: none is always kept.
            if (!edit->text) return RC_SUCCESS;
            if (role != VALUE_ROLE_FIXED)
                *reason = subject + " can't take a name: the file keeps none for a limit.";
            else if (KindHoldsOneFixedValue(element->data.type))
                *reason = subject + " can't take a name: the file holds one fixed value for this kind of element, "
                                    "without a name.";
            else if (StringQueryXmlTextRefusal(edit->text, "name", &words) != RC_SUCCESS)
                RC_FAIL(RC_OUT_OF_MEMORY);
            else if (!words.empty())
                *reason = subject + " can't take this name. " + words;
            return RC_SUCCESS;
        }
        // A content edit must have exactly the type the element holds; there is no conversion at
        // this point, so a signed number is refused for an unsigned element even when it is
        // positive. words is filled by the text check alone, so the last branch concerns strings
        // only.
        if (wanted == VALUE_NONE)
            *reason = subject + " can't be set: the file holds none for this kind of element.";
        else if (edit->type != wanted)
            *reason = subject + " can't hold " + HeldValueWords(edit->type) + ": the file reads it back as " +
                      HeldValueWords(wanted) + ".";
        else if (edit->type == VALUE_STRING && !edit->text)
            *reason = subject + " can't be a string without text: the file reads it back as a text.";
        else if (edit->type == VALUE_STRING && StringQueryXmlTextRefusal(edit->text, "text", &words) != RC_SUCCESS)
            RC_FAIL(RC_OUT_OF_MEMORY);
        else if (!words.empty())
            *reason = subject + " can't take this text. " + words;
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// The digits of an integer typed in base (a hexadecimal one may begin with
// "0x"), with an optional sign: 1 with its size, 2 for digits past 64 bits,
// 0 for anything else.
static int ReadIntegerText(const char *text, int base, bool *negative, uint64 *magnitude)
{
    // Reads sign, optional prefix and digits. "-0x1F" in base 16 gives negative and 31; "0x" alone
    // has no digit and gives 0, as does an empty text. *magnitude is written only when the
    // characters are all digits.
    const char *at = text;
    *negative = *at == '-';
    if (*at == '-' || *at == '+') at++;
    if (base == 16 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) at += 2;
    if (!*at) return 0;
    uint64 number = 0;
    bool past = false;
    for (; *at; at++) {
        const char c = *at;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'z' ? c - 'a' + 10
                          : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                                 : 99;
        if (digit >= base) return 0;
        // Tested before the multiplication, as the sum may not pass UINT64_MAX. In base 10,
        // 18446744073709551615 passes: before its last digit number is 1844674407370955161, just
        // the bound for a 5; with a 6 at the end the bound is one lower. The loop goes on after an
        // overflow, so that a bad character further on still gives 0 and not 2.
        if (number > (UINT64_MAX - (uint64)digit) / (uint64)base) past = true;
        number = number * (uint64)base + (uint64)digit;
    }
    *magnitude = number;
    return past ? 2 : 1;
}

RC StructureElementNumberQueryValueText(STRUCTURE_ELEMENT *element, VALUE_ROLE role, HSTRING text, VALUE_EDIT *edit,
                                        std::string *reason)
{
    // Turns typed text into an edit without applying it. With an empty reason afterwards edit is
    // ready to use; with a text in it, edit must be ignored, as it may be filled in part.
    if (!element || !text || !edit || !reason || element->data.type != ELEMENT_NUMBER ||
        (role != VALUE_ROLE_MINIMUM && role != VALUE_ROLE_MAXIMUM && role != VALUE_ROLE_FIXED))
        RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    *edit = VALUE_EDIT();
    VALUE_TYPE wanted = VALUE_NONE;
    RC_CHECK(StructureElementQueryHeldValueType(element, &wanted));
    // Limits are typed in decimal, fixed values in the number's display.
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    if (role == VALUE_ROLE_FIXED) RC_CHECK(StructureElementNumberQueryDisplay(element, &display));
    // A display other than hexadecimal, octal or binary is read as decimal, and so are the limits,
    // for which the display is not asked.
    const int base = display == NUMBER_DISPLAY_HEX      ? 16
                     : display == NUMBER_DISPLAY_OCTAL  ? 8
                     : display == NUMBER_DISPLAY_BINARY ? 2
                                                        : 10;
    const char *typed = StringGetUTF8String(text);
    try {
        std::string trimmed = typed ? typed : "";
        const size_t first = trimmed.find_first_not_of(" \t");
        trimmed = first == std::string::npos ? ""
                                             : trimmed.substr(first, trimmed.find_last_not_of(" \t") - first + 1);
        int read = 0;  // 1: a number in range, 2: digits past the range
        if (wanted == VALUE_NUMBER_FLOAT) {
            char *end = nullptr;
            const double real = trimmed.empty() ? 0 : StringToDouble(trimmed.c_str(), &end);
            // The number has to reach the end of the text, so "1.5x" is no number. A result that
            // is not finite counts as digits past the range, which gets another message than a
            // typing error.
            read = !trimmed.empty() && end && !*end ? (std::isfinite(real) ? 1 : 2) : 0;
            edit->type = VALUE_NUMBER_FLOAT;
            edit->numberFloat = real;
        } else {
            bool negative = false;
            uint64 magnitude = 0;
            read = ReadIntegerText(trimmed.c_str(), base, &negative, &magnitude);
            // A negative number is signed, which an unsigned number's file
            // refuses below; a signed one holds 63 bits and the sign.
            if (read == 1 && negative && magnitude > 0) {
                // Negative numbers reach one further than positive ones: 9223372036854775808,
                // INT64_MAX + 1, is still -2^63. The subtraction is done unsigned, where it wraps
                // instead of overflowing, and the cast then gives the negative number. A typed
                // "-0" has magnitude 0 and takes one of the branches below.
                if (magnitude > (uint64)INT64_MAX + 1) read = 2;
                edit->type = VALUE_NUMBER_SIGNED;
                edit->numberSigned = (int64)(0 - magnitude);
            } else if (read == 1 && wanted == VALUE_NUMBER_SIGNED) {
                if (magnitude > (uint64)INT64_MAX) read = 2;
                edit->type = VALUE_NUMBER_SIGNED;
                edit->numberSigned = (int64)magnitude;
            } else {
                edit->type = VALUE_NUMBER_UNSIGNED;
                edit->numberUnsigned = magnitude;
            }
        }
        // The number is well formed and fits 64 bits; whether the element may hold it is for the
        // general check to say. That is where -5 for an unsigned number is refused, as it arrives
        // as a signed edit.
        if (read == 1) return StructureElementQueryValueEditRefusal(element, role, edit, reason);
        HSTRING name = nullptr;
        StructureElementQueryName(element, &name);
        const char *own = name ? StringGetUTF8String(name) : nullptr;
        const char *what = role == VALUE_ROLE_MINIMUM   ? "minimum"
                           : role == VALUE_ROLE_MAXIMUM ? "maximum"
                                                        : "fixed value";
        const char *digits = wanted == VALUE_NUMBER_FLOAT ? "a decimal number"
                             : base == 16                 ? "a hexadecimal number"
                             : base == 8                  ? "an octal number"
                             : base == 2                  ? "a binary number"
                                                          : "a decimal number";
        *reason = std::string("The ") + what + " of '" + (own ? own : "") + "' can't be '" + (typed ? typed : "") +
                  "': " +
                  (read == 2 ? std::string("it lies past the range the number holds.") : "give " + std::string(digits) + ".") +
                  " The " + what + " stays as it was.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static RC ElementValueRefusal(void *holder, VALUE_ROLE role, HVALUE, const VALUE_EDIT *edit, std::string *reason)
{
    return StructureElementQueryValueEditRefusal(static_cast<STRUCTURE_ELEMENT *>(holder), role, edit, reason);
}

// An edit of a held value is an edit of the element: announced, and counted
// so that a mapping's plans see it at once.
static RC ElementValueChange(void *holder, VALUE_ROLE role, HVALUE value, FNVALUEEDITAPPLY apply, const VALUE_EDIT *edit)
{
    // Called by a value the element holds when somebody edits it. The role tells which setting the
    // value belongs to and so which change is announced; apply makes the edit itself, between the
    // two announcements, and is not run when the first one fails.
    STRUCTURE_ELEMENT *element = static_cast<STRUCTURE_ELEMENT *>(holder);
    const STRUCTURE_ELEMENT_CHANGE code = role == VALUE_ROLE_MINIMUM   ? STRUCTURE_ELEMENT_CHANGE_MIN_VALUE
                                          : role == VALUE_ROLE_MAXIMUM ? STRUCTURE_ELEMENT_CHANGE_MAX_VALUE
                                                                       : STRUCTURE_ELEMENT_CHANGE_FIXED_VALUES;
    return Announced(element, code, [&]() -> RC { return apply(value, edit); });
}

// The element of the parent chain, from element on, whose own minimum or
// maximum is in effect; null where none is.
static STRUCTURE_ELEMENT *LimitHolder(STRUCTURE_ELEMENT *element, bool minimum)
{
    while (element && !(minimum ? element->minValueOwn : element->maxValueOwn)) element = element->parent;
    return element;
}

static RC QueryLimit(STRUCTURE_ELEMENT *element, bool minimum, HVALUE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    // An own limit may be null. It ends the search and means "no limit here", which hides the
    // base's limit, so a null *out does not tell whether some element owns the setting. The value
    // is lent: no reference is added.
    STRUCTURE_ELEMENT *holder = LimitHolder(element, minimum);
    *out = holder ? (minimum ? holder->minValue : holder->maxValue) : nullptr;
    return RC_SUCCESS;
}

// Answers only where an inherited limit is stored in another sort of number than its holder maps:
// an integer on a float number, or a float on an integer one. It is converted by the holder's
// settings, so that the heir starts from the bound the holder itself works with. Otherwise *out is
// null with RC_SUCCESS, and the caller uses the stored limit.
RC StructureElementNumberCreateInheritedLimit(STRUCTURE_ELEMENT *element, bool minimum, HVALUE *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    STRUCTURE_ELEMENT *holder = LimitHolder(element, minimum);
    if (!holder || holder == element || holder->data.type != ELEMENT_NUMBER) return RC_SUCCESS;
    HVALUE stored = minimum ? holder->minValue : holder->maxValue;
    if (!stored) return RC_SUCCESS;
    VALUE_TYPE kind = VALUE_NONE;
    NUMBER_TYPE type = NUMBER_INTEGER;
    RC_CHECK(ValueQueryType(stored, &kind));
    RC_CHECK(StructureElementNumberQueryType(holder, &type));
    const bool integer = kind == VALUE_NUMBER_SIGNED || kind == VALUE_NUMBER_UNSIGNED;
    // Passes only the two mixed cases. Signed against unsigned is no such case and is left to the
    // conversion for the element itself.
    if (!(integer && type == NUMBER_FLOAT) && !(kind == VALUE_NUMBER_FLOAT && type != NUMBER_FLOAT)) return RC_SUCCESS;
    RC_CHECK(StructureElementNumberCreateLimit(holder, minimum, stored, out));
    return RC_SUCCESS;
}

// The result is a new value, which the caller has to release or hand to SetLimit. Up to two
// conversions are made: by the holder's settings where they differ from the stored type, then by
// those of the element. The value between the two is destroyed here. No limit gives null.
RC StructureElementNumberCreateLimitInEffect(STRUCTURE_ELEMENT *element, bool minimum, HVALUE *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    HVALUE inherited = nullptr, limit = nullptr;
    RC_CHECK(StructureElementNumberCreateInheritedLimit(element, minimum, &inherited));
    if (!inherited) RC_CHECK(QueryLimit(element, minimum, &limit));
    RC rc = inherited || limit ? StructureElementNumberCreateLimit(element, minimum, inherited ? inherited : limit, out)
                               : RC_SUCCESS;
    if (inherited && ValueDestroy(inherited) != RC_SUCCESS) REPORT_DESTROY("inherited limit", "ValueDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Given to each value the element takes, together with the element as holder. An edit made on the
// value, by a script for instance, is judged and announced through these as an edit of the
// element.
static const VALUE_HOLDER_RULES elementValueRules = {ElementValueRefusal, ElementValueChange};

// The value the element holds in role for value: value itself, or a copy
// where another holder has it (a value has one holder, whose rules it
// follows). *taken is value or a new copy.
static RC TakenValue(STRUCTURE_ELEMENT *element, VALUE_ROLE role, HVALUE value, HVALUE *taken)
{
    // The value is kept as it is when it is free, or when this element holds it already in the
    // same role, which happens when a limit is set to itself. The same element in another role
    // gets a copy as well, since the role picks the rules and the change announced.
    void *holder = nullptr;
    VALUE_ROLE held = VALUE_ROLE_NONE;
    RC_CHECK(ValueQueryHolder(value, &holder, &held));
    *taken = value;
    if (holder && !(holder == element && held == role)) RC_CHECK(ValueCreateCopy(taken, value));
    return RC_SUCCESS;
}

static RC SetLimit(STRUCTURE_ELEMENT *element, bool minimum, HVALUE value)
{
    // On success the caller's reference to value belongs to the element; on failure it stays with
    // the caller. A null value sets an own "no limit".
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    const VALUE_ROLE role = minimum ? VALUE_ROLE_MINIMUM : VALUE_ROLE_MAXIMUM;
    HVALUE taken = nullptr;
    if (value) RC_CHECK(TakenValue(element, role, value, &taken));
    RC rc = taken ? ValueSetHolder(taken, element, role, &elementValueRules) : RC_SUCCESS;
    if (rc == RC_SUCCESS)
        rc = Announced(element, minimum ? STRUCTURE_ELEMENT_CHANGE_MIN_VALUE : STRUCTURE_ELEMENT_CHANGE_MAX_VALUE,
                       [&]() -> RC {
                           HVALUE *field = minimum ? &element->minValue : &element->maxValue;
                           // Setting the value that is held already must not release it, as the
                           // field would then keep a handle without a reference.
                           if (*field != taken) ReleaseHeldValue(element, field, "limit value");
                           *field = taken;
                           (minimum ? element->minValueOwn : element->maxValueOwn) = true;
                           return RC_SUCCESS;
                       });
    if (rc != RC_SUCCESS) {
        // The caller keeps its reference to value, and a copy goes.
        if (taken && (minimum ? element->minValue : element->maxValue) != taken) {
            ValueReleaseHolder(taken, element);
            if (taken != value) ValueDestroy(taken);
        }
        RC_FAIL(rc);
    }
    // The element took over the caller's reference, or holds a copy instead.
    if (taken != value && ValueDestroy(value) != RC_SUCCESS) REPORT_DESTROY("limit value", "ValueDestroy");
    return RC_SUCCESS;
}

// Made derived, the limit only goes out of effect: the stored value stays in its field. Made own
// again, it is replaced by a copy of the limit in effect, so an old value does not come back.
static RC SetLimitDerived(STRUCTURE_ELEMENT *element, bool minimum, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    bool &own = minimum ? element->minValueOwn : element->maxValueOwn;
    // Made own, the limit takes a copy of the limit in effect, in the type
    // the element maps its values in.
    if (!derived && !own) {
        HVALUE copy = nullptr;
        RC rc = StructureElementNumberCreateLimitInEffect(element, minimum, &copy);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        rc = SetLimit(element, minimum, copy);
        if (rc != RC_SUCCESS) {
            // The element holds the copy once it is stored.
            if (copy && copy != (minimum ? element->minValue : element->maxValue)) ValueDestroy(copy);
            RC_FAIL(rc);
        }
        return RC_SUCCESS;
    }
    return Announced(element, minimum ? STRUCTURE_ELEMENT_CHANGE_MIN_VALUE : STRUCTURE_ELEMENT_CHANGE_MAX_VALUE,
                     [&]() -> RC {
                         (minimum ? element->minValueOwn : element->maxValueOwn) = !derived;
                         return RC_SUCCESS;
                     });
}

RC StructureElementQueryMinValue(STRUCTURE_ELEMENT *element, HVALUE *out) { return QueryLimit(element, true, out); }
RC StructureElementQueryMaxValue(STRUCTURE_ELEMENT *element, HVALUE *out) { return QueryLimit(element, false, out); }

RC StructureElementQueryMinValueDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->minValueOwn && element->parent;
    return RC_SUCCESS;
}

RC StructureElementQueryMaxValueDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->maxValueOwn && element->parent;
    return RC_SUCCESS;
}

RC StructureElementSetMinValue(STRUCTURE_ELEMENT *element, HVALUE value) { return SetLimit(element, true, value); }
RC StructureElementSetMaxValue(STRUCTURE_ELEMENT *element, HVALUE value) { return SetLimit(element, false, value); }

RC StructureElementSetMinValueDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    return SetLimitDerived(element, true, derived);
}

RC StructureElementSetMaxValueDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    return SetLimitDerived(element, false, derived);
}

// The element whose fixed-value array is in effect, or null.
static STRUCTURE_ELEMENT *FixedValuesInEffect(STRUCTURE_ELEMENT *element)
{
    // The list is inherited as a whole. An own list hides the base's entirely, even when it is
    // empty, and the two are not joined.
    for (; element && !element->fixedValuesOwn; element = element->parent) {}
    return element;
}

RC StructureElementQueryFixedValueCount(STRUCTURE_ELEMENT *element, int32 *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *holder = FixedValuesInEffect(element);
    *out = holder ? (int32)holder->fixedValues.count : 0;
    return RC_SUCCESS;
}

// The index counts in the list in effect, which may be a base's, while
// StructureElementRemoveFixedValueAtIndex counts in the element's own. The value is lent without a
// reference.
RC StructureElementQueryFixedValueByIndex(STRUCTURE_ELEMENT *element, int32 index, HVALUE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *holder = FixedValuesInEffect(element);
    if (!holder || index < 0 || (uint64)index >= holder->fixedValues.count) RC_FAIL(RC_OUT_OF_RANGE);
    *out = FixedValueItems(&holder->fixedValues)[index];
    return RC_SUCCESS;
}

RC StructureElementQueryFixedValuesDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->fixedValuesOwn && element->parent;
    return RC_SUCCESS;
}

static bool IsNumberValue(VALUE_TYPE type)
{
    return type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_FLOAT;
}

// Whether the file writes fixed values for an element of the kind: a list
// for numbers, binaries and strings, one for offsets, scripts and grammar
// references; the other kinds' tags take none, and a reading would drop them.
static bool KindTakesFixedValues(STRUCTURE_ELEMENT_TYPE kind)
{
    switch (kind) {
    case ELEMENT_NUMBER:
    case ELEMENT_BINARY:
    case ELEMENT_STRING:
    case ELEMENT_OFFSET:
    case ELEMENT_SCRIPT:
    case ELEMENT_GRAMMAR_REF: return true;
    default: return false;
    }
}

RC StructureElementQueryFixedValueRefusal(STRUCTURE_ELEMENT *element, std::string *reason)
{
    if (!element || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (KindTakesFixedValues(element->data.type)) return RC_SUCCESS;
    HSTRING name = nullptr;
    StructureElementQueryName(element, &name);
    const char *text = name ? StringGetUTF8String(name) : nullptr;
    const char *kind = element->data.type == ELEMENT_STRUCTURE       ? "a nested structure"
                       : element->data.type == ELEMENT_STRUCTURE_REF ? "a structure reference"
                       : element->data.type == ELEMENT_CUSTOM        ? "a custom element"
                                                                     : "an element of its kind";
    try {
        *reason = std::string("The element '") + (text ? text : "") + "' can't take a fixed value: the file holds none for " +
                  kind + ".";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// A kind whose tag holds one fixed value, as the attribute "fixedval", with
// neither name nor description.
static bool KindHoldsOneFixedValue(STRUCTURE_ELEMENT_TYPE kind)
{
    return kind == ELEMENT_OFFSET || kind == ELEMENT_SCRIPT || kind == ELEMENT_GRAMMAR_REF;
}

RC StructureElementQueryFixedValueAdditionRefusal(STRUCTURE_ELEMENT *element, HVALUE value, std::string *reason)
{
    // Puts the value through the checks an edit of it would meet once it is held: its text, if it
    // is a string for an element that holds strings, and its name. A value of the wrong type is
    // not refused here; StructureElementAddFixedValue tests that itself.
    if (!element || !value || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(StructureElementQueryFixedValueRefusal(element, reason));
    if (!reason->empty()) return RC_SUCCESS;
    // What the value holds besides its payload's type, its name and its
    // text, as an edit of the value held would set them.
    VALUE_EDIT edit = {};
    RC_CHECK(ValueQueryType(value, &edit.type));
    VALUE_TYPE held = VALUE_NONE;
    RC_CHECK(StructureElementQueryHeldValueType(element, &held));
    if (edit.type == VALUE_STRING && held == VALUE_STRING) {
        RC_CHECK(ValueQueryString(value, &edit.text));
        RC_CHECK(StructureElementQueryValueEditRefusal(element, VALUE_ROLE_FIXED, &edit, reason));
        if (!reason->empty()) return RC_SUCCESS;
    }
    // Turns the record into an edit of the name, which is what VALUE_NONE stands for, and reuses
    // it for the second check. A value without a name has nothing to check.
    if (!KindHoldsOneFixedValue(element->data.type)) {
        edit.type = VALUE_NONE;
        RC_CHECK(ValueQueryName(value, &edit.text));
        if (edit.text) RC_CHECK(StructureElementQueryValueEditRefusal(element, VALUE_ROLE_FIXED, &edit, reason));
        return RC_SUCCESS;
    }
    HSTRING valueName = nullptr, description = nullptr, name = nullptr;
    RC_CHECK(ValueQueryName(value, &valueName));
    RC_CHECK(ValueQueryDescription(value, &description));
    // Counts the element's own array, not the list in effect: a fixed value on the base is no
    // obstacle, as the new one takes its place.
    const bool second = element->fixedValues.count > 0;
    // An empty name is a name too: the file keeps none, and a reading gives
    // the value no name.
    if (!second && !valueName && !description) return RC_SUCCESS;
    StructureElementQueryName(element, &name);
    const char *own = name ? StringGetUTF8String(name) : nullptr;
    const char *named = valueName ? StringGetUTF8String(valueName) : nullptr;
    const char *kind = element->data.type == ELEMENT_OFFSET   ? "an offset"
                       : element->data.type == ELEMENT_SCRIPT ? "a script element"
                                                              : "a grammar reference";
    try {
        const std::string which = !valueName ? std::string("this fixed value")
                                  : StringIsEmpty(valueName)
                                      ? std::string("a fixed value with an empty name")
                                      : "the fixed value '" + std::string(named ? named : "") + "'";
        *reason = std::string("The element '") + (own ? own : "") + "' can't take " + which +
                  ": the file holds one fixed value for " + kind + ", without a name or a description" +
                  (second ? ", and it has one already." : ".");
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureElementAddFixedValue(STRUCTURE_ELEMENT *element, HVALUE value)
{
    // The caller keeps its reference to value in each case, as the element takes another one or a
    // copy. A refusal by the rules of the file gives RC_INVALID_CONTEXT with a trace, a value of
    // the wrong type RC_INVALID_PARAMETER.
    if (!element || !value) RC_FAIL(RC_INVALID_PARAMETER);
    if (!KindTakesFixedValues(element->data.type)) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "No fixed value for an element of kind '%d'", (int)element->data.type);
        return RC_INVALID_CONTEXT;
    }
    {
        std::string reason;
        try {
            RC_CHECK(StructureElementQueryFixedValueAdditionRefusal(element, value, &reason));
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        if (!reason.empty()) {
            TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
            return RC_INVALID_CONTEXT;
        }
    }
    // The file writes a fixed value in the form of the element's kind and
    // reads it back as that kind's value: a value of another kind (a number
    // for a binary element) would come back otherwise.
    VALUE_TYPE wanted = VALUE_NONE, given = VALUE_NONE;
    RC_CHECK(StructureElementQueryHeldValueType(element, &wanted));
    RC_CHECK(ValueQueryType(value, &given));
    // Number types are let through to one another, as the value is converted below; the other
    // types have to match exactly.
    if (wanted != VALUE_NONE && (IsNumberValue(wanted) ? !IsNumberValue(given) : given != wanted))
        RC_FAIL(RC_INVALID_PARAMETER);
    void *holder = nullptr;
    VALUE_ROLE role = VALUE_ROLE_NONE;
    RC_CHECK(ValueQueryHolder(value, &holder, &role));
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_FIXED_VALUES, [&]() -> RC {
        DYNAMIC_ARRAY *array = &element->fixedValues;
        // Room is made before the value is touched. The append at the end then cannot fail, and
        // the value is not left linked to an element that does not list it.
        RC rc = DynamicArrayEnsure(array, array->count + 1);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        HVALUE reference = nullptr;
        // A number of another number type is held as the file reads it back,
        // and a value another holder has (a value follows one holder's
        // rules), in a copy: the caller's value stays as it is. A free value
        // is taken, and follows the element's rules from now on.
        const bool retyped = given != wanted && IsNumberValue(wanted);
        if (retyped || holder) {
            rc = ValueCreateCopy(&reference, value);
            if (rc == RC_SUCCESS && retyped) rc = ValueChangeTypeAsText(reference, wanted);
        } else {
            rc = ValueCreateReference(&reference, value);
        }
        if (rc == RC_SUCCESS) rc = ValueSetHolder(reference, element, VALUE_ROLE_FIXED, &elementValueRules);
        if (rc != RC_SUCCESS) {
            if (reference) ValueDestroy(reference);
            RC_FAIL(rc);
        }
        FixedValueItems(array)[array->count++] = reference;
        // An element that has followed its base's list so far has its own from here on, and the
        // base's values go out of effect for it.
        element->fixedValuesOwn = true;
        return RC_SUCCESS;
    });
}

// Sets the content of a new fixed value by the element's kind.
static RC FillDefaultFixedValue(STRUCTURE_ELEMENT *element, HVALUE value);

RC StructureElementAddDefaultFixedValue(STRUCTURE_ELEMENT *element, HVALUE *out)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    HVALUE value = nullptr;
    RC rc = ValueCreate(&value);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HSTRING name = nullptr;
    // A tag that holds its one fixed value as an attribute has no place for a name.
    if (!KindHoldsOneFixedValue(element->data.type)) {
        rc = StringCreateFromUtf8String(&name, nullptr, "<unnamed>");
        if (rc == RC_SUCCESS) {
            rc = ValueSetName(value, name);
            StringDestroy(name);
        }
    }
    if (rc == RC_SUCCESS) rc = FillDefaultFixedValue(element, value);
    if (rc != RC_SUCCESS) REPORT_RC(rc);  // the value is added all the same
    rc = StructureElementAddFixedValue(element, value);
    ValueDestroy(value);  // the element holds its own reference now
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (out) *out = value;
    return RC_SUCCESS;
}

RC StructureElementRemoveFixedValueAtIndex(STRUCTURE_ELEMENT *element, int32 index)
{
    // Works on the element's own array, also while a base's list is in effect. The own flag stays
    // on when the last value goes, so an emptied list still hides the base's.
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    DYNAMIC_ARRAY *array = &element->fixedValues;
    if (index < 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Can't remove fixed value with index '%d' - negative index", index);
        return RC_INVALID_PARAMETER;
    }
    if ((uint64)index >= array->count) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Can't remove fixed value with index '%d' - only '%d' available",
                   index, (int)array->count);
        return RC_INVALID_PARAMETER;
    }
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_FIXED_VALUES, [&]() -> RC {
        HVALUE *items = FixedValueItems(array);
        // The value may live on with another holder of a reference, so what was attached to it as
        // part of this element is cleared first.
        RC rc = ValueSetUserData(items[index], nullptr, nullptr);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        ReleaseHeldValue(element, &items[index], "fixed value");
        // Closes the gap and clears the slot left at the end. Of three values with index 0
        // removed, two handles move down and slot 2 becomes null, so no handle is listed twice.
        memmove(items + index, items + index + 1, (array->count - index - 1) * sizeof(HVALUE));
        array->count--;
        items[array->count] = nullptr;
        return RC_SUCCESS;
    });
}

RC StructureElementSetFixedValuesDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    // Only the flag turns. The element's own list is kept while it is out of effect and comes back
    // when the flag is turned again; MakeFixedValuesOwn empties it first when the base's values
    // are wanted instead.
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->fixedValuesOwn == !derived) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_FIXED_VALUES_DERIVED, [&]() -> RC {
        element->fixedValuesOwn = !derived;
        return RC_SUCCESS;
    });
}

// Colours: fill (change 34, default white) and stroke (change 39, default black).
struct ColorSetting {
    // Pointers to members let one set of functions serve both colours: they name the field and its
    // flag without an element at hand. A further colour would take another record and its public
    // functions.
    RGBCOLOR STRUCTURE_ELEMENT::*color;
    bool STRUCTURE_ELEMENT::*own;
    const RGBCOLOR *defaultColor;
    STRUCTURE_ELEMENT_CHANGE change;
};

static const ColorSetting fillSetting = {&STRUCTURE_ELEMENT::fillColor, &STRUCTURE_ELEMENT::fillColorOwn,
                                         &defaultFillColor, STRUCTURE_ELEMENT_CHANGE_FILL_COLOR};
static const ColorSetting strokeSetting = {&STRUCTURE_ELEMENT::strokeColor, &STRUCTURE_ELEMENT::strokeColorOwn,
                                           &defaultStrokeColor, STRUCTURE_ELEMENT_CHANGE_STROKE_COLOR};

static RC QueryColor(STRUCTURE_ELEMENT *element, const ColorSetting &setting, const RGBCOLOR **out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    // *out points into the element that holds the colour, or at a default, so it shows later
    // changes of that colour and must not be kept longer than the element.
    for (; element && !(element->*setting.own); element = element->parent) {}
    *out = element ? &(element->*setting.color) : setting.defaultColor;
    return RC_SUCCESS;
}

static RC QueryColorDerived(STRUCTURE_ELEMENT *element, const ColorSetting &setting, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !(element->*setting.own) && element->parent;
    return RC_SUCCESS;
}

RC StructureElementQueryColorRefusal(const RGBCOLOR *color, std::string *reason)
{
    if (!reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (!color) return RC_SUCCESS;
    const float components[] = {color->red, color->green, color->blue};
    bool fits = true;
    for (float component : components) fits = fits && component >= 0.0f && component <= 1.0f;  // NaN fails too
    if (fits) return RC_SUCCESS;
    char text[160];
    snprintf(text, sizeof text, "(%g, %g, %g)", (double)color->red, (double)color->green, (double)color->blue);
    try {
        *reason = std::string("The colour ") + text +
                  " can't be set: red, green and blue are each a fraction from 0 to 1, which the file writes as a "
                  "byte from 00 to FF.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// A null colour gives the setting up: the flag goes off and the field returns to the default, so
// nothing of the old colour is left in the record. A colour out of range is refused before
// anything is announced.
static RC SetColor(STRUCTURE_ELEMENT *element, const ColorSetting &setting, const RGBCOLOR *color)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    std::string reason;
    RC_CHECK(StructureElementQueryColorRefusal(color, &reason));
    if (!reason.empty()) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
        return RC_INVALID_CONTEXT;
    }
    RGBCOLOR &stored = element->*setting.color;
    bool &own = element->*setting.own;
    if (color) {
        // What the file gives back: memory and a reopened grammar agree.
        const RGBCOLOR value = RGBColorAsWritten(*color);  // color may point into an ancestor
        // Compared in the form the file gives back. Setting 0.5 stores 127 / 255, and setting 0.5
        // again comes to the same value, so it changes nothing and is not announced.
        if (own && RGBColorCompare(value, stored) == 0) return RC_SUCCESS;
        return Announced(element, setting.change, [&]() -> RC {
            stored = value;
            own = true;
            return RC_SUCCESS;
        });
    }
    if (!own) return RC_SUCCESS;
    return Announced(element, setting.change, [&]() -> RC {
        own = false;
        stored = *setting.defaultColor;
        return RC_SUCCESS;
    });
}

static RC SetColorDerived(STRUCTURE_ELEMENT *element, const ColorSetting &setting, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(element, setting.change, [&]() -> RC {
        // With an own colour there is just the flag to turn, or nothing to do. The remaining case,
        // an inherited colour made own, goes through SetColor with the colour in effect, whose own
        // pair of announcements then lies within this one.
        if (derived || element->*setting.own) {
            element->*setting.own = !derived;
            return RC_SUCCESS;
        }
        const RGBCOLOR *inherited = nullptr;
        QueryColor(element, setting, &inherited);
        return SetColor(element, setting, inherited);
    });
}

RC StructureElementQueryStrokeColor(STRUCTURE_ELEMENT *element, const RGBCOLOR **out)
{
    return QueryColor(element, strokeSetting, out);
}
RC StructureElementQueryStrokeColorDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return QueryColorDerived(element, strokeSetting, out);
}
RC StructureElementSetStrokeColor(STRUCTURE_ELEMENT *element, const RGBCOLOR *color)
{
    return SetColor(element, strokeSetting, color);
}
RC StructureElementSetStrokeColorDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    return SetColorDerived(element, strokeSetting, derived);
}
RC StructureElementQueryFillColor(STRUCTURE_ELEMENT *element, const RGBCOLOR **out)
{
    return QueryColor(element, fillSetting, out);
}
RC StructureElementQueryFillColorDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return QueryColorDerived(element, fillSetting, out);
}
RC StructureElementSetFillColor(STRUCTURE_ELEMENT *element, const RGBCOLOR *color)
{
    return SetColor(element, fillSetting, color);
}
RC StructureElementQueryFillColorRefusal(STRUCTURE_ELEMENT *element, const RGBCOLOR *color, std::string *reason)
{
    if (!element || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(StructureElementQueryColorRefusal(color, reason));
    if (!reason->empty() || !color || element->data.type != ELEMENT_STRUCTURE) return RC_SUCCESS;
    HSTRING name = nullptr;
    RC_CHECK(StructureElementQueryName(element, &name));
    const char *own = name ? StringGetUTF8String(name) : nullptr;
    try {
        *reason = std::string("The element '") + (own ? own : "") +
                  "' holds a structure, and its colour is the structure's: an element of its own colour there has "
                  "no place in the file. The colour stays as it was.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// The checked way for an edit by hand: it also refuses a colour on a structure's element.
// StructureElementSetFillColor does not make that test, and StructureElementCopy uses it to carry
// over what the source holds.
RC StructureElementChangeFillColor(STRUCTURE_ELEMENT *element, const RGBCOLOR *color)
{
    std::string reason;
    RC_CHECK(StructureElementQueryFillColorRefusal(element, color, &reason));
    if (!reason.empty()) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
        return RC_INVALID_CONTEXT;
    }
    return StructureElementSetFillColor(element, color);
}

RC StructureElementSetFillColorDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    return SetColorDerived(element, fillSetting, derived);
}

RC StructureElementQueryScript(STRUCTURE_ELEMENT *element, HSCRIPT *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    for (; element && !element->scriptOwn; element = element->parent) {}
    *out = element ? element->script : nullptr;
    return RC_SUCCESS;
}

// The script is copied, so later edits of the caller's script do not reach the element. Null takes
// the own script away and lets the base's show through again; unlike a limit, a script cannot be
// owned as "none".
RC StructureElementSetScript(STRUCTURE_ELEMENT *element, HSCRIPT script)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_SCRIPT, [&]() -> RC {
        // Copy first, so that a failed copy keeps the old script.
        HSCRIPT copy = nullptr;
        if (script) {
            RC rc = ScriptCopy(&copy, script);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        ReleaseScript(&element->script, "element->script");
        element->script = copy;
        element->scriptOwn = copy != nullptr;
        return RC_SUCCESS;
    });
}

RC StructureElementQueryResultModifier(STRUCTURE_ELEMENT *element, HRESULTMODIFIER *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    for (; element && !element->resultModifier; element = element->parent) {}
    *out = element ? element->resultModifier : nullptr;
    return RC_SUCCESS;
}

RC StructureElementSetResultModifier(STRUCTURE_ELEMENT *element, HRESULTMODIFIER modifier)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_RESULT_MODIFIER, [&]() -> RC {
        // The new reference is taken before the old one goes, since both may be to the same
        // modifier, which the release could otherwise free. The modifier is shared with the
        // caller, not copied.
        HRESULTMODIFIER reference = nullptr;
        if (modifier) {
            RC rc = ResultModifierCreateReference(&reference, modifier);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        if (element->resultModifier && ResultModifierDestroy(element->resultModifier) != RC_SUCCESS)
            REPORT_DESTROY("element->resultModifier", "ResultModifierDestroy");
        element->resultModifier = reference;
        return RC_SUCCESS;
    });
}

static const LENGTH_DATA *LengthInEffect(STRUCTURE_ELEMENT *element);
static LENGTH_DATA *OwnLengthData(STRUCTURE_ELEMENT *element);

// A length record as it was in effect, kept while the settings that could
// change it are made own; it holds its own reference to the text.
struct KeptLength {
    // kept tells a length that has to be put back from one that was not recorded, as number 0
    // without a text is a valid record. The destructor lets the early returns of
    // MakeKindSettingsOwn go without a release of their own.
    bool kept = false;
    int64 number = 0;
    HSTRING text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    ~KeptLength() { ReleaseString(&text, "kept length text"); }
};

// The element's length made own as it was kept: its text parsed again, or
// its number stored as it is (a stored 0 is no unlimited length here).
static RC SetKeptLength(STRUCTURE_ELEMENT *element, const KeptLength &kept)
{
    if (kept.text || kept.number != 0) return StructureElementSetLength(element, kept.number, kept.text, kept.unit);
    // Not null here, as a length is kept only for an element whose kind has a record for one.
    LENGTH_DATA *length = OwnLengthData(element);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_LENGTH, [&]() -> RC {
        ReleaseLengthData(length, "length");
        length->number = 0;
        length->unit = kept.unit;
        length->own = true;
        return RC_SUCCESS;
    });
}

// The unused flag, the length and the number settings that decide what the
// element maps as, each inherited one made own with the value in effect (a
// string's are StructureElementStringMakeSettingsOwn's). A length becomes own
// where some element of the chain holds one (a nested structure's is its
// structure's); without one the element keeps none, as before. It is kept
// first and set last, as it was in effect: a float type made own would widen
// a short length, inherited or own.
static RC MakeKindSettingsOwn(STRUCTURE_ELEMENT *element)
{
    // The settings follow one pattern: ask whether it is derived, read the value in effect, set
    // it. The reading has to come first, because after the setter the element's own field answers.
    // Settings that are own already are left alone.
    KeptLength length;
    bool derived = false;
    RC rc = RC_SUCCESS;
    if (OwnLengthData(element)) {
        if ((rc = StructureElementQueryLengthDerived(element, &derived)) != RC_SUCCESS) RC_FAIL(rc);
        bool typeDerived = false;
        if (element->data.type == ELEMENT_NUMBER &&
            (rc = StructureElementNumberQueryTypeDerived(element, &typeDerived)) != RC_SUCCESS)
            RC_FAIL(rc);
        const LENGTH_DATA *inEffect = LengthInEffect(element);
        // An own length is recorded as well when the number type is inherited, since making the
        // type own may alter it. The address of the shared empty record means that no element of
        // the chain holds a length.
        if ((derived || typeDerived) && inEffect != &emptyLengthData) {
            length.kept = true;
            length.number = inEffect->number;
            length.unit = inEffect->unit;
            // A reference of its own, because the setters below may replace the length, and with
            // it the text, before it is put back.
            if (inEffect->expression && (rc = StringCreateReference(&length.text, inEffect->expression)) != RC_SUCCESS)
                RC_FAIL(rc);
        }
    }
    bool unused = false;
    if ((rc = StructureElementQueryUnusedDerived(element, &derived)) != RC_SUCCESS) RC_FAIL(rc);
    if (derived && ((rc = StructureElementQueryUnused(element, &unused)) != RC_SUCCESS ||
                    (rc = StructureElementSetUnused(element, unused)) != RC_SUCCESS))
        RC_FAIL(rc);
    // The type comes first of the number's settings. Limits and fixed values are not handled here;
    // the caller does them later, when the type they are read in is settled.
    if (element->data.type == ELEMENT_NUMBER) {
        NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
        if ((rc = StructureElementNumberQueryTypeDerived(element, &derived)) != RC_SUCCESS) RC_FAIL(rc);
        if (derived && ((rc = StructureElementNumberQueryType(element, &type)) != RC_SUCCESS ||
                        (rc = StructureElementNumberSetType(element, type)) != RC_SUCCESS))
            RC_FAIL(rc);
        SIGNED_TYPE signedness = (SIGNED_TYPE)0;
        if ((rc = StructureElementNumberQuerySignedDerived(element, &derived)) != RC_SUCCESS) RC_FAIL(rc);
        if (derived && ((rc = StructureElementNumberQuerySigned(element, &signedness)) != RC_SUCCESS ||
                        (rc = StructureElementNumberSetSigned(element, signedness)) != RC_SUCCESS))
            RC_FAIL(rc);
        ENDIAN_TYPE endianness = (ENDIAN_TYPE)0;
        if ((rc = StructureElementNumberQueryEndianessDerived(element, &derived)) != RC_SUCCESS) RC_FAIL(rc);
        if (derived && ((rc = StructureElementNumberQueryEndianess(element, &endianness)) != RC_SUCCESS ||
                        (rc = StructureElementNumberSetEndianess(element, endianness)) != RC_SUCCESS))
            RC_FAIL(rc);
        BYTE_ALIGNMENT alignment = BYTE_ALIGNMENT_NOT_SET;
        if ((rc = StructureElementNumberQueryByteAlignmentDerived(element, &derived)) != RC_SUCCESS) RC_FAIL(rc);
        if (derived && ((rc = StructureElementNumberQueryByteAlignment(element, &alignment)) != RC_SUCCESS ||
                        (rc = StructureElementNumberSetByteAlignment(element, alignment)) != RC_SUCCESS))
            RC_FAIL(rc);
        NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
        if ((rc = StructureElementNumberQueryDisplayDerived(element, &derived)) != RC_SUCCESS) RC_FAIL(rc);
        if (derived && ((rc = StructureElementNumberQueryDisplay(element, &display)) != RC_SUCCESS ||
                        (rc = StructureElementNumberSetDisplay(element, display)) != RC_SUCCESS))
            RC_FAIL(rc);
    }
    if (length.kept && (rc = SetKeptLength(element, length)) != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// The fixed values in effect, inherited from the chain, as own copies; an
// own list left from before the element took its base's is dropped first.
static RC MakeFixedValuesOwn(STRUCTURE_ELEMENT *element)
{
    // Nothing to do when the list in effect is the element's own or there is none in the chain.
    STRUCTURE_ELEMENT *holder = FixedValuesInEffect(element);
    if (!holder || holder == element) return RC_SUCCESS;
    std::vector<HVALUE> copies;
    RC rc = RC_SUCCESS;
    try {
        // Reserving first keeps push_back from throwing while a fresh copy is held by a local
        // handle alone.
        copies.reserve(holder->fixedValues.count);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    HVALUE *values = FixedValueItems(&holder->fixedValues);
    // The copies are complete before the element's own list is touched, so a failed copy leaves
    // that list as it was.
    for (uint64 i = 0; rc == RC_SUCCESS && i < holder->fixedValues.count; i++) {
        HVALUE copy = nullptr;
        if ((rc = ValueCreateCopy(&copy, values[i])) == RC_SUCCESS) copies.push_back(copy);
    }
    // Removes from the end, so no values have to be moved down.
    while (rc == RC_SUCCESS && element->fixedValues.count)
        rc = StructureElementRemoveFixedValueAtIndex(element, (int32)element->fixedValues.count - 1);
    // Runs through the copies even after a failure, as each has to be released here.
    for (HVALUE copy : copies) {
        if (rc == RC_SUCCESS) rc = StructureElementAddFixedValue(element, copy);
        ValueDestroy(copy);  // the element holds its own reference
    }
    // Needed for an empty inherited list: there is no addition then to turn the flag, and the
    // element would go on following its base.
    if (rc == RC_SUCCESS) rc = StructureElementSetFixedValuesDerived(element, false);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// A number inherits its base's masks as one list while its own is empty:
// copies of that list become its own.
static RC MakeMasksOwn(STRUCTURE_ELEMENT *element)
{
    // Own masks hide the base's, so an element that has some needs nothing. The negative count
    // excluded below would turn into a huge size when it is cast for reserve.
    if (element->data.type != ELEMENT_NUMBER || element->data.number.masks.count) return RC_SUCCESS;
    int32 count = 0;
    RC rc = StructureElementNumberQueryMaskCount(element, &count);
    std::vector<HMASK> copies;
    try {
        copies.reserve((size_t)std::max(count, 0));
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    for (int32 i = 0; rc == RC_SUCCESS && i < count; i++) {
        HMASK mask = nullptr, copy = nullptr;
        if ((rc = StructureElementNumberQueryMaskByIndex(element, i, &mask)) == RC_SUCCESS &&
            (rc = MaskCreateCopy(&copy, mask)) == RC_SUCCESS)
            copies.push_back(copy);
    }
    for (HMASK copy : copies) {
        if (rc == RC_SUCCESS) rc = StructureElementNumberAddMask(element, copy);
        MaskDestroy(copy);  // the element holds its own reference
    }
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// The texts, scripts and result modifier the element takes from its chain
// while it has none of its own, made own: its description, the script run
// for it, a custom element's script (the grammar's, referenced as the file
// names it), a script element's script (a copy, as its base's is edited in
// place) and a grammar reference's file name, type and extension.
static RC MakeAttachmentsOwn(STRUCTURE_ELEMENT *element)
{
    // Each step tests the element's own field, asks the getter that climbs the chain, and stores
    // what it finds. Finding nothing is no failure and leaves the field empty. After a failure the
    // remaining steps are skipped.
    RC rc = RC_SUCCESS;
    HSTRING text = nullptr;
    if (!element->description && (rc = StructureElementQueryDescription(element, &text)) == RC_SUCCESS && text)
        rc = StructureElementSetDescription(element, text);
    HSCRIPT script = nullptr;
    if (rc == RC_SUCCESS && !element->scriptOwn && (rc = StructureElementQueryScript(element, &script)) == RC_SUCCESS &&
        script)
        rc = StructureElementSetScript(element, script);
    HRESULTMODIFIER modifier = nullptr;
    if (rc == RC_SUCCESS && !element->resultModifier &&
        (rc = StructureElementQueryResultModifier(element, &modifier)) == RC_SUCCESS && modifier)
        rc = StructureElementSetResultModifier(element, modifier);
    if (rc == RC_SUCCESS && element->data.type == ELEMENT_CUSTOM && !element->data.custom.script &&
        (rc = StructureElementCustomQueryScript(element, &script)) == RC_SUCCESS && script)
        rc = StructureElementCustomSetScript(element, script);
    if (rc == RC_SUCCESS && element->data.type == ELEMENT_SCRIPT && !element->data.script.script &&
        (rc = StructureElementScriptQueryScript(element, &script)) == RC_SUCCESS && script) {
        HSCRIPT copy = nullptr;
        // The copy is released after the setter whether that succeeded or not, as the element
        // takes a reference of its own.
        if ((rc = ScriptCopy(&copy, script)) == RC_SUCCESS) {
            rc = StructureElementScriptSetScript(element, copy);
            ReleaseScript(&copy, "script element copy");  // the element holds its own reference
        }
    }
    if (rc == RC_SUCCESS && element->data.type == ELEMENT_GRAMMAR_REF) {
        ELEMENT_GRAMMAR_REF_DATA *ref = &element->data.grammarRef;
        // A row for each text of a grammar reference: the field that shows whether the element has
        // its own, the getter that climbs the chain and the setter. One loop then treats them
        // alike.
        const struct {
            HSTRING ELEMENT_GRAMMAR_REF_DATA::*field;
            RC (*query)(STRUCTURE_ELEMENT *, HSTRING *);
            RC (*set)(STRUCTURE_ELEMENT *, HSTRING);
        } texts[] = {
            {&ELEMENT_GRAMMAR_REF_DATA::fileName, StructureElementGrammarRefQueryFileName,
             StructureElementGrammarRefSetFileName},
            {&ELEMENT_GRAMMAR_REF_DATA::uti, StructureElementGrammarRefQueryUTI, StructureElementGrammarRefSetUTI},
            {&ELEMENT_GRAMMAR_REF_DATA::fileExtension, StructureElementGrammarRefQueryFileExtension,
             StructureElementGrammarRefSetFileExtension}};
        for (const auto &one : texts)
            if (rc == RC_SUCCESS && !(ref->*one.field) && (rc = one.query(element, &text)) == RC_SUCCESS && text)
                rc = one.set(element, text);
    }
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Copies what the element takes from its chain into the element, so that a later change of the
// base, or of the link to it, no longer alters how it maps. The link itself stays. Without a
// parent there is nothing to take over. A failure stops the work and keeps the settings made own
// so far.
RC StructureElementMakeSettingsOwn(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *parent = element->parent;
    if (!parent) return RC_SUCCESS;
    // Comes first because limits and fixed values depend on the number's type and signedness,
    // which are own after this.
    RC rc = MakeKindSettingsOwn(element);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    bool derived = false;
    int64 number = 0;
    HSTRING text = nullptr;
    if (StructureElementQueryRepeatMinDerived(element, &derived) == RC_SUCCESS && derived) {
        // Asking the parent gives the count in effect, as the element is known to have none of its
        // own here. The text goes along with the number, so a count given by an expression stays
        // one and is parsed again for this element.
        StructureElementQueryRepeatMin(parent, &number, &text, nullptr);
        if ((rc = StructureElementSetRepeatMin(element, number, text)) != RC_SUCCESS) RC_FAIL(rc);
    }
    if (StructureElementQueryRepeatMaxDerived(element, &derived) == RC_SUCCESS && derived) {
        StructureElementQueryRepeatMax(parent, &number, &text, nullptr);
        if ((rc = StructureElementSetRepeatMax(element, number, text)) != RC_SUCCESS) RC_FAIL(rc);
    }
    if (StructureElementQueryMustMatchDerived(element, &derived) == RC_SUCCESS && derived) {
        bool mustMatch = false;
        StructureElementQueryMustMatch(parent, &mustMatch);
        if ((rc = StructureElementSetMustMatch(element, mustMatch)) != RC_SUCCESS) RC_FAIL(rc);
    }
    if (StructureElementQueryDisabledDerived(element, &derived) == RC_SUCCESS && derived) {
        bool disabled = false;
        StructureElementQueryDisabled(parent, &disabled);
        if ((rc = StructureElementSetDisabled(element, disabled)) != RC_SUCCESS) RC_FAIL(rc);
    }
    for (bool minimum : {true, false}) {
        // A query that fails skips the limit in question; derived is looked at only after a query
        // that succeeded.
        if (minimum ? StructureElementQueryMinValueDerived(element, &derived)
                    : StructureElementQueryMaxValueDerived(element, &derived))
            continue;
        if (!derived) continue;
        HVALUE copy = nullptr;
        if ((rc = StructureElementNumberCreateLimitInEffect(element, minimum, &copy)) != RC_SUCCESS) RC_FAIL(rc);
        // No limit stays inherited where a grammar file has no word for an
        // own "none" (limits that are texts or bytes): held as own, it would
        // keep out the limit of a base element taken later, where a reading
        // of the save follows it.
        const STRUCTURE_ELEMENT_TYPE kind = element->data.type;
        if (!copy && kind != ELEMENT_NUMBER && kind != ELEMENT_OFFSET && kind != ELEMENT_GRAMMAR_REF) continue;
        // SetLimit takes over the copy on success. When it fails, the copy is still this
        // function's to release.
        if ((rc = SetLimit(element, minimum, copy)) != RC_SUCCESS) {
            if (copy) ValueDestroy(copy);
            RC_FAIL(rc);
        }
    }
    for (const ColorSetting *setting : {&fillSetting, &strokeSetting}) {
        if (QueryColorDerived(element, *setting, &derived) != RC_SUCCESS || !derived) continue;
        const RGBCOLOR *inherited = nullptr;
        QueryColor(parent, *setting, &inherited);
        if ((rc = SetColor(element, *setting, inherited)) != RC_SUCCESS) RC_FAIL(rc);
    }
    if (element->data.type == ELEMENT_STRING && (rc = StructureElementStringMakeSettingsOwn(element)) != RC_SUCCESS)
        RC_FAIL(rc);
    if ((rc = StructureElementOffsetMakeSettingsOwn(element)) != RC_SUCCESS) RC_FAIL(rc);
    // The expression is handed on as text and parsed anew for the element, so the two elements do
    // not share one parsed object.
    if (StructureElementQueryValueExpressionDerived(element, &derived) == RC_SUCCESS && derived) {
        HEXPEVAL inherited = nullptr;
        HSTRING expression = nullptr;
        if ((rc = StructureElementQueryValueExpression(parent, &inherited)) != RC_SUCCESS ||
            (inherited && (rc = ExpEvalQueryExpression(inherited, &expression)) != RC_SUCCESS))
            RC_FAIL(rc);
        if (expression && (rc = StructureElementSetValueExpression(element, expression)) != RC_SUCCESS) RC_FAIL(rc);
    }
    if (StructureElementQueryFixedValuesDerived(element, &derived) == RC_SUCCESS && derived &&
        (rc = MakeFixedValuesOwn(element)) != RC_SUCCESS)
        RC_FAIL(rc);
    if ((rc = MakeMasksOwn(element)) != RC_SUCCESS) RC_FAIL(rc);
    if ((rc = MakeAttachmentsOwn(element)) != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- kind-dispatched settings

RC StructureElementSetValueExpression(STRUCTURE_ELEMENT *element, HSTRING text)
{
    // Only numbers and offsets have a value expression. For the other kinds the call does nothing
    // and succeeds, so callers need not test the kind first.
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->data.type == ELEMENT_NUMBER) return StructureElementNumberSetValueExpression(element, text);
    if (element->data.type == ELEMENT_OFFSET) return StructureElementOffsetSetValueExpression(element, text);
    return RC_SUCCESS;
}

RC StructureElementSetValueExpressionDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->data.type == ELEMENT_NUMBER) return StructureElementNumberSetValueExpressionDerived(element, derived);
    if (element->data.type == ELEMENT_OFFSET) return StructureElementOffsetSetValueExpressionDerived(element, derived);
    return RC_SUCCESS;
}

RC StructureElementQueryValueExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    // The climb ends at the first kind that has no value expression, even if a number stands
    // further up. An offset that owns "no expression" ends it too, with null.
    for (; element; element = element->parent) {
        if (element->data.type == ELEMENT_NUMBER && element->data.number.valueExpression) {
            *out = element->data.number.valueExpression;
            break;
        }
        if (element->data.type == ELEMENT_OFFSET && element->data.offset.valueExpressionOwn) {
            *out = element->data.offset.valueExpression;
            break;
        }
        if (element->data.type != ELEMENT_NUMBER && element->data.type != ELEMENT_OFFSET) break;
    }
    return RC_SUCCESS;
}

RC StructureElementQueryValueExpressionDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    // The other kinds count as having their own, so they are not reported as derived.
    bool own = element->data.type == ELEMENT_NUMBER   ? element->data.number.valueExpression != nullptr
               : element->data.type == ELEMENT_OFFSET ? element->data.offset.valueExpressionOwn
                                                      : true;
    *out = !own && element->parent;
    return RC_SUCCESS;
}

RC StructureElementSetReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE structure)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->data.type == ELEMENT_OFFSET || element->data.type == ELEMENT_STRUCTURE_REF)
        return StructureElementOffsetSetReferencedStructure(element, structure);
    RC_FAIL(RC_INVALID_CONTEXT);
}

// Sets the data, its release function and the change callback together. The old data goes to the
// old release function first; if that fails, all three stay as they were. Passing the same pointer
// again releases it before it is stored, so the data must not be reused that way with a release
// function set. Nulls clear everything, as ReleaseContents does.
RC StructureElementSetUserData(STRUCTURE_ELEMENT *element, void *userData, FNSTRUCTUREELEMENTRELEASEUSERDATA release,
                               FNSTRUCTUREELEMENTCHANGE callback)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->releaseUserData && element->userData) {
        RC rc = element->releaseUserData(element->userData);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        element->userData = nullptr;
    }
    element->userData = userData;
    element->releaseUserData = release;
    element->changeCallback = callback;
    return RC_SUCCESS;
}

RC StructureElementQueryUserData(STRUCTURE_ELEMENT *element, void **out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = element->userData;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- kinds

RC StructureElementSetType(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->data.type == kind) return RC_SUCCESS;
    // The operation of the new kind turns the old data into its own form in place, so the element,
    // its links and its common settings stay. Settling follows because a number's values must fit
    // the type it has from now on.
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_TYPE, [&]() -> RC {
        const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
        RC rc = StructureElementQueryTypeFunctions(kind, &row);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        rc = row->convert ? row->convert(&element->data) : ConvertToEmpty(&element->data, kind);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return StructureElementSettleInheriting(element);
    });
}

// The copy is made with the kind's defaults and then given the source's data and own settings. It
// has no parent and stands in no structure, so settings the source merely inherits are not carried
// over. *out is written only when the whole copy succeeded.
RC StructureElementCopy(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *source)
{
    if (!out || !source) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *copy = nullptr;
    RC rc = StructureElementCreate(&copy, source->data.type, source->name, true);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
    rc = StructureElementQueryTypeFunctions(source->data.type, &row);
    if (rc == RC_SUCCESS) rc = row->copy(&copy->data, &source->data);
    HSTRING description = nullptr;
    // Asked through the getter, so a description the source takes from its base is copied as well,
    // unlike the settings below that go by their own flag.
    if (rc == RC_SUCCESS) StructureElementQueryDescription(source, &description);
    if (rc == RC_SUCCESS && description) rc = StructureElementSetDescription(copy, description);
    if (rc == RC_SUCCESS && source->unusedOwn) rc = StructureElementSetUnused(copy, source->unused);
    if (rc == RC_SUCCESS && source->disabledOwn) rc = StructureElementSetDisabled(copy, source->disabled);
    if (rc == RC_SUCCESS && source->repeatMin.own)
        rc = StructureElementSetRepeatMin(copy, source->repeatMin.number, source->repeatMin.expression);
    if (rc == RC_SUCCESS && source->repeatMax.own)
        rc = StructureElementSetRepeatMax(copy, source->repeatMax.number, source->repeatMax.expression);
    if (rc == RC_SUCCESS && source->mustMatchOwn) rc = StructureElementSetMustMatch(copy, source->mustMatch);
    for (bool minimum : {true, false}) {
        if (rc != RC_SUCCESS || !(minimum ? source->minValueOwn : source->maxValueOwn)) continue;
        HVALUE held = minimum ? source->minValue : source->maxValue;
        HVALUE value = nullptr;
        if (held) rc = ValueCreateCopy(&value, held);
        if (rc == RC_SUCCESS) {
            // On success the element owns the copied limit, so it is released here only after a
            // failure. A fixed value, further down, is released in either case, because the
            // element takes a reference of its own there.
            rc = SetLimit(copy, minimum, value);
            if (rc != RC_SUCCESS && value) ValueDestroy(value);
        }
    }
    if (rc == RC_SUCCESS && source->strokeColorOwn) rc = StructureElementSetStrokeColor(copy, &source->strokeColor);
    if (rc == RC_SUCCESS && source->fillColorOwn) rc = StructureElementSetFillColor(copy, &source->fillColor);
    HVALUE *values = FixedValueItems(&source->fixedValues);
    for (uint64 i = 0; rc == RC_SUCCESS && i < source->fixedValues.count; i++) {
        HVALUE value = nullptr;
        rc = ValueCreateCopy(&value, values[i]);
        if (rc == RC_SUCCESS) {
            rc = StructureElementAddFixedValue(copy, value);
            ValueDestroy(value);
        }
    }
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        StructureElementDestroy(copy);
        return rc;
    }
    *out = copy;
    return RC_SUCCESS;
}

static int32 CompareRepeat(const REPEAT_COUNT &a, const REPEAT_COUNT &b)
{
    // An expression on either side makes this a comparison of texts; the numbers count only when
    // both sides are plain. Subtracting as unsigned wraps where signed numbers could overflow.
    if (a.expression || b.expression) {
        if (!a.expression) return 1;
        return StringCompare(a.expression, b.expression);
    }
    return (int32)(uint32)((uint64)a.number - (uint64)b.number);
}

static RC QueryRepeat(STRUCTURE_ELEMENT *element, bool minimum, int64 *number, HSTRING *text,
                      HEXPEVAL *expression);

// The repeat count that applies to the element: an own count of 1 and none
// (1 by default) are the same setting.
static REPEAT_COUNT RepeatInEffect(STRUCTURE_ELEMENT *element, bool minimum)
{
    // Works on a copy of the record whose handles are only lent, so they must not be released. The
    // handles of a record that is not own are cleared before the lookup fills them, as old ones
    // would say nothing of the count in effect.
    REPEAT_COUNT count = minimum ? element->repeatMin : element->repeatMax;
    if (!count.own) {
        count.expression = nullptr;
        count.parsed = nullptr;
        if (QueryRepeat(element, minimum, &count.number, &count.expression, &count.parsed) != RC_SUCCESS)
            count.number = 1;
    }
    return count;
}

// Compares from the side of a: the description, repeat counts, must-match flag, limits and fixed
// values are looked at only where a has them, so swapping the arguments can change the answer. Use
// it to ask whether a differs from b, not to sort. Null arguments are reported and give 0.
int32 StructureElementCompare(STRUCTURE_ELEMENT *a, STRUCTURE_ELEMENT *b)
{
    if (!a || !b) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    int32 order = 0;
    if (a->description) {
        if (!b->description) return 1;
        if ((order = StringCompare(a->description, b->description))) return order;
    }
    HSTRING nameA = nullptr, nameB = nullptr;
    if (StructureElementQueryName(a, &nameA) != RC_SUCCESS || StructureElementQueryName(b, &nameB) != RC_SUCCESS)
        return 0;
    if (nameA && nameB && (order = StringCompare(nameA, nameB))) return order;
    // Colours in effect: what an element that follows its base's colour
    // holds in its own field is no setting of it, and the file has no
    // place for it.
    for (const ColorSetting *setting : {&fillSetting, &strokeSetting}) {
        const RGBCOLOR *left = nullptr, *right = nullptr;
        if (QueryColor(a, *setting, &left) != RC_SUCCESS || QueryColor(b, *setting, &right) != RC_SUCCESS) return 0;
        if ((order = RGBColorCompare(*left, *right))) return order;
    }
    // Data of different kinds cannot be compared with each other, so this has to come before the
    // kind's own comparison.
    if (a->data.type != b->data.type) return (int32)a->data.type - (int32)b->data.type;
    const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
    if (StructureElementQueryTypeFunctions(a->data.type, &row) == RC_SUCCESS &&
        (order = row->compare(&a->data, &b->data, b)))
        return order;
    // The count of a is an own one, while b's may be inherited or the default: an own 1 in a
    // equals a b that holds none.
    if (a->repeatMin.own && (order = CompareRepeat(a->repeatMin, RepeatInEffect(b, true)))) return order;
    if (a->repeatMax.own && (order = CompareRepeat(a->repeatMax, RepeatInEffect(b, false)))) return order;
    if (a->mustMatchOwn && a->mustMatch != b->mustMatch) return 1;
    for (bool minimum : {true, false}) {
        HVALUE left = minimum ? a->minValue : a->maxValue, right = minimum ? b->minValue : b->maxValue;
        if (left && !right) return 1;
        if (left && right && (order = ValueCompare(left, right))) return order;
    }
    if (a->fixedValues.count == 0) return 0;
    if (a->fixedValues.count != b->fixedValues.count) return (int32)a->fixedValues.count - (int32)b->fixedValues.count;
    HVALUE *left = FixedValueItems(&a->fixedValues), *right = FixedValueItems(&b->fixedValues);
    for (uint64 i = 0; i < a->fixedValues.count; i++)
        if ((order = ValueCompare(left[i], right[i]))) return order;
    return 0;
}

// Without an editable operation, or without the log source where it is needed, the answer is false
// and RC_SUCCESS, so "no" may also mean that the grammar could not be asked.
RC StructureElementQueryEditable(STRUCTURE_ELEMENT *element, bool *editable)
{
    if (!element || !editable) RC_FAIL(RC_INVALID_PARAMETER);
    const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
    RC rc = StructureElementQueryTypeFunctions(element->data.type, &row);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *editable = false;
    if (!row->editable) return RC_SUCCESS;
    HGRAMMAR grammar = nullptr;
    HLOGSRC logSource = nullptr;
    rc = StructureElementQueryGrammar(element, &grammar);
    if (rc == RC_SUCCESS && grammar && hooks.grammarQueryLogSrc) rc = hooks.grammarQueryLogSrc(grammar, &logSource);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // An element in no structure is one a script made for the results it
    // appends (the binary-template bridge makes one per field): its kind
    // answers, but a custom kind needs the grammar's log source to ask its
    // script and says no without one.
    if (!logSource && (element->enclosingStructure || element->data.type == ELEMENT_CUSTOM)) return RC_SUCCESS;
    rc = row->editable(&element->data, logSource, editable);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// The outputs are cleared before the kind is looked at, so a kind without a reader returns no
// value, length 0 and RC_SUCCESS. present may be null and is then passed on so. Structures and
// structure references are no values and end in the trace at the bottom, also with RC_SUCCESS.
RC StructureElementReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                             off_t available, HVALUE *value, long long *length, bool *failed, bool *present)
{
    if (!element || !value || !length || !failed) RC_FAIL(RC_INVALID_PARAMETER);
    *value = nullptr;
    *length = 0;
    *failed = false;
    if (present) *present = false;
    switch (element->data.type) {
    case ELEMENT_BINARY: case ELEMENT_CUSTOM: case ELEMENT_GRAMMAR_REF: case ELEMENT_NUMBER:
    case ELEMENT_SCRIPT: case ELEMENT_STRING: {
        const STRUCTURE_ELEMENT_TYPE_FUNCTIONS *row = nullptr;
        RC rc = StructureElementQueryTypeFunctions(element->data.type, &row);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (!row->read) return RC_SUCCESS;
        rc = row->read(mapper, element, position, available, value, length, failed, present);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    }
    case ELEMENT_OFFSET: {
        RC rc = StructureElementOffsetReadValue(mapper, element, position, available, value, length, failed, present);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    }
    default:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid element type '%d'", (int)element->data.type);
        return RC_SUCCESS;
    }
}

const char *StructureElementTypeQueryName(STRUCTURE_ELEMENT_TYPE kind, bool displayName)
{
    static const char *const tags[] = {"unknown", "binary", "custom", "grammarref", "number",
                                       "offset", "script", "string", "structure", "structureref"};
    static const char *const displayNames[] = {"<unknown>", "Binary", "Custom", "Grammar Ref", "Number",
                                               "Offset", "Script", "String", "Structure", "Structure Ref"};
    // The kind's number is the index, so both arrays have to follow the order of the kinds. The
    // cast turns a negative number into a large one, which falls back to entry 0 like anything
    // above 9.
    unsigned index = (unsigned)kind <= 9 ? (unsigned)kind : 0;
    return displayName ? displayNames[index] : tags[index];
}

VALUE_TYPE StructureElementTypeQueryValueType(STRUCTURE_ELEMENT_TYPE kind, SIGNED_TYPE signedness)
{
    // Knows the kind and the signedness but not the number type, so it has no answer for floats;
    // StructureElementQueryValueType sorts those out first. For a number anything but 2 counts as
    // unsigned.
    switch (kind) {
    case ELEMENT_BINARY: return VALUE_BINARY;
    case ELEMENT_NUMBER: return signedness == 2 ? VALUE_NUMBER_SIGNED : VALUE_NUMBER_UNSIGNED;
    // An offset's fixed value is signed, as its file form (the "fixedval"
    // attribute) is read.
    case ELEMENT_OFFSET: return VALUE_NUMBER_SIGNED;
    case ELEMENT_STRING: return VALUE_STRING;
    default: return (VALUE_TYPE)0;
    }
}

static SIGNED_TYPE NumberSignedInEffect(STRUCTURE_ELEMENT *element)
{
    // A failed query leaves the 0 set here, which the callers take for unsigned.
    SIGNED_TYPE signedness = (SIGNED_TYPE)0;
    StructureElementNumberQuerySigned(element, &signedness);
    return signedness;
}

static NUMBER_TYPE NumberTypeInEffect(STRUCTURE_ELEMENT *element)
{
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    StructureElementNumberQueryType(element, &type);
    return type;
}

RC StructureElementQueryValueType(STRUCTURE_ELEMENT *element, VALUE_TYPE *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    // A float comes first because its signedness does not matter for the type of its values.
    if (element->data.type == ELEMENT_NUMBER && NumberTypeInEffect(element) == NUMBER_FLOAT) {
        *out = VALUE_NUMBER_FLOAT;
        return RC_SUCCESS;
    }
    SIGNED_TYPE signedness = element->data.type == ELEMENT_NUMBER ? NumberSignedInEffect(element) : (SIGNED_TYPE)0;
    *out = StructureElementTypeQueryValueType(element->data.type, signedness);
    return RC_SUCCESS;
}

// An own limit as it bounds the number's values, in the type they are read
// in; one that bounds none (a NaN of an integer) goes, the limit staying own.
static RC SettleLimit(STRUCTURE_ELEMENT *element, bool minimum, VALUE_TYPE wanted)
{
    // Inherited limits are left alone, as they belong to the base and are converted for each heir
    // when they are asked for.
    HVALUE *field = minimum ? &element->minValue : &element->maxValue;
    VALUE_TYPE type = VALUE_NONE;
    if (!(minimum ? element->minValueOwn : element->maxValueOwn) || !*field) return RC_SUCCESS;
    RC_CHECK(ValueQueryType(*field, &type));
    if (type == wanted || !IsNumberValue(type)) return RC_SUCCESS;
    HVALUE typed = nullptr;
    RC_CHECK(StructureElementNumberCreateLimit(element, minimum, *field, &typed));
    if (!typed) {
        ReleaseHeldValue(element, field, "limit value");
        return RC_SUCCESS;
    }
    double real = 0;
    int64 whole = 0;
    uint64 natural = 0;
    RC rc = ValueQueryType(typed, &type);
    // The result is written into the value that is held instead of being put in its place, so a
    // script that keeps the value sees the settled limit, and its link to the element stays. The
    // converted value is only a carrier and is destroyed below.
    if (rc == RC_SUCCESS && type == VALUE_NUMBER_FLOAT && (rc = ValueQueryNumberFloat(typed, &real)) == RC_SUCCESS)
        rc = ValueSetNumberFloat(*field, real);
    else if (rc == RC_SUCCESS && type == VALUE_NUMBER_SIGNED &&
             (rc = ValueQueryNumberSigned(typed, &whole)) == RC_SUCCESS)
        rc = ValueSetNumberSigned(*field, whole);
    else if (rc == RC_SUCCESS && type == VALUE_NUMBER_UNSIGNED &&
             (rc = ValueQueryNumberUnsigned(typed, &natural)) == RC_SUCCESS)
        rc = ValueSetNumberUnsigned(*field, natural);
    if (ValueDestroy(typed) != RC_SUCCESS) REPORT_DESTROY("limit", "ValueDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementSettle(STRUCTURE_ELEMENT *element)
{
    // Fits a number's length, limits and fixed values to the type in effect, after that type or
    // the signedness may have changed. The other kinds have nothing to fit. The length is done
    // first; without own limits or values the type need not be looked up at all.
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->data.type != ELEMENT_NUMBER) return RC_SUCCESS;
    RC_CHECK(StructureElementNumberSettleLength(element));
    const bool limits = (element->minValueOwn && element->minValue) || (element->maxValueOwn && element->maxValue);
    if (!limits && !(element->fixedValuesOwn && element->fixedValues.count > 0)) return RC_SUCCESS;
    VALUE_TYPE wanted = VALUE_NONE;
    RC_CHECK(StructureElementQueryValueType(element, &wanted));
    RC_CHECK(SettleLimit(element, true, wanted));
    RC_CHECK(SettleLimit(element, false, wanted));
    if (!element->fixedValuesOwn) return RC_SUCCESS;
    HVALUE *values = FixedValueItems(&element->fixedValues);
    for (uint64 i = 0; i < element->fixedValues.count; i++) {
        VALUE_TYPE type = VALUE_NONE;
        RC_CHECK(ValueQueryType(values[i], &type));
        // Values of other types than numbers are passed over. The change is made in place, so the
        // list and the links of its values stay as they are.
        if (type != wanted && IsNumberValue(type)) RC_CHECK(ValueChangeTypeAsText(values[i], wanted));
    }
    return RC_SUCCESS;
}

RC StructureElementSettleInheriting(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->data.type != ELEMENT_NUMBER) return RC_SUCCESS;
    RC_CHECK(StructureElementSettle(element));
    // Only an element something holds weakly (its derived elements hold their
    // parent so) can have heirs; the walk of the grammar's links is spared
    // for the others.
    if (element->weakReferenceCount.load() == 0 || !hooks.forEachDerivedElement) return RC_SUCCESS;
    try {
        std::vector<STRUCTURE_ELEMENT *> family{element};
        std::unordered_set<STRUCTURE_ELEMENT *> seen{element};
        // Goes down the links level by level: elements the callback appends are visited in later
        // rounds, and seen keeps each from being settled twice. A derived element is settled after
        // its base, whose type it may inherit. Derived elements of other kinds end their branch.
        for (size_t next = 0; next < family.size(); next++) {
            struct Walk {
                std::vector<STRUCTURE_ELEMENT *> *family;
                std::unordered_set<STRUCTURE_ELEMENT *> *seen;
            } walk = {&family, &seen};
            // The same shortcut as above for the elements found on the way; the first one has
            // passed it already.
            if (next > 0 && family[next]->weakReferenceCount.load() == 0) continue;
            RC rc = hooks.forEachDerivedElement(
                family[next],
                [](STRUCTURE_ELEMENT *derived, void *userData) -> RC {
                    Walk *walk = static_cast<Walk *>(userData);
                    if (derived->data.type != ELEMENT_NUMBER || !walk->seen->insert(derived).second) return RC_SUCCESS;
                    walk->family->push_back(derived);
                    RC_CHECK(StructureElementSettle(derived));
                    return RC_SUCCESS;
                },
                &walk);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static RC FillDefaultFixedValue(STRUCTURE_ELEMENT *element, HVALUE value)
{
    RC rc = RC_SUCCESS;
    switch (element->data.type) {
    case ELEMENT_NUMBER: {
        // A new value goes on from the last one in effect: after 4 comes 5. Without a value the
        // start is -1, so the first is 0; for unsigned numbers the largest value takes that part
        // and wraps to 0 when 1 is added.
        bool isSigned = NumberSignedInEffect(element) == 2;
        int32 count = 0;
        HVALUE last = nullptr;
        StructureElementQueryFixedValueCount(element, &count);
        if (count > 0) StructureElementQueryFixedValueByIndex(element, count - 1, &last);
        if (isSigned) {
            int64 number = -1;
            // A last value that cannot be read as this type restarts the count at 0. The value is
            // still set, and the error is returned afterwards for the caller to report.
            if (last && (rc = ValueQueryNumberSigned(last, &number)) != RC_SUCCESS) number = -1;
            RC set = ValueSetNumberSigned(value, number + 1);
            return rc != RC_SUCCESS ? rc : set;
        }
        uint64 number = (uint64)-1;
        if (last && (rc = ValueQueryNumberUnsigned(last, &number)) != RC_SUCCESS) number = (uint64)-1;
        RC set = ValueSetNumberUnsigned(value, number + 1);
        return rc != RC_SUCCESS ? rc : set;
    }
    case ELEMENT_STRING:
    case ELEMENT_SCRIPT: {
        HGRAMMAR grammar = nullptr;
        HSTRINGFACTORY factory = nullptr;
        StructureElementQueryGrammar(element, &grammar);
        if (grammar && hooks.grammarQueryStringFactory) hooks.grammarQueryStringFactory(grammar, &factory);
        HSTRING text = nullptr;
        rc = StringCreate(&text, factory);
        if (rc != RC_SUCCESS) return rc;
        rc = ValueSetStringRef(value, text);
        // On success the value has taken over the text; only a failure leaves it here to be
        // released.
        if (rc != RC_SUCCESS) StringDestroy(text);
        return rc;
    }
    case ELEMENT_BINARY:
        return ValueSetBinary(value, nullptr, 0, 0);
    case ELEMENT_OFFSET:
    case ELEMENT_GRAMMAR_REF:
        return ValueSetNumberSigned(value, 0);
    default:
        return RC_SUCCESS;
    }
}

RC LengthDataCopy(LENGTH_DATA *destination, const LENGTH_DATA *source)
{
    if (!destination || !source) RC_FAIL(RC_INVALID_PARAMETER);
    destination->number = source->number;
    destination->unit = source->unit;
    destination->own = source->own;
    // The new reference is taken before the old text is released, so source and destination may
    // share the same text.
    if (source->expression) {
        HSTRING reference = nullptr;
        RC rc = StringCreateReference(&reference, source->expression);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        ReleaseString(&destination->expression, "length text");
        destination->expression = reference;
    }
    return RC_SUCCESS;
}

int32 LengthDataCompare(const LENGTH_DATA *a, const LENGTH_DATA *b)
{
    // Number first, then unit, then text. Units are not converted, so 1 byte and 8 bits count as
    // different lengths.
    if (a->number < b->number) return -1;
    if (a->number > b->number) return 1;
    if (a->unit != b->unit) return (int32)a->unit - (int32)b->unit;
    return StringCompareKeys(a->expression, b->expression);
}

RC StructureElementCreateExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out)
{
    // The parser gets the log source of the element's grammar. An element in a structure must be
    // able to reach one, or the call fails; an element outside gets an evaluator without a log
    // source.
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    HLOGSRC logSource = nullptr;
    if (element->enclosingStructure && hooks.queryGrammar) {
        HGRAMMAR grammar = nullptr;
        RC rc = hooks.queryGrammar(element->enclosingStructure, &grammar);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (!grammar || !hooks.grammarQueryLogSrc) RC_FAIL(RC_INVALID_PARAMETER);
        rc = hooks.grammarQueryLogSrc(grammar, &logSource);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    RC rc = ExpEvalCreate(out, logSource);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- lengths and repeat counts

// The element's own length record, or null for kinds without one.
static LENGTH_DATA *OwnLengthData(STRUCTURE_ELEMENT *element)
{
    // For a structure element the record lies in its structure, so writing through the pointer
    // changes the structure's length. Null means that there is nowhere to store one, which callers
    // have to test, also for a structure element that holds no structure yet.
    switch (element->data.type) {
    case ELEMENT_BINARY: return &element->data.binary.length;
    case ELEMENT_CUSTOM: return &element->data.custom.length;
    case ELEMENT_NUMBER: return &element->data.number.length;
    case ELEMENT_OFFSET: return &element->data.offset.length;
    case ELEMENT_STRING: return &element->data.string.length;
    case ELEMENT_STRUCTURE: {
        LENGTH_DATA *length = nullptr;
        if (element->data.structure.structure && hooks.queryLengthData)
            hooks.queryLengthData(element->data.structure.structure, &length);
        return length;
    }
    case ELEMENT_GRAMMAR_REF:
    case ELEMENT_SCRIPT:
    case ELEMENT_STRUCTURE_REF: return nullptr;
    default:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Unexpected element type: '%d'", (int)element->data.type);
        return nullptr;
    }
}

// The length record in effect: own, else inherited; a binary element at the
// end of its chain is unlimited.
static const LENGTH_DATA *LengthInEffect(STRUCTURE_ELEMENT *element)
{
    // The result points into an element or a structure, or at a shared constant, and its text is
    // lent. The next change of the length may release what it refers to, so MakeKindSettingsOwn
    // takes its own reference.
    for (; element; element = element->parent) {
        const LENGTH_DATA *own = OwnLengthData(element);
        if (own && own->own) return own;
        if (element->data.type == ELEMENT_BINARY && !element->parent) return &unlimitedLengthData;
    }
    return &emptyLengthData;
}

RC StructureElementQueryLength(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *text, LENGTH_UNIT *unit)
{
    // A null element gives the empty record, 0 bytes without a text, which lets
    // StructureElementSetLengthDerived ask for a parent that may not exist.
    const LENGTH_DATA *length = LengthInEffect(element);
    if (number) *number = length->number;
    if (text) *text = length->expression;
    if (unit) *unit = length->unit;
    return RC_SUCCESS;
}

RC StructureElementQueryLengthUnit(STRUCTURE_ELEMENT *element, LENGTH_UNIT *unit)
{
    return StructureElementQueryLength(element, nullptr, nullptr, unit);
}

RC StructureElementQueryLengthData(STRUCTURE_ELEMENT *element, const LENGTH_DATA **out, bool inherit)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    if (!element) {
        *out = &emptyLengthData;
        return RC_SUCCESS;
    }
    // With inherit false the record of the element itself is returned, even when its own flag is
    // off, so the caller has to look at that flag before it trusts the number.
    const LENGTH_DATA *own = OwnLengthData(element);
    if (!own) own = &emptyLengthData;
    *out = inherit && !own->own ? LengthInEffect(element) : own;
    return RC_SUCCESS;
}

RC StructureElementQueryLengthExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out)
{
    const LENGTH_DATA *length = LengthInEffect(element);
    if (out) *out = length->parsed;
    return RC_SUCCESS;
}

RC StructureElementQueryLengthDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    const LENGTH_DATA *own = OwnLengthData(element);
    *out = !(own && own->own) && element->parent;
    return RC_SUCCESS;
}

// A parsed expression text: folded into a number when it is a constant that
// finishes within a bound, else kept with its text for the mapping. Parsed before anything changes, so that a text that
// does not parse leaves the setting as it was.
struct ParsedText {
    // Owns both handles until a setting takes them. Whoever moves them out must set them to null
    // here, or the destructor releases what the setting has just stored.
    HEXPEVAL expression = nullptr;
    HSTRING text = nullptr;
    int64 number = 0;
    ~ParsedText()
    {
        if (expression) ExpEvalDestroy(expression);
        if (text) StringDestroy(text);
    }
};

static RC ParseText(STRUCTURE_ELEMENT *element, HSTRING text, ParsedText *parsed)
{
    RC rc = StructureElementCreateExpression(element, &parsed->expression);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = ExpEvalParse(parsed->expression, text);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    bool folded = false;
    rc = ExpEvalFoldConstant(parsed->expression, &parsed->number, &folded);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The text is kept only when the expression could not be folded, so a text in parsed is the
    // sign for the callers to store the expression and not the number. A constant such as "4*2"
    // that folds leaves number 8 and nothing else.
    if (!folded) {
        rc = StringCreateCopy(&parsed->text, text);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    }
    ExpEvalDestroy(parsed->expression);
    parsed->expression = nullptr;
    return RC_SUCCESS;
}

// The length words of the grammar file: "remaining" (-1, what remains) and
// "actual" (-2, a string's own end). True, with the number, for either.
static bool LengthWord(HSTRING text, int64 *number)
{
    // The words have to match exactly, in lower case and without blanks. For any other text
    // *number is left as it was.
    const char *word = text ? StringGetUTF8String(text) : nullptr;
    if (!word) return false;
    if (strcmp(word, "remaining") == 0) *number = UNLIMITED_LENGTH;
    else if (strcmp(word, "actual") == 0) *number = STRING_LENGTH_ACTUAL;
    else return false;
    return true;
}

RC StructureElementQueryLengthRefusal(STRUCTURE_ELEMENT *element, HSTRING text, std::string *reason, LENGTH_UNIT unit)
{
    // Judges the text alone; a length given as a number, with a null text, passes. A nested
    // structure asks its structure, and passes while it has none. The element is not changed.
    if (!element || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (!text) return RC_SUCCESS;
    if (element->data.type == ELEMENT_STRUCTURE) {
        HSTRUCTURE structure = element->data.structure.structure;
        return structure ? StructureQueryLengthRefusal(structure, text, reason) : RC_SUCCESS;
    }
    // A reading gives a string either word as the length it names, a binary
    // or custom element "remaining" as well and "actual" as "remaining", and
    // a number or an offset either word as no width.
    int64 word = 0;
    const STRUCTURE_ELEMENT_TYPE kind = element->data.type;
    // For a number or an offset both words are refused, for the remaining kinds other than strings
    // just "actual". A word that gets past this test is a valid length and needs no parsing.
    if (LengthWord(text, &word) && kind != ELEMENT_STRING &&
        (kind == ELEMENT_NUMBER || kind == ELEMENT_OFFSET || word != UNLIMITED_LENGTH)) {
        HSTRING name = nullptr;
        RC_CHECK(StructureElementQueryName(element, &name));
        const char *written = StringGetUTF8String(text), *own = name ? StringGetUTF8String(name) : nullptr;
        const char *why = kind == ELEMENT_NUMBER || kind == ELEMENT_OFFSET
                              ? "the width of a number or an offset is a count of bytes or bits, and the file reads "
                                "the word as no width."
                              : "only a string has an end of its own; the file reads the word as 'remaining' here.";
        try {
            *reason = std::string("The length '") + (written ? written : "") + "' can't be set on '" +
                      (own ? own : "") + "': " + why + " The length stays as it was.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    if (LengthWord(text, &word)) return RC_SUCCESS;
    HSTRING name = nullptr;
    RC_CHECK(StructureElementQueryName(element, &name));
    const char *written = StringGetUTF8String(text), *own = name ? StringGetUTF8String(name) : nullptr;
    // A text that does not parse or fails when worked out keeps the old
    // length; one that names nothing of the grammar would be kept as typed,
    // and the mapping would fail on it.
    HGRAMMAR grammar = nullptr;
    RC_CHECK(StructureElementQueryGrammar(element, &grammar));
    RC_CHECK(GrammarQueryExpressionRefusal(grammar, text, "length", own ? own : "", reason));
    if (!reason->empty()) return RC_SUCCESS;
    if (StringIsEmpty(text)) {
        try {
            *reason = std::string("The length '' can't be set on '") + (own ? own : "") + "': give " +
                      (kind == ELEMENT_NUMBER || kind == ELEMENT_OFFSET ? "a count of bytes or bits, or an expression"
                                                                        : "a count, an expression or 'remaining'") +
                      ". The length stays as it was.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    // Parsed here only to learn whether the text is a constant and which one. An expression that
    // depends on the data cannot be judged now and is let through.
    ParsedText parsed;
    RC rc = ParseText(element, text, &parsed);
    if (rc != RC_SUCCESS) return RC_SUCCESS;  // the setter reports the text it cannot read
    if (parsed.text) return RC_SUCCESS;
    const bool width = kind == ELEMENT_NUMBER || kind == ELEMENT_OFFSET;
    const char *why = nullptr;
    if (parsed.number < 0)
        // The setters would fit a negative width to 1, and take -1 for
        // "remaining", which the file then writes as the word.
        why = width ? "the width of a number or an offset is not negative."
                    : "a length is not negative; what remains is the word 'remaining'.";
    else if (width && parsed.number == 0)
        why = "the width of a number or an offset is at least 1 bit; the file reads 0 as no width.";
    else if (width) {
        // The limit depends on the unit: the one passed in, or the element's present one if none
        // is given. "9" is refused for a number in bytes and allowed in bits, where "65" is the
        // first to be refused.
        if (unit == LENGTH_UNSPECIFIED) RC_CHECK(StructureElementQueryLengthUnit(element, &unit));
        if (parsed.number > (unit == LENGTH_UNIT_BITS ? 64 : 8))
            why = "the width of a number or an offset is at most 8 bytes (64 bits); the mapping would read 8.";
    }
    if (!why) return RC_SUCCESS;
    try {
        *reason = std::string("The length '") + (written ? written : "") + "' can't be set on '" + (own ? own : "") +
                  "': " + why + " The length stays as it was.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// The checked way for an edit by hand, which explains a refusal in the trace.
// StructureElementSetLength does not refuse these texts for their meaning; it takes a word as the
// length it stands for and passes the rest on.
RC StructureElementChangeLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING text, LENGTH_UNIT unit)
{
    std::string reason;
    RC_CHECK(StructureElementQueryLengthRefusal(element, text, &reason, unit));
    if (!reason.empty()) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
        return RC_INVALID_CONTEXT;
    }
    return StructureElementSetLength(element, number, text, unit);
}

RC StructureElementSetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING text, LENGTH_UNIT unit)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // A length word is the length a reading of the file gives it: a
    // string's either one, another kind's the unlimited length.
    int64 word = 0;
    // Settled before the kinds part, so that a word is not parsed as an expression. A structure's
    // element is left out, as its structure gets the text as it was typed.
    if (element->data.type != ELEMENT_STRUCTURE && LengthWord(text, &word)) {
        number = element->data.type == ELEMENT_STRING ? word : UNLIMITED_LENGTH;
        text = nullptr;
    }
    if (element->data.type == ELEMENT_NUMBER) return StructureElementNumberSetLength(element, number, text, unit);
    if (element->data.type == ELEMENT_OFFSET) return StructureElementOffsetSetLength(element, number, text, unit);
    // A nested structure's length is the structure's: the same text means
    // the same length whether it is set here or on the structure.
    if (element->data.type == ELEMENT_STRUCTURE && element->data.structure.structure && hooks.setLength)
        return hooks.setLength(element->data.structure.structure, number, text, unit);
    return StructureElementSetLengthAsGiven(element, number, text, unit);
}

RC StructureElementSetLengthAsGiven(STRUCTURE_ELEMENT *element, int64 number, HSTRING text, LENGTH_UNIT unit)
{
    // Stores the length in the element's own record without fitting it to the kind. A kind that
    // has no record is traced and answered with RC_SUCCESS.
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // A unit the file has no word for would be lost at the save.
    if (unit != LENGTH_UNIT_BYTES && unit != LENGTH_UNIT_BITS && unit != LENGTH_UNSPECIFIED)
        RC_FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *length = OwnLengthData(element);
    if (!length) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error getting length data of element");
        return RC_SUCCESS;
    }
    ParsedText parsed;
    if (text) {
        // Signed, so that a constant beyond the range (2^64, 2^1000) stays a
        // huge length that fails the element rather than wrapping to -1, the
        // unlimited length.
        RC rc = ParseText(element, text, &parsed);
        if (rc != RC_SUCCESS) return rc;
        // A constant 0 means unlimited, except for a custom element, which keeps a 0 given as
        // text. Given as a number, 0 is unlimited for that kind too.
        if (!parsed.text && parsed.number == 0 && element->data.type != ELEMENT_CUSTOM)
            parsed.number = UNLIMITED_LENGTH;
    } else {
        parsed.number = number == 0 ? UNLIMITED_LENGTH : number;
    }
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_LENGTH, [&]() -> RC {
        ReleaseLengthData(length, "length");
        // With a text kept, number is only a filler and the parsed expression decides. The handles
        // move from parsed into the record, and an unspecified unit keeps the one the record has.
        length->number = parsed.text ? 0 : parsed.number;
        length->expression = parsed.text;
        length->parsed = parsed.expression;
        parsed.text = nullptr;
        parsed.expression = nullptr;
        if (unit != LENGTH_UNSPECIFIED) length->unit = unit;
        length->own = true;
        return RC_SUCCESS;
    });
}

RC StructureElementSetLengthUnit(STRUCTURE_ELEMENT *element, LENGTH_UNIT unit)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (unit != LENGTH_UNIT_BYTES && unit != LENGTH_UNIT_BITS && unit != LENGTH_UNSPECIFIED)
        RC_FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *length = OwnLengthData(element);
    if (!length || unit == LENGTH_UNSPECIFIED) return RC_SUCCESS;
    if (length->own && length->unit == unit) return RC_SUCCESS;
    // The unlimited length is a marker and not a size, so converting it would turn it into an
    // ordinary number. Only the unit is stored, without an announcement.
    if (length->number == UNLIMITED_LENGTH) {
        length->unit = unit;
        return RC_SUCCESS;
    }
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_LENGTH, [&]() -> RC {
        // Whole bytes rounded up, or bits saturated: no length wraps.
        const int64 before = length->number;
        if (length->unit == LENGTH_UNIT_BITS && unit == LENGTH_UNIT_BYTES)
            length->number = before / 8 + (before % 8 > 0 ? 1 : 0);
        else if (length->unit == LENGTH_UNIT_BYTES && unit == LENGTH_UNIT_BITS &&
                 __builtin_mul_overflow(before, (int64)8, &length->number))
            length->number = before < 0 ? INT64_MIN : INT64_MAX;
        length->unit = unit;
        return RC_SUCCESS;
    });
}

RC StructureElementSetLengthDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *length = OwnLengthData(element);
    if (!length || length->own == !derived) return RC_SUCCESS;
    int64 number = 0;
    HSTRING text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    // With a stored number to go back to, or when giving the own length up, only the flag turns.
    // The length in effect is read before and after, and the change is announced only if the two
    // differ. The announcements come after the flag has turned, since the comparison needs it
    // turned.
    if (derived || length->number != 0) {
        StructureElementQueryLength(element, &number, &text, &unit);
        length->own = !derived;
        int64 newNumber = 0;
        HSTRING newText = nullptr;
        LENGTH_UNIT newUnit = LENGTH_UNIT_BYTES;
        StructureElementQueryLength(element, &newNumber, &newText, &newUnit);
        if (number == newNumber && unit == newUnit && StringCompare(text, newText) == 0) return RC_SUCCESS;
        RC rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_LENGTH_DERIVED);
        if (rc != RC_SUCCESS) return rc;
        return StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_LENGTH_DERIVED);
    }
    // The own record holds number 0, so the length of the parent is taken over through the
    // ordinary setter, which parses its text for this element and announces the change.
    StructureElementQueryLength(element->parent, &number, &text, &unit);
    if (element->data.type == ELEMENT_BINARY && !element->parent) number = UNLIMITED_LENGTH;
    return StructureElementSetLength(element, number, text, unit);
}

// The element whose own repeat count is in effect and, when that element
// lies beyond a structure element, the structure's own minimum.
static RC QueryRepeat(STRUCTURE_ELEMENT *element, bool minimum, int64 *number, HSTRING *text,
                      HEXPEVAL *expression)
{
    for (; element; element = element->parent) {
        // Goes up to the first own count. A structure element that has no own minimum asks its
        // structure before the climb goes on, while the maximum has no such step. A chain without
        // a count means 1. Outputs may be null, and the text and expression are lent.
        const REPEAT_COUNT &count = minimum ? element->repeatMin : element->repeatMax;
        if (count.own) {
            if (number) *number = count.number;
            if (text) *text = count.expression;
            if (expression) *expression = count.parsed;
            return RC_SUCCESS;
        }
        if (minimum && element->data.type == ELEMENT_STRUCTURE && element->data.structure.structure &&
            hooks.queryRepeatMin) {
            int64 structureNumber = 1;
            HSTRING structureText = nullptr;
            HEXPEVAL structureExpression = nullptr;
            RC rc = hooks.queryRepeatMin(element->data.structure.structure, &structureNumber, &structureText,
                                         &structureExpression);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            if (number) *number = structureNumber;
            if (text) *text = structureText;
            if (expression) *expression = structureExpression;
            return RC_SUCCESS;
        }
    }
    if (number) *number = 1;
    if (text) *text = nullptr;
    if (expression) *expression = nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMin(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *text, HEXPEVAL *expression)
{
    return QueryRepeat(element, true, number, text, expression);
}

RC StructureElementQueryRepeatMax(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *text, HEXPEVAL *expression)
{
    return QueryRepeat(element, false, number, text, expression);
}

RC StructureElementQueryRepeatMinDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->repeatMin.own && element->parent;
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMaxDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->repeatMax.own && element->parent;
    return RC_SUCCESS;
}

static RC SetRepeat(STRUCTURE_ELEMENT *element, bool minimum, int64 number, HSTRING text)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    REPEAT_COUNT &count = minimum ? element->repeatMin : element->repeatMax;
    if (count.own) {
        if (text && count.expression && StringCompare(count.expression, text) == 0) return RC_SUCCESS;
        if (!text && number == count.number) return RC_SUCCESS;
    }
    // Parsed before the announcement, so a text that does not parse leaves the count, and those
    // who listen to it, undisturbed.
    ParsedText parsed;
    if (text) {
        RC rc = ParseText(element, text, &parsed);
        if (rc != RC_SUCCESS) return rc;
    } else {
        parsed.number = number;
    }
    return Announced(element, minimum ? STRUCTURE_ELEMENT_CHANGE_REPEAT_MIN : STRUCTURE_ELEMENT_CHANGE_REPEAT_MAX,
                     [&]() -> RC {
                         ReleaseString(&count.expression, "repeat count text");
                         ReleaseExpression(&count.parsed, "repeat count expression");
                         // With an expression kept, the number is only a filler of 1. As for a
                         // length, the handles are cleared in parsed once the count holds them.
                         count.number = parsed.text ? 1 : parsed.number;
                         count.expression = parsed.text;
                         count.parsed = parsed.expression;
                         parsed.text = nullptr;
                         parsed.expression = nullptr;
                         count.own = true;
                         return RC_SUCCESS;
                     });
}

RC StructureElementSetRepeatMin(STRUCTURE_ELEMENT *element, int64 number, HSTRING text)
{
    return SetRepeat(element, true, number, text);
}

RC StructureElementSetRepeatMax(STRUCTURE_ELEMENT *element, int64 number, HSTRING text)
{
    return SetRepeat(element, false, number, text);
}

// A count made own keeps the count in effect, the inherited one, so that the
// element maps as the grammar editor shows it; the own count is the one the
// grammar file holds, so either switch is announced.
static RC SetRepeatDerived(STRUCTURE_ELEMENT *element, bool minimum, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    REPEAT_COUNT &count = minimum ? element->repeatMin : element->repeatMax;
    if (count.own == !derived) return RC_SUCCESS;
    if (derived)
        return Announced(element, minimum ? STRUCTURE_ELEMENT_CHANGE_REPEAT_MIN : STRUCTURE_ELEMENT_CHANGE_REPEAT_MAX,
                         [&]() -> RC {
                             count.own = false;
                             return RC_SUCCESS;
                         });
    int64 number = 1;
    HSTRING text = nullptr;
    // Asked while the count is not own yet, so the answer is the inherited one. The text goes
    // along, so a count given by an expression is parsed again for this element.
    RC rc = QueryRepeat(element, minimum, &number, &text, nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = SetRepeat(element, minimum, number, text);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementSetRepeatMinDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    return SetRepeatDerived(element, true, derived);
}

RC StructureElementSetRepeatMaxDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    return SetRepeatDerived(element, false, derived);
}
