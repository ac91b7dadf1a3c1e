#include "grammarmgr.h"

#include <new>
#include <vector>

#include "kogrammar.h"
#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/grammarmgr";

#define FAIL(rc)         \
    do {                 \
        REPORT_RC(rc);   \
        return (rc);     \
    } while (0)

namespace {
struct Registration {
    HSTRING fileName;  // own copy or null
    HGRAMMAR grammar;  // one reference
};
}  // namespace

struct _GRAMMARMGR {
    int32 referenceCount;
    bool tearingDown;
    UNIQUE_ID lastId;
    std::vector<Registration> grammars;  // registration order
};

static void ReleaseRegistration(Registration &entry)
{
    if (entry.fileName && StringDestroy(entry.fileName) != RC_SUCCESS)
        REPORT_DESTROY("registration->fileName", "StringDestroy");
    entry.fileName = nullptr;
    if (entry.grammar && GrammarDestroy(entry.grammar, nullptr) != RC_SUCCESS)
        REPORT_DESTROY("registration->grammar", "GrammarDestroy");
    entry.grammar = nullptr;
}

RC GrammarManagerCreate(HGRAMMARMGR *out)
{
    if (!out) FAIL(RC_INVALID_PARAMETER);
    HGRAMMARMGR manager = new (std::nothrow) _GRAMMARMGR();
    if (!manager) FAIL(RC_OUT_OF_MEMORY);
    manager->referenceCount = 1;
    *out = manager;
    return RC_SUCCESS;
}

RC GrammarManagerCreateReference(HGRAMMARMGR *out, HGRAMMARMGR manager)
{
    if (!out || !manager) FAIL(RC_INVALID_PARAMETER);
    manager->referenceCount++;
    *out = manager;
    return RC_SUCCESS;
}

// References that registered grammars hold on the manager.
static int32 CountGrammarHolds(HGRAMMARMGR manager)
{
    int32 holds = 0;
    for (const Registration &entry : manager->grammars) {
        HGRAMMARMGR held = nullptr;
        if (GrammarQueryGrammarManager(entry.grammar, &held) == RC_SUCCESS && held == manager) holds++;
    }
    return holds;
}

RC GrammarManagerDestroy(HGRAMMARMGR manager)
{
    if (!manager) FAIL(RC_INVALID_PARAMETER);
    manager->referenceCount--;
    if (manager->tearingDown) return RC_SUCCESS;
    // Each registered grammar holds the manager and is held by it; once nothing
    // else holds the manager, release the grammars so the cycle ends.
    if (manager->referenceCount > 0 && manager->referenceCount > CountGrammarHolds(manager)) return RC_SUCCESS;
    manager->tearingDown = true;
    std::vector<Registration> grammars;
    grammars.swap(manager->grammars);
    for (Registration &entry : grammars) ReleaseRegistration(entry);
    manager->tearingDown = false;
    if (manager->referenceCount <= 0) delete manager;
    return RC_SUCCESS;
}

RC GrammarManagerRegisterGrammar(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar)
{
    if (!manager || !grammar) FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR reference = nullptr;
    HSTRING nameCopy = nullptr;
    RC rc = GrammarCreateReference(&reference, grammar, "Grammar Manager - Register", manager);
    if (rc != RC_SUCCESS) FAIL(rc);
    if (fileName) rc = StringCreateCopy(&nameCopy, fileName);
    if (rc == RC_SUCCESS) {
        try {
            manager->grammars.reserve(manager->grammars.size() + 1);
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
    }
    if (rc != RC_SUCCESS) {
        Registration undo = {nameCopy, reference};
        ReleaseRegistration(undo);
        FAIL(rc);
    }
    // Drop the entry of the same file name and any earlier registration of the
    // grammar; the new reference keeps the grammar alive meanwhile.
    for (size_t i = 0; i < manager->grammars.size();) {
        Registration entry = manager->grammars[i];
        bool sameName = fileName && entry.fileName && StringCompare(entry.fileName, fileName) == 0;
        if (sameName || entry.grammar == grammar) {
            manager->grammars.erase(manager->grammars.begin() + (long)i);
            ReleaseRegistration(entry);
        } else {
            i++;
        }
    }
    manager->grammars.push_back({nameCopy, reference});
    return RC_SUCCESS;
}

RC GrammarManagerCreateUniqueID(HGRAMMARMGR manager, UNIQUE_ID *out)
{
    if (!manager || !out) FAIL(RC_INVALID_PARAMETER);
    *out = ++manager->lastId;
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarCount(HGRAMMARMGR manager, int32 *out)
{
    if (!manager || !out) FAIL(RC_INVALID_PARAMETER);
    *out = (int32)manager->grammars.size();
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarByIndex(HGRAMMARMGR manager, int32 index, HGRAMMAR *out)
{
    if (!manager || !out) FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || (size_t)index >= manager->grammars.size()) FAIL(RC_OUT_OF_RANGE);
    *out = manager->grammars[(size_t)index].grammar;
    return RC_SUCCESS;
}
