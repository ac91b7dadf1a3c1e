// Fuzz target of the bsdiff patch reader. The input is a reference (its
// length in the first byte) and a patch file. Reading must either refuse the
// patch or give operations that, applied to the reference, make what a plain
// in-memory bspatch makes from the same input. Seed the corpus with real
// patches (a length byte, the old file, then the bsdiff output).
#include <bzlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bytearray.h"
#include "giomem.h"
#include "kopatch.h"

// bspatch over memory, with its checks; false when it refuses the patch.
static bool PlainPatch(const std::string &old, const std::string &patch, std::string &out, bool &corrupt)
{
    auto offtin = [](const unsigned char *b) {
        int64_t y = b[7] & 0x7F;
        for (int i = 6; i >= 0; i--)
            y = y * 256 + b[i];
        return (b[7] & 0x80) ? -y : y;
    };
    if (patch.size() < 32 || memcmp(patch.data(), "BSDIFF40", 8) != 0)
        return false;
    const unsigned char *h = (const unsigned char *)patch.data();
    const int64_t bzctrllen = offtin(h + 8), bzdatalen = offtin(h + 16), newsize = offtin(h + 24);
    const int64_t rest = (int64_t)patch.size() - 32;
    if (bzctrllen < 0 || bzdatalen < 0 || newsize < 0 || bzctrllen > rest || bzdatalen > rest - bzctrllen)
        return false;
    corrupt = false;
    auto inflate = [&corrupt](const char *data, size_t length, std::string &outBytes, size_t limit) {
        bz_stream s;
        memset(&s, 0, sizeof s);
        if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK)
            return false;
        s.next_in = const_cast<char *>(data);
        s.avail_in = (unsigned)length;
        char buffer[4096];
        int bz = BZ_OK;
        while (bz == BZ_OK && outBytes.size() <= limit)
        {
            s.next_out = buffer;
            s.avail_out = sizeof buffer;
            bz = BZ2_bzDecompress(&s);
            outBytes.append(buffer, sizeof buffer - s.avail_out);
            if (bz == BZ_OK && s.avail_in == 0 && s.avail_out == sizeof buffer)
                break;
        }
        BZ2_bzDecompressEnd(&s);
        if (bz != BZ_OK && bz != BZ_STREAM_END)
            corrupt = true;  // where the fault shows depends on the reads: the bytes before it are kept
        return true;
    };
    const size_t limit = (size_t)1 << 28;
    std::string control, diff, extra;
    const char *blocks = patch.data() + 32;
    if (!inflate(blocks, bzctrllen, control, limit) || !inflate(blocks + bzctrllen, bzdatalen, diff, limit) ||
        !inflate(blocks + bzctrllen + bzdatalen, rest - bzctrllen - bzdatalen, extra, limit))
        return false;
    out.clear();
    size_t c = 0, d = 0, e = 0;
    int64_t oldpos = 0;
    const int64_t oldsize = (int64_t)old.size();
    while ((int64_t)out.size() < newsize)
    {
        if (control.size() - c < 24)
            return false;
        const int64_t x = offtin((const unsigned char *)control.data() + c);
        const int64_t y = offtin((const unsigned char *)control.data() + c + 8);
        const int64_t z = offtin((const unsigned char *)control.data() + c + 16);
        c += 24;
        const int64_t LIMIT = (int64_t)1 << 62;  // the reader's bound on offsets
        if (x >= LIMIT || oldpos + x >= LIMIT)
            return false;
        if (x < 0 || x > newsize - (int64_t)out.size() || (uint64_t)x > diff.size() - d)
            return false;
        for (int64_t i = 0; i < x; i++)
        {
            unsigned char v = (unsigned char)diff[d + i];
            if (oldpos + i >= 0 && oldpos + i < oldsize)
                v = (unsigned char)(v + (unsigned char)old[oldpos + i]);
            out.push_back((char)v);
        }
        d += x;
        oldpos += x;
        if (y < 0 || y > newsize - (int64_t)out.size() || (uint64_t)y > extra.size() - e)
            return false;
        out.append(extra, e, y);
        e += y;
        if (z <= -LIMIT || z >= LIMIT || oldpos + z <= -LIMIT || oldpos + z >= LIMIT)
            return false;
        oldpos += z;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t referenceLength = data[0] < size - 1 ? data[0] : size - 1;
    const std::string reference((const char *)data + 1, referenceLength);
    const std::string patchBytes((const char *)data + 1 + referenceLength, size - 1 - referenceLength);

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
    RC rc = PatchReadFromStream(patch, input, array);
    std::string expected;
    bool corrupt = false;
    const bool plain = PlainPatch(reference, patchBytes, expected, corrupt);
    if (getenv("PATCH_FUZZ_SHOW") != nullptr)
        fprintf(stderr, "read %d, bspatch %s%s, %zu bytes\n", (int)rc, plain ? "accepts" : "refuses",
                corrupt ? " (corrupt stream)" : "", expected.size());
    // A corrupt bzip2 stream gives as many bytes before the fault as the read
    // sizes happen to let through, so there the two readers may differ.
    if (rc == RC_SUCCESS && !corrupt)
    {
        if (!plain || PatchApply(patch, array) != RC_SUCCESS)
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
            if (ByteViewAccess(view, &range, &bytes) != RC_SUCCESS || memcmp(bytes, expected.data(), length) != 0)
                abort();
        }
        ByteViewDestroy(view);
    }
    else if (rc != RC_SUCCESS)
    {
        uint64 count = 1;
        if (PatchQueryOperationCount(patch, &count) != RC_SUCCESS || count != 0)
            abort();
        if (rc != RC_INVALID_FORMAT && rc != RC_OUT_OF_MEMORY)
            abort();
        if (plain && !corrupt && rc != RC_OUT_OF_MEMORY)
            abort();  // refused what bspatch accepts
    }
    PatchDestroy(patch);
    GioDestroy(input);
    ByteArrayDestroy(array);
    return 0;
}
