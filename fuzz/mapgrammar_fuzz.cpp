// Maps fixed data with arbitrary grammar files: whatever structures, lengths,
// repeats, offsets and expressions the input describes, the mapping must end
// with a code in bounded memory and leave nothing behind. A grammar may loop
// for as long as its data lets it (a "for" whose bounds come from the data),
// as a user's grammar may: a watchdog cancels every mapping that runs longer
// than MAPPING_TIME, as the program's stop does, and a mapping that has not
// returned STOP_TIME after that cancel is the fault.
//
//   cmake -S . -B build-fuzz -DBYTELOUPE_FUZZ=ON -DBYTELOUPE_ENGINE_ONLY=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target mapgrammar_fuzz
//   mkdir -p corpus-map && cp tests/data/grammars/*.grammar bench/data/*.grammar corpus-map/
//   build-fuzz/mapgrammar_fuzz corpus-map -timeout=60 -max_total_time=600
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "log.h"
#include "results.h"
#include "structurereader.h"
#include "structuremapper.h"

#include "mappingwatchdog.h"
#include "quiettrace.h"

namespace {

struct Fixture {
    HGRAMMARMGR manager = nullptr;
    HBYTEARRAY array = nullptr;
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    Fixture()
    {
        GrammarManagerCreate(&manager);
        // 4 KiB of varied bytes: small numbers, text, zeros and a PNG-like start.
        std::vector<uint8> bytes(4096);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8)((i * 37) ^ (i >> 3));
        const uint8 png[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
        for (size_t i = 0; i < sizeof png; i++) bytes[i] = png[i];
        for (size_t i = 64; i < 128; i++) bytes[i] = 0;
        HBYTESTORAGE storage = nullptr;
        ByteArrayCreate(&array);
        ByteStorageCreateFromMemory(&storage, bytes.data(), bytes.size(), false);
        ByteArrayAppend(array, storage);
        ByteStorageDestroy(storage);
        LogCreate(&log);
        LogSetSeverityMask(log, LOG_SEVERITY_MASK_ALL);
        LogSrcCreate(&source);
        LogAttachSrc(log, source);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StartQuietTrace();
    static Fixture fixture;
    static Watchdog *watchdog = new Watchdog;
    HGRAMMAR grammar = nullptr;
    if (GrammarCreate(&grammar, fixture.manager, 0, "Fuzz") != RC_SUCCESS) return 0;
    HGIO input = nullptr;
    if (GioCreateMemory(&input) == RC_SUCCESS && GioAppendMemoryData(input, data, size) == RC_SUCCESS &&
        GioOpen(input, GIO_OPEN_READ, nullptr) == RC_SUCCESS) {
        char version[GRAMMAR_VERSION_BUFFER_SIZE];
        if (GrammarReadFromGio(grammar, version, input, nullptr) == RC_SUCCESS) {
            MAPPING_RUNTIME_DATA *mapper = nullptr;
            HPARSINGRESULTS results = nullptr;
            if (StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, fixture.array,
                                      fixture.source) == RC_SUCCESS &&
                ResultsCreate(&results) == RC_SUCCESS) {
                bool failed = false;
                watchdog->Arm(mapper);
                StructureMapperProcessFile(mapper, results, &failed, nullptr);
                watchdog->Disarm();
            }
            if (results) ResultsDestroy(results);
            if (mapper) StructureMapperDestroy(mapper);
        }
    }
    GioDestroy(input);
    GrammarManagerUnregisterGrammar(fixture.manager, nullptr, grammar);
    GrammarDestroy(grammar, nullptr);
    return 0;
}
