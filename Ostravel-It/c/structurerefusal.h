// The rules of edits: why an edit of a structure or of its element list is
// refused, in the words a user reads. Each query gives an empty reason where
// the edit may go on. The grammar window and the script bindings ask them
// before an edit; the Change functions of structure.h refuse with
// RC_INVALID_CONTEXT, nothing changed, where one gives a reason. Refused is
// what the grammar's file cannot hold or would read back otherwise.
#ifndef OSTRAVEL_STRUCTUREREFUSAL_H
#define OSTRAVEL_STRUCTUREREFUSAL_H

#include <string>

#include "structure.h"

// ---------------------------------------------------------------- settings

// Why an edit may not set the length text (null: none), in the words a
// user reads; empty when it may: a constant below 0, which a structure's
// length never is.
RC StructureQueryLengthRefusal(HSTRUCTURE structure, HSTRING text, std::string *reason);
// Why StructureSetName would refuse the name (RC_INVALID_CONTEXT: the
// structure's family or the structure holding it has an element of that
// name), in the words a user reads; empty when it may go on.
RC StructureQueryRenameRefusal(HSTRUCTURE structure, HSTRING name, std::string *reason);
// Why an edit may not make element the structure's repeat count (null:
// none), in the words a user reads; empty when it may: an element of another
// kind than number, and one the grammar's file does not hold, to which the
// file could not refer.
RC StructureQueryRepeatCountRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, std::string *reason);
// Why the structure may not take enclosing as its enclosing structure (null:
// none), in the words a user reads; empty when it may. The structure whose
// element list holds the structure (the grammar's root for a top-level one)
// encloses it, as a reading of the saved grammar shows it; a structure in no
// list yet takes any, its list gives it its own.
RC StructureQueryEnclosingRefusal(HSTRUCTURE structure, HSTRUCTURE enclosing, std::string *reason);
// Why the structure may not take block as its building block (null: none),
// in the words a user reads; empty when it may. Refused is a structure the
// grammar's file does not hold (of another grammar, or in no list that leads
// to the grammar's top level): a reading of the saved grammar would make it
// a structure of the grammar.
RC StructureQueryBuildingBlockRefusal(HSTRUCTURE structure, HSTRUCTURE block, std::string *reason);

// Why the setting that change names (a STRUCTURE_CHANGE of a setting) may not
// be set on the structure, in the words a user reads; empty when it may. The
// root node holds the grammar's structures, and the grammar file holds
// nothing else of it: its setters refuse (RC_INVALID_CONTEXT, nothing
// changed) every setting of its own.
RC StructureQuerySettingRefusal(HSTRUCTURE structure, STRUCTURE_CHANGE change, std::string *reason);
// Why the structure may not take the description text (null: none): the
// root node's, and a control character that a grammar file cannot hold.
RC StructureQueryDescriptionRefusal(HSTRUCTURE structure, HSTRING description, std::string *reason);
// Why the structure may not take name as its default encoding: the root
// node's, and a control character that a grammar file cannot hold
// (StructureSetDefaultEncoding refuses with RC_INVALID_CONTEXT, nothing
// changed).
RC StructureQueryEncodingRefusal(HSTRUCTURE structure, const char *name, std::string *reason);
// Why an edit may not give structure this element order: the root node's, or
// an order the file has no word for (it knows fixed and variable only, and a
// reading would give another one back).
RC StructureQueryOrderRefusal(HSTRUCTURE structure, ORDER_TYPE order, std::string *reason);
// Why floating may not join the structure's floating structures: the file
// gives a structure the floating top-level structures that extend it, as it
// reads them, and no others.
RC StructureQueryFloatingStructureRefusal(HSTRUCTURE structure, HSTRUCTURE floating, std::string *reason);

// ---------------------------------------------------------------- element list

// Why an edit may not put element into the structure's list, in the words a
// user reads; empty when it may. Refused is what the file cannot hold: an
// element in a list already, an element of kind structure without a
// structure, or whose structure has no name or is of another grammar, and a
// structure reference that refers to no structure (the file would read it
// back as a reference to whatever structure bears its name), and an element
// whose copies in the structures derived from structure would take the
// grammar past the bound on copies of inherited elements (which
// StructureInsertElementAtIndex refuses too, with RC_INVALID_CONTEXT and
// nothing changed).
RC StructureQueryInsertionRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, std::string *reason);
// Why deleting the element at index would leave a grammar that its file
// cannot hold, in the words a user reads; empty when it may go. Refused are:
// the start structure; an element, or a nested structure, that a derived
// structure has from its base (a reading of the saved grammar brings it
// back); and what others use: an element's plain copies and overrides in
// derived structures go or stay with it, and what points at them counts.
RC StructureQueryDeleteRefusal(HSTRUCTURE structure, int32 index, std::string *reason);
// Why the override at index may not give up what it holds of its own and
// become a plain copy of its base element again (as a reading of the saved
// grammar makes it once the override is left out): an element that
// overrides nothing, a nested structure, and one that something points at,
// its own copies in derived structures included. Deleting an override asks
// this and inherits it again.
RC StructureQueryInheritAgainRefusal(HSTRUCTURE structure, int32 index, std::string *reason);

// ---------------------------------------------------------------- base

// Why the structure may not take parent as its base (null: be without
// one), in the words a user reads; empty when it may. Refused is a nested
// structure of a derived structure without a base where the enclosing
// structure's base holds a nested structure of its name: a reading of the
// saved grammar would make that its base again.
RC StructureQueryParentRefusal(HSTRUCTURE structure, HSTRUCTURE parent, std::string *reason);
// Why an edit may not give the structure parent as its base:
// StructureQueryParentRefusal;
// a structure the grammar's file does not hold (of another grammar, or in no
// list that leads to the grammar's top level), which a reading of the saved
// grammar would make a structure of the grammar; a structure that holds
// the structure, or one of whose bases holds it, whose elements, the structure
// among them, the fill copies (with the fill); and a base whose elements,
// copied into the structure and the structures derived from it, would take
// the grammar past the bound on copies of inherited elements.
RC StructureQueryParentChangeRefusal(HSTRUCTURE structure, HSTRUCTURE parent, std::string *reason);
// The same for a change with or without the fill, which also refuses one
// that would make anew a plain copy (in the structure, with the fill, or in a
// structure derived from it) that a link of the grammar points at.
RC StructureQueryBaseChangeRefusal(HSTRUCTURE structure, HSTRUCTURE parent, bool fillDerivedElements,
                                   std::string *reason);

#endif
