// Maps bytes in memory with a grammar while another thread cancels the
// mapping after a delay, for tests of work that only a cancel ends: the
// mapping must return once the cancel has come.
#ifndef BYTELOUPE_TESTS_CANCELLEDMAPPING_H
#define BYTELOUPE_TESTS_CANCELLEDMAPPING_H

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "kogrammar.h"
#include "logrecorder.h"
#include "results.h"
#include "structuremapper.h"

struct CancelledMapping {
    bool cancelSent = false;  // the mapping returned only after the cancel was sent
    bool canceled = false;    // the mapper took the cancel
};

inline CancelledMapping MapAndCancelAfter(HGRAMMAR grammar, const std::vector<uint8> &bytes, useconds_t delay,
                                          LogRecorder &log)
{
    CancelledMapping outcome;
    HBYTEARRAY array = nullptr;
    HBYTESTORAGE storage = nullptr;
    HPARSINGRESULTS results = nullptr;
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    EXPECT_EQ(RC_SUCCESS, ByteStorageCreateFromMemory(&storage, bytes.data(), bytes.size(), false));
    EXPECT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
    EXPECT_EQ(RC_SUCCESS, ByteStorageDestroy(storage));
    EXPECT_EQ(RC_SUCCESS, ResultsCreate(&results));
    EXPECT_EQ(RC_SUCCESS,
              StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array, log.source));
    if (mapper) {
        std::atomic<bool> sent{false};
        std::thread canceler([mapper, delay, &sent] {
            usleep(delay);
            sent = true;
            EXPECT_EQ(RC_SUCCESS, StructureMapperCancel(mapper));
        });
        bool failed = false;
        StructureMapperProcessFile(mapper, results, &failed, nullptr);
        outcome.cancelSent = sent;
        canceler.join();
        EXPECT_EQ(RC_SUCCESS, StructureMapperQueryCanceled(mapper, &outcome.canceled));
        EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
    }
    EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results));
    EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
    return outcome;
}

#endif
