#include "structurewriter.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "array.h"
#include "element.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructref.h"
#include "mask.h"
#include "fileutil.h"
#include "giofile.h"
#include "giomem.h"
#include "grammarattributes.h"
#include "koexpeval.h"
#include "log.h"
#include "structurereader.h"
#include "scripts.h"
#include "trace.h"
#include "value.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/structurewriter";

namespace {

// The structures that a link names by identity: the start structure, the
// target of a structure reference or an offset, a building block and a base
// written as "extends". The reader finds a nested structure by its id alone,
// so a nested structure in the set is written with its id and the links to it
// use the id form also when ids are not written; and a derived copy of a
// nested structure in the set is written even where it equals its base's, or
// the link would name a structure the file does not hold.
using LinkedStructures = std::unordered_set<HSTRUCTURE>;

// The elements that a link of the grammar's own structures names: a repeat
// count, an offset's referenced size or the element it is relative to. Each is
// written with its id, and a copy of a base element among them is written
// where the reader would put it back itself. Links from structures outside the
// grammar (a script's structure not added yet, or taken out) count for
// nothing: the file does not hold them.
using ReferredElements = std::unordered_set<STRUCTURE_ELEMENT *>;

// What one write carries from element to element.
struct WriteState {
    bool writeIds = true;
    const LinkedStructures *linked = nullptr;
    const ReferredElements *referred = nullptr;
    // The ids written, by the model's unique id. Every read draws the model's
    // ids anew, so the file numbers them itself, in the order the writing
    // first names them: a grammar saved, read and saved again is written
    // the same, ids included.
    std::unordered_map<UNIQUE_ID, int32> ids;
    // Set while an element is written only to compare it with its base
    // element: no "id" of its own, links as the model's ids.
    bool scratch = false;
    // What a new structure of the grammar has, by attribute; shared by the
    // write and its scratch writes.
    struct Defaults {
        std::vector<std::string> structure;
    } *defaults = nullptr;
};

RC WrittenId(WriteState &state, UNIQUE_ID id, int32 *out)
{
    *out = (int32)id;
    if (id == 0 || state.scratch) return RC_SUCCESS;
    try {
        *out = state.ids.emplace(id, (int32)state.ids.size() + 1).first->second;
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// An id as "N", or with reference as "id:N". Without printf: a save writes
// one for nearly every element, and printf's parsing of the format cost more
// than the rest of the attribute.
RC WriteIdAttribute(HXMLWRITER writer, WriteState &state, const char *name, bool reference, UNIQUE_ID id)
{
    int32 written = 0;
    RC_CHECK(WrittenId(state, id, &written));
    char buffer[16] = "id:";
    char *const digits = reference ? buffer + 3 : buffer;
    *std::to_chars(digits, buffer + sizeof(buffer) - 1, written).ptr = '\0';
    RC_CHECK(XmlWriterWriteAttribute(writer, name, buffer));
    return RC_SUCCESS;
}

bool IsReferenced(STRUCTURE_ELEMENT *element, const ReferredElements &referred)
{
    return element && referred.count(element) > 0;
}

// Whether structure is the reader's stand-in for one the file referred to
// and never defined: it is not written, and references to it name it, so
// that a reading makes the same stand-in again, under the same name. One
// that an element refers to by id (an offset relative to it) or one without
// a name is written.
RC IsStandIn(HSTRUCTURE structure, const ReferredElements &referred, bool *out)
{
    *out = false;
    bool undefined = false;
    int32 elements = 0;
    RC_CHECK(StructureQueryUndefined(structure, &undefined));
    RC_CHECK(StructureQueryElementCount(structure, &elements));
    if (!undefined || elements > 0) return RC_SUCCESS;
    // Only a name reads back as the same stand-in.
    HSTRING name = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
    if (!name || StringIsEmpty(name)) return RC_SUCCESS;
    STRUCTURE_ELEMENT *own = nullptr;
    RC_CHECK(StructureQueryStructureElement(structure, &own));
    *out = !IsReferenced(own, referred);
    return RC_SUCCESS;
}

RC WriteStructureReference(HXMLWRITER writer, const char *name, HSTRUCTURE target, WriteState &state)
{
    if (!target) return RC_SUCCESS;
    bool topLevel = true, standIn = false;
    if (!state.writeIds) RC_CHECK(StructureQueryIsTopLevel(target, &topLevel));
    RC_CHECK(IsStandIn(target, *state.referred, &standIn));
    if (!standIn && (state.writeIds || !topLevel)) {
        UNIQUE_ID id = 0;
        RC_CHECK(StructureQueryUniqueId(target, &id));
        RC_CHECK(WriteIdAttribute(writer, state, name, true, id));
    } else {
        HSTRING targetName = nullptr;
        RC_CHECK(StructureQueryName(target, &targetName));
        RC_CHECK(XmlWriterWriteAttributeString(writer, name, targetName));
    }
    return RC_SUCCESS;
}

const char *TagOf(STRUCTURE_ELEMENT_TYPE kind)
{
    switch (kind) {
    case ELEMENT_BINARY: return "binary";
    case ELEMENT_CUSTOM: return "custom";
    case ELEMENT_GRAMMAR_REF: return "grammarref";
    case ELEMENT_NUMBER: return "number";
    case ELEMENT_OFFSET: return "offset";
    case ELEMENT_SCRIPT: return "scriptelement";
    case ELEMENT_STRING: return "string";
    case ELEMENT_STRUCTURE_REF: return "structref";
    default: return nullptr;
    }
}

// References to elements ("repeat", "referenced-size", "relative-to") exist
// only in the id form: their targets keep their ids also when ids are not
// written, or a file written without ids would lose the references.

// The text of each attribute of a new object; on a failure, none.
RC QueryAttributeTexts(void *object, const GRAMMAR_ATTRIBUTE *attributes, size_t count,
                       std::vector<std::string> *texts)
{
    RC rc = RC_SUCCESS;
    try {
        texts->resize(count);
        for (size_t i = 0; rc == RC_SUCCESS && i < count; i++)
            if (attributes[i].query) rc = attributes[i].query(object, &(*texts)[i]);
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
    }
    if (rc != RC_SUCCESS) texts->clear();
    return rc;
}

// An element's own setting is written whatever its value, with or without a
// base element: an element the reader makes holds none of its settings as
// its own until its tag names them, so one left out would follow a base
// element the element takes later. Hence no default text to compare with.
const std::string noDefault;

RC WriteCommonAttributes(HXMLWRITER writer, STRUCTURE_ELEMENT *element, WriteState &state)
{
    size_t attributeCount = 0;
    const GRAMMAR_ATTRIBUTE *attributes = GrammarElementAttributes(&attributeCount);
    for (size_t i = 0; i < attributeCount; i++) {
        const GRAMMAR_ATTRIBUTE &attribute = attributes[i];
        if (strcmp(attribute.name, "name") == 0) {
            HSTRING name = nullptr;
            RC_CHECK(StructureElementQueryName(element, &name));
            RC_CHECK(XmlWriterWriteAttributeString(writer, "name", name));
        } else if (strcmp(attribute.name, "id") == 0) {
            UNIQUE_ID id = 0;
            RC_CHECK(StructureElementQueryId(element, &id));
            const bool referenced = IsReferenced(element, *state.referred);
            if ((state.writeIds || referenced) && id != 0 && !state.scratch)
                RC_CHECK(WriteIdAttribute(writer, state, "id", false, id));
        } else {
            RC_CHECK(GrammarAttributeWrite(&attribute, element, writer, true, noDefault, false));
        }
    }
    return RC_SUCCESS;
}

RC WriteElementReference(HXMLWRITER writer, const char *name, STRUCTURE_ELEMENT *target, WriteState &state)
{
    if (!target) return RC_SUCCESS;
    UNIQUE_ID id = 0;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(target, &kind));
    HSTRUCTURE structure = nullptr;
    if (kind == ELEMENT_STRUCTURE) RC_CHECK(StructureElementStructureQueryStructure(target, &structure));
    if (structure)
        RC_CHECK(StructureQueryUniqueId(structure, &id));
    else
        RC_CHECK(StructureElementQueryId(target, &id));
    RC_CHECK(WriteIdAttribute(writer, state, name, true, id));
    return RC_SUCCESS;
}

RC WriteStructRefTarget(HXMLWRITER writer, STRUCTURE_ELEMENT *element, WriteState &state)
{
    HSTRUCTURE structure = nullptr;
    RC_CHECK(StructureElementStructureRefQueryReferencedStructure(element, &structure));
    if (!structure) return RC_SUCCESS;
    if (!state.writeIds) {
        // A reference without a target is read as one to the top-level
        // structure of the element's name.
        HSTRING target = nullptr, name = nullptr;
        RC_CHECK(StructureQueryName(structure, &target));
        RC_CHECK(StructureElementQueryName(element, &name));
        bool topLevel = false;
        RC_CHECK(StructureQueryIsTopLevel(structure, &topLevel));
        if (topLevel && target && name && StringCompare(target, name) == 0) return RC_SUCCESS;
    }
    RC_CHECK(WriteStructureReference(writer, "structure", structure, state));
    return RC_SUCCESS;
}

// The links of an element kind's table, which the writer resolves.
RC WriteKindLink(HXMLWRITER writer, STRUCTURE_ELEMENT *element, const char *name, WriteState &state)
{
    if (strcmp(name, "references") == 0) {
        HSTRUCTURE structure = nullptr;
        RC_CHECK(StructureElementOffsetQueryReferencedStructure(element, &structure));
        RC_CHECK(WriteStructureReference(writer, name, structure, state));
    } else if (strcmp(name, "referenced-size") == 0 || strcmp(name, "relative-to") == 0) {
        STRUCTURE_ELEMENT *target = nullptr;
        RC_CHECK(strcmp(name, "relative-to") == 0 ? StructureElementOffsetQueryRelativeToElement(element, &target)
                                                  : StructureElementOffsetQueryReferencedSizeElement(element, &target));
        RC_CHECK(WriteElementReference(writer, name, target, state));
    } else if (strcmp(name, "structure") == 0) {
        RC_CHECK(WriteStructRefTarget(writer, element, state));
    }
    return RC_SUCCESS;
}

// The attributes of the element's kind, or with children the child tags its
// table writes after the description (fixed values, masks, a script).
RC WriteKindAttributes(HXMLWRITER writer, STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, WriteState &state,
                       bool children)
{
    size_t count = 0;
    const GRAMMAR_ATTRIBUTE *attributes = GrammarElementKindAttributes(kind, &count);
    for (size_t i = 0; i < count; i++) {
        if (attributes[i].form == GRAMMAR_ATTRIBUTE_LINK) {
            if (!children) RC_CHECK(WriteKindLink(writer, element, attributes[i].name, state));
            continue;
        }
        RC_CHECK(GrammarAttributeWrite(&attributes[i], element, writer, true, noDefault, children));
    }
    return RC_SUCCESS;
}

// Whether an element's links are its base element's: an offset's
// relative-to and referenced-size elements in effect, and the base of a
// nested structure. The comparison of elements takes links of the same name
// as equal, but the mapper follows the very element linked, so a derived
// offset linked to its own structure's copies is no copy of its base; and a
// nested structure that extends another structure than its base element's
// is none either, also where the two hold the same elements.
RC HasBaseLinks(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *base, bool *same)
{
    *same = true;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    if (kind == ELEMENT_STRUCTURE) {
        HSTRUCTURE mine = nullptr, theirs = nullptr, extended = nullptr;
        RC_CHECK(StructureElementStructureQueryStructure(element, &mine));
        RC_CHECK(StructureElementStructureQueryStructure(base, &theirs));
        if (mine) RC_CHECK(StructureQueryParent(mine, &extended));
        *same = extended == theirs;
        return RC_SUCCESS;
    }
    if (kind != ELEMENT_OFFSET) return RC_SUCCESS;
    RC (*const queries[])(STRUCTURE_ELEMENT *, STRUCTURE_ELEMENT **) = {
        StructureElementOffsetQueryRelativeToElement, StructureElementOffsetQueryReferencedSizeElement};
    for (auto query : queries) {
        STRUCTURE_ELEMENT *mine = nullptr, *theirs = nullptr;
        RC_CHECK(query(element, &mine));
        RC_CHECK(query(base, &theirs));
        if (mine != theirs) *same = false;
    }
    return RC_SUCCESS;
}

RC WriteStructure(HSTRUCTURE structure, HXMLWRITER writer, WriteState &state);

// The element's tag with its attributes and children.
RC WriteElementTag(HXMLWRITER writer, STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, WriteState &state)
{
    const char *tag = TagOf(kind);
    if (!tag) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Element type '%d' not yet implemented", (int)kind);
        RC_CHECK(RC_NOT_IMPLEMENTED);
    }
    RC_CHECK(XmlWriterStartElement(writer, tag));
    RC_CHECK(WriteCommonAttributes(writer, element, state));
    RC_CHECK(WriteKindAttributes(writer, element, kind, state, false));
    // Over a base element, its texts are written only where they are the
    // element's own: the others follow the base element after a reading.
    STRUCTURE_ELEMENT *base = nullptr;
    bool ownDescription = true, ownScript = true;
    RC_CHECK(StructureElementQueryParent(element, &base));
    if (base) RC_CHECK(StructureElementQueryTextsOwn(element, nullptr, &ownDescription, &ownScript));
    HSTRING description = nullptr;
    if (ownDescription) RC_CHECK(StructureElementQueryDescription(element, &description));
    RC_CHECK(GrammarWriteDescription(writer, description));
    RC_CHECK(WriteKindAttributes(writer, element, kind, state, true));
    HSCRIPT script = nullptr;
    if (ownScript) RC_CHECK(StructureElementQueryScript(element, &script));
    if (script) {
        SCRIPT_ENGINE_TYPE language = (SCRIPT_ENGINE_TYPE)0;
        RC_CHECK(ScriptQueryLanguage(script, &language));
        if ((int)language != 0) RC_CHECK(ScriptWriteToXml(script, writer));
    }
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

// What write writes, as a text to compare: without ids of their own, and
// with links as the model's ids.
template <typename Write>
RC ScratchText(const WriteState &state, Write write, std::string *text)
{
    WriteState scratch;
    scratch.defaults = state.defaults;
    scratch.writeIds = state.writeIds;
    scratch.linked = state.linked;
    scratch.referred = state.referred;
    scratch.scratch = true;
    HGIO memory = nullptr;
    HXMLWRITER writer = nullptr;
    RC rc = GioCreateMemory(&memory);
    if (rc == RC_SUCCESS) rc = GioOpen(memory, GIO_OPEN_WRITE, nullptr);
    if (rc == RC_SUCCESS) rc = XmlWriterCreate(&writer);
    if (rc == RC_SUCCESS) rc = XmlWriterOpen(writer, memory, false);
    if (rc == RC_SUCCESS) rc = XmlWriterStartDocument(writer);
    if (rc == RC_SUCCESS) rc = write(writer, scratch);
    if (rc == RC_SUCCESS) rc = XmlWriterEndDocument(writer);
    if (writer) {
        RC closed = XmlWriterClose(writer);
        if (rc == RC_SUCCESS) rc = closed;
        if (XmlWriterDestroy(writer) != RC_SUCCESS) REPORT_DESTROY("scratch writer", "XmlWriterDestroy");
    }
    DYNAMIC_ARRAY *bytes = nullptr;
    if (rc == RC_SUCCESS) rc = GioQueryMemoryArray(memory, &bytes);
    if (rc == RC_SUCCESS) {
        try {
            text->assign(bytes && bytes->data ? (const char *)bytes->data : "", bytes ? bytes->count : 0);
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
    }
    if (memory && GioDestroy(memory) != RC_SUCCESS) REPORT_DESTROY("scratch memory", "GioDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}


// Whether an element holds nothing of its own that it writes: then it means
// what its base element means, without writing either. Most copies of base
// elements are such; where the answer is no, the texts decide.
RC HoldsNothingOwn(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *base, STRUCTURE_ELEMENT_TYPE kind, bool *nothing)
{
    *nothing = false;
    bool derived = false;
    RC_CHECK(StructureElementQuerySettingsInherited(element, true, &derived));
    if (!derived) return RC_SUCCESS;
    // Settings without a query of their own: the same in effect as the base's.
    bool flag = false, baseFlag = false;
    RC_CHECK(StructureElementQueryUnused(element, &flag));
    RC_CHECK(StructureElementQueryUnused(base, &baseFlag));
    if (flag != baseFlag) return RC_SUCCESS;
    RC_CHECK(StructureElementQueryDisabled(element, &flag));
    RC_CHECK(StructureElementQueryDisabled(base, &baseFlag));
    if (flag != baseFlag) return RC_SUCCESS;
    HSTRING text = nullptr, baseText = nullptr;
    RC_CHECK(StructureElementQueryDescription(element, &text));
    RC_CHECK(StructureElementQueryDescription(base, &baseText));
    if (text != baseText) return RC_SUCCESS;
    HSCRIPT own = nullptr, baseOwn = nullptr;
    RC_CHECK(StructureElementQueryScript(element, &own));
    RC_CHECK(StructureElementQueryScript(base, &baseOwn));
    if (own != baseOwn) return RC_SUCCESS;
    switch (kind) {
    case ELEMENT_NUMBER: {
        int32 count = 0, baseCount = 0;
        RC_CHECK(StructureElementNumberQueryMaskCount(element, &count));
        RC_CHECK(StructureElementNumberQueryMaskCount(base, &baseCount));
        if (count != baseCount) return RC_SUCCESS;
        HMASK first = nullptr, baseFirst = nullptr;
        if (count > 0) {
            RC_CHECK(StructureElementNumberQueryMaskByIndex(element, 0, &first));
            RC_CHECK(StructureElementNumberQueryMaskByIndex(base, 0, &baseFirst));
        }
        if (first != baseFirst) return RC_SUCCESS;
        break;
    }
    case ELEMENT_OFFSET: {
        HSTRUCTURE target = nullptr, baseTarget = nullptr;
        RC_CHECK(StructureElementOffsetQueryReferencedStructure(element, &target));
        RC_CHECK(StructureElementOffsetQueryReferencedStructure(base, &baseTarget));
        if (target != baseTarget) return RC_SUCCESS;
        break;
    }
    case ELEMENT_STRUCTURE_REF: {
        HSTRUCTURE target = nullptr, baseTarget = nullptr;
        RC_CHECK(StructureElementStructureRefQueryReferencedStructure(element, &target));
        RC_CHECK(StructureElementStructureRefQueryReferencedStructure(base, &baseTarget));
        if (target != baseTarget) return RC_SUCCESS;
        break;
    }
    case ELEMENT_CUSTOM: {
        // A script of its own, also the base element's script again.
        bool scriptDerived = true;
        RC_CHECK(StructureElementCustomQueryScriptDerived(element, &scriptDerived));
        if (!scriptDerived) return RC_SUCCESS;
        break;
    }
    case ELEMENT_GRAMMAR_REF: {
        RC (*const queries[])(STRUCTURE_ELEMENT *, HSTRING *) = {StructureElementGrammarRefQueryFileName,
                                                                StructureElementGrammarRefQueryUTI,
                                                                StructureElementGrammarRefQueryFileExtension};
        for (auto query : queries) {
            RC_CHECK(query(element, &text));
            RC_CHECK(query(base, &baseText));
            if (text != baseText) return RC_SUCCESS;
        }
        break;
    }
    default:
        break;
    }
    *nothing = true;
    return RC_SUCCESS;
}

// Whether an element means what its base element means: it holds nothing of
// its own and links what its base element links. An element that holds a
// setting of its own is written with it, also where the value equals its base
// element's, so that a later change of the base element leaves it as it is.
RC MeansItsBase(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *base, STRUCTURE_ELEMENT_TYPE kind, bool *same)
{
    *same = false;
    STRUCTURE_ELEMENT_TYPE baseKind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(base, &baseKind));
    if (baseKind != kind) return RC_SUCCESS;
    bool baseLinks = true;
    RC_CHECK(HasBaseLinks(element, base, &baseLinks));
    if (!baseLinks) return RC_SUCCESS;
    RC_CHECK(HoldsNothingOwn(element, base, kind, same));
    return RC_SUCCESS;
}

// Whether a nested structure that overrides its base element's is written as
// its name alone: the reader then makes it again from its base as it is.
RC WritesItsNameAlone(HSTRUCTURE structure, const WriteState &state, bool *alone)
{
    *alone = false;
    HSTRING name = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
    if (!name) return RC_SUCCESS;
    std::string text, bare;
    auto write = [structure](HXMLWRITER writer, WriteState &scratch) {
        return WriteStructure(structure, writer, scratch);
    };
    RC_CHECK(ScratchText(state, write, &text));
    const char *nameText = StringGetUTF8String(name);
    RC_CHECK(ScratchText(
        state,
        [nameText](HXMLWRITER writer, WriteState &) {
            RC_CHECK(XmlWriterStartElement(writer, "structure"));
            RC_CHECK(XmlWriterWriteAttribute(writer, "name", nameText ? nameText : ""));
            RC_CHECK(XmlWriterEndElement(writer));
            return RC_SUCCESS;
        },
        &bare));
    *alone = text == bare;
    return RC_SUCCESS;
}

// An element equal to its base element is left out only where the reader puts
// the copy back: in place, among the leading elements that stand where their
// base elements stand. Where such a copy has to be written (out of place, or
// referred to), it is written as what it holds of its own, its name and
// links, so that it reads back as a copy that takes every setting from its
// base element, also from a base later in the file.
RC WriteElement(HXMLWRITER writer, STRUCTURE_ELEMENT *element, bool inPlace, WriteState &state)
{
    HSTRING comment = nullptr;
    RC_CHECK(StructureElementQueryComment(element, &comment));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    HSTRUCTURE structure = nullptr;
    if (kind == ELEMENT_STRUCTURE) RC_CHECK(StructureElementStructureQueryStructure(element, &structure));
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    const bool referenced = IsReferenced(element, *state.referred);
    bool copy = false;
    if (base && kind == ELEMENT_STRUCTURE) {
        if (inPlace && structure && !state.linked->count(structure) && !referenced) {
            bool baseLinks = true, alone = false;
            RC_CHECK(HasBaseLinks(element, base, &baseLinks));
            if (baseLinks) RC_CHECK(WritesItsNameAlone(structure, state, &alone));
            if (alone) return RC_SUCCESS;
        }
    } else if (base) {
        RC_CHECK(MeansItsBase(element, base, kind, &copy));
        if (copy && inPlace && !referenced) return RC_SUCCESS;
    }
    bool ownComment = true;
    if (base) RC_CHECK(StructureElementQueryTextsOwn(element, &ownComment, nullptr, nullptr));
    if (comment && ownComment) RC_CHECK(XmlWriterWriteComment(writer, comment));
    if (kind == ELEMENT_STRUCTURE) {
        if (structure) RC_CHECK(WriteStructure(structure, writer, state));
        return RC_SUCCESS;
    }
    RC_CHECK(WriteElementTag(writer, element, kind, state));
    return RC_SUCCESS;
}

// The texts a new structure of the grammar has for each attribute: what a
// structure that inherits nothing leaves out. A new structure holds none of
// its settings as its own, and neither does one read from a tag without the
// attribute; a structure's own setting is written whatever its value, so that
// it stays its own when the structure takes a base later: such an
// attribute's text is one no setting's text equals (a NUL, which no text of a
// C string holds). Worked out once per grammar.
RC QueryDefaults(HSTRUCTURE structure, const GRAMMAR_ATTRIBUTE *attributes, size_t count,
                 std::vector<std::string> *defaults)
{
    if (!defaults->empty()) return RC_SUCCESS;
    HGRAMMAR grammar = nullptr;
    RC_CHECK(StructureQueryGrammar(structure, &grammar));
    HSTRUCTURE scratch = nullptr;
    RC_CHECK(StructureCreate(&scratch, grammar, "Grammar writer defaults", nullptr));
    RC rc = QueryAttributeTexts(scratch, attributes, count, defaults);
    for (size_t i = 0; rc == RC_SUCCESS && i < defaults->size(); i++) {
        bool own = true;
        if (attributes[i].own) rc = attributes[i].own(scratch, &own);
        if (rc == RC_SUCCESS && !own) (*defaults)[i].assign(1, '\0');
    }
    if (StructureDestroy(scratch, nullptr) != RC_SUCCESS) REPORT_DESTROY("scratch", "StructureDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

// Whether base is the one the reader gives a nested structure without
// "extends": the structure of the element of the same name in the base of the
// enclosing structure.
RC IsImplicitBase(HSTRUCTURE structure, HSTRUCTURE base, bool *implicit)
{
    *implicit = false;
    HSTRUCTURE enclosing = nullptr, enclosingBase = nullptr;
    RC_CHECK(StructureQueryEnclosingStructure(structure, &enclosing));
    if (enclosing) RC_CHECK(StructureQueryParent(enclosing, &enclosingBase));
    if (!enclosingBase) return RC_SUCCESS;
    HSTRING name = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
    if (!name) return RC_SUCCESS;
    STRUCTURE_ELEMENT *namesake = nullptr;
    bool found = false;
    RC_CHECK(StructureQueryElementByName(enclosingBase, name, &namesake, &found));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (found && namesake) RC_CHECK(StructureElementQueryType(namesake, &kind));
    if (kind != ELEMENT_STRUCTURE) return RC_SUCCESS;
    HSTRUCTURE inner = nullptr;
    RC_CHECK(StructureElementStructureQueryStructure(namesake, &inner));
    *implicit = inner == base;
    return RC_SUCCESS;
}

RC AddLink(LinkedStructures *linked, HSTRUCTURE target)
{
    if (!target) return RC_SUCCESS;
    try {
        linked->insert(target);
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// The element a link names, kept as referred to; a base element that a copy
// stands for is none.
RC AddReferred(ReferredElements *referred, const GRAMMAR_LINK *link)
{
    if (!link->element || link->kind == GRAMMAR_REFERENCE_DERIVED) return RC_SUCCESS;
    try {
        referred->insert(link->element);
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC CollectReferredElements(HGRAMMAR grammar, ReferredElements *referred)
{
    RC rc = GrammarForEachLink(
        grammar,
        [](void *userData, const GRAMMAR_LINK *link) {
            return AddReferred(static_cast<ReferredElements *>(userData), link);
        },
        referred);
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC CollectGrammarLinks(HGRAMMAR grammar, LinkedStructures *linked, ReferredElements *referred)
{
    HSTRUCTURE start = nullptr;
    RC_CHECK(GrammarQueryStartNode(grammar, &start));
    RC_CHECK(AddLink(linked, start));
    struct Sets {
        LinkedStructures *linked;
        ReferredElements *referred;
    } sets = {linked, referred};
    RC rc = GrammarForEachLink(
        grammar,
        [](void *userData, const GRAMMAR_LINK *link) {
            Sets *sets = static_cast<Sets *>(userData);
            RC_CHECK(AddReferred(sets->referred, link));
            if (!link->structure) return RC_SUCCESS;
            if (link->kind == GRAMMAR_REFERENCE_DERIVED) {
                // A nested structure's base: a link unless the reader infers it.
                HSTRUCTURE derived = nullptr;
                bool implicit = false;
                RC_CHECK(StructureElementStructureQueryStructure(link->from, &derived));
                if (derived) RC_CHECK(IsImplicitBase(derived, link->structure, &implicit));
                if (implicit) return RC_SUCCESS;
            }
            return AddLink(sets->linked, link->structure);
        },
        &sets);
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC WriteStructure(HSTRUCTURE structure, HXMLWRITER writer, WriteState &state)
{
    HSTRING text = nullptr;
    RC_CHECK(StructureQueryComment(structure, &text));
    if (text) RC_CHECK(XmlWriterWriteComment(writer, text));
    RC_CHECK(XmlWriterStartElement(writer, "structure"));
    RC_CHECK(StructureQueryName(structure, &text));
    if (text) RC_CHECK(XmlWriterWriteAttributeString(writer, "name", text));
    UNIQUE_ID id = 0;
    RC_CHECK(StructureQueryUniqueId(structure, &id));
    STRUCTURE_ELEMENT *own = nullptr;
    RC_CHECK(StructureQueryStructureElement(structure, &own));
    bool referenced = IsReferenced(own, *state.referred), topLevel = false;
    RC_CHECK(StructureQueryIsTopLevel(structure, &topLevel));
    if (!topLevel && state.linked->count(structure)) referenced = true;
    if ((state.writeIds || referenced) && id != 0 && !state.scratch)
        RC_CHECK(WriteIdAttribute(writer, state, "id", false, id));
    HSTRUCTURE base = nullptr;
    RC_CHECK(StructureQueryParent(structure, &base));
    size_t attributeCount = 0;
    const GRAMMAR_ATTRIBUTE *attributes = GrammarStructureAttributes(&attributeCount);
    RC_CHECK(QueryDefaults(structure, attributes, attributeCount, &state.defaults->structure));
    for (size_t i = 0; i < attributeCount; i++) {
        const GRAMMAR_ATTRIBUTE &attribute = attributes[i];
        if (strcmp(attribute.name, "repeat") == 0) {
            STRUCTURE_ELEMENT *repeat = nullptr;
            RC_CHECK(StructureQueryRepeatCountElement(structure, &repeat));
            if (repeat) {
                UNIQUE_ID repeatId = 0;
                RC_CHECK(StructureElementQueryId(repeat, &repeatId));
                RC_CHECK(WriteIdAttribute(writer, state, "repeat", true, repeatId));
            }
        } else if (strcmp(attribute.name, "extends") == 0) {
            // A nested structure's base is written when the reader would not
            // find it itself.
            bool implicitBase = true;
            if (base && !topLevel) RC_CHECK(IsImplicitBase(structure, base, &implicitBase));
            if (base && (topLevel || !implicitBase)) RC_CHECK(WriteStructureReference(writer, "extends", base, state));
        } else if (strcmp(attribute.name, "consists-of") == 0) {
            HSTRUCTURE block = nullptr;
            RC_CHECK(StructureQueryBuildingBlock(structure, &block));
            RC_CHECK(WriteStructureReference(writer, "consists-of", block, state));
        } else {
            bool inherits = false;
            RC_CHECK(GrammarStructureAttributeInherits(&attribute, structure, &inherits));
            RC_CHECK(GrammarAttributeWrite(&attribute, structure, writer, inherits, state.defaults->structure[i], false));
        }
    }
    text = nullptr;
    RC_CHECK(StructureQueryDescription(structure, &text));
    RC_CHECK(GrammarWriteDescription(writer, text));
    int32 count = 0, baseCount = 0;
    RC_CHECK(StructureQueryElementCount(structure, &count));
    HSTRUCTURE baseStructure = nullptr;
    RC_CHECK(StructureQueryParent(structure, &baseStructure));
    if (baseStructure) RC_CHECK(StructureQueryElementCount(baseStructure, &baseCount));
    bool inPlace = true;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        RC_CHECK(StructureQueryElementByIndex(structure, i, &element));
        if (inPlace) {
            STRUCTURE_ELEMENT *baseElement = nullptr;
            HSTRING name = nullptr, baseName = nullptr;
            if (i < baseCount) RC_CHECK(StructureQueryElementByIndex(baseStructure, i, &baseElement));
            if (baseElement) RC_CHECK(StructureElementQueryName(baseElement, &baseName));
            RC_CHECK(StructureElementQueryName(element, &name));
            inPlace = baseName && StringCompare(name, baseName) == 0;
        }
        RC_CHECK(WriteElement(writer, element, inPlace, state));
    }
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

}  // namespace

RC GrammarWriteStructure(HSTRUCTURE structure, HXMLWRITER writer, bool writeIds)
{
    if (!structure || !writer) RC_CHECK(RC_INVALID_PARAMETER);
    HGRAMMAR grammar = nullptr;
    RC_CHECK(StructureQueryGrammar(structure, &grammar));
    LinkedStructures linked;
    ReferredElements referred;
    WriteState state;
    WriteState::Defaults defaults;
    state.defaults = &defaults;
    state.writeIds = writeIds;
    state.linked = &linked;
    state.referred = &referred;
    if (grammar) RC_CHECK(CollectGrammarLinks(grammar, &linked, &referred));
    RC_CHECK(WriteStructure(structure, writer, state));
    return RC_SUCCESS;
}

// The texts of the grammar's tag that are written where set; the check of a
// save compares each.
struct GrammarHeaderText {
    const char *name;
    RC (*query)(HGRAMMAR, HSTRING *);
};
const GrammarHeaderText GrammarHeaderTexts[] = {{"author", GrammarQueryAuthor},
                                                {"email", GrammarQueryEmail},
                                                {"fileextension", GrammarQueryFileExtension},
                                                {"uti", GrammarQueryUTI}};

static RC WriteGrammar(HGRAMMAR grammar, HXMLWRITER writer, bool writeIds)
{
    LinkedStructures linked;
    ReferredElements referred;
    WriteState state;
    WriteState::Defaults defaults;
    state.defaults = &defaults;
    state.writeIds = writeIds;
    state.linked = &linked;
    state.referred = &referred;
    RC_CHECK(CollectGrammarLinks(grammar, &linked, &referred));
    RC_CHECK(XmlWriterStartElement(writer, "grammar"));
    HSTRING text = nullptr;
    RC_CHECK(GrammarQueryName(grammar, &text));
    // The file requires a name: a grammar without one is written with an
    // empty one, which reads back as none.
    if (text) RC_CHECK(XmlWriterWriteAttributeString(writer, "name", text));
    else RC_CHECK(XmlWriterWriteAttribute(writer, "name", ""));
    HSTRUCTURE start = nullptr;
    RC_CHECK(GrammarQueryStartNode(grammar, &start));
    RC_CHECK(WriteStructureReference(writer, "start", start, state));
    for (const GrammarHeaderText &entry : GrammarHeaderTexts) {
        text = nullptr;
        RC_CHECK(entry.query(grammar, &text));
        if (text) RC_CHECK(XmlWriterWriteAttributeString(writer, entry.name, text));
    }
    bool complete = false;
    RC_CHECK(GrammarQueryComplete(grammar, &complete));
    if (complete) RC_CHECK(XmlWriterWriteAttribute(writer, "complete", "yes"));
    text = nullptr;
    RC_CHECK(GrammarQueryDescription(grammar, &text));
    RC_CHECK(GrammarWriteDescription(writer, text));

    DYNAMIC_ARRAY scripts;
    RC_CHECK(GrammarQueryAllScripts(grammar, &scripts));
    RC rc = RC_SUCCESS;
    if (scripts.count > 0) {
        rc = XmlWriterStartElement(writer, "scripts");
        for (uint64 i = 0; rc == RC_SUCCESS && i < scripts.count; i++)
            rc = ScriptWriteToXml(((HSCRIPT *)scripts.data)[i], writer);
        if (rc == RC_SUCCESS) rc = XmlWriterEndElement(writer);
    }
    DynamicArrayRelease(&scripts);
    RC_CHECK(rc);
    int32 count = 0;
    RC_CHECK(GrammarQueryNodeCount(grammar, &count));
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE structure = nullptr;
        RC_CHECK(GrammarQueryNodeByIndex(grammar, i, &structure));
        // A stand-in stays undefined, so that the saved copy maps as the
        // grammar does, skipping what refers to it.
        bool standIn = false;
        RC_CHECK(IsStandIn(structure, referred, &standIn));
        if (standIn) continue;
        RC_CHECK(WriteStructure(structure, writer, state));
    }
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

RC GrammarWriteToGio(HGRAMMAR grammar, const char *version, HGIO output, bool writeIds, bool closeOutput)
{
    if (!output) RC_CHECK(RC_INVALID_PARAMETER);
    HXMLWRITER writer = nullptr;
    RC_CHECK(XmlWriterCreate(&writer));
    RC rc = XmlWriterOpen(writer, output, closeOutput);
    if (rc == RC_SUCCESS) rc = XmlWriterStartDocument(writer);
    if (rc == RC_SUCCESS) rc = XmlWriterStartElement(writer, "rero");
    if (rc == RC_SUCCESS && version) rc = XmlWriterWriteAttribute(writer, "version", version);
    if (rc == RC_SUCCESS && grammar) rc = WriteGrammar(grammar, writer, writeIds);
    if (rc == RC_SUCCESS) rc = XmlWriterEndElement(writer);
    if (rc == RC_SUCCESS) rc = XmlWriterEndDocument(writer);
    // Closing flushes: its failure is the write's failure too.
    RC closed = XmlWriterClose(writer);
    if (rc == RC_SUCCESS) rc = closed;
    if (XmlWriterDestroy(writer) != RC_SUCCESS) REPORT_DESTROY("writer", "XmlWriterDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- the check of a save

namespace {

std::string TextOf(HSTRING text)
{
    const char *chars = text ? StringGetUTF8String(text) : nullptr;
    return chars ? chars : "";
}

// Whether two texts read the same, as TextOf gives them.
bool SameText(HSTRING one, HSTRING other)
{
    const char *first = one ? StringGetUTF8String(one) : nullptr;
    const char *second = other ? StringGetUTF8String(other) : nullptr;
    return strcmp(first ? first : "", second ? second : "") == 0;
}

std::string ElementSubject(HSTRING name) { return "its element '" + TextOf(name) + "'"; }

// A structure as a user finds it: its name after those of the structures
// enclosing it ("D/N").
std::string StructurePath(HSTRUCTURE structure)
{
    std::string path;
    for (int depth = 0; structure && depth <= STRUCTURE_MAX_INHERITANCE_DEPTH * 2; depth++) {
        bool topLevel = true;
        HSTRING name = nullptr;
        if (StructureQueryName(structure, &name) != RC_SUCCESS ||
            StructureQueryIsTopLevel(structure, &topLevel) != RC_SUCCESS)
            break;
        const std::string text = name && !StringIsEmpty(name) ? TextOf(name) : "(unnamed)";
        path = path.empty() ? text : text + "/" + path;
        if (topLevel || StructureQueryEnclosingStructure(structure, &structure) != RC_SUCCESS) break;
    }
    return path;
}

// The structure an element belongs to, or the structure an element of the
// structure kind stands for.
HSTRUCTURE OwnerOf(STRUCTURE_ELEMENT *element)
{
    HSTRUCTURE structure = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (!element || StructureElementQueryType(element, &kind) != RC_SUCCESS) return nullptr;
    if (kind == ELEMENT_STRUCTURE && StructureElementStructureQueryStructure(element, &structure) == RC_SUCCESS &&
        structure)
        return structure;
    if (StructureElementQueryEnclosingStructure(element, &structure) != RC_SUCCESS) return nullptr;
    return structure;
}

const char *LinkName(GRAMMAR_REFERENCE_KIND kind)
{
    switch (kind) {
    case GRAMMAR_REFERENCE_STRUCTURE: return "structure";
    case GRAMMAR_REFERENCE_EXTENDS: return "extends";
    case GRAMMAR_REFERENCE_CONSISTS_OF: return "consists-of";
    case GRAMMAR_REFERENCE_REPEAT: return "repeat";
    case GRAMMAR_REFERENCE_OFFSET_TARGET: return "references";
    case GRAMMAR_REFERENCE_OFFSET_SIZE: return "referenced-size";
    case GRAMMAR_REFERENCE_OFFSET_RELATIVE: return "relative-to";
    case GRAMMAR_REFERENCE_DERIVED: return "base";
    }
    return "link";
}

// One link, its ends as pointers.
struct LinkEnds {
    const void *from, *structure, *element;
    int kind;
    bool operator<(const LinkEnds &other) const
    {
        if (from != other.from) return from < other.from;
        if (kind != other.kind) return kind < other.kind;
        if (structure != other.structure) return structure < other.structure;
        return element < other.element;
    }
    bool operator==(const LinkEnds &other) const
    {
        return from == other.from && kind == other.kind && structure == other.structure && element == other.element;
    }
};

// What a script's queries answer for a structure or an element, property by
// property, in words: a name that is none differs from an empty one, a value
// shows its type besides its text, a length its text as set.
struct ScriptView {
    std::vector<std::pair<const char *, std::string>> shown;

    RC Add(const char *property, std::string text)
    {
        try {
            shown.emplace_back(property, std::move(text));
        } catch (const std::bad_alloc &) {
            RC_CHECK(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    RC Add(const char *property, const char *text) { return Add(property, std::string(text ? text : "none")); }
    RC AddName(const char *property, HSTRING text)
    {
        return Add(property, text ? "'" + TextOf(text) + "'" : std::string("none"));
    }
    RC AddFlag(const char *property, bool flag) { return Add(property, flag ? "yes" : "no"); }
    RC AddNumber(const char *property, int64 number) { return Add(property, std::to_string(number)); }
    // A length as a script's getLength gives it: its text, else its number; and its unit.
    RC AddLength(const char *property, int64 number, HSTRING text, LENGTH_UNIT unit)
    {
        return Add(property, (text ? "'" + TextOf(text) + "'" : std::to_string(number)) +
                                 (unit == LENGTH_UNIT_BITS ? " bits" : " bytes"));
    }
    RC AddValue(const char *property, HVALUE value)
    {
        std::string text;
        RC_CHECK(ValueWords(value, &text));
        return Add(property, std::move(text));
    }

    static RC ValueWords(HVALUE value, std::string *text)
    {
        static const char *const types[] = {"a value without type", "bytes",         "a truth value",
                                            "an unsigned number",   "a signed number", "a float",
                                            "a text",               "a colour",        "a colour"};
        VALUE_TYPE type = VALUE_NONE;
        HSTRING name = nullptr, converted = nullptr;
        if (value) RC_CHECK(ValueQueryType(value, &type));
        if (value) RC_CHECK(ValueQueryName(value, &name));
        RC rc = value ? StringCreate(&converted, nullptr) : RC_SUCCESS;
        const bool shown = converted && ValueConvertToStringExactly(value, converted, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS;
        try {
            if (!value)
                *text = "none";
            else if (rc == RC_SUCCESS)
                *text = std::string((unsigned)type < sizeof types / sizeof *types ? types[type] : "a value") + " " +
                        (shown ? TextOf(converted) : std::string("?")) + (name ? " named '" + TextOf(name) + "'" : "");
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
        if (converted && StringDestroy(converted) != RC_SUCCESS) REPORT_DESTROY("value text", "StringDestroy");
        RC_CHECK(rc);
        return RC_SUCCESS;
    }

    RC Structure(HSTRUCTURE structure)
    {
        HSTRING name = nullptr, text = nullptr;
        int64 number = 0;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        uint64 alignment = 0;
        bool disabled = false;
        const char *encoding = nullptr;
        SIGNED_TYPE signedness = (SIGNED_TYPE)0;
        ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
        RC_CHECK(StructureQueryName(structure, &name));
        RC_CHECK(AddName("name", name));
        RC_CHECK(StructureQueryLength(structure, &number, &text, nullptr, &unit));
        RC_CHECK(AddLength("length", number, text, unit));
        RC_CHECK(StructureQueryRepeatMin(structure, &number, &text, nullptr));
        RC_CHECK(AddLength("minimum repeat count", number, text, LENGTH_UNIT_BYTES));
        RC_CHECK(StructureQueryRepeatMax(structure, &number, &text, nullptr));
        RC_CHECK(AddLength("maximum repeat count", number, text, LENGTH_UNIT_BYTES));
        RC_CHECK(StructureQueryAlignment(structure, &alignment));
        RC_CHECK(AddNumber("alignment", (int64)alignment));
        RC_CHECK(StructureQueryDisabled(structure, &disabled));
        RC_CHECK(AddFlag("disabled", disabled));
        RC_CHECK(StructureQueryDefaultEncoding(structure, &encoding));
        RC_CHECK(Add("default encoding", encoding));
        RC_CHECK(StructureQueryDefaultSigned(structure, &signedness));
        RC_CHECK(AddFlag("default signedness signed", signedness == SIGNED_TYPE_SIGNED));
        RC_CHECK(StructureQueryDefaultEndianness(structure, &endianness));
        RC_CHECK(AddNumber("default endianness", endianness));
        return RC_SUCCESS;
    }

    RC FixedValues(STRUCTURE_ELEMENT *element)
    {
        int32 count = 0;
        RC_CHECK(StructureElementQueryFixedValueCount(element, &count));
        RC_CHECK(AddNumber("count of fixed values", count));
        for (int32 i = 0; i < count; i++) {
            HVALUE value = nullptr;
            RC_CHECK(StructureElementQueryFixedValueByIndex(element, i, &value));
            RC_CHECK(AddValue("fixed value", value));
        }
        return RC_SUCCESS;
    }

    RC Masks(STRUCTURE_ELEMENT *element)
    {
        int32 count = 0;
        RC_CHECK(StructureElementNumberQueryMaskCount(element, &count));
        RC_CHECK(AddNumber("count of masks", count));
        for (int32 i = 0; i < count; i++) {
            HMASK mask = nullptr;
            HSTRING name = nullptr;
            uint64 bits = 0;
            int32 values = 0;
            RC_CHECK(StructureElementNumberQueryMaskByIndex(element, i, &mask));
            RC_CHECK(MaskQueryName(mask, &name));
            RC_CHECK(MaskQueryValue(mask, &bits));
            RC_CHECK(AddName("mask", name));
            RC_CHECK(AddNumber("mask's bits", (int64)bits));
            // A mask's fixed values, which no script queries, are compared
            // as the file writes them (their text).
            RC_CHECK(MaskQueryFixedValueCount(mask, &values));
            RC_CHECK(AddNumber("count of the mask's fixed values", values));
        }
        return RC_SUCCESS;
    }

    RC Element(STRUCTURE_ELEMENT *element)
    {
        HSTRING name = nullptr, text = nullptr;
        int64 number = 0;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        bool flag = false;
        HVALUE value = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        RC_CHECK(StructureElementQueryType(element, &kind));
        RC_CHECK(StructureElementQueryName(element, &name));
        RC_CHECK(AddName("name", name));
        RC_CHECK(StructureElementQueryLength(element, &number, &text, &unit));
        RC_CHECK(AddLength("length", number, text, unit));
        RC_CHECK(StructureElementQueryRepeatMin(element, &number, &text, nullptr));
        RC_CHECK(AddLength("minimum repeat count", number, text, LENGTH_UNIT_BYTES));
        RC_CHECK(StructureElementQueryRepeatMax(element, &number, &text, nullptr));
        RC_CHECK(AddLength("maximum repeat count", number, text, LENGTH_UNIT_BYTES));
        RC_CHECK(StructureElementQueryDisabled(element, &flag));
        RC_CHECK(AddFlag("disabled", flag));
        RC_CHECK(StructureElementQueryMustMatch(element, &flag));
        RC_CHECK(AddFlag("must match", flag));
        RC_CHECK(StructureElementQueryMinValue(element, &value));
        RC_CHECK(AddValue("minimum", value));
        RC_CHECK(StructureElementQueryMaxValue(element, &value));
        RC_CHECK(AddValue("maximum", value));
        RC_CHECK(FixedValues(element));
        if (kind == ELEMENT_NUMBER) {
            SIGNED_TYPE signedness = (SIGNED_TYPE)0;
            NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
            NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
            ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
            RC_CHECK(StructureElementNumberQuerySigned(element, &signedness));
            RC_CHECK(AddFlag("signedness signed", signedness == SIGNED_TYPE_SIGNED));
            // None set anywhere: an integer shown in decimal, as the classes answer.
            RC_CHECK(StructureElementNumberQueryType(element, &type));
            RC_CHECK(AddNumber("number type", type ? type : NUMBER_INTEGER));
            RC_CHECK(StructureElementNumberQueryDisplay(element, &display));
            RC_CHECK(AddNumber("display", display ? display : NUMBER_DISPLAY_DECIMAL));
            RC_CHECK(StructureElementNumberQueryEndianess(element, &endianness));
            RC_CHECK(AddNumber("endianness", endianness));
            RC_CHECK(Masks(element));
        } else if (kind == ELEMENT_STRING) {
            const char *encoding = nullptr;
            STRING_LENGTH_TYPE type = (STRING_LENGTH_TYPE)0;
            uint64 bytes = 0;
            RC_CHECK(StructureElementStringQueryEncoding(element, &encoding));
            RC_CHECK(Add("encoding", encoding));
            RC_CHECK(StructureElementStringQueryType(element, &type));
            RC_CHECK(AddNumber("length type", type));
            RC_CHECK(StructureElementStringQueryBytesPerChar(element, &bytes));
            RC_CHECK(AddNumber("bytes per character", (int64)bytes));
        }
        return RC_SUCCESS;
    }
};

// The grammar held and the grammar its writing reads back as, compared
// structure by structure: the first difference found, with the structure it
// is in.
class SaveComparison
{
public:
    std::string difference;
    HSTRUCTURE where = nullptr;

    RC Grammars(HGRAMMAR held, HGRAMMAR read)
    {
        try {
            RC_CHECK(CompareHeader(held, read));
            if (difference.empty()) RC_CHECK(CompareNodes(held, read));
            if (difference.empty()) RC_CHECK(CompareLinks(held, read));
        } catch (const std::bad_alloc &) {
            RC_CHECK(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }

private:
    // Each structure and element held, with its counterpart read back, in
    // the order compared; sorted by the held one before the first lookup.
    std::vector<std::pair<const void *, const void *>> pairs_;
    bool pairsSorted_ = false;

    void AddPair(const void *held, const void *read)
    {
        pairs_.emplace_back(held, read);
        pairsSorted_ = false;
    }

    void Differ(HSTRUCTURE structure, const std::string &what)
    {
        if (!difference.empty()) return;
        where = structure;
        difference = what;
    }

    RC CompareNodes(HGRAMMAR held, HGRAMMAR read)
    {
        // Stand-ins are not written: a reading makes them again where the
        // file names them, paired by name.
        std::vector<HSTRUCTURE> heldNodes, readNodes, heldStandIns;
        for (HGRAMMAR grammar : {held, read}) {
            int32 count = 0;
            ReferredElements referred;
            RC_CHECK(CollectReferredElements(grammar, &referred));
            RC_CHECK(GrammarQueryNodeCount(grammar, &count));
            for (int32 i = 0; i < count; i++) {
                HSTRUCTURE structure = nullptr;
                bool standIn = false;
                RC_CHECK(GrammarQueryNodeByIndex(grammar, i, &structure));
                RC_CHECK(IsStandIn(structure, referred, &standIn));
                if (!standIn) (grammar == held ? heldNodes : readNodes).push_back(structure);
                else if (grammar == held) heldStandIns.push_back(structure);
            }
        }
        for (size_t i = 0; i < heldNodes.size() && difference.empty(); i++) {
            if (i >= readNodes.size()) {
                Differ(heldNodes[i], "the saved file does not hold it");
                break;
            }
            RC_CHECK(CompareStructures(heldNodes[i], readNodes[i]));
        }
        if (difference.empty() && readNodes.size() > heldNodes.size())
            Differ(readNodes[heldNodes.size()], "the saved file holds it besides the grammar's structures");
        for (HSTRUCTURE standIn : heldStandIns) {
            HSTRING name = nullptr;
            HSTRUCTURE counterpart = nullptr;
            bool found = false;
            RC_CHECK(StructureQueryName(standIn, &name));
            RC_CHECK(GrammarQueryNodeByName(read, name, &counterpart, &found));
            if (found && counterpart) RC_CHECK(Pair(standIn, counterpart));
        }
        HSTRUCTURE heldStart = nullptr, readStart = nullptr;
        RC_CHECK(GrammarQueryStartNode(held, &heldStart));
        RC_CHECK(GrammarQueryStartNode(read, &readStart));
        if (difference.empty() && Counterpart(heldStart) != readStart)
            Differ(heldStart ? heldStart : readStart, "the start structure reads back otherwise");
        return RC_SUCCESS;
    }

    RC Pair(HSTRUCTURE held, HSTRUCTURE read)
    {
        AddPair(held, read);
        STRUCTURE_ELEMENT *heldOwn = nullptr, *readOwn = nullptr;
        RC_CHECK(StructureQueryStructureElement(held, &heldOwn));
        RC_CHECK(StructureQueryStructureElement(read, &readOwn));
        if (heldOwn && readOwn) AddPair(heldOwn, readOwn);
        return RC_SUCCESS;
    }

    // The counterpart paired last with held; &pairs_ where there is none.
    const void *Counterpart(const void *held)
    {
        if (!held) return nullptr;
        if (!pairsSorted_) {
            std::stable_sort(pairs_.begin(), pairs_.end(),
                             [](const auto &one, const auto &other) { return one.first < other.first; });
            pairsSorted_ = true;
        }
        auto after = std::upper_bound(pairs_.begin(), pairs_.end(), held,
                                      [](const void *key, const auto &pair) { return key < pair.first; });
        if (after == pairs_.begin() || (after - 1)->first != held) return &pairs_;
        return (after - 1)->second;
    }

    // The settings of a table, every one the writer writes: each in effect,
    // and where the held object inherits it (inherits(attribute)), whether it
    // is its own. subject says whose settings they are, in words; called only
    // on a difference.
    template <typename Inherits, typename Subject>
    RC CompareSettings(void *held, void *read, const GRAMMAR_ATTRIBUTE *attributes, size_t count,
                       HSTRUCTURE structure, Inherits inherits, Subject subject)
    {
        std::string heldText, readText;
        for (size_t i = 0; i < count && difference.empty(); i++) {
            const GRAMMAR_ATTRIBUTE &attribute = attributes[i];
            if (!attribute.query) continue;
            RC_CHECK(attribute.query(held, &heldText));
            RC_CHECK(attribute.query(read, &readText));
            if (heldText != readText) {
                Differ(structure, subject() + "'" + attribute.name + "' reads back as \"" + readText +
                                      "\" instead of \"" + heldText + "\"");
                break;
            }
            bool inherited = false;
            RC_CHECK(inherits(attribute, &inherited));
            if (!inherited || !attribute.own) continue;
            bool heldOwn = false, readOwn = false;
            RC_CHECK(attribute.own(held, &heldOwn));
            RC_CHECK(attribute.own(read, &readOwn));
            if (heldOwn != readOwn)
                Differ(structure, subject() + "'" + attribute.name + "' reads back as " +
                                      (readOwn ? "its own instead of inherited" : "inherited instead of its own"));
        }
        return RC_SUCCESS;
    }

    // What a script's queries answer, held and read back: the first property
    // that reads back otherwise. subject() starts the words naming it.
    template <typename Subject>
    void CompareViews(HSTRUCTURE structure, const ScriptView &held, const ScriptView &read, Subject subject)
    {
        for (size_t i = 0; i < held.shown.size() && difference.empty(); i++) {
            const std::string &readText = i < read.shown.size() ? read.shown[i].second : std::string("nothing");
            if (i < read.shown.size() && held.shown[i].first == read.shown[i].first && held.shown[i].second == readText)
                continue;
            Differ(structure, subject() + held.shown[i].first + " reads back otherwise: " + readText + " instead of " +
                                  held.shown[i].second);
        }
    }

    // A text of the held object and of its counterpart; what() names the
    // text in words, called only on a difference.
    template <typename Object, typename What>
    RC CompareText(Object held, Object read, RC (*query)(Object, HSTRING *), HSTRUCTURE structure, What what)
    {
        HSTRING heldText = nullptr, readText = nullptr;
        RC_CHECK(query(held, &heldText));
        RC_CHECK(query(read, &readText));
        if (!SameText(heldText, readText))
            Differ(structure, what() + " reads back as \"" + TextOf(readText) + "\" instead of \"" +
                                  TextOf(heldText) + "\"");
        return RC_SUCCESS;
    }

    static auto Words(const char *text)
    {
        return [text] { return std::string(text); };
    }

    // The element's own script, where the writer writes it.
    static RC ElementScriptText(STRUCTURE_ELEMENT *element, std::string *text)
    {
        HSCRIPT script = nullptr;
        SCRIPT_ENGINE_TYPE language = (SCRIPT_ENGINE_TYPE)0;
        RC_CHECK(StructureElementQueryScript(element, &script));
        if (script) RC_CHECK(ScriptQueryLanguage(script, &language));
        RC_CHECK(GrammarScriptText((int)language != 0 ? script : nullptr, text));
        return RC_SUCCESS;
    }

    // The grammar's tag, description and scripts.
    RC CompareHeader(HGRAMMAR held, HGRAMMAR read)
    {
        RC_CHECK(CompareText(held, read, GrammarQueryName, nullptr, Words("its name")));
        for (const GrammarHeaderText &entry : GrammarHeaderTexts)
            if (difference.empty())
                RC_CHECK(CompareText(held, read, entry.query, nullptr,
                                     [&entry] { return std::string("its ") + entry.name; }));
        if (difference.empty())
            RC_CHECK(CompareText(held, read, GrammarQueryDescription, nullptr, Words("its description")));
        bool heldComplete = false, readComplete = false;
        RC_CHECK(GrammarQueryComplete(held, &heldComplete));
        RC_CHECK(GrammarQueryComplete(read, &readComplete));
        if (heldComplete != readComplete) Differ(nullptr, "whether it is complete reads back otherwise");
        if (!difference.empty()) return RC_SUCCESS;
        DYNAMIC_ARRAY heldScripts = {}, readScripts = {};
        RC rc = GrammarQueryAllScripts(held, &heldScripts);
        if (rc == RC_SUCCESS) rc = GrammarQueryAllScripts(read, &readScripts);
        if (rc == RC_SUCCESS && heldScripts.count != readScripts.count)
            Differ(nullptr, "its scripts read back otherwise");
        for (uint64 i = 0; rc == RC_SUCCESS && difference.empty() && i < heldScripts.count; i++) {
            std::string heldText, readText;
            HSCRIPT heldScript = ((HSCRIPT *)heldScripts.data)[i], readScript = ((HSCRIPT *)readScripts.data)[i];
            rc = GrammarScriptText(heldScript, &heldText);
            if (rc == RC_SUCCESS) rc = GrammarScriptText(readScript, &readText);
            if (rc == RC_SUCCESS && heldText != readText) {
                HSTRING name = nullptr;
                if (ScriptQueryName(heldScript, &name) != RC_SUCCESS) name = nullptr;
                Differ(nullptr, "its script '" + TextOf(name) + "' reads back otherwise");
            }
        }
        DynamicArrayRelease(&heldScripts);
        DynamicArrayRelease(&readScripts);
        RC_CHECK(rc);
        return RC_SUCCESS;
    }

    RC CompareStructures(HSTRUCTURE held, HSTRUCTURE read)
    {
        RC_CHECK(Pair(held, read));
        HSTRING heldName = nullptr, readName = nullptr;
        RC_CHECK(StructureQueryName(held, &heldName));
        RC_CHECK(StructureQueryName(read, &readName));
        if (!SameText(heldName, readName)) {
            Differ(held, "its name reads back as \"" + TextOf(readName) + "\"");
            return RC_SUCCESS;
        }
        size_t count = 0;
        const GRAMMAR_ATTRIBUTE *attributes = GrammarStructureAttributes(&count);
        RC_CHECK(CompareSettings(
            held, read, attributes, count, held,
            [held](const GRAMMAR_ATTRIBUTE &attribute, bool *inherits) {
                return GrammarStructureAttributeInherits(&attribute, held, inherits);
            },
            [] { return std::string("its setting "); }));
        if (difference.empty()) {
            ScriptView heldView, readView;
            RC_CHECK(heldView.Structure(held));
            RC_CHECK(readView.Structure(read));
            CompareViews(held, heldView, readView, [] { return std::string("its "); });
        }
        if (difference.empty()) RC_CHECK(CompareText(held, read, StructureQueryComment, held, Words("its comment")));
        if (difference.empty())
            RC_CHECK(CompareText(held, read, StructureQueryDescription, held, Words("its description")));
        int32 heldCount = 0, readCount = 0;
        RC_CHECK(StructureQueryElementCount(held, &heldCount));
        RC_CHECK(StructureQueryElementCount(read, &readCount));
        for (int32 i = 0; i < heldCount && difference.empty(); i++) {
            STRUCTURE_ELEMENT *heldElement = nullptr, *readElement = nullptr;
            RC_CHECK(StructureQueryElementByIndex(held, i, &heldElement));
            HSTRING name = nullptr;
            RC_CHECK(StructureElementQueryName(heldElement, &name));
            if (i >= readCount) {
                Differ(held, ElementSubject(name) + " is not in the saved file");
                break;
            }
            RC_CHECK(StructureQueryElementByIndex(read, i, &readElement));
            RC_CHECK(CompareElements(held, heldElement, readElement, name));
        }
        if (difference.empty() && readCount > heldCount) {
            STRUCTURE_ELEMENT *extra = nullptr;
            HSTRING name = nullptr;
            RC_CHECK(StructureQueryElementByIndex(read, heldCount, &extra));
            RC_CHECK(StructureElementQueryName(extra, &name));
            Differ(held, "the saved file gives it an element '" + TextOf(name) + "' it does not hold");
        }
        return RC_SUCCESS;
    }

    // name: the held element's, for the words of a difference.
    RC CompareElements(HSTRUCTURE structure, STRUCTURE_ELEMENT *held, STRUCTURE_ELEMENT *read, HSTRING name)
    {
        AddPair(held, read);
        STRUCTURE_ELEMENT_TYPE heldKind = ELEMENT_NONE, readKind = ELEMENT_NONE;
        RC_CHECK(StructureElementQueryType(held, &heldKind));
        RC_CHECK(StructureElementQueryType(read, &readKind));
        if (heldKind != readKind) {
            Differ(structure, ElementSubject(name) + " reads back as another kind of element");
            return RC_SUCCESS;
        }
        if (heldKind == ELEMENT_STRUCTURE) {
            HSTRUCTURE heldNested = nullptr, readNested = nullptr;
            RC_CHECK(StructureElementStructureQueryStructure(held, &heldNested));
            RC_CHECK(StructureElementStructureQueryStructure(read, &readNested));
            if (!heldNested || !readNested) {
                if (heldNested != readNested) Differ(structure, ElementSubject(name) + " reads back otherwise");
                return RC_SUCCESS;
            }
            RC_CHECK(CompareStructures(heldNested, readNested));
            return RC_SUCCESS;
        }
        HSTRING heldName = nullptr, readName = nullptr;
        RC_CHECK(StructureElementQueryName(held, &heldName));
        RC_CHECK(StructureElementQueryName(read, &readName));
        if (!SameText(heldName, readName)) {
            Differ(structure, ElementSubject(name) + " reads back as '" + TextOf(readName) + "'");
            return RC_SUCCESS;
        }
        const auto settingOf = [name] { return ElementSubject(name) + "'s setting "; };
        STRUCTURE_ELEMENT *base = nullptr;
        RC_CHECK(StructureElementQueryParent(held, &base));
        const auto inherits = [base](const GRAMMAR_ATTRIBUTE &attribute, bool *inherited) {
            *inherited = base != nullptr || attribute.fromEnclosing;
            return RC_SUCCESS;
        };
        size_t count = 0;
        const GRAMMAR_ATTRIBUTE *attributes = GrammarElementAttributes(&count);
        RC_CHECK(CompareSettings(held, read, attributes, count, structure, inherits, settingOf));
        attributes = GrammarElementKindAttributes(heldKind, &count);
        if (difference.empty()) RC_CHECK(CompareSettings(held, read, attributes, count, structure, inherits, settingOf));
        if (difference.empty()) {
            ScriptView heldView, readView;
            RC_CHECK(heldView.Element(held));
            RC_CHECK(readView.Element(read));
            CompareViews(structure, heldView, readView, [name] { return ElementSubject(name) + "'s "; });
        }
        if (difference.empty())
            RC_CHECK(CompareText(held, read, StructureElementQueryDescription, structure,
                                 [name] { return ElementSubject(name) + "'s description"; }));
        if (difference.empty())
            RC_CHECK(CompareText(held, read, StructureElementQueryComment, structure,
                                 [name] { return ElementSubject(name) + "'s comment"; }));
        // Texts of the base element's stay the base element's.
        if (difference.empty() && base) {
            bool heldOwn[3] = {}, readOwn[3] = {};
            RC_CHECK(StructureElementQueryTextsOwn(held, &heldOwn[0], &heldOwn[1], &heldOwn[2]));
            RC_CHECK(StructureElementQueryTextsOwn(read, &readOwn[0], &readOwn[1], &readOwn[2]));
            static const char *const texts[] = {"comment", "description", "script"};
            for (int i = 0; i < 3 && difference.empty(); i++)
                if (heldOwn[i] != readOwn[i])
                    Differ(structure, ElementSubject(name) + "'s " + texts[i] +
                                          (heldOwn[i] ? " reads back as its base element's" : " reads back as its own"));
        }
        if (!difference.empty()) return RC_SUCCESS;
        std::string heldScript, readScript;
        RC_CHECK(ElementScriptText(held, &heldScript));
        RC_CHECK(ElementScriptText(read, &readScript));
        if (heldScript != readScript) Differ(structure, ElementSubject(name) + "'s script reads back otherwise");
        return RC_SUCCESS;
    }

    static RC Links(HGRAMMAR grammar, std::vector<std::pair<LinkEnds, GRAMMAR_LINK>> *links)
    {
        RC rc = GrammarForEachLink(
            grammar,
            [](void *userData, const GRAMMAR_LINK *link) {
                try {
                    static_cast<std::vector<std::pair<LinkEnds, GRAMMAR_LINK>> *>(userData)->push_back(
                        {LinkEnds{link->from, link->structure, link->element, (int)link->kind}, *link});
                } catch (const std::bad_alloc &) {
                    RC_CHECK(RC_OUT_OF_MEMORY);
                }
                return RC_SUCCESS;
            },
            links);
        RC_CHECK(rc);
        return RC_SUCCESS;
    }

    // Every link held has its counterpart read back, and no other is read.
    RC CompareLinks(HGRAMMAR held, HGRAMMAR read)
    {
        std::vector<std::pair<LinkEnds, GRAMMAR_LINK>> heldLinks, readLinks;
        RC_CHECK(Links(held, &heldLinks));
        RC_CHECK(Links(read, &readLinks));
        std::vector<LinkEnds> readEnds;
        readEnds.reserve(readLinks.size());
        for (const auto &link : readLinks) readEnds.push_back(link.first);
        std::sort(readEnds.begin(), readEnds.end());
        std::vector<LinkEnds> mapped;
        mapped.reserve(heldLinks.size());
        for (const auto &link : heldLinks) {
            const LinkEnds ends{Counterpart(link.first.from), Counterpart(link.first.structure),
                                Counterpart(link.first.element), link.first.kind};
            if (!std::binary_search(readEnds.begin(), readEnds.end(), ends)) {
                Differ(OwnerOf(link.second.from), std::string("its link \"") + LinkName(link.second.kind) +
                                                      "\" reads back otherwise");
                return RC_SUCCESS;
            }
            mapped.push_back(ends);
        }
        if (mapped.size() == readEnds.size()) return RC_SUCCESS;
        std::sort(mapped.begin(), mapped.end());
        for (const auto &link : readLinks)
            if (!std::binary_search(mapped.begin(), mapped.end(), link.first)) {
                Differ(OwnerOf(link.second.from), std::string("the saved file gives it a link \"") +
                                                      LinkName(link.second.kind) + "\" it does not hold");
                return RC_SUCCESS;
            }
        return RC_SUCCESS;
    }
};

// The structure whose tag holds offset in a writing of the writer: the
// innermost "structure" tag open there, as a path of names.
std::string StructureAtOffset(const std::string &text, size_t offset)
{
    std::vector<std::string> open;
    size_t at = 0;
    while (at < text.size() && at < offset) {
        size_t next = text.find('<', at);
        if (next == std::string::npos || next >= offset) break;
        if (text.compare(next, 4, "<!--") == 0) {
            size_t end = text.find("-->", next + 4);
            at = end == std::string::npos ? text.size() : end + 3;
        } else if (text.compare(next, 9, "<![CDATA[") == 0) {
            size_t end = text.find("]]>", next + 9);
            at = end == std::string::npos ? text.size() : end + 3;
        } else if (text.compare(next, 12, "</structure>") == 0) {
            if (!open.empty()) open.pop_back();
            at = next + 12;
        } else {
            // A tag; its attribute values are quoted and may hold '>'.
            size_t end = next + 1;
            char quote = 0;
            for (; end < text.size(); end++) {
                if (quote) {
                    if (text[end] == quote) quote = 0;
                } else if (text[end] == '"' || text[end] == '\'') {
                    quote = text[end];
                } else if (text[end] == '>') {
                    break;
                }
            }
            const std::string tag = text.substr(next, end - next);
            at = end + 1;
            if (tag.compare(0, 10, "<structure") != 0 || (tag.size() > 10 && !isspace((unsigned char)tag[10])))
                continue;
            std::string name = "(unnamed)";
            size_t attribute = tag.find(" name=");
            if (attribute != std::string::npos && attribute + 7 < tag.size()) {
                const char q = tag[attribute + 6];
                size_t close = tag.find(q, attribute + 7);
                if (close != std::string::npos) name = tag.substr(attribute + 7, close - attribute - 7);
            }
            if (tag.empty() || tag.back() != '/') open.push_back(name);
        }
    }
    std::string path;
    for (const std::string &name : open) path += (path.empty() ? "" : "/") + name;
    return path;
}

size_t OffsetOfLine(const std::string &text, int64 line)
{
    size_t offset = 0;
    for (int64 current = 1; current < line; current++) {
        offset = text.find('\n', offset);
        if (offset == std::string::npos) return text.size();
        offset++;
    }
    return offset;
}

RC WriteToText(HGRAMMAR grammar, const char *version, bool writeIds, std::string *text)
{
    HGIO memory = nullptr;
    DYNAMIC_ARRAY *bytes = nullptr;
    RC rc = GioCreateMemory(&memory);
    if (rc == RC_SUCCESS) rc = GioOpen(memory, GIO_OPEN_WRITE, nullptr);
    if (rc == RC_SUCCESS) rc = GrammarWriteToGio(grammar, version, memory, writeIds, false);
    if (rc == RC_SUCCESS) rc = GioQueryMemoryArray(memory, &bytes);
    try {
        if (rc == RC_SUCCESS && bytes && bytes->data) text->assign((const char *)bytes->data, bytes->count);
        else if (rc == RC_SUCCESS) text->clear();
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
    }
    if (memory && GioDestroy(memory) != RC_SUCCESS) REPORT_DESTROY("memory", "GioDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

// Reads text into scratch as an open of the file would; *error receives the
// reader's first message where the read fails.
RC ReadBack(HGRAMMAR scratch, const std::string &text, HSTRING fileName, bool *read, std::string *error)
{
    *read = false;
    HLOG log = nullptr;
    HGIO memory = nullptr;
    RC rc = LogCreate(&log);
    if (rc == RC_SUCCESS) rc = LogKeepFirstError(log);
    if (rc == RC_SUCCESS) rc = GioCreateMemory(&memory);
    if (rc == RC_SUCCESS) rc = GioAppendMemoryData(memory, text.data(), text.size());
    if (rc == RC_SUCCESS) rc = GioOpen(memory, GIO_OPEN_READ, nullptr);
    if (rc == RC_SUCCESS) {
        RC readRc = GrammarReadFromGio(scratch, nullptr, memory, log);
        if (readRc == RC_OUT_OF_MEMORY) rc = readRc;
        *read = readRc == RC_SUCCESS;
        // The reader resolves nothing through the file's name (references to
        // other grammars are followed when they map), so a read from memory
        // is what an open of the file gives.
        if (*read && fileName) rc = GrammarSetFileName(scratch, fileName);
        if (!*read) {
            HSTRING message = nullptr;
            LOG_POS position = {};
            if (LogQueryFirstError(log, &message, &position) == RC_SUCCESS && message) {
                try {
                    *error = TextOf(message);
                    if (position.value1 > 0) {
                        const std::string where = StructureAtOffset(text, OffsetOfLine(text, position.value1));
                        if (!where.empty()) *error = "'" + where + "': " + *error;
                    }
                } catch (const std::bad_alloc &) {
                    rc = RC_OUT_OF_MEMORY;
                }
                StringDestroy(message);
            }
        }
    }
    if (memory && GioDestroy(memory) != RC_SUCCESS) REPORT_DESTROY("memory", "GioDestroy");
    if (log && LogDestroy(log) != RC_SUCCESS) REPORT_DESTROY("log", "LogDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

}  // namespace

RC GrammarCompareForSave(HGRAMMAR held, HGRAMMAR read, std::string *difference)
{
    if (!held || !read || !difference) RC_CHECK(RC_INVALID_PARAMETER);
    difference->clear();
    SaveComparison comparison;
    RC_CHECK(comparison.Grammars(held, read));
    if (comparison.difference.empty()) return RC_SUCCESS;
    try {
        *difference = comparison.where ? "Structure '" + StructurePath(comparison.where) +
                                             "' would not read back as it is: " + comparison.difference
                                       : "The grammar would not read back as it is: " + comparison.difference;
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC GrammarWriteChecked(HGRAMMAR grammar, const char *version, bool writeIds, HSTRING fileName, std::string *written,
                       std::string *reason)
{
    if (!grammar || !written || !reason) RC_CHECK(RC_INVALID_PARAMETER);
    reason->clear();
    RC_CHECK(WriteToText(grammar, version, writeIds, written));
    // The scratch grammar takes the manager's schema, and its IDs, but is not
    // registered: no lookup of another thread finds it, and its strings need
    // no lock.
    HGRAMMARMGR manager = nullptr;
    RC_CHECK(GrammarQueryGrammarManager(grammar, &manager));
    HGRAMMAR scratch = nullptr;
    RC_CHECK(GrammarCreate(&scratch, manager, GRAMMAR_FLAG_NO_LOCKS, "Save check"));
    RC rc = manager ? GrammarManagerUnregisterGrammar(manager, nullptr, scratch) : RC_SUCCESS;
    bool read = false;
    std::string error;
    if (rc == RC_SUCCESS) rc = ReadBack(scratch, *written, fileName, &read, &error);
    try {
        if (rc == RC_SUCCESS && !read) {
            *reason = error.empty() ? "The saved grammar could not be read back"
                                    : "The saved grammar could not be read back: " + error;
        } else if (rc == RC_SUCCESS) {
            rc = GrammarCompareForSave(grammar, scratch, reason);
        }
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
    }
    if (GrammarDestroy(scratch, nullptr) != RC_SUCCESS) REPORT_DESTROY("scratch", "GrammarDestroy");
    RC_CHECK(rc);
    if (!reason->empty()) {
        HLOGSRC source = nullptr;
        if (GrammarQueryLogSrc(grammar, &source) == RC_SUCCESS && source)
            LogSrcMessage(source, LOG_FLAG_HIGHLIGHT, nullptr, "SWR", 2000, SEVERITY_ERROR, "Grammar not saved: %s",
                          reason->c_str());
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Grammar not saved: %s", reason->c_str());
        written->clear();
        RC_CHECK(RC_GRAMMAR_STRUCTURE);
    }
    return RC_SUCCESS;
}

RC GrammarWriteToFile(HGRAMMAR grammar, const char *version, HSTRING fileName, bool writeIds, std::string *reason)
{
    if (reason) reason->clear();
    if (!fileName) RC_CHECK(RC_INVALID_PARAMETER);
    const char *target = nullptr;
    RC_CHECK(StringQueryUTF8String(fileName, &target));
    if (!target) RC_CHECK(RC_INVALID_PARAMETER);
    // Checked before the file is touched: a writing that would read back
    // otherwise leaves the old file as it was.
    std::string written, why;
    if (grammar)
        RC_CHECK(GrammarWriteChecked(grammar, version, writeIds, fileName, &written, reason ? reason : &why));
    else
        RC_CHECK(WriteToText(nullptr, version, writeIds, &written));
    // Written beside the target and renamed over it only after a clean
    // close: a grammar saved over itself on a full disk keeps its old text.
    FILE_REPLACEMENT replacement;
    RC_CHECK(FileReplaceBegin(&replacement, target));
    HGIO output = nullptr;
    RC rc = GioCreateFile(&output);
    if (rc == RC_SUCCESS) rc = GioFileSetStream(output, replacement.stream);
    if (rc == RC_SUCCESS) rc = GioWrite(output, written.data(), written.size());
    if (rc == RC_SUCCESS) rc = GioClose(output);
    if (output && GioDestroy(output) != RC_SUCCESS) REPORT_DESTROY("output", "GioDestroy");
    if (rc == RC_SUCCESS)
        rc = FileReplaceCommit(&replacement);
    else
        FileReplaceCancel(&replacement);
    RC_CHECK(rc);
    if (grammar) RC_CHECK(GrammarSetFileName(grammar, fileName));
    return RC_SUCCESS;
}
