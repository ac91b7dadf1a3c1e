// Byte order and number conversion: integers of 1 to 8 bytes (or any bit
// count up to 64) and IEEE 754 half, single and double floats to and from
// data bytes in big- or little-endian order.
#ifndef OSTRAVEL_BYTEORDER_H
#define OSTRAVEL_BYTEORDER_H

#include <stddef.h>

#include "kortypes.h"
#include "rc.h"

// ENDIAN_TYPE_LITTLE or ENDIAN_TYPE_BIG for the running machine.
ENDIAN_TYPE GetCurrentByteOrder(void);

// Most significant byte first for ENDIAN_TYPE_BIG, least significant first
// for any other order; length 0 gives 0.
RC QueryUnsignedIntFromData(uint64 *value, const uint8 *data, size_t length, ENDIAN_TYPE endianness);
// Length 1 to 8, sign-extended.
RC QuerySignedIntFromData(int64 *value, const uint8 *data, size_t length, ENDIAN_TYPE endianness);
// bitCount 1 to 64; the value is right-aligned in ceiling(bitCount / 8) bytes.
RC QuerySignedIntFromDataBits(int64 *value, const uint8 *data, uint32 bitCount, ENDIAN_TYPE endianness);
// The low byteCount bytes of value; endianness must be big or little.
RC QueryDataFromUnsignedInt(uint8 *buffer, size_t byteCount, uint64 value, ENDIAN_TYPE endianness);
RC QueryDataFromSignedInt(uint8 *buffer, size_t byteCount, int64 value, ENDIAN_TYPE endianness);
// 8+ bytes double, 4 to 7 single, 2 or 3 half.
RC QueryDoubleFromData(double *value, const uint8 *data, size_t length, ENDIAN_TYPE endianness);
RC QueryDataFromDouble(uint8 *buffer, size_t length, ENDIAN_TYPE endianness, double value);

// -1, 0 or 1 comparing red, green, blue in turn; any NaN gives -1.
int RGBColorCompare(RGBCOLOR first, RGBCOLOR second);
// The byte a grammar file holds for a colour component from 0 to 1: the
// component times 255, cut to an integer. A byte read back as byte / 255 is
// written as itself again.
uint8 RGBColorComponentByte(float component);
// The colour as a grammar file gives it back: each component the byte it is
// written as, over 255. Setters keep this, so that memory and the file agree.
RGBCOLOR RGBColorAsWritten(RGBCOLOR color);

#endif
