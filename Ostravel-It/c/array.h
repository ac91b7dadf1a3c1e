// Growable arrays and bit shifting over byte buffers.
#ifndef OSTRAVEL_ARRAY_H
#define OSTRAVEL_ARRAY_H

#include "kortypes.h"
#include "rc.h"

// Extra elements added on every reallocation after the first allocation.
#define DYNAMIC_ARRAY_GROWTH_STEP 256

// A growable array of fixed-size elements, embedded by value in its owner.
// Byte buffers use this variant with 64-bit counts.
typedef struct _DYNAMIC_ARRAY {
    uint64 count;        // elements in use
    uint64 capacity;     // elements the data block holds
    uint64 elementSize;  // bytes per element
    uint64 growthStep;   // always DYNAMIC_ARRAY_GROWTH_STEP
    void *data;          // null while nothing was allocated
} DYNAMIC_ARRAY;

// The variant for lists of records, counted in signed 32 bits.
typedef struct _DYNAMIC_ARRAY32 {
    int32 count;
    int32 capacity;
    uint64 elementSize;
    int32 growthStep;
    void *data;
} DYNAMIC_ARRAY32;

// Empty array of the given element size, no data.
RC DynamicArrayInit(DYNAMIC_ARRAY *array, uint64 elementSize);
// Makes room for `needed` elements by the growth rule: the first block holds
// exactly `needed`, every later one `needed` + 256; new elements are zeroed.
// RC_OUT_OF_MEMORY leaves the array unchanged. The count is not changed.
RC DynamicArrayEnsure(DYNAMIC_ARRAY *array, uint64 needed);
// Frees the block and resets count and capacity to 0.
void DynamicArrayRelease(DYNAMIC_ARRAY *array);

RC DynamicArrayInit32(DYNAMIC_ARRAY32 *array, uint64 elementSize);
RC DynamicArrayEnsure32(DYNAMIC_ARRAY32 *array, int32 needed);
void DynamicArrayRelease32(DYNAMIC_ARRAY32 *array);

typedef enum _ARRAY_SHIFT_DIRECTION {
    ARRAY_SHIFT_TOWARDS_LATER = 0,    // to the right: bits move to higher positions
    ARRAY_SHIFT_TOWARDS_EARLIER = 1,  // to the left
} ARRAY_SHIFT_DIRECTION;

// Shifts the source bit string by `shift` (0..7) bits into the destination,
// whose count says how many bytes it holds. Bits entering from outside are 0.
RC ArrayShiftBits(DYNAMIC_ARRAY *destination, const uint8 *source, uint64 sourceLength,
                  uint32 shift, ARRAY_SHIFT_DIRECTION direction);
RC ArrayShiftBitsOfArray(DYNAMIC_ARRAY *destination, const DYNAMIC_ARRAY *source, uint32 shift,
                         ARRAY_SHIFT_DIRECTION direction);
// Replaces `bitLength` bits starting `bitOffset` (0..7) bits into the first
// destination byte with the bits held right-aligned in `source`. The
// destination holds exactly the bytes the range touches.
RC ArrayMergeBits(DYNAMIC_ARRAY *destination, const DYNAMIC_ARRAY *source, uint32 bitOffset,
                  uint64 bitLength);

#endif
