// Conversion throughput of engine strings against bare ICU loops on the same
// text, and pooled string creation against plain allocation.
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "strutil.h"

namespace {

// Compares engine strings with direct ICU calls that convert the same cached text in the same
// direction. Text prepares the input once per encoding, and range(0) selects the encoding as an
// index into ENCODINGS. Converters, buffers and the reused string are set up before the timed
// loops, so the conversion benchmarks measure conversion and not setup. The paired benchmark keeps
// its own clocks to split each iteration between the two paths. The last three benchmarks time a
// create, fill and destroy cycle with a pool, without one, and with plain new and delete.
const char *const ENCODINGS[] = {"windows-1252", "Shift_JIS"};
// This is 4,194,304 bytes of UTF-8 source. The converted text is shorter, since an accented letter
// takes two bytes in UTF-8 but one in windows-1252.
const size_t TEXT_BYTES = 4 << 20;

// About 4 MB of text in the encoding, made once from mixed UTF-8 lines.
const std::string &Text(int which)
{
    // Filled on the first request for each encoding. The strings are static, so the returned
    // reference stays valid, and callers fetch it before their timed loop.
    static std::string texts[2];
    std::string &text = texts[which];
    if (text.empty()) {
        // The literal is split before the "e" because a hex escape takes every hex digit that
        // follows, and "e" would become part of the escape.
        const char *line = which == 0 ? "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9""e \xE2\x82\xAC 12,50 - na\xC3\xAFve r\xC3\xA9sum\xC3\xA9\n"
                                      : "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 text 123 \xE3\x82\xA2\xE3\x82\xA4\xE3\x82\xA6\n";
        std::string utf8;
        while (utf8.size() < TEXT_BYTES) utf8 += line;
        UErrorCode status = U_ZERO_ERROR;
        // Twice the UTF-8 size is ample: a kana takes three bytes in UTF-8 and two in Shift_JIS.
        text.resize(utf8.size() * 2);
        int32_t length = ucnv_convert(ENCODINGS[which], "UTF-8", &text[0], (int32_t)text.size(), utf8.data(),
                                      (int32_t)utf8.size(), &status);
        // Cuts the buffer to the converted length. A failed conversion leaves the text empty, so
        // the next call tries again.
        text.resize(U_SUCCESS(status) ? length : 0);
    }
    return text;
}

// The caller owns the converter and must close it. ICU returns null when it cannot open the name.
UConverter *Open(const char *name)
{
    UErrorCode status = U_ZERO_ERROR;
    return ucnv_open(name, &status);
}

// ---------------------------------------------------------------- to UTF-16

void BM_BareIcuToUTF16(benchmark::State &state)
{
    const std::string &text = Text((int)state.range(0));
    UConverter *converter = Open(ENCODINGS[state.range(0)]);
    // Neither encoding yields more than one UTF-16 unit per byte, so the byte count bounds the
    // output; the extra unit holds the terminator.
    std::vector<UChar> units(text.size() + 1);
    for (auto _ : state) {
        // The status must start clean in each iteration, because ICU functions return at once when
        // handed an earlier failure.
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetToUnicode(converter);
        int32_t count = ucnv_toUChars(converter, units.data(), (int32_t)units.size(), text.data(),
                                      (int32_t)text.size(), &status);
        benchmark::DoNotOptimize(count);
    }
    ucnv_close(converter);
    state.SetBytesProcessed(state.iterations() * text.size());
    state.SetLabel(ENCODINGS[state.range(0)]);
}
BENCHMARK(BM_BareIcuToUTF16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StringToUTF16(benchmark::State &state)
{
    const std::string &text = Text((int)state.range(0));
    HSTRING string = nullptr;
    StringCreate(&string, nullptr);
    for (auto _ : state) {
        const uint16_t *units = nullptr;
        int count = 0;
        // Set and query are timed together, so the figure covers the whole conversion whichever of
        // the two calls does the work.
        StringSetCodepageStringWithLength(string, ENCODINGS[state.range(0)], text.data(), text.size());
        StringQueryUTF16String(string, &units, &count);
        benchmark::DoNotOptimize(units);
    }
    StringDestroy(string);
    state.SetBytesProcessed(state.iterations() * text.size());
    state.SetLabel(ENCODINGS[state.range(0)]);
}
BENCHMARK(BM_StringToUTF16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- to UTF-8

void BM_BareIcuToUTF8(benchmark::State &state)
{
    const std::string &text = Text((int)state.range(0));
    UConverter *converter = Open(ENCODINGS[state.range(0)]);
    UConverter *utf8 = Open("UTF-8");
    std::vector<UChar> units(text.size() + 1);
    // One input byte gives at most one UTF-16 unit here, and one unit needs at most three UTF-8
    // bytes, plus the terminator.
    std::vector<char> bytes(text.size() * 3 + 1);
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetToUnicode(converter);
        int32_t count = ucnv_toUChars(converter, units.data(), (int32_t)units.size(), text.data(),
                                      (int32_t)text.size(), &status);
        ucnv_resetFromUnicode(utf8);
        // ICU goes through UTF-16 in two steps. Both share the status, so a failure in the first
        // step makes this call do nothing.
        int32_t written = ucnv_fromUChars(utf8, bytes.data(), (int32_t)bytes.size(), units.data(), count, &status);
        benchmark::DoNotOptimize(written);
    }
    ucnv_close(converter);
    ucnv_close(utf8);
    state.SetBytesProcessed(state.iterations() * text.size());
    state.SetLabel(ENCODINGS[state.range(0)]);
}
BENCHMARK(BM_BareIcuToUTF8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StringToUTF8(benchmark::State &state)
{
    const std::string &text = Text((int)state.range(0));
    HSTRING string = nullptr;
    StringCreate(&string, nullptr);
    for (auto _ : state) {
        const char *bytes = nullptr;
        StringSetCodepageStringWithLength(string, ENCODINGS[state.range(0)], text.data(), text.size());
        StringQueryUTF8String(string, &bytes);
        benchmark::DoNotOptimize(bytes);
    }
    StringDestroy(string);
    state.SetBytesProcessed(state.iterations() * text.size());
    state.SetLabel(ENCODINGS[state.range(0)]);
}
BENCHMARK(BM_StringToUTF8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- back from UTF-16

void BM_BareIcuFromUTF16(benchmark::State &state)
{
    const std::string &text = Text((int)state.range(0));
    UConverter *converter = Open(ENCODINGS[state.range(0)]);
    std::vector<UChar> units(text.size() + 1);
    UErrorCode status = U_ZERO_ERROR;
    // The UTF-16 input is made once, outside the loop, so that only the way back is timed.
    int32_t count = ucnv_toUChars(converter, units.data(), (int32_t)units.size(), text.data(), (int32_t)text.size(),
                                  &status);
    // Room for the worst case: ten spare characters as in ICU's own sizing macro, and one byte for
    // the terminator. With 1000 units and a maximum of 2 bytes per character this gives 1010 * 2 +
    // 1 = 2021.
    std::vector<char> bytes((count + 10) * ucnv_getMaxCharSize(converter) + 1);
    for (auto _ : state) {
        status = U_ZERO_ERROR;
        ucnv_resetFromUnicode(converter);
        int32_t written = ucnv_fromUChars(converter, bytes.data(), (int32_t)bytes.size(), units.data(), count, &status);
        benchmark::DoNotOptimize(written);
    }
    ucnv_close(converter);
    // Counts the encoded bytes, which are the output here, so the rate can be set beside those of
    // the other directions.
    state.SetBytesProcessed(state.iterations() * text.size());
    state.SetLabel(ENCODINGS[state.range(0)]);
}
BENCHMARK(BM_BareIcuFromUTF16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StringFromUTF16(benchmark::State &state)
{
    const std::string &text = Text((int)state.range(0));
    HSTRING source = nullptr, string = nullptr;
    StringCreateFromCodepageStringWithLength(&source, nullptr, ENCODINGS[state.range(0)], text.data(), text.size());
    const uint16_t *units = nullptr;
    int count = 0;
    // The loop reads units on every pass, so source must live until the loop has ended.
    StringQueryUTF16String(source, &units, &count);
    StringCreate(&string, nullptr);
    for (auto _ : state) {
        const char *bytes = nullptr;
        StringSetUTF16StringWithLength(string, units, count);
        StringQueryCodepageString(string, ENCODINGS[state.range(0)], &bytes, nullptr);
        benchmark::DoNotOptimize(bytes);
    }
    StringDestroy(string);
    StringDestroy(source);
    state.SetBytesProcessed(state.iterations() * text.size());
    state.SetLabel(ENCODINGS[state.range(0)]);
}
BENCHMARK(BM_StringFromUTF16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- paired comparison

// Runs the bare ICU loop and the engine path alternately in every iteration,
// so that both see the same machine load; reports both rates and their ratio.
// range(0): encoding; range(1): 0 to UTF-16, 1 to UTF-8, 2 back from UTF-16.
void BM_PairedEngineOverBareIcu(benchmark::State &state)
{
    const int which = (int)state.range(0);
    const int direction = (int)state.range(1);
    const char *encoding = ENCODINGS[which];
    const std::string &text = Text(which);
    UConverter *converter = Open(encoding);
    UConverter *utf8 = Open("UTF-8");
    std::vector<UChar> units(text.size() + 1);
    // Serves as output for both UTF-8 and the original encoding, so it is sized for UTF-8, the
    // larger of the two.
    std::vector<char> bytes(text.size() * 3 + 16);
    UErrorCode status = U_ZERO_ERROR;
    // Direction 2 uses these units as input for both paths. The other directions overwrite them
    // with the same conversion in each pass.
    const int32_t unitCount = ucnv_toUChars(converter, units.data(), (int32_t)units.size(), text.data(),
                                            (int32_t)text.size(), &status);
    HSTRING string = nullptr;
    StringCreate(&string, nullptr);
    using Clock = std::chrono::steady_clock;
    // The library's own timer covers both halves of an iteration together, so each half is summed
    // separately.
    double bareSeconds = 0, engineSeconds = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        status = U_ZERO_ERROR;
        if (direction == 2) {
            ucnv_resetFromUnicode(converter);
            benchmark::DoNotOptimize(ucnv_fromUChars(converter, bytes.data(), (int32_t)bytes.size(), units.data(),
                                                     unitCount, &status));
        } else {
            ucnv_resetToUnicode(converter);
            int32_t count = ucnv_toUChars(converter, units.data(), (int32_t)units.size(), text.data(),
                                          (int32_t)text.size(), &status);
            if (direction == 1) {
                ucnv_resetFromUnicode(utf8);
                count = ucnv_fromUChars(utf8, bytes.data(), (int32_t)bytes.size(), units.data(), count, &status);
            }
            benchmark::DoNotOptimize(count);
        }
        // Ends the ICU half and starts the engine half, so no time falls between the two.
        Clock::time_point middle = Clock::now();
        if (direction == 2) {
            const char *encoded = nullptr;
            StringSetUTF16StringWithLength(string, (const uint16_t *)units.data(), unitCount);
            StringQueryCodepageString(string, encoding, &encoded, nullptr);
            benchmark::DoNotOptimize(encoded);
        } else {
            StringSetCodepageStringWithLength(string, encoding, text.data(), text.size());
            const void *result = nullptr;
            if (direction == 1) {
                const char *text8 = nullptr;
                StringQueryUTF8String(string, &text8);
                result = text8;
            } else {
                const uint16_t *text16 = nullptr;
                StringQueryUTF16String(string, &text16, nullptr);
                result = text16;
            }
            benchmark::DoNotOptimize(result);
        }
        Clock::time_point end = Clock::now();
        bareSeconds += std::chrono::duration<double>(middle - start).count();
        engineSeconds += std::chrono::duration<double>(end - middle).count();
    }
    StringDestroy(string);
    ucnv_close(converter);
    ucnv_close(utf8);
    const double megabytes = (double)state.iterations() * (double)text.size() / 1e6;
    state.counters["bare_MBps"] = megabytes / bareSeconds;
    state.counters["engine_MBps"] = megabytes / engineSeconds;
    // A ratio of times, not of rates: for 400 MB in 0.4 s bare and 0.5 s in the engine, the rates
    // are 1000 and 800 and this is 1.25. Above 1 the engine is slower.
    state.counters["engine_over_bare"] = engineSeconds / bareSeconds;
    static const char *const directions[] = {"to UTF-16", "to UTF-8", "from UTF-16"};
    state.SetLabel(std::string(encoding) + " " + directions[direction]);
}
// Two encodings times three directions make six benchmarks.
BENCHMARK(BM_PairedEngineOverBareIcu)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- create and destroy

void BM_PooledStringCreateDestroy(benchmark::State &state)
{
    HSTRINGFACTORY factory = nullptr;
    // The pool flag is the only difference from the unpooled benchmark below, so the gap between
    // their times is the effect of the pool.
    StringFactoryCreate(&factory, nullptr, STRING_FACTORY_NO_LOCKS | STRING_FACTORY_POOL);
    for (auto _ : state) {
        HSTRING string = nullptr;
        StringCreate(&string, factory);
        // The length 12 leaves out the terminator.
        StringSetUtf8StringWithLength(string, "element-name", 12);
        benchmark::DoNotOptimize(string);
        StringDestroy(string);
    }
    StringFactoryDestroy(factory);
}
BENCHMARK(BM_PooledStringCreateDestroy);

void BM_UnpooledStringCreateDestroy(benchmark::State &state)
{
    HSTRINGFACTORY factory = nullptr;
    StringFactoryCreate(&factory, nullptr, STRING_FACTORY_NO_LOCKS);
    for (auto _ : state) {
        HSTRING string = nullptr;
        StringCreate(&string, factory);
        StringSetUtf8StringWithLength(string, "element-name", 12);
        benchmark::DoNotOptimize(string);
        StringDestroy(string);
    }
    StringFactoryDestroy(factory);
}
BENCHMARK(BM_UnpooledStringCreateDestroy);

// A record of the same size holding the same text in its own block.
struct PlainRecord {
    // The numeric and pointer fields are never read and only give the record its size. With 8-byte
    // pointers that is 4 + 4 padding + 48 + 160 + 8 = 224 bytes.
    int refs;
    void *pointers[6];
    uint64_t words[20];
    char *text;
};

void BM_PlainNewDelete(benchmark::State &state)
{
    for (auto _ : state) {
        // The parentheses zero the whole record, so clearing it is part of the measured cost.
        PlainRecord *record = new PlainRecord();
        record->text = new char[13];
        memcpy(record->text, "element-name", 13);
        // Passing the record on makes it visible outside the loop; otherwise the compiler may drop
        // the matching new and delete altogether.
        benchmark::DoNotOptimize(record);
        delete[] record->text;
        delete record;
    }
}
BENCHMARK(BM_PlainNewDelete);

}  // namespace
