// Byte array and byte view speed, each measured against its baseline in the
// same run. Files live in a private folder under TMPDIR, removed at exit.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bytearray.h"
#include "giofile.h"

namespace {

// Times opening, sequential reading, searching, saving and editing of byte arrays with Google
// Benchmark, and sets pread, memmem, a read/write loop and the cp program beside the reads, the
// search and the save. Files hands out test files by name, made on first request, so that a
// benchmark and its baseline work on the same bytes. Open turns such a path into a byte array,
// which the caller destroys. Files are made before the timed loops, and a failed check inside a
// loop aborts the program instead of yielding a number.
const uint64 MiB = 1024 * 1024;
const uint64 GiB = 1024 * MiB;

// Owns the temporary folder and the files made in it. Get gives the one instance, created at first
// use, whose destructor runs at normal program exit.
class Files
{
  public:
    static Files &Get()
    {
        static Files files;
        return files;
    }
    // A file of the given size; sparse unless data is asked for.
    std::string Make(const std::string &name, uint64 size, bool data)
    {
        // The name alone decides whether a file is reused: a second call with another size or data
        // flag gets the first file unchanged, so files that differ need different names.
        const std::string path = folder_ + "/" + name;
        for (const std::string &known : made_)
            if (known == path)
                return path;
        int descriptor = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (data)
        {
            // One 8 MiB block is filled once and written over and over, so the content repeats
            // every 8 MiB. The fixed seed gives the same bytes in each run.
            std::vector<uint8> chunk(8 * MiB);
            std::mt19937_64 random(7);
            for (size_t i = 0; i < chunk.size(); i += 8)
            {
                const uint64 value = random() & 0x7F7F7F7F7F7F7F7Full;  // never the 0xFF of the pattern
                memcpy(&chunk[i], &value, 8);
            }
            // The last write is cut to what remains: with 8 MiB chunks, a 20 MiB file would take
            // 8, 8 and 4.
            for (uint64 done = 0; done < size; done += chunk.size())
                if (write(descriptor, chunk.data(), (size_t)std::min<uint64>(chunk.size(), size - done)) < 0)
                    abort();
        }
        else if (ftruncate(descriptor, (off_t)size) != 0)
            abort();
        close(descriptor);
        // Recorded even when the file is empty, so that the destructor unlinks it, including
        // content a benchmark writes to it later.
        made_.push_back(path);
        return path;
    }
    ~Files()
    {
        // The files go first because rmdir removes only an empty folder.
        for (const std::string &path : made_)
            unlink(path.c_str());
        rmdir(folder_.c_str());
    }

  private:
    Files()
    {
        // An empty TMPDIR counts as unset and gives /tmp.
        const char *tmp = getenv("TMPDIR");
        folder_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bytesbenchXXXXXX";
        // mkdtemp replaces the six X in place, so folder_ holds the real name afterwards; it needs
        // a writable buffer, hence &folder_[0].
        if (!mkdtemp(&folder_[0]))
            abort();
    }
    std::string folder_;
    std::vector<std::string> made_;
};

// Builds the chain from file to storage to array. The array is the caller's to destroy; any
// failing step aborts, so callers need no null check.
HBYTEARRAY Open(const std::string &path)
{
    HGIO gio = nullptr;
    HBYTESTORAGE storage = nullptr;
    HBYTEARRAY array = nullptr;
    if (GioCreateFile(&gio) != RC_SUCCESS || GioOpenFile(gio, GIO_OPEN_READ, path.c_str()) != RC_SUCCESS ||
        ByteStorageCreateFromFile(&storage, gio) != RC_SUCCESS || ByteArrayCreate(&array) != RC_SUCCESS ||
        ByteArrayAppend(array, storage) != RC_SUCCESS)
        abort();
    // Only this function's handles are given up here; the array stays readable through the storage
    // appended to it.
    ByteStorageDestroy(storage);
    GioDestroy(gio);
    return array;
}

// ---- opening: time must not grow with the file's size

void BM_OpenFile(benchmark::State &state)
{
    // The argument is in MiB and is also part of the file name, which keeps the 1 MiB and the 16
    // GiB file apart. Both are sparse, so the large one needs hardly any disk space.
    const uint64 size = (uint64)state.range(0) * MiB;
    const std::string path = Files::Get().Make("open" + std::to_string(state.range(0)), size, false);
    for (auto _ : state)
    {
        HBYTEARRAY array = Open(path);
        HBYTEVIEW view = nullptr;
        ByteViewCreate(&view, array);
        // The last byte is read so that opening cannot pass by preparing just the start of the
        // file.
        BYTEARRAYRANGE last = {size - 1, 1};
        const uint8 *data = nullptr;
        if (ByteViewAccess(view, &last, &data) != RC_SUCCESS)
            abort();
        benchmark::DoNotOptimize(data);
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
    }
}
// The two sizes differ by a factor of 16384; similar times for both show that the cost does not
// follow the size.
BENCHMARK(BM_OpenFile)->Arg(1)->Arg(16 * 1024)->Unit(benchmark::kMicrosecond);

// ---- sequential 4-byte fields

const uint64 SEQUENTIAL_SIZE = 64 * MiB;

// Walks the file in 4-byte steps through one view, starting over at the end. 64 MiB is a multiple
// of 4, so no range reaches past the end.
void BM_ViewAccess4Bytes(benchmark::State &state)
{
    const std::string path = Files::Get().Make("sequential", SEQUENTIAL_SIZE, true);
    HBYTEARRAY array = Open(path);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    uint64 position = 0;
    uint32 sum = 0;
    for (auto _ : state)
    {
        BYTEARRAYRANGE range = {position, 4};
        const uint8 *data = nullptr;
        if (ByteViewAccess(view, &range, &data) != RC_SUCCESS)
            abort();
        // One byte of each field is used, and the sum is handed to DoNotOptimize after the loop,
        // so the compiler cannot drop the reads.
        sum += data[0];
        position += 4;
        if (position >= SEQUENTIAL_SIZE)
            position = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}
BENCHMARK(BM_ViewAccess4Bytes);

// Baseline for BM_ViewAccess4Bytes: the same file and the same steps, but one system call and one
// copy for each field.
void BM_Pread4Bytes(benchmark::State &state)
{
    const std::string path = Files::Get().Make("sequential", SEQUENTIAL_SIZE, true);
    const int descriptor = open(path.c_str(), O_RDONLY);
    uint64 position = 0;
    uint32 sum = 0;
    for (auto _ : state)
    {
        uint8 field[4];
        if (pread(descriptor, field, 4, (off_t)position) != 4)
            abort();
        sum += field[0];
        position += 4;
        if (position >= SEQUENTIAL_SIZE)
            position = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
    close(descriptor);
}
BENCHMARK(BM_Pread4Bytes);

// ---- sequential 64 KiB blocks

void BM_ViewAccess64KiB(benchmark::State &state)
{
    const std::string path = Files::Get().Make("sequential", SEQUENTIAL_SIZE, true);
    HBYTEARRAY array = Open(path);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    // 1024 blocks make one pass over the 64 MiB file, with no partial block at the end.
    const uint64 block = 64 * 1024;
    uint64 position = 0;
    for (auto _ : state)
    {
        BYTEARRAYRANGE range = {position, block};
        const uint8 *data = nullptr;
        if (ByteViewAccess(view, &range, &data) != RC_SUCCESS)
            abort();
        // Just the pointer is consumed; the loop itself reads none of the block's bytes, whereas
        // the pread baseline copies each block into its buffer.
        benchmark::DoNotOptimize(data);
        position += block;
        if (position >= SEQUENTIAL_SIZE)
            position = 0;
    }
    state.SetBytesProcessed(state.iterations() * (int64)block);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}
BENCHMARK(BM_ViewAccess64KiB);

void BM_Pread64KiB(benchmark::State &state)
{
    const std::string path = Files::Get().Make("sequential", SEQUENTIAL_SIZE, true);
    const int descriptor = open(path.c_str(), O_RDONLY);
    const uint64 block = 64 * 1024;
    std::vector<uint8> buffer(block);
    uint64 position = 0;
    for (auto _ : state)
    {
        if (pread(descriptor, buffer.data(), block, (off_t)position) != (ssize_t)block)
            abort();
        benchmark::DoNotOptimize(buffer.data());
        position += block;
        if (position >= SEQUENTIAL_SIZE)
            position = 0;
    }
    state.SetBytesProcessed(state.iterations() * (int64)block);
    close(descriptor);
}
BENCHMARK(BM_Pread64KiB);

// ---- search

const uint64 FIND_SIZE = 1 * GiB;
const uint8 NEEDLE[] = {0xFF, 0xFE, 0xFD, 0xFC};  // the data holds no 0xFF

void BM_ViewFind4Bytes(benchmark::State &state)
{
    const std::string path = Files::Get().Make("find", FIND_SIZE, true);
    HBYTEARRAY array = Open(path);
    // The needle is inserted into the array, not the file, which BM_MemmemInMemory shares. Lying
    // 100 bytes before the end of the original data, it makes a search from the start cross nearly
    // the whole 1 GiB.
    ByteArrayInsertBytes(array, FIND_SIZE - 100, NEEDLE, 4);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    FIND_PARAMS params;
    // Zeroing comes before DynamicArrayInit, which would otherwise be wiped; it also leaves the
    // fields not set below at zero.
    memset(&params, 0, sizeof params);
    params.findType = FIND_TYPE_TEXT;
    // The 4 inserted bytes lengthen the array, so the range searched is FIND_SIZE + 4.
    params.length = FIND_SIZE + 4;
    DynamicArrayInit(&params.pattern, 1);
    DynamicArrayEnsure(&params.pattern, 4);
    memcpy(params.pattern.data, NEEDLE, 4);
    // memcpy fills the storage directly, so the count has to be set by hand.
    params.pattern.count = 4;
    for (auto _ : state)
    {
        BYTEARRAYRANGE match = {};
        bool found = false;
        if (ByteViewFind(view, &params, &match, &found) != RC_SUCCESS || !found || match.position != FIND_SIZE - 100)
            abort();
    }
    state.SetBytesProcessed(state.iterations() * (int64)FIND_SIZE);
    DynamicArrayRelease(&params.pattern);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}
BENCHMARK(BM_ViewFind4Bytes)->Unit(benchmark::kMillisecond);

// Baseline for BM_ViewFind4Bytes: memmem over the same data held wholly in memory, with the needle
// at the same position. Loading the file is not timed.
void BM_MemmemInMemory(benchmark::State &state)
{
    const std::string path = Files::Get().Make("find", FIND_SIZE, true);
    std::vector<uint8> bytes(FIND_SIZE + 4);
    const int descriptor = open(path.c_str(), O_RDONLY);
    for (uint64 done = 0; done < FIND_SIZE;)
    {
        const ssize_t read = pread(descriptor, bytes.data() + done, (size_t)std::min<uint64>(64 * MiB, FIND_SIZE - done), (off_t)done);
        if (read <= 0)
            abort();
        // pread may give fewer bytes than asked for, so the position moves on by what really
        // arrived.
        done += (uint64)read;
    }
    close(descriptor);
    memmove(bytes.data() + FIND_SIZE - 96, bytes.data() + FIND_SIZE - 100, 96);
    memcpy(bytes.data() + FIND_SIZE - 100, NEEDLE, 4);
    for (auto _ : state)
    {
        uint8 *haystack = bytes.data();
        benchmark::DoNotOptimize(haystack);  // memmem is pure: keep it inside the loop
        // Makes the compiler assume that the bytes may have changed, so an earlier result cannot
        // be reused.
        benchmark::ClobberMemory();
        const void *found = memmem(haystack, bytes.size(), NEEDLE, 4);
        if ((const uint8 *)found != bytes.data() + FIND_SIZE - 100)
            abort();
    }
    state.SetBytesProcessed(state.iterations() * (int64)FIND_SIZE);
}
BENCHMARK(BM_MemmemInMemory)->Unit(benchmark::kMillisecond);

// ---- saving a byte array of many pieces

const uint64 SAVE_SIZE = 256 * MiB;

void BM_WriteManyPiecesToFile(benchmark::State &state)
{
    Files &files = Files::Get();
    const std::string source = files.Make("save", SAVE_SIZE, true);
    // Made empty, only to get a path that Files removes at exit; the save and copy benchmarks all
    // write to it.
    const std::string target = files.Make("saved", 0, false);
    HBYTEARRAY array = Open(source);
    // 1000 pieces: every 512 KiB one byte replaced.
    for (uint64 i = 0; i < 500; i++)
    {
        const uint8 byte = (uint8)i;
        BYTEARRAYRANGE range = {i * (SAVE_SIZE / 500), 1};
        // Deleting comes first: inserting first would put the new byte at this position, and the
        // delete would then remove that one. The length stays the same, so later positions still
        // hold.
        ByteArrayDeleteRange(array, &range);
        ByteArrayInsertBytes(array, range.position, &byte, 1);
    }
    for (auto _ : state)
    {
        HGIO out = nullptr;
        GioCreateFile(&out);
        // Closing is checked as part of the save, so an error reported only at that point also
        // aborts.
        if (GioOpenFile(out, GIO_OPEN_WRITE | GIO_OPEN_CREATE, target.c_str()) != RC_SUCCESS ||
            ByteArrayWriteToGio(array, out) != RC_SUCCESS || GioClose(out) != RC_SUCCESS)
            abort();
        GioDestroy(out);
    }
    state.SetBytesProcessed(state.iterations() * (int64)SAVE_SIZE);
    ByteArrayDestroy(array);
}

// Wall clock time is used because a save may spend time waiting for the disk, which CPU time
// leaves out.
BENCHMARK(BM_WriteManyPiecesToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// What cp does without a copy offload: read and write 128 KiB at a time.
void BM_CopyFileLikeCp(benchmark::State &state)
{
    const std::string source = Files::Get().Make("save", SAVE_SIZE, true);
    const std::string target = Files::Get().Make("saved", 0, false);
    std::vector<uint8> buffer(128 * 1024);
    for (auto _ : state)
    {
        const int in = open(source.c_str(), O_RDONLY);
        // O_TRUNC empties the target, so each iteration writes the whole file anew, as 2048 blocks
        // of 128 KiB.
        const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ssize_t count;
        while ((count = read(in, buffer.data(), buffer.size())) > 0)
            if (write(out, buffer.data(), (size_t)count) != count)
                abort();
        close(in);
        close(out);
    }
    state.SetBytesProcessed(state.iterations() * (int64)SAVE_SIZE);
}
BENCHMARK(BM_CopyFileLikeCp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cp program itself (it may copy inside the kernel).
void BM_CopyFileWithCp(benchmark::State &state)
{
    std::string source = Files::Get().Make("save", SAVE_SIZE, true);
    std::string target = Files::Get().Make("saved", 0, false);
    char program[] = "/bin/cp";
    // posix_spawn takes pointers to non-const characters, hence the writable strings; they must
    // outlive the loop, which uses them in each iteration.
    char *arguments[] = {program, &source[0], &target[0], nullptr};
    for (auto _ : state)
    {
        pid_t child = 0;
        int status = 0;
        // A status of zero means that cp exited normally with code 0; a failure code or death by a
        // signal aborts.
        if (posix_spawn(&child, program, nullptr, nullptr, arguments, environ) != 0 ||
            waitpid(child, &status, 0) != child || status != 0)
            abort();
    }
    state.SetBytesProcessed(state.iterations() * (int64)SAVE_SIZE);
}
// The copying happens in a child process, whose CPU time is not counted for this one; only wall
// clock time covers it.
BENCHMARK(BM_CopyFileWithCp)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- edit cost against the number of pieces

void BM_EditWithPieces(benchmark::State &state)
{
    const uint64 pieces = (uint64)state.range(0);
    HBYTEARRAY array = nullptr;
    ByteArrayCreate(&array);
    // Alternating storages so that neighbours never merge.
    std::vector<uint8> bytes(pieces * 4, 0x41);
    // Each insert appends 4 bytes at the current end: piece 0 at 0, piece 1 at 4, piece 2 at 8.
    for (uint64 i = 0; i < pieces; i++)
        ByteArrayInsertBytes(array, i * 4, &bytes[i * 4], 4);
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(array, &length);
    const uint8 typed = 0x42;
    for (auto _ : state)
    {
        // Type one byte in the middle and take it back.
        const BYTEARRAYRANGE range = {length / 2 + 1, 1};
        // The position lies inside a 4-byte stretch, not between two: 1000 pieces give length 4000
        // and position 2001. Taking the byte back restores the length, so it is read just once and
        // the iterations start alike.
        if (ByteArrayInsertBytes(array, range.position, &typed, 1) != RC_SUCCESS ||
            ByteArrayDeleteRange(array, &range) != RC_SUCCESS)
            abort();
    }
    state.counters["pieces"] = (double)pieces;
    ByteArrayDestroy(array);
}
// The three counts show how the cost of one insert and delete grows with the number of pieces.
BENCHMARK(BM_EditWithPieces)->Arg(1)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
