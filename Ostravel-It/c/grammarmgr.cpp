#include "grammarmgr.h"

#include <stdlib.h>
#include <string.h>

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

struct _GRAMMARMGR {
    char identifier[4];  // "GRMA"
    int32 referenceCount;
    bool tearingDown;
    UNIQUE_ID lastId;
    HSTRING directory;
    xmlSchemaPtr schema;
    HLOG log;
    FNQUERYGRAMMAR queryGrammar;
    void *queryGrammarData;
    std::vector<HGRAMMAR> grammars;  // registration order, one reference each
    HSORTCOL byFileName;             // path copy -> grammar (not counted)
};

static RC DestroyKey(void *key)
{
    return StringDestroy((HSTRING)key);
}

static void ReleaseGrammar(HGRAMMARMGR manager, HGRAMMAR grammar)
{
    if (GrammarDestroy(grammar, manager) != RC_SUCCESS) REPORT_DESTROY("registered grammar", "GrammarDestroy");
}

RC GrammarManagerCreate(HGRAMMARMGR *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    HGRAMMARMGR manager = new (std::nothrow) _GRAMMARMGR();
    if (!manager) RC_FAIL(RC_OUT_OF_MEMORY);
    memcpy(manager->identifier, "GRMA", 4);
    manager->referenceCount = 1;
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
    manager->referenceCount++;
    *out = manager;
    return RC_SUCCESS;
}

// References that registered grammars hold on the manager.
static int32 CountGrammarHolds(HGRAMMARMGR manager)
{
    int32 holds = 0;
    for (HGRAMMAR grammar : manager->grammars) {
        HGRAMMARMGR held = nullptr;
        if (GrammarQueryGrammarManager(grammar, &held) == RC_SUCCESS && held == manager) holds++;
    }
    return holds;
}

RC GrammarManagerDestroy(HGRAMMARMGR manager)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    manager->referenceCount--;
    if (manager->tearingDown) return RC_SUCCESS;
    // Each registered grammar holds the manager and is held by it; once nothing
    // else holds the manager, release the grammars so the cycle ends.
    if (manager->referenceCount > 0 && manager->referenceCount > CountGrammarHolds(manager)) return RC_SUCCESS;
    manager->tearingDown = true;
    if (SortColRemoveAll(manager->byFileName) != RC_SUCCESS) REPORT_DESTROY("manager->byFileName", "SortColRemoveAll");
    std::vector<HGRAMMAR> grammars;
    grammars.swap(manager->grammars);
    for (HGRAMMAR grammar : grammars) ReleaseGrammar(manager, grammar);
    manager->tearingDown = false;
    if (manager->referenceCount > 0) return RC_SUCCESS;
    if (manager->schema) xmlSchemaFree(manager->schema);
    if (SortColDestroy(manager->byFileName) != RC_SUCCESS) REPORT_DESTROY("manager->byFileName", "SortColDestroy");
    if (manager->log && LogDestroy(manager->log) != RC_SUCCESS) REPORT_DESTROY("manager->log", "LogDestroy");
    if (manager->directory && StringDestroy(manager->directory) != RC_SUCCESS)
        REPORT_DESTROY("manager->directory", "StringDestroy");
    delete manager;
    return RC_SUCCESS;
}

RC GrammarManagerSetGrammarDirectory(HGRAMMARMGR manager, HSTRING directory)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRING copy = nullptr;
    if (directory) {
        RC rc = StringCreateCopy(&copy, directory);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (manager->directory && StringDestroy(manager->directory) != RC_SUCCESS)
        REPORT_DESTROY("manager->directory", "StringDestroy");
    manager->directory = copy;
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarDirectory(HGRAMMARMGR manager, HSTRING *out)
{
    if (!manager || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = manager->directory;
    return RC_SUCCESS;
}

RC GrammarManagerSetLogSrc(HGRAMMARMGR manager, HLOG log)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    HLOG reference = nullptr;
    if (log) {
        RC rc = LogCreateReference(&reference, log);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (manager->log && LogDestroy(manager->log) != RC_SUCCESS) REPORT_DESTROY("manager->log", "LogDestroy");
    manager->log = reference;
    return RC_SUCCESS;
}

RC GrammarManagerSetQueryGrammarCallback(HGRAMMARMGR manager, FNQUERYGRAMMAR callback, void *userData)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    manager->queryGrammar = callback;
    manager->queryGrammarData = callback ? userData : nullptr;
    return RC_SUCCESS;
}

RC GrammarManagerUnregisterGrammar(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    RC rc;
    if (fileName) {
        rc = SortColDeleteByKey(manager->byFileName, fileName, nullptr, nullptr);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (!grammar) return RC_SUCCESS;
    rc = SortColDeleteByValue(manager->byFileName, grammar, nullptr, nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    for (size_t i = 0; i < manager->grammars.size(); i++) {
        if (manager->grammars[i] != grammar) continue;
        manager->grammars.erase(manager->grammars.begin() + (long)i);
        ReleaseGrammar(manager, grammar);
        break;
    }
    return RC_SUCCESS;
}

RC GrammarManagerRegisterGrammar(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar)
{
    if (!manager || !grammar) RC_FAIL(RC_INVALID_PARAMETER);
    // The new reference keeps the grammar alive while its old registration goes.
    HGRAMMAR reference = nullptr;
    RC rc = GrammarCreateReference(&reference, grammar, "Grammar Manager - Register", manager);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = GrammarManagerUnregisterGrammar(manager, fileName, grammar);
    HSTRING key = nullptr;
    if (rc == RC_SUCCESS && fileName) rc = StringCreateCopy(&key, fileName);
    if (rc == RC_SUCCESS) {
        try {
            manager->grammars.push_back(reference);
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
    }
    if (rc != RC_SUCCESS) {
        if (key) StringDestroy(key);
        ReleaseGrammar(manager, reference);
        RC_FAIL(rc);
    }
    if (key) {
        rc = SortColInsert(manager->byFileName, key, grammar, nullptr);
        if (rc != RC_SUCCESS) {
            StringDestroy(key);
            RC_FAIL(rc);
        }
    }
    return RC_SUCCESS;
}

RC GrammarManagerReadFile(HGRAMMARMGR manager, char *version, HSTRING fileName, HLOG log, HGRAMMAR *out)
{
    if (!manager || !fileName || !out) RC_FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR grammar = nullptr;
    RC rc = GrammarCreate(&grammar, manager, 0, "Grammar Manager - read file");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = GrammarReadFromFile(grammar, version, fileName, log, false);
    if (rc == RC_SUCCESS) rc = GrammarManagerRegisterGrammar(manager, fileName, grammar);
    if (rc != RC_SUCCESS) {
        // Registered (without a path) by its creation: take that back too.
        if (GrammarManagerUnregisterGrammar(manager, fileName, grammar) != RC_SUCCESS)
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
    *out = ++manager->lastId;
    return RC_SUCCESS;
}

RC GrammarManagerReserveUniqueIDs(HGRAMMARMGR manager, UNIQUE_ID last)
{
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    if (manager->lastId < last) manager->lastId = last;
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarCount(HGRAMMARMGR manager, int32 *out)
{
    if (!manager || !out) RC_FAIL(RC_INVALID_PARAMETER);
    return SortColQueryCount(manager->byFileName, out);
}

RC GrammarManagerQueryGrammarByIndex(HGRAMMARMGR manager, int32 index, HGRAMMAR *out)
{
    if (!manager || !out) RC_FAIL(RC_INVALID_PARAMETER);
    void *value = nullptr;
    RC rc = index < 0 ? RC_OUT_OF_RANGE : SortColQueryByIndex(manager->byFileName, index, &value);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *out = (HGRAMMAR)value;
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

RC GrammarManagerQueryGrammarByFileName(HGRAMMARMGR manager, HSTRING fileName, HSTRING referrer, HGRAMMAR *out)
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
    if (!path && manager->directory) {
        rc = ExistingPathIn(manager->directory, fileName, &path);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (!path) return RC_SUCCESS;

    void *found = nullptr;
    bool indexed = false;
    rc = SortColFind(manager->byFileName, path, &found, nullptr, &indexed);
    if (rc == RC_SUCCESS && indexed) {
        *out = (HGRAMMAR)found;
    } else if (rc == RC_SUCCESS) {
        char version[256] = "";
        HGRAMMAR grammar = nullptr;
        rc = GrammarManagerReadFile(manager, version, path, manager->log, &grammar);
        if (rc == RC_SUCCESS) {
            // The registration is the only reference kept.
            if (GrammarDestroy(grammar, manager) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
            *out = grammar;
        }
    }
    StringDestroy(path);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

static RC QueryByCallback(HGRAMMARMGR manager, HSTRING uti, HSTRING extension, HGRAMMAR *out)
{
    if (!manager->queryGrammar) return RC_SUCCESS;
    HSTRING fileName = nullptr;
    RC rc = manager->queryGrammar(manager->queryGrammarData, uti, extension, &fileName);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!fileName) return RC_SUCCESS;
    rc = GrammarManagerQueryGrammarByFileName(manager, fileName, nullptr, out);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarByUTI(HGRAMMARMGR manager, HSTRING uti, HGRAMMAR *out)
{
    if (!manager || !uti || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (HGRAMMAR grammar : manager->grammars) {
        HSTRING own = nullptr;
        if (GrammarQueryUTI(grammar, &own) == RC_SUCCESS && own && StringCompare(own, uti) == 0) {
            *out = grammar;
            return RC_SUCCESS;
        }
    }
    return QueryByCallback(manager, uti, nullptr, out);
}

RC GrammarManagerQueryGrammarByFileExtension(HGRAMMARMGR manager, HSTRING extension, HGRAMMAR *out)
{
    if (!manager || !extension || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (HGRAMMAR grammar : manager->grammars) {
        bool has = false;
        if (GrammarQueryHasFileExtension(grammar, extension, &has) == RC_SUCCESS && has) {
            *out = grammar;
            return RC_SUCCESS;
        }
    }
    return QueryByCallback(manager, nullptr, extension, out);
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

// Compiles the parser context's schema into the manager.
static RC CompileSchema(HGRAMMARMGR manager, xmlSchemaParserCtxtPtr parser)
{
    HLOGSRC source = nullptr;
    if (manager->log) {
        RC rc = LogSrcCreate(&source);
        if (rc == RC_SUCCESS) rc = LogAttachSrc(manager->log, source);
        if (rc != RC_SUCCESS) {
            if (source) LogSrcDestroy(source);
            RC_FAIL(rc);
        }
    }
    // The structured handler takes every message, so the plain ones stay unset.
    xmlSchemaSetParserStructuredErrors(parser, SchemaStructuredError, source);
    xmlSchemaPtr schema = xmlSchemaParse(parser);
    RC rc = RC_SUCCESS;
    if (!schema) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error parsing grammar schema file");
        rc = RC_XML_READ;
    } else {
        if (manager->schema) xmlSchemaFree(manager->schema);
        manager->schema = schema;
    }
    if (source && LogSrcDestroy(source) != RC_SUCCESS) REPORT_DESTROY("schema log source", "LogSrcDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarManagerQuerySchema(HGRAMMARMGR manager, xmlSchemaPtr *out)
{
    if (!manager || !out) RC_FAIL(RC_INVALID_PARAMETER);
    if (!manager->schema) {
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewMemParserCtxt(GrammarSchemaText, (int)GrammarSchemaLength);
        if (!parser) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating built-in grammar schema");
            RC_FAIL(RC_READ_SCHEMA);
        }
        RC rc = CompileSchema(manager, parser);
        xmlSchemaFreeParserCtxt(parser);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    *out = manager->schema;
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
    RC rc = CompileSchema(manager, parser);
    xmlSchemaFreeParserCtxt(parser);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}
