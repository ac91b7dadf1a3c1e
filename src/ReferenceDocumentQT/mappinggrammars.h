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
// live object a copy's object was made from by grammar and ID, never by name;
// a results script run between beginCarryBack and endCarryBack has its
// changes of copied structures and elements made again on the live ones.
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

#include <set>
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
    STRUCTURE_ELEMENT *liveElementOf(STRUCTURE_ELEMENT *copied, QString *why = nullptr);

    // Around a results script run on the results of copy's mapping: every
    // change of a name, description, comment or disabled mark of a copied
    // structure or element is made again on its live counterpart, at once;
    // what cannot be carried back is said in log (once each).
    void beginCarryBack(HGRAMMAR copy, HLOGSRC log);
    void endCarryBack();

    // Whether the last prepare read a referenced grammar from this file
    // (canonical path) because no grammar window showed it.
    bool readFromFile(const QString &canonicalPath) const;

    // The canonical path of a grammar's file; empty without one.
    static QString canonicalPathOf(HGRAMMAR grammar);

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

    const Copied *copiedOf(HGRAMMAR copy) const;
    void releaseMapping(Mapping &mapping);
    void setRelays(const std::set<Relay> &relays);
    void carry(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int change);
    void hook(HGRAMMAR copy, bool on);
    void note(const QString &text);
    static RC elementChanged(STRUCTURE_ELEMENT *element, bool before, STRUCTURE_ELEMENT_CHANGE change);
    static RC structureChanged(HSTRUCTURE structure, bool before, STRUCTURE_CHANGE change);

    std::vector<Mapping> mappings;
    std::set<Relay> relays;
    QStringList filesRead;
    // The carry-back running, if any.
    HGRAMMAR carrying = nullptr;
    HLOGSRC carryLog = nullptr;
    std::set<QString> notes;
};

#endif
