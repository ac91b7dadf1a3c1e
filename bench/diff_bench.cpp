// Comparison speed, each measured against its baseline program in the same
// run: byte by byte and advanced against cmp reading the same 1 GiB pair,
// the bsdiff-style algorithm against Debian's bsdiff on the same 64 MiB pair.
// Files live in a private folder under TMPDIR, removed at exit.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bytearray.h"
#include "giofile.h"
#include "kodiff.h"

namespace {

const uint64 MiB = 1024 * 1024;
const uint64 GiB = 1024 * MiB;

// Changes made to a copy: byte replacements mostly, some insertions and
// deletions of a few bytes.
struct Edit
{
    uint64 position;
    int kind;  // 0 replace, 1 insert, 2 delete
    int length;
};

class Files
{
  public:
    static Files &Get()
    {
        static Files files;
        return files;
    }
    // Random bytes of the given size; with edits, the file named base edited.
    std::string Make(const std::string &name, uint64 size, const std::string &base = "", int edits = 0)
    {
        const std::string path = folder_ + "/" + name;
        for (const std::string &known : made_)
            if (known == path)
                return path;
        const int descriptor = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        std::vector<Edit> plan;
        std::mt19937_64 random(base.empty() ? 7 : 11);
        for (int e = 0; e < edits; e++)
            plan.push_back({random() % size, (int)(random() % 10 < 8 ? 0 : 1 + random() % 2), 1 + (int)(random() % 16)});
        std::sort(plan.begin(), plan.end(), [](const Edit &x, const Edit &y) { return x.position < y.position; });
        std::vector<uint8> chunk(8 * MiB);
        std::mt19937_64 bytes(7);
        size_t next = 0;
        std::vector<uint8> out;
        for (uint64 done = 0; done < size; done += chunk.size())
        {
            const size_t length = (size_t)std::min<uint64>(chunk.size(), size - done);
            for (size_t i = 0; i < length; i += 8)
            {
                const uint64 value = bytes();
                memcpy(&chunk[i], &value, std::min<size_t>(8, length - i));
            }
            out.clear();
            size_t from = 0;
            for (; next < plan.size() && plan[next].position < done + length; next++)
            {
                const Edit &edit = plan[next];
                const size_t at = (size_t)(edit.position - done);
                if (at < from)
                    continue;
                out.insert(out.end(), chunk.begin() + (ptrdiff_t)from, chunk.begin() + (ptrdiff_t)at);
                from = at;
                if (edit.kind == 0)
                {
                    for (int i = 0; i < edit.length && from < length; i++, from++)
                        out.push_back((uint8)(chunk[from] ^ 0x5A));
                }
                else if (edit.kind == 1)
                {
                    for (int i = 0; i < edit.length; i++)
                        out.push_back((uint8)random());
                }
                else
                    from = std::min(length, from + (size_t)edit.length);
            }
            out.insert(out.end(), chunk.begin() + (ptrdiff_t)from, chunk.begin() + (ptrdiff_t)length);
            if (write(descriptor, out.data(), out.size()) != (ssize_t)out.size())
                abort();
        }
        close(descriptor);
        made_.push_back(path);
        return path;
    }
    std::string Path(const std::string &name) const { return folder_ + "/" + name; }
    ~Files()
    {
        for (const std::string &path : made_)
            unlink(path.c_str());
        unlink(Path("patch").c_str());
        rmdir(folder_.c_str());
    }

  private:
    Files()
    {
        const char *tmp = getenv("TMPDIR");
        folder_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/diffbenchXXXXXX";
        if (!mkdtemp(&folder_[0]))
            abort();
    }
    std::string folder_;
    std::vector<std::string> made_;
};

// A byte array reading the file on demand (the file storage).
HBYTEARRAY OpenFile(const std::string &path)
{
    HGIO gio = nullptr;
    HBYTESTORAGE storage = nullptr;
    HBYTEARRAY array = nullptr;
    if (GioCreateFile(&gio) != RC_SUCCESS || GioOpenFile(gio, GIO_OPEN_READ, path.c_str()) != RC_SUCCESS ||
        ByteStorageCreateFromFile(&storage, gio) != RC_SUCCESS || ByteArrayCreate(&array) != RC_SUCCESS ||
        ByteArrayAppend(array, storage) != RC_SUCCESS)
        abort();
    ByteStorageDestroy(storage);
    GioDestroy(gio);
    return array;
}

// A byte array over the mapped file.
HBYTEARRAY OpenMapped(const std::string &path)
{
    HBYTESTORAGE storage = nullptr;
    HBYTEARRAY array = nullptr;
    if (ByteStorageCreateFromMappedFile(&storage, path.c_str(), 1) != RC_SUCCESS ||
        ByteArrayCreate(&array) != RC_SUCCESS || ByteArrayAppend(array, storage) != RC_SUCCESS)
        abort();
    ByteStorageDestroy(storage);
    return array;
}

void Run(const char *program, std::vector<std::string> arguments, int allowedStatus)
{
    std::vector<char *> argv;
    std::string name = program;
    argv.push_back(&name[0]);
    for (std::string &argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    pid_t child = 0;
    int status = 0;
    if (posix_spawn(&child, program, nullptr, nullptr, argv.data(), environ) != 0 || waitpid(child, &status, 0) != child ||
        !WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != allowedStatus))
        abort();
}

// One value of /proc/self/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(const char *key)
{
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kib = 0;
    const size_t keyLength = strlen(key);
    while (status && fgets(line, sizeof line, status))
        if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ':')
        {
            kib = atol(line + keyLength + 1);
            break;
        }
    if (status)
        fclose(status);
    return (double)kib / 1024.0;
}

// Starts a new peak of the resident memory at the present size.
void ResetPeak()
{
    FILE *refs = fopen("/proc/self/clear_refs", "w");
    if (refs)
    {
        fputs("5", refs);
        fclose(refs);
    }
}

void Compare(benchmark::State &state, DIFF_ALGORITHM algorithm, HBYTEARRAY reference, HBYTEARRAY candidate, uint64 size)
{
    HDIFF diff = nullptr;
    DiffCreate(&diff, nullptr);
    uint32 entries = 0;
    ResetPeak();
    const double before = StatusMiB("VmRSS");
    for (auto _ : state)
    {
        if (DiffClear(diff) != RC_SUCCESS || DiffProcess(diff, algorithm, reference, candidate) != RC_SUCCESS)
            abort();
        DiffQueryEntryCount(diff, &entries);
    }
    state.SetBytesProcessed(state.iterations() * (int64)size);
    state.counters["entries"] = entries;
    // What the comparisons added at their peak to the memory the benchmark holds.
    state.counters["peakGrowthMiB"] = StatusMiB("VmHWM") - before;
    DiffDestroy(diff);
    ByteArrayDestroy(candidate);
    ByteArrayDestroy(reference);
}

const uint64 LARGE = 1 * GiB;
const uint64 PATCH_SIZE = 64 * MiB;

// ---- two identical 1 GiB files

void BM_ByteByByteIdenticalFileStorage(benchmark::State &state)
{
    Files &files = Files::Get();
    const std::string a = files.Make("a", LARGE), b = files.Make("b", LARGE);
    Compare(state, DIFF_ALGORITHM_BYTE_BY_BYTE, OpenFile(a), OpenFile(b), LARGE);
}
BENCHMARK(BM_ByteByByteIdenticalFileStorage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ByteByByteIdenticalMapped(benchmark::State &state)
{
    Files &files = Files::Get();
    const std::string a = files.Make("a", LARGE), b = files.Make("b", LARGE);
    Compare(state, DIFF_ALGORITHM_BYTE_BY_BYTE, OpenMapped(a), OpenMapped(b), LARGE);
}
BENCHMARK(BM_ByteByByteIdenticalMapped)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CmpIdentical(benchmark::State &state)
{
    Files &files = Files::Get();
    const std::string a = files.Make("a", LARGE), b = files.Make("b", LARGE);
    for (auto _ : state)
        Run("/usr/bin/cmp", {a, b}, 0);
    state.SetBytesProcessed(state.iterations() * (int64)LARGE);
}
BENCHMARK(BM_CmpIdentical)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- 1 GiB with 100 or 1000 scattered small changes

void BM_AdvancedSparseFileStorage(benchmark::State &state)
{
    Files &files = Files::Get();
    const int edits = (int)state.range(0);
    const std::string a = files.Make("a", LARGE);
    const std::string edited = files.Make("edited" + std::to_string(edits), LARGE, "a", edits);
    Compare(state, DIFF_ALGORITHM_ADVANCED, OpenFile(a), OpenFile(edited), LARGE);
}
BENCHMARK(BM_AdvancedSparseFileStorage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// cmp stops at the first difference; listing every differing byte (-l) of
// the sparse pair reads both files whole like the comparison does. The
// listing is read through a pipe: with its output on /dev/null, GNU cmp
// stops at the first difference as with -s. Past the first inserted byte
// every byte differs, so the listing runs to some 20 GB: one iteration.
void BM_CmpListSparse(benchmark::State &state)
{
    Files &files = Files::Get();
    const std::string a = files.Make("a", LARGE), edited = files.Make("edited1000", LARGE, "a", 1000);
    uint64 listed = 0;
    for (auto _ : state)
    {
        int ends[2];
        if (pipe(ends) != 0)
            abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        posix_spawn_file_actions_addclose(&actions, ends[1]);
        char program[] = "/usr/bin/cmp", list[] = "-l";
        std::string first = a, second = edited;
        char *argv[] = {program, list, &first[0], &second[0], nullptr};
        pid_t child = 0;
        int status = 0;
        if (posix_spawn(&child, program, &actions, nullptr, argv, environ) != 0)
            abort();
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        listed = 0;
        char buffer[65536];
        ssize_t got = 0;
        while ((got = read(ends[0], buffer, sizeof buffer)) > 0)
            listed += (uint64)got;
        close(ends[0]);
        // cmp answers 1 when the files differ.
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 1)
            abort();
    }
    state.SetBytesProcessed(state.iterations() * (int64)LARGE);
    state.counters["listedBytes"] = (double)listed;
}
BENCHMARK(BM_CmpListSparse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- real files with one edit: advanced against byte by byte on each pair

// The bytes of a file, of the licence texts of a folder in name order, or
// for "zeros" 1 MiB of zeros.
std::string ReadAll(const std::string &path)
{
    if (path == "zeros")
        return std::string(MiB, '\0');
    std::string bytes;
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return bytes;
    std::vector<std::string> paths;
    if (S_ISDIR(info.st_mode))
    {
        for (const char *name : {"Apache-2.0", "Artistic", "BSD", "CC0-1.0", "GFDL-1.2", "GFDL-1.3", "GPL-1", "GPL-2",
                                 "GPL-3", "LGPL-2", "LGPL-2.1", "LGPL-3", "MPL-1.1", "MPL-2.0"})
            paths.push_back(path + "/" + name);
    }
    else
        paths.push_back(path);
    for (const std::string &file : paths)
    {
        FILE *stream = fopen(file.c_str(), "rb");
        if (!stream)
            continue;
        char buffer[65536];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, stream)) > 0)
            bytes.append(buffer, got);
        fclose(stream);
    }
    return bytes;
}

HBYTEARRAY MemoryArray(const std::string &bytes)
{
    HBYTEARRAY array = nullptr;
    if (ByteArrayCreate(&array) != RC_SUCCESS ||
        (!bytes.empty() && ByteArrayInsertBytes(array, 0, (const uint8 *)bytes.data(), bytes.size()) != RC_SUCCESS))
        abort();
    return array;
}

struct RealPair
{
    std::string reference;
    std::string candidate;
    uint64 edited;  // bytes inserted, deleted or changed
};

// The file with one edit: "+n" inserts n random bytes in the middle, "-n"
// deletes n there, "x1" changes one byte there, "x10" changes ten bytes
// spread over the file.
RealPair EditedPair(const std::string &bytes, const std::string &edit)
{
    std::mt19937 random(5);
    RealPair pair{bytes, bytes, 0};
    const uint64 count = std::stoull(edit.substr(1));
    const size_t middle = bytes.size() / 2;
    if (edit[0] == '+')
    {
        std::string inserted(count, '\0');
        for (char &byte : inserted)
            byte = (char)random();
        pair.candidate.insert(middle, inserted);
    }
    else if (edit[0] == '-')
        pair.candidate.erase(middle, count);
    else
        for (uint64 k = 0; k < count; k++)
        {
            const size_t at = count == 1 ? middle : (size_t)((k + 1) * bytes.size() / (count + 1));
            pair.candidate[at] = (char)(pair.candidate[at] ^ 0x5A);
        }
    pair.edited = count;
    return pair;
}

// Advanced and byte by byte on the pair; the counters give the unmatched
// bytes and, for advanced, the goal: at most twice the edited bytes plus 64
// up to 1,000 edited bytes, four times plus 4,096 above.
void CompareRealPair(benchmark::State &state, const std::string &path, const std::string &edit, DIFF_ALGORITHM algorithm)
{
    const std::string bytes = ReadAll(path);
    if (bytes.empty())
    {
        state.SkipWithError("file missing");
        return;
    }
    const RealPair pair = EditedPair(bytes, edit);
    HBYTEARRAY reference = MemoryArray(pair.reference), candidate = MemoryArray(pair.candidate);
    HDIFF diff = nullptr;
    DiffCreate(&diff, nullptr);
    uint32 entries = 0;
    for (auto _ : state)
    {
        if (DiffClear(diff) != RC_SUCCESS || DiffProcess(diff, algorithm, reference, candidate) != RC_SUCCESS)
            abort();
        DiffQueryEntryCount(diff, &entries);
    }
    const DIFF_STATISTICS *statistics = nullptr;
    DiffQueryStatistics(diff, &statistics);
    state.SetBytesProcessed(state.iterations() * (int64)bytes.size());
    state.counters["entries"] = entries;
    state.counters["unmatched"] = (double)statistics->unmatchedBytes;
    state.counters["changes"] = (double)statistics->changes;
    if (algorithm == DIFF_ALGORITHM_ADVANCED)
        state.counters["goal"] = (double)(pair.edited <= 1000 ? 2 * pair.edited + 64 : 4 * pair.edited + 4096);
    DiffDestroy(diff);
    ByteArrayDestroy(candidate);
    ByteArrayDestroy(reference);
}

const bool realPairsRegistered = [] {
    const char *const paths[] = {"/usr/bin/bash", "/usr/lib/x86_64-linux-gnu/librsvg-2.so.2.48.0",
                                 "/usr/share/common-licenses", "zeros"};
    const char *const edits[] = {"+10", "-10", "+60", "-60", "+300", "-300", "+1000", "-1000", "+4000", "-4000",
                                 "+65536", "-65536", "x1", "x10"};
    for (const char *path : paths)
        for (const char *edit : edits)
            for (DIFF_ALGORITHM algorithm : {DIFF_ALGORITHM_ADVANCED, DIFF_ALGORITHM_BYTE_BY_BYTE})
            {
                const std::string name = std::string("BM_RealPair/") + (algorithm == DIFF_ALGORITHM_ADVANCED ? "Advanced" : "ByteByByte") +
                                         "/" + path + "/" + edit;
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &state) {
                    CompareRealPair(state, path, edit, algorithm);
                })->Unit(benchmark::kMillisecond)->MinTime(0.2);
            }
    return true;
}();

// ---- bsdiff on 64 MiB with scattered edits

void BM_BsdiffStyle(benchmark::State &state)
{
    Files &files = Files::Get();
    const std::string old = files.Make("old", PATCH_SIZE), now = files.Make("new", PATCH_SIZE, "old", 2000);
    Compare(state, DIFF_ALGORITHM_BSDIFF, OpenFile(old), OpenFile(now), PATCH_SIZE);
}
BENCHMARK(BM_BsdiffStyle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DebianBsdiff(benchmark::State &state)
{
    Files &files = Files::Get();
    const std::string old = files.Make("old", PATCH_SIZE), now = files.Make("new", PATCH_SIZE, "old", 2000);
    for (auto _ : state)
        Run("/usr/bin/bsdiff", {old, now, files.Path("patch")}, 0);
    state.SetBytesProcessed(state.iterations() * (int64)PATCH_SIZE);
}
BENCHMARK(BM_DebianBsdiff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
