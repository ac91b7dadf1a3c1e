/*
 * Makes private copies of a grammar and of those it references for a mapping to work on, and
 * carries changes made to the copies back to the live grammars. prepare follows references from
 * copy to copy inside a new manager and sets up relays that pass a referenced live grammar's
 * announcements on to the grammar using it. Between beginCarryBack and endCarryBack, callbacks on
 * the copies feed announced or carryGrammar, which repeat a change on the live counterpart.
 * Counterparts are found by the IDs that adoptIds gave the copies.
 */
#include "mappinggrammars.h"

#include <algorithm>
#include <deque>
#include <functional>

#include <QFileInfo>
#include <QObject>

#include "GrammarDocument.h"
#include "QKorvanithString.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "elementstructref.h"
#include "gio.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "trace.h"
#include "value.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/mappinggrammars";

// Goes with a pointer into each grammar reference taken here: the MappingGrammars object for live
// grammars, the relay list for relays. The release passes the same pointer again.
static const char OWNER[] = "Mapping Grammars";

// How deep structures nest inside structures before a walk gives up.
static const int NESTING_LIMIT = 1000;

namespace {

// What the user can do about a change that stayed in the results.
QString keepInWindow()
{
    return QObject::tr("To keep it, make the change in the grammar window.");
}

// Null is accepted, so error paths can release what they may not have got. The owner has to be the
// one the reference was taken with: null for references that came from a creation or a lookup.
void releaseGrammar(HGRAMMAR grammar, void *owner)
{
    if (grammar && GrammarDestroy(grammar, owner) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
}

// Calls visit with every structure below structure (itself included) and
// every element in them, structures before their elements.
void walk(HSTRUCTURE structure, const std::function<void(HSTRUCTURE)> &visitStructure,
          const std::function<void(STRUCTURE_ELEMENT *)> &visitElement, int depth = 0)
{
    // The starting structure has depth 0, so depths 0 to 1000 are visited. The limit ends the
    // recursion on structures nested deeper than that, whose contents are then left out without an
    // error.
    if (!structure || depth > NESTING_LIMIT) return;
    if (visitStructure) visitStructure(structure);
    int32 count = 0;
    // The count is read once, before the loop. A visitor should therefore not add or remove
    // elements; callers that change something collect the elements first and work on the list
    // afterwards.
    if (StructureQueryElementCount(structure, &count) != RC_SUCCESS) return;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        // An element that cannot be queried is skipped, and the walk goes on with the next one.
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS || !element ||
            StructureElementQueryType(element, &kind) != RC_SUCCESS)
            continue;
        if (visitElement) visitElement(element);
        HSTRUCTURE inner = nullptr;
        // Only a structure element is entered. An element that merely refers to a structure is
        // visited but not followed, so references in a circle do not lead the walk round.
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

// Structures and elements are both counted, because the IDs a copy draws must clear both. With
// structures 3 and 8 and elements 5 and 12 the result is 12; a grammar without a root gives 0.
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
    // id is reused further down for the elements, each time only after a successful query has
    // filled it.
    if (StructureQueryUniqueId(original, &id) == RC_SUCCESS) StructureSetUniqueId(copy, id);
    int32 count = 0;
    if (StructureQueryElementCount(copy, &count) != RC_SUCCESS) return;
    // The loop runs over the copy, so an element found only in the original is simply passed over.
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *copied = nullptr, *counterpart = nullptr;
        HSTRING name = nullptr;
        bool found = false;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE, counterpartKind = ELEMENT_NONE;
        // Name and kind must both agree. If one of these steps fails, the copied element keeps its
        // drawn ID, and so does what lies below it, because the recursion is not reached.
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
    // Each step runs only while rc is still good, so the first error survives all the way to the
    // common exit and the later steps are skipped.
    RC rc = GrammarQueryFileName(live, &fileName);
    if (rc == RC_SUCCESS) rc = GrammarQueryLog(live, &grammarLog);
    if (rc == RC_SUCCESS) rc = GioCreateMemory(&memory);
    // The grammar is written to memory and read back from there. The copy so takes the live
    // grammar's present state, and the grammar's file is left alone.
    if (rc == RC_SUCCESS) rc = GioOpen(memory, GIO_OPEN_WRITE, nullptr);
    if (rc == RC_SUCCESS) rc = GrammarWriteToGio(live, GrammarDocument::formatVersion, memory, true, false);
    if (rc == RC_SUCCESS) rc = GioReopen(memory, GIO_OPEN_READ);
    // The IDs the copy draws lie above the original's, which it takes over.
    if (rc == RC_SUCCESS) rc = GrammarManagerReserveUniqueIDs(manager, largestId(live));
    // The reservation has to come before creation and reading, since both can draw IDs. If the
    // original's largest is 120, drawn ones start above it; a copied element that finds no
    // counterpart keeps one of those and cannot meet an ID of 120 or less that adoptIds hands out.
    if (rc == RC_SUCCESS) rc = GrammarCreate(&copy, manager, 0, "Mapping copy");
    if (rc == RC_SUCCESS) rc = GrammarReadFromGio(copy, version, memory, windowLog);
    if (rc == RC_SUCCESS && fileName) rc = GrammarSetFileName(copy, fileName);
    if (rc == RC_SUCCESS && grammarLog) rc = GrammarSetLog(copy, grammarLog);
    // The stream is needed only for the reading, so it goes on success and on failure alike.
    if (memory && GioDestroy(memory) != RC_SUCCESS) REPORT_DESTROY("memory stream", "GioDestroy");
    // The IDs can be taken over only now, when the copy's structures and elements have been read.
    if (rc == RC_SUCCESS) adoptIds(rootOf(live), rootOf(copy));
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // Creation registered the copy with the manager, so a failed one is taken out there before
        // its creation reference is released. The caller gets null and the error.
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
    // The announcements of source are repeated on target.
    HGRAMMAR source;
    HGRAMMAR target;
    // How many times useRelay was called for this pair without a matching endRelay; the entry goes
    // when it reaches 0.
    int users;
};

// Every relay of the process, with the number of windows that need it.
std::vector<RelayUse> &relayUses()
{
    // A function's static lives to the end of the process at one address. That matters because the
    // address is also the owner under which the relays hold their grammars.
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

// Runs as a change callback of source, with the target grammar as its user data, and announces the
// same change on the target.
RC relayChange(HGRAMMAR source, GRAMMAR_CHANGE_DATA *data, void *userData)
{
    HGRAMMAR target = static_cast<HGRAMMAR>(userData);
    std::vector<HGRAMMAR> &chain = relaying();
    // Stops a circle. With relays from A to B and from B to A, a change of A puts A and B on the
    // chain and is told again on B; B's callback then finds its target A on the chain and ends
    // there.
    if (!data || std::find(chain.begin(), chain.end(), target) != chain.end()) return RC_SUCCESS;
    // The source goes on the chain as well as the target: the change started there, so a relay
    // leading back to it has to find it.
    chain.push_back(source);
    chain.push_back(target);
    // The before and after halves are passed on as they come, so the target's listeners get a
    // matching pair too.
    RC rc = data->before ? GrammarNotifyChangeBefore(target, data->change, data->flags)
                         : GrammarNotifyChangeAfter(target, data->change, data->flags, nullptr);
    // Nested relays have taken their own pairs off by the time the notification returns, so the
    // last two entries are the ones pushed above.
    chain.resize(chain.size() - 2);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

void useRelay(const std::pair<HGRAMMAR, HGRAMMAR> &relay)
{
    std::vector<RelayUse> &uses = relayUses();
    for (RelayUse &use : uses) {
        // A pair that exists already is only counted. One callback per pair means the target hears
        // a change once, however many mappings need the relay.
        if (use.source == relay.first && use.target == relay.second) {
            use.users++;
            return;
        }
    }
    HGRAMMAR source = nullptr, target = nullptr;
    // Both grammars are held for as long as the callback is installed, because it receives the
    // target as a bare pointer and could otherwise reach a grammar that is gone.
    RC rc = GrammarCreateReference(&source, relay.first, OWNER, &uses);
    if (rc == RC_SUCCESS) rc = GrammarCreateReference(&target, relay.second, OWNER, &uses);
    if (rc == RC_SUCCESS) rc = GrammarAddChangeCallback(source, relayChange, target);
    if (rc == RC_SUCCESS) {
        uses.push_back({source, target, 1});
        return;
    }
    // On failure the pair does not enter the list, so a later endRelay for it finds nothing and
    // returns quietly. Whichever references were taken are given back here.
    REPORT_RC(rc);
    releaseGrammar(source, &uses);
    releaseGrammar(target, &uses);
}

void endRelay(const std::pair<HGRAMMAR, HGRAMMAR> &relay)
{
    std::vector<RelayUse> &uses = relayUses();
    for (size_t i = 0; i < uses.size(); i++) {
        // The entry is copied because erasing it below would leave a reference to it dangling,
        // while its two grammars are still needed for the cleanup.
        RelayUse use = uses[i];
        if (use.source != relay.first || use.target != relay.second) continue;
        // Other users remain, so the callback and both references stay.
        if (--uses[i].users > 0) return;
        uses.erase(uses.begin() + (long)i);
        // The callback is removed while both grammars are still held; only then are the references
        // released.
        RC rc = GrammarRemoveChangeCallback(use.source, relayChange, use.target);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        releaseGrammar(use.source, &uses);
        releaseGrammar(use.target, &uses);
        return;
    }
}

}  // namespace

// ---------------------------------------------------------------- copies

MappingGrammars::HeldElement::HeldElement(STRUCTURE_ELEMENT *element)
{
    // If no reference can be had, held is null, and the object stands for no element.
    if (element && StructureElementCreateReference(&held, element) != RC_SUCCESS) held = nullptr;
}

MappingGrammars::HeldElement &MappingGrammars::HeldElement::operator=(HeldElement &&other) noexcept
{
    // Without this check, assigning an object to itself would release the element it is meant to
    // keep.
    if (this != &other) {
        release();
        held = std::exchange(other.held, nullptr);
    }
    return *this;
}

void MappingGrammars::HeldElement::release()
{
    if (held && StructureElementDestroy(held) != RC_SUCCESS) REPORT_DESTROY("element", "StructureElementDestroy");
    held = nullptr;
}

MappingGrammars::~MappingGrammars()
{
    // The carry-back ends first: it still walks the copies and writes to the live grammars, which
    // releaseMapping lets go of.
    endCarryBack();
    for (Mapping &mapping : mappings) releaseMapping(mapping);
    mappings.clear();
    dropRelays();
}

QString MappingGrammars::canonicalPathOf(HGRAMMAR grammar)
{
    HSTRING fileName = nullptr;
    // The empty string stands for no path: no grammar, no file name, or a file that does not
    // exist, for which Qt gives no canonical path. Two empty results must therefore not be taken
    // for the same file.
    if (!grammar || GrammarQueryFileName(grammar, &fileName) != RC_SUCCESS || !fileName) return QString();
    return QFileInfo(QKorvanithString(fileName)).canonicalFilePath();
}

// Works through a queue of copies, looking up each grammar reference in them. On success out holds
// a reference that the caller has to release; on failure it is null, and the earlier mappings,
// relays and list of read files are as they were.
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
    // The new manager gets the shared one's folder so that relative names resolve alike in both.
    if (rc == RC_SUCCESS && directory) rc = GrammarManagerSetGrammarDirectory(manager, directory);
    if (rc == RC_SUCCESS && log) rc = GrammarManagerSetLogSrc(manager, log);
    HGRAMMAR appliedCopy = nullptr;
    if (rc == RC_SUCCESS) rc = copyGrammar(applied, manager, log, &appliedCopy);
    // The manager does not hold the applied grammar's copy: the copy holds the
    // manager, which holds the other copies, and its last release ends them all.
    if (rc == RC_SUCCESS) rc = GrammarManagerUnregisterGrammar(manager, nullptr, appliedCopy);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // At this point nothing has been entered in the object yet, so giving back the copy and
        // the manager undoes everything.
        releaseGrammar(appliedCopy, nullptr);
        if (manager && GrammarManagerDestroy(manager) != RC_SUCCESS) REPORT_DESTROY("manager", "GrammarManagerDestroy");
        return rc;
    }

    // The new mapping, its relays and the list of files are built up in locals and taken over
    // together at the end.
    Mapping mapping{appliedCopy, {}};
    std::set<Relay> newRelays;
    QStringList newFiles;
    // Serves the references whose file no given grammar shows. Those have no live handle to
    // compare, so only the canonical path can tell that the file was copied before.
    std::vector<QString> pathsSeen{canonicalPathOf(applied)};
    auto adoptLive = [&](HGRAMMAR live, HGRAMMAR copy) {
        HGRAMMAR held = nullptr;
        // The mapping holds the live grammar itself but borrows the copy, which lives as long as
        // the applied copy does. If no reference can be had, the copy counts as one without a live
        // grammar, and changes to it are not carried back.
        if (live && GrammarCreateReference(&held, live, OWNER, this) != RC_SUCCESS) held = nullptr;
        mapping.grammars.push_back({copy, held});
    };
    adoptLive(applied, appliedCopy);

    struct Pending {
        HGRAMMAR copy;
        // For a copy read from a file this is the live grammar through which the file was reached.
        // If open grammar A refers to unopened file B, and B to open grammar C, then C's changes
        // are relayed to A.
        HGRAMMAR nearestLive;  // the live grammar its changes are relayed to
    };
    std::deque<Pending> pending{{appliedCopy, applied}};
    auto liveCopied = [&](HGRAMMAR live) -> bool {
        for (const Copied &copied : mapping.grammars)
            if (copied.live == live) return true;
        return false;
    };
    auto openWithPath = [&](const QString &canonical) -> HGRAMMAR {
        // Grammars without a file also have an empty path, so an empty one must not be looked for:
        // it would match the first of them.
        if (canonical.isEmpty()) return nullptr;
        // The applied grammar is compared separately, because the list of open ones need not
        // contain it.
        if (canonicalPathOf(applied) == canonical) return applied;
        for (HGRAMMAR grammar : open)
            if (canonicalPathOf(grammar) == canonical) return grammar;
        return nullptr;
    };
    bool bounded = false;
    // Each round handles one copy and appends the copies it leads to, so the references are
    // followed level by level from the applied grammar outwards.
    while (!pending.empty()) {
        const Pending item = pending.front();
        pending.pop_front();
        HSTRING referrer = nullptr;
        GrammarQueryFileName(item.copy, &referrer);
        // The references are collected first, so the walk over this copy has ended before other
        // grammars are read into its manager.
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
                // Comparing canonical paths makes a link, or another spelling of the same file,
                // lead to the same grammar.
                canonical = QFileInfo(QKorvanithString(path)).canonicalFilePath();
                live = openWithPath(canonical);
            } else if (shared && (uti || extension)) {
                // As the reference looks it up: among the grammars the program holds.
                if (uti && GrammarManagerQueryGrammarByUTI(shared, uti, &found) != RC_SUCCESS) found = nullptr;
                // The extension is tried only when the UTI gave nothing.
                if (!found && extension &&
                    GrammarManagerQueryGrammarByFileExtension(shared, extension, &found) != RC_SUCCESS)
                    found = nullptr;
                live = found;
                canonical = canonicalPathOf(live);
            }
            // The relay is noted before asking whether the grammar was copied already: two
            // grammars that refer to the same live one need a relay each. A grammar that refers to
            // itself needs none.
            if (live && live != item.nearestLive) newRelays.insert({live, item.nearestLive});
            const bool seen = live ? liveCopied(live)
                                   : !canonical.isEmpty() &&
                                         std::find(pathsSeen.begin(), pathsSeen.end(), canonical) != pathsSeen.end();
            // Either the grammar is here already, in which case its references have been or will
            // be followed once, or nothing was found to copy. This check is what ends the loop
            // when grammars refer to each other.
            if (seen || (!live && !path)) {
                if (path) StringDestroy(path);
                releaseGrammar(found, nullptr);
                continue;
            }
            // The applied copy counts towards the limit. The loop continues rather than stops, so
            // the remaining references to live grammars still get their relays.
            if (mapping.grammars.size() >= (size_t)maxGrammars) {
                bounded = true;
                if (path) StringDestroy(path);
                releaseGrammar(found, nullptr);
                continue;
            }
            if (!canonical.isEmpty()) pathsSeen.push_back(canonical);
            HGRAMMAR copy = nullptr;
            if (live) {
                // The copy is registered under the path the reference resolves to, or under the
                // live grammar's own file name when it was found by UTI or extension.
                HSTRING key = path;
                if (!key) GrammarQueryFileName(live, &key);
                // The live state is copied, not the file, so that the mapping sees what the
                // grammar's window shows, saved or not.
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
            // A reference that could not be copied is reported but does not fail the mapping, so
            // its error must not reach the next round.
            rc = RC_SUCCESS;
            if (!copy) {  // the worker looks again and logs what it cannot find
                releaseGrammar(found, nullptr);
                continue;
            }
            adoptLive(live, copy);
            // Without a live grammar of its own the copy passes on the one it was reached from, so
            // the relays of what it refers to still end at a live grammar.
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
    // The list of files and the relays describe the newest mapping and replace those of the one
    // before. The mappings themselves pile up until dropCopy takes them out.
    filesRead = newFiles;
    setRelays(newRelays);
    *out = appliedCopy;
    return RC_SUCCESS;
}

void MappingGrammars::releaseMapping(Mapping &mapping)
{
    // Only the live grammars are released here. The copies are borrowed, so their handles are just
    // forgotten.
    for (Copied &copied : mapping.grammars) releaseGrammar(copied.live, this);
    mapping.grammars.clear();
}

void MappingGrammars::dropCopy(HGRAMMAR copy)
{
    if (!copy) return;
    // A carry-back still listening on this copy is ended first, because it needs the mapping that
    // is erased below. For the same reason the copy must still exist when this is called.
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
    // Answers for the files read by the last successful prepare. The path has to be canonical,
    // since it is compared as text.
    return !canonicalPath.isEmpty() && filesRead.contains(canonicalPath);
}

void MappingGrammars::setRelays(const std::set<Relay> &wanted)
{
    // The new ones first: a pair both need keeps relaying throughout.
    for (const Relay &relay : wanted) useRelay(relay);
    // A pair in both sets goes from one user to two and back to one. In the other order it would
    // drop to 0, and its callback would be removed and installed again.
    for (const Relay &relay : relays) endRelay(relay);
    relays = wanted;
}

void MappingGrammars::dropRelays()
{
    // An empty set starts nothing new and ends every relay this object holds.
    setRelays({});
    filesRead.clear();
}

// ---------------------------------------------------------------- the way back

const MappingGrammars::Copied *MappingGrammars::copiedOf(HGRAMMAR copy) const
{
    // All mappings are searched, not just the newest, so a copy is still recognised while an older
    // result uses it.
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

MappingGrammars::Index MappingGrammars::indexOf(HGRAMMAR live)
{
    Index index;
    // The handles in the index are borrowed from the live grammar and are good only as long as its
    // structures and elements stay.
    index.root = rootOf(live);
    // The root draws its ID from the grammar, the others from the manager:
    // the root's may be another structure's too. The first of equal IDs counts.
    walk(
        index.root,
        [&](HSTRUCTURE structure) {
            UNIQUE_ID id = 0;
            if (structure != index.root && StructureQueryUniqueId(structure, &id) == RC_SUCCESS)
                index.structures.emplace(id, structure);
        },
        [&](STRUCTURE_ELEMENT *element) {
            UNIQUE_ID id = 0;
            if (StructureElementQueryId(element, &id) == RC_SUCCESS) index.elements.emplace(id, element);
        });
    return index;
}

// A carry-back keeps the index of each live grammar until it changes what
// the grammar holds; other lookups are rare and walk the grammar each time.
const MappingGrammars::Index &MappingGrammars::liveIndex(HGRAMMAR live)
{
    if (!carrying) {
        // scratch is overwritten by the next call, so outside a carry-back the returned reference
        // must not be kept over a second lookup.
        scratch = indexOf(live);
        return scratch;
    }
    auto found = indexes.find(live);
    // The index is built at the first lookup in a grammar. Carrying many changes back then costs
    // one walk rather than one each, but code that adds or removes elements has to clear indexes
    // afterwards.
    if (found == indexes.end()) found = indexes.emplace(live, indexOf(live)).first;
    return found->second;
}

// Goes from the copied structure to its grammar, from there to the live grammar noted in the
// mapping, and finds the live structure by ID. The result is null when one of these steps fails;
// why is filled where there is something to tell the user, and stays as it was when a query
// failed.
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
    // Two cases end here: a grammar that belongs to no mapping, and a copy read from a file that
    // has no live grammar.
    if (!from || !from->live) {
        if (why)
            *why = QObject::tr("The structure '%1' comes from a grammar file that no grammar window shows.")
                       .arg(QKorvanithString(name));
        return nullptr;
    }
    const Index &index = liveIndex(from->live);
    // Roots are matched by being roots, because the index leaves the root's ID out.
    if (isRoot) return index.root;
    auto found = index.structures.find(id);
    if (found != index.structures.end()) return found->second;
    if (why)
        *why = QObject::tr("The structure '%1' is no longer in the grammar '%2'.")
                   .arg(QKorvanithString(name), grammarName(from->live));
    return nullptr;
}

STRUCTURE_ELEMENT *MappingGrammars::liveElementOf(STRUCTURE_ELEMENT *copied, QString *why)
{
    HGRAMMAR grammar = nullptr;
    UNIQUE_ID id = 0;
    HSTRING name = nullptr;
    if (!copied) return nullptr;
    // Elements that came into being during the carry-back are looked up first. Their IDs were
    // drawn in the copies' manager and say nothing in the live grammar, so only this table knows
    // their counterparts.
    auto made = madeLive.find(copied);
    if (made != madeLive.end()) return made->second.get();
    if (StructureElementQueryGrammar(copied, &grammar) != RC_SUCCESS || StructureElementQueryId(copied, &id) != RC_SUCCESS)
        return nullptr;
    StructureElementQueryName(copied, &name);
    // The name serves only the message; the lookup goes by ID.
    return liveElementWithId(grammar, id, QKorvanithString(name), why);
}

// Takes the ID and not the element, so that it also works for an element the script deleted, which
// can no longer be asked.
STRUCTURE_ELEMENT *MappingGrammars::liveElementWithId(HGRAMMAR copy, UNIQUE_ID id, const QString &name, QString *why)
{
    const Copied *from = copiedOf(copy);
    if (!from || !from->live) {
        if (why) *why = QObject::tr("The element '%1' comes from a grammar file that no grammar window shows.").arg(name);
        return nullptr;
    }
    const Index &index = liveIndex(from->live);
    auto found = index.elements.find(id);
    if (found != index.elements.end()) return found->second;
    if (why) *why = QObject::tr("The element '%1' is no longer in the grammar '%2'.").arg(name, grammarName(from->live));
    return nullptr;
}

// ---------------------------------------------------------------- carrying a results script's changes back

// The carry-back running on this (the GUI) thread. The callbacks carry no
// user data: a structure with user data counts its holder as one of its
// owners, and the copies' structures have no owner here.
static MappingGrammars *carrier = nullptr;

namespace {
std::vector<MappingGrammars::SilentSetting> silentSettings(STRUCTURE_ELEMENT *element);
}

bool MappingGrammars::carryingBack()
{
    return carrier != nullptr;
}

void MappingGrammars::hookElement(STRUCTURE_ELEMENT *element, bool on)
{
    // Listening is switched off by setting the callback to null; the user data is null in both
    // cases.
    StructureElementSetUserData(element, nullptr, nullptr, on ? elementChanged : nullptr);
}

const std::vector<MappingGrammars::Copied> *MappingGrammars::copiesOf(HGRAMMAR copy) const
{
    for (const Mapping &mapping : mappings)
        if (mapping.copy == copy) return &mapping.grammars;
    return nullptr;
}

void MappingGrammars::forEachCopiedElement(HGRAMMAR copy, const std::function<void(STRUCTURE_ELEMENT *)> &visit)
{
    // A copy that no mapping knows has no elements to visit.
    if (const std::vector<Copied> *copies = copiesOf(copy))
        for (const Copied &copied : *copies) walk(rootOf(copied.copy), nullptr, visit);
}

// Listens to the grammars, structures and elements of copy's mapping, or
// stops. Listening, it notes the silent settings of the elements as they are.
void MappingGrammars::hook(HGRAMMAR copy, bool on)
{
    const std::vector<Copied> *copies = copiesOf(copy);
    if (!copies) return;
    for (const Copied &copied : *copies) {
        // The grammar's callback does carry this object as user data, unlike those of structures
        // and elements, and is removed with the same pair of function and pointer.
        RC rc = on ? GrammarAddChangeCallback(copied.copy, grammarChanged, this)
                   : GrammarRemoveChangeCallback(copied.copy, grammarChanged, this);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        walk(
            rootOf(copied.copy),
            [&](HSTRUCTURE structure) {
                StructureSetChangeCallback(structure, nullptr, nullptr, on ? structureChanged : nullptr);
            },
            [&](STRUCTURE_ELEMENT *element) {
                hookElement(element, on);
                if (!on) return;
                std::vector<SilentSetting> settings = silentSettings(element);
                // Number and offset elements alone give settings, so no other element gets an
                // entry. The values noted here are what carrySilentSettings later compares with.
                if (!settings.empty()) silentBefore.emplace(element, std::move(settings));
            });
    }
}

void MappingGrammars::beginCarryBack(HGRAMMAR copy, HLOGSRC log)
{
    // A carry-back that is still running is finished first; its messages are dropped, since nobody
    // is there to receive them.
    endCarryBack();
    carrying = copy;
    carryLog = log;
    notes.clear();
    carrier = this;
    // The callbacks go in last, when the copy, the log and the carrier they rely on are set.
    hook(copy, true);
}

// The settings the script made without their being announced, made on the
// live elements, which announce them.
void MappingGrammars::carrySilentSettings()
{
    // The elements are gathered before anything is carried, so that no change is made in the
    // middle of a walk.
    std::vector<STRUCTURE_ELEMENT *> elements;
    forEachCopiedElement(carrying, [&](STRUCTURE_ELEMENT *element) { elements.push_back(element); });
    for (STRUCTURE_ELEMENT *element : elements) {
        const std::vector<SilentSetting> now = silentSettings(element);
        if (now.empty()) continue;
        auto before = silentBefore.find(element);
        STRUCTURE_ELEMENT *live = nullptr;
        for (size_t i = 0; i < now.size(); i++) {
            // An element without an entry came in after the start, so each setting it has of its
            // own counts as changed. For the others the two lists are compared place by place: a
            // byte order that was inherited and is now the element's own differs and is carried.
            const bool changed = before == silentBefore.end() ? now[i].own
                                                              : i < before->second.size() && before->second[i] != now[i];
            if (!changed) continue;
            // Without a live counterpart none of this element's settings can be carried, so the
            // rest are skipped too.
            if (!live && !(live = liveElementOf(element))) break;
            const std::vector<SilentSetting> liveNow = silentSettings(live);
            // The live element has the value already, perhaps because an announced change carried
            // it before; telling its listeners again would be noise.
            if (i < liveNow.size() && liveNow[i] == now[i]) continue;
            // The live element's listeners are notified here by hand, around the change. If the
            // before half is not accepted, the setting is not carried and the after half is left
            // out.
            RC rc = StructureElementNotifyChangeBefore(live, now[i].change);
            if (rc == RC_SUCCESS) carryElement(element, now[i].change);
            if (rc == RC_SUCCESS) rc = StructureElementNotifyChangeAfter(live, now[i].change);
            if (rc != RC_SUCCESS) REPORT_RC(rc);
        }
    }
}

QStringList MappingGrammars::endCarryBack()
{
    if (!carrying) return {};
    // This has to come first: it needs the copy, the table of made elements and the noted values,
    // all of which are cleared below.
    carrySilentSettings();
    // The callbacks are removed while carrying still names the copy, since hook finds the mapping
    // through it.
    hook(carrying, false);
    carrying = nullptr;
    carryLog = nullptr;
    open.clear();
    madeLive.clear();
    indexes.clear();
    silentBefore.clear();
    if (carrier == this) carrier = nullptr;
    QStringList told;
    // The messages move to the caller, so a further call returns none of them again.
    told.swap(notes);
    return told;
}

void MappingGrammars::notCarried(const QString &why)
{
    note(why + QObject::tr(" The script's change reaches only the results. %1").arg(keepInWindow()));
}

void MappingGrammars::note(const QString &text)
{
    // A text already noted is not repeated: a script that changes the same setting of one element
    // a hundred times gives one line.
    if (notes.contains(text)) return;
    notes << text;
    if (!carryLog) return;
    // The text is passed as an argument and not as the format, so a percent sign in a grammar's
    // names is printed as it is.
    RC rc = LogSrcMessage(carryLog, 0, nullptr, "MAP", 0, SEVERITY_WARNING, "%s", text.toUtf8().constData());
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

RC MappingGrammars::elementChanged(STRUCTURE_ELEMENT *element, bool before, STRUCTURE_ELEMENT_CHANGE change)
{
    // Outside a carry-back there is no carrier, and the announcement is ignored.
    if (carrier) carrier->announced(element, false, (int)change, before);
    return RC_SUCCESS;
}

RC MappingGrammars::structureChanged(HSTRUCTURE structure, bool before, STRUCTURE_CHANGE change)
{
    // An element's change reaches its structure too (38 to 40): the element's
    // own callback carries it. The old and the new start structure hear of a
    // new start: it is the grammar's setting, which its callback carries.
    if (carrier && change != STRUCTURE_CHANGE_ELEMENT_COLOR_SETTING && change != STRUCTURE_CHANGE_ELEMENT_DISPLAY_SETTING &&
        change != STRUCTURE_CHANGE_ELEMENT_OTHER_SETTING && change != STRUCTURE_CHANGE_START_STRUCTURE)
        carrier->announced(structure, true, (int)change, before);
    return RC_SUCCESS;
}

namespace {

// Lists a structure's elements in order as pairs of handle and ID. The ID matters because a freed
// element's address may be given to a new one: comparing whole pairs then still tells the two
// apart.
std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> elementsOf(HSTRUCTURE structure)
{
    std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> elements;
    int32 count = 0;
    if (StructureQueryElementCount(structure, &count) != RC_SUCCESS) return elements;
    elements.reserve((size_t)count);
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        UNIQUE_ID id = 0;
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS || !element) continue;
        // If the query fails, the ID stays 0 and the element is listed all the same, so that its
        // place in the order is kept.
        StructureElementQueryId(element, &id);
        elements.emplace_back(element, id);
    }
    return elements;
}

// Changes that make others on their way (a structure element's name is its
// structure's, a new parent fills in derived elements): what happens inside
// them is carried back with them, once.
bool encloses(bool structure, int change)
{
    if (structure)
        return change == STRUCTURE_CHANGE_PARENT || change == STRUCTURE_CHANGE_ELEMENTS || change == STRUCTURE_CHANGE_NAME;
    return change == STRUCTURE_ELEMENT_CHANGE_NAME || change == STRUCTURE_ELEMENT_CHANGE_PARENT ||
           change == STRUCTURE_ELEMENT_CHANGE_TYPE || change == STRUCTURE_ELEMENT_CHANGE_NUMBER_TYPE;
}

// The live object inherits a setting where the copy does, else takes the copy's own value.
template <typename Object, typename Own>
RC ownOrInherited(Object copy, Object live, RC (*queryDerived)(Object, bool *), RC (*setDerived)(Object, bool), Own own)
{
    bool derived = false;
    RC rc = queryDerived(copy, &derived);
    if (rc != RC_SUCCESS) return rc;
    // Passing the inheritance on, and not the inherited value, lets the live object follow later
    // changes of its base just as the copy does.
    return derived ? setDerived(live, true) : own();
}

RC carryLimit(STRUCTURE_ELEMENT *copy, STRUCTURE_ELEMENT *live, bool minimum)
{
    return ownOrInherited(copy, live, minimum ? StructureElementQueryMinValueDerived : StructureElementQueryMaxValueDerived,
                          minimum ? StructureElementSetMinValueDerived : StructureElementSetMaxValueDerived, [&]() -> RC {
                              HVALUE value = nullptr, own = nullptr;
                              RC rc = minimum ? StructureElementQueryMinValue(copy, &value)
                                              : StructureElementQueryMaxValue(copy, &value);
                              // The value still belongs to the copy's element, so the live one
                              // gets a duplicate. A missing limit is passed on as null.
                              if (rc == RC_SUCCESS && value) rc = ValueCreateCopy(&own, value);
                              if (rc != RC_SUCCESS) return rc;
                              // The element takes over the new value.
                              rc = minimum ? StructureElementSetMinValue(live, own) : StructureElementSetMaxValue(live, own);
                              // When the setter fails it has not taken the value over, so it is
                              // destroyed here.
                              if (rc != RC_SUCCESS && own) ValueDestroy(own);
                              return rc;
                          });
}

RC carryFixedValues(STRUCTURE_ELEMENT *copy, STRUCTURE_ELEMENT *live)
{
    return ownOrInherited(copy, live, StructureElementQueryFixedValuesDerived, StructureElementSetFixedValuesDerived,
                          [&]() -> RC {
                              int32 count = 0;
                              // The live list is emptied before the copy's is added. Removing from
                              // the end keeps the remaining indexes valid: with three values,
                              // index 2 goes first, then 1, then 0.
                              RC rc = StructureElementQueryFixedValueCount(live, &count);
                              while (rc == RC_SUCCESS && count > 0) rc = StructureElementRemoveFixedValueAtIndex(live, --count);
                              if (rc == RC_SUCCESS) rc = StructureElementQueryFixedValueCount(copy, &count);
                              for (int32 i = 0; rc == RC_SUCCESS && i < count; i++) {
                                  HVALUE value = nullptr, own = nullptr;
                                  rc = StructureElementQueryFixedValueByIndex(copy, i, &value);
                                  if (rc == RC_SUCCESS) rc = ValueCreateCopy(&own, value);
                                  if (rc == RC_SUCCESS) rc = StructureElementAddFixedValue(live, own);
                                  // Unlike a limit, an added fixed value is not handed over, so
                                  // the duplicate is released on success and on failure.
                                  if (own) ValueDestroy(own);
                              }
                              return rc;
                          });
}

RC carryColor(STRUCTURE_ELEMENT *copy, STRUCTURE_ELEMENT *live, bool fill)
{
    return ownOrInherited(copy, live, fill ? StructureElementQueryFillColorDerived : StructureElementQueryStrokeColorDerived,
                          fill ? StructureElementSetFillColorDerived : StructureElementSetStrokeColorDerived, [&]() -> RC {
                              const RGBCOLOR *color = nullptr;
                              RC rc = fill ? StructureElementQueryFillColor(copy, &color)
                                           : StructureElementQueryStrokeColor(copy, &color);
                              if (rc != RC_SUCCESS) return rc;
                              return fill ? StructureElementSetFillColor(live, color) : StructureElementSetStrokeColor(live, color);
                          });
}

RC carryRepeat(STRUCTURE_ELEMENT *copy, STRUCTURE_ELEMENT *live, bool minimum)
{
    return ownOrInherited(copy, live, minimum ? StructureElementQueryRepeatMinDerived : StructureElementQueryRepeatMaxDerived,
                          minimum ? StructureElementSetRepeatMinDerived : StructureElementSetRepeatMaxDerived, [&]() -> RC {
                              // A repeat count is a number together with a text; both are read and
                              // set as one, so neither is left behind from the old count.
                              int64 number = 0;
                              HSTRING text = nullptr;
                              RC rc = minimum ? StructureElementQueryRepeatMin(copy, &number, &text, nullptr)
                                              : StructureElementQueryRepeatMax(copy, &number, &text, nullptr);
                              if (rc != RC_SUCCESS) return rc;
                              return minimum ? StructureElementSetRepeatMin(live, number, text)
                                             : StructureElementSetRepeatMax(live, number, text);
                          });
}

RC carryLength(STRUCTURE_ELEMENT *copy, STRUCTURE_ELEMENT *live)
{
    return ownOrInherited(copy, live, StructureElementQueryLengthDerived, StructureElementSetLengthDerived, [&]() -> RC {
        int64 number = 0;
        HSTRING text = nullptr;
        // The unit travels with the number, as a length of 4 means something else in bits than in
        // bytes.
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        RC rc = StructureElementQueryLength(copy, &number, &text, &unit);
        if (rc != RC_SUCCESS) return rc;
        return StructureElementSetLength(live, number, text, unit);
    });
}

// A setting of number and offset elements, each kind with its own functions.
template <typename Value>
RC carryNumberSetting(STRUCTURE_ELEMENT *copy, STRUCTURE_ELEMENT *live, STRUCTURE_ELEMENT_TYPE kind,
                      RC (*numberQuery)(STRUCTURE_ELEMENT *, Value *), RC (*numberSet)(STRUCTURE_ELEMENT *, Value),
                      RC (*numberQueryDerived)(STRUCTURE_ELEMENT *, bool *), RC (*numberSetDerived)(STRUCTURE_ELEMENT *, bool),
                      RC (*offsetQuery)(STRUCTURE_ELEMENT *, Value *), RC (*offsetSet)(STRUCTURE_ELEMENT *, Value),
                      RC (*offsetQueryDerived)(STRUCTURE_ELEMENT *, bool *), RC (*offsetSetDerived)(STRUCTURE_ELEMENT *, bool),
                      bool *carried)
{
    const bool number = kind == ELEMENT_NUMBER;
    // Null offset functions mark a setting that only numbers have. For such a setting on an
    // offset, and for any other kind of element, carried turns false and nothing is touched;
    // otherwise carried is left as the caller set it.
    if (!number && (kind != ELEMENT_OFFSET || !offsetQuery)) {
        *carried = false;
        return RC_SUCCESS;
    }
    return ownOrInherited(copy, live, number ? numberQueryDerived : offsetQueryDerived,
                          number ? numberSetDerived : offsetSetDerived, [&]() -> RC {
                              Value value{};
                              RC rc = (number ? numberQuery : offsetQuery)(copy, &value);
                              if (rc != RC_SUCCESS) return rc;
                              return (number ? numberSet : offsetSet)(live, value);
                          });
}

using SilentSetting = MappingGrammars::SilentSetting;

template <typename Value>
SilentSetting silentSetting(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE change,
                            RC (*query)(STRUCTURE_ELEMENT *, Value *), RC (*queryDerived)(STRUCTURE_ELEMENT *, bool *))
{
    Value value{};
    bool derived = true;
    // A setting that cannot be read counts as inherited, so a failed query does not by itself make
    // the setting one of the element's own.
    if (queryDerived(element, &derived) != RC_SUCCESS || query(element, &value) != RC_SUCCESS) derived = true;
    // The value is stored as an int so that settings of different enum types fit into one list and
    // can be compared.
    return {change, !derived, (int)value};
}

std::vector<SilentSetting> silentSettings(STRUCTURE_ELEMENT *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (!element || StructureElementQueryType(element, &kind) != RC_SUCCESS) return {};
    // The order in these lists matters: carrySilentSettings compares an element's earlier, present
    // and live settings by their index alone. A new entry has to stand at the same place each
    // time, which one list per kind ensures.
    if (kind == ELEMENT_NUMBER)
        return {
            silentSetting(element, STRUCTURE_ELEMENT_CHANGE_SIGNED, StructureElementNumberQuerySigned,
                          StructureElementNumberQuerySignedDerived),
            silentSetting(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS, StructureElementNumberQueryEndianess,
                          StructureElementNumberQueryEndianessDerived),
            silentSetting(element, STRUCTURE_ELEMENT_CHANGE_DISPLAY, StructureElementNumberQueryDisplay,
                          StructureElementNumberQueryDisplayDerived),
            silentSetting(element, STRUCTURE_ELEMENT_CHANGE_NUMBER_TYPE, StructureElementNumberQueryType,
                          StructureElementNumberQueryTypeDerived),
            silentSetting(element, STRUCTURE_ELEMENT_CHANGE_BYTE_ALIGNMENT_DERIVED,
                          StructureElementNumberQueryByteAlignment, StructureElementNumberQueryByteAlignmentDerived),
        };
    if (kind == ELEMENT_OFFSET)
        return {
            silentSetting(element, STRUCTURE_ELEMENT_CHANGE_DISPLAY, StructureElementOffsetQueryDisplay,
                          StructureElementOffsetQueryDisplayDerived),
            silentSetting(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS, StructureElementOffsetQueryEndianess,
                          StructureElementOffsetQueryEndianessDerived),
        };
    return {};
}

// Whether an element has the name already.
bool named(STRUCTURE_ELEMENT *element, HSTRING name)
{
    // An element whose name cannot be read counts as not having it, so the rename is tried.
    HSTRING current = nullptr;
    return name && StructureElementQueryName(element, &current) == RC_SUCCESS && current &&
           StringCompare(current, name) == 0;
}

// Why the live element or structure may not take the name, as the grammar
// window says it; empty when the grammar gives no reason.
QString renameRefusal(STRUCTURE_ELEMENT *live, HSTRING name)
{
    // Asked only after a rename has failed, to give the user the grammar's own words in place of a
    // general one.
    std::string reason;
    if (!name || StructureElementQueryRenameRefusal(live, name, &reason) != RC_SUCCESS) return QString();
    return QString::fromStdString(reason);
}

QString renameRefusal(HSTRUCTURE live, HSTRING name)
{
    std::string reason;
    if (!name || StructureQueryRenameRefusal(live, name, &reason) != RC_SUCCESS) return QString();
    return QString::fromStdString(reason);
}

QString changeOf(const QString &setting)
{
    return QObject::tr("change of the %1").arg(setting);
}

// The changes in the words of the grammar window, to tell the user which of
// them stayed in the results.
QString elementChangeText(int change)
{
    // A value and the flag that says whether it is inherited are announced as different changes
    // but are one setting to the user, so they share a text. Kinds not listed fall to the plain
    // word at the end.
    switch ((STRUCTURE_ELEMENT_CHANGE)change) {
    case STRUCTURE_ELEMENT_CHANGE_NAME: return QObject::tr("rename");
    case STRUCTURE_ELEMENT_CHANGE_COMMENT: return changeOf(QObject::tr("comment"));
    case STRUCTURE_ELEMENT_CHANGE_DESCRIPTION: return changeOf(QObject::tr("description"));
    case STRUCTURE_ELEMENT_CHANGE_DISABLED: return changeOf(QObject::tr("disabled setting"));
    case STRUCTURE_ELEMENT_CHANGE_UNUSED: return changeOf(QObject::tr("unused setting"));
    case STRUCTURE_ELEMENT_CHANGE_DISPLAY:
    case STRUCTURE_ELEMENT_CHANGE_DISPLAY_DERIVED: return changeOf(QObject::tr("display"));
    case STRUCTURE_ELEMENT_CHANGE_ADDITIONAL_OFFSET:
    case STRUCTURE_ELEMENT_CHANGE_ADDITIONAL_OFFSET_DERIVED: return changeOf(QObject::tr("additional offset"));
    case STRUCTURE_ELEMENT_CHANGE_BYTE_ALIGNMENT_DERIVED: return changeOf(QObject::tr("byte alignment"));
    case STRUCTURE_ELEMENT_CHANGE_DELIMITER:
    case STRUCTURE_ELEMENT_CHANGE_DELIMITER_DERIVED: return changeOf(QObject::tr("delimiter"));
    case STRUCTURE_ELEMENT_CHANGE_ENCODING:
    case STRUCTURE_ELEMENT_CHANGE_ENCODING_DERIVED: return changeOf(QObject::tr("encoding"));
    case STRUCTURE_ELEMENT_CHANGE_ENDIANESS:
    case STRUCTURE_ELEMENT_CHANGE_ENDIANESS_DERIVED: return changeOf(QObject::tr("byte order"));
    case STRUCTURE_ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE: return changeOf(QObject::tr("following of null references"));
    case STRUCTURE_ELEMENT_CHANGE_LENGTH:
    case STRUCTURE_ELEMENT_CHANGE_LENGTH_DERIVED: return changeOf(QObject::tr("length"));
    case STRUCTURE_ELEMENT_CHANGE_NUMBER_TYPE:
    case STRUCTURE_ELEMENT_CHANGE_NUMBER_TYPE_DERIVED: return changeOf(QObject::tr("number type"));
    case STRUCTURE_ELEMENT_CHANGE_PARENT: return changeOf(QObject::tr("base element"));
    case STRUCTURE_ELEMENT_CHANGE_MASKS: return changeOf(QObject::tr("masks"));
    case STRUCTURE_ELEMENT_CHANGE_MUST_MATCH: return changeOf(QObject::tr("must-match setting"));
    case STRUCTURE_ELEMENT_CHANGE_MIN_VALUE: return changeOf(QObject::tr("minimum value"));
    case STRUCTURE_ELEMENT_CHANGE_MAX_VALUE: return changeOf(QObject::tr("maximum value"));
    case STRUCTURE_ELEMENT_CHANGE_FIXED_VALUES:
    case STRUCTURE_ELEMENT_CHANGE_FIXED_VALUE_EDITED:
    case STRUCTURE_ELEMENT_CHANGE_FIXED_VALUES_DERIVED: return changeOf(QObject::tr("fixed values"));
    case STRUCTURE_ELEMENT_CHANGE_REPEAT_MIN: return changeOf(QObject::tr("minimum repeat count"));
    case STRUCTURE_ELEMENT_CHANGE_REPEAT_MAX: return changeOf(QObject::tr("maximum repeat count"));
    case STRUCTURE_ELEMENT_CHANGE_SIGNED:
    case STRUCTURE_ELEMENT_CHANGE_SIGNED_DERIVED: return changeOf(QObject::tr("signedness"));
    case STRUCTURE_ELEMENT_CHANGE_FILL_COLOR: return changeOf(QObject::tr("fill colour"));
    case STRUCTURE_ELEMENT_CHANGE_STROKE_COLOR: return changeOf(QObject::tr("stroke colour"));
    case STRUCTURE_ELEMENT_CHANGE_SCRIPT_SOURCE:
    case STRUCTURE_ELEMENT_CHANGE_SCRIPT:
    case STRUCTURE_ELEMENT_CHANGE_SCRIPT_LANGUAGE: return changeOf(QObject::tr("script"));
    case STRUCTURE_ELEMENT_CHANGE_STRING_LENGTH_TYPE: return changeOf(QObject::tr("string type"));
    case STRUCTURE_ELEMENT_CHANGE_UTI: return changeOf(QObject::tr("UTI"));
    case STRUCTURE_ELEMENT_CHANGE_FILE_EXTENSION: return changeOf(QObject::tr("file extension"));
    case STRUCTURE_ELEMENT_CHANGE_FILE_NAME: return changeOf(QObject::tr("file name"));
    case STRUCTURE_ELEMENT_CHANGE_REFERENCED_SIZE: return changeOf(QObject::tr("size element"));
    case STRUCTURE_ELEMENT_CHANGE_REFERENCED_STRUCTURE: return changeOf(QObject::tr("referenced structure"));
    case STRUCTURE_ELEMENT_CHANGE_RELATIVE_TO: return changeOf(QObject::tr("element the offset is relative to"));
    case STRUCTURE_ELEMENT_CHANGE_RESULT_MODIFIER: return changeOf(QObject::tr("result modifier"));
    case STRUCTURE_ELEMENT_CHANGE_TYPE: return changeOf(QObject::tr("element kind"));
    case STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION:
    case STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED: return changeOf(QObject::tr("value expression"));
    default: return QObject::tr("change");
    }
}

QString structureChangeText(int change)
{
    // The wording follows that of the elements, so the same setting reads alike on both. The text
    // ends up in the messages of failed and notCarriedKind, as the object of a sentence.
    switch ((STRUCTURE_CHANGE)change) {
    case STRUCTURE_CHANGE_NAME: return QObject::tr("rename");
    case STRUCTURE_CHANGE_FLOATING_STRUCTURE_ADDED: return QObject::tr("addition of a floating structure");
    case STRUCTURE_CHANGE_BUILDING_BLOCK: return changeOf(QObject::tr("building block"));
    case STRUCTURE_CHANGE_FLOATING: return changeOf(QObject::tr("floating setting"));
    case STRUCTURE_CHANGE_ALIGNMENT:
    case STRUCTURE_CHANGE_ALIGNMENT_DERIVED: return changeOf(QObject::tr("alignment"));
    case STRUCTURE_CHANGE_COMMENT: return changeOf(QObject::tr("comment"));
    case STRUCTURE_CHANGE_DEBUG:
    case STRUCTURE_CHANGE_DEBUG_DERIVED: return changeOf(QObject::tr("debug setting"));
    case STRUCTURE_CHANGE_ENCODING:
    case STRUCTURE_CHANGE_ENCODING_DERIVED: return changeOf(QObject::tr("encoding"));
    case STRUCTURE_CHANGE_ENDIANNESS:
    case STRUCTURE_CHANGE_ENDIANNESS_DERIVED: return changeOf(QObject::tr("byte order"));
    case STRUCTURE_CHANGE_SIGNED:
    case STRUCTURE_CHANGE_SIGNED_DERIVED: return changeOf(QObject::tr("signedness"));
    case STRUCTURE_CHANGE_DESCRIPTION: return changeOf(QObject::tr("description"));
    case STRUCTURE_CHANGE_DISABLED: return changeOf(QObject::tr("disabled setting"));
    case STRUCTURE_CHANGE_LENGTH:
    case STRUCTURE_CHANGE_LENGTH_DERIVED: return changeOf(QObject::tr("length"));
    case STRUCTURE_CHANGE_LENGTH_OFFSET:
    case STRUCTURE_CHANGE_LENGTH_OFFSET_DERIVED: return changeOf(QObject::tr("length offset"));
    case STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT: return changeOf(QObject::tr("repeat count element"));
    case STRUCTURE_CHANGE_REPEAT_MIN:
    case STRUCTURE_CHANGE_REPEAT_MIN_DERIVED: return changeOf(QObject::tr("minimum repeat count"));
    case STRUCTURE_CHANGE_REPEAT_MAX:
    case STRUCTURE_CHANGE_REPEAT_MAX_DERIVED: return changeOf(QObject::tr("maximum repeat count"));
    case STRUCTURE_CHANGE_ORDER:
    case STRUCTURE_CHANGE_ORDER_DERIVED: return changeOf(QObject::tr("order"));
    case STRUCTURE_CHANGE_PARENT: return changeOf(QObject::tr("base structure"));
    case STRUCTURE_CHANGE_VALUE_EXPRESSION:
    case STRUCTURE_CHANGE_VALUE_EXPRESSION_DERIVED: return changeOf(QObject::tr("value expression"));
    case STRUCTURE_CHANGE_FILL_COLOR:
    case STRUCTURE_CHANGE_FILL_COLOR_DERIVED: return changeOf(QObject::tr("fill colour"));
    case STRUCTURE_CHANGE_STROKE_COLOR:
    case STRUCTURE_CHANGE_STROKE_COLOR_DERIVED: return changeOf(QObject::tr("stroke colour"));
    case STRUCTURE_CHANGE_START_STRUCTURE: return changeOf(QObject::tr("start structure"));
    case STRUCTURE_CHANGE_ELEMENTS: return changeOf(QObject::tr("elements"));
    default: return QObject::tr("change");
    }
}

QString grammarChangeText(int change)
{
    // Some of the changes named here are not carried back by carryGrammar; they are listed because
    // the message about that has to name them.
    switch ((GRAMMAR_CHANGE)change) {
    case GRAMMAR_CHANGE_NAME: return QObject::tr("rename");
    case GRAMMAR_CHANGE_FILE_EXTENSION: return changeOf(QObject::tr("file extension"));
    case GRAMMAR_CHANGE_UTI: return changeOf(QObject::tr("UTI"));
    case GRAMMAR_CHANGE_AUTHOR: return changeOf(QObject::tr("author"));
    case GRAMMAR_CHANGE_EMAIL: return changeOf(QObject::tr("e-mail address"));
    case GRAMMAR_CHANGE_COMPLETE: return changeOf(QObject::tr("completeness setting"));
    case GRAMMAR_CHANGE_DESCRIPTION: return changeOf(QObject::tr("description"));
    case GRAMMAR_CHANGE_FILE_NAME: return changeOf(QObject::tr("file name"));
    case GRAMMAR_CHANGE_START_STRUCTURE: return changeOf(QObject::tr("start structure"));
    case GRAMMAR_CHANGE_SCRIPT: return changeOf(QObject::tr("scripts"));
    case GRAMMAR_CHANGE_SCRIPT_ADDED: return QObject::tr("addition of a script");
    default: return QObject::tr("change");
    }
}

// Why the grammar did not take a change, where it gave no reason of its own.
QString refusalText(RC rc)
{
    // A refused request and a wrong parameter read the same to the user: the live grammar's
    // present state is in the way.
    switch (rc) {
    case RC_OUT_OF_MEMORY: return QObject::tr("Memory ran out.");
    case RC_INVALID_CONTEXT:
    case RC_INVALID_PARAMETER: return QObject::tr("The grammar, as it stands now, does not allow it.");
    default: return QObject::tr("The grammar could not take it.");
    }
}

}  // namespace

void MappingGrammars::announced(void *object, bool structure, int change, bool before)
{
    // A before announcement is put on a stack, and the after one of the same object and change
    // takes it off. What is carried is the finished change, read from the copy in its new state.
    if (before) {
        Open entry{object, structure, change, {}, {}};
        // For these two changes the list of elements is noted now, because afterwards the deleted
        // ones can no longer be listed.
        if (structure && (change == STRUCTURE_CHANGE_ELEMENTS || change == STRUCTURE_CHANGE_PARENT)) {
            entry.elements = elementsOf(static_cast<HSTRUCTURE>(object));
            for (const auto &item : entry.elements) {
                STRUCTURE_ELEMENT *base = nullptr;
                // Which elements have a base must also be asked now. carryElements needs it for
                // elements that are gone by then, to tell a filled in copy from an element the
                // script deleted itself.
                if (StructureElementQueryParent(item.first, &base) == RC_SUCCESS && base) entry.derived.insert(item.first);
            }
        }
        open.push_back(std::move(entry));
        return;
    }
    size_t index = open.size();
    // The search runs from the newest entry down, so of two equal changes nested in each other the
    // inner one is matched first.
    while (index > 0 && !(open[index - 1].object == object && open[index - 1].structure == structure &&
                          open[index - 1].change == change))
        index--;
    if (index == 0) return;  // began before the carry-back
    // The entry is moved out before the stack is cut back, since cutting removes it along with
    // what lies above it.
    Open ended = std::move(open[index - 1]);
    // What began inside it and has not ended failed on its way.
    open.resize(index - 1);
    // If a script changes a structure's elements and an element is renamed on the way, the rename
    // ends with the list change still open. It stops here and reaches the live grammar with the
    // list change.
    for (const Open &outer : open)
        if (encloses(outer.structure, outer.change)) return;
    // Nothing else encloses a change: what is left failed too.
    open.clear();
    if (structure)
        carryStructure(ended);
    else
        carryElement(static_cast<STRUCTURE_ELEMENT *>(object), (STRUCTURE_ELEMENT_CHANGE)change);
}

void MappingGrammars::failed(const QString &change, const QString &what, HGRAMMAR live, RC rc, const QString &reason)
{
    // All parts are filled in by a single call, so a name that itself contains "%1" is not
    // mistaken for a place to fill.
    note(QObject::tr("The script's %1 of %2 could not be made in the grammar '%3'. %4 It reaches only the results. %5")
             .arg(change, what, grammarName(live), reason.isEmpty() ? refusalText(rc) : reason,
                  keepInWindow()));
}

void MappingGrammars::notCarriedKind(const QString &change, const QString &what)
{
    // Used where no way back exists for this kind of change, while failed tells of one the live
    // grammar was asked for and did not take.
    note(QObject::tr("The script's %1 of %2 reaches only the results: it is not carried back to the grammar. %3")
             .arg(change, what, keepInWindow()));
}

HGRAMMAR MappingGrammars::liveGrammarOf(STRUCTURE_ELEMENT *live)
{
    HGRAMMAR grammar = nullptr;
    // A missing element or a failed query gives null, for which grammarName returns an empty name.
    if (live) StructureElementQueryGrammar(live, &grammar);
    return grammar;
}

// Makes the setting a change of a copy's element names on the live element,
// as the copy has it now.
void MappingGrammars::carryElement(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE change)
{
    QString why;
    HSTRING name = nullptr;
    StructureElementQueryName(element, &name);
    const QString what = QObject::tr("the element '%1'").arg(QKorvanithString(name));
    // The counterpart is looked up before the kind of change is considered, so a missing one is
    // told once in the same way for every setting.
    STRUCTURE_ELEMENT *live = liveElementOf(element, &why);
    if (!live) {
        notCarried(why);
        return;
    }
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(element, &kind);
    HSTRING text = nullptr;
    bool flag = false, carried = true;
    RC rc = RC_SUCCESS;
    QString reason;
    // Name, comment and base are handled below like those of other elements; the remaining
    // settings of a structure element go to the structure it holds.
    if (kind == ELEMENT_STRUCTURE && change != STRUCTURE_ELEMENT_CHANGE_NAME && change != STRUCTURE_ELEMENT_CHANGE_COMMENT &&
        change != STRUCTURE_ELEMENT_CHANGE_PARENT) {
        // The return value and rc say different things: false means there is no such setting to
        // carry, true with an error means the live structure did not take it.
        if (!carryNestedStructure(element, live, change, &rc))
            note(QObject::tr("The script's %1 of the nested structure '%2' reaches only the results: the grammar keeps "
                             "no such setting for a nested structure.")
                     .arg(elementChangeText(change), QKorvanithString(name)));
        else if (rc != RC_SUCCESS)
            failed(elementChangeText(change), what, liveGrammarOf(live), rc);
        return;
    }
    switch (change) {
    case STRUCTURE_ELEMENT_CHANGE_NAME:
        // A rename renames the element's family (the base element and its
        // copies in derived structures) one by one, each announced: the first
        // carried renamed the live family whole, and the others find their
        // counterparts named so already.
        if ((rc = StructureElementQueryName(element, &text)) == RC_SUCCESS && !named(live, text)) {
            rc = StructureElementSetName(live, text);
            // The grammar is asked for its reason now, while the refused name is still at hand.
            if (rc != RC_SUCCESS) reason = renameRefusal(live, text);
        }
        break;
    case STRUCTURE_ELEMENT_CHANGE_DESCRIPTION:
        if ((rc = StructureElementQueryDescription(element, &text)) == RC_SUCCESS) rc = StructureElementSetDescription(live, text);
        break;
    case STRUCTURE_ELEMENT_CHANGE_COMMENT:
        if ((rc = StructureElementQueryComment(element, &text)) == RC_SUCCESS) rc = StructureElementSetComment(live, text);
        break;
    case STRUCTURE_ELEMENT_CHANGE_DISABLED:
        if ((rc = StructureElementQueryDisabled(element, &flag)) == RC_SUCCESS) rc = StructureElementSetDisabled(live, flag);
        break;
    case STRUCTURE_ELEMENT_CHANGE_UNUSED:
        if ((rc = StructureElementQueryUnused(element, &flag)) == RC_SUCCESS) rc = StructureElementSetUnused(live, flag);
        break;
    case STRUCTURE_ELEMENT_CHANGE_MUST_MATCH:
        if ((rc = StructureElementQueryMustMatchDerived(element, &flag)) == RC_SUCCESS && !flag &&
            (rc = StructureElementQueryMustMatch(element, &flag)) == RC_SUCCESS)
            rc = StructureElementSetMustMatch(live, flag);
        break;
    case STRUCTURE_ELEMENT_CHANGE_MIN_VALUE: rc = carryLimit(element, live, true); break;
    case STRUCTURE_ELEMENT_CHANGE_MAX_VALUE: rc = carryLimit(element, live, false); break;
    case STRUCTURE_ELEMENT_CHANGE_FIXED_VALUES:
    case STRUCTURE_ELEMENT_CHANGE_FIXED_VALUE_EDITED:
    // All three announcements lead to the same full transfer of the list, so it does not matter
    // which value was edited.
    case STRUCTURE_ELEMENT_CHANGE_FIXED_VALUES_DERIVED: rc = carryFixedValues(element, live); break;
    case STRUCTURE_ELEMENT_CHANGE_FILL_COLOR: rc = carryColor(element, live, true); break;
    case STRUCTURE_ELEMENT_CHANGE_STROKE_COLOR: rc = carryColor(element, live, false); break;
    case STRUCTURE_ELEMENT_CHANGE_REPEAT_MIN: rc = carryRepeat(element, live, true); break;
    case STRUCTURE_ELEMENT_CHANGE_REPEAT_MAX: rc = carryRepeat(element, live, false); break;
    case STRUCTURE_ELEMENT_CHANGE_LENGTH:
    case STRUCTURE_ELEMENT_CHANGE_LENGTH_DERIVED: rc = carryLength(element, live); break;
    case STRUCTURE_ELEMENT_CHANGE_ENDIANESS:
    case STRUCTURE_ELEMENT_CHANGE_ENDIANESS_DERIVED:
        // Number and offset elements have functions of their own for this setting, so both sets
        // are passed and the element's kind chooses between them.
        rc = carryNumberSetting<ENDIAN_TYPE>(
            element, live, kind, StructureElementNumberQueryEndianess, StructureElementNumberSetEndianess,
            StructureElementNumberQueryEndianessDerived, StructureElementNumberSetEndianessDerived,
            StructureElementOffsetQueryEndianess, StructureElementOffsetSetEndianess,
            StructureElementOffsetQueryEndianessDerived, StructureElementOffsetSetEndianessDerived, &carried);
        break;
    case STRUCTURE_ELEMENT_CHANGE_DISPLAY:
    case STRUCTURE_ELEMENT_CHANGE_DISPLAY_DERIVED:
        rc = carryNumberSetting<NUMBER_DISPLAY_TYPE>(
            element, live, kind, StructureElementNumberQueryDisplay, StructureElementNumberSetDisplay,
            StructureElementNumberQueryDisplayDerived, StructureElementNumberSetDisplayDerived,
            StructureElementOffsetQueryDisplay, StructureElementOffsetSetDisplay, StructureElementOffsetQueryDisplayDerived,
            StructureElementOffsetSetDisplayDerived, &carried);
        break;
    case STRUCTURE_ELEMENT_CHANGE_SIGNED:
    case STRUCTURE_ELEMENT_CHANGE_SIGNED_DERIVED:
        rc = carryNumberSetting<SIGNED_TYPE>(element, live, kind, StructureElementNumberQuerySigned,
                                             StructureElementNumberSetSigned, StructureElementNumberQuerySignedDerived,
                                             StructureElementNumberSetSignedDerived, nullptr, nullptr, nullptr, nullptr,
                                             &carried);
        // A number's byte alignment announces itself as its signedness.
        if (rc == RC_SUCCESS && kind == ELEMENT_NUMBER)
            rc = carryNumberSetting<BYTE_ALIGNMENT>(element, live, kind, StructureElementNumberQueryByteAlignment,
                                                    StructureElementNumberSetByteAlignment,
                                                    StructureElementNumberQueryByteAlignmentDerived,
                                                    StructureElementNumberSetByteAlignmentDerived, nullptr, nullptr,
                                                    nullptr, nullptr, &carried);
        break;
    case STRUCTURE_ELEMENT_CHANGE_NUMBER_TYPE:
    case STRUCTURE_ELEMENT_CHANGE_NUMBER_TYPE_DERIVED:
        rc = carryNumberSetting<NUMBER_TYPE>(element, live, kind, StructureElementNumberQueryType,
                                             StructureElementNumberSetType, StructureElementNumberQueryTypeDerived,
                                             StructureElementNumberSetTypeDerived, nullptr, nullptr, nullptr, nullptr,
                                             &carried);
        break;
    case STRUCTURE_ELEMENT_CHANGE_BYTE_ALIGNMENT_DERIVED:
        rc = carryNumberSetting<BYTE_ALIGNMENT>(element, live, kind, StructureElementNumberQueryByteAlignment,
                                                StructureElementNumberSetByteAlignment,
                                                StructureElementNumberQueryByteAlignmentDerived,
                                                StructureElementNumberSetByteAlignmentDerived, nullptr, nullptr, nullptr,
                                                nullptr, &carried);
        break;
    case STRUCTURE_ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE:
        // Where a setting belongs to one kind of element, carried is cleared for the others, which
        // leads to the message below instead of a call the live element has no place for.
        carried = kind == ELEMENT_OFFSET;
        if (carried)
            rc = ownOrInherited(element, live, StructureElementOffsetQueryFollowNullReferenceDerived,
                                StructureElementOffsetSetFollowNullReferenceDerived, [&]() -> RC {
                                    bool follow = false;
                                    RC queried = StructureElementOffsetQueryFollowNullReference(element, &follow);
                                    return queried != RC_SUCCESS ? queried
                                                                 : StructureElementOffsetSetFollowNullReference(live, follow);
                                });
        break;
    case STRUCTURE_ELEMENT_CHANGE_ADDITIONAL_OFFSET:
    case STRUCTURE_ELEMENT_CHANGE_ADDITIONAL_OFFSET_DERIVED:
        carried = kind == ELEMENT_OFFSET;
        if (carried)
            rc = ownOrInherited(element, live, StructureElementOffsetQueryAdditionalOffsetDerived,
                                StructureElementOffsetSetAdditionalOffsetDerived, [&]() -> RC {
                                    int64 number = 0;
                                    HSTRING expression = nullptr;
                                    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
                                    RC queried =
                                        StructureElementOffsetQueryAdditionalOffset(element, &number, &expression, &unit);
                                    return queried != RC_SUCCESS
                                               ? queried
                                               : StructureElementOffsetSetAdditionalOffset(live, number, expression, unit);
                                });
        break;
    case STRUCTURE_ELEMENT_CHANGE_ENCODING:
    case STRUCTURE_ELEMENT_CHANGE_ENCODING_DERIVED:
        carried = kind == ELEMENT_STRING;
        if (carried)
            rc = ownOrInherited(element, live, StructureElementStringQueryEncodingDerived,
                                StructureElementStringSetEncodingDerived, [&]() -> RC {
                                    const char *encoding = nullptr;
                                    RC queried = StructureElementStringQueryEncoding(element, &encoding);
                                    return queried != RC_SUCCESS ? queried : StructureElementStringSetEncoding(live, encoding);
                                });
        break;
    case STRUCTURE_ELEMENT_CHANGE_STRING_LENGTH_TYPE:
        carried = kind == ELEMENT_STRING;
        if (carried)
            rc = ownOrInherited(element, live, StructureElementStringQueryTypeDerived, StructureElementStringSetTypeDerived,
                                [&]() -> RC {
                                    STRING_LENGTH_TYPE type{};
                                    RC queried = StructureElementStringQueryType(element, &type);
                                    return queried != RC_SUCCESS ? queried : StructureElementStringSetType(live, type);
                                });
        break;
    case STRUCTURE_ELEMENT_CHANGE_DELIMITER:
    case STRUCTURE_ELEMENT_CHANGE_DELIMITER_DERIVED:
        carried = kind == ELEMENT_STRING;
        if (carried)
            rc = ownOrInherited(element, live, StructureElementStringQueryDelimiterDerived,
                                StructureElementStringSetDelimiterDerived, [&]() -> RC {
                                    uint64 count = 0;
                                    const uint8 *bytes = nullptr;
                                    RC queried = StructureElementStringQueryDelimiter(element, &count, &bytes);
                                    // Count and bytes are passed on together, so the delimiter's
                                    // length does not depend on what its bytes are.
                                    return queried != RC_SUCCESS ? queried
                                                                 : StructureElementStringSetDelimiter(live, count, bytes);
                                });
        break;
    case STRUCTURE_ELEMENT_CHANGE_UTI:
    case STRUCTURE_ELEMENT_CHANGE_FILE_EXTENSION:
    case STRUCTURE_ELEMENT_CHANGE_FILE_NAME:
        carried = kind == ELEMENT_GRAMMAR_REF;
        if (!carried) break;
        if (change == STRUCTURE_ELEMENT_CHANGE_UTI) {
            if ((rc = StructureElementGrammarRefQueryUTI(element, &text)) == RC_SUCCESS)
                rc = StructureElementGrammarRefSetUTI(live, text);
        } else if (change == STRUCTURE_ELEMENT_CHANGE_FILE_EXTENSION) {
            if ((rc = StructureElementGrammarRefQueryFileExtension(element, &text)) == RC_SUCCESS)
                rc = StructureElementGrammarRefSetFileExtension(live, text);
        } else if ((rc = StructureElementGrammarRefQueryFileName(element, &text)) == RC_SUCCESS) {
            rc = StructureElementGrammarRefSetFileName(live, text);
        }
        break;
    // The live element's own reaction to a change of base may have done the work already, so this
    // first compares and acts only where something is left to do.
    case STRUCTURE_ELEMENT_CHANGE_PARENT: rc = carryBase(element, live, kind, &carried); break;
    case STRUCTURE_ELEMENT_CHANGE_REFERENCED_STRUCTURE: rc = carryReferences(element, live, false, &carried); break;
    case STRUCTURE_ELEMENT_CHANGE_RELATIVE_TO:
    case STRUCTURE_ELEMENT_CHANGE_REFERENCED_SIZE: rc = carryReferences(element, live, false, &carried); break;
    default: carried = false; break;
    }
    if (!carried) {
        notCarriedKind(elementChangeText(change), what);
        return;
    }
    // For a change other than a rename the reason is empty, and failed chooses its words by the
    // return code.
    if (rc != RC_SUCCESS) failed(elementChangeText(change), what, liveGrammarOf(live), rc, reason);
}

// An element loses its base element when that goes, or when its structure
// leaves its base (its settings made its own first, each carried as it was
// made); it gains one when its structure gains a base, as the live grammar's
// counterpart does by itself. What the live element stands for already needs
// nothing more; a nested structure's element, whose structure would go its
// own way too, is not unlinked here.
RC MappingGrammars::carryBase(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *live, STRUCTURE_ELEMENT_TYPE kind,
                              bool *carried)
{
    STRUCTURE_ELEMENT *base = nullptr, *liveBase = nullptr, *current = nullptr;
    RC rc = StructureElementQueryParent(element, &base);
    if (rc == RC_SUCCESS) rc = StructureElementQueryParent(live, &current);
    if (rc != RC_SUCCESS) return rc;
    // A base the copy has but the live grammar does not leaves liveBase null. The test that
    // follows counts that as not carried, even if the live element has no base either.
    if (base) liveBase = liveElementOf(base);
    *carried = current == liveBase && (liveBase || !base);
    // What remains after this line is one case: the copy's element has no base any more while the
    // live one still has one. A differing base is left to the caller's message, with carried
    // false.
    if (*carried || base || kind == ELEMENT_STRUCTURE) return RC_SUCCESS;
    *carried = true;
    // The inherited values are made the element's own before the link is cut; afterwards the base
    // would no longer be there to supply them.
    rc = StructureElementMakeSettingsOwn(live);
    if (rc == RC_SUCCESS) rc = StructureElementSetParent(live, nullptr, false);
    return rc;
}

// A nested structure's element: the grammar window shows, and the file
// keeps, only its comment and what its structure holds. The settings the
// structure has too go to the live structure; false for the others.
bool MappingGrammars::carryNestedStructure(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *live,
                                           STRUCTURE_ELEMENT_CHANGE change, RC *rc)
{
    HSTRUCTURE structure = nullptr;
    *rc = StructureElementStructureQueryStructure(live, &structure);
    // Distinguishes the two ways of having no structure: a failed query returns true, so the
    // caller reports the error in rc, and a structure element without a structure returns false.
    if (*rc != RC_SUCCESS || !structure) return *rc != RC_SUCCESS;
    HSTRING text = nullptr;
    bool flag = false;
    const RGBCOLOR *color = nullptr;
    // The value is read from the copy's element but set on the live structure, not on the live
    // element.
    switch (change) {
    case STRUCTURE_ELEMENT_CHANGE_DESCRIPTION:
        if ((*rc = StructureElementQueryDescription(element, &text)) == RC_SUCCESS)
            *rc = StructureSetDescription(structure, text);
        return true;
    case STRUCTURE_ELEMENT_CHANGE_DISABLED:
        if ((*rc = StructureElementQueryDisabled(element, &flag)) == RC_SUCCESS) *rc = StructureSetDisabled(structure, flag);
        return true;
    case STRUCTURE_ELEMENT_CHANGE_FILL_COLOR:
        if ((*rc = StructureElementQueryFillColor(element, &color)) == RC_SUCCESS)
            *rc = StructureSetFillColor(structure, color);
        return true;
    case STRUCTURE_ELEMENT_CHANGE_STROKE_COLOR:
        if ((*rc = StructureElementQueryStrokeColor(element, &color)) == RC_SUCCESS)
            *rc = StructureSetStrokeColor(structure, color);
        return true;
    default: return false;
    }
}

RC MappingGrammars::grammarChanged(HGRAMMAR grammar, GRAMMAR_CHANGE_DATA *data, void *userData)
{
    auto *self = static_cast<MappingGrammars *>(userData);
    // Only the after half is used, since the copy has its new value by then. An object that is not
    // the present carrier ignores the call.
    if (data && !data->before && self == carrier) self->carryGrammar(grammar, data->change);
    return RC_SUCCESS;
}

// Makes a change of a copy's own settings again on the live grammar. A
// structure's or element's change reaches the grammar too: their own
// callbacks carry those, as does the change that encloses one made inside it.
void MappingGrammars::carryGrammar(HGRAMMAR copy, GRAMMAR_CHANGE change)
{
    switch (change) {
    case GRAMMAR_CHANGE_NONE:
    case GRAMMAR_CHANGE_STRUCTURE_DISPLAY:
    case GRAMMAR_CHANGE_STRUCTURE_ATTRIBUTE:
    case GRAMMAR_CHANGE_STRUCTURE_COLOR:
    case GRAMMAR_CHANGE_STRUCTURE_ELEMENTS:
    case GRAMMAR_CHANGE_ELEMENT:
    case GRAMMAR_CHANGE_STRUCTURE_NAME: return;
    default: break;
    }
    // A grammar setting that changed inside an enclosing change is left alone here, because
    // carrying the outer one makes it happen in the live grammar as well.
    for (const Open &outer : open)
        if (encloses(outer.structure, outer.change)) return;
    const Copied *from = copiedOf(copy);
    // The live handle is null both for a grammar no mapping knows and for one read from a file;
    // the message then asks the user to open it.
    HGRAMMAR live = from ? from->live : nullptr;
    if (!live) {
        note(QObject::tr("The grammar '%1' comes from a grammar file that no grammar window shows. The script's %2 "
                         "reaches only the results. To keep it, open the grammar and make the change in its window.")
                 .arg(grammarName(copy), grammarChangeText(change)));
        return;
    }
    using Query = RC (*)(HGRAMMAR, HSTRING *);
    using Set = RC (*)(HGRAMMAR, HSTRING);
    // The text settings differ only in their pair of functions, so each case below names its pair
    // and this does the reading and setting.
    auto text = [&](Query query, Set set) {
        HSTRING value = nullptr;
        RC rc = query(copy, &value);
        return rc != RC_SUCCESS ? rc : set(live, value);
    };
    RC rc = RC_SUCCESS;
    switch (change) {
    case GRAMMAR_CHANGE_NAME: rc = text(GrammarQueryName, GrammarSetName); break;
    case GRAMMAR_CHANGE_FILE_EXTENSION: rc = text(GrammarQueryFileExtension, GrammarSetFileExtension); break;
    case GRAMMAR_CHANGE_UTI: rc = text(GrammarQueryUTI, GrammarSetUTI); break;
    case GRAMMAR_CHANGE_AUTHOR: rc = text(GrammarQueryAuthor, GrammarSetAuthor); break;
    case GRAMMAR_CHANGE_EMAIL: rc = text(GrammarQueryEmail, GrammarSetEmail); break;
    case GRAMMAR_CHANGE_DESCRIPTION: rc = text(GrammarQueryDescription, GrammarSetDescription); break;
    case GRAMMAR_CHANGE_START_STRUCTURE: {
        QString why;
        HSTRUCTURE start = nullptr, liveStart = nullptr;
        rc = GrammarQueryStartNode(copy, &start);
        // A copy without a start structure passes null on, which is a valid change. Only a start
        // structure that exists in the copy but not in the live grammar is told as not carried.
        if (rc == RC_SUCCESS && start && !(liveStart = liveStructureOf(start, &why))) {
            notCarried(why);
            return;
        }
        if (rc == RC_SUCCESS) rc = GrammarSetStartNode(live, liveStart);
        break;
    }
    default:
        notCarriedKind(grammarChangeText(change), QObject::tr("the grammar '%1'").arg(grammarName(copy)));
        return;
    }
    if (rc != RC_SUCCESS) failed(grammarChangeText(change), QObject::tr("the grammar '%1'").arg(grammarName(copy)), live, rc);
}

// The structure and elements a copy's offset or structure reference points
// at, found again in the live grammar. A fresh element (copied from the
// copy's) points at nothing rather than into the copy where they are not found.
RC MappingGrammars::carryReferences(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *live, bool fresh, bool *carried)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    *carried = rc == RC_SUCCESS && (kind == ELEMENT_OFFSET || kind == ELEMENT_STRUCTURE_REF);
    if (!*carried) return rc;
    QString why;
    HSTRUCTURE target = nullptr, liveTarget = nullptr;
    // Offsets and structure references keep their target behind different query functions but take
    // it through the same setter below.
    rc = kind == ELEMENT_OFFSET ? StructureElementOffsetQueryReferencedStructure(element, &target)
                                : StructureElementStructureRefQueryReferencedStructure(element, &target);
    if (rc == RC_SUCCESS && target && !(liveTarget = liveStructureOf(target, &why)))
        notCarried(why);
    // The target is set when it was found, when the copy points at nothing, or when the element is
    // fresh. An existing live element whose new target is unknown keeps the one it had, which is
    // better than losing it.
    if (rc == RC_SUCCESS && (liveTarget || !target || fresh)) rc = StructureElementSetReferencedStructure(live, liveTarget);
    // Only an offset also has a base for its position and an element for its size.
    if (kind != ELEMENT_OFFSET) return rc;
    // The first round carries the element the offset is relative to, the second the one that holds
    // the size of what it points at.
    for (bool relative : {true, false}) {
        STRUCTURE_ELEMENT *linked = nullptr, *liveLinked = nullptr;
        if (rc == RC_SUCCESS)
            rc = relative ? StructureElementOffsetQueryRelativeToElement(element, &linked)
                          : StructureElementOffsetQueryReferencedSizeElement(element, &linked);
        if (rc != RC_SUCCESS) break;
        if (linked && !(liveLinked = liveElementOf(linked, &why))) {
            notCarried(why);
            // An existing live element keeps its old link here and goes on to the next one. A
            // fresh element falls through and is set to null, as its link still leads into the
            // copy.
            if (!fresh) continue;
        }
        rc = relative ? StructureElementOffsetSetRelativeToElement(live, liveLinked)
                      : StructureElementOffsetSetReferencedSizeElement(live, liveLinked);
    }
    return rc;
}

// Makes the setting a change of a copy's structure names on the live
// structure, as the copy has it now.
void MappingGrammars::carryStructure(const Open &change)
{
    HSTRUCTURE structure = static_cast<HSTRUCTURE>(change.object);
    QString why;
    HSTRING name = nullptr;
    StructureQueryName(structure, &name);
    const QString what = QObject::tr("the structure '%1'").arg(QKorvanithString(name));
    // The same lookup serves roots and inner structures; without a result there is nothing to
    // change, and the user is told why.
    HSTRUCTURE live = liveStructureOf(structure, &why);
    if (!live) {
        notCarried(why);
        return;
    }
    HGRAMMAR liveGrammar = nullptr;
    StructureQueryGrammar(live, &liveGrammar);
    HSTRING text = nullptr;
    bool flag = false, carried = true;
    RC rc = RC_SUCCESS;
    QString reason;
    // Fills in the copy and the live structure, so each case below gives only its pair of
    // inheritance functions and the way to copy a value of its own.
    auto inherited = [&](RC (*queryDerived)(HSTRUCTURE, bool *), RC (*setDerived)(HSTRUCTURE, bool),
                         const std::function<RC()> &own) { return ownOrInherited(structure, live, queryDerived, setDerived, own); };
    switch ((STRUCTURE_CHANGE)change.change) {
    case STRUCTURE_CHANGE_NAME:
        if ((rc = StructureQueryName(structure, &text)) == RC_SUCCESS) rc = StructureSetName(live, text);
        // When reading the copy's name failed, text is null and the reason stays empty.
        if (rc != RC_SUCCESS) reason = renameRefusal(live, text);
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
    case STRUCTURE_CHANGE_FLOATING:
        if ((rc = StructureQueryFloating(structure, &flag)) == RC_SUCCESS) rc = StructureSetFloating(live, flag);
        break;
    case STRUCTURE_CHANGE_ALIGNMENT:
    case STRUCTURE_CHANGE_ALIGNMENT_DERIVED:
        rc = inherited(StructureQueryAlignmentDerived, StructureSetAlignmentDerived, [&]() -> RC {
            uint64 alignment = 0;
            RC queried = StructureQueryAlignment(structure, &alignment);
            return queried != RC_SUCCESS ? queried : StructureSetAlignment(live, alignment);
        });
        break;
    case STRUCTURE_CHANGE_DEBUG:
    case STRUCTURE_CHANGE_DEBUG_DERIVED:
        rc = inherited(StructureQueryDebugDerived, StructureSetDebugDerived, [&]() -> RC {
            bool debug = false;
            RC queried = StructureQueryDebug(structure, &debug);
            return queried != RC_SUCCESS ? queried : StructureSetDebug(live, debug);
        });
        break;
    case STRUCTURE_CHANGE_ENCODING:
    case STRUCTURE_CHANGE_ENCODING_DERIVED:
        rc = inherited(StructureQueryDefaultEncodingDerived, StructureSetDefaultEncodingDerived, [&]() -> RC {
            const char *encoding = nullptr;
            RC queried = StructureQueryDefaultEncoding(structure, &encoding);
            return queried != RC_SUCCESS ? queried : StructureSetDefaultEncoding(live, encoding);
        });
        break;
    case STRUCTURE_CHANGE_ENDIANNESS:
    case STRUCTURE_CHANGE_ENDIANNESS_DERIVED:
        rc = inherited(StructureQueryDefaultEndiannessDerived, StructureSetDefaultEndiannessDerived, [&]() -> RC {
            ENDIAN_TYPE endianness{};
            RC queried = StructureQueryDefaultEndianness(structure, &endianness);
            return queried != RC_SUCCESS ? queried : StructureSetDefaultEndianness(live, endianness);
        });
        break;
    case STRUCTURE_CHANGE_SIGNED:
    case STRUCTURE_CHANGE_SIGNED_DERIVED:
        rc = inherited(StructureQueryDefaultSignedDerived, StructureSetDefaultSignedDerived, [&]() -> RC {
            SIGNED_TYPE signedness{};
            RC queried = StructureQueryDefaultSigned(structure, &signedness);
            return queried != RC_SUCCESS ? queried : StructureSetDefaultSigned(live, signedness);
        });
        break;
    case STRUCTURE_CHANGE_ORDER:
    case STRUCTURE_CHANGE_ORDER_DERIVED:
        rc = inherited(StructureQueryOrderDerived, StructureSetOrderDerived, [&]() -> RC {
            ORDER_TYPE order{};
            RC queried = StructureQueryOrder(structure, &order);
            return queried != RC_SUCCESS ? queried : StructureSetOrder(live, order);
        });
        break;
    case STRUCTURE_CHANGE_LENGTH:
    case STRUCTURE_CHANGE_LENGTH_DERIVED:
        rc = inherited(StructureQueryLengthDerived, StructureSetLengthDerived, [&]() -> RC {
            int64 number = 0;
            LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
            RC queried = StructureQueryLength(structure, &number, &text, nullptr, &unit);
            return queried != RC_SUCCESS ? queried : StructureSetLength(live, number, text, unit);
        });
        break;
    case STRUCTURE_CHANGE_LENGTH_OFFSET: {
        int32 offset = 0;
        if ((rc = StructureQueryLengthOffset(structure, &offset)) == RC_SUCCESS) rc = StructureSetLengthOffset(live, offset);
        break;
    }
    case STRUCTURE_CHANGE_REPEAT_MIN:
    case STRUCTURE_CHANGE_REPEAT_MIN_DERIVED:
    case STRUCTURE_CHANGE_REPEAT_MAX:
    case STRUCTURE_CHANGE_REPEAT_MAX_DERIVED: {
        // Four announcements share this case, the value and the inheritance flag of either limit,
        // and it is enough to know which limit is meant.
        const bool minimum =
            change.change == STRUCTURE_CHANGE_REPEAT_MIN || change.change == STRUCTURE_CHANGE_REPEAT_MIN_DERIVED;
        rc = inherited(minimum ? StructureQueryRepeatMinDerived : StructureQueryRepeatMaxDerived,
                       minimum ? StructureSetRepeatMinDerived : StructureSetRepeatMaxDerived, [&]() -> RC {
                           int64 number = 0;
                           RC queried = minimum ? StructureQueryRepeatMin(structure, &number, &text, nullptr)
                                                : StructureQueryRepeatMax(structure, &number, &text, nullptr);
                           if (queried != RC_SUCCESS) return queried;
                           return minimum ? StructureSetRepeatMin(live, number, text) : StructureSetRepeatMax(live, number, text);
                       });
        break;
    }
    case STRUCTURE_CHANGE_VALUE_EXPRESSION:
    case STRUCTURE_CHANGE_VALUE_EXPRESSION_DERIVED:
        rc = inherited(StructureQueryValueExpressionDerived, StructureSetValueExpressionDerived, [&]() -> RC {
            RC queried = StructureQueryValueExpression(structure, &text);
            return queried != RC_SUCCESS ? queried : StructureSetValueExpression(live, text);
        });
        break;
    case STRUCTURE_CHANGE_FILL_COLOR:
    case STRUCTURE_CHANGE_FILL_COLOR_DERIVED:
    case STRUCTURE_CHANGE_STROKE_COLOR:
    case STRUCTURE_CHANGE_STROKE_COLOR_DERIVED: {
        const bool fill =
            change.change == STRUCTURE_CHANGE_FILL_COLOR || change.change == STRUCTURE_CHANGE_FILL_COLOR_DERIVED;
        rc = inherited(fill ? StructureQueryFillColorDerived : StructureQueryStrokeColorDerived,
                       fill ? StructureSetFillColorDerived : StructureSetStrokeColorDerived, [&]() -> RC {
                           const RGBCOLOR *color = nullptr;
                           RC queried = fill ? StructureQueryFillColor(structure, &color)
                                             : StructureQueryStrokeColor(structure, &color);
                           if (queried != RC_SUCCESS) return queried;
                           return fill ? StructureSetFillColor(live, color) : StructureSetStrokeColor(live, color);
                       });
        break;
    }
    case STRUCTURE_CHANGE_BUILDING_BLOCK: {
        HSTRUCTURE block = nullptr, liveBlock = nullptr;
        rc = StructureQueryBuildingBlock(structure, &block);
        // A removed building block is null in the copy and is carried as null. One that exists
        // only in the copy is told and leaves the live structure as it is.
        if (rc == RC_SUCCESS && block && !(liveBlock = liveStructureOf(block, &why))) {
            notCarried(why);
            return;
        }
        if (rc == RC_SUCCESS) rc = StructureSetBuildingBlock(live, liveBlock);
        break;
    }
    case STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT: {
        STRUCTURE_ELEMENT *counter = nullptr, *liveCounter = nullptr;
        rc = StructureQueryRepeatCountElement(structure, &counter);
        // The counter is an element, so it may also be one that was carried over earlier in this
        // run; liveElementOf finds both sorts.
        if (rc == RC_SUCCESS && counter && !(liveCounter = liveElementOf(counter, &why))) {
            notCarried(why);
            return;
        }
        if (rc == RC_SUCCESS) rc = StructureSetRepeatCountElement(live, liveCounter);
        break;
    }
    case STRUCTURE_CHANGE_FLOATING_STRUCTURE_ADDED: {
        const DYNAMIC_ARRAY *floating = nullptr;
        HSTRUCTURE added = nullptr, liveAdded = nullptr;
        rc = StructureQueryFloatingStructures(structure, &floating);
        // The announcement does not say which structure was added, so the last one in the list is
        // taken as the new one.
        if (rc == RC_SUCCESS && floating && floating->count > 0)
            added = static_cast<HSTRUCTURE *>(floating->data)[floating->count - 1];
        if (rc == RC_SUCCESS && !(liveAdded = liveStructureOf(added, &why))) {
            notCarried(why);
            return;
        }
        if (rc == RC_SUCCESS) rc = StructureAddFloatingStructure(live, liveAdded);
        break;
    }
    case STRUCTURE_CHANGE_PARENT: {
        HSTRUCTURE parent = nullptr, liveParent = nullptr;
        rc = StructureQueryParent(structure, &parent);
        // Losing the base is carried as null; a base without a counterpart ends the case before
        // the live structure is touched.
        if (rc == RC_SUCCESS && parent && !(liveParent = liveStructureOf(parent, &why))) {
            notCarried(why);
            return;
        }
        // Elements went with the parent exactly when the script asked for the
        // fill: otherwise every element stays, and a new base's come in.
        const auto now = elementsOf(structure);
        // If the list was a, b and is now c, elements were lost and fill is true. If it is now a,
        // b, c, nothing was lost and fill is false. Handle and ID are compared together.
        const bool fill = std::any_of(change.elements.begin(), change.elements.end(), [&](const auto &item) {
            return std::find(now.begin(), now.end(), item) == now.end();
        });
        if (rc == RC_SUCCESS) rc = StructureSetParent(live, liveParent, fill);
        // With the same base and the same fill, the live structure has made the same new elements,
        // which are paired up so that later changes to them find their way.
        if (rc == RC_SUCCESS && now != change.elements) pairNewElements(change.elements, now, live);
        break;
    }
    case STRUCTURE_CHANGE_ELEMENTS: rc = carryElements(structure, live, change.elements, change.derived); break;
    default: carried = false; break;
    }
    // What the live structure holds may have changed: found again from its grammar.
    indexes.clear();
    if (!carried) {
        notCarriedKind(structureChangeText(change.change), what);
        return;
    }
    if (rc != RC_SUCCESS) failed(structureChangeText(change.change), what, liveGrammar, rc, reason);
}

// Elements both the copy and the live structure made by themselves (derived
// ones filled in): the same places hold counterparts.
void MappingGrammars::pairNewElements(const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &before,
                                      const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &now, HSTRUCTURE live)
{
    const auto liveElements = elementsOf(live);
    // With different counts the places do not correspond, and pairing by index could join
    // unrelated elements, so none are paired.
    if (liveElements.size() != now.size()) return;
    for (size_t i = 0; i < now.size(); i++) {
        // Elements that were there before have counterparts by ID and need no entry.
        if (std::find(before.begin(), before.end(), now[i]) != before.end()) continue;
        // Assigning also replaces an entry left under a handle that is now in use for another
        // element.
        madeLive[now[i].first] = HeldElement(liveElements[i].first);
        hookElement(now[i].first, true);
    }
}

// Whether the copy's list gained, in place of the live override's
// counterpart, an element that inherits from the counterpart of the
// override's base element: the override inherited again.
bool MappingGrammars::inheritedAgain(STRUCTURE_ELEMENT *override,
                                     const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &before,
                                     const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &now)
{
    STRUCTURE_ELEMENT *liveBase = nullptr;
    HSTRING name = nullptr;
    // An element without a base overrides nothing, so it cannot have been inherited again.
    if (StructureElementQueryParent(override, &liveBase) != RC_SUCCESS || !liveBase ||
        StructureElementQueryName(override, &name) != RC_SUCCESS || !name)
        return false;
    for (const auto &item : now) {
        // Only elements the copy has gained can be the inherited replacement.
        if (std::any_of(before.begin(), before.end(), [&](const auto &old) { return old.first == item.first; }))
            continue;
        STRUCTURE_ELEMENT *base = nullptr;
        HSTRING added = nullptr;
        // Both the base and the name must agree. Two elements can share a base, and the name tells
        // which of them took the override's place.
        if (StructureElementQueryParent(item.first, &base) == RC_SUCCESS && base && liveElementOf(base) == liveBase &&
            StructureElementQueryName(item.first, &added) == RC_SUCCESS && added && StringCompare(added, name) == 0)
            return true;
    }
    return false;
}

// The copy's structure lost and gained elements: the live one loses the
// counterparts of those lost and gains copies of those gained, each after
// the counterpart of the element it follows.
RC MappingGrammars::carryElements(HSTRUCTURE structure, HSTRUCTURE live,
                                  const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &before,
                                  const std::set<STRUCTURE_ELEMENT *> &derived)
{
    HGRAMMAR copyGrammar = nullptr, liveGrammar = nullptr;
    StructureQueryGrammar(structure, &copyGrammar);
    StructureQueryGrammar(live, &liveGrammar);
    // Deletions are carried before additions. Names are unique within a structure, so an element
    // that replaces a deleted one of the same name would otherwise meet it there.
    const auto now = elementsOf(structure);
    auto in = [](const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &list, STRUCTURE_ELEMENT *element) {
        return std::any_of(list.begin(), list.end(), [&](const auto &item) { return item.first == element; });
    };
    RC rc = RC_SUCCESS;
    QString why;
    for (const auto &gone : before) {
        if (in(now, gone.first)) continue;
        // The element may be freed by now: only its handle is compared and its ID used.
        STRUCTURE_ELEMENT *counterpart = nullptr;
        HeldElement kept;  // the counterpart stays whole until it is dropped here
        auto made = madeLive.find(gone.first);
        if (made != madeLive.end()) {
            // The reference is moved out of the table before the entry is erased, so the
            // counterpart outlives the entry until this round has finished with it.
            kept = std::move(made->second);
            counterpart = kept.get();
            madeLive.erase(made);
        } else {
            counterpart = liveElementWithId(copyGrammar, gone.second, QObject::tr("(deleted)"), &why);
        }
        if (!counterpart) {
            // A copy a fill took away: the live grammar's own fill took its counterpart.
            if (!derived.count(gone.first))
                note(why + QObject::tr(" The script's deletion reaches only the results. %1").arg(keepInWindow()));
            continue;
        }
        // The copy's grammar judged the script's deletion; what it took
        // along (copies in derived structures) goes here as it went there.
        HSTRUCTURE holder = nullptr;
        int32 index = 0;
        bool present = false;
        // The holder is asked of the counterpart and need not be the structure passed in, and the
        // index is looked up there just before it is used.
        rc = StructureElementQueryHoldingStructure(counterpart, &holder);
        if (rc == RC_SUCCESS && holder) rc = StructureQueryElementIndex(holder, counterpart, &index, &present);
        // An override the copy inherited again is inherited again here too,
        // so that what derived structures hold of it follows the base element.
        if (rc == RC_SUCCESS && present && inheritedAgain(counterpart, before, now)) {
            // Inheriting puts the base's version back in the override's place, so there is nothing
            // left to drop in this round. The element the copy gained for it is met again in the
            // loop below and paired there.
            rc = StructureInheritElementAtIndex(holder, index);
            if (rc == RC_SUCCESS) {
                indexes.clear();
                continue;
            }
            // An invalid context means that this override cannot be inherited again, and it is
            // then dropped like any other element. Other errors end the transfer.
            if (rc != RC_INVALID_CONTEXT) return rc;
        }
        if (rc == RC_SUCCESS || rc == RC_INVALID_CONTEXT)
            rc = present ? StructureDropElementAtIndex(holder, index) : RC_SUCCESS;
        // The index may still hold the handle of the dropped element, so it has to go before the
        // next lookup, even when the drop failed.
        indexes.clear();
        if (rc != RC_SUCCESS) return rc;
    }
    // Going from front to back gives each added element a counterpart before its successor needs
    // it as an anchor.
    for (size_t i = 0; i < now.size(); i++) {
        STRUCTURE_ELEMENT *added = now[i].first;
        if (in(before, added)) continue;
        // An element that joined after the start has no callback yet; without one, what the script
        // goes on to set on it would not be heard.
        hookElement(added, true);
        // A copy a fill made from a base element (a base change refills the
        // structures derived from it): the live grammar's own fill made its
        // counterpart already.
        STRUCTURE_ELEMENT *base = nullptr, *liveBase = nullptr, *namesake = nullptr, *namesakeBase = nullptr;
        HSTRING name = nullptr;
        if (StructureElementQueryParent(added, &base) == RC_SUCCESS && base && (liveBase = liveElementOf(base)) &&
            StructureElementQueryName(added, &name) == RC_SUCCESS && name &&
            StructureQueryElementByName(live, name, &namesake, nullptr) == RC_SUCCESS && namesake &&
            StructureElementQueryParent(namesake, &namesakeBase) == RC_SUCCESS && namesakeBase == liveBase) {
            // The live element exists already, so it is only paired. Making another would put a
            // second element of the same name into the structure.
            madeLive[added] = HeldElement(namesake);
            continue;
        }
        STRUCTURE_ELEMENT *counterpart = nullptr;
        // An element inherited again (its override deleted) inherits from the
        // live base element; any other is made from its settings.
        rc = liveBase ? StructureElementCreateDerived(&counterpart, liveBase) : liveCopyOf(added, &counterpart);
        if (rc != RC_SUCCESS) return rc;
        if (!counterpart) continue;  // said why
        // After the counterpart of the nearest element before it that has one.
        int32 at = 0;
        // Looks backwards for the nearest element that has a place in the live structure. If the
        // copy now holds a, b, X and only a has a counterpart, at index 0, then b is passed over
        // and X goes to index 1.
        for (size_t j = i; j-- > 0;) {
            STRUCTURE_ELEMENT *previous = liveElementOf(now[j].first);
            bool found = false;
            // at receives the index found. Elements that exist only in the live structure keep
            // their places, because the position comes from the neighbour and not from i.
            if (previous && StructureQueryElementIndex(live, previous, &at, &found) == RC_SUCCESS && found) {
                at++;
                break;
            }
            // Without an anchor the new element goes to the front; the reset removes whatever a
            // failed lookup left in at.
            at = 0;
        }
        rc = StructureInsertElementAtIndex(live, counterpart, at);
        // The structure holds its own reference.
        if (StructureElementDestroy(counterpart) != RC_SUCCESS) REPORT_DESTROY("element", "StructureElementDestroy");
        // The live structure has a new element, so an index built before the insertion no longer
        // describes it.
        indexes.clear();
        if (rc != RC_SUCCESS) return rc;
        // From here on changes to the added element are carried through this entry, as its ID
        // means nothing in the live grammar.
        madeLive[added] = HeldElement(counterpart);
    }
    return RC_SUCCESS;
}

// A new element for the live grammar with the settings of one the script
// put into a copy; what it points at is found again in the live grammar.
// Null (said in the log) for a structure element, whose structure belongs
// to the copy.
RC MappingGrammars::liveCopyOf(STRUCTURE_ELEMENT *added, STRUCTURE_ELEMENT **out)
{
    *out = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    HSTRING name = nullptr, text = nullptr;
    bool flag = false;
    RC rc = StructureElementQueryType(added, &kind);
    StructureElementQueryName(added, &name);
    // An element whose kind is unknown cannot be judged, so the error goes back to carryElements,
    // which ends there.
    if (rc != RC_SUCCESS) return rc;
    if (kind == ELEMENT_STRUCTURE) {
        // Without a structure yet, it has no name either.
        const QString named = QKorvanithString(name);
        HSTRUCTURE holder = nullptr, structure = nullptr, base = nullptr;
        bool topLevel = false;
        // An element held directly by the root stands for a structure of the grammar itself, which
        // gets a message of its own with the name of its base.
        if (StructureElementQueryHoldingStructure(added, &holder) == RC_SUCCESS && holder &&
            StructureQueryIsRoot(holder, &topLevel) == RC_SUCCESS && topLevel) {
            // A structure the script made and added to the grammar: neither it
            // nor its base link nor its elements exist in the live grammar.
            HSTRING baseName = nullptr;
            if (StructureElementStructureQueryStructure(added, &structure) == RC_SUCCESS && structure &&
                StructureQueryParent(structure, &base) == RC_SUCCESS && base)
                StructureQueryName(base, &baseName);
            const QString baseText = QKorvanithString(baseName);
            note(QObject::tr("The structure '%1' the script added to the grammar reaches only the results%2: a "
                             "structure a script makes is not carried back to the grammar. To keep it, add it in the "
                             "grammar window.")
                     .arg(named, baseText.isEmpty()
                                     ? QString()
                                     : QObject::tr(", with its base '%1' and the elements it takes from it").arg(baseText)));
            // Success with a null element tells carryElements that the matter is settled and the
            // user informed, so it goes on with the next element.
            return RC_SUCCESS;
        }
        note(QObject::tr("A structure element the script added%1 reaches only the results: add its structure in the "
                         "grammar window.")
                 .arg(named.isEmpty() ? QString() : QStringLiteral(" ('%1')").arg(named)));
        return RC_SUCCESS;
    }
    STRUCTURE_ELEMENT *copy = nullptr;
    rc = StructureElementCopy(&copy, added);
    // The comment and the disabled flag are set explicitly after the copying, each only when there
    // is something to set.
    if (rc == RC_SUCCESS && (rc = StructureElementQueryComment(added, &text)) == RC_SUCCESS && text)
        rc = StructureElementSetComment(copy, text);
    if (rc == RC_SUCCESS && (rc = StructureElementQueryDisabled(added, &flag)) == RC_SUCCESS && flag)
        rc = StructureElementSetDisabled(copy, flag);
    bool carried = false;
    // The fresh element still has the links of the one it was copied from, which lead into the
    // copy, so they are replaced before it enters the live grammar. carried is not looked at: an
    // element of another kind has no links and is complete as it is.
    if (rc == RC_SUCCESS) rc = carryReferences(added, copy, true, &carried);
    if (rc != RC_SUCCESS) {
        // A half finished element is given back here, so on failure the caller gets null and has
        // nothing to release.
        if (copy && StructureElementDestroy(copy) != RC_SUCCESS) REPORT_DESTROY("element", "StructureElementDestroy");
        return rc;
    }
    *out = copy;
    return RC_SUCCESS;
}
