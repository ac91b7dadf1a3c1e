/*
 * Maps a grammar onto a file: it walks the grammar's structures over the bytes and appends each
 * structure start, element, mask and structure end it finds to a results list. A run starts in
 * BeginRun, goes through StructureMapperRunStructure into StructureMapperMapStructure, and each
 * nested structure, reference and offset target enters that same function again with its own stack
 * frame and a level one higher. Positions, lengths and room inside this recursion count in bits,
 * while ranges, the file length and grammar lengths count in bytes. The mapper record carries what
 * the levels share: the frame chain, the results index and one value object that expression
 * evaluations write into, so a caller reads that value before it evaluates again. A cancel, the
 * memory bound and the nesting bound all end a run by unwinding through the same tests, not by an
 * error code.
 */
#include "structuremapper.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstructref.h"
#include "fixedvaluelookup.h"
#include "kogrammar.h"
#include "korenv.h"
#include "koscript.h"
#include "mask.h"
#include "resultsexport.h"
#include "scriptrunner.h"
#include "statemachine.h"
#include "structure.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/structuremapper";

// Returns from the function that uses it, so it belongs at the top of functions that return RC,
// before anything is acquired that would need releasing.
#define CHECK_MAPPER(mapper)                    \
    do {                                        \
        if (!(mapper)) {                        \
            REPORT_RC(RC_INVALID_PARAMETER);    \
            return RC_INVALID_PARAMETER;        \
        }                                       \
    } while (0)

// This and the getters below hand out the mapper's own handle without taking a reference, so the
// handle lasts only as long as the mapper holds it. A null out is accepted and makes the call a
// mere check of the mapper.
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

// The list belongs to whoever started the run: BeginRun stores the pointer without a reference,
// and the functions that make a temporary list set it back to null before they destroy that list.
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

// The byte order in effect has two sources. A dynamic one, set during the run, wins while it is
// not ENDIAN_TYPE_UNDEFINED; otherwise the structure being mapped gives its default. With neither,
// for example outside any structure, the answer is ENDIAN_TYPE_UNDEFINED with a success code.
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

static RC MapperMakeEngine(MAPPING_RUNTIME_DATA *mapper, int i);

// Finds the engine of a language and makes it on the first request. A language without a slot, or
// one whose engine could not be set up, gives a null engine with RC_SUCCESS, so callers test the
// handle as well as the code; StructureMapperRequireScriptEngine is the variant that turns the
// null into an error for the languages it knows.
RC StructureMapperQueryScriptEngine(MAPPING_RUNTIME_DATA *mapper, SCRIPT_ENGINE_TYPE language, HSCRIPTENGINE *out)
{
    CHECK_MAPPER(mapper);
    // The language numbers are not consecutive, so they are turned into slots 0 to 2 first.
    // Language 3, for example, becomes slot 1 and is tested with bit 1 (value 2) of enginesTried.
    // The same slot order is used by MAPPER_LANGUAGES and MapperEngineSlot, and the three must
    // agree.
    int slot = -1;
    switch ((int)language) {
    case 1: slot = 0; break;
    case 3: slot = 1; break;
    case 4: slot = 2; break;
    default: break;
    }
    if (slot >= 0 && mapper->enginesOnDemand && !(mapper->enginesTried & (1u << slot))) {
        RC rc = MapperMakeEngine(mapper, slot);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    HSCRIPTENGINE engine = slot == 0   ? mapper->luaEngine
                           : slot == 1 ? mapper->pythonEngine
                           : slot == 2 ? mapper->binaryTemplateEngine
                                       : nullptr;
    if (out)
        *out = engine;
    return RC_SUCCESS;
}

// Differs from the query in one point: for the three languages named here a null engine becomes an
// error, traced with the missing engine's name. For any other language the null engine still
// passes with RC_SUCCESS.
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

// Asked by the expression evaluator while it runs. A relaxed load is enough, since it only has to
// see the flag at some point and reads no other data that depends on it.
static bool StructureMapperBreaker(void *userData)
{
    return __atomic_load_n(&((MAPPING_RUNTIME_DATA *)userData)->cancel, __ATOMIC_RELAXED);
}

// Evaluates into mapper->value, which the next evaluation overwrites, so the caller must read or
// copy the result at once. names and table may be null; variables are then looked up in the
// results alone (see StructureMapperResolveVariable).
RC StructureMapperEvaluateExpression(HEXPEVAL expression, const DYNAMIC_ARRAY *names, DYNAMIC_ARRAY *table,
                                     MAPPING_RUNTIME_DATA *mapper, VALUE_TYPE type)
{
    CHECK_MAPPER(mapper);
    // Lives on this stack frame and is handed to the resolver as its user data, so it is valid
    // only until the evaluation returns.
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

// Compared with the level plus the levels of outer mappers, and only a greater sum stops: level 50
// is still mapped, level 51 ends the whole run.
static const int32 MAX_NESTING_LEVEL = 50;
// Messages of one kind a run writes (see LogSrcSetRepeatBound); the rest
// are counted.
static const int32 MAPPING_LOG_REPEATS = 200;
// Put on the messages of a structure whose debug setting is on (see DebugFlags).
static const KORFLAGS FLAG_FORCED = 1;
static const KORFLAGS FLAG_HIGHLIGHT = 2;

// ---------------------------------------------------------------- the result index
//
// Every result the mapping appends gets a sequence number. For each element
// and mask name the index keeps a short stack of (sequence, result) pairs,
// newest on top. Results are only ever cut back to a structure start that is
// still open, so of the entries that lie between two open starts only the
// newest can be asked for after any cut: the stacks keep one entry per such
// stretch and stay as short as the nesting is deep. The newest result of an
// element name is the newest of the tops of the elements of that name, so
// names keep no stacks of their own.

namespace {

// Lets a unique_ptr own a lookup handle. A deleter cannot return a code, so a failing destroy is
// only reported.
struct DropFixedValueLookup {
    void operator()(HFIXEDVALUELOOKUP lookup) const
    {
        if (FixedValueLookupDestroy(lookup) != RC_SUCCESS) REPORT_DESTROY("lookup", "FixedValueLookupDestroy");
    }
};

// One result with its place in the order of appending. Entries within a stack ascend by sequence,
// which is what lets cuts trim a stack from its back alone.
struct IndexEntry {
    uint64 sequence;
    HPARSINGRESULT result;
};

// Serves elements, structure starts and mask names alike; only those of elements ever get a plan,
// the others keep the defaults below. Other maps and the small caches hold pointers to these
// objects. That works because std::unordered_map keeps its nodes in place when it grows, and
// because IndexClear empties every holder of such a pointer together with the maps.
struct IndexStack {
    std::vector<IndexEntry> entries;
    uint64 closings = 0;     // the index's closings when the stack was last compacted
    // Of an element, its plan: the settings in effect the mapping loop reads,
    // asked once and kept while the grammars' change count stays (see
    // ElementPlan). A script may change the grammar while it is mapped.
    bool planned = false;
    uint64 planChanges = 0;  // the change count the plan was made at
    // The settings from here to hasScript are filled by MakePlan and hold only while planned is
    // true and planChanges equals the current change count.
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    bool disabled = false;
    bool sized = false;      // its length in effect is a positive number or an expression
    bool mustMatch = false;
    bool hasScript = false;
    bool readSettings = false;  // of a number: number holds its read settings
    NUMBER_READ_SETTINGS number = {};
    int8 plainNumber = -1;  // of an element: whether it is a plain number (see PlainNumberElement); -1 unknown
    bool directNumber = false;  // a plain number without a script whose bytes are its number (see MapPlannedElement)
    bool fixedRepeats = false;  // of an element: its repeat counts are numbers, as below
    int32 repeatMin = 0;
    int32 repeatMax = 0;
    // Of a value element: its fixed values in effect found by lookup (see
    // MatchesFixedValue), kept with the plan while no script has run since
    // it was made: a script may change a fixed value in place, which counts
    // no change. fixedWalks counts the walks of the list since then.
    std::unique_ptr<_FIXED_VALUE_LOOKUP, DropFixedValueLookup> fixedLookup;
    uint64 fixedScripts = 0;  // the index's script runs the two fields below hold for
    int32 fixedWalks = 0;
};

// Of a mask: which of its fixed values a masked value finds (the first whose
// unsigned number it is, see MaskFixedValue), by that number; kept as an
// element's fixed-value lookup is (see IndexStack::fixedLookup).
struct MaskLookup {
    // Several fixed values may share one number; the lowest index is kept, as a walk from the
    // front would find it. Fixed values 4, 7, 4 give the entries 4 to 0 and 7 to 1.
    std::unordered_map<uint64, int32> first;
    bool made = false;
    int32 count = 0;          // the fixed values it was made of
    uint64 changes = 0;       // the elements' change count it was made at
    uint64 scripts = 0;       // the index's script runs the fields hold for
    int32 walks = 0;
};

// A small direct-mapped cache in front of the element map: most results
// belong to the few elements of the structure being repeated.
struct RecentElement {
    // A slot is chosen by the object's address, and a second object that falls on the same slot
    // replaces the first. Losing a slot costs one map lookup and no data.
    const void *element;
    IndexStack *stack;
};

const size_t RECENT_ELEMENTS = 64;
const size_t RECENT_STRUCTURES = 16;

}  // namespace

// The state behind all lookups of earlier results. byElement is keyed by address and holds
// elements and structures side by side, which works because two live objects never share an
// address. Sequences are handed out once and not reused, not even after a cut, so comparing two of
// them always tells which result came later.
struct _MAPPER_INDEX {
    std::unordered_map<const void *, IndexStack> byElement;
    std::unordered_map<std::string, std::vector<IndexStack *>> byElementName;  // the stacks of the elements
    std::unordered_map<std::string, IndexStack> byMaskName;
    std::unordered_map<const void *, IndexStack *> maskKeys;  // mask -> its name stack
    std::unordered_map<const void *, MaskLookup> maskLookups;   // by mask
    RecentElement recent[RECENT_ELEMENTS] = {};
    RecentElement recentStarts[RECENT_STRUCTURES] = {};  // the same in front of the structures' stacks
    std::vector<uint64> openStarts;  // sequences of the open structure starts, ascending
    uint64 closings = 0;             // counts the times open starts were closed or cut
    uint64 clears = 0;               // counts IndexClear: the stacks and plans held before are gone
    uint64 sequence = 0;             // the last one handed out
    uint64 newestIndexed = 0;        // sequence of the newest result indexed
    HPARSINGRESULT lastKnown = nullptr;  // the newest result the index has seen
    std::vector<HPARSINGRESULT> fresh;   // scratch of IndexCatchUp
    // Scripts the mapping runs (element scripts, script, custom and grammar
    // reference reads): the number that have begun, and how many are running
    // (a script may map with this mapper). Kept through IndexClear.
    uint64 scriptRuns = 0;
    int32 scriptDepth = 0;
};

typedef struct _MAPPER_INDEX MAPPER_INDEX;

// Puts a new result on a stack and drops those it makes unreachable. With open starts at 5 and 20
// and entries at 7 and 22, a result at 30 removes 22, since both lie after the start at 20, and
// keeps 7, which becomes the newest again when the structure opened at 20 is cut. Without open
// starts nothing can be cut, so one entry remains.
static void IndexPush(MAPPER_INDEX *index, IndexStack *stack, uint64 sequence, HPARSINGRESULT result)
{
    std::vector<IndexEntry> &entries = stack->entries;
    const std::vector<uint64> &starts = index->openStarts;
    // sequence is the newest: a top shares its stretch unless a start opened since.
    while (!entries.empty() && (starts.empty() || starts.back() <= entries.back().sequence))
        entries.pop_back();
    entries.push_back({sequence, result});
    // Starts closed since the last compaction may have joined older stretches.
    // Only the top is ever looked at (an older entry of a stretch cannot
    // outlive a newer one), so compaction just bounds the stack: it waits
    // until there are twice as many entries as stretches and some more, so
    // that a repeated structure compacts every few repetitions, not each.
    size_t n = entries.size();
    if (n > 2 * (starts.size() + 1) + 8 && stack->closings != index->closings) {
        // An entry's stretch is the number of open starts at or before it.
        size_t j = 0, m = starts.size();
        // Works only when asked with ascending sequences: j moves forward and never back, which
        // keeps the whole compaction at one pass over entries and starts.
        auto stretchOf = [&](uint64 at) {
            while (j < m && starts[j] <= at) j++;
            return j;
        };
        // Keeps the last entry of each stretch. With starts at 10 and 40 and entries at 3, 8, 15,
        // 22 and 50 the stretches are 0, 0, 1, 1, 2, and 8, 22 and 50 remain. SIZE_MAX stands for
        // the stretch after the last entry and equals no real one, so the newest entry always
        // stays.
        size_t keep = 0, current = stretchOf(entries[0].sequence);
        for (size_t i = 0; i < n; i++) {
            size_t next = i + 1 < n ? stretchOf(entries[i + 1].sequence) : SIZE_MAX;
            if (next != current) entries[keep++] = entries[i];
            current = next;
        }
        entries.resize(keep);
        // Noted only after a compaction. Until another start closes, no two stretches can have
        // joined, and the pushes in between have nothing to compact.
        stack->closings = index->closings;
    }
}

// Accepts a null stack and an empty one, both meaning no result; sequence is left untouched then,
// so callers start it at 0.
static HPARSINGRESULT IndexTop(const IndexStack *stack, uint64 *sequence)
{
    if (!stack || stack->entries.empty()) return nullptr;
    if (sequence) *sequence = stack->entries.back().sequence;
    return stack->entries.back().result;
}

// The newest result of an element of that name.
static HPARSINGRESULT IndexTopOfName(const MAPPER_INDEX *index, const char *name, uint64 *sequence)
{
    // Costs one comparison for each element that carries the name, not one for each result. If
    // elements of the name exist but none has a result left, the answer is null with a sequence of
    // 0.
    auto found = index->byElementName.find(name);
    if (found == index->byElementName.end()) return nullptr;
    HPARSINGRESULT newest = nullptr;
    uint64 newestSequence = 0;
    for (const IndexStack *stack : found->second) {
        uint64 at = 0;
        HPARSINGRESULT top = IndexTop(stack, &at);
        if (top && (!newest || at > newestSequence)) {
            newest = top;
            newestSequence = at;
        }
    }
    if (sequence) *sequence = newestSequence;
    return newest;
}

// A missing name and an empty one give the same key, so callers test the handle first and do not
// file unnamed objects.
static std::string StringKey(HSTRING name)
{
    const char *text = name ? StringGetUTF8String(name) : nullptr;
    return text ? std::string(text) : std::string();
}

static RC ElementStackSlow(MAPPER_INDEX *index, STRUCTURE_ELEMENT *element, IndexStack **out);

// The stack of element, made (and filed under its name) on first sight.
static inline RC ElementStack(MAPPER_INDEX *index, STRUCTURE_ELEMENT *element, IndexStack **out)
{
    // The hit path of a lookup made for every result: one comparison, no hashing. The low four
    // address bits are shifted out because they vary little between aligned allocations and would
    // crowd the slots.
    const RecentElement &recent = index->recent[((uintptr_t)element >> 4) % RECENT_ELEMENTS];
    if (recent.element == element) {
        *out = recent.stack;
        return RC_SUCCESS;
    }
    return ElementStackSlow(index, element, out);
}

// Finds or makes the stack and refreshes the cache slot. The element's name is read here once, at
// first sight, and the stack stays filed under it until IndexClear.
static RC ElementStackSlow(MAPPER_INDEX *index, STRUCTURE_ELEMENT *element, IndexStack **out)
{
    RecentElement &recent = index->recent[((uintptr_t)element >> 4) % RECENT_ELEMENTS];
    auto found = index->byElement.find(element);
    if (found == index->byElement.end()) {
        HSTRING name = nullptr;
        RC rc = StructureElementQueryName(element, &name);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        try {
            std::vector<IndexStack *> *named = name ? &index->byElementName[StringKey(name)] : nullptr;
            // Room in the name's list is made before the element enters the map, so the push_back
            // after the emplace cannot run out of memory. Otherwise an element could be left in
            // byElement that no lookup by name would ever find.
            if (named) named->reserve(named->size() + 1);
            found = index->byElement.emplace(element, IndexStack()).first;
            if (named) named->push_back(&found->second);
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
    }
    recent = {element, &found->second};
    *out = &found->second;
    return RC_SUCCESS;
}

// The stack of structure's starts, made on first sight.
static IndexStack *StartStack(MAPPER_INDEX *index, HSTRUCTURE structure)
{
    RecentElement &recent = index->recentStarts[((uintptr_t)structure >> 4) % RECENT_STRUCTURES];
    if (recent.element != structure) recent = {structure, &index->byElement[structure]};
    return recent.stack;
}

static RC MakePlan(IndexStack *plan, STRUCTURE_ELEMENT *element, uint64 changes);

// The stack of element with its plan made or brought up to date.
static inline RC ElementPlan(MAPPER_INDEX *index, STRUCTURE_ELEMENT *element, IndexStack **out)
{
    // The change count is asked without naming an element, so a change to any element makes every
    // plan out of date; each is then remade when it is next needed. The pointer handed out stays
    // good until IndexClear, but its contents must be asked again after anything that may have run
    // a script.
    IndexStack *plan = nullptr;
    RC rc = ElementStack(index, element, &plan);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    uint64 changes = 0;
    rc = StructureElementQueryChangeCount(&changes);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!plan->planned || plan->planChanges != changes) {
        rc = MakePlan(plan, element, changes);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    *out = plan;
    return RC_SUCCESS;
}

static RC MakePlan(IndexStack *plan, STRUCTURE_ELEMENT *element, uint64 changes)
{
    // Cleared first and set again as the last step: a query that fails halfway leaves the plan
    // marked as missing, and the next request makes it anew rather than using a half-filled one.
    plan->planned = false;
    int64 length = 0;
    HSTRING lengthText = nullptr;
    HSCRIPT script = nullptr;
    RC rc = StructureElementQueryType(element, &plan->kind);
    if (rc == RC_SUCCESS) rc = StructureElementQueryDisabled(element, &plan->disabled);
    if (rc == RC_SUCCESS) rc = StructureElementQueryLength(element, &length, &lengthText, nullptr);
    if (rc == RC_SUCCESS) rc = StructureElementQueryMustMatch(element, &plan->mustMatch);
    if (rc == RC_SUCCESS) rc = StructureElementQueryScript(element, &script);
    // Read settings are asked for numbers only, and the flag goes up only if all queries before
    // succeeded. If the query below fails, planned stays false and the flag is not looked at.
    plan->readSettings = rc == RC_SUCCESS && plan->kind == ELEMENT_NUMBER;
    if (plan->readSettings) rc = StructureElementNumberQueryReadSettings(element, &plan->number);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    plan->sized = length > 0 || lengthText;
    plan->hasScript = script != nullptr;
    // What was worked out on demand from the old settings goes as well: the plain-number answer
    // returns to unknown, the repeat counts are asked again, and the fixed-value lookup is dropped
    // together with its walk count.
    plan->plainNumber = -1;
    plan->directNumber = false;
    plan->fixedRepeats = false;
    plan->fixedLookup.reset();
    plan->fixedWalks = 0;
    plan->planChanges = changes;
    plan->planned = true;
    return RC_SUCCESS;
}

// Registers one result that was appended to the list.
static RC IndexAdd(MAPPER_INDEX *index, HPARSINGRESULT result)
{
    // Every result gets a sequence number and becomes lastKnown, also the kinds that are filed
    // nowhere, such as structure ends. Were those skipped, the next catch-up would not find its
    // place and would walk past them again.
    RESULT_TYPE type = RESULT_STRUCTURE_START_TYPE;
    RC rc = ResultQueryType(result, &type);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    uint64 sequence = ++index->sequence;
    index->lastKnown = result;
    index->newestIndexed = sequence;
    switch (type) {
    case RESULT_STRUCTURE_ELEMENT_TYPE: {
        STRUCTURE_ELEMENT *element = nullptr;
        rc = ResultQueryStructureElement(result, &element, nullptr, nullptr);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (!element) return RC_SUCCESS;
        IndexStack *stack = nullptr;
        rc = ElementStack(index, element, &stack);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        IndexPush(index, stack, sequence, result);
        return RC_SUCCESS;
    }
    case RESULT_MASK_TYPE: {
        HMASK mask = nullptr;
        rc = ResultQueryMask(result, &mask);
        // A mask that cannot be asked or is absent is just not indexed; the result itself stays in
        // the list.
        if (rc != RC_SUCCESS || !mask) return RC_SUCCESS;
        auto found = index->maskKeys.find(mask);
        if (found == index->maskKeys.end()) {
            HSTRING name = nullptr;
            rc = MaskQueryName(mask, &name);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            // An unnamed mask is remembered with a null stack, so its name is not asked again for
            // each of its results.
            IndexStack *stack = name ? &index->byMaskName[StringKey(name)] : nullptr;
            found = index->maskKeys.emplace(mask, stack).first;
        }
        if (found->second) IndexPush(index, found->second, sequence, result);
        return RC_SUCCESS;
    }
    case RESULT_STRUCTURE_START_TYPE: {
        // Kept under the structure; a lookup of a structure element looks there.
        HSTRUCTURE structure = nullptr;
        int32 iteration = 0;
        if (ResultQueryStructure(result, &structure, &iteration) != RC_SUCCESS || !structure) return RC_SUCCESS;
        IndexPush(index, StartStack(index, structure), sequence, result);
        return RC_SUCCESS;
    }
    default:
        return RC_SUCCESS;
    }
}

// Indexes what element kinds appended on their own (custom, script and
// grammar-reference reads), oldest first.
static __attribute__((noinline)) RC IndexCatchUp(MAPPER_INDEX *index, HPARSINGRESULTS results)
{
    // Walks back from the newest result to lastKnown, so it costs as much as was appended since
    // the last look. It must run before any lookup that could be affected by results other code
    // appended.
    HPARSINGRESULT current = nullptr;
    bool exists = false;
    RC rc = ResultsQueryPrev(results, nullptr, &current, &exists);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!exists || current == index->lastKnown) return RC_SUCCESS;
    // Mostly one new result since the last look.
    HPARSINGRESULT previous = nullptr;
    rc = ResultsQueryPrev(results, current, &previous, &exists);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (exists && previous == index->lastKnown) {
        rc = IndexAdd(index, current);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    }
    // The results are met newest first but must be numbered oldest first, hence the detour through
    // a list. The vector belongs to the index so that its memory is reused from one catch-up to
    // the next.
    std::vector<HPARSINGRESULT> &fresh = index->fresh;
    fresh.clear();
    fresh.push_back(current);
    // Ends at lastKnown, or at the front of the list when lastKnown is null. IndexCut therefore
    // has to keep lastKnown on a result that is still in the list.
    while (exists && previous != index->lastKnown) {
        fresh.push_back(previous);
        current = previous;
        rc = ResultsQueryPrev(results, current, &previous, &exists);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    // Counts down without letting the unsigned index fall below zero: the test takes place before
    // the decrement is used, so index 0 is handled and the loop then ends.
    for (size_t i = fresh.size(); i-- > 0;) {
        rc = IndexAdd(index, fresh[i]);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    fresh.clear();
    return RC_SUCCESS;
}

// Whether added, which has an object to be indexed under, comes right after
// the newest result the index has seen; if not, the index catches up with
// everything appended, added included.
static inline __attribute__((always_inline)) RC FollowsKnown(MAPPER_INDEX *index, HPARSINGRESULTS results,
                                                             HPARSINGRESULT added, const void *object, bool *follows)
{
    // Handles the usual case, one appended result, without asking that result for its type. The
    // very first result of an empty list has no predecessor and so takes the way through
    // IndexCatchUp. When follows comes back false the result is already indexed, and the caller
    // must not index it again.
    HPARSINGRESULT previous = nullptr;
    bool exists = false;
    RC rc = ResultsQueryPrev(results, added, &previous, &exists);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *follows = object && exists && previous == index->lastKnown;
    if (!*follows) {
        rc = IndexCatchUp(index, results);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Files added, the newest result, on stack.
static void IndexNewest(MAPPER_INDEX *index, IndexStack *stack, HPARSINGRESULT added)
{
    // For callers that were told by FollowsKnown that added comes right after lastKnown; for
    // another result the sequence numbers would no longer follow the list.
    uint64 sequence = ++index->sequence;
    index->lastKnown = added;
    index->newestIndexed = sequence;
    IndexPush(index, stack, sequence, added);
}

// Indexes an element result of element the mapper itself just appended,
// after catching up with anything appended before it.
static RC IndexAppended(MAPPER_INDEX *index, HPARSINGRESULTS results, HPARSINGRESULT added,
                        STRUCTURE_ELEMENT *element)
{
    bool follows = false;
    RC rc = FollowsKnown(index, results, added, element, &follows);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!follows) return RC_SUCCESS;
    IndexStack *stack = nullptr;
    rc = ElementStack(index, element, &stack);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    IndexNewest(index, stack, added);
    return RC_SUCCESS;
}

// Indexes a structure start of structure the mapper itself just opened, as
// IndexAppended does an element result.
static RC IndexOpened(MAPPER_INDEX *index, HPARSINGRESULTS results, HPARSINGRESULT start, HSTRUCTURE structure)
{
    bool follows = false;
    RC rc = FollowsKnown(index, results, start, structure, &follows);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!follows) return RC_SUCCESS;
    IndexStack *stack = nullptr;
    // Making the stack of a structure seen for the first time may allocate, and the exception is
    // turned into a code here, as the functions around it report by RC.
    try {
        stack = StartStack(index, structure);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    IndexNewest(index, stack, start);
    return RC_SUCCESS;
}

// Trims every stack from the back, which is enough because entries ascend. The stacks themselves
// stay, so pointers to them remain good.
static void IndexDropFrom(std::unordered_map<std::string, IndexStack> &map, uint64 sequence)
{
    for (auto &item : map) {
        std::vector<IndexEntry> &entries = item.second.entries;
        while (!entries.empty() && entries.back().sequence >= sequence) entries.pop_back();
    }
}

// Cuts the list back to start (an open structure start of sequence) and
// forgets what the cut removed.
static RC IndexCut(MAPPER_INDEX *index, HPARSINGRESULTS results, HPARSINGRESULT start, uint64 sequence)
{
    // The predecessor is asked before the cut, since start is gone from the list afterwards. It
    // becomes lastKnown, or null when start was the first result.
    HPARSINGRESULT previous = nullptr;
    bool exists = false;
    RC rc = ResultsQueryPrev(results, start, &previous, &exists);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = ResultsCut(results, start);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    index->lastKnown = exists ? previous : nullptr;
    // Starts opened inside the one being cut go with it. The count of closings tells IndexPush
    // that stretches may have joined.
    while (!index->openStarts.empty() && index->openStarts.back() >= sequence) {
        index->openStarts.pop_back();
        index->closings++;
    }
    // All stacks are swept, not just those of the structure, because nested structures filed
    // results anywhere. After a cut at 12 with results up to 17, the entries 12 to 17 are gone and
    // newestIndexed is 11, but the next result still gets 18.
    if (index->newestIndexed >= sequence) {
        for (auto &item : index->byElement) {
            std::vector<IndexEntry> &entries = item.second.entries;
            while (!entries.empty() && entries.back().sequence >= sequence) entries.pop_back();
        }
        IndexDropFrom(index->byMaskName, sequence);
        index->newestIndexed = sequence - 1;
    }
    return RC_SUCCESS;
}

// Clears the maps together with every cache that points into them; a slot left over would lead to
// a freed stack. sequence and scriptRuns go on counting, and the raised clears count tells a
// KnownElements kept on some stack frame that its plans are gone.
static void IndexClear(MAPPER_INDEX *index)
{
    index->byElement.clear();
    index->byElementName.clear();
    index->byMaskName.clear();
    std::fill(std::begin(index->recent), std::end(index->recent), RecentElement{nullptr, nullptr});
    std::fill(std::begin(index->recentStarts), std::end(index->recentStarts), RecentElement{nullptr, nullptr});
    index->maskKeys.clear();
    index->maskLookups.clear();
    index->openStarts.clear();
    index->closings++;
    index->clears++;
    index->newestIndexed = index->sequence;
    index->lastKnown = nullptr;
}

namespace {

// Counts a script that the mapping runs for as long as it runs (see
// _MAPPER_INDEX::scriptRuns).
struct ScriptRun {
    // The depth goes down in the destructor, so an early return from a failing script call cannot
    // leave the mapper believing that a script still runs. scriptRuns only rises: a changed count
    // is what makes kept lookups of fixed values invalid.
    MAPPER_INDEX *index;
    explicit ScriptRun(MAPPER_INDEX *running) : index(running)
    {
        index->scriptRuns++;
        index->scriptDepth++;
    }
    ~ScriptRun() { index->scriptDepth--; }
    ScriptRun(const ScriptRun &) = delete;
    ScriptRun &operator=(const ScriptRun &) = delete;
};

}  // namespace

// The newest result of element (or of a structure whose structure element
// it is), like ResultsQueryLastResultOfElement.
static RC MapperLastResultOfElement(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, HPARSINGRESULT *out)
{
    // A structure element's occurrences are recorded as starts of its structure, so for that kind
    // two stacks are asked and the higher sequence wins: an own result at 14 loses to a start at
    // 20. *out is null when neither exists, which is no error.
    MAPPER_INDEX *index = mapper->index;
    RC rc = IndexCatchUp(index, mapper->results);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    uint64 elementSequence = 0, structureSequence = 0;
    auto found = index->byElement.find(element);
    HPARSINGRESULT own = found == index->byElement.end() ? nullptr : IndexTop(&found->second, &elementSequence);
    HPARSINGRESULT start = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    rc = StructureElementQueryType(element, &kind);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (kind == ELEMENT_STRUCTURE) {
        HSTRUCTURE structure = nullptr;
        rc = StructureElementStructureQueryStructure(element, &structure);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        auto starts = structure ? index->byElement.find(structure) : index->byElement.end();
        if (starts != index->byElement.end()) start = IndexTop(&starts->second, &structureSequence);
    }
    *out = start && (!own || structureSequence > elementSequence) ? start : own;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- messages

static bool MapperLog(MAPPING_RUNTIME_DATA *mapper, RC *rc, KORFLAGS flags, int32 kind, int64 position,
                      LOG_SEVERITY severity, const char *format, ...) __attribute__((format(printf, 7, 8)));

// Writes a message of module "MAP", code 1. Without a log source nothing is
// written. false (with *rc) when the log fails.
static bool MapperLog(MAPPING_RUNTIME_DATA *mapper, RC *rc, KORFLAGS flags, int32 kind, int64 position,
                      LOG_SEVERITY severity, const char *format, ...)
{
    // The position's unit depends on kind: with LOG_POS_BIT_OFFSET callers pass bits, with kind 0
    // they pass bytes, and LOG_POS_NONE sends the message without a position.
    if (!mapper->logSource) return true;
    LOG_POS where = {position, kind, 0, 0};
    va_list arguments;
    va_start(arguments, format);
    RC code = LogSrcMessageV(mapper->logSource, flags, kind == LOG_POS_NONE ? nullptr : &where, "MAP", 1, severity,
                             format, arguments);
    va_end(arguments);
    if (code != RC_SUCCESS) {
        REPORT_RC(code);
        *rc = code;
        return false;
    }
    return true;
}

// Needs a variable named mapper in scope and returns from the calling function when the log fails.
// Functions with something left to release, such as MapPlannedElement with its scratch string,
// call MapperLog themselves and leave by their own exit.
#define LOG_OR_FAIL(...)                                           \
    do {                                                           \
        RC logCode_ = RC_SUCCESS;                                  \
        if (!MapperLog(mapper, &logCode_, __VA_ARGS__)) return logCode_; \
    } while (0)

// Gives an empty text rather than null, so the result can go straight into strcmp and a "%s".
static const char *NameText(HSTRING name)
{
    const char *text = name ? StringGetUTF8String(name) : nullptr;
    return text ? text : "";
}

static const char *ElementNameText(STRUCTURE_ELEMENT *element)
{
    HSTRING name = nullptr;
    if (StructureElementQueryName(element, &name) != RC_SUCCESS) return "";
    return NameText(name);
}

// ---------------------------------------------------------------- expressions

RC StructureMapperResolveVariable(HEXPEVAL expression, HSTRING name, HVALUE value, void *userData, bool *found)
{
    (void)expression;
    // Gives a variable its value, first from the caller's table and then from the newest result of
    // an element of that name. The value is copied into the evaluator's own, so later results do
    // not disturb it. An unknown name leaves *found false with RC_SUCCESS and is the evaluator's
    // matter.
    MAPPER_VARIABLE_CONTEXT *context = (MAPPER_VARIABLE_CONTEXT *)userData;
    if (!context || !context->mapper || !name || !value || !found) RC_FAIL(RC_INVALID_PARAMETER);
    MAPPING_RUNTIME_DATA *mapper = context->mapper;
    *found = false;
    const char *text = NameText(name);
    if (context->table && context->names) {
        const char *local = strncmp(text, "this.", 5) == 0 ? text + 5 : text;
        const MAPPER_VARIABLE *entries = (const MAPPER_VARIABLE *)context->table->data;
        const HSTRING *names = (const HSTRING *)context->names->data;
        uint64 count = std::min(context->names->count, context->table->count);
        for (uint64 i = 0; i < count; i++) {
            if (strcmp(NameText(names[i]), local) != 0) continue;
            // An entry that is listed but not filled yet ends the search of the table, and the
            // name is then looked up in the results.
            if (entries[i].found && entries[i].value) {
                RC rc = ValueCopy(value, entries[i].value);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
                *found = true;
                return RC_SUCCESS;
            }
            break;
        }
    }
    if (!mapper->results || !mapper->index) return RC_SUCCESS;
    RC rc = IndexCatchUp(mapper->index, mapper->results);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HPARSINGRESULT result = IndexTopOfName(mapper->index, text, nullptr);
    if (!result) return RC_SUCCESS;
    HVALUE resultValue = nullptr;
    rc = ResultQueryValue(result, &resultValue);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!resultValue) return RC_SUCCESS;
    rc = ValueCopy(value, resultValue);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *found = true;
    return RC_SUCCESS;
}

// Looks among elements and masks of the name and takes the later result of the two. The value is
// the result's own, not a copy, so it must not be destroyed here. *found is true only if that
// result carries a value: the newest result without one hides an older one that has it.
RC StructureMapperFindResultValue(MAPPING_RUNTIME_DATA *mapper, const char *name, HVALUE *value, bool *found)
{
    if (!mapper || !name || !value || !found) RC_FAIL(RC_INVALID_PARAMETER);
    *found = false;
    *value = nullptr;
    if (!mapper->results || !mapper->index) return RC_SUCCESS;
    MAPPER_INDEX *index = mapper->index;
    RC rc = IndexCatchUp(index, mapper->results);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    uint64 elementSequence = 0, maskSequence = 0;
    auto m = index->byMaskName.find(name);
    HPARSINGRESULT element = IndexTopOfName(index, name, &elementSequence);
    HPARSINGRESULT mask = m == index->byMaskName.end() ? nullptr : IndexTop(&m->second, &maskSequence);
    HPARSINGRESULT result = element;
    if (mask && (!element || maskSequence > elementSequence)) result = mask;
    if (!result) return RC_SUCCESS;
    rc = ResultQueryValue(result, value);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *found = *value != nullptr;
    return RC_SUCCESS;
}

// Reads a repeat count: the number, or the expression evaluated as signed.
static RC EvaluateCount(MAPPING_RUNTIME_DATA *mapper, int64 number, HEXPEVAL expression, int32 *out)
{
    // Counts are held to the int32 range instead of being cut off: 3000000000 becomes 2147483647.
    // Negative numbers pass unchanged, because callers give -1 the meaning of no limit and deal
    // with lower ones themselves.
    if (!expression) {
        *out = number < INT32_MIN ? INT32_MIN : number > INT32_MAX ? INT32_MAX : (int32)number;
        return RC_SUCCESS;
    }
    RC rc = StructureMapperEvaluateExpression(expression, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    int64 value = 0;
    rc = ValueQueryNumberSigned(mapper->value, &value);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *out = value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : (int32)value;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- life cycle and settings

static const SCRIPT_ENGINE_TYPE MAPPER_LANGUAGES[3] = {(SCRIPT_ENGINE_TYPE)1, (SCRIPT_ENGINE_TYPE)3,
                                                       (SCRIPT_ENGINE_TYPE)4};

static HSCRIPTENGINE *MapperEngineSlot(MAPPING_RUNTIME_DATA *mapper, int i)
{
    return i == 0 ? &mapper->luaEngine : i == 1 ? &mapper->pythonEngine : &mapper->binaryTemplateEngine;
}

RC StructureMapperCreate(MAPPING_RUNTIME_DATA **out, STRUCTURE_MAPPER_ENVIRONMENT environment, HGRAMMAR grammar,
                         HBYTEARRAY byteArray, HLOGSRC logSource)
{
    // Only the log source may be missing. The mapper takes references of its own to everything it
    // is given, so the caller may release its handles once this returns.
    if (!out || !grammar || !byteArray) RC_FAIL(RC_INVALID_PARAMETER);
    MAPPING_RUNTIME_DATA *mapper = (MAPPING_RUNTIME_DATA *)MemoryAllocZeroed(sizeof *mapper);
    if (!mapper) RC_FAIL(RC_OUT_OF_MEMORY);
    // The owner's share of the record. It is set before anything can fail, because
    // StructureMapperDestroy, which also cleans up a half-made mapper, gives it back.
    mapper->holders = 1;
    mapper->index = new (std::nothrow) MAPPER_INDEX();
    if (!mapper->index) {
        // Nothing but the record exists yet, so it is freed directly; every later failure goes
        // through the label at the end.
        MemoryFree(mapper);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    mapper->extendToEnd = true;
    mapper->environment = environment;
    mapper->resolver = StructureMapperResolveVariable;
    RC rc = RC_SUCCESS;
    // These variables stand before the first goto because C++ does not allow a jump over an
    // initialization; the block around the string factory further down exists for the same reason.
    unsigned long mask = LOG_SEVERITY_MASK_ALL;
    BYTEARRAYLENGTH length = 0;
    // The four environments 0 to 3 become 1 to 4 and anything else becomes 0. The number is only
    // kept here and used when an engine is made.
    int32 engineEnvironment = (int32)environment >= 0 && (int32)environment <= 3 ? (int32)environment + 1 : 0;
    if (logSource) {
        rc = LogSrcCreateReference(&mapper->logSource, logSource);
        if (rc != RC_SUCCESS) goto failed;
        rc = LogSrcQuerySeverityMask(logSource, &mask);
        if (rc != RC_SUCCESS) goto failed;
    }
    // Severity s has bit s - 1 in the mask. Asked once per mapper, so a later change of the log
    // source's mask does not alter what this mapper writes.
    mapper->verbose = (mask & (1UL << (SEVERITY_DEBUG - 1))) ? 1 : 0;
    {
        HSTRINGFACTORY factory = nullptr;
        rc = GrammarQueryStringFactory(grammar, &factory);
        if (rc != RC_SUCCESS) goto failed;
        if (factory) {
            rc = StringFactoryCreateReference(&mapper->stringFactory, factory);
            if (rc != RC_SUCCESS) goto failed;
        }
    }
    rc = GrammarCreateReference(&mapper->grammar, grammar, "Structure Mapper", mapper);
    if (rc != RC_SUCCESS) goto failed;
    rc = ByteArrayCreateReference(&mapper->byteArray, byteArray);
    if (rc != RC_SUCCESS) goto failed;
    rc = ByteArrayQueryLength(byteArray, &length);
    if (rc != RC_SUCCESS) goto failed;
    // Taken once, in bytes. The range checks of a run compare with this figure and not with the
    // array.
    mapper->fileLength = (uint64)length;
    rc = ByteViewCreate(&mapper->byteView, byteArray);
    if (rc != RC_SUCCESS) goto failed;
    rc = ValueCreate(&mapper->value);
    if (rc != RC_SUCCESS) goto failed;
    mapper->engineEnvironment = engineEnvironment;
    // From here on StructureMapperQueryScriptEngine may make engines. A mapping whose grammar has
    // no scripts never pays for one.
    mapper->enginesOnDemand = true;
    *out = mapper;
    return RC_SUCCESS;
failed:
    REPORT_RC(rc);
    // Destroy tests each part before it releases it, so the parts not reached yet, null in the
    // zeroed record, are passed over.
    StructureMapperDestroy(mapper);
    return rc;
}

// Makes engine i of the mapper, once; a language whose environment is not set
// up in this process leaves it null: its scripts cannot run, everything else
// maps as usual.
static RC MapperMakeEngine(MAPPING_RUNTIME_DATA *mapper, int i)
{
    // Marked before the attempt, so a language that cannot be set up is tried once and not again
    // for each of its scripts. After a failure with an error code, later requests simply find a
    // null engine.
    mapper->enginesTried |= (uint8)(1u << i);
    HSCRIPTENGINE engine = nullptr;
    RC rc = ScriptEngineCreate(&engine, (SCRIPT_ENGINE_ENVIRONMENT)mapper->engineEnvironment, MAPPER_LANGUAGES[i],
                               mapper->logSource, mapper->stringFactory);
    if (rc == RC_INVALID_CONTEXT) return RC_SUCCESS;
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The mapper's cancel state stops a run that begins after a cancel, which
    // a request of its own would miss when it came just before the run.
    rc = ScriptEngineSetStopFlag(engine, &mapper->cancel);
    if (rc == RC_SUCCESS) rc = ScriptEngineSetGlobalObject(engine, "currentByteView", "ByteView", mapper->byteView);
    if (rc == RC_SUCCESS) rc = ScriptEngineSetGlobalObject(engine, "currentMapper", "StructureMapper", mapper);
    // The engine is not in its slot yet, so it is destroyed here; nothing else could find it.
    if (rc != RC_SUCCESS) {
        if (ScriptEngineDestroy(engine) != RC_SUCCESS) REPORT_DESTROY("engine", "ScriptEngineDestroy");
        RC_FAIL(rc);
    }
    // Published before the stop flag is read; StructureMapperCancel sets the
    // flag before it reads the slots: one of the two asks the engine to stop.
    __atomic_store_n(MapperEngineSlot(mapper, i), engine, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&mapper->cancel, __ATOMIC_SEQ_CST) && ScriptEngineRequestStop(engine) != RC_SUCCESS)
        TraceInfo(NULL, TRACE_MODULE, __LINE__, "Script engine '%d' could not be asked to stop", i);
    return RC_SUCCESS;
}

// Frees the record once its owner and its weak references are gone.
static void MapperReleaseRecord(MAPPING_RUNTIME_DATA *mapper)
{
    // The last holder frees the record, whether that is the owner or a weak reference. The acquire
    // and release order makes what the other holders wrote visible before the memory goes.
    if (__atomic_sub_fetch(&mapper->holders, 1, __ATOMIC_ACQ_REL) == 0) MemoryFree(mapper);
}

// Keeps the record's memory alive but not its parts. A holder asks StructureMapperQueryIsTornDown
// before it uses anything in the record.
RC StructureMapperCreateWeakReference(MAPPING_RUNTIME_DATA **out, MAPPING_RUNTIME_DATA *mapper)
{
    if (!out || !mapper) RC_FAIL(RC_INVALID_PARAMETER);
    __atomic_add_fetch(&mapper->holders, 1, __ATOMIC_RELAXED);
    *out = mapper;
    return RC_SUCCESS;
}

RC StructureMapperDestroyWeakReference(MAPPING_RUNTIME_DATA *mapper)
{
    if (!mapper) RC_FAIL(RC_INVALID_PARAMETER);
    MapperReleaseRecord(mapper);
    return RC_SUCCESS;
}

RC StructureMapperQueryIsTornDown(MAPPING_RUNTIME_DATA *mapper, bool *out)
{
    // Pairs with the release store at the beginning of StructureMapperDestroy.
    if (!mapper || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = __atomic_load_n(&mapper->tornDown, __ATOMIC_ACQUIRE);
    return RC_SUCCESS;
}

// Releases the parts one by one; a part that fails to go is reported and the rest still follow.
// The record itself outlives this call while weak references exist.
RC StructureMapperDestroy(MAPPING_RUNTIME_DATA *mapper)
{
    if (!mapper) RC_FAIL(RC_INVALID_PARAMETER);
    // First: a script that runs while the parts go (a results script's
    // "terminate") finds the mapper gone rather than half released.
    __atomic_store_n(&mapper->tornDown, true, __ATOMIC_RELEASE);
    if (mapper->stateMachine && StateMachineDestroy(mapper->stateMachine) != RC_SUCCESS)
        REPORT_DESTROY("mapper->stateMachine", "StateMachineDestroy");
    if (mapper->grammar && GrammarDestroy(mapper->grammar, mapper) != RC_SUCCESS)
        REPORT_DESTROY("mapper->grammar", "GrammarDestroy");
    if (mapper->byteView && ByteViewDestroy(mapper->byteView) != RC_SUCCESS)
        REPORT_DESTROY("mapper->byteView", "ByteViewDestroy");
    if (mapper->byteArray && ByteArrayDestroy(mapper->byteArray) != RC_SUCCESS)
        REPORT_DESTROY("mapper->byteArray", "ByteArrayDestroy");
    if (mapper->logSource && LogSrcDestroy(mapper->logSource) != RC_SUCCESS)
        REPORT_DESTROY("mapper->logSource", "LogSrcDestroy");
    if (mapper->stringFactory && StringFactoryDestroy(mapper->stringFactory) != RC_SUCCESS)
        REPORT_DESTROY("mapper->stringFactory", "StringFactoryDestroy");
    if (mapper->value && ValueDestroy(mapper->value) != RC_SUCCESS) REPORT_DESTROY("mapper->value", "ValueDestroy");
    // Reads the slots directly, without making engines: a language that was never asked for has
    // nothing to destroy.
    for (int i = 0; i < 3; i++) {
        HSCRIPTENGINE *engine = MapperEngineSlot(mapper, i);
        if (*engine && ScriptEngineDestroy(*engine) != RC_SUCCESS) REPORT_DESTROY("mapper engine", "ScriptEngineDestroy");
    }
    if (mapper->resultsScriptRunner && ScriptRunnerDestroy(mapper->resultsScriptRunner) != RC_SUCCESS)
        REPORT_DESTROY("mapper->resultsScriptRunner", "ScriptRunnerDestroy");
    delete mapper->index;
    // The record may live on for its weak references. A null index makes
    // StructureMapperMapStructure refuse to map instead of using freed memory.
    mapper->index = nullptr;
    MapperReleaseRecord(mapper);
    return RC_SUCCESS;
}

// Reaches only the outermost structure of a run; the nested, referenced and offset structures are
// all mapped with extendToEnd false.
RC StructureMapperSetExtendToEnd(MAPPING_RUNTIME_DATA *mapper, bool extend)
{
    if (!mapper) RC_FAIL(RC_INVALID_PARAMETER);
    mapper->extendToEnd = extend;
    return RC_SUCCESS;
}

RC StructureMapperSetProgressCallback(MAPPING_RUNTIME_DATA *mapper, FNPROGRESS callback, void *userData)
{
    if (!mapper) RC_FAIL(RC_INVALID_PARAMETER);
    mapper->progressCallback = callback;
    mapper->progressCallbackData = userData;
    return RC_SUCCESS;
}

// Takes effect with the next query of the byte order. ENDIAN_TYPE_UNDEFINED removes the override
// and brings back the defaults of the structures.
RC StructureMapperSetDynamicEndianness(MAPPING_RUNTIME_DATA *mapper, ENDIAN_TYPE endianness)
{
    if (!mapper) RC_FAIL(RC_INVALID_PARAMETER);
    mapper->dynamicEndianness = endianness;
    return RC_SUCCESS;
}

RC StructureMapperQueryDynamicEndianness(MAPPING_RUNTIME_DATA *mapper, ENDIAN_TYPE *out)
{
    if (!mapper || !out) RC_FAIL(RC_INVALID_PARAMETER);
    // Answers with the byte order in effect, so without a dynamic setting the current structure's
    // default comes back rather than undefined.
    RC rc = StructureMapperQueryCurrentEndianness(mapper, out);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// The guard of mapper->nested: held only to name the nested mapper or to
// reach it with a cancel, never while mapping. A cancel that holds it may
// wait for the Python interpreter, which the thread that waits for the guard
// may hold (a script that maps): that thread lets go of it meanwhile.
static void NestedGuardTake(MAPPING_RUNTIME_DATA *mapper)
{
    while (__atomic_test_and_set(&mapper->nestedGuard, __ATOMIC_ACQUIRE)) ScriptEngineYieldInterpreter();
}

static void NestedGuardGive(MAPPING_RUNTIME_DATA *mapper)
{
    // The release order shows what was written under the guard to the thread that takes it next.
    __atomic_clear(&mapper->nestedGuard, __ATOMIC_RELEASE);
}

// May be called from another thread while the mapping runs. It only asks: the run ends when the
// mapping thread next tests the flag or the engine obeys its stop request. The flag stays set, and
// BeginRun does not clear it.
RC StructureMapperCancel(MAPPING_RUNTIME_DATA *mapper)
{
    if (!mapper) RC_FAIL(RC_INVALID_PARAMETER);
    __atomic_store_n(&mapper->cancel, true, __ATOMIC_SEQ_CST);
    // A grammar script that loops never reaches the mapper's own tests: its
    // engine is asked to stop too. The engines live as long as the mapper.
    for (int i = 0; i < 3; i++) {
        HSCRIPTENGINE engine = __atomic_load_n(MapperEngineSlot(mapper, i), __ATOMIC_SEQ_CST);
        if (engine && ScriptEngineRequestStop(engine) != RC_SUCCESS)
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Script engine '%d' could not be asked to stop", i);
    }
    // A script of a referenced grammar waits in the nested mapper's engines,
    // which a test of this mapper's flag never reaches.
    NestedGuardTake(mapper);
    // The nested mapper does the same for a mapper nested in it, so the request reaches the
    // innermost run. The guard is held meanwhile, which keeps the nested mapper from being unnamed
    // under this call.
    if (mapper->nested) StructureMapperCancel(mapper->nested);
    NestedGuardGive(mapper);
    return RC_SUCCESS;
}

// Names the mapper that runs a referenced grammar inside this one, or removes it with null. The
// pointer is not counted, so it has to be taken back before the nested mapper is destroyed, or a
// later cancel would follow it.
RC StructureMapperSetNested(MAPPING_RUNTIME_DATA *mapper, MAPPING_RUNTIME_DATA *nested)
{
    if (!mapper) RC_FAIL(RC_INVALID_PARAMETER);
    NestedGuardTake(mapper);
    mapper->nested = nested;
    // Set before the guard was taken, the flag finds the nested mapper here;
    // set after it was given, the cancel finds it named.
    if (nested && __atomic_load_n(&mapper->cancel, __ATOMIC_SEQ_CST)) StructureMapperCancel(nested);
    NestedGuardGive(mapper);
    return RC_SUCCESS;
}

// Stop tests between two questions to the results lists' memory bound: few
// results are added meanwhile, so the lists cannot run far past it.
static const int32 MEMORY_CHECK_INTERVAL = 64;

// Whether the run is to stop: cancelled, or its results would outgrow the
// memory bound (noted once and kept for the rest of the run).
static void AskMemoryBound(MAPPING_RUNTIME_DATA *mapper)
{
    // Started again on every question, also on those asked outside the countdown after a script
    // read. A query that fails counts as bound not passed.
    mapper->memoryCheckCountdown = MEMORY_CHECK_INTERVAL;
    bool passed = false;
    if (ResultsQueryMemoryBoundPassed(&passed) == RC_SUCCESS && passed) mapper->memoryBoundReached = true;
}

// Asked several times per result: the bound only every so often. A run past
// the nesting bound stops the same way.
static inline bool IsCanceled(MAPPING_RUNTIME_DATA *mapper)
{
    // The one test that the loops of a run use, covering the cancel flag, the nesting bound and
    // the memory bound. BeginRun sets the countdown to 0, so the first call asks the lists at once
    // and then every 64th does. It changes the countdown, so it belongs to the mapping thread
    // alone.
    if (__atomic_load_n(&mapper->cancel, __ATOMIC_RELAXED) || mapper->nestingBoundReached) return true;
    if (!mapper->memoryBoundReached && --mapper->memoryCheckCountdown <= 0) AskMemoryBound(mapper);
    return mapper->memoryBoundReached;
}

RC StructureMapperQueryCanceled(MAPPING_RUNTIME_DATA *mapper, bool *out)
{
    // Reports the cancel request only. A run that the memory or nesting bound stopped is not
    // canceled in this sense.
    if (!mapper || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = __atomic_load_n(&mapper->cancel, __ATOMIC_RELAXED);
    return RC_SUCCESS;
}

RC StructureMapperQueryMemoryBoundReached(MAPPING_RUNTIME_DATA *mapper, bool *out)
{
    if (!mapper || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = mapper->memoryBoundReached;
    return RC_SUCCESS;
}

// Takes bytes and keeps bits: in a file of 100 bytes, offset 99 is accepted and stored as 792.
// Offset 100, the end itself, is refused with a logged error, the old offset stays, and the call
// still returns RC_SUCCESS. The remaining size is not adjusted.
RC StructureMapperSetCurrentOffset(MAPPING_RUNTIME_DATA *mapper, int64 offset)
{
    if (!mapper) RC_FAIL(RC_INVALID_PARAMETER);
    if (offset >= 0 && (uint64)offset < mapper->fileLength) {
        mapper->currentOffset = offset * 8;
        return RC_SUCCESS;
    }
    LOG_OR_FAIL(0, LOG_POS_BIT_OFFSET, mapper->currentOffset, SEVERITY_ERROR,
                "Can't set current offset '%lld' - length is only '%lld'", (long long)offset,
                (long long)mapper->fileLength);
    return RC_SUCCESS;
}

RC StructureMapperSetResultsScript(MAPPING_RUNTIME_DATA *mapper, HSCRIPT script)
{
    if (!mapper) RC_FAIL(RC_INVALID_PARAMETER);
    // The old runner goes first and the callback fields are emptied before the new runner is made.
    // If making it fails, the mapper is left without a callback and not with one that points at a
    // destroyed runner. A null script just removes the old one.
    if (mapper->resultsScriptRunner && ScriptRunnerDestroy(mapper->resultsScriptRunner) != RC_SUCCESS)
        REPORT_DESTROY("mapper->resultsScriptRunner", "ScriptRunnerDestroy");
    mapper->resultsScriptRunner = nullptr;
    mapper->resultCallback = nullptr;
    mapper->resultCallbackData = nullptr;
    if (!script) return RC_SUCCESS;
    RC rc = ScriptRunnerCreate(&mapper->resultsScriptRunner, script, mapper->logSource, mapper->stringFactory);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    mapper->resultCallback = ScriptRunnerResultCallback;
    mapper->resultCallbackData = mapper->resultsScriptRunner;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentStructure(MAPPING_RUNTIME_DATA *mapper, HSTRUCTURE *out)
{
    if (!mapper || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = mapper->currentStructure;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentStructureElement(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT **out)
{
    if (!mapper || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = mapper->currentElement;
    return RC_SUCCESS;
}

// Whole bytes: a position inside a byte is rounded down, so bit 13 is reported as byte 1.
RC StructureMapperQueryCurrentOffset(MAPPING_RUNTIME_DATA *mapper, int64 *out)
{
    if (!mapper || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = mapper->currentOffset / 8;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentRemainingSize(MAPPING_RUNTIME_DATA *mapper, int64 *out)
{
    if (!mapper || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = mapper->currentRemainingSize / 8;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- one structure

static int64 Position(const STRUCTURE_MAPPING_FRAME *frame)
{
    // Where the current repetition begins, in bits. What its elements have taken so far is in
    // iterationConsumption and is added to consumed only at step 28, so messages written before
    // that name the beginning of the repetition.
    return frame->start + frame->consumed;
}

static KORFLAGS DebugFlags(const STRUCTURE_MAPPING_FRAME *frame)
{
    return frame->debug ? FLAG_FORCED : 0;
}

// Opens the structure start of the current repetition.
static RC OpenStart(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame, HSTRING resultName, bool addSize)
{
    // Everything appended from here until the start is closed or cut belongs to this repetition.
    // The sequence is kept in the frame next to the handle, because cutting and closing find the
    // affected entries by number.
    HPARSINGRESULT start = nullptr;
    RC rc = ResultsAddStructureStart(mapper->results, mapper->byteView, frame->structure, Position(frame),
                                     frame->iteration, resultName ? resultName : nullptr, addSize, &start);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    MAPPER_INDEX *index = mapper->index;
    rc = IndexOpened(index, mapper->results, start, frame->structure);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    frame->openStart = start;
    // IndexOpened has just given this start the highest sequence, so the index's counter is the
    // start's own number. Pushing it keeps openStarts ascending, as IndexPush requires.
    frame->openStartSequence = index->sequence;
    index->openStarts.push_back(index->sequence);
    return RC_SUCCESS;
}

// Takes the repetition back as if it had not been tried, with all results of nested structures in
// it. Without an open start it does nothing, so callers need not test. The handle is cleared even
// if the cut fails, since it can no longer be relied on.
static RC CutOpenStart(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame)
{
    if (!frame->openStart) return RC_SUCCESS;
    RC rc = IndexCut(mapper->index, mapper->results, frame->openStart, frame->openStartSequence);
    frame->openStart = nullptr;
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// end is an absolute bit position and may lie past the last element, which gives the unread rest
// to the structure.
static RC CloseStart(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame, int64 end)
{
    HPARSINGRESULT endResult = nullptr;
    RC rc = ResultsAddStructureEnd(mapper->results, mapper->byteView, end, &endResult);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    MAPPER_INDEX *index = mapper->index;
    // The start stays in the list as a result but can no longer be cut, so its stretch joins the
    // one around it. IndexPush makes use of that at its next compaction.
    while (!index->openStarts.empty() && index->openStarts.back() >= frame->openStartSequence) {
        index->openStarts.pop_back();
        index->closings++;
    }
    frame->openStart = nullptr;
    // The structure end was appended past the index and has to become lastKnown.
    rc = IndexCatchUp(index, mapper->results);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Looks up a named value for a length; *found false when none.
static RC LengthValue(MAPPING_RUNTIME_DATA *mapper, const char *name, HVALUE *value, bool *found)
{
    RC rc = StructureMapperFindResultValue(mapper, name, value, found);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Tells whether a length names a number that this structure will read itself and that therefore is
// not known yet. Only the structure's direct elements count, not those of nested structures, and
// an element that cannot be asked counts as no match.
static bool IsNumberElementNamed(HSTRUCTURE structure, const char *name)
{
    int32 count = 0;
    if (StructureQueryElementCount(structure, &count) != RC_SUCCESS) return false;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS || !element) continue;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        if (StructureElementQueryType(element, &kind) != RC_SUCCESS || kind != ELEMENT_NUMBER) continue;
        if (strcmp(ElementNameText(element), name) == 0) return true;
    }
    return false;
}

// Steps 10 to 12: the structure's length before its first repetition.
// (bytes + extra bytes) as bits, saturated: a length of 2^60 bytes or more
// from a grammar or the data must read as too long, never wrap into a small
// or negative count.
static int64 BytesToBits(int64 bytes, int64 extra)
{
    int64 sum = 0, bits = 0;
    // An addition can overflow only if both operands have the same sign, so the sign of bytes
    // alone tells which end to stop at. Ordinary values pass through: 5 bytes with an extra of -2
    // give 24 bits.
    if (__builtin_add_overflow(bytes, extra, &sum)) return bytes < 0 ? INT64_MIN : INT64_MAX;
    if (__builtin_mul_overflow(sum, (int64)8, &bits)) return sum < 0 ? INT64_MIN : INT64_MAX;
    return bits;
}

// Works out how far a repetition may reach. Three flags carry the outcome: lengthKnown says the
// question is settled, lengthFixed says that maximum is a real limit and not just the room, and
// deferredLength says that a number of the structure itself will supply it (see
// LengthFromElement). Where nothing can be found, maximum stays at the size the frame began with.
static RC PrepareLength(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame)
{
    const char *structureName = NameText(frame->name);
    int64 position = Position(frame);
    KORFLAGS flags = DebugFlags(frame) | FLAG_HIGHLIGHT;
    if (frame->lengthExpression) {
        frame->hasLengthExpression = true;
        RC rc = ExpEvalQueryVariableNames(frame->lengthExpression, &frame->variableNames);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        uint64 count = frame->variableNames ? frame->variableNames->count : 0;
        // One entry for each variable of the expression, in the same order as the names. The table
        // lives in the frame because entries may have to wait for elements of each repetition.
        rc = DynamicArrayEnsure(&frame->variableTable, count);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        frame->variableTable.count = count;
        MAPPER_VARIABLE *table = (MAPPER_VARIABLE *)frame->variableTable.data;
        const HSTRING *names = count ? (const HSTRING *)frame->variableNames->data : nullptr;
        for (uint64 i = 0; i < count; i++) {
            table[i] = MAPPER_VARIABLE{0, 0, nullptr};
            const char *name = NameText(names[i]);
            // A name with "prev." is looked up in the results even if the structure has a number
            // so called. For "prev.size + count", with count a number of this structure, size is
            // filled now and count waits, so the length is deferred.
            if (strncmp(name, "prev.", 5) != 0) {
                const char *local = strncmp(name, "this.", 5) == 0 ? name + 5 : name;
                if (IsNumberElementNamed(frame->structure, local)) {
                    frame->deferredLength = true;
                    continue;
                }
            }
            const char *lookup = strncmp(name, "prev.", 5) == 0 ? name + 5 : name;
            HVALUE value = nullptr;
            bool found = false;
            rc = LengthValue(mapper, lookup, &value, &found);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            // Marks entries that come from earlier results. They hold for all repetitions, while
            // the others are emptied before each one.
            table[i].filledFromResults = 1;
            if (found) {
                table[i].found = 1;
                table[i].value = value;
            } else {
                LOG_OR_FAIL(flags, LOG_POS_BIT_OFFSET, position, SEVERITY_ERROR,
                            "Length with name '%s' of structure '%s' not found", name, structureName);
            }
        }
        bool missing = false;
        for (uint64 i = 0; i < count; i++) missing = missing || (table[i].filledFromResults && !table[i].found);
        // A name that was not found leaves the structure bounded only by its size.
        if (!frame->deferredLength && !missing) {
            rc = StructureMapperEvaluateExpression(frame->lengthExpression, frame->variableNames,
                                                   &frame->variableTable, mapper, VALUE_NUMBER_SIGNED);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            int64 length = 0;
            rc = ValueQueryNumberSigned(mapper->value, &length);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            // A negative length is logged and then ignored; the structure stays bounded by its
            // room alone.
            if (length < 0) {
                LOG_OR_FAIL(flags, LOG_POS_BIT_OFFSET, position, SEVERITY_ERROR,
                            "Length of name '%s' evaluated to a negative result", NameText(frame->lengthText));
            } else {
                frame->length = length;
                frame->lengthKnown = true;
                frame->lengthFixed = true;
                frame->maximum = BytesToBits(length, frame->lengthOffset);
            }
        }
        return RC_SUCCESS;
    }
    if (frame->lengthText) {
        const char *text = NameText(frame->lengthText);
        // With "prev." the value must already be in the results and is taken now; if it is
        // missing, the structure goes on without a fixed length. Any other name is that of an
        // element still to be read, and only the name is kept for it.
        if (strncmp(text, "prev.", 5) == 0) {
            HVALUE value = nullptr;
            bool found = false;
            RC rc = LengthValue(mapper, text + 5, &value, &found);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            if (!found) {
                LOG_OR_FAIL(flags, LOG_POS_BIT_OFFSET, position, SEVERITY_ERROR,
                            "Length of name '%s' not found in parsed results", text);
                return RC_SUCCESS;
            }
            int64 length = 0;
            rc = ValueQueryNumberSigned(value, &length);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            frame->length = length;
            frame->lengthKnown = true;
            frame->lengthFixed = true;
            frame->maximum = BytesToBits(length, frame->lengthOffset);
            return RC_SUCCESS;
        }
        // Points into the text of frame->lengthText, past the prefix if there is one, and owns
        // nothing.
        frame->lengthName = strncmp(text, "this.", 5) == 0 ? text + 5 : text;
        frame->deferredLength = true;
        return RC_SUCCESS;
    }
    frame->lengthKnown = true;
    // A length of 0 means none was set. Others count as a limit only if they are shorter than the
    // whole bytes of the room: with 83 bits of room, 10 bytes equal the 80 usable bits and change
    // nothing, while 9 bytes fix maximum at 72. A length beyond the room is dealt with by the
    // caller at step 14.
    if (frame->length != 0 && BytesToBits(frame->length, frame->lengthOffset) < frame->maximum / 8 * 8) {
        frame->lengthFixed = true;
        frame->maximum = BytesToBits(frame->length, frame->lengthOffset);
    }
    return RC_SUCCESS;
}

// Step 29: the structures that offset elements of this repetition point at.
static RC MapOffsetTargets(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame)
{
    // Maps the targets MapOffsetElement queued in this repetition. It runs once all elements are
    // read and while the structure start is still open. Each target becomes a mapping one level
    // deeper at its own absolute position and adds nothing to what this structure consumed.
    RC rc = RC_SUCCESS;
    for (uint64 i = 0; i < frame->offsetTargets.count && !IsCanceled(mapper); i++) {
        // A copy, so a length taken from a size element stays local to this pass.
        OFFSET_TARGET target = ((OFFSET_TARGET *)frame->offsetTargets.data)[i];
        // Looked up only now because the size may stand after the offset in the same repetition.
        // Without a usable size an error is logged and the length noted with the target, up to the
        // end of the file, remains.
        if (target.sizeElement) {
            HPARSINGRESULT sizeResult = nullptr;
            rc = MapperLastResultOfElement(mapper, target.sizeElement, &sizeResult);
            if (rc != RC_SUCCESS) break;
            HVALUE value = nullptr;
            if (sizeResult) {
                rc = ResultQueryValue(sizeResult, &value);
                if (rc != RC_SUCCESS) break;
            }
            uint64 length = 0;
            if (value && ValueQueryNumberUnsigned(value, &length) == RC_SUCCESS) {
                target.length = length;
            } else {
                RC logCode = RC_SUCCESS;
                if (!MapperLog(mapper, &logCode, DebugFlags(frame), LOG_POS_BIT_OFFSET, Position(frame),
                               SEVERITY_ERROR, "Size element '%s' of offset element '%s' not found",
                               ElementNameText(target.sizeElement), ElementNameText(target.element))) {
                    rc = logCode;
                    break;
                }
            }
        }
        RC logCode = RC_SUCCESS;
        if (frame->verbose &&
            !MapperLog(mapper, &logCode, DebugFlags(frame), 0, (int64)target.offset, SEVERITY_DEBUG,
                       "Process structure referenced by offset element '%s'", ElementNameText(target.element))) {
            rc = logCode;
            break;
        }
        // Compared by subtraction after the offset has been checked, so a huge length from the
        // file cannot wrap the sum. A target that does not fit is skipped with a warning and the
        // next one is tried.
        if (target.offset > mapper->fileLength || target.length > mapper->fileLength - target.offset) {
            if (!MapperLog(mapper, &logCode, 0, 0, (int64)target.offset, SEVERITY_WARNING,
                           "Offset '%lld' + Length '%lld' exceed file size '%lld'", (long long)target.offset,
                           (long long)target.length, (long long)mapper->fileLength)) {
                rc = logCode;
                break;
            }
            continue;
        }
        int64 length = 0;
        bool matched = false, canceled = false;
        rc = StructureMapperMapStructure(mapper, target.structure, nullptr, false, false, (int64)target.offset * 8,
                                         (int64)target.length * 8, frame->level + 1, &length, &matched, &canceled,
                                         nullptr);
        if (canceled) frame->canceled = true;
        // The first target that does not match ends the list; the targets after it are not mapped.
        // This is no failure of the structure that holds the offsets.
        if (rc != RC_SUCCESS || !matched || frame->canceled) break;
    }
    // Emptied on every way out, since the array is used again by the next repetition.
    frame->offsetTargets.count = 0;
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// True when structure is being mapped at bit start further out: an offset
// that leads there again would never end.
static bool IsBeingMappedAt(const STRUCTURE_MAPPING_FRAME *frame, HSTRUCTURE structure, int64 start)
{
    // Compares with the place where each structure's run of repetitions starts. An offset to a
    // later repetition of an outer structure is therefore not recognized here and is left to the
    // nesting bound.
    for (; frame; frame = frame->previous)
        if (frame->structure == structure && frame->start == start) return true;
    return false;
}

// Bits a run of repetitions maps between two reports of its progress: a
// hundredth of the file, and at least a mebibyte.
static int64 ProgressStretch(const MAPPING_RUNTIME_DATA *mapper)
{
    // A file of 500 MiB reports about every 5 MiB. Below 100 MiB the mebibyte decides, so small
    // files do not spend their time on reports.
    return (int64)std::max(mapper->fileLength / 100, (uint64)1 << 20) * 8;
}

static RC CallProgress(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame)
{
    // A process forked from the mapping one does not call the callback.
    if (!mapper->progressCallback || EnvInForkedCopy()) return RC_SUCCESS;
    // Worked out in double so that the multiplication by 100 cannot overflow. An empty file counts
    // as done.
    double total = (double)mapper->fileLength * 8.0;
    double position = (double)(uint64)(frame->start + frame->consumed + (int64)frame->lengthOffset * 8);
    double percent = total > 0 ? position * 100.0 / total : 100.0;
    // The callback is shown the current state and can only add a cancel: one that writes false
    // does not take an earlier one back.
    bool cancel = frame->canceled;
    RC rc = mapper->progressCallback(mapper->progressCallbackData, mapper, "Mapping structures ...", percent, &cancel);
    if (cancel) frame->canceled = true;
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

namespace {

// The first elements of the structure being repeated and their plans, as
// asked for the repetitions before: they hold while the grammars' change
// count stays (a change of a structure's elements counts) and the index
// keeps its plans.
struct KnownElements {
    // Saves the lookups for the first 16 elements; those after them are asked anew in each
    // repetition.
    static const int32 SIZE = 16;
    int32 count = 0;  // elements[0 .. count) are known
    uint64 changes = 0;
    uint64 clears = 0;
    STRUCTURE_ELEMENT *elements[SIZE];
    IndexStack *plans[SIZE];

    // Keeps element i, asked at changes and clears, after elements 0 .. i-1.
    void Note(int32 i, STRUCTURE_ELEMENT *element, IndexStack *plan, uint64 nowChanges, uint64 nowClears)
    {
        // Entries are accepted in order from 0 only. If the grammar changes between elements 2 and
        // 3, the list is emptied, element 3 does not fit at place 0 and is left out, and noting
        // begins again with the next repetition. The list thus never mixes elements of two states
        // of the grammar.
        if (i == 0 || changes != nowChanges || clears != nowClears) count = 0;
        if (i != count || i >= SIZE) return;
        elements[i] = element;
        plans[i] = plan;
        changes = nowChanges;
        clears = nowClears;
        count = i + 1;
    }
};

}  // namespace

static RC HandOnResults(MAPPING_RUNTIME_DATA *mapper, bool final);

// Steps 16 to 33: the repetitions.
static RC MapPlannedElement(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame, STRUCTURE_ELEMENT *element,
                            IndexStack *facts, int64 space);

static RC MapRepetitions(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame, HSTRING resultName,
                         bool extendToEnd, bool addSize, bool *matched)
{
    // Repeats the structure's elements until a stop check, a failure or the end of the room. The
    // loop is staggered: each pass first judges and closes the repetition before it and then opens
    // its own, so the last close happens in a pass that maps nothing. A repetition that fails is
    // cut away, while those before it stay.
    RC rc = RC_SUCCESS;
    const char *name = NameText(frame->name);
    KORFLAGS debug = DebugFlags(frame);
    bool isStart = false;
    rc = StructureQueryIsStartStructure(frame->structure, &isStart);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    int32 repetitions = 0;
    bool lastElementFailed = false;
    KnownElements known;
    int64 fullLength = BytesToBits(frame->length, frame->lengthOffset);
    for (frame->iteration = 0;; frame->iteration++) {
        frame->failed = false;
        // Computed anew in each pass, because with a deferred length the repetition just mapped
        // may have set it.
        fullLength = BytesToBits(frame->length, frame->lengthOffset);
        // Step 17: stop checks.
        if (frame->repeatMax == 0) {
            // A maximum of 0 means the structure takes no bytes at all, so the final fill to its
            // length is suppressed too.
            frame->stop = true;
            frame->noFinalFill = true;
            if (frame->verbose)
                LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                            "Stop mapping '%s' - maximum repeat count '%d' reached", name, 0);
        } else if (frame->iteration > 0 && frame->iterationConsumption == 0 &&
                   (!frame->lengthFixed || frame->maximum == 0)) {
            // A repetition that took nothing would be followed by another on the same bytes,
            // without end. With a fixed length above zero the fill moves each repetition on, so
            // that case is left out.
            frame->stop = true;
            if (frame->verbose) {
                if (!frame->lengthFixed)
                    LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                                "Stop mapping '%s' - no more elements mapped in last iteration", name);
                else
                    LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                                "Stop mapping '%s' - maximum structure size is zero", name);
            }
        } else if (frame->repeatMax != -1 && frame->iteration >= frame->repeatMax) {
            // -1 as the maximum means no limit; the same number in repeatCount in the next check
            // means that no count element is set.
            frame->stop = true;
            if (frame->verbose)
                LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                            "Stop mapping '%s' - maximum repeat count '%d' reached", name, frame->repeatMax);
        } else if (frame->repeatCount != -1 && frame->iteration >= frame->repeatCount) {
            frame->stop = true;
            if (frame->verbose)
                LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                            "Stop mapping '%s' - repeat count '%d' reached", name, frame->repeatCount);
        } else if (frame->consumed >= frame->size) {
            frame->stop = true;
            if (frame->verbose)
                LOG_OR_FAIL(isStart ? debug | FLAG_FORCED | FLAG_HIGHLIGHT : debug, LOG_POS_BIT_OFFSET,
                            Position(frame), SEVERITY_DEBUG, "Stop mapping '%s' - remaining size '%lld' consumed",
                            name, (long long)(frame->size / 8));
        } else if (frame->maximum == 0) {
            frame->stop = true;
            if (frame->verbose)
                LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                            "Stop mapping '%s' - maximum structure size is zero", name);
        } else if (frame->order == ORDER_TYPE_VARIABLE && frame->iteration > 0 && frame->elementsMatched <= 0) {
            // In variable order a pass maps one element out of the list, and a pass in which none
            // matched ends the structure.
            frame->stop = true;
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Order: Variable");
            if (frame->verbose)
                LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                            "Stop mapping '%s' - no more element matched", name);
        } else if (frame->order == ORDER_TYPE_VARIABLE && frame->consumed == frame->maximum) {
            frame->stop = true;
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Order: Variable");
            if (frame->verbose)
                LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                            "Stop mapping '%s' - maximum length of structure '%lld' reached", name,
                            (long long)(frame->maximum / 8));
        }
        // Step 18: close the previous repetition.
        if (frame->openStart) {
            // What the closed repetition takes beyond its elements. With a fixed length of 16
            // bytes (128 bits) and 40 bits read, the fill is 88 and the next repetition starts 128
            // bits after this one. A structure that stops early is filled to its full length, and
            // one that extends to the end takes all the room left.
            int64 fill = 0;
            if (frame->stop && frame->consumed + frame->alignmentSkip < fullLength) {
                fill = fullLength - frame->consumed;
            } else if (extendToEnd) {
                fill = frame->size - frame->consumed;
            } else if (frame->lengthFixed && frame->maximum > 0) {
                fill = frame->maximum - frame->iterationConsumption;
                // The room ends before the repetition's fixed length does: it gets what is left
                // and is the last.
                if (frame->consumed + frame->alignmentSkip + fill > frame->size) {
                    frame->stop = true;
                    fill = frame->size - frame->consumed;
                }
            }
            // A fill below 0 (elements took more than the fixed length) moves the
            // next read back; the results list starts the next result there too.
            if (frame->order == ORDER_TYPE_VARIABLE && !frame->stop) {
                // The next repetition adds its element to the same structure result.
            } else {
                // A start with nothing consumed before or in it goes when it holds no result.
                int32 children = -1;
                // -1 stands for not asked. The child count matters only if the structure has taken
                // no bytes at all; a start is then kept only if it holds results.
                if (fill == 0 && frame->consumed == 0) {
                    rc = ResultQueryChildCount(frame->openStart, &children);
                    if (rc != RC_SUCCESS) RC_FAIL(rc);
                }
                if (children == 0) {
                    rc = CutOpenStart(mapper, frame);
                    if (rc != RC_SUCCESS) RC_FAIL(rc);
                } else {
                    rc = CloseStart(mapper, frame, frame->start + frame->consumed + fill);
                    if (rc != RC_SUCCESS) RC_FAIL(rc);
                    // Only a start that was closed moves the position; for one that was cut the
                    // fill is 0.
                    frame->consumed += fill;
                }
                frame->openStart = nullptr;
                // The stop checks ran before this fill: a repetition that the
                // fill carried to the end of the space is the last one, as one
                // whose elements reached the end is. Another one would start
                // with no bits left, and an element that maps nothing there
                // without failing (a reference to a grammar, a structure
                // whose elements all fail) would make it an empty repetition.
                if (!frame->stop && fill > 0 && frame->consumed >= frame->size) {
                    frame->stop = true;
                    if (frame->verbose)
                        LOG_OR_FAIL(isStart ? debug | FLAG_FORCED | FLAG_HIGHLIGHT : debug, LOG_POS_BIT_OFFSET,
                                    Position(frame), SEVERITY_DEBUG,
                                    "Stop mapping '%s' - remaining size '%lld' consumed", name,
                                    (long long)(frame->size / 8));
                }
            }
        }
        // Step 19.
        if (frame->stop || IsCanceled(mapper)) break;
        // Step 20.
        frame->iterationConsumption = 0;
        frame->alignmentSkip = 0;
        frame->elementsMatched = 0;
        // Every repetition reads its own length. The entries that wait for its elements are
        // emptied, those taken from earlier results stay, and the length counts as unknown until
        // LengthFromElement has seen the numbers again.
        if (frame->deferredLength) {
            MAPPER_VARIABLE *table = (MAPPER_VARIABLE *)frame->variableTable.data;
            for (uint64 i = 0; i < frame->variableTable.count; i++)
                if (!table[i].filledFromResults) table[i].found = 0;
            frame->lengthKnown = false;
            frame->lengthFixed = false;
        }
        // Step 21: alignment.
        if (!frame->openStart && frame->alignment > 0) {
            // With an alignment of 4 bytes the unit is 32 bits, and a position of 40 leaves a
            // remainder of 8, so 24 bits are skipped. The position counts from the start of the
            // data, not from the start of the enclosing structure.
            int64 unit = (int64)frame->alignment * 8;
            int64 remainder = Position(frame) % unit;
            if (remainder != 0) {
                int64 skip = unit - remainder;
                // If the structure's length no longer fits behind the skip, it counts as not
                // matched. Consumption and alignment are set to 0, so the caller does not move on.
                if (frame->size - skip < BytesToBits(frame->length, 0)) {
                    LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_ERROR,
                                "Alignment '%ld' bits + structure size '%ld' exceeds remaining size '%ld'",
                                (long)skip, (long)frame->length, (long)(frame->size / 8));
                    frame->consumed = 0;
                    frame->alignmentTotal = 0;
                    *matched = false;
                    return RC_SUCCESS;
                }
                if (frame->verbose)
                    LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                                "Skip '%d' bits at pos '%ld' due to alignment of '%d' bytes", (int)skip,
                                (long)(Position(frame) / 8), (int)frame->alignment);
                STRUCTURE_ELEMENT *alignmentElement = nullptr;
                rc = StructureQueryAlignmentElement(frame->structure, &alignmentElement);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
                if (alignmentElement) {
                    // The skipped bytes appear in the results only if the structure has an
                    // alignment element; otherwise the position just moves.
                    rc = ResultsAddStructureElement(mapper->results, mapper->byteView, alignmentElement, skip, 0,
                                                    nullptr, nullptr);
                    if (rc != RC_SUCCESS) RC_FAIL(rc);
                    rc = IndexCatchUp(mapper->index, mapper->results);
                    if (rc != RC_SUCCESS) RC_FAIL(rc);
                }
                frame->alignmentSkip = skip;
                frame->alignmentTotal += skip;
                // The skip moves the frame itself and is not part of consumed, which keeps
                // comparisons with the structure's length free of padding. alignmentTotal
                // remembers it for the length handed to the caller.
                frame->start += skip;
                frame->size -= skip;
                if (frame->maximum > frame->size) frame->maximum = frame->size;
            }
        }
        // Step 22.
        if (!frame->openStart) {
            rc = OpenStart(mapper, frame, resultName, addSize);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            if (frame->verbose)
                LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG, "Try '%s' at pos '%ld' ...",
                            name, (long)(Position(frame) / 8));
        }
        // Step 23.
        if (frame->elementCount == 0) {
            // Without elements the repetition counts as done with nothing read. The next pass
            // either fills it to its length or stops because it took nothing.
            repetitions++;
            continue;
        }
        // Step 24: the elements.
        lastElementFailed = false;
        for (int32 i = 0; i < frame->elementCount; i++) {
            STRUCTURE_ELEMENT *element = nullptr;
            IndexStack *plan = nullptr;
            uint64 changes = 0;
            // Asked before each element and not once per repetition, since the script of the
            // element before may have changed the grammar.
            rc = StructureElementQueryChangeCount(&changes);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            if (i < known.count && known.changes == changes && known.clears == mapper->index->clears) {
                element = known.elements[i];
                plan = known.plans[i];
            } else {
                rc = StructureQueryElementByIndex(frame->structure, i, &element);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
                if (!element) RC_FAIL(RC_INVALID_PARAMETER);
                rc = ElementPlan(mapper->index, element, &plan);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
                known.Note(i, element, plan, changes, mapper->index->clears);
            }
            if (plan->disabled) continue;
            // An element with a length cannot fit when the repetition is full. The repetition then
            // ends here without failing, and the elements after it are not tried.
            if (plan->sized && frame->iterationConsumption == frame->maximum) break;
            frame->failed = false;
            rc = MapPlannedElement(mapper, frame, element, plan, frame->maximum - frame->iterationConsumption);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            if (frame->elementStop || frame->canceled || IsCanceled(mapper)) break;
            if (frame->failed) {
                lastElementFailed = true;
                // Failing is allowed once an element has reached its minimum. An optional element
                // with a minimum of 0 that does not match leaves the repetition intact and the
                // next element is tried at the same position.
                if (frame->elementRepetitions < frame->elementRepeatMin) {
                    if (frame->verbose)
                        LOG_OR_FAIL(debug | FLAG_HIGHLIGHT, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                                    "Minimum element repeat count of '%d' for element '%s' not reached ('%d')",
                                    frame->elementRepeatMin, ElementNameText(element), frame->elementRepetitions);
                    break;
                }
                frame->failed = false;
                lastElementFailed = false;
            }
            if (frame->order == ORDER_TYPE_VARIABLE && frame->iterationConsumption != 0) {
                TraceInfo(NULL, TRACE_MODULE, __LINE__, "Order: Variable");
                break;
            }
        }
        // Step 25.
        if (frame->canceled || IsCanceled(mapper)) break;
        // Step 26.
        if (frame->order != ORDER_TYPE_VARIABLE && frame->failed) {
            // A failed element drops the whole repetition. elementsMatched counts every repetition
            // of an element, so a failure after at least as many matches as there are elements
            // keeps it instead. The queued offsets go with the cut, or targets would be mapped for
            // results that no longer exist.
            if (frame->elementsMatched < frame->elementCount) {
                rc = CutOpenStart(mapper, frame);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
                frame->offsetTargets.count = 0;
                break;
            }
        }
        // Step 27.
        if (frame->order == ORDER_TYPE_VARIABLE && frame->iterationConsumption == 0 && frame->iteration == 0) {
            if (frame->verbose)
                LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG,
                            "No element of structure '%s' matched", name);
            // A variable-order structure that matches nothing in its first pass leaves no trace.
            // In later passes the stop check at the top of the loop ends it and keeps what was
            // found.
            rc = CutOpenStart(mapper, frame);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            frame->offsetTargets.count = 0;
            break;
        }
        // Step 28.
        frame->consumed += frame->iterationConsumption;
        repetitions++;
        // Step 29, also for the repetition an element stop ends: the offsets
        // it read are mapped before the loop is left.
        rc = MapOffsetTargets(mapper, frame);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        // A run of repetitions is one structure, whose progress step 34
        // reports once it ends: a long one also reports along the way, each
        // time it has passed another stretch of the file.
        if (mapper->progressCallback && Position(frame) >= mapper->progressDueAt) {
            rc = CallProgress(mapper, frame);
            if (rc != RC_SUCCESS) return rc;
            mapper->progressDueAt = Position(frame) + ProgressStretch(mapper);
        }
        if (frame->elementStop || frame->canceled) break;
    }
    // An element stop or a cancellation leaves the loop with the start open.
    if (frame->openStart) {
        if (frame->elementStop && !frame->canceled && !IsCanceled(mapper)) {
            rc = CloseStart(mapper, frame, frame->start + frame->consumed);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        } else if (frame->canceled || IsCanceled(mapper)) {
            // A canceled run keeps what it has read, so the start is closed at the last finished
            // repetition and not cut.
            rc = CloseStart(mapper, frame, frame->start + frame->consumed);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
    }
    if (frame->canceled || IsCanceled(mapper)) {
        *matched = false;
        return RC_SUCCESS;
    }
    // Step 30.
    if (repetitions < frame->repeatMin && frame->maximum > 0) {
        // Fewer repetitions than the minimum make the structure a mismatch. A structure whose
        // maximum is 0 is exempt, since it had no room to repeat in.
        rc = CutOpenStart(mapper, frame);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        *matched = false;
        return RC_SUCCESS;
    }
    // Step 31.
    *matched = true;
    // An element stop ends the structure early but still counts as a match if a repetition was
    // finished, unless the minimum was missed because the last element failed.
    if (frame->elementStop && (repetitions == 0 || (repetitions < frame->repeatMin && lastElementFailed)))
        *matched = false;
    if (frame->verbose && *matched)
        LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_DEBUG, "Processed '%s' ...", name);
    // Step 32.
    fullLength = BytesToBits(frame->length, frame->lengthOffset);
    // A structure that read less than its length still takes all of it, so what follows starts
    // behind the declared end.
    if (!frame->noFinalFill && frame->consumed < fullLength) {
        if (frame->verbose)
            LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_INFO, "Skip '%d' bytes at pos '%ld' ...",
                        (int)((fullLength - frame->consumed) / 8), (long)(Position(frame) / 8));
        frame->consumed = fullLength;
    }
    // Step 33.
    rc = HandOnResults(mapper, false);
    // Results are handed on after each structure, so a callback can follow a long run and does not
    // wait for its end.
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Steps 5 to 15; false in *go when the structure is settled without mapping.
static RC SetUpStructure(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame, bool *go, bool *matched)
{
    *go = false;
    // Reads the structure's settings into the frame in an order that matters: the minimum decides
    // first whether an empty room is worth going on with, and repeat counts and length need
    // results that earlier structures left. A false *go with RC_SUCCESS means that *matched
    // already holds the answer.
    KORFLAGS debug = DebugFlags(frame);
    RC rc = StructureQueryName(frame->structure, &frame->name);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    int64 number = 0;
    HSTRING text = nullptr;
    HEXPEVAL expression = nullptr;
    rc = StructureQueryRepeatMin(frame->structure, &number, &text, &expression);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = EvaluateCount(mapper, number, expression, &frame->repeatMin);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // With no room and nothing required the structure is simply absent, and its other settings are
    // not evaluated.
    if (frame->size <= 0 && frame->repeatMin == 0) {
        *matched = false;
        return RC_SUCCESS;
    }
    rc = StructureQueryRepeatMax(frame->structure, &number, &text, &expression);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = EvaluateCount(mapper, number, expression, &frame->repeatMax);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Only -1 means no limit. Any lower number becomes 0, which maps nothing.
    if (frame->repeatMax < -1) frame->repeatMax = 0;
    STRUCTURE_ELEMENT *countElement = nullptr;
    rc = StructureQueryRepeatCountElement(frame->structure, &countElement);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (countElement) {
        HPARSINGRESULT result = nullptr;
        rc = MapperLastResultOfElement(mapper, countElement, &result);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        // A count that refers to an element not read yet cannot be guessed: the structure is
        // reported and counts as not matched.
        if (!result) {
            LOG_OR_FAIL(debug | FLAG_HIGHLIGHT, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_ERROR,
                        "Repeat count element '%s' of structure '%s' not found", ElementNameText(countElement),
                        NameText(frame->name));
            *matched = false;
            return RC_SUCCESS;
        }
        HVALUE value = nullptr;
        rc = ResultQueryValue(result, &value);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        VALUE_TYPE type = VALUE_NONE;
        // A value that is no number sets no count, and repeatCount stays -1, so the minimum and
        // maximum alone decide.
        if (value && ValueQueryType(value, &type) == RC_SUCCESS &&
            (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED)) {
            int64 count = 0;
            if (type == VALUE_NUMBER_UNSIGNED) {
                uint64 unsignedCount = 0;
                rc = ValueQueryNumberUnsigned(value, &unsignedCount);
                count = unsignedCount > (uint64)INT32_MAX ? INT32_MAX : (int64)unsignedCount;
            } else {
                rc = ValueQueryNumberSigned(value, &count);
            }
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            // A negative count becomes 0 and stops the loop before the first repetition; a large
            // one is held at the int32 limit.
            frame->repeatCount = count < 0 ? 0 : count > INT32_MAX ? INT32_MAX : (int32)count;
        }
    }
    rc = StructureQueryOrder(frame->structure, &frame->order);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = StructureQueryElementCount(frame->structure, &frame->elementCount);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    rc = StructureQueryLength(frame->structure, &frame->length, &frame->lengthText, &frame->lengthExpression, &unit);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (frame->length < 0) frame->length = 0;  // unlimited: bounded by the size
    rc = StructureQueryLengthOffset(frame->structure, &frame->lengthOffset);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = PrepareLength(mapper, frame);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Step 14.
    if (frame->lengthKnown && frame->size < BytesToBits(frame->length, frame->lengthOffset)) {
        LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_INFO,
                    "Length field of size '%ld' exceeds remaining size '%ld'", (long)frame->length,
                    (long)(frame->size / 8));
        // Too long for the bytes that are left (a truncated file, a corrupt
        // length): the structure is left empty and counts as matched, so that
        // its parent and the rest of the mapping go on.
        frame->length = 0;
        *matched = true;
        return RC_SUCCESS;
    }
    // Step 15.
    if (frame->elementCount == 0 && !frame->hasLengthExpression && !frame->lengthText && frame->length == 0) {
        // A structure without elements and length has nothing that says how much it covers. The
        // start structure then takes all whole bytes of its room, and any other takes nothing and
        // counts as matched, with a warning.
        bool isStart = false;
        rc = StructureQueryIsStartStructure(frame->structure, &isStart);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (isStart) {
            frame->length = frame->size / 8;
        } else {
            if (!frame->lengthFixed)
                LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, Position(frame), SEVERITY_WARNING,
                            "Structure '%s' is empty and size was not explicitely set", NameText(frame->name));
            *matched = true;
            return RC_SUCCESS;
        }
    }
    rc = StructureQueryAlignment(frame->structure, &frame->alignment);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *go = true;
    return RC_SUCCESS;
}

RC StructureMapperMapStructure(MAPPING_RUNTIME_DATA *mapper, HSTRUCTURE structure, HSTRING resultName,
                               bool extendToEnd, bool addSize, int64 start, int64 size, int32 level, int64 *length,
                               bool *matched, bool *canceled, bool *flag)
{
    // The single entry for every level of the recursion. start and size are bits. From the point
    // where the frame is linked into the mapper there is just one exit, at the end, which unlinks
    // it and releases its arrays; a return in between would leave the mapper pointing at a dead
    // stack frame.
    if (!mapper || !structure || !mapper->results || !mapper->index) RC_FAIL(RC_INVALID_PARAMETER);
    if (flag) *flag = false;
    STRUCTURE_MAPPING_FRAME frame;
    // Zero is the right start for most fields; those where it would have a meaning of its own are
    // set below, such as the repeat count, where 0 would mean no repetitions and -1 means none was
    // given.
    memset(&frame, 0, sizeof frame);
    frame.structure = structure;
    frame.previous = mapper->currentFrame;
    frame.level = level;
    frame.start = start;
    frame.size = size;
    // Until a length is known, one repetition may take all the room.
    frame.maximum = size;
    frame.order = ORDER_TYPE_FIXED;
    frame.repeatMin = 1;
    frame.repeatMax = 1;
    frame.repeatCount = -1;
    frame.elementsMatched = -1;
    RC rc = DynamicArrayInit(&frame.variableTable, sizeof(MAPPER_VARIABLE));
    if (rc == RC_SUCCESS) rc = DynamicArrayInit(&frame.offsetTargets, sizeof(OFFSET_TARGET));
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HSTRUCTURE previousStructure = mapper->currentStructure;
    mapper->currentFrame = &frame;
    mapper->currentStructure = structure;
    bool isMatched = false;
    bool debug = false;
    rc = StructureQueryDebug(structure, &debug);
    if (rc == RC_SUCCESS) {
        frame.debug = debug ? 1 : 0;
        frame.verbose = debug || mapper->verbose;
        bool disabled = false;
        rc = StructureQueryDisabled(structure, &disabled);
        if (rc == RC_SUCCESS && disabled) {
            // A disabled structure maps nothing but counts as matched, so the structure around it
            // goes on.
            isMatched = true;
        } else if (rc == RC_SUCCESS && (int64)level + mapper->outerLevels > MAX_NESTING_LEVEL) {
            // Every route of nesting counts (structures, references, offsets,
            // their bases' copies, scripts, referenced grammars), and the
            // whole run stops: said once.
            if (!mapper->nestingBoundReached &&
                !MapperLog(mapper, &rc, DebugFlags(&frame), LOG_POS_BIT_OFFSET, start, SEVERITY_ERROR,
                           "Structure recursion level reached '%d' - stop here", level + mapper->outerLevels))
                REPORT_RC(rc);
            // Makes IsCanceled true on all levels, which ends the whole run. Going on with
            // siblings could run into the same depth over and over.
            mapper->nestingBoundReached = true;
        } else if (rc == RC_SUCCESS) {
            bool go = false;
            rc = SetUpStructure(mapper, &frame, &go, &isMatched);
            if (rc == RC_SUCCESS && go) rc = MapRepetitions(mapper, &frame, resultName, extendToEnd, addSize, &isMatched);
            if (!go || (rc == RC_SUCCESS && !isMatched && frame.consumed == 0)) {
                if (!go) frame.consumed = 0;
            }
        }
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // Step 34: progress. A failure inside the structure stays a failure, also
    // when a progress callback is installed.
    RC progressCode = RC_SUCCESS;
    // Reported for every structure, nested ones included, also when it did not match.
    if (rc == RC_SUCCESS) progressCode = CallProgress(mapper, &frame);
    if (rc == RC_SUCCESS && progressCode == RC_SUCCESS && isMatched && mapper->logSource) {
        progressCode = LogSrcWriteDeferred(mapper->logSource, false);
        if (progressCode != RC_SUCCESS) REPORT_RC(progressCode);
    }
    // The outputs are written only if all went well, except canceled, which a caller needs after a
    // failure too. The length is in bits and includes the alignment skipped before the
    // repetitions.
    if (rc == RC_SUCCESS && progressCode == RC_SUCCESS) {
        if (length) *length = frame.alignmentTotal + frame.consumed;
        if (matched) *matched = isMatched;
        if (canceled) *canceled = frame.canceled;
    } else if (canceled) {
        *canceled = frame.canceled;
    }
    mapper->currentFrame = frame.previous;
    mapper->currentStructure = previousStructure;
    DynamicArrayRelease(&frame.variableTable);
    DynamicArrayRelease(&frame.offsetTargets);
    // A failure of the mapping itself takes precedence over one of the progress callback or the
    // log.
    return rc != RC_SUCCESS ? rc : progressCode;
}

// ---------------------------------------------------------------- one element

static const char *ValueText(HVALUE value, NUMBER_DISPLAY_TYPE display, HSTRING scratch)
{
    // The text lives in scratch and is overwritten by the next call with the same string, so one
    // log message can hold only one such text. Without verbose messages there is no scratch, and
    // the answer is an empty text.
    if (!value || !scratch || StringClear(scratch) != RC_SUCCESS) return "";
    if (ValueConvertToString(value, scratch, display) != RC_SUCCESS) return "";
    return NameText(scratch);
}

static NUMBER_DISPLAY_TYPE ElementDisplay(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind)
{
    // Only numbers have a display setting; one that is missing or cannot be read falls back to
    // decimal.
    if (kind != ELEMENT_NUMBER) return (NUMBER_DISPLAY_TYPE)0;
    NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
    if (StructureElementNumberQueryDisplay(element, &display) != RC_SUCCESS || display == 0)
        return NUMBER_DISPLAY_DECIMAL;
    return display;
}

// Evaluates a value expression with the element's own name bound to value.
static RC EvaluateWithOwnValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, HEXPEVAL expression,
                               HVALUE value)
{
    // Binds the name for this one evaluation because the value just read is not in the results
    // yet. For an element n read as 5, the expression "n * 2" gives 10 even if an older n in the
    // results holds 9, as the table is asked first. The answer is left in mapper->value.
    HSTRING name = nullptr;
    RC rc = StructureElementQueryName(element, &name);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    DYNAMIC_ARRAY names, table;
    DynamicArrayInit(&names, sizeof(HSTRING));
    DynamicArrayInit(&table, sizeof(MAPPER_VARIABLE));
    rc = DynamicArrayEnsure(&names, 1);
    if (rc == RC_SUCCESS) rc = DynamicArrayEnsure(&table, 1);
    if (rc == RC_SUCCESS) {
        ((HSTRING *)names.data)[0] = name;
        // An unnamed element cannot be referred to, so the table stays empty and the expression
        // sees earlier results only.
        names.count = name ? 1 : 0;
        ((MAPPER_VARIABLE *)table.data)[0] = MAPPER_VARIABLE{0, 1, value};
        table.count = names.count;
        rc = StructureMapperEvaluateExpression(expression, &names, &table, mapper, VALUE_NUMBER_SIGNED);
    }
    DynamicArrayRelease(&names);
    DynamicArrayRelease(&table);
    return rc;
}

// Step 13: a structure length given by this number element.
static RC LengthFromElement(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame, STRUCTURE_ELEMENT *element,
                            HVALUE value, int64 position, bool *handled)
{
    *handled = false;
    // Called for each number read while the length is open. It returns without effect if the
    // number has no part in the length. A length that cannot be used sets *handled and stops the
    // structure, and the caller then adds no result for the element.
    const char *name = ElementNameText(element);
    int64 candidate = 0;
    if (frame->hasLengthExpression) {
        bool all = true;
        MAPPER_VARIABLE *table = (MAPPER_VARIABLE *)frame->variableTable.data;
        const HSTRING *names = frame->variableNames ? (const HSTRING *)frame->variableNames->data : nullptr;
        for (uint64 i = 0; i < frame->variableTable.count; i++) {
            const char *variable = NameText(names[i]);
            if (strncmp(variable, "this.", 5) == 0) variable += 5;
            // Entries filled from earlier results are never replaced, so a number of the same name
            // in this structure does not overwrite a "prev." variable. The entry points at the
            // element's value, which the result added later also holds.
            if (!table[i].filledFromResults && strcmp(variable, name) == 0) {
                table[i].found = 1;
                table[i].value = value;
            }
            if (!table[i].found) all = false;
        }
        // Some variable is still missing. The expression is tried again with the next number.
        if (!all) return RC_SUCCESS;
        RC rc = StructureMapperEvaluateExpression(frame->lengthExpression, frame->variableNames, &frame->variableTable,
                                                  mapper, VALUE_NUMBER_SIGNED);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        rc = ValueQueryNumberSigned(mapper->value, &candidate);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    } else if (frame->lengthName) {
        if (strcmp(frame->lengthName, name) != 0) return RC_SUCCESS;
        RC rc = ValueQueryNumberSigned(value, &candidate);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    } else {
        return RC_SUCCESS;
    }
    frame->lengthKnown = true;
    KORFLAGS flags = DebugFlags(frame) | FLAG_HIGHLIGHT;
    // Assumes the worst and is cleared only for a length above zero that fits the room. Candidate
    // 12 with an offset of 4 gives a maximum of 128 bits. The test against INT64_MAX / 16 comes
    // first so that the multiplication by 8 behind it cannot overflow.
    bool stop = true;
    if (candidate < 0) {
        LOG_OR_FAIL(flags, LOG_POS_BIT_OFFSET, position, SEVERITY_ERROR,
                    "Structure length using value of element '%s' evaluated to a negative result", name);
    } else if (candidate > INT64_MAX / 16 || (candidate + frame->lengthOffset) * 8 > frame->size) {
        LOG_OR_FAIL(flags, LOG_POS_BIT_OFFSET, position, SEVERITY_INFO,
                    "Length field with value '%ld' exceeds remaining structure size '%lld'", (long)candidate,
                    (long long)(frame->size / 8));
    } else {
        frame->length = candidate;
        frame->lengthFixed = true;
        frame->maximum = (frame->lengthOffset + candidate) * 8;
        if (frame->maximum == 0)
            LOG_OR_FAIL(flags, LOG_POS_BIT_OFFSET, position, SEVERITY_INFO,
                        "Length field with value '%ld' contains size '%lld'", (long)candidate,
                        (long long)(frame->size / 8));
        else
            stop = false;
    }
    // A failure alone might be passed over if the element's minimum is reached; elementStop ends
    // the repetitions as well.
    if (stop) {
        frame->failed = true;
        frame->elementStop = true;
        *handled = true;
    }
    return RC_SUCCESS;
}

// True for number element settings that leave the value to the result alone:
// no value expression, limits, fixed values, masks or script.
static RC PlainNumberSettings(STRUCTURE_ELEMENT *element, bool *plain)
{
    // Each of these settings would need the value as an object, to check it, change it or show it
    // to a script. Without them the number can go straight into its result.
    HEXPEVAL expression = nullptr;
    HVALUE minimum = nullptr, maximum = nullptr;
    int32 fixedCount = 0, masks = 0;
    HSCRIPT script = nullptr;
    RC rc = StructureElementQueryValueExpression(element, &expression);
    if (rc == RC_SUCCESS) rc = StructureElementQueryMinValue(element, &minimum);
    if (rc == RC_SUCCESS) rc = StructureElementQueryMaxValue(element, &maximum);
    if (rc == RC_SUCCESS) rc = StructureElementQueryFixedValueCount(element, &fixedCount);
    if (rc == RC_SUCCESS) rc = StructureElementNumberQueryMaskCount(element, &masks);
    if (rc == RC_SUCCESS) rc = StructureElementQueryScript(element, &script);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *plain = !expression && !minimum && !maximum && fixedCount == 0 && masks == 0 && !script;
    return RC_SUCCESS;
}

// True for a number element whose value nothing but its result looks at:
// plain settings, no part in the structure's length and no verbose messages.
static RC PlainNumberElement(const STRUCTURE_MAPPING_FRAME *frame, STRUCTURE_ELEMENT *element,
                             STRUCTURE_ELEMENT_TYPE kind, IndexStack *plan, bool *plain)
{
    *plain = false;
    // What depends on the frame is tested on every call and not kept in the plan: the same element
    // can be mapped in a verbose structure or with an open length at another time.
    if (kind != ELEMENT_NUMBER || frame->verbose || frame->hasLengthExpression) return RC_SUCCESS;
    if (!frame->lengthKnown && frame->lengthName) return RC_SUCCESS;
    // The settings are asked once for the element's plan.
    if (plan->plainNumber < 0) {
        bool settings = false;
        RC rc = PlainNumberSettings(element, &settings);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        plan->plainNumber = settings ? 1 : 0;
        // Adds to the plain settings that the number is stored as whole bytes that need no
        // conversion through a value object. MapPlannedElement uses it for its shortest way.
        plan->directNumber = settings && plan->readSettings && plan->number.directBytes && !plan->hasScript;
    }
    *plain = plan->plainNumber == 1 && plan->readSettings;
    return RC_SUCCESS;
}

// The result of a plain number read at the current repetition, the number
// held in it, indexed.
static inline RC AddHeldNumber(MAPPING_RUNTIME_DATA *mapper, const STRUCTURE_MAPPING_FRAME *frame,
                               STRUCTURE_ELEMENT *element, VALUE_TYPE type, uint64 number, int64 length)
{
    // The number is stored in the result, and no value object is made for it. The bit length is
    // passed twice, once as the extent of the result and once as the width of the number.
    HPARSINGRESULT added = nullptr;
    RC rc = ResultsAddStructureElementHeldNumber(mapper->results, mapper->byteView, element, length,
                                                 frame->elementRepetitions, type, number, (uint32)length, &added);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = IndexAppended(mapper->index, mapper->results, added, element);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// The result callback of a results script, counted as a script run.
static RC CountedResultCallback(HPARSINGRESULT result, void *userData)
{
    MAPPING_RUNTIME_DATA *mapper = (MAPPING_RUNTIME_DATA *)userData;
    // A results script gets hold of the mapper and its grammar, so lookups of fixed values are
    // neither used while it runs nor kept across it.
    ScriptRun running(mapper->index);
    return mapper->resultCallback(result, mapper->resultCallbackData);
}

// Hands the new results on to the result callback (step 33).
static RC HandOnResults(MAPPING_RUNTIME_DATA *mapper, bool final)
{
    // Only the callback of the mapper's own script runner is counted as a script. Other callbacks,
    // such as those of a dump, are called directly and leave the lookups in place.
    if (mapper->resultCallback && mapper->resultsScriptRunner &&
        mapper->resultCallbackData == mapper->resultsScriptRunner)
        return ResultsProcessNewResults(mapper->results, CountedResultCallback, mapper, final);
    return ResultsProcessNewResults(mapper->results, mapper->resultCallback, mapper->resultCallbackData, final);
}

// Lists of at most this many fixed values are always walked; a longer one
// is walked this many times before a lookup is made for it, so that the
// lookup is made only for an element that repeats without scripts between.
static const int32 FIXED_WALKS_BEFORE_LOOKUP = 8;

// Whether value matches one of the count fixed values in effect of element
// (step 12), as walking them with ValueMatches would find: through the
// element's lookup where it has one (see IndexStack::fixedLookup).
static RC MatchesFixedValue(MAPPER_INDEX *index, IndexStack *plan, STRUCTURE_ELEMENT *element, VALUE_TYPE integers,
                            int32 count, HVALUE value, bool *any)
{
    *any = false;
    // A script has begun since the lookup was made and may have changed a fixed value in place, so
    // the lookup and the count of quiet walks start over.
    if (plan->fixedScripts != index->scriptRuns) {
        plan->fixedLookup.reset();
        plan->fixedWalks = 0;
        plan->fixedScripts = index->scriptRuns;
    }
    RC rc = RC_SUCCESS;
    if (plan->fixedLookup) {
        int32 held = 0;
        VALUE_TYPE heldIntegers = VALUE_NONE;
        rc = FixedValueLookupQueryCount(plan->fixedLookup.get(), &held);
        if (rc == RC_SUCCESS) rc = FixedValueLookupQueryIntegerType(plan->fixedLookup.get(), &heldIntegers);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        // The lookup was made for another number of values or another integer type, and its
        // answers would differ from those of a walk.
        if (held != count || heldIntegers != integers) plan->fixedLookup.reset();
    }
    // While a script runs it may change a fixed value between two look-ups.
    const bool lookupHolds = index->scriptDepth == 0;
    // An element with 40 fixed values is walked for its first 8 values, and the ninth call makes
    // the lookup. Lists of 8 or fewer stay with the walk.
    if (!plan->fixedLookup && lookupHolds && count > FIXED_WALKS_BEFORE_LOOKUP &&
        plan->fixedWalks >= FIXED_WALKS_BEFORE_LOOKUP) {
        HFIXEDVALUELOOKUP made = nullptr;
        rc = FixedValueLookupCreateOfElement(&made, element, count, integers);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        plan->fixedLookup.reset(made);
    }
    if (plan->fixedLookup && lookupHolds) {
        int32 first = -1;
        rc = FixedValueLookupFind(plan->fixedLookup.get(), value, &first, nullptr);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        *any = first >= 0;
        return RC_SUCCESS;
    }
    // The plain walk, which defines what the lookup must answer. A missing fixed value is passed
    // over.
    for (int32 i = 0; i < count && !*any; i++) {
        HVALUE fixed = nullptr;
        rc = StructureElementQueryFixedValueByIndex(element, i, &fixed);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        *any = fixed && ValueMatches(fixed, VALUE_MATCH_FIXED, integers, value);
    }
    if (plan->fixedWalks < FIXED_WALKS_BEFORE_LOOKUP) plan->fixedWalks++;
    return RC_SUCCESS;
}

// The first of the count fixed values of mask whose unsigned number is masked
// (step 15), or none: through the mask's lookup where it has one, made as an
// element's is (see MatchesFixedValue).
static RC MaskFixedValue(MAPPER_INDEX *index, HMASK mask, int32 count, uint64 masked, HVALUE *out)
{
    *out = nullptr;
    uint64 changes = 0;
    RC rc = StructureElementQueryChangeCount(&changes);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    MaskLookup *kept = nullptr;
    try {
        // Makes an empty entry for a mask seen for the first time; its zero counts differ from the
        // current ones or hold nothing, so either way no lookup is used yet.
        kept = &index->maskLookups[mask];
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    // Any difference in scripts, changes or count empties the entry, and the walks are counted
    // anew.
    if (kept->scripts != index->scriptRuns || kept->changes != changes || kept->count != count) {
        *kept = MaskLookup();
        kept->scripts = index->scriptRuns;
        kept->changes = changes;
        kept->count = count;
    }
    const bool lookupHolds = index->scriptDepth == 0;
    if (!kept->made && lookupHolds && count > FIXED_WALKS_BEFORE_LOOKUP && kept->walks >= FIXED_WALKS_BEFORE_LOOKUP) {
        try {
            kept->first.reserve((size_t)count);
            for (int32 f = 0; f < count; f++) {
                HVALUE fixed = nullptr;
                uint64 number = 0;
                rc = MaskQueryFixedValueByIndex(mask, f, &fixed);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
                // Fixed values that are no unsigned numbers are left out, as the walk below passes
                // them over. emplace does not replace an existing key, which keeps the first of
                // equal numbers.
                if (fixed && ValueQueryNumberUnsigned(fixed, &number) == RC_SUCCESS) kept->first.emplace(number, f);
            }
        } catch (const std::bad_alloc &) {
            // A table filled halfway is emptied; made is still false, so it would not have been
            // used.
            kept->first.clear();
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        kept->made = true;
    }
    if (kept->made && lookupHolds) {
        auto found = kept->first.find(masked);
        if (found == kept->first.end()) return RC_SUCCESS;
        rc = MaskQueryFixedValueByIndex(mask, found->second, out);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    }
    // The result is the mask's own fixed value and not a copy, so the caller must not destroy it.
    for (int32 f = 0; f < count && !*out; f++) {
        HVALUE fixed = nullptr;
        rc = MaskQueryFixedValueByIndex(mask, f, &fixed);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        uint64 fixedNumber = 0;
        if (fixed && ValueQueryNumberUnsigned(fixed, &fixedNumber) == RC_SUCCESS && fixedNumber == masked) *out = fixed;
    }
    if (kept->walks < FIXED_WALKS_BEFORE_LOOKUP) kept->walks++;
    return RC_SUCCESS;
}

// Steps 8 to 15: binary, number and string. *length is what was read (0 when
// the repetition ends); *value the element's value.
static RC MapValueElement(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame, STRUCTURE_ELEMENT *element,
                          STRUCTURE_ELEMENT_TYPE kind, IndexStack *plan, int64 position, int64 space, bool mustMatch,
                          HSTRING scratch, HVALUE *valueOut, int64 *lengthOut)
{
    *lengthOut = 0;
    // Reads, checks and records one repetition of the element. A failed check sets frame->failed
    // and returns RC_SUCCESS; an error code is left for real failures. *lengthOut stays 0 until
    // everything is done, and a length of 0 ends the element's repetitions in the caller.
    HVALUE value = nullptr;
    long long length = 0;
    bool failed = false, present = false;
    bool plain = false;
    RC rc = PlainNumberElement(frame, element, kind, plan, &plain);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (plain) {
        // Nothing looks at the value: a whole-byte integer goes into the result as it is.
        uint64 number = 0;
        VALUE_TYPE type = VALUE_NONE;
        const NUMBER_READ_SETTINGS &settings = plan->number;
        // The direct read takes whole bytes, so it needs a position on a byte boundary and enough
        // room: a 4-byte number fits at bit 96 with 40 bits of room but not with 24. Otherwise the
        // general read decides what happens.
        if (settings.directBytes && position % 8 == 0 && (int64)settings.directBytes * 8 <= space) {
            // Its bytes are the number, as StructureElementNumberReadHeldWith reads them.
            rc = StructureElementNumberReadDirect(mapper->byteView, &settings, position, &number, &type);
            length = (long long)settings.directBytes * 8;
        } else {
            rc = StructureElementNumberReadHeldWith(mapper, element, &settings, position, space, &value, &number,
                                                    &type, &length, &failed, &present);
        }
        // The number is held without a value object, and the work is done. With no type the read
        // failed, found nothing or made a value, and the ordinary way below takes over.
        if (rc == RC_SUCCESS && !failed && type != VALUE_NONE) {
            rc = AddHeldNumber(mapper, frame, element, type, number, length);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            *lengthOut = length;
            return RC_SUCCESS;
        }
    } else {
        rc = StructureElementReadValue(mapper, element, position, space, &value, &length, &failed, &present);
    }
    if (rc != RC_SUCCESS) {
        frame->failed = true;
        // The caller has not been given the value yet, so it is released here. After *valueOut is
        // set, the caller releases it on every way out.
        if (value) ValueDestroy(value);
        RC_FAIL(rc);
    }
    *valueOut = value;
    // A read that gives no value without failing ends the repetitions quietly; the bytes stay for
    // the next element.
    if (failed || !value) {
        frame->failed = frame->failed || failed;
        return RC_SUCCESS;
    }
    KORFLAGS debug = DebugFlags(frame);
    HEXPEVAL expression = nullptr;
    rc = StructureElementQueryValueExpression(element, &expression);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (expression) {
        rc = EvaluateWithOwnValue(mapper, element, expression, value);
        HVALUE computed = nullptr;
        if (rc == RC_SUCCESS) rc = ValueCreateCopy(&computed, mapper->value);
        if (rc != RC_SUCCESS) {
            // A cancel breaks the evaluation, which looks like an error but is none of the
            // grammar, so nothing is logged.
            if (IsCanceled(mapper)) return RC_SUCCESS;
            LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, position, SEVERITY_ERROR, "Error computing value of element '%s'",
                        ElementNameText(element));
            frame->failed = true;
            return RC_SUCCESS;
        }
        // The computed value takes the place of the one read, and *valueOut has to follow, or the
        // caller would destroy the old one a second time. The checks below see the computed value.
        ValueDestroy(value);
        value = computed;
        *valueOut = value;
    }
    if (frame->verbose)
        LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, position, SEVERITY_DEBUG, "Read value for element '%s': '%s'",
                    ElementNameText(element), ValueText(value, ElementDisplay(element, kind), scratch));
    KORFLAGS limitFlags = debug | (mustMatch ? FLAG_HIGHLIGHT : 0);
    // A number's integer limits and fixed values count in its signedness in
    // effect, whatever type they were stored with; NaN meets no limit.
    VALUE_TYPE integers = VALUE_NONE;
    // Without this, a limit stored as signed and a value read as unsigned would be compared as
    // different kinds.
    rc = StructureElementNumberQueryIntegerType(element, &integers);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // An inherited limit that its holder stores in the other kind than its
    // values bounds as the holder holds it (rarely: a value made for it).
    for (bool minimum : {true, false}) {
        // The same steps for minimum and maximum. A limit made for this comparison is destroyed
        // right after it, while limit itself belongs to the element.
        HVALUE limit = nullptr, inherited = nullptr;
        rc = minimum ? StructureElementQueryMinValue(element, &limit) : StructureElementQueryMaxValue(element, &limit);
        if (rc == RC_SUCCESS && limit) rc = StructureElementNumberCreateInheritedLimit(element, minimum, &inherited);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        const bool met = !limit || ValueMatches(inherited ? inherited : limit,
                                                minimum ? VALUE_MATCH_MINIMUM : VALUE_MATCH_MAXIMUM, integers, value);
        if (inherited && ValueDestroy(inherited) != RC_SUCCESS) REPORT_DESTROY("inherited limit", "ValueDestroy");
        if (met) continue;
        if (frame->verbose)
            LOG_OR_FAIL(limitFlags, LOG_POS_BIT_OFFSET, position, SEVERITY_DEBUG, "%s value failed for element '%s'",
                        minimum ? "Min" : "Max", ElementNameText(element));
        // Limits and fixed values reject a value only if the element must match. Otherwise a miss
        // is just logged and the value is recorded all the same.
        if (mustMatch) {
            frame->failed = true;
            return RC_SUCCESS;
        }
    }
    int32 fixedCount = 0;
    rc = StructureElementQueryFixedValueCount(element, &fixedCount);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (fixedCount > 0) {
        bool any = false;
        rc = MatchesFixedValue(mapper->index, plan, element, integers, fixedCount, value, &any);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (!any) {
            if (frame->verbose)
                LOG_OR_FAIL(limitFlags, LOG_POS_BIT_OFFSET, position, SEVERITY_DEBUG,
                            "No fixed value for element '%s' / value '%s' at position '%ld' found (must match: '%s')",
                            ElementNameText(element), ValueText(value, ElementDisplay(element, kind), scratch),
                            (long)(position / 8), StringYesNo(mustMatch));
            if (mustMatch) {
                frame->failed = true;
                return RC_SUCCESS;
            }
        }
    }
    // Comes after the checks, so a number that must match but does not cannot set the structure's
    // length.
    if (!frame->lengthKnown && kind == ELEMENT_NUMBER) {
        bool handled = false;
        rc = LengthFromElement(mapper, frame, element, value, position, &handled);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (handled) return RC_SUCCESS;
    }
    // The value goes on to a length expression or an element script, which may
    // keep or change it: the result then holds the same value. Otherwise the
    // result may hold a number by itself.
    HSCRIPT script = nullptr;
    rc = StructureElementQueryScript(element, &script);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (frame->hasLengthExpression || script)
        rc = ResultsAddStructureElement(mapper->results, mapper->byteView, element, length, frame->elementRepetitions,
                                        value, nullptr);
    else
        rc = ResultsAddStructureElementNumber(mapper->results, mapper->byteView, element, length,
                                              frame->elementRepetitions, value, nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The index has to know the result now: masks, element scripts and later expressions look the
    // value up by name.
    rc = IndexCatchUp(mapper->index, mapper->results);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    VALUE_TYPE type = VALUE_NONE;
    if (kind == ELEMENT_NUMBER && ValueQueryType(value, &type) == RC_SUCCESS && type == VALUE_NUMBER_UNSIGNED) {
        int32 masks = 0;
        rc = StructureElementNumberQueryMaskCount(element, &masks);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        uint64 number = 0;
        if (masks > 0) {
            rc = ValueQueryNumberUnsigned(value, &number);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        for (int32 m = 0; m < masks; m++) {
            HMASK mask = nullptr;
            rc = StructureElementNumberQueryMaskByIndex(element, m, &mask);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            uint64 bits = 0;
            rc = MaskQueryValue(mask, &bits);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            // The bits stay where they are and are not shifted down: 0xA5 with a mask of 0xF0
            // gives 0xA0, and fixed values of the mask are compared in that form.
            uint64 masked = number & bits;
            int32 fixedMasks = 0;
            rc = MaskQueryFixedValueCount(mask, &fixedMasks);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            HVALUE maskValue = nullptr;
            if (fixedMasks > 0) {
                rc = MaskFixedValue(mapper->index, mask, fixedMasks, masked, &maskValue);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
            }
            HVALUE own = nullptr;
            // No fixed value applies, so a value is made for this result and released once it has
            // been added.
            if (!maskValue) {
                rc = ValueCreate(&own);
                if (rc == RC_SUCCESS) rc = ValueSetNumberUnsigned(own, masked);
                if (rc != RC_SUCCESS) {
                    if (own) ValueDestroy(own);
                    RC_FAIL(rc);
                }
                maskValue = own;
            }
            rc = ResultsAddMask(mapper->results, mapper->byteView, mask, maskValue);
            if (own && ValueDestroy(own) != RC_SUCCESS) REPORT_DESTROY("own", "ValueDestroy");
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            // Each mask result is indexed under the mask's name, so a later length or lookup can
            // refer to it.
            rc = IndexCatchUp(mapper->index, mapper->results);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
    }
    *lengthOut = length;
    return RC_SUCCESS;
}

// Steps 16 to 23.
static RC MapOffsetElement(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame, STRUCTURE_ELEMENT *element,
                           int64 position, int64 space, HSTRING scratch, HVALUE *valueOut, int64 *lengthOut)
{
    *lengthOut = 0;
    // Reads an offset, records it and queues the place it points to; the structure there is mapped
    // later by MapOffsetTargets. The target in bytes is the value read plus a base plus an
    // additional offset.
    HVALUE value = nullptr;
    long long length = 0;
    bool failed = false, present = false;
    RC rc = StructureElementReadValue(mapper, element, position, space, &value, &length, &failed, &present);
    *valueOut = value;
    if (rc != RC_SUCCESS) {
        frame->failed = true;
        RC_FAIL(rc);
    }
    if (failed || !value) {
        frame->failed = frame->failed || failed;
        return RC_SUCCESS;
    }
    KORFLAGS debug = DebugFlags(frame);
    const char *name = ElementNameText(element);
    if (frame->verbose)
        LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, position, SEVERITY_DEBUG, "Read value for element '%s': '%s'", name,
                    ValueText(value, (NUMBER_DISPLAY_TYPE)0, scratch));
    HEXPEVAL expression = nullptr;
    rc = StructureElementOffsetQueryValueExpression(element, &expression);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (expression) {
        rc = EvaluateWithOwnValue(mapper, element, expression, value);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        // Overwrites the value read, so the result shows the computed offset. The caller owns the
        // object throughout.
        rc = ValueCopy(value, mapper->value);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    uint64 v = 0;
    rc = ValueQueryNumberUnsigned(value, &v);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    bool followNull = false;
    rc = StructureElementOffsetQueryFollowNullReference(element, &followNull);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!followNull && v == 0) {
        if (frame->verbose)
            LOG_OR_FAIL(debug | FLAG_HIGHLIGHT, LOG_POS_BIT_OFFSET, position, SEVERITY_DEBUG,
                        "Don't follow NULL reference of offset element named '%s'", name);
        // A null reference is a regular value: it is recorded and its bytes are consumed, but
        // nothing is queued.
        frame->failed = false;
        frame->elementStop = false;
        rc = ResultsAddStructureElement(mapper->results, mapper->byteView, element, length, frame->elementRepetitions,
                                        value, nullptr);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        rc = IndexCatchUp(mapper->index, mapper->results);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        *lengthOut = length;
        return RC_SUCCESS;
    }
    STRUCTURE_ELEMENT *relativeTo = nullptr;
    rc = StructureElementOffsetQueryRelativeToElement(element, &relativeTo);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The base depends on the setting: the element's own position, the start of the newest result
    // of another element, or the start of the byte array. Another element without a result so far
    // gives 0.
    uint64 base = 0;
    if (relativeTo == element) {
        base = (uint64)(position / 8);
    } else if (relativeTo) {
        HPARSINGRESULT result = nullptr;
        rc = MapperLastResultOfElement(mapper, relativeTo, &result);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        int64 start = 0;
        if (result) {
            rc = ResultQueryStart(result, &start);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        base = (uint64)start;
    } else {
        BYTEARRAYPOS arrayStart = 0;
        rc = ByteArrayQueryStartPosition(mapper->byteArray, &arrayStart);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        base = (uint64)arrayStart / 8;
    }
    const LENGTH_DATA *additionalData = nullptr;
    rc = StructureElementOffsetQueryAdditionalOffsetData(element, &additionalData, true);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // A plain number counts only if it is positive, whereas an expression may also give a negative
    // one.
    int64 additional = additionalData && additionalData->number > 0 ? additionalData->number : 0;
    HEXPEVAL additionalExpression = additionalData ? additionalData->parsed : nullptr;
    if (additionalExpression) {
        rc = StructureMapperEvaluateExpression(additionalExpression, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        rc = ValueQueryNumberSigned(mapper->value, &additional);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    // Unsigned arithmetic wraps, which makes a negative additional offset work: 100 plus -4 gives
    // 96. A sum below zero turns into a huge number and is caught by the test against the file
    // length.
    uint64 target = v + base + (uint64)additional;
    if (target >= mapper->fileLength) {
        LOG_OR_FAIL(debug | FLAG_HIGHLIGHT, LOG_POS_BIT_OFFSET, position, SEVERITY_ERROR,
                    "Offset with value '%llu'/%llu' points behind file size '%llu'", (unsigned long long)v,
                    (unsigned long long)target, (unsigned long long)mapper->fileLength);
        frame->failed = true;
        // An offset out of the file is taken as a sign that the structure does not fit here, so
        // its repetitions end too.
        frame->elementStop = true;
        return RC_SUCCESS;
    }
    HSTRUCTURE referenced = nullptr;
    rc = StructureElementOffsetQueryReferencedStructure(element, &referenced);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    bool undefined = false;
    if (referenced) {
        rc = StructureQueryUndefined(referenced, &undefined);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (!referenced || undefined) {
        LOG_OR_FAIL(debug, LOG_POS_BIT_OFFSET, position, SEVERITY_ERROR, "Structure for element '%s' not set!", name);
        TraceInfo(NULL, TRACE_MODULE, __LINE__, "Structure for element '%s' doesn't exist!", name);
        *lengthOut = length;
        return RC_SUCCESS;
    }
    rc = ResultsAddStructureElement(mapper->results, mapper->byteView, element, length, frame->elementRepetitions,
                                    value, nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = IndexCatchUp(mapper->index, mapper->results);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *lengthOut = length;
    if (IsBeingMappedAt(frame, referenced, (int64)target * 8)) {
        // An offset that leads back into a structure being mapped at the same
        // place would repeat itself until the nesting limit, for every level.
        HSTRING structureName = nullptr;
        rc = StructureQueryName(referenced, &structureName);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        LOG_OR_FAIL(debug | FLAG_HIGHLIGHT, LOG_POS_BIT_OFFSET, position, SEVERITY_WARNING,
                    "Offset element '%s' points back into structure '%s' at '%llu'", ElementNameText(element),
                    NameText(structureName), (unsigned long long)target);
        return RC_SUCCESS;
    }
    STRUCTURE_ELEMENT *sizeElement = nullptr;
    rc = StructureElementOffsetQueryReferencedSizeElement(element, &sizeElement);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Queued instead of mapped at once, because the rest of this repetition is not read yet and
    // may hold the element that gives the size. Until that is known, the length reaches to the end
    // of the file.
    rc = DynamicArrayEnsure(&frame->offsetTargets, frame->offsetTargets.count + 1);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    ((OFFSET_TARGET *)frame->offsetTargets.data)[frame->offsetTargets.count++] =
        OFFSET_TARGET{referenced, element, sizeElement, target, mapper->fileLength - target};
    return RC_SUCCESS;
}

// Step 24: floating structures of the structure being mapped, then its base.
static RC MapFloatingStructures(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame, int64 position,
                                int64 *space, int64 *consumedOut)
{
    *consumedOut = 0;
    // Looks for structures that may appear in front of a reference. The list of the building block
    // is tried first, then those of its bases one after another. What matches is added to the
    // frame here, and *space shrinks and *consumedOut grows by it, so the caller only has to start
    // further on.
    HSTRUCTURE block = nullptr;
    RC rc = StructureQueryBuildingBlock(frame->structure, &block);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!block) return RC_SUCCESS;
    HSTRUCTURE current = block;
    int32 guard = 0;
    // The guard ends a chain of more than 64 bases. It starts again after each match, so it does
    // not limit how many floating structures may follow one another.
    while (current && !IsCanceled(mapper) && !frame->canceled && guard++ < 64) {
        const DYNAMIC_ARRAY *floating = nullptr;
        rc = StructureQueryFloatingStructures(current, &floating);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        bool any = false;
        for (uint64 i = 0; floating && i < floating->count && *space > 0; i++) {
            HSTRUCTURE candidate = ((HSTRUCTURE *)floating->data)[i];
            int64 length = 0;
            bool matched = false, canceled = false;
            rc = StructureMapperMapStructure(mapper, candidate, nullptr, false, true, position + *consumedOut, *space,
                                             frame->level + 1, &length, &matched, &canceled, nullptr);
            if (canceled) frame->canceled = true;
            // An error in one candidate is reported and the next is tried; the search itself does
            // not fail by it.
            if (rc != RC_SUCCESS) REPORT_RC(rc);
            // A match that read nothing cannot move the search on.
            if (matched && length > 0) {
                frame->elementsMatched++;
                frame->iterationConsumption += length;
                *consumedOut += length;
                *space -= length;
                any = true;
                break;
            }
            if (IsCanceled(mapper) || frame->canceled) break;
        }
        // After a match the search begins again at the block itself, since any of the structures
        // may follow. Every match has taken at least one bit, so this comes to an end when the
        // room does.
        if (any) {
            current = block;
            guard = 0;
            continue;
        }
        HSTRUCTURE parent = nullptr;
        rc = StructureQueryParent(current, &parent);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        current = parent;
    }
    return RC_SUCCESS;
}

// plan: the element's, still holding; none to ask it afresh.
static RC RunElementScript(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, HVALUE value, IndexStack *plan)
{
    // Runs the element's script with the value just read as currentValue. A missing script,
    // source, language or engine is no error: the element then counts as if it had no script.
    RC rc = RC_SUCCESS;
    if (!plan) {
        rc = ElementPlan(mapper->index, element, &plan);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (!plan->hasScript) return RC_SUCCESS;
    HSCRIPT script = nullptr;
    rc = StructureElementQueryScript(element, &script);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!script) return RC_SUCCESS;
    SCRIPT_ENGINE_TYPE language = (SCRIPT_ENGINE_TYPE)0;
    rc = ScriptQueryLanguage(script, &language);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HSTRING source = nullptr;
    rc = ScriptQuerySource(script, &source);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!language || !source) return RC_SUCCESS;
    HSCRIPTENGINE engine = nullptr;
    rc = StructureMapperQueryScriptEngine(mapper, language, &engine);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!engine) return RC_SUCCESS;
    // Counted from before the value is handed over until the function returns, failures included.
    // Everything before it only asks questions and needs no counting.
    ScriptRun running(mapper->index);
    rc = ScriptEngineSetGlobalObject(engine, "currentValue", "Value", value);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = ScriptEngineLoadScript(engine, script);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = ScriptEngineRunScript(engine);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// A script or custom element covers its bytes up to end; the results its
// script recorded may fall short (a script that only moved the mapper records
// none), and the rest becomes a result of the element itself, so that the
// results after it start where the element ends.
static RC CoverScriptBytes(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, int64 end, int32 iteration)
{
    // With an element that ends at bit 224 and results that reach only to 200, a result of 24 bits
    // is added. If the results reach the end or go past it, nothing is added.
    int64 contentEnd = 0;
    RC rc = ResultsQueryContentEnd(mapper->results, &contentEnd);
    if (rc == RC_WRONG_CONTEXT) return RC_SUCCESS;  // nothing open to grow
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (contentEnd >= end) return RC_SUCCESS;
    rc = ResultsAddStructureElement(mapper->results, mapper->byteView, element, end - contentEnd, iteration, nullptr,
                                   nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// StructureMapperMapElement with the element's plan (facts) made just before.
static RC MapPlannedElement(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame, STRUCTURE_ELEMENT *element,
                            IndexStack *facts, int64 space)
{
    // Maps one element with its repetitions at the current place of the frame. The outcome is left
    // in the frame: failed, elementStop and canceled say how it ended, and elementRepetitions and
    // elementConsumption how far it came. iterationConsumption grows with each repetition, so the
    // next element starts behind this one.
    RC rc = RC_SUCCESS;
    const STRUCTURE_ELEMENT_TYPE kind = facts->kind;
    // Repeat counts without expressions are asked once for the element's plan.
    if (facts->fixedRepeats) {
        frame->elementRepeatMin = facts->repeatMin;
        frame->elementRepeatMax = facts->repeatMax;
    } else {
        int64 number = 0;
        HSTRING text = nullptr;
        HEXPEVAL minExpression = nullptr, maxExpression = nullptr;
        rc = StructureElementQueryRepeatMin(element, &number, &text, &minExpression);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        rc = EvaluateCount(mapper, number, minExpression, &frame->elementRepeatMin);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        rc = StructureElementQueryRepeatMax(element, &number, &text, &maxExpression);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        rc = EvaluateCount(mapper, number, maxExpression, &frame->elementRepeatMax);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        // An expression may give another number each time and is evaluated on every call; only two
        // plain numbers are kept in the plan.
        if (!minExpression && !maxExpression) {
            facts->fixedRepeats = true;
            facts->repeatMin = frame->elementRepeatMin;
            facts->repeatMax = frame->elementRepeatMax;
        }
    }
    if (frame->elementRepeatMax < -1) frame->elementRepeatMax = 0;
    frame->elementRepetitions = 0;
    frame->elementConsumption = 0;
    if (frame->maximum - frame->consumed == frame->iterationConsumption && frame->elementRepeatMin == 0)
        return RC_SUCCESS;
    // Read by scripts through StructureMapperQueryCurrentStructureElement. It stays set after the
    // element; a script that maps an element from within gets it restored by
    // StructureMapperProcessElementWithSizeBits.
    mapper->currentElement = element;
    // A plain number mapped once whose bytes are its number: the one pass of
    // the loop below as it goes for it (see MapValueElement and step 7).
    if (facts->directNumber && frame->elementRepeatMax == 1 && !frame->verbose && !frame->hasLengthExpression &&
        (frame->lengthKnown || !frame->lengthName)) {
        const int64 position = frame->start + frame->consumed + frame->iterationConsumption;
        const int64 room = std::min(std::min(frame->size - frame->consumed - frame->iterationConsumption,
                                             frame->maximum - frame->iterationConsumption),
                                    space - frame->elementConsumption);
        const int64 length = (int64)facts->number.directBytes * 8;
        // An unaligned position or too little room falls through to the loop below, which handles
        // both.
        if (position % 8 == 0 && length <= room) {
            uint64 number = 0;
            VALUE_TYPE type = VALUE_NONE;
            rc = StructureElementNumberReadDirect(mapper->byteView, &facts->number, position, &number, &type);
            if (rc != RC_SUCCESS) {
                frame->failed = true;
                RC_FAIL(rc);
            }
            rc = AddHeldNumber(mapper, frame, element, type, number, length);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            if (frame->failed || frame->canceled || IsCanceled(mapper)) return RC_SUCCESS;
            frame->elementConsumption += length;
            frame->elementRepetitions++;
            frame->elementsMatched++;
            frame->iterationConsumption += length;
            if (frame->size < frame->consumed + frame->iterationConsumption) frame->failed = true;
            return RC_SUCCESS;
        }
    }
    const bool mustMatch = facts->mustMatch;
    KORFLAGS debug = DebugFlags(frame);
    // Made once for all repetitions and released behind the loop. That is why errors inside the
    // loop leave it by break and never return directly.
    HSTRING scratch = nullptr;
    if (frame->verbose) {
        rc = StringCreate(&scratch, mapper->stringFactory);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    // A script or a nested mapping of the last repetition may have changed the grammar.
    bool replan = false;
    while (rc == RC_SUCCESS &&
           (frame->elementRepeatMax == -1 || frame->elementRepetitions < frame->elementRepeatMax)) {
        IndexStack *plan = facts;
        if (replan) {
            rc = ElementPlan(mapper->index, element, &plan);
            if (rc != RC_SUCCESS) break;
        }
        replan = true;
        int64 position = frame->start + frame->consumed + frame->iterationConsumption;
        // The smallest of three limits: the room of the whole structure, the rest of this
        // repetition and the space given by the caller. With a size of 800, 160 consumed, a
        // maximum of 128, 40 taken in this repetition by this element and a space of 128, these
        // are 600, 88 and 88, so 88 bits are left.
        int64 room = std::min(std::min(frame->size - frame->consumed - frame->iterationConsumption,
                                       frame->maximum - frame->iterationConsumption),
                              space - frame->elementConsumption);
        HVALUE value = nullptr;
        int64 length = 0;
        switch (kind) {
        case ELEMENT_CUSTOM:
        case ELEMENT_GRAMMAR_REF:
        case ELEMENT_SCRIPT: {
            long long read = 0;
            bool failed = false, present = false;
            {
                // The braces end the script's count before the results are indexed. A grammar
                // reference is counted too, as its grammar may run scripts.
                ScriptRun running(mapper->index);
                rc = StructureElementReadValue(mapper, element, position, room, &value, &read, &failed, &present);
            }
            if (rc != RC_SUCCESS) frame->failed = true;
            if (failed) frame->failed = true;
            length = read;
            // Only custom and script elements have their bytes covered; a grammar reference is
            // left with what its own mapping recorded.
            if (rc == RC_SUCCESS && kind != ELEMENT_GRAMMAR_REF && !failed && length > 0)
                rc = CoverScriptBytes(mapper, element, position + length, frame->elementRepetitions);
            if (rc == RC_SUCCESS) rc = IndexCatchUp(mapper->index, mapper->results);
            // A script appends any number of results in this one step: the
            // bound is asked now, not some steps later.
            if (!mapper->memoryBoundReached) AskMemoryBound(mapper);
            break;
        }
        case ELEMENT_NUMBER:
        case ELEMENT_STRING:
        case ELEMENT_BINARY:
            // Runs no script: the plan still holds for the element's own script below.
            rc = MapValueElement(mapper, frame, element, kind, plan, position, room, mustMatch, scratch, &value,
                                 &length);
            break;
        case ELEMENT_OFFSET:
            rc = MapOffsetElement(mapper, frame, element, position, room, scratch, &value, &length);
            break;
        case ELEMENT_STRUCTURE: {
            HSTRUCTURE structure = nullptr;
            rc = StructureElementStructureQueryStructure(element, &structure);
            if (rc != RC_SUCCESS || !structure) break;
            bool matched = false, canceled = false;
            rc = StructureMapperMapStructure(mapper, structure, nullptr, false, true, position, room, frame->level + 1,
                                             &length, &matched, &canceled, nullptr);
            if (canceled) frame->canceled = true;
            // The structure has already cut or kept its results; here its mismatch becomes that of
            // the element.
            if (rc == RC_SUCCESS && !matched) frame->failed = true;
            break;
        }
        case ELEMENT_STRUCTURE_REF: {
            int64 floatingLength = 0;
            // Runs before the reference is even looked up. It lowers room directly, and
            // floatingLength moves the start of the referenced structure behind what it found.
            rc = MapFloatingStructures(mapper, frame, position, &room, &floatingLength);
            if (rc != RC_SUCCESS) break;
            HSTRUCTURE referenced = nullptr;
            rc = StructureElementStructureRefQueryReferencedStructure(element, &referenced);
            if (rc != RC_SUCCESS) break;
            bool undefined = false;
            if (referenced) {
                rc = StructureQueryUndefined(referenced, &undefined);
                if (rc != RC_SUCCESS) break;
            }
            if (!referenced || undefined) {
                RC logCode = RC_SUCCESS;
                if (!MapperLog(mapper, &logCode, debug, LOG_POS_BIT_OFFSET, position, SEVERITY_ERROR,
                               "Structure for element '%s' not set!", ElementNameText(element)))
                    rc = logCode;
                TraceInfo(NULL, TRACE_MODULE, __LINE__, "Structure for element '%s' doesn't exist!",
                          ElementNameText(element));
                break;
            }
            // The start is recorded with the name of the referring element, so two references to
            // one structure can be told apart in the results.
            HSTRING resultName = nullptr;
            rc = StructureElementQueryName(element, &resultName);
            if (rc != RC_SUCCESS) break;
            bool matched = false, canceled = false;
            rc = StructureMapperMapStructure(mapper, referenced, resultName, false, true, position + floatingLength,
                                             room, frame->level + 1, &length, &matched, &canceled, nullptr);
            if (canceled) frame->canceled = true;
            if (rc == RC_SUCCESS && !matched) frame->failed = true;
            break;
        }
        default:
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Invalid structure element: '%d'", (int)kind);
            break;
        }
        // Step 7.
        if (rc != RC_SUCCESS) {
            // The value is released here because the common release below is skipped by the break.
            if (value) ValueDestroy(value);
            break;
        }
        bool end = false;
        if (frame->failed || frame->canceled || IsCanceled(mapper)) {
            if (frame->verbose) {
                RC logCode = RC_SUCCESS;
                if (!MapperLog(mapper, &logCode, debug | FLAG_HIGHLIGHT, LOG_POS_BIT_OFFSET, position, SEVERITY_DEBUG,
                               "Failed to read element '%s'", ElementNameText(element)))
                    rc = logCode;
            }
            end = true;
        } else if (length < 1) {
            // Nothing was read. Without this an element with an unlimited repeat count would stay
            // at the same position for ever.
            end = true;
        } else {
            frame->elementConsumption += length;
            frame->elementRepetitions++;
            frame->elementsMatched++;
            frame->iterationConsumption += length;
            // A nested structure can take more than the room it was given, for instance through
            // alignment or its final fill, so the sum is checked after the fact.
            if (frame->size < frame->consumed + frame->iterationConsumption) {
                if (frame->verbose) {
                    RC logCode = RC_SUCCESS;
                    if (!MapperLog(mapper, &logCode, debug | FLAG_HIGHLIGHT, LOG_POS_BIT_OFFSET, position,
                                   SEVERITY_INFO, "Actual structure length '%ld' exceeds defined length '%ld'",
                                   (long)((frame->consumed + frame->iterationConsumption) / 8),
                                   (long)(frame->maximum / 8)))
                        rc = logCode;
                }
                frame->failed = true;
                end = true;
            } else {
                // Reading these three kinds runs no script and maps nothing, so the plan from the
                // top of the loop still describes the element. After the other kinds it is asked
                // again.
                bool readOnly = kind == ELEMENT_NUMBER || kind == ELEMENT_STRING || kind == ELEMENT_BINARY;
                rc = RunElementScript(mapper, element, value, readOnly ? plan : nullptr);
            }
        }
        // After the script, which works on this very value. A result that needs the value has its
        // own hold on it.
        if (value && ValueDestroy(value) != RC_SUCCESS) REPORT_DESTROY("value", "ValueDestroy");
        if (end || rc != RC_SUCCESS) break;
        // The repetition is full; another one would find no room and count as a failure of the
        // element.
        if (frame->iterationConsumption == frame->maximum) break;
        if (frame->order == ORDER_TYPE_VARIABLE) {
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Order: Variable");
            break;
        }
    }
    if (scratch && StringDestroy(scratch) != RC_SUCCESS) REPORT_DESTROY("scratch", "StringDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureMapperMapElement(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_MAPPING_FRAME *frame,
                             STRUCTURE_ELEMENT *element, int64 space)
{
    // The entry for callers outside the repetition loop, such as a script that maps an element. It
    // fetches the plan that the loop would have had at hand.
    if (!mapper || !frame || !element) RC_FAIL(RC_INVALID_PARAMETER);
    IndexStack *facts = nullptr;
    RC rc = ElementPlan(mapper->index, element, &facts);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return MapPlannedElement(mapper, frame, element, facts, space);
}

// ---------------------------------------------------------------- runs

// Starts the index afresh for a run over results.
static RC BeginRun(MAPPING_RUNTIME_DATA *mapper, HPARSINGRESULTS results)
{
    // Must come before any mapping over a new list: the index still describes the old one, and its
    // handles would be taken for results of this one. The states of the two bounds start afresh,
    // but a cancel stays.
    mapper->results = results;
    mapper->memoryBoundReached = false;
    mapper->nestingBoundReached = false;
    mapper->memoryCheckCountdown = 0;
    mapper->progressDueAt = ProgressStretch(mapper);
    IndexClear(mapper->index);
    HPARSINGRESULT newest = nullptr;
    bool exists = false;
    RC rc = ResultsQueryPrev(results, nullptr, &newest, &exists);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The list may already hold results from before. They stay outside the index, so lengths and
    // expressions of this run do not find them.
    mapper->index->lastKnown = exists ? newest : nullptr;
    return RC_SUCCESS;
}

RC StructureMapperRunStructure(MAPPING_RUNTIME_DATA *mapper, HSTRUCTURE structure, const MAPPER_RANGE *range,
                               int64 *length, bool *failed, bool *flag)
{
    // Maps one structure as the outermost one and turns the ways a run can end into a code and
    // outputs. range is in bytes; null means the whole file.
    if (!mapper || !structure || !mapper->results) RC_FAIL(RC_INVALID_PARAMETER);
    MAPPER_RANGE whole = {0, mapper->fileLength};
    if (!range) range = &whole;
    // The subtraction is reached only when the start lies in the file, so it cannot wrap.
    if (range->start > mapper->fileLength || range->length > mapper->fileLength - range->start)
        RC_FAIL(RC_OUT_OF_RANGE);
    // For a caller that set up no run. After BeginRun over an empty list the condition holds as
    // well, and starting once more changes nothing.
    if (mapper->currentFrame == nullptr && mapper->index->lastKnown == nullptr) {
        RC rc = BeginRun(mapper, mapper->results);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    int64 mapped = 0;
    bool matched = false, canceled = false;
    RC rc = StructureMapperMapStructure(mapper, structure, nullptr, mapper->extendToEnd, true, (int64)range->start * 8,
                                       (int64)range->length * 8, 0, &mapped, &matched, &canceled, nullptr);
    if (rc == RC_SUCCESS && mapper->nestingBoundReached && !mapper->memoryBoundReached) {
        // Unwound as a cancel unwinds; the grammar did not map this file.
        matched = false;
    } else if (rc == RC_SUCCESS && mapper->memoryBoundReached) {
        // Unwound as a cancel unwinds; what was found is the run's outcome.
        // A nested run leaves the message to the run around it.
        matched = true;
        // The bound is in bytes; the shift by 20 turns it into MiB for the message.
        if (mapper->environment != STRUCTURE_MAPPER_ENVIRONMENT_REFERENCE) {
            int64 kept = 0;
            uint64 bound = 0;
            rc = ResultsQueryRecordCount(mapper->results, &kept);
            if (rc == RC_SUCCESS) rc = ResultsQueryMemoryBound(&bound);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            MapperLog(mapper, &rc, 0, LOG_POS_NONE, 0, SEVERITY_ERROR,
                      "Mapping stopped because its results would outgrow the memory: %lld results kept, bound %llu MiB",
                      (long long)kept, (unsigned long long)(bound >> 20));
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
    } else if (canceled || IsCanceled(mapper)) {
        RC logCode = RC_SUCCESS;
        if (!MapperLog(mapper, &logCode, 0, LOG_POS_NONE, 0, SEVERITY_INFO, "Structure mapping canceled") &&
            rc == RC_SUCCESS)
            rc = logCode;
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        // A canceled run succeeds but leaves length, failed and flag as the caller set them, and
        // the results are not handed on as final.
        return RC_SUCCESS;
    }
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Tells the callback that no more results will come, so it can finish those it held back.
    rc = HandOnResults(mapper, true);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (length) *length = mapped;
    if (failed) *failed = !matched;
    if (flag) *flag = false;
    return RC_SUCCESS;
}

RC StructureMapperProcessRange(MAPPING_RUNTIME_DATA *mapper, HPARSINGRESULTS results, const MAPPER_RANGE *range,
                               int64 *length, bool *failed, bool *flag)
{
    if (!mapper || !results) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE start = nullptr;
    RC rc = GrammarQueryStartNode(mapper->grammar, &start);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Returned without a report: a grammar that has no start structure is for the caller to judge.
    if (!start) return RC_INVALID_PARAMETER;
    // Set anew for each run, because a dump replaces the callback and clears it afterwards.
    mapper->resultCallback = mapper->resultsScriptRunner ? ScriptRunnerResultCallback : nullptr;
    mapper->resultCallbackData = mapper->resultsScriptRunner;
    rc = BeginRun(mapper, results);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    MAPPER_RANGE whole = {0, mapper->fileLength};
    if (!range) range = &whole;
    if (mapper->progressCallback && !EnvInForkedCopy()) {
        bool cancel = false;
        rc = mapper->progressCallback(mapper->progressCallbackData, mapper, "Mapping structures ...", 0.0, &cancel);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            if (failed) *failed = true;
            return rc;
        }
        if (cancel) {
            // The flag is set so that later questions see the cancel, and the outputs stay
            // untouched as for a cancel during the run.
            StructureMapperCancel(mapper);
            return RC_SUCCESS;
        }
    }
    bool runFailed = false;
    // A nested run (a grammar reference) shares the log source of the run
    // around it: that run keeps deferring and decides what is written.
    bool ownsDeferral = false;
    // While messages are deferred the log source holds them back, and the outcome of the run is
    // passed along when they are written. The repeat bound keeps a damaged file from filling the
    // log with one kind of message.
    if (mapper->logSource) {
        bool deferred = false;
        rc = LogSrcQueryDeferred(mapper->logSource, &deferred);
        if (rc == RC_SUCCESS && !deferred) {
            ownsDeferral = true;
            rc = LogSrcSetDeferred(mapper->logSource, true);
            if (rc == RC_SUCCESS) rc = LogSrcSetRepeatBound(mapper->logSource, MAPPING_LOG_REPEATS);
        }
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    int64 mapped = 0;
    bool unmatched = false;
    bool started = MapperLog(mapper, &rc, 0, 0, (int64)range->start, SEVERITY_INFO, "Started Structure Mapping");
    if (started) {
        rc = StructureMapperRunStructure(mapper, start, range, &mapped, &unmatched, flag);
        if (rc == RC_SUCCESS)
            MapperLog(mapper, &rc, 0, 0, (int64)range->start, SEVERITY_INFO, "Ended Structure Mapping");
    }
    // An unmatched grammar counts as failed here although the code is RC_SUCCESS.
    runFailed = rc != RC_SUCCESS || unmatched;
    if (rc == RC_SUCCESS) {
        if (length) *length = mapped;
        if (failed) *failed = unmatched;
    }
    if (ownsDeferral) {
        // Ended in this order: the bound first, then the held messages are written, then deferral
        // is switched off. All three are carried out even if one fails. The mapping's own error is
        // not replaced by one of the log.
        RC logCode = LogSrcSetRepeatBound(mapper->logSource, 0);
        if (logCode != RC_SUCCESS) REPORT_RC(logCode);
        logCode = LogSrcWriteDeferred(mapper->logSource, runFailed);
        if (logCode != RC_SUCCESS) REPORT_RC(logCode);
        logCode = LogSrcSetDeferred(mapper->logSource, false);
        if (logCode != RC_SUCCESS) REPORT_RC(logCode);
        if (rc == RC_SUCCESS) rc = logCode;
    }
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureMapperProcessFile(MAPPING_RUNTIME_DATA *mapper, HPARSINGRESULTS results, bool *failed, bool *flag)
{
    if (!mapper) RC_FAIL(RC_INVALID_PARAMETER);
    HPARSINGRESULTS temporary = nullptr;
    RC rc = RC_SUCCESS;
    if (!results) {
        // Without a list from the caller a temporary one serves the run, for callers who only want
        // to know whether the file maps or who listen through the callback.
        rc = ResultsCreate(&temporary);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        results = temporary;
    }
    bool unmatched = false;
    rc = ResultsSetByteArray(results, mapper->byteArray);
    if (rc == RC_SUCCESS) {
        MAPPER_RANGE whole = {0, mapper->fileLength};
        rc = StructureMapperProcessRange(mapper, results, &whole, nullptr, &unmatched, flag);
    }
    if (rc == RC_SUCCESS && unmatched)
        MapperLog(mapper, &rc, 0, LOG_POS_NONE, 0, SEVERITY_ERROR, "Failed to map structures");
    if (rc == RC_SUCCESS && failed) *failed = unmatched;
    if (temporary) {
        // A list of the caller's stays named in the mapper after the run, but the temporary one is
        // about to go and must not.
        if (mapper->results == temporary) mapper->results = nullptr;
        if (ResultsDestroy(temporary) != RC_SUCCESS) REPORT_DESTROY("temporary", "ResultsDestroy");
    }
    if (rc != RC_SUCCESS && rc != RC_INVALID_PARAMETER) REPORT_RC(rc);
    return rc;
}

static RC DumpResultText(HPARSINGRESULT result, void *userData)
{
    return ResultExportText(result, (RESULTS_EXPORT_CONTEXT *)userData);
}

static RC DumpResultXml(HPARSINGRESULT result, void *userData)
{
    return ResultExportXml(result, (RESULTS_EXPORT_CONTEXT *)userData);
}

RC StructureMapperDumpFile(MAPPING_RUNTIME_DATA *mapper, HGIO output, int32 format)
{
    // Writes results while they are found, through the result callback, instead of exporting a
    // finished list. It sets up the run itself and does not use StructureMapperProcessRange, which
    // would put its own callback in place.
    if (!mapper || !output) RC_FAIL(RC_INVALID_PARAMETER);
    // An unknown format is traced and writes nothing, yet returns RC_SUCCESS.
    if (format != EXPORT_RESULTS_FORMAT_TEXT && format != EXPORT_RESULTS_FORMAT_XML) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid export format: '%d'", (int)format);
        return RC_SUCCESS;
    }
    RESULTS_EXPORT_CONTEXT context;
    memset(&context, 0, sizeof context);
    context.output = output;
    RC rc = DynamicArrayInit(&context.structures, sizeof(HPARSINGRESULT));
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HPARSINGRESULTS results = nullptr;
    rc = ResultsCreate(&results);
    if (rc == RC_SUCCESS) rc = ResultsSetByteArray(results, mapper->byteArray);
    HSTRUCTURE start = nullptr;
    if (rc == RC_SUCCESS) rc = GrammarQueryStartNode(mapper->grammar, &start);
    if (rc == RC_SUCCESS && !start) rc = RC_INVALID_PARAMETER;
    // Before the callback is set and after the list has its byte array, as the first structure
    // already hands on results.
    if (rc == RC_SUCCESS) rc = BeginRun(mapper, results);
    // A dump's log is bounded as a run's is.
    bool bounded = false;
    if (rc == RC_SUCCESS && mapper->logSource) {
        rc = LogSrcSetRepeatBound(mapper->logSource, MAPPING_LOG_REPEATS);
        bounded = rc == RC_SUCCESS;
    }
    if (rc == RC_SUCCESS && format == EXPORT_RESULTS_FORMAT_TEXT) {
        mapper->resultCallback = DumpResultText;
        mapper->resultCallbackData = &context;
        rc = StructureMapperRunStructure(mapper, start, nullptr, nullptr, nullptr, nullptr);
        if (rc == RC_SUCCESS) rc = GioFlush(output);
    } else if (rc == RC_SUCCESS) {
        // The same document as the export of the finished list: one start
        // structure, written as the document element.
        rc = ResultsExportXmlBegin(&context, output, false);
        if (rc == RC_SUCCESS) {
            mapper->resultCallback = DumpResultXml;
            mapper->resultCallbackData = &context;
            rc = StructureMapperRunStructure(mapper, start, nullptr, nullptr, nullptr, nullptr);
        }
        // The document is also ended after a failed run, so that the output is not left with open
        // tags. The first error is the one returned.
        if (context.writer) {
            RC ended = ResultsExportXmlEnd(&context);
            if (rc == RC_SUCCESS) rc = ended;
        }
    }
    // The context lives on this stack frame, so the mapper must not keep a pointer to it.
    mapper->resultCallback = nullptr;
    mapper->resultCallbackData = nullptr;
    if (bounded) {
        RC ended = LogSrcSetRepeatBound(mapper->logSource, 0);
        if (rc == RC_SUCCESS) rc = ended;
    }
    if (context.writer && XmlWriterDestroy(context.writer) != RC_SUCCESS)
        REPORT_DESTROY("context.writer", "XmlWriterDestroy");
    // A run that broke off can leave results in the context's list of structures. Each still holds
    // a reference, which is given back here.
    for (uint64 i = 0; i < context.structures.count; i++)
        ResultDestroyCallback(((HPARSINGRESULT *)context.structures.data)[i]);
    DynamicArrayRelease(&context.structures);
    // The list is not kept: nothing reads it after the dump.
    if (mapper->results == results) mapper->results = nullptr;
    if (results && ResultsDestroy(results) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureMapperProcessGio(STRUCTURE_MAPPER_ENVIRONMENT environment, HGIO input, HGRAMMAR grammar,
                             HPARSINGRESULTS results, HLOGSRC logSource, bool *failed)
{
    // Reads all of the input and maps it with a mapper of its own. Each step runs only if the one
    // before succeeded, and whatever was made is released at the end, in every case. The storage
    // and array handles can go before the mapper, which holds its own reference to the array.
    if (!input || !grammar) RC_FAIL(RC_INVALID_PARAMETER);
    HBYTESTORAGE storage = nullptr;
    HBYTEARRAY array = nullptr;
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    RC rc = ByteStorageCreateFromFile(&storage, input);
    if (rc == RC_SUCCESS) rc = ByteArrayCreate(&array);
    if (rc == RC_SUCCESS) rc = ByteArrayAppend(array, storage);
    if (rc == RC_SUCCESS) rc = StructureMapperCreate(&mapper, environment, grammar, array, logSource);
    if (rc == RC_SUCCESS) rc = StructureMapperProcessFile(mapper, results, failed, nullptr);
    if (storage && ByteStorageDestroy(storage) != RC_SUCCESS) REPORT_DESTROY("storage", "ByteStorageDestroy");
    if (array && ByteArrayDestroy(array) != RC_SUCCESS) REPORT_DESTROY("array", "ByteArrayDestroy");
    if (mapper && StructureMapperDestroy(mapper) != RC_SUCCESS) REPORT_DESTROY("mapper", "StructureMapperDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureMapperRunResultsScript(MAPPING_RUNTIME_DATA *mapper, HSCRIPT script)
{
    // Maps the whole file only to feed a results script; the results are thrown away afterwards.
    // The script's runner stays with the mapper until another script is set or the mapper is
    // destroyed.
    if (!mapper || !script) RC_FAIL(RC_INVALID_PARAMETER);
    HPARSINGRESULTS results = nullptr;
    RC rc = ResultsCreate(&results);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HSTRUCTURE start = nullptr;
    rc = GrammarQueryStartNode(mapper->grammar, &start);
    if (rc == RC_SUCCESS && !start) rc = RC_INVALID_PARAMETER;
    if (rc == RC_SUCCESS) rc = BeginRun(mapper, results);
    if (rc == RC_SUCCESS) rc = StructureMapperSetResultsScript(mapper, script);
    if (rc == RC_SUCCESS) rc = StructureMapperRunStructure(mapper, start, nullptr, nullptr, nullptr, nullptr);
    // Cleared before the list is destroyed, so that nothing reached through the mapper finds a
    // dead list.
    mapper->results = nullptr;
    if (ResultsDestroy(results) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureMapperProcessStructure(MAPPING_RUNTIME_DATA *mapper, HSTRUCTURE structure, int64 *length, bool *flag1,
                                   bool *canceled, bool *flag2)
{
    // Lets a running script map a structure at the mapper's current offset. It works only inside a
    // mapping, since the new structure becomes a child of the frame whose element runs the script.
    if (!mapper || !structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (!mapper->currentFrame || !mapper->results) RC_FAIL(RC_INVALID_CONTEXT);
    if (mapper->currentOffset < 0 || mapper->currentRemainingSize < 0 ||
        (int64)(mapper->fileLength * 8) < mapper->currentOffset + mapper->currentRemainingSize)
        RC_FAIL(RC_OUT_OF_RANGE);
    STRUCTURE_MAPPING_FRAME *frame = mapper->currentFrame;
    int64 mapped = 0;
    bool matched = false, wasCanceled = false;
    // Nested in the structure whose script asks: a script that maps its own
    // structure again nests, and meets the nesting bound.
    RC rc = StructureMapperMapStructure(mapper, structure, nullptr, false, true, mapper->currentOffset,
                                        mapper->currentRemainingSize, frame->level + 1, &mapped, &matched,
                                        &wasCanceled, nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The script's offset and the frame move together: a second call continues behind the first,
    // and the enclosing repetition knows what was taken. The counters are in bits, the length
    // handed back in bytes.
    mapper->currentOffset += mapped;
    mapper->currentRemainingSize -= mapped;
    frame->iterationConsumption += mapped;
    frame->elementConsumption += mapped;
    // The nested frame is gone, so its cancel is turned into the mapper's flag, which all the
    // levels above test.
    if (wasCanceled) StructureMapperCancel(mapper);
    if (length) *length = mapped / 8;
    if (flag1) *flag1 = false;
    if (canceled) *canceled = wasCanceled;
    if (flag2) *flag2 = false;
    return RC_SUCCESS;
}

RC StructureMapperProcessStructureAtPosition(MAPPING_RUNTIME_DATA *mapper, HSTRUCTURE structure,
                                             const MAPPER_RANGE *range, int64 *length, bool *flag1, bool *canceled,
                                             bool *flag2)
{
    // Maps at an absolute place without moving the current offset or the frame's counters, much as
    // an offset target is mapped. It also works with no structure being mapped, and the level is
    // then 1.
    if (!mapper || !structure || !range) RC_FAIL(RC_INVALID_PARAMETER);
    if (!mapper->results) RC_FAIL(RC_INVALID_CONTEXT);
    // Two comparisons instead of a sum, so that a start and length near the uint64 limit cannot
    // wrap into the file.
    if (mapper->fileLength < range->start || mapper->fileLength - range->start < range->length) {
        KORFLAGS flags = (mapper->currentFrame ? DebugFlags(mapper->currentFrame) : 0) | FLAG_HIGHLIGHT;
        LOG_OR_FAIL(flags, 0, (int64)range->start, SEVERITY_ERROR,
                    "Trying to map structure at position '%llu' with length '%llu' - exceeds file length '%llu'",
                    (unsigned long long)range->start, (unsigned long long)range->length,
                    (unsigned long long)mapper->fileLength);
        TraceFatal(NULL, TRACE_MODULE, __LINE__,
                   "Trying to map structure at position '%llu' with length '%llu' - exceeds file length '%llu'",
                   (unsigned long long)range->start, (unsigned long long)range->length,
                   (unsigned long long)mapper->fileLength);
        return RC_OUT_OF_RANGE;
    }
    int32 level = mapper->currentFrame ? mapper->currentFrame->level + 1 : 1;
    int64 mapped = 0;
    bool matched = false, wasCanceled = false;
    RC rc = StructureMapperMapStructure(mapper, structure, nullptr, false, false, (int64)range->start * 8,
                                        (int64)range->length * 8, level, &mapped, &matched, &wasCanceled, nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (wasCanceled) StructureMapperCancel(mapper);
    if (length) *length = mapped / 8;
    if (flag1) *flag1 = false;
    if (canceled) *canceled = wasCanceled;
    if (flag2) *flag2 = false;
    return RC_SUCCESS;
}

RC StructureMapperProcessElementWithSizeBits(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, int64 size,
                                             int64 *length, bool *failed)
{
    // Maps an element in the frame that is already running, without a new level. size is in bits
    // and limits the element in addition to the room the frame has left.
    if (!mapper || !element) RC_FAIL(RC_INVALID_PARAMETER);
    if (!mapper->currentFrame || !mapper->results) RC_FAIL(RC_INVALID_CONTEXT);
    if (mapper->currentOffset < 0 || mapper->currentRemainingSize < 0 ||
        (int64)(mapper->fileLength * 8) < mapper->currentOffset + mapper->currentRemainingSize)
        RC_FAIL(RC_OUT_OF_RANGE);
    STRUCTURE_MAPPING_FRAME *frame = mapper->currentFrame;
    STRUCTURE_ELEMENT *previous = mapper->currentElement;
    RC rc = StructureMapperMapElement(mapper, frame, element, size);
    // The mapping made the inner element current; the script that called belongs to the outer one
    // and must find that again, also after a failure.
    mapper->currentElement = previous;
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Only the script's offset is moved here. The frame's own count was already raised by the
    // element's mapping, and adding to it again would count the bits twice.
    mapper->currentOffset += frame->elementConsumption;
    mapper->currentRemainingSize -= frame->elementConsumption;
    if (length) *length = frame->elementConsumption;
    if (failed) *failed = frame->failed;
    return RC_SUCCESS;
}

RC StructureMapperProcessElementWithSize(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, int64 size,
                                         int64 *length, bool *failed)
{
    // The same in bytes. The limit keeps size * 8 within int64, and the length handed back is
    // rounded down to whole bytes.
    if (size > INT64_MAX / 8 || size < 0) RC_FAIL(RC_INVALID_PARAMETER);
    int64 bits = 0;
    RC rc = StructureMapperProcessElementWithSizeBits(mapper, element, size * 8, &bits, failed);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (length) *length = bits / 8;
    return RC_SUCCESS;
}
