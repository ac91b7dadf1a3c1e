/*
 * Checks the list of parsing results that a mapping builds: a tree of structures, elements, masks
 * and end gaps, a chain in creation order, and an index by bit position. Many tests build a list
 * through the ResultsTest helpers, which also note what each structure counts towards its parent;
 * Check then reads everything back and compares tree, chain and index with each other. Other tests
 * cut the list, hold results past a cut or past the list, let its storage grow and fill up, turn
 * values into text, and write changed values back to the bytes.
 */
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "element.h"
#include "elementcustom.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "kogrammar.h"
#include "mask.h"
#include "results.h"
#include "scripttesting.h"
#include "structure.h"
#include "strutil.h"
#include "value.h"

// Lists created after this may commit at most bytes of their room (0: all).
void ResultsSetRoomLimitForTests(size_t bytes);
// The size of every list's room.
size_t ResultsRoomBytesForTests();

namespace {

// ---------------------------------------------------------------- invariant checker

std::vector<HPARSINGRESULT> Chain(HPARSINGRESULTS results)
{
    // Asked with a null result, the list gives its newest one; asked with a result, it gives the
    // one added before it. The walk therefore runs backwards and is turned round at the end, so
    // that front() is the oldest result and back() the newest. Many tests rely on back() to get at
    // a result that was just added.
    std::vector<HPARSINGRESULT> chain;
    HPARSINGRESULT result = nullptr;
    bool exists = false;
    EXPECT_EQ(RC_SUCCESS, ResultsQueryPrev(results, nullptr, &result, &exists));
    while (exists) {
        chain.push_back(result);
        HPARSINGRESULT previous = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsQueryPrev(results, result, &previous, &exists));
        result = previous;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// What a result says about itself, read in one go. start and lengthBits are in bits, level is 0
// for the root, and index is the place among the parent's children.
struct Facts {
    RESULT_TYPE type;
    int32 level, index, childCount;
    int64 start, lengthBits;
};

Facts Read(HPARSINGRESULT result)
{
    // Zeroed first, so that a field whose query writes nothing holds 0 and not an undefined value.
    // The queries use EXPECT, so a failing one is recorded and the rest are still read.
    Facts facts{};
    EXPECT_EQ(RC_SUCCESS, ResultQueryType(result, &facts.type));
    EXPECT_EQ(RC_SUCCESS, ResultQueryLevel(result, &facts.level));
    EXPECT_EQ(RC_SUCCESS, ResultQueryIndexInParent(result, &facts.index));
    EXPECT_EQ(RC_SUCCESS, ResultQueryChildCount(result, &facts.childCount));
    EXPECT_EQ(RC_SUCCESS, ResultQueryStartBits(result, &facts.start));
    EXPECT_EQ(RC_SUCCESS, ResultQueryLengthBits(result, &facts.lengthBits));
    return facts;
}

// Checks that tree, chain and position index describe the same results, and
// recomputes every structure's length and padding from its children.
// addSize tells which structure starts count towards their parent; overlap
// how many bits of those closed inside their content give back.
void CheckInvariants(HPARSINGRESULTS results, const std::map<HPARSINGRESULT, bool> &addSize,
                     const std::map<HPARSINGRESULT, int64> &overlap = {})
{
    // An ASSERT in here leaves only this function, not the test that called it. A caller that must
    // not go on after a broken list has to ask HasFailure itself, as the random test does.
    std::vector<HPARSINGRESULT> chain = Chain(results);
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
    ASSERT_FALSE(chain.empty());
    // The check needs a list that still has its root as its oldest result. A list whose root was
    // cut away fails here, so the test for that case does without it.
    ASSERT_EQ(root, chain.front()) << "the root is the oldest result";
    // Each result's place in creation order. It serves twice below: to show that a tree result is
    // in the chain at all, and that children follow their parent and one another.
    std::map<HPARSINGRESULT, size_t> order;
    for (size_t i = 0; i < chain.size(); i++)
        order[chain[i]] = i;

    // Tree: levels, indexes in parent, creation order, lengths.
    size_t visited = 0;
    // A stack of results still to visit takes the place of recursion, so deep nesting costs no
    // call depth. The order of the visits does not matter, as each parent is checked on its own
    // with its children.
    std::vector<HPARSINGRESULT> pending{root};
    Facts rootFacts = Read(root);
    EXPECT_EQ(0, rootFacts.level);
    EXPECT_EQ(0, rootFacts.start);
    while (!pending.empty()) {
        HPARSINGRESULT parent = pending.back();
        pending.pop_back();
        visited++;
        HPARSINGRESULTS owner = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultQueryResults(parent, &owner));
        EXPECT_EQ(results, owner);
        Facts p = Read(parent);
        // content is what moves the next child further on; padding is what end results add to the
        // length only. A structure with elements of 8 and 16 bits that is closed at bit 32 has
        // content 24 and padding 8, and must report a length of 32.
        int64 content = 0, padding = 0;
        // Starting from the parent's own place makes the first child prove that it was created
        // after its parent. The call cannot miss: apart from the root, a result is only pushed
        // after it was found in order.
        size_t lastOrder = order.at(parent);
        for (int32 i = 0; i < p.childCount; i++) {
            HPARSINGRESULT child = nullptr;
            ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(parent, i, &child));
            ASSERT_TRUE(order.count(child)) << "every tree result is in the chain";
            EXPECT_GT(order.at(child), lastOrder) << "children in creation order";
            lastOrder = order.at(child);
            Facts c = Read(child);
            EXPECT_EQ(p.level + 1, c.level);
            EXPECT_EQ(i, c.index);
            switch (c.type) {
            case RESULT_STRUCTURE_ELEMENT_TYPE:
                EXPECT_EQ(p.start + content, c.start) << "an element starts where the content ends";
                content += c.lengthBits;
                break;
            case RESULT_STRUCTURE_START_TYPE:
                // A structure placed somewhere else (false in addSize, or not listed there) leaves
                // the parent's content as it is. One that was closed inside its own content gives
                // the overlap back: 16 bits closed at bit 8 move the parent on by 8 only.
                if (addSize.count(child) && addSize.at(child))
                    content += c.lengthBits - (overlap.count(child) ? overlap.at(child) : 0);
                break;
            case RESULT_STRUCTURE_END_TYPE:
                // An end result covers the gap between the content and the end that was given, so
                // it starts where the content ends. Its bits go to padding, because no further
                // child can follow it.
                EXPECT_EQ(p.start + content, c.start);
                padding += c.lengthBits;
                break;
            case RESULT_MASK_TYPE:
                // A mask hangs under an element and covers the same bits as that element, so it
                // adds nothing to any length.
                EXPECT_EQ(RESULT_STRUCTURE_ELEMENT_TYPE, p.type);
                EXPECT_EQ(p.start, c.start);
                EXPECT_EQ(p.lengthBits, c.lengthBits);
                break;
            default:
                ADD_FAILURE() << "a multi result in the tree";
            }
            pending.push_back(child);
        }
        // Only structures are the sum of their children. An element has its length from the add,
        // and its masks repeat those bits, so summing them would count the bits twice.
        if (p.type == RESULT_STRUCTURE_START_TYPE) {
            EXPECT_EQ(content + padding, p.lengthBits) << "structure at " << p.start;
        }
    }
    // Each visited result was found in the chain, so equal counts mean that the chain holds
    // nothing the tree does not reach.
    EXPECT_EQ(chain.size(), visited) << "the chain lists every tree result";

    // Index: one entry per distinct start, in start order, standing for the
    // last element result of those sharing it (else the last end, else the last).
    std::map<int64, std::vector<HPARSINGRESULT>> byStart;
    for (HPARSINGRESULT result : chain)
        byStart[Read(result).start].push_back(result);
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultCount(results, &count));
    ASSERT_EQ(byStart.size(), (size_t)count);
    int32 index = 0;
    // std::map goes through the starts in ascending order, which is the order the index has to
    // keep, so index can simply count along.
    for (const auto &entry : byStart) {
        // The newest result at the start is the fallback. The loop then lets an end replace it
        // and, since elements are tried last, an element replace the end. With root, structure and
        // element all at bit 0 the element is expected; with root and structure alone it is the
        // structure.
        HPARSINGRESULT expected = entry.second.back();
        for (RESULT_TYPE preferred : {RESULT_STRUCTURE_END_TYPE, RESULT_STRUCTURE_ELEMENT_TYPE})
            for (HPARSINGRESULT candidate : entry.second)
                if (Read(candidate).type == preferred)
                    expected = candidate;
        HPARSINGRESULT atIndex = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByIndex(results, index, &atIndex));
        EXPECT_EQ(expected, atIndex) << "index entry " << index;
        // Looking up the start itself must lead to the same result and the same entry number as
        // asking by index, so both ways into the position index are compared.
        HPARSINGRESULT atPosition = nullptr;
        int32 foundIndex = -1;
        bool found = false;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(results, entry.first, &atPosition, &foundIndex, &found));
        EXPECT_TRUE(found);
        EXPECT_EQ(expected, atPosition);
        EXPECT_EQ(index, foundIndex);
        index++;
    }
}

// ---------------------------------------------------------------- fixture

class ResultsTest : public ::testing::Test {
protected:
    // Some tests call TearDown and SetUp themselves to begin each case with a new list. A test
    // that destroys the list must put another in results before it ends, since TearDown destroys
    // that handle and expects success.
    void SetUp() override { ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results)); }
    void TearDown() override { EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results)); }

    // Opens a structure inside the innermost open one. start counts only when addSizeToEnclosing
    // is false; an appended structure begins where the enclosing content ends, whatever is passed.
    // After an 8-bit element, Start() with its default of 0 gives a structure at bit 8.
    HPARSINGRESULT Start(int64 start = 0, bool addSizeToEnclosing = true, const char *name = nullptr,
                         int32 iteration = 0)
    {
        HSTRING text = nullptr;
        if (name) {
            EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        }
        HPARSINGRESULT result = nullptr;
        EXPECT_EQ(RC_SUCCESS,
                  ResultsAddStructureStart(results, nullptr, nullptr, start, iteration, text, addSizeToEnclosing, &result));
        StringDestroy(text);
        // Check takes both facts from the fixture. The maps are keyed by address, and a new
        // structure can get the address of one that was cut before, so its entries are renewed
        // with each add.
        addSize[result] = addSizeToEnclosing;
        overlap.erase(result);  // a record of a result cut before
        return result;
    }
    // An element takes no start: it goes where the content of the innermost open structure ends,
    // and makes that structure longer.
    HPARSINGRESULT Element(int64 length, int32 iteration = 0)
    {
        HPARSINGRESULT result = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, length, iteration, nullptr, &result));
        return result;
    }
    // end is a bit position counted from the start of the bytes, not a length. The result is null
    // when the end is not beyond the content, because then no gap has to be recorded. End(0) is
    // therefore the usual way here to just close the innermost open structure.
    HPARSINGRESULT End(int64 end)
    {
        HPARSINGRESULT result = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureEnd(results, nullptr, end, &result));
        return result;
    }
    // Relies on what Start noted. A test that adds an appended structure through the list's own
    // functions has to set its addSize entry by hand, or Check takes it for one that does not
    // count.
    void Check() { CheckInvariants(results, addSize, overlap); }

    HPARSINGRESULTS results = nullptr;
    // Whether a structure's length counts towards the structure around it.
    std::map<HPARSINGRESULT, bool> addSize;
    // How many bits a structure's content reaches past the position it was closed at. The helpers
    // do not work this out; a test that closes a structure inside its content enters the number
    // itself.
    std::map<HPARSINGRESULT, int64> overlap;
};

int64 StartBits(HPARSINGRESULT result)
{
    int64 start = -1;
    EXPECT_EQ(RC_SUCCESS, ResultQueryStartBits(result, &start));
    return start;
}

int64 LengthBits(HPARSINGRESULT result)
{
    int64 length = -1;
    EXPECT_EQ(RC_SUCCESS, ResultQueryLengthBits(result, &length));
    return length;
}

// ---------------------------------------------------------------- building

TEST_F(ResultsTest, NewListHoldsOnlyTheOpenRoot)
{
    Check();
    HPARSINGRESULT root = nullptr, previous = nullptr;
    bool exists = false;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
    ASSERT_EQ(RC_SUCCESS, ResultsQueryPrev(results, nullptr, &previous, &exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(root, previous);
    int32 count = -1;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootChildCount(results, &count));
    EXPECT_EQ(0, count);
    int calls = 0;
    // The lambda also counts the closing call, which comes with a null result. A count of 0 thus
    // means that even a final hand-over makes no call at all while the root has no children.
    auto counting = [](HPARSINGRESULT, void *calls) -> RC { ++*(int *)calls; return RC_SUCCESS; };
    EXPECT_EQ(RC_SUCCESS, ResultsProcessNewResults(results, counting, &calls, true));
    EXPECT_EQ(0, calls);
    // The root is open: an element goes straight under it.
    HPARSINGRESULT element = Element(8);
    int32 level = -1;
    ASSERT_EQ(RC_SUCCESS, ResultQueryLevel(element, &level));
    EXPECT_EQ(1, level);
    EXPECT_EQ(8, LengthBits(root));
    Check();
}

TEST_F(ResultsTest, ElementsFollowEachOtherInsideTheirStructure)
{
    HPARSINGRESULT structure = Start();
    // 8, 16 and 4 bits in a row: the elements start at bits 0, 8 and 24, and the structure ends up
    // 28 bits long.
    HPARSINGRESULT a = Element(8), b = Element(16), c = Element(4);
    Check();
    EXPECT_EQ(0, StartBits(a));
    EXPECT_EQ(8, StartBits(b));
    EXPECT_EQ(24, StartBits(c));
    EXPECT_EQ(28, LengthBits(structure));
    // The next two queries answer in bytes. The 28 bits of the structure come out as 4 bytes,
    // rounded up, and bit 24 is exactly byte 3.
    int64 bytes = -1;
    ASSERT_EQ(RC_SUCCESS, ResultQueryLength(structure, &bytes));
    EXPECT_EQ(4, bytes);
    ASSERT_EQ(RC_SUCCESS, ResultQueryStart(c, &bytes));
    EXPECT_EQ(3, bytes);
    // This one answers in bits again, counted from the parent's start. The parent begins at bit 0
    // here, so the number is the same as the absolute start.
    ASSERT_EQ(RC_SUCCESS, ResultQueryRelativeStartBits(c, &bytes));
    EXPECT_EQ(24, bytes);
}

TEST_F(ResultsTest, OnlyStructuresAddedWithTheirSizeMoveTheNextElement)
{
    struct Case {
        bool addSize;
        int64 nestedStart;
        int64 nextElementStart, outerLength;
    };
    const Case cases[] = {
        {true, 0, 24, 32},       // appended where the content ends: 8 + 16
        {false, 800, 8, 16},     // placed elsewhere (an offset): the parent does not grow
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addSize);
        // Each case needs a list of its own, as positions depend on what was added before.
        // TearDown also checks that the list of the previous case can be destroyed.
        TearDown();
        SetUp();
        HPARSINGRESULT outer = Start();
        Element(8);
        HPARSINGRESULT nested = Start(c.nestedStart, c.addSize);
        Element(16);
        End(0);  // at or before the content end: no end result
        HPARSINGRESULT next = Element(8);
        Check();
        EXPECT_EQ(c.addSize ? 8 : 800, StartBits(nested));
        EXPECT_EQ(c.nextElementStart, StartBits(next));
        EXPECT_EQ(c.outerLength, LengthBits(outer));
    }
}

TEST_F(ResultsTest, StructureEndBeyondTheContentBecomesPadding)
{
    struct Case {
        int64 end;
        bool endResult;
        int64 length;
        int64 next;  // where the root's next element starts
    };
    // An end inside the content leaves the structure's length but moves the
    // next element back to it; one at the start only closes the structure.
    const Case cases[] = {{16, false, 16, 16}, {8, false, 16, 8}, {0, false, 16, 16}, {96, true, 96, 96}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.end);
        TearDown();
        SetUp();
        HPARSINGRESULT root = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
        HPARSINGRESULT structure = Start();
        Element(16);
        HPARSINGRESULT end = End(c.end);
        // For the end at 8 this notes an overlap of 16 - 8 = 8 bits: the structure keeps its 16,
        // the root counts 8, and the next element starts at bit 8, within the bits of the
        // structure. Check would otherwise expect it at 16.
        if (c.next < c.length)
            overlap[structure] = c.length - c.next;
        EXPECT_EQ(c.endResult, end != nullptr);
        EXPECT_EQ(c.length, LengthBits(structure));
        EXPECT_EQ(c.next, LengthBits(root)) << "the padding counts for the enclosing structure";
        // The structure is closed: the next element goes to the root.
        HPARSINGRESULT next = Element(8);
        int32 level = -1;
        ASSERT_EQ(RC_SUCCESS, ResultQueryLevel(next, &level));
        EXPECT_EQ(1, level);
        EXPECT_EQ(c.next, StartBits(next));
        Check();
        if (c.next < c.length) {
            // Cutting the structure gives the overlap back with its content.
            ASSERT_EQ(RC_SUCCESS, ResultsCut(results, structure));
            // next was added after the structure, so the cut takes it too. The root loses the 8
            // bits of next and the 8 it had counted for the structure. Taking off the structure's
            // full 16 bits would leave the root with a negative length.
            EXPECT_EQ(0, LengthBits(root));
            overlap.clear();
            Check();
        }
    }
}

TEST_F(ResultsTest, AStructureAndItsFirstChildShareOnePlace)
{
    // Found by position and index as the child, the structure alone once the
    // child is cut, the two again with a new child, three with a mask; a held
    // child outlives the list.
    Element(8);
    // The structure is appended at bit 8, so it begins at the same bit as the first element put
    // into it.
    HPARSINGRESULT structure = Start();
    HPARSINGRESULT first = Element(8);
    HPARSINGRESULT second = Element(8);
    Check();
    struct Expect {
        int64 position;
        HPARSINGRESULT result;
    };
    // places is the number of different starts in the index, not the number of results. Each
    // position is looked up, and the entry number that comes back is then asked for its result, so
    // both ways must name the same one.
    auto expectAt = [&](const std::vector<Expect> &expected, int32 places) {
        int32 count = -1;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryResultCount(results, &count));
        EXPECT_EQ(places, count);
        for (const Expect &e : expected) {
            SCOPED_TRACE(e.position);
            HPARSINGRESULT found = nullptr;
            int32 index = -1;
            bool hit = false;
            ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(results, e.position, &found, &index, &hit));
            EXPECT_TRUE(hit);
            EXPECT_EQ(e.result, found);
            ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByIndex(results, index, &found));
            EXPECT_EQ(e.result, found);
        }
    };
    // Three places: bit 0 for the root and the first element, bit 8 for the structure and its
    // first child, bit 16 for the second child. Bit 12 lies inside first and so leads back to the
    // entry at bit 8.
    expectAt({{8, first}, {12, first}, {16, second}}, 3);
    // The cut also takes second, which was added later. Bit 16 is gone from the index, and bit 8
    // is left to the structure, which now has no bits but is still found at its start.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, first));
    Check();
    expectAt({{8, structure}}, 2);
    // 16 bits from bit 8 on, so bit 23 is the last one that leads to this element.
    HPARSINGRESULT again = Element(16);
    Check();
    expectAt({{8, again}, {23, again}}, 2);
    HPARSINGRESULT held = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&held, again));
    ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, nullptr, nullptr));
    Check();
    expectAt({{8, again}}, 2);
    // held lives on by its own reference while its list goes. A new list takes the old one's place
    // because TearDown needs one to destroy.
    ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));
    EXPECT_EQ(16, LengthBits(held));
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(held));
}

TEST_F(ResultsTest, AStructuresEndGapGoesWithItsEnd)
{
    // A gap is kept beside the record: it leaves with the structure's end
    // (also while the structure is held past a cut), and a structure later
    // made in the same record or place does not find it.
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
    HPARSINGRESULT gapped = Start();
    Element(8);
    // The content ends at bit 8 and the structure at bit 32, so an end result of 24 bits is made
    // and the structure is 32 bits long.
    End(32);
    HPARSINGRESULT held = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&held, gapped));
    EXPECT_EQ(32, LengthBits(held));
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, gapped));
    EXPECT_EQ(0, LengthBits(held)) << "its content and end went with the cut";
    EXPECT_EQ(0, LengthBits(root));
    // In the first round the record of the cut structure is still held, so the new structure has
    // to get another one at the same bit position. In the second round it was released and may be
    // used again. Neither way may the old gap of 24 bits come back.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        HPARSINGRESULT again = Start();
        Element(8);
        // The end falls exactly on the content end and leaves no gap. A length above 8 below would
        // therefore come from the earlier structure.
        EXPECT_EQ(nullptr, End(8));
        EXPECT_EQ(8, LengthBits(again));
        EXPECT_EQ(8, LengthBits(root));
        Check();
        if (round == 0) {
            EXPECT_EQ(0, LengthBits(held));
            ASSERT_EQ(RC_SUCCESS, ResultDestroy(held));
        }
        ASSERT_EQ(RC_SUCCESS, ResultsCut(results, again));
    }
}

TEST_F(ResultsTest, MasksJoinTheirElementInOneIndexEntry)
{
    Start();
    Element(8);
    HPARSINGRESULT masked = Element(16);
    ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, nullptr, nullptr));
    ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, nullptr, nullptr));
    Check();
    int32 count = -1;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultCount(results, &count));
    EXPECT_EQ(2, count) << "root, structure and first element share bit 0; the masked element and its masks bit 8";
    HPARSINGRESULT found = nullptr;
    // Entry 1 stands for the element and both of its masks, and gives the element, although the
    // masks were added later.
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByIndex(results, 1, &found));
    EXPECT_EQ(masked, found);
    bool hit = false;
    // Bit 20 lies inside the masked element, which covers bits 8 to 23 just as its masks do.
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(results, 20, &found, nullptr, &hit));
    EXPECT_TRUE(hit);
    EXPECT_EQ(masked, found);
    int32 children = -1;
    ASSERT_EQ(RC_SUCCESS, ResultQueryChildCount(masked, &children));
    EXPECT_EQ(2, children);
    HPARSINGRESULT mask = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(masked, 1, &mask));
    // The mask result was added without a mask, but its type alone makes the question valid, and
    // the output may be left out. The element is refused because it is not a mask result.
    EXPECT_EQ(RC_SUCCESS, ResultQueryMask(mask, nullptr));
    EXPECT_EQ(RC_INVALID_CONTEXT, ResultQueryMask(masked, nullptr));
}

TEST_F(ResultsTest, MaskNeedsAnElementAndAnOpenStructure)
{
    Start();
    EXPECT_EQ(RC_INVALID_CONTEXT, ResultsAddMask(results, nullptr, nullptr, nullptr)) << "newest is a structure";
    // The first End closes the structure, the second the root. With nothing open the refusal
    // changes its code: RC_WRONG_CONTEXT says that no structure is open, while RC_INVALID_CONTEXT
    // above says that the newest result is not an element.
    End(0);
    End(0);  // closes the root too
    EXPECT_EQ(RC_WRONG_CONTEXT, ResultsAddMask(results, nullptr, nullptr, nullptr));
    EXPECT_EQ(RC_WRONG_CONTEXT, ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, nullptr, nullptr));
    EXPECT_EQ(RC_WRONG_CONTEXT, ResultsAddStructureEnd(results, nullptr, 0, nullptr));
}

TEST_F(ResultsTest, LookupByPositionCoversEachResultUpToItsLastBit)
{
    Start();
    HPARSINGRESULT a = Element(8);
    // The false keeps the start of 800, so bits 8 to 799 belong to no element. From bit 800 on
    // come the empty element, b with bits 800 to 811, and the end gap with bits 812 to 831.
    Start(800, false);  // far away: leaves a gap
    HPARSINGRESULT empty = Element(0);
    HPARSINGRESULT b = Element(12);
    End(812 + 20);  // 20 bits of padding
    Check();
    struct Case {
        int64 position;
        bool found;
        HPARSINGRESULT result;
    };
    // Each stretch is probed at its first and last bit. A case that is found but names no result
    // stands for the end result, which is put in below.
    const Case cases[] = {
        {0, true, a},   {7, true, a},     {8, false, nullptr},  {799, false, nullptr},
        {800, true, b}, {811, true, b},   {812, true, nullptr}, {831, true, nullptr},
        {832, false, nullptr},
    };
    HPARSINGRESULT end = Chain(results).back();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        HPARSINGRESULT found = nullptr;
        // The flag starts as the opposite of what is expected, so a query that does not write it
        // fails the case.
        bool hit = !c.found;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(results, c.position, &found, nullptr, &hit));
        EXPECT_EQ(c.found, hit);
        EXPECT_EQ(c.found ? (c.result ? c.result : end) : nullptr, found);
    }
    (void)empty;  // shares bit 800 with b: the later element stands for both
    // A position before every start: the query succeeds, reports nothing found and an index of 0,
    // and leaves the result pointer as the caller set it.
    int32 index = -1;
    bool hit = true;
    HPARSINGRESULT untouched = a;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(results, -5, &untouched, &index, &hit));
    EXPECT_FALSE(hit);
    EXPECT_EQ(0, index);
    EXPECT_EQ(a, untouched) << "not written when nothing is found";
}

TEST_F(ResultsTest, ZeroLengthResultIsFoundOnlyAtItsStart)
{
    Start();
    Element(8);
    Start(64, false);
    // Both the structure and its element are at bit 64 and have no bits. The element is the one
    // that stands for the place.
    HPARSINGRESULT empty = Element(0);
    HPARSINGRESULT found = nullptr;
    bool hit = false;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(results, 64, &found, nullptr, &hit));
    EXPECT_TRUE(hit);
    EXPECT_EQ(empty, found);
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(results, 65, &found, nullptr, &hit));
    EXPECT_FALSE(hit);
}

TEST_F(ResultsTest, IterationTellsWhetherAResultIsRepeated)
{
    Start();
    // first and alone both have iteration 0, but first is followed by a result with iteration 1
    // and so begins a repetition. alone is followed by a structure with iteration 0 and stands by
    // itself.
    HPARSINGRESULT first = Element(8, 0);
    HPARSINGRESULT second = Element(8, 1);
    HPARSINGRESULT alone = Element(8, 0);
    Start(0, true);
    Element(8, 0);
    struct Case {
        HPARSINGRESULT result;
        int32 iteration;
        bool single;
    };
    const Case cases[] = {{first, 0, false}, {second, 1, false}, {alone, 0, true}};
    for (const Case &c : cases) {
        int32 iteration = -1;
        bool single = !c.single;
        ASSERT_EQ(RC_SUCCESS, ResultQueryIteration(c.result, &iteration, &single));
        EXPECT_EQ(c.iteration, iteration);
        EXPECT_EQ(c.single, single);
    }
}

TEST_F(ResultsTest, ChildIndexByPositionFindsTheFirstChildEndingBeyond)
{
    HPARSINGRESULT structure = Start();
    Element(16);
    Element(12);  // bytes 2 .. 3 (rounded up)
    Element(8);   // starts at bit 28: byte 3, ends with byte 3 like the one before
    struct Case {
        int64 position;
        bool found;
        int32 index;
    };
    // Positions are in bytes here. Rounded up, the children end at bytes 2, 4 and 4. For byte 3
    // the first child that ends beyond it is the one at index 1; byte 4 is already past them all.
    const Case cases[] = {{0, true, 0}, {1, true, 0}, {2, true, 1}, {3, true, 1}, {4, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        int32 index = -1;
        bool found = !c.found;
        ASSERT_EQ(RC_SUCCESS, ResultQueryChildIndexByPosition(structure, c.position, &index, &found));
        EXPECT_EQ(c.found, found);
        if (c.found) {
            EXPECT_EQ(c.index, index);
        }
    }
}

// ---------------------------------------------------------------- paths

TEST_F(ResultsTest, PathByPositionListsTheEnclosingResultsOutermostFirst)
{
    HPARSINGRESULT outer = Start();
    Element(8);
    HPARSINGRESULT inner = Start();
    Element(8);
    // The three elements lie at bits 0, 8 and 16, so bit 20, asked for below, falls into this one.
    HPARSINGRESULT target = Element(8);
    DYNAMIC_ARRAY path, indexes;
    // The size of an entry is part of the contract: the path query refuses an array whose entries
    // do not have the size of a result handle.
    DynamicArrayInit(&path, sizeof(HPARSINGRESULT));
    DynamicArrayInit(&indexes, sizeof(int32));
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultPathByPosition(results, 20, &path, &indexes));
    ASSERT_EQ(3u, path.count);
    HPARSINGRESULT *steps = (HPARSINGRESULT *)path.data;
    EXPECT_EQ(outer, steps[0]);
    EXPECT_EQ(inner, steps[1]);
    EXPECT_EQ(target, steps[2]);
    // Each number is the step's place among the children of the step before it: outer is child 0
    // of the root, inner is child 1 of outer, and target is child 1 of inner. The root itself is
    // in neither array.
    int32 *where = (int32 *)indexes.data;
    EXPECT_EQ(0, where[0]);
    EXPECT_EQ(1, where[1]);
    EXPECT_EQ(1, where[2]);
    // Nothing there: emptied.
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultPathByPosition(results, 9999, &path, nullptr));
    EXPECT_EQ(0u, path.count);
    DynamicArrayRelease(&path);
    DynamicArrayRelease(&indexes);
}

TEST_F(ResultsTest, ResultsByPathMatchNamesFromTheTopDown)
{
    HPARSINGRESULT header = Start(0, true, "Header");
    // Two siblings share one name and differ in their iteration. A path has no way to tell them
    // apart, so it must give both, in creation order.
    HPARSINGRESULT first = Start(0, true, "Chunk", 0);
    Element(8);
    End(0);
    HPARSINGRESULT second = Start(0, true, "Chunk", 1);
    Element(8);
    End(0);
    // This second End closes Header; without it the next structure would be opened inside Header
    // and not at the top level.
    End(0);
    HPARSINGRESULT stray = Start(0, true, "Chunk");  // top level, not under Header
    Element(8);
    struct Case {
        const char *path;
        std::vector<HPARSINGRESULT> expected;
    };
    // Empty steps between slashes are skipped, so the third path means the same as the second. A
    // path without any step finds nothing. "Chunk" gives only the stray one, because a path begins
    // at the root's children and does not search deeper.
    const Case cases[] = {
        {"Header", {header}},
        {"Header/Chunk", {first, second}},
        {"/Header//Chunk/", {first, second}},
        {"Chunk", {stray}},
        {"Header/Missing", {}},
        {"", {}},
        {"/", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        HSTRING path = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&path, nullptr, c.path));
        DYNAMIC_ARRAY found;
        DynamicArrayInit(&found, sizeof(HPARSINGRESULT));
        EXPECT_EQ(RC_SUCCESS, ResultsQueryResultsByPath(results, path, &found));
        std::vector<HPARSINGRESULT> got((HPARSINGRESULT *)found.data, (HPARSINGRESULT *)found.data + found.count);
        EXPECT_EQ(c.expected, got);
        DynamicArrayRelease(&found);
        StringDestroy(path);
    }
    DYNAMIC_ARRAY found;
    DynamicArrayInit(&found, sizeof(HPARSINGRESULT));
    // No path at all is accepted too: the call succeeds and the array stays empty.
    EXPECT_EQ(RC_SUCCESS, ResultsQueryResultsByPath(results, nullptr, &found));
    EXPECT_EQ(0u, found.count);
    DynamicArrayRelease(&found);
}

// ---------------------------------------------------------------- cutting

TEST_F(ResultsTest, CutWithoutResultLeavesTheOpenRootAlone)
{
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
    // The list gets one of each kind: an element in the root, a structure at bit 8 with an element
    // and a mask, and an end gap from bit 24 to 64. All of them have to leave the root's length
    // again.
    Element(8);
    Start();
    Element(16);
    ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, nullptr, nullptr));
    End(64);
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, nullptr));
    Check();
    EXPECT_EQ(0, LengthBits(root)) << "the lengths lose exactly what the removed results added";
    std::vector<HPARSINGRESULT> chain = Chain(results);
    EXPECT_EQ(1u, chain.size());
    int32 count = -1;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultCount(results, &count));
    EXPECT_EQ(1, count);
    HPARSINGRESULT element = Element(8);
    EXPECT_EQ(0, StartBits(element)) << "the root is open again";
    Check();
}

TEST_F(ResultsTest, CutReopensTheStructuresEnclosingTheCutResult)
{
    HPARSINGRESULT outer = Start();
    Element(8);
    HPARSINGRESULT inner = Start();
    Element(8);
    HPARSINGRESULT cut = Element(8);
    Element(8);
    End(0);
    Element(8);  // back in outer
    // The cut takes cut and everything newer, also the last element, which went into outer after
    // inner was closed. inner is open again with 8 bits, outer has 8 + 8, and so the next element
    // lands in inner at bit 16.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, cut));
    Check();
    EXPECT_EQ(8, LengthBits(inner));
    EXPECT_EQ(16, LengthBits(outer));
    HPARSINGRESULT again = Element(4);  // goes into inner again
    EXPECT_EQ(16, StartBits(again));
    EXPECT_EQ(12, LengthBits(inner));
    Check();
}

TEST_F(ResultsTest, CutRefusesResultsThatAreNotInTheList)
{
    HPARSINGRESULTS other = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&other));
    HPARSINGRESULT foreign = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(other, nullptr, nullptr, 8, 0, nullptr, &foreign));
    Start();
    Element(8);
    // The handle is a valid result, but of another list. A refused cut must not remove anything on
    // the way, so the root, the structure and the element are all still there afterwards.
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsCut(results, foreign));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsCut(nullptr, nullptr));
    HPARSINGRESULT free = nullptr;
    // Made for this list but not added to it, so it has no place in the chain. It belongs to the
    // test, which has to destroy it.
    ASSERT_EQ(RC_SUCCESS, ResultCreate(&free, results, RESULT_STRUCTURE_START_TYPE, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsCut(results, free)) << "never added";
    EXPECT_EQ(3u, Chain(results).size()) << "nothing removed";
    Check();
    HPARSINGRESULT previous = nullptr;
    bool exists = false;
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsQueryPrev(results, foreign, &previous, &exists));
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(free));
    EXPECT_EQ(RC_SUCCESS, ResultsDestroy(other));
}

TEST_F(ResultsTest, ResultKeptByAHolderOutlivesCutAndList)
{
    Start();
    HPARSINGRESULT kept = Element(8);
    HPARSINGRESULT cutKept = Element(16);
    // The handle written here is not needed: the references are given back through kept and
    // cutKept at the end. One variable can therefore take both.
    HPARSINGRESULT reference = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&reference, kept));
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&reference, cutKept));
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, cutKept));
    Check();
    // owner starts as the list itself, so the null expected below must have been written by the
    // query.
    HPARSINGRESULTS owner = results;
    ASSERT_EQ(RC_SUCCESS, ResultQueryResults(cutKept, &owner));
    EXPECT_EQ(nullptr, owner) << "a cut result no longer belongs to the list";
    // The list goes before the results that are still held. One of them was cut and the other was
    // still in the list, and both must stay readable until their holder lets go.
    ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));  // for TearDown
    EXPECT_EQ(8, LengthBits(kept));
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(kept));
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(cutKept));
}

TEST_F(ResultsTest, ListHoldsEachElementOnceUntilItsLastResultGoes)
{
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "field"));
    STRUCTURE_ELEMENT *element = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_BINARY, name, false));
    StringDestroy(name);
    // This one reference is the test's own. The counts checked below are always this one plus what
    // lists hold.
    ASSERT_EQ(1, element->referenceCount.load());
    // Puts count results of the one element into a list, all in a single structure, and takes a
    // reference to the middle one when the caller asks for it. The ASSERTs leave only the lambda.
    auto fill = [&](HPARSINGRESULTS list, int count, HPARSINGRESULT *keep) {
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(list, nullptr, nullptr, 0, 0, nullptr, true, nullptr));
        for (int i = 0; i < count; i++) {
            HPARSINGRESULT result = nullptr;
            ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(list, nullptr, element, 8, i, nullptr, &result));
            if (keep && i == count / 2) {
                ASSERT_EQ(RC_SUCCESS, ResultCreateReference(keep, result));
            }
        }
    };
    // A result held past its list keeps the element: the list record (and its
    // hold) goes with the last record.
    HPARSINGRESULT kept = nullptr;
    fill(results, 100, &kept);
    EXPECT_EQ(2, element->referenceCount.load()) << "one reference for all the results";
    // The cut starts at the middle result, so 50 of the 100 results go and 50 stay, and the list
    // needs the element either way.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, kept));
    EXPECT_EQ(2, element->referenceCount.load()) << "held while the list can still reach results";
    ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));  // for TearDown
    STRUCTURE_ELEMENT *found = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryStructureElement(kept, &found, nullptr, nullptr));
    EXPECT_EQ(element, found);
    EXPECT_EQ(2, element->referenceCount.load());
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(kept));
    EXPECT_EQ(1, element->referenceCount.load());
    // A list nobody else holds goes at once, names, values and all; a
    // reference taken and given back leaves it the list's own again.
    HPARSINGRESULTS whole = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&whole));
    HPARSINGRESULT taken = nullptr;
    fill(whole, 1000, &taken);
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(taken));
    HSTRING title = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&title, nullptr, "named"));
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(whole, nullptr, nullptr, 0, 0, title, true, nullptr));
    StringDestroy(title);
    HVALUE value = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&value));
    ASSERT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(value, 7));
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(whole, nullptr, element, 8, 0, value, nullptr));
    // What the list keeps of the title and of this value is now its own to release. Being torn
    // down as a whole must not pass over them.
    ValueDestroy(value);
    EXPECT_EQ(2, element->referenceCount.load());
    EXPECT_EQ(RC_SUCCESS, ResultsDestroy(whole));
    EXPECT_EQ(1, element->referenceCount.load());
    EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(element));
}

TEST_F(ResultsTest, LevelsCountEveryNestingAlsoDeepOnes)
{
    // No structure is closed, so each new one lies inside the one before: the structure made in
    // round n is at level n, and the element after 300 rounds at level 301.
    for (int32 depth = 1; depth <= 300; depth++) {
        HPARSINGRESULT structure = Start();
        int32 level = -1;
        ASSERT_EQ(RC_SUCCESS, ResultQueryLevel(structure, &level));
        ASSERT_EQ(depth, level);
    }
    int32 level = -1;
    ASSERT_EQ(RC_SUCCESS, ResultQueryLevel(Element(8), &level));
    EXPECT_EQ(301, level);
    Check();
}

TEST_F(ResultsTest, EachResultKeepsTheByteViewItWasAddedWith)
{
    // The list shares the first view among its results; another view, or
    // none, stays with the result that was given it, also past the list.
    HBYTEARRAY bytes = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&bytes));
    HBYTEVIEW first = nullptr, second = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteViewCreate(&first, bytes));
    ASSERT_EQ(RC_SUCCESS, ByteViewCreate(&second, bytes));
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, first, nullptr, 0, 0, nullptr, true, nullptr));
    HPARSINGRESULT a = nullptr, b = nullptr, c = nullptr, d = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, first, nullptr, 8, 0, nullptr, &a));
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, second, nullptr, 8, 0, nullptr, &b));
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, nullptr, &c));
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, first, nullptr, 8, 0, nullptr, &d));
    // d is given the first view again after another view and none came in between. A list that
    // only remembered the latest view would answer wrongly for it.
    const std::pair<HPARSINGRESULT, HBYTEVIEW> expected[] = {{a, first}, {b, second}, {c, nullptr}, {d, first}};
    for (const auto &e : expected) {
        HBYTEVIEW view = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryByteView(e.first, &view));
        EXPECT_EQ(e.second, view);
    }
    HPARSINGRESULT keptB = nullptr, keptD = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&keptB, b));
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&keptD, d));
    // The test lets go of both views and of the byte array while results still use them. From here
    // on the results alone keep them alive, first through the list and then past it.
    EXPECT_EQ(RC_SUCCESS, ByteViewDestroy(first));
    EXPECT_EQ(RC_SUCCESS, ByteViewDestroy(second));
    EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(bytes));
    ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));  // for TearDown
    for (const auto &e : {std::make_pair(keptB, second), std::make_pair(keptD, first)}) {
        HBYTEVIEW view = nullptr;
        HBYTEARRAY array = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryByteView(e.first, &view));
        EXPECT_EQ(e.second, view);
        ASSERT_EQ(RC_SUCCESS, ByteViewQueryByteArray(view, &array)) << "the view is still alive";
        EXPECT_EQ(bytes, array);
    }
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(keptB));
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(keptD));
}

// ---------------------------------------------------------------- hand-over

struct Recorder {
    // Notes what a hand-over passes on, in order. The closing call comes with a null result and is
    // counted apart. failOn makes the call for one result fail, closingRc the closing call.
    std::vector<HPARSINGRESULT> seen;
    int closings = 0;
    HPARSINGRESULT failOn = nullptr;
    RC closingRc = RC_SUCCESS;
    static RC Callback(HPARSINGRESULT result, void *userData)
    {
        Recorder *recorder = (Recorder *)userData;
        if (!result) {
            recorder->closings++;
            return recorder->closingRc;
        }
        // The result that fails is not noted, so seen ends with the one before it.
        if (result == recorder->failOn)
            return RC_FILE_WRITE;
        recorder->seen.push_back(result);
        return RC_SUCCESS;
    }
};

TEST_F(ResultsTest, HandOverWaitsForABatchAndPassesEachResultOnce)
{
    Recorder recorder;
    // One child short of the batch of 100, at which a hand-over that is not final begins to pass
    // results on.
    for (int i = 0; i < 99; i++)
        Element(8);
    ASSERT_EQ(RC_SUCCESS, ResultsProcessNewResults(results, Recorder::Callback, &recorder, false));
    EXPECT_TRUE(recorder.seen.empty()) << "99 root children are not a batch";
    Element(8);
    ASSERT_EQ(RC_SUCCESS, ResultsProcessNewResults(results, Recorder::Callback, &recorder, false));
    EXPECT_EQ(101u, recorder.seen.size()) << "the root and its 100 children";
    // Waiting concerns the beginning only: once the root has its 100 children, a single new result
    // is passed on at once, and the ones before it are not repeated.
    HPARSINGRESULT extra = Element(8);
    ASSERT_EQ(RC_SUCCESS, ResultsProcessNewResults(results, Recorder::Callback, &recorder, false));
    ASSERT_EQ(102u, recorder.seen.size());
    EXPECT_EQ(extra, recorder.seen.back());
    Element(8);
    // The last argument marks the final hand-over. It waits for no batch and ends with the closing
    // call; the count of 1 shows that the calls before made none.
    ASSERT_EQ(RC_SUCCESS, ResultsProcessNewResults(results, Recorder::Callback, &recorder, true));
    EXPECT_EQ(103u, recorder.seen.size());
    EXPECT_EQ(1, recorder.closings);
    EXPECT_EQ(Chain(results), recorder.seen);
    // A final hand-over starts again at the root.
    Recorder again;
    ASSERT_EQ(RC_SUCCESS, ResultsProcessNewResults(results, Recorder::Callback, &again, true));
    EXPECT_EQ(Chain(results), again.seen);
}

TEST_F(ResultsTest, HandOverFailureStopsTheWalkAndIsReturned)
{
    Element(8);
    HPARSINGRESULT bad = Element(8);
    Element(8);
    Recorder recorder;
    recorder.failOn = bad;
    EXPECT_EQ(RC_FILE_WRITE, ResultsProcessNewResults(results, Recorder::Callback, &recorder, true));
    // The root and the first element went through before the bad one; the third element is not
    // reached.
    EXPECT_EQ(2u, recorder.seen.size());
    EXPECT_EQ(1, recorder.closings) << "the closing call is still made";
    Recorder closing;
    // Now only the closing call fails. The root and the three elements are all passed on, and the
    // error still comes back to the caller.
    closing.closingRc = RC_FILE_FLUSH;
    EXPECT_EQ(RC_FILE_FLUSH, ResultsProcessNewResults(results, Recorder::Callback, &closing, true));
    EXPECT_EQ(4u, closing.seen.size()) << "started again at the root";
}

TEST_F(ResultsTest, HandOverContinuesAfterTheCutRemovedWhatItHandedOnLast)
{
    Recorder recorder;
    for (int i = 0; i < 100; i++)
        Element(8);
    ASSERT_EQ(RC_SUCCESS, ResultsProcessNewResults(results, Recorder::Callback, &recorder, false));
    std::vector<HPARSINGRESULT> chain = Chain(results);
    // chain[0] is the root, so the root and 94 elements are left. The result that the hand-over
    // had reached was among those removed. It has to go back to the newest one that is left, so
    // that just the fresh element is passed on, neither old results again nor nothing.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, chain[95]));
    HPARSINGRESULT fresh = Element(8);
    recorder.seen.clear();
    ASSERT_EQ(RC_SUCCESS, ResultsProcessNewResults(results, Recorder::Callback, &recorder, true));
    ASSERT_EQ(1u, recorder.seen.size());
    EXPECT_EQ(fresh, recorder.seen[0]);
}

TEST_F(ResultsTest, CutAtTheRootLeavesAListWithoutRoot)
{
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
    Start();
    Element(8);
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, root));
    // Set to the old root so that the null expected below proves the query wrote it.
    HPARSINGRESULT now = root;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &now));
    EXPECT_EQ(nullptr, now);
    int32 count = -1;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootChildCount(results, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(RC_WRONG_CONTEXT, ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, nullptr, nullptr))
        << "nothing is open any more";
    // A structure start needs nothing open around it. It stands at level 0 without a parent, and
    // is itself open then, so the element after it has a place to go.
    HPARSINGRESULT top = Start(16, false);
    int32 level = -1;
    ASSERT_EQ(RC_SUCCESS, ResultQueryLevel(top, &level));
    EXPECT_EQ(0, level);
    Element(8);
    Recorder recorder;
    EXPECT_EQ(RC_SUCCESS, ResultsProcessNewResults(results, Recorder::Callback, &recorder, true));
    EXPECT_TRUE(recorder.seen.empty()) << "a list without root hands nothing on";
}

// ---------------------------------------------------------------- user data and bad input

int releases = 0;
// The counter is shared by the tests that use it, so each of them sets it to 0 before the step
// whose releases it wants to count.
RC CountRelease(void *) { releases++; return RC_SUCCESS; }
RC RefuseRelease(void *) { return RC_INVALID_CONTEXT; }

TEST_F(ResultsTest, UserDataIsReleasedWithTheResult)
{
    Start();
    HPARSINGRESULT element = Element(8);
    int data = 0;
    ASSERT_EQ(RC_SUCCESS, ResultSetUserData(element, &data, CountRelease));
    void *stored = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryUserData(element, &stored));
    EXPECT_EQ(&data, stored);
    releases = 0;
    // The list had the only reference to the element, so the cut ends the result and calls the
    // release function once.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, element));
    EXPECT_EQ(1, releases);

    HPARSINGRESULT free = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultCreate(&free, results, RESULT_STRUCTURE_START_TYPE, nullptr));
    ASSERT_EQ(RC_SUCCESS, ResultSetUserData(free, &data, RefuseRelease));
    // A release function that refuses makes the destroy fail and leaves the handle valid. The user
    // data has to be taken off first, which works although its release function refuses; after
    // that the destroy has nothing to ask.
    EXPECT_EQ(RC_INVALID_CONTEXT, ResultDestroy(free)) << "the record stays";
    ASSERT_EQ(RC_SUCCESS, ResultSetUserData(free, nullptr, nullptr));
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(free));
}

TEST_F(ResultsTest, KeptResultKeepsItsUserDataAfterTheListIsGone)
{
    Start();
    HPARSINGRESULT kept = Element(8);
    for (int i = 0; i < 100; i++)
        Element(8);  // more records than the first block holds
    HPARSINGRESULT reference = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&reference, kept));
    int data = 0;
    ASSERT_EQ(RC_SUCCESS, ResultSetUserData(kept, &data, CountRelease));
    // Counting starts here: while the test holds the result, the end of the list must not release
    // the user data. That happens once, with the last reference.
    releases = 0;
    ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));  // for TearDown
    EXPECT_EQ(0, releases) << "the holder's reference keeps the result";
    void *stored = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryUserData(kept, &stored));
    EXPECT_EQ(&data, stored);
    EXPECT_EQ(8, LengthBits(kept));
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(kept));
    EXPECT_EQ(1, releases);
}

TEST_F(ResultsTest, BadInputIsRefusedWithReturnCodes)
{
    HPARSINGRESULT element = nullptr, out = nullptr;
    Start();
    element = Element(8);
    int32 number = 0;
    int64 wide = 0;
    bool flag = false;
    HSTRUCTURE structure = nullptr;
    struct _STRUCTURE_ELEMENT *grammarElement = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsCreate(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsDestroy(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsSetByteArray(nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsAddStructureStart(nullptr, nullptr, nullptr, 0, 0, nullptr, true, &out));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsAddStructureElement(nullptr, nullptr, nullptr, 8, 0, nullptr, &out));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsAddStructureEnd(nullptr, nullptr, 0, &out));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsAddMask(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsQueryResultCount(nullptr, &number));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsQueryRootResult(nullptr, &out));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsQueryResultByPosition(nullptr, 0, &out, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsProcessNewResults(nullptr, Recorder::Callback, nullptr, true));
    // Root, structure and element all start at bit 0, so the position index has the single entry
    // 0, and both numbers tried here lie outside it.
    EXPECT_EQ(RC_OUT_OF_RANGE, ResultsQueryResultByIndex(results, 2, &out));
    EXPECT_EQ(RC_OUT_OF_RANGE, ResultsQueryResultByIndex(results, -1, &out));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultQueryChildByIndex(element, 0, &out));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultQueryChildByIndex(element, -1, &out));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultQueryStartBits(nullptr, &wide));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultQueryIteration(nullptr, &number, &flag));
    // Each kind of result answers only for itself: an element has no structure to give, and the
    // structure start, second in the chain, has no element. The two refusals have different codes.
    EXPECT_EQ(RC_INVALID_CONTEXT, ResultQueryStructure(element, &structure, &number));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultQueryStructureElement(Chain(results)[1], &grammarElement, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultCreate(&out, results, (RESULT_TYPE)9, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultDestroy(nullptr));
    // Entries of one byte cannot hold a result handle, so the query must refuse the array before
    // it writes to it.
    DYNAMIC_ARRAY wrongSize;
    DynamicArrayInit(&wrongSize, 1);
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsQueryResultPathByPosition(results, 0, &wrongSize, nullptr));
    Check();
}

TEST_F(ResultsTest, ResultsAfterTheRootWasClosedHaveNoParent)
{
    End(0);  // the root itself
    // With the root closed, a structure start still succeeds, but it stands beside the root: it is
    // at level 0, and the root does not count it among its children.
    HPARSINGRESULT top = Start(64, false);
    HPARSINGRESULT element = Element(8);
    int32 level = -1;
    ASSERT_EQ(RC_SUCCESS, ResultQueryLevel(top, &level));
    EXPECT_EQ(0, level);
    ASSERT_EQ(RC_SUCCESS, ResultQueryLevel(element, &level));
    EXPECT_EQ(1, level);
    EXPECT_EQ(64, StartBits(element));
    int32 count = -1;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootChildCount(results, &count));
    EXPECT_EQ(0, count);
    // Released with the list (the sanitizer build checks for leaks).
}

// ---------------------------------------------------------------- random operations

TEST_F(ResultsTest, RandomAddsAndCutsKeepTreeChainAndIndexInAgreement)
{
    // The seed is fixed, so a failing step comes again in the next run and can be looked at. Of
    // 100 numbers, 0 to 14 open a structure, 15 to 59 add an element, 60 to 69 add a mask, 70 to
    // 84 close a structure and 85 to 99 cut.
    std::mt19937 random(20261212);
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
    std::map<HPARSINGRESULT, HPARSINGRESULT> parentOf;
    // A model of what the list should have open, outermost first and with the root always at the
    // front. parentOf is the model of the tree. The cut below needs both, to choose a result and
    // to work out what is open after it.
    std::vector<HPARSINGRESULT> open{root};
    HPARSINGRESULT newestElement = nullptr;  // the element a mask would join
    for (int step = 0; step < 600; step++) {
        SCOPED_TRACE(step);
        int choice = (int)(random() % 100);
        if (choice < 15) {
            // Two of three structures are appended. The others are placed at some bit below 4000,
            // also on bits that other results cover already, so starts are shared and do not come
            // in ascending order.
            bool append = random() % 3 != 0;
            HPARSINGRESULT structure = Start(append ? 0 : (int64)(random() % 4000), append);
            parentOf[structure] = open.back();
            open.push_back(structure);
        } else if (choice < 60) {
            HPARSINGRESULT element = Element((int64)(random() % 20));
            parentOf[element] = open.back();
        } else if (choice < 70) {
            newestElement = nullptr;
            std::vector<HPARSINGRESULT> chain = Chain(results);
            // Goes back over masks, since a further mask joins the same element as the one before.
            // The first other result decides: an element takes the mask; with a structure or an
            // end as the newest, the add must fail.
            for (size_t i = chain.size(); i-- > 0;) {
                RESULT_TYPE type;
                ResultQueryType(chain[i], &type);
                if (type == RESULT_MASK_TYPE)
                    continue;
                if (type == RESULT_STRUCTURE_ELEMENT_TYPE)
                    newestElement = chain[i];
                break;
            }
            RC expected = newestElement ? RC_SUCCESS : RC_INVALID_CONTEXT;
            ASSERT_EQ(expected, ResultsAddMask(results, nullptr, nullptr, nullptr));
        } else if (choice < 85) {
            // The root is not closed here: with nothing open, the adds of later steps would be
            // refused.
            if (open.size() > 1) {
                HPARSINGRESULT closing = open.back();
                int64 contentEnd = StartBits(closing) + LengthBits(closing);
                // The end lies between 8 bits before and 15 bits after the end of the content. So
                // it falls inside the content, exactly on its end and beyond it in the course of
                // the run.
                int64 at = contentEnd + (int64)(random() % 24) - 8;
                HPARSINGRESULT end = End(at);
                // Only an end strictly inside the content gives bits back, and only a structure
                // that counts towards its parent has something to give. An end at or before the
                // start just closes the structure.
                if (at < contentEnd && at > StartBits(closing) && addSize[closing])
                    overlap[closing] = contentEnd - at;
                if (end)
                    parentOf[end] = closing;
                open.pop_back();
            }
        } else {
            std::vector<HPARSINGRESULT> chain = Chain(results);
            // Cut back only inside the structures still open, as the mapper does.
            std::vector<HPARSINGRESULT> candidates;
            // The root is left out: cutting it would leave a list that the check after each step
            // cannot take.
            for (size_t i = 1; i < chain.size(); i++) {
                RESULT_TYPE type;
                ResultQueryType(chain[i], &type);
                if (type == RESULT_MASK_TYPE)
                    continue;
                // The structures around the result, outermost first. The result may be cut when
                // they are all still open, that is, when they are the beginning of open. An entry
                // that is gone from open, or that stands in another place there, rules it out.
                std::vector<HPARSINGRESULT> enclosing;
                for (HPARSINGRESULT p = parentOf[chain[i]]; p; p = parentOf.count(p) ? parentOf[p] : nullptr)
                    enclosing.insert(enclosing.begin(), p);
                if (enclosing.size() <= open.size() && std::equal(enclosing.begin(), enclosing.end(), open.begin()))
                    candidates.push_back(chain[i]);
            }
            // Stays null for about one cut in five, and when there is no candidate. That cuts the
            // list back to its root.
            HPARSINGRESULT cut = nullptr;
            if (!candidates.empty() && random() % 5 != 0)
                cut = candidates[random() % candidates.size()];
            ASSERT_EQ(RC_SUCCESS, ResultsCut(results, cut));
            // After the cut the innermost open structure is the parent of the result that was cut.
            // The loop climbs from it to the root and fills open from the outside in. Old entries
            // stay in parentOf; when an address is used again, the add writes a new one.
            open.clear();
            for (HPARSINGRESULT p = cut ? parentOf[cut] : root; p; p = parentOf.count(p) ? parentOf[p] : nullptr)
                open.insert(open.begin(), p);
        }
        Check();
        // Later steps build on this one, so they would only repeat the failure.
        if (HasFatalFailure() || HasFailure())
            break;
    }
}

TEST_F(ResultsTest, ChildrenAndSharedStartsGrowInTurnsWithoutMixingUp)
{
    // A structure's children array grows from a few entries to more than the
    // list keeps in its own storage while the small arrays of the structures
    // inside it are made beside it; a cut gives the later ones back and new
    // adds reuse them.
    HPARSINGRESULT outer = Start();
    std::vector<HPARSINGRESULT> outerChildren;
    std::map<HPARSINGRESULT, std::vector<HPARSINGRESULT>> childrenOf;
    for (int round = 0; round < 700; round++) {
        // Each round gives outer two children, this element and a structure, so it ends with 1400,
        // while the structures inside get 1 to 6 elements each. The arrays therefore grow side by
        // side in one list.
        outerChildren.push_back(Element(1));
        HPARSINGRESULT inner = Start();
        outerChildren.push_back(inner);
        for (int i = 0; i <= round % 6; i++)
            childrenOf[inner].push_back(Element(1));
        End(0);
    }
    childrenOf[outer] = outerChildren;
    Check();
    for (const auto &[structure, expected] : childrenOf) {
        int32 count = 0;
        ASSERT_EQ(RC_SUCCESS, ResultQueryChildCount(structure, &count));
        ASSERT_EQ(expected.size(), (size_t)count);
        for (int32 i = 0; i < count; i++) {
            HPARSINGRESULT child = nullptr;
            ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(structure, i, &child));
            ASSERT_EQ(expected[(size_t)i], child) << "child " << i;
        }
    }
    // Child 300 is the element of round 150. The cut opens outer again, and the End after it
    // closes it, so that what follows goes into the root.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, outerChildren[300]));
    End(0);

    // Structures opened and closed again at two starts in turns: each start's
    // results are kept together and outgrow the list's storage the same way.
    std::vector<HPARSINGRESULT> shared;
    // 600 structures without bits collect at each of the two starts. End gets the structure's own
    // start, so it only closes it and makes no end result.
    for (int round = 0; round < 600; round++)
        for (int64 start : {100000, 200000}) {
            shared.push_back(Start(start, false));
            End(start);
        }
    Check();
    // shared[500] is the first structure of round 250, so each start keeps 250 structures. The
    // adds after it go on at bit 100000 only, and now bring elements, which take over as the
    // result found there.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, shared[500]));
    Check();
    for (int round = 0; round < 100; round++) {
        Start(100000, false);
        Element(3);
        End(0);
    }
    Check();
}

TEST_F(ResultsTest, LargeListKeepsEveryResultFindableAsItsIndexGrowsAndIsCut)
{
    // Enough results for the position index to outgrow the heap and be
    // remapped twice; a cut back into the middle and more adds follow.
    const int count = 150000;
    std::vector<HPARSINGRESULT> added;
    for (int i = 0; i < count; i++)
        added.push_back(Element(8));
    // Element i lies at bit i * 8. The elements from 70000 on are removed and then added again at
    // the same bits, so the rule holds across the cut, and the samples below can use it for both
    // parts.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, added[70000]));
    added.resize(70000);
    for (int i = 70000; i < 140000; i++)
        added.push_back(Element(8));
    int32 total = 0;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultCount(results, &total));
    // The root shares bit 0 with the first element, and no entry comes before it: with 140000
    // starts and 140000 elements the difference is 0.
    int32 before = total - (int32)added.size();  // the root's entries
    // The samples sit at both ends, on either side of the cut at 70000, and around 65536 and
    // 131072, the powers of two at which an array that doubles has to move.
    for (int i : {0, 1, 40000, 65535, 65536, 69999, 70000, 131071, 131072, 139999}) {
        SCOPED_TRACE(i);
        HPARSINGRESULT found = nullptr;
        int32 index = -1;
        bool exists = false;
        // 3 bits into the element, so the search has to find the entry that covers the bit and not
        // only one that starts there.
        ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(results, (int64)i * 8 + 3, &found, &index, &exists));
        EXPECT_TRUE(exists);
        EXPECT_EQ(added[(size_t)i], found);
        EXPECT_EQ(before + i, index);
    }
}

TEST_F(ResultsTest, ParentWithManyChildrenKeepsThemInOrderAsTheirArrayGrows)
{
    // The root's children array leaves the slabs, then the heap, and grows by
    // remapping its pages: each child stays where it was put.
    const int count = 600000;
    std::vector<HPARSINGRESULT> added;
    for (int i = 0; i < count; i++)
        added.push_back(Element(8));
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
    int32 children = 0;
    ASSERT_EQ(RC_SUCCESS, ResultQueryChildCount(root, &children));
    ASSERT_EQ(count, children);
    // Both sides of several powers of two are probed, as an array that doubles moves there, along
    // with the first and the last child.
    for (int i : {0, 255, 256, 65535, 65536, 131071, 131072, 262144, 524288, count - 1}) {
        SCOPED_TRACE(i);
        HPARSINGRESULT child = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(root, i, &child));
        EXPECT_EQ(added[(size_t)i], child);
    }
    // The cut removes half of the children from the grown array; the 300000 before the cut must
    // still be counted.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, added[300000]));
    ASSERT_EQ(RC_SUCCESS, ResultQueryChildCount(root, &children));
    EXPECT_EQ(300000, children);
}

TEST_F(ResultsTest, ArraysGrowingInQuarterStepsKeepEveryResultInPlace)
{
    // Past a mebibyte the position index and the root's children grow by a
    // quarter at a time: some ten steps each here, with a cut in between.
    const int count = 900000;
    std::vector<HPARSINGRESULT> added;
    for (int i = 0; i < count; i++)
        added.push_back(Element(8));
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, added[500000]));
    added.resize(500000);
    for (int i = 500000; i < count; i++)
        added.push_back(Element(8));
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
    int32 entries = 0, children = 0;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultCount(results, &entries));
    ASSERT_EQ(RC_SUCCESS, ResultQueryChildCount(root, &children));
    ASSERT_EQ(count, children);
    // The root and the first element share bit 0, so this is 0 when the index is right. Any
    // surplus entry would shift all the indexes compared below.
    const int32 before = entries - count;  // the root's entry
    // A step of 7 checks about 128,600 places spread over the whole of both arrays. ASSERT ends
    // the test at the first one that is wrong, as one misplaced block could otherwise report
    // thousands.
    for (int i = 0; i < count; i += 7) {
        HPARSINGRESULT found = nullptr, child = nullptr;
        int32 index = -1;
        bool exists = false;
        // The last bit of element i, the one next to the following entry.
        ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(results, (int64)i * 8 + 7, &found, &index, &exists));
        ASSERT_TRUE(exists) << i;
        ASSERT_EQ(added[(size_t)i], found) << i;
        ASSERT_EQ(before + i, index) << i;
        ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(root, i, &child));
        ASSERT_EQ(added[(size_t)i], child) << i;
    }
}

// Builds lists whose position index and root's children grow past a mebibyte
// in several steps; the number of results not where they were put, or of
// calls that failed.
int BuildGrowingLists(int lists)
{
    // Errors are added up and not asserted, so that what happened on a thread is one number its
    // starter can read after the join. A comparison that is true adds 1.
    int wrong = 0;
    for (int list = 0; list < lists; list++) {
        HPARSINGRESULTS results = nullptr;
        if (ResultsCreate(&results) != RC_SUCCESS)
            return wrong + 1;
        const int count = 400000;
        std::vector<HPARSINGRESULT> added((size_t)count);
        for (int i = 0; i < count; i++) {
            RC rc = ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, nullptr, &added[(size_t)i]);
            wrong += rc != RC_SUCCESS;
        }
        HPARSINGRESULT root = nullptr;
        wrong += ResultsQueryRootResult(results, &root) != RC_SUCCESS;
        // The step of 997 checks some 400 places in each list, enough to land in all parts of the
        // arrays while leaving most of the time to the growing.
        for (int i = 0; i < count; i += 997) {
            HPARSINGRESULT child = nullptr, found = nullptr;
            int32 index = -1;
            bool exists = false;
            wrong += ResultQueryChildByIndex(root, i, &child) != RC_SUCCESS || child != added[(size_t)i];
            wrong += ResultsQueryResultByPosition(results, (int64)i * 8 + 1, &found, &index, &exists) != RC_SUCCESS ||
                     found != added[(size_t)i];
        }
        wrong += ResultsDestroy(results) != RC_SUCCESS;
    }
    return wrong;
}

TEST(ResultsThreadsTest, ListsGrowingOnTwoThreadsAtOnceKeepTheirOwnResults)
{
    // Lists are built on mapping threads while others are read: the room one
    // list's array leaves as it grows is soon taken by another list's array
    // on the other thread. Under the thread checker nothing may be reported.
    int wrong[2] = {-1, -1};
    // Each thread writes only its own entry, and the test reads both after the joins, so the
    // entries need no lock. A -1 left over would mean that a thread did not finish its work.
    std::thread first([&wrong] { wrong[0] = BuildGrowingLists(3); });
    std::thread second([&wrong] { wrong[1] = BuildGrowingLists(3); });
    first.join();
    second.join();
    EXPECT_EQ(0, wrong[0]);
    EXPECT_EQ(0, wrong[1]);
    // and once more here, after both threads are gone
    EXPECT_EQ(0, BuildGrowingLists(1));
}

TEST_F(ResultsTest, NestedResultsKeepTheirLinksAcrossManyRoomStepsCutsAndReuse)
{
    // Some 250,000 records: the list's room is made writable in many steps.
    // A cut back into the middle gives records back; the adds after it take
    // them again and then fresh ones beyond.
    std::vector<HPARSINGRESULT> starts;
    auto addRecords = [&](int count) {
        // One round makes five records and 32 bits: an element at bits 0 to 7, an inner structure
        // whose element has bits 8 to 23, and an element at bits 24 to 31. End(0) makes no record.
        // 50,000 rounds thus give the 250,000 records.
        for (int i = 0; i < count; i++) {
            starts.push_back(Start());
            Element(8);
            Start();
            Element(16);
            End(0);
            Element(8);
            End(0);
        }
    };
    addRecords(50000);
    // The result cut is a child of the root, so the root is the open structure again and 20,000
    // whole rounds are left. With the 40,000 that follow, round i still begins at bit i * 32.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, starts[20000]));
    starts.resize(20000);
    addRecords(40000);
    Check();
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
    for (int i : {0, 19999, 20000, 35000, 59999}) {
        SCOPED_TRACE(i);
        HPARSINGRESULT child = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(root, i, &child));
        EXPECT_EQ(starts[(size_t)i], child);
        HPARSINGRESULT found = nullptr;
        int32 index = -1;
        bool exists = false;
        // Bit 10 of round i lies in the element of the inner structure, which is two levels below
        // the root's child.
        ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(results, (int64)i * 32 + 10, &found, &index, &exists));
        ASSERT_TRUE(exists);
        HPARSINGRESULT inner = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(starts[(size_t)i], 1, &inner));
        ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(inner, 0, &child));
        EXPECT_EQ(child, found) << "the inner structure's element at bits 8-23";
        EXPECT_EQ(i * 32 + 8, StartBits(found));
    }
}

TEST_F(ResultsTest, LargeChildArraysOfSeveralParentsStayTheirsAsTheyAreCutAndReplaced)
{
    // Arrays beyond the room's classes are named through the list's slots: a
    // cut frees the slots of the structures it removes, and the next ones
    // take them again.
    std::vector<HPARSINGRESULT> starts;
    std::map<HPARSINGRESULT, std::vector<HPARSINGRESULT>> children;
    // Closes its structure at the end, so that each new one becomes a child of the root and its
    // array grows alone, after the others have reached their full size.
    auto addStructure = [&](int count) {
        HPARSINGRESULT start = Start();
        starts.push_back(start);
        for (int i = 0; i < count; i++)
            children[start].push_back(Element(8));
        End(0);
    };
    for (int count : {300, 1000, 600, 5000})
        addStructure(count);
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, starts[1]));
    // The cut removed the structures with 1000, 600 and 5000 children. Their entries have to go
    // from the model as well: a new structure may get one of these addresses, and its children
    // would be appended to the old ones.
    children.erase(starts[1]);
    children.erase(starts[2]);
    children.erase(starts[3]);
    starts.resize(1);
    for (int count : {2000, 257, 700})
        addStructure(count);
    Check();
    for (HPARSINGRESULT start : starts) {
        const std::vector<HPARSINGRESULT> &expected = children[start];
        int32 count = 0;
        ASSERT_EQ(RC_SUCCESS, ResultQueryChildCount(start, &count));
        ASSERT_EQ((int32)expected.size(), count);
        for (int32 i = 0; i < count; i++) {
            HPARSINGRESULT child = nullptr;
            ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(start, i, &child));
            ASSERT_EQ(expected[(size_t)i], child) << i;
        }
    }
}

TEST_F(ResultsTest, ListWhoseRoomIsFullRefusesMoreResultsAndStaysWhole)
{
    // The limit counts for lists made after this call. It is lifted again as soon as the small
    // list exists, so that no other list is bound by it.
    ResultsSetRoomLimitForTests(64 << 10);
    HPARSINGRESULTS small = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&small));
    ResultsSetRoomLimitForTests(0);
    std::swap(small, results);  // the fixture's helpers and checks use it
    std::vector<HPARSINGRESULT> added;
    RC rc = RC_SUCCESS;
    // The upper bound only keeps the loop from running on if the limit had no effect. The list is
    // called directly, because the Element helper treats a refusal as a failure.
    while (rc == RC_SUCCESS && added.size() < 100000) {
        HPARSINGRESULT result = nullptr;
        rc = ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, nullptr, &result);
        if (rc == RC_SUCCESS)
            added.push_back(result);
    }
    EXPECT_EQ(RC_OUT_OF_MEMORY, rc);
    EXPECT_GT(added.size(), 500u);
    EXPECT_LE(added.size(), (64u << 10) / 40) << "64 KiB hold at most 1638 40-byte records";
    Check();
    // Room comes back with a cut and is used again.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, added[100]));
    // As many elements as the cut took out are added again, and each of them must find room. That
    // only works if the cut gave the records back, as the list was full before.
    for (size_t i = 100; i < added.size(); i++)
        EXPECT_NE(nullptr, Element(8));
    Check();
    // The lists change places once more, so that TearDown gets the fixture's own list and the
    // small one is destroyed here.
    std::swap(small, results);
    EXPECT_EQ(RC_SUCCESS, ResultsDestroy(small));
}

// Past the first steps a room is committed a step ahead of its records (for
// the prefaulter): a full room must still take exactly as many records as
// its limit holds, whether the limit ends on a step, inside the step ahead or
// before prefaulting starts.
TEST_F(ResultsTest, RoomTakesRecordsUpToItsLimitExactlyWhenCommittedAhead)
{
    for (size_t limit : {(size_t)64 << 10, (size_t)10 << 20, (size_t)12 << 20, ((size_t)12 << 20) + 8192}) {
        SCOPED_TRACE(limit);
        ResultsSetRoomLimitForTests(limit);
        HPARSINGRESULTS small = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsCreate(&small));
        ResultsSetRoomLimitForTests(0);
        size_t added = 0;
        RC rc = RC_SUCCESS;
        HPARSINGRESULT last = nullptr;
        while (rc == RC_SUCCESS) {
            rc = ResultsAddStructureElement(small, nullptr, nullptr, 8, 0, nullptr, &last);
            added += rc == RC_SUCCESS;
        }
        // For the limit of 64 KiB, 65536 / 40 gives 1638 slots. Two of them are not elements, so
        // exactly 1636 adds have to succeed before the refusal.
        EXPECT_EQ(RC_OUT_OF_MEMORY, rc);
        // The room's first slot names the list, the second is the root's.
        EXPECT_EQ(limit / 40 - 2, added);
        HPARSINGRESULT found = nullptr;
        int32 index = -1;
        bool exists = false;
        // The last element that went in must be found at its start. Its index is added - 1, since
        // the root has no entry of its own beside the first element.
        ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(small, (int64)(added - 1) * 8, &found, &index, &exists));
        EXPECT_TRUE(exists);
        EXPECT_EQ((int32)added - 1, index);
        EXPECT_EQ(RC_SUCCESS, ResultsDestroy(small));
    }
}

// Results held past a cut and free-standing results (made and released
// while results are added) leave records out of the list in its room; the
// chain must still hold exactly the list's results in creation order, both
// backwards (ResultsQueryPrev) and forwards (the hand-over).
TEST_F(ResultsTest, CreationOrderHoldsAroundResultsHeldPastCutsAndFreeStandingOnes)
{
    // Each seed is its own sequence of steps, and the trace names the one that failed.
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // All seeds work on the same list, which is cut back to its root in between. The later
        // ones thus begin with records that were used before.
        ASSERT_EQ(RC_SUCCESS, ResultsCut(results, nullptr));
        HPARSINGRESULT root = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
        // The list as it should be. Nothing but an add that succeeded and a cut may change it, so
        // a mismatch with the chain points at the step before.
        std::vector<HPARSINGRESULT> model{root};  // the list's results in creation order
        std::vector<HPARSINGRESULT> outside;      // held past a cut, or free-standing
        std::vector<bool> cutOff;                 // which of them were cut from the list
        int32 open = 0;                           // structures open below the root
        for (int step = 0; step < 1500; step++) {
            // A number whose condition does not hold falls to the next branch: with nothing open,
            // 55 to 62 make a free-standing result, and with nothing held, 71 to 79 cut. From 85
            // on, a step changes nothing.
            int choice = (int)(random() % 100);
            if (choice < 12) {
                model.push_back(Start());
                open++;
            } else if (choice < 55) {
                model.push_back(Element(8));
            } else if (choice < 63 && open > 0) {
                // The end is counted from the newest result, so it may or may not lie beyond the
                // content. Only when an end result was made does it join the model; the structure
                // is closed in both cases.
                if (HPARSINGRESULT end = End(StartBits(model.back()) + 4000))
                    model.push_back(end);
                open--;
            } else if (choice < 71) {
                HPARSINGRESULT free = nullptr;
                ASSERT_EQ(RC_SUCCESS, ResultCreate(&free, results, random() % 2 ? RESULT_MULTI : RESULT_STRUCTURE_START_TYPE,
                                                   nullptr));
                outside.push_back(free);
                cutOff.push_back(false);
            } else if (choice < 80 && !outside.empty()) {
                // Any of the results outside may go, not just the oldest or the newest, so the
                // records come back in no particular order.
                size_t which = random() % outside.size();
                ASSERT_EQ(RC_SUCCESS, ResultDestroy(outside[which]));
                outside.erase(outside.begin() + (ptrdiff_t)which);
                cutOff.erase(cutOff.begin() + (ptrdiff_t)which);
            } else if (choice < 85 && model.size() > 1) {
                // Some results beyond the cut are held on to first.
                size_t at = 1 + random() % (model.size() - 1);
                // The cut result itself is held first, then one result after every 1 to 8 further
                // ones. The records given back are therefore broken up by some that are still in
                // use.
                for (size_t i = at; i < model.size(); i += 1 + random() % 8) {
                    HPARSINGRESULT held = nullptr;
                    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&held, model[i]));
                    outside.push_back(held);
                    cutOff.push_back(true);
                }
                // Asked before the cut, while the result is still in its place. A result at level
                // 1 is a child of the root and leaves no structure open below the root, hence
                // level - 1.
                int32 level = 0;
                ASSERT_EQ(RC_SUCCESS, ResultQueryLevel(model[at], &level));
                ASSERT_EQ(RC_SUCCESS, ResultsCut(results, model[at]));
                model.resize(at);
                open = level - 1;
            }
            if (step % 50 == 0 || step == 1499) {
                ASSERT_EQ(model, Chain(results));
                // Each hand-over here is a final one, so the next begins at the root again and has
                // to pass on the whole list, not just what is new.
                Recorder recorder;
                ASSERT_EQ(RC_SUCCESS, ResultsProcessNewResults(results, Recorder::Callback, &recorder, true));
                // Nothing is handed on while the root has no children.
                ASSERT_EQ(model.size() > 1 ? model : std::vector<HPARSINGRESULT>(), recorder.seen);
                for (size_t i = 0; i < outside.size(); i++) {
                    HPARSINGRESULT previous = nullptr;
                    bool exists = true;
                    // A result cut from the list belongs to none; a free-standing one has none before it.
                    ASSERT_EQ(cutOff[i] ? RC_INVALID_PARAMETER : RC_SUCCESS,
                              ResultsQueryPrev(results, outside[i], &previous, &exists));
                    EXPECT_TRUE(cutOff[i] || !exists);
                }
            }
        }
        Check();
        // These references are the test's own. They go only after the last check, which has seen
        // the list with records of others in its room.
        for (HPARSINGRESULT result : outside)
            ASSERT_EQ(RC_SUCCESS, ResultDestroy(result));
    }
}

// The room a cut gives back is used again also when a result beyond the cut
// was held on to, once it is released: a small room would fill up otherwise.
TEST_F(ResultsTest, RoomOfResultsHeldPastACutComesBackWhenTheyGo)
{
    ResultsSetRoomLimitForTests(64 << 10);  // some 1360 records
    HPARSINGRESULTS small = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&small));
    ResultsSetRoomLimitForTests(0);
    std::swap(small, results);
    // A round takes 800 records in the list and one outside it. Two rounds would need more than
    // the room has, so from the second one on the adds live on what the round before gave back.
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        std::vector<HPARSINGRESULT> added;
        // Every eighth result is a structure start and none is closed, so the 800 results are
        // nested 100 deep when the cut to the root comes.
        for (int i = 0; i < 800; i++)
            added.push_back(i % 8 == 0 ? Start() : Element(8));
        ASSERT_FALSE(HasFailure());
        HPARSINGRESULT held = nullptr, free = nullptr;
        // The held place moves through the list from round to round: 0, 37, 74 and so on up to
        // 703. It is sometimes near the beginning of the records cut and sometimes near the end.
        ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&held, added[(size_t)(round * 37 % 800)]));
        ASSERT_EQ(RC_SUCCESS, ResultCreate(&free, results, RESULT_MULTI, nullptr));
        ASSERT_EQ(RC_SUCCESS, ResultsCut(results, nullptr));
        // The two are released in turns, one round in this order and the next in the other,
        // because the room has to come back whichever of them goes last.
        ASSERT_EQ(RC_SUCCESS, ResultDestroy(round % 2 ? held : free));
        ASSERT_EQ(RC_SUCCESS, ResultDestroy(round % 2 ? free : held));
    }
    Check();
    std::swap(small, results);
    EXPECT_EQ(RC_SUCCESS, ResultsDestroy(small));
}

// Children that are the records right after their parent (leaves added one
// after the other) are a run; a nested structure's children, a free-standing
// result or a mask in between break it, and cuts shorten or empty it. Every
// child is found by its index and knows it, as a model of the tree says.
TEST_F(ResultsTest, ChildrenInRunsAndArraysAreFoundByIndexAcrossBreaksAndCuts)
{
    // S opens a structure, E adds an 8-bit element, M a mask under the newest
    // element, ) closes a structure, F takes a free-standing result, R adds
    // 300 elements, Cn cuts at the n-th result of the list (from 0, the root
    // left out).
    struct Case {
        const char *name, *steps;
    };
    // For "SEEEEEE)C3EEE)" the structure is result 0 and its elements are 1 to 6. C3 removes the
    // elements from 3 on and opens the structure again, so the three new ones join 1 and 2, and it
    // ends with five children.
    const Case cases[] = {
        {"flat records", "SEEEE)SEEEE)SEEEE)"},
        {"a nested structure between leaves", "SEESEE)EE)E"},
        {"a free-standing result in a run", "SEEFEE)EE"},
        {"a mask under an element in a run", "SEEMEEM)E"},
        {"a cut inside a run, then more leaves", "SEEEEEE)C3EEE)"},
        {"a cut of a whole run", "SEEEE)C1EE)SEE"},
        {"a cut of a structure and its run", "SEEEE)SEEEE)C5SE"},
        {"an array emptied by a cut, then a run", "SESEE)EE)C1EEE"},
        {"a broken run cut back into the run", "SEESEE)EE)C3EE"},
        {"the root's run turned into a large array, then cut", "RSEE)RC301R"},
        {"the root's run cut whole", "RC0SEE)R"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HPARSINGRESULTS list = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsCreate(&list));
        std::swap(list, results);  // the fixture's helpers and checks use it
        HPARSINGRESULT root = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
        std::vector<HPARSINGRESULT> live;  // creation order
        std::map<HPARSINGRESULT, HPARSINGRESULT> parentOf;
        std::vector<HPARSINGRESULT> open{root}, freeStanding;
        // Notes a result in the model. The parent is handed in, as it is the innermost open
        // structure for most steps but the element for a mask.
        auto add = [&](HPARSINGRESULT result, HPARSINGRESULT parent) {
            live.push_back(result);
            parentOf[result] = parent;
        };
        for (const char *step = c.steps; *step; step++) {
            switch (*step) {
            case 'S': {
                HPARSINGRESULT parent = open.back();
                add(Start(), parent);
                open.push_back(live.back());
                break;
            }
            case 'E':
                add(Element(8), open.back());
                break;
            case 'R':
                for (int i = 0; i < 300; i++)
                    add(Element(8), open.back());
                break;
            case 'M': {
                HPARSINGRESULT element = nullptr;
                // A mask belongs to the newest element, found by going back over masks added
                // before it. The cases place M right behind an element, so the search in the model
                // and the list's own choice agree.
                for (size_t i = live.size(); i-- > 0 && !element;) {
                    RESULT_TYPE type;
                    ResultQueryType(live[i], &type);
                    if (type == RESULT_STRUCTURE_ELEMENT_TYPE)
                        element = live[i];
                }
                ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, nullptr, nullptr));
                HPARSINGRESULT mask = nullptr;
                bool exists = false;
                // Adding a mask hands out no result, so the new one is fetched as the newest in
                // the list.
                ASSERT_EQ(RC_SUCCESS, ResultsQueryPrev(results, nullptr, &mask, &exists));
                add(mask, element);
                break;
            }
            case ')':
                // The end lies at or before the structure's start and makes no result, so only
                // open changes and the numbering for later cuts stays as it is.
                End(0);
                open.pop_back();
                break;
            case 'F': {
                HPARSINGRESULT free = nullptr;
                ASSERT_EQ(RC_SUCCESS, ResultCreate(&free, results, RESULT_STRUCTURE_START_TYPE, nullptr));
                freeStanding.push_back(free);
                break;
            }
            case 'C': {
                // The number counts the model's results. In "RSEE)RC301R" the first 300 are
                // elements, 300 is the structure and 301 its first element, so the cut leaves the
                // structure open and the last 300 elements go into it.
                size_t at = (size_t)strtoul(step + 1, nullptr, 10);
                // Moves on to the last digit only; the step++ of the loop goes past it.
                while (step[1] >= '0' && step[1] <= '9')
                    step++;
                ASSERT_LT(at, live.size());
                ASSERT_EQ(RC_SUCCESS, ResultsCut(results, live[at]));
                open.clear();
                // Works out what is open after the cut by climbing from the parent of the cut
                // result. This has to come before the loop below, which erases the parent entries
                // of everything removed.
                for (HPARSINGRESULT p = parentOf[live[at]]; p; p = parentOf.count(p) ? parentOf[p] : nullptr)
                    open.insert(open.begin(), p);
                for (size_t i = at; i < live.size(); i++)
                    parentOf.erase(live[i]);
                live.resize(at);
                break;
            }
            }
            // step points into the string of the case, so the message shows the steps from the
            // failing one on.
            ASSERT_FALSE(HasFailure()) << "at " << step;
        }
        std::map<HPARSINGRESULT, std::vector<HPARSINGRESULT>> childrenOf{{root, {}}};
        for (HPARSINGRESULT result : live) {
            childrenOf[parentOf[result]].push_back(result);
            // Naming the entry is enough to make it, with no children. That way elements and empty
            // structures are asked for their count as well, and have to answer 0.
            childrenOf[result];
        }
        for (const auto &entry : childrenOf) {
            int32 count = -1;
            ASSERT_EQ(RC_SUCCESS, ResultQueryChildCount(entry.first, &count));
            ASSERT_EQ(entry.second.size(), (size_t)count);
            for (int32 i = 0; i < count; i++) {
                HPARSINGRESULT child = nullptr;
                ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(entry.first, i, &child));
                EXPECT_EQ(entry.second[(size_t)i], child) << "child " << i;
                int32 index = -1;
                ASSERT_EQ(RC_SUCCESS, ResultQueryIndexInParent(child, &index));
                EXPECT_EQ(i, index);
            }
        }
        // The path to each element: its enclosing structures and their indexes.
        DYNAMIC_ARRAY path, indexes;
        DynamicArrayInit(&path, sizeof(HPARSINGRESULT));
        DynamicArrayInit(&indexes, sizeof(int32));
        for (HPARSINGRESULT result : live) {
            RESULT_TYPE type;
            ResultQueryType(result, &type);
            if (type != RESULT_STRUCTURE_ELEMENT_TYPE)
                continue;
            // The elements are 8 bits long and all structures are appended, so no two elements
            // share a start, and the start leads to this very element.
            ASSERT_EQ(RC_SUCCESS, ResultsQueryResultPathByPosition(results, StartBits(result), &path, &indexes));
            size_t depth = path.count;
            // Climbs from the element to the root while depth counts down from the end of the
            // path, so each step is compared with its own entry. The root is not part of the path,
            // and a depth of 0 afterwards means that no step was left over.
            for (HPARSINGRESULT step = result; step != root; step = parentOf[step]) {
                ASSERT_GT(depth, 0u);
                depth--;
                const std::vector<HPARSINGRESULT> &siblings = childrenOf[parentOf[step]];
                EXPECT_EQ(step, ((HPARSINGRESULT *)path.data)[depth]);
                EXPECT_EQ(std::find(siblings.begin(), siblings.end(), step) - siblings.begin(),
                          ((int32 *)indexes.data)[depth]);
            }
            EXPECT_EQ(0u, depth);
        }
        DynamicArrayRelease(&path);
        DynamicArrayRelease(&indexes);
        Check();
        for (HPARSINGRESULT free : freeStanding)
            EXPECT_EQ(RC_SUCCESS, ResultDestroy(free));
        std::swap(list, results);
        EXPECT_EQ(RC_SUCCESS, ResultsDestroy(list));
    }
}

TEST_F(ResultsTest, ResultHeldPastItsListStaysReadableWhileOtherListsComeAndGo)
{
    HPARSINGRESULT start = Start(0, true, "kept");
    Element(8);
    Element(24);
    End(0);
    HPARSINGRESULT kept = nullptr;
    // Only the structure is held. Its two elements are reached through it, so they have to stay
    // with it although nobody holds them.
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&kept, start));
    ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
    // Twenty other lists are filled and destroyed meanwhile. If the room of the held result had
    // been given back with its list, they could take it and overwrite what is read below.
    for (int round = 0; round < 20; round++) {
        HPARSINGRESULTS other = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsCreate(&other));
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(other, nullptr, nullptr, 8, 0, nullptr, nullptr));
        ASSERT_EQ(RC_SUCCESS, ResultsDestroy(other));
    }
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));  // for TearDown
    HPARSINGRESULTS owner = results;
    ASSERT_EQ(RC_SUCCESS, ResultQueryResults(kept, &owner));
    EXPECT_EQ(nullptr, owner);
    EXPECT_EQ(32, LengthBits(kept));
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, ResultQueryChildCount(kept, &count));
    ASSERT_EQ(2, count);
    HPARSINGRESULT child = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(kept, 1, &child));
    EXPECT_EQ(8, StartBits(child));
    EXPECT_EQ(24, LengthBits(child));
    int64 relative = -1;
    ASSERT_EQ(RC_SUCCESS, ResultQueryRelativeStartBits(child, &relative));
    EXPECT_EQ(8, relative) << "the child still knows its parent";
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryName(kept, &name));
    EXPECT_STREQ("kept", StringGetUTF8String(name));
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(kept));
}

// The number of places between the rooms of count lists that are made one
// after another and live at once where no room lies: holes that no room fits.
int HolesBetweenRooms(size_t count)
{
    const uintptr_t roomBytes = ResultsRoomBytesForTests();
    std::vector<HPARSINGRESULTS> lists(count, nullptr);
    std::vector<uintptr_t> rooms;
    // All lists stay alive until the rooms are compared, since a room given back could be taken by
    // the next list. A list that cannot be made ends the count with 100, which is more than the
    // test accepts and still fits an exit status.
    for (HPARSINGRESULTS &list : lists) {
        HPARSINGRESULT root = nullptr;
        if (ResultsCreate(&list) != RC_SUCCESS || ResultsQueryRootResult(list, &root) != RC_SUCCESS)
            return 100;
        // A room is aligned to its size, so clearing the low bits of the root's address gives the
        // start of the room the root lies in. The mask relies on the size being a power of two.
        rooms.push_back((uintptr_t)root & ~(roomBytes - 1));
    }
    // In ascending order, rooms that lie side by side are exactly one room apart. Any other
    // distance counts as one hole, however large it is.
    std::sort(rooms.begin(), rooms.end());
    int holes = 0;
    for (size_t i = 1; i < rooms.size(); i++)
        holes += rooms[i] - rooms[i - 1] != roomBytes;
    for (HPARSINGRESULTS list : lists)
        ResultsDestroy(list);
    return holes;
}

TEST(ResultsRoomTest, RoomsOfListsMadeOneAfterAnotherLieSideBySide)
{
    // Each room is aligned to its size. In a process of its own, so that no
    // room given back by another test is taken; a mapping of someone else
    // may come between two rooms now and then.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(HolesBetweenRooms(32)), [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 2; },
                "");
}

// The process's resident memory in bytes.
int64_t ResidentBytes()
{
    // The second number in statm is the resident size in pages. When the file cannot be opened or
    // read, the function gives 0.
    long pages = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(statm);
    }
    return (int64_t)resident * sysconf(_SC_PAGESIZE);
}

TEST(ResultsMemoryTest, ABigListGivesItsHeapBackToTheSystemWhenItGoes)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address checker keeps freed memory in quarantine";
#endif
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker's allocator keeps freed memory in its own heap";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the thread checker's allocator keeps freed memory in its own heap";
#endif
#endif
    // What earlier tests freed goes back first: the list's heap then shows.
    malloc_trim(0);
    const int64_t before = ResidentBytes();
    HPARSINGRESULTS list = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&list));
    HSTRING text = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "a text value as a string element reads it"));
    // Strings are held in values of their own on the heap, among what the
    // rest of the program allocates meanwhile and keeps.
    std::vector<void *> kept;
    for (int i = 0; i < 600000; i++) {
        HVALUE value = nullptr;
        ASSERT_EQ(RC_SUCCESS, ValueCreate(&value));
        ASSERT_EQ(RC_SUCCESS, ValueSetString(value, text));
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(list, nullptr, nullptr, 8, 0, value, nullptr));
        ASSERT_EQ(RC_SUCCESS, ValueDestroy(value));
        // A small block that stays after every 1024 values lies between them on the heap. The
        // memory can then not go back by simply shrinking the heap from its top; the free pages in
        // between have to be given back too.
        if (i % 1024 == 0) kept.push_back(malloc(32));
    }
    StringDestroy(text);
    const int64_t built = ResidentBytes();
    // The list must have taken at least some 50 MiB, or the comparison at the end would say
    // nothing.
    ASSERT_GT(built - before, 50 << 20);
    ASSERT_EQ(RC_SUCCESS, ResultsDestroy(list));
    // The module's thread gives the pages back soon after.
    int64_t after = ResidentBytes();
    // Waits at most 200 times 50 ms, ten seconds in all, and ends early once less than a quarter
    // of the growth is left.
    for (int wait = 0; wait < 200 && after - before >= (built - before) / 4; wait++) {
        usleep(50000);
        after = ResidentBytes();
    }
    for (void *block : kept) free(block);
    EXPECT_LT(after - before, (built - before) / 4) << "before " << before << ", built " << built << ", after " << after;
}

TEST_F(ResultsTest, StartsAndLengthsOfEveryWidthReadBackExactly)
{
    // The record holds 48 bits of each; wider ones are kept beside it. Each
    // case: a structure at start (not counted by the root), a structure inside
    // it counting towards it, elements of the lengths, then an end gap. Both
    // structures grow with every element.
    const int64 narrow = (int64)1 << 47;
    // One case is run through building, cutting, building again, outliving the list and being torn
    // down in bulk, so that a wide number has to survive each of these ways.
    struct Case {
        const char *name;
        int64 start;
        std::vector<int64> lengths;
        int64 gap;
    };
    // A signed field of 48 bits goes from -(2^47) to 2^47 - 1. narrow is thus the first number
    // that is too wide and -narrow the last that fits. The cases lie on both sides of these
    // limits, in the start, in single lengths, in the end gap and in the sums that the structures
    // reach only by growing.
    const Case cases[] = {
        {"zero", 0, {0, 8, 16}, 0},
        {"the widest narrow start", narrow - 1, {8, 8}, 8},
        {"the first wide start", narrow, {8}, 0},
        {"crossing into wide starts", narrow - 16, {8, 8, 8, 8}, 0},
        {"the lowest narrow start", -narrow, {8, 8}, 0},
        {"below it", -narrow - 1, {8, narrow}, 0},
        {"far negative", INT64_MIN + 64, {narrow, narrow + 1, 8}, 0},
        {"far positive", INT64_MAX - (narrow << 4), {narrow - 1, narrow, narrow + 1}, narrow},
        {"lengths at the edges", 24, {narrow - 1, narrow, 1, 0}, 0},
        {"elements growing the structures past 48 bits", 0, {narrow - 1, 1, narrow - 1}, narrow - 1},
        {"an end gap past 48 bits", 8, {8}, (int64)1 << 60},
        {"lengths below 0", 64, {-narrow - 1, -8, narrow + 1}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HPARSINGRESULTS list = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsCreate(&list));
        HPARSINGRESULT outer = nullptr, inner = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(list, nullptr, nullptr, c.start, 0, nullptr, false, &outer));
        // inner is given a start of 0 but is appended, so it begins where the content of outer
        // ends. outer is still empty, which puts both at the start of the case.
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(list, nullptr, nullptr, 0, 0, nullptr, true, &inner));
        std::vector<HPARSINGRESULT> elements;
        std::vector<int64> starts;
        int64 content = 0;
        for (int64 length : c.lengths) {
            HPARSINGRESULT element = nullptr;
            ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(list, nullptr, nullptr, length, 0, nullptr, &element));
            elements.push_back(element);
            starts.push_back(c.start + content);
            content += length;
        }
        HPARSINGRESULT end = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureEnd(list, nullptr, c.start + content + c.gap, &end));
        // Without a gap the end falls on the end of the content, and no end result is made.
        EXPECT_EQ(c.gap > 0, end != nullptr);
        // Compares the two structures, the first count elements and the end with what the case
        // worked out by hand. The elements are also looked up by position, which needs the list.
        // Once the list is gone it is therefore called with a count of 0, and the elements are
        // compared in a loop of their own.
        auto checkPlaces = [&](size_t count, int64 expectedContent) {
            EXPECT_EQ(c.start, StartBits(outer));
            EXPECT_EQ(c.start, StartBits(inner));
            EXPECT_EQ(expectedContent + c.gap, LengthBits(outer)) << "the outer structure grew with the inner one";
            EXPECT_EQ(expectedContent + c.gap, LengthBits(inner));
            for (size_t i = 0; i < count; i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(starts[i], StartBits(elements[i]));
                EXPECT_EQ(c.lengths[i], LengthBits(elements[i]));
                // Lookups speak bits from 0 on; each element covers up to its last bit.
                if (starts[i] < 0 || c.lengths[i] <= 0)
                    continue;
                // The first, the middle and the last bit of the element must all lead to it.
                for (int64 bit : {starts[i], starts[i] + c.lengths[i] / 2, starts[i] + c.lengths[i] - 1}) {
                    HPARSINGRESULT found = nullptr;
                    bool exists = false;
                    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByPosition(list, bit, &found, nullptr, &exists));
                    EXPECT_TRUE(exists) << bit;
                    EXPECT_EQ(elements[i], found) << bit;
                }
            }
            if (end) {
                EXPECT_EQ(c.start + expectedContent, StartBits(end));
                EXPECT_EQ(c.gap, LengthBits(end));
            }
        };
        checkPlaces(elements.size(), content);
        // The general check is used where no start and no length is below 0. The other cases have
        // the comparisons above.
        if (c.start >= 0 &&
            std::all_of(c.lengths.begin(), c.lengths.end(), [](int64 length) { return length >= 0; }))
            CheckInvariants(list, {{outer, false}, {inner, true}});

        // A cut gives the last element's length back; the same element again
        // takes it once more. The end goes with the cut.
        if (end) {
            ASSERT_EQ(RC_SUCCESS, ResultsCut(list, end));
        }
        ASSERT_EQ(RC_SUCCESS, ResultsCut(list, elements.back()));
        // Both structures must lose exactly what the last element added, also when the sum crosses
        // the limit on the way down. With lengths of narrow - 1, 1 and narrow - 1 they come back
        // to 2^47.
        const int64 cutContent = content - c.lengths.back();
        EXPECT_EQ(cutContent, LengthBits(outer));
        EXPECT_EQ(cutContent, LengthBits(inner));
        // The new element takes the place of the old one in elements, whose handle is no longer
        // valid after the cut. Start and length are the same as before, so the earlier
        // expectations still hold.
        ASSERT_EQ(RC_SUCCESS,
                  ResultsAddStructureElement(list, nullptr, nullptr, c.lengths.back(), 0, nullptr, &elements.back()));
        end = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureEnd(list, nullptr, c.start + content + c.gap, &end));
        checkPlaces(elements.size(), content);

        // Held past the list's hold, they keep what they had.
        std::vector<HPARSINGRESULT> held{outer, inner};
        // The structures, all elements and the end are held one by one, so each record has to
        // answer for itself when the list is gone.
        held.insert(held.end(), elements.begin(), elements.end());
        if (end)
            held.push_back(end);
        for (HPARSINGRESULT result : held) {
            HPARSINGRESULT reference = nullptr;
            ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&reference, result));
        }
        ASSERT_EQ(RC_SUCCESS, ResultsDestroy(list));
        checkPlaces(0, content);
        for (size_t i = 0; i < elements.size(); i++) {
            EXPECT_EQ(starts[i], StartBits(elements[i]));
            EXPECT_EQ(c.lengths[i], LengthBits(elements[i]));
        }
        for (HPARSINGRESULT result : held)
            EXPECT_EQ(RC_SUCCESS, ResultDestroy(result));

        // A list nobody else holds goes as a whole, wide places with it.
        ASSERT_EQ(RC_SUCCESS, ResultsCreate(&list));
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(list, nullptr, nullptr, c.start, 0, nullptr, true, nullptr));
        for (int64 length : c.lengths)
            ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(list, nullptr, nullptr, length, 0, nullptr, nullptr));
        ASSERT_EQ(RC_SUCCESS, ResultsDestroy(list));
    }
}

// ---------------------------------------------------------------- values and text form

HVALUE BinaryValue(const std::vector<uint8> &bytes)
{
    HVALUE value = nullptr;
    EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
    // The length is given in bits, hence the 8.
    EXPECT_EQ(RC_SUCCESS, ValueSetBinary(value, bytes.data(), bytes.size() * 8, 0));
    return value;
}

HVALUE StringValue(const char *text)
{
    HSTRING string = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text));
    HVALUE value = nullptr;
    EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
    // The string is not released here, as it is after ValueSetString in KindValue: this call hands
    // the reference over to the value.
    EXPECT_EQ(RC_SUCCESS, ValueSetStringRef(value, string));
    return value;
}

// The text form as UTF-8, or the return code's number in brackets.
std::string TextForm(HPARSINGRESULT result, bool quote)
{
    HSTRING text = nullptr;
    StringCreate(&text, nullptr);
    RC rc = ResultQueryStringRepresentation(result, text, quote, "", nullptr);
    std::string form = rc == RC_SUCCESS ? std::string(StringGetUTF8String(text) ? StringGetUTF8String(text) : "")
                                        : "[" + std::to_string(rc) + "]";
    StringDestroy(text);
    return form;
}

TEST_F(ResultsTest, TextFormOfBinaryAndStringValues)
{
    std::vector<uint8> twenty(20);
    for (size_t i = 0; i < twenty.size(); i++)
        twenty[i] = (uint8)(0xA0 + i);
    struct Case {
        HVALUE value;
        bool quote;
        const char *text;
    };
    // Each byte is followed by a blank, the last one too. Twelve bytes are shown at most, and the
    // dots come as soon as there are twelve: the value with exactly 12 bytes and the one with 20
    // give the same text.
    const Case cases[] = {
        {BinaryValue({1, 2, 3}), true, "01 02 03 "},
        {BinaryValue(std::vector<uint8>(twenty.begin(), twenty.begin() + 12)), true,
         "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB ..."},
        {BinaryValue(twenty), true, "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB ..."},
        {StringValue("abc"), true, "\"abc\""},
        {StringValue("abc"), false, "abc"},
    };
    Start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        HPARSINGRESULT element = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, c.value, &element));
        // The result holds the value by now, so the handle stays valid and can be compared with
        // the stored one below.
        ValueDestroy(c.value);
        EXPECT_EQ(c.text, TextForm(element, c.quote));
        HVALUE stored = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryValue(element, &stored));
        EXPECT_EQ(c.value, stored);
    }
}

// ---------------------------------------------------------------- numbers held in results

TEST_F(ResultsTest, HeldNumberReadsLikeARetainedValue)
{
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "n"));
    STRUCTURE_ELEMENT *element = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_CUSTOM, name, false));
    StringDestroy(name);
    struct Case {
        const char *label;
        VALUE_TYPE type;
        int64 integer;
        double real;
        uint32 width;
    };
    // integer serves the signed and the unsigned cases: -1 turned into an unsigned 64-bit number
    // is the largest there is, 18446744073709551615. The widths of 12 and 3 bits only travel along
    // and have to come back unchanged.
    const Case cases[] = {
        {"largest unsigned", VALUE_NUMBER_UNSIGNED, -1, 0, 64},
        {"negative signed", VALUE_NUMBER_SIGNED, -5, 0, 12},
        {"float", VALUE_NUMBER_FLOAT, 0, -2.5, 0},
        {"zero", VALUE_NUMBER_UNSIGNED, 0, 0, 3},
    };
    Start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        HVALUE number = nullptr;
        ASSERT_EQ(RC_SUCCESS, ValueCreate(&number));
        if (c.type == VALUE_NUMBER_FLOAT)
            ValueSetNumberFloat(number, c.real);
        else if (c.type == VALUE_NUMBER_SIGNED)
            ValueSetNumberSigned(number, c.integer);
        else
            ValueSetNumberUnsigned(number, (uint64)c.integer);
        ValueSetNumberBitLength(number, c.width);
        HPARSINGRESULT held = nullptr, retained = nullptr;
        // The same number goes in twice, once copied into the result and once as a value the
        // result holds on to. The second shows how the text should look, and the first has to
        // match it.
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElementNumber(results, nullptr, element, 8, 0, number, &held));
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, element, 8, 0, number, &retained));
        EXPECT_EQ(TextForm(retained, true), TextForm(held, true));
        EXPECT_NE("", TextForm(held, true));

        STRUCTURE_ELEMENT *own = nullptr;
        HVALUE handle = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryStructureElement(held, &own, &handle, nullptr));
        EXPECT_EQ(element, own);
        ASSERT_NE(nullptr, handle);
        EXPECT_NE(number, handle) << "the number was copied into the result";
        EXPECT_EQ(0, ValueCompare(number, handle));
        VALUE_TYPE type = VALUE_NONE;
        // 99 is no width that a case uses, so a query that does not write it is noticed.
        uint32 width = 99;
        ValueQueryType(handle, &type);
        ValueQueryNumberBitLength(handle, &width);
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.width, width);
        HVALUE again = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryValue(held, &again));
        EXPECT_EQ(handle, again) << "the handle, once made, is kept";
        // Asked once more, because the held number now has a value handle beside it, and the text
        // must not change with that.
        EXPECT_EQ(TextForm(retained, true), TextForm(held, true));
        ValueDestroy(number);
    }
    Check();

    // Values that are more than a number are retained as they are.
    HVALUE named = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&named));
    ValueSetNumberUnsigned(named, 7);
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "seven"));
    ValueSetName(named, name);
    StringDestroy(name);
    HVALUE text = StringValue("x");
    for (HVALUE value : {named, text}) {
        // The same call as for plain numbers, but a name or a string has no place in a held
        // number. So the very handle passed in comes back, where a number gives a copy.
        HPARSINGRESULT result = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElementNumber(results, nullptr, element, 8, 0, value, &result));
        HVALUE stored = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryValue(result, &stored));
        EXPECT_EQ(value, stored);
    }

    // A held number gives way to a value set later, and goes with a cut.
    HVALUE number = nullptr;
    ValueCreate(&number);
    ValueSetNumberSigned(number, 3);
    HPARSINGRESULT held = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElementNumber(results, nullptr, element, 8, 0, number, &held));
    ASSERT_EQ(RC_SUCCESS, ResultSetValue(held, named));
    // Set after the number was held: the stored handle is the value from ResultSetValue and no
    // longer a copy of 3.
    HVALUE stored = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryValue(held, &stored));
    EXPECT_EQ(named, stored);
    HPARSINGRESULT cut = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElementNumber(results, nullptr, element, 8, 0, number, &cut));
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, cut));
    Check();
    // What cannot be held is refused: no value at all, a type that is not a number, and a width of
    // 65 bits, one more than the widest number has.
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsAddStructureElementNumber(results, nullptr, element, 8, 0, nullptr, &cut));
    EXPECT_EQ(RC_INVALID_PARAMETER,
              ResultsAddStructureElementHeldNumber(results, nullptr, element, 8, 0, VALUE_STRING, 1, 8, &cut));
    EXPECT_EQ(RC_INVALID_PARAMETER,
              ResultsAddStructureElementHeldNumber(results, nullptr, element, 8, 0, VALUE_NUMBER_UNSIGNED, 1, 65, &cut));
    ValueDestroy(number);
    ValueDestroy(named);
    ValueDestroy(text);
    StructureElementDestroy(element);
}

TEST_F(ResultsTest, TextFormOfMasksIsHexadecimalAndOfOtherResultsEmpty)
{
    HPARSINGRESULT structure = Start();
    HVALUE number = nullptr;
    ValueCreate(&number);
    ValueSetNumberUnsigned(number, 31);
    HPARSINGRESULT element = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, number, &element));
    ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, nullptr, number));
    ValueDestroy(number);
    HPARSINGRESULT mask = Chain(results).back();
    EXPECT_EQ("0x1F", TextForm(mask, true));
    EXPECT_EQ("", TextForm(structure, true)) << "a structure without value child shows nothing";
    // Starts out as something other than null, so that the null below must come from the query.
    HVALUE value = number;
    ASSERT_EQ(RC_SUCCESS, ResultQueryValue(structure, &value));
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ("[11]", TextForm(element, true)) << "a number needs an element to say how it is shown";
    bool editable = true;
    ASSERT_EQ(RC_SUCCESS, ResultQueryEditable(element, &editable));
    EXPECT_FALSE(editable);
}

// ---------------------------------------------------------------- write-back

struct EditCounter {
    // Counts the notices about edits on a byte array. A notice comes before the edit opens and
    // another when it is closed; equal counts mean that no edit was left open. Other operations
    // are let through without being counted.
    int opened = 0, closed = 0;
    static RC Callback(HBYTEARRAY, void *userData, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION operation,
                       const BYTEARRAYRANGE *)
    {
        EditCounter *counter = (EditCounter *)userData;
        if (operation == BYTEARRAY_OPERATION_EDIT)
            (before ? counter->opened : counter->closed)++;
        return RC_SUCCESS;
    }
};

class ResultsWriteBackTest : public ResultsTest {
protected:
    void SetUp() override
    {
        ResultsTest::SetUp();
        ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&bytes));
        // The bytes are 0x10, 0x20 and so on up to 0x80, so a byte that moved or was lost can be
        // told from its value.
        std::vector<uint8> initial(8);
        for (size_t i = 0; i < initial.size(); i++)
            initial[i] = (uint8)(0x10 * (i + 1));
        HBYTESTORAGE storage = nullptr;
        ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMemory(&storage, initial.data(), initial.size(), false));
        ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(bytes, storage));
        ByteStorageDestroy(storage);
        // The counter is reset and the callback added only when the bytes are in place, so filling
        // the array does not count as an edit of the test.
        edits = EditCounter();
        ASSERT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(bytes, EditCounter::Callback, &edits));
    }
    void TearDown() override
    {
        ByteArrayDestroy(bytes);
        ResultsTest::TearDown();
    }
    std::vector<uint8> Bytes()
    {
        HBYTEVIEW view = nullptr;
        ByteViewCreate(&view, bytes);
        BYTEARRAYLENGTH length = 0;
        ByteArrayQueryLength(bytes, &length);
        DYNAMIC_ARRAY copy;
        DynamicArrayInit(&copy, 1);
        BYTEARRAYRANGE all = {0, length};
        // Copies the whole array out through a view, so what a test keeps as the state before a
        // write does not change with the write.
        EXPECT_EQ(RC_SUCCESS, ByteViewCopyToArray(view, &all, &copy));
        std::vector<uint8> result((uint8 *)copy.data, (uint8 *)copy.data + copy.count);
        DynamicArrayRelease(&copy);
        ByteViewDestroy(view);
        return result;
    }
    HBYTEARRAY bytes = nullptr;
    EditCounter edits;
};

TEST_F(ResultsWriteBackTest, BinaryValueReplacesExactlyTheResultsBits)
{
    struct Case {
        int64 skipBits, lengthBits;
        std::vector<uint8> value, expected;
    };
    const Case cases[] = {
        {16, 16, {0xAB, 0xCD}, {0x10, 0x20, 0xAB, 0xCD, 0x50, 0x60, 0x70, 0x80}},
        {0, 24, {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {56, 8, {0xFF}, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.skipBits);
        TearDown();
        SetUp();
        ASSERT_EQ(RC_SUCCESS, ResultsSetByteArray(results, bytes));
        Start();
        // Puts the target at the wanted bit. With 0 this element has no bits, and the target
        // starts at bit 0 as well.
        Element(c.skipBits, 0);
        HVALUE old = BinaryValue(std::vector<uint8>((size_t)(c.lengthBits / 8)));
        HPARSINGRESULT target = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, c.lengthBits, 0, old, &target));
        HVALUE fresh = BinaryValue(c.value);
        ASSERT_EQ(RC_SUCCESS, ResultUpdateFile(target, fresh));
        EXPECT_EQ(c.expected, Bytes());
        EXPECT_EQ(1, edits.opened) << "one notified edit";
        EXPECT_EQ(1, edits.closed);
        HVALUE stored = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryValue(target, &stored));
        // After the write the result holds the new value itself, not a copy and not a value read
        // again from the bytes.
        EXPECT_EQ(fresh, stored);
        ValueDestroy(old);
        ValueDestroy(fresh);
    }
}

TEST_F(ResultsWriteBackTest, RefusedWriteBacksChangeNothing)
{
    const std::vector<uint8> before = Bytes();
    Start();
    HVALUE current = BinaryValue({0x10});
    HPARSINGRESULT target = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, current, &target));
    HVALUE other = BinaryValue({0x99});
    // The list has no bytes yet, so there is nothing to write to. The same call would be valid
    // after ResultsSetByteArray below.
    EXPECT_EQ(RC_INVALID_CONTEXT, ResultUpdateFile(target, other)) << "no byte array set";

    ASSERT_EQ(RC_SUCCESS, ResultsSetByteArray(results, bytes));
    HVALUE text = StringValue("x");
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultUpdateFile(target, text)) << "a string for a binary value";
    HVALUE truth = nullptr;
    ValueCreate(&truth);
    ValueSetBoolean(truth, true);
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultUpdateFile(target, truth));
    HVALUE same = BinaryValue({0x10});
    EXPECT_EQ(RC_SUCCESS, ResultUpdateFile(target, same)) << "an equal value changes nothing";
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultUpdateFile(nullptr, other));
    // Second in the chain is the structure start, which has no bits of its own to write.
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultUpdateFile(Chain(results)[1], other)) << "not an element result";

    // A range beyond the end of the bytes.
    Element(100 * 8);
    // This element starts at bit 8 + 800 = 808, while the array has only 8 bytes, that is 64 bits.
    HPARSINGRESULT beyond = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, current, &beyond));
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultUpdateFile(beyond, other));

    EXPECT_EQ(before, Bytes());
    // Some refusals may come only after an edit was opened, so the test does not ask for 0 edits,
    // only that none stays open.
    EXPECT_EQ(edits.opened, edits.closed) << "every edit opened is closed";
    HVALUE stored = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryValue(target, &stored));
    EXPECT_EQ(current, stored);
    ASSERT_EQ(RC_SUCCESS, ResultQueryValue(beyond, &stored));
    EXPECT_EQ(current, stored);
    for (HVALUE value : {current, other, text, truth, same})
        ValueDestroy(value);
}

// ---------------------------------------------------------------- grammar objects

HSTRING Text(const char *text)
{
    HSTRING string = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text));
    return string;
}

std::string Utf8(HSTRING string)
{
    const char *text = string ? StringGetUTF8String(string) : nullptr;
    return text ? text : "<none>";
}

// A structure "Header" whose value is its child "id", with the elements
// magic and id (id with the fixed value "One"), and a top-level element tail.
// The test drops its own references at once: the results keep the objects.
class ResultsGrammarTest : public ResultsTest {
protected:
    void SetUp() override
    {
        ResultsTest::SetUp();
        // In a grammar, which ends the structures it holds when it goes.
        ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "test"));
        // The fixture's address goes along with its reference to the structure; StructureDestroy
        // is given the same address when the reference is returned.
        ASSERT_EQ(RC_SUCCESS, StructureCreate(&header, grammar, "test", this));
        ASSERT_EQ(RC_SUCCESS, GrammarAddNode(grammar, header));
        HSTRING name = Text("Header"), valueName = Text("id");
        ASSERT_EQ(RC_SUCCESS, StructureSetName(header, name));
        // The structure's value is the name of one of its children. This is what makes Header show
        // the value of id.
        ASSERT_EQ(RC_SUCCESS, StructureSetValueExpression(header, valueName));
        StringDestroy(name);
        StringDestroy(valueName);
        magic = NewElement("magic");
        id = NewElement("id");
        tail = NewElement("tail");
        HVALUE one = BinaryValue({1, 2});
        HSTRING oneName = Text("One");
        ValueSetName(one, oneName);
        StringDestroy(oneName);
        ASSERT_EQ(RC_SUCCESS, StructureElementAddFixedValue(id, one));
        ValueDestroy(one);

        // The start needs the structure, which the Start helper does not pass, so the list is
        // called directly and the entry for Check is set by hand.
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, nullptr, header, 0, 0, nullptr, true, &headerResult));
        addSize[headerResult] = true;
        // Bytes 0 to 3 are magic, bytes 4 and 5 are id, and byte 6 is tail, which follows Header
        // at the top level. The ranges in the tests below count on this layout.
        magicResult = Add(magic, {0x89, 0x50, 0x4E, 0x47});
        idResult = Add(id, {1, 2});
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureEnd(results, nullptr, 0, nullptr));
        tailResult = Add(tail, {0xFF});
        ASSERT_EQ(RC_SUCCESS, StructureDestroy(header, this));
        for (STRUCTURE_ELEMENT *element : {magic, id, tail})
            ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(element));
    }
    STRUCTURE_ELEMENT *NewElement(const char *text)
    {
        HSTRING name = Text(text);
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_BINARY, name, false));
        StringDestroy(name);
        return element;
    }
    HPARSINGRESULT Add(STRUCTURE_ELEMENT *element, std::vector<uint8> bytes)
    {
        HVALUE value = BinaryValue(bytes);
        HPARSINGRESULT result = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, element, 8 * (int64)bytes.size(), 0,
                                                         value, &result));
        ValueDestroy(value);
        return result;
    }
    void TearDown() override
    {
        // The list goes first, as its results still name structures and elements that belong to
        // the grammar.
        ResultsTest::TearDown();
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    }
    HGRAMMAR grammar = nullptr;
    HSTRUCTURE header = nullptr;
    STRUCTURE_ELEMENT *magic = nullptr, *id = nullptr, *tail = nullptr;
    HPARSINGRESULT headerResult = nullptr, magicResult = nullptr, idResult = nullptr, tailResult = nullptr;
};

TEST_F(ResultsGrammarTest, NamesComeFromTheStructuresAndElements)
{
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
    struct Case {
        HPARSINGRESULT result;
        const char *name;
    };
    const Case cases[] = {{headerResult, "Header"}, {magicResult, "magic"}, {tailResult, "tail"}, {root, "<none>"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HSTRING name = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryName(c.result, &name));
        EXPECT_EQ(c.name, Utf8(name));
    }
    HSTRING own = Text("Renamed");
    HPARSINGRESULT named = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, nullptr, nullptr, 0, 0, own, true, &named));
    StringDestroy(own);
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryName(named, &name));
    EXPECT_EQ("Renamed", Utf8(name)) << "a name given to the structure start comes first";
    Check();
}

TEST_F(ResultsGrammarTest, StructureShowsTheValueOfTheChildItsValueNames)
{
    HPARSINGRESULT valueResult = nullptr;
    // Header has no value of its own. The query goes to the child that its value expression names,
    // and asking Header for its value gives the handle of that child's value.
    ASSERT_EQ(RC_SUCCESS, ResultQueryValueResult(headerResult, &valueResult));
    EXPECT_EQ(idResult, valueResult);
    HVALUE value = nullptr, idValue = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryValue(headerResult, &value));
    ASSERT_EQ(RC_SUCCESS, ResultQueryValue(idResult, &idValue));
    EXPECT_EQ(idValue, value);
    // The value matches the fixed value "One": named before the value, or
    // handed out on its own.
    EXPECT_EQ("One: 01 02 ", TextForm(headerResult, true));
    // With a place for the fixed name, the name is handed out there and left out of the text:
    // "One: 01 02 " comes apart into "One" and "01 02 ".
    HSTRING text = Text(""), fixedName = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryStringRepresentation(idResult, text, true, "", &fixedName));
    EXPECT_EQ("01 02 ", Utf8(text));
    EXPECT_EQ("One", Utf8(fixedName));
    StringDestroy(text);
    EXPECT_EQ("89 50 4E 47 ", TextForm(magicResult, true));
    // Without a child of that name: nothing.
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, idResult));
    // The variable still holds the child from the first query, so the null below shows that the
    // query clears it when no child fits.
    ASSERT_EQ(RC_SUCCESS, ResultQueryValueResult(headerResult, &valueResult));
    EXPECT_EQ(nullptr, valueResult);
    EXPECT_EQ("", TextForm(headerResult, true));
    Check();
}

// The value of kind k (0 to 99) for an element of the kind: a number, a text
// of its digits, a byte.
HVALUE KindValue(STRUCTURE_ELEMENT_TYPE kind, int k)
{
    HVALUE value = nullptr;
    EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
    if (kind == ELEMENT_STRING) {
        HSTRING text = Text(std::to_string(k).c_str());
        EXPECT_EQ(RC_SUCCESS, ValueSetString(value, text));
        StringDestroy(text);
    } else if (kind == ELEMENT_BINARY) {
        // k stays below 100, so it fits into the byte.
        const uint8 byte = (uint8)k;
        EXPECT_EQ(RC_SUCCESS, ValueSetBinary(value, &byte, 8, 0));
    } else {
        EXPECT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(value, (uint64)k));
    }
    return value;
}

// The text of a result names the first fixed value with a name that its
// value matches, for every kind of element that takes named fixed values
// (offsets, script elements and grammar references take one without a
// name), however many it has; texts asked again follow the fixed values
// changed since, in place or added.
TEST_F(ResultsGrammarTest, TextsNameTheFirstNamedFixedValueTheValueMatches)
{
    const STRUCTURE_ELEMENT_TYPE kinds[] = {ELEMENT_NUMBER, ELEMENT_STRING, ELEMENT_BINARY};
    for (STRUCTURE_ELEMENT_TYPE kind : kinds) {
        SCOPED_TRACE((int)kind);
        HSTRING name = Text("e");
        STRUCTURE_ELEMENT *element = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind, name, true));
        StringDestroy(name);
        // 0 to 39, the even ones named "v<k>"; then 5 again, named "five".
        auto add = [&](int k, const char *named) {
            HVALUE fixed = KindValue(kind, k);
            if (named) {
                HSTRING text = Text(named);
                EXPECT_EQ(RC_SUCCESS, ValueSetName(fixed, text));
                StringDestroy(text);
            }
            EXPECT_EQ(RC_SUCCESS, StructureElementAddFixedValue(element, fixed));
            ValueDestroy(fixed);
        };
        // The odd numbers get no name, so matching one of them must not give a name. The temporary
        // text lives until the call is over, so its pointer can be passed on.
        for (int k = 0; k < 40; k++) add(k, k % 2 ? nullptr : ("v" + std::to_string(k)).c_str());
        // 5 is in the list already, without a name. The search must go past that entry and find
        // this one at the very end.
        add(5, "five");
        auto shown = [&](int k) {
            HVALUE value = KindValue(kind, k);
            HPARSINGRESULT result = nullptr;
            EXPECT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, element, 8, 0, value, &result));
            ValueDestroy(value);
            HSTRING text = Text(""), fixedName = nullptr;
            EXPECT_EQ(RC_SUCCESS, ResultQueryStringRepresentation(result, text, false, "", &fixedName));
            StringDestroy(text);
            return Utf8(fixedName);
        };
        EXPECT_EQ("v4", shown(4));
        EXPECT_EQ("five", shown(5));
        EXPECT_EQ("<none>", shown(77));
        // Entry 4 is renamed where it stands, after a text was already made with its old name. A
        // name remembered from then would be wrong now.
        HVALUE held = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(element, 4, &held));
        HSTRING four = Text("four");
        ASSERT_EQ(RC_SUCCESS, ValueSetName(held, four));
        StringDestroy(four);
        EXPECT_EQ("four", shown(4));
        // The same for a value that had no match before: a remembered "not found" must not outlive
        // the new entry.
        add(77, "late");
        EXPECT_EQ("late", shown(77));
        ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(element));
    }
}

TEST_F(ResultsGrammarTest, ElementsInARangeCountAStructureAsItsStructureElement)
{
    STRUCTURE_ELEMENT *headerElement = nullptr;
    // SetUp gave its reference to Header back, but the result still has it, so the handle is
    // fetched from there.
    ASSERT_EQ(RC_SUCCESS, ResultQueryStructure(headerResult, &header, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureQueryStructureElement(header, &headerElement));
    struct Case {
        BYTEARRAYRANGE range;
        std::vector<STRUCTURE_ELEMENT *> expected;
    };
    // A second Header after tail: bytes 7 to 12.
    HPARSINGRESULT second = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, nullptr, header, 0, 1, nullptr, true, &second));
    addSize[second] = true;
    HPARSINGRESULT secondMagic = Add(magic, {1, 2, 3, 4});
    Add(id, {5, 6});
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureEnd(results, nullptr, 0, nullptr));
    Check();
    // Ranges are given as position and length in bytes. One byte of id is enough to count the
    // element, as {4, 1} shows. {6, 2} takes tail and only the first byte of the second Header,
    // which then counts as a whole. {13, 4} begins behind the last byte.
    const Case cases[] = {
        {{0, 7}, {magic, id, tail}},  // bit 0 stands for the element magic
        {{4, 1}, {id}},
        {{4, 3}, {id, tail}},
        {{6, 2}, {tail, headerElement}},  // the second Header counts whole
        {{6, 20}, {tail, headerElement}},
        {{13, 4}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range.position);
        DYNAMIC_ARRAY elements;
        DynamicArrayInit(&elements, sizeof(STRUCTURE_ELEMENT *));
        ASSERT_EQ(RC_SUCCESS, ResultsQueryElementsInRange(results, &c.range, &elements));
        std::vector<STRUCTURE_ELEMENT *> got((STRUCTURE_ELEMENT **)elements.data,
                                             (STRUCTURE_ELEMENT **)elements.data + elements.count);
        EXPECT_EQ(c.expected, got);
        DynamicArrayRelease(&elements);
    }
    HPARSINGRESULT last = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryLastResultOfElement(results, magic, &last));
    EXPECT_EQ(secondMagic, last);
    // A structure is asked for through its structure element, and the answer is the start result
    // of its newest occurrence.
    ASSERT_EQ(RC_SUCCESS, ResultsQueryLastResultOfElement(results, headerElement, &last));
    EXPECT_EQ(second, last);
    ASSERT_EQ(RC_SUCCESS, ResultsQueryLastResultOfElement(results, tail, &last));
    EXPECT_EQ(tailResult, last);
    // An element that has no result in the list is no error: the call succeeds and clears the
    // result.
    STRUCTURE_ELEMENT *stranger = NewElement("stranger");
    ASSERT_EQ(RC_SUCCESS, ResultsQueryLastResultOfElement(results, stranger, &last));
    EXPECT_EQ(nullptr, last);
    StructureElementDestroy(stranger);
}

// A nested structure that starts where the range starts and ends in it is
// taken whole, beside what follows it; one that does not fit, or that no
// structure holds, gives its content.
TEST_F(ResultsGrammarTest, ElementsInARangeTakeANestedStructureThatStartsItWhole)
{
    STRUCTURE_ELEMENT *headerElement = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryStructureElement(header, &headerElement));
    HSTRUCTURE outer = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&outer, grammar, "test", this));
    ASSERT_EQ(RC_SUCCESS, GrammarAddNode(grammar, outer));
    struct Case {
        // The results are the same for both expectations. What differs is whether Header is an
        // element of another structure, since only then can it be named as a whole when the range
        // starts with it.
        BYTEARRAYRANGE range;
        std::vector<STRUCTURE_ELEMENT *> topLevel, nested;  // Header in no structure, in outer
    };
    // Two more Headers after tail, one right after the other: bytes 7 to 12 and 13 to 18.
    for (int i = 0; i < 2; i++) {
        HPARSINGRESULT again = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, nullptr, header, 0, 1, nullptr, true, &again));
        addSize[again] = true;
        Add(magic, {1, 2, 3, 4});
        Add(id, {5, 6});
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureEnd(results, nullptr, 0, nullptr));
    }
    Check();
    const Case cases[] = {
        {{0, 7}, {magic, id, tail}, {headerElement, tail}},
        {{0, 6}, {magic, id}, {headerElement}},
        {{0, 5}, {magic, id}, {magic, id}},  // Header does not fit
        {{1, 6}, {magic, id, tail}, {headerElement, tail}},  // from inside its first element
        {{4, 3}, {id, tail}, {id, tail}},  // Header starts before the range
        // The Header after a Header stands beside it, even when it does not fit.
        {{7, 12}, {magic, id, headerElement}, {headerElement, headerElement}},
        {{7, 8}, {magic, id, headerElement}, {headerElement, headerElement}},
    };
    // The cases run twice over the same results. In between only the grammar is changed, so any
    // difference in the answers comes from where Header sits.
    for (bool held : {false, true}) {
        if (held) {
            // A structure sits in one list: Header leaves the grammar's for outer's.
            HSTRUCTURE root = nullptr;
            int32 at = 0;
            ASSERT_EQ(RC_SUCCESS, GrammarQueryRootNode(grammar, &root));
            ASSERT_EQ(RC_SUCCESS, StructureQueryElementIndex(root, headerElement, &at, nullptr));
            // The place of Header in the root's list is looked up first, because the removal goes
            // by index.
            ASSERT_EQ(RC_SUCCESS, GrammarRemoveNodeAtIndex(grammar, at));
            ASSERT_EQ(RC_SUCCESS, StructureAppendElement(outer, headerElement, &at));
            // The removal handed over the list's reference.
            ASSERT_EQ(RC_SUCCESS, StructureElementDestroy(headerElement));
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::Message() << (held ? "held " : "top-level ") << c.range.position << "+"
                                              << c.range.length);
            DYNAMIC_ARRAY elements;
            DynamicArrayInit(&elements, sizeof(STRUCTURE_ELEMENT *));
            ASSERT_EQ(RC_SUCCESS, ResultsQueryElementsInRange(results, &c.range, &elements));
            std::vector<STRUCTURE_ELEMENT *> got((STRUCTURE_ELEMENT **)elements.data,
                                                 (STRUCTURE_ELEMENT **)elements.data + elements.count);
            EXPECT_EQ(held ? c.nested : c.topLevel, got);
            DynamicArrayRelease(&elements);
        }
    }
    ASSERT_EQ(RC_SUCCESS, StructureDestroy(outer, this));
}

// ---------------------------------------------------------------- element kinds: text forms and write-back

STRUCTURE_ELEMENT *KindElement(STRUCTURE_ELEMENT_TYPE kind, const char *name = "field")
{
    HSTRING text = Text(name);
    STRUCTURE_ELEMENT *element = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind, text, false));
    StringDestroy(text);
    return element;
}

// The makers here give out a value that belongs to the caller, who has to destroy it after the
// result has taken it.
HVALUE UnsignedValue(uint64 number)
{
    HVALUE value = nullptr;
    EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
    EXPECT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(value, number));
    return value;
}

HVALUE SignedValue(int64 number)
{
    HVALUE value = nullptr;
    EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
    EXPECT_EQ(RC_SUCCESS, ValueSetNumberSigned(value, number));
    return value;
}

HVALUE FloatValue(double number)
{
    HVALUE value = nullptr;
    EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
    EXPECT_EQ(RC_SUCCESS, ValueSetNumberFloat(value, number));
    return value;
}

HVALUE BooleanValue(bool truth)
{
    HVALUE value = nullptr;
    EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
    EXPECT_EQ(RC_SUCCESS, ValueSetBoolean(value, truth));
    return value;
}

TEST_F(ResultsTest, TextFormFollowsTheElementKindAndItsDisplay)
{
    struct Case {
        const char *what;
        STRUCTURE_ELEMENT_TYPE kind;
        int display;  // 0: not set
        HVALUE value;
        const char *text;
    };
    // With a display of 0 none is set, so these rows test what each kind does by itself: numbers
    // are decimal, offsets hexadecimal. The exponent form is for floats only; an integer stays
    // decimal with it. "[11]" is how TextForm shows a query that failed with code 11.
    const Case cases[] = {
        {"number without display is decimal", ELEMENT_NUMBER, 0, UnsignedValue(255), "255"},
        {"number in hexadecimal", ELEMENT_NUMBER, NUMBER_DISPLAY_HEX, UnsignedValue(255), "0xFF"},
        {"number in octal", ELEMENT_NUMBER, NUMBER_DISPLAY_OCTAL, UnsignedValue(8), "10o"},
        {"negative number", ELEMENT_NUMBER, 0, SignedValue(-5), "-5"},
        {"float", ELEMENT_NUMBER, 0, FloatValue(1.5), "1.500000"},
        {"float with exponent", ELEMENT_NUMBER, NUMBER_DISPLAY_EXPONENT, FloatValue(1.5), "1.500000e+00"},
        {"integer with exponent is decimal", ELEMENT_NUMBER, NUMBER_DISPLAY_EXPONENT, UnsignedValue(255), "255"},
        {"offset without display is hexadecimal", ELEMENT_OFFSET, 0, UnsignedValue(4096), "0x1000"},
        {"offset in decimal", ELEMENT_OFFSET, NUMBER_DISPLAY_DECIMAL, UnsignedValue(4096), "4096"},
        {"custom element in decimal", ELEMENT_CUSTOM, 0, UnsignedValue(42), "42"},
        {"custom element with a truth value", ELEMENT_CUSTOM, 0, BooleanValue(true), "true"},
        {"script element", ELEMENT_SCRIPT, 0, SignedValue(-1), "-1"},
        {"a number of a binary element has no text form", ELEMENT_BINARY, 0, UnsignedValue(1), "[11]"},
    };
    Start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        STRUCTURE_ELEMENT *element = KindElement(c.kind);
        // Number and offset elements each have their own call to set the display. The table leaves
        // it at 0 for the other kinds.
        if (c.display && c.kind == ELEMENT_NUMBER) {
            ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetDisplay(element, (NUMBER_DISPLAY_TYPE)c.display));
        }
        if (c.display && c.kind == ELEMENT_OFFSET) {
            ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetDisplay(element, (NUMBER_DISPLAY_TYPE)c.display));
        }
        HPARSINGRESULT result = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, element, 8, 0, c.value, &result));
        EXPECT_EQ(c.text, TextForm(result, true));
        StructureElementDestroy(element);
        ValueDestroy(c.value);
    }
}

TEST_F(ResultsTest, MaskResultsAreNamedByTheirMask)
{
    Start();
    STRUCTURE_ELEMENT *flags = KindElement(ELEMENT_NUMBER, "flags");
    HVALUE value = UnsignedValue(0x5A);
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, flags, 8, 0, value, nullptr));
    HMASK named = nullptr, unnamed = nullptr;
    ASSERT_EQ(RC_SUCCESS, MaskCreate(&named));
    ASSERT_EQ(RC_SUCCESS, MaskCreate(&unnamed));
    HSTRING low = Text("low");
    ASSERT_EQ(RC_SUCCESS, MaskSetName(named, low));
    StringDestroy(low);
    ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, named, value));
    // Adding a mask hands out no result, so it is taken from the end of the chain before the next
    // mask follows.
    HPARSINGRESULT namedResult = Chain(results).back();
    ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, unnamed, value));
    HPARSINGRESULT unnamedResult = Chain(results).back();
    // The mask results hold their masks: they outlive the caller's handles.
    MaskDestroy(named);
    MaskDestroy(unnamed);
    HMASK held = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryMask(namedResult, &held));
    EXPECT_EQ(named, held);
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryName(namedResult, &name));
    EXPECT_EQ("low", Utf8(name));
    ASSERT_EQ(RC_SUCCESS, ResultQueryName(unnamedResult, &name));
    // A mask without a name is no error: the query succeeds and gives no name. It does not fall
    // back on the name of the element.
    EXPECT_EQ(nullptr, name);
    ValueDestroy(value);
    StructureElementDestroy(flags);
}

// A record counts a few references itself and the rest with its list: at
// every count around the switch the result lives exactly as long as its last
// reference, in the list, cut from it and past it.
TEST_F(ResultsTest, ManyReferencesToOneResultKeepItUntilTheLastGoes)
{
    STRUCTURE_ELEMENT *element = KindElement(ELEMENT_BINARY);
    // 253 to 256 lie around the place where the count passes from the record to the list. 1 stays
    // far below it and 700 goes well beyond.
    for (int references : {1, 253, 254, 255, 256, 700}) {
        SCOPED_TRACE(references);
        HPARSINGRESULTS list = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsCreate(&list));
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(list, nullptr, nullptr, 0, 0, nullptr, true, nullptr));
        HPARSINGRESULT kept = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(list, nullptr, element, 8, 0, nullptr, &kept));
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(list, nullptr, element, 16, 1, nullptr, nullptr));
        HPARSINGRESULT reference = nullptr;
        for (int i = 0; i < references; i++)
            ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&reference, kept));
        // All references taken are given back while the result is still in the list. A count that
        // went wrong at the switch would end the result here or leave it one too many.
        for (int i = 0; i < references; i++)
            ASSERT_EQ(RC_SUCCESS, ResultDestroy(kept));
        HPARSINGRESULTS owner = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryResults(kept, &owner));
        EXPECT_EQ(list, owner) << "the list's own references are left";
        // Taken a second time, now to carry the result through the cut and through the end of its
        // list.
        for (int i = 0; i < references; i++)
            ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&reference, kept));
        ASSERT_EQ(RC_SUCCESS, ResultsCut(list, kept));
        ASSERT_EQ(RC_SUCCESS, ResultsDestroy(list));
        EXPECT_EQ(2, element->referenceCount.load()) << "the list record stays with its last result";
        // The result is read before each reference goes, so one that ended too early is noticed at
        // the very step and not only at the end.
        for (int i = references; i > 0; i--) {
            EXPECT_EQ(8, LengthBits(kept));
            STRUCTURE_ELEMENT *found = nullptr;
            ASSERT_EQ(RC_SUCCESS, ResultQueryStructureElement(kept, &found, nullptr, nullptr));
            EXPECT_EQ(element, found);
            ASSERT_EQ(RC_SUCCESS, ResultDestroy(kept));
        }
        EXPECT_EQ(1, element->referenceCount.load()) << "the last reference took the list record with it";
    }
    StructureElementDestroy(element);
}

// Results name their structures and elements through the list: many of them,
// added in turns (more than the list's cache of recent ones, colliding in it),
// cut back and added again, kept past the list, each once held by it.
TEST_F(ResultsTest, EachResultKeepsItsOwnElementAmongMany)
{
    std::vector<STRUCTURE_ELEMENT *> elements;
    for (int i = 0; i < 70; i++)
        elements.push_back(KindElement(ELEMENT_BINARY, ("field" + std::to_string(i)).c_str()));
    Start();
    std::vector<HPARSINGRESULT> added;
    auto add = [&](int from, int count) {
        // 11 and 70 have no common factor, so i * 11 % 70 goes through all 70 elements before one
        // comes again: 0, 11, 22 and on to 66, then 7. Results that follow each other thus have
        // different elements.
        for (int i = from; i < from + count; i++) {
            HPARSINGRESULT result = nullptr;
            ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, elements[(size_t)(i * 11 % 70)], 8, 0,
                                                             nullptr, &result));
            added.push_back(result);
        }
    };
    auto check = [&]() {
        for (size_t i = 0; i < added.size(); i++) {
            STRUCTURE_ELEMENT *found = nullptr;
            ASSERT_EQ(RC_SUCCESS, ResultQueryStructureElement(added[i], &found, nullptr, nullptr));
            EXPECT_EQ(elements[i * 11 % 70], found) << i;
            HSTRING name = nullptr;
            ASSERT_EQ(RC_SUCCESS, ResultQueryName(added[i], &name));
            EXPECT_EQ("field" + std::to_string(i * 11 % 70), Utf8(name)) << i;
        }
    };
    add(0, 300);
    check();
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, added[100]));
    added.resize(100);
    // Starts at 100 because added has just been cut to that length: check works out the element
    // from the place in added, so the count has to go on where it stopped.
    add(100, 250);
    check();
    Check();
    for (STRUCTURE_ELEMENT *element : elements)
        EXPECT_EQ(2, element->referenceCount.load()) << "one reference for all the results";
    // The newest of the 350 results. Its element is number 349 * 11 % 70 = 59, but as the last
    // result of its list it keeps the list's hold on all 70.
    HPARSINGRESULT kept = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&kept, added[349]));
    ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));  // for TearDown
    STRUCTURE_ELEMENT *found = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryStructureElement(kept, &found, nullptr, nullptr));
    EXPECT_EQ(elements[349 * 11 % 70], found);
    // With the last result the list record goes too and gives back its one reference to each
    // element, so every count is down to the test's own.
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(kept));
    for (STRUCTURE_ELEMENT *element : elements) {
        EXPECT_EQ(1, element->referenceCount.load());
        StructureElementDestroy(element);
    }
}

// A mask result keeps its mask while it is held: cut from its list and past
// the list; a list torn down at once gives its mask results' masks back.
TEST_F(ResultsTest, MaskResultHeldPastItsListKeepsItsMask)
{
    Start();
    STRUCTURE_ELEMENT *flags = KindElement(ELEMENT_NUMBER, "flags");
    HVALUE value = UnsignedValue(0x5A);
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, flags, 8, 0, value, nullptr));
    HMASK mask = nullptr;
    ASSERT_EQ(RC_SUCCESS, MaskCreate(&mask));
    HSTRING low = Text("low");
    ASSERT_EQ(RC_SUCCESS, MaskSetName(mask, low));
    StringDestroy(low);
    // Three mask results share one mask. The first is held below while the other two go with the
    // cut, so the mask must not go with them.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, mask, value));
    HPARSINGRESULT first = Chain(results)[Chain(results).size() - 3];
    HPARSINGRESULT kept = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&kept, first));
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, first));
    ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));  // for TearDown
    HMASK held = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryMask(kept, &held));
    EXPECT_EQ(mask, held);
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryName(kept, &name));
    EXPECT_EQ("low", Utf8(name));
    EXPECT_EQ(RC_SUCCESS, ResultDestroy(kept));
    // In bulk: nobody outside holds a result.
    HPARSINGRESULTS whole = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&whole));
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(whole, nullptr, nullptr, 0, 0, nullptr, true, nullptr));
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(whole, nullptr, flags, 8, 0, value, nullptr));
    ASSERT_EQ(RC_SUCCESS, ResultsAddMask(whole, nullptr, mask, value));
    // A mask result without a mask stands among the ones torn down together and must not disturb
    // them.
    ASSERT_EQ(RC_SUCCESS, ResultsAddMask(whole, nullptr, nullptr, value));
    EXPECT_EQ(RC_SUCCESS, ResultsDestroy(whole));
    MaskDestroy(mask);
    ValueDestroy(value);
    StructureElementDestroy(flags);
}

// The list holds each mask once for all its mask results: a mask its maker
// let go of stays for them, and goes with the list.
TEST_F(ResultsTest, MaskResultsKeepTheirMaskWhenItsMakerLetsGo)
{
    Start();
    STRUCTURE_ELEMENT *flags = KindElement(ELEMENT_NUMBER, "flags");
    HVALUE value = UnsignedValue(0x5A);
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, flags, 8, 0, value, nullptr));
    HMASK masks[2] = {nullptr, nullptr};
    const char *names[2] = {"low", "high"};
    for (int m = 0; m < 2; m++) {
        ASSERT_EQ(RC_SUCCESS, MaskCreate(&masks[m]));
        HSTRING name = Text(names[m]);
        ASSERT_EQ(RC_SUCCESS, MaskSetName(masks[m], name));
        StringDestroy(name);
    }
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, masks[i % 2], value));
    // The test gives up its references. From here on the list alone keeps the masks alive, and the
    // handles in the array serve only for comparing.
    for (HMASK mask : masks)
        MaskDestroy(mask);
    std::vector<HPARSINGRESULT> chain = Chain(results);
    for (int i = 0; i < 6; i++) {
        // The last six results in the chain are the mask results, alternately of the first and the
        // second mask.
        HPARSINGRESULT result = chain[chain.size() - 6 + (size_t)i];
        HSTRING name = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryName(result, &name));
        EXPECT_EQ(names[i % 2], Utf8(name)) << i;
        HMASK held = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryMask(result, &held));
        EXPECT_EQ(masks[i % 2], held) << i;
    }
    ValueDestroy(value);
    StructureElementDestroy(flags);
}

// A reading of the bits as the number and offset readers make it: a byte or
// less in big-endian order, little-endian bits left-aligned, others right.
HVALUE ReadBack(HBYTEARRAY bytes, int64 start, int64 bits, ENDIAN_TYPE order, VALUE_TYPE type)
{
    if (bits <= 8)
        order = ENDIAN_TYPE_BIG;
    HBYTEVIEW view = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, bytes));
    BYTEARRAYRANGE range = {(BYTEARRAYPOS)start, (BYTEARRAYLENGTH)bits};
    const uint8 *data = nullptr;
    // Bits that do not fill whole bytes are moved to one side first. Twelve bits with the digits
    // A, B, C come as AB C0 when aligned left, which little-endian reads as 0xCAB, and as 0A BC
    // when aligned right, which big-endian reads as 0xABC.
    EXPECT_EQ(RC_SUCCESS, ByteViewAccessBits(view, &range,
                                             order == ENDIAN_TYPE_LITTLE ? BYTEVIEW_BITS_LEFT : BYTEVIEW_BITS_RIGHT,
                                             &data, nullptr));
    HVALUE value = nullptr;
    EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
    EXPECT_EQ(RC_SUCCESS, ValueSetNumberFromBits(value, data, (uint64)bits, type == VALUE_NUMBER_FLOAT, order,
                                                 type == VALUE_NUMBER_SIGNED ? SIGNED_TYPE_SIGNED
                                                                             : SIGNED_TYPE_UNSIGNED));
    ByteViewDestroy(view);
    return value;
}

class ResultsKindWriteBackTest : public ResultsWriteBackTest {
protected:
    // A field of the element after skipBits of an element without kind,
    // holding current (may be none); the results keep the element.
    HPARSINGRESULT Field(STRUCTURE_ELEMENT *element, int64 skipBits, int64 bits, HVALUE current)
    {
        EXPECT_EQ(RC_SUCCESS, ResultsSetByteArray(results, bytes));
        Start();
        if (skipBits > 0)
            Element(skipBits);
        HPARSINGRESULT result = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, element, bits, 0, current, &result));
        // The caller's reference to the element ends here, so callers pass a new element each time
        // and do not release it. It lives on through the result.
        StructureElementDestroy(element);
        return result;
    }
    // A number or offset element read in the byte order (undefined: none set).
    static STRUCTURE_ELEMENT *OrderedElement(STRUCTURE_ELEMENT_TYPE kind, ENDIAN_TYPE order)
    {
        STRUCTURE_ELEMENT *element = KindElement(kind);
        // An offset element gets no order when none is given, so that a case can test what the
        // element does by itself.
        if (kind == ELEMENT_NUMBER) {
            EXPECT_EQ(RC_SUCCESS, StructureElementNumberSetEndianess(element, order));
        } else if (order != ENDIAN_TYPE_UNDEFINED) {
            EXPECT_EQ(RC_SUCCESS, StructureElementOffsetSetEndianess(element, order));
        }
        return element;
    }
    HVALUE Stored(HPARSINGRESULT result)
    {
        HVALUE value = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultQueryValue(result, &value));
        return value;
    }
    void Fresh()
    {
        TearDown();
        SetUp();
    }
};

TEST_F(ResultsKindWriteBackTest, NumberReplacesExactlyItsBitsInTheElementsByteOrder)
{
    struct Case {
        const char *what;
        STRUCTURE_ELEMENT_TYPE kind;
        ENDIAN_TYPE order;
        int64 skipBits, bits;
        HVALUE current, fresh;
        std::vector<uint8> expected;
    };
    // 0x1234 in 16 little-endian bits is stored as 34 12. Put at bit 4, behind the 1 that stays of
    // 0x10 and before the 0 that stays of 0x30, it gives 13 41 20. -853 in 12 bits is 4096 - 853 =
    // 3243 or 0xCAB, so the signed case writes the same bytes as the unsigned one before it. Three
    // set bits at bit 5 turn 0x10 into 0x17.
    const Case cases[] = {
        {"16 bits big", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 16, 16, UnsignedValue(0x3040), UnsignedValue(0xABCD),
         {0x10, 0x20, 0xAB, 0xCD, 0x50, 0x60, 0x70, 0x80}},
        {"16 bits little", ELEMENT_NUMBER, ENDIAN_TYPE_LITTLE, 16, 16, UnsignedValue(0x4030), UnsignedValue(0xABCD),
         {0x10, 0x20, 0xCD, 0xAB, 0x50, 0x60, 0x70, 0x80}},
        {"12 bits big at bit 4", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 4, 12, UnsignedValue(0x20), UnsignedValue(0xABC),
         {0x1A, 0xBC, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {"16 bits little at bit 4", ELEMENT_NUMBER, ENDIAN_TYPE_LITTLE, 4, 16, UnsignedValue(0), UnsignedValue(0x1234),
         {0x13, 0x41, 0x20, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {"12 bits little at bit 4", ELEMENT_NUMBER, ENDIAN_TYPE_LITTLE, 4, 12, UnsignedValue(0),
         UnsignedValue(0xCAB), {0x1A, 0xBC, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {"signed 12 bits little at bit 4", ELEMENT_NUMBER, ENDIAN_TYPE_LITTLE, 4, 12, SignedValue(0),
         SignedValue(-853), {0x1A, 0xBC, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {"a byte or less is big-endian", ELEMENT_NUMBER, ENDIAN_TYPE_LITTLE, 0, 4, UnsignedValue(1), UnsignedValue(0xF),
         {0xF0, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {"signed 3 bits", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 5, 3, SignedValue(0), SignedValue(-1),
         {0x17, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {"signed into a field read unsigned", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 56, 8, UnsignedValue(0x80),
         SignedValue(-2), {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xFE}},
        {"float little", ELEMENT_NUMBER, ENDIAN_TYPE_LITTLE, 32, 32, FloatValue(0), FloatValue(1.5),
         {0x10, 0x20, 0x30, 0x40, 0x00, 0x00, 0xC0, 0x3F}},
        {"a number over NaN", ELEMENT_NUMBER, ENDIAN_TYPE_LITTLE, 32, 32, FloatValue(NAN), FloatValue(1.5),
         {0x10, 0x20, 0x30, 0x40, 0x00, 0x00, 0xC0, 0x3F}},
        {"NaN over a number", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 32, 32, FloatValue(1.5), FloatValue(NAN),
         {0x10, 0x20, 0x30, 0x40, 0x7F, 0xC0, 0x00, 0x00}},
        {"offset big", ELEMENT_OFFSET, ENDIAN_TYPE_BIG, 0, 16, UnsignedValue(0x1020), UnsignedValue(0x0102),
         {0x01, 0x02, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {"offset without order is little", ELEMENT_OFFSET, ENDIAN_TYPE_UNDEFINED, 0, 16, UnsignedValue(0x2010),
         UnsignedValue(0x0102), {0x02, 0x01, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        HPARSINGRESULT field = Field(OrderedElement(c.kind, c.order), c.skipBits, c.bits, c.current);
        ASSERT_EQ(RC_SUCCESS, ResultUpdateFile(field, c.fresh));
        EXPECT_EQ(c.expected, Bytes());
        EXPECT_EQ(1, edits.opened) << "one notified edit";
        EXPECT_EQ(1, edits.closed);
        EXPECT_EQ(c.fresh, Stored(field));
        // The type is taken from the new value and not from the old one, because a signed number
        // may go into a field that was read as unsigned.
        VALUE_TYPE type = VALUE_NONE;
        ValueQueryType(c.fresh, &type);
        HVALUE again = ReadBack(bytes, c.skipBits, c.bits, c.order, type);
        EXPECT_EQ(0, ValueCompare(c.fresh, again)) << "the reader gets the value back";
        ValueDestroy(again);
        ValueDestroy(c.current);
        ValueDestroy(c.fresh);
    }
}

TEST_F(ResultsKindWriteBackTest, StringOfEachLengthTypeKeepsItsFieldLength)
{
    struct Case {
        const char *what;
        STRING_LENGTH_TYPE type;
        const char *encoding;  // none: the default
        const char *delimiter;
        int64 skipBits, fieldBytes;
        const char *text;
        std::vector<uint8> expected;
    };
    // The field keeps its size: a shorter text is filled up with zeros, a longer one is cut, and
    // what counts or ends the text keeps its room. "ab" in a Pascal field of 5 bytes gives 02 61
    // 62 00 00; "abcd" in one of 3 bytes gives 02 61 62. Written at bit 4, the bytes 41 42 become
    // 14 14 2 between the digits that stay.
    const Case cases[] = {
        {"Pascal counts what it holds", STRING_LENGTH_PASCAL, nullptr, nullptr, 16, 5, "ab",
         {0x10, 0x20, 0x02, 0x61, 0x62, 0x00, 0x00, 0x80}},
        {"Pascal cut to its field", STRING_LENGTH_PASCAL, nullptr, nullptr, 16, 3, "abcd",
         {0x10, 0x20, 0x02, 0x61, 0x62, 0x60, 0x70, 0x80}},
        {"Pascal of UTF-16 counts characters", STRING_LENGTH_PASCAL, "UTF-16BE", nullptr, 16, 6, "abc",
         {0x10, 0x20, 0x00, 0x02, 0x00, 0x61, 0x00, 0x62}},
        {"fixed", STRING_LENGTH_FIXED, nullptr, nullptr, 16, 5, "ab", {0x10, 0x20, 0x61, 0x62, 0x00, 0x00, 0x00, 0x80}},
        {"fixed cut to its field", STRING_LENGTH_FIXED, nullptr, nullptr, 16, 2, "abcd",
         {0x10, 0x20, 0x61, 0x62, 0x50, 0x60, 0x70, 0x80}},
        {"fixed in Latin-1", STRING_LENGTH_FIXED, nullptr, nullptr, 16, 2, "\xC3\xA9",
         {0x10, 0x20, 0xE9, 0x00, 0x50, 0x60, 0x70, 0x80}},
        {"fixed inside a byte keeps the neighbouring bits", STRING_LENGTH_FIXED, nullptr, nullptr, 4, 2, "AB",
         {0x14, 0x14, 0x20, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {"zero-terminated keeps its zero", STRING_LENGTH_ZERO_TERMINATED, nullptr, nullptr, 16, 3, "abcd",
         {0x10, 0x20, 0x61, 0x62, 0x00, 0x60, 0x70, 0x80}},
        {"UTF-16 keeps whole characters and a wide zero", STRING_LENGTH_ZERO_TERMINATED, "UTF-16LE", nullptr, 16, 6,
         "abcd", {0x10, 0x20, 0x61, 0x00, 0x62, 0x00, 0x00, 0x00}},
        {"the delimiter follows the text", STRING_LENGTH_DELIMITER_TERMINATED, nullptr, ";", 16, 4, "xy",
         {0x10, 0x20, 0x78, 0x79, 0x3B, 0x00, 0x70, 0x80}},
        {"without delimiter bytes a zero ends the text", STRING_LENGTH_DELIMITER_TERMINATED, nullptr, "", 16, 3, "xyz",
         {0x10, 0x20, 0x78, 0x79, 0x00, 0x60, 0x70, 0x80}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        STRUCTURE_ELEMENT *element = KindElement(ELEMENT_STRING);
        ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(element, c.type));
        // Without an encoding the element keeps its default. The case with two UTF-8 bytes shows
        // it: they are one character, written as the single byte E9.
        if (c.encoding) {
            ASSERT_EQ(RC_SUCCESS, StructureElementStringSetEncoding(element, c.encoding));
        }
        if (c.delimiter) {
            ASSERT_EQ(RC_SUCCESS, StructureElementStringSetDelimiter(element, strlen(c.delimiter),
                                                                     (const uint8 *)c.delimiter));
        }
        HVALUE current = StringValue("old"), fresh = StringValue(c.text);
        HPARSINGRESULT field = Field(element, c.skipBits, 8 * c.fieldBytes, current);
        ASSERT_EQ(RC_SUCCESS, ResultUpdateFile(field, fresh));
        EXPECT_EQ(c.expected, Bytes());
        EXPECT_EQ(1, edits.opened) << "one notified edit";
        EXPECT_EQ(1, edits.closed);
        EXPECT_EQ(fresh, Stored(field));
        ValueDestroy(current);
        ValueDestroy(fresh);
    }
}

TEST_F(ResultsKindWriteBackTest, RefusedNumbersAndStringsChangeNothing)
{
    struct Case {
        const char *what;
        STRUCTURE_ELEMENT_TYPE kind;
        ENDIAN_TYPE order;
        int64 skipBits, bits;
        HVALUE current, fresh;
        RC rc;
    };
    // The numbers lie just outside what fits: 0x100 needs 9 bits, 4 signed bits reach down to -8
    // only, and 0x1CAB needs 13 bits. The number past the end would reach bit 76 of 64, and the
    // string byte 9 of 8.
    const Case cases[] = {
        {"too large for its bits", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 0, 8, UnsignedValue(1), UnsignedValue(0x100),
         RC_OUT_OF_RANGE},
        {"too negative for its bits", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 0, 4, SignedValue(1), SignedValue(-9),
         RC_OUT_OF_RANGE},
        {"too large for 12 little-endian bits", ELEMENT_NUMBER, ENDIAN_TYPE_LITTLE, 0, 12, UnsignedValue(0),
         UnsignedValue(0x1CAB), RC_OUT_OF_RANGE},
        {"a float for an integer", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 0, 16, UnsignedValue(1), FloatValue(2),
         RC_INVALID_PARAMETER},
        {"an integer for a float", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 0, 32, FloatValue(1), UnsignedValue(2),
         RC_INVALID_PARAMETER},
        {"order decided while mapping", ELEMENT_NUMBER, ENDIAN_TYPE_DYNAMIC, 0, 16, UnsignedValue(1), UnsignedValue(2),
         RC_INVALID_PARAMETER},
        {"a number for a string element", ELEMENT_STRING, ENDIAN_TYPE_BIG, 0, 16, nullptr, UnsignedValue(2),
         RC_INVALID_PARAMETER},
        {"a string for a number element", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 0, 16, nullptr, StringValue("x"),
         RC_INVALID_PARAMETER},
        {"a truth value", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 0, 8, BooleanValue(true), BooleanValue(false),
         RC_NOT_IMPLEMENTED},
        {"number past the end", ELEMENT_NUMBER, ENDIAN_TYPE_BIG, 60, 16, UnsignedValue(1), UnsignedValue(2),
         RC_OUT_OF_RANGE},
        {"string past the end", ELEMENT_STRING, ENDIAN_TYPE_BIG, 48, 24, StringValue("abc"), StringValue("x"),
         RC_INVALID_PARAMETER},
        {"string of no bytes", ELEMENT_STRING, ENDIAN_TYPE_BIG, 0, 0, StringValue(""), StringValue("x"),
         RC_OUT_OF_MEMORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        const std::vector<uint8> before = Bytes();
        STRUCTURE_ELEMENT *element =
            c.kind == ELEMENT_STRING ? KindElement(ELEMENT_STRING) : OrderedElement(c.kind, c.order);
        HPARSINGRESULT field = Field(element, c.skipBits, c.bits, c.current);
        EXPECT_EQ(c.rc, ResultUpdateFile(field, c.fresh));
        EXPECT_EQ(before, Bytes());
        // A refusal may come before or after an edit was opened; it must only not leave one open.
        EXPECT_EQ(edits.opened, edits.closed);
        EXPECT_EQ(c.current, Stored(field));
        ValueDestroy(c.current);
        ValueDestroy(c.fresh);
    }
}

TEST_F(ResultsKindWriteBackTest, ResultCutFromItsListIsNotWritten)
{
    const std::vector<uint8> before = Bytes();
    HVALUE current = UnsignedValue(0x10), fresh = UnsignedValue(0x11);
    HPARSINGRESULT field = Field(OrderedElement(ELEMENT_NUMBER, ENDIAN_TYPE_BIG), 0, 8, current);
    HPARSINGRESULT kept = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultCreateReference(&kept, field));
    ASSERT_EQ(RC_SUCCESS, ResultsCut(results, field));
    // The byte array was set on the list, and a cut result no longer belongs to the list. It is
    // refused with the same code as a result whose list has no bytes, and before any edit is
    // opened.
    EXPECT_EQ(RC_INVALID_CONTEXT, ResultUpdateFile(kept, fresh));
    EXPECT_EQ(before, Bytes());
    EXPECT_EQ(0, edits.opened);
    EXPECT_EQ(current, Stored(kept));
    ResultDestroy(kept);
    ValueDestroy(current);
    ValueDestroy(fresh);
}

// Refuses every insertion step, so that a replacement fails half-way.
RC RefuseInsertions(HBYTEARRAY, void *, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION operation,
                    const BYTEARRAYRANGE *)
{
    // Only the notice before an insertion is refused. The edit itself can open, which is what
    // leaves something to undo and to close.
    return before && operation == BYTEARRAY_OPERATION_INSERT ? RC_INVALID_CONTEXT : RC_SUCCESS;
}

TEST_F(ResultsKindWriteBackTest, WriteFailingHalfWayPutsTheBytesBackAndClosesItsEdit)
{
    for (STRUCTURE_ELEMENT_TYPE kind : {ELEMENT_STRING, ELEMENT_NUMBER}) {
        SCOPED_TRACE(kind);
        Fresh();
        const std::vector<uint8> before = Bytes();
        // Added when the bytes are already in the array, so only the write-back runs into the
        // refusal.
        ASSERT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(bytes, RefuseInsertions, nullptr));
        bool text = kind == ELEMENT_STRING;
        HVALUE current = text ? StringValue("old") : UnsignedValue(0x3040);
        HVALUE fresh = text ? StringValue("new") : UnsignedValue(0x1234);
        STRUCTURE_ELEMENT *element = text ? KindElement(kind) : OrderedElement(kind, ENDIAN_TYPE_BIG);
        HPARSINGRESULT field = Field(element, 16, 16, current);
        EXPECT_EQ(RC_INVALID_CONTEXT, ResultUpdateFile(field, fresh));
        EXPECT_EQ(before, Bytes());
        EXPECT_EQ(1, edits.opened);
        EXPECT_EQ(1, edits.closed);
        EXPECT_EQ(current, Stored(field));
        ValueDestroy(current);
        ValueDestroy(fresh);
    }
}

TEST_F(ResultsKindWriteBackTest, CustomValueIsWrittenByTheFillEntryOfItsScript)
{
    ScriptTestEnvironments();
    CaptureLog log;
    struct Case {
        const char *what;
        const char *source;  // none: an element without script
        bool written;
        RC rc;
    };
    // The first script only prints what it was called with and changes no bytes, so the log is
    // where the call can be seen. Lua's print puts tabs between its arguments, which gives "fill",
    // 16 and 8 as the message expected below.
    const Case cases[] = {
        {"fills", "function fillByteRange(v, a, s, l) print('fill', s, l) end", true, RC_SUCCESS},
        {"fails", "function fillByteRange(v, a, s, l) error('refused') end", false, RC_EXECUTE_LUA_SCRIPT},
        {"no script", nullptr, false, RC_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        ASSERT_EQ(RC_SUCCESS, ByteArraySetLog(bytes, log.log));
        HSCRIPT script = c.source ? MakeScript(SCRIPT_ENGINE_LUA, SCRIPT_TYPE_DATA_TYPE, c.source) : nullptr;
        STRUCTURE_ELEMENT *element = nullptr;
        HSTRING name = Text("custom");
        ASSERT_EQ(RC_SUCCESS, StructureElementCustomCreate(&element, name, script));
        StringDestroy(name);
        // The element is still used after this, so it has to hold the script itself.
        if (script)
            ScriptDestroy(script);
        HVALUE current = UnsignedValue(1), fresh = UnsignedValue(2);
        HPARSINGRESULT field = Field(element, 16, 8, current);
        RC rc = ResultUpdateFile(field, fresh);
        if (c.written) {
            EXPECT_EQ(RC_SUCCESS, rc);
            EXPECT_TRUE(log.Contains(4000, "fill\t16\t8")) << "called with the start and length in bits";
        } else {
            EXPECT_EQ(c.rc, rc);
        }
        // When the entry succeeds, the result takes the new value; after a failure, or without a
        // script, it keeps the old one.
        EXPECT_EQ(c.written ? fresh : current, Stored(field));
        ValueDestroy(current);
        ValueDestroy(fresh);
        // The log ends with the test body, before TearDown destroys the bytes, so the array must
        // not go on using it.
        ByteArraySetLog(bytes, nullptr);
    }
}

}  // namespace
