// Reads arbitrary bytes as a grammar file, validated against the built-in
// schema, and checks the round trip of what it reads: a grammar that was read
// is written, and what was written reads again and is written the same way
// (up to the numbering of ids: every read gives the grammar's structures and
// elements new unique ids, so ids are compared by order of first use). What
// the input holds beyond the grammar, or holds in other words, is not
// compared: the first writing is the reference. What was read also answers
// the query of links to each top-level structure and element. Any input must
// give a code and leave nothing behind: no crash, no leak, no hang.
//
//   cmake -S . -B build-fuzz -DBYTELOUPE_FUZZ=ON -DBYTELOUPE_ENGINE_ONLY=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target grammarreader_fuzz
//   mkdir -p corpus && cp tests/data/grammars/*.grammar corpus/
//   build-fuzz/grammarreader_fuzz corpus -timeout=30 -max_total_time=600
//
// GRAMMAR_FUZZ_SHOW=1 prints the writings that differ.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "giomem.h"
#include "grammarids.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "structure.h"
#include "structurereader.h"
#include "structurewriter.h"

namespace {

// One manager for the run, so the schema is compiled once.
HGRAMMARMGR Manager()
{
    static HGRAMMARMGR manager = [] {
        HGRAMMARMGR made = nullptr;
        GrammarManagerCreate(&made);
        return made;
    }();
    return manager;
}

enum class Pass
{
    Written,
    Unread,    // the bytes are no grammar
    Unwritten  // read, but the writer failed
};

// Asks for the links to every top-level structure and to each of its
// elements: any grammar read gives an answer, and every link has a referrer.
void QueryReferrers(HGRAMMAR grammar)
{
    HSTRUCTURE root = nullptr;
    int32 count = 0;
    if (GrammarQueryRootNode(grammar, &root) != RC_SUCCESS || StructureQueryElementCount(root, &count) != RC_SUCCESS)
        abort();
    auto query = [grammar](STRUCTURE_ELEMENT *target) {
        DYNAMIC_ARRAY found;
        if (GrammarQueryReferrers(grammar, target, &found) != RC_SUCCESS)
            abort();
        for (uint64 i = 0; i < found.count; i++)
            if (!((GRAMMAR_REFERRER *)found.data)[i].from)
                abort();
        DynamicArrayRelease(&found);
    };
    for (int32 i = 0; i < count; i++)
    {
        STRUCTURE_ELEMENT *node = nullptr;
        HSTRUCTURE structure = nullptr;
        int32 elements = 0;
        if (StructureQueryElementByIndex(root, i, &node) != RC_SUCCESS ||
            StructureElementStructureQueryStructure(node, &structure) != RC_SUCCESS ||
            StructureQueryElementCount(structure, &elements) != RC_SUCCESS)
            abort();
        query(node);
        for (int32 j = 0; j < elements; j++)
        {
            STRUCTURE_ELEMENT *element = nullptr;
            if (StructureQueryElementByIndex(structure, j, &element) != RC_SUCCESS)
                abort();
            query(element);
        }
    }
}

// Reads bytes as a grammar and, when that succeeds, writes it into *written.
Pass ReadAndWrite(const void *bytes, size_t size, std::string *written)
{
    HGRAMMARMGR manager = Manager();
    HGRAMMAR grammar = nullptr;
    if (GrammarCreate(&grammar, manager, 0, "Fuzz") != RC_SUCCESS)
        abort();
    Pass pass = Pass::Unread;
    HGIO input = nullptr;
    if (GioCreateMemory(&input) != RC_SUCCESS || GioAppendMemoryData(input, bytes, size) != RC_SUCCESS ||
        GioOpen(input, GIO_OPEN_READ, nullptr) != RC_SUCCESS)
        abort();
    char version[GRAMMAR_VERSION_BUFFER_SIZE];
    if (GrammarReadFromGio(grammar, version, input, nullptr) == RC_SUCCESS)
    {
        QueryReferrers(grammar);
        pass = Pass::Unwritten;
        HGIO output = nullptr;
        if (GioCreateMemory(&output) != RC_SUCCESS || GioOpen(output, GIO_OPEN_WRITE, nullptr) != RC_SUCCESS)
            abort();
        DYNAMIC_ARRAY *array = nullptr;
        if (GrammarWriteToGio(grammar, version, output, true, false) == RC_SUCCESS &&
            GioQueryMemoryArray(output, &array) == RC_SUCCESS)
        {
            written->assign((const char *)array->data, array->data ? array->count : 0);
            pass = Pass::Written;
        }
        GioDestroy(output);
    }
    GioDestroy(input);
    GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
    GrammarDestroy(grammar, nullptr);
    return pass;
}

[[noreturn]] void Fail(const char *what, const std::string &before, const std::string &after)
{
    fprintf(stderr, "round trip: %s\n", what);
    if (getenv("GRAMMAR_FUZZ_SHOW") != nullptr)
        fprintf(stderr, "--- before\n%s\n--- after\n%s\n", before.c_str(), after.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string first, second;
    const Pass pass = ReadAndWrite(data, size, &first);
    if (pass == Pass::Unread)
        return 0;
    if (pass == Pass::Unwritten)
        Fail("a grammar that was read cannot be written", std::string((const char *)data, size), "");
    if (ReadAndWrite(first.data(), first.size(), &second) != Pass::Written)
        Fail("what was written cannot be read and written again", first, "");
    if (RenumberGrammarIds(first) != RenumberGrammarIds(second))
        Fail("a grammar is written differently once read back", first, second);
    return 0;
}
