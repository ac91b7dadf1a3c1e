/*
 * Keeps one grammar as a reference-counted record: header texts, a root structure whose element
 * list holds the top-level structures, the start structure, and scripts sorted into a collection
 * per type. Header and start setters return early on an unchanged value, otherwise announce the
 * change before and after making it. Announcements go to the registered callbacks or, while the
 * calling thread has them suspended, into a summary delivered when the suspension ends. The
 * GrammarChange calls first ask a refusal query, whose empty reason means the change may go ahead.
 * Strong references keep the contents, weak ones just the record. Separate walks report links
 * between elements.
 */
#include "kogrammar.h"

#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "element.h"
#include "elementoffset.h"
#include "elementstructref.h"
#include "korenv.h"
#include "strtok.h"
#include "structure.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/kogrammar";

static const char DEFAULT_CODE_PAGE[] = "ISO_8859-1:1987";

// Slots of the script collections, in storage order.
static const SCRIPT_TYPE slotTypes[] = {SCRIPT_TYPE_GENERIC, SCRIPT_TYPE_GRAMMAR, SCRIPT_TYPE_FILE,
                                        SCRIPT_TYPE_PROCESS_RESULTS, SCRIPT_TYPE_DATA_TYPE, SCRIPT_TYPE_SELECTION};
// Must equal the number of entries in slotTypes: it bounds the search in SlotOf and sizes the
// collections array of the record. listedTypes has to name the same types, because the listing
// functions index collections with SlotOf's answer without testing for -1.
static const int SLOT_COUNT = 6;
// The order in which the collections are listed.
static const SCRIPT_TYPE listedTypes[] = {SCRIPT_TYPE_GENERIC, SCRIPT_TYPE_FILE, SCRIPT_TYPE_GRAMMAR,
                                          SCRIPT_TYPE_PROCESS_RESULTS, SCRIPT_TYPE_DATA_TYPE,
                                          SCRIPT_TYPE_SELECTION};

namespace {
struct ChangeCallback {
    FNGRAMMARCHANGE callback;
    void *userData;
};

// A suspension of one grammar's announcements on one thread. It covers only
// what that thread changes: a script element that suspends the grammar it
// maps neither swallows the changes another thread announces meanwhile nor
// races with other mappings of the same grammar on its count.
// The summary: the last change recorded (a structure comment, code 0, never
// replaces another code) with the union of all flags. Whether anything was
// recorded is kept apart from the code, so a summary of code 0 is still
// delivered.
struct Suspension {
    HGRAMMAR grammar;
    // Number of disables not yet matched by an enable on this thread. An entry can exist with
    // depth 0 after a delivery that failed, so finding an entry does not by itself mean that
    // announcements are suspended.
    int32 depth;
    bool hasPending;
    GRAMMAR_CHANGE pendingChange;
    KORFLAGS pendingFlags;
};
}  // namespace

// The calling thread's suspensions; an entry lives from the first disable to
// the enable that ends it (or, after a failed delivery, to the next disable
// or the grammar's release on this thread).
static thread_local std::vector<Suspension> suspensions;

// The pointer leads into the thread's vector, so it holds only until an entry is added or removed.
// Code that runs callbacks in between must copy what it needs first, as
// GrammarEnableChangeCallback does.
static Suspension *SuspensionOf(HGRAMMAR grammar)
{
    for (Suspension &suspension : suspensions)
        if (suspension.grammar == grammar) return &suspension;
    return nullptr;
}

// Tests the depth as well as the entry: an entry left over from a failed delivery has depth 0 and
// must not hold back new announcements.
static bool Suspended(HGRAMMAR grammar)
{
    const Suspension *suspension = SuspensionOf(grammar);
    return suspension && suspension->depth > 0;
}

static void EndSuspension(HGRAMMAR grammar)
{
    for (size_t i = 0; i < suspensions.size(); i++) {
        if (suspensions[i].grammar != grammar) continue;
        // The last entry fills the gap, so removal shifts nothing; the order of entries has no
        // meaning. If the entry is itself the last one, it is assigned to itself and then popped.
        suspensions[i] = suspensions.back();
        suspensions.pop_back();
        return;
    }
}

// The record outlives its contents while weak references exist. ReleaseStep therefore sets each
// handle it gives up to null, which lets it run a second time over an emptied record and just free
// the memory.
struct _GRAMMAR {
    // Reads "GRAM" from creation on and is overwritten with "FRED" just before the memory is given
    // back.
    char magic[4];
    // Changed by the GUI thread and a mapping thread at once.
    std::atomic<int32> referenceCount{0};
    // Holders that need the record to stay allocated but do not keep the contents alive. When the
    // last one goes and no strong reference is left, the record is deleted.
    std::atomic<int32> weakReferenceCount{0};
    // True while ReleaseStep runs. Releases that reach GrammarDestroy or
    // GrammarDestroyWeakReference meanwhile still count down but do not start another ReleaseStep.
    bool beingFreed;
    HGRAMMARMGR manager;
    KORFLAGS flags;
    // The last ID handed out by the grammar itself; it stands still while a manager is attached,
    // since IDs then come from the manager.
    UNIQUE_ID lastId;
    HSTRUCTURE root;
    // Holds a reference of its own, apart from the one by which the root's list keeps the
    // structure, so GrammarSetStartNode and ReleaseStep have to release it separately.
    HSTRUCTURE start;
    HSTRING name;
    HSTRING fileExtension;
    HSTRING uti;
    HSTRING author;
    HSTRING email;
    // A start name for which no structure was found when it was set. GrammarSetStartNode drops it
    // when it changes the start, since from then on the structure's own name counts.
    HSTRING startName;
    HSTRING fileName;
    HLOG log;
    HLOGSRC logSource;
    HSTRING description;
    HSTRINGFACTORY factory;
    bool complete;
    // Flag bits withheld from the callbacks. They are taken out at delivery and not when a change
    // is recorded, so a suspended summary follows the mask in force when the suspension ends.
    KORFLAGS mask;
    std::vector<ChangeCallback> callbacks;
    // Indexed by SlotOf. A slot stays null until GrammarAddScript receives the first script of its
    // type, so readers must expect null entries.
    HSCRIPTCOLLECTION collections[SLOT_COUNT];
};

// Answers -1 for a type that has no collection, SCRIPT_TYPE_ELEMENT among them. GrammarAddScript
// turns that into RC_INVALID_PARAMETER, while GrammarRemoveScript takes it as nothing to remove.
static int SlotOf(SCRIPT_TYPE type)
{
    for (int i = 0; i < SLOT_COUNT; i++)
        if (slotTypes[i] == type) return i;
    return -1;
}

// Sets the handle to null even when the release fails; the failure is reported and not returned,
// so a cleanup sequence runs on to its end.
static void ReleaseString(HSTRING *string, const char *what)
{
    if (!*string) return;
    if (StringDestroy(*string) != RC_SUCCESS) REPORT_DESTROY(what, "StringDestroy");
    *string = nullptr;
}

// ---------------------------------------------------------------- life cycle

static RC ReleaseStep(HGRAMMAR grammar);

// Builds the record step by step: each step runs only while rc is still RC_SUCCESS, and the
// temporaries are dropped at one place below whatever the outcome. *out is written on success
// alone, so a caller's handle stays as it was after a failure.
RC GrammarCreate(HGRAMMAR *out, HGRAMMARMGR manager, KORFLAGS flags, const char *)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    // The empty parentheses matter: they zero the plain fields as well, so handles start as null
    // and flags as false. ReleaseStep depends on that when it cleans up a grammar whose creation
    // stopped halfway.
    HGRAMMAR grammar = new (std::nothrow) _GRAMMAR();
    if (!grammar) RC_FAIL(RC_OUT_OF_MEMORY);
    memcpy(grammar->magic, "GRAM", 4);
    grammar->referenceCount = 1;
    grammar->flags = flags;
    // A grammar that does without locks passes this on to its string factory; pooling is requested
    // in either case.
    unsigned factoryFlags = STRING_FACTORY_POOL | ((flags & GRAMMAR_FLAG_NO_LOCKS) ? STRING_FACTORY_NO_LOCKS : 0);
    HSTRING rootName = nullptr, alignmentName = nullptr;
    STRUCTURE_ELEMENT *alignment = nullptr;
    static const RGBCOLOR black = {0.0f, 0.0f, 0.0f}, white = {1.0f, 1.0f, 1.0f};
    RC rc = StringFactoryCreate(&grammar->factory, nullptr, factoryFlags);
    // The root draws its ID before a manager is attached: it is always 1.
    if (rc == RC_SUCCESS) rc = StructureCreate(&grammar->root, grammar, "Root structure of Grammar", grammar);
    if (rc == RC_SUCCESS)
        rc = StringCreateFromCodepageString(&rootName, grammar->factory, DEFAULT_CODE_PAGE, "Root node");
    if (rc == RC_SUCCESS) rc = StructureSetName(grammar->root, rootName);
    if (rc == RC_SUCCESS) rc = StructureSetStrokeColor(grammar->root, &black);
    if (rc == RC_SUCCESS) rc = StructureSetFillColor(grammar->root, &white);
    if (rc == RC_SUCCESS)
        rc = StringCreateFromCodepageString(&alignmentName, grammar->factory, DEFAULT_CODE_PAGE, "Alignment");
    if (rc == RC_SUCCESS) rc = StructureElementCreate(&alignment, ELEMENT_BINARY, alignmentName, true);
    if (rc == RC_SUCCESS) rc = StructureSetAlignmentElement(grammar->root, alignment);
    // Marked last: a root refuses settings of its own, which the file does not keep.
    if (rc == RC_SUCCESS) rc = StructureSetRoot(grammar->root);
    if (rc == RC_SUCCESS) rc = LogSrcCreate(&grammar->logSource);
    // The manager comes last, so it is handed a grammar whose root and log source already exist.
    // The grammar takes its own reference to the manager, which ReleaseStep gives back.
    if (rc == RC_SUCCESS && manager) {
        rc = GrammarManagerCreateReference(&grammar->manager, manager);
        if (rc == RC_SUCCESS) rc = GrammarManagerRegisterGrammar(manager, nullptr, grammar);
    }
    ReleaseString(&rootName, "Root node");
    ReleaseString(&alignmentName, "Alignment");
    if (alignment && StructureElementDestroy(alignment) != RC_SUCCESS)
        REPORT_DESTROY("alignment", "StructureElementDestroy");
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // The count is 1 here, so this goes through ReleaseStep, which skips whatever was not
        // created yet.
        GrammarDestroy(grammar, nullptr);
        return rc;
    }
    *out = grammar;
    return RC_SUCCESS;
}

RC GrammarCreateReference(HGRAMMAR *out, HGRAMMAR grammar, const char *, void *)
{
    if (!out || !grammar) RC_FAIL(RC_INVALID_PARAMETER);
    // Whoever asks for another reference already holds the grammar, so the increment has no other
    // memory to order. The decrement in GrammarDestroy uses acquire and release, so the thread
    // that frees sees what the other holders wrote before letting go.
    grammar->referenceCount.fetch_add(1, std::memory_order_relaxed);
    *out = grammar;
    return RC_SUCCESS;
}

RC GrammarDestroy(HGRAMMAR grammar, void *)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    // A surplus release is traced and answered with success, leaving the count alone. A negative
    // count would let a later reference bring it back to zero or below while somebody still relies
    // on it.
    if (grammar->referenceCount <= 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Grammar released more often than referenced");
        return RC_SUCCESS;
    }
    // fetch_sub returns the value before the subtraction, so 1 means this call dropped the last
    // strong reference. With two holders the first call sees 2 and just returns, and the second
    // sees 1 and releases the contents.
    if (grammar->referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1 && !grammar->beingFreed)
        return ReleaseStep(grammar);
    return RC_SUCCESS;
}

RC GrammarCreateWeakReference(HGRAMMAR *out, HGRAMMAR grammar)
{
    if (!out || !grammar) RC_FAIL(RC_INVALID_PARAMETER);
    grammar->weakReferenceCount.fetch_add(1, std::memory_order_relaxed);
    *out = grammar;
    return RC_SUCCESS;
}

RC GrammarDestroyWeakReference(HGRAMMAR grammar)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    if (grammar->weakReferenceCount <= 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Grammar weak reference released more often than taken");
        return RC_SUCCESS;
    }
    // Dropping the last weak reference also leads to ReleaseStep, though strong references may
    // still exist; ReleaseStep checks for that. With one strong and one weak reference,
    // GrammarDestroy empties the record and keeps it, and this call then deletes it.
    if (grammar->weakReferenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1 && !grammar->beingFreed)
        return ReleaseStep(grammar);
    return RC_SUCCESS;
}

// Releases the contents once no holder is left and frees the record once no
// structure links to it either. The being-freed flag keeps the releases of the
// grammar's own structures from entering again.
// Offsets and structure references hold what they point at; pointing back at
// a structure that holds them makes a ring that no count reaches zero in.
// The grammar's release lets go of those links in every structure first.
static void ReleaseLinks(HSTRUCTURE structure, std::unordered_set<HSTRUCTURE> &visited)
{
    if (!structure) return;
    try {
        // A structure that was seen before ends the descent, so one that can be reached along
        // several ways is worked on once and a ring of nested structures cannot recurse without
        // end.
        if (!visited.insert(structure).second) return;
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return;
    }
    int32 count = 0;
    if (StructureQueryElementCount(structure, &count) != RC_SUCCESS) return;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        // Failures on single elements are passed over: this runs during release, where letting go
        // of the remaining links is worth more than stopping at the first problem.
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS || !element) continue;
        if (StructureElementQueryType(element, &kind) != RC_SUCCESS) continue;
        if (kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE inner = nullptr;
            if (StructureElementStructureQueryStructure(element, &inner) == RC_SUCCESS) ReleaseLinks(inner, visited);
        } else if (StructureElementOffsetReleaseLinks(element) != RC_SUCCESS) {
            REPORT_DESTROY("element links", "StructureElementOffsetReleaseLinks");
        }
    }
}

// Runs when either count drops to zero, and perhaps twice for one grammar. The first run with no
// strong holder empties the record; if weak references remain, a later run finds the handles null
// and goes straight to the deletion. The order inside matters: links before structures, log source
// before log, and the string factory after the strings.
static RC ReleaseStep(HGRAMMAR grammar)
{
    grammar->beingFreed = true;
    // True when the last weak reference went while strong ones remain. The flag has to be taken
    // back, or the real last release would find it set and do nothing.
    if (grammar->referenceCount != 0) {
        grammar->beingFreed = false;
        return RC_SUCCESS;
    }
    // Entries are found by the grammar's address. One left behind could be taken for a suspension
    // of a new grammar that is allocated at the same address.
    EndSuspension(grammar);
    if (grammar->manager) {
        HGRAMMARMGR manager = grammar->manager;
        grammar->manager = nullptr;
        if (GrammarManagerDestroy(manager) != RC_SUCCESS) REPORT_DESTROY("grammar->manager", "GrammarManagerDestroy");
    }
    std::unordered_set<HSTRUCTURE> visited;
    // Has to come before the structures are destroyed: elements that hold each other's structures
    // would keep their counts above zero, and the walk needs the root's list to reach them.
    ReleaseLinks(grammar->root, visited);
    HSTRUCTURE structures[] = {grammar->start, grammar->root};
    // Both fields are emptied before the first StructureDestroy, so whatever queries the grammar
    // during the release finds no root and no start instead of a structure being torn down.
    grammar->start = nullptr;
    grammar->root = nullptr;
    for (HSTRUCTURE structure : structures)
        if (structure && StructureDestroy(structure, grammar) != RC_SUCCESS)
            REPORT_DESTROY("grammar structure", "StructureDestroy");
    if (grammar->logSource) {
        if (LogSrcDestroy(grammar->logSource) != RC_SUCCESS) REPORT_DESTROY("grammar->logSource", "LogSrcDestroy");
        grammar->logSource = nullptr;
    }
    if (grammar->log) {
        if (LogDestroy(grammar->log) != RC_SUCCESS) REPORT_DESTROY("grammar->log", "LogDestroy");
        grammar->log = nullptr;
    }
    ReleaseString(&grammar->author, "grammar->author");
    ReleaseString(&grammar->email, "grammar->email");
    ReleaseString(&grammar->name, "grammar->name");
    ReleaseString(&grammar->fileExtension, "grammar->fileExtension");
    ReleaseString(&grammar->uti, "grammar->uti");
    ReleaseString(&grammar->description, "grammar->description");
    ReleaseString(&grammar->startName, "grammar->startName");
    ReleaseString(&grammar->fileName, "grammar->fileName");
    for (HSCRIPTCOLLECTION &collection : grammar->collections) {
        if (!collection) continue;
        // A script held elsewhere must not call into this grammar any more.
        int32 count = 0;
        ScriptCollectionQueryScriptCount(collection, &count);
        for (int32 i = 0; i < count; i++) {
            HSCRIPT script = nullptr;
            // The script keeps the grammar as plain user data without a reference, as
            // GrammarAddScript set it, so the pointer has to be cleared while the grammar still
            // exists.
            if (ScriptCollectionQueryScriptByIndex(collection, i, &script) == RC_SUCCESS && script)
                ScriptSetChangeCallback(script, nullptr, nullptr);
        }
        if (ScriptCollectionDestroy(collection) != RC_SUCCESS)
            REPORT_DESTROY("grammar->collections", "ScriptCollectionDestroy");
        collection = nullptr;
    }
    // Last: the header strings above may come from this factory's pool.
    if (grammar->factory) {
        if (StringFactoryDestroy(grammar->factory) != RC_SUCCESS)
            REPORT_DESTROY("grammar->factory", "StringFactoryDestroy");
        grammar->factory = nullptr;
    }
    // Swapping with an empty vector gives the memory back at once. That counts when weak
    // references keep the record allocated for longer.
    std::vector<ChangeCallback>().swap(grammar->callbacks);
    // Reset before the weak count is read, because a record that stays must let
    // GrammarDestroyWeakReference enter this function once more.
    grammar->beingFreed = false;
    if (grammar->weakReferenceCount == 0) {
        memcpy(grammar->magic, "FRED", 4);
        delete grammar;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- header

RC GrammarQueryHeaderTextRefusal(HGRAMMAR grammar, GRAMMAR_CHANGE field, HSTRING text, std::string *reason)
{
    if (!grammar || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    const char *what = nullptr;
    switch (field) {
    case GRAMMAR_CHANGE_NAME: what = "grammar's name"; break;
    case GRAMMAR_CHANGE_FILE_EXTENSION: what = "grammar's file extensions"; break;
    case GRAMMAR_CHANGE_UTI: what = "grammar's UTI"; break;
    case GRAMMAR_CHANGE_AUTHOR: what = "grammar's author"; break;
    case GRAMMAR_CHANGE_EMAIL: what = "grammar's e-mail address"; break;
    case GRAMMAR_CHANGE_DESCRIPTION: what = "grammar's description"; break;
    default: RC_FAIL(RC_INVALID_PARAMETER);
    }
    RC_CHECK(StringQueryXmlTextRefusal(text, what, reason));
    return RC_SUCCESS;
}

// Replaces one header string between the announcements of code. emptyIsNull:
// no string and an empty one count as the same value.
static RC SetHeaderString(HGRAMMAR grammar, HSTRING *field, HSTRING value, GRAMMAR_CHANGE code, bool emptyIsNull,
                          bool returnReleaseFailure)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    // A description of blanks alone is none: a reading drops it.
    if (code == GRAMMAR_CHANGE_DESCRIPTION && StringIsXmlBlank(value)) value = nullptr;
    // Equal values end here before anything is announced, so setting a field to what it already
    // holds does not mark the grammar as changed for the listeners.
    if (StringCompare(*field, value) == 0) return RC_SUCCESS;
    if (emptyIsNull && StringIsEmpty(*field) && StringIsEmpty(value)) return RC_SUCCESS;
    // The file name has no case in GrammarQueryHeaderTextRefusal and would be answered with
    // RC_INVALID_PARAMETER, so it goes past the check.
    if (code != GRAMMAR_CHANGE_FILE_NAME) {
        std::string reason;
        RC_CHECK(GrammarQueryHeaderTextRefusal(grammar, code, value, &reason));
        if (!reason.empty()) {
            TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
            return RC_INVALID_CONTEXT;
        }
    }
    // An empty text is kept as none, which is what the file gives back.
    if (emptyIsNull && StringIsEmpty(value)) value = nullptr;
    HSTRING reference = nullptr;
    // The new reference is taken before the announcement and before the old string goes, so a
    // failure up to this point leaves the field as it was.
    if (value) RC_CHECK(StringCreateReference(&reference, value));
    RC rc = GrammarNotifyChangeBefore(grammar, code, 0);
    // A callback can prevent the change by returning an error: the field keeps its old value and
    // the reference just taken is given back.
    if (rc != RC_SUCCESS) {
        if (reference) StringDestroy(reference);
        RC_FAIL(rc);
    }
    if (*field) {
        rc = StringDestroy(*field);
        *field = nullptr;
        if (rc != RC_SUCCESS) {
            REPORT_DESTROY("header string", "StringDestroy");
            // Decides what a failed release of the old string means. With true, the new value is
            // dropped as well and the field stays empty; with false, the failure is just reported
            // and the new value goes in.
            if (returnReleaseFailure) {
                if (reference) StringDestroy(reference);
                return rc;
            }
        }
    }
    *field = reference;
    RC_CHECK(GrammarNotifyChangeAfter(grammar, code, 0, nullptr));
    return RC_SUCCESS;
}

// Generates a setter and a query for one header field. The query hands out the stored handle
// without taking a reference, so a caller that wants to keep the string past the next change must
// take its own.
#define HEADER_STRING(Name, field, code, emptyIsNull, returnRelease)              \
    RC GrammarSet##Name(HGRAMMAR grammar, HSTRING value)                           \
    {                                                                              \
        if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);                                  \
        return SetHeaderString(grammar, &grammar->field, value, code, emptyIsNull, returnRelease); \
    }                                                                              \
    RC GrammarQuery##Name(HGRAMMAR grammar, HSTRING *out)                          \
    {                                                                              \
        if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);                          \
        *out = grammar->field;                                                     \
        return RC_SUCCESS;                                                         \
    }

// The two flags are emptyIsNull and returnReleaseFailure. The file name differs from the others in
// the first: it keeps an empty string apart from none. The e-mail address and the file name accept
// the new value even if releasing the old one fails.
HEADER_STRING(Name, name, GRAMMAR_CHANGE_NAME, true, true)
HEADER_STRING(FileExtension, fileExtension, GRAMMAR_CHANGE_FILE_EXTENSION, true, true)
HEADER_STRING(UTI, uti, GRAMMAR_CHANGE_UTI, true, true)
HEADER_STRING(Author, author, GRAMMAR_CHANGE_AUTHOR, true, true)
HEADER_STRING(Email, email, GRAMMAR_CHANGE_EMAIL, true, false)
HEADER_STRING(Description, description, GRAMMAR_CHANGE_DESCRIPTION, true, true)
HEADER_STRING(FileName, fileName, GRAMMAR_CHANGE_FILE_NAME, false, false)

RC GrammarSetComplete(HGRAMMAR grammar, bool complete)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    if (grammar->complete == complete) return RC_SUCCESS;
    RC_CHECK(GrammarNotifyChangeBefore(grammar, GRAMMAR_CHANGE_COMPLETE, 0));
    grammar->complete = complete;
    RC_CHECK(GrammarNotifyChangeAfter(grammar, GRAMMAR_CHANGE_COMPLETE, 0, nullptr));
    return RC_SUCCESS;
}

RC GrammarQueryComplete(HGRAMMAR grammar, bool *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = grammar->complete;
    return RC_SUCCESS;
}

RC GrammarSetLog(HGRAMMAR grammar, HLOG log)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    if (log == grammar->log) return RC_SUCCESS;
    if (grammar->log) {
        HLOG old = grammar->log;
        grammar->log = nullptr;
        // The source is detached while the grammar's reference still keeps the old log alive; the
        // reference is released after that. The field is already null, so the grammar has no log
        // in between.
        if (grammar->logSource) LogDetachSrc(old, grammar->logSource);
        RC_CHECK(LogDestroy(old));
    }
    // Passing null ends here, which makes it the way to take the log away. Otherwise the grammar's
    // own log source is attached, so messages sent to it reach the new log.
    if (!log) return RC_SUCCESS;
    RC_CHECK(LogCreateReference(&grammar->log, log));
    RC_CHECK(LogAttachSrc(grammar->log, grammar->logSource));
    return RC_SUCCESS;
}

RC GrammarQueryLog(HGRAMMAR grammar, HLOG *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = grammar->log;
    return RC_SUCCESS;
}

RC GrammarQueryLogSrc(HGRAMMAR grammar, HLOGSRC *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = grammar->logSource;
    return RC_SUCCESS;
}

RC GrammarQueryStringFactory(HGRAMMAR grammar, HSTRINGFACTORY *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = grammar->factory;
    return RC_SUCCESS;
}

RC GrammarQueryGrammarManager(HGRAMMAR grammar, HGRAMMARMGR *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = grammar->manager;
    return RC_SUCCESS;
}

RC GrammarQueryHasFileExtension(HGRAMMAR grammar, HSTRING extension, bool *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = false;
    // A grammar without extensions matches none, which is an answer of false and not an error.
    if (!grammar->fileExtension) return RC_SUCCESS;
    HSTRTOK tokenizer = nullptr;
    RC_CHECK(StrTokCreate(&tokenizer, grammar->fileExtension, " ,"));
    RC rc = RC_SUCCESS;
    for (;;) {
        HSTRING token = nullptr;
        // Compares whole tokens, so looking for "jp" does not hit "jpg" inside the list. A null
        // token marks the end of the list and leaves *out false.
        rc = StrTokQueryNextToken(tokenizer, &token);
        if (rc != RC_SUCCESS || !token) break;
        if (StringCompare(token, extension) == 0) {  // the token is the tokenizer's
            *out = true;
            break;
        }
    }
    if (StrTokDestroy(tokenizer) != RC_SUCCESS) REPORT_DESTROY("tokenizer", "StrTokDestroy");
    // Breaking out on an error lands here too; the tokenizer has been destroyed by then, so no
    // path leaves the loop without releasing it.
    if (rc != RC_SUCCESS) {
        *out = false;
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- structures

RC GrammarQueryRootNode(HGRAMMAR grammar, HSTRUCTURE *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = grammar->root;
    return RC_SUCCESS;
}

RC GrammarQueryNodeCount(HGRAMMAR grammar, int32 *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(StructureQueryElementCount(grammar->root, out));
    return RC_SUCCESS;
}

// Nodes sit in the root's list as elements that wrap a structure. The element at the index is
// therefore unwrapped before it is handed out.
RC GrammarQueryNodeByIndex(HGRAMMAR grammar, int32 index, HSTRUCTURE *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *element = nullptr;
    RC_CHECK(StructureQueryElementByIndex(grammar->root, index, &element));
    RC_CHECK(StructureElementStructureQueryStructure(element, out));
    return RC_SUCCESS;
}

// A name that is not found counts as success, with *found false and *structure null; an error code
// means that the search itself failed. Both outputs may be null, which
// GrammarQueryNodeNameIsUnique uses to ask about existence alone.
RC GrammarQueryNodeByName(HGRAMMAR grammar, HSTRING name, HSTRUCTURE *structure, bool *found)
{
    if (!grammar || !name) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *element = nullptr;
    bool wasFound = false;
    RC rc = StructureQueryElementByName(grammar->root, name, &element, &wasFound);
    if (rc != RC_SUCCESS) {
        LogSrcMessage(grammar->logSource, 0, nullptr, "GRM", 1, SEVERITY_ERROR, "Error querying structure '%s'",
                      StringGetUTF8String(name));
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error querying structure '%s'", StringGetUTF8String(name));
        RC_FAIL(rc);
    }
    if (found) *found = wasFound;
    if (structure) {
        *structure = nullptr;
        if (wasFound) RC_CHECK(StructureElementStructureQueryStructure(element, structure));
    }
    return RC_SUCCESS;
}

// Runs operation inside the grammar's bracket of change 14.
template <typename Operation>
static RC NodeChange(HGRAMMAR grammar, Operation operation)
{
    // An error from a callback here keeps the operation from running. The announcement afterwards
    // is sent only if the operation succeeded.
    RC_CHECK(GrammarNotifyChangeBefore(grammar, GRAMMAR_CHANGE_STRUCTURE_ELEMENTS, 2));
    RC_CHECK(operation());
    RC_CHECK(GrammarNotifyChangeAfter(grammar, GRAMMAR_CHANGE_STRUCTURE_ELEMENTS, 2, nullptr));
    return RC_SUCCESS;
}

// Appends without asking whether the structure may join, so the name and the owning grammar are
// the caller's matter. GrammarChangeAddNode does the same behind the refusal query.
RC GrammarAddNode(HGRAMMAR grammar, HSTRUCTURE structure)
{
    if (!grammar || !structure) RC_FAIL(RC_INVALID_PARAMETER);
    // The macro's return inside the lambda leaves just the lambda; NodeChange receives the code
    // and passes it on to the caller.
    return NodeChange(grammar, [&]() -> RC {
        STRUCTURE_ELEMENT *element = nullptr;
        RC_CHECK(StructureQueryStructureElement(structure, &element));
        RC_CHECK(StructureAppendElement(grammar->root, element, nullptr));
        return RC_SUCCESS;
    });
}

RC GrammarInsertNodeAtIndex(HGRAMMAR grammar, HSTRUCTURE structure, int32 index)
{
    if (!grammar || !structure) RC_FAIL(RC_INVALID_PARAMETER);
    return NodeChange(grammar, [&]() -> RC {
        STRUCTURE_ELEMENT *element = nullptr;
        RC_CHECK(StructureQueryStructureElement(structure, &element));
        RC_CHECK(StructureInsertElementAtIndex(grammar->root, element, index));
        return RC_SUCCESS;
    });
}

RC GrammarQueryNodeAdditionRefusal(HGRAMMAR grammar, HSTRUCTURE structure, std::string *reason)
{
    if (!grammar || !structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    HSTRING name = nullptr;
    HGRAMMAR owner = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
    RC_CHECK(StructureQueryGrammar(structure, &owner));
    // Tested before the owner because the next message quotes the name. An empty name ends the
    // query with a reason and still returns success.
    if (StringIsEmpty(name)) {
        try {
            *reason = "A structure without a name can't be added to the grammar: the file finds a structure by its "
                      "name. Give it a name first.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    // A structure that has no grammar yet passes this test; one that belongs to another grammar is
    // refused.
    if (owner && owner != grammar) {
        try {
            *reason = std::string("The structure '") + StringGetUTF8String(name) +
                      "' can't be added to the grammar: it is a structure of another grammar.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    STRUCTURE_ELEMENT *element = nullptr;
    RC_CHECK(StructureQueryStructureElement(structure, &element));
    // The remaining conditions are the root's own: it fills reason if it would not take the
    // element and leaves it as cleared above if it would.
    return StructureQueryInsertionRefusal(grammar->root, element, reason);
}

RC GrammarChangeInsertNodeAtIndex(HGRAMMAR grammar, HSTRUCTURE structure, int32 index)
{
    std::string reason;
    RC_CHECK(GrammarQueryNodeAdditionRefusal(grammar, structure, &reason));
    if (!reason.empty()) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
        return RC_INVALID_CONTEXT;
    }
    return NodeChange(grammar, [&]() -> RC {
        STRUCTURE_ELEMENT *element = nullptr;
        RC_CHECK(StructureQueryStructureElement(structure, &element));
        RC_CHECK(StructureChangeInsertElementAtIndex(grammar->root, element, index));
        return RC_SUCCESS;
    });
}

RC GrammarChangeAddNode(HGRAMMAR grammar, HSTRUCTURE structure)
{
    if (!grammar || !structure) RC_FAIL(RC_INVALID_PARAMETER);
    int32 count = 0;
    RC_CHECK(StructureQueryElementCount(grammar->root, &count));
    // The index equal to the count lies behind the last node: with three nodes at 0 to 2, the new
    // one goes in at 3.
    return GrammarChangeInsertNodeAtIndex(grammar, structure, count);
}

RC GrammarDeleteNodeAtIndex(HGRAMMAR grammar, int32 index)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    return NodeChange(grammar, [&]() -> RC { return StructureDeleteElementAtIndex(grammar->root, index); });
}

RC GrammarRemoveNodeAtIndex(HGRAMMAR grammar, int32 index)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    return NodeChange(grammar, [&]() -> RC { return StructureRemoveElementAtIndex(grammar->root, index, true); });
}

RC GrammarRemoveLastNode(HGRAMMAR grammar)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    int32 count = 0;
    RC_CHECK(StructureQueryElementCount(grammar->root, &count));
    // Without this test an empty grammar would ask for the removal of index -1.
    if (count == 0) RC_FAIL(RC_OUT_OF_RANGE);
    return GrammarRemoveNodeAtIndex(grammar, count - 1);
}

RC GrammarForEachNode(HGRAMMAR grammar, RC (*callback)(void *element, void *userData), void *userData)
{
    if (!grammar || !callback) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(StructureForEachElement(grammar->root, callback, userData));
    return RC_SUCCESS;
}

RC GrammarCreateUniqueNodeName(HGRAMMAR grammar, const char *text, HSTRING *out)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(StructureCreateUniqueElementName(grammar->root, text, true, out));
    return RC_SUCCESS;
}

// Answers whether the structure could carry the name. Its present name counts as unique, since the
// search would otherwise find the structure itself and reject a rename that changes nothing.
// Without a structure, as for one about to be created, the search normally decides.
RC GrammarQueryNodeNameIsUnique(HGRAMMAR grammar, HSTRUCTURE structure, HSTRING name, bool *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRING current = nullptr;
    if (structure) StructureQueryName(structure, &current);
    if (StringCompare(current, name) == 0) {
        *out = true;
        return RC_SUCCESS;
    }
    bool found = false;
    RC_CHECK(GrammarQueryNodeByName(grammar, name, nullptr, &found));
    *out = !found;
    return RC_SUCCESS;
}

// Replaces the start in two halves, each with its own notification on the structure concerned, all
// inside one announcement of the grammar. A null structure runs just the first half and leaves the
// grammar without a start. No refusal query is asked here; GrammarChangeStartNode does that.
RC GrammarSetStartNode(HGRAMMAR grammar, HSTRUCTURE structure)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    if (structure == grammar->start) return RC_SUCCESS;
    RC_CHECK(GrammarNotifyChangeBefore(grammar, GRAMMAR_CHANGE_START_STRUCTURE, 2));
    if (grammar->startName) {
        RC rc = StringDestroy(grammar->startName);
        grammar->startName = nullptr;
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (grammar->start) {
        HSTRUCTURE old = grammar->start;
        RC_CHECK(StructureNotifyChangeBefore(old, STRUCTURE_CHANGE_START_STRUCTURE));
        // Cleared between the two notifications, so a listener that asks for the start in the
        // second one no longer gets the old structure. The local handle keeps the reference until
        // that notification is done, and only then is it released.
        grammar->start = nullptr;
        RC rc = StructureNotifyChangeAfter(old, STRUCTURE_CHANGE_START_STRUCTURE);
        if (StructureDestroy(old, grammar) != RC_SUCCESS) REPORT_DESTROY("grammar->start", "StructureDestroy");
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (structure) {
        RC_CHECK(StructureNotifyChangeBefore(structure, STRUCTURE_CHANGE_START_STRUCTURE));
        RC_CHECK(StructureCreateReference(&grammar->start, structure, "Start Structure of grammar", grammar));
        RC_CHECK(StructureNotifyChangeAfter(structure, STRUCTURE_CHANGE_START_STRUCTURE));
    }
    RC_CHECK(GrammarNotifyChangeAfter(grammar, GRAMMAR_CHANGE_START_STRUCTURE, 2, nullptr));
    return RC_SUCCESS;
}

// Whether the grammar's file holds the structure: it sits in a list, that
// list's structure in another, up to the grammar's root node (which the file
// holds as the grammar, not as a structure of it). Nesting is
// bounded; a deeper chain is taken as out of the file.
static RC InFileOf(HGRAMMAR grammar, HSTRUCTURE structure, bool *out)
{
    *out = false;
    for (int depth = 0; structure && depth < 4096; depth++) {
        // The climb ends at the root. For a structure C nested in B, which is a node of the
        // grammar, the loop visits C, then B, then the root and answers true. The root passed in
        // directly would answer true at once, so the caller rules it out beforehand.
        if (structure == grammar->root) {
            *out = true;
            return RC_SUCCESS;
        }
        STRUCTURE_ELEMENT *element = nullptr;
        HSTRUCTURE holder = nullptr;
        bool listed = false;
        RC_CHECK(StructureQueryStructureElement(structure, &element));
        if (element) RC_CHECK(StructureElementQueryHoldingStructure(element, &holder));
        // Having a holder is not enough: the holder must also have the element in its list.
        // Without an element or a holder, listed stays false and the climb ends with the answer
        // false.
        if (holder) RC_CHECK(StructureQueryContainsElement(holder, element, &listed));
        if (!listed) return RC_SUCCESS;
        structure = holder;
    }
    return RC_SUCCESS;
}

// As with the other refusal queries, an empty reason means yes. A null structure is refused here
// though GrammarSetStartNode accepts it, so the unchecked setter can clear the start while
// GrammarChangeStartNode cannot.
RC GrammarQueryStartNodeRefusal(HGRAMMAR grammar, HSTRUCTURE structure, std::string *reason)
{
    if (!grammar || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (!structure) {
        try {
            *reason = "The grammar can't be without a start structure: its file always names one. "
                      "Make another structure the start instead.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    HGRAMMAR owner = nullptr;
    bool inFile = false;
    RC_CHECK(StructureQueryGrammar(structure, &owner));
    // A structure nested in one the grammar does not hold (a script's new
    // structure) is not in the file either.
    if (owner == grammar && structure != grammar->root) RC_CHECK(InFileOf(grammar, structure, &inFile));
    if (inFile) return RC_SUCCESS;
    HSTRING name = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
    // std::string must not be built from a null pointer, so a structure without a name is quoted
    // as an empty one.
    const char *text = name ? StringGetUTF8String(name) : nullptr;
    try {
        *reason = std::string("The structure '") + (text ? text : "") +
                  "' can't be the start structure: it is not in the grammar's structures (nor nested in one of "
                  "them), and the file names only those. Add it to the grammar first.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC GrammarChangeStartNode(HGRAMMAR grammar, HSTRUCTURE structure)
{
    std::string reason;
    RC_CHECK(GrammarQueryStartNodeRefusal(grammar, structure, &reason));
    if (!reason.empty()) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
        return RC_INVALID_CONTEXT;
    }
    return GrammarSetStartNode(grammar, structure);
}

RC GrammarQueryStartNode(HGRAMMAR grammar, HSTRUCTURE *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = grammar->start;
    return RC_SUCCESS;
}

// Turns a name into a start structure if the grammar has a node called so. Otherwise the name
// alone is kept, so that it can still be queried. The lookup covers the root's direct list, not
// structures nested deeper.
RC GrammarSetStartNodeName(HGRAMMAR grammar, HSTRING name)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    if (StringCompare(name, grammar->startName) == 0) return RC_SUCCESS;
    if (!name) return GrammarSetStartNode(grammar, nullptr);
    HSTRUCTURE structure = nullptr;
    bool found = false;
    RC_CHECK(GrammarQueryNodeByName(grammar, name, &structure, &found));
    if (found) return GrammarSetStartNode(grammar, structure);
    HSTRING reference = nullptr;
    RC_CHECK(StringCreateReference(&reference, name));
    // Announced with flags 0, whereas a change of the structure itself carries 2. The reference is
    // taken beforehand, so a callback that refuses leaves the old name in place.
    RC rc = GrammarNotifyChangeBefore(grammar, GRAMMAR_CHANGE_START_STRUCTURE, 0);
    if (rc != RC_SUCCESS) {
        StringDestroy(reference);
        RC_FAIL(rc);
    }
    ReleaseString(&grammar->startName, "grammar->startName");
    grammar->startName = reference;
    RC_CHECK(GrammarNotifyChangeAfter(grammar, GRAMMAR_CHANGE_START_STRUCTURE, 0, nullptr));
    return RC_SUCCESS;
}

// The name of the start structure comes first, read afresh so that a rename shows at once. The
// stored name answers when there is no start structure or it has no name.
RC GrammarQueryStartNodeName(HGRAMMAR grammar, HSTRING *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRING name = nullptr;
    if (grammar->start) StructureQueryName(grammar->start, &name);
    *out = name ? name : grammar->startName;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- scripts

RC GrammarAddScript(HGRAMMAR grammar, HSCRIPT script)
{
    if (!grammar || !script) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(GrammarNotifyChangeBefore(grammar, GRAMMAR_CHANGE_SCRIPT_ADDED, 0));
    UNIQUE_ID id = 0;
    RC_CHECK(ScriptQueryId(script, &id));
    // An ID of 0 means that the script has none yet. A script that already brings one keeps it,
    // and no check against the IDs of the other scripts is made here.
    if (id == 0) {
        RC_CHECK(GrammarCreateUniqueID(grammar, &id));
        RC_CHECK(ScriptSetId(script, id));
    }
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    RC_CHECK(ScriptQueryType(script, &type));
    int slot = SlotOf(type);
    if (slot < 0) RC_FAIL(RC_INVALID_PARAMETER);
    if (!grammar->collections[slot]) {
        HSCRIPTCOLLECTION collection = nullptr;
        RC_CHECK(ScriptCollectionCreate(&collection));
        // Stored in the record before its type is set, so the grammar owns the collection and
        // ReleaseStep frees it even if the next call fails.
        grammar->collections[slot] = collection;
        RC_CHECK(ScriptCollectionSetType(collection, type));
    }
    // From here on changes inside the script come back through GrammarScriptChanged with this
    // grammar as user data. The script holds no reference to the grammar; ReleaseStep undoes the
    // link.
    RC_CHECK(ScriptSetChangeCallback(script, GrammarScriptChanged, grammar));
    RC_CHECK(ScriptCollectionAddScript(grammar->collections[slot], script));
    RC_CHECK(GrammarNotifyChangeAfter(grammar, GRAMMAR_CHANGE_SCRIPT_ADDED, 0, nullptr));
    return RC_SUCCESS;
}

RC GrammarRemoveScript(HGRAMMAR grammar, HSCRIPT script)
{
    if (!grammar || !script) RC_FAIL(RC_INVALID_PARAMETER);
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    RC_CHECK(ScriptQueryType(script, &type));
    int slot = SlotOf(type);
    if (slot < 0 || !grammar->collections[slot]) return RC_SUCCESS;
    RC_CHECK(ScriptCollectionRemoveScript(grammar->collections[slot], script));
    return RC_SUCCESS;
}

RC GrammarQueryScriptCollection(HGRAMMAR grammar, SCRIPT_TYPE type, HSCRIPTCOLLECTION *out)
{
    if (!grammar || !out || type == SCRIPT_TYPE_NONE) RC_FAIL(RC_INVALID_PARAMETER);
    int slot = SlotOf(type);
    *out = slot < 0 ? nullptr : grammar->collections[slot];
    return RC_SUCCESS;
}

// Fills a fresh array with the existing collections in the order of listedTypes. The handles carry
// no references of their own, while the items memory is newly allocated for the caller. Without
// collections, items stays null and count 0.
RC GrammarQueryScriptCollections(HGRAMMAR grammar, SCRIPT_COLLECTION_ARRAY *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    memset(out, 0, sizeof(*out));
    out->elementSize = sizeof(HSCRIPTCOLLECTION);
    out->growthStep = 256;
    // Counted beforehand so that the allocation fits exactly. The loop below cannot write past it,
    // because listedTypes names the same types as the slots, each once.
    int32 count = 0;
    for (HSCRIPTCOLLECTION collection : grammar->collections)
        if (collection) count++;
    if (count == 0) return RC_SUCCESS;
    out->items = (HSCRIPTCOLLECTION *)MemoryAllocZeroed(sizeof(HSCRIPTCOLLECTION) * (size_t)count);
    if (!out->items) RC_FAIL(RC_OUT_OF_MEMORY);
    out->capacity = count;
    for (SCRIPT_TYPE type : listedTypes) {
        HSCRIPTCOLLECTION collection = grammar->collections[SlotOf(type)];
        if (collection) out->items[out->count++] = collection;
    }
    return RC_SUCCESS;
}

// Joins the collections into one array in the order of listedTypes, which defines the numbering
// used by GrammarQueryScriptByIndex. The array holds borrowed handles; after a success the caller
// releases the array, not the scripts.
RC GrammarQueryAllScripts(HGRAMMAR grammar, DYNAMIC_ARRAY *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(DynamicArrayInit(out, sizeof(HSCRIPT)));
    for (SCRIPT_TYPE type : listedTypes) {
        HSCRIPTCOLLECTION collection = grammar->collections[SlotOf(type)];
        if (!collection) continue;
        int32 count = 0;
        RC_CHECK(ScriptCollectionQueryScriptCount(collection, &count));
        // Room is made for one collection at a time, on top of what is already stored, so the
        // inner loop can write without checking the capacity.
        RC rc = DynamicArrayEnsure(out, out->count + (uint64)count);
        if (rc != RC_SUCCESS) {
            DynamicArrayRelease(out);
            RC_FAIL(rc);
        }
        for (int32 i = 0; i < count; i++) {
            HSCRIPT script = nullptr;
            RC_CHECK(ScriptCollectionQueryScriptByIndex(collection, i, &script));
            ((HSCRIPT *)out->data)[out->count++] = script;
        }
    }
    return RC_SUCCESS;
}

RC GrammarQueryScriptCount(HGRAMMAR grammar, int32 *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    DYNAMIC_ARRAY scripts;
    RC_CHECK(GrammarQueryAllScripts(grammar, &scripts));
    *out = (int32)scripts.count;
    DynamicArrayRelease(&scripts);
    return RC_SUCCESS;
}

RC GrammarQueryScriptByIndex(HGRAMMAR grammar, int32 index, HSCRIPT *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    DYNAMIC_ARRAY scripts;
    RC_CHECK(GrammarQueryAllScripts(grammar, &scripts));
    // The index runs over the collections joined together: with two generic scripts and one file
    // script, indexes 0 and 1 are generic and 2 is the file script. Adding a generic script
    // therefore shifts the scripts behind it.
    bool inRange = index >= 0 && (uint64)index < scripts.count;
    if (inRange) *out = ((HSCRIPT *)scripts.data)[index];
    DynamicArrayRelease(&scripts);
    if (!inRange) RC_FAIL(RC_OUT_OF_RANGE);
    return RC_SUCCESS;
}

// The first script for which matches answers true, or null.
template <typename Match>
static RC FindScript(HGRAMMAR grammar, HSCRIPT *out, Match matches)
{
    DYNAMIC_ARRAY scripts;
    RC_CHECK(GrammarQueryAllScripts(grammar, &scripts));
    *out = nullptr;
    for (uint64 i = 0; i < scripts.count; i++) {
        HSCRIPT script = ((HSCRIPT *)scripts.data)[i];
        if (matches(script)) {
            *out = script;
            break;
        }
    }
    DynamicArrayRelease(&scripts);
    return RC_SUCCESS;
}

RC GrammarQueryScriptById(HGRAMMAR grammar, UNIQUE_ID id, HSCRIPT *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    return FindScript(grammar, out, [&](HSCRIPT script) {
        UNIQUE_ID scriptId = 0;
        // A script whose ID cannot be read counts as no match, so one bad script does not end the
        // search.
        return ScriptQueryId(script, &scriptId) == RC_SUCCESS && scriptId == id;
    });
}

RC GrammarQueryScriptByName(HGRAMMAR grammar, HSTRING name, HSCRIPT *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    return FindScript(grammar, out, [&](HSCRIPT script) {
        HSTRING scriptName = nullptr;
        return ScriptQueryName(script, &scriptName) == RC_SUCCESS && StringCompare(scriptName, name) == 0;
    });
}

// ---------------------------------------------------------------- references

namespace {
// What a referrer query looks for: the target and everything inside it.
struct ReferenceTargets {
    std::unordered_set<STRUCTURE_ELEMENT *> elements;
    std::unordered_set<HSTRUCTURE> structures;
};
}  // namespace

// Gathers the element and, for a structure element, its structure and everything nested inside.
// GrammarQueryReferrers needs both sets because a link can name a structure or an element.
// References to other structures are not followed.
static RC CollectTargets(STRUCTURE_ELEMENT *element, ReferenceTargets *targets)
{
    targets->elements.insert(element);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    if (kind != ELEMENT_STRUCTURE) return RC_SUCCESS;
    HSTRUCTURE structure = nullptr;
    RC_CHECK(StructureElementStructureQueryStructure(element, &structure));
    if (!structure) return RC_SUCCESS;
    targets->structures.insert(structure);
    int32 count = 0;
    RC_CHECK(StructureQueryElementCount(structure, &count));
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *inner = nullptr;
        RC_CHECK(StructureQueryElementByIndex(structure, i, &inner));
        RC_CHECK(CollectTargets(inner, targets));
    }
    return RC_SUCCESS;
}

// Hands the links of element and, for a structure element, of its structure
// and everything inside it to callback.
static RC VisitLinks(STRUCTURE_ELEMENT *element, FNGRAMMARLINK callback, void *userData)
{
    auto visit = [&](GRAMMAR_REFERENCE_KIND kind, HSTRUCTURE structure, STRUCTURE_ELEMENT *target) {
        // Links that are not set are left out here, so the callback can count on one of the two
        // targets being there. The calls below fill either the structure or the element and pass
        // null for the other.
        if (!structure && !target) return RC_SUCCESS;
        const GRAMMAR_LINK link = {element, kind, structure, target};
        return callback(userData, &link);
    };
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    HSTRUCTURE structure = nullptr;
    STRUCTURE_ELEMENT *linked = nullptr;
    switch (kind) {
    case ELEMENT_STRUCTURE_REF:
        RC_CHECK(StructureElementStructureRefQueryReferencedStructure(element, &structure));
        RC_CHECK(visit(GRAMMAR_REFERENCE_STRUCTURE, structure, nullptr));
        break;
    case ELEMENT_OFFSET:
        RC_CHECK(StructureElementOffsetQueryReferencedStructure(element, &structure));
        RC_CHECK(visit(GRAMMAR_REFERENCE_OFFSET_TARGET, structure, nullptr));
        RC_CHECK(StructureElementOffsetQueryReferencedSizeElement(element, &linked));
        RC_CHECK(visit(GRAMMAR_REFERENCE_OFFSET_SIZE, nullptr, linked));
        // The variable serves several queries in turn; clearing it keeps the size element from
        // being reported again as the relative one if a query leaves it untouched.
        linked = nullptr;
        RC_CHECK(StructureElementOffsetQueryRelativeToElement(element, &linked));
        RC_CHECK(visit(GRAMMAR_REFERENCE_OFFSET_RELATIVE, nullptr, linked));
        break;
    default:
        break;
    }
    if (kind != ELEMENT_STRUCTURE) {
        RC_CHECK(StructureElementQueryParent(element, &linked));
        RC_CHECK(visit(GRAMMAR_REFERENCE_DERIVED, nullptr, linked));
        return RC_SUCCESS;
    }
    structure = nullptr;
    RC_CHECK(StructureElementStructureQueryStructure(element, &structure));
    if (!structure) return RC_SUCCESS;
    // A nested structure's base is the structure it was derived from.
    HSTRUCTURE base = nullptr;
    bool topLevel = false;
    RC_CHECK(StructureQueryParent(structure, &base));
    RC_CHECK(StructureQueryIsTopLevel(structure, &topLevel));
    // The same base link has two meanings: for a top-level structure it is the one it extends, for
    // a nested one the counterpart it was derived from.
    RC_CHECK(visit(topLevel ? GRAMMAR_REFERENCE_EXTENDS : GRAMMAR_REFERENCE_DERIVED, base, nullptr));
    HSTRUCTURE block = nullptr;
    RC_CHECK(StructureQueryBuildingBlock(structure, &block));
    RC_CHECK(visit(GRAMMAR_REFERENCE_CONSISTS_OF, block, nullptr));
    linked = nullptr;
    RC_CHECK(StructureQueryRepeatCountElement(structure, &linked));
    RC_CHECK(visit(GRAMMAR_REFERENCE_REPEAT, nullptr, linked));
    int32 count = 0;
    RC_CHECK(StructureQueryElementCount(structure, &count));
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *inner = nullptr;
        RC_CHECK(StructureQueryElementByIndex(structure, i, &inner));
        RC_CHECK(VisitLinks(inner, callback, userData));
    }
    return RC_SUCCESS;
}

RC GrammarForEachLink(HGRAMMAR grammar, FNGRAMMARLINK callback, void *userData)
{
    if (!grammar || !callback) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE root = nullptr;
    int32 count = 0;
    RC_CHECK(GrammarQueryRootNode(grammar, &root));
    RC_CHECK(StructureQueryElementCount(root, &count));
    // Starts at the nodes and not at the root, so links of the root structure itself are not
    // reported.
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *node = nullptr;
        RC_CHECK(StructureQueryElementByIndex(root, i, &node));
        RC_CHECK(VisitLinks(node, callback, userData));
    }
    return RC_SUCCESS;
}

RC StructureElementForEachLink(STRUCTURE_ELEMENT *element, FNGRAMMARLINK callback, void *userData)
{
    if (!element || !callback) RC_FAIL(RC_INVALID_PARAMETER);
    return VisitLinks(element, callback, userData);
}

// Collects the targets first, then runs over the links of the whole grammar and keeps those that
// lead into the target from outside. An element appears once per link: an offset whose structure
// and size element both lie in the target is listed twice, with different kinds.
RC GrammarQueryReferrers(HGRAMMAR grammar, STRUCTURE_ELEMENT *target, DYNAMIC_ARRAY *out)
{
    if (!grammar || !target || !out) RC_FAIL(RC_INVALID_PARAMETER);
    struct Query {
        ReferenceTargets targets;
        std::vector<GRAMMAR_REFERRER> found;
    } query;
    RC_CHECK(CollectTargets(target, &query.targets));
    // Links from inside the target do not count.
    RC rc = GrammarForEachLink(
        grammar,
        [](void *userData, const GRAMMAR_LINK *link) {
            Query *query = static_cast<Query *>(userData);
            const ReferenceTargets &targets = query->targets;
            // Two tests in one: a link that starts inside the target is dropped, and so is one
            // that leads to neither a collected structure nor a collected element.
            if (targets.elements.count(link->from) ||
                !(targets.structures.count(link->structure) || targets.elements.count(link->element)))
                return RC_SUCCESS;
            // The exception is turned into a return code inside the callback, so it does not pass
            // through the walk; the code then stops the walk.
            try {
                query->found.push_back({link->from, link->kind});
            } catch (const std::bad_alloc &) {
                RC_CHECK(RC_OUT_OF_MEMORY);
            }
            return RC_SUCCESS;
        },
        &query);
    RC_CHECK(rc);
    std::vector<GRAMMAR_REFERRER> &found = query.found;
    // The output array is set up only now, after the walk has succeeded, so the earlier error
    // returns have nothing in it to release.
    RC_CHECK(DynamicArrayInit(out, sizeof(GRAMMAR_REFERRER)));
    rc = DynamicArrayEnsure(out, found.size());
    if (rc != RC_SUCCESS) {
        DynamicArrayRelease(out);
        RC_FAIL(rc);
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!found.empty()) memcpy(out->data, found.data(), found.size() * sizeof(GRAMMAR_REFERRER));
    out->count = found.size();
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- IDs and changes

RC GrammarCreateUniqueID(HGRAMMAR grammar, UNIQUE_ID *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    if (grammar->manager) {
        RC_CHECK(GrammarManagerCreateUniqueID(grammar->manager, out));
        return RC_SUCCESS;
    }
    *out = ++grammar->lastId;
    return RC_SUCCESS;
}

RC GrammarAddChangeCallback(HGRAMMAR grammar, FNGRAMMARCHANGE callback, void *userData)
{
    if (!grammar || !callback) RC_FAIL(RC_INVALID_PARAMETER);
    try {
        grammar->callbacks.push_back({callback, userData});
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Both the function and its user data must match. One registration is removed per call, so a pair
// that was added twice needs two calls; a pair that is not registered is no error.
RC GrammarRemoveChangeCallback(HGRAMMAR grammar, FNGRAMMARCHANGE callback, void *userData)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    for (size_t i = 0; i < grammar->callbacks.size(); i++) {
        if (grammar->callbacks[i].callback == callback && grammar->callbacks[i].userData == userData) {
            grammar->callbacks.erase(grammar->callbacks.begin() + (long)i);
            break;
        }
    }
    return RC_SUCCESS;
}

// Calls nest per thread, and the outermost one starts with an empty summary. That also discards
// what a failed delivery left pending in the entry. Each call needs its
// GrammarEnableChangeCallback on the same thread.
RC GrammarDisableChangeCallback(HGRAMMAR grammar)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    Suspension *suspension = SuspensionOf(grammar);
    if (!suspension) {
        try {
            suspensions.push_back({grammar, 0, false, GRAMMAR_CHANGE_NONE, 0});
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        suspension = &suspensions.back();
    }
    if (suspension->depth++ == 0) {
        suspension->hasPending = false;
        suspension->pendingChange = GRAMMAR_CHANGE_NONE;
        suspension->pendingFlags = 0;
    }
    return RC_SUCCESS;
}

// Only the call that brings the depth to 0 has an effect: after two disables the first enable just
// counts down and the second delivers. With deliver false, what was recorded is dropped. The
// deliver argument of inner calls is not looked at.
RC GrammarEnableChangeCallback(HGRAMMAR grammar, bool deliver)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    Suspension *suspension = SuspensionOf(grammar);
    if (!suspension || suspension->depth < 1) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Change callback more often enabled than disabled");
        return RC_SUCCESS;
    }
    // Lowered before the delivery, because the notifications below would otherwise find the
    // suspension still active and record the summary again instead of sending it.
    if (--suspension->depth > 0) return RC_SUCCESS;
    if (deliver && suspension->hasPending) {
        // A failure keeps the summary pending. The entry may move while the
        // callbacks run: its values are read first.
        const GRAMMAR_CHANGE change = suspension->pendingChange;
        const KORFLAGS flags = suspension->pendingFlags;
        // Listeners get the usual pair even for a summary, though the changes were made long
        // before the first half. An error returns before EndSuspension, which is what keeps the
        // entry.
        RC_CHECK(GrammarNotifyChangeBefore(grammar, change, flags));
        RC_CHECK(GrammarNotifyChangeAfter(grammar, change, flags, nullptr));
    }
    EndSuspension(grammar);
    return RC_SUCCESS;
}

RC GrammarQueryChangeCallbackEnabled(HGRAMMAR grammar, bool *out)
{
    if (!grammar || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !Suspended(grammar);
    return RC_SUCCESS;
}

RC GrammarSetChangeMask(HGRAMMAR grammar, KORFLAGS mask)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    grammar->mask = mask;
    return RC_SUCCESS;
}

// Calls the callbacks in the order of registration and stops at the first error, so later ones do
// not hear of the change. For an announcement before a change, that error also makes the caller
// give up the change.
static RC Deliver(HGRAMMAR grammar, bool before, GRAMMAR_CHANGE change, KORFLAGS flags,
                  struct _STRUCTURE_ELEMENT *element)
{
    if (EnvInForkedCopy()) return RC_SUCCESS;
    // The count is read before each call: a callback may register another.
    for (size_t i = 0; i < grammar->callbacks.size(); i++) {
        // Bits set in the mask are cleared: flags 3 with mask 2 reach the callback as 1. The call
        // takes place even if no flag is left.
        GRAMMAR_CHANGE_DATA data = {before, change, flags & ~grammar->mask, element};
        // Copied out because a callback that registers another can make the vector move its
        // storage, which would leave a reference into it dangling.
        ChangeCallback entry = grammar->callbacks[i];
        RC rc = entry.callback(grammar, &data, entry.userData);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// While suspended, this half is dropped without a trace; the recording is done by
// GrammarNotifyChangeAfter, so a change that is announced but not carried out does not enter the
// summary.
RC GrammarNotifyChangeBefore(HGRAMMAR grammar, GRAMMAR_CHANGE change, KORFLAGS flags)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    if (Suspended(grammar)) return RC_SUCCESS;
    return Deliver(grammar, true, change, flags, nullptr);
}

RC GrammarNotifyChangeAfter(HGRAMMAR grammar, GRAMMAR_CHANGE change, KORFLAGS flags,
                            struct _STRUCTURE_ELEMENT *element)
{
    if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
    Suspension *suspension = SuspensionOf(grammar);
    if (!suspension || suspension->depth == 0) return Deliver(grammar, false, change, flags, element);
    // After a name change, a change of code 0 leaves the name code in place, while an author
    // change replaces it. The flags add up regardless: 0, then 2, then 1 gives 3. The element is
    // not kept, so a summary is delivered with a null element.
    if (change != GRAMMAR_CHANGE_NONE || !suspension->hasPending) suspension->pendingChange = change;
    suspension->pendingFlags |= flags;
    suspension->hasPending = true;
    return RC_SUCCESS;
}

RC GrammarNotifyElementChanged(HGRAMMAR grammar, struct _STRUCTURE_ELEMENT *element)
{
    // Sends just the second half, with no announcement beforehand, so a callback cannot prevent an
    // element change through this call.
    return GrammarNotifyChangeAfter(grammar, GRAMMAR_CHANGE_ELEMENT, 0, element);
}

// Set on a script by GrammarAddScript. One report from the script becomes a before and after pair,
// so listeners see the same pattern as for changes of the grammar's own. Element and data type
// scripts carry flag 1.
RC GrammarScriptChanged(void *userData, HSCRIPT script)
{
    HGRAMMAR grammar = (HGRAMMAR)userData;
    if (!grammar || !script) RC_FAIL(RC_INVALID_PARAMETER);
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    RC_CHECK(ScriptQueryType(script, &type));
    KORFLAGS flags = (type == SCRIPT_TYPE_ELEMENT || type == SCRIPT_TYPE_DATA_TYPE) ? 1 : 0;
    RC_CHECK(GrammarNotifyChangeBefore(grammar, GRAMMAR_CHANGE_SCRIPT, flags));
    RC_CHECK(GrammarNotifyChangeAfter(grammar, GRAMMAR_CHANGE_SCRIPT, flags, nullptr));
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- copy

static RC CopyGrammarInto(HGRAMMAR copy, HGRAMMAR source)
{
    RC_CHECK(GrammarSetAuthor(copy, source->author));
    RC_CHECK(GrammarSetEmail(copy, source->email));
    RC_CHECK(GrammarSetComplete(copy, source->complete));
    RC_CHECK(GrammarSetLog(copy, source->log));
    RC_CHECK(GrammarSetDescription(copy, source->description));
    RC_CHECK(GrammarSetName(copy, source->name));
    RC_CHECK(GrammarSetFileExtension(copy, source->fileExtension));
    RC_CHECK(GrammarSetUTI(copy, source->uti));
    int32 count = 0;
    RC_CHECK(StructureQueryElementCount(source->root, &count));
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE node = nullptr, nodeCopy = nullptr;
        RC_CHECK(GrammarQueryNodeByIndex(source, i, &node));
        RC_CHECK(StructureCopy(&nodeCopy, node, "Copy in Grammar copy", copy));
        RC rc = GrammarAddNode(copy, nodeCopy);
        // The start is matched by identity while copying, since the copy needs its own structure
        // there and not the one of the source.
        if (rc == RC_SUCCESS && node == source->start) rc = GrammarSetStartNode(copy, nodeCopy);
        // Drops the reference from StructureCopy on success and failure alike; what stays in the
        // copy is held by its list and, for the start, by the start field.
        if (StructureDestroy(nodeCopy, copy) != RC_SUCCESS) REPORT_DESTROY("nodeCopy", "StructureDestroy");
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC GrammarCopy(HGRAMMAR *out, HGRAMMAR source)
{
    if (!out || !source) RC_FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR copy = nullptr;
    // The copy gets the same flags and manager, so it registers with that manager as a grammar of
    // its own and draws new IDs for its scripts there.
    RC_CHECK(GrammarCreate(&copy, source->manager, source->flags, "Grammar Copy"));
    RC rc = CopyGrammarInto(copy, source);
    if (rc != RC_SUCCESS) {
        // No partial copy is handed out.
        GrammarDestroy(copy, nullptr);
        RC_FAIL(rc);
    }
    *out = copy;
    return RC_SUCCESS;
}
