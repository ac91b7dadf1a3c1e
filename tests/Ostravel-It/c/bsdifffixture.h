// bsdiff patch files made in tests: the format's numbers, bzip2 blocks and
// whole patches from control triples, including hostile ones whose small
// blocks declare a huge patched file.
#ifndef BYTELOUPE_TESTS_BSDIFFFIXTURE_H
#define BYTELOUPE_TESTS_BSDIFFFIXTURE_H

#include <bzlib.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kortypes.h"

// 8 bytes little-endian, magnitude in 63 bits, sign in the top bit.
inline std::string Offset(int64 value)
{
    uint64 magnitude = value < 0 ? (uint64)(-(value + 1)) + 1 : (uint64)value;
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; i++)
        bytes[i] = (char)((magnitude >> (8 * i)) & 0xFF);
    if (value < 0)
        bytes[7] = (char)(bytes[7] | 0x80);
    return bytes;
}

inline std::string Bzip2(const std::string &bytes)
{
    std::vector<char> out(bytes.size() + bytes.size() / 100 + 600);
    unsigned length = (unsigned)out.size();
    EXPECT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char *>(bytes.data()),
                                              (unsigned)bytes.size(), 9, 0, 0));
    return std::string(out.data(), length);
}

// count zero bytes compressed, streamed: gigabytes take a few kilobytes.
inline std::string Bzip2Zeros(uint64 count)
{
    bz_stream stream = {};
    EXPECT_EQ(BZ_OK, BZ2_bzCompressInit(&stream, 9, 0, 0));
    static const std::vector<char> zeros(1 << 20, 0);
    std::string compressed;
    std::vector<char> out(1 << 16);
    int bz = BZ_RUN_OK;
    for (;;) {
        const bool last = count == 0;
        if (stream.avail_in == 0 && !last) {
            const unsigned piece = (unsigned)std::min<uint64>(count, zeros.size());
            stream.next_in = const_cast<char *>(zeros.data());
            stream.avail_in = piece;
            count -= piece;
        }
        stream.next_out = out.data();
        stream.avail_out = (unsigned)out.size();
        bz = BZ2_bzCompress(&stream, count == 0 && stream.avail_in == 0 ? BZ_FINISH : BZ_RUN);
        compressed.append(out.data(), out.size() - stream.avail_out);
        if (bz == BZ_STREAM_END || (bz != BZ_RUN_OK && bz != BZ_FINISH_OK))
            break;
    }
    EXPECT_EQ(BZ_STREAM_END, bz);
    BZ2_bzCompressEnd(&stream);
    return compressed;
}

struct Triple { int64 diff, extra, seek; };

inline std::string ControlBlock(const std::vector<Triple> &triples)
{
    std::string control;
    for (const Triple &t : triples)
        control += Offset(t.diff) + Offset(t.extra) + Offset(t.seek);
    return control;
}

// A bsdiff file from its three blocks, compressed already.
inline std::string PatchFromBlocks(const std::string &control, const std::string &diff, const std::string &extra,
                                   int64 newSize)
{
    return "BSDIFF40" + Offset((int64)control.size()) + Offset((int64)diff.size()) + Offset(newSize) + control +
           diff + extra;
}

// A bsdiff file built by hand.
inline std::string CraftPatch(const std::vector<Triple> &triples, const std::string &diff, const std::string &extra,
                              int64 newSize)
{
    return PatchFromBlocks(Bzip2(ControlBlock(triples)), Bzip2(diff), Bzip2(extra), newSize);
}

// A small, sound patch whose difference block is size bytes of compressed
// zeros: the patched file is size bytes, the reference's bytes followed by
// zeros.
inline std::string ZerosPatch(uint64 size)
{
    return PatchFromBlocks(Bzip2(ControlBlock({{(int64)size, 0, 0}})), Bzip2Zeros(size), Bzip2(""), (int64)size);
}

#endif
