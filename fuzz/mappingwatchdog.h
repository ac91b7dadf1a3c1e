// A watchdog for the fuzz targets that map: it cancels a mapping that runs
// longer than MAPPING_TIME, as the program's stop does, and a mapping that
// has not returned STOP_TIME after that cancel is the fault.
#ifndef BYTELOUPE_FUZZ_MAPPINGWATCHDOG_H
#define BYTELOUPE_FUZZ_MAPPINGWATCHDOG_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "structuremapper.h"

namespace {

const std::chrono::seconds MAPPING_TIME(2);
const std::chrono::seconds STOP_TIME(20);

// Cancels the armed mapping at its deadline and aborts when it has not
// returned STOP_TIME later. Made once and never destroyed: its thread runs
// until the process ends.
class Watchdog
{
public:
    Watchdog() { std::thread([this] { Run(); }).detach(); }

    void Arm(MAPPING_RUNTIME_DATA *mapper)
    {
        std::lock_guard<std::mutex> hold(lock);
        armed = mapper;
        deadline = std::chrono::steady_clock::now() + MAPPING_TIME;
        round++;
        wake.notify_all();
    }

    // After this the watchdog no longer touches the mapper.
    void Disarm()
    {
        std::lock_guard<std::mutex> hold(lock);
        armed = nullptr;
        wake.notify_all();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;)
        {
            wake.wait(hold, [this] { return armed != nullptr; });
            const uint64_t watched = round;
            auto over = [this, watched] { return armed == nullptr || round != watched; };
            if (wake.wait_until(hold, deadline, over))
                continue;
            // Under the lock: the mapping's thread cannot destroy the mapper meanwhile.
            StructureMapperCancel(armed);
            if (wake.wait_until(hold, std::chrono::steady_clock::now() + STOP_TIME, over))
                continue;
            fprintf(stderr, "the mapping did not return %lld s after it was cancelled\n",
                    (long long)STOP_TIME.count());
            abort();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    MAPPING_RUNTIME_DATA *armed = nullptr;
    uint64_t round = 0;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace

#endif
