// Search speed against the usual tools, in one run on one file:
//   bench_find [SIZE_MIB]   (default 1024)
// A file of binary bytes with runs of text is written to the folder for
// temporary files, searched, and deleted. Reported, each with its baseline:
// - a 4-byte pattern: the engine's search loop and the search worker against
//   memmem over the same mapped bytes and against grep -c -a -F;
// - strings of at least 4 characters: the engine and the worker against
//   strings -a -n 4 | wc -l;
// - how long stopping a running search takes.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "FindWorker.h"
#include "bytearray.h"
#include "strutil.h"

namespace {

typedef std::chrono::steady_clock Clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The same four bytes are spelled out twice more, as hexadecimal text in WorkerSearch and as octal
// escapes in the grep command. Change all three together, or the tools search for different
// things.
const uint8 PATTERN[4] = {0xC3, 0x5A, 0x17, 0xE9};

// Binary runs and text runs; the pattern every 16 MiB.
bool WriteSample(const std::string &path, uint64 size)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) return false;
    std::string block(1 << 20, '\0');
    // A fixed seed makes the same file for the same size on each run. It must not be zero: the
    // shifts and xors below would then give zero for ever.
    uint64 state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (uint64 written = 0; written < size; written += block.size()) {
        size_t i = 0;
        while (i < block.size()) {
            const uint64 r = next();
            // A run has 0 to 47 bytes; a run of 0 writes nothing and the loop draws again. Two
            // other bits of the same number make about one run in four text. The end of the block
            // cuts a run short.
            size_t run = (size_t)(r % 48);
            const bool text = (r >> 8) % 4 == 0;
            for (size_t k = 0; k < run && i < block.size(); k++, i++) {
                const uint64 v = next();
                block[i] = text ? (char)('a' + v % 26) : (char)(v & 0xFF);
            }
        }
        // Planted at offset 4096 of the first block in each 16 MiB, over whatever was generated
        // there. A file of 1024 MiB gets 64 copies; the random bytes may hold a few more by
        // chance, so the tools are compared with each other and not with 64.
        if (written % (16u << 20) == 0) memcpy(&block[4096], PATTERN, 4);
        if (fwrite(block.data(), 1, block.size(), file) != block.size()) {
            fclose(file);
            return false;
        }
    }
    // Closing flushes the last buffered bytes, so a write that fails only now is still reported.
    return fclose(file) == 0;
}

// Runs a shell command and reads the number it prints.
long long RunCounting(const std::string &command, double *seconds)
{
    // The time includes starting the shell and its programs.
    const Clock::time_point start = Clock::now();
    FILE *pipe = popen(command.c_str(), "r");
    long long count = -1;
    if (pipe) {
        if (fscanf(pipe, "%lld", &count) != 1) count = -1;
        // Waits for the command to end, so the time runs to its exit and not just to the number.
        // The count stays -1 if no number could be read.
        pclose(pipe);
    }
    *seconds = Since(start);
    return count;
}

// Counts hits by calling ByteViewFind again and again, each time from behind the last hit. The
// table is read only for strings, so a text search may pass null. A failed call ends the loop like
// a search without a match, and the hits so far are returned.
uint64 EngineLoop(HBYTEVIEW view, uint64 total, FIND_TYPE type, const bool *table)
{
    FIND_PARAMS params;
    memset(&params, 0, sizeof params);
    DynamicArrayInit(&params.pattern, 1);
    params.findType = type;
    if (type == FIND_TYPE_STRINGS) {
        memcpy(params.stringBytes, table, 256);
        params.minimumStringLength = 4;
        params.andLonger = true;
    } else {
        // Room is made before the bytes are copied in; the count is set by hand because memcpy
        // does not touch it.
        DynamicArrayEnsure(&params.pattern, 4);
        memcpy(params.pattern.data, PATTERN, 4);
        params.pattern.count = 4;
    }
    params.length = total;
    uint64 hits = 0;
    for (;;) {
        BYTEARRAYRANGE match = {};
        bool found = false;
        if (ByteViewFind(view, &params, &match, &found) != RC_SUCCESS || !found) break;
        hits++;
        // A text search moves on one byte, so overlapping matches count, as in the memmem loop. A
        // string is skipped whole: after one at 100 with length 10 the search resumes at 110,
        // since from 101 its last 9 characters would count as another string.
        params.start = type == FIND_TYPE_STRINGS ? match.position + match.length : match.position + 1;
        params.length = total - params.start;
        // Fewer than four bytes can hold neither the pattern nor a string of minimum length.
        if (params.length < (type == FIND_TYPE_STRINGS ? 4u : 4u)) break;
    }
    DynamicArrayRelease(&params.pattern);
    return hits;
}

// Runs one worker search to its announcement.
int64 WorkerSearch(FindWorker &worker, bool strings, double *seconds)
{
    // -1 means that no result has arrived yet, so a search with zero hits still ends the wait
    // below.
    int64 hits = -1;
    QObject::connect(&worker, &FindWorker::sigFindResultsReady, [&](HSORTCOL collection, FIND_TYPE) {
        int32 count = 0;
        SortColQueryCount(collection, &count);
        hits = count;
    });
    const Clock::time_point start = Clock::now();
    if (strings) {
        FindWorker::stringsSettings settings;
        settings.minimumLength = 4;
        settings.andLonger = true;
        settings.encoding = QString::fromLatin1("US-ASCII");
        worker.findStrings(settings);
    } else {
        worker.findText(QString::fromLatin1("C3 5A 17 E9"));
    }
    while (hits < 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    *seconds = Since(start);
    // The handler writes to locals of this function. Left connected, it would write to them after
    // the return when the same worker announces a later search.
    QObject::disconnect(&worker, &FindWorker::sigFindResultsReady, nullptr, nullptr);
    return hits;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const uint64 size = (argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024) << 20;
    const char *tmp = getenv("TMPDIR");
    // The process id keeps two runs at the same time from using one file.
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_find_" + std::to_string(getpid()) + ".bin";
    if (!WriteSample(path, size)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    printf("file: %s, %llu MiB of binary runs and text runs\n", path.c_str(), (unsigned long long)(size >> 20));

    HBYTEARRAY array = nullptr;
    HBYTESTORAGE storage = nullptr;
    HBYTEVIEW view = nullptr;
    ByteArrayCreate(&array);
    if (ByteStorageCreateFromMappedFile(&storage, path.c_str(), 1) != RC_SUCCESS) return 1;
    ByteArrayAppend(array, storage);
    // Only the local handle is given up here; the array is read through the view until the end of
    // main.
    ByteStorageDestroy(storage);
    ByteViewCreate(&view, array);

    // memmem over the same bytes, mapped the same way.
    const int descriptor = open(path.c_str(), O_RDONLY);
    const uint8 *mapped = (const uint8 *)mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED) return 1;
    uint64 memmemHits = 0;
    // Round 0 only warms up both mappings. All the reported measurements are made in round 1,
    // inside the second if.
    for (int round = 0; round < 2; round++) {  // the first round brings the pages in
        memmemHits = 0;
        const uint8 *at = mapped;
        size_t left = size;
        const Clock::time_point start = Clock::now();
        while (const void *found = memmem(at, left, PATTERN, 4)) {
            memmemHits++;
            // Steps to one byte past the start of the match: a match 4096 bytes ahead gives a skip
            // of 4097.
            const size_t skip = (size_t)((const uint8 *)found - at) + 1;
            at += skip;
            left -= skip;
        }
        const double seconds = Since(start);
        if (round == 1) printf("\n4-byte pattern\n  memmem           %7.3f s  %llu hits\n", seconds, (unsigned long long)memmemHits);
        static double memmemSeconds;
        memmemSeconds = seconds;
        if (round == 0) EngineLoop(view, size, FIND_TYPE_TEXT, nullptr);  // the engine's mapping too
        if (round == 1) {
            Clock::time_point engineStart = Clock::now();
            const uint64 engineHits = EngineLoop(view, size, FIND_TYPE_TEXT, nullptr);
            const double engineSeconds = Since(engineStart);
            // Serves both searches and the stop test, and is destroyed at the end of this block,
            // before the array it was given.
            FindWorker worker;
            worker.setByteArray(array);
            double workerSeconds = 0;
            const int64 workerHits = WorkerSearch(worker, false, &workerSeconds);
            double grepSeconds = 0;
            // The shell's printf turns the octal escapes into the raw bytes, and LC_ALL=C makes
            // grep compare bytes and not characters. With -c grep counts lines, so two matches
            // without a newline byte between them count once and its number can be below the hits.
            const long long grepCount =
                RunCounting("LC_ALL=C grep -c -a -F \"$(printf '\\303\\132\\027\\351')\" '" + path + "'", &grepSeconds);
            printf("  engine loop      %7.3f s  %llu hits   %.2fx memmem, %.2fx grep\n", engineSeconds,
                   (unsigned long long)engineHits, engineSeconds / memmemSeconds, engineSeconds / grepSeconds);
            printf("  search worker    %7.3f s  %lld hits   %.2fx memmem, %.2fx grep\n", workerSeconds,
                   (long long)workerHits, workerSeconds / memmemSeconds, workerSeconds / grepSeconds);
            printf("  grep -c -a -F    %7.3f s  %lld lines\n", grepSeconds, grepCount);

            // Strings: the printable ASCII bytes and tab, as strings(1) takes them.
            bool table[256] = {false};
            for (int b = 0x20; b < 0x7F; b++) table[b] = true;
            table['\t'] = true;
            engineStart = Clock::now();
            const uint64 stringHits = EngineLoop(view, size, FIND_TYPE_STRINGS, table);
            const double stringSeconds = Since(engineStart);
            double stringsWorkerSeconds = 0;
            // If the count reaches maximumHits, the worker has stopped early and its time covers
            // only part of the file, so the ratio to strings(1) then says little.
            const int64 stringsWorkerHits = WorkerSearch(worker, true, &stringsWorkerSeconds);
            double toolSeconds = 0;
            const long long toolCount = RunCounting("strings -a -n 4 '" + path + "' | wc -l", &toolSeconds);
            printf("\nstrings of 4 and longer\n");
            printf("  engine loop      %7.3f s  %llu strings   %.2fx strings(1)\n", stringSeconds,
                   (unsigned long long)stringHits, stringSeconds / toolSeconds);
            printf("  search worker    %7.3f s  %lld strings (US-ASCII, stops at %d)   %.2fx strings(1)\n",
                   stringsWorkerSeconds, (long long)stringsWorkerHits, (int)FindWorker::maximumHits,
                   stringsWorkerSeconds / toolSeconds);
            printf("  strings -a -n 4  %7.3f s  %lld lines\n", toolSeconds, toolCount);

            // Stop: a search for an absent pattern, stopped after 100 ms.
            double worst = 0;
            // Keeps the slowest of five stops, since one fast stop says nothing about the longest
            // wait. The file must be large enough for the search to last over 100 ms; otherwise
            // the stop meets a worker that has already finished.
            for (int attempt = 0; attempt < 5; attempt++) {
                worker.findText(QString::fromLatin1("01 02 03 04 05 06 07 08"));
                QThread::msleep(100);
                const Clock::time_point stopStart = Clock::now();
                worker.stopAndWait();
                worst = std::max(worst, Since(stopStart));
            }
            printf("\nstopping a running search: at most %.2f ms over 5 stops\n", worst * 1000);
        }
    }
    munmap((void *)mapped, size);
    close(descriptor);
    // The view goes before the array it was created on.
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
    unlink(path.c_str());
    return 0;
}
