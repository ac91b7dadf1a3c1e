// Every fuzz target starts the process-wide trace once: an engine failure
// that an input causes is the target's answer, and an unstarted trace would
// print a complaint for each one.
#ifndef BYTELOUPE_FUZZ_QUIETTRACE_H
#define BYTELOUPE_FUZZ_QUIETTRACE_H

#include "trace.h"

namespace {

// A started trace without a file or callback keeps the messages to itself.
inline void StartQuietTrace()
{
    static const bool started = [] {
        TRACE_PARAMS params = {nullptr, TRACE_FATAL, nullptr, nullptr};
        return TraceInit(nullptr, &params) == RC_SUCCESS;
    }();
    (void)started;
}

}  // namespace

#endif
