#include "mappinggrammars.h"

#include <algorithm>
#include <deque>
#include <functional>

#include <QFileInfo>
#include <QObject>

#include "GrammarDocument.h"
#include "QKorvanithString.h"
#include "elementgrammar.h"
#include "gio.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "trace.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/mappinggrammars";

static const char OWNER[] = "Mapping Grammars";

// How deep structures nest inside structures before a walk gives up.
static const int NESTING_LIMIT = 1000;

namespace {

void releaseGrammar(HGRAMMAR grammar, void *owner)
{
    if (grammar && GrammarDestroy(grammar, owner) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
}

// Calls visit with every structure below structure (itself included) and
// every element in them, structures before their elements.
void walk(HSTRUCTURE structure, const std::function<void(HSTRUCTURE)> &visitStructure,
          const std::function<void(STRUCTURE_ELEMENT *)> &visitElement, int depth = 0)
{
    if (!structure || depth > NESTING_LIMIT) return;
    if (visitStructure) visitStructure(structure);
    int32 count = 0;
    if (StructureQueryElementCount(structure, &count) != RC_SUCCESS) return;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS || !element ||
            StructureElementQueryType(element, &kind) != RC_SUCCESS)
            continue;
        if (visitElement) visitElement(element);
        HSTRUCTURE inner = nullptr;
        if (kind == ELEMENT_STRUCTURE && StructureElementStructureQueryStructure(element, &inner) == RC_SUCCESS)
            walk(inner, visitStructure, visitElement, depth + 1);
    }
}

HSTRUCTURE rootOf(HGRAMMAR grammar)
{
    HSTRUCTURE root = nullptr;
    if (!grammar || GrammarQueryRootNode(grammar, &root) != RC_SUCCESS) return nullptr;
    return root;
}

UNIQUE_ID largestId(HGRAMMAR grammar)
{
    UNIQUE_ID largest = 0;
    walk(
        rootOf(grammar),
        [&](HSTRUCTURE structure) {
            UNIQUE_ID id = 0;
            if (StructureQueryUniqueId(structure, &id) == RC_SUCCESS) largest = std::max(largest, id);
        },
        [&](STRUCTURE_ELEMENT *element) {
            UNIQUE_ID id = 0;
            if (StructureElementQueryId(element, &id) == RC_SUCCESS) largest = std::max(largest, id);
        });
    return largest;
}

// Gives the copy's structures and elements the IDs of their originals. The
// copy was read back from what writing the original gave, a moment ago on
// this thread: both have the same names, which are unique in a structure.
// What has no counterpart keeps the ID its reading drew.
void adoptIds(HSTRUCTURE original, HSTRUCTURE copy, int depth = 0)
{
    if (!original || !copy || depth > NESTING_LIMIT) return;
    UNIQUE_ID id = 0;
    if (StructureQueryUniqueId(original, &id) == RC_SUCCESS) StructureSetUniqueId(copy, id);
    int32 count = 0;
    if (StructureQueryElementCount(copy, &count) != RC_SUCCESS) return;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *copied = nullptr, *counterpart = nullptr;
        HSTRING name = nullptr;
        bool found = false;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE, counterpartKind = ELEMENT_NONE;
        if (StructureQueryElementByIndex(copy, i, &copied) != RC_SUCCESS || !copied ||
            StructureElementQueryName(copied, &name) != RC_SUCCESS || !name ||
            StructureQueryElementByName(original, name, &counterpart, &found) != RC_SUCCESS || !found ||
            StructureElementQueryType(copied, &kind) != RC_SUCCESS ||
            StructureElementQueryType(counterpart, &counterpartKind) != RC_SUCCESS || kind != counterpartKind ||
            StructureElementQueryId(counterpart, &id) != RC_SUCCESS)
            continue;
        StructureElementSetId(copied, id);
        HSTRUCTURE inner = nullptr, innerCopy = nullptr;
        if (kind == ELEMENT_STRUCTURE && StructureElementStructureQueryStructure(counterpart, &inner) == RC_SUCCESS &&
            StructureElementStructureQueryStructure(copied, &innerCopy) == RC_SUCCESS)
            adoptIds(inner, innerCopy, depth + 1);
    }
}

// A grammar of the manager, read back from what saving the live grammar
// writes, with its file name, log and IDs. Registered with the manager
// (without a path) by its creation. IDs are looked up within one grammar: the
// copy's own ones must not meet the original's, while another copy's may.
RC copyGrammar(HGRAMMAR live, HGRAMMARMGR manager, HLOG windowLog, HGRAMMAR *out)
{
    *out = nullptr;
    HSTRING fileName = nullptr;
    HLOG grammarLog = nullptr;
    HGIO memory = nullptr;
    HGRAMMAR copy = nullptr;
    char version[GRAMMAR_VERSION_BUFFER_SIZE] = "";
    RC rc = GrammarQueryFileName(live, &fileName);
    if (rc == RC_SUCCESS) rc = GrammarQueryLog(live, &grammarLog);
    if (rc == RC_SUCCESS) rc = GioCreateMemory(&memory);
    if (rc == RC_SUCCESS) rc = GioOpen(memory, GIO_OPEN_WRITE, nullptr);
    if (rc == RC_SUCCESS) rc = GrammarWriteToGio(live, GrammarDocument::formatVersion, memory, true, false);
    if (rc == RC_SUCCESS) rc = GioReopen(memory, GIO_OPEN_READ);
    // The IDs the copy draws lie above the original's, which it takes over.
    if (rc == RC_SUCCESS) rc = GrammarManagerReserveUniqueIDs(manager, largestId(live));
    if (rc == RC_SUCCESS) rc = GrammarCreate(&copy, manager, 0, "Mapping copy");
    if (rc == RC_SUCCESS) rc = GrammarReadFromGio(copy, version, memory, windowLog);
    if (rc == RC_SUCCESS && fileName) rc = GrammarSetFileName(copy, fileName);
    if (rc == RC_SUCCESS && grammarLog) rc = GrammarSetLog(copy, grammarLog);
    if (memory && GioDestroy(memory) != RC_SUCCESS) REPORT_DESTROY("memory stream", "GioDestroy");
    if (rc == RC_SUCCESS) adoptIds(rootOf(live), rootOf(copy));
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (copy) {
            if (GrammarManagerUnregisterGrammar(manager, nullptr, copy) != RC_SUCCESS)
                REPORT_DESTROY("copy", "GrammarManagerUnregisterGrammar");
            releaseGrammar(copy, nullptr);
        }
        return rc;
    }
    *out = copy;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- relays

struct RelayUse {
    HGRAMMAR source;
    HGRAMMAR target;
    int users;
};

// Every relay of the process, with the number of windows that need it.
std::vector<RelayUse> &relayUses()
{
    static std::vector<RelayUse> uses;
    return uses;
}

// The grammars whose announcements are being relayed right now, in pairs
// (announcing, told again): grammars that reference each other would pass
// one change back and forth without end.
std::vector<HGRAMMAR> &relaying()
{
    static std::vector<HGRAMMAR> chain;
    return chain;
}

RC relayChange(HGRAMMAR source, GRAMMAR_CHANGE_DATA *data, void *userData)
{
    HGRAMMAR target = static_cast<HGRAMMAR>(userData);
    std::vector<HGRAMMAR> &chain = relaying();
    if (!data || std::find(chain.begin(), chain.end(), target) != chain.end()) return RC_SUCCESS;
    chain.push_back(source);
    chain.push_back(target);
    RC rc = data->before ? GrammarNotifyChangeBefore(target, data->change, data->flags)
                         : GrammarNotifyChangeAfter(target, data->change, data->flags, nullptr);
    chain.resize(chain.size() - 2);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

void useRelay(const std::pair<HGRAMMAR, HGRAMMAR> &relay)
{
    std::vector<RelayUse> &uses = relayUses();
    for (RelayUse &use : uses) {
        if (use.source == relay.first && use.target == relay.second) {
            use.users++;
            return;
        }
    }
    HGRAMMAR source = nullptr, target = nullptr;
    RC rc = GrammarCreateReference(&source, relay.first, OWNER, &uses);
    if (rc == RC_SUCCESS) rc = GrammarCreateReference(&target, relay.second, OWNER, &uses);
    if (rc == RC_SUCCESS) rc = GrammarAddChangeCallback(source, relayChange, target);
    if (rc == RC_SUCCESS) {
        uses.push_back({source, target, 1});
        return;
    }
    REPORT_RC(rc);
    releaseGrammar(source, &uses);
    releaseGrammar(target, &uses);
}

void endRelay(const std::pair<HGRAMMAR, HGRAMMAR> &relay)
{
    std::vector<RelayUse> &uses = relayUses();
    for (size_t i = 0; i < uses.size(); i++) {
        RelayUse use = uses[i];
        if (use.source != relay.first || use.target != relay.second) continue;
        if (--uses[i].users > 0) return;
        uses.erase(uses.begin() + (long)i);
        RC rc = GrammarRemoveChangeCallback(use.source, relayChange, use.target);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        releaseGrammar(use.source, &uses);
        releaseGrammar(use.target, &uses);
        return;
    }
}

}  // namespace

// ---------------------------------------------------------------- copies

MappingGrammars::~MappingGrammars()
{
    endCarryBack();
    for (Mapping &mapping : mappings) releaseMapping(mapping);
    mappings.clear();
    dropRelays();
}

QString MappingGrammars::canonicalPathOf(HGRAMMAR grammar)
{
    HSTRING fileName = nullptr;
    if (!grammar || GrammarQueryFileName(grammar, &fileName) != RC_SUCCESS || !fileName) return QString();
    return QFileInfo(QKorvanithString(fileName)).canonicalFilePath();
}

RC MappingGrammars::prepare(HGRAMMAR applied, const QList<HGRAMMAR> &open, HLOG log, HGRAMMAR *out)
{
    if (!applied || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    HGRAMMARMGR shared = nullptr, manager = nullptr;
    HSTRING directory = nullptr;
    RC rc = GrammarQueryGrammarManager(applied, &shared);
    if (rc == RC_SUCCESS && shared) rc = GrammarManagerQueryGrammarDirectory(shared, &directory);
    // The shared manager's folder is a copy of ours to release.
    struct DirectoryRelease {
        HSTRING &text;
        ~DirectoryRelease() { if (text) StringDestroy(text); }
    } directoryRelease{directory};
    if (rc == RC_SUCCESS) rc = GrammarManagerCreate(&manager);
    if (rc == RC_SUCCESS && directory) rc = GrammarManagerSetGrammarDirectory(manager, directory);
    if (rc == RC_SUCCESS && log) rc = GrammarManagerSetLogSrc(manager, log);
    HGRAMMAR appliedCopy = nullptr;
    if (rc == RC_SUCCESS) rc = copyGrammar(applied, manager, log, &appliedCopy);
    // The manager does not hold the applied grammar's copy: the copy holds the
    // manager, which holds the other copies, and its last release ends them all.
    if (rc == RC_SUCCESS) rc = GrammarManagerUnregisterGrammar(manager, nullptr, appliedCopy);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        releaseGrammar(appliedCopy, nullptr);
        if (manager && GrammarManagerDestroy(manager) != RC_SUCCESS) REPORT_DESTROY("manager", "GrammarManagerDestroy");
        return rc;
    }

    Mapping mapping{appliedCopy, {}};
    std::set<Relay> newRelays;
    QStringList newFiles;
    std::vector<QString> pathsSeen{canonicalPathOf(applied)};
    auto adoptLive = [&](HGRAMMAR live, HGRAMMAR copy) {
        HGRAMMAR held = nullptr;
        if (live && GrammarCreateReference(&held, live, OWNER, this) != RC_SUCCESS) held = nullptr;
        mapping.grammars.push_back({copy, held});
    };
    adoptLive(applied, appliedCopy);

    struct Pending {
        HGRAMMAR copy;
        HGRAMMAR nearestLive;  // the live grammar its changes are relayed to
    };
    std::deque<Pending> pending{{appliedCopy, applied}};
    auto liveCopied = [&](HGRAMMAR live) -> bool {
        for (const Copied &copied : mapping.grammars)
            if (copied.live == live) return true;
        return false;
    };
    auto openWithPath = [&](const QString &canonical) -> HGRAMMAR {
        if (canonical.isEmpty()) return nullptr;
        if (canonicalPathOf(applied) == canonical) return applied;
        for (HGRAMMAR grammar : open)
            if (canonicalPathOf(grammar) == canonical) return grammar;
        return nullptr;
    };
    bool bounded = false;
    while (!pending.empty()) {
        const Pending item = pending.front();
        pending.pop_front();
        HSTRING referrer = nullptr;
        GrammarQueryFileName(item.copy, &referrer);
        std::vector<STRUCTURE_ELEMENT *> references;
        walk(rootOf(item.copy), nullptr, [&](STRUCTURE_ELEMENT *element) {
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            if (StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_GRAMMAR_REF)
                references.push_back(element);
        });
        for (STRUCTURE_ELEMENT *element : references) {
            HSTRING name = nullptr, uti = nullptr, extension = nullptr;
            StructureElementGrammarRefQueryFileName(element, &name);
            StructureElementGrammarRefQueryUTI(element, &uti);
            StructureElementGrammarRefQueryFileExtension(element, &extension);
            HGRAMMAR live = nullptr;
            HGRAMMAR found = nullptr;  // a lookup's reference, released at the end of this round
            HSTRING path = nullptr;
            QString canonical;
            // Resolved by the copies' manager, which has the shared one's folder,
            // exactly as the worker's reference will resolve it.
            if (name && StructureElementGrammarRefIsSafeFileName(QKorvanithString(name).toUtf8().constData()) &&
                GrammarManagerResolveFileName(manager, name, referrer, &path) != RC_SUCCESS)
                path = nullptr;
            if (path) {
                canonical = QFileInfo(QKorvanithString(path)).canonicalFilePath();
                live = openWithPath(canonical);
            } else if (shared && (uti || extension)) {
                // As the reference looks it up: among the grammars the program holds.
                if (uti && GrammarManagerQueryGrammarByUTI(shared, uti, &found) != RC_SUCCESS) found = nullptr;
                if (!found && extension &&
                    GrammarManagerQueryGrammarByFileExtension(shared, extension, &found) != RC_SUCCESS)
                    found = nullptr;
                live = found;
                canonical = canonicalPathOf(live);
            }
            if (live && live != item.nearestLive) newRelays.insert({live, item.nearestLive});
            const bool seen = live ? liveCopied(live)
                                   : !canonical.isEmpty() &&
                                         std::find(pathsSeen.begin(), pathsSeen.end(), canonical) != pathsSeen.end();
            if (seen || (!live && !path)) {
                if (path) StringDestroy(path);
                releaseGrammar(found, nullptr);
                continue;
            }
            if (mapping.grammars.size() >= (size_t)maxGrammars) {
                bounded = true;
                if (path) StringDestroy(path);
                releaseGrammar(found, nullptr);
                continue;
            }
            if (!canonical.isEmpty()) pathsSeen.push_back(canonical);
            HGRAMMAR copy = nullptr;
            if (live) {
                HSTRING key = path;
                if (!key) GrammarQueryFileName(live, &key);
                rc = copyGrammar(live, manager, log, &copy);
                if (rc == RC_SUCCESS) rc = GrammarManagerRegisterGrammar(manager, key, copy);
                // The manager's registration holds it from here on.
                releaseGrammar(copy, nullptr);
                if (rc != RC_SUCCESS) copy = nullptr;
            } else {
                // No window shows it: read as the reference would, into the copies' manager.
                rc = GrammarManagerQueryGrammarByFileName(manager, name, referrer, &copy);
                if (rc != RC_SUCCESS) copy = nullptr;
                else if (copy) newFiles << canonical;
                // The manager's registration holds it; the lookup's reference goes.
                releaseGrammar(copy, nullptr);
            }
            if (path) StringDestroy(path);
            if (rc != RC_SUCCESS) REPORT_RC(rc);
            rc = RC_SUCCESS;
            if (!copy) {  // the worker looks again and logs what it cannot find
                releaseGrammar(found, nullptr);
                continue;
            }
            adoptLive(live, copy);
            pending.push_back({copy, live ? live : item.nearestLive});
            releaseGrammar(found, nullptr);
        }
    }
    if (bounded)
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Grammar references reach more than %d grammars: the rest is read by the mapping",
                   maxGrammars);
    // The copies hold the manager now.
    if (GrammarManagerDestroy(manager) != RC_SUCCESS) REPORT_DESTROY("manager", "GrammarManagerDestroy");
    mappings.push_back(std::move(mapping));
    filesRead = newFiles;
    setRelays(newRelays);
    *out = appliedCopy;
    return RC_SUCCESS;
}

void MappingGrammars::releaseMapping(Mapping &mapping)
{
    for (Copied &copied : mapping.grammars) releaseGrammar(copied.live, this);
    mapping.grammars.clear();
}

void MappingGrammars::dropCopy(HGRAMMAR copy)
{
    if (!copy) return;
    if (carrying == copy) endCarryBack();
    for (size_t i = 0; i < mappings.size(); i++) {
        if (mappings[i].copy != copy) continue;
        releaseMapping(mappings[i]);
        mappings.erase(mappings.begin() + (long)i);
        return;
    }
}

bool MappingGrammars::readFromFile(const QString &canonicalPath) const
{
    return !canonicalPath.isEmpty() && filesRead.contains(canonicalPath);
}

void MappingGrammars::setRelays(const std::set<Relay> &wanted)
{
    // The new ones first: a pair both need keeps relaying throughout.
    for (const Relay &relay : wanted) useRelay(relay);
    for (const Relay &relay : relays) endRelay(relay);
    relays = wanted;
}

void MappingGrammars::dropRelays()
{
    setRelays({});
    filesRead.clear();
}

// ---------------------------------------------------------------- the way back

const MappingGrammars::Copied *MappingGrammars::copiedOf(HGRAMMAR copy) const
{
    for (const Mapping &mapping : mappings)
        for (const Copied &copied : mapping.grammars)
            if (copied.copy == copy) return &copied;
    return nullptr;
}

static QString grammarName(HGRAMMAR grammar)
{
    HSTRING name = nullptr;
    if (!grammar || GrammarQueryName(grammar, &name) != RC_SUCCESS) return QString();
    return QKorvanithString(name);
}

HSTRUCTURE MappingGrammars::liveStructureOf(HSTRUCTURE copied, QString *why)
{
    HGRAMMAR grammar = nullptr;
    UNIQUE_ID id = 0;
    bool isRoot = false;
    HSTRING name = nullptr;
    if (!copied || StructureQueryGrammar(copied, &grammar) != RC_SUCCESS ||
        StructureQueryUniqueId(copied, &id) != RC_SUCCESS || StructureQueryIsRoot(copied, &isRoot) != RC_SUCCESS)
        return nullptr;
    StructureQueryName(copied, &name);
    const Copied *from = copiedOf(grammar);
    if (!from || !from->live) {
        if (why)
            *why = QObject::tr("The structure '%1' comes from a grammar file that no grammar window shows.")
                       .arg(QKorvanithString(name));
        return nullptr;
    }
    HSTRUCTURE root = rootOf(from->live);
    if (isRoot) return root;
    // The root draws its ID from the grammar, the others from the manager:
    // the root's may be another structure's too.
    HSTRUCTURE found = nullptr;
    walk(root, [&](HSTRUCTURE structure) {
        UNIQUE_ID own = 0;
        if (!found && structure != root && StructureQueryUniqueId(structure, &own) == RC_SUCCESS && own == id)
            found = structure;
    }, nullptr);
    if (!found && why)
        *why = QObject::tr("The structure '%1' is no longer in the grammar '%2'.")
                   .arg(QKorvanithString(name), grammarName(from->live));
    return found;
}

STRUCTURE_ELEMENT *MappingGrammars::liveElementOf(STRUCTURE_ELEMENT *copied, QString *why)
{
    HGRAMMAR grammar = nullptr;
    UNIQUE_ID id = 0;
    HSTRING name = nullptr;
    if (!copied || StructureElementQueryGrammar(copied, &grammar) != RC_SUCCESS ||
        StructureElementQueryId(copied, &id) != RC_SUCCESS)
        return nullptr;
    StructureElementQueryName(copied, &name);
    const Copied *from = copiedOf(grammar);
    if (!from || !from->live) {
        if (why)
            *why = QObject::tr("The element '%1' comes from a grammar file that no grammar window shows.")
                       .arg(QKorvanithString(name));
        return nullptr;
    }
    STRUCTURE_ELEMENT *found = nullptr;
    walk(rootOf(from->live), nullptr, [&](STRUCTURE_ELEMENT *element) {
        UNIQUE_ID own = 0;
        if (!found && StructureElementQueryId(element, &own) == RC_SUCCESS && own == id) found = element;
    });
    if (!found && why)
        *why = QObject::tr("The element '%1' is no longer in the grammar '%2'.").arg(QKorvanithString(name), grammarName(from->live));
    return found;
}

// The carry-back running on this (the GUI) thread; structures' callbacks carry no user data.
static MappingGrammars *carrier = nullptr;

void MappingGrammars::hook(HGRAMMAR copy, bool on)
{
    for (const Mapping &mapping : mappings) {
        if (mapping.copy != copy) continue;
        for (const Copied &copied : mapping.grammars)
            walk(
                rootOf(copied.copy),
                [&](HSTRUCTURE structure) {
                    StructureSetChangeCallback(structure, on ? this : nullptr, nullptr, on ? structureChanged : nullptr);
                },
                [&](STRUCTURE_ELEMENT *element) {
                    StructureElementSetUserData(element, on ? this : nullptr, nullptr, on ? elementChanged : nullptr);
                });
    }
}

void MappingGrammars::beginCarryBack(HGRAMMAR copy, HLOGSRC log)
{
    endCarryBack();
    carrying = copy;
    carryLog = log;
    notes.clear();
    carrier = this;
    hook(copy, true);
}

void MappingGrammars::endCarryBack()
{
    if (!carrying) return;
    hook(carrying, false);
    carrying = nullptr;
    carryLog = nullptr;
    if (carrier == this) carrier = nullptr;
}

void MappingGrammars::note(const QString &text)
{
    if (!carryLog || !notes.insert(text).second) return;
    RC rc = LogSrcMessage(carryLog, 0, nullptr, "MAP", 0, SEVERITY_WARNING, "%s", text.toUtf8().constData());
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

RC MappingGrammars::elementChanged(STRUCTURE_ELEMENT *element, bool before, STRUCTURE_ELEMENT_CHANGE change)
{
    if (!before && carrier) carrier->carry(nullptr, element, (int)change);
    return RC_SUCCESS;
}

RC MappingGrammars::structureChanged(HSTRUCTURE structure, bool before, STRUCTURE_CHANGE change)
{
    // An element's change reaches its structure too (38 to 40): the element's own callback carries it.
    if (!before && carrier && change != STRUCTURE_CHANGE_ELEMENT_COLOR_SETTING &&
        change != STRUCTURE_CHANGE_ELEMENT_DISPLAY_SETTING && change != STRUCTURE_CHANGE_ELEMENT_OTHER_SETTING)
        carrier->carry(structure, nullptr, (int)change);
    return RC_SUCCESS;
}

// Makes a change of a copy's structure or element again on the live one.
void MappingGrammars::carry(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int change)
{
    QString why;
    RC rc = RC_SUCCESS;
    HSTRING text = nullptr;
    bool flag = false;
    if (element) {
        STRUCTURE_ELEMENT *live = liveElementOf(element, &why);
        HSTRING name = nullptr;
        StructureElementQueryName(element, &name);
        if (!live) {
            note(why + QObject::tr(" The script's change reaches only the results."));
            return;
        }
        switch ((STRUCTURE_ELEMENT_CHANGE)change) {
        case STRUCTURE_ELEMENT_CHANGE_NAME:
            if ((rc = StructureElementQueryName(element, &text)) == RC_SUCCESS) rc = StructureElementSetName(live, text);
            break;
        case STRUCTURE_ELEMENT_CHANGE_DESCRIPTION:
            if ((rc = StructureElementQueryDescription(element, &text)) == RC_SUCCESS)
                rc = StructureElementSetDescription(live, text);
            break;
        case STRUCTURE_ELEMENT_CHANGE_COMMENT:
            if ((rc = StructureElementQueryComment(element, &text)) == RC_SUCCESS) rc = StructureElementSetComment(live, text);
            break;
        case STRUCTURE_ELEMENT_CHANGE_DISABLED:
            if ((rc = StructureElementQueryDisabled(element, &flag)) == RC_SUCCESS)
                rc = StructureElementSetDisabled(live, flag);
            break;
        default:
            note(QObject::tr("The script's change of the element '%1' reaches only the results: names, descriptions, "
                             "comments and the disabled mark go back to the grammar.")
                     .arg(QKorvanithString(name)));
            return;
        }
    } else {
        HSTRUCTURE live = liveStructureOf(structure, &why);
        HSTRING name = nullptr;
        StructureQueryName(structure, &name);
        if (!live) {
            note(why + QObject::tr(" The script's change reaches only the results."));
            return;
        }
        switch ((STRUCTURE_CHANGE)change) {
        case STRUCTURE_CHANGE_NAME:
            if ((rc = StructureQueryName(structure, &text)) == RC_SUCCESS) rc = StructureSetName(live, text);
            break;
        case STRUCTURE_CHANGE_DESCRIPTION:
            if ((rc = StructureQueryDescription(structure, &text)) == RC_SUCCESS) rc = StructureSetDescription(live, text);
            break;
        case STRUCTURE_CHANGE_COMMENT:
            if ((rc = StructureQueryComment(structure, &text)) == RC_SUCCESS) rc = StructureSetComment(live, text);
            break;
        case STRUCTURE_CHANGE_DISABLED:
            if ((rc = StructureQueryDisabled(structure, &flag)) == RC_SUCCESS) rc = StructureSetDisabled(live, flag);
            break;
        default:
            note(QObject::tr("The script's change of the structure '%1' reaches only the results: names, descriptions, "
                             "comments and the disabled mark go back to the grammar.")
                     .arg(QKorvanithString(name)));
            return;
        }
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}
