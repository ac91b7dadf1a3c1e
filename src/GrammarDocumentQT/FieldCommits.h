// Every field and cell of the grammar window that takes typed text, in one
// table: where it is, the setting it edits (the attribute or tag its grammar
// file keeps), the engine call that judges a typed text (the one a script's call
// of the same setting is judged by, so that both refuse in the same words),
// the engine call that sets it, how the field shows what the grammar keeps,
// and the commit that does it.
//
// The commits go through one path: a line edit, an editable list or a text
// box through GrammarTreeItem::commitField (once per end of typing, the
// script's source at every keystroke; a refusal is one box, after which the
// panel shows what is kept), a table cell through CommitCell (a panel's from
// GrammarTreeItem::commitCell, the mask dialog's from its table), a dialog's
// fields through CommitDialogFields from its OK. Each looks the field's row
// up by its name and runs its commit, so that a field without a row commits
// nothing (linkTextField and CommitCell assert it has one).
#ifndef GRAMMARDOCUMENTQT_FIELDCOMMITS_H
#define GRAMMARDOCUMENTQT_FIELDCOMMITS_H

#include <functional>
#include <string>
#include <vector>
#include <QString>

#include "PropertyPanels.h"
#include "element.h"
#include "kogrammar.h"
#include "mask.h"
#include "rc.h"

class GrammarTreeItem;
class QTableWidget;
class QWidget;

// What a commit works on: the typed text and where it was typed.
struct FieldEdit {
    GrammarTreeItem *item = nullptr;  // the item whose panel shows the field; null in the Grammar Info dialog
    HGRAMMAR grammar = nullptr;       // the Grammar Info dialog's grammar
    HMASK mask = nullptr;             // the mask dialog's mask (its working copy)
    QWidget *widget = nullptr;        // the line edit, list, text box or table
    int row = -1;                     // a table's row
    QString text;                     // as typed

    // The item's engine element; for a structure's item, the structure.
    STRUCTURE_ELEMENT *element() const;
    HSTRUCTURE structure() const;
};

struct FieldCommit {
    // The property panel holding the widget; WindowForm: the grammar
    // window's own form (the name, the description); InfoDialog: the
    // Grammar Info dialog; MaskDialog: the dialog that edits a number's
    // mask (FixedValuesDialog).
    enum Place { WindowForm = PropertyPanels::PanelCount, InfoDialog, MaskDialog };
    int place;
    const char *widget;    // object name of the line edit, editable list, text box or table
    int column;            // a table's column; -1 for a field
    const char *setting;   // the attribute (a text box's: the tag) of the file that keeps it; null: none (read-only)
    const char *judge;     // the engine query that judges a typed text
    const char *setter;    // the engine call that sets it
    const char *shown;     // how the field shows what the grammar keeps
    const char *title;     // the refusal box's title
    // Judges the text by the engine's rule: *refusal gets the words of a
    // refusal, and nothing is set then. A text that is taken is set when set
    // is true (false: only judged); a text that changes nothing sets nothing.
    // Engine failures are returned (and traced). Null: the field takes no text.
    RC (*commit)(const FieldEdit &edit, bool set, std::string *refusal);
    // The text that shows what is kept: a cell's, written as its table
    // writes it, or a Grammar Info field's. Null where the panel's refresh
    // shows it.
    QString (*kept)(const FieldEdit &edit);
};

// The rows, panel by panel in the forms' order.
const std::vector<FieldCommit> &FieldCommits();
// The row of the field or cell (an editable list's line edit is found by
// its list's name); null when the table has none.
const FieldCommit *FieldCommitFor(int place, const char *widget, int column = -1);

// Commits the cell of edit.row and column of the table edit.widget (named
// name, at place) with its text: a refusal is one box; the row's cells then
// show what is kept, with the table's signals blocked.
void CommitCell(int place, const char *name, int column, FieldEdit edit);

// Commits the fields of dialog that have rows at place, each with its text
// and what base gives: every text is judged before any is written. A refused
// one is one box, and the fields of its setting show what is kept: false,
// nothing written. Else each is written, taken called after each: true.
bool CommitDialogFields(QWidget *dialog, int place, const FieldEdit &base,
                        const std::function<void(const FieldCommit &, const FieldEdit &)> &taken = nullptr);

#endif
