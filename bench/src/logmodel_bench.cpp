// Appends a million engine log messages to a log model in batch mode, as a
// mapping does, and reports rows per second and the memory a row takes.
//   bench_logmodel [ROWS]
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>

#include <QApplication>

#include "LogModel.h"
#include "log.h"

// Sends the same messages through two separate logs, first into a LogModel and then into a
// destination that drops them, so the difference between the two times is the cost of the model.
// The heap in use is read before and after the first run, and its growth is divided by the number
// of messages. Each log needs its source and destination attached before the first message.
int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? atoi(argv[1]) : 1000000;

    LogModel model;
    // The limit equals the number of messages sent, because the bytes per row are worked out from
    // that number and not from the rows in the model.
    model.setBatchRowLimit(count);
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    if (LogCreate(&log) || LogSetSeverityMask(log, 0x4000003f) || LogSrcCreate(&source) ||
        LogAttachSrc(log, source) || LogAttachDest(log, model.logDestination())) {
        fprintf(stderr, "log set-up failed\n");
        return 1;
    }
    const LOG_POS pos = {1234, LOG_POS_BIT_OFFSET, 0, 0};
    // Read after the set-up, so the log and its source don't count towards the memory of the rows.
    const size_t before = mallinfo2().uordblks;
    const auto start = std::chrono::steady_clock::now();
    model.setBatchMode(true);
    for (int i = 0; i < count; i++)
        LogSrcMessage(source, 0, &pos, "MAP", 1003, SEVERITY_WARNING, "Element '%s' did not match at %d", "Chunk", i);
    // Batch mode ends inside the timed part, so whatever work that causes is included in the rows
    // per second.
    model.setBatchMode(false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t after = mallinfo2().uordblks;
    printf("rows %d, %.3f s, %.0f rows/s, %.1f bytes/row (heap in use)\n", model.rowCount(), seconds,
           count / seconds, double(after - before) / count);

    // The same messages to a destination that keeps nothing: the cost of the
    // engine log itself, formatting included.
    static const LOGDEST_FUNCTIONS discard = {
        [](void **handle, void *) -> RC { *handle = nullptr; return RC_SUCCESS; }, nullptr,
        [](void *, const LOG_POS *, const char *, const char *, LOG_SEVERITY, int, bool) -> RC { return RC_SUCCESS; },
        nullptr, nullptr, nullptr, nullptr, nullptr};
    HLOG bare = nullptr;
    HLOGSRC bareSource = nullptr;
    HLOGDEST bareDestination = nullptr;
    LogCreate(&bare);
    // The same mask as for the first log, so both runs filter messages alike.
    LogSetSeverityMask(bare, 0x4000003f);
    LogSrcCreate(&bareSource);
    LogAttachSrc(bare, bareSource);
    LogDestCreate(&bareDestination, 0, &discard, nullptr);
    LogAttachDest(bare, bareDestination);
    const auto bareStart = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++)
        LogSrcMessage(bareSource, 0, &pos, "MAP", 1003, SEVERITY_WARNING, "Element '%s' did not match at %d", "Chunk", i);
    const double bareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bareStart).count();
    printf("baseline, same messages to a destination that keeps nothing: %.3f s, %.0f messages/s\n", bareSeconds,
           count / bareSeconds);
    LogDestDestroy(bareDestination);
    LogSrcDestroy(bareSource);
    LogDestroy(bare);
    LogSrcDestroy(source);
    // The model was declared before the log was created and is still alive here, so its
    // destination outlasts the log attached to it.
    LogDestroy(log);
    return 0;
}
