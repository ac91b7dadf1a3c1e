// Tiger: the 192-bit message digest with three passes and the padding byte
// 0x01 (not Tiger2). The digest is a, b and c, each as eight little-endian
// bytes. No failure path: the operations return nothing.
#ifndef HASHES_TIGER_H
#define HASHES_TIGER_H

#include <stdint.h>

#define TIGER_DIGEST_LENGTH 24

typedef struct _TigerContext
{
    uint64_t a, b, c;
    uint8_t buffer[64];   // bytes not yet compressed
    int32_t count;        // bytes in buffer, 0 to 64
    uint64_t blocks;      // 64-byte blocks compressed so far; 64 bits, so any length fits
} TigerContext;

void TigerInit(TigerContext *context);
// Feeds length bytes; null data only compresses a full buffer.
void TigerUpdate(TigerContext *context, const uint8_t *data, uint64_t length);
// Pads, compresses the last block or blocks and writes 24 bytes.
void TigerFinal(TigerContext *context, uint8_t digest[TIGER_DIGEST_LENGTH]);

#endif
