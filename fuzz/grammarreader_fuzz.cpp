// Reads arbitrary bytes as a grammar file, validated against the built-in
// schema, and writes the grammar back when the read succeeds. Any input must
// give a code and leave nothing behind: no crash, no leak, no hang.
//
//   cmake -S . -B build-fuzz -DBYTELOUPE_FUZZ=ON -DBYTELOUPE_ENGINE_ONLY=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target grammarreader_fuzz
//   mkdir -p corpus && cp tests/data/grammars/*.grammar corpus/
//   build-fuzz/grammarreader_fuzz corpus -max_total_time=300
#include <stddef.h>
#include <stdint.h>

#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HGRAMMARMGR manager = Manager();
    HGRAMMAR grammar = nullptr;
    if (GrammarCreate(&grammar, manager, 0, "Fuzz") != RC_SUCCESS) return 0;
    HGIO input = nullptr;
    if (GioCreateMemory(&input) == RC_SUCCESS && GioAppendMemoryData(input, data, size) == RC_SUCCESS &&
        GioOpen(input, GIO_OPEN_READ, nullptr) == RC_SUCCESS) {
        char version[GRAMMAR_VERSION_BUFFER_SIZE];
        if (GrammarReadFromGio(grammar, version, input, nullptr) == RC_SUCCESS) {
            HGIO output = nullptr;
            if (GioCreateMemory(&output) == RC_SUCCESS && GioOpen(output, GIO_OPEN_WRITE, nullptr) == RC_SUCCESS)
                GrammarWriteToGio(grammar, version, output, true, false);
            GioDestroy(output);
        }
    }
    GioDestroy(input);
    GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
    GrammarDestroy(grammar, nullptr);
    return 0;
}
