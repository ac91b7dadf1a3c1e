// One thread maps a grammar again and again while another reads and releases
// the previous results lists of the same grammar, as the file window does with
// its mapping thread. Both threads take and drop references on the grammar's
// elements, structures, names and on the grammar itself; the test fails under
// the sanitizers (and, less surely, by a crash or a count gone wrong in a plain
// build) when those counts are not kept across threads.
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "bytearrayfixture.h"
#include "element.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "results.h"
#include "structure.h"
#include "structuremapper.h"

namespace {

const char grammarText[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Records" start="Records file">
        <structure name="Records file" endian="little">
            <structure name="Record" repeatmax="unlimited">
                <number name="a" type="integer" length="2"/>
                <string name="tag" type="fixed-length" length="2"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";

const int kRecords = 300;
const int kLists = 40;

// Lists handed from the mapping thread to the reading one, at most one waiting.
class Handover {
public:
    void put(HPARSINGRESULTS list)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !waiting; });
        waiting = list;
        changed.notify_all();
    }
    HPARSINGRESULTS take()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting != nullptr; });
        HPARSINGRESULTS list = waiting;
        waiting = nullptr;
        changed.notify_all();
        return list;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    HPARSINGRESULTS waiting = nullptr;
};

// A grammar read from text through the grammar manager, as a window reads
// an installed grammar; null when it does not read.
HGRAMMAR ReadGrammar(HGRAMMARMGR manager, const char *text)
{
    const char *tmp = getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/threads_test_" +
                             std::to_string(getpid()) + ".grammar";
    std::ofstream(path) << text;
    HGRAMMAR grammar = nullptr;
    HSTRING name = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, path.c_str()));
    char version[32] = "";
    EXPECT_EQ(RC_SUCCESS, GrammarManagerReadFile(manager, version, name, nullptr, &grammar));
    StringDestroy(name);
    unlink(path.c_str());
    return grammar;
}

// The bytes of kRecords records.
std::vector<uint8> RecordBytes()
{
    std::vector<uint8> content(4 * kRecords);
    for (size_t i = 0; i < content.size(); i++) content[i] = (uint8)('A' + i % 26);
    return content;
}

HPARSINGRESULTS Map(HGRAMMAR shared, HBYTEARRAY bytes)
{
    HGRAMMAR grammar = nullptr;
    HPARSINGRESULTS list = nullptr;
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    bool failed = true;
    EXPECT_EQ(RC_SUCCESS, GrammarCreateReference(&grammar, shared, "mapping", nullptr));
    EXPECT_EQ(RC_SUCCESS, ResultsCreate(&list));
    EXPECT_EQ(RC_SUCCESS, ResultsSetByteArray(list, bytes));
    EXPECT_EQ(RC_SUCCESS, StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, bytes, nullptr));
    EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapper, list, &failed, nullptr));
    EXPECT_FALSE(failed);
    EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    return list;
}

// What the window does with a list: walks it, holds and drops references on
// the elements and structures it shows, reads names, then lets the list go.
int ReadAndRelease(HGRAMMAR shared, HPARSINGRESULTS list)
{
    HGRAMMAR grammar = nullptr;
    EXPECT_EQ(RC_SUCCESS, GrammarCreateReference(&grammar, shared, "window", nullptr));
    int32 count = 0;
    EXPECT_EQ(RC_SUCCESS, ResultsQueryResultCount(list, &count));
    int elements = 0;
    for (int32 index = 0; index < count; index++) {
        HPARSINGRESULT result = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsQueryResultByIndex(list, index, &result));
        HPARSINGRESULT held = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultCreateReference(&held, result));
        HSTRING name = nullptr;
        if (ResultQueryName(result, &name) == RC_SUCCESS && name) {
            HSTRING copy = nullptr;
            EXPECT_EQ(RC_SUCCESS, StringCreateReference(&copy, name));
            EXPECT_NE(nullptr, StringGetUTF8String(copy));
            EXPECT_EQ(RC_SUCCESS, StringDestroy(copy));
        }
        STRUCTURE_ELEMENT *element = nullptr;
        HSTRUCTURE structure = nullptr;
        if (ResultQueryStructureElement(result, &element, nullptr, nullptr) == RC_SUCCESS && element) {
            STRUCTURE_ELEMENT *reference = nullptr;
            EXPECT_EQ(RC_SUCCESS, StructureElementCreateReference(&reference, element));
            EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(reference));
            elements++;
        } else if (ResultQueryStructure(result, &structure, nullptr) == RC_SUCCESS && structure) {
            HSTRUCTURE reference = nullptr;
            EXPECT_EQ(RC_SUCCESS, StructureCreateReference(&reference, structure, "window", nullptr));
            EXPECT_EQ(RC_SUCCESS, StructureDestroy(reference, nullptr));
        }
        EXPECT_EQ(RC_SUCCESS, ResultDestroy(held));
    }
    EXPECT_EQ(RC_SUCCESS, ResultsDestroy(list));
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    return elements;
}

TEST(EngineThreads, ListsOfOneGrammarAreMappedAndReleasedOnTwoThreads)
{
    HGRAMMARMGR manager = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
    HGRAMMAR grammar = ReadGrammar(manager, grammarText);
    ASSERT_NE(nullptr, grammar);
    HBYTEARRAY bytes = MakeArray(RecordBytes());

    Handover handover;
    std::thread mapping([&] {
        for (int i = 0; i < kLists; i++) handover.put(Map(grammar, bytes));
    });
    std::vector<int> elements;
    for (int i = 0; i < kLists; i++) elements.push_back(ReadAndRelease(grammar, handover.take()));
    mapping.join();

    for (int found : elements) EXPECT_EQ(2 * kRecords, found);
    // The grammar is whole afterwards: a last mapping on this thread finds the same.
    EXPECT_EQ(2 * kRecords, ReadAndRelease(grammar, Map(grammar, bytes)));

    ByteArrayDestroy(bytes);
    GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
}

// A number with more fixed values than the mapper walks: after some walks
// each mapping makes its own lookup of them, which holds references on the
// grammar's values. Two windows map one grammar on their own threads; the
// number must match, so a lookup gone wrong cuts the records short.
TEST(EngineThreads, FixedValueLookupsOfOneGrammarAreMadeOnTwoThreads)
{
    // Each record's number is two letters in a row, little-endian.
    std::string fixedValues;
    for (int letter = 'A'; letter <= 'Z'; letter++) {
        const int next = letter == 'Z' ? 'A' : letter + 1;
        fixedValues += "<fixedvalue name=\"" + std::string(1, (char)letter) + "\" value=\"" +
                       std::to_string(letter + 256 * next) + "\"/>";
    }
    std::string text = grammarText;
    const std::string plain = "<number name=\"a\" type=\"integer\" length=\"2\"/>";
    text.replace(text.find(plain), plain.size(),
                 "<number name=\"a\" type=\"integer\" length=\"2\" mustmatch=\"yes\">" + fixedValues +
                     "</number>");
    HGRAMMARMGR manager = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
    HGRAMMAR grammar = ReadGrammar(manager, text.c_str());
    ASSERT_NE(nullptr, grammar);
    HBYTEARRAY bytes = MakeArray(RecordBytes());

    auto mapMany = [&](std::vector<int> *found) {
        for (int i = 0; i < kLists / 4; i++) found->push_back(ReadAndRelease(grammar, Map(grammar, bytes)));
    };
    std::vector<int> found[2];
    std::thread other(mapMany, &found[0]);
    mapMany(&found[1]);
    other.join();
    for (const std::vector<int> &side : found)
        for (int elements : side) EXPECT_EQ(2 * kRecords, elements);

    ByteArrayDestroy(bytes);
    GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
}

}  // namespace
