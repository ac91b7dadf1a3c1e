/*
 * Checks selection and caret logic without widgets, by running commands on a SelectionManager and
 * comparing ranges, caret, return values and reports. Fixture ties a Recorder, which logs
 * callbacks as strings and decides which positions are accepted, to a Manager that counts
 * selection changes. The long key and mouse tests are tables: each row gets a fresh Fixture, so no
 * state passes between rows. Ranges have inclusive ends, and many rows come in overwrite and
 * insert variants because the caret is a byte in one mode and a gap between bytes in the other.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SelectionManager.h"

namespace {

// Records what the manager and its selections report; accepts positions
// inside the data as the hex editor core does.
class Recorder : public SelectionObserver
{
public:
    // Limits the positions a selection may take, separately from the length the manager holds.
    // Fixture sets both to the same value at the start.
    BYTEARRAYLENGTH length = 0;
    // Kept in call order, so a test can compare the sequence as well as the content.
    std::vector<std::string> calls;

    void caretMoved(BYTEARRAYPOS p) override { calls.push_back("caret " + std::to_string(p)); }
    void insertCaretMoved(BYTEARRAYPOS p) override { calls.push_back("insertCaret " + std::to_string(p)); }
    void selectionGrew() override { calls.push_back("grew"); }
    void selectionCreated() override { calls.push_back("created"); }
    void ensurePositionVisible(BYTEARRAYPOS p) override { calls.push_back("show " + std::to_string(p)); }
    // A position equal to the length is refused. The insert caret can still stand there, in the
    // gap after the last byte, as the cases ending at 100 show.
    bool acceptsPosition(BYTEARRAYPOS p) override { return p < length; }
    void selectionContentChanged(Selection *) override { calls.push_back("content"); }
};

// Gives the manager's notification hooks bodies; the number of count changes is kept and selection
// changes are ignored.
class Manager : public SelectionManager
{
public:
    explicit Manager(Recorder *recorder) : SelectionManager(recorder) {}
    int countChanges = 0;
    void selectionCountChanged() override { countChanges++; }
    void selectionChanged(Selection *) override {}
};

struct Fixture {
    Recorder recorder;
    // Takes the recorder's address, so the recorder has to be declared before it; it then also
    // outlives the manager.
    Manager manager{&recorder};
    Fixture(BYTEARRAYLENGTH length, uint32 bytesPerLine, bool insert)
    {
        // Set before the manager is used, since with a length of 0 the recorder would refuse every
        // position.
        recorder.length = length;
        manager.setDataLength(length);
        manager.setBytesPerLine(bytesPerLine);
        manager.setInsertMode(insert);
    }
    // "min..max" of the main selection or "none".
    std::string selection() const
    {
        Selection *s = manager.mainSelection();
        if (!s) return "none";
        return std::to_string(s->min()) + ".." + std::to_string(s->max());
    }
};

// A range that really changes is shown and reported, while setting the same range again returns
// false and stays silent. Ends given in reverse are ordered: 7 and 3 give min 3, max 7, length 7 -
// 3 + 1 = 5 and middle 5.
TEST(Selection, DerivedValuesAndChangeReports)
{
    Recorder recorder;
    recorder.length = 100;
    Selection selection(&recorder);
    EXPECT_FALSE(selection.isValid());
    EXPECT_TRUE(selection.setRange(0, 0, true, true));
    EXPECT_EQ((std::vector<std::string>{"show 0", "content"}), recorder.calls);
    recorder.calls.clear();
    EXPECT_FALSE(selection.setRange(0, 0, true, true));
    EXPECT_TRUE(recorder.calls.empty());

    selection.setRange(7, 3, false, false);
    EXPECT_EQ(3u, selection.min());
    EXPECT_EQ(7u, selection.max());
    EXPECT_EQ(5u, selection.length());
    EXPECT_EQ(5u, selection.middle());

    selection.setMin((BYTEARRAYPOS)-1);  // negative read as signed
    selection.setMax(100);                // refused: beyond the data
    EXPECT_EQ(3u, selection.min());
    EXPECT_EQ(7u, selection.max());
    // The length is counted from the min: 3 + 10 - 1 = 12. A length of 0 cannot describe a
    // selection and leaves the range as it was.
    selection.setLength(10);
    EXPECT_EQ(12u, selection.max());
    selection.setLength(0);
    EXPECT_EQ(12u, selection.max());
}

TEST(SelectionManager, QueriesOverTheList)
{
    Fixture f(100, 16, false);
    EXPECT_EQ(nullptr, f.manager.mainSelection());
    f.manager.clickAt(12, 9, false);  // a multi-byte click selects 12..20
    EXPECT_EQ("12..20", f.selection());
    EXPECT_EQ(nullptr, f.manager.selectionAt(11));
    EXPECT_EQ(f.manager.mainSelection(), f.manager.selectionAt(20));
    // The test reaches position + length itself: 10 + 2 is 12, the selection's min, and counts as
    // a hit. With the min at 13 the same call misses. On the other side, 21 comes right after the
    // max of 20 and misses too.
    EXPECT_TRUE(f.manager.intersects(10, 2));
    EXPECT_FALSE(f.manager.intersects(21, 5));
    // A plain click replaces the selection: 13..20 has 8 bytes, and the total below is 8 and not a
    // sum of both clicks.
    f.manager.clickAt(13, 8, false);
    EXPECT_FALSE(f.manager.intersects(10, 2));
    EXPECT_EQ(8u, f.manager.totalSelectedLength());
    EXPECT_EQ(20u, f.manager.lastSelectionEnd());
}

// Key commands: L R U D move, l r u d extend, S E to data start and end,
// s e to line start and end, A select all. The results column holds one
// digit per command (1 = changed). The caret is the manager's caret
// position, which extending commands leave alone.
struct KeyCase {
    const char *name;
    BYTEARRAYLENGTH length;
    bool insert;
    // In overwrite mode this already selects the byte at the position; in insert mode it only
    // places the caret. It is clamped to the data, so 5 on empty data becomes 0.
    BYTEARRAYPOS start;  // moveCaret before the keys
    const char *keys;
    // Needs as many digits as there are keys, because the whole strings are compared.
    const char *results;
    const char *selection;
    BYTEARRAYPOS caret;
};

// Maps one letter to one command and hands back its result, which says whether the command changed
// anything.
bool RunKey(SelectionManager &m, char key)
{
    switch (key) {
    case 'L': return m.moveCaretLeft();
    case 'R': return m.moveCaretRight(1);
    case 'U': return m.moveCaretUp();
    case 'D': return m.moveCaretDown();
    case 'l': return m.extendLeft();
    case 'r': return m.extendRight();
    case 'u': return m.extendUp();
    case 'd': return m.extendDown();
    case 'S': return m.extendToStart();
    case 'E': return m.extendToEnd();
    case 's': return m.extendToLineStart();
    case 'e': return m.extendToLineEnd();
    case 'A': return m.selectAll();
    }
    // Reached for a letter without a case, so a typing error in the table fails the test instead
    // of passing as a command that did nothing.
    ADD_FAILURE() << "unknown key " << key;
    return false;
}

// Extending works from a fixed anchor. "rrlll" from 10 grows to 10..12, shrinks to 10..10 and then
// crosses over to 9..10; "ddu" from 20 runs 20..36, 20..52, 20..36. In insert mode Shift-Left from
// the gap at 10 selects byte 9, a second one gives 8..9, and shrinking back to one byte drops the
// selection. Down from 90 would reach 106, so it stops at byte 99 in overwrite mode and at gap 100
// in insert mode.
TEST(SelectionManager, KeySequences)
{
    // 100 bytes, 16 per line unless the case says otherwise.
    const KeyCase cases[] = {
        {"overwrite left at 0", 100, false, 0, "L", "0", "0..0", 0},
        {"overwrite up on first line", 100, false, 5, "U", "0", "5..5", 5},
        {"overwrite down on last line goes to the last byte", 100, false, 90, "D", "1", "99..99", 99},
        {"overwrite right at the end", 100, false, 99, "R", "0", "99..99", 99},
        {"overwrite moves", 100, false, 20, "RRDLU", "11111", "21..21", 21},
        {"overwrite right on multi-byte lands on its last byte", 100, false, 10, "rrR", "111", "12..12", 12},
        {"overwrite left on multi-byte lands on its first byte", 100, false, 10, "rrL", "111", "10..10", 10},
        {"shift right then left gives one byte back", 100, false, 10, "rl", "11", "10..10", 10},
        {"shift left then right gives one byte back", 100, false, 10, "lr", "11", "10..10", 10},
        {"shift back past the anchor", 100, false, 10, "rrlll", "11111", "9..10", 10},
        {"shift down then up", 100, false, 20, "du", "11", "20..20", 20},
        {"shift down twice then up", 100, false, 20, "ddu", "111", "20..36", 20},
        {"shift up from the first line", 100, false, 5, "u", "1", "0..5", 5},
        {"shift down clamps to the data", 100, false, 90, "d", "1", "90..99", 90},
        {"to start and end", 100, false, 40, "SE", "11", "0..99", 40},
        {"to start twice", 100, false, 40, "SS", "10", "0..40", 40},
        {"line start and end", 100, false, 20, "se", "11", "16..31", 20},
        {"line end on the last line", 100, false, 97, "e", "1", "97..99", 97},
        {"select all twice", 100, false, 3, "AA", "10", "0..99", 3},
        {"insert plain moves leave no selection", 100, true, 20, "RRL", "111", "none", 21},
        {"insert left at 0", 100, true, 0, "L", "0", "none", 0},
        {"insert down on last line goes to the end", 100, true, 90, "D", "1", "none", 100},
        {"insert up on first line", 100, true, 7, "U", "0", "none", 7},
        {"insert shift left selects the byte before", 100, true, 10, "l", "1", "9..9", 9},
        {"insert shift right selects the byte after", 100, true, 10, "r", "1", "10..10", 10},
        {"insert shift right at the end selects nothing", 100, true, 100, "r", "0", "none", 100},
        {"insert shift left at the end", 100, true, 100, "l", "1", "99..99", 99},
        {"insert shrink to one byte drops the selection", 100, true, 10, "llr", "111", "none", 9},
        {"insert left on a selection goes to its min", 100, true, 10, "rrL", "111", "none", 10},
        {"insert right on a selection goes past its max", 100, true, 10, "rrR", "111", "none", 12},
        {"empty data overwrite", 0, false, 5, "LRUDlrudSEseA", "0000000000000", "none", 0},
        {"empty data insert", 0, true, 5, "LRUDlrudA", "010100000", "none", 0},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.length, 16, c.insert);
        f.manager.moveCaret(c.start);
        std::string results;
        for (const char *k = c.keys; *k; k++) results += RunKey(f.manager, *k) ? '1' : '0';
        EXPECT_EQ(c.results, results);
        EXPECT_EQ(c.selection, f.selection());
        EXPECT_EQ(c.caret, f.manager.caretPosition());
    }
}

// Mouse steps: c = click, s = shift-click, m = drag.
struct MouseStep {
    // Anything other than m is passed to clickAt(), with s as the request to extend.
    char kind;
    BYTEARRAYPOS position;
    // Number of bytes the item under the mouse covers: a click at 10 with length 2 selects 10..11.
    BYTEARRAYLENGTH length;
};

struct MouseCase {
    const char *name;
    bool insert;
    std::vector<MouseStep> steps;
    const char *selection;
    BYTEARRAYPOS caret;
};

// A drag turns around the point first clicked, so 5, 20, 2 ends as 2..5, whereas a shift-click
// keeps the far end, so 10, 30, 2 ends as 2..30. In insert mode a drag from 5 to 9 stops before
// byte 9 and gives 5..8, but a shift-click on 9 after a click on 4 includes it and gives 4..9.
// Going backwards, the byte at the caret stays out: 4 then 1 gives 1..3.
TEST(SelectionManager, MouseSequences)
{
    const MouseCase cases[] = {
        {"click selects one byte", false, {{'c', 5, 1}}, "5..5", 5},
        {"click on a two-byte character", false, {{'c', 10, 2}}, "10..11", 0},
        {"drag forward and back over the anchor", false, {{'c', 5, 1}, {'m', 20, 1}, {'m', 2, 1}}, "2..5", 5},
        {"shift-click keeps the far end", false, {{'c', 10, 1}, {'s', 30, 1}, {'s', 2, 1}}, "2..30", 10},
        {"insert shift-click after the caret", true, {{'c', 4, 1}, {'s', 9, 1}}, "4..9", 4},
        {"insert shift-click before the caret", true, {{'c', 4, 1}, {'s', 1, 1}}, "1..3", 4},
        {"insert shift-click on the caret", true, {{'c', 4, 1}, {'s', 4, 1}}, "none", 4},
        {"insert shift-click on the end gap", true, {{'c', 4, 1}, {'s', 100, 1}}, "4..99", 4},
        {"insert drag forward", true, {{'c', 5, 1}, {'m', 9, 1}}, "5..8", 5},
        {"insert drag forward then back", true, {{'c', 5, 1}, {'m', 9, 1}, {'m', 3, 1}}, "3..4", 5},
        {"insert drag back to the start gap", true, {{'c', 5, 1}, {'m', 9, 1}, {'m', 3, 1}, {'m', 5, 1}}, "none", 5},
        {"insert drag to the end gap", true, {{'c', 98, 1}, {'m', 100, 1}}, "98..99", 98},
        {"click beyond the data", false, {{'c', 500, 1}}, "99..99", 99},
    };
    for (const MouseCase &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(100, 16, c.insert);
        for (const MouseStep &s : c.steps) {
            if (s.kind == 'm')
                f.manager.dragTo(s.position, s.length);
            else
                f.manager.clickAt(s.position, s.length, s.kind == 's');
        }
        EXPECT_EQ(c.selection, f.selection());
        EXPECT_EQ(c.caret, f.manager.caretPosition());
    }
}

// The complete list is compared, so one report more, one fewer or a different order fails. The
// selection gets its range, and reports it, before it is announced as created.
TEST(SelectionManager, FirstSelectionIsAnnounced)
{
    Fixture f(100, 16, false);
    f.manager.moveCaret(7);
    EXPECT_EQ(1, f.manager.selectionCount());
    EXPECT_EQ(2, f.manager.countChanges);  // once on adding, once after set-up
    EXPECT_EQ((std::vector<std::string>{"show 7", "content", "created", "caret 7", "caret 7", "show 7",
                                        "caret 7"}),
              f.recorder.calls);
}

TEST(SelectionManager, ShrinkingDataKeepsSelectionsAndCaretInside)
{
    // Just the manager's length is changed below. The recorder goes on accepting positions up to
    // 99, so the clamping has to come from the manager. The selection 90..99 lies wholly beyond 50
    // bytes, and both its ends move to the last byte, 49.
    Fixture f(100, 16, false);
    f.manager.moveCaret(90);
    f.manager.extendToEnd();
    f.manager.setDataLength(50);
    EXPECT_EQ("49..49", f.selection());
    f.manager.setDataLength(60);  // growing changes nothing
    EXPECT_EQ("49..49", f.selection());
    // Without data there is no byte to clamp to, so the selection goes away and the caret returns
    // to 0.
    f.manager.setDataLength(0);
    EXPECT_EQ("none", f.selection());
    EXPECT_EQ(0u, f.manager.caretPosition());

    Fixture g(100, 16, true);
    g.manager.moveCaret(100);
    // An insert caret is clamped to the length itself, 40, where a selected byte would end at 39.
    g.manager.setDataLength(40);
    EXPECT_EQ(40u, g.manager.caretPosition());  // the gap after the last byte
}

// A line width of 0 would make Down move by nothing; counted as 1, it goes from 3 to 4.
TEST(SelectionManager, BytesPerLineBelowOneCountAsOne)
{
    Fixture f(10, 0, false);
    EXPECT_EQ(1u, f.manager.bytesPerLine());
    f.manager.moveCaret(3);
    EXPECT_TRUE(f.manager.moveCaretDown());
    EXPECT_EQ(4u, f.manager.caretPosition());
}

}  // namespace
