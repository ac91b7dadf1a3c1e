// Drives a byte array through edits, bit writes and views chosen by the input
// and checks it against a plain vector after every step.
//
// Positions and lengths take two bytes each, so that edits reach every byte
// of arrays well past the view's read-ahead; an edit that would grow the array
// past what two bytes can name is skipped.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "bytearray.h"
#include "sem.h"
#include "quiettrace.h"

namespace {

// The longest array: every position up to its end fits two bytes.
const uint64 MAX_ARRAY_BYTES = 0xFFFF;

// Bytes of data an operation carries at most; longer insertions repeat them.
const uint64 MAX_DATA_BYTES = 24;

struct Input
{
    const uint8 *data;
    size_t size;
    uint64 Take(int bytes)
    {
        uint64 value = 0;
        for (int i = 0; i < bytes && size > 0; i++, data++, size--)
            value = (value << 8) | *data;
        return value;
    }
};

void Check(HBYTEVIEW view, const std::vector<uint8> &model)
{
    BYTEARRAYLENGTH length = 0;
    ByteViewQueryLength(view, &length);
    if (length != model.size())
        abort();
    if (length == 0)
        return;
    const uint8 *data = nullptr;
    BYTEARRAYRANGE range = {0, length};
    if (ByteViewAccess(view, &range, &data) != RC_SUCCESS || memcmp(data, model.data(), model.size()) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StartQuietTrace();
    Input input = {data, size};
    std::vector<uint8> model;
    HBYTEARRAY array = nullptr;
    HBYTEVIEW view = nullptr;
    if (ByteArrayCreate(&array) != RC_SUCCESS || ByteViewCreate(&view, array) != RC_SUCCESS)
        abort();
    while (input.size > 0)
    {
        const int operation = (int)(input.Take(1) % 6);
        const uint64 position = input.Take(2);
        const uint64 length = input.Take(2);
        uint8 bytes[MAX_DATA_BYTES] = {};
        const uint64 count = std::min(length, MAX_DATA_BYTES);
        for (uint64 i = 0; i < count; i++)
            bytes[i] = (uint8)input.Take(1);
        const uint64 end = model.size();
        RC rc;
        switch (operation)
        {
        case 0:
        {
            if (end + length > MAX_ARRAY_BYTES)
                break;
            std::vector<uint8> inserted(length);
            for (uint64 i = 0; i < length; i++)
                inserted[i] = bytes[i % count];
            rc = ByteArrayInsertBytes(array, position, length ? inserted.data() : bytes, length);
            if ((rc == RC_SUCCESS) != (position <= end || length == 0))
                abort();
            if (rc == RC_SUCCESS)
                model.insert(model.begin() + (ptrdiff_t)(length ? position : 0), inserted.begin(), inserted.end());
            break;
        }
        case 1:
        {
            BYTEARRAYRANGE range = {position, length};
            rc = ByteArrayDeleteRange(array, &range);
            if ((rc == RC_SUCCESS) != (position + length <= end))
                abort();
            if (rc == RC_SUCCESS)
                model.erase(model.begin() + (ptrdiff_t)position, model.begin() + (ptrdiff_t)(position + length));
            break;
        }
        case 2:
        {
            if (position >= end && end + length > MAX_ARRAY_BYTES)
                break;
            BYTEARRAYRANGE range = {position, length};
            const uint64 patternLength = std::min(1 + length % 3, count);
            rc = ByteArrayFillRange(array, &range, bytes, patternLength);
            if (rc == RC_SUCCESS)
            {
                if (position > end || (position < end && position + length > end))
                    abort();
                if (position < end)
                    model.erase(model.begin() + (ptrdiff_t)position, model.begin() + (ptrdiff_t)(position + length));
                std::vector<uint8> fill(length);
                for (uint64 i = 0; i < length; i++)
                    fill[i] = bytes[i % patternLength];
                model.insert(model.begin() + (ptrdiff_t)position, fill.begin(), fill.end());
            }
            break;
        }
        case 3:
        {
            // Bits: the length's low six bits give the bit count, the next
            // three the first bit in the byte; the value comes from the bytes.
            BYTEARRAYRANGE bitRange = {position * 8 + (length >> 6) % 8, 1 + length % 64};
            uint64 value = 0;
            memcpy(&value, bytes, std::min(count, (uint64)8));
            rc = ByteArrayWriteUnsignedInt(array, &bitRange, value, ENDIAN_TYPE_BIG);
            if (rc == RC_SUCCESS)
            {
                if (bitRange.position + bitRange.length > end * 8)
                    abort();
                for (uint64 bit = 0; bit < bitRange.length; bit++)
                {
                    const uint64 at = bitRange.position + bit;
                    const bool set = (value >> (bitRange.length - 1 - bit)) & 1;
                    uint8 &byte = model[at / 8];
                    const uint8 mask = (uint8)(0x80 >> (at % 8));
                    byte = set ? (uint8)(byte | mask) : (uint8)(byte & ~mask);
                }
            }
            break;
        }
        case 4:
        {
            // Cut and paste back elsewhere: pieces shared between arrays.
            BYTEARRAYRANGE range = {position, length};
            HBYTEARRAY cut = nullptr;
            if (ByteArrayCreateFromRange(&cut, &range, array) == RC_SUCCESS)
            {
                std::vector<uint8> moved(model.begin() + (ptrdiff_t)position,
                                         model.begin() + (ptrdiff_t)(position + length));
                if (ByteArrayDeleteRange(array, &range) != RC_SUCCESS)
                    abort();
                model.erase(model.begin() + (ptrdiff_t)position, model.begin() + (ptrdiff_t)(position + length));
                // The place to paste comes from the input: an empty cut has no bytes to take it from.
                const uint64 to = input.Take(2) % (model.size() + 1);
                if (ByteArrayInsertByteArray(array, to, cut) != RC_SUCCESS)
                    abort();
                model.insert(model.begin() + (ptrdiff_t)to, moved.begin(), moved.end());
                ByteArrayDestroy(cut);
            }
            else if (position + length <= end)
                abort();
            break;
        }
        default:
        {
            // Small reads through the view, inside and across pieces.
            BYTEARRAYRANGE range = {position, length};
            const uint8 *read = nullptr;
            rc = ByteViewAccess(view, &range, &read);
            if ((rc == RC_SUCCESS) != (length > 0 && position + length <= end))
                abort();
            if (rc == RC_SUCCESS && memcmp(read, model.data() + position, length) != 0)
                abort();
            break;
        }
        }
        Check(view, model);
    }
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
    return 0;
}
