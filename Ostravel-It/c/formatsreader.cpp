/*
 * Turns an XML list of file formats into an in-memory catalogue and answers lookups on it. Three
 * read functions each make a libxml2 reader and pass it to ReadCatalogue, which hands node after
 * node to HandleNode. A start step creates an entry in the ReadContext and reads its attributes;
 * the end step moves the entry into the open record, and the end of a format moves that record
 * into the catalogue. Ownership runs downwards from catalogue to records, entries and strings, and
 * the query functions lend pointers without adding references.
 */
#include "formatsreader.h"

#include <string.h>

#include <libxml/xmlreader.h>

#include <vector>

#include "array.h"
#include "gioxml.h"
#include "sem.h"
#include "strtok.h"
#include "trace.h"
#include "xmlutil.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/formatsreader";

// Owns one reference to each text; a text stays null when the element lacks the attribute, so
// readers of a name must expect null.
struct _FORMAT_NAME {
    HSTRING longName;
    HSTRING shortName;
};

// The extensions are kept as single tokens, not as the attribute's whole text, so that a lookup
// can compare them one by one.
struct _FORMAT_TYPE {
    HSTRING uti;
    HSTRING mimeType;
    DYNAMIC_ARRAY32 extensions;  // HSTRING
};

struct _FORMAT_GRAMMAR {
    HSTRING url;
    HSTRING appLink;
};

// One "specification" entry of a format in the catalogue: two texts that
// nothing fills or reads yet.
struct FORMAT_SPECIFICATION {
    HSTRING first;
    HSTRING second;
};

struct FORMAT_DESCRIPTION {
    HSTRING text;
};

// Owns the entries in its lists. The lists hold pointers, so growing an array does not move an
// entry: a pointer lent by a query function stays good until the record is destroyed.
struct _FORMAT_RECORD {
    DYNAMIC_ARRAY32 names;           // FORMAT_NAME *
    DYNAMIC_ARRAY32 types;           // FORMAT_TYPE *
    DYNAMIC_ARRAY32 grammars;        // FORMAT_GRAMMAR *
    DYNAMIC_ARRAY32 specifications;  // FORMAT_SPECIFICATION *
    DYNAMIC_ARRAY32 descriptions;    // FORMAT_DESCRIPTION *
};

// Records stand in the order in which their elements ended. That order decides lookups, since the
// first matching record wins.
struct _FORMATSREADER {
    DYNAMIC_ARRAY32 records;  // FORMAT_RECORD *
};

// Growable pointer lists: room for one entry first, then 257 more when full.
static RC ListAppend(DYNAMIC_ARRAY32 *list, void *item)
{
    // On failure the count is unchanged and the item still belongs to the caller, who has to
    // release it.
    if (list->count == list->capacity) {
        RC rc = DynamicArrayEnsure32(list, list->count + 1);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    ((void **)list->data)[list->count++] = item;
    return RC_SUCCESS;
}

// Does not check the index: callers keep it within 0 to count - 1. Elements are read as plain
// pointers, so a list used with it must have been initialised with a pointer-sized element.
static void *ListItem(const DYNAMIC_ARRAY32 *list, int index)
{
    return ((void **)list->data)[index];
}

// A failed destroy is reported and otherwise ignored, so that the callers go on to release the
// remaining parts of an entry. The second argument serves only that report.
static void ReleaseString(HSTRING string, const char *what)
{
    if (string && StringDestroy(string) != RC_SUCCESS) REPORT_DESTROY(what, "StringDestroy");
}

static void ReleaseSpecification(FORMAT_SPECIFICATION *specification)
{
    if (!specification) return;
    ReleaseString(specification->first, "specification->first");
    ReleaseString(specification->second, "specification->second");
    MemoryFree(specification);
}

static void ReleaseDescription(FORMAT_DESCRIPTION *description)
{
    if (!description) return;
    ReleaseString(description->text, "description->text");
    MemoryFree(description);
}

// ---- entries ----

RC FormatNameCreate(FORMAT_NAME **out)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Zeroed memory makes both texts null, so the name can be destroyed at any stage of being
    // filled.
    FORMAT_NAME *name = (FORMAT_NAME *)MemoryAllocZeroed(sizeof(FORMAT_NAME));
    if (!name) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    *out = name;
    return RC_SUCCESS;
}

RC FormatNameDestroy(FORMAT_NAME *name)
{
    // Null counts as success, which lets error paths and the ReadContext destructor call this
    // without a test.
    if (!name) return RC_SUCCESS;
    ReleaseString(name->longName, "name->longName");
    ReleaseString(name->shortName, "name->shortName");
    MemoryFree(name);
    return RC_SUCCESS;
}

// Replaces an owned text by a new reference to value; a null value clears the slot. The caller
// keeps its own reference.
static RC SetString(HSTRING *slot, HSTRING value)
{
    HSTRING reference = nullptr;
    if (value) {
        // Taken before the old text is released: setting the string that the slot already holds
        // cannot drop its last reference first, and a failure here leaves the slot as it was.
        RC rc = StringCreateReference(&reference, value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    ReleaseString(*slot, "previous string");
    *slot = reference;
    return RC_SUCCESS;
}

RC FormatNameSetLongName(FORMAT_NAME *name, HSTRING longName)
{
    if (!name) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    return SetString(&name->longName, longName);
}

// Lends the text without a reference: it is good until the name is destroyed or its long name is
// set again, and the caller must not destroy it. It may be null.
RC FormatNameQueryLongName(FORMAT_NAME *name, HSTRING *longName)
{
    if (!name || !longName) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *longName = name->longName;
    return RC_SUCCESS;
}

RC FormatNameQueryShortName(FORMAT_NAME *name, HSTRING *shortName)
{
    if (!name || !shortName) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *shortName = name->shortName;
    return RC_SUCCESS;
}

RC FormatTypeCreate(FORMAT_TYPE **out)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    FORMAT_TYPE *type = (FORMAT_TYPE *)MemoryAllocZeroed(sizeof(FORMAT_TYPE));
    if (!type) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // The array has to know its element size before ListAppend can grow it; FormatTypeDestroy also
    // relies on it being initialised.
    DynamicArrayInit32(&type->extensions, sizeof(HSTRING));
    *out = type;
    return RC_SUCCESS;
}

RC FormatTypeDestroy(FORMAT_TYPE *type)
{
    if (!type) return RC_SUCCESS;
    ReleaseString(type->uti, "type->uti");
    ReleaseString(type->mimeType, "type->mimeType");
    // The strings go before the array, because the array holds the pointers to them.
    for (int i = 0; i < type->extensions.count; i++)
        ReleaseString((HSTRING)ListItem(&type->extensions, i), "type extension");
    DynamicArrayRelease32(&type->extensions);
    MemoryFree(type);
    return RC_SUCCESS;
}

RC FormatTypeSetUTI(FORMAT_TYPE *type, HSTRING uti)
{
    if (!type) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    return SetString(&type->uti, uti);
}

// Splits the text at the delimiters blank and comma and appends a copy of each token. Calls add
// up: extensions already in the type are kept. When a step fails, the tokens appended before it
// stay in the type and the error is returned.
RC FormatTypeAddExtensions(FORMAT_TYPE *type, HSTRING extensions)
{
    if (!type || !extensions) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSTRTOK tokenizer = nullptr;
    RC rc = StrTokCreate(&tokenizer, extensions, " ,");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    for (;;) {
        HSTRING token = nullptr;
        rc = StrTokQueryNextToken(tokenizer, &token);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); break; }
        // A null token with a success code marks the end of the text, so the loop leaves with rc
        // still RC_SUCCESS.
        if (!token) break;
        HSTRING copy = nullptr;
        // The type needs a string of its own, as FormatTypeDestroy destroys each extension and the
        // tokenizer is destroyed below.
        rc = StringCreateCopy(&copy, token);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); break; }
        rc = ListAppend(&type->extensions, copy);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            // ListAppend did not take the copy, so it is released here; no list refers to it.
            ReleaseString(copy, "extension copy");
            break;
        }
    }
    // Reached on success and on failure alike, since the loop is left by break and not by return.
    // A failure to destroy is reported but does not change the result.
    if (StrTokDestroy(tokenizer) != RC_SUCCESS) REPORT_DESTROY("tokenizer", "StrTokDestroy");
    return rc;
}

RC FormatGrammarCreate(FORMAT_GRAMMAR **out)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    FORMAT_GRAMMAR *grammar = (FORMAT_GRAMMAR *)MemoryAllocZeroed(sizeof(FORMAT_GRAMMAR));
    if (!grammar) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    *out = grammar;
    return RC_SUCCESS;
}

RC FormatGrammarDestroy(FORMAT_GRAMMAR *grammar)
{
    if (!grammar) return RC_SUCCESS;
    ReleaseString(grammar->url, "grammar->url");
    ReleaseString(grammar->appLink, "grammar->appLink");
    MemoryFree(grammar);
    return RC_SUCCESS;
}

RC FormatGrammarSetURL(FORMAT_GRAMMAR *grammar, HSTRING url)
{
    if (!grammar) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    return SetString(&grammar->url, url);
}

// The URL is lent as in FormatNameQueryLongName and is null when the grammar has none.
RC FormatGrammarQueryURL(FORMAT_GRAMMAR *grammar, HSTRING *url)
{
    if (!grammar || !url) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *url = grammar->url;
    return RC_SUCCESS;
}

// ---- records ----

RC FormatCreate(FORMAT_RECORD **out)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    FORMAT_RECORD *record = (FORMAT_RECORD *)MemoryAllocZeroed(sizeof(FORMAT_RECORD));
    if (!record) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // All five lists are initialised before the record is handed out, because FormatDestroy walks
    // and releases each of them, even in a record that never received an entry.
    DynamicArrayInit32(&record->names, sizeof(void *));
    DynamicArrayInit32(&record->types, sizeof(void *));
    DynamicArrayInit32(&record->grammars, sizeof(void *));
    DynamicArrayInit32(&record->specifications, sizeof(void *));
    DynamicArrayInit32(&record->descriptions, sizeof(void *));
    *out = record;
    return RC_SUCCESS;
}

RC FormatDestroy(FORMAT_RECORD *record)
{
    if (!record) return RC_SUCCESS;
    // Entries are destroyed before the arrays below are released, since ListItem reads the
    // pointers from the array's memory.
    for (int i = 0; i < record->names.count; i++) FormatNameDestroy((FORMAT_NAME *)ListItem(&record->names, i));
    for (int i = 0; i < record->types.count; i++) FormatTypeDestroy((FORMAT_TYPE *)ListItem(&record->types, i));
    for (int i = 0; i < record->grammars.count; i++)
        FormatGrammarDestroy((FORMAT_GRAMMAR *)ListItem(&record->grammars, i));
    for (int i = 0; i < record->specifications.count; i++)
        ReleaseSpecification((FORMAT_SPECIFICATION *)ListItem(&record->specifications, i));
    for (int i = 0; i < record->descriptions.count; i++)
        ReleaseDescription((FORMAT_DESCRIPTION *)ListItem(&record->descriptions, i));
    DynamicArrayRelease32(&record->names);
    DynamicArrayRelease32(&record->types);
    DynamicArrayRelease32(&record->grammars);
    DynamicArrayRelease32(&record->specifications);
    DynamicArrayRelease32(&record->descriptions);
    MemoryFree(record);
    return RC_SUCCESS;
}

// Takes over name whatever the outcome: it joins the record or is destroyed, also when record is
// null. The caller must not use or destroy it after a failure.
RC FormatAddName(FORMAT_RECORD *record, FORMAT_NAME *name)
{
    if (!record || !name) {
        FormatNameDestroy(name);
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc = ListAppend(&record->names, name);
    // ListAppend leaves a refused item with its caller, so the promise to take over the name is
    // kept here.
    if (rc != RC_SUCCESS) { FormatNameDestroy(name); REPORT_RC(rc); }
    return rc;
}

// Takes over type on the same terms as FormatAddName, which lets Finish treat the add functions
// alike.
RC FormatAddType(FORMAT_RECORD *record, FORMAT_TYPE *type)
{
    if (!record || !type) {
        FormatTypeDestroy(type);
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc = ListAppend(&record->types, type);
    if (rc != RC_SUCCESS) { FormatTypeDestroy(type); REPORT_RC(rc); }
    return rc;
}

RC FormatAddGrammar(FORMAT_RECORD *record, FORMAT_GRAMMAR *grammar)
{
    if (!record || !grammar) {
        FormatGrammarDestroy(grammar);
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc = ListAppend(&record->grammars, grammar);
    if (rc != RC_SUCCESS) { FormatGrammarDestroy(grammar); REPORT_RC(rc); }
    return rc;
}

RC FormatQueryNameCount(FORMAT_RECORD *record, int *count)
{
    if (!record || !count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *count = record->names.count;
    return RC_SUCCESS;
}

RC FormatQueryGrammarCount(FORMAT_RECORD *record, int *count)
{
    if (!record || !count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *count = record->grammars.count;
    return RC_SUCCESS;
}

// Lends the entry; the record goes on owning it. Valid indices run from 0 to the count less one,
// so in a record without names even index 0 gives RC_OUT_OF_RANGE.
RC FormatQueryNameByIndex(FORMAT_RECORD *record, int index, FORMAT_NAME **name)
{
    if (!record || !name) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (index < 0 || index >= record->names.count) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    *name = (FORMAT_NAME *)ListItem(&record->names, index);
    return RC_SUCCESS;
}

RC FormatQueryGrammarByIndex(FORMAT_RECORD *record, int index, FORMAT_GRAMMAR **grammar)
{
    if (!record || !grammar) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (index < 0 || index >= record->grammars.count) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    *grammar = (FORMAT_GRAMMAR *)ListItem(&record->grammars, index);
    return RC_SUCCESS;
}

// ---- catalogue ----

RC FormatsCreate(HFORMATSREADER *out)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HFORMATSREADER formats = (HFORMATSREADER)MemoryAllocZeroed(sizeof(struct _FORMATSREADER));
    if (!formats) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    DynamicArrayInit32(&formats->records, sizeof(void *));
    *out = formats;
    return RC_SUCCESS;
}

// Destroys the records with everything below them, so records, entries and texts lent by the query
// functions end here too.
RC FormatsDestroy(HFORMATSREADER formats)
{
    if (!formats) return RC_SUCCESS;
    for (int i = 0; i < formats->records.count; i++) FormatDestroy((FORMAT_RECORD *)ListItem(&formats->records, i));
    DynamicArrayRelease32(&formats->records);
    MemoryFree(formats);
    return RC_SUCCESS;
}

// Takes over record in every case, as the functions that add entries do with theirs. EndStep
// relies on it and gives up its own pointer before the call.
RC FormatsAddFormat(HFORMATSREADER formats, FORMAT_RECORD *record)
{
    if (!formats || !record) {
        FormatDestroy(record);
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc = ListAppend(&formats->records, record);
    if (rc != RC_SUCCESS) { FormatDestroy(record); REPORT_RC(rc); }
    return rc;
}

RC FormatsQueryFormatCount(HFORMATSREADER formats, int *count)
{
    if (!formats || !count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *count = formats->records.count;
    return RC_SUCCESS;
}

// The record is lent and lives as long as the catalogue; callers must not pass it to
// FormatDestroy.
RC FormatsQueryFormatByIndex(HFORMATSREADER formats, int index, FORMAT_RECORD **record)
{
    if (!formats || !record) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (index < 0 || index >= formats->records.count) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    *record = (FORMAT_RECORD *)ListItem(&formats->records, index);
    return RC_SUCCESS;
}

// Null equals only null, which keeps StringCompare from being called with a null text. A null
// search text therefore matches an entry whose text is missing.
static bool Same(HSTRING a, HSTRING b)
{
    if (!a || !b) return a == b;
    return StringCompare(a, b) == 0;
}

// The first record for which match says yes; null when none does.
template <typename Match>
static RC FindRecord(HFORMATSREADER formats, FORMAT_RECORD **out, Match match)
{
    // Finding nothing is no error: the result is RC_SUCCESS with a null record, so callers have to
    // test the record as well as the code.
    if (!formats || !out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *out = nullptr;
    for (int i = 0; i < formats->records.count; i++) {
        FORMAT_RECORD *record = (FORMAT_RECORD *)ListItem(&formats->records, i);
        if (match(record)) {
            *out = record;
            break;
        }
    }
    return RC_SUCCESS;
}

// Searches the extensions of every type of a record. The text is compared as given with the stored
// tokens; nothing here strips a leading dot, for example.
RC FormatsQueryFormatByExtension(HFORMATSREADER formats, HSTRING extension, FORMAT_RECORD **record)
{
    return FindRecord(formats, record, [extension](FORMAT_RECORD *candidate) {
        for (int t = 0; t < candidate->types.count; t++) {
            FORMAT_TYPE *type = (FORMAT_TYPE *)ListItem(&candidate->types, t);
            for (int e = 0; e < type->extensions.count; e++)
                if (Same((HSTRING)ListItem(&type->extensions, e), extension)) return true;
        }
        return false;
    });
}

// A record matches when any one of its name entries has the text as its long or its short name.
RC FormatsQueryFormatByName(HFORMATSREADER formats, HSTRING name, FORMAT_RECORD **record)
{
    return FindRecord(formats, record, [name](FORMAT_RECORD *candidate) {
        for (int n = 0; n < candidate->names.count; n++) {
            FORMAT_NAME *entry = (FORMAT_NAME *)ListItem(&candidate->names, n);
            if (Same(entry->longName, name) || Same(entry->shortName, name)) return true;
        }
        return false;
    });
}

// Looks at each type of a record, as one format may carry several types with a UTI of their own.
RC FormatsQueryFormatByUTI(HFORMATSREADER formats, HSTRING uti, FORMAT_RECORD **record)
{
    return FindRecord(formats, record, [uti](FORMAT_RECORD *candidate) {
        for (int t = 0; t < candidate->types.count; t++)
            if (Same(((FORMAT_TYPE *)ListItem(&candidate->types, t))->uti, uti)) return true;
        return false;
    });
}

RC FormatsQueryFormatByGrammarURL(HFORMATSREADER formats, HSTRING url, FORMAT_RECORD **record)
{
    return FindRecord(formats, record, [url](FORMAT_RECORD *candidate) {
        for (int g = 0; g < candidate->grammars.count; g++)
            if (Same(((FORMAT_GRAMMAR *)ListItem(&candidate->grammars, g))->url, url)) return true;
        return false;
    });
}

// ---- reading ----

namespace {

// The kinds up to KIND_DESCRIPTION double as indices into ElementNames, so both must keep the same
// order. KIND_NESTED_FORMAT has no name there and must stay behind the named kinds; LookUp never
// gives it.
enum ElementKind {
    KIND_FORMATS,
    KIND_FORMAT,
    KIND_NAME,
    KIND_TYPE,
    KIND_SPECIFICATION,
    KIND_GRAMMAR,
    KIND_DESCRIPTION,
    KIND_NESTED_FORMAT,  // a "format" inside an open one: no record of its own
};

const char *const ElementNames[] = {"formats", "format", "name", "type", "specification", "grammar", "description"};

// State of one reading. Each entry pointer is a slot for the element being built: the start step
// fills it and the end step empties it, so at most one entry of a kind is under construction at a
// time.
struct ReadContext {
    // Not owned: the read function that made the reader frees it after ReadCatalogue returns.
    xmlTextReaderPtr reader = nullptr;
    HLOGSRC source = nullptr;
    // Not released by the destructor, because it is normally handed to the caller; each path of
    // ReadCatalogue that does not hand it out has to destroy it.
    HFORMATSREADER formats = nullptr;
    // Holds the kinds given by StartStep, not the looked-up ones, so that an end tag can tell a
    // nested format from the one that owns the record. Unknown elements are not pushed.
    std::vector<int> open;  // kinds of the known elements that are open
    FORMAT_RECORD *record = nullptr;
    FORMAT_NAME *name = nullptr;
    FORMAT_TYPE *type = nullptr;
    FORMAT_SPECIFICATION *specification = nullptr;
    FORMAT_GRAMMAR *grammar = nullptr;
    FORMAT_DESCRIPTION *description = nullptr;
    // Text read inside a description, waiting for the end step to move it into the entry.
    HSTRING pendingText = nullptr;

    ~ReadContext()
    {
        // The slots still hold something mainly when reading stopped half-way, for example inside
        // an open format. Slots already handed on are null, and the release functions accept null.
        FormatDestroy(record);
        FormatNameDestroy(name);
        FormatTypeDestroy(type);
        ReleaseSpecification(specification);
        FormatGrammarDestroy(grammar);
        ReleaseDescription(description);
        ReleaseString(pendingText, "pending description");
        if (source && LogSrcDestroy(source) != RC_SUCCESS) REPORT_DESTROY("log source", "LogSrcDestroy");
    }
};

// Gives the ElementKind of a name, or -1 for a null or unknown one. The comparison is exact and
// case-sensitive.
int LookUp(const char *name)
{
    for (int i = 0; i < (int)(sizeof(ElementNames) / sizeof(ElementNames[0])); i++)
        if (name && strcmp(name, ElementNames[i]) == 0) return i;
    return -1;
}

// Line in value1, column in value2: where the parser stands now, which may lie beyond the start of
// the node being handled.
LOG_POS ParserPosition(xmlTextReaderPtr reader)
{
    LOG_POS position = {};
    position.value1 = xmlTextReaderGetParserLineNumber(reader);
    position.value2 = xmlTextReaderGetParserColumnNumber(reader);
    return position;
}

LOG_SEVERITY SeverityOf(xmlErrorLevel level)
{
    switch (level) {
    case XML_ERR_WARNING: return SEVERITY_WARNING;
    case XML_ERR_ERROR: return SEVERITY_ERROR;
    case XML_ERR_FATAL: return SEVERITY_FATAL;
    // Levels without a case of their own, such as XML_ERR_NONE, are logged as information.
    default: return SEVERITY_INFO;
    }
}

// Called by libxml2 from within xmlTextReaderRead. It only logs; the failure itself reaches
// ReadCatalogue as a negative step.
void StructuredError(void *data, xmlErrorPtr error)
{
    ReadContext *context = (ReadContext *)data;
    if (!context || !error || !context->source) return;
    LOG_POS position = ParserPosition(context->reader);
    // The message goes in as an argument of "%s", so that a percent sign quoted from the document
    // is not taken for a format directive.
    LogSrcMessage(context->source, 0, &position, "FRM", 2000, SeverityOf(error->level), "%s",
                  error->message ? error->message : "");
}

// An entry whose record is missing (it stood outside every "format") is
// dropped; otherwise it joins the record. Either way the slot is emptied.
template <typename Entry, typename Add, typename Release>
RC Finish(ReadContext &context, Entry *&slot, Add add, Release release)
{
    Entry *entry = slot;
    // Emptied before the entry is passed on: the add function may destroy the entry, and the
    // ReadContext destructor would otherwise destroy it a second time.
    slot = nullptr;
    // An empty slot is normal: of two nested elements of one name, the outer entry was already
    // finished when the inner one started.
    if (!entry) return RC_SUCCESS;
    if (!context.record) {
        TraceInfo(NULL, TRACE_MODULE, __LINE__, "Catalogue entry outside of a format dropped");
        release(entry);
        return RC_SUCCESS;
    }
    // The add function has destroyed the entry if it failed, so nothing is released here.
    RC rc = add(context.record, entry);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Releases the entry on failure, as Finish expects of the function it is given.
RC AddSpecification(FORMAT_RECORD *record, FORMAT_SPECIFICATION *entry)
{
    RC rc = ListAppend(&record->specifications, entry);
    if (rc != RC_SUCCESS) ReleaseSpecification(entry);
    return rc;
}

RC AddDescription(FORMAT_RECORD *record, FORMAT_DESCRIPTION *entry)
{
    RC rc = ListAppend(&record->descriptions, entry);
    if (rc != RC_SUCCESS) ReleaseDescription(entry);
    return rc;
}

// Completes the element of the given kind. Also called by StartStep to finish an entry that is
// still open, and by HandleNode for empty elements. Kinds without an entry, KIND_FORMATS and
// KIND_NESTED_FORMAT, do nothing.
RC EndStep(ReadContext &context, int kind)
{
    switch (kind) {
    case KIND_FORMAT: {
        FORMAT_RECORD *record = context.record;
        // The pointer is cleared first because FormatsAddFormat takes over the record even when it
        // fails. It also lets the next format element open a record of its own.
        context.record = nullptr;
        RC rc = FormatsAddFormat(context.formats, record);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        return rc;
    }
    case KIND_NAME: return Finish(context, context.name, FormatAddName, FormatNameDestroy);
    case KIND_TYPE: return Finish(context, context.type, FormatAddType, FormatTypeDestroy);
    case KIND_SPECIFICATION:
        return Finish(context, context.specification, AddSpecification, ReleaseSpecification);
    case KIND_GRAMMAR: return Finish(context, context.grammar, FormatAddGrammar, FormatGrammarDestroy);
    case KIND_DESCRIPTION:
        if (context.description) {
            // The text changes owner from the context to the description, so the context's pointer
            // is cleared below to keep it from being released twice.
            context.description->text = context.pendingText;
            context.pendingText = nullptr;
        }
        return Finish(context, context.description, AddDescription, ReleaseDescription);
    default: return RC_SUCCESS;
    }
}

// Puts the attribute's text into the slot, which then owns it. A missing attribute is no error and
// leaves the slot unchanged.
RC ReadAttribute(ReadContext &context, const char *name, HSTRING *slot)
{
    HSTRING text = nullptr;
    RC rc = XmlReaderQueryAttributeString(context.reader, nullptr, name, &text, nullptr);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (text) {
        ReleaseString(*slot, "attribute");
        *slot = text;
    }
    return RC_SUCCESS;
}

// Runs the start step of a known element and gives the kind to push. An
// entry of the same kind that is still open (an element nested in one of
// its own name) is finished first so that nothing is lost or leaked.
RC StartStep(ReadContext &context, int kind, int *pushed)
{
    RC rc = RC_SUCCESS;
    *pushed = kind;
    switch (kind) {
    case KIND_FORMAT:
        // A record is already open, so this element gets the nested kind. Entries inside it join
        // the outer record, and its end will not close that record.
        if (context.record) {
            *pushed = KIND_NESTED_FORMAT;
            return RC_SUCCESS;
        }
        return FormatCreate(&context.record);
    case KIND_NAME:
        // With a name inside a name, this adds the outer one to the record, the inner one takes
        // the slot and is added at its own end, and the outer end tag then finds the slot empty.
        // Two names result.
        if ((rc = EndStep(context, KIND_NAME)) != RC_SUCCESS) return rc;
        if ((rc = FormatNameCreate(&context.name)) != RC_SUCCESS) return rc;
        // If reading an attribute fails, the half-filled name stays in its slot and the
        // ReadContext destructor releases it.
        if ((rc = ReadAttribute(context, "long", &context.name->longName)) != RC_SUCCESS) return rc;
        return ReadAttribute(context, "short", &context.name->shortName);
    case KIND_TYPE: {
        if ((rc = EndStep(context, KIND_TYPE)) != RC_SUCCESS) return rc;
        if ((rc = FormatTypeCreate(&context.type)) != RC_SUCCESS) return rc;
        if ((rc = ReadAttribute(context, "uti", &context.type->uti)) != RC_SUCCESS) return rc;
        if ((rc = ReadAttribute(context, "mimetype", &context.type->mimeType)) != RC_SUCCESS) return rc;
        // Held only for the split: the type stores copies of the tokens, so this text is released
        // whether or not the split succeeds.
        HSTRING extensions = nullptr;
        if ((rc = ReadAttribute(context, "extension", &extensions)) != RC_SUCCESS) return rc;
        if (extensions) {
            rc = FormatTypeAddExtensions(context.type, extensions);
            ReleaseString(extensions, "extensions");
        }
        return rc;
    }
    case KIND_SPECIFICATION:
        if ((rc = EndStep(context, KIND_SPECIFICATION)) != RC_SUCCESS) return rc;
        context.specification = (FORMAT_SPECIFICATION *)MemoryAllocZeroed(sizeof(FORMAT_SPECIFICATION));
        if (!context.specification) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
        return RC_SUCCESS;
    case KIND_GRAMMAR:
        if ((rc = EndStep(context, KIND_GRAMMAR)) != RC_SUCCESS) return rc;
        if ((rc = FormatGrammarCreate(&context.grammar)) != RC_SUCCESS) return rc;
        if ((rc = ReadAttribute(context, "url", &context.grammar->url)) != RC_SUCCESS) return rc;
        return ReadAttribute(context, "applink", &context.grammar->appLink);
    case KIND_DESCRIPTION:
        // Finishing the open description also hands it the pending text, so that the text does not
        // pass to the new one.
        if ((rc = EndStep(context, KIND_DESCRIPTION)) != RC_SUCCESS) return rc;
        context.description = (FORMAT_DESCRIPTION *)MemoryAllocZeroed(sizeof(FORMAT_DESCRIPTION));
        if (!context.description) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
        return RC_SUCCESS;
    default:
        return RC_SUCCESS;
    }
}

// Handles the node on which the reader stands. Any result but RC_SUCCESS ends the reading; unknown
// elements and unexpected node types are only traced and skipped.
RC HandleNode(ReadContext &context)
{
    xmlTextReaderPtr reader = context.reader;
    int type = xmlTextReaderNodeType(reader);
    const char *name = (const char *)xmlTextReaderConstName(reader);
    switch (type) {
    case XML_READER_TYPE_ELEMENT: {
        int kind = LookUp(name);
        // Only the tag is skipped, not the content: known elements inside an unknown one are still
        // processed, as if they stood directly in its parent.
        if (kind < 0) {
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Element '%s' start not processed", name ? name : "");
            return RC_SUCCESS;
        }
        if (kind == KIND_FORMATS)
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Element '%s' start not processed", name);
        int pushed = kind;
        RC rc = StartStep(context, kind, &pushed);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        // libxml2 reports no end node for an empty element such as a name with attributes only, so
        // its end step runs at once and it never enters the stack.
        if (xmlTextReaderIsEmptyElement(reader) > 0) {
            rc = EndStep(context, pushed);
            if (rc != RC_SUCCESS) REPORT_RC(rc);
            return rc;
        }
        context.open.push_back(pushed);
        return RC_SUCCESS;
    }
    case XML_READER_TYPE_TEXT: {
        // Text while no known element is open means that the elements around it are all unknown,
        // so the document is not taken for a catalogue and reading stops.
        if (context.open.empty()) {
            LOG_POS position = ParserPosition(reader);
            if (context.source)
                LogSrcMessage(context.source, 0, &position, "FRM", 2000, SEVERITY_ERROR,
                              "Invalid format of formats.xml file");
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid format of formats.xml file");
            return RC_INVALID_FORMAT;
        }
        // Only the innermost known element counts. Text in the other elements carries no data and
        // is ignored.
        if (context.open.back() != KIND_DESCRIPTION) return RC_SUCCESS;
        // libxml2 delivers every text as UTF-8, whatever the document's encoding.
        HSTRING text = nullptr;
        RC rc = StringCreateFromUtf8String(&text, nullptr, (const char *)xmlTextReaderConstValue(reader));
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        // A later text node replaces an earlier one of the same description; the earlier string is
        // released here.
        ReleaseString(context.pendingText, "pending description");
        context.pendingText = text;
        return RC_SUCCESS;
    }
    case XML_READER_TYPE_DOCUMENT_TYPE:
        if (XmlReaderDeclaresEntities(reader)) {
            // Refused before any reference to them is read.
            LOG_POS position = ParserPosition(reader);
            if (context.source)
                LogSrcMessage(context.source, 0, &position, "FRM", 2000, SEVERITY_ERROR,
                              "Error in formats reading: Entity declarations are not allowed");
            REPORT_RC(RC_XML_READ);
            // This code, unlike RC_INVALID_FORMAT, makes ReadCatalogue destroy the catalogue
            // instead of handing it out.
            return RC_XML_READ;
        }
        return RC_SUCCESS;
    case XML_READER_TYPE_COMMENT:
    case XML_READER_TYPE_PROCESSING_INSTRUCTION:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        return RC_SUCCESS;
    case XML_READER_TYPE_END_ELEMENT: {
        int kind = LookUp(name);
        // The start of an unknown element pushed nothing, so its end must not pop: that would
        // close the known element around it too early.
        if (kind < 0 || context.open.empty()) {
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Element '%s' end not processed", name ? name : "");
            return RC_SUCCESS;
        }
        // The kind comes from the stack, since the name alone cannot tell a nested format from the
        // outer one.
        int openKind = context.open.back();
        context.open.pop_back();
        // For a format within a format the stack is formats, format, nested format. The inner end
        // only pops the nested kind; the outer end then adds the single record that collected the
        // entries of both.
        if (openKind == KIND_FORMATS || openKind == KIND_NESTED_FORMAT) {
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Element '%s' end not processed", name);
            return RC_SUCCESS;
        }
        RC rc = EndStep(context, openKind);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        return rc;
    }
    default:
        TraceInfo(NULL, TRACE_MODULE, __LINE__, "Unprocessed parsing event: '%d'", type);
        return RC_SUCCESS;
    }
}

// Reads the document to its end or to the first failure. The reader stays the caller's. The
// catalogue is destroyed when it could not be set up for reading or when the XML was refused;
// otherwise it goes to the caller.
RC ReadCatalogue(xmlTextReaderPtr reader, HLOG log, HFORMATSREADER *out)
{
    if (!reader) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    ReadContext context;
    context.reader = reader;
    RC rc = FormatsCreate(&context.formats);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = LogSrcCreate(&context.source);
    // A log is optional. Without one the source still exists, so messages can be sent to it all
    // the same.
    if (rc == RC_SUCCESS && log) rc = LogAttachSrc(log, context.source);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        FormatsDestroy(context.formats);
        return rc;
    }
    // The handler gets a pointer to the local context, so it must be taken off again before this
    // function returns.
    xmlTextReaderSetStructuredErrorHandler(reader, StructuredError, &context);
    int step = 1;
    try {
        // A step is 1 when a node was read, 0 at the end of the document and negative on an error.
        // When HandleNode fails the step is still 1, and rc tells the outcome.
        step = xmlTextReaderRead(reader);
        while (step == 1) {
            rc = HandleNode(context);
            if (rc != RC_SUCCESS) break;
            step = xmlTextReaderRead(reader);
        }
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
        REPORT_RC(rc);
    }
    // Also reached after an exception, as the catch does not return. The caller still uses the
    // reader to free it, when the context is gone.
    xmlTextReaderSetStructuredErrorHandler(reader, nullptr, nullptr);
    // A document libxml2 could not read, or refused, hands out no catalogue.
    if (rc == RC_XML_READ || (rc == RC_SUCCESS && step < 0)) {
        REPORT_RC(RC_XML_READ);
        FormatsDestroy(context.formats);
        return RC_XML_READ;
    }
    *out = context.formats;
    // rc may be a failure here, such as RC_INVALID_FORMAT or RC_OUT_OF_MEMORY: the caller then
    // gets the records completed so far and has to destroy that catalogue as well.
    return rc;
}

// Outside input: no network, no DTD loading, no entity expansion (and a
// document type that declares entities is refused).
const int ReaderOptions = XML_PARSE_NONET;

}  // namespace

// Reads from a stream through callbacks, so libxml2 pulls the data piece by piece while
// ReadCatalogue runs.
RC FormatsReadFromGio(HFORMATSREADER *out, HGIO input, void *, void *, HLOG log)
{
    if (!out || !input) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    xmlTextReaderPtr reader =
        xmlReaderForIO(GioXmlInputReadCallback, GioXmlInputCloseCallback, input, ".", nullptr, ReaderOptions);
    if (!reader) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "xmlReaderForIO: Error creating the xml reader");
        return RC_XML_READ;
    }
    RC rc = ReadCatalogue(reader, log, out);
    // Freed only after ReadCatalogue has returned, on success and failure alike; the catalogue
    // keeps nothing that belongs to the reader.
    xmlFreeTextReader(reader);
    return rc;
}

RC FormatsReadFromFile(HFORMATSREADER *out, const char *path, void *, void *, HLOG log)
{
    if (!out || !path) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // libxml2 opens the file itself, so a path that cannot be opened shows up as a null reader and
    // gives RC_XML_READ.
    xmlTextReaderPtr reader = xmlReaderForFile(path, nullptr, ReaderOptions);
    if (!reader) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__,
                   "testXmlwriterFilename: Error creating the xml reader for URI '%s'", path);
        return RC_XML_READ;
    }
    RC rc = ReadCatalogue(reader, log, out);
    xmlFreeTextReader(reader);
    return rc;
}

// The size is the length in bytes, so the buffer needs no terminating zero. It must stay unchanged
// until the call returns.
RC FormatsReadFromMemory(HFORMATSREADER *out, const char *buffer, int size, void *, void *, HLOG log)
{
    if (!out || !buffer || size < 0) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    xmlTextReaderPtr reader = xmlReaderForMemory(buffer, size, ".", nullptr, ReaderOptions);
    if (!reader) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "xmlReaderForMemory: Error creating the xml reader");
        return RC_XML_READ;
    }
    RC rc = ReadCatalogue(reader, log, out);
    xmlFreeTextReader(reader);
    return rc;
}
