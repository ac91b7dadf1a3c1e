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
// the sparse pair reads both files whole like the comparison does.
void BM_CmpListSparse(benchmark::State &state)
{
    Files &files = Files::Get();
    const std::string a = files.Make("a", LARGE), edited = files.Make("edited1000", LARGE, "a", 1000);
    const std::string sink = "/dev/null";
    for (auto _ : state)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, sink.c_str(), O_WRONLY, 0);
        char program[] = "/usr/bin/cmp", list[] = "-l";
        std::string first = a, second = edited;
        char *argv[] = {program, list, &first[0], &second[0], nullptr};
        pid_t child = 0;
        int status = 0;
        if (posix_spawn(&child, program, &actions, nullptr, argv, environ) != 0 || waitpid(child, &status, 0) != child)
            abort();
        posix_spawn_file_actions_destroy(&actions);
    }
    state.SetBytesProcessed(state.iterations() * (int64)LARGE);
}
BENCHMARK(BM_CmpListSparse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
