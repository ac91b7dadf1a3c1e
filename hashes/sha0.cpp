/*
 * Computes SHA-0 digests of data that may arrive in pieces. Sha0Init sets the starting state,
 * Sha0Update hashes whole 64-byte blocks and keeps the remainder in the context, and Sha0Final
 * pads, hashes the last block or two and writes the digest, so a context goes through them in that
 * order. Blocks picks at run time between portable rounds and the x86-64 SHA instructions; both
 * leave the same five state words.
 */
#include "sha0.h"

#include <string.h>

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define SHA0_PROCESSOR_ROUNDS 1
#endif

// bits must be 1 to 31: with 0 the right shift would be by 32, which is undefined here.
static inline uint32_t RotateLeft(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

// The casts keep a first byte of 0x80 or more from being shifted into the sign bit of an int.
static inline uint32_t LoadBigEndian32(const uint8_t *bytes)
{
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | bytes[3];
}

// The expanded message. The one difference from SHA-1: no rotation of the
// expanded word.
static inline void Schedule(const uint8_t *block, uint32_t w[80])
{
    for (int t = 0; t < 16; t++)
        w[t] = LoadBigEndian32(block + 4 * t);
    for (int t = 16; t < 80; t++)
        w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
}

static void PlainBlocks(uint32_t h[5], const uint8_t *block, uint64_t blocks)
{
    for (; blocks > 0; blocks--, block += 64) {
        uint32_t w[80];
        Schedule(block, w);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        // One loop per stage, so that the round function needs no branch.
#define SHA0_ROUND(f, k)                                                   \
    do {                                                                   \
        const uint32_t temp = RotateLeft(a, 5) + (f) + e + (k) + w[t];     \
        e = d;                                                             \
        d = c;                                                             \
        c = RotateLeft(b, 30);                                             \
        b = a;                                                             \
        a = temp;                                                          \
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
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

#ifdef SHA0_PROCESSOR_ROUNDS
// The rounds on the processor's SHA-1 round instructions, which take the
// expanded words from outside: SHA-0's schedule is computed here, so only
// the message instructions of SHA-1 (which rotate) stay unused.
__attribute__((target("sha,ssse3,sse4.1"))) static void ProcessorBlocks(uint32_t h[5], const uint8_t *block,
                                                                         uint64_t blocks)
{
    // The round instructions expect a in the highest lane, while h[0] loads into the lowest; 0x1B
    // reverses the lanes, here and before the final store.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)h), 0x1B);
    // Only the top lane carries e. The lower three must be zero, because the first group of each
    // block adds all four lanes to the words.
    __m128i e0 = _mm_set_epi32((int)h[4], 0, 0, 0);
    __m128i e1;
    for (; blocks > 0; blocks--, block += 64) {
        // The schedule four words at a time: w[t+3] also takes w[t] of the
        // same four, added after the others.
        alignas(16) uint32_t w[80];
        const __m128i byteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
        for (int t = 0; t < 16; t += 4)
            _mm_store_si128((__m128i *)&w[t],
                            _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(block + 4 * t)), byteSwap));
        for (int t = 16; t < 80; t += 4) {
            // For t = 16 this loads w[12..15] and shifts it to w[13], w[14], w[15], 0: the gap is
            // where w[19] needs w[16], not yet known.
            __m128i next = _mm_srli_si128(_mm_load_si128((const __m128i *)&w[t - 4]), 4);
            next = _mm_xor_si128(next, _mm_loadu_si128((const __m128i *)&w[t - 8]));
            next = _mm_xor_si128(next, _mm_loadu_si128((const __m128i *)&w[t - 14]));
            next = _mm_xor_si128(next, _mm_load_si128((const __m128i *)&w[t - 16]));
            // Lane 0 now holds the finished w[t]; the 12-byte shift moves it alone into lane 3,
            // completing w[t + 3].
            next = _mm_xor_si128(next, _mm_slli_si128(next, 12));
            _mm_store_si128((__m128i *)&w[t], next);
        }
        const __m128i abcdSave = abcd, eSave = e0;
#define SHA0_WORDS(g) _mm_shuffle_epi32(_mm_load_si128((const __m128i *)&w[4 * (g)]), 0x1B)
// Four rounds. The top lane of e0 is a from before the previous group; four rounds later that
// value, rotated by 30, is e, which sha1nexte computes and adds to the words. abcd is saved in e1
// for the next group, so even and odd groups must alternate.
#define SHA0_EVEN(g, f)                                   \
    e0 = _mm_sha1nexte_epu32(e0, SHA0_WORDS(g));          \
    e1 = abcd;                                            \
    abcd = _mm_sha1rnds4_epu32(abcd, e0, f)
#define SHA0_ODD(g, f)                                    \
    e1 = _mm_sha1nexte_epu32(e1, SHA0_WORDS(g));          \
    e0 = abcd;                                            \
    abcd = _mm_sha1rnds4_epu32(abcd, e1, f)
        // The first group adds e without the rotation, since h[4] is already e and not an earlier
        // a.
        e0 = _mm_add_epi32(e0, SHA0_WORDS(0));
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        SHA0_ODD(1, 0); SHA0_EVEN(2, 0); SHA0_ODD(3, 0); SHA0_EVEN(4, 0);
        SHA0_ODD(5, 1); SHA0_EVEN(6, 1); SHA0_ODD(7, 1); SHA0_EVEN(8, 1); SHA0_ODD(9, 1);
        SHA0_EVEN(10, 2); SHA0_ODD(11, 2); SHA0_EVEN(12, 2); SHA0_ODD(13, 2); SHA0_EVEN(14, 2);
        SHA0_ODD(15, 3); SHA0_EVEN(16, 3); SHA0_ODD(17, 3); SHA0_EVEN(18, 3); SHA0_ODD(19, 3);
#undef SHA0_ODD
#undef SHA0_EVEN
#undef SHA0_WORDS
        // Group 19 left its starting abcd in e0, so one more sha1nexte yields the final e and adds
        // the block's starting e.
        e0 = _mm_sha1nexte_epu32(e0, eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    _mm_storeu_si128((__m128i *)h, _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

static bool ProcessorHasSha()
{
    unsigned int a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1))
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}
#endif

static std::atomic<bool> useProcessor{true};

void Sha0UseProcessorInstructions(bool use)
{
    useProcessor = use;
}

static void Blocks(Sha0Context *context, const uint8_t *block, uint64_t blocks)
{
#ifdef SHA0_PROCESSOR_ROUNDS
    // The processor is queried once, but the switch is read on each call; it may change
    // mid-message because both paths carry their state in h alone.
    static const bool hasSha = ProcessorHasSha();
    if (hasSha && useProcessor) {
        ProcessorBlocks(context->h, block, blocks);
        return;
    }
#endif
    PlainBlocks(context->h, block, blocks);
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
        // With 60 bytes held and 200 arriving, 4 complete the buffer, 192 are hashed straight from
        // data and 4 remain. On return count is at most 63, which leaves Sha0Final room for its
        // 0x80 byte.
        const uint64_t room = 64 - context->count;
        const uint64_t taken = length < room ? length : room;
        memcpy(context->buffer + context->count, data, (size_t)taken);
        context->count += (uint32_t)taken;
        data += taken;
        length -= taken;
        if (context->count < 64)
            return;
        Blocks(context, context->buffer, 1);
        context->count = 0;
    }
    Blocks(context, data, length / 64);
    data += length / 64 * 64;
    length %= 64;
    memcpy(context->buffer, data, (size_t)length);
    context->count = (uint32_t)length;
}

void Sha0Final(Sha0Context *context, uint8_t digest[SHA0_DIGEST_LENGTH])
{
    const uint64_t bitLength = context->length * 8;
    context->buffer[context->count++] = 0x80;
    // The length takes the last 8 bytes. A 55-byte message gives count 56 and fits in one block;
    // 56 bytes give 57, so the length moves to a second block.
    if (context->count > 56)
    {
        memset(context->buffer + context->count, 0, 64 - context->count);
        Blocks(context, context->buffer, 1);
        context->count = 0;
    }
    memset(context->buffer + context->count, 0, 56 - context->count);
    for (int i = 0; i < 8; i++)
        context->buffer[56 + i] = (uint8_t)(bitLength >> (56 - 8 * i));
    // The state now includes the padding, so the context needs Sha0Init before another message.
    Blocks(context, context->buffer, 1);
    for (int i = 0; i < 5; i++)
    {
        digest[4 * i] = (uint8_t)(context->h[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(context->h[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(context->h[i] >> 8);
        digest[4 * i + 3] = (uint8_t)context->h[i];
    }
}
