// Reads arbitrary bytes as a grammar file, validated against the built-in
// schema, and checks the round trip of what it reads: a grammar that was read
// is written, and what was written reads again and is written the same way
// (up to the numbering of ids: every read gives the grammar's structures and
// elements new unique ids, so ids are compared by order of first use). What
// the input holds beyond the grammar, or holds in other words, is not
// compared as text: the first writing is the reference. What the first
// writing reads back as must mean what was read, though: the same structures
// and elements in order, of the same names and kinds, with the same minimum,
// maximum and fixed values (a float to the bit), lengths and repeat counts.
// What was read also walks its links, and what was read and what the first
// writing reads back as map a small data input to the same results. A save's
// check of its writing gives a code and, where it passes, the writer's text. Any input must give a code and leave nothing behind: no crash,
// no leak, no hang.
//
//   cmake -S . -B build-fuzz -DBYTELOUPE_FUZZ=ON -DBYTELOUPE_ENGINE_ONLY=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target grammarreader_fuzz
//   mkdir -p corpus && cp tests/data/grammars/*.grammar corpus/
//   build-fuzz/grammarreader_fuzz corpus -timeout=30 -max_total_time=600
//
// GRAMMAR_FUZZ_SHOW=1 prints the writings that differ.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "bytearray.h"
#include "elementnumber.h"
#include "giomem.h"
#include "grammarids.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "log.h"
#include "results.h"
#include "resultsexport.h"
#include "structure.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "value.h"

#include "mappingwatchdog.h"
#include "quiettrace.h"

namespace {

// One manager for the run, so the schema is compiled once.
HGRAMMARMGR Manager()
{
    static HGRAMMARMGR manager = [] {
        HGRAMMARMGR made = nullptr;
        GrammarManagerCreate(&made);
        return made;
    }();
    return manager;
}

// Walks the grammar's links once: any grammar read gives an answer, and every
// link has a referrer. The links to the first top-level structure are asked
// for once too (each such query walks the whole grammar, so asking it for
// every element made a long file's check quadratic).
void QueryReferrers(HGRAMMAR grammar)
{
    auto check = [](void *, const GRAMMAR_LINK *link) -> RC {
        if (!link->from)
            abort();
        return RC_SUCCESS;
    };
    if (GrammarForEachLink(grammar, check, nullptr) != RC_SUCCESS)
        abort();
    HSTRUCTURE root = nullptr;
    int32 count = 0;
    if (GrammarQueryRootNode(grammar, &root) != RC_SUCCESS || StructureQueryElementCount(root, &count) != RC_SUCCESS)
        abort();
    if (count == 0)
        return;
    STRUCTURE_ELEMENT *node = nullptr;
    DYNAMIC_ARRAY found;
    if (StructureQueryElementByIndex(root, 0, &node) != RC_SUCCESS ||
        GrammarQueryReferrers(grammar, node, &found) != RC_SUCCESS)
        abort();
    for (uint64 i = 0; i < found.count; i++)
        if (!((GRAMMAR_REFERRER *)found.data)[i].from)
            abort();
    DynamicArrayRelease(&found);
}

// The data every grammar maps: small numbers, text, zeros and float bytes.
struct MappingData {
    HBYTEARRAY array = nullptr;
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    MappingData()
    {
        std::vector<uint8> bytes(512);
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = (uint8)((i * 37) ^ (i >> 3));
        const uint8 start[] = {0x3c, 0x00, 0x40, 0x49, 0x0f, 0xdb, 0x40, 0x04, 0, 0, 0, 0, 0, 0, 'T', 'e', 'x', 't', 0};
        for (size_t i = 0; i < sizeof start; i++)
            bytes[i] = start[i];
        for (size_t i = 64; i < 96; i++)
            bytes[i] = 0;
        HBYTESTORAGE storage = nullptr;
        if (ByteArrayCreate(&array) != RC_SUCCESS ||
            ByteStorageCreateFromMemory(&storage, bytes.data(), bytes.size(), false) != RC_SUCCESS ||
            ByteArrayAppend(array, storage) != RC_SUCCESS || ByteStorageDestroy(storage) != RC_SUCCESS ||
            LogCreate(&log) != RC_SUCCESS || LogSrcCreate(&source) != RC_SUCCESS ||
            LogAttachSrc(log, source) != RC_SUCCESS)
            abort();
    }
};

// What the grammar maps the data to, as the text export writes it; false when
// the mapping was cancelled or failed (a mapping may loop as long as its data
// lets it, and the watchdog stops it).
bool Map(HGRAMMAR grammar, std::string *text)
{
    static MappingData data;
    static Watchdog *watchdog = new Watchdog;
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    bool done = false;
    if (StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, data.array, data.source) ==
            RC_SUCCESS &&
        ResultsCreate(&results) == RC_SUCCESS)
    {
        bool failed = false;
        watchdog->Arm(mapper);
        done = StructureMapperProcessFile(mapper, results, &failed, nullptr) == RC_SUCCESS;
        watchdog->Disarm();
        // A cancelled mapping returns what it mapped so far, which depends on
        // when the watchdog came.
        bool canceled = false, bounded = false;
        if (StructureMapperQueryCanceled(mapper, &canceled) != RC_SUCCESS ||
            StructureMapperQueryMemoryBoundReached(mapper, &bounded) != RC_SUCCESS)
            abort();
        done = done && !canceled && !bounded;
        HGIO output = nullptr;
        DYNAMIC_ARRAY *array = nullptr;
        if (done && (GioCreateMemory(&output) != RC_SUCCESS || GioOpen(output, GIO_OPEN_WRITE, nullptr) != RC_SUCCESS))
            abort();
        done = done && ResultsExportToFile(results, output, EXPORT_RESULTS_FORMAT_TEXT) == RC_SUCCESS &&
               GioQueryMemoryArray(output, &array) == RC_SUCCESS;
        if (done)
            text->assign((const char *)array->data, array->data ? array->count : 0);
        if (output)
            GioDestroy(output);
    }
    if (results)
        ResultsDestroy(results);
    if (mapper)
        StructureMapperDestroy(mapper);
    return done;
}

// The grammar of the bytes, or null when they are no grammar.
HGRAMMAR Read(const void *bytes, size_t size, char *version)
{
    HGRAMMAR grammar = nullptr;
    if (GrammarCreate(&grammar, Manager(), 0, "Fuzz") != RC_SUCCESS)
        abort();
    HGIO input = nullptr;
    if (GioCreateMemory(&input) != RC_SUCCESS || GioAppendMemoryData(input, bytes, size) != RC_SUCCESS ||
        GioOpen(input, GIO_OPEN_READ, nullptr) != RC_SUCCESS)
        abort();
    const RC rc = GrammarReadFromGio(grammar, version, input, nullptr);
    GioDestroy(input);
    if (rc == RC_SUCCESS)
        return grammar;
    GrammarManagerUnregisterGrammar(Manager(), nullptr, grammar);
    GrammarDestroy(grammar, nullptr);
    return nullptr;
}

void Release(HGRAMMAR grammar)
{
    if (!grammar)
        return;
    GrammarManagerUnregisterGrammar(Manager(), nullptr, grammar);
    GrammarDestroy(grammar, nullptr);
}

// Writes the grammar into *written; false when the writer fails.
bool Write(HGRAMMAR grammar, const char *version, std::string *written)
{
    HGIO output = nullptr;
    if (GioCreateMemory(&output) != RC_SUCCESS || GioOpen(output, GIO_OPEN_WRITE, nullptr) != RC_SUCCESS)
        abort();
    DYNAMIC_ARRAY *array = nullptr;
    const bool done = GrammarWriteToGio(grammar, version, output, true, false) == RC_SUCCESS &&
                      GioQueryMemoryArray(output, &array) == RC_SUCCESS;
    if (done)
        written->assign((const char *)array->data, array->data ? array->count : 0);
    GioDestroy(output);
    return done;
}

[[noreturn]] void Fail(const char *what, const std::string &before, const std::string &after);

std::string Text(HSTRING text)
{
    const char *chars = text ? StringGetUTF8String(text) : nullptr;
    return chars ? chars : "";
}

// The same value: type and payload, a float to the bit (any NaN for a NaN).
bool SameValue(HVALUE a, HVALUE b)
{
    if (!a || !b)
        return a == b;
    VALUE_TYPE typeA = VALUE_NONE, typeB = VALUE_NONE;
    if (ValueQueryType(a, &typeA) != RC_SUCCESS || ValueQueryType(b, &typeB) != RC_SUCCESS)
        abort();
    if (typeA != typeB)
        return false;
    if (typeA == VALUE_NUMBER_FLOAT)
    {
        double x = 0, y = 0;
        if (ValueQueryNumberFloat(a, &x) != RC_SUCCESS || ValueQueryNumberFloat(b, &y) != RC_SUCCESS)
            abort();
        return (isnan(x) && isnan(y)) || memcmp(&x, &y, sizeof x) == 0;
    }
    return ValueCompare(a, b) == 0;
}

// A length or repeat count: its number and its expression text.
struct Count {
    int64 number = 0;
    std::string text;
    bool operator!=(const Count &other) const { return number != other.number || text != other.text; }
};

// Compares two structures, or two elements, by what they hold of values,
// lengths and repeat counts, nested structures included; the first
// difference fails.
class Comparison
{
public:
    Comparison(const std::string &first) : first_(first) {}

    void Structures(HSTRUCTURE a, HSTRUCTURE b)
    {
        HSTRING name = nullptr, other = nullptr;
        if (StructureQueryName(a, &name) != RC_SUCCESS || StructureQueryName(b, &other) != RC_SUCCESS)
            abort();
        path_.push_back(Text(name));
        if (Text(name) != Text(other))
            Fail("a structure's name");
        Count lengthA, lengthB;
        LENGTH_UNIT unitA = LENGTH_UNIT_BYTES, unitB = LENGTH_UNIT_BYTES;
        HSTRING textA = nullptr, textB = nullptr;
        if (StructureQueryLength(a, &lengthA.number, &textA, nullptr, &unitA) != RC_SUCCESS ||
            StructureQueryLength(b, &lengthB.number, &textB, nullptr, &unitB) != RC_SUCCESS)
            abort();
        lengthA.text = Text(textA);
        lengthB.text = Text(textB);
        if (lengthA != lengthB || unitA != unitB)
            Fail("a structure's length");
        Repeats(a, b, StructureQueryRepeatMin, "a structure's minimum repeat count");
        Repeats(a, b, StructureQueryRepeatMax, "a structure's maximum repeat count");
        int32 countA = 0, countB = 0;
        if (StructureQueryElementCount(a, &countA) != RC_SUCCESS || StructureQueryElementCount(b, &countB) != RC_SUCCESS)
            abort();
        if (countA != countB)
            Fail("a structure's number of elements");
        for (int32 i = 0; i < countA; i++)
        {
            STRUCTURE_ELEMENT *x = nullptr, *y = nullptr;
            if (StructureQueryElementByIndex(a, i, &x) != RC_SUCCESS ||
                StructureQueryElementByIndex(b, i, &y) != RC_SUCCESS)
                abort();
            Elements(x, y);
        }
        path_.pop_back();
    }

private:
    template <typename Query, typename Owner>
    void Repeats(Owner a, Owner b, Query query, const char *what)
    {
        Count x, y;
        HSTRING textA = nullptr, textB = nullptr;
        if (query(a, &x.number, &textA, nullptr) != RC_SUCCESS || query(b, &y.number, &textB, nullptr) != RC_SUCCESS)
            abort();
        x.text = Text(textA);
        y.text = Text(textB);
        if (x != y)
            Fail(what);
    }

    void Elements(STRUCTURE_ELEMENT *a, STRUCTURE_ELEMENT *b)
    {
        STRUCTURE_ELEMENT_TYPE kindA = ELEMENT_NONE, kindB = ELEMENT_NONE;
        if (StructureElementQueryType(a, &kindA) != RC_SUCCESS || StructureElementQueryType(b, &kindB) != RC_SUCCESS)
            abort();
        HSTRING name = nullptr, other = nullptr;
        if (StructureElementQueryName(a, &name) != RC_SUCCESS || StructureElementQueryName(b, &other) != RC_SUCCESS)
            abort();
        path_.push_back(Text(name));
        if (Text(name) != Text(other))
            Fail("an element's name");
        if (kindA != kindB)
            Fail("an element's kind");
        if (kindA == ELEMENT_STRUCTURE)
        {
            HSTRUCTURE x = nullptr, y = nullptr;
            if (StructureElementStructureQueryStructure(a, &x) != RC_SUCCESS ||
                StructureElementStructureQueryStructure(b, &y) != RC_SUCCESS)
                abort();
            if (!x != !y)
                Fail("a nested structure");
            // Each structure once: a nested one may enclose what leads to it.
            if (x && seen_.insert(x).second)
                Structures(x, y);
            path_.pop_back();
            return;
        }
        Repeats(a, b, StructureElementQueryRepeatMin, "an element's minimum repeat count");
        Repeats(a, b, StructureElementQueryRepeatMax, "an element's maximum repeat count");
        Count lengthA, lengthB;
        LENGTH_UNIT unitA = LENGTH_UNIT_BYTES, unitB = LENGTH_UNIT_BYTES;
        HSTRING textA = nullptr, textB = nullptr;
        // A number's length as it maps (a float's fitted to a float width),
        // which is what the writer keeps.
        if (kindA == ELEMENT_NUMBER)
        {
            if (StructureElementNumberQueryLengthInEffect(a, &lengthA.number, &textA, nullptr, &unitA) != RC_SUCCESS ||
                StructureElementNumberQueryLengthInEffect(b, &lengthB.number, &textB, nullptr, &unitB) != RC_SUCCESS)
                abort();
        }
        else if (StructureElementQueryLength(a, &lengthA.number, &textA, &unitA) != RC_SUCCESS ||
                 StructureElementQueryLength(b, &lengthB.number, &textB, &unitB) != RC_SUCCESS)
            abort();
        lengthA.text = Text(textA);
        lengthB.text = Text(textB);
        if (lengthA != lengthB || unitA != unitB)
            Fail("an element's length");
        HVALUE x = nullptr, y = nullptr;
        if (StructureElementQueryMinValue(a, &x) != RC_SUCCESS || StructureElementQueryMinValue(b, &y) != RC_SUCCESS)
            abort();
        if (!SameValue(x, y))
            Fail("an element's minimum value");
        if (StructureElementQueryMaxValue(a, &x) != RC_SUCCESS || StructureElementQueryMaxValue(b, &y) != RC_SUCCESS)
            abort();
        if (!SameValue(x, y))
            Fail("an element's maximum value");
        int32 countA = 0, countB = 0;
        if (StructureElementQueryFixedValueCount(a, &countA) != RC_SUCCESS ||
            StructureElementQueryFixedValueCount(b, &countB) != RC_SUCCESS)
            abort();
        if (countA != countB)
            Fail("an element's number of fixed values");
        for (int32 i = 0; i < countA; i++)
        {
            if (StructureElementQueryFixedValueByIndex(a, i, &x) != RC_SUCCESS ||
                StructureElementQueryFixedValueByIndex(b, i, &y) != RC_SUCCESS)
                abort();
            if (!SameValue(x, y))
                Fail("an element's fixed value");
        }
        path_.pop_back();
    }

    // Names the place: the structures and the element, outermost first.
    [[noreturn]] void Fail(const char *what)
    {
        std::string message = std::string("what was written reads back with another meaning: ") + what + " at";
        for (const std::string &name : path_)
            message += " '" + name + "'";
        ::Fail(message.c_str(), first_, "");
    }

    const std::string &first_;
    std::unordered_set<HSTRUCTURE> seen_;
    std::vector<std::string> path_;
};

// A grammar's structures: those it defines in order, and the names of the
// reader's stand-ins for structures a file referred to and never defined
// (no element refers to them by id), which a save names where they are
// referred to and does not write, so that a reading adds them again, in
// another order.
void SplitNodes(HGRAMMAR grammar, std::vector<HSTRUCTURE> *defined, std::vector<std::string> *standIns)
{
    int32 count = 0;
    if (GrammarQueryNodeCount(grammar, &count) != RC_SUCCESS) abort();
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE node = nullptr;
        bool undefined = false;
        int32 elements = 0;
        HSTRING name = nullptr;
        if (GrammarQueryNodeByIndex(grammar, i, &node) != RC_SUCCESS ||
            StructureQueryUndefined(node, &undefined) != RC_SUCCESS ||
            StructureQueryElementCount(node, &elements) != RC_SUCCESS || StructureQueryName(node, &name) != RC_SUCCESS)
            abort();
        const char *text = name ? StringGetUTF8String(name) : nullptr;
        STRUCTURE_ELEMENT *own = nullptr;
        int32 referrers = 0;
        if (StructureQueryStructureElement(node, &own) != RC_SUCCESS ||
            (own && StructureElementQueryReferrerCount(own, &referrers) != RC_SUCCESS))
            abort();
        if (undefined && elements == 0 && text && *text && referrers == 0)
            standIns->push_back(text);
        else
            defined->push_back(node);
    }
    std::sort(standIns->begin(), standIns->end());
}

// The grammars' structures in order, compared with the Comparison above.
void CompareMeaning(HGRAMMAR a, HGRAMMAR b, const std::string &first)
{
    std::vector<HSTRUCTURE> definedA, definedB;
    std::vector<std::string> standInsA, standInsB;
    SplitNodes(a, &definedA, &standInsA);
    SplitNodes(b, &definedB, &standInsB);
    if (definedA.size() != definedB.size() || standInsA != standInsB)
        Fail("what was written reads back with another number of structures", first, "");
    Comparison comparison(first);
    for (size_t i = 0; i < definedA.size(); i++) comparison.Structures(definedA[i], definedB[i]);
}

[[noreturn]] void Fail(const char *what, const std::string &before, const std::string &after)
{
    fprintf(stderr, "round trip: %s\n", what);
    if (getenv("GRAMMAR_FUZZ_SHOW") != nullptr)
        fprintf(stderr, "--- before\n%s\n--- after\n%s\n", before.c_str(), after.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StartQuietTrace();
    char version[GRAMMAR_VERSION_BUFFER_SIZE];
    HGRAMMAR read = Read(data, size, version);
    if (!read)
        return 0;
    QueryReferrers(read);
    std::string first, second;
    if (!Write(read, version, &first))
        Fail("a grammar that was read cannot be written", std::string((const char *)data, size), "");
    HGRAMMAR again = Read(first.data(), first.size(), version);
    if (!again || !Write(again, version, &second))
        Fail("what was written cannot be read and written again", first, "");
    if (RenumberGrammarIds(first) != RenumberGrammarIds(second))
        Fail("a grammar is written differently once read back", first, second);
    CompareMeaning(read, again, first);
    // A save checks its writing: the check compares more than the round trip
    // above (every link, every setting in effect) and may refuse what the
    // file read held but its writing cannot, but it gives a code for any
    // grammar, and where it passes it writes what the writer writes.
    std::string checked, reason;
    const RC checkedRc = GrammarWriteChecked(read, version, true, nullptr, &checked, &reason);
    if (checkedRc == RC_SUCCESS && checked != first)
        Fail("a checked save writes otherwise than the writer", first, checked);
    if (checkedRc != RC_SUCCESS && (checkedRc != RC_GRAMMAR_STRUCTURE || reason.empty() || !checked.empty()))
        Fail("a save's check fails without a reason", first, reason);
    // Both map the data alike: a mapping that ends gives the same results
    // with either. Scripts are left out: they may answer differently each
    // time (and do what their grammar says in the working folder).
    std::string mapped, mappedAgain;
    const bool scripted = first.find("<script") != std::string::npos || first.find("<custom") != std::string::npos;
    if (!scripted && Map(read, &mapped) && Map(again, &mappedAgain) && mapped != mappedAgain)
        Fail("what was written maps the data otherwise", mapped + "--- written\n" + first, mappedAgain);
    Release(again);
    Release(read);
    return 0;
}
