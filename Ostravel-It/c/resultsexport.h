// Results export: a results list written to an I/O object as an indented
// text tree or as an XML document.
//
// The export writes one result at a time in creation order, as an
// FNPROCESS_RESULT callback driven by ResultsProcessNewResults, and closes
// blocks by comparing each result's level with the one before. The same two
// callbacks serve a finished list (ResultsExportToFile) and a mapping that
// streams its results while it runs (with a context of its own).
#ifndef OSTRAVEL_RESULTSEXPORT_H
#define OSTRAVEL_RESULTSEXPORT_H

#include "array.h"
#include "gio.h"
#include "koxmlwriter.h"
#include "rc.h"
#include "results.h"
#include "value.h"

typedef enum _RESULTS_EXPORT_FORMAT {
    EXPORT_RESULTS_FORMAT_TEXT = 1,  // one line per result, blocks in braces
    EXPORT_RESULTS_FORMAT_XML = 2
} RESULTS_EXPORT_FORMAT;

// The user data of both callbacks. Its creator zeroes it, sets the output and
// initialises structures for HPARSINGRESULT entries; at the end it releases
// the entries (ResultDestroy) and the array, and destroys the writer.
typedef struct _RESULTS_EXPORT_CONTEXT {
    HGIO output;          // borrowed
    int32 openLevel;      // level of the result written last
    HXMLWRITER writer;    // XML only
    DYNAMIC_ARRAY structures;  // structure start results seen by the XML callback, one reference each
} RESULTS_EXPORT_CONTEXT;

// Writes every result of the list. The XML export closes the output at its
// end; the text export flushes it and leaves it open. Every failed write,
// flush or close is returned. RC_INVALID_PARAMETER for an unknown format
// (nothing is written).
RC ResultsExportToFile(HPARSINGRESULTS results, HGIO output, RESULTS_EXPORT_FORMAT format);
// Starts an XML export in the context (its writer over output, which is
// closed at the end): the one top-level result becomes the document
// element; with wrap, the results go into one "results" element instead, so
// that a list with several (or no) top-level results is still one document.
RC ResultsExportXmlBegin(RESULTS_EXPORT_CONTEXT *context, HGIO output, bool wrap);
// Ends the document and closes the writer and the output; a failed write,
// flush or close is returned. The writer stays for the context's creator to
// destroy.
RC ResultsExportXmlEnd(RESULTS_EXPORT_CONTEXT *context);
// The text callback; none is the closing call.
RC ResultExportText(HPARSINGRESULT result, RESULTS_EXPORT_CONTEXT *context);
// The XML callback; none is the closing call.
RC ResultExportXml(HPARSINGRESULT result, RESULTS_EXPORT_CONTEXT *context);
// Writes the "display" attribute for a number display; nothing for others.
RC ResultsExportWriteDisplay(HXMLWRITER writer, NUMBER_DISPLAY_TYPE display);

#endif
