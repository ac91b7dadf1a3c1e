// A grammar to build structures and elements in, a recorder of grammar
// announcements and small helpers shared by the structure and grammar tests.
#ifndef BYTELOUPE_TESTS_GRAMMARFIXTURE_H
#define BYTELOUPE_TESTS_GRAMMARFIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "element.h"
#include "kogrammar.h"
#include "structure.h"

namespace grammartest {

// Grammar announcements as they arrive.
struct Event {
    bool before;
    int change;
    uint64 flags;
    STRUCTURE_ELEMENT *element;
    bool operator==(const Event &other) const
    {
        return before == other.before && change == other.change && flags == other.flags && element == other.element;
    }
};

inline std::ostream &operator<<(std::ostream &stream, const Event &event)
{
    return stream << (event.before ? "before " : "after ") << event.change << " flags " << event.flags
                  << (event.element ? " with element" : "");
}

struct Recorder {
    std::vector<Event> events;
    RC answer = RC_SUCCESS;  // what the callback returns
    static RC Callback(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *userData)
    {
        Recorder *recorder = static_cast<Recorder *>(userData);
        recorder->events.push_back({data->before, (int)data->change, (uint64)data->flags, data->element});
        return recorder->answer;
    }
};

// Structure announcements as they arrive at the structure's own callback.
struct StructureRecorder {
    static std::vector<std::pair<bool, int>> &Events()
    {
        static std::vector<std::pair<bool, int>> events;
        return events;
    }
    static RC Callback(HSTRUCTURE, bool before, STRUCTURE_CHANGE change)
    {
        Events().push_back({before, (int)change});
        return RC_SUCCESS;
    }
};

class GrammarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
        ASSERT_EQ(RC_SUCCESS, GrammarQueryRootNode(grammar, &root));
    }
    void TearDown() override
    {
        if (grammar) {
            EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        }
        for (HSTRING string : strings) StringDestroy(string);
    }

    // A string that lives as long as the test.
    HSTRING S(const char *text)
    {
        HSTRING string = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text));
        strings.push_back(string);
        return string;
    }

    void Listen() { ASSERT_EQ(RC_SUCCESS, GrammarAddChangeCallback(grammar, Recorder::Callback, &recorder)); }

    // A node of the grammar, held by the grammar only.
    HSTRUCTURE AddStructure(const char *name)
    {
        HSTRUCTURE structure = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureCreate(&structure, grammar, "Test", nullptr));
        if (name) {
            EXPECT_EQ(RC_SUCCESS, StructureSetName(structure, S(name)));
        }
        EXPECT_EQ(RC_SUCCESS, GrammarAddNode(grammar, structure));
        EXPECT_EQ(RC_SUCCESS, StructureDestroy(structure, nullptr));
        return structure;
    }

    // A structure nested in enclosing, held by enclosing's list only.
    HSTRUCTURE AddNested(HSTRUCTURE enclosing, const char *name)
    {
        int32 index = 0;
        EXPECT_EQ(RC_SUCCESS, StructureAppendNewElement(enclosing, ELEMENT_STRUCTURE, nullptr, name, &index));
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(enclosing, index, &element));
        HSTRUCTURE nested = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &nested));
        if (name) {
            EXPECT_EQ(RC_SUCCESS, StructureSetName(nested, S(name)));
        }
        return nested;
    }

    // An element appended to structure and held by its list only.
    STRUCTURE_ELEMENT *AddElement(HSTRUCTURE structure, STRUCTURE_ELEMENT_TYPE kind, const char *name, int64 length = 0,
                                  bool unused = false, LENGTH_UNIT unit = LENGTH_UNIT_BYTES)
    {
        STRUCTURE_ELEMENT *element = MakeElement(kind, name, length, unused, unit);
        EXPECT_EQ(RC_SUCCESS, StructureAppendElement(structure, element, nullptr));
        EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(element));
        return element;
    }

    // A new element with one reference of the caller's.
    STRUCTURE_ELEMENT *MakeElement(STRUCTURE_ELEMENT_TYPE kind, const char *name, int64 length = 0,
                                   bool unused = false, LENGTH_UNIT unit = LENGTH_UNIT_BYTES)
    {
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind, S(name), true));
        if (length) {
            EXPECT_EQ(RC_SUCCESS, StructureElementSetLength(element, length, nullptr, unit));
        }
        if (unused) {
            EXPECT_EQ(RC_SUCCESS, StructureElementSetUnused(element, true));
        }
        return element;
    }

    static std::string NameOf(STRUCTURE_ELEMENT *element)
    {
        HSTRING name = nullptr;
        if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name) return "";
        return StringGetUTF8String(name);
    }

    static std::string NameOf(HSTRUCTURE structure)
    {
        HSTRING name = nullptr;
        if (StructureQueryName(structure, &name) != RC_SUCCESS || !name) return "";
        return StringGetUTF8String(name);
    }

    // Names and lengths of the elements in list order, as "name:length" (bits get a trailing b; fillers a *).
    static std::vector<std::string> Layout(HSTRUCTURE structure)
    {
        std::vector<std::string> layout;
        int32 count = 0;
        StructureQueryElementCount(structure, &count);
        for (int32 i = 0; i < count; i++) {
            STRUCTURE_ELEMENT *element = nullptr;
            StructureQueryElementByIndex(structure, i, &element);
            int64 length = 0;
            LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
            StructureElementQueryLength(element, &length, nullptr, &unit);
            bool unused = false;
            StructureElementQueryUnused(element, &unused);
            layout.push_back(NameOf(element) + ":" + std::to_string(length) + (unit == LENGTH_UNIT_BITS ? "b" : "") +
                             (unused ? "*" : ""));
        }
        return layout;
    }

    HGRAMMAR grammar = nullptr;
    HSTRUCTURE root = nullptr;
    Recorder recorder;
    std::vector<HSTRING> strings;
};

}  // namespace grammartest

#endif
