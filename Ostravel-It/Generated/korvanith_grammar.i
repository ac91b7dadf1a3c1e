// Grammars, structures, elements and (Python) their iterators.

%{
// Query of an engine string that the object hands out without a reference.
#define KOR_TEXT_QUERY(label, call)                    \
    do {                                               \
        HSTRING text_ = nullptr;                       \
        if (KorCheck(label, call(&text_))) return nullptr; \
        return KorText(text_);                         \
    } while (0)
// Setter taking a temporary engine string of a text.
#define KOR_TEXT_SET(label, call)                      \
    do {                                               \
        KorTempString text_;                           \
        if (!text_.make(text)) return;                 \
        KorCheck(label, call(text_.string));           \
    } while (0)

// Kind-specific methods refuse elements of another kind (RC 12): their
// settings live in a record of their own kind.
static bool KorWrongKind(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, const char *label)
{
    STRUCTURE_ELEMENT_TYPE type = ELEMENT_NONE;
    if (KorCheck("StructureElementQueryType", StructureElementQueryType(element, &type))) return true;
    return type != kind && KorCheck(label, RC_INVALID_CONTEXT);
}

static const char KOR_OWNER[] = "SWIG";
%}

typedef struct GrammarManager {} GrammarManager;
typedef struct Grammar {} Grammar;
typedef struct Structure {} Structure;
typedef struct Element {} Element;
KOR_DUMMY(GrammarManager)
KOR_DUMMY(Grammar)
KOR_DUMMY(Structure)
KOR_DUMMY(Element)

KOR_BORROWS(Grammar, getRootNode)
KOR_BORROWS(Grammar, getStructureByName)
KOR_BORROWS(Grammar, getStructureByIndex)
KOR_BORROWS(Structure, getGrammar)
KOR_BORROWS(Structure, getElementByIndex)
KOR_BORROWS(Structure, getElementByName)
KOR_BORROWS(Element, getEnclosingStructure)
KOR_BORROWS(Element, getMinValue)
KOR_BORROWS(Element, getMaxValue)
KOR_BORROWS(Element, getParent)
KOR_BORROWS(Element, getStructure)

%extend GrammarManager {
    GrammarManager()
    {
        HGRAMMARMGR manager = nullptr;
        if (KorCheck("GrammarManagerCreate", GrammarManagerCreate(&manager))) return nullptr;
        return KOR_OBJECT(GrammarManager, manager);
    }
    ~GrammarManager() { KorCheck("GrammarManagerDestroy", GrammarManagerDestroy(KOR_HANDLE(HGRAMMARMGR, $self))); }
}

%extend Grammar {
    Grammar(GrammarManager *pGrammarManager)
    {
        HGRAMMAR grammar = nullptr;
        if (KorCheck("GrammarCreate", GrammarCreate(&grammar, KOR_HANDLE(HGRAMMARMGR, pGrammarManager), 0, KOR_OWNER)))
            return nullptr;
        return KOR_OBJECT(Grammar, grammar);
    }
    ~Grammar() { KorCheck("GrammarDestroy", GrammarDestroy(KOR_HANDLE(HGRAMMAR, $self), nullptr)); }
#define KOR_GRAMMAR_TEXT(Query) [&](HSTRING *out) { return Query(KOR_HANDLE(HGRAMMAR, $self), out); }
#define KOR_GRAMMAR_SET(Set) [&](HSTRING string) { return Set(KOR_HANDLE(HGRAMMAR, $self), string); }
    const char *getDescription() { KOR_TEXT_QUERY("GrammarQueryDescription", KOR_GRAMMAR_TEXT(GrammarQueryDescription)); }
    void setDescription(const char *text) { KOR_TEXT_SET("GrammarSetDescription", KOR_GRAMMAR_SET(GrammarSetDescription)); }
    void addStructure(Structure *structure)
    {
        KorCheck("GrammarAddNode", GrammarAddNode(KOR_HANDLE(HGRAMMAR, $self), KOR_HANDLE(HSTRUCTURE, structure)));
    }
    void insertStructureAtIndex(Structure *structure, int index)
    {
        KorCheck("GrammarInsertNodeAtIndex",
                 GrammarInsertNodeAtIndex(KOR_HANDLE(HGRAMMAR, $self), KOR_HANDLE(HSTRUCTURE, structure), index));
    }
    void deleteStructureAtIndex(int index)
    {
        KorCheck("GrammarDeleteNodeAtIndex", GrammarDeleteNodeAtIndex(KOR_HANDLE(HGRAMMAR, $self), index));
    }
    Structure *getRootNode()
    {
        HSTRUCTURE root = nullptr;
        if (KorCheck("GrammarQueryRootNode", GrammarQueryRootNode(KOR_HANDLE(HGRAMMAR, $self), &root))) return nullptr;
        return KOR_OBJECT(Structure, root);
    }
    void setStartStructure(Structure *startStructure)
    {
        KorCheck("GrammarSetStartNode",
                 GrammarSetStartNode(KOR_HANDLE(HGRAMMAR, $self), KOR_HANDLE(HSTRUCTURE, startStructure)));
    }
    Structure *getStructureByName(const char *pszName)
    {
        KorTempString name;
        if (!name.make(pszName)) return nullptr;
        HSTRUCTURE structure = nullptr;
        bool found = false;
        if (KorCheck("GrammarQueryNodeByName",
                     GrammarQueryNodeByName(KOR_HANDLE(HGRAMMAR, $self), name.string, &structure, &found)))
            return nullptr;
        return found ? KOR_OBJECT(Structure, structure) : nullptr;
    }
    Structure *getStructureByIndex(int index)
    {
        HSTRUCTURE structure = nullptr;
        if (KorCheck("GrammarQueryNodeByIndex", GrammarQueryNodeByIndex(KOR_HANDLE(HGRAMMAR, $self), index, &structure)))
            return nullptr;
        return KOR_OBJECT(Structure, structure);
    }
    int getStructureCount()
    {
        int32 count = 0;
        if (KorCheck("GrammarQueryNodeCount", GrammarQueryNodeCount(KOR_HANDLE(HGRAMMAR, $self), &count))) return 0;
        return count;
    }
    void setName(const char *text) { KOR_TEXT_SET("GrammarSetName", KOR_GRAMMAR_SET(GrammarSetName)); }
    const char *getName() { KOR_TEXT_QUERY("GrammarQueryName", KOR_GRAMMAR_TEXT(GrammarQueryName)); }
    void setUTI(const char *text) { KOR_TEXT_SET("GrammarSetUTI", KOR_GRAMMAR_SET(GrammarSetUTI)); }
    const char *getUTI() { KOR_TEXT_QUERY("GrammarQueryUTI", KOR_GRAMMAR_TEXT(GrammarQueryUTI)); }
    void setFileExtension(const char *text)
    {
        KOR_TEXT_SET("GrammarSetFileExtension", KOR_GRAMMAR_SET(GrammarSetFileExtension));
    }
    const char *getFileExtension()
    {
        KOR_TEXT_QUERY("GrammarQueryFileExtension", KOR_GRAMMAR_TEXT(GrammarQueryFileExtension));
    }
    void readFromFile(const char *pszFile)
    {
        KorTempString name;
        if (!name.make(pszFile)) return;
        char version[GRAMMAR_VERSION_BUFFER_SIZE] = {0};
        KorCheck("GrammarReadFromFile", GrammarReadFromFile(KOR_HANDLE(HGRAMMAR, $self), version, name.string, nullptr, false));
    }
    void writeToFile(const char *pszFile)
    {
        KorTempString name;
        if (!name.make(pszFile)) return;
        KorCheck("GrammarWriteToFile", GrammarWriteToFile(KOR_HANDLE(HGRAMMAR, $self), "1.12", name.string, true));
    }
#undef KOR_GRAMMAR_TEXT
#undef KOR_GRAMMAR_SET
}

%extend Structure {
    Structure(Grammar *pGrammar)
    {
        HSTRUCTURE structure = nullptr;
        if (KorCheck("StructureCreate", StructureCreate(&structure, KOR_HANDLE(HGRAMMAR, pGrammar), KOR_OWNER, nullptr)))
            return nullptr;
        return KOR_OBJECT(Structure, structure);
    }
    ~Structure() { KorCheck("StructureDestroy", StructureDestroy(KOR_HANDLE(HSTRUCTURE, $self), nullptr)); }
#define KOR_S KOR_HANDLE(HSTRUCTURE, $self)
    void addFloatingStructure(Structure *pStructure)
    {
        KorCheck("StructureAddFloatingStructure", StructureAddFloatingStructure(KOR_S, KOR_HANDLE(HSTRUCTURE, pStructure)));
    }
    Grammar *getGrammar()
    {
        HGRAMMAR grammar = nullptr;
        if (KorCheck("StructureQueryGrammar", StructureQueryGrammar(KOR_S, &grammar))) return nullptr;
        return KOR_OBJECT(Grammar, grammar);
    }
    void setAlignment(int iAlignment)
    {
        KorCheck("StructureSetAlignment", StructureSetAlignment(KOR_S, (uint64)(int64)iAlignment));
    }
    int getAlignment()
    {
        uint64 alignment = 0;
        if (KorCheck("StructureQueryAlignment", StructureQueryAlignment(KOR_S, &alignment))) return 0;
        return (int)alignment;
    }
    const char *getDescription()
    {
        KOR_TEXT_QUERY("StructureQueryDescription", [&](HSTRING *out) { return StructureQueryDescription(KOR_S, out); });
    }
    const char *getName()
    {
        KOR_TEXT_QUERY("StructureQueryName", [&](HSTRING *out) { return StructureQueryName(KOR_S, out); });
    }
    void setName(const char *text)
    {
        KOR_TEXT_SET("StructureSetName", [&](HSTRING string) { return StructureSetName(KOR_S, string); });
    }
    bool getDisabled()
    {
        bool disabled = false;
        if (KorCheck("StructureQueryDisabled", StructureQueryDisabled(KOR_S, &disabled))) return false;
        return disabled;
    }
    void setDisabled(bool fbDisabled) { KorCheck("StructureSetDisabled", StructureSetDisabled(KOR_S, fbDisabled)); }
    void setLength(const char *text, LENGTH_UNIT eLengthUnit)
    {
        KOR_TEXT_SET("StructureSetLength",
                     [&](HSTRING string) { return StructureSetLength(KOR_S, 0, string, eLengthUnit); });
    }
    void setRepeatMin(const char *text)
    {
        KOR_TEXT_SET("StructureSetRepeatMin", [&](HSTRING string) { return StructureSetRepeatMin(KOR_S, 0, string); });
    }
    void setRepeatMax(const char *text)
    {
        KOR_TEXT_SET("StructureSetRepeatMax", [&](HSTRING string) { return StructureSetRepeatMax(KOR_S, 0, string); });
    }
    int getElementCount()
    {
        int32 count = 0;
        if (KorCheck("StructureQueryElementCount", StructureQueryElementCount(KOR_S, &count))) return 0;
        return count;
    }
    Element *getElementByIndex(int index)
    {
        STRUCTURE_ELEMENT *element = nullptr;
        if (KorCheck("StructureQueryElementByIndex", StructureQueryElementByIndex(KOR_S, index, &element)))
            return nullptr;
        return KOR_OBJECT(Element, element);
    }
    Element *getElementByName(const char *name)
    {
        KorTempString text;
        if (!text.make(name)) return nullptr;
        STRUCTURE_ELEMENT *element = nullptr;
        bool found = false;
        if (KorCheck("StructureQueryElementByName", StructureQueryElementByName(KOR_S, text.string, &element, &found)))
            return nullptr;
        return found ? KOR_OBJECT(Element, element) : nullptr;
    }
    void setBuildingBlock(Structure *pStructure)
    {
        KorCheck("StructureSetBuildingBlock", StructureSetBuildingBlock(KOR_S, KOR_HANDLE(HSTRUCTURE, pStructure)));
    }
    void setDefaultEncoding(const char *pszDefaultEncoding)
    {
        KorCheck("StructureSetDefaultEncoding", StructureSetDefaultEncoding(KOR_S, pszDefaultEncoding));
    }
    const char *getDefaultEncoding()
    {
        const char *encoding = nullptr;
        if (KorCheck("StructureQueryDefaultEncoding", StructureQueryDefaultEncoding(KOR_S, &encoding))) return nullptr;
        return encoding;
    }
    void setDefaultEndianness(ENDIAN_TYPE eEndian)
    {
        KorCheck("StructureSetDefaultEndianness", StructureSetDefaultEndianness(KOR_S, eEndian));
    }
    void setDefaultSigned(SIGNED_TYPE eSigned)
    {
        KorCheck("StructureSetDefaultSigned", StructureSetDefaultSigned(KOR_S, eSigned));
    }
    // The engine-string form first: None then clears the description.
    void setDescription(KorString *pString)
    {
        KorCheck("StructureSetDescription", StructureSetDescription(KOR_S, KOR_HANDLE(HSTRING, pString)));
    }
    void setDescription(const char *text)
    {
        KOR_TEXT_SET("StructureSetDescription", [&](HSTRING string) { return StructureSetDescription(KOR_S, string); });
    }
    void setEnclosingStructure(Structure *pStructure)
    {
        KorCheck("StructureSetEnclosingStructure",
                 StructureSetEnclosingStructure(KOR_S, KOR_HANDLE(HSTRUCTURE, pStructure)));
    }
    void setFloating(bool fbFloating) { KorCheck("StructureSetFloating", StructureSetFloating(KOR_S, fbFloating)); }
    void setLengthOffset(int iLengthOffset)
    {
        KorCheck("StructureSetLengthOffset", StructureSetLengthOffset(KOR_S, iLengthOffset));
    }
    void setRepeatCountElement(Element *pElement)
    {
        KorCheck("StructureSetRepeatCountElement",
                 StructureSetRepeatCountElement(KOR_S, KOR_HANDLE(STRUCTURE_ELEMENT *, pElement)));
    }
    void setElementOrder(ORDER_TYPE eOrder) { KorCheck("StructureSetOrder", StructureSetOrder(KOR_S, eOrder)); }
    void setParent(HSTRUCTURE hStructureParent, bool fbFillDerivedElements)
    {
        KorCheck("StructureSetParent", StructureSetParent(KOR_S, hStructureParent, fbFillDerivedElements));
    }
    int appendElement(Element *element)
    {
        int32 index = 0;
        if (KorCheck("StructureAppendElement",
                     StructureAppendElement(KOR_S, KOR_HANDLE(STRUCTURE_ELEMENT *, element), &index)))
            return 0;
        return index;
    }
    void insertElementAtIndex(Element *element, int iIndex)
    {
        KorCheck("StructureInsertElementAtIndex",
                 StructureInsertElementAtIndex(KOR_S, KOR_HANDLE(STRUCTURE_ELEMENT *, element), iIndex));
    }
    void deleteElementAtIndex(int iIndex)
    {
        KorCheck("StructureDeleteElementAtIndex", StructureDeleteElementAtIndex(KOR_S, iIndex));
    }
#undef KOR_S
}

%extend Element {
    Element(STRUCTURE_ELEMENT_TYPE eType, const char *p8zName, bool fbSetDefaults)
    {
        KorTempString name;
        if (!name.make(p8zName)) return nullptr;
        STRUCTURE_ELEMENT *element = nullptr;
        if (KorCheck("StructureElementCreate", StructureElementCreate(&element, eType, name.string, fbSetDefaults)))
            return nullptr;
        return KOR_OBJECT(Element, element);
    }
    ~Element() { KorCheck("StructureElementDestroy", StructureElementDestroy(KOR_HANDLE(STRUCTURE_ELEMENT *, $self))); }
#define KOR_E KOR_HANDLE(STRUCTURE_ELEMENT *, $self)
    const char *getName()
    {
        KOR_TEXT_QUERY("StructureElementQueryName", [&](HSTRING *out) { return StructureElementQueryName(KOR_E, out); });
    }
    void setName(const char *text)
    {
        KOR_TEXT_SET("StructureElementSetName", [&](HSTRING string) { return StructureElementSetName(KOR_E, string); });
    }
    const char *getComment()
    {
        KOR_TEXT_QUERY("StructureElementQueryComment",
                       [&](HSTRING *out) { return StructureElementQueryComment(KOR_E, out); });
    }
    const char *getDescription()
    {
        KOR_TEXT_QUERY("StructureElementQueryDescription",
                       [&](HSTRING *out) { return StructureElementQueryDescription(KOR_E, out); });
    }
    void setDescription(const char *text)
    {
        KOR_TEXT_SET("StructureElementSetDescription",
                     [&](HSTRING string) { return StructureElementSetDescription(KOR_E, string); });
    }
    void setDisabled(bool disabled)
    {
        KorCheck("StructureElementSetDisabled", StructureElementSetDisabled(KOR_E, disabled));
    }
    void addFixedValue(Value *value)
    {
        KorCheck("StructureElementAddFixedValue", StructureElementAddFixedValue(KOR_E, KOR_HANDLE(HVALUE, value)));
    }
    Structure *getEnclosingStructure()
    {
        HSTRUCTURE structure = nullptr;
        if (KorCheck("StructureElementQueryEnclosingStructure", StructureElementQueryEnclosingStructure(KOR_E, &structure)))
            return nullptr;
        return KOR_OBJECT(Structure, structure);
    }
    %newobject getLength;
    char *getLength()
    {
        int64 number = 0;
        HSTRING text = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        if (KorCheck("StructureElementQueryLength", StructureElementQueryLength(KOR_E, &number, &text, &unit)))
            return nullptr;
        if (text) {
            const char *expression = KorText(text);
            return expression ? strdup(expression) : nullptr;
        }
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%lld", (long long)number);
        return strdup(buffer);
    }
    int getLengthUnit()
    {
        int64 number = 0;
        HSTRING text = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        if (KorCheck("StructureElementQueryLength", StructureElementQueryLength(KOR_E, &number, &text, &unit))) return 0;
        return (int)unit;
    }
    void setColorRgb(float red, float green, float blue)
    {
        RGBCOLOR color = {red, green, blue};
        KorCheck("StructureElementSetFillColor", StructureElementSetFillColor(KOR_E, &color));
    }
    void setLength(const char *text, LENGTH_UNIT eLengthUnit)
    {
        KOR_TEXT_SET("StructureElementSetLength",
                     [&](HSTRING string) { return StructureElementSetLength(KOR_E, 0, string, eLengthUnit); });
    }
    int getType()
    {
        STRUCTURE_ELEMENT_TYPE type = ELEMENT_NONE;
        if (KorCheck("StructureElementQueryType", StructureElementQueryType(KOR_E, &type))) return 0;
        return (int)type;
    }
    bool mustMatch()
    {
        bool must = false;
        if (KorCheck("StructureElementQueryMustMatch", StructureElementQueryMustMatch(KOR_E, &must))) return false;
        return must;
    }
    void setMustMatch(bool fbMustMatch)
    {
        KorCheck("StructureElementSetMustMatch", StructureElementSetMustMatch(KOR_E, fbMustMatch));
    }
    Value *getMinValue()
    {
        HVALUE value = nullptr;
        if (KorCheck("StructureElementQueryMinValue", StructureElementQueryMinValue(KOR_E, &value))) return nullptr;
        return KOR_OBJECT(Value, value);
    }
    Value *getMaxValue()
    {
        HVALUE value = nullptr;
        if (KorCheck("StructureElementQueryMaxValue", StructureElementQueryMaxValue(KOR_E, &value))) return nullptr;
        return KOR_OBJECT(Value, value);
    }
    Element *getParent()
    {
        STRUCTURE_ELEMENT *parent = nullptr;
        if (KorCheck("StructureElementQueryParent", StructureElementQueryParent(KOR_E, &parent))) return nullptr;
        return KOR_OBJECT(Element, parent);
    }
    int getNumberDisplayType()
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberQueryDisplay")) return 0;
        NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
        if (KorCheck("StructureElementNumberQueryDisplay", StructureElementNumberQueryDisplay(KOR_E, &display))) return 0;
        return (int)display;
    }
    void setNumberDisplayType(NUMBER_DISPLAY_TYPE numberDisplayType)
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberSetDisplay")) return;
        KorCheck("StructureElementNumberSetDisplay", StructureElementNumberSetDisplay(KOR_E, numberDisplayType));
    }
    void setNumberType(NUMBER_TYPE eNumberType)
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberSetType")) return;
        KorCheck("StructureElementNumberSetType", StructureElementNumberSetType(KOR_E, eNumberType));
    }
    int getNumberType()
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberQueryType")) return 0;
        NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
        if (KorCheck("StructureElementNumberQueryType", StructureElementNumberQueryType(KOR_E, &type))) return 0;
        return (int)type;
    }
    void setEndianness(ENDIAN_TYPE eEndian)
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberSetEndianess")) return;
        KorCheck("StructureElementNumberSetEndianess", StructureElementNumberSetEndianess(KOR_E, eEndian));
    }
    int getEndianness()
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberQueryEndianess")) return 0;
        ENDIAN_TYPE endian = ENDIAN_TYPE_UNDEFINED;
        if (KorCheck("StructureElementNumberQueryEndianess", StructureElementNumberQueryEndianess(KOR_E, &endian)))
            return 0;
        return (int)endian;
    }
    void setSigned(bool signedElement)
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberSetSigned")) return;
        KorCheck("StructureElementNumberSetSigned",
                 StructureElementNumberSetSigned(KOR_E, signedElement ? SIGNED_TYPE_SIGNED : SIGNED_TYPE_UNSIGNED));
    }
    bool isSigned()
    {
        if (KorWrongKind(KOR_E, ELEMENT_NUMBER, "StructureElementNumberQuerySigned")) return false;
        SIGNED_TYPE signedness = (SIGNED_TYPE)0;
        if (KorCheck("StructureElementNumberQuerySigned", StructureElementNumberQuerySigned(KOR_E, &signedness)))
            return false;
        return signedness == SIGNED_TYPE_SIGNED;
    }
    void setAdditionalOffset(const char *text)
    {
        if (KorWrongKind(KOR_E, ELEMENT_OFFSET, "StructureElementOffsetSetAdditionalOffset")) return;
        KOR_TEXT_SET("StructureElementOffsetSetAdditionalOffset", [&](HSTRING string) {
            return StructureElementOffsetSetAdditionalOffset(KOR_E, 0, string, LENGTH_UNIT_BYTES);
        });
    }
    const char *getEncoding()
    {
        if (KorWrongKind(KOR_E, ELEMENT_STRING, "StructureElementStringQueryEncoding")) return nullptr;
        const char *encoding = nullptr;
        if (KorCheck("StructureElementStringQueryEncoding", StructureElementStringQueryEncoding(KOR_E, &encoding)))
            return nullptr;
        return encoding;
    }
    void setEncoding(const char *pszEncoding)
    {
        if (KorWrongKind(KOR_E, ELEMENT_STRING, "StructureElementStringSetEncoding")) return;
        KorCheck("StructureElementStringSetEncoding", StructureElementStringSetEncoding(KOR_E, pszEncoding));
    }
    int getBytesPerChar()
    {
        if (KorWrongKind(KOR_E, ELEMENT_STRING, "StructureElementStringQueryBytesPerChar")) return 0;
        uint64 bytes = 0;
        if (KorCheck("StructureElementStringQueryBytesPerChar", StructureElementStringQueryBytesPerChar(KOR_E, &bytes)))
            return 0;
        return (int)bytes;
    }
    int getLengthType()
    {
        if (KorWrongKind(KOR_E, ELEMENT_STRING, "StructureElementStringQueryType")) return 0;
        STRING_LENGTH_TYPE type = (STRING_LENGTH_TYPE)0;
        if (KorCheck("StructureElementStringQueryType", StructureElementStringQueryType(KOR_E, &type))) return 0;
        return (int)type;
    }
    Structure *getStructure()
    {
        if (KorWrongKind(KOR_E, ELEMENT_STRUCTURE, "StructureElementStructureQueryStructure")) return nullptr;
        HSTRUCTURE structure = nullptr;
        if (KorCheck("StructureElementStructureQueryStructure", StructureElementStructureQueryStructure(KOR_E, &structure)))
            return nullptr;
        return KOR_OBJECT(Structure, structure);
    }
#undef KOR_E
}

#ifdef SWIGPYTHON
// ------------------------------------------------------------------------ iterators (Python)

%{
typedef struct ElementIterator { HSTRUCTURE hStructure; int iCurrentIndex; } ElementIterator;
typedef struct StructureIterator { HSTRUCTURE hRootStructure; int iCurrentIndex; } StructureIterator;

static Element *KorStructureElement(HSTRUCTURE structure, int index)
{
    STRUCTURE_ELEMENT *element = nullptr;
    if (KorCheck("StructureQueryElementByIndex", StructureQueryElementByIndex(structure, index, &element))) return nullptr;
    return KOR_OBJECT(Element, element);
}

static int KorStructureCount(HSTRUCTURE structure)
{
    int32 count = 0;
    if (KorCheck("StructureQueryElementCount", StructureQueryElementCount(structure, &count))) return 0;
    return count;
}

static Structure *KorRootStructure(HSTRUCTURE root, int index)
{
    STRUCTURE_ELEMENT *element = nullptr;
    if (KorCheck("StructureQueryElementByIndex", StructureQueryElementByIndex(root, index, &element))) return nullptr;
    STRUCTURE_ELEMENT_TYPE type = ELEMENT_NONE;
    if (KorCheck("StructureElementQueryType", StructureElementQueryType(element, &type))) return nullptr;
    if (type != ELEMENT_STRUCTURE) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid element type of element '%d' in root structure", index);
        return nullptr;
    }
    HSTRUCTURE structure = nullptr;
    if (KorCheck("StructureElementStructureQueryStructure", StructureElementStructureQueryStructure(element, &structure)))
        return nullptr;
    return KOR_OBJECT(Structure, structure);
}
%}

// Item access and the protocol shared by the four iterators. The items
// borrow from what the iterator walks, so they keep the iterator alive.
%define KOR_ITERATOR(Class, Item, handle, countOf, itemAt)
KOR_BORROWS(Class, __getitem__)
KOR_BORROWS(Class, nextElement)
%extend Class {
    int currentIndex() { return $self->iCurrentIndex; }
    int __len__() { return countOf($self->handle); }
    Item *__getitem__(int iIndex)
    {
        int count = countOf($self->handle);
        if (PyErr_Occurred()) return nullptr;
        if (iIndex >= count) { KorStopIteration(); return nullptr; }
        return itemAt($self->handle, iIndex);
    }
    Item *nextElement()
    {
        int count = countOf($self->handle);
        if (PyErr_Occurred()) return nullptr;
        if ($self->iCurrentIndex >= count) { KorStopIteration(); return nullptr; }
        Item *item = itemAt($self->handle, $self->iCurrentIndex);
        if (item) $self->iCurrentIndex++;
        return item;
    }
    %pythoncode %{
        def __iter__(self):
            return self

        def __next__(self):
            if self.currentIndex() >= self.__len__():
                raise StopIteration
            return self.nextElement()

        next = __next__
    %}
}
%enddef

typedef struct ElementIterator { HSTRUCTURE hStructure; int iCurrentIndex; } ElementIterator;
typedef struct StructureIterator { HSTRUCTURE hRootStructure; int iCurrentIndex; } StructureIterator;
%feature("pythonappend") StructureIterator::StructureIterator %{
    self._korOwner = grammar
%}

%extend ElementIterator {
    ElementIterator(Structure *structure)
    {
        HSTRUCTURE own = nullptr;
        if (KorCheck("StructureCreateReference",
                     StructureCreateReference(&own, KOR_HANDLE(HSTRUCTURE, structure), KOR_OWNER, nullptr)))
            return nullptr;
        ElementIterator *iterator = static_cast<ElementIterator *>(calloc(1, sizeof(ElementIterator)));
        if (!iterator) {
            StructureDestroy(own, nullptr);
            KorCheck("StructureCreateReference", RC_OUT_OF_MEMORY);
            return nullptr;
        }
        iterator->hStructure = own;
        return iterator;
    }
    ~ElementIterator()
    {
        if ($self->hStructure && StructureDestroy($self->hStructure, nullptr) != RC_SUCCESS)
            KorReportDestroy("hStructure", "StructureDestroy");
        free($self);
    }
}
KOR_ITERATOR(ElementIterator, Element, hStructure, KorStructureCount, KorStructureElement)

%extend StructureIterator {
    StructureIterator(Grammar *grammar)
    {
        HSTRUCTURE root = nullptr;
        if (KorCheck("GrammarQueryRootNode", GrammarQueryRootNode(KOR_HANDLE(HGRAMMAR, grammar), &root))) return nullptr;
        StructureIterator *iterator = static_cast<StructureIterator *>(calloc(1, sizeof(StructureIterator)));
        if (!iterator) { KorCheck("GrammarQueryRootNode", RC_OUT_OF_MEMORY); return nullptr; }
        iterator->hRootStructure = root;
        return iterator;
    }
    ~StructureIterator() { free($self); }
}
KOR_ITERATOR(StructureIterator, Structure, hRootStructure, KorStructureCount, KorRootStructure)

%extend Structure {
    %pythoncode %{
        def elements(self):
            return ElementIterator(self)
    %}
}
%extend Grammar {
    %pythoncode %{
        def structures(self):
            return StructureIterator(self)
    %}
}
#endif
