#include "whirlpool.h"

#include <string.h>

#include <array>

// The tables C0 to C7 and the round constants of the final Whirlpool,
// computed by the compiler from their definition: the S-box is built from the
// mini-boxes E, E^-1 and R, C0[x] is S[x] times the circulant row
// 1, 1, 4, 1, 8, 5, 2, 9 over GF(2^8) mod x^8 + x^4 + x^3 + x^2 + 1, and Ck is
// C0 rotated right by 8k bits. The tests check C0[0] and rc[1] against the
// published values and the digests against published vectors.
namespace {

constexpr uint8_t miniE[16] = {0x1, 0xB, 0x9, 0xC, 0xD, 0x6, 0xF, 0x3, 0xE, 0x8, 0x7, 0x4, 0xA, 0x2, 0x5, 0x0};
constexpr uint8_t miniR[16] = {0x7, 0xC, 0xB, 0xD, 0xE, 0x4, 0x9, 0xF, 0x6, 0x3, 0x8, 0xA, 0x2, 0x5, 0x1, 0x0};

constexpr uint8_t InverseE(uint8_t value)
{
    for (uint8_t i = 0; i < 16; i++)
        if (miniE[i] == value)
            return i;
    return 0;
}

constexpr uint8_t SBox(uint8_t input)
{
    const uint8_t a = miniE[input >> 4];
    const uint8_t b = InverseE(input & 0xF);
    const uint8_t r = miniR[a ^ b];
    return (uint8_t)((miniE[a ^ r] << 4) | InverseE(b ^ r));
}

constexpr uint8_t Multiply(uint8_t value, uint8_t factor)
{
    uint8_t product = 0;
    while (factor)
    {
        if (factor & 1)
            product ^= value;
        value = (uint8_t)((value << 1) ^ ((value & 0x80) ? 0x1D : 0));
        factor >>= 1;
    }
    return product;
}

struct Tables
{
    std::array<uint64_t, 8 * 256> c{};   // C0 .. C7, 256 entries each
    std::array<uint64_t, 11> rc{};       // rc[1] .. rc[10]
};

constexpr Tables MakeTables()
{
    Tables tables;
    constexpr uint8_t row[8] = {1, 1, 4, 1, 8, 5, 2, 9};
    for (int x = 0; x < 256; x++)
    {
        const uint8_t s = SBox((uint8_t)x);
        uint64_t word = 0;
        for (int j = 0; j < 8; j++)
            word = (word << 8) | Multiply(s, row[j]);
        for (int k = 0; k < 8; k++)
            tables.c[k * 256 + x] = k == 0 ? word : (word >> (8 * k)) | (word << (64 - 8 * k));
    }
    for (int r = 1; r <= 10; r++)
    {
        uint64_t word = 0;
        for (int j = 0; j < 8; j++)
            word = (word << 8) | SBox((uint8_t)(8 * (r - 1) + j));
        tables.rc[r] = word;
    }
    return tables;
}

constexpr Tables tables = MakeTables();
static_assert(tables.c[0] == 0x18186018C07830D8ULL, "C0[0] of the final Whirlpool");
static_assert(tables.rc[1] == 0x1823C6E887B8014FULL, "rc[1] of the final Whirlpool");

inline uint64_t LoadBigEndian64(const uint8_t *bytes)
{
    uint64_t word;
    memcpy(&word, bytes, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

inline void StoreBigEndian64(uint8_t *bytes, uint64_t word)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    memcpy(bytes, &word, 8);
}

// out[i] = C0[byte 7 of in[i]] ^ C1[byte 6 of in[i-1]] ^ ... ^ C7[byte 0 of in[i-7]].
// The bytes are read from the words' memory (native little-endian order:
// byte k of word i at 8i + k), one load each instead of a shift and a mask.
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "Whirlpool reads the bytes of its words in little-endian memory order"
#endif
inline void Transform(const uint64_t in[8], uint64_t out[8])
{
    const uint64_t *c = tables.c.data();
    const uint8_t *b = reinterpret_cast<const uint8_t *>(in);
#define WP_ROW(i)                                                                                 \
    out[i] = c[0 * 256 + b[8 * (i) + 7]] ^ c[1 * 256 + b[8 * (((i) + 7) & 7) + 6]] ^            \
             c[2 * 256 + b[8 * (((i) + 6) & 7) + 5]] ^ c[3 * 256 + b[8 * (((i) + 5) & 7) + 4]] ^ \
             c[4 * 256 + b[8 * (((i) + 4) & 7) + 3]] ^ c[5 * 256 + b[8 * (((i) + 3) & 7) + 2]] ^ \
             c[6 * 256 + b[8 * (((i) + 2) & 7) + 1]] ^ c[7 * 256 + b[8 * (((i) + 1) & 7) + 0]]
    WP_ROW(0);
    WP_ROW(1);
    WP_ROW(2);
    WP_ROW(3);
    WP_ROW(4);
    WP_ROW(5);
    WP_ROW(6);
    WP_ROW(7);
#undef WP_ROW
}

void ProcessBlock(WhirlpoolContext *context, const uint8_t *bytes)
{
    uint64_t block[8], key[8], state[8], next[8];
    for (int i = 0; i < 8; i++) {
        block[i] = LoadBigEndian64(bytes + 8 * i);
        key[i] = context->hash[i];
        state[i] = block[i] ^ key[i];
    }
    for (int r = 1; r <= 10; r++) {
        Transform(key, next);
        next[0] ^= tables.rc[r];
        for (int i = 0; i < 8; i++)
            key[i] = next[i];
        Transform(state, next);
        for (int i = 0; i < 8; i++)
            state[i] = next[i] ^ key[i];
    }
    for (int i = 0; i < 8; i++)
        context->hash[i] ^= state[i] ^ block[i];
}

}  // namespace

int WhirlpoolInit(WhirlpoolContext *context)
{
    memset(context->bitLength, 0, sizeof context->bitLength);
    context->bufferBits = 0;
    context->bufferPosition = 0;
    context->buffer[0] = 0;
    memset(context->hash, 0, sizeof context->hash);
    return 0;
}

int WhirlpoolUpdate(WhirlpoolContext *context, const uint8_t *data, uint64_t length)
{
    // The bit count of lengths from 2^61 bytes on would not fit 64 bits.
    while (length > (UINT64_MAX >> 4))
    {
        WhirlpoolAddBits(context, data, (UINT64_MAX >> 4) * 8);
        data += UINT64_MAX >> 4;
        length -= UINT64_MAX >> 4;
    }
    return WhirlpoolAddBits(context, data, length * 8);
}

int WhirlpoolAddBits(WhirlpoolContext *context, const uint8_t *data, uint64_t bitCount)
{
    // Add the count to the 256-bit length, lowest byte first.
    uint64_t rest = bitCount;
    uint32_t carry = 0;
    for (int i = 31; i >= 0 && (rest != 0 || carry != 0); i--)
    {
        carry += context->bitLength[i] + (uint32_t)(rest & 0xFF);
        context->bitLength[i] = (uint8_t)carry;
        carry >>= 8;
        rest >>= 8;
    }
    if (context->bufferBits % 8 == 0)
    {
        // Byte-aligned: whole bytes go through the buffer, or straight from
        // the input when a block is complete.
        uint64_t bytes = bitCount / 8;
        int32_t position = context->bufferBits / 8;
        while (bytes > 0)
        {
            if (position == 0 && bytes >= 64)
            {
                ProcessBlock(context, data);
                data += 64;
                bytes -= 64;
                continue;
            }
            const uint64_t room = (uint64_t)(64 - position);
            const uint64_t taken = bytes < room ? bytes : room;
            memcpy(context->buffer + position, data, (size_t)taken);
            position += (int32_t)taken;
            data += taken;
            bytes -= taken;
            if (position == 64)
            {
                ProcessBlock(context, context->buffer);
                position = 0;
            }
        }
        context->bufferBits = position * 8;
        context->bufferPosition = position;
        const uint32_t tail = (uint32_t)(bitCount % 8);
        if (tail == 0)
            return 0;
        // The last, partial byte joins left-justified.
        context->buffer[position] = (uint8_t)(*data & (0xFF << (8 - tail)));
        context->bufferBits += (int32_t)tail;
        return 0;
    }
    // The buffer ends inside a byte: merge bit by bit-group.
    const uint32_t used = (uint32_t)(context->bufferBits % 8);
    while (bitCount > 0)
    {
        const uint32_t take = bitCount >= 8 ? 8 : (uint32_t)bitCount;
        const uint8_t source = (uint8_t)(*data & (0xFF << (8 - take)));
        data++;
        bitCount -= take;
        // The high (8 - used) bits of source complete the current byte.
        context->buffer[context->bufferPosition] |= (uint8_t)(source >> used);
        const uint32_t first = take < 8 - used ? take : 8 - used;
        context->bufferBits += (int32_t)first;
        if (first < 8 - used)
            break;   // the input ended inside the current byte
        context->bufferPosition++;
        if (context->bufferBits == 512)
        {
            ProcessBlock(context, context->buffer);
            context->bufferBits = 0;
            context->bufferPosition = 0;
        }
        const uint32_t second = take - first;
        context->buffer[context->bufferPosition] = (uint8_t)(source << (8 - used));
        context->bufferBits += (int32_t)second;
        if (take < 8)
            break;
    }
    return 0;
}

int WhirlpoolFinal(WhirlpoolContext *context, uint8_t digest[WHIRLPOOL_DIGEST_LENGTH])
{
    uint8_t *buffer = context->buffer;
    if (context->bufferBits % 8 == 0)
        buffer[context->bufferPosition] = 0;
    buffer[context->bufferPosition] |= (uint8_t)(0x80 >> (context->bufferBits % 8));
    context->bufferPosition++;
    if (context->bufferPosition > 32)
    {
        if (context->bufferPosition < 64)
            memset(buffer + context->bufferPosition, 0, (size_t)(64 - context->bufferPosition));
        ProcessBlock(context, buffer);
        context->bufferPosition = 0;
    }
    if (context->bufferPosition < 32)
        memset(buffer + context->bufferPosition, 0, (size_t)(32 - context->bufferPosition));
    context->bufferPosition = 32;
    memcpy(buffer + 32, context->bitLength, 32);
    ProcessBlock(context, buffer);
    for (int i = 0; i < 8; i++)
        StoreBigEndian64(digest + 8 * i, context->hash[i]);
    return 0;
}
