// Element read steps against their baselines in the same run: 4-byte number
// reads through the kind table over a file-backed byte array against a plain
// fread loop decoding the same numbers, and the zero-terminated string scan
// against memchr over the same bytes. Files live in a private folder under
// TMPDIR, removed at exit.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bytearray.h"
#include "elementnumber.h"
#include "elementstring.h"
#include "giofile.h"
#include "structuremapper.h"

namespace {

const uint64 NUMBERS = 1 << 20;          // 4 MiB of 4-byte numbers
const uint64 STRING_BYTES = 16 << 20;    // one text of 16 MiB, its zero at the end

class File
{
  public:
    File(const std::string &name, const std::vector<uint8> &bytes)
    {
        const char *tmp = getenv("TMPDIR");
        folder_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/elementreadXXXXXX";
        if (!mkdtemp(&folder_[0])) abort();
        path_ = folder_ + "/" + name;
        FILE *file = fopen(path_.c_str(), "wb");
        if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) abort();
        fclose(file);
    }
    ~File()
    {
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
    const std::string &Path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
};

std::vector<uint8> NumberBytes()
{
    std::vector<uint8> bytes(NUMBERS * 4);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8)(i * 131 + 7);
    return bytes;
}

// A mapper record over the file, as the read steps see it.
struct Mapping {
    HBYTEARRAY array = nullptr;
    HBYTEVIEW view = nullptr;
    HVALUE scratch = nullptr;
    struct _STRUCTURE_MAPPER mapper = {};
    explicit Mapping(const std::string &path)
    {
        HGIO gio = nullptr;
        HBYTESTORAGE storage = nullptr;
        if (GioCreateFile(&gio) != RC_SUCCESS || GioOpenFile(gio, GIO_OPEN_READ, path.c_str()) != RC_SUCCESS ||
            ByteStorageCreateFromFile(&storage, gio) != RC_SUCCESS || ByteArrayCreate(&array) != RC_SUCCESS ||
            ByteArrayAppend(array, storage) != RC_SUCCESS || ByteViewCreate(&view, array) != RC_SUCCESS ||
            ValueCreate(&scratch) != RC_SUCCESS)
            abort();
        ByteStorageDestroy(storage);
        GioDestroy(gio);
        mapper.byteArray = array;
        mapper.byteView = view;
        mapper.value = scratch;
    }
    ~Mapping()
    {
        ValueDestroy(scratch);
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
    }
};

STRUCTURE_ELEMENT *MakeElement(STRUCTURE_ELEMENT_TYPE kind)
{
    HSTRING name = nullptr;
    STRUCTURE_ELEMENT *element = nullptr;
    if (StringCreateFromUtf8String(&name, nullptr, "e") != RC_SUCCESS ||
        StructureElementCreate(&element, kind, name, true) != RC_SUCCESS)
        abort();
    StringDestroy(name);
    return element;
}

void BM_NumberReadStep(benchmark::State &state)
{
    File file("numbers", NumberBytes());
    Mapping mapping(file.Path());
    STRUCTURE_ELEMENT *number = MakeElement(ELEMENT_NUMBER);
    StructureElementNumberSetLength(number, 4, nullptr, LENGTH_UNIT_BYTES);
    StructureElementNumberSetEndianess(number, ENDIAN_TYPE_LITTLE);
    const off_t total = (off_t)NUMBERS * 32;
    for (auto _ : state) {
        uint64 sum = 0;
        for (off_t position = 0; position < total; position += 32) {
            HVALUE value = nullptr;
            long long length = 0;
            bool failed = false;
            if (StructureElementReadValue(&mapping.mapper, number, position, total - position, &value, &length,
                                          &failed, nullptr) != RC_SUCCESS)
                abort();
            uint64 n = 0;
            ValueQueryNumberUnsigned(value, &n);
            sum += n;
            ValueDestroy(value);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * NUMBERS);
    StructureElementDestroy(number);
}
BENCHMARK(BM_NumberReadStep)->Unit(benchmark::kMillisecond);

// Baseline: read the same numbers with fread and decode them little-endian.
void BM_NumberFreadLoop(benchmark::State &state)
{
    File file("numbers", NumberBytes());
    for (auto _ : state) {
        FILE *in = fopen(file.Path().c_str(), "rb");
        if (!in) abort();
        uint64 sum = 0;
        uint8 bytes[4];
        while (fread(bytes, 1, 4, in) == 4)
            sum += (uint64)bytes[0] | (uint64)bytes[1] << 8 | (uint64)bytes[2] << 16 | (uint64)bytes[3] << 24;
        fclose(in);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * NUMBERS);
}
BENCHMARK(BM_NumberFreadLoop)->Unit(benchmark::kMillisecond);

std::vector<uint8> StringBytes()
{
    std::vector<uint8> bytes(STRING_BYTES, 'x');
    bytes.back() = 0;
    return bytes;
}

// The scan of a zero-terminated string (its value is capped; the scan is not).
void BM_ZeroTerminatedScan(benchmark::State &state)
{
    File file("text", StringBytes());
    Mapping mapping(file.Path());
    STRUCTURE_ELEMENT *string = MakeElement(ELEMENT_STRING);
    StructureElementStringSetType(string, STRING_LENGTH_ZERO_TERMINATED);
    for (auto _ : state) {
        HVALUE value = nullptr;
        long long length = 0;
        bool failed = false;
        if (StructureElementReadValue(&mapping.mapper, string, 0, (off_t)STRING_BYTES * 8, &value, &length, &failed,
                                      nullptr) != RC_SUCCESS ||
            length != (long long)STRING_BYTES * 8)
            abort();
        ValueDestroy(value);
    }
    state.SetBytesProcessed(state.iterations() * STRING_BYTES);
    StructureElementDestroy(string);
}
BENCHMARK(BM_ZeroTerminatedScan)->Unit(benchmark::kMillisecond);

// Baseline: memchr over the same bytes in memory.
void BM_ZeroTerminatedMemchr(benchmark::State &state)
{
    const std::vector<uint8> bytes = StringBytes();
    for (auto _ : state) {
        const void *zero = memchr(bytes.data(), 0, bytes.size());
        benchmark::DoNotOptimize(zero);
    }
    state.SetBytesProcessed(state.iterations() * STRING_BYTES);
}
BENCHMARK(BM_ZeroTerminatedMemchr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
