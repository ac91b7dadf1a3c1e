#include "sha0.h"

#include <string.h>

static inline uint32_t RotateLeft(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

static inline uint32_t LoadBigEndian32(const uint8_t *bytes)
{
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | bytes[3];
}

static void Sha0Block(Sha0Context *context, const uint8_t *block)
{
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = LoadBigEndian32(block + 4 * t);
    // The one difference from SHA-1: no rotation of the expanded word.
    for (int t = 16; t < 80; t++)
        w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    uint32_t a = context->h[0], b = context->h[1], c = context->h[2], d = context->h[3], e = context->h[4];
    // One loop per stage, so that the round function needs no branch.
#define SHA0_ROUND(f, k)                                                  \
    do {                                                                  \
        const uint32_t temp = RotateLeft(a, 5) + (f) + e + (k) + w[t];    \
        e = d;                                                            \
        d = c;                                                            \
        c = RotateLeft(b, 30);                                            \
        b = a;                                                            \
        a = temp;                                                         \
    } while (0)
    int t = 0;
    for (; t < 20; t++)
        SHA0_ROUND((b & c) | (~b & d), 0x5A827999u);
    for (; t < 40; t++)
        SHA0_ROUND(b ^ c ^ d, 0x6ED9EBA1u);
    for (; t < 60; t++)
        SHA0_ROUND((b & c) | (b & d) | (c & d), 0x8F1BBCDCu);
    for (; t < 80; t++)
        SHA0_ROUND(b ^ c ^ d, 0xCA62C1D6u);
#undef SHA0_ROUND
    context->h[0] += a;
    context->h[1] += b;
    context->h[2] += c;
    context->h[3] += d;
    context->h[4] += e;
}

void Sha0Init(Sha0Context *context)
{
    context->h[0] = 0x67452301;
    context->h[1] = 0xEFCDAB89;
    context->h[2] = 0x98BADCFE;
    context->h[3] = 0x10325476;
    context->h[4] = 0xC3D2E1F0;
    context->count = 0;
    context->length = 0;
}

void Sha0Update(Sha0Context *context, const uint8_t *data, uint64_t length)
{
    if (!data || length == 0)
        return;
    context->length += length;
    if (context->count > 0)
    {
        const uint64_t room = 64 - context->count;
        const uint64_t taken = length < room ? length : room;
        memcpy(context->buffer + context->count, data, (size_t)taken);
        context->count += (uint32_t)taken;
        data += taken;
        length -= taken;
        if (context->count < 64)
            return;
        Sha0Block(context, context->buffer);
        context->count = 0;
    }
    while (length >= 64)
    {
        Sha0Block(context, data);
        data += 64;
        length -= 64;
    }
    memcpy(context->buffer, data, (size_t)length);
    context->count = (uint32_t)length;
}

void Sha0Final(Sha0Context *context, uint8_t digest[SHA0_DIGEST_LENGTH])
{
    const uint64_t bitLength = context->length * 8;
    context->buffer[context->count++] = 0x80;
    if (context->count > 56)
    {
        memset(context->buffer + context->count, 0, 64 - context->count);
        Sha0Block(context, context->buffer);
        context->count = 0;
    }
    memset(context->buffer + context->count, 0, 56 - context->count);
    for (int i = 0; i < 8; i++)
        context->buffer[56 + i] = (uint8_t)(bitLength >> (56 - 8 * i));
    Sha0Block(context, context->buffer);
    for (int i = 0; i < 5; i++)
    {
        digest[4 * i] = (uint8_t)(context->h[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(context->h[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(context->h[i] >> 8);
        digest[4 * i + 3] = (uint8_t)context->h[i];
    }
}
