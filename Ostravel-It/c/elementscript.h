// Script elements: run their script's main code when the mapper reaches
// them. The script sees where it stands through globals and answers the
// number of bytes it covers, or a failure flag. The element yields no value.
//
// Queries marked walk accept a null element and answer the default. Setters
// share the caller's script (one reference); the language and source setters
// give the element an empty script first when it holds none.
#ifndef OSTRAVEL_ELEMENTSCRIPT_H
#define OSTRAVEL_ELEMENTSCRIPT_H

#include "element.h"
#include "koscript.h"

RC StructureElementScriptSetScript(STRUCTURE_ELEMENT *element, HSCRIPT script);
RC StructureElementScriptQueryScript(STRUCTURE_ELEMENT *element, HSCRIPT *out);  // walk
RC StructureElementScriptQueryScriptDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementScriptSetLanguage(STRUCTURE_ELEMENT *element, SCRIPT_ENGINE_TYPE language);
RC StructureElementScriptQueryLanguage(STRUCTURE_ELEMENT *element, SCRIPT_ENGINE_TYPE *out);  // walk
RC StructureElementScriptSetSource(STRUCTURE_ELEMENT *element, HSTRING source);
RC StructureElementScriptQuerySource(STRUCTURE_ELEMENT *element, HSTRING *out);  // walk

// Publishes to the engine where an element's script stands: the globals
// currentStructure, currentElement, currentOffset and remainingSize (bytes)
// and currentOffsetBits and remainingSizeBits. A binary template reads its
// element's bytes from there.
RC StructureElementScriptPublishPlace(HSCRIPTENGINE engine, STRUCTURE_ELEMENT *element, HSTRUCTURE structure,
                                      int64 position, int64 available);

// The kind table's script row (see element.h).
RC StructureElementScriptInitData(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT *element, bool applyDefaults);
RC StructureElementScriptFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementScriptCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source);
int32 StructureElementScriptCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *elementB);
RC StructureElementScriptConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data);
// A script without language or source is logged and answered with failed.
// A language whose engine the mapper lacks gives RC_LUA_NOT_INITIALIZED for
// Lua and RC_RUN_PYTHON_SCRIPT for Python and binary templates, with a trace
// line naming the engine. Otherwise the script's main code runs on the
// mapper's engine with the globals currentStructure, currentElement,
// currentOffset(Bits) and remainingSize(Bits); its first returned value
// answers: a boolean is the failed flag, a number the bytes covered (cut to
// the available size, with a message). The element yields no value.
RC StructureElementScriptReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present);

#endif
