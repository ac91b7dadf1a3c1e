// Results lists, results and the structure mapper.

%{
#include <unordered_map>

// The list each mapper's process() made last: the mapper refers to it as its
// current results, so it holds a reference of its own until the next
// process() or the mapper's end.
static std::unordered_map<void *, HPARSINGRESULTS> korProcessedResults;

static void KorReleaseProcessed(void *mapper)
{
    auto entry = korProcessedResults.find(mapper);
    if (entry == korProcessedResults.end()) return;
    if (ResultsDestroy(entry->second) != RC_SUCCESS) KorReportDestroy("results", "ResultsDestroy");
    korProcessedResults.erase(entry);
}
%}

KOR_DUMMY(Results)
KOR_DUMMY(Result)
KOR_DUMMY(StructureMapper)

KOR_BORROWS(Results, addStructureStart)
KOR_BORROWS(Results, addStructureStartAtPosition)
KOR_BORROWS(Results, addStructureEnd)
KOR_BORROWS(Results, addElement)
KOR_BORROWS(Results, addElementBits)
KOR_BORROWS(Results, getLastResult)
KOR_BORROWS(Results, getPrevResult)
KOR_BORROWS(Results, getResultByName)
KOR_BORROWS(Results, getRootResult)
KOR_BORROWS(Result, getValue)
KOR_BORROWS(Result, getMask)
KOR_BORROWS(Result, getByteView)
KOR_BORROWS(Result, getStructure)
KOR_BORROWS(Result, getElement)
KOR_BORROWS(StructureMapper, getCurrentByteArray)
KOR_BORROWS(StructureMapper, getCurrentByteView)
KOR_BORROWS(StructureMapper, getCurrentGrammar)
KOR_BORROWS(StructureMapper, getCurrentLogSrc)
KOR_BORROWS(StructureMapper, getCurrentResults)
KOR_BORROWS(StructureMapper, getCurrentStructure)
KOR_BORROWS(StructureMapper, getCurrentElement)
KOR_BORROWS(StructureMapper, getCurrentStructureElement)

%{
static struct Result *KorAddStart(struct Results *self, Structure *structure, long long startPos, int iteration,
                                  const char *name, bool addSize)
{
    KorTempString text;
    if (!text.make(name)) return nullptr;
    HPARSINGRESULT result = nullptr;
    if (KorCheck("ResultsAddStructureStart",
                 ResultsAddStructureStart(KOR_HANDLE(HPARSINGRESULTS, self), nullptr, KOR_HANDLE(HSTRUCTURE, structure),
                                          (int64)startPos * 8, iteration, text.string, addSize, &result)))
        return nullptr;
    return KOR_OBJECT(Result, result);
}

static struct Result *KorAddElement(struct Results *self, Element *element, long long bits, int iteration, Value *value)
{
    HPARSINGRESULT result = nullptr;
    if (KorCheck("ResultsAddStructureElement",
                 ResultsAddStructureElement(KOR_HANDLE(HPARSINGRESULTS, self), nullptr,
                                            KOR_HANDLE(STRUCTURE_ELEMENT *, element), (int64)bits, iteration,
                                            KOR_HANDLE(HVALUE, value), &result)))
        return nullptr;
    return KOR_OBJECT(Result, result);
}
%}

typedef struct Results {} Results;
typedef struct Result {} Result;
typedef struct StructureMapper {} StructureMapper;

%extend Results {
    Results()
    {
        HPARSINGRESULTS results = nullptr;
        if (KorCheck("ResultsCreate", ResultsCreate(&results))) return nullptr;
        return KOR_OBJECT(Results, results);
    }
    ~Results() { KorCheck("ResultsDestroy", ResultsDestroy(KOR_HANDLE(HPARSINGRESULTS, $self))); }
#define KOR_L KOR_HANDLE(HPARSINGRESULTS, $self)
    // The flag decides whether the structure's size counts in the enclosing one.
    Result *addStructureStart(Structure *structure, long long startPos, int iteration, char *name,
                              bool addSizeToEnclosing)
    {
        return KorAddStart($self, structure, startPos, iteration, name, addSizeToEnclosing);
    }
    Result *addStructureStartAtPosition(Structure *structure, long long startPos, int iteration, char *name)
    {
        return KorAddStart($self, structure, startPos, iteration, name, false);
    }
    Result *addStructureEnd(long long endPos)
    {
        HPARSINGRESULT result = nullptr;
        if (KorCheck("ResultsAddStructureEnd", ResultsAddStructureEnd(KOR_L, nullptr, (int64)endPos * 8, &result)))
            return nullptr;
        return KOR_OBJECT(Result, result);
    }
    Result *addElement(Element *element, long long length, int iteration, Value *value)
    {
        return KorAddElement($self, element, length * 8, iteration, value);
    }
    Result *addElementBits(Element *element, long long length, int iteration, Value *value)
    {
        return KorAddElement($self, element, length, iteration, value);
    }
    void cut(Result *result) { KorCheck("ResultsCut", ResultsCut(KOR_L, KOR_HANDLE(HPARSINGRESULT, result))); }
    Result *getLastResult()
    {
        HPARSINGRESULT result = nullptr;
        bool exists = false;
        if (KorCheck("ResultsQueryPrev", ResultsQueryPrev(KOR_L, nullptr, &result, &exists))) return nullptr;
        if (!exists && KorCheck("ResultsQueryRootResult", ResultsQueryRootResult(KOR_L, &result))) return nullptr;
        return KOR_OBJECT(Result, result);
    }
    Result *getPrevResult(Result *result)
    {
        HPARSINGRESULT previous = nullptr;
        bool exists = false;
        if (KorCheck("ResultsQueryPrev",
                     ResultsQueryPrev(KOR_L, KOR_HANDLE(HPARSINGRESULT, result), &previous, &exists)))
            return nullptr;
        return exists ? KOR_OBJECT(Result, previous) : nullptr;
    }
    Result *getResultByName(const char *name)
    {
        if (!name) return nullptr;
        HPARSINGRESULT current = nullptr;
        for (;;) {
            HPARSINGRESULT previous = nullptr;
            bool exists = false;
            if (KorCheck("ResultsQueryPrev", ResultsQueryPrev(KOR_L, current, &previous, &exists))) return nullptr;
            if (!exists) return nullptr;
            HSTRING resultName = nullptr;
            if (KorCheck("ResultQueryName", ResultQueryName(previous, &resultName))) return nullptr;
            if (resultName) {
                const char *text = KorText(resultName);
                if (!text) return nullptr;
                if (strcmp(text, name) == 0) return KOR_OBJECT(Result, previous);
            }
            current = previous;
        }
    }
    Result *getRootResult()
    {
        HPARSINGRESULT root = nullptr;
        if (KorCheck("ResultsQueryRootResult", ResultsQueryRootResult(KOR_L, &root))) return nullptr;
        return KOR_OBJECT(Result, root);
    }
    // An unknown format raises before a file is made.
    void exportToFile(const char *pszFileName, RESULTS_EXPORT_FORMAT eExportFormat)
    {
        if (!$self) { KorCheck("ResultsExportToFile", RC_INVALID_PARAMETER); return; }
        if (!pszFileName) { KorCheck("GioOpenFile", RC_INVALID_PARAMETER); return; }
        if (eExportFormat != EXPORT_RESULTS_FORMAT_TEXT && eExportFormat != EXPORT_RESULTS_FORMAT_XML) {
            KorCheck("ResultsExportToFile", RC_INVALID_PARAMETER);
            return;
        }
        KorFile file;
        if (!file.open(pszFileName, GIO_OPEN_WRITE | GIO_OPEN_CREATE)) return;
        KorCheck("ResultsExportToFile", ResultsExportToFile(KOR_L, file.gio, (RESULTS_EXPORT_FORMAT)eExportFormat));
    }
#undef KOR_L
}

%extend Result {
    Result(HPARSINGRESULTS hResults)
    {
        HPARSINGRESULT result = nullptr;
        if (KorCheck("ResultCreate", ResultCreate(&result, hResults, RESULT_STRUCTURE_START_TYPE, nullptr)))
            return nullptr;
        return KOR_OBJECT(Result, result);
    }
    ~Result() { KorCheck("ResultDestroy", ResultDestroy(KOR_HANDLE(HPARSINGRESULT, $self))); }
#define KOR_R KOR_HANDLE(HPARSINGRESULT, $self)
    Value *getValue()
    {
        HVALUE value = nullptr;
        if (KorCheck("ResultQueryValue", ResultQueryValue(KOR_R, &value))) return nullptr;
        return KOR_OBJECT(Value, value);
    }
    Mask *getMask()
    {
        HMASK mask = nullptr;
        if (KorCheck("ResultQueryMask", ResultQueryMask(KOR_R, &mask))) return nullptr;
        return KOR_OBJECT(Mask, mask);
    }
    ByteView *getByteView()
    {
        HBYTEVIEW view = nullptr;
        if (KorCheck("ResultQueryByteView", ResultQueryByteView(KOR_R, &view))) return nullptr;
        return KOR_OBJECT(ByteView, view);
    }
    int getLevel()
    {
        int32 level = 0;
        if (KorCheck("ResultQueryLevel", ResultQueryLevel(KOR_R, &level))) return 0;
        return level;
    }
    int getIteration()
    {
        int32 iteration = 0;
        if (KorCheck("ResultQueryIteration", ResultQueryIteration(KOR_R, &iteration, nullptr))) return 0;
        return iteration;
    }
    long long getStartBytePos()
    {
        int64 start = 0;
        if (KorCheck("ResultQueryStart", ResultQueryStart(KOR_R, &start))) return 0;
        return start;
    }
    long long getStartBitPos()
    {
        int64 start = 0;
        if (KorCheck("ResultQueryStartBits", ResultQueryStartBits(KOR_R, &start))) return 0;
        return start;
    }
    long long getByteLength()
    {
        int64 length = 0;
        if (KorCheck("ResultQueryLength", ResultQueryLength(KOR_R, &length))) return 0;
        return length;
    }
    long long getBitLength()
    {
        int64 length = 0;
        if (KorCheck("ResultQueryLengthBits", ResultQueryLengthBits(KOR_R, &length))) return 0;
        return length;
    }
    const char *getName()
    {
        HSTRING name = nullptr;
        if (KorCheck("ResultQueryName", ResultQueryName(KOR_R, &name))) return nullptr;
        return KorText(name);
    }
    Structure *getStructure()
    {
        HSTRUCTURE structure = nullptr;
        if (KorCheck("ResultQueryStructure", ResultQueryStructure(KOR_R, &structure, nullptr))) return nullptr;
        return KOR_OBJECT(Structure, structure);
    }
    Element *getElement()
    {
        STRUCTURE_ELEMENT *element = nullptr;
        if (KorCheck("ResultQueryStructureElement", ResultQueryStructureElement(KOR_R, &element, nullptr, nullptr)))
            return nullptr;
        return KOR_OBJECT(Element, element);
    }
    void update(Value *value) { KorCheck("ResultUpdateFile", ResultUpdateFile(KOR_R, KOR_HANDLE(HVALUE, value))); }
#ifdef SWIGPYTHON
    %newobject getStringRepresentation;
    char *getStringRepresentation()
    {
        HSTRING text = nullptr;
        if (KorCheck("StringCreate", StringCreate(&text, nullptr))) return nullptr;
        char *copy = nullptr;
        if (!KorCheck("ResultQueryStringRepresentation",
                      ResultQueryStringRepresentation(KOR_R, text, false, nullptr, nullptr))) {
            const char *utf8 = KorText(text);
            copy = utf8 ? strdup(utf8) : nullptr;
        }
        if (StringDestroy(text) != RC_SUCCESS) KorReportDestroy("text", "StringDestroy");
        return copy;
    }
#endif
    int getType()
    {
        RESULT_TYPE type = (RESULT_TYPE)0;
        if (KorCheck("ResultQueryType", ResultQueryType(KOR_R, &type))) return 0;
        return (int)type;
    }
#undef KOR_R
}

%extend StructureMapper {
    StructureMapper(Grammar *pGrammar, ByteArray *pByteArray, LogSrc *pLogSrc)
    {
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        if (KorCheck("StructureMapperCreate",
                     StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_SCRIPT, KOR_HANDLE(HGRAMMAR, pGrammar),
                                           KOR_HANDLE(HBYTEARRAY, pByteArray), KOR_HANDLE(HLOGSRC, pLogSrc))))
            return nullptr;
        return KOR_OBJECT(StructureMapper, mapper);
    }
    ~StructureMapper()
    {
        KorCheck("StructureMapperDestroy", StructureMapperDestroy(KOR_HANDLE(MAPPING_RUNTIME_DATA *, $self)));
        KorReleaseProcessed($self);
    }
#define KOR_M KOR_HANDLE(MAPPING_RUNTIME_DATA *, $self)
    unsigned long long mapStructure(Structure *pStructure)
    {
        int64 length = 0;
        bool flag1 = false, canceled = false, flag2 = false;
        const char *label = "StructureMapperProcessStructure";
        if (KorCheck(label, StructureMapperProcessStructure(KOR_M, KOR_HANDLE(HSTRUCTURE, pStructure), &length, &flag1,
                                                            &canceled, &flag2)))
            return 0;
        if (canceled && KorCheck(label, RC_CANCELED)) return 0;
        return (unsigned long long)length;
    }
    unsigned long long mapStructureAtPosition(Structure *pStructure, unsigned long long llPos, unsigned long long llSize)
    {
        MAPPER_RANGE range = {llPos, llSize};
        int64 length = 0;
        bool flag1 = false, canceled = false, flag2 = false;
        const char *label = "StructureMapperProcessStructureAtPosition";
        if (KorCheck(label, StructureMapperProcessStructureAtPosition(KOR_M, KOR_HANDLE(HSTRUCTURE, pStructure), &range,
                                                                      &length, &flag1, &canceled, &flag2)))
            return 0;
        if (canceled && KorCheck(label, RC_CANCELED)) return 0;
        return (unsigned long long)length;
    }
    unsigned long long mapElementWithSize(Element *pElement, long long maxSize)
    {
        int64 length = 0;
        bool failed = false;
        if (KorCheck("StructureMapperProcessElementWithSize",
                     StructureMapperProcessElementWithSize(KOR_M, KOR_HANDLE(STRUCTURE_ELEMENT *, pElement), maxSize,
                                                           &length, &failed)))
            return 0;
        return (unsigned long long)length;
    }
    unsigned long long mapElementWithSizeBits(Element *pElement, long long maxSizeBits)
    {
        int64 length = 0;
        bool failed = false;
        if (KorCheck("StructureMapperProcessElementWithSizeBits",
                     StructureMapperProcessElementWithSizeBits(KOR_M, KOR_HANDLE(STRUCTURE_ELEMENT *, pElement),
                                                               maxSizeBits, &length, &failed)))
            return 0;
        return (unsigned long long)length;
    }
    void setDynamicEndianness(ENDIAN_TYPE eEndian)
    {
        KorCheck("StructureMapperSetDynamicEndianness", StructureMapperSetDynamicEndianness(KOR_M, eEndian));
    }
    int getDynamicEndianness()
    {
        ENDIAN_TYPE endian = ENDIAN_TYPE_UNDEFINED;
        if (KorCheck("StructureMapperQueryDynamicEndianness", StructureMapperQueryDynamicEndianness(KOR_M, &endian)))
            return 0;
        return (int)endian;
    }
    ByteArray *getCurrentByteArray()
    {
        HBYTEARRAY array = nullptr;
        if (KorCheck("StructureMapperQueryCurrentByteArray", StructureMapperQueryCurrentByteArray(KOR_M, &array)))
            return nullptr;
        return KOR_OBJECT(ByteArray, array);
    }
    ByteView *getCurrentByteView()
    {
        HBYTEVIEW view = nullptr;
        if (KorCheck("StructureMapperQueryCurrentByteView", StructureMapperQueryCurrentByteView(KOR_M, &view)))
            return nullptr;
        return KOR_OBJECT(ByteView, view);
    }
    Grammar *getCurrentGrammar()
    {
        HGRAMMAR grammar = nullptr;
        if (KorCheck("StructureMapperQueryCurrentGrammar", StructureMapperQueryCurrentGrammar(KOR_M, &grammar)))
            return nullptr;
        return KOR_OBJECT(Grammar, grammar);
    }
    LogSrc *getCurrentLogSrc()
    {
        HLOGSRC source = nullptr;
        if (KorCheck("StructureMapperQueryCurrentLogSrc", StructureMapperQueryCurrentLogSrc(KOR_M, &source)))
            return nullptr;
        return KOR_OBJECT(LogSrc, source);
    }
    Results *getCurrentResults()
    {
        HPARSINGRESULTS results = nullptr;
        if (KorCheck("StructureMapperQueryCurrentResults", StructureMapperQueryCurrentResults(KOR_M, &results)))
            return nullptr;
        return KOR_OBJECT(Results, results);
    }
    Structure *getCurrentStructure()
    {
        HSTRUCTURE structure = nullptr;
        if (KorCheck("StructureMapperQueryCurrentStructure", StructureMapperQueryCurrentStructure(KOR_M, &structure)))
            return nullptr;
        return KOR_OBJECT(Structure, structure);
    }
    Element *getCurrentElement()
    {
        STRUCTURE_ELEMENT *element = nullptr;
        if (KorCheck("StructureMapperQueryCurrentStructureElement",
                     StructureMapperQueryCurrentStructureElement(KOR_M, &element)))
            return nullptr;
        return KOR_OBJECT(Element, element);
    }
    Element *getCurrentStructureElement()
    {
        STRUCTURE_ELEMENT *element = nullptr;
        if (KorCheck("StructureMapperQueryCurrentStructureElement",
                     StructureMapperQueryCurrentStructureElement(KOR_M, &element)))
            return nullptr;
        return KOR_OBJECT(Element, element);
    }
    unsigned long long getCurrentOffset()
    {
        int64 offset = 0;
        if (KorCheck("StructureMapperQueryCurrentOffset", StructureMapperQueryCurrentOffset(KOR_M, &offset))) return 0;
        return (unsigned long long)offset;
    }
    void setCurrentOffset(unsigned long long offset)
    {
        if (offset > (unsigned long long)INT64_MAX) { KorCheck("StructureMapperSetCurrentOffset", RC_OUT_OF_RANGE); return; }
        KorCheck("StructureMapperSetCurrentOffset", StructureMapperSetCurrentOffset(KOR_M, (int64)offset));
    }
    unsigned long long getCurrentRemainingSize()
    {
        int64 size = 0;
        if (KorCheck("StructureMapperQueryCurrentRemainingSize", StructureMapperQueryCurrentRemainingSize(KOR_M, &size)))
            return 0;
        return (unsigned long long)size;
    }
    // The list is the caller's (one reference) and the mapper's current
    // results (one more, released by the next process() or with the mapper).
    %newobject process;
    Results *process()
    {
        HPARSINGRESULTS results = nullptr;
        if (!$self) { KorCheck("StructureMapperProcessFile", RC_INVALID_PARAMETER); return nullptr; }
        if (KorCheck("ResultsCreate", ResultsCreate(&results))) return nullptr;
        bool failed = false, flag = false;
        RC rc = StructureMapperProcessFile(KOR_M, results, &failed, &flag);
        if (rc == RC_SUCCESS && failed) rc = RC_INVALID_CONTEXT;
        HPARSINGRESULTS kept = nullptr;
        if (rc == RC_SUCCESS) rc = ResultsCreateReference(&kept, results);
        if (KorCheck("StructureMapperProcessFile", rc)) {
            if (ResultsDestroy(results) != RC_SUCCESS) KorReportDestroy("results", "ResultsDestroy");
            return nullptr;
        }
        KorReleaseProcessed($self);
        korProcessedResults[$self] = kept;
        return KOR_OBJECT(Results, results);
    }
    void dump(const char *pszOutputFile)
    {
        if (!$self) { KorCheck("StructureMapperDumpFile", RC_INVALID_PARAMETER); return; }
        KorFile file;
        if (!file.open(pszOutputFile, GIO_OPEN_WRITE | GIO_OPEN_CREATE)) return;
        KorCheck("StructureMapperDumpFile", StructureMapperDumpFile(KOR_M, file.gio, EXPORT_RESULTS_FORMAT_TEXT));
    }
#undef KOR_M
}

#ifdef SWIGPYTHON
// ------------------------------------------------------------------------ iterators (Python)

%{
typedef struct ResultIterator { HPARSINGRESULT hRootResult; int iCurrentIndex; } ResultIterator;
typedef struct ResultsIterator { HPARSINGRESULTS hResults; int iCurrentIndex; } ResultsIterator;

static int KorChildCount(HPARSINGRESULT result)
{
    int32 count = 0;
    if (KorCheck("ResultQueryChildCount", ResultQueryChildCount(result, &count))) return 0;
    return count;
}

static Result *KorChild(HPARSINGRESULT result, int index)
{
    HPARSINGRESULT child = nullptr;
    if (KorCheck("ResultQueryChildByIndex", ResultQueryChildByIndex(result, index, &child))) return nullptr;
    return KOR_OBJECT(Result, child);
}

static int KorResultCount(HPARSINGRESULTS results)
{
    int32 count = 0;
    if (KorCheck("ResultsQueryResultCount", ResultsQueryResultCount(results, &count))) return 0;
    return count;
}

static Result *KorResultAt(HPARSINGRESULTS results, int index)
{
    HPARSINGRESULT result = nullptr;
    if (KorCheck("ResultsQueryResultByIndex", ResultsQueryResultByIndex(results, index, &result))) return nullptr;
    return KOR_OBJECT(Result, result);
}
%}

typedef struct ResultIterator { HPARSINGRESULT hRootResult; int iCurrentIndex; } ResultIterator;
typedef struct ResultsIterator { HPARSINGRESULTS hResults; int iCurrentIndex; } ResultsIterator;
%feature("pythonappend") ResultIterator::ResultIterator %{
    self._korOwner = result
%}
%feature("pythonappend") ResultsIterator::ResultsIterator %{
    self._korOwner = results
%}

%extend ResultIterator {
    ResultIterator(Result *result)
    {
        ResultIterator *iterator = static_cast<ResultIterator *>(calloc(1, sizeof(ResultIterator)));
        if (!iterator) { KorCheck("ResultIterator", RC_OUT_OF_MEMORY); return nullptr; }
        iterator->hRootResult = KOR_HANDLE(HPARSINGRESULT, result);
        return iterator;
    }
    ~ResultIterator() { free($self); }
}
KOR_ITERATOR(ResultIterator, Result, hRootResult, KorChildCount, KorChild)

%extend ResultsIterator {
    ResultsIterator(Results *results)
    {
        ResultsIterator *iterator = static_cast<ResultsIterator *>(calloc(1, sizeof(ResultsIterator)));
        if (!iterator) { KorCheck("ResultsIterator", RC_OUT_OF_MEMORY); return nullptr; }
        iterator->hResults = KOR_HANDLE(HPARSINGRESULTS, results);
        return iterator;
    }
    ~ResultsIterator() { free($self); }
}
KOR_ITERATOR(ResultsIterator, Result, hResults, KorResultCount, KorResultAt)

%extend Result {
    %pythoncode %{
        def results(self):
            return ResultIterator(self)
    %}
}
%extend Results {
    %pythoncode %{
        def results(self):
            return ResultsIterator(self)
    %}
}
#endif
