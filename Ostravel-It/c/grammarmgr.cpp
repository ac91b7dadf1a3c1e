#include "grammarmgr.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include <libxml/xmlschemas.h>

#include "fileutil.h"
#include "grammarschema.h"
#include "kogrammar.h"
#include "sem.h"
#include "sortcol.h"
#include "structurereader.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/grammarmgr";

namespace {
struct Registration {
    HGRAMMAR grammar;   // one reference of the manager's
    bool holdsManager;  // the grammar holds a reference to this manager
};
}  // namespace

struct _GRAMMARMGR {
    char identifier[4];  // "GRMA"
    std::atomic<int32> referenceCount{1};
    std::atomic<UNIQUE_ID> lastId{0};
    // Guards every field below. Held only inside this module's functions and
    // never while a grammar is released, read or called back: a release can
    // come back here (GrammarDestroy -> GrammarManagerDestroy).
    std::mutex lock;
    bool tearingDown = false;
    HSTRING directory = nullptr;  // in the default string factory
    xmlSchemaPtr schema = nullptr;              // read by GrammarManagerReadSchema; null: the built-in one
    std::vector<xmlSchemaPtr> replacedSchemas;  // still lent out: freed with the manager
    HLOG log = nullptr;
    FNQUERYGRAMMAR queryGrammar = nullptr;
    void *queryGrammarData = nullptr;
    std::vector<Registration> grammars;  // registration order
    int32 holds = 0;                     // registrations whose grammar holds the manager
    HSORTCOL byFileName = nullptr;       // path copy -> grammar (not counted)
};

typedef std::lock_guard<std::mutex> Guard;

static RC DestroyKey(void *key)
{
    return StringDestroy((HSTRING)key);
}

static void ReleaseGrammar(HGRAMMARMGR manager, HGRAMMAR grammar)
{
    if (grammar && GrammarDestroy(grammar, manager) != RC_SUCCESS)
        REPORT_DESTROY("registered grammar", "GrammarDestroy");
}

// A copy of text in the default string factory, which any thread may use: the
// caller's string may belong to a factory of one thread.
static RC CopyString(HSTRING *out, HSTRING text)
{
    const char *utf8 = StringGetUTF8String(text);
    if (!utf8) RC_FAIL(RC_CONVERT_STRING);
    RC_CHECK(StringCreateFromUtf8String(out, nullptr, utf8));
    return RC_SUCCESS;
}

// A new reference to the manager's log, or null; taken under the lock so that
// a concurrent GrammarManagerSetLogSrc cannot free it while it is used.
static RC RetainLog(HGRAMMARMGR manager, HLOG *out)
{
    *out = nullptr;
    Guard guard(manager->lock);
    if (manager->log) RC_CHECK(LogCreateReference(out, manager->log));
    return RC_SUCCESS;
}

static void ReleaseLog(HLOG log)
{
    if (log && LogDestroy(log) != RC_SUCCESS) REPORT_DESTROY("manager log", "LogDestroy");
}

RC GrammarManagerCreate(HGRAMMARMGR *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    HGRAMMARMGR manager = new (std::nothrow) _GRAMMARMGR();
    if (!manager) RC_FAIL(RC_OUT_OF_MEMORY);
    memcpy(manager->identifier, "GRMA", 4);
    RC rc = SortColCreate(&manager->byFileName, StringCompareKeys, DestroyKey, nullptr);
    if (rc != RC_SUCCESS) {
        delete manager;
        RC_FAIL(rc);
    }
    *out = manager;
    return RC_SUCCESS;
}

RC GrammarManagerCreateReference(HGRAMMARMGR *out, HGRAMMARMGR manager)
{
    if (!out || !manager) RC_FAIL(RC_INVALID_PARAMETER);
    manager->referenceCount.fetch_add(1, std::memory_order_relaxed);
    *out = manager;
    return RC_SUCCESS;
}

// Frees the record; nothing holds the manager any more.
static void FreeManager(HGRAMMARMGR manager)
{
    if (manager->schema) xmlSchemaFree(manager->schema);
    for (xmlSchemaPtr schema : manager->replacedSchemas) xmlSchemaFree(schema);
    if (SortColDestroy(manager->byFileName) != RC_SUCCESS) REPORT_DESTROY("manager->byFileName", "SortColDestroy");
    ReleaseLog(manager->log);
    if (manager->directory && StringDestroy(manager->directory) != RC_SUCCESS)
        REPORT_DESTROY("manager->directory", "StringDestroy");
    delete manager;
}

RC GrammarManagerDestroy(HGRAMMARMGR manager)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    std::unique_lock<std::mutex> guard(manager->lock);
    int32 left = manager->referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // The releases below come back here; the loop re-reads the count after them.
    if (manager->tearingDown) return RC_SUCCESS;
    // Each registered grammar holds the manager and is held by it; once nothing
    // else holds the manager, release the grammars so the cycle ends. The
    // decision is taken under the lock, against the registrations of that moment.
    while (left <= manager->holds && !manager->grammars.empty()) {
        manager->tearingDown = true;
        if (SortColRemoveAll(manager->byFileName) != RC_SUCCESS)
            REPORT_DESTROY("manager->byFileName", "SortColRemoveAll");
        std::vector<Registration> grammars;
        grammars.swap(manager->grammars);
        manager->holds = 0;
        guard.unlock();
        for (const Registration &registration : grammars) ReleaseGrammar(manager, registration.grammar);
        guard.lock();
        manager->tearingDown = false;
        left = manager->referenceCount.load(std::memory_order_acquire);
    }
    if (left > 0) return RC_SUCCESS;
    guard.unlock();
    FreeManager(manager);
    return RC_SUCCESS;
}

RC GrammarManagerSetGrammarDirectory(HGRAMMARMGR manager, HSTRING directory)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRING copy = nullptr;
    if (directory) RC_CHECK(CopyString(&copy, directory));
    {
        Guard guard(manager->lock);
        std::swap(manager->directory, copy);
    }
    if (copy && StringDestroy(copy) != RC_SUCCESS) REPORT_DESTROY("manager->directory", "StringDestroy");
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarDirectory(HGRAMMARMGR manager, HSTRING *out)
{
    if (!manager || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    Guard guard(manager->lock);
    if (manager->directory) RC_CHECK(StringCreateCopy(out, manager->directory));
    return RC_SUCCESS;
}

RC GrammarManagerSetLogSrc(HGRAMMARMGR manager, HLOG log)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    HLOG reference = nullptr;
    if (log) RC_CHECK(LogCreateReference(&reference, log));
    {
        Guard guard(manager->lock);
        std::swap(manager->log, reference);
    }
    ReleaseLog(reference);
    return RC_SUCCESS;
}

RC GrammarManagerSetQueryGrammarCallback(HGRAMMARMGR manager, FNQUERYGRAMMAR callback, void *userData)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    Guard guard(manager->lock);
    manager->queryGrammar = callback;
    manager->queryGrammarData = callback ? userData : nullptr;
    return RC_SUCCESS;
}

// Unregisters under the lock; the manager's reference, when one is taken
// back, goes to *released for the caller to release after the lock.
static RC UnregisterLocked(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar, HGRAMMAR *released)
{
    *released = nullptr;
    RC rc;
    if (fileName) {
        rc = SortColDeleteByKey(manager->byFileName, fileName, nullptr, nullptr);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (!grammar) return RC_SUCCESS;
    rc = SortColDeleteByValue(manager->byFileName, grammar, nullptr, nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    for (size_t i = 0; i < manager->grammars.size(); i++) {
        if (manager->grammars[i].grammar != grammar) continue;
        if (manager->grammars[i].holdsManager) manager->holds--;
        manager->grammars.erase(manager->grammars.begin() + (long)i);
        *released = grammar;
        break;
    }
    return RC_SUCCESS;
}

RC GrammarManagerUnregisterGrammar(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR released = nullptr;
    RC rc;
    {
        Guard guard(manager->lock);
        rc = UnregisterLocked(manager, fileName, grammar, &released);
    }
    ReleaseGrammar(manager, released);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Registers under the lock with the reference given and the path key (taken
// over; null: no path). *kept tells whether the manager keeps the reference:
// the caller releases it otherwise. A registration taken back on the way goes
// to *released, for the caller to release after the lock.
static RC RegisterLocked(HGRAMMARMGR manager, HSTRING key, HGRAMMAR reference, HGRAMMAR *released, bool *kept)
{
    *kept = false;
    RC rc = UnregisterLocked(manager, key, reference, released);
    if (rc == RC_SUCCESS) {
        HGRAMMARMGR held = nullptr;
        bool holdsManager = GrammarQueryGrammarManager(reference, &held) == RC_SUCCESS && held == manager;
        try {
            manager->grammars.push_back({reference, holdsManager});
            if (holdsManager) manager->holds++;
            *kept = true;
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
    }
    if (rc == RC_SUCCESS && key) {
        // On failure the grammar stays registered without a path.
        rc = SortColInsert(manager->byFileName, key, reference, nullptr);
        if (rc == RC_SUCCESS) key = nullptr;
    }
    if (key) StringDestroy(key);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarManagerRegisterGrammar(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar)
{
    if (!manager || !grammar) RC_FAIL(RC_INVALID_PARAMETER);
    // The new reference keeps the grammar alive while its old registration goes.
    HGRAMMAR reference = nullptr, released = nullptr;
    HSTRING key = nullptr;
    RC rc = GrammarCreateReference(&reference, grammar, "Grammar Manager - Register", manager);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (fileName) rc = CopyString(&key, fileName);
    bool kept = false;
    if (rc == RC_SUCCESS) {
        Guard guard(manager->lock);
        rc = RegisterLocked(manager, key, reference, &released, &kept);
    }
    ReleaseGrammar(manager, released);
    if (!kept) ReleaseGrammar(manager, reference);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// A new grammar of the manager filled from the file, not registered: lookups
// on other threads must not find it half read.
static RC ReadUnregistered(HGRAMMARMGR manager, char *version, HSTRING fileName, HLOG log, HGRAMMAR *out)
{
    HGRAMMAR grammar = nullptr;
    RC rc = GrammarCreate(&grammar, manager, 0, "Grammar Manager - read file");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Registered (without a path) by its creation: out again until it is read.
    rc = GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
    if (rc == RC_SUCCESS) rc = GrammarReadFromFile(grammar, version, fileName, log, false);
    if (rc != RC_SUCCESS) {
        if (GrammarDestroy(grammar, manager) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
        RC_FAIL(rc);
    }
    *out = grammar;
    return RC_SUCCESS;
}

RC GrammarManagerReadFile(HGRAMMARMGR manager, char *version, HSTRING fileName, HLOG log, HGRAMMAR *out)
{
    if (!manager || !fileName || !out) RC_FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR grammar = nullptr;
    RC_CHECK(ReadUnregistered(manager, version, fileName, log, &grammar));
    RC rc = GrammarManagerRegisterGrammar(manager, fileName, grammar);
    if (rc != RC_SUCCESS) {
        // A failed path index leaves the grammar registered without a path.
        if (GrammarManagerUnregisterGrammar(manager, nullptr, grammar) != RC_SUCCESS)
            REPORT_DESTROY("grammar", "GrammarManagerUnregisterGrammar");
        if (GrammarDestroy(grammar, manager) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
        RC_FAIL(rc);
    }
    *out = grammar;
    return RC_SUCCESS;
}

RC GrammarManagerCreateUniqueID(HGRAMMARMGR manager, UNIQUE_ID *out)
{
    if (!manager || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = manager->lastId.fetch_add(1, std::memory_order_relaxed) + 1;
    return RC_SUCCESS;
}

RC GrammarManagerReserveUniqueIDs(HGRAMMARMGR manager, UNIQUE_ID last)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    UNIQUE_ID seen = manager->lastId.load(std::memory_order_relaxed);
    while (seen < last && !manager->lastId.compare_exchange_weak(seen, last, std::memory_order_relaxed)) {
    }
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarCount(HGRAMMARMGR manager, int32 *out)
{
    if (!manager || !out) RC_FAIL(RC_INVALID_PARAMETER);
    Guard guard(manager->lock);
    RC_CHECK(SortColQueryCount(manager->byFileName, out));
    return RC_SUCCESS;
}

// The caller's reference to a grammar the manager holds; under the lock.
static RC Retain(HGRAMMARMGR manager, HGRAMMAR grammar, HGRAMMAR *out)
{
    RC_CHECK(GrammarCreateReference(out, grammar, "Grammar Manager - lookup", manager));
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarByIndex(HGRAMMARMGR manager, int32 index, HGRAMMAR *out)
{
    if (!manager || !out) RC_FAIL(RC_INVALID_PARAMETER);
    void *value = nullptr;
    Guard guard(manager->lock);
    RC rc = index < 0 ? RC_OUT_OF_RANGE : SortColQueryByIndex(manager->byFileName, index, &value);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    RC_CHECK(Retain(manager, (HGRAMMAR)value, out));
    return RC_SUCCESS;
}

// Grammar references name files relative to a grammar folder: an absolute
// path or a ".." component could reach any file of the machine.
static bool IsConfinedName(const char *name)
{
    if (!name || !*name || name[0] == '/') return false;
    for (const char *p = name; *p;) {
        const char *end = strchr(p, '/');
        size_t length = end ? (size_t)(end - p) : strlen(p);
        if (length == 2 && p[0] == '.' && p[1] == '.') return false;
        if (!end) break;
        p = end + 1;
    }
    return true;
}

// Whether path, resolved (symbolic links followed), lies inside folder,
// resolved: a link inside a grammar folder must not lead a reference out.
static bool ResolvesInside(const char *folder, const char *path)
{
    char *resolvedFolder = realpath(folder, nullptr);
    char *resolvedPath = realpath(path, nullptr);
    bool inside = false;
    if (resolvedFolder && resolvedPath) {
        size_t length = strlen(resolvedFolder);
        // The root folder already ends in its separator.
        inside = strncmp(resolvedPath, resolvedFolder, length) == 0 &&
                 (resolvedPath[length] == '/' || (length > 0 && resolvedFolder[length - 1] == '/'));
    }
    free(resolvedFolder);
    free(resolvedPath);
    return inside;
}

// folder joined with name when that path exists; else null. RC_INVALID_PARAMETER
// when the path exists but resolves outside the folder.
static RC ExistingPathIn(HSTRING folder, HSTRING name, HSTRING *out)
{
    *out = nullptr;
    HSTRING path = nullptr;
    RC rc = StringCreateCopy(&path, folder);
    if (rc == RC_SUCCESS) rc = FileAppendPathComponent(path, name);
    bool exists = false;
    if (rc == RC_SUCCESS) rc = FileExists(path, &exists);
    if (rc == RC_SUCCESS && exists && !ResolvesInside(StringGetUTF8String(folder), StringGetUTF8String(path))) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Grammar file '%s' refused: it leads outside the grammar folder",
                   StringGetUTF8String(path));
        rc = RC_INVALID_PARAMETER;
    }
    if (rc != RC_SUCCESS || !exists) {
        if (path) StringDestroy(path);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    }
    *out = path;
    return RC_SUCCESS;
}

// Looks path up in the index: the caller's reference to the grammar, or null.
static RC FindIndexed(HGRAMMARMGR manager, HSTRING path, HGRAMMAR *out)
{
    *out = nullptr;
    void *found = nullptr;
    bool indexed = false;
    Guard guard(manager->lock);
    RC_CHECK(SortColFind(manager->byFileName, path, &found, nullptr, &indexed));
    if (indexed) RC_CHECK(Retain(manager, (HGRAMMAR)found, out));
    return RC_SUCCESS;
}

// Reads the file at path and registers it under the path, unless another
// thread registered that path while it was read: then its grammar is the
// answer and the one read here is dropped. The file is read without the lock
// (reading may take long and may call the log), so two threads may both read
// it, but only one grammar is ever registered for it.
static RC ReadOnDemand(HGRAMMARMGR manager, HSTRING path, HGRAMMAR *out)
{
    HLOG log = nullptr;
    RC_CHECK(RetainLog(manager, &log));
    char version[256] = "";
    HGRAMMAR grammar = nullptr, reference = nullptr, released = nullptr, earlier = nullptr;
    HSTRING key = nullptr;
    RC rc = ReadUnregistered(manager, version, path, log, &grammar);
    ReleaseLog(log);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = GrammarCreateReference(&reference, grammar, "Grammar Manager - Register", manager);
    if (rc == RC_SUCCESS) rc = CopyString(&key, path);
    bool kept = false;
    if (rc == RC_SUCCESS) {
        Guard guard(manager->lock);
        void *found = nullptr;
        bool indexed = false;
        rc = SortColFind(manager->byFileName, path, &found, nullptr, &indexed);
        if (rc == RC_SUCCESS && indexed) {
            rc = Retain(manager, (HGRAMMAR)found, &earlier);
            StringDestroy(key);
        } else if (rc == RC_SUCCESS) {
            rc = RegisterLocked(manager, key, reference, &released, &kept);
        } else {
            StringDestroy(key);
        }
    }
    ReleaseGrammar(manager, released);
    if (reference && !kept) ReleaseGrammar(manager, reference);
    if (kept && rc != RC_SUCCESS && GrammarManagerUnregisterGrammar(manager, nullptr, grammar) != RC_SUCCESS)
        REPORT_DESTROY("grammar", "GrammarManagerUnregisterGrammar");
    if (earlier || rc != RC_SUCCESS) {
        // The creation reference: the grammar read here goes.
        if (GrammarDestroy(grammar, manager) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
        grammar = earlier;
    }
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The creation reference (or the one taken on the earlier grammar) is the caller's.
    *out = grammar;
    return RC_SUCCESS;
}

RC GrammarManagerResolveFileName(HGRAMMARMGR manager, HSTRING fileName, HSTRING referrer, HSTRING *out)
{
    if (!manager || !fileName || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    const char *name = StringGetUTF8String(fileName);
    if (!IsConfinedName(name)) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Grammar file name '%s' refused: it must stay inside the grammar folder",
                   name ? name : "");
        RC_FAIL(RC_INVALID_PARAMETER);
    }
    HSTRING path = nullptr;
    RC rc = RC_SUCCESS;
    if (referrer) {
        HSTRING folder = nullptr, base = nullptr;
        rc = FileSplitPath(&folder, &base, referrer);
        if (rc == RC_SUCCESS && (!folder || StringIsEmpty(folder))) {
            if (folder) StringDestroy(folder);
            folder = nullptr;
            rc = StringCreateFromUtf8String(&folder, nullptr, ".");
        }
        if (rc == RC_SUCCESS) rc = ExistingPathIn(folder, fileName, &path);
        if (folder) StringDestroy(folder);
        if (base) StringDestroy(base);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (!path) {
        HSTRING directory = nullptr;
        rc = GrammarManagerQueryGrammarDirectory(manager, &directory);
        if (rc == RC_SUCCESS && directory) rc = ExistingPathIn(directory, fileName, &path);
        if (directory) StringDestroy(directory);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    *out = path;
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarByFileName(HGRAMMARMGR manager, HSTRING fileName, HSTRING referrer, HGRAMMAR *out)
{
    if (!manager || !fileName || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    HSTRING path = nullptr;
    RC rc = GrammarManagerResolveFileName(manager, fileName, referrer, &path);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!path) return RC_SUCCESS;

    HGRAMMAR grammar = nullptr;
    rc = FindIndexed(manager, path, &grammar);
    if (rc == RC_SUCCESS && !grammar) rc = ReadOnDemand(manager, path, &grammar);
    StringDestroy(path);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *out = grammar;
    return RC_SUCCESS;
}

static RC QueryByCallback(HGRAMMARMGR manager, FNQUERYGRAMMAR callback, void *userData, HSTRING uti,
                          HSTRING extension, HGRAMMAR *out)
{
    if (!callback) return RC_SUCCESS;
    HSTRING fileName = nullptr;
    RC rc = callback(userData, uti, extension, &fileName);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!fileName) return RC_SUCCESS;
    rc = GrammarManagerQueryGrammarByFileName(manager, fileName, nullptr, out);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// The first registered grammar that matches, retained for the caller, or the
// callback's answer; the callback is called without the lock.
template <typename Matches>
static RC QueryRegistered(HGRAMMARMGR manager, HSTRING uti, HSTRING extension, Matches matches, HGRAMMAR *out)
{
    *out = nullptr;
    FNQUERYGRAMMAR callback = nullptr;
    void *userData = nullptr;
    {
        Guard guard(manager->lock);
        for (const Registration &registration : manager->grammars) {
            if (!matches(registration.grammar)) continue;
            RC_CHECK(Retain(manager, registration.grammar, out));
            return RC_SUCCESS;
        }
        callback = manager->queryGrammar;
        userData = manager->queryGrammarData;
    }
    RC_CHECK(QueryByCallback(manager, callback, userData, uti, extension, out));
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarByUTI(HGRAMMARMGR manager, HSTRING uti, HGRAMMAR *out)
{
    if (!manager || !uti || !out) RC_FAIL(RC_INVALID_PARAMETER);
    auto matches = [uti](HGRAMMAR grammar) {
        HSTRING own = nullptr;
        return GrammarQueryUTI(grammar, &own) == RC_SUCCESS && own && StringCompare(own, uti) == 0;
    };
    RC_CHECK(QueryRegistered(manager, uti, nullptr, matches, out));
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarByFileExtension(HGRAMMARMGR manager, HSTRING extension, HGRAMMAR *out)
{
    if (!manager || !extension || !out) RC_FAIL(RC_INVALID_PARAMETER);
    auto matches = [extension](HGRAMMAR grammar) {
        bool has = false;
        return GrammarQueryHasFileExtension(grammar, extension, &has) == RC_SUCCESS && has;
    };
    RC_CHECK(QueryRegistered(manager, nullptr, extension, matches, out));
    return RC_SUCCESS;
}

// ---- schema ----

namespace {
struct SchemaMessages {
    HLOGSRC source;
};

LOG_SEVERITY SeverityOf(xmlErrorLevel level)
{
    switch (level) {
    case XML_ERR_WARNING: return SEVERITY_WARNING;
    case XML_ERR_ERROR: return SEVERITY_ERROR;
    case XML_ERR_FATAL: return SEVERITY_FATAL;
    default: return SEVERITY_INFO;
    }
}

void SchemaStructuredError(void *data, xmlErrorPtr error)
{
    HLOGSRC source = (HLOGSRC)data;
    if (!source || !error) return;
    LOG_POS position = {};
    LogSrcMessage(source, 0, &position, "SCH", 2000, SeverityOf(error->level), "%s",
                  error->message ? error->message : "");
}
}  // namespace

// Compiles the parser context's schema; its messages go to the manager's log.
static RC CompileSchema(HGRAMMARMGR manager, xmlSchemaParserCtxtPtr parser, xmlSchemaPtr *out)
{
    *out = nullptr;
    HLOG log = nullptr;
    RC_CHECK(RetainLog(manager, &log));
    HLOGSRC source = nullptr;
    if (log) {
        RC rc = LogSrcCreate(&source);
        if (rc == RC_SUCCESS) rc = LogAttachSrc(log, source);
        if (rc != RC_SUCCESS) {
            if (source) LogSrcDestroy(source);
            ReleaseLog(log);
            RC_FAIL(rc);
        }
    }
    // The structured handler takes every message, so the plain ones stay unset.
    xmlSchemaSetParserStructuredErrors(parser, SchemaStructuredError, source);
    *out = xmlSchemaParse(parser);
    xmlSchemaSetParserStructuredErrors(parser, nullptr, nullptr);
    if (source && LogSrcDestroy(source) != RC_SUCCESS) REPORT_DESTROY("schema log source", "LogSrcDestroy");
    ReleaseLog(log);
    if (!*out) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error parsing grammar schema file");
        RC_FAIL(RC_XML_READ);
    }
    return RC_SUCCESS;
}

// The built-in schema is compiled once per process and shared by every
// manager: a compiled schema is only read while a document is validated
// against it, and each read validates with a validation context of its own
// (the text reader's). It lives until the process ends.
static std::atomic<xmlSchemaPtr> builtInSchema{nullptr};
// Serialises the compilation, so that it happens once.
static std::mutex builtInSchemaLock;

static RC BuiltInSchema(HGRAMMARMGR manager, xmlSchemaPtr *out)
{
    *out = builtInSchema.load(std::memory_order_acquire);
    if (*out) return RC_SUCCESS;
    std::lock_guard<std::mutex> compiling(builtInSchemaLock);
    // Another thread may have compiled it while this one waited.
    *out = builtInSchema.load(std::memory_order_acquire);
    if (*out) return RC_SUCCESS;
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewMemParserCtxt(GrammarSchemaText, (int)GrammarSchemaLength);
    if (!parser) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating built-in grammar schema");
        RC_FAIL(RC_READ_SCHEMA);
    }
    xmlSchemaPtr schema = nullptr;
    RC rc = CompileSchema(manager, parser, &schema);
    xmlSchemaFreeParserCtxt(parser);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    builtInSchema.store(schema, std::memory_order_release);
    *out = schema;
    return RC_SUCCESS;
}

RC GrammarManagerQuerySchema(HGRAMMARMGR manager, xmlSchemaPtr *out)
{
    if (!manager || !out) RC_FAIL(RC_INVALID_PARAMETER);
    {
        Guard guard(manager->lock);
        *out = manager->schema;
    }
    if (!*out) RC_CHECK(BuiltInSchema(manager, out));
    return RC_SUCCESS;
}

RC GrammarManagerReadSchema(HGRAMMARMGR manager, HSTRING location)
{
    if (!manager || !location) RC_FAIL(RC_INVALID_PARAMETER);
    const char *path = StringGetUTF8String(location);
    // Only local files: a schema location is never fetched over the network.
    if (!path || strstr(path, "://")) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error reading schema with URL '%s'", path ? path : "");
        RC_FAIL(RC_READ_SCHEMA);
    }
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path);
    if (!parser) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error reading schema with URL '%s'", path);
        RC_FAIL(RC_READ_SCHEMA);
    }
    xmlSchemaPtr schema = nullptr;
    RC rc = CompileSchema(manager, parser, &schema);
    xmlSchemaFreeParserCtxt(parser);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    Guard guard(manager->lock);
    try {
        // The schema held before may be lent out: it stays until the manager goes.
        if (manager->schema) manager->replacedSchemas.push_back(manager->schema);
        manager->schema = schema;
    } catch (const std::bad_alloc &) {
        xmlSchemaFree(schema);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}
