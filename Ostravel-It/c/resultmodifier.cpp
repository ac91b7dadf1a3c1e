/*
 * Wraps instance data in a holder shared through an atomic count and forwards calls to the
 * callback table given at creation. The create entry runs before a handle is handed out.
 * Dispatching takes no reference, so a caller must hold one throughout the call.
 */
#include "resultmodifier.h"

#include <atomic>

#include "sem.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/resultmodifier";

struct _RESULTMODIFIER {
    std::atomic<int32> referenceCount;  // shared across threads
    void *instance;
    const RESULTMODIFIER_FUNCTIONS *functions;  // not owned
};

RC ResultModifierCreate(HRESULTMODIFIER *out, const RESULTMODIFIER_FUNCTIONS *functions, void *parameter)
{
    if (!out || !functions || !functions->create) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    HRESULTMODIFIER modifier = (HRESULTMODIFIER)MemoryAllocZeroed(sizeof(_RESULTMODIFIER));
    if (!modifier) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    modifier->referenceCount = 1;
    modifier->functions = functions;
    RC rc = functions->create(&modifier->instance, parameter);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // The release entry is not run here, so a failing create entry must undo its own partial
        // work.
        MemoryFree(modifier);
        return rc;
    }
    *out = modifier;
    return RC_SUCCESS;
}

RC ResultModifierCreateReference(HRESULTMODIFIER *out, HRESULTMODIFIER modifier)
{
    if (!out || !modifier) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    modifier->referenceCount++;
    *out = modifier;
    return RC_SUCCESS;
}

RC ResultModifierDestroy(HRESULTMODIFIER modifier)
{
    if (!modifier) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Decrement and result are one atomic step: when two holders let go at once (2 to 1 to 0),
    // just one goes on.
    if (--modifier->referenceCount > 0) return RC_SUCCESS;
    if (modifier->functions->release) {
        RC rc = modifier->functions->release(modifier->instance);
        // The count is already 0; another destroy makes it -1 and runs the release entry again.
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    modifier->instance = nullptr;
    MemoryFree(modifier);
    return RC_SUCCESS;
}

static RC CallEntry(HRESULTMODIFIER modifier, bool third)
{
    if (!modifier) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC (*entry)(void *) = third ? modifier->functions->third : modifier->functions->fourth;
    // An absent entry counts as success, indistinguishable from one that ran.
    if (!entry) return RC_SUCCESS;
    RC rc = entry(modifier->instance);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ResultModifierCallThird(HRESULTMODIFIER modifier) { return CallEntry(modifier, true); }

RC ResultModifierCallFourth(HRESULTMODIFIER modifier) { return CallEntry(modifier, false); }
