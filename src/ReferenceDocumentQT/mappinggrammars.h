// The grammars a file window's mappings map, and the way from their results
// back to the grammars the user edits.
//
// Copies: a mapping maps copies only. prepare() copies the applied grammar
// and every grammar it references, directly or through others (at most
// maxGrammars, each once), each from the state a grammar window shows when
// one is open for its file, whatever the spelling of the path, and from its
// file otherwise. The copies have a grammar manager of their own, which
// holds the referenced ones under the paths their references resolve to, so
// the references the worker follows find copies only: the worker never
// reaches the shared grammar manager, a live grammar or its callbacks. A
// reference that cannot be resolved now is left to the worker, which looks
// it up in the copies' manager and logs what it cannot find.
//
// Identity: the copies keep the IDs of the structures and elements they were
// made from; what exists only in a copy, and what the worker's scripts make,
// gets IDs above every live one. liveStructureOf and liveElementOf find the
// live object a copy's object was made from by grammar and ID, never by name.
//
// The way back: a results script run between beginCarryBack and endCarryBack
// changes the copies' structures and elements through its results; each
// change, once it has ended, is made again on the live counterpart, which
// announces it to its grammar window. A change is carried as the setting it
// names, read from the copy: the live object inherits it where the copy does
// and takes the copy's own value otherwise; what a setting points at (a
// parent, a building block, a referenced structure, a counting element) is
// found again in the live grammar. Elements the script adds are copied into
// the live structure after the counterpart of the element they follow, and
// stand for the added ones from then on; elements it deletes are deleted
// there; structure elements it adds, whose structures exist only in the
// copy, are not. A nested structure's element is found through its
// structure, as any element through its list; the settings of it that the
// grammar keeps on the structure (the description, the disabled flag, the
// colours) go to the live structure, where the grammar window shows them and
// the file keeps them. The grammar's own settings (name, description, type,
// start structure) go back the same way. Changes made inside another change (a structure
// element's rename renames its structure) are carried with the outer one.
// What the live grammar holds already when a change comes needs nothing
// more: a rename renames a base element's family one by one, and the first
// carried renamed the live family whole.
// The settings a number or offset element takes without announcing them
// (the first time one is set) are compared before and after the script.
// What has no live counterpart, or no setting in the live grammar, is said
// in the log, in words, with what the user can do about it.
//
// Relays: while this window maps a grammar, a change of a live grammar it
// references is announced again by the live grammar that references it (the
// nearest live one, when a grammar in between came from a file), so that the
// referencing grammar's window and the files that apply it hear it. A pair of
// grammars relays once, whichever windows need it.
//
// Threads and ownership: every function belongs to the GUI thread. prepare
// hands the copy of the applied grammar to the caller (one reference), which
// passes it on to the worker. The copies' manager and the referenced copies
// belong to that copy from then on: nothing here holds them, so their last
// release may happen on the worker without this object being involved. The
// object holds a reference to each live grammar it knows of (for the way
// back and the relays) until the copy is dropped or the relays change; it
// reads a copy's structures only for a copy the caller names, which must be
// one whose mapping has ended (results delivered) or that no worker has.
#ifndef REFERENCEDOCUMENTQT_MAPPINGGRAMMARS_H
#define REFERENCEDOCUMENTQT_MAPPINGGRAMMARS_H

#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>

#include "element.h"
#include "kogrammar.h"
#include "log.h"
#include "structure.h"

class MappingGrammars
{
public:
    static const int maxGrammars = 64;

    MappingGrammars() = default;
    ~MappingGrammars();
    MappingGrammars(const MappingGrammars &) = delete;
    MappingGrammars &operator=(const MappingGrammars &) = delete;

    // Copies applied and what it references; open: the grammars that grammar
    // windows show. log receives what reading the copies reports. The relays
    // are those of applied's references from now on.
    RC prepare(HGRAMMAR applied, const QList<HGRAMMAR> &open, HLOG log, HGRAMMAR *copy);
    // Forgets what prepare kept for the copy; call it before releasing the copy.
    void dropCopy(HGRAMMAR copy);
    // Ends every relay (no grammar is applied any more).
    void dropRelays();

    // The live structure or element that a copy's one was made from; null
    // when it is not a copy's, came from a file no window shows, or no longer
    // exists. why (may be null) receives the reason for the log.
    HSTRUCTURE liveStructureOf(HSTRUCTURE copied, QString *why = nullptr);
    bool inheritedAgain(STRUCTURE_ELEMENT *override, const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &before,
                        const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &now);
    STRUCTURE_ELEMENT *liveElementOf(STRUCTURE_ELEMENT *copied, QString *why = nullptr);

    // Around a results script run on the results of copy's mapping: every
    // change of a copied structure or element is made again on its live
    // counterpart as it ends; what cannot be carried back is said in log
    // (once each), and endCarryBack returns those texts in order, for the
    // caller to show: the log is cleared when the file is mapped again.
    void beginCarryBack(HGRAMMAR copy, HLOGSRC log);
    QStringList endCarryBack();
    // Whether a carry-back runs (in any window).
    static bool carryingBack();

    // Whether the last prepare read a referenced grammar from this file
    // (canonical path) because no grammar window showed it.
    bool readFromFile(const QString &canonicalPath) const;

    // The canonical path of a grammar's file; empty without one.
    static QString canonicalPathOf(HGRAMMAR grammar);

    // A setting of a number or offset element that the element takes without
    // announcing it when it was never set (how a new element gets its
    // defaults): the carry-back compares them before and after the script.
    struct SilentSetting {
        STRUCTURE_ELEMENT_CHANGE change;
        bool own;
        int value;
        bool operator==(const SilentSetting &other) const
        {
            return change == other.change && own == other.own && (!own || value == other.value);
        }
        bool operator!=(const SilentSetting &other) const { return !(*this == other); }
    };

private:
    struct Copied {
        HGRAMMAR copy;  // not held
        HGRAMMAR live;  // held; null for a grammar read from its file
    };
    struct Mapping {
        HGRAMMAR copy;  // the applied grammar's copy, not held
        std::vector<Copied> grammars;
    };
    using Relay = std::pair<HGRAMMAR, HGRAMMAR>;  // source, target

    // A change of a copy's structure or element that has begun and not ended.
    struct Open {
        void *object;  // HSTRUCTURE or STRUCTURE_ELEMENT *
        bool structure;
        int change;
        // A structure's elements (and IDs) when the change began, for the
        // changes that add or remove elements.
        std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> elements;
        // Those of them that stood for a base element then: such a copy goes
        // only with a fill, which the live grammar makes by itself.
        std::set<STRUCTURE_ELEMENT *> derived;
    };
    // A live grammar's structures and elements by ID.
    struct Index {
        HSTRUCTURE root = nullptr;
        std::unordered_map<UNIQUE_ID, HSTRUCTURE> structures;
        std::unordered_map<UNIQUE_ID, STRUCTURE_ELEMENT *> elements;
    };

    const Copied *copiedOf(HGRAMMAR copy) const;
    const std::vector<Copied> *copiesOf(HGRAMMAR copy) const;
    void releaseMapping(Mapping &mapping);
    void setRelays(const std::set<Relay> &relays);
    static Index indexOf(HGRAMMAR live);
    const Index &liveIndex(HGRAMMAR live);
    STRUCTURE_ELEMENT *liveElementWithId(HGRAMMAR copy, UNIQUE_ID id, const QString &name, QString *why);
    void hook(HGRAMMAR copy, bool on);
    void hookElement(STRUCTURE_ELEMENT *element, bool on);
    void announced(void *object, bool structure, int change, bool before);
    void forEachCopiedElement(HGRAMMAR copy, const std::function<void(STRUCTURE_ELEMENT *)> &visit);
    void carrySilentSettings();
    void carryElement(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE change);
    void carryGrammar(HGRAMMAR copy, GRAMMAR_CHANGE change);
    static RC grammarChanged(HGRAMMAR grammar, GRAMMAR_CHANGE_DATA *data, void *userData);
    void carryStructure(const Open &change);
    RC carryReferences(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *live, bool fresh, bool *carried);
    RC carryElements(HSTRUCTURE structure, HSTRUCTURE live,
                     const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &before,
                     const std::set<STRUCTURE_ELEMENT *> &derived);
    void pairNewElements(const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &before,
                         const std::vector<std::pair<STRUCTURE_ELEMENT *, UNIQUE_ID>> &now, HSTRUCTURE live);
    RC liveCopyOf(STRUCTURE_ELEMENT *added, STRUCTURE_ELEMENT **out);
    static HGRAMMAR liveGrammarOf(STRUCTURE_ELEMENT *live);
    RC carryBase(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *live, STRUCTURE_ELEMENT_TYPE kind, bool *carried);
    bool carryNestedStructure(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *live, STRUCTURE_ELEMENT_CHANGE change,
                              RC *rc);
    // change: the change in words; reason (may be empty): why the live grammar refused it.
    void failed(const QString &change, const QString &what, HGRAMMAR live, RC rc, const QString &reason = QString());
    // A change the way back does not make on live grammars.
    void notCarriedKind(const QString &change, const QString &what);
    void note(const QString &text);
    void notCarried(const QString &why);
    static RC elementChanged(STRUCTURE_ELEMENT *element, bool before, STRUCTURE_ELEMENT_CHANGE change);
    static RC structureChanged(HSTRUCTURE structure, bool before, STRUCTURE_CHANGE change);

    std::vector<Mapping> mappings;
    std::set<Relay> relays;
    QStringList filesRead;
    // The carry-back running, if any.
    HGRAMMAR carrying = nullptr;
    HLOGSRC carryLog = nullptr;
    QStringList notes;
    std::vector<Open> open;
    // A live element the carry-back made or paired, held with a reference of
    // its own: the live grammar's own fills may take it out of its structure,
    // and would free it, while the carry-back still knows it.
    class HeldElement
    {
    public:
        HeldElement() = default;
        explicit HeldElement(STRUCTURE_ELEMENT *element);
        HeldElement(HeldElement &&other) noexcept : held(std::exchange(other.held, nullptr)) {}
        HeldElement &operator=(HeldElement &&other) noexcept;
        HeldElement(const HeldElement &) = delete;
        HeldElement &operator=(const HeldElement &) = delete;
        ~HeldElement() { release(); }
        STRUCTURE_ELEMENT *get() const { return held; }

    private:
        void release();
        STRUCTURE_ELEMENT *held = nullptr;
    };
    // Elements the carry-back made in live grammars, by the added ones they stand for.
    std::map<STRUCTURE_ELEMENT *, HeldElement> madeLive;
    // Kept while a carry-back runs, until it changes what a grammar holds.
    std::map<HGRAMMAR, Index> indexes;
    Index scratch;
    // The settings of the copies' number and offset elements when the carry-back began.
    std::map<STRUCTURE_ELEMENT *, std::vector<SilentSetting>> silentBefore;
};

#endif
