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
    // Checks that the waiter does not pass within a while (it may not).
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
    // Checks that the other thread does not get it within a while (it may not).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(passed);  // still held once
    EXPECT_EQ(RC_SUCCESS, MutexUnlock(mutex));
    other.join();
    EXPECT_TRUE(passed);
    EXPECT_EQ(RC_SUCCESS, MutexDestroy(mutex));
}

// Waits at most a minute for the flag, for the thread that sets it.
static bool WaitFor(const std::atomic<bool> &flag)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!flag && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag;
}

TEST(LockObjects, TimedLockGivesUpOnAnotherHolderAndNestsForItsOwn)
{
    HMUTEX mutex = nullptr;
    ASSERT_EQ(RC_SUCCESS, MutexCreate(&mutex));
    ASSERT_EQ(RC_SUCCESS, MutexLock(mutex));
    bool locked = false;
    EXPECT_EQ(RC_SUCCESS, MutexLockWithin(mutex, 0, &locked));
    EXPECT_TRUE(locked);  // the holder nests at once
    std::thread([&] {
        auto start = std::chrono::steady_clock::now();
        bool otherLocked = true;
        EXPECT_EQ(RC_SUCCESS, MutexLockWithin(mutex, 50, &otherLocked));
        EXPECT_FALSE(otherLocked);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    }).join();
    EXPECT_EQ(RC_SUCCESS, MutexUnlock(mutex));
    std::thread([&] {
        bool otherLocked = true;
        EXPECT_EQ(RC_SUCCESS, MutexLockWithin(mutex, 0, &otherLocked));
        EXPECT_FALSE(otherLocked);  // still held once
    }).join();

    // A waiter within a long time gets the lock when it is released.
    std::atomic<bool> waiting{false}, got{false};
    std::thread waiter([&] {
        waiting = true;
        bool otherLocked = false;
        EXPECT_EQ(RC_SUCCESS, MutexLockWithin(mutex, 60000, &otherLocked));
        got = otherLocked;
        if (otherLocked) {
            EXPECT_EQ(RC_SUCCESS, MutexUnlock(mutex));
        }
    });
    ASSERT_TRUE(WaitFor(waiting));
    EXPECT_FALSE(got);
    EXPECT_EQ(RC_SUCCESS, MutexUnlock(mutex));
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(RC_SUCCESS, MutexDestroy(mutex));
}

// A thread that waits without a bound is woken by the release, also when a
// thread that waited within a time gave up before it.
TEST(LockObjects, ReleaseWakesAWaiterAfterATimedOneGaveUp)
{
    HMUTEX mutex = nullptr;
    ASSERT_EQ(RC_SUCCESS, MutexCreate(&mutex));
    ASSERT_EQ(RC_SUCCESS, MutexLock(mutex));
    std::thread([&] {
        bool locked = true;
        EXPECT_EQ(RC_SUCCESS, MutexLockWithin(mutex, 20, &locked));
        EXPECT_FALSE(locked);
    }).join();
    std::atomic<bool> waiting{false}, got{false};
    std::thread waiter([&] {
        waiting = true;
        EXPECT_EQ(RC_SUCCESS, MutexLock(mutex));
        got = true;
        EXPECT_EQ(RC_SUCCESS, MutexUnlock(mutex));
    });
    ASSERT_TRUE(WaitFor(waiting));
    EXPECT_EQ(RC_SUCCESS, MutexUnlock(mutex));
    const bool woken = WaitFor(got);
    EXPECT_TRUE(woken) << "the waiter was not woken";
    if (!woken) {
        waiter.detach();  // left blocked: the test has failed
        return;
    }
    waiter.join();
    // Nobody holds it now.
    bool locked = false;
    EXPECT_EQ(RC_SUCCESS, MutexLockWithin(mutex, 0, &locked));
    EXPECT_TRUE(locked);
    EXPECT_EQ(RC_SUCCESS, MutexUnlock(mutex));
    EXPECT_EQ(RC_SUCCESS, MutexDestroy(mutex));
}

TEST(LockObjects, OnlyTheHolderUnlocks)
{
    HMUTEX mutex = nullptr;
    ASSERT_EQ(RC_SUCCESS, MutexCreate(&mutex));
    EXPECT_EQ(RC_INVALID_PARAMETER, MutexUnlock(mutex));  // not held
    ASSERT_EQ(RC_SUCCESS, MutexLock(mutex));
    std::thread([&] {
        EXPECT_EQ(RC_INVALID_PARAMETER, MutexUnlock(mutex));
        bool locked = true;
        EXPECT_EQ(RC_SUCCESS, MutexLockWithin(mutex, 0, &locked));
        EXPECT_FALSE(locked);  // the refused unlock left it held
    }).join();
    EXPECT_EQ(RC_SUCCESS, MutexUnlock(mutex));
    EXPECT_EQ(RC_SUCCESS, MutexDestroy(mutex));
}

// Under the thread sanitizer: a lock taken within a time orders what its
// holders write, as one taken without a bound does.
TEST(LockObjects, TimedLockHandsDataBetweenThreads)
{
    HMUTEX mutex = nullptr;
    ASSERT_EQ(RC_SUCCESS, MutexCreate(&mutex));
    int64_t total = 0;  // plain on purpose: only the lock orders it
    auto add = [&] {
        for (int i = 0; i < 2000; i++) {
            bool locked = false;
            while (!locked) MutexLockWithin(mutex, 1, &locked);
            total++;
            MutexUnlock(mutex);
        }
    };
    std::thread first(add), second(add);
    first.join();
    second.join();
    EXPECT_EQ(4000, total);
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
    bool locked = false;
    EXPECT_EQ(RC_INVALID_PARAMETER, MutexLockWithin(nullptr, 0, &locked));
    EXPECT_EQ(RC_INVALID_PARAMETER, MutexUnlock(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, MutexDestroy(nullptr));
}

}  // namespace
