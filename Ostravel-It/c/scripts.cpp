/*
 * Keeps scripts as reference-counted objects with a name, source, description, language, type and
 * id, reads and writes them as XML, and groups them in growable collections. Text, language, type
 * and id changes all end in ScriptSetModified, which sets the modified flag, tells the change
 * callback and stamps the time. Reading drives the same setters from a libxml2 reader, so a load
 * from a file clears the flag afterwards; writing to a stream clears it on success. Queries hand
 * out the stored handles without adding a reference. Only the reference counts are atomic, so
 * threads sharing an object must serialise their changes to it.
 */
#include "scripts.h"

#include <atomic>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <libxml/xmlreader.h>

#include "fileutil.h"
#include "giofile.h"
#include "korenv.h"
#include "log.h"
#include "sem.h"
#include "koxmlwriter.h"
#include "xmlutil.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/scripts";

struct _SCRIPT {
    std::atomic<int32> referenceCount;  // shared across threads
    // 0 stands for no id: it is left out when writing, and an absent attribute reads back as 0.
    UNIQUE_ID id;
    // May be null, as may the description; ScriptCreate gives only the source a string from the
    // start.
    HSTRING name;
    SCRIPT_ENGINE_TYPE language;
    HSTRING source;
    HSTRING description;
    SCRIPT_TYPE type;
    // Dropped whenever the source or the type changes, because it was built from them. Owned by
    // the script when releaseCompiledForm is set.
    void *compiledForm;
    FNSCRIPTRELEASECOMPILEDFORM releaseCompiledForm;
    // Seconds as returned by time(); moved by each successful ScriptSetModified, also one that
    // clears the flag, and by a successful write.
    int64 modificationTime;
    // Stored and handed back as they are; the script does not free them.
    void *userData[2];
    FNSCRIPTCHANGE changeCallback;
    void *changeUserData;
    bool modified;
};

struct _SCRIPT_COLLECTION {
    std::atomic<int32> referenceCount;  // shared across threads
    // A label for the caller: adding a script does not compare its type with this one.
    SCRIPT_TYPE type;
    void *userData[2];
    // Slots 0 to count - 1 hold scripts, slots from count to capacity - 1 are null.
    int32 count;
    int32 capacity;
    uint64 elementSize;
    int32 growthStep;
    // Each used slot owns one reference to its script, given back through release.
    HSCRIPT *items;
    RC (*release)(HSCRIPT script);
};

// ---------------------------------------------------------------- words

static const struct {
    SCRIPT_ENGINE_TYPE language;
    const char *word;
} languageWords[] = {
    {SCRIPT_ENGINE_LUA, "Lua"},
    {SCRIPT_ENGINE_PYTHON, "Python"},
    {SCRIPT_ENGINE_BINARY_TEMPLATE, "BinaryTemplate"},
};

// Indexed by the SCRIPT_TYPE value, so the order must follow that enumeration. Entry 0 is null
// because a type of 0 has no word.
static const char *const typeWords[] = {nullptr, "Generic", "Grammar", "File", "ProcessResults",
                                        "Element", "DataType", "Selection"};

const char *ScriptLanguageQueryWord(SCRIPT_ENGINE_TYPE language)
{
    // A language outside the table is written as "unknown", which LanguageFromWord does not find
    // either and so reads back as SCRIPT_ENGINE_NONE.
    for (const auto &entry : languageWords)
        if (entry.language == language) return entry.word;
    return "unknown";
}

const char *ScriptTypeQueryWord(SCRIPT_TYPE type)
{
    // The cast folds the lower bound into one test: 7 gives "Selection", 8 is past the eight
    // entries and gives null, and -1 becomes a huge unsigned number and gives null too.
    return (unsigned)type < sizeof(typeWords) / sizeof(typeWords[0]) ? typeWords[type] : nullptr;
}

static SCRIPT_ENGINE_TYPE LanguageFromWord(const xmlChar *word)
{
    if (word)
        for (const auto &entry : languageWords)
            if (strcmp((const char *)word, entry.word) == 0) return entry.language;
    return SCRIPT_ENGINE_NONE;
}

// An absent or unknown word reads as Generic.
static SCRIPT_TYPE TypeFromWord(const xmlChar *word)
{
    // The search starts at 1 because entry 0 is null and strcmp must not be given it. "File"
    // matches at index 3, which is returned as the type.
    if (word)
        for (unsigned i = 1; i < sizeof(typeWords) / sizeof(typeWords[0]); i++)
            if (strcmp((const char *)word, typeWords[i]) == 0) return (SCRIPT_TYPE)i;
    return SCRIPT_TYPE_GENERIC;
}

// ---------------------------------------------------------------- scripts

static void ReleaseString(HSTRING *string, const char *what)
{
    // Clearing the handle afterwards, even when the destroy failed and was only reported, keeps a
    // later call from releasing it twice.
    if (!*string) return;
    if (StringDestroy(*string) != RC_SUCCESS) REPORT_DESTROY(what, "StringDestroy");
    *string = nullptr;
}

// Releases the form through its own callback; a form stored without one is merely forgotten. A
// failing callback is reported and does not stop the caller, and both fields end up null, so
// calling this again does nothing.
static void DropCompiledForm(HSCRIPT script)
{
    if (script->compiledForm && script->releaseCompiledForm &&
        script->releaseCompiledForm(script->compiledForm) != RC_SUCCESS)
        REPORT_DESTROY("script->compiledForm", "FNSCRIPTRELEASECOMPILEDFORM");
    script->compiledForm = nullptr;
    script->releaseCompiledForm = nullptr;
}

RC ScriptCreate(HSCRIPT *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    HSCRIPT script = (HSCRIPT)MemoryAllocZeroed(sizeof(_SCRIPT));
    if (!script) RC_FAIL(RC_OUT_OF_MEMORY);
    // The source starts as a created string rather than null. All other fields not set below stay
    // zero from the allocation, among them the type, the id and the modified flag.
    RC rc = StringCreate(&script->source, nullptr);
    if (rc != RC_SUCCESS) {
        MemoryFree(script);
        RC_FAIL(rc);
    }
    script->referenceCount = 1;
    script->language = SCRIPT_ENGINE_LUA;
    script->modificationTime = (int64)time(nullptr);
    *out = script;
    return RC_SUCCESS;
}

// Hands out the same object with its count raised; each reference needs its own ScriptDestroy.
RC ScriptCreateReference(HSCRIPT *out, HSCRIPT script)
{
    if (!out || !script) RC_FAIL(RC_INVALID_PARAMETER);
    script->referenceCount++;
    *out = script;
    return RC_SUCCESS;
}

RC ScriptDestroy(HSCRIPT script)
{
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    // The atomic decrement yields the new value, so just one of several threads releasing at once
    // sees 0 and frees the script.
    if (--script->referenceCount > 0) return RC_SUCCESS;
    ReleaseString(&script->name, "script->name");
    ReleaseString(&script->source, "script->source");
    ReleaseString(&script->description, "script->description");
    DropCompiledForm(script);
    MemoryFree(script);
    return RC_SUCCESS;
}

// The flag is set before the callback runs, so the callback already sees the script as modified.
// When the callback fails, its code is returned and the time stays as it was, but the flag remains
// set. Clearing the flag does not call the callback. A callback that changes the same script
// through a setter re-enters this function.
RC ScriptSetModified(HSCRIPT script, bool modified)
{
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    script->modified = modified;
    if (modified && script->changeCallback && !EnvInForkedCopy()) {
        RC rc = script->changeCallback(script->changeUserData, script);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    script->modificationTime = (int64)time(nullptr);
    return RC_SUCCESS;
}

// Shared by the text setters: replaces one string field by a copy of text, or leaves it null when
// text is null. The caller keeps its own string. The compiled form goes only for the source, since
// a name or description does not affect it.
static RC SetText(HSCRIPT script, HSTRING *field, HSTRING text, bool dropsCompiledForm)
{
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    // An equal text leaves the flag, the time and the compiled form alone. This also covers a
    // caller passing the field's own string, which would otherwise be released before it is
    // copied.
    if (StringCompare(*field, text) == 0) return RC_SUCCESS;
    ReleaseString(field, "script text");
    if (text) {
        RC rc = StringCreateCopy(field, text);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    if (dropsCompiledForm) DropCompiledForm(script);
    return ScriptSetModified(script, true);
}

RC ScriptSetName(HSCRIPT script, HSTRING name)
{
    // The field's address is only formed for a non-null script; SetText then rejects a null one
    // before it touches the field.
    return SetText(script, script ? &script->name : nullptr, name, false);
}

RC ScriptSetDescription(HSCRIPT script, HSTRING description)
{
    return SetText(script, script ? &script->description : nullptr, description, false);
}

RC ScriptSetSource(HSCRIPT script, HSTRING source)
{
    return SetText(script, script ? &script->source : nullptr, source, true);
}

// Marks the script as modified even when the language stays the same, unlike the text setters,
// which compare first.
RC ScriptSetLanguage(HSCRIPT script, SCRIPT_ENGINE_TYPE language)
{
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    script->language = language;
    return ScriptSetModified(script, true);
}

RC ScriptSetType(HSCRIPT script, SCRIPT_TYPE type)
{
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    script->type = type;
    DropCompiledForm(script);
    return ScriptSetModified(script, true);
}

RC ScriptSetId(HSCRIPT script, UNIQUE_ID id)
{
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    script->id = id;
    return ScriptSetModified(script, true);
}

// There is one slot: a new callback replaces the former one, and null turns notification off.
// Setting it does not count as a change of the script.
RC ScriptSetChangeCallback(HSCRIPT script, FNSCRIPTCHANGE callback, void *userData)
{
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    script->changeCallback = callback;
    script->changeUserData = userData;
    return RC_SUCCESS;
}

// Takes over form: release is called on it when it is replaced, when the source or type changes,
// or when the last reference goes. A null form just drops the present one. The modified flag is
// not touched, as the form can be rebuilt from the source.
RC ScriptSetCompiledForm(HSCRIPT script, void *form, FNSCRIPTRELEASECOMPILEDFORM release)
{
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    DropCompiledForm(script);
    if (form) {
        script->compiledForm = form;
        script->releaseCompiledForm = release;
    }
    return RC_SUCCESS;
}

RC ScriptSetUserData(HSCRIPT script, void *first, void *second)
{
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    script->userData[0] = first;
    script->userData[1] = second;
    return RC_SUCCESS;
}

// Generates the plain getters. For strings and the compiled form, the caller gets the script's own
// handle without a reference, so it must not be released and may become invalid with the next
// change of that field or the end of the script.
#define SCRIPT_QUERY(function, type, field)               \
    RC function(HSCRIPT script, type *out)                \
    {                                                     \
        if (!script || !out) RC_FAIL(RC_INVALID_PARAMETER);  \
        *out = script->field;                             \
        return RC_SUCCESS;                                \
    }

SCRIPT_QUERY(ScriptQueryName, HSTRING, name)
SCRIPT_QUERY(ScriptQueryDescription, HSTRING, description)
SCRIPT_QUERY(ScriptQuerySource, HSTRING, source)
SCRIPT_QUERY(ScriptQueryLanguage, SCRIPT_ENGINE_TYPE, language)
SCRIPT_QUERY(ScriptQueryType, SCRIPT_TYPE, type)
SCRIPT_QUERY(ScriptQueryId, UNIQUE_ID, id)
SCRIPT_QUERY(ScriptQueryModificationTime, int64, modificationTime)
SCRIPT_QUERY(ScriptQueryCompiledForm, void *, compiledForm)

RC ScriptQueryModified(HSCRIPT script, bool *out)
{
    // Here out may be null, unlike in the generated getters.
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    if (out) *out = script->modified;
    return RC_SUCCESS;
}

RC ScriptQueryUserData(HSCRIPT script, void **first, void **second)
{
    if (!script) RC_FAIL(RC_INVALID_PARAMETER);
    if (first) *first = script->userData[0];
    if (second) *second = script->userData[1];
    return RC_SUCCESS;
}

// Builds an independent script through the setters, so the copy starts out modified and with its
// own strings. The id, user data, change callback and compiled form are not carried over: the
// copy's id is 0 and it needs its own compiled form.
RC ScriptCopy(HSCRIPT *out, HSCRIPT script)
{
    if (!out || !script) RC_FAIL(RC_INVALID_PARAMETER);
    HSCRIPT copy = nullptr;
    RC rc = ScriptCreate(&copy);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = ScriptSetDescription(copy, script->description);
    if (rc == RC_SUCCESS) rc = ScriptSetLanguage(copy, script->language);
    if (rc == RC_SUCCESS) rc = ScriptSetName(copy, script->name);
    if (rc == RC_SUCCESS) rc = ScriptSetSource(copy, script->source);
    if (rc == RC_SUCCESS) rc = ScriptSetType(copy, script->type);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // The half-built copy is released here and never reaches the caller.
        ScriptDestroy(copy);
        return rc;
    }
    *out = copy;
    return RC_SUCCESS;
}

// Orders by description, then language, name, source and type; the first difference decides. The
// id, the times and the flag do not count, so two distinct scripts can compare as 0.
int32 ScriptCompare(HSCRIPT first, HSCRIPT second)
{
    if (first == second) return 0;
    // Stands in for a null script, so null compares like a script with null texts and with
    // language and type 0.
    static const _SCRIPT empty = {};
    const _SCRIPT *a = first ? first : &empty, *b = second ? second : &empty;
    int32 order = StringCompare(a->description, b->description);
    if (order) return order;
    if (a->language != b->language) return (int32)a->language - (int32)b->language;
    if ((order = StringCompare(a->name, b->name))) return order;
    if ((order = StringCompare(a->source, b->source))) return order;
    return (int32)a->type - (int32)b->type;
}

// ---------------------------------------------------------------- reading

// A setter taking a text handed over by libxml2 (UTF-8 already).
static RC SetFromUtf8(HSCRIPT script, RC (*setter)(HSCRIPT, HSTRING), const char *text)
{
    HSTRING string = nullptr;
    if (text) {
        RC rc = StringCreateFromUtf8String(&string, nullptr, text);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    RC rc = setter(script, string);
    // The setter stored its own copy, so the temporary string is released whether or not the
    // setter succeeded.
    if (string) StringDestroy(string);
    return rc;
}

// The text of an attribute of the current node, freed with the holder.
struct XmlText {
    // May be null for an absent attribute, so users test it first. Copying is forbidden because
    // two holders would free the same text.
    xmlChar *text = nullptr;
    explicit XmlText(xmlChar *value) : text(value) {}
    ~XmlText() { xmlFree(text); }
    XmlText(const XmlText &) = delete;
    XmlText &operator=(const XmlText &) = delete;
};

// An integer attribute: absent 0, "unlimited" -1, else strtol with base 0
// (so "0x10" is 16 and "010" is 8).
static int32 ReadIntAttribute(xmlTextReaderPtr reader, const char *name)
{
    XmlText text(xmlTextReaderGetAttribute(reader, BAD_CAST name));
    if (!text.text) return 0;
    if (strcmp((const char *)text.text, "unlimited") == 0) return -1;
    // Text after the number is ignored and text without a number gives 0: "12abc" reads as 12,
    // "abc" as 0.
    return (int32)strtol((const char *)text.text, nullptr, 0);
}

// Reads one script, starting at the node the reader already stands on, so the caller must have
// advanced it to a node first. It returns with the reader still on the closing script tag. The
// setters apply values as they are met, so a failure leaves the script partly filled.
RC ScriptReadFromXml(HSCRIPT script, xmlTextReaderPtr reader, const char *encoding, HLOGSRC logSource)
{
    if (!script || !reader) RC_FAIL(RC_INVALID_PARAMETER);
    // The declared encoding only tells what the document was: libxml2 hands
    // every text over as UTF-8, which must not be decoded a second time.
    (void)encoding;

    // Text is held here until an end tag tells which field it belongs to. hasPending separates no
    // text, which sets the field to null, from text that was read.
    std::string pending;
    bool hasPending = false;
    bool sourceSeen = false;
    RC rc = RC_SUCCESS;
    for (;;) {
        int nodeType = xmlTextReaderNodeType(reader);
        const char *name = (const char *)xmlTextReaderConstName(reader);
        if (!name) name = "";
        if (nodeType == XML_READER_TYPE_DOCUMENT_TYPE && XmlReaderDeclaresEntities(reader)) {
            // Refused before any reference to them is read.
            if (logSource) {
                LOG_POS position = {};
                position.value1 = xmlTextReaderGetParserLineNumber(reader);
                position.value2 = xmlTextReaderGetParserColumnNumber(reader);
                LogSrcMessage(logSource, 0, &position, "SCR", 2000, SEVERITY_ERROR,
                              "Error in script reading: Entity declarations are not allowed");
            }
            RC_FAIL(RC_XML_READ);
        }
        if (nodeType == XML_READER_TYPE_TEXT) {
            XmlText text(xmlTextReaderReadString(reader));
            pending = text.text ? (const char *)text.text : "";
            hasPending = true;
        } else if (nodeType == XML_READER_TYPE_ELEMENT && strcmp(name, "script") == 0) {
            XmlText scriptName(xmlTextReaderGetAttribute(reader, BAD_CAST "name"));
            if (scriptName.text) rc = SetFromUtf8(script, ScriptSetName, (const char *)scriptName.text);
            if (rc == RC_SUCCESS) {
                XmlText language(xmlTextReaderGetAttribute(reader, BAD_CAST "language"));
                // In the older form the language stands on the script element; in the newer form
                // the source element below overrides it.
                rc = ScriptSetLanguage(script, LanguageFromWord(language.text));
            }
            if (rc == RC_SUCCESS) {
                XmlText type(xmlTextReaderGetAttribute(reader, BAD_CAST "type"));
                rc = ScriptSetType(script, TypeFromWord(type.text));
            }
            if (rc == RC_SUCCESS) rc = ScriptSetId(script, (UNIQUE_ID)ReadIntAttribute(reader, "id"));
        } else if (nodeType == XML_READER_TYPE_ELEMENT && strcmp(name, "source") == 0) {
            XmlText language(xmlTextReaderGetAttribute(reader, BAD_CAST "language"));
            rc = ScriptSetLanguage(script, LanguageFromWord(language.text));
        } else if (nodeType == XML_READER_TYPE_END_ELEMENT) {
            bool scriptEnd = strcmp(name, "script") == 0;
            if (strcmp(name, "source") == 0) {
                sourceSeen = true;
                rc = SetFromUtf8(script, ScriptSetSource, hasPending ? pending.c_str() : nullptr);
            } else if (strcmp(name, "description") == 0) {
                rc = SetFromUtf8(script, ScriptSetDescription, hasPending ? pending.c_str() : nullptr);
            } else if (scriptEnd && !sourceSeen) {
                // The older form: the element's own text is the source.
                rc = SetFromUtf8(script, ScriptSetSource, hasPending ? pending.c_str() : nullptr);
            }
            // Cleared at every end tag, so that a description's text cannot be taken for the
            // source when the source has none.
            pending.clear();
            hasPending = false;
            // Tested after the pending text was stored. An empty source tag gives no end node in
            // libxml2, so sourceSeen stays false and the script's end tag sets the source to null.
            if (rc == RC_SUCCESS && scriptEnd) return RC_SUCCESS;
        }
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        int advanced = xmlTextReaderRead(reader);
        // 0 means that the document has no further nodes. This counts as success, also when no
        // script element came.
        if (advanced == 0) return RC_SUCCESS;
        if (advanced < 0) RC_FAIL(RC_XML_READ);
    }
}

// Where libxml2's messages about one file go.
struct ErrorTarget {
    // Gives the handler the parser position, which is why the reader must exist before the target
    // is filled.
    xmlTextReaderPtr reader;
    HLOGSRC logSource;
};

static void StructuredErrorToLog(void *userData, xmlErrorPtr error)
{
    const ErrorTarget *target = (const ErrorTarget *)userData;
    if (!error) return;
    // A level other than warning, error or fatal is logged as information.
    LOG_SEVERITY severity = error->level == XML_ERR_WARNING ? SEVERITY_WARNING
                            : error->level == XML_ERR_ERROR ? SEVERITY_ERROR
                            : error->level == XML_ERR_FATAL ? SEVERITY_FATAL
                                                            : SEVERITY_INFO;
    LOG_POS position = {};
    position.kind = 0;
    position.value1 = xmlTextReaderGetParserLineNumber(target->reader);
    position.value2 = xmlTextReaderGetParserColumnNumber(target->reader);
    // The message goes in as an argument of "%s", so a percent sign quoted from the document is
    // not taken as a format directive.
    LogSrcMessage(target->logSource, 0, &position, "SCR", 2000, severity, "%s",
                  error->message ? error->message : "");
}

RC ScriptReadFromFile(HSCRIPT script, HSTRING path, HLOG log)
{
    if (!script || !path) RC_FAIL(RC_INVALID_PARAMETER);
    const char *fileName = nullptr;
    RC rc = StringQueryUTF8String(path, &fileName);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HLOGSRC logSource = nullptr;
    rc = LogSrcCreate(&logSource);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The log is optional; without one the source still exists, and the reading code can use it
    // unconditionally.
    if (log) rc = LogAttachSrc(log, logSource);
    if (rc != RC_SUCCESS) {
        LogSrcDestroy(logSource);
        RC_FAIL(rc);
    }
    // No entity expansion, no DTD loading, no network for outside files.
    xmlTextReaderPtr reader = xmlReaderForFile(fileName, nullptr, XML_PARSE_NONET);
    if (!reader) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__,
                   "testXmlwriterFilename: Error creating the xml reader for URI '%s'", fileName);
        LogSrcDestroy(logSource);
        return RC_XML_READ;
    }
    // Lives on this stack frame, and the reader keeps its address, so the reader must be freed
    // before this function returns.
    ErrorTarget target = {reader, logSource};
    xmlTextReaderSetStructuredErrorHandler(reader, StructuredErrorToLog, &target);
    // Moves the reader onto its first node, where ScriptReadFromXml begins.
    if (xmlTextReaderRead(reader) < 0) {
        rc = RC_XML_READ;
        REPORT_RC(rc);
    } else {
        const xmlChar *declared = xmlTextReaderConstEncoding(reader);
        rc = ScriptReadFromXml(script, reader, declared ? (const char *)declared : "UTF-8", logSource);
        // The setters used while reading marked the script as modified; a freshly loaded one
        // counts as unchanged.
        if (rc == RC_SUCCESS) rc = ScriptSetModified(script, false);
    }
    // The reader goes before the log source because its error handler still points at it.
    xmlFreeTextReader(reader);
    LogSrcDestroy(logSource);
    return rc;
}

// ---------------------------------------------------------------- writing

#define WRITE(call)                       \
    do {                                  \
        RC written = (call);              \
        if (written != RC_SUCCESS) RC_FAIL(written); \
    } while (0)

// Writes the form that ScriptReadFromXml takes, with the language on the source element. The first
// failing call ends the function with the elements opened so far left open, so the output is then
// unusable.
RC ScriptWriteToXml(HSCRIPT script, HXMLWRITER writer)
{
    if (!script || !writer) RC_FAIL(RC_INVALID_PARAMETER);
    WRITE(XmlWriterStartElement(writer, "script"));
    if (script->name)
        WRITE(XmlWriterWriteAttributeString(writer, "name", script->name));
    else
        WRITE(XmlWriterWriteAttribute(writer, "name", "unnamed"));
    const char *typeWord = ScriptTypeQueryWord(script->type);
    // A type of 0, as in a new script, has no word; the attribute is left out and reads back as
    // Generic.
    if (typeWord) WRITE(XmlWriterWriteAttribute(writer, "type", typeWord));
    // Written in decimal without leading zeros, so the base 0 reading gives the same number: 16 is
    // written as "16" and not mistaken for octal.
    if (script->id) WRITE(XmlWriterWriteAttributeFormat(writer, "id", "%d", (int)script->id));
    if (script->description) {
        WRITE(XmlWriterStartElement(writer, "description"));
        WRITE(XmlWriterWriteString(writer, script->description));
        WRITE(XmlWriterEndElement(writer));
    }
    WRITE(XmlWriterStartElement(writer, "source"));
    WRITE(XmlWriterWriteAttribute(writer, "language", ScriptLanguageQueryWord(script->language)));
    // An empty source reads back as none: both are written as an empty tag.
    if (script->source && !StringIsEmpty(script->source)) WRITE(XmlWriterWriteString(writer, script->source));
    WRITE(XmlWriterEndElement(writer));
    WRITE(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

// A null script is allowed and gives a document without a script element.
RC ScriptWriteToStream(HSCRIPT script, HGIO stream)
{
    if (!stream) RC_FAIL(RC_INVALID_PARAMETER);
    HXMLWRITER writer = nullptr;
    RC rc = XmlWriterCreate(&writer);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = XmlWriterOpen(writer, stream, true);
    if (rc == RC_SUCCESS) rc = XmlWriterStartDocument(writer);
    if (rc == RC_SUCCESS && script) rc = ScriptWriteToXml(script, writer);
    if (rc == RC_SUCCESS) rc = XmlWriterEndDocument(writer);
    // The writer is destroyed on success and failure alike; its own code is returned only when no
    // earlier step failed.
    RC destroyed = XmlWriterDestroy(writer);
    if (rc == RC_SUCCESS) rc = destroyed;
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (script) {
        // Set directly rather than through ScriptSetModified, and only once the whole document was
        // written, so a failed write leaves the script marked as it was.
        script->modified = false;
        script->modificationTime = (int64)time(nullptr);
    }
    return RC_SUCCESS;
}

RC ScriptWriteToFile(HSCRIPT script, HSTRING path)
{
    if (!path) RC_FAIL(RC_INVALID_PARAMETER);
    const char *fileName = nullptr;
    RC rc = StringQueryUTF8String(path, &fileName);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Written beside the target and renamed over it when complete, so that
    // a failed write never loses the existing file.
    FILE_REPLACEMENT replacement;
    rc = FileReplaceBegin(&replacement, fileName);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HGIO stream = nullptr;
    rc = GioCreateFile(&stream);
    // Each step runs only if the one before it succeeded. The stream is closed and destroyed
    // before the replacement is committed or cancelled, and one of these two follows every
    // successful FileReplaceBegin.
    if (rc == RC_SUCCESS) rc = GioFileSetStream(stream, replacement.stream);
    if (rc == RC_SUCCESS) rc = ScriptWriteToStream(script, stream);
    if (rc == RC_SUCCESS) rc = GioClose(stream);
    if (stream && GioDestroy(stream) != RC_SUCCESS) REPORT_DESTROY("stream", "GioDestroy");
    if (rc == RC_SUCCESS)
        rc = FileReplaceCommit(&replacement);
    else
        FileReplaceCancel(&replacement);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- collections

RC ScriptCollectionCreate(HSCRIPTCOLLECTION *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    HSCRIPTCOLLECTION collection = (HSCRIPTCOLLECTION)MemoryAllocZeroed(sizeof(_SCRIPT_COLLECTION));
    if (!collection) RC_FAIL(RC_OUT_OF_MEMORY);
    collection->referenceCount = 1;
    collection->elementSize = sizeof(HSCRIPT);
    collection->growthStep = 256;
    // Every slot is given back through this function, matching the reference that
    // ScriptCollectionAddScript takes.
    collection->release = ScriptDestroy;
    *out = collection;
    return RC_SUCCESS;
}

RC ScriptCollectionCreateReference(HSCRIPTCOLLECTION *out, HSCRIPTCOLLECTION collection)
{
    if (!out || !collection) RC_FAIL(RC_INVALID_PARAMETER);
    collection->referenceCount++;
    *out = collection;
    return RC_SUCCESS;
}

RC ScriptCollectionDestroy(HSCRIPTCOLLECTION collection)
{
    if (!collection) RC_FAIL(RC_INVALID_PARAMETER);
    if (--collection->referenceCount > 0) return RC_SUCCESS;
    // Gives back one reference per slot. Scripts that are still referenced elsewhere live on; a
    // failing release is reported and the rest are still released.
    for (int32 i = 0; i < collection->count; i++)
        if (collection->release(collection->items[i]) != RC_SUCCESS)
            REPORT_DESTROY("collection->items", "ScriptDestroy");
    MemoryFree(collection->items);
    MemoryFree(collection);
    return RC_SUCCESS;
}

RC ScriptCollectionSetType(HSCRIPTCOLLECTION collection, SCRIPT_TYPE type)
{
    if (!collection) RC_FAIL(RC_INVALID_PARAMETER);
    collection->type = type;
    return RC_SUCCESS;
}

RC ScriptCollectionQueryType(HSCRIPTCOLLECTION collection, SCRIPT_TYPE *out)
{
    if (!collection || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = collection->type;
    return RC_SUCCESS;
}

RC ScriptCollectionSetUserData(HSCRIPTCOLLECTION collection, void *first, void *second)
{
    if (!collection) RC_FAIL(RC_INVALID_PARAMETER);
    collection->userData[0] = first;
    collection->userData[1] = second;
    return RC_SUCCESS;
}

RC ScriptCollectionQueryUserData(HSCRIPTCOLLECTION collection, void **first, void **second)
{
    if (!collection) RC_FAIL(RC_INVALID_PARAMETER);
    if (first) *first = collection->userData[0];
    if (second) *second = collection->userData[1];
    return RC_SUCCESS;
}

// Takes a reference of its own, so the caller keeps and later releases its own one. Duplicates are
// not looked for: a script added twice fills two slots and holds two references.
RC ScriptCollectionAddScript(HSCRIPTCOLLECTION collection, HSCRIPT script)
{
    if (!collection || !script) RC_FAIL(RC_INVALID_PARAMETER);
    // With the step of 256 the capacity runs 1, 258, 515: a full array of 1 grows to 1 + 256 + 1,
    // one of 258 to 258 + 256 + 1.
    if (collection->count == collection->capacity) {
        // The first addition takes one slot; later ones grow by the step plus one.
        int32 capacity = collection->capacity ? collection->count + collection->growthStep + 1 : 1;
        HSCRIPT *items = (HSCRIPT *)MemoryRealloc(collection->items, (size_t)capacity * sizeof(HSCRIPT));
        if (!items) RC_FAIL(RC_OUT_OF_MEMORY);
        memset(items + collection->capacity, 0, (size_t)(capacity - collection->capacity) * sizeof(HSCRIPT));
        collection->items = items;
        collection->capacity = capacity;
    }
    script->referenceCount++;
    collection->items[collection->count++] = script;
    return RC_SUCCESS;
}

// Removes the first slot holding this script, so a duplicate stays in. A script that is not in the
// collection is no error.
RC ScriptCollectionRemoveScript(HSCRIPTCOLLECTION collection, HSCRIPT script)
{
    if (!collection) RC_FAIL(RC_INVALID_PARAMETER);
    int32 index = 0;
    while (index < collection->count && collection->items[index] != script) index++;
    if (index == collection->count) return RC_SUCCESS;
    // Must come before the release, which may free the script. If the change callback fails, the
    // script stays in the collection.
    RC rc = ScriptSetModified(script, true);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (collection->release(script) != RC_SUCCESS) REPORT_DESTROY("collection->items", "ScriptDestroy");
    // Closes the gap and keeps the order. With 4 scripts and index 1, the 2 pointers behind it
    // move down one slot, then slot 3 is cleared and the count becomes 3.
    memmove(collection->items + index, collection->items + index + 1,
            (size_t)(collection->count - index - 1) * sizeof(HSCRIPT));
    collection->items[--collection->count] = nullptr;
    return RC_SUCCESS;
}

RC ScriptCollectionQueryScriptCount(HSCRIPTCOLLECTION collection, int32 *out)
{
    if (!collection || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = collection->count;
    return RC_SUCCESS;
}

// Hands out the stored handle without a reference; a caller that keeps it beyond the script's
// removal or the collection's end needs ScriptCreateReference. Indexes shift down when an earlier
// script is removed.
RC ScriptCollectionQueryScriptByIndex(HSCRIPTCOLLECTION collection, int32 index, HSCRIPT *out)
{
    if (!collection || !out) RC_FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || index >= collection->count) RC_FAIL(RC_OUT_OF_RANGE);
    *out = collection->items[index];
    return RC_SUCCESS;
}
