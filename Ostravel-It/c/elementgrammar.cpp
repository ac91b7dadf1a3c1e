#include "elementgrammar.h"

#include "kogrammar.h"
#include "structuremapper.h"

#include <string.h>

#include <initializer_list>

static const char TRACE_MODULE[] = "Ostravel-It/c/elementgrammar";

#define FAIL(rc)         \
    do {                 \
        REPORT_RC(rc);   \
        return (rc);     \
    } while (0)

static const char OWNER[] = "Grammar Reference Element";

// Announces the referenced grammar's changes again on the containing grammar.
static RC RelayChange(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *target)
{
    RC rc = data->before ? GrammarNotifyChangeBefore((HGRAMMAR)target, data->change, data->flags)
                         : GrammarNotifyChangeAfter((HGRAMMAR)target, data->change, data->flags, nullptr);
    if (rc != RC_SUCCESS) FAIL(rc);
    return RC_SUCCESS;
}

static RC DropGrammar(ELEMENT_GRAMMAR_REF_DATA *ref)
{
    if (!ref->grammar) return RC_SUCCESS;
    RC rc = GrammarRemoveChangeCallback(ref->grammar, RelayChange, ref->relayTarget);
    if (rc != RC_SUCCESS) FAIL(rc);
    if (GrammarDestroy(ref->grammar, ref) != RC_SUCCESS) REPORT_DESTROY("referenced grammar", "GrammarDestroy");
    ref->grammar = nullptr;
    ref->relayTarget = nullptr;
    return RC_SUCCESS;
}

static RC SetText(STRUCTURE_ELEMENT *element, HSTRING ELEMENT_GRAMMAR_REF_DATA::*field, HSTRING text,
                  STRUCTURE_ELEMENT_CHANGE code)
{
    if (!element) FAIL(RC_INVALID_PARAMETER);
    ELEMENT_GRAMMAR_REF_DATA *ref = &element->data.grammarRef;
    RC rc = StructureElementNotifyChangeBefore(element, code);
    if (rc != RC_SUCCESS) FAIL(rc);
    HSTRING copy = nullptr;
    if (text && (rc = StringCreateCopy(&copy, text)) != RC_SUCCESS) FAIL(rc);
    if (ref->*field && StringDestroy(ref->*field) != RC_SUCCESS) REPORT_DESTROY("grammar reference text", "StringDestroy");
    ref->*field = copy;
    if ((rc = DropGrammar(ref)) != RC_SUCCESS) FAIL(rc);
    rc = StructureElementNotifyChangeAfter(element, code);
    if (rc != RC_SUCCESS) FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementGrammarRefSetFileName(STRUCTURE_ELEMENT *element, HSTRING fileName)
{
    return SetText(element, &ELEMENT_GRAMMAR_REF_DATA::fileName, fileName, STRUCTURE_ELEMENT_CHANGE_FILE_NAME);
}

RC StructureElementGrammarRefSetUTI(STRUCTURE_ELEMENT *element, HSTRING uti)
{
    return SetText(element, &ELEMENT_GRAMMAR_REF_DATA::uti, uti, STRUCTURE_ELEMENT_CHANGE_UTI);
}

RC StructureElementGrammarRefSetFileExtension(STRUCTURE_ELEMENT *element, HSTRING extension)
{
    return SetText(element, &ELEMENT_GRAMMAR_REF_DATA::fileExtension, extension,
                   STRUCTURE_ELEMENT_CHANGE_FILE_EXTENSION);
}

static RC QueryText(STRUCTURE_ELEMENT *element, HSTRING ELEMENT_GRAMMAR_REF_DATA::*field, HSTRING *out)
{
    if (!out) FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (; element && element->data.type == ELEMENT_GRAMMAR_REF; element = element->parent) {
        if (element->data.grammarRef.*field) {
            *out = element->data.grammarRef.*field;
            break;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementGrammarRefQueryFileName(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    return QueryText(element, &ELEMENT_GRAMMAR_REF_DATA::fileName, out);
}

RC StructureElementGrammarRefQueryUTI(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    return QueryText(element, &ELEMENT_GRAMMAR_REF_DATA::uti, out);
}

RC StructureElementGrammarRefQueryFileExtension(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    return QueryText(element, &ELEMENT_GRAMMAR_REF_DATA::fileExtension, out);
}

bool StructureElementGrammarRefIsSafeFileName(const char *fileName)
{
    if (!fileName || !*fileName || fileName[0] == '/' || fileName[0] == '~') return false;
    for (const char *part = fileName; *part;) {
        size_t length = strcspn(part, "/");
        if (length == 2 && part[0] == '.' && part[1] == '.') return false;
        part += length;
        if (*part == '/') part++;
    }
    return true;
}

RC StructureElementGrammarRefFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    ELEMENT_GRAMMAR_REF_DATA *ref = &data->grammarRef;
    for (HSTRING *text : {&ref->fileName, &ref->uti, &ref->fileExtension}) {
        if (*text && StringDestroy(*text) != RC_SUCCESS) REPORT_DESTROY("grammar reference text", "StringDestroy");
        *text = nullptr;
    }
    RC rc = DropGrammar(ref);
    if (rc != RC_SUCCESS) FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementGrammarRefCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination,
                                      const STRUCTURE_ELEMENT_TYPE_DATA *source)
{
    ELEMENT_GRAMMAR_REF_DATA *to = &destination->grammarRef;
    const ELEMENT_GRAMMAR_REF_DATA *from = &source->grammarRef;
    for (HSTRING ELEMENT_GRAMMAR_REF_DATA::*field :
         {&ELEMENT_GRAMMAR_REF_DATA::fileName, &ELEMENT_GRAMMAR_REF_DATA::uti,
          &ELEMENT_GRAMMAR_REF_DATA::fileExtension}) {
        if (!(from->*field)) continue;
        HSTRING copy = nullptr;
        RC rc = StringCreateCopy(&copy, from->*field);
        if (rc != RC_SUCCESS) FAIL(rc);
        if (to->*field) StringDestroy(to->*field);
        to->*field = copy;
    }
    return RC_SUCCESS;
}

int32 StructureElementGrammarRefCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *, const STRUCTURE_ELEMENT_TYPE_DATA *,
                                            STRUCTURE_ELEMENT *)
{
    return 0;
}

RC StructureElementGrammarRefConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (data->type == ELEMENT_GRAMMAR_REF) return RC_SUCCESS;
    RC rc = StructureElementFreeTypeData(data);
    if (rc != RC_SUCCESS) FAIL(rc);
    data->type = ELEMENT_GRAMMAR_REF;
    return RC_SUCCESS;
}

RC StructureElementGrammarRefReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                       off_t, HVALUE *value, long long *length, bool *failed, bool *)
{
    if (!mapper || !element || !value || !length || !failed) FAIL(RC_INVALID_PARAMETER);
    HSTRING fileName = nullptr;
    RC rc = StructureElementGrammarRefQueryFileName(element, &fileName);
    if (rc != RC_SUCCESS) FAIL(rc);
    if (fileName) {
        // Grammar files can be downloaded: their references must stay inside
        // the grammar folders.
        const char *text = StringGetUTF8String(fileName);
        if (!StructureElementGrammarRefIsSafeFileName(text)) {
            LOG_POS where = {(int64)position / 8, 0, 0, 0};
            if (mapper->logSource)
                LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "EGR", 2000, SEVERITY_ERROR,
                              "Grammar file name '%s' refused - it must stay inside the grammar folders",
                              text ? text : "");
            FAIL(RC_INVALID_PARAMETER);
        }
    }
    FAIL(RC_NOT_IMPLEMENTED);
}
