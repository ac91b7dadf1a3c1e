#include "elementgrammar.h"

#include "grammarmgr.h"
#include "kogrammar.h"
#include "korenv.h"
#include "structuremapper.h"

#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <new>
#include <vector>

static const char TRACE_MODULE[] = "Ostravel-It/c/elementgrammar";

static const char OWNER[] = "Grammar Reference Element";

// How deep grammar references may nest inside one mapping.
static const size_t GRAMMAR_REFERENCE_NESTING_LIMIT = 16;

// The grammars whose announcements relays on this thread are passing on
// right now, in pairs: the announcing grammar and the one told again.
static thread_local std::vector<HGRAMMAR> relaying;

// Announces the referenced grammar's changes again on the containing grammar.
// Grammars that reference each other would relay one change back and forth
// without end: a grammar already announcing it is not told again.
static RC RelayChange(HGRAMMAR source, GRAMMAR_CHANGE_DATA *data, void *target)
{
    HGRAMMAR grammar = (HGRAMMAR)target;
    if (std::find(relaying.begin(), relaying.end(), grammar) != relaying.end()) return RC_SUCCESS;
    try {
        relaying.push_back(source);
        relaying.push_back(grammar);
    } catch (const std::bad_alloc &) {
        relaying.resize(relaying.size() & ~(size_t)1);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    RC rc = data->before ? GrammarNotifyChangeBefore(grammar, data->change, data->flags)
                         : GrammarNotifyChangeAfter(grammar, data->change, data->flags, nullptr);
    relaying.resize(relaying.size() - 2);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

static RC DropGrammar(ELEMENT_GRAMMAR_REF_DATA *ref)
{
    if (!ref->grammar) return RC_SUCCESS;
    // An element outside a grammar keeps its grammar without relaying.
    RC rc = ref->relayTarget ? GrammarRemoveChangeCallback(ref->grammar, RelayChange, ref->relayTarget) : RC_SUCCESS;
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (GrammarDestroy(ref->grammar, ref) != RC_SUCCESS) REPORT_DESTROY("referenced grammar", "GrammarDestroy");
    ref->grammar = nullptr;
    ref->relayTarget = nullptr;
    return RC_SUCCESS;
}

static RC SetText(STRUCTURE_ELEMENT *element, HSTRING ELEMENT_GRAMMAR_REF_DATA::*field, HSTRING text,
                  STRUCTURE_ELEMENT_CHANGE code)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_GRAMMAR_REF_DATA *ref = &element->data.grammarRef;
    RC rc = StructureElementNotifyChangeBefore(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // An empty text is no text: a grammar file keeps none, and an element
    // read from it holds none of its own.
    HSTRING copy = nullptr;
    if (text && !StringIsEmpty(text) && (rc = StringCreateCopy(&copy, text)) != RC_SUCCESS) RC_FAIL(rc);
    if (ref->*field && StringDestroy(ref->*field) != RC_SUCCESS) REPORT_DESTROY("grammar reference text", "StringDestroy");
    ref->*field = copy;
    if ((rc = DropGrammar(ref)) != RC_SUCCESS) RC_FAIL(rc);
    rc = StructureElementNotifyChangeAfter(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementGrammarRefSetFileName(STRUCTURE_ELEMENT *element, HSTRING fileName)
{
    return SetText(element, &ELEMENT_GRAMMAR_REF_DATA::fileName, fileName, STRUCTURE_ELEMENT_CHANGE_FILE_NAME);
}

RC StructureElementGrammarRefSetUTI(STRUCTURE_ELEMENT *element, HSTRING uti)
{
    return SetText(element, &ELEMENT_GRAMMAR_REF_DATA::uti, uti, STRUCTURE_ELEMENT_CHANGE_UTI);
}

RC StructureElementGrammarRefSetFileExtension(STRUCTURE_ELEMENT *element, HSTRING extension)
{
    return SetText(element, &ELEMENT_GRAMMAR_REF_DATA::fileExtension, extension,
                   STRUCTURE_ELEMENT_CHANGE_FILE_EXTENSION);
}

static RC QueryText(STRUCTURE_ELEMENT *element, HSTRING ELEMENT_GRAMMAR_REF_DATA::*field, HSTRING *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (; element && element->data.type == ELEMENT_GRAMMAR_REF; element = element->parent) {
        if (element->data.grammarRef.*field) {
            *out = element->data.grammarRef.*field;
            break;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementGrammarRefQueryFileName(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    return QueryText(element, &ELEMENT_GRAMMAR_REF_DATA::fileName, out);
}

RC StructureElementGrammarRefQueryUTI(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    return QueryText(element, &ELEMENT_GRAMMAR_REF_DATA::uti, out);
}

RC StructureElementGrammarRefQueryFileExtension(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    return QueryText(element, &ELEMENT_GRAMMAR_REF_DATA::fileExtension, out);
}

bool StructureElementGrammarRefIsSafeFileName(const char *fileName)
{
    if (!fileName || !*fileName || fileName[0] == '/' || fileName[0] == '~') return false;
    for (const char *part = fileName; *part;) {
        size_t length = strcspn(part, "/");
        if (length == 2 && part[0] == '.' && part[1] == '.') return false;
        part += length;
        if (*part == '/') part++;
    }
    return true;
}

RC StructureElementGrammarRefFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    ELEMENT_GRAMMAR_REF_DATA *ref = &data->grammarRef;
    for (HSTRING *text : {&ref->fileName, &ref->uti, &ref->fileExtension}) {
        if (*text && StringDestroy(*text) != RC_SUCCESS) REPORT_DESTROY("grammar reference text", "StringDestroy");
        *text = nullptr;
    }
    RC rc = DropGrammar(ref);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementGrammarRefCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination,
                                      const STRUCTURE_ELEMENT_TYPE_DATA *source)
{
    ELEMENT_GRAMMAR_REF_DATA *to = &destination->grammarRef;
    const ELEMENT_GRAMMAR_REF_DATA *from = &source->grammarRef;
    for (HSTRING ELEMENT_GRAMMAR_REF_DATA::*field :
         {&ELEMENT_GRAMMAR_REF_DATA::fileName, &ELEMENT_GRAMMAR_REF_DATA::uti,
          &ELEMENT_GRAMMAR_REF_DATA::fileExtension}) {
        if (!(from->*field)) continue;
        HSTRING copy = nullptr;
        RC rc = StringCreateCopy(&copy, from->*field);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        if (to->*field) StringDestroy(to->*field);
        to->*field = copy;
    }
    return RC_SUCCESS;
}

int32 StructureElementGrammarRefCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *, const STRUCTURE_ELEMENT_TYPE_DATA *,
                                            STRUCTURE_ELEMENT *)
{
    return 0;
}

RC StructureElementGrammarRefConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (data->type == ELEMENT_GRAMMAR_REF) return RC_SUCCESS;
    RC rc = StructureElementFreeTypeData(data);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    data->type = ELEMENT_GRAMMAR_REF;
    return RC_SUCCESS;
}

// The grammars that contain the grammar-reference reads running on this
// thread, outermost first. Nested mappings run on the thread of the mapping
// that reaches the element, so the chain is the nesting of the references.
static thread_local std::vector<HGRAMMAR> mappingChain;

// Keeps a grammar in the chain while a nested mapping runs. The read reserves
// room for the whole chain first, so the entry never allocates.
class ChainEntry {
public:
    explicit ChainEntry(HGRAMMAR grammar) { mappingChain.push_back(grammar); }
    ~ChainEntry() { mappingChain.pop_back(); }
    ChainEntry(const ChainEntry &) = delete;
    ChainEntry &operator=(const ChainEntry &) = delete;
};

static const char *TextOf(HSTRING text)
{
    const char *utf8 = text ? StringGetUTF8String(text) : nullptr;
    return utf8 ? utf8 : "";
}

// Looks the grammar up by file name, then UTI, then file extension: a
// reference of the caller's, or null when none of them answers. A file name
// that is unsafe, or that resolves outside the grammar folders, is refused
// with a message and *refused set.
static RC FindGrammar(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position, HGRAMMAR *out,
                      bool *refused)
{
    *out = nullptr;
    *refused = false;
    HGRAMMARMGR manager = nullptr;
    HSTRING fileName = nullptr, uti = nullptr, extension = nullptr;
    RC rc = StructureElementGrammarRefQueryFileName(element, &fileName);
    if (rc == RC_SUCCESS) rc = StructureElementGrammarRefQueryUTI(element, &uti);
    if (rc == RC_SUCCESS) rc = StructureElementGrammarRefQueryFileExtension(element, &extension);
    if (rc == RC_SUCCESS && mapper->grammar) rc = GrammarQueryGrammarManager(mapper->grammar, &manager);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    LOG_POS where = {(int64)position / 8, 0, 0, 0};
    // Grammar files can be downloaded: their references must stay inside the
    // grammar folders. A refused one fails its element only.
    bool unsafe = fileName && !StructureElementGrammarRefIsSafeFileName(TextOf(fileName));
    if (!unsafe && manager && fileName) {
        HGRAMMAR containing = nullptr;
        HSTRING referrer = nullptr;
        rc = StructureElementQueryGrammar(element, &containing);
        if (rc == RC_SUCCESS && containing) rc = GrammarQueryFileName(containing, &referrer);
        if (rc == RC_SUCCESS) rc = GrammarManagerQueryGrammarByFileName(manager, fileName, referrer, out);
        // The manager refuses a name that leads outside its folders (a
        // symbolic link) with RC_INVALID_PARAMETER.
        if (rc == RC_INVALID_PARAMETER) unsafe = true;
        else if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (unsafe) {
        *out = nullptr;
        *refused = true;
        if (mapper->logSource &&
            (rc = LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "EGR", 2000, SEVERITY_ERROR,
                                "Grammar file name '%s' refused - it must stay inside the grammar folders",
                                TextOf(fileName))) != RC_SUCCESS)
            RC_FAIL(rc);
        return RC_SUCCESS;
    }
    if (manager && !*out && uti && (rc = GrammarManagerQueryGrammarByUTI(manager, uti, out)) != RC_SUCCESS)
        RC_FAIL(rc);
    if (manager && !*out && extension &&
        (rc = GrammarManagerQueryGrammarByFileExtension(manager, extension, out)) != RC_SUCCESS)
        RC_FAIL(rc);
    if (!*out && mapper->logSource &&
        (rc = LogSrcMessage(mapper->logSource, 0, &where, "EGR", 2000, SEVERITY_ERROR,
                            "No grammar found with file name '%s' / for UTI '%s' / for file extension '%s'",
                            TextOf(fileName), TextOf(uti), TextOf(extension))) != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Keeps the found grammar and relays its announcements to the grammar that
// contains the element. A grammar that is being mapped around this read
// (one that references itself, directly or through others) is used but not
// kept: keeping it would make the grammars hold each other for ever.
static RC KeepGrammar(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, HGRAMMAR found)
{
    if (found == mapper->grammar ||
        std::find(mappingChain.begin(), mappingChain.end(), found) != mappingChain.end())
        return RC_SUCCESS;
    ELEMENT_GRAMMAR_REF_DATA *ref = &element->data.grammarRef;
    HGRAMMAR containing = nullptr;
    RC rc = StructureElementQueryGrammar(element, &containing);
    if (rc == RC_SUCCESS) rc = GrammarCreateReference(&ref->grammar, found, OWNER, ref);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    ref->relayTarget = containing;
    if (containing && (rc = GrammarAddChangeCallback(found, RelayChange, containing)) != RC_SUCCESS) {
        if (GrammarDestroy(ref->grammar, ref) != RC_SUCCESS) REPORT_DESTROY("referenced grammar", "GrammarDestroy");
        ref->grammar = nullptr;
        ref->relayTarget = nullptr;
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Progress of a nested mapping goes to the mapping around it, so that a
// long referenced grammar shows progress and can be cancelled like the rest;
// the nested run's opening call at 0 % is not passed on.
static RC RelayProgress(void *userData, MAPPING_RUNTIME_DATA *nested, const char *message, double percent,
                        bool *cancel)
{
    MAPPING_RUNTIME_DATA *outer = (MAPPING_RUNTIME_DATA *)userData;
    bool canceled = false;
    RC rc = StructureMapperQueryCanceled(outer, &canceled);
    if (rc == RC_SUCCESS && !canceled && outer->progressCallback && percent > 0.0 && !EnvInForkedCopy())
        rc = outer->progressCallback(outer->progressCallbackData, outer, message, percent, &canceled);
    if (canceled) {
        *cancel = true;
        // The mapping around stops too, not just this reference.
        RC stopped = StructureMapperCancel(outer);
        if (rc == RC_SUCCESS) rc = stopped;
        if (nested) StructureMapperCancel(nested);
    }
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Maps the grammar's start structure over the range with a nested mapper
// into the mapping's results.
static RC MapNested(MAPPING_RUNTIME_DATA *mapper, HGRAMMAR grammar, off_t position, off_t available, int64 *length,
                    bool *failed, bool *present)
{
    MAPPING_RUNTIME_DATA *nested = nullptr;
    RC rc = StructureMapperCreate(&nested, STRUCTURE_MAPPER_ENVIRONMENT_REFERENCE, grammar, mapper->byteArray,
                                  mapper->logSource);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if ((rc = StructureMapperSetExtendToEnd(nested, false)) == RC_SUCCESS &&
        (rc = StructureMapperSetProgressCallback(nested, RelayProgress, mapper)) == RC_SUCCESS &&
        (rc = ByteArrayPushStartPosition(mapper->byteArray, (BYTEARRAYPOS)position)) == RC_SUCCESS) {
        MAPPER_RANGE range = {(uint64)position / 8, (uint64)available / 8};
        // Its structures nest in the element's: they count against the one
        // nesting bound of the whole mapping.
        nested->outerLevels = mapper->outerLevels + (mapper->currentFrame ? mapper->currentFrame->level + 1 : 0);
        // A cancel of this mapping reaches the scripts of the nested one.
        rc = StructureMapperSetNested(mapper, nested);
        if (rc == RC_SUCCESS) {
            ChainEntry entry(mapper->grammar);
            rc = StructureMapperProcessRange(nested, mapper->results, &range, length, failed, present);
        }
        if (StructureMapperSetNested(mapper, nullptr) != RC_SUCCESS) REPORT_DESTROY("nested mapper", "StructureMapperSetNested");
        // The results list they share is full: the mapping around stops too.
        if (nested->memoryBoundReached) mapper->memoryBoundReached = true;
        // So does a nesting past the bound, which the nested run has said.
        if (nested->nestingBoundReached) mapper->nestingBoundReached = true;
        RC popped = ByteArrayPopStartPosition(mapper->byteArray);
        if (popped != RC_SUCCESS) REPORT_RC(popped);
        if (rc == RC_SUCCESS) rc = popped;
    }
    if (StructureMapperDestroy(nested) != RC_SUCCESS) REPORT_DESTROY("nested mapper", "StructureMapperDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementGrammarRefReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                       off_t available, HVALUE *value, long long *length, bool *failed,
                                       bool *present)
{
    if (!mapper || !element || !value || !length || !failed) RC_FAIL(RC_INVALID_PARAMETER);
    if (position < 0 || available < 0) RC_FAIL(RC_OUT_OF_RANGE);
    if (mappingChain.size() >= GRAMMAR_REFERENCE_NESTING_LIMIT) {
        // A grammar that references itself, directly or through others,
        // would nest without end.
        LOG_POS where = {(int64)position / 8, 0, 0, 0};
        if (mapper->logSource)
            LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "EGR", 2000, SEVERITY_ERROR,
                          "Grammar reference nesting level reached '%d' - stop here",
                          (int)GRAMMAR_REFERENCE_NESTING_LIMIT);
        RC_FAIL(RC_GRAMMAR_STRUCTURE);
    }
    try {
        mappingChain.reserve(GRAMMAR_REFERENCE_NESTING_LIMIT);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    bool disabled = false;
    RC rc = StructureElementQueryDisabled(element, &disabled);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HGRAMMAR grammar = element->data.grammarRef.grammar;
    HGRAMMAR found = nullptr;  // the lookup's reference, released once mapped
    if (!grammar) {
        bool refused = false;
        if ((rc = FindGrammar(mapper, element, position, &found, &refused)) != RC_SUCCESS) RC_FAIL(rc);
        if (refused) {
            *value = nullptr;
            *length = 0;
            *failed = true;
            if (present) *present = !disabled;
            return RC_SUCCESS;
        }
        if (!found) return RC_SUCCESS;  // logged: the element yields nothing
        grammar = found;
        rc = KeepGrammar(mapper, element, grammar);
    }
    int64 mapped = 0;
    bool nestedFailed = false, nestedPresent = false;
    if (rc == RC_SUCCESS) rc = MapNested(mapper, grammar, position, available, &mapped, &nestedFailed, &nestedPresent);
    if (found && GrammarDestroy(found, nullptr) != RC_SUCCESS) REPORT_DESTROY("found grammar", "GrammarDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *value = nullptr;
    *length = mapped;
    *failed = nestedFailed;
    if (present) *present = nestedPresent && !disabled;
    return RC_SUCCESS;
}
