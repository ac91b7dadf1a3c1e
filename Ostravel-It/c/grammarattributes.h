// The attributes a grammar file gives structures and elements, one table per
// kind of tag, walked by the grammar reader (to set each attribute present),
// by the grammar writer (to write each one the object holds) and by the check
// of a save (to compare each one written with what a reading gives back): an
// attribute read is an attribute written, and an attribute written is one
// compared.
//
// The writer's rule, the same for every setting: an object that inherits the
// setting (a structure with a base, or one that takes it from its enclosing
// structure; an element with a base element) writes it where it is its own,
// whatever its value; a structure that inherits nothing writes it where it
// is its own too (a new structure holds none of its settings as its own, nor
// does one read from a tag without the attribute); an element writes every
// setting it holds as its own, with or without a base element (one read from
// a tag holds none as its own that the tag does not name).
#ifndef OSTRAVEL_GRAMMARATTRIBUTES_H
#define OSTRAVEL_GRAMMARATTRIBUTES_H

#include <string>

#include "element.h"
#include "kogrammar.h"
#include "kortypes.h"
#include "koxmlwriter.h"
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
    GRAMMAR_ATTRIBUTE_VALUE,       // a value in the element's value type (a limit, a fixed value)
    GRAMMAR_ATTRIBUTE_CHILDREN,    // read from the attribute, written as child tags after the attributes
    GRAMMAR_ATTRIBUTE_LINK,        // names another structure or element: the reader and writer resolve it
    GRAMMAR_ATTRIBUTE_UNREAD,      // allowed by the schema, neither read nor written
} GRAMMAR_ATTRIBUTE_FORM;

// What the reader hands each attribute's read.
typedef struct {
    xmlTextReaderPtr reader;
    HSTRINGFACTORY factory;
    HGRAMMAR grammar;     // whose scripts an element names by id
    bool baseComesLater;  // the element's base element is read later in the file
    // Keeps the text a limit or fixed value was read from, so that the reader
    // can read it again once the element's type in effect is known; may be null.
    RC (*keepText)(void *data, STRUCTURE_ELEMENT *element, HVALUE value, const char *text);
    void *keepData;
} GRAMMAR_ATTRIBUTE_SOURCE;

typedef struct {
    const char *name;
    GRAMMAR_ATTRIBUTE_FORM form;
    // Whether a structure without base takes the setting from its enclosing
    // structure, or an element without base from its structure.
    bool fromEnclosing;
    // Reads the attribute from the reader's current tag and sets it where present.
    RC (*read)(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name);
    // The setting in effect as the file writes it; empty when there is nothing
    // to write. Every entry that is written has one: the check of a save
    // compares it.
    RC (*query)(void *object, std::string *text);
    // Whether the file holds the setting as the object's own: the setting's
    // own flag, or for an entry with a write, what that write decides.
    RC (*own)(void *object, bool *own);
    // Writes the setting where the text alone does not decide it: a setting
    // whose written form depends on another one (a number's length on its
    // type), a value in the element's value type, or child tags. Null where
    // query and own decide.
    RC (*write)(void *object, HXMLWRITER writer, const char *name);
} GRAMMAR_ATTRIBUTE;

// The attributes of "structure", in the order the reader sets and the writer
// writes them.
const GRAMMAR_ATTRIBUTE *GrammarStructureAttributes(size_t *count);
// The attributes every element tag shares (the elementBase group).
const GRAMMAR_ATTRIBUTE *GrammarElementAttributes(size_t *count);
// The attributes an element kind's tag carries besides the common ones, in
// the order the reader sets and the writer writes them: a setting that
// depends on another comes after it (a number's length after its type).
const GRAMMAR_ATTRIBUTE *GrammarElementKindAttributes(STRUCTURE_ELEMENT_TYPE kind, size_t *count);

// Sets every settable attribute of table present on the reader's current tag.
// On a failure, failed (when not null) names the attribute whose setting
// failed, or is null.
RC GrammarAttributesRead(const GRAMMAR_ATTRIBUTE *table, size_t count, void *object,
                         const GRAMMAR_ATTRIBUTE_SOURCE *source, const char **failed = nullptr);

// Writes one attribute of a table (not a link) by its write, or by the rule
// of GrammarAttributeWrittenText. With children, only those written as child
// tags; else only the others.
RC GrammarAttributeWrite(const GRAMMAR_ATTRIBUTE *attribute, void *object, HXMLWRITER writer, bool inherits,
                         const std::string &defaultText, bool children);

// A value as a file keeps it, in the type the reader reads it back in
// (integers, or VALUE_NONE for the value's own): an integer in integers where
// that is an integer type or VALUE_NUMBER_FLOAT; a float as a text the reader
// gives back the same double from, or as an integer where integers is one.
RC GrammarWriteValueAttribute(HXMLWRITER writer, const char *name, HVALUE value, NUMBER_DISPLAY_TYPE display,
                              VALUE_TYPE integers);
// The text GrammarWriteValueAttribute writes for value, in UTF-8.
RC GrammarValueText(HVALUE value, NUMBER_DISPLAY_TYPE display, VALUE_TYPE integers, std::string *text);
// What the script writer writes of a script that a reading gives back: its
// name, type, language, description and source; empty for a null script.
RC GrammarScriptText(HSCRIPT script, std::string *text);
// The type a number's values are read back in, for GrammarWriteValueAttribute's
// integers: its integer type, VALUE_NUMBER_FLOAT for a float, VALUE_NONE where
// neither is known.
RC GrammarNumberValueType(STRUCTURE_ELEMENT *element, VALUE_TYPE *out);
// A "fixedvalue" tag with its name, value and description.
RC GrammarWriteFixedValue(HXMLWRITER writer, HVALUE value, NUMBER_DISPLAY_TYPE display, VALUE_TYPE integers);
// A "description" tag, where description holds a text.
RC GrammarWriteDescription(HXMLWRITER writer, HSTRING description);

// The text an attribute is written with, or empty when the writer leaves it
// out: inherits tells whether the object inherits the setting, defaults is the
// text a new object of the grammar has for it.
RC GrammarAttributeWrittenText(const GRAMMAR_ATTRIBUTE *attribute, void *object, bool inherits,
                               const std::string &defaultText, std::string *text);

// Whether a structure inherits an attribute's setting from somewhere: from
// its base, or (for settings that fall back so) from its enclosing structure.
RC GrammarStructureAttributeInherits(const GRAMMAR_ATTRIBUTE *attribute, HSTRUCTURE structure, bool *inherits);

#endif
