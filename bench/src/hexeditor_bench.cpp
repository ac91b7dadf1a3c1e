// Laying out and painting one screen of the hex view (60 lines of 32 bytes)
// into a recording drawing layer, at the start of a sparse 16 GiB file and
// at 16 GiB, with a single-byte and a UTF-8 text column.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "HexEditorCore.h"
#include "bytearray.h"
#include "lineproducersimple.h"
#include "strutil.h"

namespace {

// Runs the real layout and painting code of HexEditorCore on a mapped file, with a drawing layer
// that stores each drawing call in a vector instead of showing it. PaintScreen builds the file,
// the byte array, the line producer and a Screen, scrolls to the wanted line, makes a selection
// and then times paint alone. The core and the selection manager point at each other and share the
// selection. The core must let go of the byte array before the array is destroyed.
const uint64 SIXTEEN_GIB = 16ull << 30;
const int BYTES_PER_LINE = 32;
const double LINE_HEIGHT = 16;
const double VIEW_HEIGHT = 58 * LINE_HEIGHT;  // trunc(height / line height + 2) = 60 lines

// One drawing call. The kind is the number that the overriding method passes to record, from 0 for
// beginPaint to 11 for drawText. Coordinates go into a to d, count is the text length, and what a
// call doesn't use stays 0.
struct Call {
    int kind;
    double a, b, c, d;
    uint64 count;
};

// Keeps every call in a vector that is reused from screen to screen.
class RecordingCore : public HexEditorCore
{
public:
    // Room for 4096 calls is set aside here, so up to that number record adds to the vector
    // without allocating during a timed paint.
    explicit RecordingCore(SelectionManager *manager) : HexEditorCore(manager) { calls.reserve(4096); }
    std::vector<Call> calls;

    void record(int kind, double a = 0, double b = 0, double c = 0, double d = 0, uint64 count = 0)
    {
        calls.push_back(Call{kind, a, b, c, d, count});
    }
    void ensurePositionVisible(BYTEARRAYPOS) override {}
    void selectionChanged(Selection *) override {}
    void linePropertiesChanged() override {}
    // The core gets its view height from here and not from resize, which receives the width alone.
    double viewHeight() override { return VIEW_HEIGHT; }
    void setMinimumViewWidth(int) override {}
    void setVerticalRange(uint64) override {}
    void setVerticalPosition(uint64) override {}
    int maximumCoordinate() override { return 0xFFFFFE; }
    void requestRepaint() override {}
    void beginPaint() override { record(0); }
    void endPaint() override { record(1); }
    void translate(HexPoint p) override { record(2, p.x, p.y); }
    void fillRect(HexRect r, RGBCOLOR) override { record(3, r.x, r.y, r.width, r.height); }
    void beginPath() override { record(4); }
    void closePath() override { record(5); }
    void strokePath(RGBCOLOR) override { record(6); }
    void fillPath(RGBCOLOR) override { record(7); }
    void moveTo(double x, double y) override { record(8, x, y); }
    void lineTo(double x, double y) override { record(9, x, y); }
    void setPenColour(RGBCOLOR) override { record(10); }
    // Keeps the position and the length of the text but not its characters, so recording costs the
    // same for short and long runs.
    void drawText(HexPoint p, const DYNAMIC_ARRAY *text) override { record(11, p.x, p.y, 0, 0, text->count); }
    // Gives every unit a width of 8, the same value PaintScreen passes to setCharacterWidth. The
    // array must hold doubles. Space is ensured before the direct writes, and the count is set by
    // hand because those writes don't change it.
    void measureGlyphWidths(const DYNAMIC_ARRAY *text, DYNAMIC_ARRAY *widths) override
    {
        DynamicArrayEnsure(widths, text->count);
        double *values = (double *)widths->data;
        for (uint64 i = 0; i < text->count; i++) values[i] = 8;
        widths->count = text->count;
    }
    void controlUpKey() override {}
    void controlDownKey() override {}
    void startCaretTimer() override {}
    void stopCaretTimer() override {}
    void caretStateChanged() override {}
    void beep() override {}
};

class Manager : public SelectionManager
{
public:
    explicit Manager(SelectionObserver *observer) : SelectionManager(observer) {}
    void selectionCountChanged() override {}
    void selectionChanged(Selection *) override {}
};

// Members are constructed in the order of declaration, so the manager receives the address of a
// core that doesn't exist yet and its constructors may store the pointer but not call through it.
// On destruction the core goes first.
struct Screen {
    Manager manager{&core};
    RecordingCore core{&manager};
};

// One screen of text in the file at 0 and at 16 GiB.
std::string ScreenText(bool utf8)
{
    // The UTF-8 piece has 14 characters in 22 bytes, of one, two and three bytes each. As 22
    // doesn't divide 32, characters get split between lines: byte 31 of the text is the first byte
    // of 世, and the next line starts with its second byte.
    const std::string piece = utf8 ? "Grüße, 世界! €5 " : "Hello, world! 0123456789 ";
    // The loop stops at 1984 bytes or more, which is 60 lines of 32 bytes plus 64 spare. That
    // gives 80 pieces or 2000 bytes of the single-byte text, and 91 pieces or 2002 bytes of the
    // UTF-8 text.
    std::string text;
    while (text.size() < 60 * BYTES_PER_LINE + 64) text += piece;
    return text;
}

struct SparseFile {
    std::string path;
    explicit SparseFile(const std::string &text)
    {
        const char *folder = getenv("TMPDIR");
        // mkstemp replaces the six X characters inside this string, so afterwards path holds the
        // real name that the mapping and the destructor use.
        path = std::string(folder && *folder ? folder : "/tmp") + "/hexbenchXXXXXX";
        int descriptor = mkstemp(&path[0]);
        // The extra 4096 bytes leave room for the second copy of the text at 16 GiB. The range
        // between the copies is never written and reads as zeros. A short write counts as a
        // failure, like an error.
        if (descriptor < 0 || ftruncate(descriptor, (off_t)(SIXTEEN_GIB + 4096)) != 0 ||
            pwrite(descriptor, text.data(), text.size(), 0) != (ssize_t)text.size() ||
            pwrite(descriptor, text.data(), text.size(), (off_t)SIXTEEN_GIB) != (ssize_t)text.size())
            abort();
        close(descriptor);
    }
    ~SparseFile() { unlink(path.c_str()); }
};

void PaintScreen(benchmark::State &state, bool utf8, bool far)
{
    // Declared first so that it is destroyed last: the file is unlinked after the array and its
    // storage have been released.
    SparseFile file(ScreenText(utf8));
    HSTRINGFACTORY factory = nullptr;
    HBYTEARRAY array = nullptr;
    HBYTESTORAGE storage = nullptr;
    HLINEPRODUCER producer = nullptr;
    if (StringFactoryCreate(&factory, nullptr, 0) != RC_SUCCESS || ByteArrayCreate(&array) != RC_SUCCESS ||
        ByteStorageCreateFromMappedFile(&storage, file.path.c_str(), 1) != RC_SUCCESS ||
        ByteArrayAppend(array, storage) != RC_SUCCESS)
        abort();
    // The array keeps using the storage after this, so just the local handle is given up here.
    ByteStorageDestroy(storage);
    {
        // The inner block ends the life of the core before the producer, array and factory it
        // works with are destroyed below.
        Screen screen;
        RecordingCore &core = screen.core;
        core.setCharacterWidth(8);
        core.setCharacterHeight(12);
        core.setLineSpacing(LINE_HEIGHT - 2);
        core.setByteArray(array);
        if (LineProducerSimpleCreate(&producer, array, factory) != RC_SUCCESS) abort();
        core.setLineProducer(producer);
        core.setBytesPerLine(BYTES_PER_LINE);
        core.resize(1400);
        if (utf8) core.setEncodingName("UTF-8");
        const uint64 topLine = far ? SIXTEEN_GIB / BYTES_PER_LINE : 0;
        // For the far case topLine is 2^34 / 32 = 536,870,912 and the position is 16 times that,
        // 8,589,934,592. This doesn't fit in 32 bits, hence the cast to int64.
        core.scrollTo((int64)(topLine * LINE_HEIGHT), false);
        // A selection over three lines, as while the user selects.
        const BYTEARRAYPOS first = topLine * BYTES_PER_LINE + 5 * BYTES_PER_LINE + 7;
        screen.manager.clickAt(first, 1, false);
        screen.manager.clickAt(first + 2 * BYTES_PER_LINE + 3, 1, true);
        for (auto _ : state) {
            // clear keeps the capacity of the vector, so later iterations reuse the memory.
            core.calls.clear();
            core.paint(HexRect{0, 0, 1400, VIEW_HEIGHT});
            benchmark::DoNotOptimize(core.calls.data());
        }
        // The number of calls in the last painted screen. Timings of two runs are easier to
        // compare when this number is equal.
        state.counters["calls"] = (double)core.calls.size();
        core.setByteArray(nullptr);
    }
    LineProducerDestroy(producer);
    ByteArrayDestroy(array);
    StringFactoryDestroy(factory);
}

void BM_PaintScreenSingleByteAtStart(benchmark::State &state) { PaintScreen(state, false, false); }
void BM_PaintScreenSingleByteAt16GiB(benchmark::State &state) { PaintScreen(state, false, true); }
void BM_PaintScreenUtf8AtStart(benchmark::State &state) { PaintScreen(state, true, false); }
void BM_PaintScreenUtf8At16GiB(benchmark::State &state) { PaintScreen(state, true, true); }

// Baseline: the least work one screen needs, the hex digits of 1920 bytes
// written into UTF-16 lines, without layout, decoding or drawing.
void BM_BaselineHexDigitsOfOneScreen(benchmark::State &state)
{
    std::string text = ScreenText(false);
    std::vector<uint16> line(BYTES_PER_LINE * 4 + 32);
    static const char HEX[] = "0123456789ABCDEF";
    for (auto _ : state) {
        for (int l = 0; l < 60; l++) {
            const uint8 *bytes = (const uint8 *)text.data() + l * BYTES_PER_LINE;
            for (int i = 0; i < BYTES_PER_LINE; i++) {
                // Each byte takes three units. The first byte of the text, H or 0x48, becomes '4',
                // '8' and a space in units 0 to 2. A line fills 96 of the 160 units.
                line[3 * i] = (uint16)HEX[bytes[i] >> 4];
                line[3 * i + 1] = (uint16)HEX[bytes[i] & 15];
                line[3 * i + 2] = ' ';
            }
            benchmark::DoNotOptimize(line.data());
        }
    }
}

BENCHMARK(BM_BaselineHexDigitsOfOneScreen);
BENCHMARK(BM_PaintScreenSingleByteAtStart);
BENCHMARK(BM_PaintScreenSingleByteAt16GiB);
BENCHMARK(BM_PaintScreenUtf8AtStart);
BENCHMARK(BM_PaintScreenUtf8At16GiB);

}  // namespace
