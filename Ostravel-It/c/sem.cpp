#include "sem.h"

#include <semaphore.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <new>

static const char TRACE_MODULE[] = "Ostravel-It/c/sem";

void *MemoryAlloc(size_t size) { return size ? malloc(size) : nullptr; }

void *MemoryAllocZeroed(size_t size) { return size ? calloc(1, size) : nullptr; }

void *MemoryRealloc(void *block, size_t size) { return realloc(block, size); }

void MemoryFree(void *block) { free(block); }

RC MemoryFreeCallback(void *block)
{
    free(block);
    return RC_SUCCESS;
}

struct _SEMAPHORE {
    sem_t semaphore;
};

RC SemaphoreCreate(HSEMAPHORE *semaphore, uint32 initialValue)
{
    if (!semaphore) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSEMAPHORE created = (HSEMAPHORE)MemoryAllocZeroed(sizeof(_SEMAPHORE));
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    if (sem_init(&created->semaphore, 0, initialValue) != 0) {
        MemoryFree(created);
        REPORT_RC(RC_CREATE_SEMAPHORE);
        return RC_CREATE_SEMAPHORE;
    }
    *semaphore = created;
    return RC_SUCCESS;
}

RC SemaphoreDestroy(HSEMAPHORE semaphore)
{
    if (!semaphore) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (sem_destroy(&semaphore->semaphore) != 0) {
        REPORT_RC(RC_DESTROY_SEMAPHORE);
        return RC_DESTROY_SEMAPHORE;
    }
    MemoryFree(semaphore);
    return RC_SUCCESS;
}

RC SemaphoreWait(HSEMAPHORE semaphore, int32, int32)
{
    if (!semaphore) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (sem_wait(&semaphore->semaphore) != 0) {
        REPORT_RC(RC_WAIT_SEMAPHORE);
        return RC_WAIT_SEMAPHORE;
    }
    return RC_SUCCESS;
}

RC SemaphoreSignal(HSEMAPHORE semaphore, int32)
{
    if (!semaphore) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (sem_post(&semaphore->semaphore) != 0) {
        REPORT_RC(RC_SIGNAL_SEMAPHORE);
        return RC_SIGNAL_SEMAPHORE;
    }
    return RC_SUCCESS;
}

// A real recursive mutex: strings, elements and structures are reached from
// the GUI thread and the mapping thread at once.
struct _MUTEX {
    std::recursive_timed_mutex mutex;
};

RC MutexCreate(HMUTEX *mutex)
{
    if (!mutex) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HMUTEX created = new (std::nothrow) _MUTEX;
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    *mutex = created;
    return RC_SUCCESS;
}

RC MutexLock(HMUTEX mutex)
{
    if (!mutex) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    mutex->mutex.lock();
    return RC_SUCCESS;
}

RC MutexLockWithin(HMUTEX mutex, uint32 milliseconds, bool *locked)
{
    if (!mutex || !locked) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *locked = mutex->mutex.try_lock_for(std::chrono::milliseconds(milliseconds));
    return RC_SUCCESS;
}

RC MutexUnlock(HMUTEX mutex)
{
    if (!mutex) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    mutex->mutex.unlock();
    return RC_SUCCESS;
}

RC MutexDestroy(HMUTEX mutex)
{
    if (!mutex) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    delete mutex;
    return RC_SUCCESS;
}
