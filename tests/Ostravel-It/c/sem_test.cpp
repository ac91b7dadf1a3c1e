#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "sem.h"

namespace {

TEST(Memory, ZeroSizeAllocatesNothing)
{
    EXPECT_EQ(nullptr, MemoryAlloc(0));
    EXPECT_EQ(nullptr, MemoryAllocZeroed(0));
    void *block = MemoryAllocZeroed(3);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(RC_SUCCESS, MemoryFreeCallback(block));
}

TEST(Semaphore, SecondWaitBlocksUntilSignalled)
{
    HSEMAPHORE semaphore = nullptr;
    ASSERT_EQ(RC_SUCCESS, SemaphoreCreate(&semaphore, 1));
    ASSERT_EQ(RC_SUCCESS, SemaphoreWait(semaphore, 1, 0));
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        SemaphoreWait(semaphore, 1, 0);
        passed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(passed);
    ASSERT_EQ(RC_SUCCESS, SemaphoreSignal(semaphore, 0));
    waiter.join();
    EXPECT_TRUE(passed);
    EXPECT_EQ(RC_SUCCESS, SemaphoreDestroy(semaphore));
}

TEST(LockObjects, ExcludeOtherThreadsAndNestOnTheirOwn)
{
    HMUTEX mutex = nullptr;
    ASSERT_EQ(RC_SUCCESS, MutexCreate(&mutex));
    EXPECT_EQ(RC_SUCCESS, MutexLock(mutex));
    EXPECT_EQ(RC_SUCCESS, MutexLock(mutex));  // the holder may take it again
    std::atomic<bool> passed{false};
    std::thread other([&] {
        MutexLock(mutex);
        passed = true;
        MutexUnlock(mutex);
    });
    EXPECT_EQ(RC_SUCCESS, MutexUnlock(mutex));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(passed);  // still held once
    EXPECT_EQ(RC_SUCCESS, MutexUnlock(mutex));
    other.join();
    EXPECT_TRUE(passed);
    EXPECT_EQ(RC_SUCCESS, MutexDestroy(mutex));
}

TEST(NullHandles, AreInvalidParameters)
{
    EXPECT_EQ(RC_INVALID_PARAMETER, SemaphoreCreate(nullptr, 1));
    EXPECT_EQ(RC_INVALID_PARAMETER, SemaphoreDestroy(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, SemaphoreWait(nullptr, 1, 0));
    EXPECT_EQ(RC_INVALID_PARAMETER, SemaphoreSignal(nullptr, 0));
    EXPECT_EQ(RC_INVALID_PARAMETER, MutexCreate(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, MutexLock(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, MutexUnlock(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, MutexDestroy(nullptr));
}

}  // namespace
