#include "structurereader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/xmlreader.h>
#include <libxml/xmlschemas.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fileutil.h"
#include "element.h"
#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructref.h"
#include "mask.h"
#include "gioxml.h"
#include "grammarattributes.h"
#include "grammarmgr.h"
#include "scripts.h"
#include "structure.h"
#include "trace.h"
#include "xmlutil.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/structurereader";

namespace {

// Element ids of the grammar element table.
enum {
    ID_RERO = 1,
    ID_STRUCTURES = 2,
    ID_STRUCTURE = 3,
    ID_STRUCTREF = 4,
    ID_GRAMMAR = 5,
    ID_GRAMMARREF = 6,
    ID_NUMBER = 8,
    ID_BINARY = 9,
    ID_CUSTOM = 10,
    ID_OFFSET = 11,
    ID_SCRIPTELEMENT = 12,
    ID_SCRIPTS = 13,
    ID_STRING = 14,
    ID_FIXEDVALUE = 15,
    ID_FIXEDVALUES = 16,
    ID_MASK = 17,
    ID_SCRIPT = 19,
    ID_DESCRIPTION = 20,
};

// One structure or element found by file id or name. The record holds one
// reference to what it names; all records live until the read ends.
struct Record {
    std::string label;
    int32 fileId = 0;
    bool defined = false;
    bool named = false;
    bool structureDefined = false;  // its structure was defined, not only referred to
    bool placed = false;            // its placeholder structure was added to the grammar
    bool elementDefined = false;    // its element was defined, not only referred to
    HSTRUCTURE structure = nullptr;
    STRUCTURE_ELEMENT *element = nullptr;
};

// A size or repeat link made by file id to an element (the element may
// still come, the id may turn out to name a structure or nothing at all, or
// the file may leave the element outside every structure), or a relative-to
// link to an element not defined yet or outside every structure: the end of
// the read settles it.
struct PendingLink {
    enum Kind { SIZE, RELATIVE_TO, REPEAT } kind;
    STRUCTURE_ELEMENT *offset;  // the offset holding a size or relative-to link
    HSTRUCTURE structure;       // the structure holding a repeat link
    int32 fileId;               // the id the link names
};

struct StringHolder {
    HSTRING s = nullptr;
    StringHolder() = default;
    ~StringHolder() { reset(); }
    StringHolder(const StringHolder &) = delete;
    StringHolder &operator=(const StringHolder &) = delete;
    void reset(HSTRING value = nullptr)
    {
        if (s && StringDestroy(s) != RC_SUCCESS) REPORT_DESTROY("string", "StringDestroy");
        s = value;
    }
    HSTRING take()
    {
        HSTRING value = s;
        s = nullptr;
        return value;
    }
};

struct ReadContext {
    HGRAMMAR grammar = nullptr;
    HLOGSRC source = nullptr;
    xmlTextReaderPtr reader = nullptr;
    char version[GRAMMAR_VERSION_BUFFER_SIZE] = "";
    char encoding[GRAMMAR_VERSION_BUFFER_SIZE] = "UTF-8";
    bool headerDone = false;
    bool skip = false;      // the start handler asks to skip the element's content
    bool consumed = false;  // the start handler read the whole element
    int32 unnamedCounter = 0;
    std::vector<HSTRUCTURE> structures;
    std::vector<int> ids;
    // Structures whose base is set when the read ends, with that base.
    std::vector<std::pair<HSTRUCTURE, HSTRUCTURE>> deferredParents;
    std::unordered_set<HSTRUCTURE> waitingForBase;
    // The structures that hold, at any depth, a nested structure waiting for
    // its base: their elements are not all known before the read ends either.
    std::unordered_set<HSTRUCTURE> holdingWaiting;
    // The floating top-level structures in file order: each joins its base's
    // floating structures once the bases are set.
    std::vector<HSTRUCTURE> floating;
    // The copies of inherited elements that the bases set so far make.
    int64 inheritedCopies = 0;
    STRUCTURE_ELEMENT *element = nullptr;  // borrowed from its record
    HVALUE value = nullptr;
    HSTRING description = nullptr;
    HSTRING comment = nullptr;
    HSCRIPT script = nullptr;
    HMASK mask = nullptr;
    HSTRINGFACTORY factory = nullptr;
    std::vector<std::unique_ptr<Record>> records;
    std::map<int32, Record *> byId;
    std::map<std::string, Record *> byName;
    // The elements the file lists that are in a structure by now; the
    // structures' other elements are derived copies that the fill made.
    std::unordered_set<const STRUCTURE_ELEMENT *> listed;
    // Offsets and structures live in records until the read ends.
    std::vector<PendingLink> pendingLinks;
    // Offsets without "references", with their names: each refers to the
    // top-level structure of its name, if the file has one.
    std::vector<std::pair<STRUCTURE_ELEMENT *, std::string>> implicitTargets;
    // The texts of numbers' own limits and fixed values, read before the
    // number type they count in was known (its base may come later).
    std::unordered_map<HVALUE, std::string> numberTexts;
    std::string valueText;  // of the fixed value being read

    ~ReadContext()
    {
        if (value && ValueDestroy(value) != RC_SUCCESS) REPORT_DESTROY("context->value", "ValueDestroy");
        if (description && StringDestroy(description) != RC_SUCCESS)
            REPORT_DESTROY("context->description", "StringDestroy");
        if (comment && StringDestroy(comment) != RC_SUCCESS) REPORT_DESTROY("context->comment", "StringDestroy");
        if (script && ScriptDestroy(script) != RC_SUCCESS) REPORT_DESTROY("context->script", "ScriptDestroy");
        if (mask && MaskDestroy(mask) != RC_SUCCESS) REPORT_DESTROY("context->mask", "MaskDestroy");
        // An element whose reading failed never reached a structure, so no
        // grammar release lets go of its links: one to itself (relative-to
        // its own id) would keep it alive for ever.
        if (element && StructureElementOffsetReleaseLinks(element) != RC_SUCCESS)
            REPORT_DESTROY("context->element links", "StructureElementOffsetReleaseLinks");
        // So does one that a broken document left open while another began
        // inside it: no structure holds it either.
        for (auto &record : records) {
            HSTRUCTURE enclosing = nullptr;
            if (record->element && record->element != element &&
                StructureElementQueryEnclosingStructure(record->element, &enclosing) == RC_SUCCESS && !enclosing &&
                StructureElementOffsetReleaseLinks(record->element) != RC_SUCCESS)
                REPORT_DESTROY("record->element links", "StructureElementOffsetReleaseLinks");
        }
        for (auto &record : records) {
            if (record->structure && StructureDestroy(record->structure, nullptr) != RC_SUCCESS)
                REPORT_DESTROY("record->structure", "StructureDestroy");
            if (record->element && StructureElementDestroy(record->element) != RC_SUCCESS)
                REPORT_DESTROY("record->element", "StructureElementDestroy");
        }
        if (source && LogSrcDestroy(source) != RC_SUCCESS) REPORT_DESTROY("context->source", "LogSrcDestroy");
    }
};

// The line of the node the reader is on. The parser reads ahead, so its own
// position may lie many lines further; it stands in only where the node's
// line is unknown or past what a node records (65535).
LOG_POS ReaderPosition(const ReadContext &context)
{
    LOG_POS position = {};
    if (!context.reader) return position;
    xmlNodePtr node = xmlTextReaderCurrentNode(context.reader);
    const long line = node ? xmlGetLineNo(node) : -1;
    if (line > 0 && line < 65535) {
        position.value1 = line;
        return position;
    }
    position.value1 = xmlTextReaderGetParserLineNumber(context.reader);
    position.value2 = xmlTextReaderGetParserColumnNumber(context.reader);
    return position;
}

#define LOG_AT(context, severity, ...)                                                   \
    do {                                                                                 \
        LOG_POS position_ = ReaderPosition(context);                                     \
        LogSrcMessage((context).source, 0, &position_, "SRD", 2000, (severity), __VA_ARGS__); \
    } while (0)

#define LOG_AT_START(context, severity, ...)                                             \
    do {                                                                                 \
        LOG_POS position_ = {};                                                          \
        LogSrcMessage((context).source, 0, &position_, "SRD", 2000, (severity), __VA_ARGS__); \
    } while (0)

LOG_SEVERITY SeverityOf(xmlErrorLevel level)
{
    switch (level) {
    case XML_ERR_WARNING: return SEVERITY_WARNING;
    case XML_ERR_ERROR: return SEVERITY_ERROR;
    case XML_ERR_FATAL: return SEVERITY_FATAL;
    default: return SEVERITY_INFO;
    }
}

void ErrorCallback(void *data, xmlErrorPtr error)
{
    ReadContext *context = (ReadContext *)data;
    if (!context || !error || !context->source) return;
    LOG_POS position = {};
    position.value1 = error->line ? error->line : xmlTextReaderGetParserLineNumber(context->reader);
    position.value2 = error->int2 ? error->int2 : xmlTextReaderGetParserColumnNumber(context->reader);
    LogSrcMessage(context->source, 0, &position, "SRD", 2000, SeverityOf(error->level), "%s",
                  error->message ? error->message : "");
}

const char *Utf8(HSTRING string)
{
    const char *text = string ? StringGetUTF8String(string) : nullptr;
    return text ? text : "";
}

// ---- reference records ----

RC NewRecord(ReadContext &context, Record **out)
{
    try {
        context.records.push_back(std::make_unique<Record>());
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    *out = context.records.back().get();
    return RC_SUCCESS;
}

RC FindRecord(ReadContext &context, int32 fileId, const char *name, bool byName, bool reference, Record **out,
              bool *isNew)
{
    Record *record = nullptr;
    *isNew = false;
    if (fileId != 0) {
        auto found = context.byId.find(fileId);
        if (found != context.byId.end()) record = found->second;
    }
    if (!record && name && byName) {
        auto found = context.byName.find(name);
        if (found != context.byName.end()) record = found->second;
        // A structure referred to by name before its definition carries an id:
        // later references in the id form find the same record.
        if (record && fileId != 0 && !reference && record->fileId == 0 && !record->defined) {
            record->fileId = fileId;
            try {
                context.byId[fileId] = record;
            } catch (const std::bad_alloc &) {
                RC_CHECK(RC_OUT_OF_MEMORY);
            }
        }
    }
    if (!record) {
        RC_CHECK(NewRecord(context, &record));
        if (fileId != 0) {
            record->fileId = fileId;
            try {
                context.byId[fileId] = record;
            } catch (const std::bad_alloc &) {
                RC_CHECK(RC_OUT_OF_MEMORY);
            }
        }
        *isNew = true;
    }
    if (!reference) {
        if (record->defined) {
            // A second definition of the same id or name gets a record of its own.
            RC_CHECK(NewRecord(context, &record));
            *isNew = true;
        }
        record->defined = true;
    }
    *out = record;
    return RC_SUCCESS;
}

RC QueryElement(ReadContext &context, int32 fileId, HSTRING name, STRUCTURE_ELEMENT_TYPE kind, bool reference,
                const char *label, STRUCTURE_ELEMENT **out)
{
    Record *record = nullptr;
    bool isNew = false;
    RC_CHECK(FindRecord(context, fileId, nullptr, false, reference, &record, &isNew));
    if (reference && !record->element && record->structureDefined) {
        // The id is a structure's: there is no element to refer to, and a
        // placeholder made on its record would stand in for one.
        *out = nullptr;
        return RC_SUCCESS;
    }
    if (isNew || !record->element) {
        record->label = label;
        RC_CHECK(StructureElementCreate(&record->element, kind, name, false));
    } else if (!reference) {
        // A placeholder made by an earlier reference is defined now.
        RC_CHECK(StructureElementSetType(record->element, kind));
        if (name) RC_CHECK(StructureElementSetName(record->element, name));
    }
    if (!reference) record->elementDefined = true;
    *out = record->element;
    return RC_SUCCESS;
}

// The record of a file id, or null.
Record *RecordOf(ReadContext &context, int32 fileId)
{
    auto found = context.byId.find(fileId);
    return found != context.byId.end() ? found->second : nullptr;
}

RC AddPendingLink(ReadContext &context, PendingLink::Kind kind, STRUCTURE_ELEMENT *offset, HSTRUCTURE structure,
                  int32 fileId)
{
    try {
        context.pendingLinks.push_back(PendingLink{kind, offset, structure, fileId});
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC NameStructure(ReadContext &context, Record *record, const char *name, bool byName)
{
    if (!name) return RC_SUCCESS;
    HSTRING text = nullptr;
    RC_CHECK(StringCreateFromUtf8String(&text, context.factory, name));
    RC rc = StructureSetName(record->structure, text);
    StringDestroy(text);
    RC_CHECK(rc);
    record->named = true;
    if (!byName) return RC_SUCCESS;
    if (context.byName.count(name)) {
        LOG_AT(context, SEVERITY_ERROR, "Base structure with name '%s' defined more than once", name);
        return RC_SUCCESS;
    }
    try {
        context.byName[name] = record;
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC QueryStructure(ReadContext &context, int32 fileId, const char *name, bool byName, bool reference,
                  const char *label, HSTRUCTURE *out)
{
    if (reference && fileId == 0 && name && strncmp(name, "id:", 3) == 0) {
        fileId = (int32)strtol(name + 3, nullptr, 10);
        name = nullptr;
    }
    Record *record = nullptr;
    bool isNew = false;
    RC_CHECK(FindRecord(context, fileId, name, byName, reference, &record, &isNew));
    if (isNew || !record->structure) {
        record->label = label;
        RC_CHECK(StructureCreate(&record->structure, context.grammar, "Structure created in grammar reading", nullptr));
        if (reference) RC_CHECK(StructureSetUndefined(record->structure, true));
        RC_CHECK(NameStructure(context, record, name, byName));
    } else if (!reference) {
        RC_CHECK(StructureSetUndefined(record->structure, false));
        if (!record->named) RC_CHECK(NameStructure(context, record, name, byName));
    }
    if (!reference) record->structureDefined = true;
    *out = record->structure;
    return RC_SUCCESS;
}

// ---- helpers over attributes ----

using Attribute = XmlAttributeText;

RC ReadString(ReadContext &context, const char *name, StringHolder &out, bool *found = nullptr,
              HSTRINGFACTORY factory = nullptr, bool defaultFactory = false)
{
    HSTRING text = nullptr;
    bool present = false;
    RC_CHECK(XmlReaderQueryAttributeString(context.reader, defaultFactory ? factory : context.factory, name, &text,
                                        &present));
    out.reset(text);
    if (found) *found = present;
    return RC_SUCCESS;
}

// A comment waiting for the next structure or element.
HSTRING TakeComment(ReadContext &context)
{
    HSTRING comment = context.comment;
    context.comment = nullptr;
    return comment;
}

RC PendingText(ReadContext &context, HSTRING *slot)
{
    // libxml2 hands every text over as UTF-8, whatever the document's encoding.
    HSTRING text = nullptr;
    RC_CHECK(StringCreateFromUtf8String(&text, context.factory, (const char *)xmlTextReaderConstValue(context.reader)));
    if (*slot && StringDestroy(*slot) != RC_SUCCESS) REPORT_DESTROY("pending text", "StringDestroy");
    *slot = text;
    return RC_SUCCESS;
}

HSTRUCTURE TopStructure(const ReadContext &context)
{
    return context.structures.empty() ? nullptr : context.structures.back();
}

// True while a structure being read, or one it is nested in, waits for a base
// defined later in the file: its elements' base elements are not known yet.
bool BaseComesLater(const ReadContext &context)
{
    for (HSTRUCTURE structure : context.structures)
        if (context.waitingForBase.count(structure) > 0) return true;
    return false;
}

int OwnerId(const ReadContext &context)
{
    return context.ids.empty() ? 0 : context.ids.back();
}

// ---- handlers ----

RC StartRero(ReadContext &context)
{
    Attribute version(context.reader, "version");
    if (version.text) snprintf(context.version, sizeof(context.version), "%s", version.c());
    return RC_SUCCESS;
}

RC StartGrammar(ReadContext &context)
{
    if (context.headerDone) {
        // A file holds one grammar: a header-only read stops at the first
        // header, and a full read keeps it too. A later start would leave
        // the first one's placeholder in the grammar with nothing naming it.
        LOG_AT(context, SEVERITY_ERROR, "Grammar header defined more than once; the first one is kept");
        return RC_SUCCESS;
    }
    RC rc = RC_SUCCESS;
    StringHolder text;
    bool found = false;
    struct Setter {
        const char *name;
        RC (*set)(HGRAMMAR, HSTRING);
    };
    const Setter setters[] = {{"name", GrammarSetName},
                              {"author", GrammarSetAuthor},
                              {"email", GrammarSetEmail},
                              {"fileextension", GrammarSetFileExtension},
                              {"uti", GrammarSetUTI}};
    for (const Setter &setter : setters) {
        if (rc != RC_SUCCESS) break;
        // Header texts come from the process-wide factory: the grammar releases
        // them after its own factory, which must not receive them back.
        rc = ReadString(context, setter.name, text, &found, nullptr, true);
        if (rc == RC_SUCCESS && found) rc = setter.set(context.grammar, text.s);
    }
    Attribute start(context.reader, "start");
    if (rc == RC_SUCCESS && start.text) {
        HSTRUCTURE structure = nullptr;
        rc = QueryStructure(context, 0, start.c(), true, true, "Start Structure", &structure);
        if (rc == RC_SUCCESS) rc = GrammarSetStartNode(context.grammar, structure);
    }
    bool complete = false;
    if (rc == RC_SUCCESS) rc = XmlReaderQueryAttributeBool(context.reader, "complete", &complete, &found);
    if (rc == RC_SUCCESS && found) rc = GrammarSetComplete(context.grammar, complete);
    context.headerDone = true;
    RC_CHECK(rc);
    return RC_SUCCESS;
}

// Whether a structure in the chain from base up holds structure's copies:
// one that encloses structure and holds it already (a base set when the read
// ends, after the structure went into it), or that holds a structure of its
// own chain (a copy of it would hold copies of itself). A structure nested in
// one it extends, while the read is in it, takes the elements before it, as
// recursive layouts do.
RC BaseHoldsCopiesOfItself(ReadContext &context, HSTRUCTURE structure, HSTRUCTURE base, bool atEnd, bool *out)
{
    *out = false;
    try {
        std::unordered_set<HSTRUCTURE> enclosing, held, chain;
        HSTRUCTURE walk = nullptr;
        RC_CHECK(StructureQueryEnclosingStructure(structure, &walk));
        for (; walk && held.insert(walk).second;) RC_CHECK(StructureQueryEnclosingStructure(walk, &walk));
        enclosing = held;
        if (!atEnd) enclosing.insert(context.structures.begin(), context.structures.end());
        // The chain is bounded by now.
        for (walk = base; walk;) {
            chain.insert(walk);
            RC_CHECK(StructureQueryParent(walk, &walk));
        }
        for (HSTRUCTURE link : chain) {
            if (!enclosing.count(link)) continue;
            if (held.count(link)) {
                *out = true;
                return RC_SUCCESS;
            }
            // The nested structures it holds, at any depth.
            std::vector<HSTRUCTURE> pending{link};
            while (!pending.empty() && !*out) {
                HSTRUCTURE next = pending.back();
                pending.pop_back();
                int32 count = 0;
                RC_CHECK(StructureQueryElementCount(next, &count));
                for (int32 i = 0; i < count && !*out; i++) {
                    STRUCTURE_ELEMENT *element = nullptr;
                    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
                    RC_CHECK(StructureQueryElementByIndex(next, i, &element));
                    RC_CHECK(StructureElementQueryType(element, &kind));
                    HSTRUCTURE inner = nullptr;
                    if (kind == ELEMENT_STRUCTURE) RC_CHECK(StructureElementStructureQueryStructure(element, &inner));
                    if (!inner) continue;
                    for (HSTRUCTURE up = inner; up && !*out;) {
                        *out = chain.count(up) > 0 && up != inner;
                        RC_CHECK(StructureQueryParent(up, &up));
                    }
                    pending.push_back(inner);
                }
            }
            if (*out) return RC_SUCCESS;
        }
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Takes from a structure what it has from a base it held only while the read
// went on: the copies of that base's elements go, and the elements the file
// lists stay, without their links to that base's elements and without the
// settings those would give them, which the file does not give them: what
// they do not set comes from their enclosing structure, as for any element
// without a base, or from the base the structure gets now. A structure the
// file nests in it whose base came the same way loses it alike; one that has
// its own base already keeps it.
RC ForgetInterimBase(ReadContext &context, HSTRUCTURE structure)
{
    int32 count = 0;
    RC_CHECK(StructureQueryElementCount(structure, &count));
    for (int32 i = count - 1; i >= 0; i--) {
        STRUCTURE_ELEMENT *element = nullptr;
        RC_CHECK(StructureQueryElementByIndex(structure, i, &element));
        if (!context.listed.count(element)) {
            RC_CHECK(StructureRemoveElement(structure, element, false, nullptr));
            if (StructureElementDestroy(element) != RC_SUCCESS)
                REPORT_DESTROY("derived copy", "StructureElementDestroy");
            continue;
        }
        STRUCTURE_ELEMENT *interim = nullptr;
        RC_CHECK(StructureElementQueryParent(element, &interim));
        if (!interim) continue;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        RC_CHECK(StructureElementQueryType(element, &kind));
        HSTRUCTURE nested = nullptr, nestedBase = nullptr, interimStructure = nullptr;
        if (kind == ELEMENT_STRUCTURE) {
            RC_CHECK(StructureElementStructureQueryStructure(element, &nested));
            RC_CHECK(StructureElementStructureQueryStructure(interim, &interimStructure));
            if (nested) RC_CHECK(StructureQueryParent(nested, &nestedBase));
            if (nestedBase && nestedBase != interimStructure) continue;
        }
        if (nested) RC_CHECK(ForgetInterimBase(context, nested));
        RC_CHECK(StructureElementSetParent(element, nullptr, false));
    }
    RC_CHECK(StructureLinkParent(structure, nullptr));
    return RC_SUCCESS;
}

// The one place where the read sets a base, at once or when the read ends.
RC SetParentChecked(ReadContext &context, HSTRUCTURE structure, HSTRUCTURE base, bool fill, bool atEnd)
{
    HSTRING name = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
#define REFUSE(...)                                                  \
    do {                                                             \
        if (atEnd) LOG_AT_START(context, SEVERITY_ERROR, __VA_ARGS__); \
        else LOG_AT(context, SEVERITY_ERROR, __VA_ARGS__);           \
        RC_CHECK(RC_GRAMMAR_STRUCTURE);                              \
    } while (0)
    // What inheritance multiplies is bounded before anything is copied.
    int32 depth = 0;
    int64 copies = 0;
    RC_CHECK(StructureQueryInheritanceCost(structure, base, &depth, &copies));
    if (depth > STRUCTURE_MAX_INHERITANCE_DEPTH)
        REFUSE("Structure '%s' extends a chain of more than %d base structures", Utf8(name),
               STRUCTURE_MAX_INHERITANCE_DEPTH);
    context.inheritedCopies += copies;
    std::string tooMany;
    RC_CHECK(StructureQueryInheritedCopiesRefusal(structure, context.inheritedCopies, &tooMany));
    if (!tooMany.empty()) REFUSE("%s", tooMany.c_str());
    bool selfCopies = false;
    RC_CHECK(BaseHoldsCopiesOfItself(context, structure, base, atEnd, &selfCopies));
    if (selfCopies)
        REFUSE("Structure '%s' extends a structure that encloses it and would hold copies of itself", Utf8(name));
    // Settings a structure does not set itself come from its base and its
    // enclosing structure: a base that leads back to the structure through
    // either link (a base nested in the structure, say) makes a cycle, which
    // the model refuses.
    bool cycle = false;
    RC_CHECK(StructureQueryInheritanceReaches(base, structure, &cycle));
    if (cycle) REFUSE("Structure '%s' extends itself through its base structures", Utf8(name));
#undef REFUSE
    HSTRUCTURE current = nullptr;
    RC_CHECK(StructureQueryParent(structure, &current));
    // A nested structure that names its own base took its enclosing base's
    // namesake as base meanwhile (the fill of its enclosing structure).
    if (fill && current && current != base) RC_CHECK(ForgetInterimBase(context, structure));
    RC_CHECK(fill ? StructureSetParent(structure, base, true) : StructureLinkParent(structure, base));
    return RC_SUCCESS;
}

// Calls visit with each structure enclosing structure, the nearest first.
template <typename Visit>
RC ForEachEnclosing(HSTRUCTURE structure, Visit visit)
{
    HSTRUCTURE up = nullptr;
    RC_CHECK(StructureQueryEnclosingStructure(structure, &up));
    for (; up;) {
        visit(up);
        RC_CHECK(StructureQueryEnclosingStructure(up, &up));
    }
    return RC_SUCCESS;
}

// Sets the deferred bases, each one once its own base has all its elements,
// so that a structure also gets the elements its base inherits: a base is
// complete when its own base is set and so is every base of a structure
// nested in it, as a structure derived from it copies those nested ones (or
// its own nested structures derive from them). A nested structure's base is
// set once the structures enclosing it have theirs: the fill of an enclosing
// structure gives the nested one the base of its namesake, which must not
// replace the base the file names for it, as it does not when the enclosing
// structure's base comes first in the file. Where bases lead round in a
// cycle, the structures nested in a base are not waited for, so that a base
// still comes before what extends it, and what is left is set in file order;
// the cycle is reported there.
RC SettleDeferredParents(ReadContext &context)
{
    const std::vector<std::pair<HSTRUCTURE, HSTRUCTURE>> &pairs = context.deferredParents;
    std::vector<bool> done(pairs.size(), false);
    std::unordered_set<HSTRUCTURE> settled;
    // For each structure, how many structures nested in it at any depth
    // still wait for their base.
    std::unordered_map<HSTRUCTURE, int32> waitingInside;
    // What a pair waits for: its base while that one's own base is not set
    // (or, with whole bases, a structure nested in it waits for its base),
    // else a structure enclosing the base or the pair's structure, while that
    // one's own base is not set.
    auto waiting = [&](HSTRUCTURE structure) {
        return context.waitingForBase.count(structure) && !settled.count(structure);
    };
    auto blocker = [&](size_t i, bool wholeBases, HSTRUCTURE *out) -> RC {
        *out = nullptr;
        HSTRUCTURE base = pairs[i].second;
        auto inside = waitingInside.find(base);
        if (waiting(base) || (wholeBases && inside != waitingInside.end() && inside->second > 0)) {
            *out = base;
            return RC_SUCCESS;
        }
        // A base nested in a structure that still waits for its own is not
        // what the file gives it yet: that structure's fill gives its nested
        // structures interim bases first.
        RC_CHECK(ForEachEnclosing(base, [&](HSTRUCTURE up) {
            if (!*out && waiting(up)) *out = up;
        }));
        if (*out) return RC_SUCCESS;
        return ForEachEnclosing(pairs[i].first, [&](HSTRUCTURE up) {
            if (!*out && waiting(up)) *out = up;
        });
    };
    // Whether the pair's base still has nested structures waiting for their
    // bases: set now, its derived structure would copy their interim bases.
    auto early = [&](size_t i) {
        auto inside = waitingInside.find(pairs[i].second);
        return inside != waitingInside.end() && inside->second > 0;
    };
    // Sets the bases of the pairs left, each once nothing blocks it.
    auto settle = [&](bool wholeBases) -> RC {
        std::unordered_map<HSTRUCTURE, std::vector<size_t>> dependents;  // by the structure they wait for
        // Without whole bases, a pair whose base has nested structures
        // waiting goes only when no other pair is ready: those nested
        // structures may get their bases meanwhile.
        std::deque<size_t> ready, later;
        auto enqueue = [&](size_t i) {
            if (!wholeBases && early(i))
                later.push_back(i);
            else
                ready.push_back(i);
        };
        for (size_t i = 0; i < pairs.size(); i++) {
            if (done[i]) continue;
            HSTRUCTURE waitsFor = nullptr;
            RC_CHECK(blocker(i, wholeBases, &waitsFor));
            if (waitsFor)
                dependents[waitsFor].push_back(i);
            else
                enqueue(i);
        }
        auto release = [&](HSTRUCTURE structure) {
            auto waiting = dependents.find(structure);
            if (waiting == dependents.end()) return;
            for (size_t i : waiting->second) enqueue(i);
            waiting->second.clear();
        };
        while (!ready.empty() || !later.empty()) {
            std::deque<size_t> &from = ready.empty() ? later : ready;
            const size_t i = from.front();
            from.pop_front();
            if (done[i]) continue;
            HSTRUCTURE waitsFor = nullptr;
            RC_CHECK(blocker(i, wholeBases, &waitsFor));
            if (waitsFor) {  // released by one, it waits for another
                dependents[waitsFor].push_back(i);
                continue;
            }
            done[i] = true;
            RC_CHECK(SetParentChecked(context, pairs[i].first, pairs[i].second, true, true));
            settled.insert(pairs[i].first);
            release(pairs[i].first);
            RC_CHECK(ForEachEnclosing(pairs[i].first, [&](HSTRUCTURE up) {
                waitingInside[up]--;
                release(up);
            }));
        }
        return RC_SUCCESS;
    };
    try {
        for (size_t i = 0; i < pairs.size(); i++)
            RC_CHECK(ForEachEnclosing(pairs[i].first, [&](HSTRUCTURE up) { waitingInside[up]++; }));
        RC_CHECK(settle(true));
        RC_CHECK(settle(false));
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    for (size_t i = 0; i < pairs.size(); i++)
        if (!done[i]) RC_CHECK(SetParentChecked(context, pairs[i].first, pairs[i].second, true, true));
    return RC_SUCCESS;
}

// Appends an element that the file lists to a structure.
RC AppendListed(ReadContext &context, HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    try {
        context.listed.insert(element);
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    RC_CHECK(StructureAppendElement(structure, element, nullptr));
    return RC_SUCCESS;
}

// The fill brings a base's elements in up to the element being read, so a
// base element that the file lists later (it orders the structure's elements
// otherwise than the base) already has a derived copy there. The copy makes
// way for the file's element, which overrides that base element where the
// file puts it (when of the same kind); kept, the copy would push the file's
// element to another name, and the grammar would change with every save and
// load. An element the file listed itself keeps its place: a second one of
// its name is renamed as before.
RC ReplaceDerivedCopy(ReadContext &context, HSTRUCTURE structure, HSTRING name, STRUCTURE_ELEMENT_TYPE kind,
                         STRUCTURE_ELEMENT **base)
{
    STRUCTURE_ELEMENT *copy = nullptr;
    RC_CHECK(StructureQueryElementByName(structure, name, &copy, nullptr));
    if (!copy || context.listed.count(copy)) return RC_SUCCESS;
    STRUCTURE_ELEMENT *model = nullptr;
    RC_CHECK(StructureElementQueryParent(copy, &model));
    if (!model) return RC_SUCCESS;
    STRUCTURE_ELEMENT_TYPE modelKind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(model, &modelKind));
    RC_CHECK(StructureRemoveElement(structure, copy, false, nullptr));
    if (StructureElementDestroy(copy) != RC_SUCCESS) REPORT_DESTROY("derived copy", "StructureElementDestroy");
    if (!*base && modelKind == kind) *base = model;
    return RC_SUCCESS;
}

// What the attribute tables read from (see below).
GRAMMAR_ATTRIBUTE_SOURCE SourceOf(ReadContext &context);

// Reads a tag's attributes; where one cannot be taken, the log names it,
// its tag's name and its text besides the reason, so that a user finds it.
RC ReadAttributesNamingAFailure(ReadContext &context, const GRAMMAR_ATTRIBUTE *table, size_t count, void *object,
                                const GRAMMAR_ATTRIBUTE_SOURCE *source)
{
    const char *failed = nullptr;
    RC rc = GrammarAttributesRead(table, count, object, source, &failed);
    if (rc == RC_SUCCESS) return RC_SUCCESS;
    if (failed) {
        xmlChar *text = xmlTextReaderGetAttribute(context.reader, BAD_CAST failed);
        xmlChar *owner = xmlTextReaderGetAttribute(context.reader, BAD_CAST "name");
        const char *reason = nullptr;
        if (RCQueryText(rc, &reason) != RC_SUCCESS || !reason) reason = "";
        LOG_AT(context, SEVERITY_ERROR, "The attribute '%s=\"%s\"' of '%s' can't be read: %s", failed,
               text ? (const char *)text : "", owner ? (const char *)owner : "", reason);
        xmlFree(text);
        xmlFree(owner);
    }
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC StartStructure(ReadContext &context)
{
    xmlTextReaderPtr reader = context.reader;
    int32 fileId = 0;
    RC_CHECK(XmlReaderQueryAttributeInt(reader, "id", &fileId, nullptr));
    Attribute nameText(reader, "name");
    std::string name;
    if (nameText.text) {
        name = nameText.c();
    } else {
        char unnamed[32];
        snprintf(unnamed, sizeof(unnamed), "Unnamed-%d", ++context.unnamedCounter);
        name = unnamed;
    }
    bool topLevel = context.structures.empty();
    HSTRUCTURE structure = nullptr;
    RC_CHECK(QueryStructure(context, fileId, name.c_str(), topLevel, false, "Structure", &structure));
    HSTRING ownName = nullptr;
    RC_CHECK(StructureQueryName(structure, &ownName));

    if (!topLevel) {
        STRUCTURE_ELEMENT *baseElement = nullptr;
        RC_CHECK(StructureFillDerivedElements(TopStructure(context), ownName, ELEMENT_STRUCTURE, &baseElement));
        RC_CHECK(ReplaceDerivedCopy(context, TopStructure(context), ownName, ELEMENT_STRUCTURE, &baseElement));
        if (baseElement) {
            STRUCTURE_ELEMENT *own = nullptr;
            RC_CHECK(StructureQueryStructureElement(structure, &own));
            RC_CHECK(StructureElementSetParent(own, baseElement, false));
        }
    }
    size_t attributeCount = 0;
    const GRAMMAR_ATTRIBUTE *attributes = GrammarStructureAttributes(&attributeCount);
    const GRAMMAR_ATTRIBUTE_SOURCE source = SourceOf(context);
    RC_CHECK(ReadAttributesNamingAFailure(context, attributes, attributeCount, structure, &source));
    StringHolder text;
    bool found = false;
    int32 id = 0;
    RC_CHECK(XmlReaderQueryAttributeIdRef(reader, "repeat", &id, nullptr, &found));
    if (found) {
        STRUCTURE_ELEMENT *element = nullptr;
        // Id 0 (or a text not in the id form) names no element the file can define.
        if (id != 0)
            RC_CHECK(QueryElement(context, id, nullptr, ELEMENT_NUMBER, true, "Repeat count element", &element));
        if (!element) LOG_AT(context, SEVERITY_ERROR, "No element with unique ID '%d' found", (int)id);
        RC_CHECK(StructureSetRepeatCountElement(structure, element));
        if (element) RC_CHECK(AddPendingLink(context, PendingLink::REPEAT, nullptr, structure, id));
    }
    Attribute consistsOf(reader, "consists-of");
    if (consistsOf.text) {
        HSTRUCTURE block = nullptr;
        RC_CHECK(QueryStructure(context, 0, consistsOf.c(), true, true, "Building Block Structure", &block));
        RC_CHECK(StructureSetBuildingBlock(structure, block));
    }
    Attribute extends(reader, "extends");
    if (extends.text) {
        HSTRUCTURE base = nullptr;
        RC_CHECK(QueryStructure(context, 0, extends.c(), true, true, "Parent Structure", &base));
        bool undefined = false;
        RC_CHECK(StructureQueryUndefined(base, &undefined));
        // A base that waits for its own base has not all its elements yet
        // either. A nested structure in a structure that has a base, at any
        // depth, gets its own base when the read ends, whatever the order of
        // the file: the fill of an enclosing structure would otherwise replace
        // it with the enclosing base's namesake where that base comes first.
        bool enclosingDerives = false;
        for (HSTRUCTURE open : context.structures) {
            HSTRUCTURE enclosingBase = nullptr;
            RC_CHECK(StructureQueryParent(open, &enclosingBase));
            if (enclosingBase || context.waitingForBase.count(open) > 0) enclosingDerives = true;
        }
        // A base holding such a nested structure waits as well: what derives
        // from it copies that one's elements. So does a base nested in a
        // structure that waits: that one's fill gives it an interim base.
        bool baseInWaiting = false;
        if (base)
            RC_CHECK(ForEachEnclosing(base, [&](HSTRUCTURE up) {
                if (context.waitingForBase.count(up) > 0) baseInWaiting = true;
            }));
        const bool later = undefined || context.waitingForBase.count(base) > 0 ||
                           context.holdingWaiting.count(base) > 0 || enclosingDerives || baseInWaiting;
        if (base == structure) {
            LOG_AT(context, SEVERITY_ERROR, "Structure defined as its own parent: '%s'", name.c_str());
        } else if (later) {
            try {
                context.deferredParents.emplace_back(structure, base);
                context.waitingForBase.insert(structure);
                context.holdingWaiting.insert(context.structures.begin(), context.structures.end());
            } catch (const std::bad_alloc &) {
                RC_CHECK(RC_OUT_OF_MEMORY);
            }
        } else {
            RC_CHECK(SetParentChecked(context, structure, base, false, false));
        }
    } else if (!topLevel) {
        HSTRUCTURE enclosingBase = nullptr;
        RC_CHECK(StructureQueryParent(TopStructure(context), &enclosingBase));
        int32 count = 0;
        if (enclosingBase) RC_CHECK(StructureQueryElementCount(enclosingBase, &count));
        for (int32 i = 0; i < count; i++) {
            STRUCTURE_ELEMENT *candidate = nullptr;
            HSTRING candidateName = nullptr;
            RC_CHECK(StructureQueryElementByIndex(enclosingBase, i, &candidate));
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            RC_CHECK(StructureElementQueryType(candidate, &kind));
            if (kind == ELEMENT_STRUCTURE) {
                HSTRUCTURE inner = nullptr;
                RC_CHECK(StructureElementStructureQueryStructure(candidate, &inner));
                if (inner) RC_CHECK(StructureQueryName(inner, &candidateName));
            } else {
                RC_CHECK(StructureElementQueryName(candidate, &candidateName));
            }
            if (!candidateName || StringCompare(candidateName, ownName) != 0) continue;
            if (kind != ELEMENT_STRUCTURE) {
                LOG_AT(context, SEVERITY_FATAL, "Error setting parent for structure '%s': parent is no structure",
                       name.c_str());
                break;
            }
            HSTRUCTURE inner = nullptr;
            RC_CHECK(StructureElementStructureQueryStructure(candidate, &inner));
            if (inner && inner != structure) RC_CHECK(SetParentChecked(context, structure, inner, false, false));
            break;
        }
    }
    if (context.comment) {
        StringHolder comment;
        comment.reset(TakeComment(context));
        RC_CHECK(StructureSetComment(structure, comment.s));
    }
    try {
        context.structures.push_back(structure);
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC EndStructure(ReadContext &context)
{
    if (context.structures.empty()) {
        LOG_AT(context, SEVERITY_FATAL, "Error parsing grammar: structure stack is empty");
        RC_CHECK(RC_GRAMMAR_STRUCTURE);
    }
    HSTRUCTURE structure = context.structures.back();
    RC_CHECK(StructureFillDerivedElements(structure, nullptr, ELEMENT_NONE, nullptr));
    context.structures.pop_back();
    if (context.structures.empty()) {
        bool floating = false;
        RC_CHECK(StructureQueryFloating(structure, &floating));
        try {
            if (floating) context.floating.push_back(structure);
        } catch (const std::bad_alloc &) {
            RC_CHECK(RC_OUT_OF_MEMORY);
        }
        RC_CHECK(GrammarAddNode(context.grammar, structure));
    } else {
        STRUCTURE_ELEMENT *own = nullptr;
        RC_CHECK(StructureQueryStructureElement(structure, &own));
        RC_CHECK(AppendListed(context, context.structures.back(), own));
    }
    return RC_SUCCESS;
}

struct KindInfo {
    const char *tag;
    STRUCTURE_ELEMENT_TYPE kind;
    const char *label;
};

const KindInfo Kinds[] = {
    {"binary", ELEMENT_BINARY, "Binary element"},
    {"custom", ELEMENT_CUSTOM, "Custom element"},
    {"grammarref", ELEMENT_GRAMMAR_REF, "Grammar Reference element"},
    {"number", ELEMENT_NUMBER, "Number element"},
    {"offset", ELEMENT_OFFSET, "Number element"},
    {"scriptelement", ELEMENT_SCRIPT, "Script element"},
    {"string", ELEMENT_STRING, "String element"},
    {"structref", ELEMENT_STRUCTURE_REF, "Structure reference element"},
};

// Keeps the text a number's own limit or fixed value was read from.
RC KeepNumberText(ReadContext &context, STRUCTURE_ELEMENT *element, HVALUE value, const char *text)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    if (kind != ELEMENT_NUMBER || !value || !text) return RC_SUCCESS;
    try {
        context.numberTexts[value] = text;
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// For the attribute tables, on the number's own tag: a tag that names the
// number's type reads its limits in the type in effect, and needs no text.
RC KeepTextOf(void *data, STRUCTURE_ELEMENT *element, HVALUE value, const char *text)
{
    ReadContext &context = *static_cast<ReadContext *>(data);
    Attribute type(context.reader, "type");
    if (type.text && (strcmp(type.c(), "integer") == 0 || strcmp(type.c(), "float") == 0)) return RC_SUCCESS;
    return KeepNumberText(context, element, value, text);
}

// What the attribute tables read from: the current tag, with the read's
// links and number texts.
GRAMMAR_ATTRIBUTE_SOURCE SourceOf(ReadContext &context)
{
    GRAMMAR_ATTRIBUTE_SOURCE source = {};
    source.reader = context.reader;
    source.factory = context.factory;
    source.grammar = context.grammar;
    source.keepText = KeepTextOf;
    source.keepData = &context;
    return source;
}

// The attributes every element tag shares, and its comment.
RC ReadCommonAttributes(ReadContext &context, STRUCTURE_ELEMENT *element)
{
    size_t attributeCount = 0;
    const GRAMMAR_ATTRIBUTE *attributes = GrammarElementAttributes(&attributeCount);
    const GRAMMAR_ATTRIBUTE_SOURCE source = SourceOf(context);
    RC_CHECK(ReadAttributesNamingAFailure(context, attributes, attributeCount, element, &source));
    if (context.comment) {
        StringHolder comment;
        comment.reset(TakeComment(context));
        RC_CHECK(StructureElementSetComment(element, comment.s));
    }
    return RC_SUCCESS;
}

RC ReferencedStructure(ReadContext &context, STRUCTURE_ELEMENT *element, const char *attribute, HSTRING name,
                       const char *label)
{
    Attribute target(context.reader, attribute);
    if (!target.text) {
        // Without a target the offset refers to the top-level structure of
        // its name, which may come later in the file; where the file holds
        // none, it refers to nothing (a stand-in would be a structure the
        // grammar shows and its file never holds).
        try {
            context.implicitTargets.emplace_back(element, Utf8(name));
        } catch (const std::bad_alloc &) {
            RC_CHECK(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    HSTRUCTURE structure = nullptr;
    RC_CHECK(QueryStructure(context, 0, target.c(), true, true, label, &structure));
    RC_CHECK(StructureElementOffsetSetReferencedStructure(element, structure));
    return RC_SUCCESS;
}

// An offset's links to elements.
RC ReadOffsetLinks(ReadContext &context, STRUCTURE_ELEMENT *element)
{
    xmlTextReaderPtr reader = context.reader;
    int32 id = 0;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeIdRef(reader, "referenced-size", &id, nullptr, &found));
    if (found) {
        STRUCTURE_ELEMENT *size = nullptr;
        // Id 0 (or a text not in the id form) names no element the file can define.
        if (id != 0)
            RC_CHECK(QueryElement(context, id, nullptr, ELEMENT_NUMBER, true, "Referenced size element", &size));
        if (!size) LOG_AT(context, SEVERITY_ERROR, "No element with unique ID '%d' found", (int)id);
        RC_CHECK(StructureElementOffsetSetReferencedSizeElement(element, size));
        if (size) RC_CHECK(AddPendingLink(context, PendingLink::SIZE, element, nullptr, id));
    }
    bool isName = true;
    RC_CHECK(XmlReaderQueryAttributeIdRef(reader, "relative-to", &id, &isName, &found));
    if (found && !isName) {
        // A defined element first, then a structure. An id the file has not
        // defined yet, or an element only referred to so far, waits for the
        // end of the read: the element or structure may come later in the
        // file (a writer writes an offset before the element it counts from
        // when the grammar holds them in that order).
        Record *record = RecordOf(context, id);
        STRUCTURE_ELEMENT *target = nullptr;
        if (record && record->element && record->elementDefined)
            target = record->element;
        else if (record && record->structure)
            RC_CHECK(StructureQueryStructureElement(record->structure, &target));
        else if (record && record->element)
            target = record->element;
        if (target) RC_CHECK(StructureElementOffsetSetRelativeToElement(element, target));
        if (id == 0)  // no record has it
            LOG_AT(context, SEVERITY_ERROR, "No element with unique ID '%d' found", (int)id);
        else if (!target || target == record->element || !record->structureDefined)
            RC_CHECK(AddPendingLink(context, PendingLink::RELATIVE_TO, element, nullptr, id));
    }
    return RC_SUCCESS;
}

// The attributes of the element's kind. A value attribute on a tag that
// takes none is refused.
RC ReadKindAttributes(ReadContext &context, STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind)
{
    size_t count = 0;
    const GRAMMAR_ATTRIBUTE *attributes = GrammarElementKindAttributes(kind, &count);
    GRAMMAR_ATTRIBUTE_SOURCE source = SourceOf(context);
    source.baseComesLater = BaseComesLater(context);
    RC_CHECK(ReadAttributesNamingAFailure(context, attributes, count, element, &source));
    bool takesValues = false;
    for (size_t i = 0; i < count; i++)
        if (attributes[i].form == GRAMMAR_ATTRIBUTE_VALUE) takesValues = true;
    for (const char *name : {"minval", "maxval", "fixedval"}) {
        Attribute present(context.reader, name);
        if (!present.text || takesValues) continue;
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Not implemented for element type '%d'", (int)kind);
        LOG_AT(context, SEVERITY_ERROR, "Attribute '%s' is not allowed for this element", name);
        RC_CHECK(RC_NOT_IMPLEMENTED);
    }
    return RC_SUCCESS;
}

// The elements of one kind: the shared start and the links, then the kind's
// attribute table and the one every element tag shares.
RC StartElement(ReadContext &context, const KindInfo &info)
{
    xmlTextReaderPtr reader = context.reader;
    StringHolder name;
    bool found = false;
    RC_CHECK(ReadString(context, "name", name, &found));
    if (!found) {
        if (info.kind == ELEMENT_BINARY || info.kind == ELEMENT_CUSTOM || info.kind == ELEMENT_STRUCTURE_REF) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Missing name attribute for %s element", info.tag);
            LOG_AT(context, SEVERITY_ERROR, "Missing attribute '%s' for element '%s'", "name", info.tag);
            context.skip = true;
            return RC_SUCCESS;
        }
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error getting name for number");
        LOG_AT(context, SEVERITY_ERROR, "Missing attribute '%s' for element '%s'", "name", info.tag);
        RC_CHECK(RC_XML_READ);
    }
    HSTRUCTURE top = TopStructure(context);
    if (!top) {
        LOG_AT(context, SEVERITY_FATAL, "Error parsing grammar: element '%s' outside of a structure", info.tag);
        RC_CHECK(RC_GRAMMAR_STRUCTURE);
    }
    int32 fileId = 0;
    RC_CHECK(XmlReaderQueryAttributeInt(reader, "id", &fileId, nullptr));
    STRUCTURE_ELEMENT *element = nullptr;
    RC_CHECK(QueryElement(context, fileId, name.s, info.kind, false, info.label, &element));
    context.element = element;

    switch (info.kind) {
    case ELEMENT_OFFSET:
        RC_CHECK(ReferencedStructure(context, element, "references", name.s, "Offset Structure Reference"));
        break;
    case ELEMENT_STRING:
        RC_CHECK(StructureElementStringSetStringFactory(element, context.factory));
        break;
    default:
        break;
    }
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureFillDerivedElements(top, name.s, info.kind, &base));
    RC_CHECK(ReplaceDerivedCopy(context, top, name.s, info.kind, &base));
    if (base) RC_CHECK(StructureElementSetParent(element, base, true));

    if (info.kind == ELEMENT_OFFSET) RC_CHECK(ReadOffsetLinks(context, element));
    RC_CHECK(ReadKindAttributes(context, element, info.kind));
    RC_CHECK(ReadCommonAttributes(context, element));
    return RC_SUCCESS;
}

RC EndElement(ReadContext &context)
{
    if (!context.element) return RC_SUCCESS;
    HSTRUCTURE top = TopStructure(context);
    if (!top) {
        LOG_AT(context, SEVERITY_FATAL, "Error parsing grammar: structure stack is empty");
        RC_CHECK(RC_GRAMMAR_STRUCTURE);
    }
    RC_CHECK(AppendListed(context, top, context.element));
    context.element = nullptr;
    return RC_SUCCESS;
}

RC StartStructRef(ReadContext &context)
{
    xmlTextReaderPtr reader = context.reader;
    StringHolder name;
    bool found = false;
    RC_CHECK(ReadString(context, "name", name, &found));
    if (!found) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Missing name attribute for structref element");
        LOG_AT(context, SEVERITY_ERROR, "Missing attribute '%s' for element '%s'", "name", "structref");
        context.skip = true;
        return RC_SUCCESS;
    }
    HSTRUCTURE top = TopStructure(context);
    if (!top) {
        LOG_AT(context, SEVERITY_FATAL, "Error parsing grammar: element '%s' outside of a structure", "structref");
        RC_CHECK(RC_GRAMMAR_STRUCTURE);
    }
    int32 fileId = 0;
    RC_CHECK(XmlReaderQueryAttributeInt(reader, "id", &fileId, nullptr));
    STRUCTURE_ELEMENT *element = nullptr;
    RC_CHECK(QueryElement(context, fileId, name.s, ELEMENT_STRUCTURE_REF, false, "Structure reference element",
                       &element));
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureFillDerivedElements(top, name.s, ELEMENT_STRUCTURE_REF, &base));
    RC_CHECK(ReplaceDerivedCopy(context, top, name.s, ELEMENT_STRUCTURE_REF, &base));
    if (base) RC_CHECK(StructureElementSetParent(element, base, true));
    {
        Attribute target(reader, "structure");
        HSTRUCTURE structure = nullptr;
        RC_CHECK(QueryStructure(context, 0, target.text ? target.c() : Utf8(name.s), true, true, "Structure Reference",
                             &structure));
        RC_CHECK(StructureElementStructureRefSetReferencedStructure(element, structure));
    }
    RC_CHECK(ReadKindAttributes(context, element, ELEMENT_STRUCTURE_REF));
    RC_CHECK(ReadCommonAttributes(context, element));
    RC_CHECK(AppendListed(context, top, element));
    context.element = element;
    return RC_SUCCESS;
}

RC EndStructRef(ReadContext &context)
{
    context.element = nullptr;
    return RC_SUCCESS;
}

RC StartFixedValues(ReadContext &context)
{
    if (context.element) RC_CHECK(StructureElementSetFixedValuesDerived(context.element, false));
    return RC_SUCCESS;
}

RC StartFixedValue(ReadContext &context)
{
    if (!context.element) {
        LOG_AT(context, SEVERITY_ERROR, "Element '%s' outside of an element dropped", "fixedvalue");
        return RC_SUCCESS;
    }
    // The type the kind's "fixedval" attribute is read in as well (a
    // number's: float, signed or unsigned as the model reports it); none for
    // a kind whose tag holds no fixed values.
    VALUE_TYPE type = VALUE_NONE;
    RC_CHECK(StructureElementQueryValueType(context.element, &type));
    if (type == VALUE_NONE) {
        LOG_AT(context, SEVERITY_ERROR, "Element '%s' not allowed here, dropped", "fixedvalue");
        return RC_SUCCESS;
    }
    if (context.value) {
        ValueDestroy(context.value);
        context.value = nullptr;
    }
    RC_CHECK(XmlReaderQueryAttributeValue(context.reader, context.factory, "value", type, &context.value));
    {
        Attribute text(context.reader, "value");
        try {
            context.valueText = text.text ? text.c() : "";
        } catch (const std::bad_alloc &) {
            RC_CHECK(RC_OUT_OF_MEMORY);
        }
    }
    if (!context.value) {
        LOG_AT(context, SEVERITY_ERROR, "Missing attribute '%s' for element '%s'", "value", "fixedvalue");
        return RC_SUCCESS;
    }
    StringHolder name;
    bool found = false;
    RC_CHECK(ReadString(context, "name", name, &found));
    if (found) RC_CHECK(ValueSetName(context.value, name.s));
    return RC_SUCCESS;
}

RC EndFixedValue(ReadContext &context)
{
    if (!context.value) return RC_SUCCESS;
    HVALUE value = context.value;
    context.value = nullptr;
    RC rc = RC_SUCCESS;
    int owner = OwnerId(context);
    if (owner == ID_FIXEDVALUES && context.mask) owner = ID_MASK;
    switch (owner) {
    case ID_NUMBER:
    case ID_BINARY:
    case ID_OFFSET:
    case ID_STRING:
    case ID_FIXEDVALUES:
        if (context.element) rc = StructureElementAddFixedValue(context.element, value);
        if (context.element && rc == RC_INVALID_CONTEXT) {
            // One the element's tag has no place for (an offset's second, or
            // one with a name) is dropped: its save could not write it.
            std::string reason;
            if (StructureElementQueryFixedValueAdditionRefusal(context.element, value, &reason) == RC_SUCCESS &&
                !reason.empty()) {
                LOG_AT(context, SEVERITY_ERROR, "%s Dropped.", reason.c_str());
                rc = RC_SUCCESS;
                break;
            }
        }
        if (context.element && rc == RC_SUCCESS)
            rc = KeepNumberText(context, context.element, value, context.valueText.c_str());
        break;
    case ID_MASK:
        if (context.mask) {
            rc = MaskAddFixedValue(context.mask, value);  // takes over the reference
            if (rc == RC_SUCCESS) value = nullptr;
        }
        break;
    default:
        break;
    }
    if (value && ValueDestroy(value) != RC_SUCCESS) REPORT_DESTROY("value", "ValueDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC AttachScript(ReadContext &context)
{
    HSCRIPT script = context.script;
    context.script = nullptr;
    if (!script) return RC_SUCCESS;
    RC rc = RC_SUCCESS;
    switch (OwnerId(context)) {
    case ID_BINARY:
    case ID_NUMBER:
    case ID_OFFSET:
    case ID_STRING:
    case ID_STRUCTREF:
        if (context.element) rc = StructureElementSetScript(context.element, script);
        break;
    case ID_SCRIPTS:
        rc = GrammarAddScript(context.grammar, script);
        break;
    case ID_SCRIPTELEMENT:
        if (context.element) rc = StructureElementScriptSetScript(context.element, script);
        break;
    default:
        break;
    }
    if (ScriptDestroy(script) != RC_SUCCESS) REPORT_DESTROY("script", "ScriptDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC StartScript(ReadContext &context)
{
    if (context.script) {
        ScriptDestroy(context.script);
        context.script = nullptr;
    }
    RC_CHECK(ScriptCreate(&context.script));
    RC_CHECK(ScriptReadFromXml(context.script, context.reader, context.encoding, context.source));
    context.consumed = true;
    RC_CHECK(AttachScript(context));
    return RC_SUCCESS;
}

RC EndDescription(ReadContext &context)
{
    HSTRING text = context.description;
    context.description = nullptr;
    if (!text) {
        TraceInfo(NULL, TRACE_MODULE, __LINE__, "No description found in element text");
        return RC_SUCCESS;
    }
    RC rc = RC_SUCCESS;
    switch (OwnerId(context)) {
    case ID_STRUCTURE:
        if (TopStructure(context)) rc = StructureSetDescription(TopStructure(context), text);
        break;
    case ID_GRAMMAR: {
        HSTRING copy = nullptr;  // from the process-wide factory, as the header texts
        rc = StringCreateFromUtf8String(&copy, nullptr, StringGetUTF8String(text));
        if (rc == RC_SUCCESS) rc = GrammarSetDescription(context.grammar, copy);
        if (copy && StringDestroy(copy) != RC_SUCCESS) REPORT_DESTROY("description", "StringDestroy");
        break;
    }
    case ID_BINARY:
    case ID_CUSTOM:
    case ID_GRAMMARREF:
    case ID_NUMBER:
    case ID_OFFSET:
    case ID_SCRIPTELEMENT:
    case ID_STRING:
    case ID_STRUCTREF:
        if (context.element) rc = StructureElementSetDescription(context.element, text);
        break;
    case ID_FIXEDVALUE:
        if (context.value) rc = ValueSetDescription(context.value, text);
        break;
    case ID_MASK:
        if (context.mask) rc = MaskSetDescription(context.mask, text);
        break;
    default:
        TraceInfo(NULL, TRACE_MODULE, __LINE__, "Description string not used");
        break;
    }
    if (StringDestroy(text) != RC_SUCCESS) REPORT_DESTROY("description", "StringDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC StartBinary(ReadContext &c) { return StartElement(c, Kinds[0]); }
RC StartCustom(ReadContext &c) { return StartElement(c, Kinds[1]); }
RC StartGrammarRef(ReadContext &c) { return StartElement(c, Kinds[2]); }
RC StartNumber(ReadContext &c) { return StartElement(c, Kinds[3]); }
RC StartOffset(ReadContext &c) { return StartElement(c, Kinds[4]); }
RC StartScriptElement(ReadContext &c) { return StartElement(c, Kinds[5]); }
RC StartString(ReadContext &c) { return StartElement(c, Kinds[6]); }

RC StartMask(ReadContext &context)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (context.element) RC_CHECK(StructureElementQueryType(context.element, &kind));
    if (kind != ELEMENT_NUMBER || OwnerId(context) != ID_NUMBER) {
        LOG_AT(context, SEVERITY_ERROR, "Element '%s' outside of a number element dropped", "mask");
        context.skip = true;
        return RC_SUCCESS;
    }
    if (context.mask) {
        if (MaskDestroy(context.mask) != RC_SUCCESS) REPORT_DESTROY("context->mask", "MaskDestroy");
        context.mask = nullptr;
    }
    RC_CHECK(MaskCreate(&context.mask));
    StringHolder name;
    bool found = false;
    RC_CHECK(ReadString(context, "name", name, &found));
    if (found) RC_CHECK(MaskSetName(context.mask, name.s));
    Attribute value(context.reader, "value");
    if (value.text) RC_CHECK(MaskSetValue(context.mask, (uint64)strtoull(value.c(), nullptr, 0)));
    return RC_SUCCESS;
}

RC EndMask(ReadContext &context)
{
    HMASK mask = context.mask;
    context.mask = nullptr;
    if (!mask) return RC_SUCCESS;
    RC rc = context.element ? StructureElementNumberAddMask(context.element, mask) : RC_SUCCESS;
    if (MaskDestroy(mask) != RC_SUCCESS) REPORT_DESTROY("mask", "MaskDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

typedef RC (*FNHANDLER)(ReadContext &context);

struct TableRow {
    const char *name;
    FNHANDLER start;
    FNHANDLER end;
    int id;
};

const TableRow Table[] = {
    {"rero", StartRero, nullptr, ID_RERO},
    {"grammar", StartGrammar, nullptr, ID_GRAMMAR},
    {"structures", nullptr, nullptr, ID_STRUCTURES},
    {"structure", StartStructure, EndStructure, ID_STRUCTURE},
    {"binary", StartBinary, EndElement, ID_BINARY},
    {"custom", StartCustom, EndElement, ID_CUSTOM},
    {"grammarref", StartGrammarRef, EndElement, ID_GRAMMARREF},
    {"number", StartNumber, EndElement, ID_NUMBER},
    {"offset", StartOffset, EndElement, ID_OFFSET},
    {"scriptelement", StartScriptElement, EndElement, ID_SCRIPTELEMENT},
    {"string", StartString, EndElement, ID_STRING},
    {"mask", StartMask, EndMask, ID_MASK},
    {"structref", StartStructRef, EndStructRef, ID_STRUCTREF},
    {"fixedvalues", StartFixedValues, nullptr, ID_FIXEDVALUES},
    {"fixedvalue", StartFixedValue, EndFixedValue, ID_FIXEDVALUE},
    {"script", StartScript, AttachScript, ID_SCRIPT},
    {"scripts", nullptr, nullptr, ID_SCRIPTS},
    {"description", nullptr, EndDescription, ID_DESCRIPTION},
};

const TableRow *LookUp(const char *name)
{
    if (!name) return nullptr;
    for (const TableRow &row : Table)
        if (strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

RC HandleNode(ReadContext &context)
{
    xmlTextReaderPtr reader = context.reader;
    int type = xmlTextReaderNodeType(reader);
    const char *name = (const char *)xmlTextReaderConstName(reader);
    if (!name) name = "";
    switch (type) {
    case XML_READER_TYPE_ELEMENT: {
        const TableRow *row = LookUp(name);
        if (!row || !row->start) TraceInfo(NULL, TRACE_MODULE, __LINE__, "Element '%s' start not processed", name);
        if (!row) return RC_SUCCESS;
        context.consumed = false;
        context.skip = false;
        bool empty = xmlTextReaderIsEmptyElement(reader) > 0;
        if (row->start) RC_CHECK(row->start(context));
        if (context.consumed || context.skip) return RC_SUCCESS;
        try {
            context.ids.push_back(row->id);
        } catch (const std::bad_alloc &) {
            RC_CHECK(RC_OUT_OF_MEMORY);
        }
        if (empty) {
            context.ids.pop_back();
            if (row->end) RC_CHECK(row->end(context));
        }
        return RC_SUCCESS;
    }
    case XML_READER_TYPE_TEXT:
        if (context.ids.empty()) {
            const char *text = (const char *)xmlTextReaderConstValue(reader);
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error in grammar reading: Unexpected text found!");
            LOG_POS position = ReaderPosition(context);
            LogSrcMessage(context.source, LOG_FLAG_HIGHLIGHT, &position, "SRD", 2000, SEVERITY_ERROR,
                          "Error in grammar reading: Unexpected text found: '%s'", text ? text : "");
            RC_CHECK(RC_XML_READ);
        }
        if (context.ids.back() == ID_DESCRIPTION) RC_CHECK(PendingText(context, &context.description));
        return RC_SUCCESS;
    case XML_READER_TYPE_COMMENT:
        RC_CHECK(PendingText(context, &context.comment));
        return RC_SUCCESS;
    case XML_READER_TYPE_DOCUMENT_TYPE:
        if (!name || !*name) RC_CHECK(RC_NO_XML_DOCUMENT_TYPE);
        if (strcmp(name, "rero") != 0) {
            LOG_POS position = ReaderPosition(context);
            LogSrcMessage(context.source, LOG_FLAG_HIGHLIGHT, &position, "SRD", 2000, SEVERITY_ERROR,
                          "Error in grammar reading: Wrong document type: '%s'", name);
            RC_CHECK(RC_WRONG_XML_DOCUMENT_TYPE);
        }
        {
            // Grammars need no entities, and expanding declared ones has no
            // bound (a small file can expand to gigabytes): refuse them
            // before any reference is read.
            if (XmlReaderDeclaresEntities(reader)) {
                LOG_POS position = ReaderPosition(context);
                LogSrcMessage(context.source, LOG_FLAG_HIGHLIGHT, &position, "SRD", 2000, SEVERITY_ERROR,
                              "Error in grammar reading: Entity declarations are not allowed");
                RC_CHECK(RC_XML_READ);
            }
        }
        return RC_SUCCESS;
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        return RC_SUCCESS;
    case XML_READER_TYPE_END_ELEMENT: {
        const TableRow *row = LookUp(name);
        if (!row || context.ids.empty()) {
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Element '%s' end not processed", name);
            return RC_SUCCESS;
        }
        context.ids.pop_back();
        if (row->end)
            RC_CHECK(row->end(context));
        else
            TraceInfo(NULL, TRACE_MODULE, __LINE__, "Element '%s' end not processed", name);
        return RC_SUCCESS;
    }
    default:
        TraceInfo(NULL, TRACE_MODULE, __LINE__, "Unprocessed parsing event: '%d'", type);
        return RC_SUCCESS;
    }
}

// The name of what was referred to by id and never defined: "ID: %d".
RC NameAfterId(ReadContext &context, const Record *record, StringHolder &name)
{
    char text[32];
    snprintf(text, sizeof(text), "ID: %d", record->fileId);
    HSTRING made = nullptr;
    RC_CHECK(StringCreateFromUtf8String(&made, context.factory, text));
    name.reset(made);
    return RC_SUCCESS;
}

// A structure referred to by id and never defined joins the grammar, named
// after the id.
RC PlaceStructure(ReadContext &context, Record *record)
{
    StringHolder name;
    RC_CHECK(NameAfterId(context, record, name));
    RC_CHECK(StructureSetName(record->structure, name.s));
    LOG_AT_START(context, SEVERITY_ERROR, "Grammar inconsistency: Adding referenced structure with id '%d' to grammar",
                 record->fileId);
    RC_CHECK(GrammarAddNode(context.grammar, record->structure));
    record->placed = true;
    return RC_SUCCESS;
}

// A number's own integer limits and fixed values take the type of the
// signedness the number has in effect. When they were read, its structure,
// or a base defined later in the file, had not decided it yet; their bits
// stay as read. Those of a number that is a float in effect, read as
// integers because its tag did not name the type, are read again from their
// text as floats.
RC SettleNumberValues(ReadContext &context, STRUCTURE_ELEMENT *element)
{
    VALUE_TYPE integers = VALUE_NONE;
    RC_CHECK(StructureElementNumberQueryIntegerType(element, &integers));
    if (integers == VALUE_NONE) return RC_SUCCESS;
    NUMBER_TYPE numberType = NUMBER_TYPE_NOT_SET;
    RC_CHECK(StructureElementNumberQueryType(element, &numberType));
    std::vector<HVALUE> values;
    bool derived = true;
    HVALUE value = nullptr;
    RC_CHECK(StructureElementQueryMinValueDerived(element, &derived));
    RC_CHECK(StructureElementQueryMinValue(element, &value));
    if (!derived && value) values.push_back(value);
    value = nullptr;
    RC_CHECK(StructureElementQueryMaxValueDerived(element, &derived));
    RC_CHECK(StructureElementQueryMaxValue(element, &value));
    if (!derived && value) values.push_back(value);
    RC_CHECK(StructureElementQueryFixedValuesDerived(element, &derived));
    int32 count = 0;
    if (!derived) RC_CHECK(StructureElementQueryFixedValueCount(element, &count));
    for (int32 i = 0; i < count; i++) {
        RC_CHECK(StructureElementQueryFixedValueByIndex(element, i, &value));
        values.push_back(value);
    }
    for (HVALUE own : values) {
        VALUE_TYPE type = VALUE_NONE;
        RC_CHECK(ValueQueryType(own, &type));
        const bool integer = type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_UNSIGNED;
        if ((integer || type == VALUE_NUMBER_FLOAT) && numberType == NUMBER_FLOAT) {
            // Read as an integer where the number's tag did not name its type;
            // it counts in the float the number inherits (which its base,
            // linked since, may have made of it already, from the integer).
            auto text = context.numberTexts.find(own);
            if (text != context.numberTexts.end())
                RC_CHECK(ValueSetNumberFloat(own, StringToDouble(text->second.c_str(), nullptr)));
        } else if (integer && type != integers) {
            RC_CHECK(ValueChangeType(own, integers));
        }
    }
    return RC_SUCCESS;
}

// Links to elements, settled once every element is read. A size or repeat
// link must name an element of a structure: one whose id names nothing,
// turned out to be a structure's or names an element the file leaves outside
// every structure goes with a message, as a relative-to link does (kept, it
// would be written as a link to an element no structure holds, which reads
// back as another or as none). A relative-to link takes the element the file
// defines under its id, else the structure the file defines under it; it must
// be an element or structure the file holds, so a loose element goes, defined
// or not: kept, it would be written as an id that no read finds. So does a
// structure the file only refers to: it never maps, so nothing counts from it,
// and a save would have to write it, as an empty structure that maps.
RC SettlePendingLinks(ReadContext &context)
{
    for (const PendingLink &link : context.pendingLinks) {
        if (link.kind == PendingLink::RELATIVE_TO) {
            // It may name an id the file never defines.
            const Record *record = RecordOf(context, link.fileId);
            HSTRUCTURE enclosing = nullptr;
            STRUCTURE_ELEMENT *target = nullptr;
            if (record && record->elementDefined)
                RC_CHECK(StructureElementQueryEnclosingStructure(record->element, &enclosing));
            if (enclosing)
                target = record->element;
            else if (record && record->structure && record->structureDefined)
                RC_CHECK(StructureQueryStructureElement(record->structure, &target));
            if (target) {
                RC_CHECK(StructureElementOffsetSetRelativeToElement(link.offset, target));
                continue;
            }
        } else {
            STRUCTURE_ELEMENT *target = nullptr;
            if (link.kind == PendingLink::SIZE)
                RC_CHECK(StructureElementOffsetQueryReferencedSizeElement(link.offset, &target));
            else
                RC_CHECK(StructureQueryRepeatCountElement(link.structure, &target));
            HSTRUCTURE enclosing = nullptr;
            if (target) RC_CHECK(StructureElementQueryEnclosingStructure(target, &enclosing));
            if (enclosing) continue;
        }
        LOG_AT_START(context, SEVERITY_ERROR, "No element with unique ID '%d' found", (int)link.fileId);
        switch (link.kind) {
        case PendingLink::SIZE:
            RC_CHECK(StructureElementOffsetSetReferencedSizeElement(link.offset, nullptr));
            break;
        case PendingLink::RELATIVE_TO:
            RC_CHECK(StructureElementOffsetSetRelativeToElement(link.offset, nullptr));
            break;
        case PendingLink::REPEAT:
            RC_CHECK(StructureSetRepeatCountElement(link.structure, nullptr));
            break;
        }
    }
    return RC_SUCCESS;
}

RC Resolve(ReadContext &context)
{
    for (const auto &implicit : context.implicitTargets) {
        auto found = context.byName.find(implicit.second);
        if (found != context.byName.end() && found->second->structure)
            RC_CHECK(StructureElementOffsetSetReferencedStructure(implicit.first, found->second->structure));
    }
    for (auto &entry : context.byName) {
        Record *record = entry.second;
        if (record->defined || !record->structure) continue;
        LOG_AT_START(context, SEVERITY_ERROR, "Grammar inconsistency: Adding referenced structure '%s' to grammar",
                     entry.first.c_str());
        RC_CHECK(GrammarAddNode(context.grammar, record->structure));
        record->defined = true;
        record->placed = true;
    }
    for (auto &entry : context.byId) {
        Record *record = entry.second;
        if (record->defined) continue;
        if (record->structure) {
            RC_CHECK(PlaceStructure(context, record));
        } else if (record->element) {
            StringHolder name;
            RC_CHECK(NameAfterId(context, record, name));
            RC_CHECK(StructureElementSetName(record->element, name.s));
            LOG_AT_START(context, SEVERITY_ERROR,
                         "Grammar inconsistency: Referenced structure element '%s' with id '%d' doesn't exist",
                         record->label.c_str(), record->fileId);
        }
        record->defined = true;
    }
    // A structure referred to where no structure is defined is placed as well:
    // at id 0 ("id:0", or "id:" without a number), which is registered nowhere,
    // or at the id of an element. Otherwise the grammar would start at, or
    // refer to, a structure it does not hold, and its file would not read back
    // to the same grammar.
    for (auto &owned : context.records) {
        Record *record = owned.get();
        if (record->structure && !record->structureDefined && !record->placed)
            RC_CHECK(PlaceStructure(context, record));
    }
    RC_CHECK(SettlePendingLinks(context));
    RC_CHECK(SettleDeferredParents(context));
    for (HSTRUCTURE structure : context.floating) {
        HSTRUCTURE base = nullptr;
        RC_CHECK(StructureQueryParent(structure, &base));
        if (base) RC_CHECK(StructureAddFloatingStructure(base, structure));
    }
    for (auto &owned : context.records)
        if (owned->element) RC_CHECK(SettleNumberValues(context, owned->element));
    return RC_SUCCESS;
}

// Outside input: no network; entities stay unexpanded and no DTD is loaded.
const int ReaderOptions = XML_PARSE_NONET | XML_PARSE_COMPACT;

}  // namespace

RC GrammarReadFromReader(HGRAMMAR grammar, char *version, xmlTextReaderPtr reader, HLOG log, bool headerOnly)
{
    if (!grammar || !reader) {
        if (reader) xmlFreeTextReader(reader);
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc = RC_SUCCESS;
    {
        ReadContext context;
        context.grammar = grammar;
        context.reader = reader;
        try {
            rc = LogSrcCreate(&context.source);
            if (rc == RC_SUCCESS && log) rc = LogAttachSrc(log, context.source);
            if (rc == RC_SUCCESS && log) rc = GrammarSetLog(grammar, log);
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
        // With a schema set, libxml2 no longer hands the parser's own errors to the
        // reader's handler; they reach the thread's handler instead, which this
        // read takes over for its duration.
        xmlStructuredErrorFunc savedHandler = xmlStructuredError;
        void *savedContext = xmlStructuredErrorContext;
        xmlSetStructuredErrorFunc(&context, ErrorCallback);
        if (rc == RC_SUCCESS) {
            try {
                xmlTextReaderSetStructuredErrorHandler(reader, ErrorCallback, &context);
                rc = GrammarQueryStringFactory(grammar, &context.factory);
                HGRAMMARMGR manager = nullptr;
                if (rc == RC_SUCCESS) rc = GrammarQueryGrammarManager(grammar, &manager);
                if (rc == RC_SUCCESS && manager) {
                    xmlSchemaPtr schema = nullptr;
                    rc = GrammarManagerQuerySchema(manager, &schema);
                    if (rc == RC_SUCCESS && schema && xmlTextReaderSetSchema(reader, schema) < 0)
                        rc = RC_XML_SET_SCHEMA;
                }
                if (rc == RC_SUCCESS) {
                    int step = xmlTextReaderRead(reader);
                    const xmlChar *encoding = xmlTextReaderConstEncoding(reader);
                    if (encoding) snprintf(context.encoding, sizeof(context.encoding), "%s", (const char *)encoding);
                    bool stopped = false;
                    while (step == 1) {
                        rc = HandleNode(context);
                        if (rc != RC_SUCCESS || (headerOnly && context.headerDone)) {
                            stopped = true;
                            break;
                        }
                        step = context.skip ? xmlTextReaderNext(reader) : xmlTextReaderRead(reader);
                        context.skip = false;
                    }
                    if (!stopped && !headerOnly) {
                        if (step < 0)
                            rc = RC_XML_READ;
                        else if (!context.structures.empty())
                            rc = RC_XML_READ;
                        else
                            rc = Resolve(context);
                        if (rc == RC_SUCCESS && version)
                            snprintf(version, GRAMMAR_VERSION_BUFFER_SIZE, "%s", context.version);
                    }
                }
            } catch (const std::bad_alloc &) {
                rc = RC_OUT_OF_MEMORY;
            }
        }
        // Structures whose end tag never came (a read that stopped early) hold
        // their nested structures' elements, which hold them in turn; only the
        // grammar breaks such rings when it is released, so it takes them over.
        for (HSTRUCTURE open : context.structures)
            if (GrammarAddNode(grammar, open) != RC_SUCCESS) REPORT_DESTROY("open structure", "GrammarAddNode");
        context.structures.clear();
        xmlTextReaderSetStructuredErrorHandler(reader, nullptr, nullptr);
        xmlFreeTextReader(reader);
        xmlSetStructuredErrorFunc(savedContext, savedHandler);
        context.reader = nullptr;
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// A file that never reaches the reader is the read's first message too.
static void LogUnreadable(HLOG log, const char *path)
{
    HLOGSRC source = nullptr;
    if (!log || LogSrcCreate(&source) != RC_SUCCESS) return;
    LOG_POS position = {};
    if (LogAttachSrc(log, source) == RC_SUCCESS)
        LogSrcMessage(source, 0, &position, "SRD", 2000, SEVERITY_ERROR, "File '%s' can't be read as a grammar", path);
    if (LogSrcDestroy(source) != RC_SUCCESS) REPORT_DESTROY("source", "LogSrcDestroy");
}

RC GrammarReadFromFile(HGRAMMAR grammar, char *version, HSTRING fileName, HLOG log, bool headerOnly)
{
    if (!grammar || !fileName) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *path = StringGetUTF8String(fileName);
    // A FIFO or device would block the reader or never end.
    if (path) {
        RC rc = FileCheckReadable(path);
        if (rc != RC_SUCCESS) {
            LogUnreadable(log, path);
            RC_FAIL(rc);
        }
    }
    xmlTextReaderPtr reader = path ? xmlReaderForFile(path, nullptr, ReaderOptions) : nullptr;
    if (!reader) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "testXmlwriterFilename: Error creating the xml reader for URI '%s'",
                   path ? path : "");
        LogUnreadable(log, path ? path : "");
        return RC_XML_READ;
    }
    RC rc = GrammarReadFromReader(grammar, version, reader, log, headerOnly);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = GrammarSetFileName(grammar, fileName);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC GrammarReadFromGio(HGRAMMAR grammar, char *version, HGIO input, HLOG log)
{
    if (!grammar || !input) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    xmlTextReaderPtr reader =
        xmlReaderForIO(GioXmlInputReadCallback, GioXmlInputCloseCallback, input, ".", nullptr, ReaderOptions);
    if (!reader) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "xmlReaderForIO: Error creating the xml reader");
        return RC_XML_READ;
    }
    RC rc = GrammarReadFromReader(grammar, version, reader, log, false);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}
