// The grammar catalogue ("formats.xml"): file formats with their names, types
// (UTI, MIME type, file extensions), grammar links and descriptions, read from
// XML or built by hand. A catalogue owns its records; a record owns its
// entries; an entry handed to an add operation belongs to the record from
// then on. Queries hand out borrowed pointers and strings. Nothing locks.
#ifndef OSTRAVEL_FORMATSREADER_H
#define OSTRAVEL_FORMATSREADER_H

#include "gio.h"
#include "kortypes.h"
#include "log.h"
#include "rc.h"
#include "strutil.h"

typedef struct _FORMATSREADER *HFORMATSREADER;
typedef struct _FORMAT_RECORD FORMAT_RECORD;
typedef struct _FORMAT_NAME FORMAT_NAME;
typedef struct _FORMAT_TYPE FORMAT_TYPE;
typedef struct _FORMAT_GRAMMAR FORMAT_GRAMMAR;

// Reading. The two reserved arguments are ignored (pass null). libxml2's
// messages go to log (may be null) under the module "FRM". A document that is
// not well-formed gives RC_XML_READ and no catalogue; text outside every known
// element stops with RC_INVALID_FORMAT and hands out what was read so far.
// The I/O object is closed when the read ends.
RC FormatsReadFromGio(HFORMATSREADER *out, HGIO input, void *reserved1, void *reserved2, HLOG log);
RC FormatsReadFromFile(HFORMATSREADER *out, const char *path, void *reserved1, void *reserved2, HLOG log);
RC FormatsReadFromMemory(HFORMATSREADER *out, const char *buffer, int size, void *reserved1, void *reserved2,
                         HLOG log);

// Catalogue.
RC FormatsCreate(HFORMATSREADER *out);
// Frees every record with its entries, then the catalogue.
RC FormatsDestroy(HFORMATSREADER formats);
// Appends; the catalogue owns the record from now on (also when this fails).
RC FormatsAddFormat(HFORMATSREADER formats, FORMAT_RECORD *record);
RC FormatsQueryFormatCount(HFORMATSREADER formats, int *count);
RC FormatsQueryFormatByIndex(HFORMATSREADER formats, int index, FORMAT_RECORD **record);
// The first record (catalogue order) that matches, or null; equal means
// StringCompare gives 0, two missing strings count as equal.
RC FormatsQueryFormatByExtension(HFORMATSREADER formats, HSTRING extension, FORMAT_RECORD **record);
// Matches a name entry's long name, or else its short name.
RC FormatsQueryFormatByName(HFORMATSREADER formats, HSTRING name, FORMAT_RECORD **record);
RC FormatsQueryFormatByUTI(HFORMATSREADER formats, HSTRING uti, FORMAT_RECORD **record);
RC FormatsQueryFormatByGrammarURL(HFORMATSREADER formats, HSTRING url, FORMAT_RECORD **record);

// Records.
RC FormatCreate(FORMAT_RECORD **out);
// Frees a record that no catalogue owns, with all its entries.
RC FormatDestroy(FORMAT_RECORD *record);
// Append an entry; the record owns it from now on (also when this fails).
RC FormatAddName(FORMAT_RECORD *record, FORMAT_NAME *name);
RC FormatAddType(FORMAT_RECORD *record, FORMAT_TYPE *type);
RC FormatAddGrammar(FORMAT_RECORD *record, FORMAT_GRAMMAR *grammar);
RC FormatQueryNameCount(FORMAT_RECORD *record, int *count);
RC FormatQueryGrammarCount(FORMAT_RECORD *record, int *count);
RC FormatQueryNameByIndex(FORMAT_RECORD *record, int index, FORMAT_NAME **name);
RC FormatQueryGrammarByIndex(FORMAT_RECORD *record, int index, FORMAT_GRAMMAR **grammar);

// Entries; the Destroy operations free entries that no record owns.
RC FormatNameCreate(FORMAT_NAME **out);
RC FormatNameDestroy(FORMAT_NAME *name);
// Stores a reference to the string (null clears).
RC FormatNameSetLongName(FORMAT_NAME *name, HSTRING longName);
RC FormatNameQueryLongName(FORMAT_NAME *name, HSTRING *longName);
RC FormatNameQueryShortName(FORMAT_NAME *name, HSTRING *shortName);

RC FormatTypeCreate(FORMAT_TYPE **out);
RC FormatTypeDestroy(FORMAT_TYPE *type);
RC FormatTypeSetUTI(FORMAT_TYPE *type, HSTRING uti);
// Splits the text at every blank and comma and appends a copy of each piece;
// adjacent separators give an empty piece. RC_INVALID_PARAMETER for no list.
RC FormatTypeAddExtensions(FORMAT_TYPE *type, HSTRING extensions);

RC FormatGrammarCreate(FORMAT_GRAMMAR **out);
RC FormatGrammarDestroy(FORMAT_GRAMMAR *grammar);
RC FormatGrammarSetURL(FORMAT_GRAMMAR *grammar, HSTRING url);
RC FormatGrammarQueryURL(FORMAT_GRAMMAR *grammar, HSTRING *url);

#endif
