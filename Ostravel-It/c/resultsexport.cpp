// Results export as an indented text tree or an XML document.
#include "resultsexport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <unicode/ustring.h>

#include "element.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "mask.h"
#include "sem.h"
#include "structure.h"
#include "trace.h"

// Turns the results of a mapping run into an indented text tree or an XML document, one result at
// a time in creation order. No tree is built: the context's openLevel remembers how deep the
// output stands open, each arriving result first closes what lies deeper than its own level, then
// writes itself and sets openLevel for the next one. A closing call without a result ends what is
// still open. ResultsExportToFile drives both formats through ResultsProcessNewResults; for XML it
// puts ResultsExportXmlBegin before and ResultsExportXmlEnd after the hand-over, and at the end
// drops the references the context gathered on structure results.
static const char TRACE_MODULE[] = "Ostravel-It/c/resultsexport";

// The element that holds the results of a list whose top level is not one
// result, so that the document still has one root.
static const char XML_DOCUMENT_ELEMENT[] = "results";

// Four blanks per level, and one blank at level 0.
static int IndentWidth(int32 level)
{
    // Callers print one blank padded to this width, and padding never shortens: level 2 gives
    // eight blanks, while width 0 still leaves the single one.
    return level > 0 ? 4 * level : 0;
}

static RC WriteText(HGIO output, const char *text)
{
    RC rc = GioWriteString(output, text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// The attribute lets the compiler check the arguments from the third on against the format string.
static RC WriteFormat(HGIO output, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Formats on the stack first and takes a heap block only when the reported length does not fit, so
// usual lines cost no allocation. The output gets the finished text in a single write either way.
static RC WriteFormat(HGIO output, const char *format, ...)
{
    char buffer[4096];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // The length leaves out the terminating zero, so 4095 characters still fit the buffer and 4096
    // take the heap block.
    if ((size_t)length < sizeof buffer)
        return WriteText(output, buffer);
    // Longer than the buffer (a very long name): formatted again into a block
    // of the right size.
    char *block = (char *)MemoryAlloc((size_t)length + 1);
    if (!block) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // The first vsnprintf used up the argument list, so it has to be started anew before the
    // second pass reads it.
    va_start(arguments, format);
    vsnprintf(block, (size_t)length + 1, format, arguments);
    va_end(arguments);
    RC rc = WriteText(output, block);
    MemoryFree(block);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Gives bytes that can go straight to a %s: no string, or one that cannot be converted, becomes
// empty text instead of a null pointer. The bytes belong to the string, so callers do not free
// them and finish with them before destroying it.
static const char *Utf8(HSTRING text)
{
    const char *bytes = NULL;
    if (text && StringQueryUTF8String(text, &bytes) == RC_SUCCESS && bytes)
        return bytes;
    return "";
}

// Keeps two cases apart for the callers: no structure at all, which they write as Root, and a
// structure whose name is none, which they write with an empty name. The name is borrowed. Only
// structure start and end results are accepted; ResultQueryStructure fails for others.
static RC QueryStructureName(HPARSINGRESULT result, HSTRING *name, bool *hasStructure)
{
    HSTRUCTURE structure = NULL;
    *name = NULL;
    RC rc = ResultQueryStructure(result, &structure, NULL);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *hasStructure = structure != NULL;
    if (structure) {
        rc = StructureQueryName(structure, name);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- text

static RC WriteTextStructureStart(HPARSINGRESULT result, RESULTS_EXPORT_CONTEXT *context, int32 level)
{
    HSTRING name = NULL;
    bool hasStructure = false;
    RC rc = QueryStructureName(result, &name, &hasStructure);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int32 iteration = 0;
    int64 start = 0;
    ResultQueryIteration(result, &iteration, NULL);
    ResultQueryStartBits(result, &start);
    // The bit offset appears only when the start is not on a byte boundary: start bit 83 is
    // written as 10:3, start bit 80 as plain 10.
    char bit[16] = "";
    if (start & 7)
        snprintf(bit, sizeof bit, ":%d", (int)(start & 7));
    int width = IndentWidth(level);
    // The brace opened here is closed by ResultExportText, once a result of the same level or
    // higher up arrives or the closing call comes.
    rc = WriteFormat(context->output, "%*s%s [%d] (%lld%s)\n%*s{\n", width, " ",
                     hasStructure ? Utf8(name) : "Root", iteration, (long long)(start >> 3), bit, width, " ");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Writes one line with name, value and iteration. Only an element with children, its masks, also
// opens a block and sets opened; the caller must have set opened to false before.
static RC WriteTextElement(HPARSINGRESULT result, RESULTS_EXPORT_CONTEXT *context, int32 level, bool *opened)
{
    STRUCTURE_ELEMENT *element = NULL;
    int32 iteration = 0;
    RC rc = ResultQueryStructureElement(result, &element, NULL, &iteration);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    HSTRING name = NULL;
    if (element) {
        rc = StructureElementQueryName(element, &name);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    int width = IndentWidth(level);
    rc = WriteFormat(context->output, "%*s%s: ", width, " ", Utf8(name));
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    HSTRING text = NULL;
    rc = StringCreate(&text, NULL);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // With no place given for the fixed value's name, a matching name is put into the text itself
    // before the value, and strings come in double quotes. The XML writer asks for the two
    // separately.
    rc = ResultQueryStringRepresentation(result, text, true, "", NULL);
    if (rc == RC_SUCCESS)
        rc = WriteFormat(context->output, "%s [%d]\n", Utf8(text), iteration);
    // The string is destroyed before rc is looked at, so a failed conversion or write does not
    // leak it.
    if (StringDestroy(text) != RC_SUCCESS)
        REPORT_DESTROY("text", "StringDestroy");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int32 children = 0;
    ResultQueryChildCount(result, &children);
    // The brace stands at the element's own indentation, since the closing loop indents a block
    // opened at level + 1 by one level less.
    if (children > 0) {
        rc = WriteFormat(context->output, "%*s{\n", width, " ");
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        *opened = true;
    }
    return RC_SUCCESS;
}

static RC WriteTextMask(HPARSINGRESULT result, RESULTS_EXPORT_CONTEXT *context, int32 level)
{
    HMASK mask = NULL;
    RC rc = ResultQueryMask(result, &mask);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // A result without a mask still gets its line, with the name and the bits left out.
    if (mask) {
        HSTRING name = NULL;
        uint64 bits = 0;
        rc = MaskQueryName(mask, &name);
        if (rc == RC_SUCCESS)
            rc = MaskQueryValue(mask, &bits);
        if (rc == RC_SUCCESS)
            rc = WriteFormat(context->output, "%*s%s (0x%llX): ", IndentWidth(level), " ", Utf8(name),
                             (unsigned long long)bits);
    } else {
        rc = WriteFormat(context->output, "%*s: ", IndentWidth(level), " ");
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // The value is borrowed from the result, so it is not released here; it may be none, and the
    // line then ends after the colon.
    HVALUE value = NULL;
    rc = ResultQueryValue(result, &value);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    HSTRING text = NULL;
    rc = StringCreate(&text, NULL);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    HSTRING valueName = NULL;
    if (value) {
        rc = ValueConvertToString(value, text, NUMBER_DISPLAY_HEX);
        if (rc == RC_SUCCESS)
            rc = ValueQueryName(value, &valueName);
    }
    // The value's own name follows its hexadecimal text after a colon; without a name both the
    // colon and the name are empty.
    if (rc == RC_SUCCESS)
        rc = WriteFormat(context->output, "%s%s%s\n", Utf8(text), valueName ? ": " : "", Utf8(valueName));
    if (StringDestroy(text) != RC_SUCCESS)
        REPORT_DESTROY("text", "StringDestroy");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC ResultExportText(HPARSINGRESULT result, RESULTS_EXPORT_CONTEXT *context)
{
    if (!context || !context->output) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // These defaults serve the closing call, which has no result to ask: level 0 makes the loop
    // below close every open block.
    int32 level = 0;
    RESULT_TYPE type = RESULT_STRUCTURE_END_TYPE;
    if (result) {
        ResultQueryLevel(result, &level);
        ResultQueryType(result, &type);
    }
    // The open level counts the blocks still open: a structure start, or an
    // element with masks, opens one at its level + 1, so that an empty
    // structure is closed before the next result on its own level.
    RC closeRc = RC_SUCCESS;
    // Closes from the innermost block outwards. With openLevel 3 and a result of level 1, two
    // braces are written, the first at the indentation of level 2 and the second at that of level
    // 1.
    for (int32 depth = context->openLevel; depth > level && closeRc == RC_SUCCESS; depth--)
        closeRc = WriteFormat(context->output, "%*s}\n", IndentWidth(depth - 1), " ");
    if (closeRc != RC_SUCCESS)
        REPORT_RC(closeRc);
    // The closing call writes nothing more and leaves openLevel at 0, the state a new hand-over
    // starts from.
    if (!result) {
        context->openLevel = level;
        return closeRc;
    }
    RC rc = RC_SUCCESS;
    bool opened = false;
    switch (type) {
    case RESULT_STRUCTURE_START_TYPE:
        rc = WriteTextStructureStart(result, context, level);
        opened = true;
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        rc = WriteTextElement(result, context, level, &opened);
        break;
    case RESULT_MASK_TYPE:
        rc = WriteTextMask(result, context, level);
        break;
    // Padding has no text of its own, but the result has already closed deeper blocks above and
    // still sets openLevel to its level.
    case RESULT_STRUCTURE_END_TYPE:
        break;
    default:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid result type '%d'", (int)type);
        rc = RC_INVALID_PARAMETER;
        break;
    }
    // A structure at level 1 sets 2; an element without masks at level 2 keeps 2, so its
    // neighbours share the block; the next result at level 1 then closes exactly that one.
    context->openLevel = opened ? level + 1 : level;
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- XML

// An engine string as an attribute, through its UTF-16 form: bytes that are
// not valid UTF-8 (a string value read in a wrong encoding) arrive there as
// one U+FFFD per maximal ill-formed part, as ICU decodes them. What XML 1.0
// cannot carry (controls, unpaired surrogates, U+FFFE, U+FFFF) becomes
// U+FFFD too, so the document stays well-formed; the text ends at a zero.
// The string itself keeps its bytes.
static RC WriteXmlTextAttribute(HXMLWRITER writer, const char *name, HSTRING value)
{
    const uint16_t *units = NULL;
    int count = 0;
    // No string counts as zero units, so the attribute is still written, with an empty value.
    RC rc = value ? StringQueryUTF16String(value, &units, &count) : RC_SUCCESS;
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    std::u16string carried;
    std::string text;
    // Growing the standard strings can throw, and callers here expect return codes, so running out
    // of memory is turned into one.
    try {
        for (int i = 0; i < count && units[i]; i++) {
            const uint16_t unit = units[i];
            // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0
            // allows.
            const bool forbidden = (unit < 0x20 && unit != '\t' && unit != '\n' && unit != '\r') || unit == 0xFFFE ||
                                   unit == 0xFFFF;
            carried += forbidden ? (char16_t)0xFFFD : (char16_t)unit;
        }
        // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its
        // two units, so the conversion always fits: ten units get 31 bytes. The extra byte also
        // keeps the buffer from being empty when its first byte is addressed below.
        text.resize(carried.size() * 3 + 1);
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    int32_t produced = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Unpaired surrogates passed the loop above unchanged; the substitution character given here
    // replaces them. It takes three bytes itself, so the size still holds.
    u_strToUTF8WithSub(&text[0], (int32_t)text.size(), &produced, (const UChar *)carried.data(),
                       (int32_t)carried.size(), 0xFFFD, NULL, &status);
    if (U_FAILURE(status)) { REPORT_RC(RC_CONVERT_STRING); return RC_CONVERT_STRING; }
    // Cuts off the unused rest of the worst-case buffer, so that the string ends where the
    // converted text does.
    text.resize((size_t)produced);
    rc = XmlWriterWriteAttribute(writer, name, text.c_str());
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Adds the display attribute to the element just started, so it has to be called before any
// content of that element is written.
RC ResultsExportWriteDisplay(HXMLWRITER writer, NUMBER_DISPLAY_TYPE display)
{
    const char *text = NULL;
    switch (display) {
    case NUMBER_DISPLAY_DECIMAL: text = "decimal"; break;
    case NUMBER_DISPLAY_EXPONENT: text = "exponent"; break;
    case NUMBER_DISPLAY_HEX: text = "hex"; break;
    case NUMBER_DISPLAY_OCTAL: text = "octal"; break;
    case NUMBER_DISPLAY_BINARY: text = "binary"; break;
    // A display without a word here is no error: the attribute is left out and the element goes
    // on.
    default: return RC_SUCCESS;
    }
    RC rc = XmlWriterWriteAttribute(writer, "display", text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Starts the element and leaves it open, because the structure's content follows as later results;
// ResultExportXml ends it when the level drops back.
static RC WriteXmlStructureStart(HPARSINGRESULT result, RESULTS_EXPORT_CONTEXT *context)
{
    HSTRING name = NULL;
    bool hasStructure = false;
    RC rc = QueryStructureName(result, &name, &hasStructure);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // The copy is owned by this function, unlike the borrowed name, and is freed as soon as the
    // name attribute has been written or has failed.
    char *underscored = NULL;
    if (hasStructure && name) {
        rc = StringCopyUTF8Underscored(name, &underscored);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    int32 iteration = 0;
    int64 start = 0;
    ResultQueryIteration(result, &iteration, NULL);
    ResultQueryStartBits(result, &start);
    rc = XmlWriterStartElement(context->writer, "structure");
    if (rc == RC_SUCCESS)
        rc = XmlWriterWriteAttribute(context->writer, "name",
                                     hasStructure ? (underscored ? underscored : "") : "Root");
    MemoryFree(underscored);
    if (rc == RC_SUCCESS)
        rc = XmlWriterWriteAttributeInt(context->writer, "iteration", iteration);
    if (rc == RC_SUCCESS) {
        // Same rule as in the text form: start bit 83 gives 10:3, start bit 80 gives the plain
        // number 10.
        if (start & 7)
            rc = XmlWriterWriteAttributeFormat(context->writer, "startpos", "%lld:%d", (long long)(start >> 3),
                                               (int)(start & 7));
        else
            rc = XmlWriterWriteAttributeLongLong(context->writer, "startpos", start >> 3);
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Writes one element with all its attributes, which XML requires before any nested element.
// Without children it is ended here; with masks it stays open, so that they nest inside it.
static RC WriteXmlElement(HPARSINGRESULT result, RESULTS_EXPORT_CONTEXT *context, bool *opened)
{
    STRUCTURE_ELEMENT *element = NULL;
    int32 iteration = 0;
    RC rc = ResultQueryStructureElement(result, &element, NULL, &iteration);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Stays as it is for a result without a grammar element, which is then written under the tag
    // name of this kind and without a name attribute.
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    HSTRING name = NULL;
    if (element) {
        rc = StructureElementQueryType(element, &kind);
        if (rc == RC_SUCCESS)
            rc = StructureElementQueryName(element, &name);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    HSTRING text = NULL, fixedName = NULL;
    rc = StringCreate(&text, NULL);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Asking for the fixed value's name keeps it out of the text, so value and fixedval become
    // separate attributes. Quotes are not wanted either, as the attribute has its own.
    rc = ResultQueryStringRepresentation(result, text, false, "", &fixedName);
    // The tag comes from the element's kind, not from its grammar name, which may hold characters
    // no tag can have; that name goes into an attribute.
    if (rc == RC_SUCCESS)
        rc = XmlWriterStartElement(context->writer, StructureElementTypeQueryName(kind, false));
    if (rc == RC_SUCCESS && name)
        rc = WriteXmlTextAttribute(context->writer, "name", name);
    if (rc == RC_SUCCESS)
        rc = XmlWriterWriteAttributeInt(context->writer, "iteration", iteration);
    if (rc == RC_SUCCESS && (kind == ELEMENT_NUMBER || kind == ELEMENT_OFFSET)) {
        // Without its display the element is still written.
        NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
        // The query has its own return code, so that a failure is reported without stopping the
        // rest of the element.
        RC displayRc = kind == ELEMENT_NUMBER ? StructureElementNumberQueryDisplay(element, &display)
                                              : StructureElementOffsetQueryDisplay(element, &display);
        if (displayRc == RC_SUCCESS)
            rc = ResultsExportWriteDisplay(context->writer, display);
        else
            REPORT_RC(displayRc);
    }
    if (rc == RC_SUCCESS && (kind == ELEMENT_NONE || kind == ELEMENT_CUSTOM || kind == ELEMENT_GRAMMAR_REF ||
                             kind == ELEMENT_SCRIPT))
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "XML writing for type '%d' not implemented", (int)kind);
    if (rc == RC_SUCCESS && fixedName)
        rc = WriteXmlTextAttribute(context->writer, "fixedval", fixedName);
    if (rc == RC_SUCCESS)
        rc = WriteXmlTextAttribute(context->writer, "value", text);
    if (StringDestroy(text) != RC_SUCCESS)
        REPORT_DESTROY("text", "StringDestroy");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int32 children = 0;
    ResultQueryChildCount(result, &children);
    // The end tag is left to ResultExportXml, which sees from opened that openLevel must be one
    // above this element's level.
    if (children > 0) {
        *opened = true;
        return RC_SUCCESS;
    }
    rc = XmlWriterEndElement(context->writer);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Writes a complete element and ends it at once, so a mask does not raise openLevel and several
// masks of one element become siblings.
static RC WriteXmlMask(HPARSINGRESULT result, RESULTS_EXPORT_CONTEXT *context)
{
    HSTRING name = NULL;
    HVALUE value = NULL;
    RC rc = ResultQueryName(result, &name);
    if (rc == RC_SUCCESS)
        rc = ResultQueryValue(result, &value);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = XmlWriterStartElement(context->writer, "mask");
    if (rc == RC_SUCCESS && name)
        rc = WriteXmlTextAttribute(context->writer, "name", name);
    // Without a value the mask carries neither a value nor a fixedval attribute.
    if (rc == RC_SUCCESS && value) {
        HSTRING text = NULL;
        rc = StringCreate(&text, NULL);
        if (rc == RC_SUCCESS) {
            rc = ValueConvertToString(value, text, NUMBER_DISPLAY_HEX);
            if (rc == RC_SUCCESS)
                rc = WriteXmlTextAttribute(context->writer, "value", text);
            if (StringDestroy(text) != RC_SUCCESS)
                REPORT_DESTROY("text", "StringDestroy");
        }
        HSTRING valueName = NULL;
        if (rc == RC_SUCCESS)
            rc = ValueQueryName(value, &valueName);
        // For a mask the fixed name is the name of the value itself, not the result of a lookup as
        // for elements.
        if (rc == RC_SUCCESS && valueName)
            rc = WriteXmlTextAttribute(context->writer, "fixedval", valueName);
    }
    if (rc == RC_SUCCESS)
        rc = XmlWriterEndElement(context->writer);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC ResultExportXml(HPARSINGRESULT result, RESULTS_EXPORT_CONTEXT *context)
{
    if (!context || !context->writer) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Level 1 is the top of the document; the root itself is not written.
    int32 level = 1;
    RESULT_TYPE type = RESULT_STRUCTURE_END_TYPE;
    if (result) {
        ResultQueryLevel(result, &level);
        ResultQueryType(result, &type);
    }
    RC closeRc = RC_SUCCESS;
    // Counts openLevel itself down and stops at 1, because the root at level 0 has no element and
    // the wrapping element is not counted. With openLevel 3 and a result of level 1, two elements
    // are ended. A failure does not stop the loop; the first one is kept.
    for (; context->openLevel > level && context->openLevel > 1; context->openLevel--) {
        RC rc = XmlWriterEndElement(context->writer);
        if (rc != RC_SUCCESS && closeRc == RC_SUCCESS)
            closeRc = rc;
    }
    if (closeRc != RC_SUCCESS)
        REPORT_RC(closeRc);
    // The loop has already brought openLevel down to 1 or less, so the closing call has nothing
    // else to set.
    if (!result)
        return closeRc;
    RC rc = RC_SUCCESS;
    bool opened = false;
    switch (type) {
    case RESULT_STRUCTURE_START_TYPE: {
        HPARSINGRESULT kept = NULL;
        // Takes a reference of its own, so that the result outlives the hand-over. It passes to
        // the context's array once there is room, and ResultsExportToFile drops it at the end; if
        // the array cannot grow, it is dropped right here.
        rc = ResultCreateReference(&kept, result);
        if (rc == RC_SUCCESS) {
            rc = DynamicArrayEnsure(&context->structures, context->structures.count + 1);
            if (rc == RC_SUCCESS)
                ((HPARSINGRESULT *)context->structures.data)[context->structures.count++] = kept;
            else if (ResultDestroy(kept) != RC_SUCCESS)
                REPORT_DESTROY("kept", "ResultDestroy");
        }
        // The root has level 0 and gets no element, yet it still counts as opened: openLevel
        // becomes 1, the level of the top results.
        if (rc == RC_SUCCESS && level > 0)
            rc = WriteXmlStructureStart(result, context);
        opened = true;
        break;
    }
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        rc = WriteXmlElement(result, context, &opened);
        break;
    case RESULT_MASK_TYPE:
        rc = WriteXmlMask(result, context);
        break;
    case RESULT_STRUCTURE_END_TYPE:
        break;
    default:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid result type '%d'", (int)type);
        rc = RC_INVALID_PARAMETER;
        break;
    }
    // An element written and left open (a structure, an element with masks)
    // is closed when a result of its own level or higher up arrives.
    context->openLevel = opened ? level + 1 : level;
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- export

RC ResultsExportXmlBegin(RESULTS_EXPORT_CONTEXT *context, HGIO output, bool wrap)
{
    // A context that already has a writer is refused, so the caller must clear the context before
    // its first use.
    if (!context || !output || context->writer) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // If a later step fails, the writer stays in the context and the caller has to destroy it.
    RC rc = XmlWriterCreate(&context->writer);
    if (rc == RC_SUCCESS)
        rc = XmlWriterOpen(context->writer, output, true);
    if (rc == RC_SUCCESS)
        rc = XmlWriterStartDocument(context->writer);
    // An XML document has exactly one root element, so a list with none or several top results
    // needs this one around them. It stays open for all results that follow.
    if (rc == RC_SUCCESS && wrap)
        rc = XmlWriterStartElement(context->writer, XML_DOCUMENT_ELEMENT);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC ResultsExportXmlEnd(RESULTS_EXPORT_CONTEXT *context)
{
    if (!context || !context->writer) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Closing the writer flushes and closes the output: the last place a
    // full disk shows.
    RC rc = XmlWriterEndDocument(context->writer);
    // Closing runs even when ending the document failed, so that the output does not stay open;
    // the earlier error is the one returned.
    RC closeRc = XmlWriterClose(context->writer);
    if (rc == RC_SUCCESS)
        rc = closeRc;
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// This and ProcessXml only give the exporters the signature ResultsProcessNewResults calls; the
// pointer must be the context handed to it.
static RC ProcessText(HPARSINGRESULT result, void *context)
{
    return ResultExportText(result, (RESULTS_EXPORT_CONTEXT *)context);
}

static RC ProcessXml(HPARSINGRESULT result, void *context)
{
    return ResultExportXml(result, (RESULTS_EXPORT_CONTEXT *)context);
}

// Exports a whole list. The formats leave the output in different states: text is only flushed,
// while for XML closing the writer closes the output too.
RC ResultsExportToFile(HPARSINGRESULTS results, HGIO output, RESULTS_EXPORT_FORMAT format)
{
    if (!results || !output) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Checked before anything is set up, so this return has nothing to release.
    if (format != EXPORT_RESULTS_FORMAT_TEXT && format != EXPORT_RESULTS_FORMAT_XML) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid export format: '%d'", (int)format);
        return RC_INVALID_PARAMETER;
    }
    RESULTS_EXPORT_CONTEXT context;
    // Zero gives openLevel 0 and no writer, which both exporters and ResultsExportXmlBegin start
    // from.
    memset(&context, 0, sizeof context);
    context.output = output;
    DynamicArrayInit(&context.structures, sizeof(HPARSINGRESULT));
    RC rc;
    if (format == EXPORT_RESULTS_FORMAT_TEXT) {
        // A final hand-over does not wait for a minimum number of results and ends with the call
        // without a result, which writes the remaining closing braces.
        rc = ResultsProcessNewResults(results, ProcessText, &context, true);
        // Buffered text reaches the file here: a full disk fails the export.
        if (rc == RC_SUCCESS)
            rc = GioFlush(output);
    } else {
        // One top result can be the document's root itself; 0 or 3 of them need the wrapping
        // element.
        int32 topLevel = 0;
        rc = ResultsQueryRootChildCount(results, &topLevel);
        if (rc == RC_SUCCESS)
            rc = ResultsExportXmlBegin(&context, output, topLevel != 1);
        if (rc == RC_SUCCESS)
            rc = ResultsProcessNewResults(results, ProcessXml, &context, true);
        // Depends on the writer and not on rc, so that a hand-over that failed midway still ends
        // the document and closes the output. The first error wins.
        if (context.writer) {
            RC endRc = ResultsExportXmlEnd(&context);
            if (rc == RC_SUCCESS)
                rc = endRc;
        }
    }
    if (context.writer && XmlWriterDestroy(context.writer) != RC_SUCCESS)
        REPORT_DESTROY("context.writer", "XmlWriterDestroy");
    // The references go before the array that holds them, as its release below would lose the only
    // pointers to them. This runs on success and failure alike; for text the array is empty.
    for (uint64 i = 0; i < context.structures.count; i++)
        if (ResultDestroy(((HPARSINGRESULT *)context.structures.data)[i]) != RC_SUCCESS)
            REPORT_DESTROY("context.structures", "ResultDestroy");
    DynamicArrayRelease(&context.structures);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}
