// Every field and cell of the grammar window that takes typed text, in one
// table: where it is, the setting it edits (the attribute its grammar file
// keeps), the engine call that judges a typed text (the one a script's call
// of the same setting is judged by, so that both refuse in the same words),
// the engine call that sets it, and how the field shows what the grammar
// keeps.
//
// The commits themselves go through two paths: a line edit or an editable
// list through GrammarTreeItem::commitTextField (once per end of typing; a
// refusal is one box, after which the panel shows what is kept), a table
// cell through KindElementTreeItem::commitFixedValueCell (and the masks
// table's cell through the number item). A text field linked to that path
// must have its row here (linkTextField asserts it), so that a new field
// cannot be added without its rule.
#ifndef GRAMMARDOCUMENTQT_FIELDCOMMITS_H
#define GRAMMARDOCUMENTQT_FIELDCOMMITS_H

#include <vector>
#include <QByteArray>

#include "PropertyPanels.h"

class QWidget;

struct FieldCommit {
    // The property panel holding the widget; WindowForm: the grammar
    // window's own form (the name); InfoDialog: the Grammar Info dialog.
    enum Place { WindowForm = PropertyPanels::PanelCount, InfoDialog };
    int place;
    const char *widget;    // object name of the line edit, editable list or table
    int column;            // a table's column; -1 for a field
    const char *setting;   // the attribute of the file that keeps it; null: none (read-only)
    const char *judge;     // the engine query that judges a typed text
    const char *setter;    // the engine call that sets it
    const char *shown;     // how the field shows what the grammar keeps
};

// The rows, panel by panel in the forms' order.
const std::vector<FieldCommit> &FieldCommits();
// The row of the field or cell; null when the table has none. A list's line
// edit is found by its list's name.
const FieldCommit *FieldCommitFor(int place, const char *widget, int column = -1);
// The name a field is found by in the table: its own, or that of the list it edits.
QByteArray FieldCommitWidgetName(const QWidget *field);
// Whether some row names the widget (or, for a list's line edit, its list).
bool FieldCommitNames(const QWidget *field);

#endif
