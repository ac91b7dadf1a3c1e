// A small grammar built in code and a results list over it, for the tests
// of results colouring in the hex view.
//
// The structure "record" holds two elements; the list has one record at
// bytes 20..29 and one at byte 3000:
//   - record 1 starts with "first" (bytes 20..21), so the element stands for
//     the shared start in the position index;
//   - "second" (bytes 22..25) has a white fill, which counts as none;
//   - the record's padding (bytes 26..29) is an end result in the record's
//     colours;
//   - record 2 at byte 3000 holds "first" alone (one byte).
#ifndef BYTELOUPE_TESTS_COLOUREDRESULTS_H
#define BYTELOUPE_TESTS_COLOUREDRESULTS_H

#include <gtest/gtest.h>

#include "element.h"
#include "kogrammar.h"
#include "results.h"
#include "structure.h"
#include "strutil.h"

namespace colouredresults {

// Components the grammar file holds as they are (n / 255), as the setters
// keep them.
const RGBCOLOR RECORD_STROKE = {0.4f, 0, 0};
const RGBCOLOR RECORD_FILL = {0, 0.4f, 0};
const RGBCOLOR FIRST_STROKE = {0.2f, 0, 0};
const RGBCOLOR FIRST_FILL = {0, 0.2f, 0};
const RGBCOLOR SECOND_STROKE = {0, 0, 0.2f};
const RGBCOLOR WHITE = {1, 1, 1};

class ColouredResults
{
public:
    HGRAMMAR grammar = nullptr;
    HPARSINGRESULTS results = nullptr;
    bool released = false;  // set when the first element's result record goes

    explicit ColouredResults(RGBCOLOR recordFill = RECORD_FILL, RGBCOLOR firstFill = FIRST_FILL)
    {
        EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
        HSTRUCTURE record = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureCreate(&record, grammar, "Test", nullptr));
        EXPECT_EQ(RC_SUCCESS, GrammarAddNode(grammar, record));
        EXPECT_EQ(RC_SUCCESS, StructureSetStrokeColor(record, &RECORD_STROKE));
        EXPECT_EQ(RC_SUCCESS, StructureSetFillColor(record, &recordFill));
        STRUCTURE_ELEMENT *first = AddElement(record, "first", FIRST_STROKE, firstFill);
        STRUCTURE_ELEMENT *second = AddElement(record, "second", SECOND_STROKE, WHITE);

        EXPECT_EQ(RC_SUCCESS, ResultsCreate(&results));
        HPARSINGRESULT firstResult = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, nullptr, record, 20 * 8, 0, nullptr, false, nullptr));
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, first, 2 * 8, 0, nullptr, &firstResult));
        EXPECT_EQ(RC_SUCCESS, ResultSetUserData(firstResult, &released, MarkReleased));
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, second, 4 * 8, 0, nullptr, nullptr));
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureEnd(results, nullptr, 30 * 8, nullptr));
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, nullptr, record, 3000 * 8, 1, nullptr, false, nullptr));
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, first, 8, 0, nullptr, nullptr));
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureEnd(results, nullptr, 3001 * 8, nullptr));
        EXPECT_EQ(RC_SUCCESS, StructureDestroy(record, nullptr));  // the grammar and the results hold it
    }
    ~ColouredResults() { Release(); }
    ColouredResults(const ColouredResults &) = delete;
    ColouredResults &operator=(const ColouredResults &) = delete;

    // Drops the test's own references (the results before their grammar).
    void Release()
    {
        if (results) {
            EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results));
        }
        if (grammar) {
            EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        }
        results = nullptr;
        grammar = nullptr;
    }

private:
    static RC MarkReleased(void *flag)
    {
        *(bool *)flag = true;
        return RC_SUCCESS;
    }

    static STRUCTURE_ELEMENT *AddElement(HSTRUCTURE structure, const char *name, RGBCOLOR stroke, RGBCOLOR fill)
    {
        HSTRING text = nullptr;
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_NUMBER, text, true));
        EXPECT_EQ(RC_SUCCESS, StringDestroy(text));
        EXPECT_EQ(RC_SUCCESS, StructureElementSetStrokeColor(element, &stroke));
        EXPECT_EQ(RC_SUCCESS, StructureElementSetFillColor(element, &fill));
        EXPECT_EQ(RC_SUCCESS, StructureAppendElement(structure, element, nullptr));
        EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(element));  // the structure holds it
        return element;
    }
};

}  // namespace colouredresults

#endif
