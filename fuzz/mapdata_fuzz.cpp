// Maps arbitrary bytes with fixed grammars: one of chunks (lengths from
// elements, "prev." lengths, repeat counts from the data, variable order,
// masks and an unlimited repetition) and the image, archive and record
// grammars of the tests and benchmarks. Any input must end with a code in
// bounded time and leave nothing behind.
//
//   cmake -S . -B build-fuzz -DBYTELOUPE_FUZZ=ON -DBYTELOUPE_ENGINE_ONLY=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target mapdata_fuzz
//   mkdir -p corpus-data && cp fuzz/seeds/mapdata/* corpus-data/
//   build-fuzz/mapdata_fuzz corpus-data -max_len=4096 -timeout=30 -max_total_time=600
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "log.h"
#include "results.h"
#include "structurereader.h"
#include "structuremapper.h"
#include "quiettrace.h"

namespace {

const char GRAMMAR[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Chunks" start="file">
        <structure name="file" endian="big">
            <number name="count" id="1" type="integer" length="1"/>
            <structure name="entry" repeatmax="unlimited" repeat="id:1">
                <number name="tag" type="integer" length="1"/>
            </structure>
            <number name="headerlength" type="integer" length="1"/>
            <structure name="header" length="prev.headerlength">
                <number name="flags" type="integer" length="2"/>
            </structure>
            <structure name="chunk" length="size + 2" repeatmax="unlimited">
                <number name="size" type="integer" length="1"/>
                <number name="kind" type="integer" length="1">
                    <fixedvalue name="data" value="1"/>
                    <fixedvalue name="text" value="2"/>
                </number>
                <binary name="payload" length="size"/>
            </structure>
            <structure name="tags" order="variable" repeatmax="unlimited">
                <number name="a" type="integer" length="1" mustmatch="yes">
                    <fixedvalue name="a" value="65"/>
                </number>
                <string name="s" type="zero-terminated"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";

// Grammar files of the source tree, mapped besides the one above.
const char *const GRAMMAR_FILES[] = {
    "tests/data/grammars/bmp.grammar", "tests/data/grammars/gif.grammar",   "tests/data/grammars/png.grammar",
    "tests/data/grammars/zip.grammar", "bench/data/records.grammar",        "bench/data/masked-records.grammar",
};

struct Fixture {
    HGRAMMARMGR manager = nullptr;
    std::vector<HGRAMMAR> grammars;
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    Fixture()
    {
        GrammarManagerCreate(&manager);
        Add(GRAMMAR);
        for (const char *name : GRAMMAR_FILES) {
            std::ifstream file(std::string(BYTELOUPE_SOURCE_DIR "/") + name, std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            if (!file.is_open()) __builtin_trap();
            Add(text.str());
        }
        LogCreate(&log);
        LogSetSeverityMask(log, LOG_SEVERITY_MASK_ALL);
        LogSrcCreate(&source);
        LogAttachSrc(log, source);
    }

    void Add(const std::string &text)
    {
        HGRAMMAR grammar = nullptr;
        GrammarCreate(&grammar, manager, 0, "Fuzz");
        HGIO input = nullptr;
        GioCreateMemory(&input);
        GioAppendMemoryData(input, text.data(), text.size());
        GioOpen(input, GIO_OPEN_READ, nullptr);
        char version[GRAMMAR_VERSION_BUFFER_SIZE];
        if (GrammarReadFromGio(grammar, version, input, nullptr) != RC_SUCCESS) __builtin_trap();
        GioDestroy(input);
        grammars.push_back(grammar);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StartQuietTrace();
    static Fixture fixture;
    HBYTEARRAY array = nullptr;
    HBYTESTORAGE storage = nullptr;
    ByteArrayCreate(&array);
    if (size) {
        ByteStorageCreateFromMemory(&storage, data, size, false);
        ByteArrayAppend(array, storage);
        ByteStorageDestroy(storage);
    }
    for (HGRAMMAR grammar : fixture.grammars) {
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        HPARSINGRESULTS results = nullptr;
        if (StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array, fixture.source) ==
                RC_SUCCESS &&
            ResultsCreate(&results) == RC_SUCCESS) {
            bool failed = false;
            StructureMapperProcessFile(mapper, results, &failed, nullptr);
        }
        if (results) ResultsDestroy(results);
        if (mapper) StructureMapperDestroy(mapper);
    }
    ByteArrayDestroy(array);
    return 0;
}
