// Whirlpool: the final 512-bit version of the digest. The operations return
// 0; a caller checks the status as it would any digest's.
#ifndef HASHES_WHIRLPOOL_H
#define HASHES_WHIRLPOOL_H

#include <stdint.h>

#define WHIRLPOOL_DIGEST_LENGTH 64

typedef struct _WhirlpoolContext
{
    uint8_t bitLength[32];   // bits added so far, 256-bit big-endian
    uint8_t buffer[64];      // the block being filled
    int32_t bufferBits;      // bits in buffer, 0 to 511 between calls
    int32_t bufferPosition;  // byte of buffer that takes the next bits (may hold some already)
    uint64_t hash[8];
} WhirlpoolContext;

int WhirlpoolInit(WhirlpoolContext *context);
// Feeds length bytes (WhirlpoolAddBits of length * 8 bits).
int WhirlpoolUpdate(WhirlpoolContext *context, const uint8_t *data, uint64_t length);
// Feeds bitCount bits: the bytes in order, each from its most significant bit down.
int WhirlpoolAddBits(WhirlpoolContext *context, const uint8_t *data, uint64_t bitCount);
// Pads and writes the 64 digest bytes; the context must be initialised again
// before another message.
int WhirlpoolFinal(WhirlpoolContext *context, uint8_t digest[WHIRLPOOL_DIGEST_LENGTH]);

#endif
