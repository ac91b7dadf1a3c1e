// Structure elements: one entry of a structure's element list.
//
// An element carries the settings every kind shares (name, comment,
// description, disabled and unused flags, repeat counts, must match, minimum
// and maximum value, fixed values, colours, script, result modifier), the kind
// data of one of nine kinds, three counts and the hooks of its owner.
//
// Inheritance: most settings may be inherited from a parent element (the
// element of the same name in a base structure). A query answers the own value
// when the element holds one, else asks the parent, else a default. Setters
// make a value own; Derived setters switch between inherited and own.
//
// Every change is announced before and after: to the enclosing structure
// (which tells its grammar) and to the element's own change callback. Setters
// return 0 at once when the value is unchanged (where their rule says so).
//
// Counts: the reference count owns the contents; the weak count keeps only the
// record (a structure's hold on its own structure element, an element's hold
// on its parent). The referrer count tells how many offsets and structures
// point at the element.
//
// Ownership: queries hand out the element's own handles without a new
// reference. The record and the kind data are laid out here for the kind
// modules; nothing else reaches into them.
#ifndef OSTRAVEL_ELEMENT_H
#define OSTRAVEL_ELEMENT_H

#include <sys/types.h>

#include <atomic>

#include <string>

#include "array.h"
#include "koexpeval.h"
#include "kortypes.h"
#include "log.h"
#include "rc.h"
#include "resultmodifier.h"
#include "scripts.h"
#include "sem.h"
#include "strutil.h"
#include "value.h"

typedef struct _STRUCTURE *HSTRUCTURE;
typedef struct _GRAMMAR *HGRAMMAR;
typedef struct _MASK *HMASK;
typedef struct _STRUCTURE_MAPPER MAPPING_RUNTIME_DATA;

// Structure change codes are the structure module's; the element module
// sends 38 (colour), 39 (what the tree shows) and 40 (any other setting).
enum _STRUCTURE_CHANGE : int32_t;
typedef enum _STRUCTURE_CHANGE STRUCTURE_CHANGE;

typedef enum _STRUCTURE_ELEMENT_TYPE {
    ELEMENT_NONE = 0,
    ELEMENT_BINARY = 1,
    ELEMENT_CUSTOM = 2,
    ELEMENT_GRAMMAR_REF = 3,
    ELEMENT_NUMBER = 4,
    ELEMENT_OFFSET = 5,
    ELEMENT_SCRIPT = 6,
    ELEMENT_STRING = 7,
    ELEMENT_STRUCTURE = 8,
    ELEMENT_STRUCTURE_REF = 9
} STRUCTURE_ELEMENT_TYPE;

typedef enum _LENGTH_UNIT {
    LENGTH_UNIT_BYTES = 0,
    LENGTH_UNIT_BITS = 1,
    LENGTH_UNSPECIFIED = 2  // setters keep the stored unit
} LENGTH_UNIT;

#define UNLIMITED_LENGTH (-1)

typedef enum _NUMBER_TYPE { NUMBER_TYPE_NOT_SET = 0, NUMBER_INTEGER = 1, NUMBER_FLOAT = 2 } NUMBER_TYPE;

typedef enum _BYTE_ALIGNMENT {
    BYTE_ALIGNMENT_NOT_SET = 0,
    BYTE_ALIGNMENT_NONE = 1,
    BYTE_ALIGNMENT_LEFT = 2,
    BYTE_ALIGNMENT_RIGHT = 3
} BYTE_ALIGNMENT;

typedef enum _STRING_LENGTH_TYPE {
    STRING_LENGTH_NOT_SET = 0,
    STRING_LENGTH_FIXED = 1,
    STRING_LENGTH_ZERO_TERMINATED = 2,
    STRING_LENGTH_PASCAL = 3,
    STRING_LENGTH_DELIMITER_TERMINATED = 4
} STRING_LENGTH_TYPE;

// What changed; the comment on each names the structure change it becomes.
typedef enum _STRUCTURE_ELEMENT_CHANGE {
    STRUCTURE_ELEMENT_CHANGE_COMMENT = 0,                    // 40
    STRUCTURE_ELEMENT_CHANGE_DESCRIPTION = 1,                // 39
    STRUCTURE_ELEMENT_CHANGE_DISABLED = 2,                   // 40
    STRUCTURE_ELEMENT_CHANGE_DISPLAY = 3,                    // 39
    STRUCTURE_ELEMENT_CHANGE_DISPLAY_DERIVED = 4,            // 39
    STRUCTURE_ELEMENT_CHANGE_ADDITIONAL_OFFSET = 5,          // 40
    STRUCTURE_ELEMENT_CHANGE_ADDITIONAL_OFFSET_DERIVED = 6,  // 40
    STRUCTURE_ELEMENT_CHANGE_UNUSED_7 = 7,                   // never sent
    STRUCTURE_ELEMENT_CHANGE_BYTE_ALIGNMENT_DERIVED = 8,     // 40
    STRUCTURE_ELEMENT_CHANGE_DELIMITER = 9,
    STRUCTURE_ELEMENT_CHANGE_DELIMITER_DERIVED = 10,
    STRUCTURE_ELEMENT_CHANGE_ENCODING = 11,
    STRUCTURE_ELEMENT_CHANGE_ENCODING_DERIVED = 12,
    STRUCTURE_ELEMENT_CHANGE_ENDIANESS = 13,
    STRUCTURE_ELEMENT_CHANGE_ENDIANESS_DERIVED = 14,
    STRUCTURE_ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE = 15,
    STRUCTURE_ELEMENT_CHANGE_LENGTH = 16,
    STRUCTURE_ELEMENT_CHANGE_LENGTH_DERIVED = 17,
    STRUCTURE_ELEMENT_CHANGE_NAME = 18,                      // 39
    STRUCTURE_ELEMENT_CHANGE_NUMBER_TYPE = 19,
    STRUCTURE_ELEMENT_CHANGE_NUMBER_TYPE_DERIVED = 20,
    STRUCTURE_ELEMENT_CHANGE_PARENT = 21,
    STRUCTURE_ELEMENT_CHANGE_MASKS = 22,
    STRUCTURE_ELEMENT_CHANGE_MUST_MATCH = 23,
    STRUCTURE_ELEMENT_CHANGE_MIN_VALUE = 24,
    STRUCTURE_ELEMENT_CHANGE_MAX_VALUE = 25,
    STRUCTURE_ELEMENT_CHANGE_FIXED_VALUES = 26,
    STRUCTURE_ELEMENT_CHANGE_FIXED_VALUE_EDITED = 27,        // 39
    STRUCTURE_ELEMENT_CHANGE_FIXED_VALUES_DERIVED = 28,
    STRUCTURE_ELEMENT_CHANGE_UNUSED_29 = 29,
    STRUCTURE_ELEMENT_CHANGE_REPEAT_MIN = 30,
    STRUCTURE_ELEMENT_CHANGE_REPEAT_MAX = 31,
    STRUCTURE_ELEMENT_CHANGE_SIGNED = 32,
    STRUCTURE_ELEMENT_CHANGE_SIGNED_DERIVED = 33,
    STRUCTURE_ELEMENT_CHANGE_FILL_COLOR = 34,                // 38
    STRUCTURE_ELEMENT_CHANGE_SCRIPT_SOURCE = 35,
    STRUCTURE_ELEMENT_CHANGE_SCRIPT = 36,                    // 40
    STRUCTURE_ELEMENT_CHANGE_SCRIPT_LANGUAGE = 37,
    STRUCTURE_ELEMENT_CHANGE_STRING_LENGTH_TYPE = 38,
    STRUCTURE_ELEMENT_CHANGE_STROKE_COLOR = 39,              // 38
    STRUCTURE_ELEMENT_CHANGE_UTI = 40,
    STRUCTURE_ELEMENT_CHANGE_FILE_EXTENSION = 41,
    STRUCTURE_ELEMENT_CHANGE_FILE_NAME = 42,
    STRUCTURE_ELEMENT_CHANGE_REFERENCED_SIZE = 43,
    STRUCTURE_ELEMENT_CHANGE_REFERENCED_STRUCTURE = 44,
    STRUCTURE_ELEMENT_CHANGE_RELATIVE_TO = 45,
    STRUCTURE_ELEMENT_CHANGE_RESULT_MODIFIER = 46,           // 40
    STRUCTURE_ELEMENT_CHANGE_TYPE = 47,
    STRUCTURE_ELEMENT_CHANGE_UNUSED = 48,
    STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION = 49,
    STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED = 50
} STRUCTURE_ELEMENT_CHANGE;

struct _STRUCTURE_ELEMENT;
typedef struct _STRUCTURE_ELEMENT STRUCTURE_ELEMENT;

// Called before (before true) and after a change; a non-zero result stops the
// announcement and goes back to the setter.
typedef RC (*FNSTRUCTUREELEMENTCHANGE)(struct _STRUCTURE_ELEMENT *element, bool before,
                                       STRUCTURE_ELEMENT_CHANGE change);
typedef RC (*FNSTRUCTUREELEMENTRELEASEUSERDATA)(void *userData);

// ---------------------------------------------------------------- records

// A length of an element or a structure. The text and the parsed expression
// exist only for an expression that uses variables; a constant expression is
// folded into the number when it is set.
typedef struct _LENGTH_DATA {
    HSTRING expression;
    int64 number;  // UNLIMITED_LENGTH: all that remains
    HEXPEVAL parsed;
    LENGTH_UNIT unit;
    bool own;
} LENGTH_DATA;

// A minimum or maximum repeat count (-1: unlimited), same rule for the text.
typedef struct _REPEAT_COUNT {
    int64 number;
    HSTRING expression;
    HEXPEVAL parsed;
    bool own;
} REPEAT_COUNT;

typedef struct _ELEMENT_NUMBER_DATA {
    STRUCTURE_ELEMENT_TYPE type;
    LENGTH_DATA length;
    SIGNED_TYPE signedness;
    bool signedOwn;
    ENDIAN_TYPE endianness;
    bool endiannessOwn;
    NUMBER_DISPLAY_TYPE display;
    bool displayOwn;
    NUMBER_TYPE numberType;
    bool numberTypeOwn;
    BYTE_ALIGNMENT alignment;
    bool alignmentOwn;
    HEXPEVAL valueExpression;  // own when not null
    DYNAMIC_ARRAY masks;       // HMASK, one reference each
} ELEMENT_NUMBER_DATA;

// Shared by offsets (5) and structure references (9).
typedef struct _ELEMENT_OFFSET_DATA {
    STRUCTURE_ELEMENT_TYPE type;
    LENGTH_DATA length;
    LENGTH_DATA additionalOffset;
    NUMBER_DISPLAY_TYPE display;
    bool displayOwn;
    bool followNullReference;
    bool followNullReferenceOwn;
    ENDIAN_TYPE endianness;
    bool endiannessOwn;
    HSTRING structureName;
    HEXPEVAL valueExpression;
    bool valueExpressionOwn;
    HSTRUCTURE structure;                   // one reference
    struct _STRUCTURE_ELEMENT *relativeTo;  // referrer reference
    struct _STRUCTURE_ELEMENT *referencedSize;
} ELEMENT_OFFSET_DATA;

typedef struct _ELEMENT_BINARY_DATA {
    STRUCTURE_ELEMENT_TYPE type;
    LENGTH_DATA length;
} ELEMENT_BINARY_DATA;

typedef struct _ELEMENT_STRUCTURE_DATA {
    STRUCTURE_ELEMENT_TYPE type;
    HSTRUCTURE structure;  // one reference; null: inherited from the parent
} ELEMENT_STRUCTURE_DATA;

typedef struct _ELEMENT_STRING_DATA {
    STRUCTURE_ELEMENT_TYPE type;
    LENGTH_DATA length;
    STRING_LENGTH_TYPE lengthType;
    bool lengthTypeOwn;
    uint64 bytesPerChar;
    bool bytesPerCharOwn;
    const char *encoding;  // the factory's copy of the name, not owned
    bool encodingOwn;
    HSTRINGFACTORY factory;  // one reference
    uint64 delimiterCount;
    uint8 *delimiter;
    bool delimiterOwn;
} ELEMENT_STRING_DATA;

typedef struct _ELEMENT_SCRIPT_DATA {
    STRUCTURE_ELEMENT_TYPE type;
    HSCRIPT script;  // one reference
} ELEMENT_SCRIPT_DATA;

typedef struct _ELEMENT_CUSTOM_DATA {
    STRUCTURE_ELEMENT_TYPE type;
    HSCRIPT script;  // one reference
    bool editable;   // cached answer for scriptRevision
    int64 scriptRevision;
    LENGTH_DATA length;
    HSTRING unresolvedScript;  // the reference read where no script answered it; null without script
} ELEMENT_CUSTOM_DATA;

typedef struct _ELEMENT_GRAMMAR_REF_DATA {
    STRUCTURE_ELEMENT_TYPE type;
    HSTRING fileName;
    HSTRING uti;
    HSTRING fileExtension;
    HGRAMMAR grammar;      // found by the last read, one reference
    HGRAMMAR relayTarget;  // not counted
} ELEMENT_GRAMMAR_REF_DATA;

// The kind data: every member begins with the kind.
typedef union _STRUCTURE_ELEMENT_TYPE_DATA {
    STRUCTURE_ELEMENT_TYPE type;
    ELEMENT_BINARY_DATA binary;
    ELEMENT_CUSTOM_DATA custom;
    ELEMENT_GRAMMAR_REF_DATA grammarRef;
    ELEMENT_NUMBER_DATA number;
    ELEMENT_OFFSET_DATA offset;  // also structure references
    ELEMENT_SCRIPT_DATA script;
    ELEMENT_STRING_DATA string;
    ELEMENT_STRUCTURE_DATA structure;
} STRUCTURE_ELEMENT_TYPE_DATA;

#define STRUCTURE_ELEMENT_TAG 0x4C455453u  // "STEL" in memory order

struct _STRUCTURE_ELEMENT {
    uint32 tag;
    // The counts are changed by the GUI thread and a mapping thread at once.
    std::atomic<int32> referenceCount;
    std::atomic<int32> weakReferenceCount;
    std::atomic<int32> referrerCount;
    UNIQUE_ID id;
    HMUTEX lock;  // present while the element has its contents
    struct _STRUCTURE_ELEMENT *parent;  // weak reference
    HSTRING comment;
    HSTRING description;
    HSTRUCTURE enclosingStructure;  // not counted
    HSTRING name;                   // counted; none for structure elements
    bool disabled;
    bool disabledOwn;
    bool unused;
    bool unusedOwn;
    STRUCTURE_ELEMENT_TYPE_DATA data;
    REPEAT_COUNT repeatMin;
    REPEAT_COUNT repeatMax;
    HRESULTMODIFIER resultModifier;
    bool mustMatch;
    bool mustMatchOwn;
    HVALUE minValue;
    bool minValueOwn;
    HVALUE maxValue;
    bool maxValueOwn;
    RGBCOLOR strokeColor;
    bool strokeColorOwn;
    RGBCOLOR fillColor;
    bool fillColorOwn;
    HSCRIPT script;  // own copy
    bool scriptOwn;
    DYNAMIC_ARRAY fixedValues;  // HVALUE, one reference each
    bool fixedValuesOwn;
    void *userData;
    FNSTRUCTUREELEMENTRELEASEUSERDATA releaseUserData;
    FNSTRUCTUREELEMENTCHANGE changeCallback;
    bool releasing;  // the release step runs; a run it causes only drops counts
};

// ---------------------------------------------------------------- kind table

// A kind's read step during mapping; positions and lengths in bits.
typedef RC (*FN_STRUCTURE_ELEMENT_READ_VALUE)(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element,
                                              off_t position, off_t available, HVALUE *value,
                                              long long *length, bool *failed, bool *present);

// One row of the kind table.
typedef struct _STRUCTURE_ELEMENT_TYPE_FUNCTIONS {
    STRUCTURE_ELEMENT_TYPE type;
    RC (*init)(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT *element, bool applyDefaults);
    RC (*free)(STRUCTURE_ELEMENT_TYPE_DATA *data);  // may run twice; clears what it releases
    RC (*copy)(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source);
    int32 (*compare)(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                     STRUCTURE_ELEMENT *elementB);
    RC (*convert)(STRUCTURE_ELEMENT_TYPE_DATA *data);  // null: the kind cannot be converted to
    RC (*editable)(const STRUCTURE_ELEMENT_TYPE_DATA *data, HLOGSRC logSource, bool *editable);
    FN_STRUCTURE_ELEMENT_READ_VALUE read;  // null: nothing to read
} STRUCTURE_ELEMENT_TYPE_FUNCTIONS;

// ---------------------------------------------------------------- structure hooks

// What the element module needs of structures and grammars. The structure
// module installs the table; without one, elements behave as if they were in
// no structure, and operations that need a structure give RC_NOT_IMPLEMENTED.
// Every slot may be null (same effect).
typedef struct _ELEMENT_STRUCTURE_HOOKS {
    // Announcements: before tells the grammar first and then the structure's
    // listener; after the reverse.
    RC (*notifyChangeBefore)(HSTRUCTURE structure, STRUCTURE_CHANGE change);
    RC (*notifyChangeAfter)(HSTRUCTURE structure, STRUCTURE_CHANGE change);
    RC (*queryName)(HSTRUCTURE structure, HSTRING *out);
    RC (*setName)(HSTRUCTURE structure, HSTRING name);
    RC (*queryElementByName)(HSTRUCTURE structure, HSTRING name, STRUCTURE_ELEMENT **out);
    // Moves the element's entry in the structure's name index (old name may be null).
    RC (*renameElement)(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, HSTRING oldName, HSTRING newName);
    RC (*queryGrammar)(HSTRUCTURE structure, HGRAMMAR *out);
    // Calls visit with every element of base's grammar whose parent element is base.
    RC (*forEachDerivedElement)(STRUCTURE_ELEMENT *base, RC (*visit)(STRUCTURE_ELEMENT *derived, void *userData),
                                void *userData);
    RC (*queryIsTopLevel)(HSTRUCTURE structure, bool *out);
    RC (*queryElementIndex)(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 *out);  // -1: absent
    RC (*queryStructureElement)(HSTRUCTURE structure, STRUCTURE_ELEMENT **out);
    RC (*queryEnclosingStructure)(HSTRUCTURE structure, HSTRUCTURE *out);
    RC (*queryParent)(HSTRUCTURE structure, HSTRUCTURE *out);  // the base structure
    // The first structure derived from structure that holds an element of the
    // name linked to no base element; none when there is none.
    RC (*queryStandIn)(HSTRUCTURE structure, HSTRING name, HSTRUCTURE *out);
    RC (*setEnclosingStructure)(HSTRUCTURE structure, HSTRUCTURE enclosing);
    RC (*deleteElement)(HSTRUCTURE structure, STRUCTURE_ELEMENT *element);
    RC (*removeElement)(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, bool merge);
    RC (*create)(HSTRUCTURE *out, HGRAMMAR grammar);
    RC (*createReference)(HSTRUCTURE *out, HSTRUCTURE structure);
    RC (*destroy)(HSTRUCTURE structure);
    RC (*setParent)(HSTRUCTURE structure, HSTRUCTURE parent, bool fillDerived);
    RC (*fillDerivedElements)(HSTRUCTURE structure);
    RC (*copy)(HSTRUCTURE *out, HSTRUCTURE source);
    int32 (*compare)(HSTRUCTURE a, HSTRUCTURE b);
    RC (*queryRepeatMin)(HSTRUCTURE structure, int64 *number, HSTRING *text, HEXPEVAL *expression);
    RC (*queryDefaultSigned)(HSTRUCTURE structure, SIGNED_TYPE *out);
    RC (*queryLengthData)(HSTRUCTURE structure, LENGTH_DATA **out);
    // The structure's own length setter, with its rules for no length and
    // lengths below zero.
    RC (*setLength)(HSTRUCTURE structure, int64 number, HSTRING text, LENGTH_UNIT unit);
    RC (*grammarQueryLogSrc)(HGRAMMAR grammar, HLOGSRC *out);
    RC (*grammarQueryStringFactory)(HGRAMMAR grammar, HSTRINGFACTORY *out);
    RC (*grammarDestroy)(HGRAMMAR grammar, const char *owner, void *ownerObject);
} ELEMENT_STRUCTURE_HOOKS;

// Installs the table (copied); null removes it.
RC StructureElementSetStructureHooks(const ELEMENT_STRUCTURE_HOOKS *hooks);
// Copies the table in use to out (all null when none is installed).
RC StructureElementQueryStructureHooks(ELEMENT_STRUCTURE_HOOKS *out);

// ---------------------------------------------------------------- life cycle

RC StructureElementCreate(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT_TYPE kind, HSTRING name, bool applyDefaults);
// Weak count 1, reference count 0: a structure's own structure element.
RC StructureElementCreateWeak(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT_TYPE kind, HSTRING name,
                              bool applyDefaults);
RC StructureElementCreateStructureRef(STRUCTURE_ELEMENT **out, HSTRING name);
// The structure element of structure with a new reference (a new structure
// without grammar when structure is null).
RC StructureElementCreateForStructure(STRUCTURE_ELEMENT **out, HSTRUCTURE structure);
// The model's kind and name, no defaults, model as parent.
RC StructureElementCreateWithParent(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *model);
RC StructureElementCreateDerived(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *model);
RC StructureElementCreateReference(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *element);
// Drops a reference; at 0 the contents go, the record when the weak count is 0 too.
RC StructureElementDestroy(STRUCTURE_ELEMENT *element);
RC StructureElementCreateWeakReference(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *element);
RC StructureElementDestroyWeakReference(STRUCTURE_ELEMENT *element);
RC StructureElementCreateReferrerReference(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *element);
RC StructureElementDestroyReferrerReference(STRUCTURE_ELEMENT *element);
RC StructureElementAddReferrer(STRUCTURE_ELEMENT *element);
RC StructureElementQueryReferrerCount(STRUCTURE_ELEMENT *element, int32 *out);
RC StructureElementApplyTypeDefaults(STRUCTURE_ELEMENT *element);

// ---------------------------------------------------------------- identity and place

RC StructureElementQueryType(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE *out);
RC StructureElementHasSameType(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *other, bool *out);
RC StructureElementQueryId(STRUCTURE_ELEMENT *element, UNIQUE_ID *out);
// Drawn from the grammar by the element list.
RC StructureElementSetId(STRUCTURE_ELEMENT *element, UNIQUE_ID id);
RC StructureElementQueryName(STRUCTURE_ELEMENT *element, HSTRING *out);
// An element listed in its structure is renamed together with the elements
// that share its name through inheritance (its base elements of that name and
// the elements derived from them); RC_INVALID_CONTEXT, and nothing renamed,
// when one of their structures has an element of that name.
RC StructureElementSetName(STRUCTURE_ELEMENT *element, HSTRING name);
// An element without a name (a structure element aside) takes the empty
// name, which a grammar file writes for it and reads back; the structure
// whose list it joins calls it. Nothing is announced: the joining is.
RC StructureElementNameUnnamed(STRUCTURE_ELEMENT *element);
// Why the rename above would be refused, in the words a user reads; empty
// when it may go on.
RC StructureElementQueryRenameRefusal(STRUCTURE_ELEMENT *element, HSTRING name, std::string *reason);
// The base element that an element of a derived structure stands for: one
// of its name and of another kind, to which it is linked by no parent link
// (a reading of the file brings the base element back where it is gone).
// Null when it stands for none.
RC StructureElementQueryStandsFor(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT **out);
// The reason of a rename refused because the name is taken, current the name that stays.
RC StructureElementQueryNameTakenText(HSTRING name, HSTRING current, std::string *reason);
RC StructureElementQueryParent(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT **out);
RC StructureElementSetParent(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *parent, bool fillDerived);
// Links the element to the base element it stands for and leaves a nested
// structure's base as it is: one that extends another structure than the
// base element's keeps that base, as a reading of the file does.
RC StructureElementLinkParent(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *parent);
RC StructureElementQueryEnclosingStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out);
RC StructureElementSetEnclosingStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE structure);
// The structure whose element list holds the element: its enclosing
// structure, for a structure element its structure's. Null when none does.
RC StructureElementQueryHoldingStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out);
// The grammar of the holding structure; null without one.
RC StructureElementQueryGrammar(STRUCTURE_ELEMENT *element, HGRAMMAR *out);
RC StructureElementQueryTopLevelStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out);
// Appends int32 indices, outermost first.
RC StructureElementQueryIndexPath(STRUCTURE_ELEMENT *element, DYNAMIC_ARRAY *path);
RC StructureElementDeleteFromStructure(STRUCTURE_ELEMENT *element);
RC StructureElementRemoveFromStructure(STRUCTURE_ELEMENT *element, bool merge);
// The structure in effect of a structure element (own, else the parent's).
RC StructureElementStructureQueryStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out);

// ---------------------------------------------------------------- common settings
// Queries marked null-default accept a null element and answer the default.

RC StructureElementQueryComment(STRUCTURE_ELEMENT *element, HSTRING *out);
RC StructureElementSetComment(STRUCTURE_ELEMENT *element, HSTRING text);
RC StructureElementQueryDescription(STRUCTURE_ELEMENT *element, HSTRING *out);
RC StructureElementSetDescription(STRUCTURE_ELEMENT *element, HSTRING text);
// Why the description text would be refused (RC_INVALID_CONTEXT from the
// setter, nothing changed), in the words a user reads; empty when it may go
// on: a control character that a grammar file cannot hold.
RC StructureElementQueryDescriptionRefusal(STRUCTURE_ELEMENT *element, HSTRING text, std::string *reason);
// Whether the comment, the description and the script in effect are the
// element's own (a nested structure's description is its structure's own),
// not its base element's: the file writes only those, so that the others
// follow the base element after a reading too. Each out may be null.
RC StructureElementQueryTextsOwn(STRUCTURE_ELEMENT *element, bool *comment, bool *description, bool *script);
// The settings an element may hold as its own, with or without a base element.
typedef enum {
    STRUCTURE_ELEMENT_SETTING_MUST_MATCH,
    STRUCTURE_ELEMENT_SETTING_UNUSED,
    STRUCTURE_ELEMENT_SETTING_DISABLED,
    STRUCTURE_ELEMENT_SETTING_STROKE_COLOR,
    STRUCTURE_ELEMENT_SETTING_FILL_COLOR,
    STRUCTURE_ELEMENT_SETTING_REPEAT_MIN,
    STRUCTURE_ELEMENT_SETTING_REPEAT_MAX,
    STRUCTURE_ELEMENT_SETTING_MIN_VALUE,
    STRUCTURE_ELEMENT_SETTING_MAX_VALUE,
    STRUCTURE_ELEMENT_SETTING_FIXED_VALUES,
    STRUCTURE_ELEMENT_SETTING_VALUE_EXPRESSION,  // a number's or an offset's
    STRUCTURE_ELEMENT_SETTING_DISPLAY,           // a number's or an offset's
    STRUCTURE_ELEMENT_SETTING_NUMBER_TYPE,
    STRUCTURE_ELEMENT_SETTING_FOLLOW_NULL_REFERENCE,
    STRUCTURE_ELEMENT_SETTING_DELIMITER,  // own bytes: an own empty delimiter follows the base element's
} STRUCTURE_ELEMENT_SETTING;
// Whether the element holds the setting as its own, whatever its value, also
// without a base element (where the Derived queries answer false): an element
// the grammar reader makes holds none until its tag names it. False for a
// setting its kind does not have; a nested structure's disabled flag is its
// structure's.
RC StructureElementQuerySettingOwn(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_SETTING setting, bool *own);
RC StructureElementQueryDisabled(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementSetDisabled(STRUCTURE_ELEMENT *element, bool disabled);
// Whether the flag is the base element's (false without base element); made
// own, it keeps the value in effect. Both announce STRUCTURE_ELEMENT_CHANGE_DISABLED.
RC StructureElementQueryDisabledDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementSetDisabledDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementQueryUnused(STRUCTURE_ELEMENT *element, bool *out);  // null-default
RC StructureElementSetUnused(STRUCTURE_ELEMENT *element, bool unused);
// Whether the flag is the base element's (false without base element); made
// own, it keeps the value in effect. Both announce STRUCTURE_ELEMENT_CHANGE_UNUSED.
RC StructureElementQueryUnusedDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementSetUnusedDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementQueryMustMatch(STRUCTURE_ELEMENT *element, bool *out);  // null-default
RC StructureElementQueryMustMatchDerived(STRUCTURE_ELEMENT *element, bool *out);
// A nested structure's element has no flag of its own (a grammar file keeps
// none for a structure): true is refused with RC_INVALID_CONTEXT, false is
// what it answers already.
// Why must match may not be set so, in the words a user reads; empty when it
// may: a nested structure's element has no such flag (the setter gives
// RC_INVALID_CONTEXT).
RC StructureElementQueryMustMatchRefusal(STRUCTURE_ELEMENT *element, bool mustMatch, std::string *reason);
RC StructureElementSetMustMatch(STRUCTURE_ELEMENT *element, bool mustMatch);
// The element takes over the caller's reference to value.
RC StructureElementQueryMinValue(STRUCTURE_ELEMENT *element, HVALUE *out);  // null-default
RC StructureElementQueryMinValueDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementSetMinValue(STRUCTURE_ELEMENT *element, HVALUE value);
RC StructureElementSetMinValueDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementQueryMaxValue(STRUCTURE_ELEMENT *element, HVALUE *out);  // null-default
RC StructureElementQueryMaxValueDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementSetMaxValue(STRUCTURE_ELEMENT *element, HVALUE value);
RC StructureElementSetMaxValueDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementQueryFixedValueCount(STRUCTURE_ELEMENT *element, int32 *out);  // null-default
RC StructureElementQueryFixedValueByIndex(STRUCTURE_ELEMENT *element, int32 index, HVALUE *out);  // null-default
RC StructureElementQueryFixedValuesDerived(STRUCTURE_ELEMENT *element, bool *out);
// Takes a new reference on value. RC_INVALID_CONTEXT, and nothing added,
// for an element of a kind whose tag takes no fixed value (a nested
// structure, a structure reference, a custom element), and, for a kind whose
// tag holds one fixed value as an attribute (an offset, a script element, a
// grammar reference), for a second one and for one with a name or a
// description, which the file has no place for.
RC StructureElementAddFixedValue(STRUCTURE_ELEMENT *element, HVALUE value);
// Why the element's kind takes no fixed value, in the words a user reads;
// empty when it takes them.
RC StructureElementQueryFixedValueRefusal(STRUCTURE_ELEMENT *element, std::string *reason);
// Why the addition of value above would be refused, in the words a user
// reads; empty when it may go on.
RC StructureElementQueryFixedValueAdditionRefusal(STRUCTURE_ELEMENT *element, HVALUE value, std::string *reason);
// Adds "<unnamed>" (no name where the tag takes none) with the kind's next value; out (may be null): the element's.
RC StructureElementAddDefaultFixedValue(STRUCTURE_ELEMENT *element, HVALUE *out);
RC StructureElementRemoveFixedValueAtIndex(STRUCTURE_ELEMENT *element, int32 index);
RC StructureElementSetFixedValuesDerived(STRUCTURE_ELEMENT *element, bool derived);
// The type the file reads the element's limits and fixed values back in: a
// number's value type, binary data, a text for strings and script elements,
// a signed number for offsets and grammar references; VALUE_NONE for the
// kinds whose tag holds none: what the reader gives them (for a number's,
// once its base element is read). StructureElementAddFixedValue takes a
// value of this type (a number of another number type as a copy in it), and
// the edits of a held value ask it.
RC StructureElementQueryHeldValueType(STRUCTURE_ELEMENT *element, VALUE_TYPE *out);
// Why the element's file cannot keep the edit of its value in role (a
// minimum, a maximum or a fixed value), in the words a user reads; empty
// when it can: a payload of another type than StructureElementQueryHeldValueType,
// a string without text, a name on a limit or on the one fixed value of an
// offset, a script element or a grammar reference, and a text or name with a
// character a grammar file cannot hold. The element's values follow it
// (ValueEdit).
RC StructureElementQueryValueEditRefusal(STRUCTURE_ELEMENT *element, VALUE_ROLE role, const VALUE_EDIT *edit,
                                         std::string *reason);
// A number's minimum, maximum or fixed value typed as text (a limit in
// decimal, a fixed value in the number's display; a float's in decimal):
// *edit the edit it makes, in the type the file reads it back in; *reason,
// in the words a user reads, why it is refused: no such number, one past the
// range, or what StructureElementQueryValueEditRefusal refuses (a negative
// number for an unsigned one).
RC StructureElementNumberQueryValueText(STRUCTURE_ELEMENT *element, VALUE_ROLE role, HSTRING text, VALUE_EDIT *edit,
                                        std::string *reason);
RC StructureElementQueryStrokeColor(STRUCTURE_ELEMENT *element, const RGBCOLOR **out);  // null-default
RC StructureElementQueryStrokeColorDerived(STRUCTURE_ELEMENT *element, bool *out);
// A null colour makes the element inherit again.
// Why a colour (of an element or a structure) may not be set, in the words
// a user reads; empty when it may. The file writes each component as a byte,
// so only fractions from 0 to 1 read back as set.
RC StructureElementQueryColorRefusal(const RGBCOLOR *color, std::string *reason);
// A colour the query above refuses gives RC_INVALID_CONTEXT, nothing changed.
// Why an edit may not give element this fill colour: what the query above
// refuses, or an element holding a nested structure, whose colour is its
// structure's: the file has no place for one of the element's own.
RC StructureElementQueryFillColorRefusal(STRUCTURE_ELEMENT *element, const RGBCOLOR *color, std::string *reason);
// The fill colour as an edit sets it: RC_INVALID_CONTEXT, nothing changed,
// where the query above gives a reason; StructureElementSetFillColor otherwise.
RC StructureElementChangeFillColor(STRUCTURE_ELEMENT *element, const RGBCOLOR *color);
RC StructureElementSetStrokeColor(STRUCTURE_ELEMENT *element, const RGBCOLOR *color);
RC StructureElementSetStrokeColorDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementQueryFillColor(STRUCTURE_ELEMENT *element, const RGBCOLOR **out);  // null-default
RC StructureElementQueryFillColorDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementSetFillColor(STRUCTURE_ELEMENT *element, const RGBCOLOR *color);
RC StructureElementSetFillColorDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementQueryScript(STRUCTURE_ELEMENT *element, HSCRIPT *out);  // null-default
// Stores a copy of script (no id); null inherits again.
RC StructureElementSetScript(STRUCTURE_ELEMENT *element, HSCRIPT script);
RC StructureElementQueryResultModifier(STRUCTURE_ELEMENT *element, HRESULTMODIFIER *out);  // null-default
RC StructureElementSetResultModifier(STRUCTURE_ELEMENT *element, HRESULTMODIFIER modifier);
// Copies every inherited repeat count, must match, limit value and colour,
// the unused flag, the length, the value expression, the number settings, a
// string's type, encoding and delimiter, and an offset's or structure
// reference's settings and links (its referenced structure among them).
RC StructureElementMakeSettingsOwn(STRUCTURE_ELEMENT *element);

// Kind-dispatched settings (number and offset; structure reference).
RC StructureElementSetValueExpression(STRUCTURE_ELEMENT *element, HSTRING text);
RC StructureElementSetValueExpressionDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementQueryValueExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out);
RC StructureElementQueryValueExpressionDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementSetReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE structure);

// Owner hooks: releases the stored user data, then stores the three values.
RC StructureElementSetUserData(STRUCTURE_ELEMENT *element, void *userData,
                               FNSTRUCTUREELEMENTRELEASEUSERDATA release, FNSTRUCTUREELEMENTCHANGE callback);
RC StructureElementQueryUserData(STRUCTURE_ELEMENT *element, void **out);

// ---------------------------------------------------------------- change notification

RC StructureElementNotifyChangeBefore(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE change);
RC StructureElementNotifyChangeAfter(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE change);
// Counts the changes of every element and structure of every grammar: each
// announcement above and below, and the links set without one (an element's or
// a structure's enclosing structure, a structure's alignment element and its
// undefined mark). A reader that keeps settings in effect between queries (the
// mapper's per-element plan) compares the count to know they still hold.
// Safe from any thread; the count only grows.
RC StructureElementQueryChangeCount(uint64 *out);
void StructureElementCountChange(void);
// 38, 39, 40, or 0 (traced) for codes that have no structure change.
RC StructureElementChangeToStructureChange(STRUCTURE_ELEMENT_CHANGE change, STRUCTURE_CHANGE *out);

// ---------------------------------------------------------------- kinds

RC StructureElementSetType(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind);
// Frees through the current kind's row and zeroes the union, kind included.
RC StructureElementFreeTypeData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementCopy(STRUCTURE_ELEMENT **out, STRUCTURE_ELEMENT *source);
int32 StructureElementCompare(STRUCTURE_ELEMENT *a, STRUCTURE_ELEMENT *b);
RC StructureElementQueryEditable(STRUCTURE_ELEMENT *element, bool *editable);
RC StructureElementReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                             off_t available, HVALUE *value, long long *length, bool *failed, bool *present);
// Tag (grammar files) or display name; "unknown" / "<unknown>" beyond 9.
const char *StructureElementTypeQueryName(STRUCTURE_ELEMENT_TYPE kind, bool displayName);
// The type a kind's fixed values are read in, from a grammar file's
// "fixedval" attribute and "fixedvalue" tags alike: binary, a number's by its
// signedness, signed for an offset, string; none for the other kinds.
VALUE_TYPE StructureElementTypeQueryValueType(STRUCTURE_ELEMENT_TYPE kind, SIGNED_TYPE signedness);
// The same for an element: a number's by its type and signedness in effect.
RC StructureElementQueryValueType(STRUCTURE_ELEMENT *element, VALUE_TYPE *out);
// Makes a number's own settings what a grammar file gives back for them
// under the type and signedness it has in effect now, which an edit of its
// base element, its structure or its place may have changed: a constant
// length is fitted to its type, and its limits and fixed values take the type
// its values are read in (a limit as it bounds them, a fixed value as its
// text reads back). The values are changed in place. Nothing is announced:
// the edit that changed what the number inherits does. Other kinds stay.
RC StructureElementSettle(STRUCTURE_ELEMENT *element);
// StructureElementSettle for the element and every element that inherits
// from it, at any depth: after an edit of what they inherit.
RC StructureElementSettleInheriting(STRUCTURE_ELEMENT *element);
RC StructureElementQueryAlwaysEditable(const STRUCTURE_ELEMENT_TYPE_DATA *data, HLOGSRC logSource, bool *editable);
// The row of a kind; RC_NOT_FOUND for 0 and above 9.
RC StructureElementQueryTypeFunctions(STRUCTURE_ELEMENT_TYPE kind, const STRUCTURE_ELEMENT_TYPE_FUNCTIONS **out);
RC LengthDataCopy(LENGTH_DATA *destination, const LENGTH_DATA *source);
int32 LengthDataCompare(const LENGTH_DATA *a, const LENGTH_DATA *b);
RC StructureElementCreateExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out);

// ---------------------------------------------------------------- lengths and repeat counts
// Out-parameters may be null. Queries accept a null element (end of the chain).

RC StructureElementQueryLength(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *text, LENGTH_UNIT *unit);
RC StructureElementQueryLengthUnit(STRUCTURE_ELEMENT *element, LENGTH_UNIT *unit);
// inherit false: the own record (in effect or not); true: the record in effect.
RC StructureElementQueryLengthData(STRUCTURE_ELEMENT *element, const LENGTH_DATA **out, bool inherit);
RC StructureElementQueryLengthExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out);
RC StructureElementQueryLengthDerived(STRUCTURE_ELEMENT *element, bool *out);
// A constant text is folded into the number; 0 means unlimited (-1) except for
// custom elements. A text that does not parse fails and keeps the old length.
// A number's or an offset's length is fitted to the widths it can have, as
// their own setters do (the file keeps only those).
RC StructureElementSetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING text, LENGTH_UNIT unit);
// Why an edit may not set the length text, in the words a user reads; empty
// when it may: a constant below 0 (the setters would fit a number's or an
// offset's to 1 and take another kind's -1 for "remaining"), a number's or
// an offset's width of 0 or past 64 bits in unit (LENGTH_UNSPECIFIED: the
// element's), and for a nested structure what its structure refuses.
RC StructureElementQueryLengthRefusal(STRUCTURE_ELEMENT *element, HSTRING text, std::string *reason,
                                      LENGTH_UNIT unit = LENGTH_UNSPECIFIED);
// The length as an edit sets it: RC_INVALID_CONTEXT, nothing changed, where
// the query above gives a reason; StructureElementSetLength otherwise.
RC StructureElementChangeLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING text, LENGTH_UNIT unit);
// The length as given, without that fitting: for the kinds' own setters.
RC StructureElementSetLengthAsGiven(STRUCTURE_ELEMENT *element, int64 number, HSTRING text, LENGTH_UNIT unit);
RC StructureElementSetLengthUnit(STRUCTURE_ELEMENT *element, LENGTH_UNIT unit);
RC StructureElementSetLengthDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementQueryRepeatMin(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *text, HEXPEVAL *expression);
RC StructureElementQueryRepeatMax(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *text, HEXPEVAL *expression);
RC StructureElementQueryRepeatMinDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementQueryRepeatMaxDerived(STRUCTURE_ELEMENT *element, bool *out);
// A text that does not parse fails and keeps the old count.
RC StructureElementSetRepeatMin(STRUCTURE_ELEMENT *element, int64 number, HSTRING text);
RC StructureElementSetRepeatMax(STRUCTURE_ELEMENT *element, int64 number, HSTRING text);
// Made own, the count keeps the count in effect; either switch is announced
// with the count's change.
RC StructureElementSetRepeatMinDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementSetRepeatMaxDerived(STRUCTURE_ELEMENT *element, bool derived);

#endif
