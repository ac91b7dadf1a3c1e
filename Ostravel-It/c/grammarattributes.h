// The attributes a grammar file gives structures and elements, one table per
// kind of tag, walked by the grammar reader (to set each attribute present)
// and by the grammar writer (to write each one the object holds): an
// attribute read is an attribute written.
//
// The writer's rule, the same for every setting: an object that inherits the
// setting (a structure with a base, or one that takes it from its enclosing
// structure; an element with a base element) writes it where it is its own,
// whatever its value; an object that inherits nothing writes it where it is
// its own and differs from what a new object of the grammar has.
#ifndef OSTRAVEL_GRAMMARATTRIBUTES_H
#define OSTRAVEL_GRAMMARATTRIBUTES_H

#include <string>

#include "element.h"
#include "kortypes.h"
#include "rc.h"
#include "strutil.h"
#include "structure.h"

typedef struct _xmlTextReader *xmlTextReaderPtr;

// What an attribute's text is.
typedef enum {
    GRAMMAR_ATTRIBUTE_BOOL,        // "yes" or "no"
    GRAMMAR_ATTRIBUTE_INTEGER,     // a number
    GRAMMAR_ATTRIBUTE_WORD,        // one of a few words
    GRAMMAR_ATTRIBUTE_COLOR,       // RRGGBB
    GRAMMAR_ATTRIBUTE_TEXT,        // free text (an expression, an encoding name)
    GRAMMAR_ATTRIBUTE_COUNT,       // a number or an expression ("repeatmin", "length")
    GRAMMAR_ATTRIBUTE_COMPANION,   // qualifies the attribute before it ("lengthunit"), read with it
    GRAMMAR_ATTRIBUTE_LINK,        // names another structure or element: the reader and writer resolve it
    GRAMMAR_ATTRIBUTE_UNREAD,      // allowed by the schema, neither read nor written
} GRAMMAR_ATTRIBUTE_FORM;

typedef struct {
    const char *name;
    GRAMMAR_ATTRIBUTE_FORM form;
    // Whether a structure without base takes the setting from its enclosing
    // structure, or an element without base from its structure.
    bool fromEnclosing;
    // Reads the attribute from the reader's current tag and sets it; called only when present.
    RC (*read)(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY factory);
    // The setting in effect as the file writes it; empty when there is nothing to write.
    RC (*query)(void *object, std::string *text);
    // Whether the setting is the object's own.
    RC (*own)(void *object, bool *own);
} GRAMMAR_ATTRIBUTE;

// The attributes of "structure", in the order the reader sets and the writer
// writes them.
const GRAMMAR_ATTRIBUTE *GrammarStructureAttributes(size_t *count);
// The attributes every element tag shares (the elementBase group).
const GRAMMAR_ATTRIBUTE *GrammarElementAttributes(size_t *count);
// The settings of an element kind that the kind's tag carries besides the
// common ones and besides those the reader and writer treat with the kind
// (the number type, signedness and lengths, which depend on each other, the
// limits and fixed values, delimiters and links); none for other kinds.
const GRAMMAR_ATTRIBUTE *GrammarElementKindAttributes(STRUCTURE_ELEMENT_TYPE kind, size_t *count);

// Sets every settable attribute of table present on the reader's current tag.
RC GrammarAttributesRead(const GRAMMAR_ATTRIBUTE *table, size_t count, void *object, xmlTextReaderPtr reader,
                         HSTRINGFACTORY factory);

// The text an attribute is written with, or empty when the writer leaves it
// out: inherits tells whether the object inherits the setting, defaults is the
// text a new object of the grammar has for it.
RC GrammarAttributeWrittenText(const GRAMMAR_ATTRIBUTE *attribute, void *object, bool inherits,
                               const std::string &defaultText, std::string *text);

// Whether a structure inherits an attribute's setting from somewhere: from
// its base, or (for settings that fall back so) from its enclosing structure.
RC GrammarStructureAttributeInherits(const GRAMMAR_ATTRIBUTE *attribute, HSTRUCTURE structure, bool *inherits);

#endif
