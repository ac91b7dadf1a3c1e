// Mapping speed: a file of 16-byte records (four 4-byte numbers each) mapped
// with a grammar of one repeated structure, beside a plain loop that decodes
// the same records into a vector (the most this work can cost); and records
// of one 4-byte number with many fixed values, which the data seldom match,
// of such a number whose mask has them, and of a 4-byte text that has them;
// and the texts of such results.
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bytearray.h"
#include "elementnumber.h"
#include "elementstring.h"
#include "kogrammar.h"
#include "log.h"
#include "mask.h"
#include "results.h"
#include "structure.h"
#include "structuremapper.h"
#include "value.h"

namespace {

// Heap bytes in use, blocks the allocator maps on their own included.
size_t HeapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Resident bytes of the process: also counts what is mapped outside the heap
// (a large position index lives in a mapping of its own).
size_t Resident()
{
    long pages = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(statm);
    }
    return (size_t)resident * (size_t)sysconf(_SC_PAGESIZE);
}

std::vector<uint8> Records(size_t bytes)
{
    std::vector<uint8> data(bytes / 16 * 16);
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32 v = (uint32)(i * 2654435761u);
        memcpy(&data[i], &v, 4);
    }
    return data;
}

struct RecordGrammar {
    HGRAMMAR grammar = nullptr;
    HSTRUCTURE file = nullptr, record = nullptr;

    explicit RecordGrammar(size_t numbers = 4)
    {
        GrammarCreate(&grammar, nullptr, 0, "bench");
        file = Add("Records file");
        GrammarSetStartNode(grammar, file);
        int32 index = 0;
        StructureAppendNewElement(file, ELEMENT_STRUCTURE, nullptr, "Record", &index);
        STRUCTURE_ELEMENT *element = nullptr;
        StructureQueryElementByIndex(file, index, &element);
        StructureElementStructureQueryStructure(element, &record);
        StructureSetRepeatMax(record, -1, nullptr);
        const char *names[] = {"a", "b", "c", "d"};
        for (const char *name : names) {
            if (numbers-- == 0) break;
            StructureAppendNewElement(record, ELEMENT_NUMBER, nullptr, name, &index);
            StructureQueryElementByIndex(record, index, &element);
            StructureElementSetLength(element, 4, nullptr, LENGTH_UNIT_BYTES);
            StructureElementNumberSetEndianess(element, ENDIAN_TYPE_LITTLE);
        }
    }
    ~RecordGrammar()
    {
        StructureDestroy(file, this);
        GrammarDestroy(grammar, nullptr);
    }
    HSTRUCTURE Add(const char *name)
    {
        HSTRUCTURE s = nullptr;
        StructureCreate(&s, grammar, "bench", this);
        HSTRING text = nullptr;
        StringCreateFromUtf8String(&text, nullptr, name);
        StructureSetName(s, text);
        StringDestroy(text);
        GrammarAddNode(grammar, s);
        return s;
    }
};

// The bytes to map, as a byte array, and a log source whose log keeps only
// fatal messages and errors.
struct MappedBytes {
    HBYTEARRAY array = nullptr;
    HLOG log = nullptr;
    HLOGSRC source = nullptr;

    explicit MappedBytes(const std::vector<uint8> &data)
    {
        HBYTESTORAGE storage = nullptr;
        ByteArrayCreate(&array);
        ByteStorageCreateFromMemory(&storage, data.data(), data.size(), false);
        ByteArrayAppend(array, storage);
        ByteStorageDestroy(storage);
        LogCreate(&log);
        LogSetSeverityMask(log, 3);
        LogSrcCreate(&source);
        LogAttachSrc(log, source);
    }
    ~MappedBytes()
    {
        LogSrcDestroy(source);
        LogDestroy(log);
        ByteArrayDestroy(array);
    }
    MappedBytes(const MappedBytes &) = delete;
    MappedBytes &operator=(const MappedBytes &) = delete;
};

void BM_MapRecords(benchmark::State &state)
{
    std::vector<uint8> data = Records((size_t)state.range(0) << 20);
    RecordGrammar grammar;
    MappedBytes input(data);
    int64 count = 0;
    double bytesPerResult = 0, residentPerResult = 0;
    for (auto _ : state) {
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        HPARSINGRESULTS results = nullptr;
        size_t before = HeapInUse(), residentBefore = Resident();
        StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar.grammar, input.array,
                              input.source);
        ResultsCreate(&results);
        bool failed = true;
        if (StructureMapperProcessFile(mapper, results, &failed, nullptr) != RC_SUCCESS || failed)
            state.SkipWithError("mapping failed");
        int32 entries = 0;
        ResultsQueryResultCount(results, &entries);
        count = entries;
        bytesPerResult = count ? (double)(HeapInUse() - before) / count : 0;
        residentPerResult = count ? ((double)Resident() - (double)residentBefore) / count : 0;
        state.PauseTiming();
        StructureMapperDestroy(mapper);
        ResultsDestroy(results);
        state.ResumeTiming();
    }
    state.counters["results"] = (double)count;
    state.counters["results/s"] = benchmark::Counter((double)count, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/result"] = bytesPerResult;
    state.counters["resident/result"] = residentPerResult;
    state.SetBytesProcessed((int64)state.iterations() * (int64)data.size());
}
BENCHMARK(BM_MapRecords)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

// Maps the records with the grammar once per iteration; what the list holds
// goes to the counter "results".
void MapEach(benchmark::State &state, HGRAMMAR grammar, const std::vector<uint8> &data)
{
    MappedBytes input(data);
    int32 entries = 0;
    for (auto _ : state) {
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        HPARSINGRESULTS results = nullptr;
        StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, input.array, input.source);
        ResultsCreate(&results);
        bool failed = true;
        if (StructureMapperProcessFile(mapper, results, &failed, nullptr) != RC_SUCCESS || failed)
            state.SkipWithError("mapping failed");
        ResultsQueryResultCount(results, &entries);
        state.PauseTiming();
        StructureMapperDestroy(mapper);
        ResultsDestroy(results);
        state.ResumeTiming();
    }
    state.counters["results"] = (double)entries;
}

// A value named "v<k>" for every tenth k, else without a name.
void NameEveryTenth(HVALUE value, int32 k)
{
    if (k % 10) return;
    char name[32];
    snprintf(name, sizeof name, "v%d", (int)k);
    HSTRING text = nullptr;
    StringCreateFromUtf8String(&text, nullptr, name);
    ValueSetName(value, text);
    StringDestroy(text);
}

// records of one 4-byte number with fixedCount fixed values: every tenth
// named, one in eight a float, the rest unsigned and signed integers; about
// one record in 16 matches one of them. The grammar's number takes them.
std::vector<uint8> NumberFixedValues(RecordGrammar &grammar, size_t records, int32 fixedCount)
{
    std::vector<uint8> data(records * 4);
    for (size_t i = 0; i < records; i++) {
        uint32 v = (uint32)(i * 2654435761u);
        if (fixedCount > 0 && i % 16 == 0) v = (uint32)((i / 16) % (size_t)fixedCount) * 3;
        memcpy(&data[i * 4], &v, 4);
    }
    STRUCTURE_ELEMENT *number = nullptr;
    StructureQueryElementByIndex(grammar.record, 0, &number);
    for (int32 k = 0; k < fixedCount; k++) {
        HVALUE fixed = nullptr;
        ValueCreate(&fixed);
        if (k % 8 == 7)
            ValueSetNumberFloat(fixed, (double)k * 3);
        else if (k % 2)
            ValueSetNumberSigned(fixed, (int64)k * 3);
        else
            ValueSetNumberUnsigned(fixed, (uint64)k * 3);
        NameEveryTenth(fixed, k);
        StructureElementAddFixedValue(number, fixed);
        ValueDestroy(fixed);
    }
    return data;
}

// 262,144 records of such a number with range(0) fixed values.
void BM_MapFixedValues(benchmark::State &state)
{
    RecordGrammar grammar(1);
    std::vector<uint8> data = NumberFixedValues(grammar, 262144, (int32)state.range(0));
    MapEach(state, grammar.grammar, data);
}
BENCHMARK(BM_MapFixedValues)->Arg(0)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// 262,144 records of one 4-byte number with a mask of its low 24 bits that
// has range(0) fixed values (3 k, every tenth named); about one record in
// 16 matches one of them.
void BM_MapMaskFixedValues(benchmark::State &state)
{
    const int32 fixedCount = (int32)state.range(0);
    const size_t records = 262144;
    std::vector<uint8> data(records * 4);
    for (size_t i = 0; i < records; i++) {
        uint32 v = (uint32)(i * 2654435761u);
        if (fixedCount > 0 && i % 16 == 0) v = (v & 0xFF000000u) | (uint32)((i / 16) % (size_t)fixedCount) * 3;
        memcpy(&data[i * 4], &v, 4);
    }
    RecordGrammar grammar(1);
    STRUCTURE_ELEMENT *number = nullptr;
    StructureQueryElementByIndex(grammar.record, 0, &number);
    HMASK mask = nullptr;
    MaskCreate(&mask);
    HSTRING name = nullptr;
    StringCreateFromUtf8String(&name, nullptr, "low");
    MaskSetName(mask, name);
    StringDestroy(name);
    MaskSetValue(mask, 0x00FFFFFF);
    for (int32 k = 0; k < fixedCount; k++) {
        HVALUE fixed = nullptr;
        ValueCreate(&fixed);
        ValueSetNumberUnsigned(fixed, (uint64)k * 3);
        NameEveryTenth(fixed, k);
        MaskAddFixedValue(mask, fixed);  // takes the reference
    }
    StructureElementNumberAddMask(number, mask);
    MaskDestroy(mask);
    MapEach(state, grammar.grammar, data);
}
BENCHMARK(BM_MapMaskFixedValues)->Arg(0)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The 4 characters of a text fixed value: k in base 36, "0000" to "zzzz".
std::string FourCharacters(uint32 k)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text(4, '0');
    for (int i = 3; i >= 0; i--, k /= 36) text[(size_t)i] = digits[k % 36];
    return text;
}

// records of one text or binary of 4 bytes (a text in ISO-8859-1, fixed
// length) with fixedCount fixed values (the 4 characters of 3 k, every tenth
// named); about one record in 16 matches one of them, the others hold bytes
// above 0x7F. The grammar's record has no number before.
std::vector<uint8> FourByteFixedValues(RecordGrammar &grammar, STRUCTURE_ELEMENT_TYPE kind, size_t records,
                                       int32 fixedCount)
{
    std::vector<uint8> data(records * 4);
    for (size_t i = 0; i < records; i++) {
        uint32 v = (uint32)(i * 2654435761u) | 0x80808080u;
        memcpy(&data[i * 4], &v, 4);
        if (fixedCount > 0 && i % 16 == 0)
            memcpy(&data[i * 4], FourCharacters((uint32)((i / 16) % (size_t)fixedCount) * 3).data(), 4);
    }
    int32 index = 0;
    STRUCTURE_ELEMENT *element = nullptr;
    StructureAppendNewElement(grammar.record, kind, nullptr, "s", &index);
    StructureQueryElementByIndex(grammar.record, index, &element);
    if (kind == ELEMENT_STRING) {
        StructureElementStringSetType(element, STRING_LENGTH_FIXED);
        StructureElementStringSetLength(element, 4, nullptr);
        StructureElementStringSetEncoding(element, "ISO-8859-1");
    } else {
        StructureElementSetLength(element, 4, nullptr, LENGTH_UNIT_BYTES);
    }
    for (int32 k = 0; k < fixedCount; k++) {
        HVALUE fixed = nullptr;
        ValueCreate(&fixed);
        const std::string characters = FourCharacters((uint32)k * 3);
        if (kind == ELEMENT_STRING) {
            HSTRING content = nullptr;
            StringCreateFromUtf8String(&content, nullptr, characters.c_str());
            ValueSetString(fixed, content);
            StringDestroy(content);
        } else {
            ValueSetBinary(fixed, (const uint8 *)characters.data(), 32, 0);
        }
        NameEveryTenth(fixed, k);
        StructureElementAddFixedValue(element, fixed);
        ValueDestroy(fixed);
    }
    return data;
}

// 262,144 records of such a text with range(0) fixed values.
void BM_MapStringFixedValues(benchmark::State &state)
{
    RecordGrammar grammar(0);
    std::vector<uint8> data = FourByteFixedValues(grammar, ELEMENT_STRING, 262144, (int32)state.range(0));
    MapEach(state, grammar.grammar, data);
}
BENCHMARK(BM_MapStringFixedValues)->Arg(0)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The text of every result (as the results tree and a script's
// getStringRepresentation show it) of 16,384 records of a number, a text or
// a binary (range(0): 0, 1, 2) of 4 bytes whose element has range(1) fixed
// values, as set up above: the list is mapped once, each iteration writes
// the text of all its results.
void BM_RepresentFixedValues(benchmark::State &state)
{
    const STRUCTURE_ELEMENT_TYPE kinds[] = {ELEMENT_NUMBER, ELEMENT_STRING, ELEMENT_BINARY};
    const STRUCTURE_ELEMENT_TYPE kind = kinds[state.range(0)];
    const int32 fixedCount = (int32)state.range(1);
    const size_t records = 16384;
    RecordGrammar grammar(kind == ELEMENT_NUMBER ? 1 : 0);
    std::vector<uint8> data = kind == ELEMENT_NUMBER ? NumberFixedValues(grammar, records, fixedCount)
                                                     : FourByteFixedValues(grammar, kind, records, fixedCount);
    MappedBytes input(data);
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar.grammar, input.array, input.source);
    ResultsCreate(&results);
    bool failed = true;
    if (StructureMapperProcessFile(mapper, results, &failed, nullptr) != RC_SUCCESS || failed)
        state.SkipWithError("mapping failed");
    int32 count = 0;
    ResultsQueryResultCount(results, &count);
    HSTRING text = nullptr;
    StringCreate(&text, nullptr);
    int64 named = 0;
    for (auto _ : state) {
        named = 0;
        for (int32 i = 0; i < count; i++) {
            HPARSINGRESULT result = nullptr;
            HSTRING name = nullptr;
            StringClear(text);
            if (ResultsQueryResultByIndex(results, i, &result) != RC_SUCCESS ||
                ResultQueryStringRepresentation(result, text, false, nullptr, &name) != RC_SUCCESS) {
                state.SkipWithError("no text");
                break;
            }
            named += name != nullptr;
        }
    }
    state.counters["results"] = (double)count;
    state.counters["named"] = (double)named;
    StringDestroy(text);
    StructureMapperDestroy(mapper);
    ResultsDestroy(results);
}
BENCHMARK(BM_RepresentFixedValues)
    ->ArgsProduct({{0, 1, 2}, {0, 2000, 20000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The baseline: the same records decoded into a vector by a plain loop.
void BM_PlainLoop(benchmark::State &state)
{
    std::vector<uint8> data = Records((size_t)state.range(0) << 20);
    for (auto _ : state) {
        std::vector<std::array<uint32, 4>> records;
        records.reserve(data.size() / 16);
        for (size_t i = 0; i + 16 <= data.size(); i += 16) {
            std::array<uint32, 4> r;
            memcpy(r.data(), &data[i], 16);
            records.push_back(r);
        }
        benchmark::DoNotOptimize(records.data());
        state.counters["results"] = (double)records.size() * 5;
    }
    state.counters["results/s"] = benchmark::Counter((double)(data.size() / 16 * 5),
                                                     benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed((int64)state.iterations() * (int64)data.size());
}
BENCHMARK(BM_PlainLoop)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
