/*
 * Grows typed buffers and moves bit strings between byte buffers. The 64-bit and 32-bit array
 * variants share one growth and one release template, so a change there affects both. Growing
 * alters the capacity but not the count, which callers set themselves. The bit merge builds on
 * both halves: it shifts the new bits into a temporary array and then combines that with the
 * destination by masks.
 */
#include "array.h"

#include <string.h>

#include <type_traits>

#include "sem.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/array";

// Works on both variants. A null data pointer counts as capacity 0, so the first block is exact:
// asking for 10 elements gives 10, and asking then for 11 reallocates to 11 + 256 = 267.
template <typename Array, typename Count>
static RC Ensure(Array *array, Count needed)
{
    if (!array) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if constexpr (std::is_signed<Count>::value) {
        if (needed < 0) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    }
    if (array->data && (uint64)needed <= (uint64)array->capacity) return RC_SUCCESS;
    const uint64 oldCapacity = array->data ? (uint64)array->capacity : 0;
    uint64 newCapacity;
    if (!array->data) {
        newCapacity = (uint64)needed;
    } else {
        newCapacity = (uint64)needed + (uint64)array->growthStep;
    }
    if (newCapacity == 0) newCapacity = 1;  // a request for zero bytes gives one
    // The 32-bit variant keeps its capacity in an int32, so a larger figure must fail here, before
    // the cast below.
    if (sizeof(Count) == 4 && newCapacity > (uint64)INT32_MAX) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    if (array->elementSize == 0 || newCapacity > SIZE_MAX / array->elementSize) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    void *block = MemoryRealloc(array->data, (size_t)(newCapacity * array->elementSize));
    if (!block) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // Only the part beyond the old capacity is cleared, so elements already in use survive a
    // growth.
    memset((uint8 *)block + oldCapacity * array->elementSize, 0,
           (size_t)((newCapacity - oldCapacity) * array->elementSize));
    array->data = block;
    array->capacity = (Count)newCapacity;
    return RC_SUCCESS;
}

template <typename Array>
static void Release(Array *array)
{
    if (!array) return;
    if (array->data && array->capacity > 0) MemoryFree(array->data);
    array->data = nullptr;
    array->count = 0;
    array->capacity = 0;
}

RC DynamicArrayInit(DYNAMIC_ARRAY *array, uint64 elementSize)
{
    if (!array) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *array = DYNAMIC_ARRAY{0, 0, elementSize, DYNAMIC_ARRAY_GROWTH_STEP, nullptr};
    return RC_SUCCESS;
}

RC DynamicArrayEnsure(DYNAMIC_ARRAY *array, uint64 needed) { return Ensure(array, needed); }

void DynamicArrayRelease(DYNAMIC_ARRAY *array) { Release(array); }

RC DynamicArrayInit32(DYNAMIC_ARRAY32 *array, uint64 elementSize)
{
    if (!array) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *array = DYNAMIC_ARRAY32{0, 0, elementSize, DYNAMIC_ARRAY_GROWTH_STEP, nullptr};
    return RC_SUCCESS;
}

RC DynamicArrayEnsure32(DYNAMIC_ARRAY32 *array, int32 needed) { return Ensure(array, needed); }

void DynamicArrayRelease32(DYNAMIC_ARRAY32 *array) { Release(array); }

RC ArrayShiftBits(DYNAMIC_ARRAY *destination, const uint8 *source, uint64 sourceLength,
                  uint32 shift, ARRAY_SHIFT_DIRECTION direction)
{
    if (!destination || (!source && sourceLength) || shift > 7) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    uint8 *out = (uint8 *)destination->data;
    const uint64 outCount = out ? destination->count : 0;
    if (outCount == 0 || sourceLength == 0) return RC_SUCCESS;
    if (shift == 0) {
        memcpy(out, source, (size_t)(sourceLength < outCount ? sourceLength : outCount));
        return RC_SUCCESS;
    }
    const uint32 back = 8 - shift;
    // With shift 3 the last 3 bits of each source byte become the first 3 bits of the next output
    // byte, hence back = 5.
    if (direction == ARRAY_SHIFT_TOWARDS_LATER) {
        out[0] = (uint8)(source[0] >> shift);
        for (uint64 i = 1; i < sourceLength && i < outCount; i++)
            out[i] = (uint8)((source[i - 1] << back) | (source[i] >> shift));
        if (outCount > sourceLength) out[sourceLength] = (uint8)(source[sourceLength - 1] << back);
    } else {
        out[0] = (uint8)(source[0] << shift);
        for (uint64 i = 1; i < outCount && i < sourceLength; i++) {
            out[i - 1] |= (uint8)(source[i] >> back);
            out[i] = (uint8)(source[i] << shift);
        }
        // A longer source still lends its next byte's top bits to the last output byte.
        if (sourceLength > outCount) out[outCount - 1] |= (uint8)(source[outCount] >> back);
    }
    return RC_SUCCESS;
}

RC ArrayShiftBitsOfArray(DYNAMIC_ARRAY *destination, const DYNAMIC_ARRAY *source, uint32 shift,
                         ARRAY_SHIFT_DIRECTION direction)
{
    if (!source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ArrayShiftBits(destination, (const uint8 *)source->data,
                           source->data ? source->count : 0, shift, direction);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC ArrayMergeBits(DYNAMIC_ARRAY *destination, const DYNAMIC_ARRAY *source, uint32 bitOffset,
                  uint64 bitLength)
{
    if (!destination || !source || bitOffset > 7) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    const uint64 byteCount = destination->data ? destination->count : 0;
    DYNAMIC_ARRAY scratch;
    DynamicArrayInit(&scratch, 1);
    if (byteCount == 0 || DynamicArrayEnsure(&scratch, byteCount) != RC_SUCCESS) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    // The shift reads the count to know how many bytes it may fill, and growing does not set it.
    scratch.count = byteCount;
    // Offset 6 and length 4 touch two bytes while the source holds one: endBits is 2, so 0000abcd
    // shifted later by 2 gives 000000ab cd000000, and lastKeep is 0x3F.
    const uint32 endBits = (uint32)((bitOffset + bitLength) % 8);
    const uint64 sourceBytes = (bitLength + 7) / 8;
    uint8 lastKeep;
    // Place the new bits at offsets bitOffset .. bitOffset + bitLength - 1.
    if (sourceBytes < byteCount) {
        ArrayShiftBits(&scratch, (const uint8 *)source->data, source->count, endBits,
                       ARRAY_SHIFT_TOWARDS_LATER);
        lastKeep = (uint8)(0xFF >> endBits);
    } else {
        // Source and destination have the same byte count here: offset 2 and length 3 give endBits
        // 5 and left 3, turning 00000abc into 00abc000 with lastKeep 0x07.
        const uint32 left = (8 - endBits) % 8;
        ArrayShiftBits(&scratch, (const uint8 *)source->data, source->count, left,
                       ARRAY_SHIFT_TOWARDS_EARLIER);
        lastKeep = (uint8)((1u << left) - 1);
    }
    // Offset 6 gives 0xFC: the six bits before the range are kept.
    const uint8 firstKeep = bitOffset ? (uint8)(0xFF << (8 - bitOffset)) : 0;
    uint8 *out = (uint8 *)destination->data;
    const uint8 *bits = (const uint8 *)scratch.data;
    if (byteCount == 1) {
        // One byte holds both edges of the range, so the bits on either side must be kept
        // together.
        const uint8 keep = firstKeep | lastKeep;
        out[0] = (uint8)((out[0] & keep) | (bits[0] & ~keep));
    } else {
        out[0] = (uint8)((out[0] & firstKeep) | (bits[0] & ~firstKeep));
        if (byteCount > 2) memcpy(out + 1, bits + 1, (size_t)(byteCount - 2));
        out[byteCount - 1] =
            (uint8)((out[byteCount - 1] & lastKeep) | (bits[byteCount - 1] & ~lastKeep));
    }
    DynamicArrayRelease(&scratch);
    return RC_SUCCESS;
}
