// Fuzz target of the bsdiff patch reader. The input is a reference (its
// length in the first byte) and a patch file. Reading must either refuse the
// patch or give operations that, applied to the reference, make what a plain
// in-memory bspatch makes from the same input; the one patch bspatch takes
// and the reader refuses has a header length of negative zero.
//
// Both readers decompress a block only as far as the control triples use it,
// so no block size bounds either of them: the new file's length does. The
// target holds a patched file of up to HOLD_BOUND bytes (weighed from the
// header, as the program does before it reads a patch); a longer one is only
// checked (no reference), and both readers give up past WORK_BOUND bytes of
// new file, the reader through its progress callback.
//
//   cmake -S . -B build-fuzz -DBYTELOUPE_FUZZ=ON -DBYTELOUPE_ENGINE_ONLY=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target patch_fuzz
//   mkdir -p corpus-patch && cp fuzz/seeds/patch/* corpus-patch/
//   build-fuzz/patch_fuzz corpus-patch fuzz/seeds/patch -max_len=4096 -timeout=30 -max_total_time=600
#include <bzlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bytearray.h"
#include "giomem.h"
#include "kopatch.h"
#include "quiettrace.h"

namespace {

const int64_t HOLD_BOUND = (int64_t)64 << 20;
const int64_t WORK_BOUND = (int64_t)512 << 20;

int64_t ReadOffset(const unsigned char *b)
{
    int64_t y = b[7] & 0x7F;
    for (int i = 6; i >= 0; i--)
        y = y * 256 + b[i];
    return (b[7] & 0x80) ? -y : y;
}

// One bzip2 block, decompressed as its bytes are asked for.
struct Block
{
    bz_stream s;
    bool ended = false;
    bool damaged = false;  // corrupt, or its input ran out before the stream's end

    Block(const char *data, size_t length)
    {
        memset(&s, 0, sizeof s);
        if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK)
            abort();
        s.next_in = const_cast<char *>(data);
        s.avail_in = (unsigned)length;
    }
    ~Block() { BZ2_bzDecompressEnd(&s); }

    // Exactly count bytes into out, or false.
    bool Read(char *out, size_t count)
    {
        s.next_out = out;
        s.avail_out = (unsigned)count;
        while (s.avail_out > 0)
        {
            if (ended)
                return false;
            // Where a damaged stream fails depends on how much is asked of
            // it at a time, so there the two readers may differ.
            if (s.avail_in == 0)
                damaged = true;
            const unsigned before = s.avail_out;
            const int bz = BZ2_bzDecompress(&s);
            if (bz == BZ_STREAM_END)
                ended = true;
            else if (bz != BZ_OK)
            {
                damaged = true;
                return false;
            }
            else if (s.avail_in == 0 && s.avail_out == before)
                return false;
        }
        return true;
    }
};

enum class Plain
{
    Accepts,
    Refuses,
    GaveUp  // past WORK_BOUND
};

// bspatch over memory, with its checks. With out, the patched file is made;
// without, the patch is only read through.
Plain PlainPatch(const std::string &old, const std::string &patch, std::string *out, bool &damaged)
{
    damaged = false;
    if (patch.size() < 32 || memcmp(patch.data(), "BSDIFF40", 8) != 0)
        return Plain::Refuses;
    const unsigned char *h = (const unsigned char *)patch.data();
    const int64_t bzctrllen = ReadOffset(h + 8), bzdatalen = ReadOffset(h + 16), newsize = ReadOffset(h + 24);
    const int64_t rest = (int64_t)patch.size() - 32;
    // Stricter than bspatch, as the reader is: a header length with its sign
    // bit set is refused, a negative zero (which bspatch reads as 0) included.
    const bool signBit = ((h[15] | h[23] | h[31]) & 0x80) != 0;
    if (signBit || bzctrllen > rest || bzdatalen > rest - bzctrllen)
        return Plain::Refuses;
    const char *blocks = patch.data() + 32;
    Block control(blocks, bzctrllen), diff(blocks + bzctrllen, bzdatalen),
        extra(blocks + bzctrllen + bzdatalen, rest - bzctrllen - bzdatalen);
    auto refuses = [&]() {
        damaged = control.damaged || diff.damaged || extra.damaged;
        return Plain::Refuses;
    };
    int64_t newpos = 0, oldpos = 0;
    const int64_t oldsize = (int64_t)old.size();
    std::vector<char> buffer(1 << 16);
    const int64_t LIMIT = (int64_t)1 << 62;  // the reader's bound on offsets
    while (newpos < newsize)
    {
        if (newpos > WORK_BOUND)
            return Plain::GaveUp;
        unsigned char triple[24];
        if (!control.Read((char *)triple, sizeof triple))
            return refuses();
        const int64_t x = ReadOffset(triple), y = ReadOffset(triple + 8), z = ReadOffset(triple + 16);
        if (x < 0 || x > newsize - newpos || x >= LIMIT || oldpos + x >= LIMIT)
            return refuses();
        for (int64_t done = 0; done < x;)
        {
            if (newpos + done > WORK_BOUND)
                return Plain::GaveUp;
            const size_t piece = (size_t)std::min<int64_t>(x - done, (int64_t)buffer.size());
            if (!diff.Read(buffer.data(), piece))
                return refuses();
            if (out != nullptr)
                for (size_t i = 0; i < piece; i++)
                {
                    const int64_t at = oldpos + done + (int64_t)i;
                    unsigned char v = (unsigned char)buffer[i];
                    if (at >= 0 && at < oldsize)
                        v = (unsigned char)(v + (unsigned char)old[at]);
                    out->push_back((char)v);
                }
            done += (int64_t)piece;
        }
        newpos += x;
        oldpos += x;
        if (y < 0 || y > newsize - newpos)
            return refuses();
        for (int64_t done = 0; done < y;)
        {
            if (newpos + done > WORK_BOUND)
                return Plain::GaveUp;
            const size_t piece = (size_t)std::min<int64_t>(y - done, (int64_t)buffer.size());
            if (!extra.Read(buffer.data(), piece))
                return refuses();
            if (out != nullptr)
                out->append(buffer.data(), piece);
            done += (int64_t)piece;
        }
        newpos += y;
        if (z <= -LIMIT || z >= LIMIT || oldpos + z <= -LIMIT || oldpos + z >= LIMIT)
            return refuses();
        oldpos += z;
    }
    damaged = control.damaged || diff.damaged || extra.damaged;
    return Plain::Accepts;
}

// Stops the reader once it has made WORK_BOUND bytes of the new file.
struct Budget
{
    int64_t newSize;
    bool spent = false;
};

RC OnProgress(void *userData, double percent, bool *cancel)
{
    Budget *budget = (Budget *)userData;
    if (percent / 100.0 * (double)budget->newSize > (double)WORK_BOUND)
    {
        budget->spent = true;
        *cancel = true;
    }
    return RC_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StartQuietTrace();
    if (size < 1)
        return 0;
    const size_t referenceLength = data[0] < size - 1 ? data[0] : size - 1;
    const std::string reference((const char *)data + 1, referenceLength);
    const std::string patchBytes((const char *)data + 1 + referenceLength, size - 1 - referenceLength);
    const int64_t newSize =
        patchBytes.size() >= 32 ? ReadOffset((const unsigned char *)patchBytes.data() + 24) : 0;
    const bool hold = newSize <= HOLD_BOUND;

    HBYTEARRAY array = nullptr;
    HGIO input = nullptr;
    HPATCH patch = nullptr;
    if (ByteArrayCreate(&array) != RC_SUCCESS || GioCreateMemory(&input) != RC_SUCCESS ||
        PatchCreate(&patch, nullptr) != RC_SUCCESS)
        abort();
    if (!reference.empty() && ByteArrayInsertBytes(array, 0, (const uint8 *)reference.data(), reference.size()))
        abort();
    if (!patchBytes.empty() && GioAppendMemoryData(input, patchBytes.data(), patchBytes.size()) != RC_SUCCESS)
        abort();
    GioSeek(input, 0, 0);
    Budget budget = {newSize};
    PatchSetProgressCallback(patch, OnProgress, &budget);
    const RC rc = PatchReadFromStream(patch, input, hold ? array : nullptr);
    std::string expected;
    bool damaged = false;
    const Plain plain = PlainPatch(reference, patchBytes, hold ? &expected : nullptr, damaged);
    if (getenv("PATCH_FUZZ_SHOW") != nullptr)
        fprintf(stderr, "read %d%s, bspatch %s%s, %zu bytes\n", (int)rc, budget.spent ? " (budget spent)" : "",
                plain == Plain::Accepts ? "accepts" : plain == Plain::Refuses ? "refuses" : "gave up",
                damaged ? " (damaged stream)" : "", expected.size());
    uint64 count = 1;
    if (PatchQueryOperationCount(patch, &count) != RC_SUCCESS)
        abort();
    if (rc == RC_CANCELED)
    {
        if (!budget.spent || count != 0)
            abort();
    }
    else if (budget.spent && rc == RC_SUCCESS)
        abort();  // a cancel that did not stop the read
    else if (plain == Plain::GaveUp || damaged)
    {
        // Past the budget, or a damaged stream: no answer to compare with.
    }
    else if (rc == RC_SUCCESS)
    {
        if (plain != Plain::Accepts)
            abort();
        if (!hold)
        {
            if (count != 0)
                abort();  // only checked: nothing to add
        }
        else
        {
            if (PatchApply(patch, array) != RC_SUCCESS)
                abort();
            HBYTEVIEW view = nullptr;
            BYTEARRAYLENGTH length = 0;
            if (ByteViewCreate(&view, array) != RC_SUCCESS || ByteViewQueryLength(view, &length) != RC_SUCCESS ||
                length != expected.size())
                abort();
            if (length > 0)
            {
                const uint8 *bytes = nullptr;
                const BYTEARRAYRANGE range = {0, length};
                if (ByteViewAccess(view, &range, &bytes) != RC_SUCCESS ||
                    memcmp(bytes, expected.data(), length) != 0)
                    abort();
            }
            ByteViewDestroy(view);
        }
    }
    else
    {
        if (count != 0)
            abort();
        if (rc != RC_INVALID_FORMAT && rc != RC_OUT_OF_MEMORY)
            abort();
        if (plain == Plain::Accepts && rc != RC_OUT_OF_MEMORY)
            abort();  // refused what bspatch accepts
    }
    PatchDestroy(patch);
    GioDestroy(input);
    ByteArrayDestroy(array);
    return 0;
}
