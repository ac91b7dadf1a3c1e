/*
 * Tests HexEditorCore without a window. RecordingCore overrides its drawing and view hooks and
 * logs each drawing call as text, TestManager supplies the selection, and Harness joins both to a
 * byte array and a line producer with fixed character sizes, so that expected pixels can be worked
 * out by hand. A test drives the core by mouse, key, text or scroll calls and then compares the
 * logged drawing, the bytes, the selection, the caret, the notified edits and the beeps. Requested
 * repaints are only counted, so a test calls paint itself and usually clears the log first.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HexEditorCore.h"
#include "bytearray.h"
#include "colouredresults.h"
#include "lineproducersimple.h"
#include "sem.h"
#include "sortcol.h"
#include "strutil.h"

namespace {

// %g keeps six significant digits, so a float such as 0.7f prints as 0.7 and the expected strings
// stay short.
std::string Colour(RGBCOLOR c)
{
    char text[64];
    snprintf(text, sizeof(text), "(%g,%g,%g)", c.red, c.green, c.blue);
    return text;
}

// Expected strings built with this match the log, as RecordingCore formats its coordinates with it
// too. Six digits remain: 6.153846 becomes 6.15385.
std::string Number(double value)
{
    char text[64];
    snprintf(text, sizeof(text), "%g", value);
    return text;
}

// Records every drawing call as a line of text; glyphs are all one
// character width wide.
class RecordingCore : public HexEditorCore
{
public:
    explicit RecordingCore(SelectionManager *manager) : HexEditorCore(manager) {}

    std::vector<std::string> calls;
    int repaints = 0;
    int beeps = 0;
    // What viewHeight reports, and so what scrolling works with. paint gets its own rectangle, so
    // a test that paints a taller area does not change this.
    double height = 600;
    double glyphWidth = 8;

    void ensurePositionVisible(BYTEARRAYPOS position) override
    {
        double y = (double)(position / (uint64)bytesPerLine()) * lineHeight();
        if (y < (double)verticalPosition())
            scrollTo((int64)y, false);
        else if (y + lineHeight() > (double)verticalPosition() + height)
            scrollTo((int64)(y + lineHeight() - height), false);
    }
    void selectionChanged(Selection *) override {}
    void linePropertiesChanged() override {}
    double viewHeight() override { return height; }
    void setMinimumViewWidth(int) override {}
    void setVerticalRange(uint64) override {}
    void setVerticalPosition(uint64) override {}
    int maximumCoordinate() override { return 0xFFFFFE; }
    // Nothing is painted here; tests compare the count before and after a call to see that it
    // asked for a repaint.
    void requestRepaint() override { repaints++; }
    void beginPaint() override { calls.push_back("begin"); }
    void endPaint() override { calls.push_back("end"); }
    void translate(HexPoint p) override { calls.push_back("translate " + Number(p.x) + " " + Number(p.y)); }
    void fillRect(HexRect r, RGBCOLOR c) override
    {
        calls.push_back("rect " + Number(r.x) + " " + Number(r.y) + " " + Number(r.width) + " " + Number(r.height) +
                        " " + Colour(c));
    }
    void beginPath() override { calls.push_back("path"); }
    void closePath() override { calls.push_back("close"); }
    void strokePath(RGBCOLOR c) override { calls.push_back("stroke " + Colour(c)); }
    void fillPath(RGBCOLOR c) override { calls.push_back("fill " + Colour(c)); }
    void moveTo(double x, double y) override { calls.push_back("M " + Number(x) + " " + Number(y)); }
    void lineTo(double x, double y) override { calls.push_back("L " + Number(x) + " " + Number(y)); }
    void setPenColour(RGBCOLOR c) override { calls.push_back("pen " + Colour(c)); }
    void drawText(HexPoint p, const DYNAMIC_ARRAY *text) override
    {
        std::string ascii;
        for (uint64 i = 0; i < text->count; i++) {
            // The text comes as 16-bit units. Anything outside ASCII is logged as a question mark,
            // so expected lines stay plain text, but such characters cannot be told apart in the
            // log.
            uint16 unit = ((const uint16 *)text->data)[i];
            ascii += unit < 128 ? (char)unit : '?';
        }
        calls.push_back("text " + Number(p.x) + " " + Number(p.y) + " " + ascii);
    }
    void measureGlyphWidths(const DYNAMIC_ARRAY *text, DYNAMIC_ARRAY *widths) override
    {
        // The array has to be given room before it is written to, and its count is set last to the
        // number of widths filled in.
        ASSERT_EQ(RC_SUCCESS, DynamicArrayEnsure(widths, text->count));
        for (uint64 i = 0; i < text->count; i++) ((double *)widths->data)[i] = glyphWidth;
        widths->count = text->count;
    }
    void controlUpKey() override {}
    void controlDownKey() override {}
    void startCaretTimer() override {}
    void stopCaretTimer() override {}
    void caretStateChanged() override {}
    void beep() override { beeps++; }

    // Calls of one kind, e.g. "text", "fill", "stroke".
    std::vector<std::string> Only(const std::string &prefix) const
    {
        std::vector<std::string> out;
        for (const std::string &call : calls)
            if (call.compare(0, prefix.size(), prefix) == 0) out.push_back(call);
        return out;
    }
};

class TestManager : public SelectionManager
{
public:
    explicit TestManager(SelectionObserver *observer) : SelectionManager(observer) {}
    void selectionCountChanged() override {}
    void selectionChanged(Selection *) override {}
};

// Writes bytes as upper-case pairs with one space between them, the form in which the edit cases
// state their results. An empty input gives an empty string.
std::string Hex(const std::string &bytes)
{
    std::string out;
    char cell[4];
    // Taken as unsigned, since a negative char would be widened to an int such as FFFFFFAB and no
    // longer fit the cell of two digits, a space and the terminating zero.
    for (unsigned char b : bytes) {
        snprintf(cell, sizeof(cell), "%02X ", b);
        out += cell;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// Logs an edit once before and once after it, as "4 /4 ", and leaves out the single operations
// inside. In the cases below, 3 belongs to typing at an insertion caret, 4 to typing over bytes
// and 8 to deletions. Returning RC_SUCCESS lets the change go on.
RC RecordEdit(HBYTEARRAY, void *userData, bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
              const BYTEARRAYRANGE *)
{
    std::string *kinds = (std::string *)userData;
    if (operation == BYTEARRAY_OPERATION_EDIT) *kinds += (before ? "" : "/") + std::to_string(change) + " ";
    return RC_SUCCESS;
}

// A core over a byte array with a simple producer: character width 8, line
// height 16 (spacing 14 plus two margins), a view 800 x 600.
struct Harness {
    // The two members need each other's address. manager is given that of core before core is
    // constructed, so its constructor must not use the object yet. On the way out core is
    // destroyed first, then manager.
    TestManager manager{&core};
    RecordingCore core{&manager};
    HSTRINGFACTORY factory = nullptr;
    HBYTEARRAY array = nullptr;
    HLINEPRODUCER producer = nullptr;
    std::string edits;  // "kind /kind" per notified edit

    // Pass either bytes or a storage, not both: non-empty bytes are turned into a storage that
    // takes the place of the argument. The constructor takes over a given storage and destroys its
    // handle once the array has been filled from it. With neither, the array stays empty.
    explicit Harness(const std::string &bytes, int bytesPerLine = 16, HBYTESTORAGE storage = nullptr)
    {
        EXPECT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, 0));
        EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
        if (!bytes.empty()) {
            EXPECT_EQ(RC_SUCCESS, ByteStorageCreateFromMemory(&storage, (const uint8 *)bytes.data(), bytes.size(), false));
        }
        if (storage) {
            EXPECT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
            EXPECT_EQ(RC_SUCCESS, ByteStorageDestroy(storage));
        }
        core.setCharacterWidth(8);
        core.setCharacterHeight(12);
        core.setLineSpacing(14);
        core.setByteArray(array);
        EXPECT_EQ(RC_SUCCESS, LineProducerSimpleCreate(&producer, array, factory));
        core.setLineProducer(producer);
        core.setBytesPerLine(bytesPerLine);
        core.resize(800);
        // Added after the array was filled, so the log starts empty and holds only what the test
        // does.
        EXPECT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(array, RecordEdit, &edits));
    }
    ~Harness()
    {
        // Members go only after this body has run, so core still exists while the handles are
        // destroyed. It is taken off the array first, to keep it from holding on to an array that
        // is about to go.
        core.setByteArray(nullptr);
        EXPECT_EQ(RC_SUCCESS, LineProducerDestroy(producer));
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
        EXPECT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));
    }
    std::string Data()
    {
        BYTEARRAYLENGTH length = 0;
        EXPECT_EQ(RC_SUCCESS, ByteArrayQueryLength(array, &length));
        // Empty data has no range to look at, so it returns before a view is made.
        if (length == 0) return "";
        HBYTEVIEW view = nullptr;
        EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
        const uint8 *bytes = nullptr;
        const BYTEARRAYRANGE all = {0, length};
        EXPECT_EQ(RC_SUCCESS, ByteViewAccess(view, &all, &bytes));
        // The bytes are copied while the view still exists, as the pointer came from it.
        std::string out((const char *)bytes, length);
        EXPECT_EQ(RC_SUCCESS, ByteViewDestroy(view));
        return Hex(out);
    }
    // Gives the first and last selected byte, both included, so one selected byte 9 reads 9..9. A
    // bare caret, as in insert mode, reads none.
    std::string Selected() const
    {
        Selection *s = manager.mainSelection();
        if (!s) return "none";
        return std::to_string(s->min()) + ".." + std::to_string(s->max());
    }
    void Type(const char *utf8)
    {
        HSTRING text = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, utf8));
        core.typeText(text);
        StringDestroy(text);
    }
    // The hex column's left edge (G): margin, offset column, gap.
    double HexStart() const
    {
        int32 width = 0;
        EXPECT_EQ(RC_SUCCESS, LineProducerQueryOffsetWidth(producer, &width));
        return 4 + 8.0 * width + 8;
    }
};

// Makes each byte equal to its position, so results show which bytes moved. Values start again at
// 00 after FF, so byte 256 is 00.
std::string Sequence(int count)
{
    std::string bytes;
    for (int i = 0; i < count; i++) bytes += (char)i;
    return bytes;
}

TEST(HexEditorCore, LayoutFitsAndKeepsTheTopByte)
{
    // 1 MiB: six hexadecimal digits and "0x": an offset column of 64 pixels.
    Harness h(std::string(1 << 20, '\0'));
    h.core.setBytesPerLineFixed(false);
    // Each byte takes 32 pixels, three characters of 8 in the hex column and one in the text
    // column. The 716 pixels left over hold 22 of them, with a part of one to spare.
    EXPECT_EQ(22, h.core.fittingBytesPerLine());  // (800 - 4 - 64 - 8 - 8) / 32
    h.core.resize(800);
    EXPECT_EQ(22, h.core.bytesPerLine());
    EXPECT_EQ(4 + 64 + 8 + 22 * 24 + 8 + 22 * 8, h.core.minimumWidth());

    h.core.setBytesPerLineFixed(true);
    h.core.setBytesPerLine(16);
    h.core.scrollTo(10 * 16, false);
    h.core.setBytesPerLine(8);
    EXPECT_EQ(20u * 16, h.core.verticalPosition());  // byte 160 stays on the top line
    EXPECT_EQ((uint64)(1 << 20) / 8 * 16, h.core.contentHeight());

    h.core.setBytesPerLine(0);  // refused
    EXPECT_EQ(8, h.core.bytesPerLine());
    h.core.scrollToBottom();
    // The furthest position is the content height less the view height of 600, so the last line
    // ends at the lower edge.
    EXPECT_EQ((1u << 20) / 8 * 16 - 600, h.core.verticalPosition());
    h.core.scrollPageUp();
    // A page is the view less one line, 600 - 16 = 584, so one line stays in sight.
    EXPECT_EQ((1u << 20) / 8 * 16 - 600 - 584, h.core.verticalPosition());
}

TEST(HexEditorCore, ScrollingShortDataStaysAtTheTop)
{
    // Forty bytes take three lines, 48 pixels, far less than the 600 of the view, so there is
    // nowhere to scroll to.
    Harness h(Sequence(40));
    h.core.scrollLineDown();
    h.core.scrollPageDown();
    h.core.scrollToBottom();
    EXPECT_EQ(0u, h.core.verticalPosition());
}

TEST(HexEditorCore, PositionAtPoints)
{
    Harness h(Sequence(256));  // G = 52, cells 24 wide from 48, text column from 444
    const double G = h.HexStart();
    struct Case {
        const char *name;
        HexPoint point;
        bool insert;
        BYTEARRAYPOS position;
        BYTEARRAYLENGTH length;
    };
    const Case cases[] = {
        {"offset column gives the line start", {10, 20}, false, 16, 1},
        {"left half of cell 3", {G + 72 + 2, 5}, false, 3, 1},
        {"right half of cell 3", {G + 72 + 14, 5}, false, 3, 1},
        {"insert: left half of cell 3 is the gap before it", {G + 72 + 2, 5}, true, 3, 1},
        {"insert: right half of cell 3 is the gap after it", {G + 72 + 14, 5}, true, 4, 1},
        {"text column character 5", {G + 384 + 8 + 5 * 8 + 3, 40}, false, 37, 1},
        {"insert: right half of a character", {G + 384 + 8 + 5 * 8 + 6, 40}, true, 38, 1},
        {"right of everything", {790, 5}, false, 15, 1},
        {"below the data", {G + 2, 10000}, false, 255, 1},
        {"insert below the data", {G + 2, 10000}, true, 256, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A starting value that no case expects, so an output that was never written fails the
        // test.
        BYTEARRAYPOS position = 999;
        BYTEARRAYLENGTH length = 0;
        h.core.positionAt(c.point, c.insert, &position, &length);
        EXPECT_EQ(c.position, position);
        EXPECT_EQ(c.length, length);
    }
    // The column ends at 4 + 40 + 4 = 48, and the pixel at 48 already belongs to the hex column.
    EXPECT_TRUE(h.core.isInLineOffsetColumn({47, 0}));
    EXPECT_FALSE(h.core.isInLineOffsetColumn({48, 0}));
}

TEST(HexEditorCore, PaintFollowsTheSteps)
{
    Harness h(Sequence(256));
    // A selection from cell 5 of line 0 to cell 7 of line 2.
    h.core.mousePress({h.HexStart() + 5 * 24 + 2, 2}, false);
    h.core.mousePress({h.HexStart() + 7 * 24 + 2, 34}, true);
    ASSERT_EQ("5..39", h.Selected());
    // Search hits at 40..43 and 100..101.
    HSORTCOL hits = nullptr;
    ASSERT_EQ(RC_SUCCESS, SortColCreate(&hits, SortColCompareUInt64, nullptr, MemoryFreeCallback));
    for (BYTEARRAYRANGE hit : {BYTEARRAYRANGE{40, 4}, BYTEARRAYRANGE{100, 2}}) {
        // The collection frees its values with MemoryFreeCallback, so each one has to come from
        // MemoryAlloc and not from the stack.
        BYTEARRAYRANGE *value = (BYTEARRAYRANGE *)MemoryAlloc(sizeof(BYTEARRAYRANGE));
        *value = hit;
        // The key points into the value itself, so it stays valid for as long as the value does.
        ASSERT_EQ(RC_SUCCESS, SortColInsert(hits, &value->position, value, nullptr));
    }
    h.core.setSearchResults(hits);
    // The test lets go of its handle before painting; the hits are still drawn below, as the core
    // keeps its own hold on them.
    ASSERT_EQ(RC_SUCCESS, SortColDestroy(hits));

    h.core.calls.clear();
    h.core.paint({0, 0, 800, 600});
    const std::vector<std::string> &calls = h.core.calls;
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ("begin", calls[0]);
    EXPECT_EQ("translate 0 0", calls[1]);
    EXPECT_EQ("rect 0 0 48 600 (1,0.5,0.8)", calls[2]);         // offset column
    EXPECT_EQ("rect 48 0 528 600 (0.8,0.8,0.8)", calls[3]);     // 4 + 384 + 8 + 128 + 4
    EXPECT_EQ("rect 48 16 384 16 (0.7,0.7,0.7)", calls[4]);     // odd line stripe
    EXPECT_EQ("end", calls.back());

    // The stepped outline of the selection in the hex column: margin 1, X = 49.
    const std::vector<std::string> outline = {"path",     "M 169 1",  "L 432 1",  "L 432 33", "L 240 33",
                                              "L 240 46", "L 49 46",  "L 49 14",  "L 169 14", "L 169 1"};
    auto first = std::search(calls.begin(), calls.end(), outline.begin(), outline.end());
    ASSERT_NE(calls.end(), first);
    EXPECT_EQ("close", *(first + outline.size()));
    EXPECT_EQ("fill (0,0,0.7)", *(first + outline.size() + 1));

    // Precedence: selection fills, search hits, selection outlines, text.
    std::vector<std::string> order;
    for (const std::string &call : calls)
        if (call.compare(0, 4, "fill") == 0 || call.compare(0, 6, "stroke") == 0 || call.compare(0, 3, "pen") == 0)
            order.push_back(call);
    // The selection has one fill in the hex column and one in the text column, and one outline in
    // each. Two hits in two columns make the four yellow fills. The pen is set last, so the text
    // lies over all of them.
    EXPECT_EQ((std::vector<std::string>{"fill (0,0,0.7)", "fill (0,0,0.6)", "fill (1,1,0)", "fill (1,1,0)",
                                        "fill (1,1,0)", "fill (1,1,0)", "stroke (0,0,0.7)", "stroke (0,0,0.2)",
                                        "pen (0,0,0)"}),
              order);
    std::vector<std::string> texts = h.core.Only("text");
    // 256 bytes at 16 per line fill 16 lines; the rest of the view draws no text.
    ASSERT_EQ(16u, texts.size());
    // Bytes 09 to 0D show as spaces and the other control bytes as dots, so the text column keeps
    // one character for each byte.
    EXPECT_EQ("text 4 3 0x000 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  .........     ..", texts[0]);
    EXPECT_EQ("text 4 35 0x020 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F   !\"#$%&'()*+,-./", texts[2]);
}

TEST(HexEditorCore, PaintShowsTheCaretAndPendingBytes)
{
    Harness h(Sequence(64));
    h.manager.setInsertMode(true);
    h.core.mousePress({h.HexStart() + 2 * 24 + 2, 18}, false);  // gap before byte 18
    EXPECT_EQ(18u, h.manager.caretPosition());
    // The caret is drawn only when it is shown; the test sets that by hand, as the caret timer
    // hooks do nothing here.
    h.core.setCaretShown(true);
    h.core.calls.clear();
    h.core.paint({0, 0, 800, 600});
    EXPECT_EQ("rect " + Number(h.HexStart() + 48 - 1) + " 16 1 16 (0,0,0)", h.core.calls[h.core.calls.size() - 2]);

    // Overwrite mode with a half-typed byte: the cell is filled in the pending colour.
    h.core.toggleInsertMode();
    h.core.keyRight();
    h.Type("7");
    EXPECT_TRUE(h.core.isNibblePending());
    h.core.calls.clear();
    h.core.paint({0, 0, 800, 600});
    std::vector<std::string> fills = h.core.Only("fill");
    // Fill pass (hex, text), then the outline pass fills the hex cell again.
    EXPECT_EQ((std::vector<std::string>{"fill (1,0.85,0.4)", "fill (0,0,0.6)", "fill (1,0.85,0.4)"}), fills);
}

TEST(HexEditorCore, PaintCountsLinesAndShading)
{
    Harness h(Sequence(4096));
    h.core.paint({0, 0, 800, 600});
    // The data has 256 lines, so the painted height sets the limit: 600 / 16 + 2 = 39.5, cut to
    // 39. The extra lines cover parts of a line at both edges.
    EXPECT_EQ(39u, h.core.Only("text").size());  // trunc(600 / 16 + 2)

    h.core.setBytesPerColumn(4);
    h.core.calls.clear();
    h.core.paint({0, 0, 800, 600});
    const double G = h.HexStart();
    // With columns of four bytes every second group is shaded, bytes 4 to 7 and 12 to 15, each 4 *
    // 24 = 96 wide. The pen follows at once, so these columns stand in for the stripes on odd
    // lines.
    EXPECT_EQ("rect " + Number(G - 4 + 4 * 24) + " 0 96 600 (0.7,0.7,0.7)", h.core.calls[4]);
    EXPECT_EQ("rect " + Number(G - 4 + 12 * 24) + " 0 96 600 (0.7,0.7,0.7)", h.core.calls[5]);
    EXPECT_EQ("pen (0,0,0)", h.core.calls[6]);

    h.core.calls.clear();
    // Painted once for 16 bytes per line, so that the second header shows whether it follows the
    // change to 20. Its log is thrown away.
    h.core.paintHeader({0, 0, 800, 20}, 20);
    h.core.setBytesPerLine(20);
    h.core.calls.clear();
    h.core.paintHeader({0, 0, 800, 20}, 20);
    std::vector<std::string> header = h.core.Only("text");
    ASSERT_EQ(1u, header.size());
    // The offsets are hexadecimal, so twenty columns run from 00 to 13. Blanks stand over the
    // offset column and keep each number above its cell.
    EXPECT_EQ("text 4 6.15385        00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 ", header[0]);
}

using colouredresults::ColouredResults;

// One range outline as drawHexRange draws it on a single line.
std::vector<std::string> Box(double left, double top, double right, double bottom)
{
    // Runs clockwise from the top left corner back to it. The close call is left to the caller,
    // because a range that is only stroked has none.
    return {"path",
            "M " + Number(left) + " " + Number(top),
            "L " + Number(right) + " " + Number(top),
            "L " + Number(right) + " " + Number(bottom),
            "L " + Number(left) + " " + Number(bottom),
            "L " + Number(left) + " " + Number(top)};
}

// The calls from the first path up to (without) the text pen.
std::vector<std::string> PathsBeforeText(const std::vector<std::string> &calls)
{
    auto first = std::find(calls.begin(), calls.end(), "path");
    auto pen = std::find_if(calls.begin(), calls.end(), [](const std::string &c) { return c.compare(0, 3, "pen") == 0; });
    // A path that begins after the text pen does not count, and without any path the result is
    // empty as well.
    if (first > pen) return {};
    return std::vector<std::string>(first, pen);
}

TEST(HexEditorCore, ResultsAreColouredByTheirStructuresAndElements)
{
    Harness h(Sequence(4096));  // "0x0000": G = 60
    ColouredResults r;
    h.core.setResults(r.results);
    h.core.setGrammar(r.grammar);
    h.core.calls.clear();
    h.core.paint({0, 0, 800, 600});
    const double G = h.HexStart();
    // The comments and boxes below rest on this left edge, so a change in the offset width stops
    // the test here.
    ASSERT_EQ(60, G);
    using namespace colouredresults;
    std::vector<std::string> expected;
    // Appends one outline and the calls that paint it, so expected keeps the order in which the
    // core should draw.
    auto add = [&](std::vector<std::string> box, std::vector<std::string> paint) {
        expected.insert(expected.end(), box.begin(), box.end());
        expected.insert(expected.end(), paint.begin(), paint.end());
    };
    // "first" stands for the shared start of record and element: margin 1, X = G - 3.
    add(Box(G - 3 + 4 * 24, 17, G - 3 + 6 * 24 - 1, 30),
        {"close", "fill " + Colour(FIRST_FILL), "stroke " + Colour(FIRST_STROKE)});
    // "second": a white fill draws only the outline.
    add(Box(G - 3 + 6 * 24, 17, G - 3 + 10 * 24 - 1, 30), {"stroke " + Colour(SECOND_STROKE)});
    // The record's padding: structure colours, margin 0, X = G - 4. Record 2
    // at byte 3000 lies below the view and is not drawn.
    add(Box(G - 4 + 10 * 24, 16, G - 4 + 14 * 24 + 1, 31),
        {"close", "fill " + Colour(RECORD_FILL), "stroke " + Colour(RECORD_STROKE)});
    // Compares the whole list, so an extra shape, such as a fill for the white range or something
    // of the record below the view, also fails.
    EXPECT_EQ(expected, PathsBeforeText(h.core.calls));

    // Results go over the selection fills and under the search hits and the
    // selection outlines.
    h.core.mousePress({G + 2, 18}, false);  // byte 16
    HSORTCOL hits = nullptr;
    ASSERT_EQ(RC_SUCCESS, SortColCreate(&hits, SortColCompareUInt64, nullptr, MemoryFreeCallback));
    BYTEARRAYRANGE *hit = (BYTEARRAYRANGE *)MemoryAlloc(sizeof(BYTEARRAYRANGE));
    *hit = {24, 1};
    // Byte 24 lies inside the range of "second", so the hit and a result share a cell and their
    // order matters.
    ASSERT_EQ(RC_SUCCESS, SortColInsert(hits, &hit->position, hit, nullptr));
    h.core.setSearchResults(hits);
    ASSERT_EQ(RC_SUCCESS, SortColDestroy(hits));
    h.core.calls.clear();
    h.core.paint({0, 0, 800, 600});
    std::vector<std::string> order;
    for (const std::string &call : h.core.calls)
        if (call.compare(0, 4, "fill") == 0 || call.compare(0, 6, "stroke") == 0) order.push_back(call);
    EXPECT_EQ((std::vector<std::string>{"fill (0,0,0.7)", "fill (0,0,0.6)",                            // selection
                                        "fill " + Colour(FIRST_FILL), "stroke " + Colour(FIRST_STROKE),  // results
                                        "stroke " + Colour(SECOND_STROKE), "fill " + Colour(RECORD_FILL),
                                        "stroke " + Colour(RECORD_STROKE),
                                        "fill (1,1,0)", "fill (1,1,0)",                        // search hit
                                        "stroke (0,0,0.7)", "stroke (0,0,0.2)"}),              // outlines
              order);

    // Scrolled to byte 2992 (line 187 at the top): record 2's element in cell 8.
    h.core.setSearchResults(nullptr);
    // This is a pixel position. It has the same number as byte 2992 only because the line height
    // and the bytes per line are both 16. Record 2 at byte 3000 is then 2992 + 8, cell 8 of the
    // top line.
    h.core.scrollTo(187 * 16, false);
    h.core.calls.clear();
    h.core.paint({0, 0, 800, 600});
    const std::vector<std::string> element = Box(G - 3 + 8 * 24, 1, G - 3 + 9 * 24 - 1, 14);
    auto found = std::search(h.core.calls.begin(), h.core.calls.end(), element.begin(), element.end());
    ASSERT_NE(h.core.calls.end(), found);
    // The box is followed by close and then by its fill, hence one step past the end of the
    // outline.
    EXPECT_EQ("fill " + Colour(FIRST_FILL), *(found + element.size() + 1));
}

TEST(HexEditorCore, ResultsHideTheTextColumnUnlessAsked)
{
    Harness h(Sequence(4096));
    ColouredResults r;
    // The setting alone hides nothing; it takes effect once there are results.
    h.core.setDisplayTextWithResults(false);
    EXPECT_TRUE(h.core.isTextColumnShown()) << "no results yet";
    const int withText = h.core.minimumWidth();

    h.core.setResults(r.results);
    h.core.setGrammar(r.grammar);
    EXPECT_FALSE(h.core.isTextColumnShown());
    // What goes is the gap of 8 pixels and sixteen characters of 8.
    EXPECT_EQ(withText - 8 - 16 * 8, h.core.minimumWidth());
    h.core.calls.clear();
    h.core.paint({0, 0, 800, 600});
    EXPECT_EQ("rect 56 0 388 600 (0.8,0.8,0.8)", h.core.calls[3]) << "the background ends with the hex column";
    std::vector<std::string> texts = h.core.Only("text");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ("text 4 3 0x0000 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ", texts[0]);

    h.core.setDisplayTextWithResults(true);
    EXPECT_TRUE(h.core.isTextColumnShown());
    EXPECT_EQ(withText, h.core.minimumWidth());
    h.core.setDisplayTextWithResults(false);
    h.core.setResults(nullptr);
    EXPECT_TRUE(h.core.isTextColumnShown()) << "cleared results show the text again";
    EXPECT_EQ(withText, h.core.minimumWidth());

    // Automatic bytes per line take the room of the hidden text column:
    // (800 - 4 - 48 - 8 - 8) / 32 with it, (800 - 4 - 48 - 8) / 24 without.
    h.core.setBytesPerLineFixed(false);
    h.core.resize(800);
    EXPECT_EQ(22, h.core.bytesPerLine());
    // Setting or clearing results fits the line anew, without another resize.
    h.core.setResults(r.results);
    EXPECT_EQ(30, h.core.bytesPerLine());
    h.core.setResults(nullptr);
    EXPECT_EQ(22, h.core.bytesPerLine());
}

TEST(HexEditorCore, ResultsAreReplacedAndCleared)
{
    using namespace colouredresults;
    const RGBCOLOR otherFill = {0, 0, 0.6f};
    Harness h(Sequence(256));
    ColouredResults first;
    // Its record colour is white, which is not filled, so one fill is expected later and not two.
    ColouredResults second(otherFill, WHITE);
    // Paints afresh and returns only the fills, which show by their colours whose results are in
    // use.
    auto fills = [&]() {
        h.core.calls.clear();
        h.core.paint({0, 0, 800, 600});
        return h.core.Only("fill");
    };

    int repaints = h.core.repaints;
    h.core.setResults(first.results);
    h.core.setGrammar(first.grammar);
    EXPECT_GT(h.core.repaints, repaints);
    EXPECT_EQ((std::vector<std::string>{"fill " + Colour(FIRST_FILL), "fill " + Colour(RECORD_FILL)}), fills());

    repaints = h.core.repaints;
    h.core.setResults(second.results);
    h.core.setGrammar(second.grammar);
    EXPECT_GT(h.core.repaints, repaints);
    // Release drops the test's own hold, so released then tells whether the core still has one.
    first.Release();
    EXPECT_TRUE(first.released) << "the replaced list was let go";
    second.Release();
    EXPECT_FALSE(second.released) << "the core keeps its own reference";
    EXPECT_EQ((std::vector<std::string>{"fill " + Colour(otherFill)}), fills());

    repaints = h.core.repaints;
    h.core.setResults(nullptr);
    EXPECT_GT(h.core.repaints, repaints);
    EXPECT_TRUE(second.released);
    EXPECT_TRUE(fills().empty());
}

TEST(HexEditorCore, EmptyDataPaintsOnlyBackgrounds)
{
    Harness h("");
    h.core.paint({0, 0, 800, 600});
    // "0x0": an offset column of three characters.
    EXPECT_EQ((std::vector<std::string>{"begin", "translate 0 0", "rect 0 0 32 600 (1,0.5,0.8)",
                                        "rect 32 0 528 600 (0.8,0.8,0.8)", "end"}),
              h.core.calls);
    h.manager.setInsertMode(true);
    h.core.setCaretShown(true);
    h.core.calls.clear();
    h.core.paint({0, 0, 800, 600});
    // The hex column's digits would start at 4 + 24 + 8 = 36, and the caret stands one pixel
    // before them. It follows straight after the two backgrounds, as there is no text.
    EXPECT_EQ("rect 35 0 1 16 (0,0,0)", h.core.calls[4]);
}

TEST(HexEditorCore, InvalidUtf8AndPartialCharactersAreColoured)
{
    // The literal is split because a hexadecimal escape takes in every hex digit after it: \xFF
    // directly followed by b would be read as one escape. Byte 1 can never occur in UTF-8, and
    // bytes 3 to 5 are the euro sign.
    Harness h("a\xFF" "b\xE2\x82\xAC" "cdefghijk", 16);
    h.core.setEncodingName("UTF-8");
    h.core.setHighlightInvalidBytes(true);
    h.core.paint({0, 0, 800, 600});
    std::vector<std::string> rects = h.core.Only("rect");
    const std::string invalid = "(1,0.6,0.6)";
    int invalidFills = 0;
    for (const std::string &r : rects)
        if (r.find(invalid) != std::string::npos) invalidFills++;
    EXPECT_EQ(2, invalidFills);  // the cell and its text character

    // A selection starting inside the euro sign: that character is pending
    // in the text column, the rest in the secondary colour.
    h.core.mousePress({h.HexStart() + 4 * 24 + 2, 2}, false);
    h.core.mousePress({h.HexStart() + 6 * 24 + 2, 2}, true);
    ASSERT_EQ("4..6", h.Selected());
    h.core.calls.clear();
    h.core.paint({0, 0, 800, 600});
    std::vector<std::string> fills = h.core.Only("fill");
    // The hex column has a single fill for bytes 4 to 6. The text column has two, one for the euro
    // sign, of which only the last two bytes are selected, and one for the c behind it.
    EXPECT_EQ((std::vector<std::string>{"fill (0,0,0.7)", "fill (1,0.85,0.4)", "fill (0,0,0.6)"}), fills);
}

// Edit steps: a hex or text string is typed; <BS> <DEL> <TAB> <L> <R> <SR>
// are keys; @N clicks byte N, ^N shift-clicks it.
struct EditCase {
    const char *name;
    std::string data;
    bool insert;
    bool textColumn;
    std::vector<std::string> steps;
    // The bytes as Harness::Data writes them.
    const char *result;
    // The text of Harness::Selected, so none stands for a bare caret.
    const char *selection;
    BYTEARRAYPOS caret;
    // What RecordEdit logs over all steps; empty when nothing may be changed.
    const char *edits;
    int beeps;
};

// Carries out one step. Text that is none of the marks is passed to typeText whole, so "ab" is one
// call with two digits and not two calls. A step must not be empty, and text starting with @ or ^
// is read as a click.
void RunStep(Harness &h, const std::string &step)
{
    if (step == "<BS>") h.core.backspace();
    else if (step == "<DEL>") h.core.deleteForward();
    else if (step == "<TAB>") h.core.toggleColumn();
    else if (step == "<L>") h.core.keyLeft();
    else if (step == "<R>") h.core.keyRight();
    else if (step == "<SR>") h.core.keyShiftRight();
    else if (step[0] == '@' || step[0] == '^') {
        BYTEARRAYPOS p = std::stoull(step.substr(1));
        h.manager.clickAt(p, 1, step[0] == '^');
    } else h.Type(step.c_str());
}

TEST(HexEditorCore, TypingAndDeleting)
{
    // In the hex column a digit first makes a byte of its own, and a second digit completes it:
    // over AB, 7 gives 07 and F then 7F, after which the selection moves on. Each digit is an
    // edit, so the log has two pairs. A move in between ends the byte: after 7 at position 5 and
    // one step left, F starts a new byte 0F at position 4. Overwriting never changes the length,
    // so typing over bytes 1 to 4 writes byte 1 alone.
    const EditCase cases[] = {
        {"overwrite: first digit", "\xAB\xCD", false, false, {"@0", "7"}, "07 CD", "0..0", 0, "4 /4 ", 0},
        {"overwrite: second digit moves on", "\xAB\xCD", false, false, {"@0", "7", "F"}, "7F CD", "1..1", 1,
         "4 /4 4 /4 ", 0},
        {"overwrite: last byte stays selected", "\xAB\xCD", false, false, {"@1", "1", "2"}, "AB 12", "1..1", 1,
         "4 /4 4 /4 ", 0},
        {"overwrite: a selection keeps the length", Sequence(6), false, false, {"@1", "^4", "A"},
         "00 0A 02 03 04 05", "1..1", 1, "4 /4 ", 0},
        {"overwrite: only the first digit of ab", "\xAB", false, false, {"@0", "ab"}, "0A", "0..0", 0, "4 /4 ", 0},
        {"overwrite: G beeps", "\xAB", false, false, {"@0", "G"}, "AB", "0..0", 0, "", 1},
        {"overwrite: tab drops a half-typed byte", "\xAB", false, false, {"@0", "7", "<TAB>", "<TAB>", "F"}, "0F",
         "0..0", 0, "4 /4 4 /4 ", 0},
        {"overwrite: empty data beeps", "", false, false, {"7"}, "", "none", 0, "", 1},
        {"insert: first digit stays before the caret", Sequence(8), true, false, {"@5", "7"},
         "00 01 02 03 04 07 05 06 07", "none", 5, "3 /3 ", 0},
        {"insert: second digit completes and moves", Sequence(8), true, false, {"@5", "7", "F"},
         "00 01 02 03 04 7F 05 06 07", "none", 6, "3 /3 3 /3 ", 0},
        {"insert: a caret move ends the byte", Sequence(8), true, false, {"@5", "7", "<L>", "F"},
         "00 01 02 03 0F 04 07 05 06 07", "none", 4, "3 /3 3 /3 ", 0},
        {"insert: into empty data", "", true, false, {"4", "1"}, "41", "none", 1, "3 /3 3 /3 ", 0},
        {"insert: a selection gives way to one byte", Sequence(4), true, false, {"@1", "<SR>", "<SR>", "A", "B"},
         "00 AB 03", "none", 2, "4 /4 4 /4 ", 0},
        {"backspace on one byte selects the one before", Sequence(20), false, false, {"@10", "<BS>"},
         "00 01 02 03 04 05 06 07 08 09 0B 0C 0D 0E 0F 10 11 12 13", "9..9", 9, "8 /8 ", 0},
        {"backspace on ten bytes selects the byte now there", Sequence(24), false, false, {"@10", "^19", "<BS>"},
         "00 01 02 03 04 05 06 07 08 09 14 15 16 17", "10..10", 10, "8 /8 ", 0},
        {"backspace of the last byte", "\x01", false, false, {"@0", "<BS>"}, "", "none", 0, "8 /8 ", 0},
        {"insert: backspace before the caret", Sequence(4), true, false, {"@2", "<BS>"}, "00 02 03", "none", 1,
         "8 /8 ", 0},
        {"insert: backspace at 0 beeps", Sequence(4), true, false, {"@0", "<BS>"}, "00 01 02 03", "none", 0, "", 1},
        {"insert: delete after the caret", Sequence(4), true, false, {"@1", "<DEL>"}, "00 02 03", "none", 1,
         "8 /8 ", 0},
        {"insert: delete at the end beeps", Sequence(4), true, false, {"@4", "<DEL>"}, "00 01 02 03", "none", 4, "",
         1},
        {"text: insert", Sequence(4), true, true, {"@2", "Hi"}, "00 01 48 69 02 03", "none", 4, "3 /3 ", 0},
        {"text: overwrite keeps the length", Sequence(4), false, true, {"@1", "Hi"}, "00 48 69 03", "3..3", 3,
         "4 /4 ", 0},
        {"text: overwrite past the end beeps", Sequence(4), false, true, {"@3", "Hi"}, "00 01 02 03", "3..3", 3, "",
         1},
        {"text: latin-1 e acute", Sequence(2), true, true, {"@0", "\xC3\xA9"}, "E9 00 01", "none", 1, "3 /3 ", 0},
    };
    for (const EditCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh core and array, so a half-typed byte or a beep cannot carry over
        // to the next.
        Harness h(c.data);
        h.manager.setInsertMode(c.insert);
        // The core starts in the hex column, so one toggle leads to the text column.
        if (c.textColumn) h.core.toggleColumn();
        h.edits.clear();
        for (const std::string &step : c.steps) RunStep(h, step);
        EXPECT_EQ(c.result, h.Data());
        EXPECT_EQ(c.selection, h.Selected());
        EXPECT_EQ(c.caret, h.manager.caretPosition());
        EXPECT_EQ(c.edits, h.edits);
        EXPECT_EQ(c.beeps, h.core.beeps);
    }
}

TEST(HexEditorCore, TextTheEncodingLacksBeeps)
{
    Harness h(Sequence(2));
    h.core.setEncodingName("US-ASCII");
    h.manager.setInsertMode(true);
    h.core.toggleColumn();
    // The encoding has no byte for this character, so the input is refused as a whole: one beep
    // and no edit.
    h.Type("\xC3\xA9");
    EXPECT_EQ(1, h.core.beeps);
    EXPECT_EQ("00 01", h.Data());
}

TEST(HexEditorCore, PreeditTextIsNotWritten)
{
    Harness h(Sequence(2));
    h.core.setEncodingName("UTF-8");
    h.manager.setInsertMode(true);
    HSTRING preedit = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&preedit, nullptr, "k"));
    h.core.composeText(preedit);  // hex column: refused
    EXPECT_EQ(1, h.core.beeps);
    // The first digit is already in the data as 04 while the byte is pending. Dropping the
    // half-typed state therefore keeps 04 and only stops a later digit from completing it.
    h.Type("4");
    EXPECT_TRUE(h.core.isNibblePending());
    h.core.composeText(nullptr);  // an empty pre-edit only drops the half-typed byte
    EXPECT_FALSE(h.core.isNibblePending());
    EXPECT_EQ(1, h.core.beeps);
    EXPECT_EQ("04 00 01", h.Data());
    h.core.toggleColumn();
    h.core.composeText(preedit);
    StringDestroy(preedit);
    EXPECT_TRUE(h.core.isComposing());
    EXPECT_EQ("04 00 01", h.Data());
    // The caret is still at 0, where the half-typed 04 left it, so the three UTF-8 bytes go in
    // front of 04 and the caret ends at 3.
    h.Type("\xE3\x81\x8B");  // the committed character
    EXPECT_FALSE(h.core.isComposing());
    EXPECT_EQ("E3 81 8B 04 00 01", h.Data());
    EXPECT_EQ(3u, h.manager.caretPosition());
}

TEST(HexEditorCore, EditsElsewhereKeepSelectionsInside)
{
    Harness h(Sequence(32));
    h.manager.clickAt(28, 1, false);
    h.manager.clickAt(31, 1, true);
    const BYTEARRAYRANGE front = {0, 16};
    ASSERT_EQ(RC_SUCCESS, ByteArrayStartEditing(h.array, BYTEARRAY_CHANGE_DELETE, &front));
    // The array is changed directly, past the core, so the core has to learn of the new length
    // from the array itself. The range is a position and a length: bytes 0 to 15 go.
    ASSERT_EQ(RC_SUCCESS, ByteArrayDeleteRange(h.array, &front));
    ASSERT_EQ(RC_SUCCESS, ByteArrayEndEditing(h.array));
    EXPECT_EQ(16u, h.core.dataLength());
    // Bytes 28 to 31 lie past the new end at 16, so the selection is drawn in to the last byte. It
    // does not follow its old bytes to 12..15.
    EXPECT_EQ("15..15", h.Selected());
    EXPECT_EQ(15u, h.manager.caretPosition());
    h.core.paint({0, 0, 800, 600});
    EXPECT_EQ(1u, h.core.Only("text").size());
}

TEST(HexEditorCore, AbsurdSettingsStayHarmless)
{
    Harness h(Sequence(64));
    // Zero and negative sizes end up in the divisions of hit testing and layout, so the test only
    // asks for a position inside the data and for painting to finish. No exact pixels are checked.
    h.core.setLineSpacing(-50);
    h.core.setCharacterWidth(0);
    h.core.setBytesPerLine(-3);
    h.core.resize(-10);
    BYTEARRAYPOS position = 0;
    BYTEARRAYLENGTH length = 0;
    h.core.positionAt({100, 100}, true, &position, &length);
    // 64 itself is allowed, being the gap behind the last byte in insert mode.
    EXPECT_LE(position, 64u);
    h.core.paint({0, 0, 800, 600});
    h.core.setBytesPerLineFixed(false);
    h.core.resize(800);
    EXPECT_EQ("end", h.core.calls.back());
    h.core.setBytesPerLine(1 << 30);  // refused
    h.core.setBytesPerColumn(2);
    h.core.paint({0, 0, 800, 600});
    EXPECT_LE(h.core.bytesPerLine(), LINE_MAX_BYTES_PER_LINE);
}

RC FailDeletions(HBYTEARRAY, void *, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION operation,
                 const BYTEARRAYRANGE *)
{
    // Refuses just the deletion, before it happens. Starting and ending the edit still succeed, so
    // the failure strikes in the middle of an edit.
    return before && operation == BYTEARRAY_OPERATION_DELETE ? RC_INVALID_CONTEXT : RC_SUCCESS;
}

TEST(HexEditorCore, AFailingStepStillEndsTheEdit)
{
    Harness h(Sequence(4));
    h.manager.setInsertMode(true);
    h.manager.clickAt(2, 1, false);
    ASSERT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(h.array, FailDeletions, nullptr));
    h.edits.clear();
    h.core.backspace();
    h.Type("7");
    h.Type("F");  // the second digit replaces the first: a deletion
    // The backspace starts and ends its edit although nothing is deleted. Then 7 inserts 07 at
    // position 2, and F starts another edit whose deletion of 07 is refused. 07 therefore stays,
    // and the byte no longer counts as pending, so a further digit would not try to complete it.
    EXPECT_EQ("8 /8 3 /3 3 /3 ", h.edits);
    EXPECT_EQ("00 01 07 02 03", h.Data());
    EXPECT_FALSE(h.core.isNibblePending());
    ASSERT_EQ(RC_SUCCESS, ByteArrayRemoveChangeCallback(h.array, FailDeletions, nullptr));
}

TEST(HexEditorCore, DestructionReleasesWhatTheCoreHolds)
{
    HSTRINGFACTORY factory = nullptr;
    HBYTEARRAY array = nullptr;
    HLINEPRODUCER producer = nullptr;
    HSORTCOL hits = nullptr;
    colouredresults::ColouredResults results;
    ASSERT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, 0));
    ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    // No free callback is given, as this collection stays empty.
    ASSERT_EQ(RC_SUCCESS, SortColCreate(&hits, SortColCompareUInt64, nullptr, nullptr));
    {
        // The inner block ends the core while the array, the producer, the hits and the results
        // are still set on it. Harness cannot show this, since it takes the array away first.
        struct {
            TestManager manager{&core};
            RecordingCore core{&manager};
        } view;
        view.core.setByteArray(array);
        ASSERT_EQ(RC_SUCCESS, LineProducerSimpleCreate(&producer, array, factory));
        view.core.setLineProducer(producer);
        view.core.setSearchResults(hits);
        view.core.setResults(results.results);
        view.core.setGrammar(results.grammar);
        // After this the core is the only one holding the results, so released must stay false
        // until the block ends.
        results.Release();
        EXPECT_FALSE(results.released);
    }
    EXPECT_TRUE(results.released) << "the core's destructor let go of the results";
    // No callback of the core may remain on the array (the sanitizer build
    // also sees any reference left behind).
    const uint8 byte = 1;
    // A change runs the array's callbacks; one left over from the core would be called with an
    // object that no longer exists.
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 0, &byte, 1));
    EXPECT_EQ(RC_SUCCESS, SortColDestroy(hits));
    EXPECT_EQ(RC_SUCCESS, LineProducerDestroy(producer));
    EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
    EXPECT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));
}

// A sparse 16 GiB file, mapped.
struct SparseFile {
    std::string path;
    explicit SparseFile(uint64 size)
    {
        // An unset or empty TMPDIR falls back to /tmp.
        const char *folder = getenv("TMPDIR");
        path = std::string(folder && *folder ? folder : "/tmp") + "/hexcoreXXXXXX";
        // mkstemp replaces the six X in place, so it needs the string's own writable characters,
        // and path then holds the real name.
        int descriptor = mkstemp(&path[0]);
        EXPECT_GE(descriptor, 0);
        // Extending a file this way leaves a hole that reads as zeros, so the file needs hardly
        // any disk space where the file system supports that.
        EXPECT_EQ(0, ftruncate(descriptor, (off_t)size));
        const char marker[] = "LAST";
        // Four characters without the terminating zero, placed so that they end exactly at the
        // file's end.
        EXPECT_EQ(4, pwrite(descriptor, marker, 4, (off_t)size - 4));
        close(descriptor);
    }
    ~SparseFile() { unlink(path.c_str()); }
};

TEST(HexEditorCore, SixteenGibibytesLayOutAndHitTest)
{
    const uint64 size = 16ull << 30;
    // Declared before the harness, so the file is removed only after the harness has given up the
    // array that maps it.
    SparseFile file(size);
    HBYTESTORAGE storage = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMappedFile(&storage, file.path.c_str(), 1));
    Harness h("", 32, storage);
    ASSERT_EQ(size, h.core.dataLength());
    h.core.paint({0, 0, 800, 960});
    // The painted area is 960 high, more than the core's view of 600: 960 / 16 + 2 = 62 lines.
    EXPECT_EQ(62u, h.core.Only("text").size());

    h.core.scrollToBottom();
    h.core.calls.clear();
    h.core.paint({0, 0, 800, 960});
    std::vector<std::string> texts = h.core.Only("text");
    ASSERT_FALSE(texts.empty());
    // 16 GiB is 0x400000000, and the last line of 32 bytes starts 0x20 before it. An offset cut to
    // 32 bits would lose the leading 3.
    EXPECT_NE(std::string::npos, texts.back().find("0x3FFFFFFE0 00 00")) << texts.back();
    // 4C 41 53 54 is LAST in ASCII, the marker at the end of the file.
    EXPECT_NE(std::string::npos, texts.back().find("4C 41 53 54  ")) << texts.back();

    // The last byte, and a byte beyond 4 GiB found by scrolling there.
    BYTEARRAYPOS position = 0;
    BYTEARRAYLENGTH length = 0;
    // The view was scrolled for a height of 600, so y 959 lies below the data and x 790 right of
    // the cells; both lead to the last byte.
    h.core.positionAt({790, 959}, false, &position, &length);
    EXPECT_EQ(size - 1, position);
    const uint64 target = (5ull << 30) + 77;
    // Dividing before multiplying gives the top of the target's line: 167772162 * 16 = 2684354592
    // pixels, more than a signed 32-bit number holds. The byte is then 77 % 32 = 13, cell 13 of
    // the top line.
    h.core.scrollTo((int64)(target / 32 * 16), false);
    h.core.positionAt({h.HexStart() + (target % 32) * 24 + 2, 3}, false, &position, &length);
    EXPECT_EQ(target, position);
    h.core.mousePress({h.HexStart() + (target % 32) * 24 + 2, 3}, false);
    EXPECT_EQ(target, h.manager.caretPosition());
}

}  // namespace
