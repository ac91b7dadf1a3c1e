// Memory wrappers, counting semaphores and lock objects.
#ifndef OSTRAVEL_SEM_H
#define OSTRAVEL_SEM_H

#include "kortypes.h"
#include "rc.h"

// All engine memory goes through these. A size of 0 never allocates.
void *MemoryAlloc(size_t size);
void *MemoryAllocZeroed(size_t size);
void *MemoryRealloc(void *block, size_t size);
void MemoryFree(void *block);
// Ready-made destroy callback for keys or values that are plain memory blocks.
RC MemoryFreeCallback(void *block);

// A process-private counting semaphore: the engine's real exclusion primitive.
typedef struct _SEMAPHORE *HSEMAPHORE;

RC SemaphoreCreate(HSEMAPHORE *semaphore, uint32 initialValue);
RC SemaphoreDestroy(HSEMAPHORE semaphore);
// Blocks until the count is above 0, then decrements it. The last two
// arguments are not used (callers pass 1 and 0).
RC SemaphoreWait(HSEMAPHORE semaphore, int32 unused1, int32 unused2);
// Increments the count, waking one waiter. The argument is not used.
RC SemaphoreSignal(HSEMAPHORE semaphore, int32 unused);

// A recursive lock object: the thread that holds it may take it again and
// must unlock as often as it locked.
typedef struct _MUTEX *HMUTEX;

RC MutexCreate(HMUTEX *mutex);
RC MutexLock(HMUTEX mutex);
// Waits at most the given time for the lock; *locked tells whether it was taken.
RC MutexLockWithin(HMUTEX mutex, uint32 milliseconds, bool *locked);
RC MutexUnlock(HMUTEX mutex);
RC MutexDestroy(HMUTEX mutex);

#endif
