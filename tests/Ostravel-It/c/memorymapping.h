// Mappings of bytes in memory for the engine's tests, among them one that
// another thread cancels after a delay, or once the work has said that it
// runs, for work that only a cancel ends: the mapping must return once the
// cancel has come.
#ifndef BYTELOUPE_TESTS_MEMORYMAPPING_H
#define BYTELOUPE_TESTS_MEMORYMAPPING_H

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "bytearrayfixture.h"
#include "giomem.h"
#include "kogrammar.h"
#include "logrecorder.h"
#include "results.h"
#include "resultsexport.h"
#include "structuremapper.h"

// A mapping of bytes in memory with a grammar: the byte array, the results
// and the mapper, released with it.
struct MemoryMapping {
    HBYTEARRAY array = nullptr;
    HPARSINGRESULTS results = nullptr;
    MAPPING_RUNTIME_DATA *mapper = nullptr;

    MemoryMapping(HGRAMMAR grammar, const std::vector<uint8> &bytes, LogRecorder &log)
    {
        array = MakeArray(bytes);
        EXPECT_EQ(RC_SUCCESS, ResultsCreate(&results));
        EXPECT_EQ(RC_SUCCESS,
                  StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array, log.source));
    }
    ~MemoryMapping()
    {
        if (mapper) {
            EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
        }
        EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results));
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
    }
    MemoryMapping(const MemoryMapping &) = delete;
    MemoryMapping &operator=(const MemoryMapping &) = delete;
};

// The text export of what the grammar maps over the bytes, empty when no
// mapper could be made; failed, when given, tells whether the mapping failed.
inline std::string MappingText(HGRAMMAR grammar, const std::vector<uint8> &bytes, bool *failed = nullptr)
{
    LogRecorder log;
    MemoryMapping mapping(grammar, bytes, log);
    if (!mapping.mapper) return "";
    bool mappingFailed = false;
    EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapping.mapper, mapping.results, &mappingFailed, nullptr));
    if (failed) *failed = mappingFailed;
    HGIO gio = nullptr;
    EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
    EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_WRITE, nullptr));
    EXPECT_EQ(RC_SUCCESS, ResultsExportToFile(mapping.results, gio, EXPORT_RESULTS_FORMAT_TEXT));
    DYNAMIC_ARRAY *written = nullptr;
    EXPECT_EQ(RC_SUCCESS, GioQueryMemoryArray(gio, &written));
    std::string text = written && written->data ? std::string((const char *)written->data, written->count) : "";
    EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
    return text;
}

struct CancelledMapping {
    bool cancelSent = false;  // the mapping returned only after the cancel was sent
    bool canceled = false;    // the mapper took the cancel
};

// With a sign, the cancel waits first (a minute at most) for the file that
// the work makes as it begins.
inline CancelledMapping MapAndCancelAfter(HGRAMMAR grammar, const std::vector<uint8> &bytes, useconds_t delay,
                                          LogRecorder &log, const std::string &sign = std::string())
{
    CancelledMapping outcome;
    MemoryMapping mapping(grammar, bytes, log);
    MAPPING_RUNTIME_DATA *mapper = mapping.mapper;
    if (!mapper) return outcome;
    std::atomic<bool> sent{false};
    std::thread canceler([mapper, delay, &sent, sign] {
        const auto start = std::chrono::steady_clock::now();
        while (!sign.empty() && access(sign.c_str(), F_OK) != 0 &&
               std::chrono::steady_clock::now() - start < std::chrono::minutes(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        usleep(delay);
        sent = true;
        EXPECT_EQ(RC_SUCCESS, StructureMapperCancel(mapper));
    });
    bool failed = false;
    StructureMapperProcessFile(mapper, mapping.results, &failed, nullptr);
    outcome.cancelSent = sent;
    canceler.join();
    EXPECT_EQ(RC_SUCCESS, StructureMapperQueryCanceled(mapper, &outcome.canceled));
    return outcome;
}

#endif
